/*
 * Connects a call engine to a C callback table and a C handle. zeva_cloud_alloc gets the engine
 * instance, creates a listener that copies the callback table, registers it and announces the
 * instance; zeva_cloud_free undoes these steps in reverse order. The room and message calls check
 * the handle and pass their arguments on to the engine. The listener turns engine events into
 * callbacks, adjusting some values first, such as error results, missed counts and quality levels.
 */
#include "av/zeva_cloud.h"

#include <new>
#include <vector>

#include "av/zeva_cloud_wrapper.h"
#include "av/zeva_engine.h"
#include "av/zeva_engine_library.h"
#include "zr_hal.h"

namespace {

/* Forwards the engine's events to the callback table. Every other event keeps
 * the interface's empty default. */
class ZevaListener final : public mirova::IZEVACloudCallback {
 public:
  // The table is copied, so the caller's ops need not outlive the listener; null ops give an
  // all-null table and every event is ignored.
  ZevaListener(const zeva_callback_ops* ops, void* user) : ops_(ops ? *ops : zeva_callback_ops{}), user_(user) {}

  void onError(int code, const char* message, void*) override {
    if (ops_.on_error) ops_.on_error(user_, code, message);
  }
  // A negative result goes to on_error with that value as its code and no message, for example -3
  // gives on_error(user, -3, nullptr); zero or above counts as entering the room.
  void onEnterRoom(int64_t result) override {
    if (result < 0) {
      if (ops_.on_error) ops_.on_error(user_, static_cast<int>(result), nullptr);
    } else if (ops_.on_enter_room) {
      ops_.on_enter_room(user_);
    }
  }
  void onExitRoom(int) override {
    if (ops_.on_exit_room) ops_.on_exit_room(user_);
  }
  void onRemoteUserEnterRoom(const char* user_id) override {
    if (ops_.on_remote_user_enter_room) ops_.on_remote_user_enter_room(user_, user_id);
  }
  void onRemoteUserLeaveRoom(const char* user_id, int) override {
    if (ops_.on_remote_user_leave_room) ops_.on_remote_user_leave_room(user_, user_id);
  }
  void onUserAudioAvailable(const char* user_id, bool available) override {
    if (ops_.on_user_audio_available) ops_.on_user_audio_available(user_, user_id, available ? 1 : 0);
  }
  void onUserVideoAvailable(const char* user_id, bool available) override {
    if (ops_.on_user_video_available) ops_.on_user_video_available(user_, user_id, 2, available ? 1 : 0);
  }
  void onRecvCustomCmdMsg(const char* user_id, int32_t cmd_id, uint32_t seq, const uint8_t* message,
                          uint32_t size) override {
    if (ops_.on_recv_custom_msg) ops_.on_recv_custom_msg(user_, user_id, cmd_id, seq, message, size);
  }
  void onMissCustomCmdMsg(const char* user_id, int32_t cmd_id, int32_t error, int32_t missed) override {
    // A negative missed count is reported as 0.
    if (ops_.on_miss_custom_msg) ops_.on_miss_custom_msg(user_, user_id, cmd_id, error, missed < 0 ? 0 : missed);
  }
  // The remote array is copied into a vector that lives only for this call; an empty or null list
  // reaches the callback as null with count 0.
  void onNetworkQuality(mirova::ZEVAQualityInfo local, mirova::ZEVAQualityInfo* remote, uint32_t count) override {
    if (!ops_.on_network_quality) return;
    zeva_quality_t mine = {local.userId, known(local.quality)};
    std::vector<zeva_quality_t> others;
    if (remote) {
      for (uint32_t i = 0; i < count; ++i) others.push_back({remote[i].userId, known(remote[i].quality)});
    }
    ops_.on_network_quality(user_, &mine, others.empty() ? nullptr : others.data(),
                            static_cast<uint32_t>(others.size()));
  }

 private:
  // Quality levels outside 1..6 become 0, for example 7 gives 0.
  static int known(int quality) { return quality >= 1 && quality <= 6 ? quality : 0; }

  const zeva_callback_ops ops_;
  void* const user_;
};

}  // namespace

// Owns both the engine reference and the listener; zeva_cloud_free releases both.
struct zeva_cloud_handle {
  mirova::IZEVACloud* engine;
  ZevaListener* listener;
};

