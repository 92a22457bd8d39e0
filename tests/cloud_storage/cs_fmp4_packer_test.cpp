/*
 * fMP4 packer: the frame rules (first key frame, when the initialisation
 * segment is announced, refusals, the 512 KiB fragment limit) on small
 * synthetic frames, and then real encoder output from ffmpeg packed and
 * checked by real validators: ffmpeg decodes the initialisation segment plus
 * every fragment with -xerror to the same number of frames, ffprobe reports
 * the source's codec, profile, size, sample rate, channels and duration, and
 * every sample gives back exactly the access unit or AAC frame that went in.
 */
#include "cloud_storage/cs_fmp4_packer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/media_clips.h"
#include "common/run_on_loop.h"
#include "common/sdk_log_capture.h"
#include "common/temp_dir.h"
#include "nb_message_loop.h"
#include "platform/peer_util.h"
#include "zr_hal.h"

namespace {

using zr_test::count_sdk_log_lines;
using zr_test::Unhex;

// Constrained Baseline parameter sets from x264 and a tiny IDR slice.
const std::vector<uint8_t> kKeyFrame =
    Unhex("00000001" "0910" "00000001" "6742c01fda014016ec0440000003004000000c83c60ca8" "00000001" "68ce0fc8"
          "00000001" "65888010");
// An access unit delimiter and a non-IDR slice with no parameter sets, so a delta frame flagged as
// key has nothing to build a decoder configuration from.
const std::vector<uint8_t> kDeltaFrame = Unhex("00000001" "0930" "00000001" "419a0010");
// Raw AAC payload shared by every Audio call; the synthetic tests count samples and track ids and
// do not depend on what these bytes encode.
const std::vector<uint8_t> kAacFrame = Unhex("2110050020");

// Runs the SDK logger on a loop of its own so that log lines can be counted;
// the packer itself is called from the test thread, its only thread.
class PackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nb_thread_params tp{"packer_test", 0, 0};
    loop_ = nb_message_loop_alloc(tp);
    ASSERT_NE(loop_, nullptr);
    zr_test::run_on_loop_and_wait(loop_, [] { ASSERT_TRUE(zr_test::start_sdk_log_capture()); });
  }
  void TearDown() override {
    // Tests that destroy the packer themselves set packer_ back to nullptr, so the packer is not
    // destroyed twice here.
    cs_fmp4_packer_destroy(packer_);
    zr_test::run_on_loop_and_wait(loop_, [] { iot_logger_uninit(); });
    nb_message_loop_quit(loop_, nullptr, nullptr);
    nb_message_loop_free(loop_);
  }

  // Copies each announced initialisation segment into inits_, so inits_.size() is the number of
  // announcements; the channel must match the 7 that Create and the other configs pass.
  static void OnInit(uint8_t channel, const uint8_t* data, uint32_t size, void* user) {
    auto* self = static_cast<PackerTest*>(user);
    EXPECT_EQ(7, channel);
    self->inits_.emplace_back(data, data + size);
  }
  // Builds a packer on channel 7 whose init callback reports back to this fixture, and starts it,
  // so frames can be appended straight away.
  void Create(int mode) {
    cs_fmp4_packer_config config{7, mode, OnInit, this};
    packer_ = cs_fmp4_packer_create(&config);
    ASSERT_NE(packer_, nullptr);
    ASSERT_EQ(0, cs_fmp4_packer_start(packer_));
  }
  // out and size are preset to non-null, non-zero values so that Collect can prove a refused frame
  // resets both rather than leaving them untouched.
  int Video(const std::vector<uint8_t>& data, bool key, uint64_t ts, int codec = CS_FMP4_CODEC_H264) {
    cs_fmp4_video_frame f{codec, key ? 1 : 0, 0, 320, 240, data.data(), static_cast<uint32_t>(data.size()), ts};
    const uint8_t* out = reinterpret_cast<const uint8_t*>(&f);
    uint32_t size = 99;
    int ret = cs_fmp4_packer_append_video_frame(packer_, &f, &out, &size);
    Collect(ret, out, size);
    return ret;
  }
  // The rate parameter lets a test pass a sample rate the packer cannot describe, such as 12345.
  int Audio(uint64_t ts, int codec = CS_FMP4_CODEC_AAC, uint32_t rate = 16000) {
    cs_fmp4_audio_frame f{codec, rate, 1, 64, kAacFrame.data(), static_cast<uint32_t>(kAacFrame.size()), ts};
    const uint8_t* out = reinterpret_cast<const uint8_t*>(&f);
    uint32_t size = 99;
    int ret = cs_fmp4_packer_append_audio_frame(packer_, &f, &out, &size);
    Collect(ret, out, size);
    return ret;
  }
  // A refused frame must report no output at all; an accepted one must give bytes, which are
  // appended so fragments_ holds every fragment back to back.
  void Collect(int ret, const uint8_t* out, uint32_t size) {
    if (ret != 0) {
      EXPECT_EQ(nullptr, out);
      EXPECT_EQ(0u, size);
      return;
    }
    ASSERT_NE(nullptr, out);
    ASSERT_GT(size, 0u);
    fragments_.insert(fragments_.end(), out, out + size);
  }

  nb_message_loop* loop_ = nullptr;
  cs_fmp4_packer* packer_ = nullptr;
  std::vector<std::vector<uint8_t>> inits_;
  std::vector<uint8_t> fragments_;
};

