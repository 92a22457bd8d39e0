package com.corvani.mirova.iot;

import static com.corvani.mirova.iot.TestSupport.get;
import static com.corvani.mirova.iot.TestSupport.simpleInto;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.corvani.mirova.iot.TestSupport.Outcome;
import java.util.concurrent.CompletableFuture;
import org.junit.Test;

/**
 * Runs with a Java layer that lacks IoTDataModelSessionImpl: the library
 * still loads and the engine still works.
 */
public class OptionalClassTest {
    @Test
    public void theEngineWorksWithoutTheDataModelClass() throws Exception {
        try {
            Class.forName("com.corvani.mirova.iot.IoTDataModelSessionImpl");
            throw new AssertionError("this suite must run without IoTDataModelSessionImpl on the class path");
        } catch (ClassNotFoundException expected) {
            // as intended
        }
        TestSupport.loadLibrary();
        QVIoTDeviceEngine engine = QVIoTDeviceEngine.getInstance();
        assertEquals(0, engine.init(new QVIoTDeviceEngine.Config()));
        CompletableFuture<Outcome<Void>> login = new CompletableFuture<>();
        engine.login(TestSupport.device(), simpleInto(login));
        Outcome<Void> result = get(login);
        assertEquals(result.toString(), 0, result.code);
        CompletableFuture<Outcome<Void>> logout = new CompletableFuture<>();
        engine.logout(simpleInto(logout));
        assertTrue(logout.isDone());
        assertEquals(0, engine.destroy());
    }
}
