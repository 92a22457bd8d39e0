/*
 * Natives of IoTAITalkSessionImpl and the AI talk callbacks that reach it.
 */
#include "jni/jni_aitalk.h"

#include <string.h>

#include <atomic>
#include <memory>
#include <string>

#include "av/zeva_engine.h"
#include "av/zeva_engine_library.h"
#include "jni/jni_collection.h"
#include "jni/jni_contact.h"
#include "jni/jni_helper.h"
#include "jni/jni_string.h"
#include "zr_iot_aitalk.h"

namespace iot::jni {

namespace {

// Binds the Java AI talk session to the SDK's AI talk module. nativeStartSpeak initialises the
// module with a bot id and prompt variables, registers the contacts the agent may call and starts
// speaking, while the module's text, state, call and error callbacks are forwarded to methods of
// the session object held in g_session. The start's outcome goes to the Java callback kept in
// g_start_callback: OnStartResult delivers it after opening the microphone, and FailStart delivers
// any earlier failure. UnInitAITalkBinding stops the module before freeing the prompt text it
// points at, and ReleaseAITalkBinding lets go of the session object.
constexpr const char* kAITalkClass = "com/corvani/mirova/iot/IoTAITalkSessionImpl";
#define AITALK_SIG(name) "Lcom/corvani/mirova/iot/QVIoTAITalkSession$" name ";"
/* Contacts the agent may call, at most. */
constexpr int kMaxContacts = 10;
/* Microphone quality code of a conversation. */
constexpr int kTalkMicQuality = 1;

// Set by the first start. The compare-exchange there keeps a single global reference when two
// starts race, and callbacks read it without a lock.
std::atomic<jobject> g_session{nullptr};
CallbackSlot g_start_callback{nullptr};
/* The prompt variables the running module was started with: it keeps the
 * pointer, so the text lives until the module stops at logout. */
std::string* g_prompt = nullptr;

/* Microphone capture of the shared engine instance; nothing without one. */
void SetMicCapture(bool open) {
  // Each successful get is paired with zeva_engine_destroy_instance at the end of this function.
  mirova::IZEVACloud* engine = zeva_engine_get_instance(nullptr);
  if (!engine) return;
  if (open) {
    engine->openMicCapture(kTalkMicQuality);
  } else {
    engine->closeMicCapture();
  }
  zeva_engine_destroy_instance();
}

/* ---- AI talk callbacks (loop or engine threads) ---- */

void TextEvent(const char* method, const char* text) {
  jobject session = g_session.load();
  if (!session) return;
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env) return;
  // A null text reaches Java as an empty string, not as null.
  ScopedLocalRef<jstring> value(env, StringJni::Cstring2Jstring(env, text ? text : ""));
  InvokeImplVoidMethod(env, session, method, "(Ljava/lang/String;)V", value.get());
}

void OnBotText(const char* text, void*) { TextEvent("onNativeReceiveBotText", text); }
void OnAsrText(const char* text, void*) { TextEvent("onNativeReceiveAsrText", text); }

void OnBotStateChanged(int previous_state, int new_state, void*) {
  jobject session = g_session.load();
  if (!session) return;
  ScopedJEnv scoped;
  InvokeImplVoidMethod(scoped.GetEnv(), session, "onNativeBotStateChanged", "(II)V", static_cast<jint>(previous_state),
                       static_cast<jint>(new_state));
}

void OnLaunchCall(const zr_iot_contact_s* contact, void*) {
  jobject session = g_session.load();
  if (!session) return;
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env) return;
  ScopedLocalRef<jobject> object(env, AITalkContactJni::Convert2JObject(env, contact));
  InvokeImplVoidMethod(env, session, "onNativeLaunchCall", "(" AITALK_SIG("Contact") ")V", object.get());
}

void OnError(int code, const char* message, void*) {
  jobject session = g_session.load();
  if (!session) return;
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env) return;
  ScopedLocalRef<jstring> text(env, StringJni::Cstring2Jstring(env, message ? message : ""));
  InvokeImplVoidMethod(env, session, "onNativeError", "(ILjava/lang/String;)V", static_cast<jint>(code), text.get());
}

void OnStartResult(int code, const char* message) {
  /* The microphone is open before the application hears of the start (and
   * also when it asked without a callback). */
  if (code == 0) SetMicCapture(true);
  DeliverSimpleResult(g_start_callback, code, message);
}

/* The registration's outcome is not passed to Java. */
void OnContactsRegistered(int, const char*) {}

/* ---- natives ---- */

/* Reports a failed step through the pending start callback, if still ours. */
void FailStart(JNIEnv* env, jobject mine, int code) {
  // Reports only while the slot still holds this start's reference. If another start has replaced
  // it, nothing is reported from here, and its global reference is not deleted here.
  if (mine && g_start_callback.compare_exchange_strong(mine, nullptr)) {
    InvokeSimpleCallback(env, mine, code, "");
    env->DeleteGlobalRef(mine);
  }
}

