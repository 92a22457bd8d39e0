/*
 * ZEVACloudWrapper: the process-wide object through which the application
 * (by way of the Java binding) drives the local camera and microphone, shows
 * the remote user's video, sets volumes and the video quality. It follows
 * which engine instance is current (the RTC function layer announces each
 * handle's instance with NotifyZEVACloudInstanceAttached / Detached) and which
 * remote user entered last, and keeps volume settings made while no engine is
 * attached to apply them when one attaches.
 *
 * Threads: every method may be called from any thread; engine events reach
 * it on the engine's threads. The last remote user id is guarded by a mutex;
 * the attached instance and cached settings are atomics. No lock is held
 * while calling the engine.
 */
#ifndef AV_ZEVA_CLOUD_WRAPPER_H
#define AV_ZEVA_CLOUD_WRAPPER_H

#include <atomic>
#include <mutex>
#include <string>

#include "av/zeva_engine.h"

/* Video quality of the local stream, mapped to an engine encoding. */
typedef enum {
  ZR_IOT_VIDEO_QUALITY_LOW = 1,      /* resolution code 104, 350 kbit/s */
  ZR_IOT_VIDEO_QUALITY_STANDARD = 2, /* 108, 550 kbit/s */
  ZR_IOT_VIDEO_QUALITY_HIGH = 3,     /* 112, 1200 kbit/s */
  ZR_IOT_VIDEO_QUALITY_SUPER = 4,    /* 114, 2500 kbit/s */
} zr_iot_video_quality_e;

class ZEVACloudWrapper : public mirova::IZEVACloudCallback {
 public:
  /* The one instance (never destroyed, so that engine threads may still call
   * it while the process exits). */
  static ZEVACloudWrapper& Instance();

  /* Follows engine: ignored when null or when one is attached already;
   * otherwise listens to it and applies the cached volumes and volume type. */
  void NotifyZEVACloudInstanceAttached(mirova::IZEVACloud* engine);
  /* Only for the attached instance: stops listening, forgets it and the last
   * remote user. */
  void NotifyZEVACloudInstanceDetached(mirova::IZEVACloud* engine);

  /* Camera and microphone of the attached instance, or of the shared one
   * when none is attached. */
  void OpenCamera(bool front, void* view);
  void CloseCamera();
  void SwitchCamera(bool front);
  void OpenMicrophone();
  void CloseMicrophone();
  /* Local preview render: rotation 0, fill mode 1, mirror 2. */
  void ApplyLocalViewFitMode();
  /* Applies the encoding of quality; any other value changes nothing. */
  void SwitchVideoQuality(zr_iot_video_quality_e quality);

  /* With an attached instance and a known remote user only; they act on the
   * last remote user (main stream), whatever user_id says, because a call
   * has one remote member. */
  void StartRemoteView(const char* user_id, void* view);
  void StopRemoteView(const char* user_id);
  void MuteRemoteAudio(const char* user_id, bool mute);
  std::string GetLastRemoteZevaUserId();

  /* Cache the volume and apply it when attached. */
  void SetAudioCaptureVolume(int volume);
  void SetAudioPlayoutVolume(int volume);
  /* Applies the system volume type when attached: -1 without device
   * controls, the engine's error (not cached) when it refuses; then caches
   * it and returns 0. */
  int SetSystemVolumeType(int type);
  void ApplySystemVolumeType();
  void ApplyCachedAudioVolume();

  // Engine events.
  void onError(int code, const char* message, void* extra) override {}
  void onWarning(int code, const char* message, void* extra) override {}
  void onEnterRoom(int64_t result) override {}
  void onExitRoom(int reason) override {}
  void onRemoteUserEnterRoom(const char* user_id) override;
  void onRemoteUserLeaveRoom(const char* user_id, int reason) override;

 private:
  ZEVACloudWrapper() = default;
  /* The engine to act on with one reference held (release with
   * zeva_engine_destroy_instance), or null: the shared one when any is allowed,
   * else only while one is attached. */
  mirova::IZEVACloud* Acquire(bool attached_only);

  std::atomic<mirova::IZEVACloud*> engine_{nullptr};
  std::mutex mutex_;
  std::string last_remote_user_id_;
  std::atomic<int> capture_volume_{-1};
  std::atomic<int> playout_volume_{-1};
  std::atomic<int> system_volume_type_{-1};
};

extern "C" {
/* Forward to ZEVACloudWrapper::Instance(). Exported: the platform binding
 * and the RTC function layer call them. Any thread. */
__attribute__((visibility("default"))) void NotifyZEVACloudInstanceAttached(mirova::IZEVACloud* engine);
__attribute__((visibility("default"))) void NotifyZEVACloudInstanceDetached(mirova::IZEVACloud* engine);
}

#endif /* AV_ZEVA_CLOUD_WRAPPER_H */
