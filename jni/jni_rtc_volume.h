/*
 * Volume controls of the RTC engine that the engine binding's experiment API
 * offers by name ("setSystemVolumeType", "setAudioCaptureVolume",
 * "setAudioPlayoutVolume"). Values are range-checked by the caller. Each
 * returns whether the value was taken: applied to the attached engine, or
 * kept to be applied when one attaches. Any thread.
 */
#ifndef JNI_JNI_RTC_VOLUME_H
#define JNI_JNI_RTC_VOLUME_H

namespace iot::jni {

/* 0..2 */
bool SetSystemVolumeType(int type);
/* 0..150 */
bool SetAudioCaptureVolume(int volume);
bool SetAudioPlayoutVolume(int volume);

}  // namespace iot::jni

#endif /* JNI_JNI_RTC_VOLUME_H */