void NativeStartSpeak(JNIEnv* env, jobject, jobject params, jobject contacts, jobject callback) {
  if (!g_session.load()) {
    jobject session = AcquireImplSingletonGlobalRef(env, kAITalkClass);
    jobject expected = nullptr;
    if (session && !g_session.compare_exchange_strong(expected, session)) env->DeleteGlobalRef(session);
  }
  // mine identifies this start's callback so that FailStart can tell whether the slot is still
  // this start's.
  jobject mine = ReplaceSlot(env, g_start_callback, callback);

  zr_iot_aitalk_config config{};
  auto prompt = std::make_unique<std::string>();
  if (params) {
    ScopedLocalRef<jclass> cls(env, env->GetObjectClass(params));
    std::string bot_id = util::GetStringValue(env, cls.get(), params, "botId");
    // Copies at most 16 bytes. A shorter id, such as "robot" with 5 bytes, is followed by the
    // zeros of config's zero initialisation.
    memcpy(config.bot_id, bot_id.data(), bot_id.size() < 16 ? bot_id.size() : 16);
    *prompt = util::GetStringValue(env, cls.get(), params, "promptVariablesJson");
  }
  config.audio_codec = ZR_IOT_AITALK_CODEC_AAC;
  config.sample_rate = 16000;
  config.frame_size = 64;
  // An empty prompt is passed as null rather than as "".
  config.prompt_variables_json = prompt->empty() ? nullptr : prompt->c_str();
  zr_iot_aitalk_callbacks callbacks{nullptr, OnBotText, OnAsrText, OnBotStateChanged, OnLaunchCall, OnError};
  int rc = zr_iot_aitalk_init(&config, &callbacks, nullptr);
  if (rc != 0) {
    FailStart(env, mine, rc);
    return;
  }
  // The new prompt replaces the old one only after init succeeded. On failure, the unique_ptr
  // frees the new text, and g_prompt is left unchanged.
  delete g_prompt;
  g_prompt = prompt.release();

  // At most kMaxContacts elements are read; with 14 contacts, only the first 10 are tried.
  // Elements that fail conversion are skipped, and used keeps the converted ones packed at the
  // front of items. The strings hold the text that items points into until registration returns.
  int count = ArrayListJni::Size(contacts);
  if (count > 0) {
    if (count > kMaxContacts) count = kMaxContacts;
    zr_iot_contact_s items[kMaxContacts]{};
    std::string ids[kMaxContacts], names[kMaxContacts], avatars[kMaxContacts];
    int used = 0;
    for (int i = 0; i < count; ++i) {
      ScopedLocalRef<jobject> element(env, ArrayListJni::Get(contacts, i));
      if (AITalkContactJni::ConvertToCoreObject(env, element.get(), &items[used], &ids[used], &names[used],
                                                &avatars[used])) {
        ++used;
      }
    }
    rc = zr_iot_aitalk_register_contacts(items, static_cast<uint32_t>(used), OnContactsRegistered);
    if (rc != 0) {
      FailStart(env, mine, rc);
      return;
    }
  }
  // A successful start is reported later through OnStartResult. A failure returned at once goes
  // through FailStart.
  rc = zr_iot_aitalk_start_speak(nullptr, OnStartResult);
  if (rc != 0) FailStart(env, mine, rc);
}

jint NativeStopSpeak(JNIEnv*, jobject) {
  int rc = zr_iot_aitalk_stop_speak();
  // The microphone is closed whatever the stop returned.
  SetMicCapture(false);
  return rc;
}

jint NativeSendText(JNIEnv* env, jobject, jstring text) {
  std::string value = StringJni::Jstring2Cstring(env, text);
  // A null or empty Java string is sent as a null pointer.
  return zr_iot_aitalk_send_text(value.empty() ? nullptr : value.c_str());
}

jint NativeInterrupt(JNIEnv*, jobject) { return zr_iot_aitalk_interrupt(); }

const JNINativeMethod kAITalkMethods[] = {
    util::NativeMethod("nativeStartSpeak",
                       "(" AITALK_SIG("Params") "Ljava/util/List;Lcom/corvani/mirova/iot/QVIoTCallback;)V",
                       reinterpret_cast<void*>(NativeStartSpeak)),
    util::NativeMethod("nativeStopSpeak", "()I", reinterpret_cast<void*>(NativeStopSpeak)),
    util::NativeMethod("nativeSendText", "(Ljava/lang/String;)I", reinterpret_cast<void*>(NativeSendText)),
    util::NativeMethod("nativeInterrupt", "()I", reinterpret_cast<void*>(NativeInterrupt)),
};

}  // namespace

bool RegisterAITalkNatives(JNIEnv* env) {
  // True only when registration of all four methods returns 1.
  return util::RegisterNativeMethods(env, kAITalkClass, kAITalkMethods,
                                     static_cast<int>(sizeof kAITalkMethods / sizeof kAITalkMethods[0])) == 1;
}

void InitAITalkBinding(JNIEnv*) {}

// The module is stopped before the prompt is freed, because the running module still points at
// that text.
void UnInitAITalkBinding() {
  zr_iot_aitalk_deinit();
  delete g_prompt;
  g_prompt = nullptr;
}

void DropAITalkCallbacks(JNIEnv* env) { DropSlot(env, g_start_callback); }

void ReleaseAITalkBinding(JNIEnv* env) {
  DropAITalkCallbacks(env);
  // The exchange clears g_session before the reference is deleted, so callbacks that load it
  // afterwards return early.
  jobject session = g_session.exchange(nullptr);
  if (env && session) env->DeleteGlobalRef(session);
}

}  // namespace iot::jni
