/*
 * Turns one channel's encoded frames into fMP4 fragments by driving a cs_fmp4_writer that exists
 * only between start and stop. The first video key frame adds the video track, with a decoder
 * configuration record built from that frame's parameter sets. In mode 3 the first audio frame
 * adds the AAC track. Whichever append completes the track set writes the initialisation segment
 * into the packer's fixed buffer and passes it to the owner's callback. Each taken frame then
 * becomes one sample written into the shared output buffer, which grows on demand and is handed
 * back to the caller until the next call.
 */
#include "cloud_storage/cs_fmp4_packer.h"

#include <string.h>

#include "cloud_storage/cs_fmp4_nal.h"
#include "cloud_storage/cs_fmp4_writer.h"
#include "core/iot_logger.h"
#include "zr_hal.h"

namespace {

const char kSrc[] = "cs_fmp4_packer";

constexpr size_t kInitialOutputCapacity = 65536;
/* Above this capacity the buffer jumps straight to the 512 KiB limit. */
constexpr size_t kOutputJumpThreshold = 262144;
/* Scratch for a decoder configuration record. */
constexpr size_t kConfigScratchSize = 4096;

}  // namespace

struct cs_fmp4_packer {
  uint8_t channel_id;
  int mode;
  cs_fmp4_init_segment_cb on_init_segment;
  void* user;

  cs_fmp4_writer* writer; /* null while inactive */
  int video_track;        /* -1 = not added yet */
  int audio_track;

  // Owned and reused for every fragment; the pointer hand_out returns stays valid only until the
  // next write_sample, which resets out_length and may reallocate it.
  uint8_t* out; /* output buffer: the fragment of the last append */
  size_t out_capacity;
  size_t out_length;

  uint8_t init_segment[CS_FMP4_PACKER_INIT_SEGMENT_MAX];
  size_t init_segment_length; /* 0 = not made yet in this start */
  uint8_t aac_config[2];

  bool active;
  bool started; /* the first video key frame has been taken */
};

