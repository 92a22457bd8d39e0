/*
 * Java binding foundation: the Java VM, a JNIEnv on any thread, application
 * classes from native threads, native registration, field readers and the
 * helpers that call back into Java.
 *
 * Threads: natives run on Java threads; SDK callbacks arrive on the "iot"
 * loop thread or on worker threads. ScopedJEnv attaches such a thread once
 * (as a daemon, so that SDK threads never keep the VM from exiting) and
 * detaches it when the thread ends. The class loader is cached by JNI_OnLoad
 * before any callback can run and released by JNI_OnUnload.
 *
 * Failure handling: every helper returns null, 0, false or the caller's
 * default when an argument is null or a lookup fails, and clears the Java
 * exception such a lookup leaves pending; nothing throws into Java.
 */
#ifndef JNI_JNI_HELPER_H
#define JNI_JNI_HELPER_H

#include <jni.h>

#include <atomic>
#include <string>

#include "zr_api.h"

namespace iot::jni {

/* An error line of the binding's own: the Android log on Android, a console
 * line ("[E] <tag>: ...") through the platform layer elsewhere. Any thread. */
void AndroidLogError(const char* tag, const char* format, ...) ZR_PRINTF(2, 3);

/* The JNI version the binding uses and JNI_OnLoad reports (1.6). */
constexpr jint kJniVersion = JNI_VERSION_1_6;
/* The engine class; its class loader is the application's. */
constexpr const char* kEngineClass = "com/corvani/mirova/iot/IoTDeviceEngineImpl";

/* Plain helpers: keep the VM (vm null forgets it). Any thread. */
void initialize_jni_helper(JavaVM* vm, jint version);
/* The calling thread's JNIEnv; attaches a thread the VM does not know (that
 * attachment stays for the thread's life). Null without VM or on failure. */
JNIEnv* get_jni_env();
/* Attaches the calling thread as "QVIoT_Native"; its JNIEnv or null. */
JNIEnv* attach_current_thread();

class JniHelper {
 public:
  /* Keeps the first VM and creates the thread key whose destructor detaches
   * attached threads at their exit. False ("create sKey fail") when no key
   * is left. Load thread. */
  static bool Init(JavaVM* vm);
  /* Deletes the key and forgets the VM. Unload thread. */
  static void UnInit();
  static JavaVM* GetJVM();
  /* True when an exception was pending: it is described on standard error
   * and cleared. The overload also returns its toString() text, cut to 1024
   * bytes, in *message (when given). */
  static bool CheckAndClearException(JNIEnv* env);
  static bool CheckAndClearException(JNIEnv* env, std::string* message);
  /* Dumps the VM's reference tables where the VM offers that (Android);
   * elsewhere the lookup fails and is cleared. Diagnostic only. */
  static void DumpReferenceTables(JNIEnv* env);
};

/* The calling thread's JNIEnv for the object's lifetime: the one this binding
 * attached, the VM's own for a Java thread, or a new daemon attachment named
 * "default" that is undone when the thread exits. GetEnv() is null when none
 * can be had (no VM, attachment refused). */
class ScopedJEnv {
 public:
  explicit ScopedJEnv(int unused = 0);
  JNIEnv* GetEnv() const { return env_; }
  bool CheckAndClearException() { return JniHelper::CheckAndClearException(env_); }
  bool CheckAndClearException(std::string* message) { return JniHelper::CheckAndClearException(env_, message); }

 private:
  JNIEnv* env_ = nullptr;
};

/* Deletes a local reference at scope exit. */
template <class T>
class ScopedLocalRef {
 public:
  ScopedLocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
  ~ScopedLocalRef() {
    if (env_ && ref_) env_->DeleteLocalRef(ref_);
  }
  ScopedLocalRef(const ScopedLocalRef&) = delete;
  ScopedLocalRef& operator=(const ScopedLocalRef&) = delete;
  T get() const { return ref_; }
  /* Hands the reference to the caller. */
  T release() {
    T r = ref_;
    ref_ = nullptr;
    return r;
  }

