package com.corvani.mirova.iot;

import java.util.List;

/** The AI talk session on the native library. */
public class IoTAITalkSessionImpl extends QVIoTAITalkSession {
    private static final IoTAITalkSessionImpl INSTANCE = new IoTAITalkSessionImpl();

    private volatile Listener listener;

    IoTAITalkSessionImpl() {}

    public static IoTAITalkSessionImpl getInstance() {
        return INSTANCE;
    }

    @Override
    public void setListener(Listener listener) {
        this.listener = listener;
    }

    @Override
    public void startSpeak(Params params, List<Contact> contacts, QVIoTCallback callback) {
        nativeStartSpeak(params, contacts, callback);
    }

    @Override
    public int stopSpeak() {
        return nativeStopSpeak();
    }

    @Override
    public int sendText(String text) {
        return nativeSendText(text);
    }

    @Override
    public int interrupt() {
        return nativeInterrupt();
    }

    /* Called by the library on the "iot" thread or an RTC engine thread. */
    void onNativeReceiveBotText(String text) {
        Listener l = listener;
        if (l != null) l.onReceiveBotText(text);
    }

    void onNativeReceiveAsrText(String text) {
        Listener l = listener;
        if (l != null) l.onReceiveAsrText(text);
    }

    void onNativeBotStateChanged(int previousState, int newState) {
        Listener l = listener;
        if (l != null) l.onBotStateChanged(previousState, newState);
    }

    void onNativeLaunchCall(Contact contact) {
        Listener l = listener;
        if (l != null) l.onLaunchCall(contact);
    }

    void onNativeError(int code, String message) {
        Listener l = listener;
        if (l != null) l.onError(code, message);
    }

    native void nativeStartSpeak(Params params, List<Contact> contacts, QVIoTCallback callback);

    native int nativeStopSpeak();

    native int nativeSendText(String text);

    native int nativeInterrupt();
}