namespace {

/* Makes room for `need` bytes, doubling the capacity (and jumping to the
 * limit once above 256 KiB). False beyond 512 KiB or out of memory. */
bool reserve_output(cs_fmp4_packer* p, size_t need) {
  // Rejecting oversize needs first keeps the loop below bounded by the limit.
  if (need > CS_FMP4_PACKER_MAX_FRAGMENT) return false;
  if (need <= p->out_capacity) return true;
  size_t capacity = p->out_capacity;
  // Example from 65536 with need 300000: 131072, 262144, then 524288, because 262144 is not above
  // the threshold and simply doubles.
  while (capacity < need) {
    capacity = capacity > kOutputJumpThreshold ? CS_FMP4_PACKER_MAX_FRAGMENT : capacity * 2;
  }
  void* grown = HAL_Realloc(p->out, capacity);
  if (grown == nullptr) return false;
  p->out = static_cast<uint8_t*>(grown);
  p->out_capacity = capacity;
  return true;
}

/* Writes one sample into the output buffer, growing it once if needed. */
int write_sample(cs_fmp4_packer* p, int track, const uint8_t* data, size_t size, uint64_t ts, bool sync) {
  // Cleared first so a failed write leaves nothing for hand_out to return.
  p->out_length = 0;
  size_t need = 0;
  // need comes back as the fragment size; on CS_FMP4_ERR_SPACE it is used to grow the buffer once,
  // then the same sample is written again.
  int ret = cs_fmp4_writer_write_sample(p->writer, track, data, size, ts, sync, p->out, p->out_capacity, &need);
  if (ret == CS_FMP4_ERR_SPACE) {
    if (!reserve_output(p, need)) return ret;
    ret = cs_fmp4_writer_write_sample(p->writer, track, data, size, ts, sync, p->out, p->out_capacity, &need);
  }
  if (ret == CS_FMP4_OK) p->out_length = need;
  return ret;
}

/* The checks both appends start with; clears the out arguments first. */
template <typename Frame>
int check_append(const cs_fmp4_packer* p, const Frame* f, const uint8_t** fragment, uint32_t* fragment_size) {
  // Cleared before any check so every early return, including WAIT_KEY_FRAME, leaves the caller's
  // out arguments at null and 0.
  if (fragment) *fragment = nullptr;
  if (fragment_size) *fragment_size = 0;
  if (p == nullptr || f == nullptr || f->data == nullptr || f->size == 0) return CS_FMP4_PACKER_ERR_INVALID;
  return p->active ? 0 : CS_FMP4_PACKER_ERR_INACTIVE;
}

void hand_out(const cs_fmp4_packer* p, const uint8_t** fragment, uint32_t* fragment_size) {
  // With no fragment written, the out arguments keep the null and 0 that check_append set.
  if (p->out_length == 0) return;
  if (fragment) *fragment = p->out;
  if (fragment_size) *fragment_size = static_cast<uint32_t>(p->out_length);
}

/* Makes the initialisation segment once per start, when the video track and,
 * in mode 3, the audio track exist, and hands it to the owner. */
int _generate_init_mp4(cs_fmp4_packer* p) {
  // Runs at most once per start; returning 0 while tracks are missing lets a later append, video
  // or audio, complete the set and produce the segment.
  if (p->init_segment_length != 0 || p->video_track < 0) return 0;
  if (p->mode != CS_FMP4_MODE_VIDEO && p->audio_track < 0) return 0;
  size_t need = 0;
  // Written straight into the fixed 4 KiB member buffer; a larger segment fails here instead of
  // growing anything.
  int ret = cs_fmp4_writer_write_init_segment(p->writer, p->init_segment, sizeof(p->init_segment), &need);
  if (ret != CS_FMP4_OK) {
    IOT_LOGE(kSrc, "failed|ret:%d|need:%u|have:%zu", ret, static_cast<unsigned>(need), sizeof(p->init_segment));
    return -1;
  }
  // Set before the callback, so a later append in this start skips regeneration.
  p->init_segment_length = need;
  p->on_init_segment(p->channel_id, p->init_segment, static_cast<uint32_t>(need), p->user);
  return 0;
}

int _add_video_track(cs_fmp4_packer* p, const cs_fmp4_video_frame* f) {
  uint8_t object_type;
  // Both record builders share this signature, so the codec only selects which one fills the
  // scratch.
  int (*build)(const uint8_t*, size_t, uint8_t*, size_t, size_t*);
  if (f->codec == CS_FMP4_CODEC_H264) {
    object_type = CS_FMP4_OTI_H264;
    build = cs_build_avcc;
  } else if (f->codec == CS_FMP4_CODEC_H265) {
    object_type = CS_FMP4_OTI_H265;
    build = cs_build_hvcc;
  } else {
    IOT_LOGE(kSrc, "unsupported codec:%d", f->codec);
    return -1;
  }
  // The record is built in heap scratch and freed on every path once the builder has run, whether
  // the writer accepted the track or not.
  auto* scratch = static_cast<uint8_t*>(HAL_Malloc(kConfigScratchSize));
  if (scratch == nullptr) {
    IOT_LOGE(kSrc, "avio_buf_init failed");
    return -1;
  }
  size_t config_size = 0;
  int ret = build(f->data, f->size, scratch, kConfigScratchSize, &config_size);
  if (ret != CS_NAL_OK) {
    HAL_Free(scratch);
    IOT_LOGE(kSrc, "parse NALU failed|ret:%d", ret);
    return -1;
  }
  /* Sample entries hold 16-bit dimensions. */
  ret = f->width > 0xffff || f->height > 0xffff
            ? CS_FMP4_ERR_INVALID
            : cs_fmp4_writer_add_video_track(p->writer, object_type, static_cast<uint16_t>(f->width),
                                             static_cast<uint16_t>(f->height), scratch, config_size);
  HAL_Free(scratch);
  if (ret < 0) {
    IOT_LOGE(kSrc, "failed|ret:%d", ret);
    return -1;
  }
  // The writer's non-negative return is the track index later passed to write_sample.
  p->video_track = ret;
  IOT_LOGI(kSrc, "success|channel_id:%u|codec:%d|%ux%u", p->channel_id, f->codec, f->width, f->height);
  return 0;
}

int _add_audio_track(cs_fmp4_packer* p, const cs_fmp4_audio_frame* f) {
  if (f->codec != CS_FMP4_CODEC_AAC) {
    IOT_LOGE(kSrc, "unsupported audio codec|codec:%d, only AAC is supported", f->codec);
    return CS_FMP4_PACKER_ERR_INVALID;
  }
  // Fills aac_config, which the writer receives as the track's decoder-specific info; an unlisted
  // rate rejects the frame before any track is added.
  if (cs_fmp4_aac_config(f->sample_rate, f->channels, p->aac_config) != 0) {
    IOT_LOGE(kSrc, "unsupported sample rate|sr:%u", f->sample_rate);
    return CS_FMP4_PACKER_ERR_INVALID;
  }
  // Any count other than 2 is declared mono, matching the channel_config that cs_fmp4_aac_config
  // encodes.
  uint16_t channels = f->channels == 2 ? 2 : 1;
  int ret = cs_fmp4_writer_add_audio_track(p->writer, CS_FMP4_OTI_AAC, channels, 16, f->sample_rate, p->aac_config,
                                           sizeof(p->aac_config));
  if (ret < 0) {
    IOT_LOGE(kSrc, "failed|ret:%d|codec:%d|sr:%d|ch:%d", ret, f->codec, static_cast<int>(f->sample_rate),
             static_cast<int>(f->channels));
    return CS_FMP4_PACKER_ERR_FAILED;
  }
  p->audio_track = ret;
  IOT_LOGI(kSrc, "success|channel_id:%u|codec:%d|sr:%d|channels:%d", p->channel_id, f->codec,
           static_cast<int>(f->sample_rate), static_cast<int>(f->channels));
  return 0;
}

}  // namespace

