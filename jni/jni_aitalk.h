/*
 * Natives of com.corvani.mirova.iot.IoTAITalkSessionImpl (voice conversation
 * with the cloud's AI agent) and the AI talk callbacks that reach its
 * singleton ("onNativeReceiveBotText", "onNativeReceiveAsrText",
 * "onNativeBotStateChanged", "onNativeLaunchCall", "onNativeError").
 *
 * The module is started lazily by each nativeStartSpeak after login (a
 * second start within one login is refused with -5 and reported through the
 * callback) and stopped at logout. Natives run on Java threads; callbacks on
 * the SDK's "iot" thread or the RTC engine's threads. The start keeps one
 * pending Java callback: a newer start replaces it uncalled.
 */
#ifndef JNI_JNI_AITALK_H
#define JNI_JNI_AITALK_H

#include <jni.h>

namespace iot::jni {

/* Registers the natives. False when the class is missing. Load thread. */
bool RegisterAITalkNatives(JNIEnv* env);
/* Nothing to do at login: the first start initialises the module. */
void InitAITalkBinding(JNIEnv* env);
/* Stops the AI talk module and frees what it was started with. Any thread
 * but the loop thread. */
void UnInitAITalkBinding();
/* Drops the pending start callback without calling it. */
void DropAITalkCallbacks(JNIEnv* env);
/* Drops the singleton and the pending callback. Unload thread. */
void ReleaseAITalkBinding(JNIEnv* env);

}  // namespace iot::jni

#endif /* JNI_JNI_AITALK_H */
