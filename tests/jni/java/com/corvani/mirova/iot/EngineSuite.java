package com.corvani.mirova.iot;

import static org.junit.Assert.assertEquals;

import org.junit.After;
import org.junit.Before;
import org.junit.BeforeClass;

/**
 * Base of the suites that run the engine: before each test it starts, every
 * log level on, with the suite as its listener; after it the engine stops.
 */
abstract class EngineSuite implements QVIoTDeviceEngine.Listener {
    final QVIoTDeviceEngine engine = QVIoTDeviceEngine.getInstance();

    @BeforeClass
    public static void load() {
        TestSupport.loadLibrary();
    }

    @Override
    public void onConnectionEvent(int event) {}

    /** Runs once the engine has stopped: clears the suite's other listeners. */
    void afterStop() {}

    @Before
    public void startEngine() {
        engine.setListener(this);
        QVIoTDeviceEngine.Config config = new QVIoTDeviceEngine.Config();
        config.logLevel = QVIoTDeviceEngine.LogLevel.ALL;
        assertEquals(0, engine.init(config));
    }

    @After
    public void stopEngine() {
        assertEquals(0, engine.destroy());
        afterStop();
        engine.setListener(null);
    }
}