int cs_fmp4_aac_config(uint32_t sample_rate, uint32_t channels, uint8_t out[2]) {
  // The position in this table is the 4-bit sampling-frequency index of the AudioSpecificConfig.
  static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
  uint32_t index = 0;
  while (index < sizeof(kRates) / sizeof(kRates[0]) && kRates[index] != sample_rate) ++index;
  if (index == sizeof(kRates) / sizeof(kRates[0])) return -1;
  uint32_t channel_config = channels == 2 ? 2 : 1;
  // Five bits of object type 2, then the index split across the bytes, then channel_config.
  // Example: 48000 Hz stereo gives index 3, out[0] = 0x11, out[1] = 0x80 | 0x10 = 0x90. 44100 Hz
  // mono gives index 4, out[0] = 0x12, out[1] = 0x08.
  out[0] = static_cast<uint8_t>(0x10 | (index >> 1));
  out[1] = static_cast<uint8_t>(((index & 1) << 7) | (channel_config << 3));
  return 0;
}

cs_fmp4_packer* cs_fmp4_packer_create(const cs_fmp4_packer_config* config) {
  if (config == nullptr || config->on_init_segment == nullptr) {
    IOT_LOGE(kSrc, "invalid config");
    return nullptr;
  }
  auto* p = static_cast<cs_fmp4_packer*>(HAL_Malloc(sizeof(cs_fmp4_packer)));
  // Both allocations are made before the check so one failure path releases whichever succeeded.
  uint8_t* out = static_cast<uint8_t*>(HAL_Malloc(kInitialOutputCapacity));
  if (p == nullptr || out == nullptr) {
    HAL_Free(p);
    HAL_Free(out);
    IOT_LOGE(kSrc, "oom|channel_id:%u", config->channel_id);
    return nullptr;
  }
  p->channel_id = config->channel_id;
  p->mode = config->mode;
  p->on_init_segment = config->on_init_segment;
  p->user = config->user;
  // -1 marks a track not yet added; the append paths and _generate_init_mp4 test for it.
  p->video_track = -1;
  p->audio_track = -1;
  p->out = out;
  p->out_capacity = kInitialOutputCapacity;
  IOT_LOGI(kSrc, "create|channel_id:%u", p->channel_id);
  return p;
}

void cs_fmp4_packer_destroy(cs_fmp4_packer* packer) {
  if (packer == nullptr) return;
  // Stopping first destroys the writer before the packer memory holding its pointer is freed.
  cs_fmp4_packer_stop(packer);
  HAL_Free(packer->out);
  HAL_Free(packer);
}

int cs_fmp4_packer_start(cs_fmp4_packer* packer) {
  if (packer == nullptr) return CS_FMP4_PACKER_ERR_INVALID;
  if (packer->active) {
    IOT_LOGW(kSrc, "packer already active|channel_id:%u", packer->channel_id);
    return CS_FMP4_PACKER_ERR_FAILED;
  }
  packer->out_length = 0;
  packer->writer = cs_fmp4_writer_create();
  if (packer->writer == nullptr) {
    IOT_LOGE(kSrc, "create writer failed|channel_id:%u", packer->channel_id);
    return CS_FMP4_PACKER_ERR_FAILED;
  }
  packer->active = true;
  IOT_LOGI(kSrc, "start|channel_id:%u", packer->channel_id);
  return CS_FMP4_PACKER_OK;
}

