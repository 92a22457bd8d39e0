package com.corvani.mirova.iot;

/**
 * Voice conversation with the cloud's AI agent: the records exchanged with
 * the SDK about the people the agent may call.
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
}
