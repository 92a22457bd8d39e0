package com.corvani.mirova.iot;

import static com.corvani.mirova.iot.TestSupport.control;
import static com.corvani.mirova.iot.TestSupport.get;
import static com.corvani.mirova.iot.TestSupport.simpleInto;
import static com.corvani.mirova.iot.TestSupport.valueInto;
import static com.corvani.mirova.iot.TestSupport.waitFor;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import com.corvani.mirova.iot.QVIoTCallSession.Contact;
import com.corvani.mirova.iot.QVIoTCallSession.ContactsResult;
import com.corvani.mirova.iot.QVIoTCallSession.MediaContent;
import com.corvani.mirova.iot.QVIoTMonitorSession.VideoQuality;
import com.corvani.mirova.iot.TestSupport.Outcome;
import com.corvani.rtmp.ui.QVCloudVideoView;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import org.junit.Before;
import org.junit.Test;

/**
 * The call and monitor natives against the local cloud and the stand-in RTC
 * engine: signalling reaches the cloud and comes back to the listeners, and
 * camera, microphone, remote-view and volume calls reach the engine (read back
 * from the room server's journal).
 */
public class CallTest extends LoggedInSuite {
    private final QVIoTCallSession call = QVIoTCallSession.getInstance();
    private final QVIoTMonitorSession monitor = QVIoTMonitorSession.getInstance();
    private final QVCloudVideoView view = new QVCloudVideoView();
    /* Listener events as text, each with the thread it ran on. */
    private final List<String> heard = new CopyOnWriteArrayList<>();

    private void hear(String event) {
        heard.add(event + " on " + Thread.currentThread().getName());
    }

    private static String text(Contact c) {
        return c.userId + "|" + c.userName + "|" + c.avatarUrl;
    }

    @Override
    void beforeLogin() throws Exception {
        control("POST", "/_test/av/reset", "{}");
        control("POST", "/_test/room/reset", "{}");
        call.setListener(new QVIoTCallSession.Listener() {
            @Override
            public void onCallRequested(Contact caller, String customData, MediaContent mediaContent) {
                hear("requested " + text(caller) + " '" + customData + "' " + mediaContent);
            }

            @Override
            public void onCallAccepted(Contact callee) {
                hear("accepted " + text(callee));
            }

            @Override
            public void onCallRejected(Contact callee) {
                hear("rejected " + text(callee));
            }

            @Override
            public void onCallTimeout(Contact callee) {
                hear("timeout " + text(callee));
            }

            @Override
            public void onCallHangup(Contact peer) {
                hear("hangup " + text(peer));
            }
        });
        monitor.setListener(new QVIoTMonitorSession.Listener() {
            @Override
            public void onMonitorBegin(String customData, MediaContent mediaContent, VideoQuality videoQuality) {
                hear("monitor begin '" + customData + "' " + mediaContent + " " + videoQuality);
            }

            @Override
            public void onMonitorSwitch(VideoQuality videoQuality) {
                hear("monitor switch " + videoQuality);
            }

            @Override
            public void onMonitorEnd() {
                hear("monitor end");
            }

            @Override
            public void onPTZCommand(int command, int speed) {
                hear("ptz " + command + " " + speed);
            }
        });
    }

    @Override
    void afterStop() {
        call.setListener(null);
        monitor.setListener(null);
    }

    @Before
    public void awaitTheDownTopic() throws InterruptedException {
        waitForSubscribed("topic=$zeva/down/");
    }

    private static String deviceId() {
        return TestSupport.env("ZR_TEST_PRODUCT_ID") + "/" + TestSupport.env("ZR_TEST_DEVICE_NAME");
    }

    /* A message from the cloud to the device on its "zeva" topic. */
    private static void send(String message) throws Exception {
        control("POST", "/_test/av/send", "{\"product_id\":\"" + TestSupport.env("ZR_TEST_PRODUCT_ID")
                + "\",\"device_name\":\"" + TestSupport.env("ZR_TEST_DEVICE_NAME") + "\",\"topic\":\"zeva\",\"message\":"
                + message + "}");
    }

    private static String room(String channelRoom) {
        return "[{\"channelId\":0,\"room\":\"" + channelRoom + "\",\"userId\":\"dev\"}]";
    }

    private static String pullStream(String method, String session, String rooms) {
        return "{\"method\":\"" + method + "\",\"clientToken\":\"t\",\"params\":{\"caller_id\":\"app1\",\"callee_id\":\""
                + deviceId() + "\",\"user_id\":\"app1\",\"av_type\":\"video\",\"session_id\":\"" + session
                + "\",\"channel_list\":[0],\"room_info\":" + rooms + "}}";
    }

