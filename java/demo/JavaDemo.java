import com.corvani.mirova.iot.QVIoTCallback;
import com.corvani.mirova.iot.QVIoTDataModelSession;
import com.corvani.mirova.iot.QVIoTDataModelSession.Action;
import com.corvani.mirova.iot.QVIoTDataModelSession.Data;
import com.corvani.mirova.iot.QVIoTDataModelSession.ResultItem;
import com.corvani.mirova.iot.QVIoTDeviceEngine;
import com.corvani.mirova.iot.QVIoTValueCallback;
import java.time.Instant;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * The demo device on the SDK's Java layer: starts the SDK, optionally obtains
 * its device secret by dynamic registration, logs in, shows the server time,
 * reports its properties on a period, answers property control and the action
 * "get_status", posts a "device_started" event, and stops after --duration or
 * at SIGTERM / Ctrl-C. Every step and callback is printed as a "[demo] ..."
 * line; SDK callbacks arrive on the SDK's "iot" thread.
 *
 * Usage: java -Dzr.lib=/path/libzr_iot_sdk.so -jar zr_iot_java_demo.jar
 *            [--duration S] [--report-interval S] [--log-level N] [--register]
 * The identity comes from ZR_DEMO_PRODUCT_ID, ZR_DEMO_DEVICE_NAME and
 * ZR_DEMO_DEVICE_SECRET (or ZR_DEMO_PRODUCT_SECRET with --register); secrets
 * are never printed. Exit status: 0 when login and every report succeeded,
 * 1 otherwise, 2 for bad usage.
 */
public final class JavaDemo {
    private final CountDownLatch stop = new CountDownLatch(1);
    private final Object lock = new Object();
    private boolean powerSwitch = true;
    private int brightness = 50;
    private double temperature = 21.5;
    private int unsettled;
    private int succeeded;
    private int failed;

    private static void say(String format, Object... args) {
        System.out.println("[demo] " + String.format(format, args));
    }

    private static String env(String name) {
        String v = System.getenv(name);
        return v == null ? "" : v;
    }

    private static final class Options {
        long durationS = 20;
        long reportIntervalS = 5;
        int logLevel = 1;
        boolean register;
    }

    private static Options parse(String[] args) {
        Options o = new Options();
        for (int i = 0; i < args.length; i++) {
            String a = args[i];
            if (a.equals("--register")) {
                o.register = true;
                continue;
            }
            if (i + 1 >= args.length) throw new IllegalArgumentException("missing value for " + a);
            long v = Long.parseLong(args[++i]);
            switch (a) {
                case "--duration": o.durationS = v; break;
                case "--report-interval": o.reportIntervalS = Math.max(1, v); break;
                case "--log-level": o.logLevel = (int) Math.max(1, Math.min(4, v)); break;
                default: throw new IllegalArgumentException("unknown option " + a);
            }
        }
        return o;
    }

    /** Waits for a callback's outcome: 0 or the error code, or null on time-out or stop. */
    private <T> T await(CompletableFuture<T> f, long seconds) throws InterruptedException {
        try {
            return f.get(seconds, TimeUnit.SECONDS);
        } catch (TimeoutException | java.util.concurrent.ExecutionException e) {
            return null;
        }
    }

    private void settle(boolean ok) {
        synchronized (lock) {
            unsettled--;
            if (ok) succeeded++; else failed++;
            lock.notifyAll();
        }
    }

    private void reportProperties(QVIoTDataModelSession session, int number) {
        List<Data> items;
        synchronized (lock) {
            temperature += number % 2 == 0 ? 0.3 : -0.1;
            items = Arrays.asList(Data.ofBool("power_switch", powerSwitch), Data.ofInt("brightness", brightness),
                    Data.ofFloat("temperature", temperature));
            unsettled += 3;
        }
        say("property report #%d: power_switch=%s brightness=%d temperature=%.1f", number, items.get(0).dataValue.valueBool,
                items.get(1).dataValue.valueInt, items.get(2).dataValue.valueFloat);
        session.reportProperty(items, new QVIoTValueCallback<List<ResultItem>>() {
            @Override
            public void onSuccess(List<ResultItem> results) {
                for (ResultItem r : results) {
                    say("property report #%d result: %s -> %s (%d)", number, r.id,
                            r.errorCode == 0 ? "success" : r.errorMessage, r.errorCode);
                    settle(r.errorCode == 0);
                }
            }

            @Override
            public void onError(int code, String message) {
                say("property report #%d refused: %d %s", number, code, message);
                for (int i = 0; i < 3; i++) settle(false);
            }
        });
    }

