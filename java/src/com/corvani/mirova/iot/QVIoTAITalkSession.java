package com.corvani.mirova.iot;

import java.util.List;

/**
 * Voice conversation with the cloud's AI agent: start and stop talking, send
 * text, interrupt the agent, and hear what it says and does. Available after
 * a successful login; one start per login.
 */
public abstract class QVIoTAITalkSession {
    /** A user the agent may call on the device's behalf. */
    public static class Contact {
        public String userId;
        public String userName;
        public String avatarUrl;

        public Contact() {}

        public Contact(String userId, String userName, String avatarUrl) {
            this.userId = userId;
            this.userName = userName;
            this.avatarUrl = avatarUrl;
        }

        @Override
        public String toString() {
            return userId + "/" + userName + "/" + avatarUrl;
        }
    }

    /** The agent to talk to (its first 16 bytes count) and the prompt's variables as a JSON object text. */
    public static class Params {
        public String botId = "";
        public String promptVariablesJson = "";

        public Params() {}

        public Params(String botId, String promptVariablesJson) {
            this.botId = botId;
            this.promptVariablesJson = promptVariablesJson;
        }
    }

    /** Conversation events, on the "iot" thread or the RTC engine's threads. */
    public interface Listener {
        void onReceiveBotText(String text);

        void onReceiveAsrText(String text);

        /** The agent's state (1..5) changed; the first state comes as both. */
        void onBotStateChanged(int previousState, int newState);

        /** The agent asks the device to call contact. */
        void onLaunchCall(Contact contact);

        /** The conversation ended with an error. */
        void onError(int code, String message);
    }

    public static QVIoTAITalkSession getInstance() {
        return IoTAITalkSessionImpl.getInstance();
    }

    public abstract void setListener(Listener listener);

    /** Starts talking with the agent, which may call the first 10 contacts; the microphone opens on success. */
    public abstract void startSpeak(Params params, List<Contact> contacts, QVIoTCallback callback);

    /** Ends the conversation and closes the microphone; 0 or the SDK's code. */
    public abstract int stopSpeak();

    public abstract int sendText(String text);

    /** Stops the agent's current answer. */
    public abstract int interrupt();
}
