// PCM blocks, the ring that re-cuts them, and the encoder's framing for each
// codec (what ffmpeg makes of the frames is checked through the audio
// channel, in av_channel_test).
#include "av/audio_pcm_encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/audio_tone.h"
#include "common/run_on_loop.h"
#include "common/sdk_log_capture.h"
#include "nb_message_loop.h"

namespace {

// Builds a PCM frame holding the given samples, with the byte size twice the sample count since
// each sample is an int16. The caller owns the returned reference and must drop it with
// audio_pcm_frame_unref.
audio_pcm_frame_t* Pcm(uint32_t rate, uint32_t channels, uint64_t ts, const std::vector<int16_t>& samples) {
  audio_pcm_frame_t* f =
      audio_pcm_frame_alloc(reinterpret_cast<const uint8_t*>(samples.data()), static_cast<uint32_t>(samples.size() * 2));
  f->sample_rate = rate;
  f->channels = channels;
  f->timestamp = ts;
  f->format = AV_AUDIO_FORMAT_PCM;
  return f;
}

// Bytes-long PCM ramp starting at sample value first.
std::vector<int16_t> Ramp(int16_t first, size_t samples) {
  // Each value is first plus its index, cast back to int16, so Ramp(160, 160) holds 160..319. The
  // ring test reads these values to check which sample a cut starts and ends on.
  std::vector<int16_t> v(samples);
  for (size_t i = 0; i < samples; ++i) v[i] = static_cast<int16_t>(first + i);
  return v;
}

// A null or zero-length allocation gives null. Ref returns the same frame, so the two unrefs
// balance the allocation and the extra ref. Null passed to ref or unref does nothing.
TEST(AudioPcmFrameTest, CopiesAndCounts) {
  EXPECT_EQ(nullptr, audio_pcm_frame_alloc(nullptr, 0));
  const uint8_t bytes[3] = {1, 2, 3};
  audio_pcm_frame_t* f = audio_pcm_frame_alloc(bytes, 3);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(0, memcmp(bytes, f->data, 3));
  EXPECT_EQ(f, audio_pcm_frame_ref(f));
  audio_pcm_frame_unref(f);
  audio_pcm_frame_unref(f);
  audio_pcm_frame_unref(nullptr);
  EXPECT_EQ(nullptr, audio_pcm_frame_ref(nullptr));
}

TEST(AudioPcmRingBufferTest, RecutsBlocksWithTheirTimestamps) {
  // The capacity is in bytes. The write of 2000 bytes near the end is refused because 220 bytes
  // are still queued at that point.
  audio_pcm_ring_buffer_t* ring = audio_pcm_ring_buffer_alloc(2000);
  ASSERT_NE(nullptr, ring);
  // Three 10 ms blocks at 16 kHz mono (320 bytes each), samples numbered 0..479.
  audio_pcm_frame_t* a = Pcm(16000, 1, 100, Ramp(0, 160));
  ASSERT_EQ(0, audio_pcm_ring_buffer_write(ring, a));
  for (int i = 1; i < 3; ++i) {
    audio_pcm_frame_t* f = Pcm(16000, 1, 100 + 10 * i, Ramp(static_cast<int16_t>(160 * i), 160));
    // Only the third block carries a second timestamp, 7000, next to its timestamp of 120. Cuts
    // inside that block shift both timestamps by the same offset.
    if (i == 2) f->timestamp2 = 7000;
    ASSERT_EQ(0, audio_pcm_ring_buffer_write(ring, f));
    audio_pcm_frame_unref(f);
  }
  // 960 bytes are 480 samples, and at 16 samples per ms for mono 16 kHz that is 30 ms.
  EXPECT_EQ(960u, audio_pcm_ring_buffer_size_in_bytes(ring));
  EXPECT_EQ(30u, audio_pcm_ring_buffer_size_in_ms(ring));

  // The whole front block comes back as it is.
  audio_pcm_frame_t* out = audio_pcm_ring_buffer_read_in_bytes(ring, 320);
  // A read of exactly the front block's size hands back that same frame object, not a new one.
  EXPECT_EQ(a, out);
  audio_pcm_frame_unref(out);
  audio_pcm_frame_unref(a);

  // One expected cut. The 200-byte cut is 100 samples (6.25 ms) from block two, starting at sample
  // 160 with timestamp 110. The 300-byte cut takes that block's last 60 samples and 90 of block
  // three, at 110 + 6.25 = 116 after truncation. The 4 ms cut starts 90 samples (5.625 ms) into
  // block three, so its timestamp is 120 + 5.625 = 125 and its second timestamp is 7000 + 5.625 =
  // 7005.
  struct Cut {
    uint32_t bytes;
    int16_t first_sample;
    uint64_t timestamp, timestamp2;
    float duration;
  } cuts[] = {
      {200, 160, 110, 0, 6.25f},        // part of the second block
      {300, 260, 116, 0, 9.375f},       // its rest and part of the third; 6.25 ms consumed
      {128, 410, 125, 7005, 4.0f},      // read in ms (4 ms), 5.625 ms into the third block
  };
  for (const Cut& c : cuts) {
    // read_in_ms(4) takes 4 ms × 16 samples/ms × 2 bytes = 128 bytes, so only the third cut uses
    // the ms form.
    out = c.bytes == 128 ? audio_pcm_ring_buffer_read_in_ms(ring, 4) : audio_pcm_ring_buffer_read_in_bytes(ring, c.bytes);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(c.bytes, out->size);
    EXPECT_EQ(c.first_sample, reinterpret_cast<int16_t*>(out->data)[0]);
    // The last sample is first + count - 1, which proves the samples are contiguous across the
    // block seam in the 300-byte cut.
    EXPECT_EQ(c.first_sample + c.bytes / 2 - 1, reinterpret_cast<int16_t*>(out->data)[c.bytes / 2 - 1]);
    EXPECT_EQ(c.timestamp, out->timestamp);
    EXPECT_EQ(c.timestamp2, out->timestamp2);
    EXPECT_FLOAT_EQ(c.duration, out->duration);
    EXPECT_EQ(16000u, out->sample_rate);
    EXPECT_EQ(AV_AUDIO_FORMAT_PCM, out->format);
    audio_pcm_frame_unref(out);
  }
  // Block three's last 6 samples are left, 12 bytes in all. A read of 13 bytes gives null rather
  // than a short frame.
  EXPECT_EQ(12u, audio_pcm_ring_buffer_size_in_bytes(ring));
  EXPECT_EQ(nullptr, audio_pcm_ring_buffer_read_in_bytes(ring, 13));

  // Block timestamps stay increasing across a small step back, not across a big one.
  audio_pcm_frame_t* back = Pcm(16000, 1, 60, Ramp(0, 160));
  // The leftover 12 bytes start at about 129 ms. A block stamped 60 right after them gets the
  // continuing time 130, not its own timestamp.
  ASSERT_EQ(0, audio_pcm_ring_buffer_write(ring, back));
  out = audio_pcm_ring_buffer_read_in_bytes(ring, 12);
  audio_pcm_frame_unref(out);
  out = audio_pcm_ring_buffer_read_in_bytes(ring, 100);
  EXPECT_EQ(130u, out->timestamp);  // 60 after the 12 bytes at 129: 130
  audio_pcm_frame_unref(out);
  audio_pcm_frame_unref(back);
  back = Pcm(16000, 1, 5, Ramp(0, 160));
  // This block steps back far enough that its own timestamp of 5 is kept. The 220-byte read first
  // drains what is left of the previous block.
  ASSERT_EQ(0, audio_pcm_ring_buffer_write(ring, back));
  audio_pcm_frame_unref(audio_pcm_ring_buffer_read_in_bytes(ring, 220));
  out = audio_pcm_ring_buffer_read_in_bytes(ring, 100);
  EXPECT_EQ(5u, out->timestamp);  // 126 ms back: a new timeline
  audio_pcm_frame_unref(out);

  // Capacity, clearing, references.
  audio_pcm_frame_t* big = Pcm(16000, 1, 0, Ramp(0, 1000));
  // 1000 samples are 2000 bytes. On top of the 220 still queued they exceed the capacity, so the
  // write gives -4 and the ring is unchanged.
  EXPECT_EQ(-4, audio_pcm_ring_buffer_write(ring, big));
  EXPECT_EQ(-1, audio_pcm_ring_buffer_write(ring, nullptr));
  EXPECT_EQ(0, audio_pcm_ring_buffer_write(ring, back));
  audio_pcm_ring_buffer_clear(ring);
  EXPECT_EQ(0u, audio_pcm_ring_buffer_size_in_bytes(ring));
  // Clearing empties the ring and leaves it writable. The same frame may be queued again because
  // the ring takes a reference on each write.
  EXPECT_EQ(0, audio_pcm_ring_buffer_write(ring, back));
  EXPECT_EQ(ring, audio_pcm_ring_buffer_ref(ring));
  audio_pcm_ring_buffer_unref(ring);
  audio_pcm_ring_buffer_unref(ring);  // frees the queued block's reference too
  audio_pcm_frame_unref(back);
  audio_pcm_frame_unref(big);
  // A ring of zero capacity is refused.
  EXPECT_EQ(nullptr, audio_pcm_ring_buffer_alloc(0));
}

// Each test gets its own message loop with SDK log capture started on it, so that
// count_sdk_log_lines sees the encoder's log lines. TearDown stops the logger on the same loop
// before quitting and freeing the loop.
class AudioPcmEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nb_thread_params tp{"encoder_test", 0, 0};
    loop_ = nb_message_loop_alloc(tp);
    ASSERT_NE(nullptr, loop_);
    zr_test::run_on_loop_and_wait(loop_, [] { ASSERT_TRUE(zr_test::start_sdk_log_capture()); });
  }
  void TearDown() override {
    zr_test::run_on_loop_and_wait(loop_, [] { iot_logger_uninit(); });
    nb_message_loop_quit(loop_, nullptr, nullptr);
    nb_message_loop_free(loop_);
  }

  // Takes its own reference to each encoded frame so that the frames in the vector outlive the
  // callback. Release drops those references.
  static void Collect(audio_pcm_frame_t* f, void* user) {
    static_cast<std::vector<audio_pcm_frame_t*>*>(user)->push_back(audio_pcm_frame_ref(f));
  }

  // Feeds pcm to a new encoder in pieces of chunk_samples, and the last piece may be shorter. Each
  // piece is stamped 1000 + pos*1000/rate ms, so at 16 kHz mono with 112-sample pieces the second
  // one is stamped 1007. The encoder is freed before returning, so any frames it emits up to then
  // are collected.
  std::vector<audio_pcm_frame_t*> Encode(const audio_pcm_encoder_params_t& p, const std::vector<int16_t>& pcm,
                                         size_t chunk_samples) {
    std::vector<audio_pcm_frame_t*> out;
    audio_pcm_encoder_t* e = audio_pcm_encoder_alloc(&p, Collect, &out);
    EXPECT_NE(nullptr, e);
    // If the allocation failed, `e` is null, the loop is skipped, and
    // audio_pcm_encoder_free(nullptr) is called, which is tolerated.
    for (size_t pos = 0; e && pos < pcm.size(); pos += chunk_samples) {
      std::vector<int16_t> part(pcm.begin() + static_cast<long>(pos),
                                pcm.begin() + static_cast<long>(std::min(pcm.size(), pos + chunk_samples)));
      audio_pcm_frame_t* f = Pcm(p.sample_rate, p.channels, 1000 + pos * 1000 / p.sample_rate, part);
      EXPECT_EQ(0, audio_pcm_encoder_push_pcm(e, f));
      audio_pcm_frame_unref(f);
    }
    audio_pcm_encoder_free(e);
    return out;
  }

  static void Release(std::vector<audio_pcm_frame_t*>* frames) {
    for (audio_pcm_frame_t* f : *frames) audio_pcm_frame_unref(f);
    frames->clear();
  }

  nb_message_loop* loop_ = nullptr;
};

