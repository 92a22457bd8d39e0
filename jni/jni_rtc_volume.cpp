/*
 * Volume controls of the RTC engine.
 *
 * This library does not contain the RTC room adapter yet, so no engine can
 * take a volume: every call answers false and the experiment API reports the
 * failure to Java. The call binding replaces these bodies with forwards to
 * the adapter when it joins the library.
 */
#include "jni/jni_rtc_volume.h"

namespace iot::jni {

bool SetSystemVolumeType(int) { return false; }
bool SetAudioCaptureVolume(int) { return false; }
bool SetAudioPlayoutVolume(int) { return false; }

}  // namespace iot::jni
