// Readers: where they start, key frames, falling behind the ring, A/V
// interleaving, seeking, taking frames, closed streams; and readers on their
// own threads racing one producer, which must never hand out wrong bytes.
#include "av/media_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "av/media_buffer.h"
#include "av/media_test_frames.h"

namespace {

using zr_test::Pattern;
using zr_test::PushAudio;
using zr_test::PushVideo;

struct ReaderCloser {
  void operator()(media_reader_t* r) const { media_reader_close(r); }
};
using Reader = std::unique_ptr<media_reader_t, ReaderCloser>;

class MediaReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media_stream_params_t vp{MEDIA_KIND_VIDEO_MAIN, 64, 25, 1, 2000};  // 32 nodes
    media_stream_params_t ap{MEDIA_KIND_AUDIO, 64, 50, 1, 0};         // 64 nodes
    video_ = media_stream_alloc(&vp);
    audio_ = media_stream_alloc(&ap);
    ASSERT_NE(nullptr, video_);
    ASSERT_NE(nullptr, audio_);
  }
  void TearDown() override {
    media_stream_unref(video_);
    media_stream_unref(audio_);
  }

  // Video frame i: timestamp i x 40 ms, 100 + i bytes of its pattern.
  void Video(uint64_t i, bool key) { ASSERT_EQ(0, PushVideo(video_, i * 40, key, Pattern(i, 100 + i % 50))); }
  void Audio(uint64_t ts) { ASSERT_EQ(0, PushAudio(audio_, ts, Pattern(1000 + ts, 30))); }

  // Takes the next frame: its info, after checking its payload.
  media_frame_info_t Take(media_reader_t* r) {
    media_frame_info_t info{};
    EXPECT_EQ(MEDIA_READER_OK, media_reader_get_frame_info(r, &info));
    std::vector<uint8_t> buf(info.size);
    EXPECT_EQ(MEDIA_READER_OK, media_reader_copy_frame_payload(r, &info, buf.data(), info.size));
    if (media_kind_is_video(info.kind)) {
      EXPECT_EQ(Pattern(info.timestamp / 40, 100 + info.timestamp / 40 % 50), buf);
    } else {
      EXPECT_EQ(Pattern(1000 + info.timestamp, 30), buf);
    }
    return info;
  }

  int Next(media_reader_t* r) {
    media_frame_info_t info;
    return media_reader_get_frame_info(r, &info);
  }

  media_stream_t* video_ = nullptr;
  media_stream_t* audio_ = nullptr;
};

TEST_F(MediaReaderTest, VideoWaitsForKeyFrameThenReadsInOrder) {
  Reader r(media_reader_open(video_));
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(MEDIA_READER_WAIT_KEY_FRAME, Next(r.get()));
  Video(0, false);
  EXPECT_EQ(MEDIA_READER_WAIT_KEY_FRAME, Next(r.get()));
  Video(1, true);
  Video(2, false);
  media_frame_info_t info = Take(r.get());
  EXPECT_EQ(MEDIA_KIND_VIDEO_MAIN, info.kind);
  EXPECT_EQ(40u, info.timestamp);
  EXPECT_EQ(101u, info.size);
  EXPECT_EQ(1u, info.is_key_frame);
  EXPECT_EQ(uint32_t{AV_VIDEO_CODEC_H264}, info.codec);
  EXPECT_EQ(1920u, info.width);
  EXPECT_EQ(1080u, info.height);
  EXPECT_EQ(40u, info.app_word);
  EXPECT_EQ(0, info.discontinuity);
  EXPECT_EQ(40u, info.lag);  // frame 2 is newer by 40 ms
  info = Take(r.get());
  EXPECT_EQ(80u, info.timestamp);
  EXPECT_EQ(0u, info.is_key_frame);
  EXPECT_EQ(0u, info.lag);
  EXPECT_EQ(MEDIA_READER_NO_FRAME, Next(r.get()));

  // A later reader starts at the newest key frame; an audio reader with the
  // next frame pushed.
  Video(3, true);
  Video(4, false);
  Audio(0);
  Reader late(media_reader_open(video_));
  EXPECT_EQ(120u, Take(late.get()).timestamp);
  Reader a(media_reader_open(audio_));
  EXPECT_EQ(MEDIA_READER_NO_FRAME, Next(a.get()));
  Audio(20);
  info = Take(a.get());
  EXPECT_EQ(MEDIA_KIND_AUDIO, info.kind);
  EXPECT_EQ(20u, info.timestamp);
  EXPECT_EQ(uint32_t{AV_AUDIO_FORMAT_AAC}, info.format);
  EXPECT_EQ(16000u, info.sample_rate);
  EXPECT_EQ(1u, info.channels);
  EXPECT_EQ(64u, info.duration);
  EXPECT_GT(info.sequence, 0u);
}

