/*
 * Test-only natives of com.corvani.mirova.iot.JniTestHooks, linked with the
 * library's objects into a test copy of the library (libzr_jni_testlib.so)
 * so that JUnit can drive the binding's helpers directly: text conversion,
 * callback invocation, class lookup and callbacks from native threads,
 * optional diagnostics and unload. The VM finds these natives by their
 * symbol names; JNI_OnLoad of the library registers the rest as usual.
 */
#include <jni.h>
#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "jni/jni_collection.h"
#include "jni/jni_contact.h"
#include "jni/jni_converter.h"
#include "jni/jni_helper.h"
#include "jni/jni_string.h"

using namespace iot::jni;

#define HOOK(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_corvani_mirova_iot_JniTestHooks_##name

/* Native bytes -> Java String, as every SDK text reaches Java. */
HOOK(jstring, fromBytes)(JNIEnv* env, jclass, jbyteArray bytes) {
  std::string data = ScopedByteArray(env, bytes).GetData();
  return StringJni::Cstring2Jstring(env, data);
}

/* Java String -> native bytes, as every Java text reaches the SDK. */
HOOK(jbyteArray, toBytes)(JNIEnv* env, jclass, jstring text) {
  return StringJni::Cstring2JbyteArray(env, ScopedJString(env, text).GetString());
}

HOOK(void, invokeValueCallback)(JNIEnv* env, jclass, jobject callback, jint code, jstring message, jobject value) {
  ScopedJString text(env, message);
  InvokeValueCallback(env, callback, code, text.GetChar(), value);
}

HOOK(void, invokeSimpleCallback)(JNIEnv* env, jclass, jobject callback, jint code, jstring message) {
  ScopedJString text(env, message);
  InvokeSimpleCallback(env, callback, code, text.GetChar());
}

HOOK(jobject, resultItem)(JNIEnv* env, jclass, jstring id, jint code) {
  ScopedJString text(env, id);
  return ResultItemJni::Convert2JObject(env, text.GetChar(), code);
}

/* A native item of the given type and value bits, converted to a Data. */
HOOK(jobject, dataOf)(JNIEnv* env, jclass, jint type, jlong bits) {
  data_model_data_item_t item{};
  item.data_id = const_cast<char*>("probe");
  item.data_type = static_cast<data_model_data_type_t>(type);
  item.value.time_value = static_cast<uint32_t>(bits);
  return DataItemJni::Convert2JObject(env, &item);
}

/* A Data converted to native and back. */
HOOK(jobject, roundTripData)(JNIEnv* env, jclass, jobject data) {
  data_model_data_item_t item;
  if (!DataItemJni::ConvertToCoreObject(env, data, &item)) return nullptr;
  jobject back = DataItemJni::Convert2JObject(env, &item);
  DataItemJni::FreeCoreObject(&item);
  return back;
}

/* Looks a class up on a new native thread; whether it was found. */
HOOK(jboolean, findAppClassOnNativeThread)(JNIEnv*, jclass, jstring name) {
  JNIEnv* env = get_jni_env();
  std::string class_name = ScopedJString(env, name).GetString();
  bool found = false;
  std::thread worker([&] {
    ScopedJEnv scoped;
    jclass cls = FindAppClass(scoped.GetEnv(), class_name.c_str());
    found = cls != nullptr;
    if (cls) scoped.GetEnv()->DeleteLocalRef(cls);
  });
  worker.join();
  return found ? JNI_TRUE : JNI_FALSE;
}

/* threads native threads named "zr_cb_<n>" each call target.onCallback(String, Data)
 * `calls` times, the way SDK callbacks do, then exit. */
HOOK(void, callbacksFromNativeThreads)(JNIEnv*, jclass, jobject target, jint threads, jint calls) {
  JNIEnv* env = get_jni_env();
  jobject global = env->NewGlobalRef(target);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([=] {
      pthread_setname_np(pthread_self(), ("zr_cb_" + std::to_string(t)).c_str());
      data_model_data_item_t item{};
      item.data_id = const_cast<char*>("caf\xc3\xa9-\xf0\x9f\x98\x80");
      item.data_type = DATA_TYPE_STRING;
      item.value.string_value = const_cast<char*>("bad \xff\xfe bytes");
      for (int i = 0; i < calls; ++i) {
        ScopedJEnv scoped;
        JNIEnv* e = scoped.GetEnv();
        ScopedLocalRef<jobject> data(e, DataItemJni::Convert2JObject(e, &item));
        ScopedJString text(e, item.data_id);
        InvokeImplVoidMethod(e, global, "onCallback",
                             "(Ljava/lang/String;Lcom/corvani/mirova/iot/QVIoTDataModelSession$Data;)V",
                             text.GetJStr(), data.get());
      }
    });
  }
  for (auto& w : workers) w.join();
  env->DeleteGlobalRef(global);
}

