/*
 * The demo's camera and cloud recording over the public channel and cloud
 * storage interfaces. A feeder thread pushes the looped clip at real rate;
 * SDK callbacks arrive on the SDK's loop thread and only record results
 * under the lock; the blocking start and stop calls are made from the main
 * thread, never from a callback.
 */
#include "demo_record.h"

#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zr_iot_av_channel.h"
#include "zr_iot_cloud_storage.h"

#define CAMERA_FPS 15
#define CAMERA_WIDTH 640
#define CAMERA_HEIGHT 360
#define AUDIO_RATE 16000
#define AUDIO_BLOCK_MS 20
#define AUDIO_BLOCK_BYTES (AUDIO_RATE / 1000 * AUDIO_BLOCK_MS * 2)
#define MAX_CHANNELS 4
#define SNAPSHOT_EVENT_ID 1

typedef struct {
  size_t offset;
  size_t size;
  bool key;
} access_unit;

static demo_say_fn g_say;
static int g_channels;

/* The camera: the clip in memory, the channels and the feeder thread. */
static uint8_t* g_video;
static access_unit* g_units;
static size_t g_unit_count;
static uint8_t* g_audio;
static size_t g_audio_blocks;
static uint8_t* g_picture; /* read by the SDK from the snapshot call until its result */
static size_t g_picture_size;
static bool g_picture_lent; /* the snapshot was accepted with the picture */
static zr_iot_av_channel_t* g_video_channels[MAX_CHANNELS];
static zr_iot_av_channel_t* g_audio_channel;
static pthread_t g_feeder;
static bool g_feeding;
static atomic_bool g_stop_feeding;

/* Results from the SDK's loop thread. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static bool g_init_answered;
static int g_init_code;
static bool g_event_answered;
static zr_iot_cloud_storage_event_result g_event_result;
static bool g_module_started;
static bool g_recording[MAX_CHANNELS]; /* started by the demo or by a plan change */

static const char* plan_name(int plan) {
  switch (plan) {
    case ZR_CS_PLAN_NONE: return "none";
    case ZR_CS_PLAN_FULLTIME: return "full-time";
    case ZR_CS_PLAN_EVENT: return "event";
    case ZR_CS_PLAN_IMAGE_ONLY: return "pictures only";
    default: return "unknown";
  }
}

/* Reads a whole file; null (and a demo line) when it cannot. */
static uint8_t* read_file(const char* dir, const char* name, size_t* size) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE* f = fopen(path, "rb");
  uint8_t* data = NULL;
  long length = -1;
  if (f && fseek(f, 0, SEEK_END) == 0 && (length = ftell(f)) > 0 && fseek(f, 0, SEEK_SET) == 0) {
    data = malloc((size_t)length);
    if (data && fread(data, 1, (size_t)length, f) != (size_t)length) {
      free(data);
      data = NULL;
    }
  }
  if (f) fclose(f);
  if (!data) {
    g_say("record: cannot read %s", path);
    return NULL;
  }
  *size = (size_t)length;
  return data;
}

/* Splits the H.264 stream at its access unit delimiters (NAL type 9); a unit
 * holding an IDR slice (type 5) is a key frame. False when there is no unit
 * or the clip does not begin with a key frame (a loop must restart cleanly). */
static bool split_units(size_t size) {
  size_t capacity = 0;
  for (size_t i = 0; i + 3 < size; ++i) {
    if (g_video[i] != 0 || g_video[i + 1] != 0 || g_video[i + 2] != 1) continue;
    int type = g_video[i + 3] & 0x1f;
    size_t start = i > 0 && g_video[i - 1] == 0 ? i - 1 : i;
    if (type == 9) {
      if (g_unit_count == capacity) {
        capacity = capacity ? capacity * 2 : 256;
        access_unit* grown = realloc(g_units, capacity * sizeof *g_units);
        if (!grown) return false;
        g_units = grown;
      }
      if (g_unit_count > 0) g_units[g_unit_count - 1].size = start - g_units[g_unit_count - 1].offset;
      g_units[g_unit_count++] = (access_unit){start, 0, false};
    } else if (type == 5 && g_unit_count > 0) {
      g_units[g_unit_count - 1].key = true;
    }
    i += 2;
  }
  if (g_unit_count == 0) return false;
  g_units[g_unit_count - 1].size = size - g_units[g_unit_count - 1].offset;
  return g_units[0].key;
}

static uint64_t monotonic_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000 + (uint64_t)t.tv_nsec / 1000000;
}

/* Pushes every frame and audio block that is due, then sleeps until the next
 * one; timestamps count milliseconds from the start and run on across loops
 * of the clip. A push that fails is reported once per kind. */