// The key flag, not the content, opens the stream: an access unit holding SPS, PPS and an IDR
// slice is still refused while its flag is 0.
TEST_F(PackerTest, TakesNothingBeforeTheFirstKeyFrame) {
  Create(CS_FMP4_MODE_VIDEO_AUDIO);
  EXPECT_EQ(CS_FMP4_PACKER_WAIT_KEY_FRAME, Audio(0));
  EXPECT_EQ(CS_FMP4_PACKER_WAIT_KEY_FRAME, Video(kDeltaFrame, false, 0));
  EXPECT_EQ(CS_FMP4_PACKER_WAIT_KEY_FRAME, Video(kKeyFrame, false, 40));  // not flagged as key
  EXPECT_TRUE(fragments_.empty());
  EXPECT_TRUE(inits_.empty());
  EXPECT_EQ(0, Video(kKeyFrame, true, 80));
  EXPECT_EQ(0, Video(kDeltaFrame, false, 120));
  EXPECT_EQ(0, Audio(100));
  // Only the three frames accepted after the key frame become samples; the refused ones leave
  // nothing behind.
  std::vector<zr_test::Mp4Sample> samples;
  ASSERT_TRUE(zr_test::Mp4FragmentSamples(fragments_.data(), fragments_.size(), &samples));
  ASSERT_EQ(3u, samples.size());
  EXPECT_EQ(80u, samples[0].decode_time);
  EXPECT_EQ(2u, samples[0].track_id);  // the audio track came first
  EXPECT_EQ(1u, samples[2].track_id);
}

