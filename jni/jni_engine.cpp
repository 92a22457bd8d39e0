/*
 * Natives of IoTDeviceEngineImpl and the SDK callbacks that reach it.
 */
#include "jni/jni_engine.h"

#include <atomic>

#include "jni/jni_collection.h"
#include "jni/jni_helper.h"
#include "jni/jni_onload.h"
#include "jni/jni_rtc_volume.h"
#include "jni/jni_string.h"
#include "zr_iot.h"
#include "zr_iot_login.h"

namespace iot::jni {

namespace {

// Builds the descriptor of a class nested in QVIoTDeviceEngine. ENGINE_SIG("Config") expands to
// "Lcom/corvani/mirova/iot/QVIoTDeviceEngine$Config;", which is pasted into the signatures of
// kEngineMethods.
#define ENGINE_SIG(name) "Lcom/corvani/mirova/iot/QVIoTDeviceEngine$" name ";"
#define CALLBACK_SIG "Lcom/corvani/mirova/iot/QVIoTCallback;"
#define VALUE_CALLBACK_SIG "Lcom/corvani/mirova/iot/QVIoTValueCallback;"

/* The engine object of the first nativeInit, global; read by SDK threads. */
std::atomic<jobject> g_engine{nullptr};
/* Pending Java callbacks (global references), one per asynchronous kind. */
std::atomic<jobject> g_login_callback{nullptr};
// ReplaceSlot fills each slot in its native. The slot is emptied by an exchange in its result
// callback, or by WithdrawSlot when the SDK call fails to start.
std::atomic<jobject> g_register_callback{nullptr};
std::atomic<jobject> g_experiment_callback{nullptr};

/* Text of an optional String argument or field; "" is passed to the SDK as null. */
const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

/* A result with an optional text value, for registration and the experiment API. */
void DeliverValueResult(std::atomic<jobject>& slot, int code, const char* message, const char* text) {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  // The exchange takes the callback out, so a second result for the same slot finds null and
  // delivers nothing.
  jobject callback = slot.exchange(nullptr);
  if (!env || !callback) return;
  // The text becomes the success value only when code is 0 and text is non-null. Errors go to
  // onError with the message and no value.
  ScopedLocalRef<jstring> value(env, code == 0 && text ? StringJni::Cstring2Jstring(env, text) : nullptr);
  InvokeValueCallback(env, callback, code, message, value.get());
  env->DeleteGlobalRef(callback);
}

/* ---- SDK callbacks ---- */

void OnLog(int level, const char* line) {
  jobject engine = g_engine.load();
  if (!engine) return;
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env) return;
  ScopedLocalRef<jstring> text(env, StringJni::Cstring2Jstring(env, line ? line : ""));
  InvokeImplVoidMethod(env, engine, "onNativeLog", "(ILjava/lang/String;)V", static_cast<jint>(level), text.get());
}

// Only the event code is forwarded to onNativeEvent; no further variadic argument is read.
void OnEvent(int event, ...) {
  jobject engine = g_engine.load();
  if (!engine) return;
  ScopedJEnv scoped;
  InvokeImplVoidMethod(scoped.GetEnv(), engine, "onNativeEvent", "(I)V", static_cast<jint>(event));
}

void OnLoginResult(int code, const char* message) {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  jobject callback = g_login_callback.exchange(nullptr);
  if (!env || !callback) return;
  // InitSessionBindings runs before onSuccess, so it has finished by the time the Java callback
  // sees the login succeed.
  if (code == 0) InitSessionBindings(env);
  InvokeSimpleCallback(env, callback, code, message);
  env->DeleteGlobalRef(callback);
}

// The SDK's data pointer is read as a C string and becomes the String value of the registration
// result.
void OnRegisterResult(int code, const char* message, void* data) {
  DeliverValueResult(g_register_callback, code, message, static_cast<const char*>(data));
}

void OnExperimentResult(int code, const char* message, void* data) {
  DeliverValueResult(g_experiment_callback, code, message, static_cast<const char*>(data));
}

/* Reads the three strings of a DeviceInfo or DynamicRegisterParams. */
struct Identity {
  std::string product_id, device_id, secret;
  // The three pointers point into this Identity's strings, so the returned struct can only be used
  // while the Identity lives. An empty string becomes null through OrNull.
  zr_iot_device_info_t info() const { return {OrNull(product_id), OrNull(device_id), OrNull(secret)}; }
};

Identity ReadIdentity(JNIEnv* env, jobject object, const char* secret_field) {
  Identity id;
  // A null object gives three empty strings, and so an info of three nulls.
  if (!object) return id;
  ScopedLocalRef<jclass> cls(env, env->GetObjectClass(object));
  id.product_id = util::GetStringValue(env, cls.get(), object, "productId");
  id.device_id = util::GetStringValue(env, cls.get(), object, "deviceId");
  id.secret = util::GetStringValue(env, cls.get(), object, secret_field);
  return id;
}

/* ---- natives ---- */

jint NativeInit(JNIEnv* env, jobject thiz, jobject config) {
  // Only the first nativeInit stores its engine. A later call loses the compare-exchange and
  // deletes the global reference it just made.
  if (!g_engine.load()) {
    jobject mine = env->NewGlobalRef(thiz);
    jobject expected = nullptr;
    if (!g_engine.compare_exchange_strong(expected, mine)) env->DeleteGlobalRef(mine);
  }
  std::string storage_path, region;
  int log_level = 0;
  if (config) {
    ScopedLocalRef<jclass> cls(env, env->GetObjectClass(config));
    storage_path = util::GetStringValue(env, cls.get(), config, "storagePath");
    region = util::GetStringValue(env, cls.get(), config, "region");
    // A null config leaves all three empty: log level 0, and storage path and region reach the SDK
    // as null. A missing or null logLevel field also gives 0.
    log_level = GetEnumOrdinalField(env, cls.get(), config, "logLevel", ENGINE_SIG("LogLevel"), 0);
  }
  zr_iot_init_params_t params{};
  params.storage_path = OrNull(storage_path);
  params.region = OrNull(region);
  params.log_level = log_level;
  params.log_callback = OnLog;
  params.event_callback = OnEvent;
  return zr_iot_init(&params);
}

jint NativeDestroy(JNIEnv* env, jobject) {
  /* The session modules must not outlive the SDK they were started on. */
  UnInitSessionBindings();
  int rc = zr_iot_deinit();
  // Session callbacks are dropped only when the SDK stopped, since only then will it never settle
  // them. The pending login, registration and experiment callbacks are dropped either way, without
  // being called.
  if (rc == 0) DropSessionCallbacks(env);
  DropSlot(env, g_login_callback);
  DropSlot(env, g_register_callback);
  DropSlot(env, g_experiment_callback);
  return rc;
}

void NativeLogin(JNIEnv* env, jobject, jobject device_info, jobject callback) {
  Identity id = ReadIdentity(env, device_info, "deviceSecret");
  zr_iot_device_info_t info = id.info();
  // The slot is filled before zr_iot_login so that a result arriving on the SDK thread before the
  // call returns still finds its callback. A failed start withdraws it and reports rc here
  // instead.
  jobject mine = ReplaceSlot(env, g_login_callback, callback);
  int rc = zr_iot_login(&info, OnLoginResult);
  if (rc != 0) {
    // WithdrawSlot clears the slot only if it still holds this call's reference. A reference
    // already taken by OnLoginResult, or replaced by a newer login, is left alone.
    WithdrawSlot(env, g_login_callback, mine);
    InvokeSimpleCallback(env, callback, rc, "");
  }
}

void NativeLogout(JNIEnv* env, jobject, jobject callback) {
  // Logout is synchronous: the session bindings stop first, then the callback gets zr_iot_logout's
  // code, with "" as the error message.
  UnInitSessionBindings();
  InvokeSimpleCallback(env, callback, zr_iot_logout(), nullptr);
}

void NativeDynamicRegister(JNIEnv* env, jobject, jobject params, jobject callback) {
  Identity id = ReadIdentity(env, params, "productSecret");
  zr_iot_device_info_t info = id.info();
  jobject mine = ReplaceSlot(env, g_register_callback, callback);
  int rc = zr_iot_dynamic_register(&info, OnRegisterResult);
  if (rc != 0) {
    WithdrawSlot(env, g_register_callback, mine);
    InvokeValueCallback(env, callback, rc, "", nullptr);
  }
}

void NativeGetNtpTime(JNIEnv* env, jobject, jobject callback) {
  uint64_t ms = 0;
  // The SDK call is made even without a callback. The value, built by LongJni::NewUInt64Obj from
  // the milliseconds, is passed only when rc is 0.
  int rc = zr_iot_get_ntp_time(&ms);
  if (!callback) return;
  ScopedLocalRef<jobject> value(env, rc == 0 ? LongJni::NewUInt64Obj(ms) : nullptr);
  InvokeValueCallback(env, callback, rc, "", value.get());
}

/* The three volume names handled here instead of the SDK; true when api was one. */
bool HandleVolumeApi(JNIEnv* env, const std::string& api, const std::string& params, jobject callback) {
  int value = 0;
  bool ok;
  if (api == "setSystemVolumeType") {
    // setSystemVolumeType takes 0 to 2. "1" sets type 1, while "3", "-1" or "" answer -3 without
    // calling the setter.
    if (!ParseBoundedDecimal(params, 0, 2, &value)) {
      InvokeValueCallback(env, callback, -3, "invalid system volume type, expect an integer in [0, 2]", nullptr);
      return true;
    }
    ok = SetSystemVolumeType(value);
    // The message is read only on failure, since code 0 goes to onSuccess with a null value.
    InvokeValueCallback(env, callback, ok ? 0 : -1, "set system volume type failed", nullptr);
    return true;
  }
  // The two remaining names share the range 0 to 150. "120" with setAudioPlayoutVolume calls
  // SetAudioPlayoutVolume(120), while "151" answers -3.
  bool capture = api == "setAudioCaptureVolume";
  if (!capture && api != "setAudioPlayoutVolume") return false;
  if (!ParseBoundedDecimal(params, 0, 150, &value)) {
    InvokeValueCallback(env, callback, -3, "invalid volume, expect an integer in [0, 150]", nullptr);
    return true;
  }
  ok = capture ? SetAudioCaptureVolume(value) : SetAudioPlayoutVolume(value);
  InvokeValueCallback(env, callback, ok ? 0 : -1,
                      capture ? "set audio capture volume failed" : "set audio playout volume failed", nullptr);
  return true;
}

void NativeCallExperimentApi(JNIEnv* env, jobject, jstring api, jstring params, jobject callback) {
  std::string api_text = StringJni::Jstring2Cstring(env, api);
  std::string params_text = StringJni::Jstring2Cstring(env, params);
  // Volume names are answered before the slot is touched, so they never replace a pending
  // experiment callback.
  if (HandleVolumeApi(env, api_text, params_text, callback)) return;
  jobject mine = ReplaceSlot(env, g_experiment_callback, callback);
  // Empty api or params strings reach the SDK as null.
  int rc = zr_iot_call_experiment_api(OrNull(api_text), OrNull(params_text), OnExperimentResult);
  if (rc != 0) {
    WithdrawSlot(env, g_experiment_callback, mine);
    InvokeValueCallback(env, callback, rc, "", nullptr);
  }
}

const JNINativeMethod kEngineMethods[] = {
    util::NativeMethod("nativeInit", "(" ENGINE_SIG("Config") ")I", reinterpret_cast<void*>(NativeInit)),
    util::NativeMethod("nativeDestroy", "()I", reinterpret_cast<void*>(NativeDestroy)),
    util::NativeMethod("nativeLogin", "(" ENGINE_SIG("DeviceInfo") CALLBACK_SIG ")V", reinterpret_cast<void*>(NativeLogin)),
    util::NativeMethod("nativeLogout", "(" CALLBACK_SIG ")V", reinterpret_cast<void*>(NativeLogout)),
    util::NativeMethod("nativeDynamicRegister", "(" ENGINE_SIG("DynamicRegisterParams") VALUE_CALLBACK_SIG ")V",
     reinterpret_cast<void*>(NativeDynamicRegister)),
    util::NativeMethod("nativeGetNtpTime", "(" VALUE_CALLBACK_SIG ")V", reinterpret_cast<void*>(NativeGetNtpTime)),
    util::NativeMethod("nativeCallExperimentApi", "(Ljava/lang/String;Ljava/lang/String;" VALUE_CALLBACK_SIG ")V",
     reinterpret_cast<void*>(NativeCallExperimentApi)),
};

}  // namespace

