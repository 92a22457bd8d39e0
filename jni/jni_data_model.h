/*
 * Natives of com.corvani.mirova.iot.IoTDataModelSessionImpl (property and
 * event reports) and the data model callbacks that reach its singleton:
 * property control ("onNativeReceivePropertyChanged"), actions
 * ("onNativeReceiveNewAction", whose int is the action's result code and
 * whose actionOutputDataList becomes the reply's output parameters) and the
 * report results.
 *
 * Natives run on Java threads; callbacks on the SDK's "iot" thread.
 */
#ifndef JNI_JNI_DATA_MODEL_H
#define JNI_JNI_DATA_MODEL_H

#include <jni.h>

namespace iot::jni {

/* Registers the natives and fills the data class caches. False when the
 * class is missing. Load thread. */
bool RegisterDataModelNatives(JNIEnv* env);
/* Takes the session singleton (once) and starts the SDK's data model with
 * this binding's callbacks. After a successful login, loop thread. */
void InitDataModelBinding(JNIEnv* env);
/* Stops the SDK's data model. Any thread but the loop thread. */
void UnInitDataModelBinding();
/* Drops the Java callbacks of reports the SDK has not settled, without
 * calling them. Once the SDK has stopped (it never settles them then), and at
 * unload. */
void DropDataModelReports(JNIEnv* env);
/* Drops the singleton, the last action's outputs and the class caches. Unload thread. */
void ReleaseDataModelBinding(JNIEnv* env);

}  // namespace iot::jni

#endif /* JNI_JNI_DATA_MODEL_H */