int cs_fmp4_packer_stop(cs_fmp4_packer* packer) {
  if (packer == nullptr) return CS_FMP4_PACKER_ERR_INVALID;
  if (!packer->active) return CS_FMP4_PACKER_OK;
  /* Every fragment was handed out when its frame came in: nothing pending. */
  cs_fmp4_writer_destroy(packer->writer);
  packer->writer = nullptr;
  packer->video_track = -1;
  packer->audio_track = -1;
  packer->out_length = 0;
  // Clearing started makes the next start refuse frames until a new video key frame arrives.
  packer->started = false;
  // A zero length lets _generate_init_mp4 build and deliver a fresh segment for the next start.
  packer->init_segment_length = 0;
  packer->active = false;
  IOT_LOGI(kSrc, "stop|channel_id:%u", packer->channel_id);
  return CS_FMP4_PACKER_OK;
}

bool cs_fmp4_packer_is_active(const cs_fmp4_packer* packer) { return packer != nullptr && packer->active; }

int cs_fmp4_packer_append_video_frame(cs_fmp4_packer* packer, const cs_fmp4_video_frame* frame,
                                      const uint8_t** fragment, uint32_t* fragment_size) {
  int checked = check_append(packer, frame, fragment, fragment_size);
  if (checked != 0) return checked;
  // Before the first key frame, non-key frames are refused. The key frame adds the video track if
  // it is missing, then tries the initialisation segment, which in mode 3 may still wait for
  // audio.
  if (!packer->started) {
    if (frame->key_frame != 1) return CS_FMP4_PACKER_WAIT_KEY_FRAME;
    if (packer->video_track < 0 && _add_video_track(packer, frame) != 0) return CS_FMP4_PACKER_ERR_FAILED;
    packer->started = true;
    if (_generate_init_mp4(packer) != 0) return CS_FMP4_PACKER_ERR_FAILED;
  }
  // Only key_frame == 1 marks a sync sample; any other value is written as a non-sync sample.
  int ret = write_sample(packer, packer->video_track, frame->data, frame->size, frame->timestamp_ms,
                         frame->key_frame == 1);
  if (ret != CS_FMP4_OK) {
    IOT_LOGE(kSrc, "video write failed|ret:%d|pts:%llu", ret, static_cast<unsigned long long>(frame->timestamp_ms));
    return CS_FMP4_PACKER_ERR_FAILED;
  }
  hand_out(packer, fragment, fragment_size);
  return CS_FMP4_PACKER_OK;
}

int cs_fmp4_packer_append_audio_frame(cs_fmp4_packer* packer, const cs_fmp4_audio_frame* frame,
                                      const uint8_t** fragment, uint32_t* fragment_size) {
  int checked = check_append(packer, frame, fragment, fragment_size);
  if (checked != 0) return checked;
  // The audio track is set up even before the first video key frame, so in mode 3 the
  // initialisation segment can come from this call once video exists.
  if (packer->audio_track < 0) {
    if (packer->mode == CS_FMP4_MODE_VIDEO) return CS_FMP4_PACKER_ERR_NO_AUDIO;
    int ret = _add_audio_track(packer, frame);
    if (ret != 0) return ret;
    if (_generate_init_mp4(packer) != 0) return CS_FMP4_PACKER_ERR_FAILED;
  }
  // Audio reaching here before the first key frame has set up its track but is itself dropped.
  if (!packer->started) return CS_FMP4_PACKER_WAIT_KEY_FRAME;
  int ret = write_sample(packer, packer->audio_track, frame->data, frame->size, frame->timestamp_ms, false);
  if (ret != CS_FMP4_OK) {
    IOT_LOGE(kSrc, "audio write failed|ret:%d|pts:%llu", ret, static_cast<unsigned long long>(frame->timestamp_ms));
    return CS_FMP4_PACKER_ERR_FAILED;
  }
  hand_out(packer, fragment, fragment_size);
  return CS_FMP4_PACKER_OK;
}
