package com.corvani.mirova.iot;

import static com.corvani.mirova.iot.TestSupport.get;
import static com.corvani.mirova.iot.TestSupport.simpleInto;
import static com.corvani.mirova.iot.TestSupport.waitFor;
import static org.junit.Assert.assertEquals;

import com.corvani.mirova.iot.TestSupport.Outcome;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import org.junit.After;
import org.junit.Before;
import org.junit.BeforeClass;

/**
 * Base of the suites that run logged in to the local cloud: before each test
 * the engine starts (every log level on) and the device logs in; after it the
 * device logs out and the engine stops.
 */
abstract class LoggedInSuite {
    final QVIoTDeviceEngine engine = QVIoTDeviceEngine.getInstance();
    /* The SDK's log lines of the topics the login subscribed. */
    private final List<String> subscribed = new CopyOnWriteArrayList<>();

    @BeforeClass
    public static void load() {
        TestSupport.loadLibrary();
    }

    /** Runs before the engine starts: resets what the suite reads back from the cloud, sets its listeners. */
    abstract void beforeLogin() throws Exception;

    /** Runs once the engine has stopped: clears the suite's listeners. */
    abstract void afterLogout();

    @Before
    public void startAndLogIn() throws Exception {
        beforeLogin();
        engine.setListener(new QVIoTDeviceEngine.Listener() {
            @Override
            public void onLog(int level, String line) {
                if (line.contains("|-subscribed: topic=")) subscribed.add(line);
            }

            @Override
            public void onConnectionEvent(int event) {}
        });
        QVIoTDeviceEngine.Config config = new QVIoTDeviceEngine.Config();
        config.logLevel = QVIoTDeviceEngine.LogLevel.ALL;
        assertEquals(0, engine.init(config));
        CompletableFuture<Outcome<Void>> f = new CompletableFuture<>();
        engine.login(TestSupport.device(), simpleInto(f));
        assertEquals(0, get(f).code);
    }

    @After
    public void logOutAndStop() {
        engine.logout(null);
        assertEquals(0, engine.destroy());
        afterLogout();
        engine.setListener(null);
    }

    /** Waits until the login has subscribed, for each topic part, a topic that contains it. */
    void waitForSubscribed(String... topicParts) throws InterruptedException {
        for (String part : topicParts) {
            waitFor("the subscription of " + part, () -> subscribed.stream().anyMatch(l -> l.contains(part)));
        }
    }
}
