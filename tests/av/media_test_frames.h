// Frames for the media tests: video and audio frames whose payload is a
// pattern derived from a number, so that a reader can tell exactly which
// frame it got and whether every byte is right.
#ifndef TESTS_AV_MEDIA_TEST_FRAMES_H
#define TESTS_AV_MEDIA_TEST_FRAMES_H

#include <cstdint>
#include <vector>

#include "av/media_stream.h"

namespace zr_test {

// size bytes of the pattern of frame n.
inline std::vector<uint8_t> Pattern(uint64_t n, size_t size) {
  std::vector<uint8_t> v(size);
  uint64_t x = n * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v[i] = static_cast<uint8_t>(x);
  }
  return v;
}

inline int PushVideo(media_stream_t* s, uint64_t ts, bool key, const std::vector<uint8_t>& payload) {
  av_video_frame_t f{};
  f.codec = AV_VIDEO_CODEC_H264;
  f.is_key_frame = key ? 1 : 0;
  f.app_word = static_cast<uint32_t>(ts);
  f.width = 1920;
  f.height = 1080;
  f.data = payload.data();
  f.size = static_cast<uint32_t>(payload.size());
  f.timestamp = ts;
  return media_stream_push_video(s, &f);
}

inline int PushAudio(media_stream_t* s, uint64_t ts, const std::vector<uint8_t>& payload) {
  av_audio_frame_t f{};
  f.format = AV_AUDIO_FORMAT_AAC;
  f.sample_rate = 16000;
  f.channels = 1;
  f.duration = 64;
  f.data = payload.data();
  f.size = static_cast<uint32_t>(payload.size());
  f.timestamp = ts;
  return media_stream_push_audio(s, &f);
}

}  // namespace zr_test

#endif /* TESTS_AV_MEDIA_TEST_FRAMES_H */
