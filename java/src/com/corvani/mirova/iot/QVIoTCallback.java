package com.corvani.mirova.iot;

/**
 * Outcome of a request without a value. Exactly one of the two methods is
 * called once, on the SDK's "iot" thread unless a method says otherwise.
 */
public interface QVIoTCallback {
    void onSuccess();

    /** code: the SDK's negative result code; message: a short text, never null. */
    void onError(int code, String message);
}