TEST_F(PackerTest, AnnouncesTheInitSegmentOncePerStartWhenTheTracksAreComplete) {
  struct Case {
    int mode;
    const char* steps;  // a: AAC frame, k: key frame, d: delta frame, r: stop and start
    const char* inits;  // initialisation segments announced after each step
  } cases[] = {
      {CS_FMP4_MODE_VIDEO, "kdkd", "1111"},
      {CS_FMP4_MODE_VIDEO_AUDIO, "kdaad", "00111"},   // audio completes the set
      {CS_FMP4_MODE_VIDEO_AUDIO, "aakda", "00111"},   // the key frame completes it
      {CS_FMP4_MODE_VIDEO_AUDIO, "kdkdd", "00000"},   // audio never comes
      {CS_FMP4_MODE_VIDEO, "kdrdkd", "111122"},       // a new start announces again
      {CS_FMP4_MODE_VIDEO_AUDIO, "karaak", "011112"},
  };
  // Each case gets a fresh packer and checks inits_ after every step, with timestamps 40 apart; in
  // "kdkd" the second key frame adds no announcement, so it comes once per start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    Create(c.mode);
    uint64_t ts = 0;
    for (size_t i = 0; c.steps[i]; ++i, ts += 40) {
      switch (c.steps[i]) {
        case 'a': Audio(ts); break;
        case 'k': EXPECT_EQ(0, Video(kKeyFrame, true, ts)); break;
        case 'd': Video(kDeltaFrame, false, ts); break;
        // After a restart the next announcement waits for a key frame: in "karaak" the two audio
        // frames after r announce nothing and the closing k does.
        case 'r':
          EXPECT_EQ(0, cs_fmp4_packer_stop(packer_));
          EXPECT_EQ(0, cs_fmp4_packer_start(packer_));
          break;
      }
      EXPECT_EQ(static_cast<size_t>(c.inits[i] - '0'), inits_.size()) << "after step " << i;
    }
    // Every announced segment has one trak per track of its mode and exactly one avc1 sample
    // entry.
    for (const auto& init : inits_) {
      EXPECT_EQ(c.mode == CS_FMP4_MODE_VIDEO ? 1u : 2u, zr_test::Mp4Find(init, "moov/trak").size());
      EXPECT_EQ(1u, zr_test::Mp4Find(init, "moov/trak/mdia/minf/stbl/stsd/avc1").size());
    }
    // fragments_ is deliberately not cleared, so it collects the fragments of all cases for the
    // final check.
    cs_fmp4_packer_destroy(packer_);
    packer_ = nullptr;
    inits_.clear();
  }
  // The fragment stream never carries ftyp or moov.
  EXPECT_TRUE(zr_test::Mp4Find(fragments_, "ftyp").empty());
  // Neither box appears anywhere in the fragments of all six cases, since init data is reached
  // only through the callback.
  EXPECT_TRUE(zr_test::Mp4Find(fragments_, "moov").empty());
}

TEST_F(PackerTest, RefusesFramesItCannotTake) {
  // This config differs from the working one below in its channel and its null callback; it is
  // refused, and both failed creates log one "invalid config" line each.
  cs_fmp4_packer_config bad{1, CS_FMP4_MODE_VIDEO, nullptr, nullptr};
  EXPECT_EQ(nullptr, cs_fmp4_packer_create(&bad));
  EXPECT_EQ(nullptr, cs_fmp4_packer_create(nullptr));
  EXPECT_EQ(2u, count_sdk_log_lines("invalid config"));
  EXPECT_EQ(CS_FMP4_PACKER_ERR_INVALID, cs_fmp4_packer_start(nullptr));
  EXPECT_EQ(CS_FMP4_PACKER_ERR_INVALID, cs_fmp4_packer_stop(nullptr));
  EXPECT_FALSE(cs_fmp4_packer_is_active(nullptr));

  cs_fmp4_packer_config config{7, CS_FMP4_MODE_VIDEO, OnInit, this};
  packer_ = cs_fmp4_packer_create(&config);
  ASSERT_NE(packer_, nullptr);
  EXPECT_FALSE(cs_fmp4_packer_is_active(packer_));
  EXPECT_EQ(CS_FMP4_PACKER_ERR_INACTIVE, Video(kKeyFrame, true, 0));
  EXPECT_EQ(CS_FMP4_PACKER_ERR_INACTIVE, Audio(0));
  // Stopping a packer that never started returns 0.
  EXPECT_EQ(0, cs_fmp4_packer_stop(packer_));  // inactive: nothing to do
  ASSERT_EQ(0, cs_fmp4_packer_start(packer_));
  EXPECT_TRUE(cs_fmp4_packer_is_active(packer_));
  // A second start on an active packer fails and logs once, naming the channel.
  EXPECT_EQ(CS_FMP4_PACKER_ERR_FAILED, cs_fmp4_packer_start(packer_));
  EXPECT_EQ(1u, count_sdk_log_lines("packer already active|channel_id:7"));

  // Audio sent to a video-only packer is refused with its own code.
  EXPECT_EQ(CS_FMP4_PACKER_ERR_NO_AUDIO, Audio(0));
  EXPECT_EQ(CS_FMP4_PACKER_ERR_INVALID, Video({}, true, 0));
  EXPECT_EQ(CS_FMP4_PACKER_ERR_INVALID, cs_fmp4_packer_append_video_frame(packer_, nullptr, nullptr, nullptr));

  // An unsupported codec or unusable parameter sets leave the packer waiting
  // for a key frame it can use.
  EXPECT_EQ(CS_FMP4_PACKER_ERR_FAILED, Video(kKeyFrame, true, 0, 3));
  EXPECT_EQ(1u, count_sdk_log_lines("unsupported codec:3"));
  // A delta frame flagged as key carries no SPS or PPS, so parsing fails; the packer stays in its
  // waiting state, as the next unflagged delta shows.
  EXPECT_EQ(CS_FMP4_PACKER_ERR_FAILED, Video(kDeltaFrame, true, 40));
  EXPECT_EQ(1u, count_sdk_log_lines("parse NALU failed|ret:-2"));
  EXPECT_EQ(CS_FMP4_PACKER_WAIT_KEY_FRAME, Video(kDeltaFrame, false, 80));
  EXPECT_TRUE(inits_.empty());
  // Only this usable key frame announces the segment, and the log line carries codec 1 and the
  // 320x240 size from the frame.
  EXPECT_EQ(0, Video(kKeyFrame, true, 120));
  EXPECT_EQ(1u, inits_.size());
  EXPECT_EQ(1u, count_sdk_log_lines("success|channel_id:7|codec:1|320x240"));
}

