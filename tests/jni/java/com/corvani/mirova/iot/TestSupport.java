package com.corvani.mirova.iot;

import static org.junit.Assert.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;

/** Shared helpers of the JVM suites: the library, the local cloud and bounded waits. */
final class TestSupport {
    static final long BOUND_S = 20;

    private TestSupport() {}

    /** Loads the library named by -Dzr.lib (the product library or its test copy). */
    static void loadLibrary() {
        String path = System.getProperty("zr.lib");
        assertTrue("-Dzr.lib is not set", path != null && !path.isEmpty());
        System.load(path);
    }

    static String env(String name) {
        String v = System.getenv(name);
        assertTrue(name + " is not set (run through jvm_launcher --cloud)", v != null);
        return v;
    }

    static QVIoTDeviceEngine.DeviceInfo device() {
        return new QVIoTDeviceEngine.DeviceInfo(env("ZR_TEST_PRODUCT_ID"), env("ZR_TEST_DEVICE_NAME"),
                env("ZR_TEST_DEVICE_SECRET"));
    }

    /** One request to the cloud simulator's test controls; returns the body, fails on a non-200 status. */
    static String control(String method, String path, String body) throws Exception {
        URL url = new URL("http://127.0.0.1:" + env("ZR_TEST_CONTROL_PORT") + path);
        HttpURLConnection c = (HttpURLConnection) url.openConnection();
        c.setRequestMethod(method);
        c.setConnectTimeout(5000);
        c.setReadTimeout(10000);
        if (body != null) {
            c.setDoOutput(true);
            c.setRequestProperty("Content-Type", "application/json");
            try (OutputStream out = c.getOutputStream()) {
                out.write(body.getBytes(StandardCharsets.UTF_8));
            }
        }
        int status = c.getResponseCode();
        InputStream in = status < 400 ? c.getInputStream() : c.getErrorStream();
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        if (in != null) in.transferTo(bytes);
        String text = bytes.toString(StandardCharsets.UTF_8);
        assertTrue(method + " " + path + " -> " + status + " " + text, status == 200);
        return text;
    }

    /** Waits until cond holds; fails after the bound. */
    static void waitFor(String what, BooleanSupplier cond) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(BOUND_S);
        while (!cond.getAsBoolean()) {
            assertTrue("timed out waiting for " + what, System.nanoTime() < deadline);
            Thread.sleep(10);
        }
    }

    static <T> T get(CompletableFuture<T> f) throws Exception {
        return f.get(BOUND_S, TimeUnit.SECONDS);
    }

    /** Whether ref's object is collected within a bound of repeated collections. */
    static boolean collected(java.lang.ref.WeakReference<?> ref) throws InterruptedException {
        for (int i = 0; i < 50 && ref.get() != null; i++) {
            System.gc();
            Thread.sleep(20);
        }
        return ref.get() == null;
    }

    /** Whether a live Java thread has this name. */
    static boolean threadAlive(String name) {
        return Thread.getAllStackTraces().keySet().stream().anyMatch(t -> t.getName().equals(name));
    }

    /** The outcome of a callback: a code (0 success), a message, a value and the thread it ran on. */
    static final class Outcome<T> {
        final int code;
        final String message;
        final T value;
        final String thread;

        Outcome(int code, String message, T value) {
            this.code = code;
            this.message = message;
            this.value = value;
            this.thread = Thread.currentThread().getName();
        }

        @Override
        public String toString() {
            return code + " '" + message + "' " + value + " on " + thread;
        }
    }

    static <T> QVIoTValueCallback<T> valueInto(CompletableFuture<Outcome<T>> f) {
        return new QVIoTValueCallback<T>() {
            @Override
            public void onSuccess(T value) {
                f.complete(new Outcome<>(0, "", value));
            }

            @Override
            public void onError(int code, String message) {
                f.complete(new Outcome<>(code, message, null));
            }
        };
    }

    static QVIoTCallback simpleInto(CompletableFuture<Outcome<Void>> f) {
        return new QVIoTCallback() {
            @Override
            public void onSuccess() {
                f.complete(new Outcome<>(0, "", null));
            }

            @Override
            public void onError(int code, String message) {
                f.complete(new Outcome<>(code, message, null));
            }
        };
    }
}
