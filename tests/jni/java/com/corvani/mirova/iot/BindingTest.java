package com.corvani.mirova.iot;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.corvani.mirova.iot.QVIoTDataModelSession.Data;
import com.corvani.mirova.iot.QVIoTDataModelSession.DataType;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.BeforeClass;
import org.junit.Test;

/** The binding's helpers driven directly through the test copy of the library. */
public class BindingTest {
    @BeforeClass
    public static void load() {
        TestSupport.loadLibrary();
    }

    private static byte[] bytes(int... values) {
        byte[] b = new byte[values.length];
        for (int i = 0; i < values.length; i++) b[i] = (byte) values[i];
        return b;
    }

    @Test
    public void nativeTextBecomesJavaStringsWhateverTheBytes() {
        Object[][] cases = {
            {"plain".getBytes(StandardCharsets.US_ASCII), "plain"},
            {"caf\u00e9 \u4e2d".getBytes(StandardCharsets.UTF_8), "caf\u00e9 \u4e2d"},
            {bytes(0xf0, 0x9f, 0x98, 0x80), "\uD83D\uDE00"},
            {bytes('a', 0xff, 'b'), "a\uFFFDb"},
            {bytes('a', 0xc3), "a\uFFFD"},
            {bytes(0xed, 0xa0, 0x80, 0x41), "\uFFFDA"}, // an encoded surrogate is not UTF-8
            {bytes('a', 0, 'b'), "a\u0000b"},
            {new byte[0], ""},
        };
        for (Object[] c : cases) assertEquals(c[1], JniTestHooks.fromBytes((byte[]) c[0]));
    }

    @Test
    public void javaStringsBecomeStandardUtf8() {
        for (String s : new String[] {"", "ascii", "caf\u00e9", "\uD83D\uDE00 x", "\u4e2d\u6587"}) {
            assertArrayEquals(s, s.getBytes(StandardCharsets.UTF_8), JniTestHooks.toBytes(s));
        }
        assertArrayEquals(new byte[0], JniTestHooks.toBytes(null));
    }

    @Test
    public void callbacksGetTheirCodeMessageAndValue() {
        List<String> calls = new ArrayList<>();
        QVIoTValueCallback<Object> value = new QVIoTValueCallback<Object>() {
            @Override
            public void onSuccess(Object v) {
                calls.add("success:" + v);
            }

            @Override
            public void onError(int code, String message) {
                calls.add("error:" + code + ":" + message);
            }
        };
        JniTestHooks.invokeValueCallback(value, 0, null, null);
        JniTestHooks.invokeValueCallback(value, 0, "ignored", 42L);
        JniTestHooks.invokeValueCallback(value, -5, null, "ignored");
        JniTestHooks.invokeValueCallback(value, -3, "bad \u00e9", null);
        JniTestHooks.invokeValueCallback(null, 0, null, null);
        QVIoTCallback simple = new QVIoTCallback() {
            @Override
            public void onSuccess() {
                calls.add("ok");
            }

            @Override
            public void onError(int code, String message) {
                calls.add("fail:" + code + ":" + message);
            }
        };
        JniTestHooks.invokeSimpleCallback(simple, 0, "x");
        JniTestHooks.invokeSimpleCallback(simple, 2, null);
        assertEquals(List.of("success:null", "success:42", "error:-5:", "error:-3:bad \u00e9", "ok", "fail:2:"), calls);
    }

    @Test
    public void anExceptionInJavaCodeStaysInJava() {
        Object thrower = new Object() {
            @SuppressWarnings("unused")
            int boom() {
                throw new IllegalStateException("from the application");
            }
        };
        assertEquals(-9, JniTestHooks.invokeIntMethod(thrower, "boom", -9));
        assertEquals(-8, JniTestHooks.invokeIntMethod(thrower, "missing", -8));
        assertEquals(-7, JniTestHooks.invokeIntMethod(null, "boom", -7));
    }

    @Test
    public void resultItemsNameTheirCode() {
        String[] texts = {"", "rejected", "no response", "local timeout", "report failed", "report failed"};
        int[] codes = {0, 1, 2, 3, 7, -1};
        for (int i = 0; i < codes.length; i++) {
            QVIoTDataModelSession.ResultItem item = JniTestHooks.resultItem("id" + i, codes[i]);
            assertEquals("id" + i, item.id);
            assertEquals(codes[i], item.errorCode);
            assertEquals(texts[i], item.errorMessage);
        }
    }

    @Test
    public void dataItemsConvertBothWays() {
        List<Data> items = List.of(Data.ofBool("b", true), Data.ofInt("i", -5), Data.ofFloat("f", 0.25),
                Data.ofString("s", "x\uD83D\uDE00"), Data.ofString("n", null), Data.ofEnum("e", 3),
                Data.ofTime("t", 4_294_967_295L));
        for (Data d : items) {
            Data back = JniTestHooks.roundTripData(d);
            assertEquals(d.toString(), back.toString());
        }
        // A time above 32 bits keeps its low 32 bits on the native side.
        assertEquals(1L, JniTestHooks.roundTripData(Data.ofTime("t", 0x1_0000_0001L)).dataValue.valueTime);
        // A native type without a Java constant: no dataType and a default value.
        Data unknown = JniTestHooks.dataOf(6, 1234);
        assertEquals("probe", unknown.id);
        assertNull(unknown.dataType);
        assertEquals(new QVIoTDataModelSession.DataValue().toString(), unknown.dataValue.toString());
        assertEquals(DataType.TIME, JniTestHooks.dataOf(5, 77).dataType);
        assertEquals(77L, JniTestHooks.dataOf(5, 77).dataValue.valueTime);
        // A Data without dataType becomes the first type.
        Data untyped = new Data();
        untyped.id = "u";
        untyped.dataValue = new QVIoTDataModelSession.DataValue();
        assertEquals(DataType.BOOL, JniTestHooks.roundTripData(untyped).dataType);
        assertNull(JniTestHooks.roundTripData(null));
    }