TEST_F(PackerTest, RefusesAudioItCannotDescribe) {
  Create(CS_FMP4_MODE_VIDEO_AUDIO);
  // A non-AAC codec is refused with INVALID and logged; an unusable sample rate is refused the
  // same way.
  EXPECT_EQ(CS_FMP4_PACKER_ERR_INVALID, Audio(0, 3));
  EXPECT_EQ(1u, count_sdk_log_lines("unsupported audio codec|codec:3, only AAC is supported"));
  EXPECT_EQ(CS_FMP4_PACKER_ERR_INVALID, Audio(0, CS_FMP4_CODEC_AAC, 12345));
  // The key frame is accepted, but nothing is announced because refused audio frames did not
  // complete the audio track.
  EXPECT_EQ(0, Video(kKeyFrame, true, 0));
  EXPECT_TRUE(inits_.empty());
  // The first valid AAC frame completes the set and triggers the one announcement, logged with
  // codec 2, 16000 Hz and one channel.
  EXPECT_EQ(0, Audio(10));
  EXPECT_EQ(1u, count_sdk_log_lines("success|channel_id:7|codec:2|sr:16000|channels:1"));
  ASSERT_EQ(1u, inits_.size());
}

TEST(PackerAacConfig, FollowsTheSamplingFrequencyTable) {
  struct Case {
    uint32_t rate, channels;
    const char* config;
  } cases[] = {
      {16000, 1, "1408"}, {48000, 2, "1190"}, {32000, 1, "1288"}, {8000, 1, "1588"},
      {44100, 2, "1210"}, {96000, 1, "1008"}, {7350, 2, "1610"},  {16000, 6, "1408"},
  };
  // cs_fmp4_aac_config writes exactly two bytes for each accepted rate and channel count.
  for (const auto& c : cases) {
    uint8_t out[2];
    ASSERT_EQ(0, cs_fmp4_aac_config(c.rate, c.channels, out)) << c.rate;
    EXPECT_EQ(c.config, zr_test::Hex(out, 2)) << c.rate << "/" << c.channels;
  }
  uint8_t out[2];
  // 11000 Hz is not an accepted rate, so the call returns -1.
  EXPECT_EQ(-1, cs_fmp4_aac_config(11000, 1, out));
}

