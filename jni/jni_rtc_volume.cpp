/*
 * Volume controls of the RTC engine: forwards to the process-wide wrapper,
 * which keeps a value set while no engine is attached and applies it when
 * one attaches.
 */
#include "jni/jni_rtc_volume.h"

#include "av/zeva_cloud_wrapper.h"

namespace iot::jni {

bool SetSystemVolumeType(int type) { return ZEVACloudWrapper::Instance().SetSystemVolumeType(type) == 0; }

bool SetAudioCaptureVolume(int volume) {
  ZEVACloudWrapper::Instance().SetAudioCaptureVolume(volume);
  return true;
}

bool SetAudioPlayoutVolume(int volume) {
  ZEVACloudWrapper::Instance().SetAudioPlayoutVolume(volume);
  return true;
}

}  // namespace iot::jni