    private static String invite(String caller, String session, String rooms) {
        return "{\"method\":\"app_call_invite\",\"version\":\"1.0\",\"clientToken\":\"t\",\"params\":{\"session_id\":\""
                + session + "\",\"caller_id\":\"" + caller + "\",\"caller\":{\"nickName\":\"Ann\"},"
                + "\"callee_zeva_user_id\":\"dev\",\"av_type\":\"video\",\"channel_list\":[0],\"room_info\":" + rooms
                + "}}";
    }

    private static String journal() throws Exception {
        return control("GET", "/_test/room/journal", null);
    }

    /* Waits until the engine's journal (in any room) has a line starting with start. */
    private static void waitJournal(String start) throws Exception {
        waitFor("journal line " + start, () -> {
            try {
                return journal().contains("\"" + start);
            } catch (Exception e) {
                return false;
            }
        });
    }

    private void waitHeard(String event) throws Exception {
        waitFor(event + " in " + heard, () -> heard.contains(event + " on iot"));
    }

    private static boolean inRoom(String room, String user) throws Exception {
        String rooms = control("GET", "/_test/room", null);
        int at = rooms.indexOf("\"" + room + "\"");
        return at >= 0 && rooms.indexOf("\"" + user + "\"", at) >= 0;
    }

    private Outcome<Void> simple(java.util.function.Consumer<QVIoTCallback> request) throws Exception {
        CompletableFuture<Outcome<Void>> f = new CompletableFuture<>();
        request.accept(simpleInto(f));
        return get(f);
    }

    @Test
    public void monitoringDrivesCameraMicrophoneQualityAndVolumes() throws Exception {
        send(pullStream("start_pull_stream", "m1", room("mon-j")));
        waitHeard("monitor begin '' VIDEO STANDARD");
        waitFor("the device in its room", () -> {
            try {
                return inRoom("mon-j", "dev");
            } catch (Exception e) {
                return false;
            }
        });

        // No quality in the option: the camera opens without a new encoding.
        monitor.openCamera(new QVIoTMonitorSession.Option(VideoQuality.UNKNOWN), view);
        waitJournal("local render|rotation=0|fill_mode=1|mirror=2");
        String lines = journal();
        assertTrue(lines, lines.contains("\"camera opened|front=1\""));
        assertFalse(lines, lines.contains("video encoding"));
        monitor.openCamera(null, view);
        // A named quality is applied before the camera opens.
        monitor.openCamera(new QVIoTMonitorSession.Option(VideoQuality.HIGH), view);
        waitJournal("video encoding|resolution=112|");
        monitor.switchVideoQuality(VideoQuality.LOW);
        monitor.switchVideoQuality(null);
        monitor.openMicrophone();
        waitJournal("microphone opened|quality=2");
        assertTrue(journal().contains("\"video encoding|resolution=104|"));
        monitor.closeMicrophone();
        monitor.closeCamera();
        waitJournal("camera closed");
        assertTrue(journal().contains("\"microphone closed\""));

        // Volumes set through the experiment API reach the attached engine.
        CompletableFuture<Outcome<String>> v = new CompletableFuture<>();
        engine.callExperimentApi("setAudioCaptureVolume", "70", valueInto(v));
        assertEquals(0, get(v).code);
        waitJournal("capture volume|volume=70");

        send("{\"method\":\"switch_video_quality\",\"params\":{\"channel_id\":0,\"video_quality\":\"HD\"}}");
        send("{\"method\":\"ptz_command\",\"params\":{\"cmdList\":[{\"channel_id\":0,\"cmd\":\"ptz_left\",\"speed\":4}]}}");
        waitHeard("monitor switch HIGH");
        waitHeard("ptz 2 4");
        send(pullStream("stop_pull_stream", "m1", "[]"));
        waitHeard("monitor end");
    }

