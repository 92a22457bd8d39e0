/*
 * Contact converters of the call and AI talk sessions.
 */
#include "jni/jni_contact.h"

#include "jni/jni_collection.h"
#include "jni/jni_helper.h"
#include "jni/jni_string.h"

namespace iot::jni {

namespace {

/* A contact class: constructor and the three String fields. */
struct ContactIds {
  // Global reference made by LoadContact. It stays null when the application has no such class,
  // and then every converter that uses this record returns null or false.
  jclass cls = nullptr;
  jmethodID init = nullptr;
  // Field ids of the three String fields, written by NewContact through SetText and read back by
  // GetText.
  jfieldID user_id = nullptr, user_name = nullptr, avatar_url = nullptr;
};

// The call and AI talk records are cached separately. InitContactIDs fills each one only while its
// cls is null, so calling it again neither replaces nor leaks a loaded class.
ContactIds g_call, g_aitalk;

// Holds ids for ContactsResult: the no-argument constructor, the List field contacts and the
// String field nextCursor. Either every id is set or every id is null.
struct ResultIds {
  jclass cls = nullptr;
  jmethodID init = nullptr;
  jfieldID contacts = nullptr, next_cursor = nullptr;
} g_result;

/* Clears what a missed lookup leaves pending, so the next one can run. */
template <class Id>
Id Checked(JNIEnv* env, Id id) {
  // A failed GetMethodID or GetFieldID leaves an exception pending, and further lookups must not
  // run while one is pending. Clearing it lets the remaining lookups proceed, so the caller can
  // test all ids together afterwards.
  if (!id) env->ExceptionClear();
  return id;
}

// Returns an all-null record when the class or any id is missing. The global class reference is
// deleted first, so a partial load leaks nothing.
ContactIds LoadContact(JNIEnv* env, const char* name) {
  ContactIds ids;
  ids.cls = MakeGlobalClass(env, FindAppClass(env, name));
  if (!ids.cls) return ids;
  ids.init = Checked(env, env->GetMethodID(ids.cls, "<init>", "()V"));
  ids.user_id = Checked(env, env->GetFieldID(ids.cls, "userId", "Ljava/lang/String;"));
  ids.user_name = Checked(env, env->GetFieldID(ids.cls, "userName", "Ljava/lang/String;"));
  ids.avatar_url = Checked(env, env->GetFieldID(ids.cls, "avatarUrl", "Ljava/lang/String;"));
  if (!ids.init || !ids.user_id || !ids.user_name || !ids.avatar_url) {
    env->DeleteGlobalRef(ids.cls);
    return ContactIds{};
  }
  return ids;
}

// The String is a scoped local reference, freed on return. This keeps a loop over many contacts
// from filling the thread's local reference table. The field itself keeps the Java object alive.
void SetText(JNIEnv* env, jobject object, jfieldID field, const char* text) {
  ScopedLocalRef<jstring> value(env, StringJni::Cstring2Jstring(env, text ? text : ""));
  env->SetObjectField(object, field, value.get());
}

jobject NewContact(JNIEnv* env, const ContactIds& ids, const zr_iot_contact_s* contact) {
  if (!env || !ids.cls || !contact) return nullptr;
  // When NewObject fails, its pending exception is cleared so the calling thread can keep making
  // JNI calls.
  jobject object = env->NewObject(ids.cls, ids.init);
  if (!object) {
    env->ExceptionClear();
    return nullptr;
  }
  SetText(env, object, ids.user_id, contact->user_id);
  SetText(env, object, ids.user_name, contact->user_name);
  SetText(env, object, ids.avatar_url, contact->avatar_url);
  return object;
}

std::string GetText(JNIEnv* env, jobject object, jfieldID field) {
  ScopedLocalRef<jstring> value(env, static_cast<jstring>(env->GetObjectField(object, field)));
  return StringJni::Jstring2Cstring(env, value.get());
}

}  // namespace

void InitContactIDs(JNIEnv* env) {
  if (!env) return;
  // Each contact class loads on its own, so a missing AI talk class does not block the call
  // Contact, and the reverse.
  if (!g_call.cls) g_call = LoadContact(env, "com/corvani/mirova/iot/QVIoTCallSession$Contact");
  if (!g_aitalk.cls) g_aitalk = LoadContact(env, "com/corvani/mirova/iot/QVIoTAITalkSession$Contact");
  if (g_result.cls) return;
  ResultIds ids;
  ids.cls = MakeGlobalClass(env, FindAppClass(env, "com/corvani/mirova/iot/QVIoTCallSession$ContactsResult"));
  if (!ids.cls) return;
  ids.init = Checked(env, env->GetMethodID(ids.cls, "<init>", "()V"));
  ids.contacts = Checked(env, env->GetFieldID(ids.cls, "contacts", "Ljava/util/List;"));
  ids.next_cursor = Checked(env, env->GetFieldID(ids.cls, "nextCursor", "Ljava/lang/String;"));
  if (ids.init && ids.contacts && ids.next_cursor) {
    g_result = ids;
  } else {
    env->DeleteGlobalRef(ids.cls);
  }
}

void UnInitContactIDs(JNIEnv* env) {
  // Deletes only the global references that are set. Without an env they are simply forgotten. The
  // records are then reset, so the converters return null and a later InitContactIDs loads again.
  for (jclass cls : {g_call.cls, g_aitalk.cls, g_result.cls}) {
    if (env && cls) env->DeleteGlobalRef(cls);
  }
  g_call = ContactIds{};
  g_aitalk = ContactIds{};
  g_result = ResultIds{};
}

jobject CallContactJni::Convert2JObject(JNIEnv* env, const zr_iot_contact_s* contact) {
  return NewContact(env, g_call, contact);
}

jobject ContactsResultJni::Convert2JObject(JNIEnv* env, const zr_iot_contact_s* contacts, int count,
                                           const char* next_cursor) {
  if (!env || !g_result.cls) return nullptr;
  // Both references are scoped, so an early return releases them. release() at the end hands the
  // result to the caller as its own local reference.
  ScopedLocalRef<jobject> result(env, env->NewObject(g_result.cls, g_result.init));
  ScopedLocalRef<jobject> list(env, ArrayListJni::NewArrayList());
  if (!result.get() || !list.get()) {
    env->ExceptionClear();
    return nullptr;
  }
  // A null contacts pointer or a count of 0 or less gives an empty list. A contact that fails to
  // convert is skipped, so the list can hold fewer than count items. For example, count 3 with the
  // call Contact class missing gives an empty list.
  for (int i = 0; contacts && i < count; ++i) {
    ScopedLocalRef<jobject> contact(env, CallContactJni::Convert2JObject(env, &contacts[i]));
    if (contact.get()) ArrayListJni::Add(list.get(), contact.get());
  }
  env->SetObjectField(result.get(), g_result.contacts, list.get());
  SetText(env, result.get(), g_result.next_cursor, next_cursor);
  return result.release();
}

jobject AITalkContactJni::Convert2JObject(JNIEnv* env, const zr_iot_contact_s* contact) {
  return NewContact(env, g_aitalk, contact);
}

bool AITalkContactJni::ConvertToCoreObject(JNIEnv* env, jobject object, zr_iot_contact_s* contact,
                                           std::string* user_id, std::string* user_name, std::string* avatar_url) {
  // The IsInstanceOf check keeps the cached field ids from being used on an object of some other
  // class.
  if (!env || !g_aitalk.cls || !object || !contact || !user_id || !user_name || !avatar_url ||
      !env->IsInstanceOf(object, g_aitalk.cls)) {
    return false;
  }
  *user_id = GetText(env, object, g_aitalk.user_id);
  *user_name = GetText(env, object, g_aitalk.user_name);
  *avatar_url = GetText(env, object, g_aitalk.avatar_url);
  // The three pointers point into the caller's strings. They stay valid only while those strings
  // live unchanged. Only user_id becomes null when empty; the other two may point at "".
  contact->user_id = user_id->empty() ? nullptr : user_id->c_str();
  contact->user_name = user_name->c_str();
  contact->avatar_url = avatar_url->c_str();
  return true;
}

}  // namespace iot::jni