TEST_F(PackerTest, FragmentsStopAt512KiB) {
  Create(CS_FMP4_MODE_VIDEO);
  // moof 100, mdat header 8, SPS 4+23, PPS 4+4, slice 4+n.
  auto key_frame = [](size_t fragment_size) {
    std::vector<uint8_t> f = Unhex("00000001" "6742c01fda014016ec0440000003004000000c83c60ca8" "00000001" "68ce0fc8"
                                   "00000001" "65");
    // Sizes the frame so its fragment is exactly fragment_size bytes: before the slice payload sit
    // 4+23+4+4+4 = 39 bytes, so for 1000 the frame is 892 bytes, the slice 853, and 147 + 853 =
    // 1000.
    f.resize(fragment_size - 100 - 8 - 27 - 8 - 4 + f.size() - 1, 0xab);
    return f;
  };
  EXPECT_EQ(0, Video(key_frame(1000), true, 0));
  // A fragment of exactly the limit is still accepted, as the total of 1000 plus the limit
  // confirms.
  EXPECT_EQ(0, Video(key_frame(CS_FMP4_PACKER_MAX_FRAGMENT), true, 40));
  EXPECT_EQ(1000u + CS_FMP4_PACKER_MAX_FRAGMENT, fragments_.size());
  // One byte over the limit fails the frame, and the failure is logged with return code -4 and the
  // frame's pts.
  EXPECT_EQ(CS_FMP4_PACKER_ERR_FAILED, Video(key_frame(CS_FMP4_PACKER_MAX_FRAGMENT + 1), true, 80));
  EXPECT_EQ(1u, count_sdk_log_lines("video write failed|ret:-4|pts:80"));
  // The failure does not reset the packer: a delta frame is accepted without a new key frame.
  EXPECT_EQ(0, Video(kDeltaFrame, false, 120));  // the packer goes on
  std::vector<zr_test::Mp4Sample> samples;
  ASSERT_TRUE(zr_test::Mp4FragmentSamples(fragments_.data(), fragments_.size(), &samples));
  EXPECT_EQ(3u, samples.size());
  // The refused frame used no sequence number, so the third sample is in fragment 3.
  EXPECT_EQ(3u, samples.back().sequence);
}

TEST_F(PackerTest, FailingAllocationsFailCleanly) {
  cs_fmp4_packer_config config{7, CS_FMP4_MODE_VIDEO_AUDIO, OnInit, this};
  std::vector<uint8_t> big = kKeyFrame;
  // Growing the IDR slice to 200000 bytes forces the output buffer to grow, so that allocation
  // also gets failed in some attempt.
  big.resize(200000, 0x5a);  // makes the output buffer grow
  // Each pass fails the allowed-th allocation and after, until create, start, a video and an audio
  // frame all succeed; more than 30 allocations would fail the test.
  for (int64_t allowed = 0;; ++allowed) {
    ASSERT_LT(allowed, 30);
    HAL_TestFailAllocAfter(allowed);
    packer_ = cs_fmp4_packer_create(&config);
    bool done = packer_ != nullptr && cs_fmp4_packer_start(packer_) == 0 && Video(big, true, 0) == 0 &&
                Audio(0) == 0;
    // Allocation failures are switched off before destroy, so cleanup itself is never starved.
    HAL_TestFailAllocAfter(-1);
    cs_fmp4_packer_destroy(packer_);
    packer_ = nullptr;
    if (done) break;
  }
  // inits_ is never cleared between attempts, so exactly one entry means no failed attempt
  // announced a segment.
  EXPECT_EQ(1u, inits_.size());
}

// ---- real encoder output, real validators ----

struct Probe {
  std::string fields;  // ffprobe's csv line for the stream
  double duration = 0;
};

