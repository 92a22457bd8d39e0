#include "av/media_reader.h"

#include <initializer_list>
#include <new>

#include "av/media_buffer.h"
#include "zr_hal.h"

namespace {

/* The reader's position in one of its streams. */
struct lane {
  media_stream_t* stream = nullptr;
  media_buffer_t* buffer = nullptr;
  uint32_t index = 0; /* next frame to report */
  int slot = -1;
};

}  // namespace

struct media_reader_s {
  lane video;
  lane audio;
  bool av = false;
  bool waiting_key = false;
  bool discontinuity = false;
};

namespace {

bool behind(const lane& l) {
  return static_cast<int32_t>(l.index - media_buffer_oldest_index(l.buffer)) < 0;
}

/* Timestamp of the newest frame of a lane, or 0 when it has none. */
uint64_t newest_timestamp(const lane& l) {
  uint32_t w = media_buffer_write_index(l.buffer);
  media_node_t n;
  return media_buffer_read_node(l.buffer, w - 1, w, &n) ? n.timestamp : 0;
}

/* Newest key frame of the video lane with a timestamp not above limit. */
bool find_key_backwards(const lane& l, uint64_t limit, uint32_t* found) {
  // Oldest first: the write index read after it is never behind it.
  uint32_t oldest = media_buffer_oldest_index(l.buffer);
  uint32_t w = media_buffer_write_index(l.buffer);
  media_node_t n;
  for (uint32_t i = w; i != oldest;) {
    --i;
    if (!media_buffer_read_node(l.buffer, i, w, &n)) return false;  // this and older ones retired
    if (n.key_or_format && n.timestamp <= limit) {
      *found = i;
      return true;
    }
  }
  return false;
}

/* First key frame at or after from. */
bool find_key_forwards(const lane& l, uint32_t from, uint32_t* found) {
  uint32_t oldest = media_buffer_oldest_index(l.buffer);
  uint32_t w = media_buffer_write_index(l.buffer);
  if (static_cast<int32_t>(from - oldest) < 0) from = oldest;
  media_node_t n;
  for (uint32_t i = from; i != w; ++i) {
    if (!media_buffer_read_node(l.buffer, i, w, &n)) continue;  // retired: later ones may not be
    if (n.key_or_format) {
      *found = i;
      return true;
    }
  }
  return false;
}

/* Moves the audio lane to its first frame not older than timestamp (the write
 * index when there is none). */
void sync_audio_to(lane& a, uint64_t timestamp) {
  uint32_t oldest = media_buffer_oldest_index(a.buffer);
  uint32_t w = media_buffer_write_index(a.buffer);
  media_node_t n;
  for (uint32_t i = oldest; i != w; ++i) {
    if (media_buffer_read_node(a.buffer, i, w, &n) && n.timestamp >= timestamp) {
      a.index = i;
      return;
    }
  }
  a.index = w;
}

/* Timestamp of the video position, for aligning audio with it: the frame at
 * the position, or the newest frame while the reader waits at the end. */
uint64_t video_position_timestamp(const media_reader_s* r) {
  uint32_t w = media_buffer_write_index(r->video.buffer);
  media_node_t n;
  if (media_buffer_read_node(r->video.buffer, r->video.index, w, &n)) return n.timestamp;
  return newest_timestamp(r->video);
}

/* Places the video lane on the newest key frame not newer than limit, or at
 * the end waiting for one; an A/V reader's audio follows. True when placed. */
bool place_video(media_reader_s* r, uint64_t limit) {
  uint32_t key;
  bool found = find_key_backwards(r->video, limit, &key);
  r->video.index = found ? key : media_buffer_write_index(r->video.buffer);
  r->waiting_key = !found;
  if (r->av) sync_audio_to(r->audio, video_position_timestamp(r));
  return found;
}

bool open_lane(lane& l, media_stream_t* s) {
  l.slot = media_stream_register_reader(s);
  if (l.slot < 0) return false;
  l.stream = media_stream_ref(s);
  l.buffer = media_stream_buffer(s);
  l.index = media_buffer_write_index(l.buffer);
  return true;
}

void close_lane(lane& l) {
  if (!l.stream) return;
  media_stream_unregister_reader(l.stream, l.slot);
  media_stream_unref(l.stream);
  l = lane{};
}

media_reader_t* open_reader(media_stream_t* video, media_stream_t* audio) {
  void* mem = HAL_Malloc(sizeof(media_reader_s));
  if (!mem) return nullptr;
  auto* r = new (mem) media_reader_s();
  r->av = video && audio;
  if ((video && !open_lane(r->video, video)) || (audio && !open_lane(r->audio, audio))) {
    media_reader_close(r);
    return nullptr;
  }
  if (video) place_video(r, UINT64_MAX);
  return r;
}

bool any_closed(const media_reader_s* r) {
  return (r->video.stream && media_stream_is_closed(r->video.stream)) ||
         (r->audio.stream && media_stream_is_closed(r->audio.stream));
}

/* Step 2 of reading: a lane that fell behind the ring skips ahead. Returns
 * false when the video lane found no key frame to restart from. */
bool catch_up(media_reader_s* r) {
  if (r->video.stream && behind(r->video)) {
    r->discontinuity = true;
    uint32_t key;
    bool found = find_key_forwards(r->video, media_buffer_oldest_index(r->video.buffer), &key);
    r->video.index = found ? key : media_buffer_write_index(r->video.buffer);
    r->waiting_key = !found;
    if (r->av) sync_audio_to(r->audio, video_position_timestamp(r));
    if (!found) return false;
  }
  if (r->audio.stream && behind(r->audio)) {
    r->discontinuity = true;
    r->audio.index = media_buffer_oldest_index(r->audio.buffer);
  }
  return true;
}

/* Step 3: a reader waiting for a key frame moves over other frames until it
 * reaches one. True once it has. */
bool reach_key_frame(media_reader_s* r) {
  if (!r->waiting_key) return true;
  uint32_t key;
  if (!find_key_forwards(r->video, r->video.index, &key)) {
    r->video.index = media_buffer_write_index(r->video.buffer);
    return false;
  }
  r->video.index = key;
  r->waiting_key = false;
  if (r->av) sync_audio_to(r->audio, video_position_timestamp(r));
  return true;
}

int next_frame(media_reader_s* r, media_frame_info_t* info) {
  if (!catch_up(r) || !reach_key_frame(r)) return MEDIA_READER_WAIT_KEY_FRAME;

  media_node_t v{}, a{};
  bool has_v = false, has_a = false;
  if (r->video.stream) {
    uint32_t w = media_buffer_write_index(r->video.buffer);
    has_v = r->video.index != w && media_buffer_read_node(r->video.buffer, r->video.index, w, &v);
  }
  if (r->audio.stream) {
    uint32_t w = media_buffer_write_index(r->audio.buffer);
    has_a = r->audio.index != w && media_buffer_read_node(r->audio.buffer, r->audio.index, w, &a);
  }
  if (!has_v && !has_a) {
    // Nothing new, or the frame was retired between the checks above.
    return (r->video.stream && behind(r->video)) || (r->audio.stream && behind(r->audio))
               ? -1
               : MEDIA_READER_NO_FRAME;
  }
  bool take_video = has_v && (!has_a || v.timestamp < a.timestamp ||
                              (v.timestamp == a.timestamp && v.sequence < a.sequence));
  const media_node_t& n = take_video ? v : a;
  uint64_t newest = newest_timestamp(take_video ? r->video : r->audio);

  *info = media_frame_info_t{};
  info->kind = n.kind;
  info->timestamp = n.timestamp;
  info->size = n.size;
  info->is_key_frame = n.key_or_format;
  info->codec = n.word1;
  info->width = n.word2;
  info->height = n.word3;
  info->app_word = n.word4;
  info->discontinuity = r->discontinuity ? 1 : 0;
  info->lag = newest > n.timestamp ? newest - n.timestamp : 0;
  info->sequence = n.sequence;
  r->discontinuity = false;
  return MEDIA_READER_OK;
}

lane* lane_of(media_reader_s* r, const media_frame_info_t* info) {
  lane* l = media_kind_is_video(info->kind) ? &r->video : &r->audio;
  return l->stream ? l : nullptr;
}

/* The node at the lane's position still carries the info's frame. */
bool still_there(const lane& l, const media_frame_info_t* info) {
  uint32_t w = media_buffer_write_index(l.buffer);
  media_node_t n;
  return media_buffer_read_node(l.buffer, l.index, w, &n) && n.sequence == info->sequence;
}

}  // namespace

