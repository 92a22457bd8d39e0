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

/**
 * Base of the suites that run logged in to the local cloud: once the engine
 * has started the device logs in; before the engine stops it logs out.
 */
abstract class LoggedInSuite extends EngineSuite {
    /* The SDK's log lines of the topics the login subscribed. */
    private final List<String> subscribed = new CopyOnWriteArrayList<>();

    /** Runs before the login: resets what the suite reads back from the cloud, sets its listeners. */
    abstract void beforeLogin() throws Exception;

    @Override
    public void onLog(int level, String line) {
        if (line.contains("|-subscribed: topic=")) subscribed.add(line);
    }

    @Before
    public void logIn() throws Exception {
        beforeLogin();
        CompletableFuture<Outcome<Void>> f = new CompletableFuture<>();
        engine.login(TestSupport.device(), simpleInto(f));
        assertEquals(0, get(f).code);
    }

    @After
    public void logOut() {
        engine.logout(null);
    }

    /** Waits until the login has subscribed, for each topic part, a topic that contains it. */
    void waitForSubscribed(String... topicParts) throws InterruptedException {
        for (String part : topicParts) {
            waitFor("the subscription of " + part, () -> subscribed.stream().anyMatch(l -> l.contains(part)));
        }
    }
}