/* Runs the reference table dump (absent off Android); whether an exception is left pending. */
HOOK(jboolean, dumpReferenceTables)(JNIEnv* env, jclass) {
  JniHelper::DumpReferenceTables(env);
  return env->ExceptionCheck();
}

/* A method that throws, called through the invoke helper: the exception must not stay pending. */
HOOK(jint, invokeIntMethod)(JNIEnv* env, jclass, jobject object, jstring name, jint def) {
  std::string method = ScopedJString(env, name).GetString();
  return InvokeImplIntMethod(env, object, method.c_str(), "()I", def);
}

/* Native contacts from parallel arrays (null entries stay null). */
std::vector<zr_iot_contact_s> ContactsOf(JNIEnv* env, jobjectArray fields, std::vector<std::string>* storage,
                                         std::vector<bool>* present) {
  int n = env->GetArrayLength(fields);
  storage->resize(n);
  present->resize(n);
  for (int i = 0; i < n; ++i) {
    ScopedLocalRef<jstring> s(env, static_cast<jstring>(env->GetObjectArrayElement(fields, i)));
    (*present)[i] = s.get() != nullptr;
    (*storage)[i] = ScopedJString(env, s.get()).GetString();
  }
  std::vector<zr_iot_contact_s> contacts(n / 3);
  for (int i = 0; i < n / 3; ++i) {
    const char* f[3];
    for (int k = 0; k < 3; ++k) f[k] = (*present)[3 * i + k] ? (*storage)[3 * i + k].c_str() : nullptr;
    contacts[i] = {f[0], f[1], f[2]};
  }
  return contacts;
}

/* fields: user id, name and avatar of each contact in a row. */
HOOK(jobject, contactsResult)(JNIEnv* env, jclass, jobjectArray fields, jstring cursor) {
  std::vector<std::string> storage;
  std::vector<bool> present;
  auto contacts = ContactsOf(env, fields, &storage, &present);
  ScopedJString next(env, cursor);
  return ContactsResultJni::Convert2JObject(env, contacts.data(), static_cast<int>(contacts.size()), next.GetChar());
}

/* An AI talk Contact to native and back; user id pointer null shows as null. */
HOOK(jobject, aitalkContactRoundTrip)(JNIEnv* env, jclass, jobject contact) {
  zr_iot_contact_s native{};
  std::string id, name, avatar;
  if (!AITalkContactJni::ConvertToCoreObject(env, contact, &native, &id, &name, &avatar)) return nullptr;
  if (!native.user_id) native.user_name = "(no user id)";
  return AITalkContactJni::Convert2JObject(env, &native);
}

/* Each Java container to native and back: { String map, byte[] map,
 * String->Long map (signed), String->Long map (unsigned), the Long->Long map
 * as "k=v;" text, the String list as a sorted set, the String list as is,
 * the sum of an Integer list }. */
HOOK(jobjectArray, collections)(JNIEnv* env, jclass, jobject strings, jobject bytes, jobject string_longs,
                                jobject longs, jobject string_list, jobject int_list) {
  std::string long_text;
  for (const auto& [k, v] : util::ConvertJLongMapToCoreUInt64Map(longs)) {
    long_text += std::to_string(k) + "=" + std::to_string(v) + ";";
  }
  std::vector<std::string> texts = ArrayListJni::JStringListToCoreVector(string_list);
  int64_t sum = 0;
  for (int32_t v : ArrayListJni::JIntListToCoreVector(int_list)) sum += v;
  jobject parts[] = {
      util::ConvertCoreStringMapToJStringMap(util::ConvertJStringMapToCoreStringMap(strings)),
      util::ConvertCoreStringMapToJByteMap(util::ConvertJByteMapToCoreStringMap(bytes)),
      util::ConvertCoreStringInt64MapToJStringLongMap(util::ConvertJStringLongMapToCoreStringInt64Map(string_longs)),
      util::ConvertCoreStringUInt64MapToJStringLongMap(util::ConvertJStringLongMapToCoreStringUInt64Map(string_longs)),
      StringJni::Cstring2Jstring(env, long_text),
      util::ConvertCoreStringSetToJStringArraylist(std::set<std::string>(texts.begin(), texts.end())),
      util::ConvertCoreStringVectorToJStringArraylist(texts),
      LongJni::NewUInt64Obj(static_cast<uint64_t>(sum)),
  };
  ScopedLocalRef<jclass> object_class(env, env->FindClass("java/lang/Object"));
  jobjectArray out = env->NewObjectArray(8, object_class.get(), nullptr);
  for (int i = 0; i < 8; ++i) {
    env->SetObjectArrayElement(out, i, parts[i]);
    if (parts[i]) env->DeleteLocalRef(parts[i]);
  }
  return out;
}

extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void* reserved);

/* Unloads the binding the way the VM does when the library goes away. */
HOOK(void, unload)(JNIEnv*, jclass) {
  JavaVM* vm = JniHelper::GetJVM();
  JNI_OnUnload(vm, nullptr);
}