    private void postStartedEvent(QVIoTDataModelSession session) {
        QVIoTDataModelSession.Event event = new QVIoTDataModelSession.Event();
        event.id = "device_started";
        event.eventType = QVIoTDataModelSession.EventType.INFO;
        event.eventDataList.add(Data.ofString("sdk_version", "java"));
        synchronized (lock) {
            unsettled++;
        }
        say("event post: device_started (info)");
        session.reportEvent(event, new QVIoTCallback() {
            @Override
            public void onSuccess() {
                say("event report result: device_started -> success (0)");
                settle(true);
            }

            @Override
            public void onError(int code, String message) {
                say("event report result: device_started -> %s (%d)", message, code);
                settle(false);
            }
        });
    }

    private void listen(QVIoTDataModelSession session) {
        session.setListener(new QVIoTDataModelSession.Listener() {
            @Override
            public void onPropertyChanged(Data data) {
                String effect = "ignored (unknown or read-only property)";
                long v = data.dataType == QVIoTDataModelSession.DataType.BOOL ? (data.dataValue.valueBool ? 1 : 0)
                        : data.dataValue.valueInt;
                synchronized (lock) {
                    if (data.id.equals("power_switch")) {
                        powerSwitch = v != 0;
                        effect = "applied";
                    } else if (data.id.equals("brightness")) {
                        if (v >= 0 && v <= 100) {
                            brightness = (int) v;
                            effect = "applied";
                        } else {
                            effect = "ignored (out of range 0..100)";
                        }
                    }
                }
                say("property control: %s: %s (thread %s)", data, effect, Thread.currentThread().getName());
            }

            @Override
            public int onAction(Action action) {
                say("action: %s token=%s timestamp=%d inputs=%s", action.id, action.token, action.timestamp,
                        action.actionInputDataList);
                if (!"get_status".equals(action.id)) {
                    say("action %s: unknown, answered with code -1", action.id);
                    return -1;
                }
                synchronized (lock) {
                    action.actionOutputDataList.add(Data.ofBool("power_switch", powerSwitch));
                    action.actionOutputDataList.add(Data.ofInt("brightness", brightness));
                    action.actionOutputDataList.add(Data.ofFloat("temperature", temperature));
                }
                say("action get_status: answered with code 0 and 3 outputs %s", action.actionOutputDataList);
                return 0;
            }
        });
    }

    private boolean showServerTime(QVIoTDeviceEngine engine, long waitMs) throws InterruptedException {
        long deadline = System.currentTimeMillis() + waitMs;
        while (true) {
            CompletableFuture<Long> f = new CompletableFuture<>();
            engine.getNtpTime(new QVIoTValueCallback<Long>() {
                @Override
                public void onSuccess(Long value) {
                    f.complete(value);
                }

                @Override
                public void onError(int code, String message) {
                    f.complete(null);
                }
            });
            Long ms = f.getNow(null);
            if (ms != null) {
                say("server time: %s (%d ms; local clock differs by %d ms)", Instant.ofEpochMilli(ms), ms,
                        System.currentTimeMillis() - ms);
                return true;
            }
            if (System.currentTimeMillis() >= deadline || stop.await(200, TimeUnit.MILLISECONDS)) return false;
        }
    }

