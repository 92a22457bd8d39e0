package com.corvani.mirova.iot;

import static com.corvani.mirova.iot.TestSupport.control;
import static com.corvani.mirova.iot.TestSupport.get;
import static com.corvani.mirova.iot.TestSupport.waitFor;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import com.corvani.mirova.iot.QVIoTAITalkSession.Contact;
import com.corvani.mirova.iot.TestSupport.Outcome;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import org.junit.Test;

/** The AI talk natives against the local cloud's agent and the stand-in RTC engine. */
public class AITalkTest extends LoggedInSuite {
    private final QVIoTAITalkSession talk = QVIoTAITalkSession.getInstance();
    private final List<String> heard = new CopyOnWriteArrayList<>();

    @Override
    void beforeLogin() throws Exception {
        control("POST", "/_test/aitalk/reset", "{}");
        control("POST", "/_test/room/reset", "{}");
        talk.setListener(new QVIoTAITalkSession.Listener() {
            @Override
            public void onReceiveBotText(String text) {
                heard.add("bot:" + text);
            }

            @Override
            public void onReceiveAsrText(String text) {
                heard.add("asr:" + text);
            }

            @Override
            public void onBotStateChanged(int previousState, int newState) {
                heard.add("state:" + previousState + "," + newState);
            }

            @Override
            public void onLaunchCall(Contact contact) {
                heard.add("call:" + contact.userId + "|" + contact.userName);
            }

            @Override
            public void onError(int code, String message) {
                heard.add("error:" + code + ":" + message);
            }
        });
    }

    @Override
    void afterStop() {
        talk.setListener(null);
    }

    private Outcome<Void> start(QVIoTAITalkSession.Params params, List<Contact> contacts) throws Exception {
        CompletableFuture<Outcome<Void>> f = new CompletableFuture<>();
        talk.startSpeak(params, contacts, new QVIoTCallback() {
            @Override
            public void onSuccess() {
                f.complete(new Outcome<>(0, journal(), null));
            }

            @Override
            public void onError(int code, String message) {
                f.complete(new Outcome<>(code, message, null));
            }
        });
        return get(f);
    }

    private static String journal() {
        try {
            return control("GET", "/_test/room/journal", null);
        } catch (Exception e) {
            return "";
        }
    }

    @Test
    public void conversationRegistersTenContactsAndOpensTheMicrophone() throws Exception {
        control("POST", "/_test/aitalk/agent", "{\"enabled\":true}");
        List<Contact> contacts = new ArrayList<>();
        for (int i = 0; i < 12; i++) contacts.add(new Contact("P/u" + i, "U" + i, ""));
        Outcome<Void> r = start(new QVIoTAITalkSession.Params("bot-7", "{\"city\":\"Oslo\"}"), contacts);
        assertEquals(r.toString(), 0, r.code);
        String sent = control("GET", "/_test/aitalk", null);
        assertTrue(sent, sent.contains("\"U9\": \"P/u9\""));
        assertFalse(sent, sent.contains("\"U10\""));
        // The microphone opens on the shared engine once the start succeeded.
        waitFor("the microphone", () -> journal().contains("\"microphone opened|quality=1\""));

        waitFor("the agent's first state", () -> heard.contains("state:2,2"));
        assertEquals(0, talk.sendText("hello there"));
        waitFor("the agent's answer", () -> heard.contains("bot:You said: hello there"));
        assertEquals(0, talk.interrupt());

        // One start per login: the module refuses a second one.
        r = start(new QVIoTAITalkSession.Params("bot-7", ""), null);
        assertEquals(-5, r.code);

        // The engine leaves the agent's room with the stop, so its closing the microphone is not journaled.
        assertEquals(0, talk.stopSpeak());
        assertEquals(-3, talk.sendText(""));
        assertFalse(heard.toString(), heard.stream().anyMatch(e -> e.startsWith("error:")));
    }

    @Test
    public void aStartTheModuleRefusesComesBackThroughTheCallback() throws Exception {
        // Without a login the module cannot start: the callback hears why, and nothing runs.
        engine.logout(null);
        Outcome<Void> r = start(new QVIoTAITalkSession.Params("bot-7", ""), null);
        assertEquals(r.toString(), -4, r.code);
        assertFalse(journal().contains("microphone opened|quality=1"));
    }

    @Test
    public void aStartWithoutCallbackStillOpensTheMicrophone() throws Exception {
        control("POST", "/_test/aitalk/agent", "{\"enabled\":true}");
        talk.startSpeak(new QVIoTAITalkSession.Params("bot-7", ""), null, null);
        waitFor("the microphone", () -> journal().contains("\"microphone opened|quality=1\""));
        assertEquals(0, talk.stopSpeak());
    }
}