// All three are acquired before any is checked, so a failure releases whichever of them did
// succeed.
zeva_cloud_handle* zeva_cloud_alloc(const zeva_callback_ops* ops, void* user_data) {
  mirova::IZEVACloud* engine = zeva_engine_get_instance(nullptr);
  ZevaListener* listener = new (std::nothrow) ZevaListener(ops, user_data);
  auto* handle = static_cast<zeva_cloud_handle*>(HAL_Malloc(sizeof(zeva_cloud_handle)));
  if (!engine || !listener || !handle) {
    if (engine) zeva_engine_destroy_instance();  // only the reference taken above
    delete listener;
    HAL_Free(handle);
    return nullptr;
  }
  handle->engine = engine;
  handle->listener = listener;
  engine->registerListener(listener);
  NotifyZEVACloudInstanceAttached(engine);
  return handle;
}

void zeva_cloud_free(zeva_cloud_handle* handle) {
  if (!handle) return;
  // The listener is unregistered before it is deleted, and the engine reference taken by
  // zeva_cloud_alloc is released last.
  NotifyZEVACloudInstanceDetached(handle->engine);
  handle->engine->unregisterListener(handle->listener);
  delete handle->listener;
  HAL_Free(handle);
  zeva_engine_destroy_instance();
}

// A non-empty str_room_id selects the room by name and sets the numeric roomId to 0; otherwise
// room_id is used with an empty name. An empty private_map_key is passed on as null. Returns 0
// once joinRoom has been issued; the listener's onEnterRoom turns a negative result into on_error.
int zeva_enter_room(zeva_cloud_handle* handle, const zeva_room_params* params) {
  if (!handle || !params || !handle->engine) return ZEVA_ERR_INVALID_HANDLE;
  bool by_name = params->str_room_id && params->str_room_id[0];
  bool with_key = params->private_map_key && params->private_map_key[0];
  mirova::ZEVAEnterRoomParams entry{};
  entry.sdkAppId = params->sdk_app_id;
  entry.userId = params->user_id;
  entry.userSig = params->user_sig;
  entry.roomId = by_name ? 0 : params->room_id;
  entry.strRoomId = by_name ? params->str_room_id : "";
  entry.role = mirova::ZEVA_ROLE_ANCHOR;
  entry.privateMapKey = with_key ? params->private_map_key : nullptr;
  handle->engine->joinRoom(entry, mirova::ZEVA_SCENE_VIDEO_CALL);
  return 0;
}

int zeva_exit_room(zeva_cloud_handle* handle) {
  if (!handle || !handle->engine) return ZEVA_ERR_INVALID_HANDLE;
  handle->engine->leaveRoom();
  return 0;
}

int zeva_mute_remote_audio(zeva_cloud_handle* handle, const char* user_id, int mute) {
  if (!handle || !handle->engine || !user_id) return ZEVA_ERR_INVALID_HANDLE;
  handle->engine->setRemoteAudioMuted(user_id, mute != 0);
  return 0;
}

int zeva_mute_all_remote_audio(zeva_cloud_handle* handle, int mute) {
  if (!handle || !handle->engine) return ZEVA_ERR_INVALID_HANDLE;
  handle->engine->setAllRemoteAudioMuted(mute != 0);
  return 0;
}

int zeva_send_custom_message(zeva_cloud_handle* handle, uint32_t command_id, const uint8_t* bytes, size_t length,
                             int reliable, int ordered) {
  if (!handle || !handle->engine || !bytes) return ZEVA_ERR_INVALID_HANDLE;
  // Lengths above UINT32_MAX are rejected before the narrowing cast, so a 2^32-byte message gives
  // -1 and is never truncated to 0 bytes.
  if (length > UINT32_MAX) return -1;
  return handle->engine->sendRoomCommand(command_id, bytes, static_cast<uint32_t>(length), reliable != 0,
                                         ordered != 0)
             ? 0
             : -1;
}

int zeva_create_local_audio_channel(zeva_cloud_handle*, const zeva_audio_channel_params_t*) { return 0; }
int zeva_send_audio_frame(zeva_cloud_handle*, const zeva_audio_frame_t*) { return 0; }
int zeva_destroy_local_audio_channel(zeva_cloud_handle*) { return 0; }
int zeva_create_local_video_channel(zeva_cloud_handle*, int) { return 0; }
int zeva_set_video_encode_param(zeva_cloud_handle*, const zeva_video_encode_params_t*) { return 0; }
int zeva_send_video_frame(zeva_cloud_handle*, const zeva_video_frame_t*) { return 0; }
int zeva_destroy_local_video_channel(zeva_cloud_handle*) { return 0; }
zeva_audio_frame_t* zeva_audio_frame_alloc(const uint8_t*, size_t) { return nullptr; }
zeva_video_frame_t* zeva_video_frame_alloc(const uint8_t*, size_t) { return nullptr; }
void zeva_audio_frame_free(zeva_audio_frame_t*) {}
void zeva_video_frame_free(zeva_video_frame_t*) {}