static void* feeder_main(void* arg) {
  (void)arg;
  uint64_t start = monotonic_ms();
  uint64_t frames = 0, blocks = 0;
  bool video_failed = false, audio_failed = false;
  while (!atomic_load(&g_stop_feeding)) {
    uint64_t now = monotonic_ms() - start;
    uint64_t video_due = frames * 1000 / CAMERA_FPS;
    uint64_t audio_due = blocks * AUDIO_BLOCK_MS;
    if (video_due <= now) {
      const access_unit* u = &g_units[frames % g_unit_count];
      av_video_frame_t frame = {AV_VIDEO_CODEC_H264, u->key, 0, CAMERA_WIDTH, CAMERA_HEIGHT,
                                g_video + u->offset, (uint32_t)u->size, video_due};
      for (int c = 0; c < g_channels; ++c) {
        int rc = zr_iot_push_video_frame(g_video_channels[c], &frame);
        if (rc != 0 && !video_failed) {
          g_say("record: camera: video push on channel %d -> %d", c, rc);
          video_failed = true;
        }
      }
      ++frames;
      continue;
    }
    if (audio_due <= now) {
      av_audio_frame_t block = {AV_AUDIO_FORMAT_PCM, AUDIO_RATE, 1, AUDIO_BLOCK_MS,
                                g_audio + (blocks % g_audio_blocks) * AUDIO_BLOCK_BYTES, AUDIO_BLOCK_BYTES,
                                audio_due};
      int rc = zr_iot_push_audio_frame(g_audio_channel, &block);
      if (rc != 0 && !audio_failed) {
        g_say("record: camera: audio push -> %d", rc);
        audio_failed = true;
      }
      ++blocks;
      continue;
    }
    uint64_t next = video_due < audio_due ? video_due : audio_due;
    struct timespec pause = {0, (long)(next - now) * 1000000L};
    nanosleep(&pause, NULL);
  }
  g_say("record: camera stopped after %llu frames and %llu audio blocks", (unsigned long long)frames,
        (unsigned long long)blocks);
  return NULL;
}

static bool camera_start(const char* dir) {
  size_t video_size = 0, audio_size = 0;
  g_video = read_file(dir, "video.h264", &video_size);
  g_audio = read_file(dir, "audio.pcm", &audio_size);
  g_picture = read_file(dir, "snapshot.jpg", &g_picture_size);
  if (!g_video || !g_audio || !g_picture) return false;
  if (!split_units(video_size)) {
    g_say("record: %s/video.h264 is not an H.264 stream of delimited access units starting with a key frame", dir);
    return false;
  }
  g_audio_blocks = audio_size / AUDIO_BLOCK_BYTES;
  if (g_audio_blocks == 0) {
    g_say("record: %s/audio.pcm holds less than one 20 ms block", dir);
    return false;
  }
  /* The audio channel comes first: a recording records audio only when the
   * channel exists as it starts. */
  g_audio_channel = zr_iot_create_audio_channel();
  for (int c = 0; c < g_channels; ++c) g_video_channels[c] = zr_iot_create_video_channel(c, 0);
  for (int c = 0; c < g_channels; ++c) {
    if (!g_video_channels[c] || !g_audio_channel) {
      g_say("record: camera: cannot create the channels");
      return false;
    }
  }
  atomic_store(&g_stop_feeding, false);
  g_feeding = pthread_create(&g_feeder, NULL, feeder_main, NULL) == 0;
  if (g_feeding) {
    g_say("record: camera on %d video channel%s (%zu frames, %dx%d at %d/s, looped) and PCM audio", g_channels,
          g_channels == 1 ? "" : "s", g_unit_count, CAMERA_WIDTH, CAMERA_HEIGHT, CAMERA_FPS);
  }
  return g_feeding;
}

static void camera_stop(void) {
  if (g_feeding) {
    atomic_store(&g_stop_feeding, true);
    pthread_join(g_feeder, NULL);
    g_feeding = false;
  }
  for (int c = 0; c < MAX_CHANNELS; ++c) {
    if (g_video_channels[c]) zr_iot_destroy_video_channel(g_video_channels[c]);
    g_video_channels[c] = NULL;
  }
  if (g_audio_channel) zr_iot_destroy_audio_channel(g_audio_channel);
  g_audio_channel = NULL;
  free(g_video);
  free(g_units);
  free(g_audio);
  g_video = g_audio = NULL;
  g_units = NULL;
  g_unit_count = 0;
}

/* ---- cloud storage callbacks (loop thread) ---- */

static void on_init_result(int code, const char* message) {
  g_say("record: cloud storage init result: %d %s", code, message ? message : "");
  pthread_mutex_lock(&g_lock);
  g_init_answered = true;
  g_init_code = code;
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_lock);
}

static void on_event_result(uint8_t channel_id, const zr_iot_cloud_storage_event_result* result) {
  g_say("record: event %u on channel %u result: report %d, picture %d", (unsigned)result->event_id,
        (unsigned)channel_id, result->report_code, result->picture_code);
  pthread_mutex_lock(&g_lock);
  if (result->event_id == SNAPSHOT_EVENT_ID) {
    g_event_answered = true;
    g_event_result = *result;
  }
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_lock);
}

