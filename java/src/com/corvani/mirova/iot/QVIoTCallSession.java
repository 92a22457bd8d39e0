package com.corvani.mirova.iot;

import java.util.ArrayList;
import java.util.List;

/**
 * Audio/video calls between the device and app users: the records the SDK
 * reports about the people the device calls or is called by.
 */
public abstract class QVIoTCallSession {
    /** A user the device calls or is called by; fields are never null when they come from the SDK. */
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

    /** One page of the device's contacts; nextCursor is "" on the last page. */
    public static class ContactsResult {
        public List<Contact> contacts = new ArrayList<>();
        public String nextCursor = "";
    }
}