media_reader_t* media_reader_open(media_stream_t* stream) {
  if (!stream) return nullptr;
  int kind = media_stream_params(stream)->kind;
  if (media_kind_is_video(kind)) return open_reader(stream, nullptr);
  if (kind == MEDIA_KIND_AUDIO) return open_reader(nullptr, stream);
  return nullptr;
}

media_reader_t* media_reader_open_av(media_stream_t* video, media_stream_t* audio) {
  if (!video || !audio || !media_kind_is_video(media_stream_params(video)->kind) ||
      media_stream_params(audio)->kind != MEDIA_KIND_AUDIO) {
    return nullptr;
  }
  return open_reader(video, audio);
}

void media_reader_close(media_reader_t* r) {
  if (!r) return;
  close_lane(r->video);
  close_lane(r->audio);
  r->~media_reader_s();
  HAL_Free(r);
}

int media_reader_set_callback(media_reader_t* r, media_reader_notify_fn fn, void* user) {
  if (!r) return MEDIA_READER_INVALID;
  for (lane* l : {&r->video, &r->audio}) {
    if (l->stream) media_stream_set_reader_notify(l->stream, l->slot, fn, user);
  }
  return MEDIA_READER_OK;
}

int media_reader_seek_to_recent_idr(media_reader_t* r, uint64_t offset_ms) {
  if (!r) return MEDIA_READER_INVALID;
  if (!r->video.stream) return MEDIA_READER_NO_VIDEO;
  if (any_closed(r)) return MEDIA_READER_CLOSED;
  uint64_t newest = newest_timestamp(r->video);
  uint64_t target = offset_ms > newest ? 0 : newest - offset_ms;
  return place_video(r, target) ? MEDIA_READER_OK : MEDIA_READER_WAIT_KEY_FRAME;
}