// Two ffprobe runs: one for the CSV fields, one for the stream duration, which atof turns into 0
// when ffprobe prints no number.
Probe ProbeStream(const std::string& file, const char* stream, const char* entries) {
  Probe p;
  p.fields = zr_test::CommandOutput(std::string("ffprobe -v error -select_streams ") + stream +
                                    " -show_entries stream=" + entries + " -of csv=p=0 '" + file + "'");
  while (!p.fields.empty() && (p.fields.back() == '\n' || p.fields.back() == ',')) p.fields.pop_back();
  std::string d = zr_test::CommandOutput(std::string("ffprobe -v error -select_streams ") + stream +
                                         " -show_entries stream=duration -of csv=p=0 '" + file + "'");
  p.duration = atof(d.c_str());
  return p;
}

// Frames ffmpeg decodes from one stream with -xerror; -1 when it fails.
long DecodedFrames(const std::string& file, const char* map) {
  int status = 0;
  std::string out = zr_test::CommandOutput(std::string("ffmpeg -nostdin -v error -xerror -i '") + file +
                                               "' -map " + map + " -f framecrc - 2>/dev/null",
                                           &status);
  // With -xerror ffmpeg stops at the first decode error and exits non-zero, which becomes -1.
  if (status != 0) return -1;
  long frames = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    // In framecrc output lines starting with '#' are headers; every other line is one decoded
    // frame.
    if (out[pos] != '#') ++frames;
    pos = eol + 1;
  }
  return frames;
}

// The body of the first box found along path in an MP4 file.
std::vector<uint8_t> BoxBody(const std::vector<uint8_t>& file, const std::string& path) {
  auto boxes = zr_test::Mp4Find(file, path);
  // An empty vector means the path was not found; callers assert on it before comparing.
  if (boxes.empty()) return {};
  return std::vector<uint8_t>(boxes[0].body, boxes[0].body + boxes[0].body_size);
}

class PackerClipTest : public PackerTest {
 protected:
  // Packs the clip frames in timestamp order (video first on ties) and
  // writes the initialisation segment plus every fragment to out.mp4.
  void Pack(int codec, const std::vector<zr_test::AccessUnit>& units, const std::vector<zr_test::AacFrame>& aac,
            uint32_t width, uint32_t height) {
    // Audio frames make it a two-track packer; without them the mode is video only.
    Create(aac.empty() ? CS_FMP4_MODE_VIDEO : CS_FMP4_MODE_VIDEO_AUDIO);
    size_t v = 0, a = 0;
    while (v < units.size() || a < aac.size()) {
      // Merges the two streams by timestamp, taking video when its timestamp is less than or equal
      // to the audio one: a video unit and an AAC frame both at 40 ms go video first.
      if (a == aac.size() || (v < units.size() && units[v].ts_ms <= aac[a].ts_ms)) {
        const auto& u = units[v++];
        cs_fmp4_video_frame f{codec, u.key, 0, width, height, u.data.data(), static_cast<uint32_t>(u.data.size()),
                              u.ts_ms};
        const uint8_t* out = nullptr;
        uint32_t size = 0;
        // Every frame must be accepted; this relies on the clip starting with a key frame, which
        // the tests assert.
        ASSERT_EQ(0, cs_fmp4_packer_append_video_frame(packer_, &f, &out, &size)) << v;
        Collect(0, out, size);
      } else {
        const auto& fr = aac[a++];
        cs_fmp4_audio_frame f{CS_FMP4_CODEC_AAC, 16000, 1, 64, fr.data.data(), static_cast<uint32_t>(fr.data.size()),
                              fr.ts_ms};
        const uint8_t* out = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(0, cs_fmp4_packer_append_audio_frame(packer_, &f, &out, &size)) << a;
        Collect(0, out, size);
      }
    }
    // A whole clip announces its initialisation segment exactly once.
    ASSERT_EQ(1u, inits_.size());
    std::vector<uint8_t> file = inits_[0];
    // Initialisation segment followed by every fragment is the layout ffmpeg and ffprobe read as
    // one file.
    file.insert(file.end(), fragments_.begin(), fragments_.end());
    ASSERT_TRUE(zr_test::WriteFile(dir_.file("out.mp4"), file.data(), file.size()));
  }

