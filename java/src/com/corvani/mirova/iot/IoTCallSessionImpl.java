package com.corvani.mirova.iot;

import com.corvani.rtmp.ui.QVCloudVideoView;

/** The call session on the native library. */
public class IoTCallSessionImpl extends QVIoTCallSession {
    private static final IoTCallSessionImpl INSTANCE = new IoTCallSessionImpl();

    private volatile Listener listener;

    IoTCallSessionImpl() {}

    public static IoTCallSessionImpl getInstance() {
        return INSTANCE;
    }

    @Override
    public void setListener(Listener listener) {
        this.listener = listener;
    }

    @Override
    @SuppressWarnings({"unchecked", "rawtypes"})
    public void getContacts(String cursor, int limit, QVIoTValueCallback<ContactsResult> callback) {
        nativeGetContacts(cursor, limit, (QVIoTValueCallback) callback);
    }

    @Override
    public void call(String userId, Option option, QVIoTCallback callback) {
        nativeCall(userId, option, callback);
    }

    @Override
    public void accept(String userId, QVIoTCallback callback) {
        nativeAccept(userId, callback);
    }

    @Override
    public void reject(String userId, QVIoTCallback callback) {
        nativeReject(userId, callback);
    }

    @Override
    public void hangup(String userId, QVIoTCallback callback) {
        nativeHangup(userId, callback);
    }

    @Override
    public void openCamera(boolean front, QVCloudVideoView view) {
        nativeOpenCamera(front, view);
    }

    @Override
    public void switchCamera(boolean front) {
        nativeSwitchCamera(front);
    }

    @Override
    public void closeCamera() {
        nativeCloseCamera();
    }

    @Override
    public void openMicrophone() {
        nativeOpenMicrophone();
    }

    @Override
    public void closeMicrophone() {
        nativeCloseMicrophone();
    }

    @Override
    public int startRemoteView(String userId, QVCloudVideoView view) {
        return nativeStartRemoteView(userId, view);
    }

    @Override
    public int stopRemoteView(String userId) {
        return nativeStopRemoteView(userId);
    }

    @Override
    public int muteRemoteAudio(String userId, boolean mute) {
        return nativeMuteRemoteAudio(userId, mute);
    }

    /* Called by the library on the "iot" thread. */
    void onNativeCallRequested(Contact caller, String customData, int mediaContent) {
        Listener l = listener;
        if (l != null) l.onCallRequested(caller, customData, MediaContent.of(mediaContent));
    }

    void onNativeCallAccepted(Contact callee) {
        Listener l = listener;
        if (l != null) l.onCallAccepted(callee);
    }

    void onNativeCallRejected(Contact callee) {
        Listener l = listener;
        if (l != null) l.onCallRejected(callee);
    }

    void onNativeCallTimeout(Contact callee) {
        Listener l = listener;
        if (l != null) l.onCallTimeout(callee);
    }

    void onNativeCallHangup(Contact peer) {
        Listener l = listener;
        if (l != null) l.onCallHangup(peer);
    }

    native void nativeGetContacts(String cursor, int limit, QVIoTValueCallback<Object> callback);

    native void nativeCall(String userId, Option option, QVIoTCallback callback);

    native void nativeAccept(String userId, QVIoTCallback callback);

    native void nativeReject(String userId, QVIoTCallback callback);

    native void nativeHangup(String userId, QVIoTCallback callback);

    native void nativeOpenCamera(boolean front, QVCloudVideoView view);

    native void nativeSwitchCamera(boolean front);

    native void nativeCloseCamera();

    native void nativeOpenMicrophone();

    native void nativeCloseMicrophone();

    native int nativeStartRemoteView(String userId, QVCloudVideoView view);

    native int nativeStopRemoteView(String userId);

    native int nativeMuteRemoteAudio(String userId, boolean mute);
}