TEST_F(MediaReaderTest, ReaderThatFallsBehindRestartsAtKeyFrameWithDiscontinuity) {
  Video(0, true);
  Reader r(media_reader_open(video_));
  Take(r.get());
  for (uint64_t i = 1; i < 100; ++i) Video(i, i % 10 == 0);  // 32 nodes: frames 68..99 remain
  media_frame_info_t info = Take(r.get());
  EXPECT_EQ(1, info.discontinuity);
  EXPECT_EQ(1u, info.is_key_frame);
  EXPECT_EQ(70u * 40, info.timestamp);
  info = Take(r.get());
  EXPECT_EQ(0, info.discontinuity);
  EXPECT_EQ(71u * 40, info.timestamp);

  // No key frame left in the ring: the reader waits for the next one.
  for (uint64_t i = 100; i < 140; ++i) Video(i, false);
  EXPECT_EQ(MEDIA_READER_WAIT_KEY_FRAME, Next(r.get()));
  Video(140, false);
  EXPECT_EQ(MEDIA_READER_WAIT_KEY_FRAME, Next(r.get()));
  Video(141, true);
  info = Take(r.get());
  EXPECT_EQ(141u * 40, info.timestamp);
  EXPECT_EQ(1, info.discontinuity);
}

TEST_F(MediaReaderTest, TakingFrames) {
  Video(0, true);
  Video(1, false);
  Reader r(media_reader_open(video_));
  media_frame_info_t info{};
  ASSERT_EQ(MEDIA_READER_OK, media_reader_get_frame_info(r.get(), &info));
  std::vector<uint8_t> buf(info.size);
  EXPECT_EQ(MEDIA_READER_BUFFER_SMALL, media_reader_copy_frame_payload(r.get(), &info, buf.data(), info.size - 1));
  EXPECT_EQ(MEDIA_READER_INVALID, media_reader_copy_frame_payload(r.get(), &info, nullptr, info.size));
  EXPECT_EQ(MEDIA_READER_INVALID, media_reader_copy_frame_payload(nullptr, &info, buf.data(), info.size));
  EXPECT_EQ(MEDIA_READER_INVALID, media_reader_get_frame_info(r.get(), nullptr));
  media_frame_info_t audio_info = info;
  audio_info.kind = MEDIA_KIND_AUDIO;  // this reader has no audio
  EXPECT_EQ(MEDIA_READER_INVALID, media_reader_drop_frame(r.get(), &audio_info));
  EXPECT_EQ(MEDIA_READER_OK, media_reader_drop_frame(r.get(), &info));
  EXPECT_EQ(40u, Take(r.get()).timestamp);

  // Overwritten between describing and taking: 7, then the reader resumes
  // with the discontinuity flag.
  Video(2, false);
  ASSERT_EQ(MEDIA_READER_OK, media_reader_get_frame_info(r.get(), &info));
  for (uint64_t i = 3; i < 40; ++i) Video(i, i == 20);
  buf.resize(info.size);
  EXPECT_EQ(MEDIA_READER_OVERWRITTEN, media_reader_copy_frame_payload(r.get(), &info, buf.data(), info.size));
  EXPECT_EQ(MEDIA_READER_OVERWRITTEN, media_reader_drop_frame(r.get(), &info));
  info = Take(r.get());
  EXPECT_EQ(20u * 40, info.timestamp);
  EXPECT_EQ(1, info.discontinuity);
}

TEST_F(MediaReaderTest, AvReaderInterleavesByTimestamp) {
  Video(0, false);
  Audio(0);
  Audio(20);
  Video(1, true);  // 40
  Audio(40);       // same timestamp, pushed later
  Audio(60);
  Video(2, false);  // 80
  media_stream_t* not_audio = video_;
  EXPECT_EQ(nullptr, media_reader_open_av(video_, not_audio));
  EXPECT_EQ(nullptr, media_reader_open_av(audio_, audio_));
  Reader r(media_reader_open_av(video_, audio_));
  ASSERT_NE(nullptr, r);
  std::vector<std::pair<int, uint64_t>> got;
  media_frame_info_t info;
  while (media_reader_get_frame_info(r.get(), &info) == MEDIA_READER_OK) {
    got.emplace_back(info.kind, Take(r.get()).timestamp);
  }
  const int V = MEDIA_KIND_VIDEO_MAIN, A = MEDIA_KIND_AUDIO;
  EXPECT_EQ((std::vector<std::pair<int, uint64_t>>{{V, 40}, {A, 40}, {A, 60}, {V, 80}}), got);
  Audio(80);
  info = Take(r.get());
  EXPECT_EQ(A, info.kind);
  EXPECT_EQ(0u, info.lag);
}

