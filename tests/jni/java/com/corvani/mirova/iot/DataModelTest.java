package com.corvani.mirova.iot;

import static com.corvani.mirova.iot.TestSupport.control;
import static com.corvani.mirova.iot.TestSupport.get;
import static com.corvani.mirova.iot.TestSupport.simpleInto;
import static com.corvani.mirova.iot.TestSupport.valueInto;
import static com.corvani.mirova.iot.TestSupport.waitFor;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import com.corvani.mirova.iot.QVIoTDataModelSession.Action;
import com.corvani.mirova.iot.QVIoTDataModelSession.Data;
import com.corvani.mirova.iot.QVIoTDataModelSession.DataType;
import com.corvani.mirova.iot.QVIoTDataModelSession.ResultItem;
import com.corvani.mirova.iot.TestSupport.Outcome;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Base64;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.Before;
import org.junit.Test;

/** The data model natives against the local cloud: reports, property control and actions. */
public class DataModelTest extends LoggedInSuite {
    private static final String EMOJI = "\uD83D\uDE00"; // U+1F600, four bytes in UTF-8

    private final QVIoTDataModelSession session = QVIoTDataModelSession.getInstance();
    private final List<Data> changed = new CopyOnWriteArrayList<>();
    private final List<String> changedThreads = new CopyOnWriteArrayList<>();
    private final AtomicInteger changes = new AtomicInteger();
    private volatile String actionThread;

    @Override
    void beforeLogin() throws Exception {
        control("POST", "/_test/thing/reset", "{}");
        session.setListener(new QVIoTDataModelSession.Listener() {
            @Override
            public void onPropertyChanged(Data data) {
                if (changes.incrementAndGet() <= 100) {
                    changed.add(data);
                    changedThreads.add(Thread.currentThread().getName());
                }
            }

            @Override
            public int onAction(Action action) {
                actionThread = Thread.currentThread().getName();
                if (!action.id.equals("get_status")) return 7;
                action.actionOutputDataList.add(Data.ofBool("power_switch", true));
                action.actionOutputDataList.add(Data.ofInt("brightness", 80));
                action.actionOutputDataList.add(Data.ofString("note", "caf\u00e9 " + EMOJI));
                return 0;
            }
        });
    }

    @Override
    void afterStop() {
        session.setListener(null);
    }

    /** Messages from the cloud reach the device once its down topics are subscribed. */
    @Before
    public void awaitTheDownTopics() throws InterruptedException {
        waitForSubscribed("topic=$thing/down/property/", "topic=$thing/down/action/");
    }

    private static String ids() {
        return "\"product_id\":\"" + TestSupport.env("ZR_TEST_PRODUCT_ID") + "\",\"device_name\":\""
                + TestSupport.env("ZR_TEST_DEVICE_NAME") + "\"";
    }

    private static void send(String kind, String message) throws Exception {
        control("POST", "/_test/thing/send", "{" + ids() + ",\"kind\":\"" + kind + "\",\"message\":" + message + "}");
    }

    private static void sendBytes(String kind, byte[] message) throws Exception {
        control("POST", "/_test/thing/send", "{" + ids() + ",\"kind\":\"" + kind + "\",\"message_base64\":\""
                + Base64.getEncoder().encodeToString(message) + "\"}");
    }

    private static String deviceMessages() throws Exception {
        return control("GET", "/_test/thing", null);
    }

    private Outcome<List<ResultItem>> report(List<Data> items) throws Exception {
        CompletableFuture<Outcome<List<ResultItem>>> f = new CompletableFuture<>();
        session.reportProperty(items, valueInto(f));
        return get(f);
    }

    @Test
    public void propertyReportListsOneResultPerItem() throws Exception {
        List<Data> items = Arrays.asList(Data.ofBool("power_switch", true), Data.ofInt("brightness", 55),
                Data.ofString("label", "Gr\u00fc\u00dfe " + EMOJI), Data.ofFloat("temperature", 21.5),
                Data.ofEnum("mode", 2), Data.ofTime("since", 4_000_000_000L));
        Outcome<List<ResultItem>> r = report(items);
        assertEquals(r.toString(), 0, r.code);
        assertEquals("iot", r.thread);
        assertEquals(6, r.value.size());
        for (int i = 0; i < items.size(); i++) {
            assertEquals(items.get(i).id, r.value.get(i).id);
            assertEquals(0, r.value.get(i).errorCode);
            assertEquals("", r.value.get(i).errorMessage);
        }
        // The cloud received proper UTF-8 (it keeps only what decodes) and every value.
        String seen = deviceMessages();
        assertTrue(seen, seen.contains("\"label\": \"Gr\\u00fc\\u00dfe \\ud83d\\ude00\""));
        assertTrue(seen, seen.contains("\"since\": 4000000000"));
        assertTrue(seen, seen.contains("\"temperature\": 21.5"));
    }

