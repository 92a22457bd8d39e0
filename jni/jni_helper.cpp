/*
 * Java binding foundation: VM, per-thread environments, class loader cache,
 * registration, field readers and callback invocation.
 */
#include "jni/jni_helper.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>

#include <atomic>

#include "jni/jni_string.h"
#include "zr_hal.h"

#ifdef __ANDROID__
#include <android/log.h>
#endif

namespace iot::jni {

namespace {

/* The VM as the plain helpers and as JniHelper know it. */
std::atomic<JavaVM*> g_plain_vm{nullptr};
// The VM used by ScopedJEnv and the thread-exit detach. JniHelper::Init keeps the first VM it is
// given, while g_plain_vm, set by initialize_jni_helper, serves get_jni_env and
// attach_current_thread.
std::atomic<JavaVM*> sJvm{nullptr};
/* Platform thread-local slot holding the JNIEnv of a thread this binding
 * attached; -1 while there is none. */
int sKey = -1;

/* The application class loader and its loadClass method. */
jobject g_class_loader = nullptr;
// Both are cached by CacheAppClassLoader on its first success and cleared by
// ReleaseAppClassLoader. FindAppClass uses them to find application classes from SDK threads.
jmethodID g_load_class = nullptr;

/* Destructor of sKey: runs at the exit of a thread this binding attached. */
void OnJniThreadExit(void* env) {
  // The slot value is the env stored at attach time, so only threads this binding attached are
  // detached here.
  JavaVM* vm = sJvm.load();
  if (vm && env) vm->DetachCurrentThread();
}

/* The calling thread's environment, attaching it (as a daemon, recorded
 * under sKey so it is detached at thread exit) when the VM does not know it.
 * Without thread_name the thread keeps its own name in Java ("iot", ...), so
 * that stack dumps show where a callback came from; "default" when it has
 * none. */
JNIEnv* EnvForThread(JavaVM* vm, const char* thread_name) {
  if (!vm) return nullptr;
  if (sKey >= 0) {
    // Order matters: the thread-local slot is checked first, then the VM is asked, and only a
    // thread the VM does not know is attached.
    if (auto* env = static_cast<JNIEnv*>(HAL_GetTLSValue(sKey))) return env;
  }
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) == JNI_OK) return env;
  env = nullptr;
  char own_name[16] = "";
  if (!thread_name) {
    // The name buffer is 16 bytes, the size of a Linux thread name with its terminator. An empty
    // or unreadable name falls back to "default".
    thread_name = pthread_getname_np(pthread_self(), own_name, sizeof own_name) == 0 && own_name[0] ? own_name
                                                                                                   : "default";
  }
  JavaVMAttachArgs args{kJniVersion, const_cast<char*>(thread_name), nullptr};
  // Attaching as a daemon keeps the VM from waiting on these threads when it shuts down.
  jint status = vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args);
  if (status != JNI_OK || !env) {
    AndroidLogError("JniHelper", "AttachCurrentThread failed|vm:%p|env:%p|status:%d", static_cast<void*>(vm),
                    static_cast<void*>(env), static_cast<int>(status));
    return nullptr;
  }
  // Without a slot (sKey below 0) the thread is still attached, but it is not detached at exit.
  if (sKey >= 0) HAL_SetTLSValue(sKey, env);
  return env;
}

jmethodID MethodOf(JNIEnv* env, jobject object, const char* name, const char* signature) {
  ScopedLocalRef<jclass> cls(env, env->GetObjectClass(object));
  jmethodID id = cls.get() ? env->GetMethodID(cls.get(), name, signature) : nullptr;
  // A missing method leaves NoSuchMethodError pending. It is cleared so the caller can go on
  // making JNI calls.
  if (!id) env->ExceptionClear();
  return id;
}

jfieldID FieldOf(JNIEnv* env, jclass cls, jobject object, const char* field, const char* signature) {
  if (!env || !cls || !object || !field) return nullptr;
  jfieldID id = env->GetFieldID(cls, field, signature);
  if (!id) env->ExceptionClear();
  return id;
}

}  // namespace