bool ParseBoundedDecimal(const std::string& text, int min, int max, int* value) {
  // Text of more than nine characters is rejected before parsing, so v stays at most 999999999 and
  // cannot overflow an int. Leading zeros pass, so "007" gives 7.
  if (text.empty() || text.size() > 9) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // For "150" the loop gives 1, then 15, then 150, which is then checked against min and max; on
    // failure *value is left unchanged.
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return false;
  *value = v;
  return true;
}

bool RegisterEngineNatives(JNIEnv* env) {
  // RegisterNativeMethods reports success as 1, so any other value makes this false.
  return util::RegisterNativeMethods(env, kEngineClass, kEngineMethods,
                                     static_cast<int>(sizeof kEngineMethods / sizeof kEngineMethods[0])) == 1;
}

void ReleaseEngineBinding(JNIEnv* env) {
  jobject engine = g_engine.exchange(nullptr);
  if (env && engine) env->DeleteGlobalRef(engine);
  // Pending callbacks are deleted without being called. Without env the references are only
  // cleared from the slots.
  for (auto* slot : {&g_login_callback, &g_register_callback, &g_experiment_callback}) {
    jobject old = slot->exchange(nullptr);
    if (env && old) env->DeleteGlobalRef(old);
  }
}

}  // namespace iot::jni
