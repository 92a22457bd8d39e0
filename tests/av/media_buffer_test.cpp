// The single-producer ring: its sizing, which frames a write retires, and
// payloads that wrap around the end of the byte ring.
#include "av/media_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "av/media_test_frames.h"

namespace {

// Frees the buffer when a test returns early on a failed ASSERT.
struct BufferDeleter {
  void operator()(media_buffer_t* b) const { media_buffer_free(b); }
};
using Buffer = std::unique_ptr<media_buffer_t, BufferDeleter>;

// Writes bytes as one audio frame with timestamp ts; returns 0 or an error such as
// MEDIA_STREAM_ERR_TOO_LARGE.
int Write(media_buffer_t* b, uint64_t ts, const std::vector<uint8_t>& bytes) {
  media_node_t node{};
  node.kind = MEDIA_KIND_AUDIO;
  node.timestamp = ts;
  node.size = static_cast<uint32_t>(bytes.size());
  return media_buffer_write(b, &node, bytes.data());
}

// Every row fits nodes = third × fourth field rounded up to a power of two (25 × 8 = 200 → 256),
// data = second × fourth × 128 (512 × 8 × 128 = 524288) and max frame = second × 2500 / third
// unless the fifth field is non-zero (512 × 2500 / 25 = 51200; the last row gives 1000).
TEST(MediaBufferTest, SizesFromParameters) {
  struct Case {
    media_stream_params_t params;
    uint32_t nodes, data, max_frame;
  } cases[] = {
      {{MEDIA_KIND_VIDEO_SMALL, 512, 25, 8, 0}, 256, 524288, 51200},
      {{MEDIA_KIND_VIDEO_MEDIUM, 1024, 25, 8, 0}, 256, 1048576, 102400},
      {{MEDIA_KIND_VIDEO_MAIN, 2048, 25, 8, 0}, 256, 2097152, 204800},
      {{MEDIA_KIND_AUDIO, 256, 50, 8, 0}, 512, 262144, 12800},
      {{MEDIA_KIND_AUDIO, 256, 50, 8, 1000}, 512, 262144, 1000},
  };
  for (const Case& c : cases) {
    Buffer b(media_buffer_alloc(&c.params));
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(c.nodes, media_buffer_node_count(b.get()));
    EXPECT_EQ(c.data, media_buffer_data_size(b.get()));
    EXPECT_EQ(c.max_frame, media_buffer_max_frame_size(b.get()));
  }
  // A zero in the second, third or fourth field, or a second field of 4000000, yields no buffer.
  for (media_stream_params_t bad : {media_stream_params_t{MEDIA_KIND_AUDIO, 0, 50, 8, 0},
                                    media_stream_params_t{MEDIA_KIND_AUDIO, 256, 0, 8, 0},
                                    media_stream_params_t{MEDIA_KIND_AUDIO, 256, 50, 0, 0},
                                    media_stream_params_t{MEDIA_KIND_AUDIO, 4000000, 50, 8, 0}}) {
    EXPECT_EQ(nullptr, media_buffer_alloc(&bad));
  }
}

TEST(MediaBufferTest, FullNodeRingRetiresOldest) {
  media_stream_params_t p{MEDIA_KIND_AUDIO, 64, 2, 2, 0};  // 4 nodes, 16 KiB
  Buffer b(media_buffer_alloc(&p));
  ASSERT_EQ(4u, media_buffer_node_count(b.get()));
  // Ten-byte frames leave the 16 KiB far from full, so only the four nodes limit what is kept: six
  // writes retire frames 0 and 1.
  for (uint64_t i = 0; i < 6; ++i) ASSERT_EQ(0, Write(b.get(), i, zr_test::Pattern(i, 10)));
  EXPECT_EQ(6u, media_buffer_write_index(b.get()));
  EXPECT_EQ(2u, media_buffer_oldest_index(b.get()));
  media_node_t n;
  EXPECT_FALSE(media_buffer_read_node(b.get(), 1, 6, &n));
  ASSERT_TRUE(media_buffer_read_node(b.get(), 2, 6, &n));
  EXPECT_EQ(2u, n.timestamp);
  EXPECT_FALSE(media_buffer_read_node(b.get(), 6, 6, &n));  // not written yet
}

TEST(MediaBufferTest, OverwrittenBytesRetireTheirFramesAndPayloadsWrap) {
  // 1 × 1 × 128 gives the 128 data bytes, and the fifth field caps a frame at 128 too, so one
  // frame may fill the whole ring.
  media_stream_params_t p{MEDIA_KIND_AUDIO, 1, 16, 1, 128};  // 16 nodes, 128 bytes
  Buffer b(media_buffer_alloc(&p));
  ASSERT_EQ(128u, media_buffer_data_size(b.get()));
  // Three 50-byte frames land at 0, 50 and 100.
  for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(0, Write(b.get(), i, zr_test::Pattern(i, 50)));
  // Frame 2 occupies [100, 150): it wraps and overwrites the first 22 bytes of frame 0.
  EXPECT_EQ(1u, media_buffer_oldest_index(b.get()));
  for (uint32_t i = 1; i < 3; ++i) {
    media_node_t n;
    ASSERT_TRUE(media_buffer_read_node(b.get(), i, 3, &n));
    EXPECT_EQ(50u * i, n.position);
    std::vector<uint8_t> out(n.size);
    // Frame 2 comes back whole although its bytes sit at 100..127 and 0..21.
    ASSERT_TRUE(media_buffer_copy_payload(b.get(), i, n.sequence, out.data()));
    EXPECT_EQ(zr_test::Pattern(i, 50), out);
    // A stale sequence number is not this frame any more.
    EXPECT_FALSE(media_buffer_copy_payload(b.get(), i, n.sequence + 1000, out.data()));
  }
  // The largest frame the ring holds retires everything else.
  ASSERT_EQ(0, Write(b.get(), 3, zr_test::Pattern(3, 128)));
  // The 128-byte frame overlaps every byte of the ring, so frames 1 and 2 are retired.
  EXPECT_EQ(3u, media_buffer_oldest_index(b.get()));
  // 129 bytes exceed the 128-byte cap.
  EXPECT_EQ(MEDIA_STREAM_ERR_TOO_LARGE, Write(b.get(), 4, zr_test::Pattern(4, 129)));
  // The refused write does not advance the index: only frames 0 to 3 were written.
  EXPECT_EQ(4u, media_buffer_write_index(b.get()));
}

}  // namespace