void AndroidLogError(const char* tag, const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  // Text longer than 511 characters is cut by vsnprintf, which keeps room for the terminator.
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
#ifdef __ANDROID__
  __android_log_print(ANDROID_LOG_ERROR, tag, "%s", text);
#else
  HAL_Printf("[E] %s: %s\n", tag, text);
#endif
}

// The version argument is not used.
void initialize_jni_helper(JavaVM* vm, jint) { g_plain_vm.store(vm); }

// Both plain getters may attach the calling thread, under the name "QVIoT_Native", when the VM
// does not know it.
JNIEnv* get_jni_env() { return EnvForThread(g_plain_vm.load(), "QVIoT_Native"); }

JNIEnv* attach_current_thread() { return EnvForThread(g_plain_vm.load(), "QVIoT_Native"); }

bool JniHelper::Init(JavaVM* vm) {
  JavaVM* expected = nullptr;
  sJvm.compare_exchange_strong(expected, vm);
  // The thread-local slot is created once; a repeated Init reuses it and leaves the first VM in
  // place. Init is false only when the slot cannot be created.
  if (sKey < 0) sKey = HAL_AllocTLS(OnJniThreadExit);
  if (sKey < 0) {
    AndroidLogError("JniHelper", "create sKey fail");
    return false;
  }
  return true;
}

void JniHelper::UnInit() {
  // After this, EnvForThread no longer reads or records the slot, and ScopedJEnv gets no env until
  // the next Init, since sJvm is null.
  if (sKey >= 0) HAL_FreeTLS(sKey);
  sKey = -1;
  sJvm.store(nullptr);
}

JavaVM* JniHelper::GetJVM() { return sJvm.load(); }

bool JniHelper::CheckAndClearException(JNIEnv* env) { return CheckAndClearException(env, nullptr); }

bool JniHelper::CheckAndClearException(JNIEnv* env, std::string* message) {
  if (!env || !env->ExceptionCheck()) return false;
  // The throwable is taken before clearing because its toString can only be called once no
  // exception is pending.
  ScopedLocalRef<jthrowable> thrown(env, env->ExceptionOccurred());
  env->ExceptionDescribe();
  env->ExceptionClear();
  if (message) {
    message->clear();
    jmethodID to_string = MethodOf(env, thrown.get(), "toString", "()Ljava/lang/String;");
    if (to_string) {
      ScopedLocalRef<jstring> text(env, static_cast<jstring>(env->CallObjectMethod(thrown.get(), to_string)));
      // An exception thrown by toString itself is cleared and leaves message empty.
      if (env->ExceptionCheck()) {
        env->ExceptionClear();
      } else {
        *message = StringJni::Jstring2Cstring(env, text.get());
        // A message over 1024 bytes is shortened to the length Utf8CutLength returns for a limit
        // of 1024.
        if (message->size() > 1024) message->resize(Utf8CutLength(*message, 1024));
      }
    }
  }
  return true;
}

void JniHelper::DumpReferenceTables(JNIEnv* env) {
  if (!env) return;
  // VMDebug exists only on Android's runtime. Elsewhere the lookup fails and its exception is
  // cleared.
  ScopedLocalRef<jclass> debug(env, env->FindClass("dalvik/system/VMDebug"));
  if (!debug.get()) {
    env->ExceptionClear();
    return;
  }
  jmethodID dump = env->GetStaticMethodID(debug.get(), "dumpReferenceTables", "()V");
  if (dump) env->CallStaticVoidMethod(debug.get(), dump);
  env->ExceptionClear();
}

// Uses sJvm, so it yields a null env before JniHelper::Init or after UnInit.
ScopedJEnv::ScopedJEnv(int) : env_(EnvForThread(sJvm.load(), nullptr)) {}

