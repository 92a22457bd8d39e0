/*
 * Natives of com.corvani.mirova.iot.IoTDeviceEngineImpl: initialisation,
 * shutdown, login, logout, dynamic registration, server time and the
 * experiment API, plus the SDK log and connection-event callbacks that reach
 * the engine object ("onNativeLog", "onNativeEvent").
 *
 * Natives run on the caller's Java thread; results arrive on the SDK's "iot"
 * thread. Each asynchronous kind (login, registration, experiment) keeps one
 * pending Java callback: a newer call of the same kind replaces it, and the
 * replaced callback is never called.
 */
#ifndef JNI_JNI_ENGINE_H
#define JNI_JNI_ENGINE_H

#include <jni.h>

#include <string>

namespace iot::jni {

/* Registers the engine natives. False when the class or a method is missing. Load thread. */
bool RegisterEngineNatives(JNIEnv* env);
/* Drops the engine object and the pending callbacks (only forgets them
 * without env). Unload thread. */
void ReleaseEngineBinding(JNIEnv* env);

/* A whole decimal integer in [min, max] (digits only, no sign, no spaces);
 * false for anything else. Pure. */
bool ParseBoundedDecimal(const std::string& text, int min, int max, int* value);

}  // namespace iot::jni

#endif /* JNI_JNI_ENGINE_H */