/* A change to full-time starts the recording by itself; the demo notes it so
 * that its stop ends that recording too. */
static int on_plan_changed(uint8_t channel_id, int plan_type) {
  g_say("record: channel %u plan changed to %s%s", (unsigned)channel_id, plan_name(plan_type),
        plan_type == ZR_CS_PLAN_FULLTIME ? "; recording starts" : "");
  pthread_mutex_lock(&g_lock);
  if (channel_id < MAX_CHANNELS) g_recording[channel_id] = plan_type == ZR_CS_PLAN_FULLTIME;
  pthread_mutex_unlock(&g_lock);
  return 0;
}

/* Waits at most ms until *flag (read under the lock) is set. */
static bool wait_flag(const bool* flag, long ms) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&g_lock);
  while (!*flag && pthread_cond_timedwait(&g_changed, &g_lock, &until) != ETIMEDOUT) {
  }
  bool set = *flag;
  pthread_mutex_unlock(&g_lock);
  return set;
}

int demo_record_start(demo_say_fn say, const char* camera_dir, int channels) {
  g_say = say;
  g_channels = channels < 1 ? 1 : channels > MAX_CHANNELS ? MAX_CHANNELS : channels;
  if (!camera_start(camera_dir)) return -1;

  zr_iot_cloud_storage_config config = {on_init_result, on_event_result, on_plan_changed};
  int rc = zr_iot_cloud_storage_init(&config);
  say("record: cloud storage init: %d", rc);
  if (rc != 0) return -1;
  g_module_started = true;
  if (!wait_flag(&g_init_answered, 15000)) {
    say("record: no plans within 15 s");
    return -1;
  }
  if (g_init_code != 0) return -1;

  int result = 0;
  for (int c = 0; c < g_channels; ++c) {
    int plan = zr_iot_cloud_storage_get_plan_type((uint8_t)c);
    say("record: channel %d plan: %s", c, plan_name(plan));
    if (plan != ZR_CS_PLAN_FULLTIME) continue;
    rc = zr_iot_cloud_storage_start_continuous_recording((uint8_t)c);
    say("record: channel %d continuous recording start: %d", c, rc);
    pthread_mutex_lock(&g_lock);
    if (rc == 0) g_recording[c] = true;
    pthread_mutex_unlock(&g_lock);
    if (rc != 0) result = -1;
  }

  /* The picture stays alive until the event's result (or the module's stop). */
  zr_iot_cloud_storage_event snapshot = {SNAPSHOT_EVENT_ID, g_picture, (uint32_t)g_picture_size, 0,
                                         "{\"reason\":\"demo\"}"};
  rc = zr_iot_cloud_storage_report_event_snapshot(0, &snapshot);
  say("record: snapshot event %d on channel 0 with a %zu-byte JPEG: %d", SNAPSHOT_EVENT_ID, g_picture_size, rc);
  g_picture_lent = rc == 0;
  if (rc != 0) {
    pthread_mutex_lock(&g_lock);
    g_event_answered = true;
    g_event_result.report_code = rc;
    pthread_mutex_unlock(&g_lock);
    result = -1;
  }
  return result;
}

int demo_record_stop(void) {
  int result = 0;
  if (g_module_started) {
    for (int c = 0; c < g_channels; ++c) {
      pthread_mutex_lock(&g_lock);
      bool recording = g_recording[c];
      pthread_mutex_unlock(&g_lock);
      if (!recording) continue;
      /* Blocks until the last segment is uploaded and its report answered. */
      int rc = zr_iot_cloud_storage_stop_continuous_recording((uint8_t)c);
      g_say("record: channel %d continuous recording stop (last segment reported): %d", c, rc);
      if (rc != 0) result = -1;
    }
    if (!wait_flag(&g_event_answered, 10000)) g_say("record: the snapshot event has no result after 10 s");
    pthread_mutex_lock(&g_lock);
    if (!g_event_answered || g_event_result.report_code != 0 || g_event_result.picture_code != 0) result = -1;
    pthread_mutex_unlock(&g_lock);
    g_say("record: cloud storage deinit: %d", zr_iot_cloud_storage_deinit());
    g_module_started = false;
  } else {
    result = -1;
  }
  camera_stop();
  /* A snapshot without result may still be uploading its picture, which the
   * module reads until its deinit has cancelled the upload: the picture is
   * then left in place. */
  pthread_mutex_lock(&g_lock);
  bool picture_free = !g_picture_lent || g_event_answered;
  pthread_mutex_unlock(&g_lock);
  if (picture_free) {
    free(g_picture);
    g_picture = NULL;
  }
  return result;
}
