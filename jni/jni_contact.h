/*
 * Converters between the SDK's contact record (zr_iot_contact_s) and the Java
 * contact classes of the call session (QVIoTCallSession$Contact and
 * $ContactsResult) and of the AI talk session (QVIoTAITalkSession$Contact).
 *
 * InitContactIDs (load thread) caches the classes found through the
 * application class loader; a class the application does not ship leaves its
 * converter returning null / false. UnInitContactIDs (unload) drops them.
 * The converters run on any thread with that thread's JNIEnv and return new
 * local references.
 */
#ifndef JNI_JNI_CONTACT_H
#define JNI_JNI_CONTACT_H

#include <jni.h>

#include <string>

#include "zr_iot_av.h"

namespace iot::jni {

void InitContactIDs(JNIEnv* env);
void UnInitContactIDs(JNIEnv* env);

class CallContactJni {
 public:
  /* A new call Contact; null strings become "". */
  static jobject Convert2JObject(JNIEnv* env, const zr_iot_contact_s* contact);
};

class ContactsResultJni {
 public:
  /* A new ContactsResult with count Contacts (an ArrayList) and nextCursor ("" for null). */
  static jobject Convert2JObject(JNIEnv* env, const zr_iot_contact_s* contacts, int count, const char* next_cursor);
};

class AITalkContactJni {
 public:
  /* A new AI talk Contact; null strings become "". */
  static jobject Convert2JObject(JNIEnv* env, const zr_iot_contact_s* contact);
  /* Reads the three fields into the caller's strings and points *contact at
   * them (user_id null when the id is empty). False for a null object, an
   * object of another class or an empty cache. */
  static bool ConvertToCoreObject(JNIEnv* env, jobject object, zr_iot_contact_s* contact, std::string* user_id,
                                  std::string* user_name, std::string* avatar_url);
};

}  // namespace iot::jni

#endif /* JNI_JNI_CONTACT_H */
