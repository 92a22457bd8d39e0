/*
 * Natives of com.corvani.mirova.iot.IoTCallSessionImpl (contacts, outgoing
 * and incoming calls, local camera and microphone, remote video) and of
 * com.corvani.mirova.iot.IoTMonitorSessionImpl (camera, microphone and video
 * quality while a viewer watches the device), and the call and monitoring
 * callbacks that reach their singletons ("onNativeCall*", "onNativeMonitor*",
 * "onNativePTZCommandReceived").
 *
 * Signalling natives go to the SDK's AV sessions; camera, microphone and
 * remote-view natives go straight to the process-wide ZEVACloudWrapper.
 * Natives run on Java threads; callbacks on the SDK's "iot" thread. Each
 * signalling kind (contacts, call, accept, reject, hangup) keeps one pending
 * Java callback: a newer request of the same kind replaces it uncalled.
 */
#ifndef JNI_JNI_CALL_H
#define JNI_JNI_CALL_H

#include <jni.h>

namespace iot::jni {

/* Registers the call natives and, only when that worked, the monitor
 * natives. False when the call class is missing. Load thread. */
bool RegisterCallNatives(JNIEnv* env);
/* Takes the call and monitor singletons (once) and starts the SDK's AV
 * sessions with this binding's observer, unless this binding started them
 * already. After a successful login, loop thread. */
void InitCallBinding(JNIEnv* env);
/* Stops the AV sessions this binding started. Any thread but the loop thread. */
void UnInitCallBinding();
/* Drops the pending Java callbacks without calling them: once the SDK has
 * stopped, it never answers them. */
void DropCallCallbacks(JNIEnv* env);
/* Drops the singletons and the pending callbacks. Unload thread. */
void ReleaseCallBinding(JNIEnv* env);

}  // namespace iot::jni

#endif /* JNI_JNI_CALL_H */
