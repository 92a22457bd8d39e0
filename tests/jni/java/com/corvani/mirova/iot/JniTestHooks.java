package com.corvani.mirova.iot;

/** Natives of the test copy of the library (tests/jni/jni_test_hooks.cpp). */
final class JniTestHooks {
    private JniTestHooks() {}

    static native String fromBytes(byte[] bytes);

    static native byte[] toBytes(String text);

    static native void invokeValueCallback(QVIoTValueCallback<?> callback, int code, String message, Object value);

    static native void invokeSimpleCallback(QVIoTCallback callback, int code, String message);

    static native QVIoTDataModelSession.ResultItem resultItem(String id, int code);

    static native QVIoTDataModelSession.Data dataOf(int type, long bits);

    static native QVIoTDataModelSession.Data roundTripData(QVIoTDataModelSession.Data data);

    static native boolean findAppClassOnNativeThread(String name);

    /** Target of callbacksFromNativeThreads. */
    interface Target {
        void onCallback(String text, QVIoTDataModelSession.Data data);
    }

    static native void callbacksFromNativeThreads(Target target, int threads, int calls);

    static native boolean dumpReferenceTables();

    static native int invokeIntMethod(Object object, String name, int def);

    static native QVIoTCallSession.ContactsResult contactsResult(String[] fields, String cursor);

    static native QVIoTAITalkSession.Contact aitalkContactRoundTrip(QVIoTAITalkSession.Contact contact);

    static native Object[] collections(java.util.Map<?, ?> strings, java.util.Map<?, ?> bytes,
            java.util.Map<?, ?> stringLongs, java.util.Map<?, ?> longs, java.util.List<?> stringList,
            java.util.List<?> intList);

    static native void unload();
}
