/*
 * Natives of IoTCallSessionImpl and IoTMonitorSessionImpl, and the AV
 * callbacks that reach them.
 */
#include "jni/jni_call.h"

#include <string.h>

#include <atomic>
#include <string>

#include "av/zeva_cloud_wrapper.h"
#include "jni/jni_contact.h"
#include "jni/jni_helper.h"
#include "jni/jni_string.h"
#include "zr_iot_av.h"

namespace iot::jni {

namespace {

// Builds JNI type descriptors of nested classes. For example, CALL_SIG("Contact") expands to
// "Lcom/corvani/mirova/iot/QVIoTCallSession$Contact;", which the native tables and the callback
// signatures below concatenate with other literals.
constexpr const char* kCallClass = "com/corvani/mirova/iot/IoTCallSessionImpl";
constexpr const char* kMonitorClass = "com/corvani/mirova/iot/IoTMonitorSessionImpl";
#define CALL_SIG(name) "Lcom/corvani/mirova/iot/QVIoTCallSession$" name ";"
#define MONITOR_SIG(name) "Lcom/corvani/mirova/iot/QVIoTMonitorSession$" name ";"
#define VIEW_SIG "Lcom/corvani/rtmp/ui/QVCloudVideoView;"
#define CALLBACK_SIG "Lcom/corvani/mirova/iot/QVIoTCallback;"

/* The session singletons, global; read by the loop thread. */
std::atomic<jobject> g_call{nullptr};
// Null before InitCallBinding takes the singleton and after ReleaseCallBinding clears it. Observer
// handlers that load null drop the event.
std::atomic<jobject> g_monitor{nullptr};
/* Whether this binding started the AV sessions (and so stops them). */
std::atomic<bool> g_started{false};

// Each slot holds the pending Java callback of one signalling kind. A native installs it before
// calling the SDK, and the matching result handler on the loop thread delivers from it.
CallbackSlot g_contacts_callback{nullptr};
CallbackSlot g_call_callback{nullptr};
CallbackSlot g_accept_callback{nullptr};
CallbackSlot g_reject_callback{nullptr};
CallbackSlot g_hangup_callback{nullptr};

// The process-wide wrapper behind every camera, microphone, video-quality and remote-view native.
ZEVACloudWrapper& Wrapper() { return ZEVACloudWrapper::Instance(); }

/* The custom message of options as a string: the field is a fixed array that
 * a peer may have filled to the end. */
std::string CustomMessageOf(const av_call_options& options) {
  // strnlen stops at the end of the array, so a message with no terminating NUL is read only up to
  // the field size.
  return std::string(options.custom_message, strnlen(options.custom_message, sizeof options.custom_message));
}

/* Copies text into the custom message field, cut to what it holds without
 * splitting a UTF-8 sequence, so the peer never receives a broken character. */
void SetCustomMessage(av_call_options* options, const std::string& text) {
  // Room is kept for the terminating NUL, so text of exactly the field size is already cut.
  size_t length = text.size();
  if (length >= sizeof options->custom_message) {
    // For a 4-byte field and text "abé" (61 62 C3 A9), length starts at 3. text[3] is the
    // continuation byte A9, so length drops to 2, and "ab" is copied without the orphaned C3 lead
    // byte.
    length = sizeof options->custom_message - 1;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  memcpy(options->custom_message, text.data(), length);
  options->custom_message[length] = '\0';
}

/* ---- AV observer (loop thread) ---- */

void CallContactEvent(const char* method, const zr_iot_contact_s* contact) {
  // The singleton is loaded once, so the whole event uses one reference.
  jobject call = g_call.load();
  if (!call) return;
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  // Without a JNIEnv for this thread the event is dropped.
  if (!env) return;
  // The Java Contact is a local reference, released when this handler returns.
  ScopedLocalRef<jobject> object(env, CallContactJni::Convert2JObject(env, contact));
  InvokeImplVoidMethod(env, call, method, "(" CALL_SIG("Contact") ")V", object.get());
}

// An incoming call: the caller's contact plus the custom message and media-content value taken
// from the options passed by value.
void OnCallRequested(const zr_iot_contact_s* contact, av_call_options options, void*) {
  jobject call = g_call.load();
  if (!call) return;
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env) return;
  ScopedLocalRef<jobject> object(env, CallContactJni::Convert2JObject(env, contact));
  ScopedLocalRef<jstring> custom(env, StringJni::Cstring2Jstring(env, CustomMessageOf(options)));
  // The media content goes to Java as a plain int, not as an enum.
  InvokeImplVoidMethod(env, call, "onNativeCallRequested", "(" CALL_SIG("Contact") "Ljava/lang/String;I)V",
                       object.get(), custom.get(), static_cast<jint>(options.media_content));
}

// Accept, reject, timeout and hangup events carry only the peer, so they differ only in the Java
// method they invoke.
void OnCallAccepted(const zr_iot_contact_s* contact, void*) { CallContactEvent("onNativeCallAccepted", contact); }
void OnCallRejected(const zr_iot_contact_s* contact, void*) { CallContactEvent("onNativeCallRejected", contact); }
void OnCallTimeout(const zr_iot_contact_s* contact, void*) { CallContactEvent("onNativeCallTimeout", contact); }
void OnCallHangup(const zr_iot_contact_s* contact, void*) { CallContactEvent("onNativeCallHangup", contact); }

// The leading int argument is ignored, and the options are forwarded as custom message, media
// content and video quality.
void OnMonitorBegin(int, av_call_options options, void*) {
  jobject monitor = g_monitor.load();
  if (!monitor) return;
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env) return;
  ScopedLocalRef<jstring> custom(env, StringJni::Cstring2Jstring(env, CustomMessageOf(options)));
  InvokeImplVoidMethod(env, monitor, "onNativeMonitorBegin", "(Ljava/lang/String;II)V", custom.get(),
                       static_cast<jint>(options.media_content), static_cast<jint>(options.video_quality));
}

void OnMonitorSwitch(int, int video_quality, void*) {
  jobject monitor = g_monitor.load();
  if (!monitor) return;
  ScopedJEnv scoped;
  // GetEnv is passed on unchecked, unlike the handlers above.
  InvokeImplVoidMethod(scoped.GetEnv(), monitor, "onNativeMonitorSwitch", "(I)V", static_cast<jint>(video_quality));
}

void OnMonitorEnd(int, void*) {
  jobject monitor = g_monitor.load();
  if (!monitor) return;
  ScopedJEnv scoped;
  InvokeImplVoidMethod(scoped.GetEnv(), monitor, "onNativeMonitorEnd", "()V");
}

void OnPtzCommand(int, int command, int speed, void*) {
  jobject monitor = g_monitor.load();
  if (!monitor) return;
  ScopedJEnv scoped;
  InvokeImplVoidMethod(scoped.GetEnv(), monitor, "onNativePTZCommandReceived", "(II)V", static_cast<jint>(command),
                       static_cast<jint>(speed));
}

/* ---- results (loop thread) ---- */

void OnContacts(int code, const char* message, const zr_iot_contact_s* contacts, int count, const char* next_cursor,
                void*) {
  // Bundles the result so it can pass through the single void* context. It lives on this stack
  // frame, so it is valid only while DeliverFromSlot runs.
  struct Page {
    int code;
    const char* message;
    const zr_iot_contact_s* contacts;
    int count;
    const char* next_cursor;
  } page{code, message, contacts, count, next_cursor};
  DeliverFromSlot(
      g_contacts_callback,
      [](JNIEnv* env, jobject callback, void* context) {
        // A Java ContactsResult is built only on success (code 0); on any error the callback gets
        // the code and message with a null value.
        auto* p = static_cast<Page*>(context);
        ScopedLocalRef<jobject> value(
            env, p->code == 0 ? ContactsResultJni::Convert2JObject(env, p->contacts, p->count, p->next_cursor)
                              : nullptr);
        InvokeValueCallback(env, callback, p->code, p->message, value.get());
      },
      &page);
}

// These results carry only a code and a message, each going to the slot of its own request kind.
void OnCallResult(int code, const char* message, void*) { DeliverSimpleResult(g_call_callback, code, message); }
void OnAcceptResult(int code, const char* message, void*) { DeliverSimpleResult(g_accept_callback, code, message); }
void OnRejectResult(int code, const char* message, void*) { DeliverSimpleResult(g_reject_callback, code, message); }
void OnHangupResult(int code, const char* message, void*) { DeliverSimpleResult(g_hangup_callback, code, message); }

/* ---- call natives ---- */

void NativeGetContacts(JNIEnv* env, jobject, jstring cursor, jint limit, jobject callback) {
  // An empty cursor is handed to the SDK as null.
  std::string text = StringJni::Jstring2Cstring(env, cursor);
  // The callback is installed before the request so a result arriving at once finds it; mine is
  // kept to take it back if the SDK refuses.
  jobject mine = ReplaceSlot(env, g_contacts_callback, callback);
  /* A negative limit must not wrap to a large page size: the SDK refuses 0. */
  unsigned page = limit > 0 ? static_cast<unsigned>(limit) : 0u;
  // The limit is clamped above, so -5 becomes 0 and the SDK then refuses the request.
  int rc = zr_iot_av_get_contacts(text.empty() ? nullptr : text.c_str(), page, OnContacts, nullptr);
  if (rc != 0) {
    // On refusal the callback is taken back out of the slot and told the SDK's code directly, with
    // an empty message and no value.
    WithdrawSlot(env, g_contacts_callback, mine);
    InvokeValueCallback(env, callback, rc, "", nullptr);
  }
}

/* A signalling request on one peer: the callback goes into slot, and a
 * request the SDK refuses is reported through it at once. */
using PeerRequest = int (*)(const zr_iot_contact_s* contact, av_result_cb cb, void* user);

// Shared by accept, reject and hangup, which differ only in slot, SDK call and result handler.
void RequestOnPeer(JNIEnv* env, jstring user_id, jobject callback, CallbackSlot& slot, PeerRequest request,
                   av_result_cb on_result) {
  std::string id = StringJni::Jstring2Cstring(env, user_id);
  // An empty id is refused before the slot is touched, so a pending callback of the same kind
  // stays in place.
  if (id.empty()) {
    InvokeSimpleCallback(env, callback, ZR_IOT_AV_ERR_INVALID, "");
    return;
  }
  // Only the user id is filled; the other two contact fields are null. id outlives the synchronous
  // request call that reads it.
  zr_iot_contact_s contact{id.c_str(), nullptr, nullptr};
  jobject mine = ReplaceSlot(env, slot, callback);
  int rc = request(&contact, on_result, nullptr);
  if (rc != 0) {
    WithdrawSlot(env, slot, mine);
    InvokeSimpleCallback(env, callback, rc, "");
  }
}

void NativeCall(JNIEnv* env, jobject, jstring user_id, jobject option, jobject callback) {
  std::string id = StringJni::Jstring2Cstring(env, user_id);
  if (id.empty()) {
    InvokeSimpleCallback(env, callback, ZR_IOT_AV_ERR_INVALID, "");
    return;
  }
  // Value-initialised, so a null option sends media content 0 and an empty custom message.
  av_call_options options{};
  if (option) {
    ScopedLocalRef<jclass> cls(env, env->GetObjectClass(option));
    // The Java enum's ordinal becomes the SDK's media content, 0 when the field cannot be read.
    options.media_content = GetEnumOrdinalField(env, cls.get(), option, "mediaContent", CALL_SIG("MediaContent"), 0);
    SetCustomMessage(&options, util::GetStringValue(env, cls.get(), option, "customData"));
  }
  zr_iot_contact_s callee{id.c_str(), nullptr, nullptr};
  // Same slot protocol as RequestOnPeer: install, request, withdraw and report on a non-zero
  // return.
  jobject mine = ReplaceSlot(env, g_call_callback, callback);
  int rc = zr_iot_av_call(&callee, &options, OnCallResult, nullptr);
  if (rc != 0) {
    WithdrawSlot(env, g_call_callback, mine);
    InvokeSimpleCallback(env, callback, rc, "");
  }
}

void NativeAccept(JNIEnv* env, jobject, jstring user_id, jobject callback) {
  RequestOnPeer(env, user_id, callback, g_accept_callback, zr_iot_av_accept, OnAcceptResult);
}

void NativeReject(JNIEnv* env, jobject, jstring user_id, jobject callback) {
  RequestOnPeer(env, user_id, callback, g_reject_callback, zr_iot_av_reject, OnRejectResult);
}

void NativeHangup(JNIEnv* env, jobject, jstring user_id, jobject callback) {
  RequestOnPeer(env, user_id, callback, g_hangup_callback, zr_iot_av_hangup, OnHangupResult);
}

/* The Java view reaches the engine as an opaque handle. */
void NativeOpenCamera(JNIEnv*, jobject, jboolean front, jobject view) { Wrapper().OpenCamera(front, view); }
// These natives go straight to the wrapper without the AV sessions and report no result.
void NativeSwitchCamera(JNIEnv*, jobject, jboolean front) { Wrapper().SwitchCamera(front); }
void NativeCloseCamera(JNIEnv*, jobject) { Wrapper().CloseCamera(); }
void NativeOpenMicrophone(JNIEnv*, jobject) { Wrapper().OpenMicrophone(); }
void NativeCloseMicrophone(JNIEnv*, jobject) { Wrapper().CloseMicrophone(); }

/* The remote-view natives act on the call's one remote user (the wrapper
 * knows it); the id is checked so that a caller without one learns it. */
jint NativeStartRemoteView(JNIEnv* env, jobject, jstring user_id, jobject view) {
  // The natives return 0 once the id is non-empty, whatever the wrapper then does with it.
  std::string id = StringJni::Jstring2Cstring(env, user_id);
  if (id.empty()) return ZR_IOT_AV_ERR_INVALID;
  Wrapper().StartRemoteView(id.c_str(), view);
  return 0;
}

jint NativeStopRemoteView(JNIEnv* env, jobject, jstring user_id) {
  std::string id = StringJni::Jstring2Cstring(env, user_id);
  if (id.empty()) return ZR_IOT_AV_ERR_INVALID;
  Wrapper().StopRemoteView(id.c_str());
  return 0;
}

jint NativeMuteRemoteAudio(JNIEnv* env, jobject, jstring user_id, jboolean mute) {
  std::string id = StringJni::Jstring2Cstring(env, user_id);
  if (id.empty()) return ZR_IOT_AV_ERR_INVALID;
  Wrapper().MuteRemoteAudio(id.c_str(), mute);
  return 0;
}

/* ---- monitor natives ---- */

void NativeMonitorOpenCamera(JNIEnv* env, jobject, jobject option, jobject view) {
  // Quality 0, either from a null option or from the enum's first constant, leaves the current
  // video quality unchanged.
  jint quality = 0;
  if (option) {
    ScopedLocalRef<jclass> cls(env, env->GetObjectClass(option));
    quality = GetEnumOrdinalField(env, cls.get(), option, "videoQuality", MONITOR_SIG("VideoQuality"), 0);
  }
  if (quality > 0) Wrapper().SwitchVideoQuality(static_cast<zr_iot_video_quality_e>(quality));
  // The monitor always opens the front camera. The quality switch comes before it and the fit mode
  // after it.
  Wrapper().OpenCamera(true, view);
  Wrapper().ApplyLocalViewFitMode();
}

void NativeSwitchVideoQuality(JNIEnv*, jobject, jint quality) {
  // The Java int is cast straight to the SDK enum.
  Wrapper().SwitchVideoQuality(static_cast<zr_iot_video_quality_e>(quality));
}

// Each entry's signature must match the Java native declaration, or RegisterNativeMethods fails
// for the whole class.
const JNINativeMethod kCallMethods[] = {
    util::NativeMethod("nativeGetContacts", "(Ljava/lang/String;ILcom/corvani/mirova/iot/QVIoTValueCallback;)V",
                       reinterpret_cast<void*>(NativeGetContacts)),
    util::NativeMethod("nativeCall", "(Ljava/lang/String;" CALL_SIG("Option") CALLBACK_SIG ")V",
                       reinterpret_cast<void*>(NativeCall)),
    util::NativeMethod("nativeAccept", "(Ljava/lang/String;" CALLBACK_SIG ")V", reinterpret_cast<void*>(NativeAccept)),
    util::NativeMethod("nativeReject", "(Ljava/lang/String;" CALLBACK_SIG ")V", reinterpret_cast<void*>(NativeReject)),
    util::NativeMethod("nativeHangup", "(Ljava/lang/String;" CALLBACK_SIG ")V", reinterpret_cast<void*>(NativeHangup)),
    util::NativeMethod("nativeOpenCamera", "(Z" VIEW_SIG ")V", reinterpret_cast<void*>(NativeOpenCamera)),
    util::NativeMethod("nativeSwitchCamera", "(Z)V", reinterpret_cast<void*>(NativeSwitchCamera)),
    util::NativeMethod("nativeCloseCamera", "()V", reinterpret_cast<void*>(NativeCloseCamera)),
    util::NativeMethod("nativeOpenMicrophone", "()V", reinterpret_cast<void*>(NativeOpenMicrophone)),
    util::NativeMethod("nativeCloseMicrophone", "()V", reinterpret_cast<void*>(NativeCloseMicrophone)),
    util::NativeMethod("nativeStartRemoteView", "(Ljava/lang/String;" VIEW_SIG ")I",
                       reinterpret_cast<void*>(NativeStartRemoteView)),
    util::NativeMethod("nativeStopRemoteView", "(Ljava/lang/String;)I", reinterpret_cast<void*>(NativeStopRemoteView)),
    util::NativeMethod("nativeMuteRemoteAudio", "(Ljava/lang/String;Z)I",
                       reinterpret_cast<void*>(NativeMuteRemoteAudio)),
};

// The camera-close and microphone natives are shared with the call class.
const JNINativeMethod kMonitorMethods[] = {
    util::NativeMethod("nativeOpenCamera", "(" MONITOR_SIG("Option") VIEW_SIG ")V",
                       reinterpret_cast<void*>(NativeMonitorOpenCamera)),
    util::NativeMethod("nativeCloseCamera", "()V", reinterpret_cast<void*>(NativeCloseCamera)),
    util::NativeMethod("nativeOpenMicrophone", "()V", reinterpret_cast<void*>(NativeOpenMicrophone)),
    util::NativeMethod("nativeCloseMicrophone", "()V", reinterpret_cast<void*>(NativeCloseMicrophone)),
    util::NativeMethod("nativeSwitchVideoQuality", "(I)V", reinterpret_cast<void*>(NativeSwitchVideoQuality)),
};

// Returns early when a singleton is already held. The compare-exchange lets only one of two racing
// callers keep its global reference; the loser deletes its own.
void TakeSingleton(JNIEnv* env, std::atomic<jobject>& slot, const char* class_name) {
  if (slot.load()) return;
  jobject session = AcquireImplSingletonGlobalRef(env, class_name);
  jobject expected = nullptr;
  if (session && !slot.compare_exchange_strong(expected, session)) env->DeleteGlobalRef(session);
}

}  // namespace

