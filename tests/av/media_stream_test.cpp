// Streams: push results, reader slots and notifications, references; and the
// ADTS header stripping.
#include "av/media_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "av/media_test_frames.h"

namespace {

using zr_test::Pattern;
using zr_test::PushAudio;
using zr_test::PushVideo;

TEST(MediaStreamTest, PushResults) {
  media_stream_params_t vp{MEDIA_KIND_VIDEO_MAIN, 64, 25, 1, 1000};
  media_stream_t* video = media_stream_alloc(&vp);
  media_stream_params_t ap{MEDIA_KIND_AUDIO, 64, 50, 1, 0};
  media_stream_t* audio = media_stream_alloc(&ap);
  ASSERT_NE(nullptr, video);
  ASSERT_NE(nullptr, audio);
  EXPECT_EQ(nullptr, media_stream_alloc(nullptr));
  EXPECT_EQ(1000u, media_stream_params(video)->max_frame_size);
  EXPECT_EQ(64000u / 8 / 50 * 20, media_stream_params(audio)->max_frame_size);  // automatic

  EXPECT_EQ(0, PushVideo(video, 0, true, Pattern(0, 1000)));
  EXPECT_EQ(MEDIA_STREAM_ERR_TOO_LARGE, PushVideo(video, 1, false, Pattern(1, 1001)));
  EXPECT_EQ(MEDIA_STREAM_ERR_INVALID, PushVideo(audio, 1, false, Pattern(1, 10)));  // wrong kind
  EXPECT_EQ(MEDIA_STREAM_ERR_INVALID, PushAudio(video, 1, Pattern(1, 10)));
  EXPECT_EQ(MEDIA_STREAM_ERR_INVALID, media_stream_push_video(video, nullptr));
  EXPECT_EQ(MEDIA_STREAM_ERR_INVALID, media_stream_push_audio(nullptr, nullptr));

  // Closing keeps the memory while references remain; pushes then fail.
  media_stream_ref(video);
  media_stream_free(video);
  EXPECT_EQ(1, media_stream_is_closed(video));
  EXPECT_EQ(MEDIA_STREAM_ERR_CLOSED, PushVideo(video, 2, true, Pattern(2, 10)));
  media_stream_unref(video);
  media_stream_unref(audio);
  media_stream_unref(nullptr);
  EXPECT_EQ(nullptr, media_stream_ref(nullptr));
}

TEST(MediaStreamTest, EightReaderSlotsAndTheirNotifications) {
  media_stream_params_t ap{MEDIA_KIND_AUDIO, 64, 50, 1, 0};
  media_stream_t* s = media_stream_alloc(&ap);
  int calls[MEDIA_STREAM_MAX_READERS] = {};
  int slots[MEDIA_STREAM_MAX_READERS];
  for (int i = 0; i < MEDIA_STREAM_MAX_READERS; ++i) {
    slots[i] = media_stream_register_reader(s);
    ASSERT_EQ(i, slots[i]);
    media_stream_set_reader_notify(s, slots[i], [](void* user) { ++*static_cast<int*>(user); }, &calls[i]);
  }
  EXPECT_EQ(-1, media_stream_register_reader(s));
  ASSERT_EQ(0, PushAudio(s, 0, Pattern(0, 10)));
  media_stream_unregister_reader(s, slots[3]);
  media_stream_set_reader_notify(s, slots[5], nullptr, nullptr);
  ASSERT_EQ(0, PushAudio(s, 20, Pattern(1, 10)));
  EXPECT_EQ(3, media_stream_register_reader(s));  // the freed slot comes back, without notification
  ASSERT_EQ(0, PushAudio(s, 40, Pattern(2, 10)));
  EXPECT_EQ((std::vector<int>{3, 3, 3, 1, 3, 1, 3, 3}), std::vector<int>(calls, calls + 8));
  media_stream_unref(s);
}

TEST(MediaStreamTest, StripsWholeAdtsFramesOnly) {
  // Header fields: byte1 low bit = protection absent (7-byte header, else 9).
  auto adts = [](uint8_t byte1, uint32_t frame_length, size_t buffer_size) {
    std::vector<uint8_t> v(buffer_size, 0x11);
    if (buffer_size > 6) {
      v[0] = 0xFF;
      v[1] = byte1;
      v[3] = static_cast<uint8_t>((frame_length >> 11) & 3);
      v[4] = static_cast<uint8_t>(frame_length >> 3);
      v[5] = static_cast<uint8_t>((frame_length & 7) << 5);
    }
    return v;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    int stripped;
    uint32_t offset, size;
  } cases[] = {
      {adts(0xF1, 300, 300), 1, 7, 293},
      {adts(0xF1, 300, 400), 1, 7, 293},   // trailing bytes after the frame are not part of it
      {adts(0xF0, 300, 300), 1, 9, 291},   // with CRC
      {adts(0xF1, 300, 299), 0, 0, 299},   // the buffer does not hold the whole frame
      {adts(0xF1, 7, 20), 0, 0, 20},       // header no shorter than the frame
      {adts(0xE1, 300, 300), 0, 0, 300},   // no sync word
      {std::vector<uint8_t>(300, 0x21), 0, 0, 300},
      {std::vector<uint8_t>{0xFF, 0xF1, 0, 0, 0, 0}, 0, 0, 6},  // too short for a header
  };
  for (const Case& c : cases) {
    const uint8_t* data = c.bytes.data();
    uint32_t size = static_cast<uint32_t>(c.bytes.size());
    EXPECT_EQ(c.stripped, strip_audio_aac_adts_header(&data, &size));
    EXPECT_EQ(c.bytes.data() + c.offset, data);
    EXPECT_EQ(c.size, size);
  }
  EXPECT_EQ(0, strip_audio_aac_adts_header(nullptr, nullptr));
}

}  // namespace
