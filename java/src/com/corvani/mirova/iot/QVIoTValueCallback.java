package com.corvani.mirova.iot;

/**
 * Outcome of a request with a value. Exactly one of the two methods is called
 * once, on the SDK's "iot" thread unless a method says otherwise.
 */
public interface QVIoTValueCallback<T> {
    /** value: the result, may be null where a method says so. */
    void onSuccess(T value);

    /** code: the SDK's negative result code; message: a short text, never null. */
    void onError(int code, String message);
}
