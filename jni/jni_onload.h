/*
 * Load and unload of the Java binding, and the session bindings that follow
 * the device's login.
 *
 * JNI_OnLoad (exported) keeps the VM, caches the application class loader
 * and the base caches, registers the engine natives (mandatory) and every
 * session binding's natives (each optional: a class the application does not
 * ship leaves the others working). JNI_OnUnload releases them in reverse.
 */
#ifndef JNI_JNI_ONLOAD_H
#define JNI_JNI_ONLOAD_H

#include <jni.h>

namespace iot::jni {

/* Starts every session binding after a successful login (loop thread). */
void InitSessionBindings(JNIEnv* env);
/* Stops them in reverse order at logout or shutdown (caller's thread, not
 * the loop thread). */
void UnInitSessionBindings();

/* Drops the Java callbacks the session bindings still hold for requests the
 * stopped SDK will not answer (after zr_iot_deinit). */
void DropSessionCallbacks(JNIEnv* env);

}  // namespace iot::jni

#endif /* JNI_JNI_ONLOAD_H */