int media_reader_get_frame_info(media_reader_t* r, media_frame_info_t* info) {
  if (!r || !info) return MEDIA_READER_INVALID;
  if (any_closed(r)) return MEDIA_READER_CLOSED;
  // A frame retired by the producer while it was being read: report what
  // follows with the discontinuity flag, once.
  int rc = next_frame(r, info);
  if (rc >= 0) return rc;
  rc = next_frame(r, info);
  return rc >= 0 ? rc : MEDIA_READER_NO_FRAME;
}

int media_reader_copy_frame_payload(media_reader_t* r, const media_frame_info_t* info,
                                    uint8_t* buffer, uint32_t size) {
  lane* l = r && info ? lane_of(r, info) : nullptr;
  if (!l || (!buffer && info->size != 0)) return MEDIA_READER_INVALID;
  if (!still_there(*l, info)) return MEDIA_READER_OVERWRITTEN;
  if (size < info->size) return MEDIA_READER_BUFFER_SMALL;
  if (!media_buffer_copy_payload(l->buffer, l->index, info->sequence, buffer)) {
    return MEDIA_READER_OVERWRITTEN;
  }
  ++l->index;
  return MEDIA_READER_OK;
}

int media_reader_drop_frame(media_reader_t* r, const media_frame_info_t* info) {
  lane* l = r && info ? lane_of(r, info) : nullptr;
  if (!l) return MEDIA_READER_INVALID;
  if (!still_there(*l, info)) return MEDIA_READER_OVERWRITTEN;
  ++l->index;
  return MEDIA_READER_OK;
}
