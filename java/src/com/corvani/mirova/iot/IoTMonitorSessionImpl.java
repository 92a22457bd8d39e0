package com.corvani.mirova.iot;

import com.corvani.rtmp.ui.QVCloudVideoView;

/** The monitor session on the native library. */
public class IoTMonitorSessionImpl extends QVIoTMonitorSession {
    private static final IoTMonitorSessionImpl INSTANCE = new IoTMonitorSessionImpl();

    private volatile Listener listener;

    IoTMonitorSessionImpl() {}

    public static IoTMonitorSessionImpl getInstance() {
        return INSTANCE;
    }

    @Override
    public void setListener(Listener listener) {
        this.listener = listener;
    }

    @Override
    public void openCamera(Option option, QVCloudVideoView view) {
        nativeOpenCamera(option, view);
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
    public void switchVideoQuality(VideoQuality videoQuality) {
        nativeSwitchVideoQuality(videoQuality == null ? 0 : videoQuality.ordinal());
    }

    /* Called by the library on the "iot" thread. */
    void onNativeMonitorBegin(String customData, int mediaContent, int videoQuality) {
        Listener l = listener;
        if (l != null) {
            l.onMonitorBegin(customData, QVIoTCallSession.MediaContent.of(mediaContent), VideoQuality.of(videoQuality));
        }
    }

    void onNativeMonitorSwitch(int videoQuality) {
        Listener l = listener;
        if (l != null) l.onMonitorSwitch(VideoQuality.of(videoQuality));
    }

    void onNativeMonitorEnd() {
        Listener l = listener;
        if (l != null) l.onMonitorEnd();
    }

    void onNativePTZCommandReceived(int command, int speed) {
        Listener l = listener;
        if (l != null) l.onPTZCommand(command, speed);
    }

    native void nativeOpenCamera(Option option, QVCloudVideoView view);

    native void nativeCloseCamera();

    native void nativeOpenMicrophone();

    native void nativeCloseMicrophone();

    native void nativeSwitchVideoQuality(int quality);
}