bool CacheAppClassLoader(JNIEnv* env, const char* class_name) {
  // The first cached loader is kept; later calls succeed at once, whatever class_name they pass.
  if (g_class_loader) return true;
  if (!env || !class_name) return false;
  // class_name must be a class the calling thread's FindClass can see, such as an application
  // class on the load thread. Its loader is the one that gets cached.
  ScopedLocalRef<jclass> cls(env, env->FindClass(class_name));
  if (!cls.get()) {
    env->ExceptionClear();
    return false;
  }
  ScopedLocalRef<jclass> class_class(env, env->FindClass("java/lang/Class"));
  ScopedLocalRef<jclass> loader_class(env, env->FindClass("java/lang/ClassLoader"));
  jmethodID get_loader =
      class_class.get() ? env->GetMethodID(class_class.get(), "getClassLoader", "()Ljava/lang/ClassLoader;") : nullptr;
  jmethodID load_class =
      loader_class.get() ? env->GetMethodID(loader_class.get(), "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;")
                         : nullptr;
  if (!get_loader || !load_class) {
    env->ExceptionClear();
    return false;
  }
  ScopedLocalRef<jobject> loader(env, env->CallObjectMethod(cls.get(), get_loader));
  if (env->ExceptionCheck() || !loader.get()) {
    env->ExceptionClear();
    return false;
  }
  g_class_loader = env->NewGlobalRef(loader.get());
  g_load_class = load_class;
  // The method id needs no global reference; only the loader object does.
  return g_class_loader != nullptr;
}

void ReleaseAppClassLoader(JNIEnv* env) {
  if (env && g_class_loader) env->DeleteGlobalRef(g_class_loader);
  g_class_loader = nullptr;
  g_load_class = nullptr;
}

jclass FindAppClass(JNIEnv* env, const char* class_name) {
  if (!env || !class_name) return nullptr;
  if (g_class_loader) {
    // ClassLoader.loadClass takes dotted names, so
    // "com/corvani/mirova/iot/IoTDataModelSessionImpl" becomes
    // "com.corvani.mirova.iot.IoTDataModelSessionImpl".
    std::string dotted(class_name);
    for (char& c : dotted) {
      if (c == '/') c = '.';
    }
    ScopedLocalRef<jstring> name(env, env->NewStringUTF(dotted.c_str()));
    jobject cls = name.get() ? env->CallObjectMethod(g_class_loader, g_load_class, name.get()) : nullptr;
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      cls = nullptr;
    }
    if (cls) return static_cast<jclass>(cls);
  }
  // Plain FindClass is tried when there is no cached loader, or when the loader cannot load the
  // class. Either way the result is a local reference or null, with no exception left pending.
  jclass cls = env->FindClass(class_name);
  if (!cls) env->ExceptionClear();
  return cls;
}

jobject AcquireImplSingletonGlobalRef(JNIEnv* env, const char* class_name) {
  ScopedLocalRef<jclass> cls(env, FindAppClass(env, class_name));
  if (!cls.get()) return nullptr;
  // For "com/a/B" the getInstance signature is "()Lcom/a/B;", so the method must return the
  // class's own type.
  std::string signature = std::string("()L") + class_name + ";";
  jmethodID get_instance = env->GetStaticMethodID(cls.get(), "getInstance", signature.c_str());
  if (!get_instance) {
    env->ExceptionClear();
    return nullptr;
  }
  ScopedLocalRef<jobject> instance(env, env->CallStaticObjectMethod(cls.get(), get_instance));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return nullptr;
  }
  // A null instance gives null; otherwise the caller owns the new global reference.
  return instance.get() ? env->NewGlobalRef(instance.get()) : nullptr;
}

jclass MakeGlobalClass(JNIEnv* env, jclass local) {
  if (!env || !local) return nullptr;
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  // The local reference passed in is deleted here, so the caller must not use it afterwards.
  env->DeleteLocalRef(local);
  return global;
}