  // Every sample of a track, in order.
  std::vector<std::vector<uint8_t>> Samples(uint32_t track_id) {
    std::vector<zr_test::Mp4Sample> samples;
    EXPECT_TRUE(zr_test::Mp4FragmentSamples(fragments_.data(), fragments_.size(), &samples));
    std::vector<std::vector<uint8_t>> out;
    uint32_t sequence = 0;
    for (auto& s : samples) {
      // Sequence numbers must run 1, 2, 3 across all samples of both tracks, so each fragment
      // carries one sample.
      EXPECT_EQ(++sequence, s.sequence);
      if (s.track_id == track_id) out.push_back(std::move(s.data));
    }
    return out;
  }

  void ExpectVideoRoundTrip(const std::vector<zr_test::AccessUnit>& units, uint32_t track_id) {
    auto samples = Samples(track_id);
    ASSERT_EQ(units.size(), samples.size());
    for (size_t i = 0; i < units.size(); ++i) {
      // Samples are length-prefixed; converting back to Annex B and giving the source four-byte
      // start codes everywhere lets the bytes compare exactly.
      ASSERT_EQ(zr_test::WithLongStartCodes(units[i].data), zr_test::LengthPrefixedToAnnexB(samples[i]))
          << "access unit " << i;
    }
  }

  zr_test::TempDir dir_;
};

TEST_F(PackerClipTest, H264WithAacDecodesAsTheSource) {
  // At 25 fps, 6 s gives 150 access units, with key frames at units 0 and 100 (4 s) and none at
  // 50.
  const double seconds = 6;  // key frames at 0 s and 4 s
  ASSERT_TRUE(zr_test::EncodeVideoClip(dir_.file("src.h264"), false, 1280, 720, 25, 100, seconds,
                                       "-preset superfast"));
  ASSERT_TRUE(zr_test::EncodeAacClip(dir_.file("src.aac"), 16000, seconds));
  auto units = zr_test::SplitAccessUnits(zr_test::ReadBytes(dir_.file("src.h264")), false, 25);
  auto aac = zr_test::SplitAdts(zr_test::ReadBytes(dir_.file("src.aac")), 16000);
  ASSERT_EQ(150u, units.size());
  ASSERT_TRUE(units[0].key && units[100].key && !units[50].key);
  // An AAC frame at 16000 Hz covers 1024 samples, 0.064 s, so 6 s gives about 93 frames.
  ASSERT_GT(aac.size(), 90u);
  ASSERT_NO_FATAL_FAILURE(Pack(CS_FMP4_CODEC_H264, units, aac, 1280, 720));
  const std::string out = dir_.file("out.mp4");

  // ffmpeg with -xerror must decode as many frames from each track as went in.
  EXPECT_EQ(static_cast<long>(units.size()), DecodedFrames(out, "0:v:0"));
  EXPECT_EQ(static_cast<long>(aac.size()), DecodedFrames(out, "0:a:0"));

  Probe src_v = ProbeStream(dir_.file("src.h264"), "v:0", "codec_name,profile,width,height");
  Probe out_v = ProbeStream(out, "v:0", "codec_name,profile,width,height");
  EXPECT_EQ("h264,High,1280,720", src_v.fields);
  EXPECT_EQ(src_v.fields, out_v.fields);
  // 150 frames at 0.040 s each is 6 s, allowed to be off by one frame.
  EXPECT_NEAR(units.size() * 0.040, out_v.duration, 0.040);
  Probe src_a = ProbeStream(dir_.file("src.aac"), "a:0", "codec_name,profile,sample_rate,channels");
  Probe out_a = ProbeStream(out, "a:0", "codec_name,profile,sample_rate,channels");
  EXPECT_EQ("aac,LC,16000,1", src_a.fields);
  EXPECT_EQ(src_a.fields, out_a.fields);
  EXPECT_NEAR(aac.size() * 0.064, out_a.duration, 0.064);

  // The video track was added first (track 1), the audio track second.
  ExpectVideoRoundTrip(units, 1);
  auto audio = Samples(2);
  ASSERT_EQ(aac.size(), audio.size());
  for (size_t i = 0; i < aac.size(); ++i) ASSERT_EQ(aac[i].data, audio[i]) << "AAC frame " << i;

  // ffmpeg's own MP4 muxer writes the same avcC for this stream.
  ASSERT_EQ(0, zr_test::RunCommand("ffmpeg -nostdin -v error -y -i " + dir_.file("src.h264") +
                                   " -c copy -f mp4 " + dir_.file("ref.mp4")));
  const char* avcc = "moov/trak/mdia/minf/stbl/stsd/avc1/avcC";
  std::vector<uint8_t> ref_avcc = BoxBody(zr_test::ReadBytes(dir_.file("ref.mp4")), avcc);
  ASSERT_FALSE(ref_avcc.empty());
  // ffmpeg's own remux of the source into MP4 must give a byte-identical avcC body.
  EXPECT_EQ(ref_avcc, BoxBody(inits_[0], avcc));
}