// pcm_bytes_per_frame is one codec block of PCM. For G.722 that is 20 ms at 16 kHz, 320 samples or
// 640 bytes. For AAC it is 1024 samples per channel, so 2048 bytes mono and 4096 stereo, lasting
// 64 ms at 16 kHz and 1024*1000/48000 ≈ 21.33 ms at 48 kHz. For Opus it is 20 ms, so 960 samples
// (1920 bytes) mono at 48 kHz and 2 × 320 samples (1280 bytes) stereo at 16 kHz.
TEST_F(AudioPcmEncoderTest, FramesPerCodec) {
  struct Case {
    audio_pcm_encoder_params_t params;
    size_t pcm_bytes_per_frame;
    int format;
    float duration;
  } cases[] = {
      {{AUDIO_PCM_ENCODER_G722, 16000, 1, 0, 0}, 640, AV_AUDIO_FORMAT_G722, 20},
      {{AUDIO_PCM_ENCODER_AAC, 16000, 1, 0, 0}, 2048, AV_AUDIO_FORMAT_AAC, 64},
      {{AUDIO_PCM_ENCODER_AAC, 48000, 2, 64000, 0}, 4096, AV_AUDIO_FORMAT_AAC, 1024 * 1000.0f / 48000},
#if defined(ZR_WITH_OPUS)
      {{AUDIO_PCM_ENCODER_OPUS, 48000, 1, 0, 0}, 1920, AV_AUDIO_FORMAT_OPUS, 20},
      {{AUDIO_PCM_ENCODER_OPUS, 16000, 2, 0, 0}, 1280, AV_AUDIO_FORMAT_OPUS, 20},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.kind * 100000 + static_cast<int>(c.params.sample_rate));
    const uint32_t rate = c.params.sample_rate, ch = c.params.channels;
    // One second in chunks of 7 ms, so that codec blocks straddle pushes.
    auto pcm = zr_test::Sine(static_cast<int>(rate * ch), 440, 1.0);
    auto frames = Encode(c.params, pcm, rate * ch * 7 / 1000);
    // For one second of 16 kHz mono, 32000 bytes / 640 gives 50 G.722 blocks, and 32000 / 2048
    // gives 15 AAC blocks after truncation.
    const size_t blocks = pcm.size() * 2 / c.pcm_bytes_per_frame;
    // AAC holds back its look-ahead; the others give one frame per block.
    if (c.format == AV_AUDIO_FORMAT_AAC) {
      // AAC may give up to three fewer frames than blocks.
      EXPECT_GE(frames.size() + 3, blocks);
    } else {
      EXPECT_EQ(blocks, frames.size());
    }
    uint64_t last_ts = 0;
    for (audio_pcm_frame_t* f : frames) {
      EXPECT_EQ(c.format, f->format);
      EXPECT_EQ(rate, f->sample_rate);
      EXPECT_EQ(ch, f->channels);
      EXPECT_FLOAT_EQ(c.duration, f->duration);
      // Output timestamps must strictly increase even though the 7 ms pushes never line up with
      // codec blocks.
      EXPECT_GT(f->timestamp, last_ts);
      last_ts = f->timestamp;
      if (c.format == AV_AUDIO_FORMAT_G722) {
        EXPECT_EQ(160u, f->size);  // one code byte per two samples
      }
    }
    Release(&frames);
  }
}

