/*
 * Keeps one process-wide object that follows which engine instance is attached, through an atomic
 * pointer that only changes by compare-exchange, and drives camera, microphone, remote view and
 * volumes on it. Each operation takes its own engine reference through Acquire and wraps it in
 * EngineRef, which releases it when the scope ends. Volume settings are stored in atomics first
 * and replayed by ApplyCachedAudioVolume when an engine attaches. The last remote user id comes
 * from the listener events and is read and written under mutex_.
 */
#include "av/zeva_cloud_wrapper.h"

#include <cstring>

#include "av/zeva_engine_library.h"

namespace {

/* Engine encodings of zr_iot_video_quality_e 1..4: resolution code and kbit/s. */
struct QualityEncoding {
  int resolution;
  int bitrate_kbps;
};
// Indexed by quality minus 1: ZR_IOT_VIDEO_QUALITY_HIGH (3) selects entry 2, resolution code 112
// at 1200 kbit/s.
constexpr QualityEncoding kQualityEncodings[] = {{104, 350}, {108, 550}, {112, 1200}, {114, 2500}};

/* Holds one engine reference for the duration of a call. */
class EngineRef {
 public:
  explicit EngineRef(mirova::IZEVACloud* engine) : engine_(engine) {}
  // Releases only when Acquire handed out a reference; a null engine took none.
  ~EngineRef() {
    if (engine_) zeva_engine_destroy_instance();
  }
  EngineRef(const EngineRef&) = delete;
  EngineRef& operator=(const EngineRef&) = delete;
  mirova::IZEVACloud* operator->() const { return engine_; }
  explicit operator bool() const { return engine_ != nullptr; }

 private:
  mirova::IZEVACloud* engine_;
};

}  // namespace

ZEVACloudWrapper& ZEVACloudWrapper::Instance() {
  static ZEVACloudWrapper* wrapper = new ZEVACloudWrapper();
  return *wrapper;
}

mirova::IZEVACloud* ZEVACloudWrapper::Acquire(bool attached_only) {
  // Every call holds its own reference, so that a handle released on another
  // thread meanwhile cannot free the engine under it. The instance is shared
  // process-wide: while one is attached, this is that one.
  if (attached_only && !engine_.load()) return nullptr;
  mirova::IZEVACloud* engine = zeva_engine_get_instance(nullptr);
  // A shared instance other than the attached one gives its reference back at once, so the caller
  // sees null.
  if (engine && attached_only && engine != engine_.load()) {
    zeva_engine_destroy_instance();
    return nullptr;
  }
  return engine;
}

void ZEVACloudWrapper::NotifyZEVACloudInstanceAttached(mirova::IZEVACloud* engine) {
  mirova::IZEVACloud* none = nullptr;
  // Swaps only from null, so while one engine is attached a later attach, even of another
  // instance, is ignored.
  if (!engine || !engine_.compare_exchange_strong(none, engine)) return;
  engine->registerListener(this);
  // Runs after engine_ is set, because it uses Acquire(true), which returns null while nothing is
  // attached.
  ApplyCachedAudioVolume();
}

void ZEVACloudWrapper::NotifyZEVACloudInstanceDetached(mirova::IZEVACloud* engine) {
  mirova::IZEVACloud* attached = engine;
  // Swaps back to null only when engine is the attached one; any other instance changes nothing.
  if (!engine || !engine_.compare_exchange_strong(attached, nullptr)) return;
  engine->unregisterListener(this);
  std::lock_guard<std::mutex> lock(mutex_);
  last_remote_user_id_.clear();
}

void ZEVACloudWrapper::OpenCamera(bool front, void* view) {
  EngineRef engine(Acquire(false));
  if (engine) engine->openCameraPreview(front, view);
}

void ZEVACloudWrapper::CloseCamera() {
  EngineRef engine(Acquire(false));
  if (engine) engine->closeCameraPreview();
}

void ZEVACloudWrapper::SwitchCamera(bool front) {
  EngineRef engine(Acquire(false));
  mirova::IZEVADeviceControl* device = engine ? engine->deviceControl() : nullptr;
  if (device) device->switchCameraFacing(front);
}

void ZEVACloudWrapper::OpenMicrophone() {
  EngineRef engine(Acquire(false));
  if (engine) engine->openMicCapture(2);
}

void ZEVACloudWrapper::CloseMicrophone() {
  EngineRef engine(Acquire(false));
  if (engine) engine->closeMicCapture();
}

void ZEVACloudWrapper::ApplyLocalViewFitMode() {
  EngineRef engine(Acquire(false));
  if (engine) engine->applyLocalRender(0, 1, 2);
}

