package com.corvani.mirova.iot;

/** The engine on the native library; the library registers the natives when it loads. */
public class IoTDeviceEngineImpl extends QVIoTDeviceEngine {
    private static final IoTDeviceEngineImpl INSTANCE = new IoTDeviceEngineImpl();

    private volatile Listener listener;

    IoTDeviceEngineImpl() {}

    public static IoTDeviceEngineImpl getInstance() {
        return INSTANCE;
    }

    @Override
    public void setListener(Listener listener) {
        this.listener = listener;
    }

    @Override
    public int init(Config config) {
        return nativeInit(config);
    }

    @Override
    public int destroy() {
        return nativeDestroy();
    }

    @Override
    public void login(DeviceInfo info, QVIoTCallback callback) {
        nativeLogin(info, callback);
    }

    @Override
    public void logout(QVIoTCallback callback) {
        nativeLogout(callback);
    }

    @Override
    public void dynamicRegister(DynamicRegisterParams params, QVIoTValueCallback<String> callback) {
        nativeDynamicRegister(params, callback);
    }

    @Override
    public void getNtpTime(QVIoTValueCallback<Long> callback) {
        nativeGetNtpTime(callback);
    }

    @Override
    public void callExperimentApi(String api, String params, QVIoTValueCallback<String> callback) {
        nativeCallExperimentApi(api, params, callback);
    }

    /* Called by the library on the thread that logged. */
    void onNativeLog(int level, String line) {
        Listener l = listener;
        if (l != null) l.onLog(level, line);
    }

    /* Called by the library on the "iot" thread. */
    void onNativeEvent(int event) {
        Listener l = listener;
        if (l != null) l.onConnectionEvent(event);
    }

    native int nativeInit(Config config);

    native int nativeDestroy();

    native void nativeLogin(DeviceInfo info, QVIoTCallback callback);

    native void nativeLogout(QVIoTCallback callback);

    native void nativeDynamicRegister(DynamicRegisterParams params, QVIoTValueCallback<String> callback);

    native void nativeGetNtpTime(QVIoTValueCallback<Long> callback);

    native void nativeCallExperimentApi(String api, String params, QVIoTValueCallback<String> callback);
}
