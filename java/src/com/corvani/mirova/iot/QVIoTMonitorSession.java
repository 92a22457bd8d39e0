package com.corvani.mirova.iot;

import com.corvani.rtmp.ui.QVCloudVideoView;

/**
 * Live monitoring: a viewer in the app watches the device's camera. The
 * listener hears when viewing begins, changes quality and ends; the
 * application opens and closes the camera and microphone accordingly.
 */
public abstract class QVIoTMonitorSession {
    /** Video quality of the local stream; the ordinal is the SDK's code (UNKNOWN is 0, changes nothing). */
    public enum VideoQuality {
        UNKNOWN,
        LOW,
        STANDARD,
        HIGH,
        SUPER;

        /** The constant of an SDK code; UNKNOWN for any other value. */
        public static VideoQuality of(int code) {
            VideoQuality[] all = values();
            return code > 0 && code < all.length ? all[code] : UNKNOWN;
        }
    }

    /** How to open the camera: videoQuality UNKNOWN (or null) keeps the current quality. */
    public static class Option {
        public VideoQuality videoQuality = VideoQuality.UNKNOWN;

        public Option() {}

        public Option(VideoQuality videoQuality) {
            this.videoQuality = videoQuality;
        }
    }

    /** Monitoring events, on the "iot" thread. */
    public interface Listener {
        void onMonitorBegin(String customData, QVIoTCallSession.MediaContent mediaContent, VideoQuality videoQuality);

        /** The viewer asked for another quality. */
        void onMonitorSwitch(VideoQuality videoQuality);

        void onMonitorEnd();

        /** A pan/tilt/zoom command: 0 up, 1 down, 2 left, 3 right, 4 zoom in, 5 zoom out, 6 stop. */
        void onPTZCommand(int command, int speed);
    }

    public static QVIoTMonitorSession getInstance() {
        return IoTMonitorSessionImpl.getInstance();
    }

    public abstract void setListener(Listener listener);

    /** Opens the front camera into view, first switching to option's quality when it names one. */
    public abstract void openCamera(Option option, QVCloudVideoView view);

    public abstract void closeCamera();

    public abstract void openMicrophone();

    public abstract void closeMicrophone();

    public abstract void switchVideoQuality(VideoQuality videoQuality);
}
