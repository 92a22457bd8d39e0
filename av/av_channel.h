/*
 * AV channel registry: the process-wide table of the application's video and
 * audio channels (the public calls of zr_iot_av_channel.h) and of the channel
 * observers, guarded by one mutex named "av_channel". The SDK entry creates it
 * at zr_iot_init and destroys it at deinit.
 *
 * Observers are called on the thread that pushed the frame or changed the
 * channel, after the registry mutex has been released.
 */
#ifndef AV_AV_CHANNEL_H
#define AV_AV_CHANNEL_H

#include "av/media_stream.h"
#include "zr_iot_av_channel.h"

/* Result of av_channel_init when the registry already exists. */
#define AV_CHANNEL_ERR_ALREADY_INIT (-103)
/* Result of av_channel_init when the registry mutex cannot be created. */
#define AV_CHANNEL_ERR_NO_MEMORY (-113)

/* Number of observer slots. */
#define AV_CHANNEL_MAX_OBSERVERS 4

/* Callbacks of a channel observer; each may be null. Frames are valid during
 * the call only. They run on the pushing, creating or destroying thread; a
 * callback must not wait for a thread that is removing an observer (the
 * removal waits for running callbacks), and on_audio_frame, which runs for
 * encoded frames inside the channel's push, must not push into or destroy
 * the audio channel. */
typedef struct {
  void (*on_video_channel_created)(int channel_id, void* user);
  void (*on_audio_channel_created)(void* user);
  void (*on_video_channel_destroyed)(int channel_id, void* user);
  void (*on_audio_channel_destroyed)(void* user);
  /* Every audio frame pushed by the application, and every frame the audio
   * channel's encoder produces from pushed PCM (format above 1). */
  void (*on_audio_frame)(const av_audio_frame_t* frame, void* user);
  void (*on_video_frame)(const av_video_frame_t* frame, int channel_id, void* user);
} av_channel_observer_t;

/* Creates the registry: 0, -103 already initialised, -113 no mutex. Called by
 * zr_iot_init on the application's thread. */
int av_channel_init(void);
/* Destroys every channel, clears the observers and frees the registry.
 * Nothing happens when it does not exist. Called by the deinit task. */
void av_channel_uninit(void);

/* Registers a copy of observer with user: the slot index 0..3, or -1 (null
 * observer, no registry, all four slots in use). Any thread. */
int av_channel_add_observer(const av_channel_observer_t* observer, void* user);
/* Frees slot index (out of range or free slots are ignored). When it returns,
 * no call into that observer is running any more, except one on the calling
 * thread itself (removing from inside a callback is allowed). Any thread. */
void av_channel_remove_observer(int index);

/* The stream of video channel channel_id, or of the audio channel, with one
 * extra reference the caller drops with media_stream_unref; null when there
 * is no such channel. Any thread. */
media_stream_t* av_channel_acquire_video_stream(int channel_id);
media_stream_t* av_channel_acquire_audio_stream(void);

#endif /* AV_AV_CHANNEL_H */
