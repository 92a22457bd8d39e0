package com.corvani.mirova.iot;

import static com.corvani.mirova.iot.TestSupport.get;
import static com.corvani.mirova.iot.TestSupport.simpleInto;
import static com.corvani.mirova.iot.TestSupport.valueInto;
import static com.corvani.mirova.iot.TestSupport.waitFor;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.corvani.mirova.iot.TestSupport.Outcome;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import org.junit.Test;

/** The engine natives against the local cloud: init, login, logout, registration, time, experiment API. */
public class EngineTest extends EngineSuite {
    private final List<Integer> events = new CopyOnWriteArrayList<>();
    private final List<String> logs = new CopyOnWriteArrayList<>();

    @Override
    public void onLog(int level, String line) {
        logs.add(line);
    }

    @Override
    public void onConnectionEvent(int event) {
        events.add(event);
    }

    private Outcome<Void> login(QVIoTDeviceEngine.DeviceInfo info) throws Exception {
        CompletableFuture<Outcome<Void>> f = new CompletableFuture<>();
        engine.login(info, simpleInto(f));
        return get(f);
    }

    @Test
    public void aSecondInitIsRefused() {
        assertEquals(-5, engine.init(new QVIoTDeviceEngine.Config()));
        assertEquals(-5, engine.init(null));
    }

    @Test
    public void loginReachesJavaOnTheIotThreadWithEventsAndLogs() throws Exception {
        Outcome<Void> result = login(TestSupport.device());
        assertEquals(result.toString(), 0, result.code);
        assertEquals("iot", result.thread);
        waitFor("online event", () -> events.contains(QVIoTDeviceEngine.EVENT_ONLINE));
        assertFalse(logs.isEmpty());
    }

    @Test
    public void loginFailuresComeThroughOnError() throws Exception {
        QVIoTDeviceEngine.DeviceInfo info = TestSupport.device();
        info.deviceSecret = "d3Jvbmctc2VjcmV0LTEyMw==";
        Outcome<Void> refused = login(info);
        assertTrue(refused.toString(), refused.code < 0);
        // Missing fields are refused before the SDK takes the request, on the caller's thread.
        Outcome<Void> invalid = login(new QVIoTDeviceEngine.DeviceInfo());
        assertEquals(-3, invalid.code);
        assertEquals(Thread.currentThread().getName(), invalid.thread);
    }

    @Test
    public void aSecondLoginReplacesTheFirstCallback() throws Exception {
        CompletableFuture<Outcome<Void>> first = new CompletableFuture<>();
        CompletableFuture<Outcome<Void>> second = new CompletableFuture<>();
        engine.login(TestSupport.device(), simpleInto(first));
        engine.login(TestSupport.device(), simpleInto(second));
        Outcome<Void> result = get(second);
        // The first login connects; the second finds the connection and ends with -7.
        assertTrue(result.toString(), result.code == 0 || result.code == -7);
        waitFor("online event", () -> events.contains(QVIoTDeviceEngine.EVENT_ONLINE));
        Thread.sleep(200);
        assertFalse("the replaced callback was called", first.isDone());
    }

    @Test
    public void logoutAnswersBeforeReturning() throws Exception {
        assertEquals(0, login(TestSupport.device()).code);
        CompletableFuture<Outcome<Void>> f = new CompletableFuture<>();
        engine.logout(simpleInto(f));
        assertTrue(f.isDone());
        assertEquals(0, f.get().code);
        assertEquals(Thread.currentThread().getName(), f.get().thread);
    }

    @Test
    public void dynamicRegistrationHandsOutTheDeviceSecret() throws Exception {
        CompletableFuture<Outcome<String>> f = new CompletableFuture<>();
        engine.dynamicRegister(new QVIoTDeviceEngine.DynamicRegisterParams(TestSupport.env("ZR_TEST_PRODUCT_ID"),
                TestSupport.env("ZR_TEST_DEVICE_NAME"), TestSupport.env("ZR_TEST_PRODUCT_SECRET")), valueInto(f));
        Outcome<String> result = get(f);
        assertEquals(result.toString(), 0, result.code);
        assertEquals(TestSupport.env("ZR_TEST_DEVICE_SECRET"), result.value);

        CompletableFuture<Outcome<String>> bad = new CompletableFuture<>();
        engine.dynamicRegister(new QVIoTDeviceEngine.DynamicRegisterParams("P", "d", "short"), valueInto(bad));
        assertEquals(-3, get(bad).code);
    }

    @Test
    public void serverTimeIsAnErrorUntilSynchronised() throws Exception {
        CompletableFuture<Outcome<Long>> before = new CompletableFuture<>();
        engine.getNtpTime(valueInto(before));
        assertEquals(-30, before.get().code);

        assertEquals(0, login(TestSupport.device()).code);
        waitFor("server time", () -> {
            CompletableFuture<Outcome<Long>> f = new CompletableFuture<>();
            engine.getNtpTime(valueInto(f));
            return f.join().code == 0;
        });
        CompletableFuture<Outcome<Long>> after = new CompletableFuture<>();
        engine.getNtpTime(valueInto(after));
        long skew = Math.abs(after.get().value - System.currentTimeMillis());
        assertTrue("server time off by " + skew + " ms", skew < 60_000);
    }

    @Test
    public void experimentApiChecksVolumesAndForwardsTheRest() throws Exception {
        String volume = "invalid volume, expect an integer in [0, 150]";
        String type = "invalid system volume type, expect an integer in [0, 2]";
        Object[][] cases = {
            {"setAudioPlayoutVolume", "151", -3, volume},
            {"setAudioPlayoutVolume", "1e2", -3, volume},
            {"setAudioPlayoutVolume", "", -3, volume},
            {"setAudioCaptureVolume", "-1", -3, volume},
            {"setAudioCaptureVolume", "99999999999", -3, volume},
            {"setSystemVolumeType", "3", -3, type},
            {"setSystemVolumeType", " 1", -3, type},
            // Valid values are kept for the RTC engine, applied when one is attached.
            {"setAudioPlayoutVolume", "100", 0, ""},
            {"setSystemVolumeType", "2", 0, ""},
            // Other names go to the SDK.
            {"no_such_method", "x", -3, "unknown method"},
            {"disable_audio_decoding", "", 0, ""},
        };
        for (Object[] c : cases) {
            CompletableFuture<Outcome<String>> f = new CompletableFuture<>();
            engine.callExperimentApi((String) c[0], (String) c[1], valueInto(f));
            Outcome<String> r = get(f);
            String what = c[0] + "(" + c[1] + ") -> " + r;
            assertEquals(what, (int) (Integer) c[2], r.code);
            assertEquals(what, c[3], r.message);
            assertNull(what, r.value);
        }
        // The volume names work without a callback.
        engine.callExperimentApi("setAudioCaptureVolume", "10", null);
    }
}