 private:
  JNIEnv* env_;
  T ref_;
};

/* Caches the class loader of class_name (once). False when the class is missing. Load thread. */
bool CacheAppClassLoader(JNIEnv* env, const char* class_name);
void ReleaseAppClassLoader(JNIEnv* env);
/* A local reference to the application class class_name ("a/b/C$D"), found
 * through the cached loader on any thread, else through FindClass; or null. */
jclass FindAppClass(JNIEnv* env, const char* class_name);
/* A global reference to the result of the class's static getInstance(), or null. */
jobject AcquireImplSingletonGlobalRef(JNIEnv* env, const char* class_name);
/* A global reference to cls (a local reference is deleted), or null. */
jclass MakeGlobalClass(JNIEnv* env, jclass local);
/* Deletes a global reference from any thread; null or no VM does nothing. */
void DeleteGlobalRefSafe(jobject ref);
/* Swaps *slot for a global reference to value (null clears) and drops the old one. */
void ReplaceGlobalRef(JNIEnv* env, jobject* slot, jobject value);

/* The pending Java callback of one asynchronous kind: a global reference or
 * null. A newer request replaces it; the replaced callback is never called. */
using CallbackSlot = std::atomic<jobject>;
/* Puts a global reference to callback (may be null) into slot, drops the one
 * it held and returns the new one. Java thread. */
jobject ReplaceSlot(JNIEnv* env, CallbackSlot& slot, jobject callback);
/* Takes mine back out of slot unless a newer request replaced it already
 * (for a request the SDK refused). Java thread. */
void WithdrawSlot(JNIEnv* env, CallbackSlot& slot, jobject mine);
/* Drops what slot holds; without env through DeleteGlobalRefSafe. Any thread. */
void DropSlot(JNIEnv* env, CallbackSlot& slot);
/* Takes the pending callback out of slot, hands it with the thread's JNIEnv
 * to deliver, then drops it; nothing when the slot is empty (without a
 * JNIEnv the callback is only dropped). SDK thread. */
void DeliverFromSlot(CallbackSlot& slot, void (*deliver)(JNIEnv* env, jobject callback, void* context),
                     void* context);
/* DeliverFromSlot calling onSuccess() / onError(code, message). */
void DeliverSimpleResult(CallbackSlot& slot, int code, const char* message);

/* Ordinal of an enum constant, 0 for null. */
jint GetEnumOrdinal(JNIEnv* env, jobject object);
/* Ordinal of the enum field `field` (of type enum_signature), or def when
 * the object, the field or its value is missing. */
jint GetEnumOrdinalField(JNIEnv* env, jclass cls, jobject object, const char* field, const char* enum_signature,
                         jint def);

/* Calls onSuccess() for code 0, else onError(code, message or ""). */
void InvokeSimpleCallback(JNIEnv* env, jobject callback, int code, const char* message);
/* Calls onSuccess(value) for code 0 (value may be null), else onError(code, message or ""). */
void InvokeValueCallback(JNIEnv* env, jobject callback, int code, const char* message, jobject value);
/* Calls the object's void method; a missing method or an exception it throws is cleared. */
void InvokeImplVoidMethod(JNIEnv* env, jobject object, const char* name, const char* signature, ...);
/* The same for an int method; def when the object, name or method is missing or it throws. */
jint InvokeImplIntMethod(JNIEnv* env, jobject object, const char* name, const char* signature, jint def, ...);

namespace util {

/* One registration table entry (JNINativeMethod takes non-const texts). */
inline JNINativeMethod NativeMethod(const char* name, const char* signature, void* function) {
  return {const_cast<char*>(name), const_cast<char*>(signature), function};
}

/* FindClass and RegisterNatives: 1 on success, 0 when the class is missing or registration fails. */
int RegisterNativeMethods(JNIEnv* env, const char* class_name, const JNINativeMethod* methods, int count);

/* Field readers by name: a missing field or null object yields "", 0 or false. */
std::string GetStringValue(JNIEnv* env, jclass cls, jobject object, const char* field);
jint GetIntValue(JNIEnv* env, jclass cls, jobject object, const char* field);
jlong GetLongValue(JNIEnv* env, jclass cls, jobject object, const char* field);
jboolean GetBoolValue(JNIEnv* env, jclass cls, jobject object, const char* field);
/* A local reference to the object field of the given type signature, or null. */
jobject GetObjectValue(JNIEnv* env, jclass cls, jobject object, const char* field, const char* signature);

}  // namespace util

}  // namespace iot::jni

#endif /* JNI_JNI_HELPER_H */