    @Test
    public void contactsConvertWithEmptyTextsForMissingOnes() {
        QVIoTCallSession.ContactsResult page = JniTestHooks.contactsResult(
                new String[] {"P1/dev", "Anna \u00e9", null, "m/a/o", null, "https://x/\uD83D\uDE00.png"}, null);
        assertEquals("[P1/dev/Anna \u00e9/, m/a/o//https://x/\uD83D\uDE00.png]", page.contacts.toString());
        assertEquals("", page.nextCursor);
        assertEquals("c2", JniTestHooks.contactsResult(new String[0], "c2").nextCursor);
        assertTrue(JniTestHooks.contactsResult(new String[0], "c2").contacts.isEmpty());

        QVIoTAITalkSession.Contact back =
                JniTestHooks.aitalkContactRoundTrip(new QVIoTAITalkSession.Contact("u1", "Bo", null));
        assertEquals("u1/Bo/", back.toString());
        QVIoTAITalkSession.Contact noId =
                JniTestHooks.aitalkContactRoundTrip(new QVIoTAITalkSession.Contact("", "x", "y"));
        assertEquals("/(no user id)/y", noId.toString());
        assertNull(JniTestHooks.aitalkContactRoundTrip(null));
    }

    @Test
    @SuppressWarnings("unchecked")
    public void mapsAndListsConvertBothWays() {
        java.util.Map<Object, Object> strings = new java.util.HashMap<>();
        strings.put("k\u00e9", "v\uD83D\uDE00");
        strings.put("skipped", 5); // a value of another class is left out
        strings.put(null, "x");
        java.util.Map<String, byte[]> bytes = new java.util.TreeMap<>();
        bytes.put("raw", new byte[] {0, (byte) 0xff, 'a'});
        java.util.Map<String, Long> stringLongs = new java.util.HashMap<>();
        stringLongs.put("neg", -2L);
        stringLongs.put("max", Long.MAX_VALUE);
        java.util.Map<Long, Long> longs = new java.util.TreeMap<>();
        longs.put(1L, 2L);
        longs.put(-1L, 3L); // 2^64-1 as an unsigned native key
        Object[] back = JniTestHooks.collections(strings, bytes, stringLongs, longs,
                java.util.Arrays.asList("b", "a", null, "b"), java.util.Arrays.asList(1, 2, null, 39));
        assertEquals(java.util.Map.of("k\u00e9", "v\uD83D\uDE00"), back[0]);
        java.util.Map<String, byte[]> bytesBack = (java.util.Map<String, byte[]>) back[1];
        assertEquals(1, bytesBack.size());
        assertArrayEquals(bytes.get("raw"), bytesBack.get("raw"));
        assertEquals(stringLongs, back[2]);
        assertEquals(stringLongs, back[3]);
        assertEquals("1=2;18446744073709551615=3;", back[4]);
        assertEquals(List.of("a", "b"), back[5]);
        assertEquals(List.of("b", "a", "b"), back[6]);
        assertEquals(42L, back[7]);
    }

    @Test
    public void nativeThreadsFindApplicationClasses() {
        assertTrue(JniTestHooks.findAppClassOnNativeThread("com/corvani/mirova/iot/QVIoTDataModelSession$DataType"));
        assertFalse(JniTestHooks.findAppClassOnNativeThread("com/corvani/mirova/iot/NoSuchClass"));
    }

    /** 10 000 callbacks from 4 native threads; every thread leaves the VM when it ends. */
    @Test
    public void callbacksFromNativeThreadsAttachOnceAndDetachAtExit() throws Exception {
        AtomicInteger count = new AtomicInteger();
        AtomicReference<String> problem = new AtomicReference<>();
        java.util.Set<String> threads = java.util.concurrent.ConcurrentHashMap.newKeySet();
        JniTestHooks.callbacksFromNativeThreads((text, data) -> {
            count.incrementAndGet();
            threads.add(Thread.currentThread().getName());
            if (!text.equals("caf\u00e9-\uD83D\uDE00") || !data.dataValue.valueString.equals("bad \uFFFD\uFFFD bytes")) {
                problem.set(text + " / " + data);
            }
        }, 4, 2500);
        assertNull(problem.get());
        assertEquals(10_000, count.get());
        assertEquals(java.util.Set.of("zr_cb_0", "zr_cb_1", "zr_cb_2", "zr_cb_3"), threads);
        TestSupport.waitFor("native threads to detach", () -> threads.stream().noneMatch(TestSupport::threadAlive));
    }

    @Test
    public void referenceTableDumpIsAbsentOffAndroidAndLeavesNoException() {
        assertFalse(JniTestHooks.dumpReferenceTables());
        assertNotNull(JniTestHooks.fromBytes(new byte[] {'o', 'k'}));
    }
}