bool RegisterCallNatives(JNIEnv* env) {
  // RegisterNativeMethods is treated as successful only when it returns 1.
  if (util::RegisterNativeMethods(env, kCallClass, kCallMethods,
                                  static_cast<int>(sizeof kCallMethods / sizeof kCallMethods[0])) != 1) {
    return false;
  }
  // The monitor registration result is not checked, so a missing monitor class still returns true.
  util::RegisterNativeMethods(env, kMonitorClass, kMonitorMethods,
                              static_cast<int>(sizeof kMonitorMethods / sizeof kMonitorMethods[0]));
  return true;
}

void InitCallBinding(JNIEnv* env) {
  TakeSingleton(env, g_call, kCallClass);
  TakeSingleton(env, g_monitor, kMonitorClass);
  // exchange(true) lets only the first call after an uninit start the sessions. Later calls only
  // refresh the singletons.
  if (g_started.exchange(true)) return;
  // The last three observer entries are left null.
  av_observer observer{OnCallRequested, OnCallAccepted, OnCallRejected, OnCallTimeout, OnCallHangup,
                       OnMonitorBegin,  OnMonitorSwitch, OnMonitorEnd,  OnPtzCommand,  nullptr,
                       nullptr,         nullptr};
  zr_iot_av_init(&observer);
}

void UnInitCallBinding() {
  // exchange(false) makes deinit run once per start, and never without a start.
  if (g_started.exchange(false)) zr_iot_av_deinit();
}

void DropCallCallbacks(JNIEnv* env) {
  for (CallbackSlot* slot :
       {&g_contacts_callback, &g_call_callback, &g_accept_callback, &g_reject_callback, &g_hangup_callback}) {
    // Dropped slots are cleared without their callbacks being called.
    DropSlot(env, *slot);
  }
}

void ReleaseCallBinding(JNIEnv* env) {
  // Callbacks are dropped before the singletons, and both singletons are exchanged to null first
  // so observer handlers see null and return.
  DropCallCallbacks(env);
  for (auto* slot : {&g_call, &g_monitor}) {
    jobject session = slot->exchange(nullptr);
    // Without an env the singleton references are cleared but not deleted.
    if (env && session) env->DeleteGlobalRef(session);
  }
}

}  // namespace iot::jni