void DeleteGlobalRefSafe(jobject ref) {
  if (!ref) return;
  if (JNIEnv* env = get_jni_env()) env->DeleteGlobalRef(ref);
}

void ReplaceGlobalRef(JNIEnv* env, jobject* slot, jobject value) {
  if (!env || !slot) return;
  jobject old = *slot;
  *slot = value ? env->NewGlobalRef(value) : nullptr;
  if (old) env->DeleteGlobalRef(old);
}

jobject ReplaceSlot(JNIEnv* env, CallbackSlot& slot, jobject callback) {
  jobject mine = callback ? env->NewGlobalRef(callback) : nullptr;
  // The replaced callback is deleted without being called.
  if (jobject old = slot.exchange(mine)) env->DeleteGlobalRef(old);
  return mine;
}

void WithdrawSlot(JNIEnv* env, CallbackSlot& slot, jobject mine) {
  // compare_exchange clears the slot only when it still holds mine. If a result callback or a
  // newer call got there first, the reference is theirs and is left alone.
  if (mine && slot.compare_exchange_strong(mine, nullptr)) env->DeleteGlobalRef(mine);
}

void DropSlot(JNIEnv* env, CallbackSlot& slot) {
  jobject old = slot.exchange(nullptr);
  if (!old) return;
  if (env) {
    env->DeleteGlobalRef(old);
  } else {
    // With no env the reference is released through get_jni_env, which may attach the calling
    // thread.
    DeleteGlobalRefSafe(old);
  }
}

void DeliverFromSlot(CallbackSlot& slot, void (*deliver)(JNIEnv* env, jobject callback, void* context),
                     void* context) {
  // Exchanging first lets only one deliverer take the callback; without an env the callback is
  // still released.
  jobject callback = slot.exchange(nullptr);
  if (!callback) return;
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env) {
    DeleteGlobalRefSafe(callback);
    return;
  }
  deliver(env, callback, context);
  env->DeleteGlobalRef(callback);
}

void DeliverSimpleResult(CallbackSlot& slot, int code, const char* message) {
  struct Result {
    int code;
    const char* message;
  } result{code, message};
  DeliverFromSlot(
      slot,
      [](JNIEnv* env, jobject callback, void* context) {
        auto* r = static_cast<Result*>(context);
        InvokeSimpleCallback(env, callback, r->code, r->message);
      },
      &result);
}

jint GetEnumOrdinal(JNIEnv* env, jobject object) {
  // Any failure (null object, no ordinal method, a thrown exception) yields 0.
  if (!env || !object) return 0;
  jmethodID ordinal = MethodOf(env, object, "ordinal", "()I");
  if (!ordinal) return 0;
  jint value = env->CallIntMethod(object, ordinal);
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return 0;
  }
  return value;
}

jint GetEnumOrdinalField(JNIEnv* env, jclass cls, jobject object, const char* field, const char* enum_signature,
                         jint def) {
  jfieldID id = FieldOf(env, cls, object, field, enum_signature);
  // def is returned for a missing field or a null value; otherwise the result is the constant's
  // ordinal, e.g. 2 for the third constant.
  if (!id) return def;
  ScopedLocalRef<jobject> value(env, env->GetObjectField(object, id));
  return value.get() ? GetEnumOrdinal(env, value.get()) : def;
}

void InvokeSimpleCallback(JNIEnv* env, jobject callback, int code, const char* message) {
  if (!env || !callback) return;
  // Code 0 calls onSuccess(); any other code calls onError(code, message), with a null message
  // sent as "".
  if (code == 0) {
    InvokeImplVoidMethod(env, callback, "onSuccess", "()V");
    return;
  }
  ScopedLocalRef<jstring> text(env, StringJni::Cstring2Jstring(env, message ? message : ""));
  InvokeImplVoidMethod(env, callback, "onError", "(ILjava/lang/String;)V", static_cast<jint>(code), text.get());
}