TEST_F(MediaReaderTest, SeekToRecentKeyFrame) {
  for (uint64_t i = 0; i < 30; ++i) Video(i, i % 10 == 0);  // keys at 0, 400, 800 ms; newest 1160
  for (uint64_t ts = 0; ts <= 1160; ts += 20) Audio(ts);
  struct Case {
    uint64_t offset;
    uint64_t key;
  } cases[] = {{0, 800}, {300, 800}, {361, 400}, {760, 400}, {761, 0}, {1160, 0}, {99999, 0}};
  for (const Case& c : cases) {
    Reader r(media_reader_open_av(video_, audio_));
    ASSERT_EQ(MEDIA_READER_OK, media_reader_seek_to_recent_idr(r.get(), c.offset)) << c.offset;
    media_frame_info_t info = Take(r.get());
    EXPECT_EQ(c.key, info.timestamp) << c.offset;
    EXPECT_TRUE(media_kind_is_video(info.kind)) << c.offset;  // audio follows, not precedes
    info = Take(r.get());
    EXPECT_EQ(MEDIA_KIND_AUDIO, info.kind);
    EXPECT_EQ(c.key, info.timestamp);
  }
  Reader a(media_reader_open(audio_));
  EXPECT_EQ(MEDIA_READER_NO_VIDEO, media_reader_seek_to_recent_idr(a.get(), 0));
  EXPECT_EQ(MEDIA_READER_INVALID, media_reader_seek_to_recent_idr(nullptr, 0));

  // Only key frames older than the ring: wait for the next.
  for (uint64_t i = 30; i < 70; ++i) Video(i, false);
  Reader r(media_reader_open(video_));
  EXPECT_EQ(MEDIA_READER_WAIT_KEY_FRAME, media_reader_seek_to_recent_idr(r.get(), 0));
  EXPECT_EQ(MEDIA_READER_WAIT_KEY_FRAME, Next(r.get()));
  Video(70, true);
  EXPECT_EQ(70u * 40, Take(r.get()).timestamp);
}

TEST_F(MediaReaderTest, SlotsNotificationsAndClosedStreams) {
  std::vector<Reader> readers;
  for (int i = 0; i < MEDIA_STREAM_MAX_READERS; ++i) readers.emplace_back(media_reader_open(audio_));
  for (const Reader& r : readers) ASSERT_NE(nullptr, r);
  EXPECT_EQ(nullptr, media_reader_open(audio_));
  EXPECT_EQ(nullptr, media_reader_open_av(video_, audio_));  // video slot taken, audio refused: released again
  readers.pop_back();
  Reader av(media_reader_open_av(video_, audio_));
  ASSERT_NE(nullptr, av);
  EXPECT_EQ(nullptr, media_reader_open(nullptr));

  int notified = 0;
  EXPECT_EQ(MEDIA_READER_OK,
            media_reader_set_callback(av.get(), [](void* user) { ++*static_cast<int*>(user); }, &notified));
  Video(0, true);
  Audio(0);
  EXPECT_EQ(2, notified);
  EXPECT_EQ(MEDIA_READER_OK, media_reader_set_callback(av.get(), nullptr, nullptr));
  Audio(20);
  EXPECT_EQ(2, notified);

  // The owner closes the stream: readers see it, and hold the memory until they close.
  media_stream_free(video_);
  video_ = nullptr;
  EXPECT_EQ(MEDIA_READER_CLOSED, Next(av.get()));
  EXPECT_EQ(MEDIA_READER_CLOSED, media_reader_seek_to_recent_idr(av.get(), 0));
  EXPECT_EQ(MEDIA_READER_OK, Next(readers[0].get()));  // the audio stream lives on
}