    @Test
    public void rejectedReportsCarryTheirCodeAndText() throws Exception {
        control("POST", "/_test/thing", "{\"report_code\": 4, \"event_code\": 4}");
        Outcome<List<ResultItem>> r = report(Arrays.asList(Data.ofInt("a", 1), Data.ofInt("b", 2), Data.ofInt("c", 3)));
        assertEquals(0, r.code);
        assertEquals(3, r.value.size());
        for (ResultItem item : r.value) {
            assertEquals(1, item.errorCode);
            assertEquals("rejected", item.errorMessage);
        }
        QVIoTDataModelSession.Event event = new QVIoTDataModelSession.Event();
        event.id = "door_open";
        CompletableFuture<Outcome<Void>> f = new CompletableFuture<>();
        session.reportEvent(event, simpleInto(f));
        Outcome<Void> e = get(f);
        assertEquals(1, e.code);
        assertEquals("rejected", e.message);
    }

    @Test
    public void badReportsAreRefusedAtOnce() throws Exception {
        for (List<Data> items : Arrays.asList(null, Collections.<Data>emptyList())) {
            Outcome<List<ResultItem>> r = report(items);
            assertEquals(-3, r.code);
            assertEquals("empty property list", r.message);
            assertEquals(Thread.currentThread().getName(), r.thread);
        }
        CompletableFuture<Outcome<Void>> f = new CompletableFuture<>();
        session.reportEvent(null, simpleInto(f));
        assertEquals(-3, get(f).code);
    }

    @Test
    public void eventReportSucceeds() throws Exception {
        QVIoTDataModelSession.Event event = new QVIoTDataModelSession.Event();
        event.id = "device_started";
        event.eventType = QVIoTDataModelSession.EventType.ALERT;
        event.eventDataList.add(Data.ofString("sdk_version", "2.9"));
        CompletableFuture<Outcome<Void>> f = new CompletableFuture<>();
        session.reportEvent(event, simpleInto(f));
        assertEquals(0, get(f).code);
        String seen = deviceMessages();
        assertTrue(seen, seen.contains("device_started") && seen.contains("sdk_version"));
    }

    @Test
    public void controlReachesJavaThroughTheLoaderAndIsAnswered() throws Exception {
        send("control", "{\"method\":\"control\",\"clientToken\":\"jc-1\",\"params\":"
                + "{\"brightness\":80,\"label\":\"Gr\u00fc\u00dfe " + EMOJI + "\"}}");
        waitFor("two property changes", () -> changed.size() >= 2);
        assertEquals(Arrays.asList("iot", "iot"), changedThreads);
        Data brightness = changed.get(0);
        assertEquals("brightness", brightness.id);
        assertEquals(DataType.INT, brightness.dataType);
        assertEquals(80, brightness.dataValue.valueInt);
        Data label = changed.get(1);
        assertEquals(DataType.STRING, label.dataType);
        assertEquals("Gr\u00fc\u00dfe " + EMOJI, label.dataValue.valueString);
        waitFor("control reply", () -> {
            try {
                String seen = deviceMessages();
                return seen.contains("control_reply") && seen.contains("jc-1");
            } catch (Exception e) {
                return false;
            }
        });
    }

    @Test
    public void invalidUtf8FromTheCloudArrivesReplaced() throws Exception {
        byte[] head = "{\"method\":\"control\",\"clientToken\":\"jc-2\",\"params\":{\"name\":\"ab".getBytes(
                StandardCharsets.US_ASCII);
        byte[] bad = {(byte) 0xff, (byte) 0xc3, (byte) 0x28, (byte) 0xed, (byte) 0xa0, (byte) 0x80};
        byte[] tail = "cd\"}}".getBytes(StandardCharsets.US_ASCII);
        byte[] message = new byte[head.length + bad.length + tail.length];
        System.arraycopy(head, 0, message, 0, head.length);
        System.arraycopy(bad, 0, message, head.length, bad.length);
        System.arraycopy(tail, 0, message, head.length + bad.length, tail.length);
        sendBytes("control", message);
        waitFor("property change", () -> !changed.isEmpty());
        String value = changed.get(0).dataValue.valueString;
        assertTrue(value, value.startsWith("ab") && value.endsWith("cd") && value.contains("\uFFFD"));
    }

