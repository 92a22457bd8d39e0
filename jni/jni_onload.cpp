/*
 * Load and unload of the Java binding.
 */
#include "jni/jni_onload.h"

#include "jni/jni_aitalk.h"
#include "jni/jni_call.h"
#include "jni/jni_collection.h"
#include "jni/jni_contact.h"
#include "jni/jni_data_model.h"
#include "jni/jni_engine.h"
#include "jni/jni_helper.h"
#include "jni/jni_string.h"

namespace iot::jni {

namespace {

/* A group of natives whose Java class is optional, and the steps that follow
 * the device's session. Listed in registration and initialisation order;
 * stopped and released in reverse. */
struct SessionBinding {
  bool (*register_natives)(JNIEnv* env);
  void (*init)(JNIEnv* env);
  void (*uninit)();
  void (*drop_callbacks)(JNIEnv* env); /* may be null */
  void (*release)(JNIEnv* env);
};

// Listed as data model, call, then AI talk: InitSessionBindings and DropSessionCallbacks walk the
// table in this order, while UnInitSessionBindings and JNI_OnUnload walk it backwards.
const SessionBinding kSessionBindings[] = {
    {RegisterDataModelNatives, InitDataModelBinding, UnInitDataModelBinding, DropDataModelReports,
     ReleaseDataModelBinding},
    {RegisterCallNatives, InitCallBinding, UnInitCallBinding, DropCallCallbacks, ReleaseCallBinding},
    {RegisterAITalkNatives, InitAITalkBinding, UnInitAITalkBinding, DropAITalkCallbacks, ReleaseAITalkBinding},
};
// The count is derived from the array, so a new entry is picked up by the reverse loops without
// further change.
constexpr int kSessionBindingCount = static_cast<int>(sizeof kSessionBindings / sizeof kSessionBindings[0]);

// Undoes JNI_OnLoad's base caches in exactly the reverse of their Init order, so StringJni, set up
// first, is released last.
void ReleaseBaseCaches(JNIEnv* env) {
  UnInitContactIDs(env);
  HashMapJni::UnInit(env);
  ArrayListJni::UnInit(env);
  LongJni::UnInit(env);
  IntegerJni::UnInit(env);
  StringJni::UnInit(env);
}

}  // namespace

void InitSessionBindings(JNIEnv* env) {
  for (const auto& binding : kSessionBindings) binding.init(env);
}

void UnInitSessionBindings() {
  for (int i = kSessionBindingCount - 1; i >= 0; --i) kSessionBindings[i].uninit();
}

// Unlike init and uninit, the drop step is optional per entry and skipped when null.
void DropSessionCallbacks(JNIEnv* env) {
  for (const auto& binding : kSessionBindings) {
    if (binding.drop_callbacks) binding.drop_callbacks(env);
  }
}

}  // namespace iot::jni

using namespace iot::jni;

// The VM is kept before GetEnv is checked, so a -1 return from a missing env still leaves it kept;
// the result of JniHelper::Init is not checked.
extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  initialize_jni_helper(vm, kJniVersion);
  JniHelper::Init(vm);
  JNIEnv* env = nullptr;
  if (!vm || vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) != JNI_OK || !env) return -1;
  CacheAppClassLoader(env, kEngineClass);
  StringJni::Init(env);
  IntegerJni::Init(env);
  LongJni::Init(env);
  ArrayListJni::Init(env);
  HashMapJni::Init(env);
  InitContactIDs(env);
  // Only the engine natives decide success; the session bindings' register results are ignored.
  if (!RegisterEngineNatives(env)) return -1;
  /* Session classes are optional: a missing one leaves the others working. */
  for (const auto& binding : kSessionBindings) binding.register_natives(env);
  return kJniVersion;
}

extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void*) {
  JNIEnv* env = nullptr;
  // A failed GetEnv resets env so that only the steps that tolerate a null env still run.
  if (vm && vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) != JNI_OK) env = nullptr;
  if (env) {
    for (int i = kSessionBindingCount - 1; i >= 0; --i) kSessionBindings[i].release(env);
  }
  // Runs even without a JNIEnv, unlike the session releases before it and the class loader and
  // base caches after it.
  ReleaseEngineBinding(env);
  if (env) {
    ReleaseAppClassLoader(env);
    ReleaseBaseCaches(env);
  }
  // The VM is forgotten last, after the thread key is gone.
  JniHelper::UnInit();
  initialize_jni_helper(nullptr, 0);
}