// One producer pushes 1080p-sized video (a 200 KB key frame every 50 frames,
// about 40 KB otherwise) and audio as fast as it can while eight readers on
// their own threads take frames. Every payload encodes its frame number in
// every byte, so a torn or overwritten copy cannot pass; a reader must see
// every frame in order unless it reports a discontinuity.
TEST(MediaReaderConcurrencyTest, ReadersNeverSeeWrongBytes) {
  // Ends on a key frame, so that a reader that only gets to run after the
  // producer has finished still finds one in the ring.
  constexpr uint64_t kVideoFrames = 401;
  media_stream_params_t vp{MEDIA_KIND_VIDEO_MAIN, 2048, 25, 8, 0};
  media_stream_params_t ap{MEDIA_KIND_AUDIO, 256, 50, 8, 0};
  media_stream_t* video = media_stream_alloc(&vp);
  media_stream_t* audio = media_stream_alloc(&ap);
  ASSERT_NE(nullptr, video);
  ASSERT_NE(nullptr, audio);

  auto video_size = [](uint64_t n) -> uint32_t { return n % 50 == 0 ? 200000 : 40000 + n * 7919 % 2000; };
  auto audio_size = [](uint64_t n) -> uint32_t { return 200 + n * 31 % 200; };
  // Byte k of frame n: the frame number and k mixed, different for neighbours.
  auto byte_of = [](uint64_t n, uint32_t k) { return static_cast<uint8_t>(n * 131 + k * 7 + (k >> 8)); };
  auto fill = [&](uint64_t n, uint32_t size) {
    std::vector<uint8_t> v(size);
    for (uint32_t k = 0; k < size; ++k) v[k] = byte_of(n, k);
    return v;
  };

  std::atomic<bool> done{false};
  std::mutex failures_lock;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> guard(failures_lock);
    if (failures.size() < 10) failures.push_back(what);
  };
  std::atomic<uint64_t> taken{0}, overwritten{0}, discontinuities{0};
  std::atomic<int> opened{0};

  // mode 0: video, 1: A/V, 2: audio, 3: video reader that pauses until it is
  // a whole ring behind.
  auto reader = [&](int mode) {
    media_reader_t* r = mode == 1 ? media_reader_open_av(video, audio)
                                  : media_reader_open(mode == 2 ? audio : video);
    ++opened;
    if (!r) return fail("open failed");
    std::vector<uint8_t> buf(256 * 1024);
    int64_t last[2] = {-1, -1};
    uint64_t mine = 0;
    bool paused = false;
    for (;;) {
      media_frame_info_t info;
      int rc = media_reader_get_frame_info(r, &info);
      if (rc == MEDIA_READER_NO_FRAME || rc == MEDIA_READER_WAIT_KEY_FRAME) {
        if (done.load()) break;
        std::this_thread::yield();
        continue;
      }
      if (rc != MEDIA_READER_OK) return fail("get_frame_info " + std::to_string(rc));
      rc = media_reader_copy_frame_payload(r, &info, buf.data(), static_cast<uint32_t>(buf.size()));
      if (rc == MEDIA_READER_OVERWRITTEN) {
        ++overwritten;
        continue;
      }
      if (rc != MEDIA_READER_OK) return fail("copy " + std::to_string(rc));
      const bool is_video = media_kind_is_video(info.kind);
      const uint64_t n = info.timestamp / (is_video ? 40 : 20);
      if (info.size != (is_video ? video_size(n) : audio_size(n))) return fail("size of frame " + std::to_string(n));
      for (uint32_t k = 0; k < info.size; ++k) {
        if (buf[k] != byte_of(is_video ? n : n + 100000, k)) return fail("bytes of frame " + std::to_string(n));
      }
      if (is_video && info.is_key_frame != (n % 50 == 0 ? 1u : 0u)) return fail("key flag");
      int64_t& prev = last[is_video ? 0 : 1];
      if (info.discontinuity) {
        ++discontinuities;
        if (static_cast<int64_t>(n) <= prev) return fail("went back");
        if (mode == 0 && !info.is_key_frame) return fail("resumed without a key frame");
      } else if (prev >= 0 && static_cast<int64_t>(n) != prev + 1 && (mode == 0 || mode == 2)) {
        return fail("skipped frames silently: " + std::to_string(prev) + " -> " + std::to_string(n));
      }
      prev = static_cast<int64_t>(n);
      ++mine;
      if (mode == 3 && !paused) {
        paused = true;
        const uint32_t from = media_buffer_write_index(media_stream_buffer(video));
        while (!done.load() && media_buffer_write_index(media_stream_buffer(video)) - from < 300) {
          std::this_thread::yield();
        }
      }
    }
    taken += mine;
    if (mine == 0) fail("reader took nothing");
    media_reader_close(r);
  };

  std::vector<std::thread> threads;
  for (int mode : {0, 0, 0, 1, 1, 2, 2, 3}) threads.emplace_back(reader, mode);
  // Every reader is in place before the first frame (audio readers only see
  // what comes after they open).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (opened < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  std::vector<uint8_t> payload;
  for (uint64_t n = 0; n < kVideoFrames; ++n) {
    ASSERT_EQ(0, PushVideo(video, n * 40, n % 50 == 0, fill(n, video_size(n))));
    for (uint64_t a = 2 * n; a < 2 * n + 2; ++a) {
      ASSERT_EQ(0, PushAudio(audio, a * 20, fill(a + 100000, audio_size(a))));
    }
  }
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::vector<std::string>{}, failures);
  EXPECT_GT(discontinuities.load(), 0u);  // at least the pausing reader's
  EXPECT_GT(taken.load(), kVideoFrames);
  RecordProperty("taken", std::to_string(taken.load()));
  RecordProperty("overwritten", std::to_string(overwritten.load()));
  media_stream_free(video);
  media_stream_free(audio);
}

}  // namespace