    @Test
    public void actionRunsInJavaAndItsOutputsGoIntoTheReply() throws Exception {
        send("action", "{\"method\":\"action\",\"actionId\":\"get_status\",\"clientToken\":\"ja-1\","
                + "\"timestamp\":1700000000,\"params\":{\"verbose\":1}}");
        waitFor("action reply", () -> {
            try {
                return deviceMessages().contains("ja-1");
            } catch (Exception e) {
                return false;
            }
        });
        assertEquals("iot", actionThread);
        String seen = deviceMessages();
        String reply = seen.substring(seen.indexOf("action_reply"));
        assertTrue(reply, reply.contains("\"code\": 0"));
        assertTrue(reply, reply.contains("\"brightness\": 80"));
        assertTrue(reply, reply.contains("\"note\": \"caf\\u00e9 \\ud83d\\ude00\""));

        send("action", "{\"method\":\"action\",\"actionId\":\"reboot\",\"clientToken\":\"ja-2\",\"params\":{}}");
        waitFor("second action reply", () -> {
            try {
                return deviceMessages().contains("ja-2");
            } catch (Exception e) {
                return false;
            }
        });
        String second = deviceMessages();
        String reply2 = second.substring(second.indexOf("ja-2") - 60);
        assertTrue(reply2, reply2.contains("\"code\": 7"));
        assertFalse(reply2, reply2.contains("brightness"));
    }

    /** Reports the cloud never answers keep their callbacks only until the SDK stops. */
    @Test
    public void shutdownDropsTheCallbacksOfUnansweredReports() throws Exception {
        control("POST", "/_test/thing", "{\"silent\": true}");
        java.lang.ref.WeakReference<Object> property = reportUnanswered();
        java.lang.ref.WeakReference<Object> event = postUnanswered();
        waitFor("both reports at the cloud", () -> {
            try {
                String seen = deviceMessages();
                return seen.contains("\"report\"") && seen.contains("event_post");
            } catch (Exception e) {
                return false;
            }
        });
        assertFalse("a pending report keeps its callback", TestSupport.collected(property));
        engine.logout(null);
        assertEquals(0, engine.destroy());
        assertTrue(TestSupport.collected(property));
        assertTrue(TestSupport.collected(event));
        assertEquals(0, engine.init(new QVIoTDeviceEngine.Config()));
    }

    private java.lang.ref.WeakReference<Object> reportUnanswered() {
        QVIoTValueCallback<List<ResultItem>> cb = new QVIoTValueCallback<List<ResultItem>>() {
            @Override
            public void onSuccess(List<ResultItem> value) {}

            @Override
            public void onError(int code, String message) {}
        };
        session.reportProperty(Arrays.asList(Data.ofInt("lost", 1)), cb);
        return new java.lang.ref.WeakReference<>(cb);
    }

    private java.lang.ref.WeakReference<Object> postUnanswered() {
        QVIoTDataModelSession.Event e = new QVIoTDataModelSession.Event();
        e.id = "lost_event";
        QVIoTCallback cb = simpleInto(new CompletableFuture<>());
        session.reportEvent(e, cb);
        return new java.lang.ref.WeakReference<>(cb);
    }

    /** 10 000 property changes from the "iot" thread; then the thread ends detached. */
    @Test
    public void manyCallbacksLeakNothingAndTheLoopThreadDetaches() throws Exception {
        int messages = 50;
        int perMessage = 200;
        for (int m = 0; m < messages; m++) {
            StringBuilder params = new StringBuilder();
            for (int i = 0; i < perMessage; i++) {
                params.append(i == 0 ? "" : ",").append("\"p").append(i).append("\":\"v\u00e9").append(i).append('"');
            }
            send("control", "{\"method\":\"control\",\"clientToken\":\"bulk-" + m + "\",\"params\":{" + params + "}}");
        }
        waitFor("10000 property changes", () -> changes.get() >= messages * perMessage);
        assertEquals(messages * perMessage, changes.get());
        assertTrue(TestSupport.threadAlive("iot"));
        engine.logout(null);
        assertEquals(0, engine.destroy());
        waitFor("the loop thread to leave the VM", () -> !TestSupport.threadAlive("iot"));
        assertEquals(0, engine.init(new QVIoTDeviceEngine.Config()));
    }
}
