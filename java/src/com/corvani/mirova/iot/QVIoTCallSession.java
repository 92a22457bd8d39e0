package com.corvani.mirova.iot;

import com.corvani.rtmp.ui.QVCloudVideoView;
import java.util.ArrayList;
import java.util.List;

/**
 * Audio/video calls between the device and app users or other devices: the
 * device's contacts, outgoing and incoming calls, the local camera and
 * microphone and the remote user's video. Available after a successful login.
 */
public abstract class QVIoTCallSession {
    /** A user the device calls or is called by; fields are never null when they come from the SDK. */
    public static class Contact {
        public String userId;
        public String userName;
        public String avatarUrl;

        public Contact() {}

        public Contact(String userId, String userName, String avatarUrl) {
            this.userId = userId;
            this.userName = userName;
            this.avatarUrl = avatarUrl;
        }

        @Override
        public String toString() {
            return userId + "/" + userName + "/" + avatarUrl;
        }
    }

    /** One page of the device's contacts; nextCursor is "" on the last page. */
    public static class ContactsResult {
        public List<Contact> contacts = new ArrayList<>();
        public String nextCursor = "";
    }

    /** Media of a call; the ordinal is the SDK's code (UNKNOWN is 0). */
    public enum MediaContent {
        UNKNOWN,
        AUDIO,
        VIDEO,
        AUDIO_VIDEO;

        /** The constant of an SDK code; UNKNOWN for any other value. */
        public static MediaContent of(int code) {
            MediaContent[] all = values();
            return code > 0 && code < all.length ? all[code] : UNKNOWN;
        }
    }

    /** Options of an outgoing call; customData reaches the callee (its first 255 UTF-8 bytes). */
    public static class Option {
        public MediaContent mediaContent = MediaContent.AUDIO_VIDEO;
        public String customData = "";

        public Option() {}

        public Option(MediaContent mediaContent, String customData) {
            this.mediaContent = mediaContent;
            this.customData = customData;
        }
    }

    /** Call events, on the "iot" thread. */
    public interface Listener {
        /** An incoming call rings: answer with accept or reject. */
        void onCallRequested(Contact caller, String customData, MediaContent mediaContent);

        void onCallAccepted(Contact callee);

        void onCallRejected(Contact callee);

        void onCallTimeout(Contact callee);

        /** The call ended: the peer hung up, the call was aborted or its room closed. */
        void onCallHangup(Contact peer);
    }

    public static QVIoTCallSession getInstance() {
        return IoTCallSessionImpl.getInstance();
    }

    public abstract void setListener(Listener listener);

    /** A page of at most limit (1..1024) users allowed to take the device's calls, from cursor ("" first). */
    public abstract void getContacts(String cursor, int limit, QVIoTValueCallback<ContactsResult> callback);

    /** Calls userId ("productId/deviceName" or "modelId/kpaAppId/openId"); the answer comes to the listener. */
    public abstract void call(String userId, Option option, QVIoTCallback callback);

    public abstract void accept(String userId, QVIoTCallback callback);

    public abstract void reject(String userId, QVIoTCallback callback);

    public abstract void hangup(String userId, QVIoTCallback callback);

    public abstract void openCamera(boolean front, QVCloudVideoView view);

    public abstract void switchCamera(boolean front);

    public abstract void closeCamera();

    public abstract void openMicrophone();

    public abstract void closeMicrophone();

    /** Shows the call's remote user in view; -3 for an empty user id, else 0. */
    public abstract int startRemoteView(String userId, QVCloudVideoView view);

    public abstract int stopRemoteView(String userId);

    public abstract int muteRemoteAudio(String userId, boolean mute);
}