TEST_F(AudioPcmEncoderTest, RefusalsAndLimits) {
  // Kinds 0 and 4, a zero sample rate and zero channels are each refused at allocation, and so is
  // a null params pointer.
  audio_pcm_encoder_params_t bad[] = {
      {0, 16000, 1, 0, 0}, {4, 16000, 1, 0, 0}, {AUDIO_PCM_ENCODER_AAC, 0, 1, 0, 0}, {AUDIO_PCM_ENCODER_AAC, 16000, 0, 0, 0}};
  for (const auto& p : bad) EXPECT_EQ(nullptr, audio_pcm_encoder_alloc(&p, nullptr, nullptr));
  EXPECT_EQ(nullptr, audio_pcm_encoder_alloc(nullptr, nullptr, nullptr));

  std::vector<audio_pcm_frame_t*> out;
  // The last field is the capacity, 1000 bytes here. It is used by the -4 check below and later
  // set to 0.
  audio_pcm_encoder_params_t p{AUDIO_PCM_ENCODER_G722, 16000, 1, 0, 1000};
  audio_pcm_encoder_t* e = audio_pcm_encoder_alloc(&p, Collect, &out);
  audio_pcm_frame_t* f = Pcm(16000, 1, 0, Ramp(0, 320));
  f->format = AV_AUDIO_FORMAT_AAC;
  // Input that is not PCM gives -1, and so does a null frame. A sample rate or channel count that
  // differs from the encoder's params gives -5.
  EXPECT_EQ(-1, audio_pcm_encoder_push_pcm(e, f));
  EXPECT_EQ(-1, audio_pcm_encoder_push_pcm(e, nullptr));
  f->format = AV_AUDIO_FORMAT_PCM;
  f->sample_rate = 8000;
  EXPECT_EQ(-5, audio_pcm_encoder_push_pcm(e, f));
  f->sample_rate = 16000;
  f->channels = 2;
  EXPECT_EQ(-5, audio_pcm_encoder_push_pcm(e, f));
  audio_pcm_frame_unref(f);
  // Capacity 1000 bytes: 1280 bytes do not fit.
  f = Pcm(16000, 1, 0, Ramp(0, 640));
  EXPECT_EQ(-4, audio_pcm_encoder_push_pcm(e, f));
  audio_pcm_frame_unref(f);
  // G.722 has no bitrate setter, so the call still returns 0 and logs that the bitrate waits for
  // the next allocation.
  EXPECT_EQ(0, audio_pcm_encoder_set_bitrate(e, 48000));
  EXPECT_EQ(1u, zr_test::count_sdk_log_lines(
                    "audio_pcm_encoder_set_bitrate: codec 3 HAL has no setter, defer to next alloc|bitrate:48000"));
  audio_pcm_encoder_free(e);

  // At most ten blocks per push: 25 G.722 blocks at once give 10, then 10, then 5.
  p.capacity = 0;
  e = audio_pcm_encoder_alloc(&p, Collect, &out);
  f = Pcm(16000, 1, 0, Ramp(0, 25 * 320));
  ASSERT_EQ(0, audio_pcm_encoder_push_pcm(e, f));
  EXPECT_EQ(10u, out.size());
  audio_pcm_frame_unref(f);
  f = Pcm(16000, 1, 500, Ramp(0, 1));
  ASSERT_EQ(0, audio_pcm_encoder_push_pcm(e, f));
  EXPECT_EQ(20u, out.size());
  ASSERT_EQ(0, audio_pcm_encoder_push_pcm(e, f));
  EXPECT_EQ(25u, out.size());
  audio_pcm_frame_unref(f);
  audio_pcm_encoder_free(e);
  Release(&out);

  // A codec that cannot be made: G.722 at 8 kHz.
  p.sample_rate = 8000;
  // Allocation still succeeds at 8 kHz. The codec is created at the first push, which fails with
  // -3, and the log line shows the default 64000 bitrate used when none was given.
  e = audio_pcm_encoder_alloc(&p, Collect, &out);
  f = Pcm(8000, 1, 0, Ramp(0, 320));
  EXPECT_EQ(-3, audio_pcm_encoder_push_pcm(e, f));
  EXPECT_EQ(1u, zr_test::count_sdk_log_lines("HAL_CreateG722Encoder failed|sr:8000|ch:1|br:64000"));
  audio_pcm_frame_unref(f);
  audio_pcm_encoder_free(e);
  audio_pcm_encoder_free(nullptr);
  // `out` was released at the end of the capacity-0 part, and the failed encoder produced nothing.
  EXPECT_TRUE(out.empty());

  // AAC takes a new bitrate at once.
  audio_pcm_encoder_params_t aac{AUDIO_PCM_ENCODER_AAC, 16000, 1, 0, 0};
  e = audio_pcm_encoder_alloc(&aac, Collect, &out);
  EXPECT_EQ(0, audio_pcm_encoder_set_bitrate(e, 24000));  // before the codec exists: stored
  // 1024 samples are exactly one AAC block at 16 kHz mono.
  f = Pcm(16000, 1, 0, Ramp(0, 1024));
  ASSERT_EQ(0, audio_pcm_encoder_push_pcm(e, f));
  EXPECT_EQ(0, audio_pcm_encoder_set_bitrate(e, 48000));
  // A null encoder gives -1.
  EXPECT_EQ(-1, audio_pcm_encoder_set_bitrate(nullptr, 48000));
  audio_pcm_frame_unref(f);
  audio_pcm_encoder_free(e);
  Release(&out);
}

}  // namespace