    @Test
    public void incomingCallIsAnsweredShownAndHungUp() throws Exception {
        send(invite("app7", "inv-j", room("call-j")));
        waitHeard("requested app7|Ann| '' AUDIO_VIDEO");
        for (java.util.function.Consumer<QVIoTCallback> empty : List.<java.util.function.Consumer<QVIoTCallback>>of(
                 cb -> call.accept("", cb), cb -> call.reject(null, cb), cb -> call.hangup("", cb))) {
            Outcome<Void> r = simple(empty);
            assertEquals(r.toString(), -3, r.code);
        }
        Outcome<Void> accepted = simple(cb -> call.accept("app7", cb));
        assertEquals(accepted.toString(), 0, accepted.code);
        assertEquals("iot", accepted.thread);
        control("POST", "/_test/room/member/add", "{\"room\":\"call-j\",\"user_id\":\"app7\",\"audio\":true,\"video\":true}");

        call.openCamera(false, view);
        call.switchCamera(true);
        call.openMicrophone();
        waitJournal("microphone opened|quality=2");
        String lines = journal();
        assertTrue(lines, lines.contains("\"camera opened|front=0\"") && lines.contains("\"camera facing|front=1\""));

        // An empty user id is refused without reaching the engine.
        assertEquals(-3, call.startRemoteView("", view));
        assertEquals(-3, call.stopRemoteView(null));
        assertEquals(-3, call.muteRemoteAudio("", true));
        waitFor("the remote user seen by the device", () -> {
            call.startRemoteView("app7", view);
            try {
                return journal().contains("\"remote view shown|user_id=app7|stream=0\"");
            } catch (Exception e) {
                return false;
            }
        });
        assertEquals(0, call.muteRemoteAudio("app7", true));
        assertEquals(0, call.stopRemoteView("app7"));
        waitJournal("remote view hidden|user_id=app7|stream=0");
        lines = journal();
        assertTrue(lines, lines.contains("\"remote audio muted|user_id=app7|mute=1\""));
        assertFalse(lines, lines.contains("remote view shown|user_id=|"));
        call.closeMicrophone();
        call.closeCamera();

        Outcome<Void> hungUp = simple(cb -> call.hangup("app7", cb));
        assertEquals(hungUp.toString(), 0, hungUp.code);
        Outcome<Void> again = simple(cb -> call.hangup("app7", cb));
        assertEquals(-3, again.code);
        assertEquals("invalid userid", again.message);
    }

    @Test
    public void outgoingCallCarriesItsOptionsCutToTheField() throws Exception {
        Outcome<Void> r = simple(cb -> call.call("", new QVIoTCallSession.Option(), cb));
        assertEquals(-3, r.code);

        // 300 ASCII bytes: the first 255 go out.
        String ascii = "x".repeat(300);
        r = simple(cb -> call.call("mo/ma/o1", new QVIoTCallSession.Option(MediaContent.AUDIO, ascii), cb));
        assertEquals(r.toString(), 0, r.code);
        waitFor("the voip call", () -> messages().contains("\"custom_message\": \"" + "x".repeat(255) + "\""));
        assertFalse(messages().contains("x".repeat(256)));

        // A character across the 255th byte is left out whole, never cut in half.
        String split = "a".repeat(254) + "\u00e9tail";
        r = simple(cb -> call.call("mo/ma/o3", new QVIoTCallSession.Option(MediaContent.VIDEO, split), cb));
        assertEquals(r.toString(), 0, r.code);
        waitFor("the second voip call", () -> messages().contains("\"custom_message\": \"" + "a".repeat(254) + "\""));
    }

    private static String messages() {
        try {
            return control("GET", "/_test/av", null);
        } catch (Exception e) {
            return "";
        }
    }

    @Test
    public void contactPagesAndRefusals() throws Exception {
        control("POST", "/_test/av/contacts", "{\"users\":[{\"OpenId\":\"o1\",\"NickName\":\"Ann\",\"HeadUrl\":\"h1\","
                + "\"MiniAppId\":\"ma\",\"ModelId\":\"mo\"},{\"OpenId\":\"o2\",\"MiniAppId\":\"ma\",\"ModelId\":\"mo\"},"
                + "{\"OpenId\":\"o3\",\"MiniAppId\":\"ma\",\"ModelId\":\"mo\"}]}");
        CompletableFuture<Outcome<ContactsResult>> f = new CompletableFuture<>();
        call.getContacts("", 2, valueInto(f));
        Outcome<ContactsResult> page = get(f);
        assertEquals(page.toString(), 0, page.code);
        assertEquals("iot", page.thread);
        assertEquals(2, page.value.contacts.size());
        assertEquals("mo/ma/o1|Ann|h1", text(page.value.contacts.get(0)));
        assertEquals("mo/ma/o2||", text(page.value.contacts.get(1)));
        assertEquals("2", page.value.nextCursor);

        f = new CompletableFuture<>();
        call.getContacts(page.value.nextCursor, 2, valueInto(f));
        page = get(f);
        assertEquals(1, page.value.contacts.size());
        assertEquals("", page.value.nextCursor);

        // A limit the SDK refuses comes back at once; a negative one does not wrap around.
        for (int limit : new int[] {0, -1, 1025}) {
            f = new CompletableFuture<>();
            call.getContacts(null, limit, valueInto(f));
            assertEquals(-3, get(f).code);
        }
        control("POST", "/_test/av/contacts", "{\"users\":[],\"code\":403,\"status\":\"not allowed\"}");
        f = new CompletableFuture<>();
        call.getContacts(null, 2, valueInto(f));
        page = get(f);
        assertEquals(-1, page.code);
        assertEquals("not allowed", page.message);
    }
}
