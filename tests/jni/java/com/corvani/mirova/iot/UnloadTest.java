package com.corvani.mirova.iot;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.lang.ref.WeakReference;
import org.junit.BeforeClass;
import org.junit.Test;

/** JNI_OnUnload releases what the binding holds (run in a VM of its own: it ends the binding). */
public class UnloadTest {
    @BeforeClass
    public static void load() {
        TestSupport.loadLibrary();
    }

    private static WeakReference<IoTDeviceEngineImpl> initWithFreshEngine() {
        IoTDeviceEngineImpl engine = new IoTDeviceEngineImpl();
        assertEquals(0, engine.nativeInit(null));
        assertEquals(0, engine.nativeDestroy());
        return new WeakReference<>(engine);
    }

    @Test
    public void unloadDropsTheEngineObject() throws InterruptedException {
        // The first engine that initialises is kept by the library ...
        WeakReference<IoTDeviceEngineImpl> engine = initWithFreshEngine();
        assertFalse("the library should hold the engine", TestSupport.collected(engine));
        // ... until the library unloads.
        JniTestHooks.unload();
        assertTrue("the engine outlived the unload", TestSupport.collected(engine));
    }
}