TEST_F(PackerClipTest, H265VideoOnlyDecodesAsTheSource) {
  // At 15 fps, 4 s gives 60 access units, with key frames at units 0 and 30 and none at 15.
  ASSERT_TRUE(zr_test::EncodeVideoClip(dir_.file("src.hevc"), true, 640, 360, 15, 30, 4));
  auto units = zr_test::SplitAccessUnits(zr_test::ReadBytes(dir_.file("src.hevc")), true, 15);
  ASSERT_EQ(60u, units.size());
  ASSERT_TRUE(units[0].key && units[30].key && !units[15].key);
  ASSERT_NO_FATAL_FAILURE(Pack(CS_FMP4_CODEC_H265, units, {}, 640, 360));
  const std::string out = dir_.file("out.mp4");

  EXPECT_EQ(static_cast<long>(units.size()), DecodedFrames(out, "0:v:0"));
  Probe src = ProbeStream(dir_.file("src.hevc"), "v:0", "codec_name,profile,width,height");
  Probe got = ProbeStream(out, "v:0", "codec_name,profile,width,height");
  EXPECT_EQ("hevc,Main,640,360", src.fields);
  EXPECT_EQ(src.fields, got.fields);
  // 60 frames at 15 fps is 4 s, allowed to be off by one frame.
  EXPECT_NEAR(units.size() / 15.0, got.duration, 1 / 15.0);
  ExpectVideoRoundTrip(units, 1);

  // ffmpeg's muxer agrees on every general field of the hvcC (profile, tier,
  // level, constraints, chroma format, bit depths, temporal layers).
  ASSERT_EQ(0, zr_test::RunCommand("ffmpeg -nostdin -v error -y -i " + dir_.file("src.hevc") +
                                   " -c copy -tag:v hvc1 -f mp4 " + dir_.file("ref.mp4")));
  const char* hvcc = "moov/trak/mdia/minf/stbl/stsd/hvc1/hvcC";
  std::vector<uint8_t> ref = BoxBody(zr_test::ReadBytes(dir_.file("ref.mp4")), hvcc);
  std::vector<uint8_t> ours = BoxBody(inits_[0], hvcc);
  ASSERT_GE(ref.size(), 22u);
  ASSERT_GE(ours.size(), 22u);
  // The first 22 bytes of an hvcC hold the general fields up to lengthSizeMinusOne; the parameter
  // set arrays after them are left out of the comparison.
  EXPECT_EQ(zr_test::Hex(ref.data(), 22), zr_test::Hex(ours.data(), 22));
}

}  // namespace
