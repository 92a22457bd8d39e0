/*
 * Interface of the RTC engine library (libmirovasdk): the engine object, its
 * listener, the records passed to it and the two C entry points that hand out
 * and release the one process-wide engine instance.
 *
 * The engine is closed and lives in its own shared library; this header is
 * the boundary the SDK is built against (the room adapter, the AI talk media
 * channel and the Java natives call it). The virtual tables must keep their
 * slot order: the engine library and the SDK are built separately.
 *
 * Threads: engine operations may be called from any thread. Listener events
 * arrive on the engine's own threads; a listener must return quickly and must
 * not call destroyZEVAShareInstance from inside one.
 */
#ifndef AV_ZEVA_ENGINE_H
#define AV_ZEVA_ENGINE_H

#include <stdint.h>

namespace mirova {

/* Role of a member entering a room; the SDK always enters as an anchor. */
enum { ZEVA_ROLE_ANCHOR = 20 };
/* Scene passed to joinRoom; the SDK always uses 0. */
enum { ZEVA_SCENE_VIDEO_CALL = 0 };
/* Quality in a network-quality report: 1 excellent ... 6 down, 0 unknown. */
enum { ZEVA_QUALITY_UNKNOWN = 0, ZEVA_QUALITY_EXCELLENT = 1, ZEVA_QUALITY_DOWN = 6 };

/* Room-entry record given to joinRoom. Strings are read during the call only. */
struct ZEVAEnterRoomParams {
  uint32_t sdkAppId;         /* application id */
  const char* userId;        /* this member's user id */
  const char* userSig;       /* signature proving the member may enter */
  uint32_t roomId;           /* numeric room id, used when strRoomId is empty */
  const char* strRoomId;     /* string room id; empty or null selects roomId */
  int role;                  /* ZEVA_ROLE_ANCHOR */
  const char* privateMapKey; /* optional access key; empty or null when none */
};

/* Video encoding applied by applyVideoEncoding. */
struct ZEVAVideoEncParam {
  int videoResolution;     /* engine resolution code (104, 108, 112, 114, ...) */
  int resMode;             /* 1: landscape */
  int videoFps;            /* frames per second */
  int videoBitrate;        /* target bitrate in kbit/s */
  int minVideoBitrate;     /* lowest bitrate the engine may fall to, 0 = engine's choice */
  bool enableAdjustRes;    /* let the engine lower the resolution on a poor network */
};

/* One member's network quality, in onNetworkQuality. */
struct ZEVAQualityInfo {
  const char* userId; /* the member's user id (the local member's own in localQuality) */
  int quality;        /* ZEVA_QUALITY_* */
};

/* One member's voice volume, in onUserVoiceVolume. */
struct ZEVAVolumeInfo {
  const char* userId;
  uint32_t volume; /* 0..100 */
};

/* Statistics and speed-test records: the SDK receives them but reads no field. */
struct ZEVAStatistics;
struct ZEVASpeedTestResult;

/* Platform controls reached through IZEVACloud::deviceControl. */
class IZEVADeviceControl {
 public:
  virtual ~IZEVADeviceControl() {}
  /* Switches the opened camera to the front (true) or rear one. */
  virtual void switchCameraFacing(bool front) = 0;
  /* Selects the system volume kind used for playout; 0 = success. */
  virtual int setSystemVolumeKind(int kind) = 0;
};

/* Listener of engine events. Every event has an empty default so that a
 * listener overrides only what it needs. Strings and buffers are valid only
 * during the call. */
class IZEVACloudCallback {
 public:
  virtual ~IZEVACloudCallback() {}
  /* A fatal error; the member is usually out of the room afterwards. */
  virtual void onError(int errCode, const char* errMsg, void* extraInfo) {}
  virtual void onWarning(int warningCode, const char* warningMsg, void* extraInfo) {}
  /* Result of joinRoom: >= 0 milliseconds it took, < 0 an error code. */
  virtual void onEnterRoom(int64_t result) {}
  /* The member is out of the room: 0 left on request, 1 kicked, 2 room closed. */
  virtual void onExitRoom(int reason) {}
  virtual void onSwitchRole(int errCode, const char* errMsg) {}
  virtual void onSwitchRoom(int errCode, const char* errMsg) {}
  virtual void onConnectOtherRoom(const char* userId, int errCode, const char* errMsg) {}
  virtual void onDisconnectOtherRoom(int errCode, const char* errMsg) {}
  virtual void onUpdateOtherRoomForwardMode(int errCode, const char* errMsg) {}
  virtual void onRemoteUserEnterRoom(const char* userId) {}
  /* reason: 0 left, 1 timed out, 2 kicked. */
  virtual void onRemoteUserLeaveRoom(const char* userId, int reason) {}
  virtual void onUserVideoAvailable(const char* userId, bool available) {}
  virtual void onUserSubStreamAvailable(const char* userId, bool available) {}
  virtual void onUserAudioAvailable(const char* userId, bool available) {}
  virtual void onFirstVideoFrame(const char* userId, int streamType, int width, int height) {}
  virtual void onFirstAudioFrame(const char* userId) {}
  virtual void onSendFirstLocalVideoFrame(int streamType) {}
  virtual void onSendFirstLocalAudioFrame() {}
  virtual void onRemoteVideoStatusUpdated(const char* userId, int streamType, int status, int reason,
                                          void* extraInfo) {}
  virtual void onRemoteAudioStatusUpdated(const char* userId, int status, int reason, void* extraInfo) {}
  virtual void onUserVideoSizeChanged(const char* userId, int streamType, int newWidth, int newHeight) {}
  /* The local member's quality and the remote members' (null when none). */
  virtual void onNetworkQuality(ZEVAQualityInfo localQuality, ZEVAQualityInfo* remoteQuality,
                                uint32_t remoteQualityCount) {}
  virtual void onStatistics(const ZEVAStatistics& statistics) {}
  virtual void onSpeedTestResult(const ZEVASpeedTestResult& result) {}
  virtual void onConnectionLost() {}
  virtual void onTryToReconnect() {}
  virtual void onConnectionRecovery() {}
  virtual void onCameraDidReady() {}
  virtual void onMicDidReady() {}
  virtual void onAudioRouteChanged(int route, int fromRoute) {}
  virtual void onUserVoiceVolume(ZEVAVolumeInfo* userVolumes, uint32_t userVolumesCount, uint32_t totalVolume) {}
  /* A custom command another member sent with sendRoomCommand. */
  virtual void onRecvCustomCmdMsg(const char* userId, int32_t cmdID, uint32_t seq, const uint8_t* message,
                                  uint32_t messageSize) {}
  /* Reliable commands from userId that were lost: missed is their number. */
  virtual void onMissCustomCmdMsg(const char* userId, int32_t cmdID, int32_t errCode, int32_t missed) {}
  virtual void onRecvSEIMsg(const char* userId, const uint8_t* message, uint32_t messageSize) {}
  virtual void onStartPublishing(int err, const char* errMsg) {}
  virtual void onStopPublishing(int err, const char* errMsg) {}
  virtual void onStartPublishCDNStream(int err, const char* errMsg) {}
  virtual void onStopPublishCDNStream(int err, const char* errMsg) {}
  virtual void onSetMixTranscodingConfig(int err, const char* errMsg) {}
  virtual void onStartPublishMediaStream(const char* taskId, int code, const char* message, void* extraInfo) {}
  virtual void onUpdatePublishMediaStream(const char* taskId, int code, const char* message, void* extraInfo) {}
  virtual void onStopPublishMediaStream(const char* taskId, int code, const char* message, void* extraInfo) {}
  virtual void onCdnStreamStateChanged(const char* cdnUrl, int status, int code, const char* msg, void* extraInfo) {}
  virtual void onScreenCaptureStarted() {}
  virtual void onScreenCapturePaused(int reason) {}
  virtual void onScreenCaptureResumed(int reason) {}
  virtual void onScreenCaptureStoped(int reason) {}
  virtual void onLocalRecordBegin(int errCode, const char* storagePath) {}
  virtual void onLocalRecording(long duration, const char* storagePath) {}
  virtual void onLocalRecordFragment(const char* storagePath) {}
  virtual void onLocalRecordComplete(int errCode, const char* storagePath) {}
  virtual void onSnapshotComplete(const char* userId, int streamType, char* data, uint32_t length, uint32_t width,
                                  uint32_t height, int format) {}
  virtual void onExperimentalEvent(const char* jsonStr) {}
  virtual void onUserEnter(const char* userId) {}
  virtual void onUserExit(const char* userId, int reason) {}
  virtual void onAudioEffectFinished(int effectId, int code) {}
  virtual void onSpeedTest(const ZEVASpeedTestResult& currentResult, uint32_t finishedCount, uint32_t totalCount) {}
};

/* The engine. One process-wide instance, from getZEVAShareInstance. */
class IZEVACloud {
 public:
  /* Listeners are called in registration order; registering twice is a no-op. */
  virtual void registerListener(IZEVACloudCallback* listener) = 0;
  /* After it returns the listener receives no further event, unless called from
   * inside an event of that listener. */
  virtual void unregisterListener(IZEVACloudCallback* listener) = 0;
  /* Enters a room; asynchronous: the outcome is onEnterRoom or onError. */
  virtual void joinRoom(const ZEVAEnterRoomParams& params, int scene) = 0;
  /* Leaves the room; onExitRoom(0) follows when the member was in one. */
  virtual void leaveRoom() = 0;
  /* Sends a custom command to the other members. The engine numbers the
   * commands of one command id. false: not in a room, or refused (too large,
   * too many). */
  virtual bool sendRoomCommand(uint32_t cmdId, const uint8_t* data, uint32_t dataSize, bool reliable,
                               bool ordered) = 0;
  virtual void setRemoteAudioMuted(const char* userId, bool mute) = 0;
  virtual void setAllRemoteAudioMuted(bool mute) = 0;
  /* Captures and publishes the front (true) or rear camera; view may be null. */
  virtual void openCameraPreview(bool frontCamera, void* view) = 0;
  virtual void closeCameraPreview() = 0;
  /* Captures and publishes the microphone: quality 1 speech, 2 default, 3 music. */
  virtual void openMicCapture(int quality) = 0;
  virtual void closeMicCapture() = 0;
  virtual void showRemoteVideo(const char* userId, int streamType, void* view) = 0;
  virtual void hideRemoteVideo(const char* userId, int streamType) = 0;
  virtual void applyVideoEncoding(const ZEVAVideoEncParam& param) = 0;
  /* Local preview: rotation, fill mode and mirror type. */
  virtual void applyLocalRender(int rotation, int fillMode, int mirrorType) = 0;
  virtual void setCaptureVolume(int volume) = 0;
  virtual void setPlayoutVolume(int volume) = 0;
  /* The device controls, or null when the platform has none. */
  virtual IZEVADeviceControl* deviceControl() = 0;

 protected:
  /* Released through destroyZEVAShareInstance, never deleted by callers. */
  virtual ~IZEVACloud() {}
};

}  // namespace mirova

extern "C" {
/* Returns the process-wide engine and takes one reference on it (null when
 * the engine cannot start). context: platform context, always 0 here. */
mirova::IZEVACloud* getZEVAShareInstance(void* context);
/* Releases one reference; the last one leaves any room, stops the engine's
 * threads and frees it. Must not be called from an engine event. */
void destroyZEVAShareInstance(void);
}

#endif /* AV_ZEVA_ENGINE_H */