void InvokeValueCallback(JNIEnv* env, jobject callback, int code, const char* message, jobject value) {
  if (!env || !callback) return;
  if (code == 0) {
    // On success the value, which may be null, is passed to onSuccess(Object), and message is not
    // used.
    InvokeImplVoidMethod(env, callback, "onSuccess", "(Ljava/lang/Object;)V", value);
    return;
  }
  ScopedLocalRef<jstring> text(env, StringJni::Cstring2Jstring(env, message ? message : ""));
  InvokeImplVoidMethod(env, callback, "onError", "(ILjava/lang/String;)V", static_cast<jint>(code), text.get());
}

void InvokeImplVoidMethod(JNIEnv* env, jobject object, const char* name, const char* signature, ...) {
  if (!env || !object || !name || !signature) return;
  jmethodID method = MethodOf(env, object, name, signature);
  if (!method) return;
  va_list ap;
  va_start(ap, signature);
  // The arguments are passed through as a va_list, so they must match signature exactly.
  env->CallVoidMethodV(object, method, ap);
  va_end(ap);
  /* An exception thrown by the application's code ends here: it must not
   * stay pending on an SDK thread. */
  JniHelper::CheckAndClearException(env);
}

jint InvokeImplIntMethod(JNIEnv* env, jobject object, const char* name, const char* signature, jint def, ...) {
  if (!env || !object || !name || !signature) return def;
  jmethodID method = MethodOf(env, object, name, signature);
  if (!method) return def;
  va_list ap;
  // def is the last named parameter, so the variable arguments start after it. A thrown exception
  // also yields def.
  va_start(ap, def);
  jint result = env->CallIntMethodV(object, method, ap);
  va_end(ap);
  return JniHelper::CheckAndClearException(env) ? def : result;
}

namespace util {

int RegisterNativeMethods(JNIEnv* env, const char* class_name, const JNINativeMethod* methods, int count) {
  if (!env || !class_name || !methods || count < 1) return 0;
  // Unlike FindAppClass, this uses plain FindClass, so class_name must be visible to the calling
  // thread's FindClass, as on the load thread.
  ScopedLocalRef<jclass> cls(env, env->FindClass(class_name));
  if (!cls.get()) {
    env->ExceptionClear();
    return 0;
  }
  if (env->RegisterNatives(cls.get(), methods, count) != JNI_OK) {
    env->ExceptionClear();
    return 0;
  }
  // The result is 1 on success and 0 on every failure path.
  return 1;
}

std::string GetStringValue(JNIEnv* env, jclass cls, jobject object, const char* field) {
  jfieldID id = FieldOf(env, cls, object, field, "Ljava/lang/String;");
  // A missing field, a null object or a null class gives "".
  if (!id) return std::string();
  ScopedLocalRef<jstring> value(env, static_cast<jstring>(env->GetObjectField(object, id)));
  return StringJni::Jstring2Cstring(env, value.get());
}

jint GetIntValue(JNIEnv* env, jclass cls, jobject object, const char* field) {
  jfieldID id = FieldOf(env, cls, object, field, "I");
  // The numeric readers give 0 (or false) when the field is missing; the field id is looked up
  // again on every call.
  return id ? env->GetIntField(object, id) : 0;
}

jlong GetLongValue(JNIEnv* env, jclass cls, jobject object, const char* field) {
  jfieldID id = FieldOf(env, cls, object, field, "J");
  return id ? env->GetLongField(object, id) : 0;
}

jboolean GetBoolValue(JNIEnv* env, jclass cls, jobject object, const char* field) {
  jfieldID id = FieldOf(env, cls, object, field, "Z");
  return id ? env->GetBooleanField(object, id) : JNI_FALSE;
}

jobject GetObjectValue(JNIEnv* env, jclass cls, jobject object, const char* field, const char* signature) {
  jfieldID id = FieldOf(env, cls, object, field, signature);
  return id ? env->GetObjectField(object, id) : nullptr;
}

}  // namespace util

}  // namespace iot::jni
