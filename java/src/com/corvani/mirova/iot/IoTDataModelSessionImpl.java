package com.corvani.mirova.iot;

import java.util.List;

/** The data model session on the native library. */
public class IoTDataModelSessionImpl extends QVIoTDataModelSession {
    private static final IoTDataModelSessionImpl INSTANCE = new IoTDataModelSessionImpl();

    private volatile Listener listener;

    IoTDataModelSessionImpl() {}

    public static IoTDataModelSessionImpl getInstance() {
        return INSTANCE;
    }

    @Override
    public void setListener(Listener listener) {
        this.listener = listener;
    }

    @Override
    @SuppressWarnings({"unchecked", "rawtypes"})
    public void reportProperty(List<Data> properties, QVIoTValueCallback<List<ResultItem>> callback) {
        nativeReportProperty(properties, (QVIoTValueCallback) callback);
    }

    @Override
    public void reportEvent(Event event, QVIoTCallback callback) {
        nativeReportEvent(event, callback);
    }

    /* Called by the library on the "iot" thread, once per controlled property. */
    void onNativeReceivePropertyChanged(Data data) {
        Listener l = listener;
        if (l != null) l.onPropertyChanged(data);
    }

    /* Called by the library on the "iot" thread; the result goes into the action's reply. */
    int onNativeReceiveNewAction(Action action) {
        Listener l = listener;
        return l != null ? l.onAction(action) : -1;
    }

    native void nativeReportProperty(List<Data> properties, QVIoTValueCallback<Object> callback);

    native void nativeReportEvent(Event event, QVIoTCallback callback);
}