    private int run(Options opt) throws InterruptedException {
        QVIoTDeviceEngine engine = QVIoTDeviceEngine.getInstance();
        engine.setListener(new QVIoTDeviceEngine.Listener() {
            @Override
            public void onLog(int level, String line) {
                // The SDK prints its own lines on standard output.
            }

            @Override
            public void onConnectionEvent(int event) {
                String text = event == 0 ? "online" : event == 1 ? "offline" : event == 2 ? "reconnecting" : "unknown";
                say("connection event: %s (%d)", text, event);
            }
        });
        QVIoTDeviceEngine.Config config = new QVIoTDeviceEngine.Config();
        config.logLevel = QVIoTDeviceEngine.LogLevel.values()[opt.logLevel];
        int rc = engine.init(config);
        say("init: %d", rc);
        if (rc != 0) return 1;
        int exit = 0;
        String productId = env("ZR_DEMO_PRODUCT_ID");
        String deviceName = env("ZR_DEMO_DEVICE_NAME");
        String secret = env("ZR_DEMO_DEVICE_SECRET");
        try {
            if (opt.register) {
                CompletableFuture<String> reg = new CompletableFuture<>();
                engine.dynamicRegister(new QVIoTDeviceEngine.DynamicRegisterParams(productId, deviceName,
                        env("ZR_DEMO_PRODUCT_SECRET")), new QVIoTValueCallback<String>() {
                            @Override
                            public void onSuccess(String value) {
                                say("dynamic register: ok (device secret received, %d characters; not shown)",
                                        value.length());
                                reg.complete(value);
                            }

                            @Override
                            public void onError(int code, String message) {
                                say("dynamic register: failed code=%d message=%s", code, message);
                                reg.complete(null);
                            }
                        });
                secret = await(reg, 30);
                if (secret == null) return 1;
            }
            CompletableFuture<Integer> login = new CompletableFuture<>();
            engine.login(new QVIoTDeviceEngine.DeviceInfo(productId, deviceName, secret), new QVIoTCallback() {
                @Override
                public void onSuccess() {
                    say("login result: code=0 (thread %s)", Thread.currentThread().getName());
                    login.complete(0);
                }

                @Override
                public void onError(int code, String message) {
                    say("login result: code=%d message=%s", code, message);
                    login.complete(code);
                }
            });
            Integer code = await(login, 30);
            if (code == null || code != 0) {
                say("login failed: %s", code == null ? "no result" : code.toString());
                return 1;
            }
            say("login: online as %s/%s", productId, deviceName);
            boolean timeShown = showServerTime(engine, 5000);

            QVIoTDataModelSession session = QVIoTDataModelSession.getInstance();
            listen(session);
            // The binding starts the data model with the login.
            say("data model init: 0");
            int reports = 0;
            reportProperties(session, ++reports);
            postStartedEvent(session);
            long started = System.nanoTime();
            long end = started + TimeUnit.SECONDS.toNanos(opt.durationS);
            long next = started + TimeUnit.SECONDS.toNanos(opt.reportIntervalS);
            while (true) {
                long now = System.nanoTime();
                if (opt.durationS > 0 && now >= end) break;
                if (now >= next) {
                    reportProperties(session, ++reports);
                    next += TimeUnit.SECONDS.toNanos(opt.reportIntervalS);
                    if (!timeShown) timeShown = showServerTime(engine, 0);
                    continue;
                }
                long waitNs = opt.durationS > 0 ? Math.min(next, end) - now : next - now;
                if (stop.await(waitNs, TimeUnit.NANOSECONDS)) {
                    say("stop signal received");
                    break;
                }
            }
            // Give the last reports a few seconds to be answered.
            long deadline = System.currentTimeMillis() + 5000;
            synchronized (lock) {
                while (unsettled > 0 && System.currentTimeMillis() < deadline) lock.wait(200);
                say("reports: %d succeeded, %d failed, %d unanswered", succeeded, failed, unsettled);
                if (failed > 0 || unsettled > 0) exit = 1;
            }
            session.setListener(null);
        } finally {
            engine.logout(new QVIoTCallback() {
                @Override
                public void onSuccess() {
                    say("logout: 0");
                }

                @Override
                public void onError(int code, String message) {
                    say("logout: %d", code);
                }
            });
            say("destroy: %d", engine.destroy());
        }
        return exit;
    }

    public static void main(String[] args) throws Exception {
        Options opt;
        try {
            opt = parse(args);
        } catch (IllegalArgumentException e) {
            System.err.println("JavaDemo: " + e.getMessage());
            System.exit(2);
            return;
        }
        String lib = System.getProperty("zr.lib");
        if (lib != null && !lib.isEmpty()) {
            System.load(lib);
        } else {
            System.loadLibrary("zr_iot_sdk");
        }
        JavaDemo demo = new JavaDemo();
        Thread main = Thread.currentThread();
        CountDownLatch done = new CountDownLatch(1);
        int[] exit = {1};
        // SIGTERM / Ctrl-C: let the main thread log out and stop the SDK
        // first, then end with the session's status as a normal run does.
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            demo.stop.countDown();
            try {
                if (done.await(15, TimeUnit.SECONDS)) Runtime.getRuntime().halt(exit[0]);
            } catch (InterruptedException e) {
                main.interrupt();
            }
        }));
        exit[0] = demo.run(opt);
        say("exit %d", exit[0]);
        done.countDown();
        if (demo.stop.getCount() == 0) return; // the shutdown hook ends the process
        System.exit(exit[0]);
    }
}
