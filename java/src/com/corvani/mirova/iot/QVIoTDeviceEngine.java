package com.corvani.mirova.iot;

/**
 * The SDK engine: initialisation, login and logout of the device, dynamic
 * registration, the server time and the tuning (experiment) calls.
 *
 * The sessions that follow a login (QVIoTDataModelSession.getInstance(), ...)
 * are separate classes: an application may leave out the ones it does not use.
 *
 * Load the native library first (System.loadLibrary("zr_iot_sdk") or
 * System.load with its path). Methods may be called from any thread except
 * from inside an SDK callback; callbacks run on the SDK's "iot" thread.
 */
public abstract class QVIoTDeviceEngine {
    /** Minimum level of the SDK's log lines; DEFAULT is INFO. */
    public enum LogLevel { DEFAULT, ERROR, WARNING, INFO, ALL }

    /** Connection events of {@link Listener#onConnectionEvent}. */
    public static final int EVENT_ONLINE = 0;
    public static final int EVENT_OFFLINE = 1;
    public static final int EVENT_RECONNECTING = 2;

    public static class Config {
        /** Directory the SDK may use; may be null. */
        public String storagePath;
        /** null or "" for the default region, or a region name. */
        public String region;
        public LogLevel logLevel = LogLevel.DEFAULT;
    }

    public static class DeviceInfo {
        public String productId;
        public String deviceId;
        public String deviceSecret;

        public DeviceInfo() {}

        public DeviceInfo(String productId, String deviceId, String deviceSecret) {
            this.productId = productId;
            this.deviceId = deviceId;
            this.deviceSecret = deviceSecret;
        }
    }

    public static class DynamicRegisterParams {
        public String productId;
        public String deviceId;
        public String productSecret;

        public DynamicRegisterParams() {}

        public DynamicRegisterParams(String productId, String deviceId, String productSecret) {
            this.productId = productId;
            this.deviceId = deviceId;
            this.productSecret = productSecret;
        }
    }

    /** SDK log lines and connection events; both may run on any SDK thread. */
    public interface Listener {
        void onLog(int level, String line);

        void onConnectionEvent(int event);
    }

    public static QVIoTDeviceEngine getInstance() {
        return IoTDeviceEngineImpl.getInstance();
    }

    public abstract void setListener(Listener listener);

    /** Starts the SDK. 0, or the SDK's negative code (-5 already initialised, -3 invalid config, ...). */
    public abstract int init(Config config);

    /** Stops the SDK and waits until it has stopped. 0 or a negative code. */
    public abstract int destroy();

    /** Logs the device in; on success the data model session becomes usable. */
    public abstract void login(DeviceInfo info, QVIoTCallback callback);

    /** Stops the sessions and starts the logout; the callback says whether it was accepted. */
    public abstract void logout(QVIoTCallback callback);

    /** Obtains the device secret from the product secret; the value is the device secret. */
    public abstract void dynamicRegister(DynamicRegisterParams params, QVIoTValueCallback<String> callback);

    /** Server-synchronised wall-clock milliseconds; answers on the calling thread. */
    public abstract void getNtpTime(QVIoTValueCallback<Long> callback);

    /** Tuning call by name; the value is the call's result text or null. */
    public abstract void callExperimentApi(String api, String params, QVIoTValueCallback<String> callback);
}