void ZEVACloudWrapper::SwitchVideoQuality(zr_iot_video_quality_e quality) {
  if (quality < ZR_IOT_VIDEO_QUALITY_LOW || quality > ZR_IOT_VIDEO_QUALITY_SUPER) return;
  // The range check above keeps the index within 0..3.
  const QualityEncoding& q = kQualityEncodings[quality - 1];
  EngineRef engine(Acquire(false));
  if (!engine) return;
  mirova::ZEVAVideoEncParam param{};
  param.videoResolution = q.resolution;
  param.resMode = 1;
  param.videoFps = 15;
  param.videoBitrate = q.bitrate_kbps;
  param.minVideoBitrate = 0;
  param.enableAdjustRes = false;
  engine->applyVideoEncoding(param);
}

void ZEVACloudWrapper::StartRemoteView(const char* user_id, void* view) {
  std::string remote = GetLastRemoteZevaUserId();
  // The user_id argument is not used; with no remote user known, no engine reference is taken.
  if (remote.empty()) return;
  EngineRef engine(Acquire(true));
  if (engine) engine->showRemoteVideo(remote.c_str(), 0, view);
}

void ZEVACloudWrapper::StopRemoteView(const char* user_id) {
  std::string remote = GetLastRemoteZevaUserId();
  if (remote.empty()) return;
  EngineRef engine(Acquire(true));
  if (engine) engine->hideRemoteVideo(remote.c_str(), 0);
}

void ZEVACloudWrapper::MuteRemoteAudio(const char* user_id, bool mute) {
  std::string remote = GetLastRemoteZevaUserId();
  if (remote.empty()) return;
  EngineRef engine(Acquire(true));
  if (engine) engine->setRemoteAudioMuted(remote.c_str(), mute);
}

std::string ZEVACloudWrapper::GetLastRemoteZevaUserId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_remote_user_id_;
}

void ZEVACloudWrapper::SetAudioCaptureVolume(int volume) {
  // Stored before applying, so a value set while nothing is attached is replayed on the next
  // attach.
  capture_volume_ = volume;
  EngineRef engine(Acquire(true));
  if (engine) engine->setCaptureVolume(volume);
}

void ZEVACloudWrapper::SetAudioPlayoutVolume(int volume) {
  playout_volume_ = volume;
  EngineRef engine(Acquire(true));
  if (engine) engine->setPlayoutVolume(volume);
}

int ZEVACloudWrapper::SetSystemVolumeType(int type) {
  {
    // Inner scope releases the engine reference before the type is cached; with no attached engine
    // the type is still cached and 0 returned.
    EngineRef engine(Acquire(true));
    if (engine) {
      mirova::IZEVADeviceControl* device = engine->deviceControl();
      if (!device) return -1;
      int result = device->setSystemVolumeKind(type);
      // A refusal returns here, leaving the previously cached type in place.
      if (result != 0) return result;
    }
  }
  system_volume_type_ = type;
  return 0;
}

void ZEVACloudWrapper::ApplySystemVolumeType() {
  int type = system_volume_type_;
  // Still -1, the initial value, when no type has been set.
  if (type < 0) return;
  EngineRef engine(Acquire(true));
  mirova::IZEVADeviceControl* device = engine ? engine->deviceControl() : nullptr;
  if (device) device->setSystemVolumeKind(type);
}

void ZEVACloudWrapper::ApplyCachedAudioVolume() {
  {
    EngineRef engine(Acquire(true));
    if (!engine) return;
    int capture = capture_volume_, playout = playout_volume_;
    if (capture >= 0) engine->setCaptureVolume(capture);
    if (playout >= 0) engine->setPlayoutVolume(playout);
  }
  ApplySystemVolumeType();
}

void ZEVACloudWrapper::onRemoteUserEnterRoom(const char* user_id) {
  // Null or empty ids are skipped, so the remote calls never target an empty id.
  if (!user_id || !*user_id) return;
  std::lock_guard<std::mutex> lock(mutex_);
  last_remote_user_id_ = user_id;
}

void ZEVACloudWrapper::onRemoteUserLeaveRoom(const char* user_id, int reason) {
  if (!user_id) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the user remembered last is forgotten; another member leaving keeps it.
  if (last_remote_user_id_ == user_id) last_remote_user_id_.clear();
}

// C-linkage entry points for callers without the C++ class; both forward to the single instance.
extern "C" void NotifyZEVACloudInstanceAttached(mirova::IZEVACloud* engine) {
  ZEVACloudWrapper::Instance().NotifyZEVACloudInstanceAttached(engine);
}

extern "C" void NotifyZEVACloudInstanceDetached(mirova::IZEVACloud* engine) {
  ZEVACloudWrapper::Instance().NotifyZEVACloudInstanceDetached(engine);
}
