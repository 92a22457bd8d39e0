/*
 * Recording worker against real peers: the SDK logged in to a mosquitto
 * broker and the cloud simulator (buckets, reports), segments uploaded over
 * HTTPS to nginx behind the simulator's signature check, frames of a real
 * x264 clip pushed into an AV channel. Checked: 12 s segments from a 4 s
 * GOP that ffmpeg decodes with their initialisation segment, the reports,
 * pre-record, stop while streaming and right after start, a session-key
 * change at a cut, a failed segment, initialisation retries, a stalled
 * reader, and the refresh and retry schedules.
 */
#include "cloud_storage/cs_worker_thread.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/media_clips.h"
#include "common/object_store_fixture.h"
#include "common/temp_dir.h"
#include "core/cloud_session.h"
#include "nb_util.h"
#include "platform/peer_util.h"
#include "zr_iot_av_channel.h"

namespace {

using cloud_session::advance;
using cloud_session::lines;
using cloud_session::run_on_loop;
using cloud_session::wait_until;
using namespace std::chrono_literals;

TEST(CsWorkerSchedule, RefreshComesFiveMinutesBeforeExpiry) {
  struct Case {
    int64_t expire_s, now_s, delay_ms;
  } cases[] = {
      {0, 1000, 300000},          // no expiry
      {-5, 1000, 300000},
      {2000, 1000, 700000},       // 1000 s ahead
      {1100, 1000, 1000},         // 100 s ahead: at once, but not sooner than 1 s
      {900, 1000, 1000},          // already expired
      {1000 + 7200, 1000, 1800000},  // capped at 2100 s remaining
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.delay_ms, cs_worker_refresh_delay_ms(c.expire_s, c.now_s)) << c.expire_s;
  }
}

TEST(CsWorkerSchedule, InitRetriesDoubleUpTo16s) {
  uint32_t delay = 1000;
  std::vector<uint32_t> seen;
  for (int i = 0; i < 7; ++i) {
    seen.push_back(delay);
    delay = cs_worker_next_init_retry_ms(delay);
  }
  EXPECT_EQ((std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 16000, 16000}), seen);
}

/* One report the device sent, as the simulator recorded it. */
struct Report {
  std::string name, status, is_final, session_key;
  int64_t start_s = 0, end_s = 0, size = 0, duration_ms = 0;
};

std::string Text(const cJSON* o, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
  return cJSON_IsString(v) ? v->valuestring : "";
}
int64_t Number(const cJSON* o, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
  return cJSON_IsNumber(v) ? static_cast<int64_t>(v->valuedouble) : -1;
}

class CsWorkerTest : public cloud_session::CloudSessionTest {
 protected:
  static void SetUpTestSuite() {
    CloudSessionTest::SetUpTestSuite();
    store_ = new zr_test::ObjectStore();
    std::string error;
    ASSERT_TRUE(store_->start(*ca_, *sim_, &error)) << error;
    clip_dir_ = new zr_test::TempDir();
    // 30 s of 640x360 at 25 fps with a key frame every 4 s.
    ASSERT_TRUE(zr_test::EncodeVideoClip(clip_dir_->file("clip.h264"), false, 640, 360, 25, 100, 30));
    clip_ = new std::vector<zr_test::AccessUnit>(
        zr_test::SplitAccessUnits(zr_test::ReadBytes(clip_dir_->file("clip.h264")), false, 25));
    ASSERT_EQ(750u, clip_->size());
  }
  static void TearDownTestSuite() {
    delete clip_;
    delete clip_dir_;
    delete store_;
    clip_ = nullptr;
    clip_dir_ = nullptr;
    store_ = nullptr;
    CloudSessionTest::TearDownTestSuite();
  }

  void SetUp() override {
    CloudSessionTest::SetUp();
    control("POST", "/_test/storage/reset");
    control("POST", "/_test/storage/fault", R"({"mode":"none"})");
    login();
    channel_ = zr_iot_create_video_channel(0, 0);
    ASSERT_NE(nullptr, channel_);
    run_on_loop([&] { sig_ = cs_signaling_alloc(); });
    ASSERT_TRUE(lines().wait_count("|-subscribed: topic=$camstream/down/service/", 1)) << lines().all();
    info_.channel_id = 0;
    info_.plan_type = CS_PLAN_FULLTIME;
    run_on_loop([&] { worker_ = cs_worker_thread_create(&info_, sig_); });
    ASSERT_NE(nullptr, worker_);
    prefix_ = "/media/" + broker_->device().product_id + "/" + broker_->device().device_name + "/ch0/";
  }
  void TearDown() override {
    control("POST", "/_test/storage/fault", R"({"mode":"none"})");
    run_on_loop([&] {
      cs_worker_thread_destroy(worker_);
      cs_signaling_unref(sig_);
    });
    if (channel_) zr_iot_destroy_video_channel(channel_);
    CloudSessionTest::TearDown();
  }

  static void OnStopped(int status, void* user) {
    auto* self = static_cast<CsWorkerTest*>(user);
    EXPECT_EQ(0, status);
    ++self->stopped_;
  }

  int Start(uint32_t pre_record_s) {
    int ret = -99;
    run_on_loop([&] { ret = cs_worker_thread_start(worker_, pre_record_s); });
    return ret;
  }
  int Stop() {
    int ret = -99;
    run_on_loop([&] { ret = cs_worker_thread_stop(worker_, OnStopped, this); });
    return ret;
  }
  /* Waits until the worker has read n frames in all. */
  bool WaitRead(uint64_t n) {
    return wait_until([&] { return cs_worker_thread_frames_read(worker_) >= n; }, 30s);
  }
  int State() {
    int s = -1;
    run_on_loop([&] { s = cs_worker_thread_state(worker_); });
    return s;
  }

  /* Pushes clip frames [from, to) with their timestamps plus offset_ms, one
   * every pace_ms of real time (the channel keeps about 8 s of media). */
  void Push(size_t from, size_t to, int pace_ms = 10, uint64_t offset_ms = 0) {
    for (size_t i = from; i < to; ++i) {
      const auto& u = (*clip_)[i % clip_->size()];
      av_video_frame_t f{1, u.key ? 1 : 0, 0, 640, 360, u.data.data(), static_cast<uint32_t>(u.data.size()),
                         u.ts_ms + offset_ms};
      ASSERT_EQ(0, zr_iot_push_video_frame(channel_, &f));
      if (pace_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms));
    }
  }

  /* Pushes frames [from, to) of the clip looped (timestamps go on past its
   * end) 2 s of media at a time, each block once the worker has read what
   * came before, and moves the clock on by the block's media time: far
   * faster than real time, nothing overwritten unread, and segments (named
   * by their start second) get distinct names. */
  void Feed(size_t from, size_t to) {
    for (size_t at = from; at < to; at += 50) {
      size_t end = std::min(to, at + 50);
      for (size_t i = at; i < end; ++i) ASSERT_NO_FATAL_FAILURE(Push(i, i + 1, 0, i / clip_->size() * 30000));
      ASSERT_TRUE(WaitRead(end)) << lines().all();
      advance(static_cast<int64_t>(end - at) * 40);
    }
  }

  /* The segment reports the simulator has received, in order. */
  static std::vector<Report> Reports() {
    std::vector<Report> out;
    std::vector<std::string> tokens;
    cJSON* root = cJSON_Parse(sim_control_get("/_test/storage").c_str());
    const cJSON* messages = cJSON_GetObjectItemCaseSensitive(root, "messages");
    const cJSON* m;
    cJSON_ArrayForEach(m, messages) {
      const cJSON* body = cJSON_GetObjectItemCaseSensitive(m, "body");
      if (Text(body, "method") != "vodCloudStorageReport") continue;
      const cJSON* p = cJSON_GetObjectItemCaseSensitive(body, "params");
      Report r;
      r.name = Text(p, "segmentName");
      r.status = Text(p, "uploadStatus");
      r.is_final = Text(p, "isFinalSegment");
      r.session_key = Text(p, "sessionKey");
      r.start_s = Number(p, "startTime");
      r.end_s = Number(p, "endTime");
      r.size = Number(p, "segmentSize");
      r.duration_ms = Number(p, "durationMs");
      std::string token = Text(body, "clientToken");
      bool repeat = false;  // a resent report counts once
      for (const auto& seen : tokens) repeat |= seen == token;
      if (!repeat) {
        tokens.push_back(token);
        out.push_back(r);
      }
    }
    cJSON_Delete(root);
    return out;
  }
  static size_t ReportCount() { return Reports().size(); }

  /* Frames ffmpeg decodes (with -xerror) from an init segment plus a media
   * segment; -1 on a decode error. */
  long DecodedFrames(const std::string& init, const std::string& segment) {
    zr_test::TempDir dir;
    std::string bytes = init + segment;
    EXPECT_TRUE(zr_test::WriteFile(dir.file("s.mp4"), bytes.data(), bytes.size()));
    int status = 0;
    std::string out = zr_test::CommandOutput(
        "ffmpeg -nostdin -v error -xerror -i '" + dir.file("s.mp4") + "' -map 0:v:0 -f framecrc - 2>/dev/null", &status);
    if (status != 0) return -1;
    long frames = 0;
    for (size_t pos = 0; pos < out.size();) {
      size_t eol = out.find('\n', pos);
      if (eol == std::string::npos) eol = out.size();
      if (out[pos] != '#') ++frames;
      pos = eol + 1;
    }
    return frames;
  }

  static inline zr_test::ObjectStore* store_ = nullptr;
  static inline zr_test::TempDir* clip_dir_ = nullptr;
  static inline std::vector<zr_test::AccessUnit>* clip_ = nullptr;
  zr_iot_av_channel_t* channel_ = nullptr;
  cs_signaling* sig_ = nullptr;
  cs_worker_channel info_{};
  cs_worker* worker_ = nullptr;
  std::string prefix_;
  std::atomic<int> stopped_{0};
};

TEST_F(CsWorkerTest, RecordsTwelveSecondSegmentsThatDecode) {
  ASSERT_EQ(0, Start(0));
  EXPECT_EQ(-3, Start(0));  // not idle
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 1)) << lines().all();
  EXPECT_EQ(CS_WORKER_RUNNING, State());
  Push(0, 700);  // 28 s: key frames at 0, 4, ..., 24 s
  ASSERT_TRUE(WaitRead(700)) << lines().all();
  ASSERT_EQ(0, Stop());
  ASSERT_TRUE(wait_until([&] { return stopped_ == 1; }, 30s)) << lines().all();
  EXPECT_EQ(CS_WORKER_IDLE, State());
  EXPECT_EQ(1u, lines().count("init_mp4 upload success|file:"));

  std::vector<Report> reports = Reports();
  ASSERT_EQ(3u, reports.size());
  const int64_t durations[] = {12000, 12000, 4000};
  const long frames[] = {300, 300, 100};
  std::string session = reports[0].session_key;
  std::string init = store_->object(prefix_ + "init_" + session + ".mp4");
  ASSERT_FALSE(init.empty());
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(reports[i].name);
    EXPECT_EQ("success", reports[i].status);
    EXPECT_EQ(i == 2 ? "true" : "false", reports[i].is_final);
    EXPECT_EQ(session, reports[i].session_key);
    EXPECT_EQ(0u, reports[i].name.rfind(session + "_", 0));
    EXPECT_EQ(durations[i], reports[i].duration_ms);
    EXPECT_EQ(reports[i].start_s + durations[i] / 1000, reports[i].end_s);
    std::string segment = store_->object(prefix_ + reports[i].name);
    EXPECT_EQ(reports[i].size, static_cast<int64_t>(segment.size()));
    EXPECT_EQ(frames[i], DecodedFrames(init, segment));
  }
  // One completion only, and a second stop is refused.
  EXPECT_EQ(-3, Stop());
  EXPECT_EQ(1, stopped_.load());
}

TEST_F(CsWorkerTest, PreRecordStartsAtAnOlderKeyFrame) {
  Push(0, 200, 0);  // 8 s already in the channel: key frames at 0 and 4 s
  ASSERT_EQ(0, Start(5));  // newest 7.96 s: the key frame at or before 2.96 s is the one at 0
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 1)) << lines().all();
  Push(200, 260);
  ASSERT_TRUE(WaitRead(260)) << lines().all();
  ASSERT_EQ(0, Stop());
  ASSERT_TRUE(wait_until([&] { return stopped_ == 1; }, 30s)) << lines().all();
  std::vector<Report> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(10400, reports[0].duration_ms);  // frames 0 .. 10.36 s
  // The first frame was taken about 8 s after it was captured (its lag).
  EXPECT_LE(reports[0].start_s, static_cast<int64_t>(nb_get_ntp_timestamp_s()) - 7);
}

TEST_F(CsWorkerTest, RecordsTheAudioChannelBesideTheVideo) {
  zr_iot_av_channel_t* audio = zr_iot_create_audio_channel();
  ASSERT_NE(nullptr, audio);
  run_on_loop([&] {
    cs_worker_thread_destroy(worker_);
    worker_ = cs_worker_thread_create(&info_, sig_);
  });
  ASSERT_NE(nullptr, worker_);
  EXPECT_EQ(1u, lines().count("success|channel_id:0|audio:1"));
  ASSERT_EQ(0, Start(0));
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 1)) << lines().all();
  // 6 s of video and of a 16 kHz mono tone in 20 ms PCM blocks, interleaved.
  std::vector<int16_t> pcm(320);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * ((i / 20) % 2 ? 1 : -1));
  for (size_t v = 0; v < 150; ++v) {
    ASSERT_NO_FATAL_FAILURE(Push(v, v + 1));
    for (int k = 0; k < 2; ++k) {
      av_audio_frame_t a{AV_AUDIO_FORMAT_PCM, 16000, 1, 20, reinterpret_cast<const uint8_t*>(pcm.data()),
                         static_cast<uint32_t>(pcm.size() * 2), v * 40 + k * 20};
      ASSERT_EQ(0, zr_iot_push_audio_frame(audio, &a));
    }
  }
  ASSERT_TRUE(WaitRead(150 + 80)) << lines().all();  // the video and most of the AAC frames
  ASSERT_EQ(0, Stop());
  ASSERT_TRUE(wait_until([&] { return stopped_ == 1; }, 30s)) << lines().all();
  zr_iot_destroy_audio_channel(audio);
  std::vector<Report> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  std::string init = store_->object(prefix_ + "init_" + reports[0].session_key + ".mp4");
  ASSERT_FALSE(init.empty());
  EXPECT_EQ(2u, zr_test::Mp4Find(reinterpret_cast<const uint8_t*>(init.data()), init.size(), "moov/trak").size());
  zr_test::TempDir dir;
  std::string bytes = init + store_->object(prefix_ + reports[0].name);
  ASSERT_TRUE(zr_test::WriteFile(dir.file("s.mp4"), bytes.data(), bytes.size()));
  int status = 0;
  std::string streams = zr_test::CommandOutput("ffprobe -v error -show_entries stream=codec_name,sample_rate -of csv=p=0 '" +
                                               dir.file("s.mp4") + "'", &status);
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, streams.find("h264")) << streams;
  EXPECT_NE(std::string::npos, streams.find("aac,16000")) << streams;
  std::string decoded = zr_test::CommandOutput(
      "ffmpeg -nostdin -v error -xerror -i '" + dir.file("s.mp4") + "' -map 0:a:0 -f framecrc - 2>/dev/null", &status);
  EXPECT_EQ(0, status);
  EXPECT_GT(decoded.size(), 0u);
}

TEST_F(CsWorkerTest, StopRightAfterStartCompletesWithoutAnyUpload) {
  int started = -1, stopped = -1;
  run_on_loop([&] {
    started = cs_worker_thread_start(worker_, 0);
    stopped = cs_worker_thread_stop(worker_, OnStopped, this);
  });
  ASSERT_EQ(0, started);
  ASSERT_EQ(0, stopped);
  ASSERT_TRUE(wait_until([&] { return stopped_ == 1; }, 30s)) << lines().all();
  EXPECT_EQ(CS_WORKER_IDLE, State());
  // The bucket that answers the start finds the worker stopped.
  ASSERT_TRUE(lines().wait_count("bucket applied|obj_name:", 1)) << lines().all();
  run_on_loop([] {});
  EXPECT_EQ(0u, lines().count("segment start|name:"));
  EXPECT_EQ(0u, ReportCount());
  // The worker starts again afterwards.
  ASSERT_EQ(0, Start(0));
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 1)) << lines().all();
}

TEST_F(CsWorkerTest, AStartWhileStoppingRunsOnceStoppedUnlessStoppedAgain) {
  ASSERT_EQ(0, Start(0));
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 1)) << lines().all();
  Push(0, 50, 2);
  ASSERT_TRUE(WaitRead(50)) << lines().all();
  /* The stop completes on the loop, after these calls in one task. */
  run_on_loop([&] {
    EXPECT_EQ(0, cs_worker_thread_stop(worker_, OnStopped, this));
    EXPECT_EQ(-3, cs_worker_thread_stop(worker_, OnStopped, this));  // nothing to stop twice
    EXPECT_EQ(0, cs_worker_thread_start(worker_, 2));
    EXPECT_EQ(CS_WORKER_STOPPING, cs_worker_thread_state(worker_));
  });
  ASSERT_TRUE(wait_until([&] { return stopped_ == 1; }, 30s)) << lines().all();
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 2)) << lines().all();
  EXPECT_EQ(CS_WORKER_RUNNING, State());
  Push(50, 100, 2);
  ASSERT_TRUE(WaitRead(100)) << lines().all();
  /* Stopped again before the kept start ran: both stops complete, once. */
  run_on_loop([&] {
    EXPECT_EQ(0, cs_worker_thread_stop(worker_, OnStopped, this));
    EXPECT_EQ(0, cs_worker_thread_start(worker_, 0));
    EXPECT_EQ(0, cs_worker_thread_stop(worker_, OnStopped, this));
  });
  ASSERT_TRUE(wait_until([&] { return stopped_ == 3; }, 30s)) << lines().all();
  run_on_loop([] {});
  EXPECT_EQ(CS_WORKER_IDLE, State());
  EXPECT_EQ(2u, lines().count("open_reader success"));
  std::vector<Report> reports = Reports();
  ASSERT_EQ(2u, reports.size());
  for (const auto& r : reports) {
    EXPECT_EQ("success", r.status);
    EXPECT_EQ("true", r.is_final);
  }
}

TEST_F(CsWorkerTest, AFailedSegmentIsReportedAndRecordingGoesOn) {
  ASSERT_EQ(0, Start(0));
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 1)) << lines().all();
  Push(0, 290);
  ASSERT_TRUE(WaitRead(290)) << lines().all();
  control("POST", "/_test/storage/fault", R"({"mode":"status","status":500})");
  Push(290, 350);  // the cut at 12 s opens the second segment, which fails
  // nginx refuses the body after its headers; the upload learns it at the
  // latest from its idle time-out.
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 2)) << lines().all();
  advance(16000);
  ASSERT_TRUE(lines().wait_count("segment complete failed|name:", 1, 30s)) << lines().all();
  control("POST", "/_test/storage/fault", R"({"mode":"none"})");
  Push(350, 450);  // the key frame at 16 s opens the third
  ASSERT_TRUE(WaitRead(450)) << lines().all();
  ASSERT_EQ(0, Stop());
  ASSERT_TRUE(wait_until([&] { return stopped_ == 1; }, 30s)) << lines().all();
  std::vector<Report> reports = Reports();
  ASSERT_EQ(3u, reports.size());
  EXPECT_EQ("success", reports[0].status);
  EXPECT_EQ("failed", reports[1].status);
  EXPECT_EQ("false", reports[1].is_final);
  EXPECT_EQ("success", reports[2].status);
  EXPECT_EQ("true", reports[2].is_final);
  EXPECT_EQ(2000, reports[2].duration_ms);  // 16 s .. 17.96 s
}

TEST_F(CsWorkerTest, ThirtySecondsOfServerErrorsFailTheirSegmentsOnly) {
  ASSERT_EQ(0, Start(0));
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 1)) << lines().all();
  Feed(0, 250);
  control("POST", "/_test/storage/fault", R"({"mode":"status","status":500})");
  Feed(250, 1000);  // 10 s .. 40 s of media
  /* Every segment opened meanwhile has failed before the store recovers. */
  ASSERT_TRUE(wait_until([] {
    return lines().count("segment complete failed|name:") + 1 == lines().count("segment start|name:");
  }, 30s)) << lines().all();
  control("POST", "/_test/storage/fault", R"({"mode":"none"})");
  Feed(1000, 1500);  // 40 s .. 60 s
  ASSERT_EQ(0, Stop());
  ASSERT_TRUE(wait_until([&] { return stopped_ == 1; }, 30s)) << lines().all();

  std::vector<Report> reports = Reports();
  std::string statuses;
  for (const auto& r : reports) {
    statuses += r.status == "success" ? 's' : 'f';
    if (r.status == "success") {
      EXPECT_EQ(r.size, static_cast<int64_t>(store_->object(prefix_ + r.name).size())) << r.name;
    }
  }
  /* The segment before, the failed ones (a 4 s GOP each), those after. */
  EXPECT_TRUE(std::regex_match(statuses, std::regex("sf{2,}s{2,}"))) << statuses;
  EXPECT_EQ("true", reports.back().is_final);
  EXPECT_EQ(statuses.size(), lines().count("|_do_report_media_segment|-channel_id:0|name:"));
}

TEST_F(CsWorkerTest, SessionKeyChangeAtACutUploadsANewInitSegment) {
  // Credentials valid for 330 s are refreshed after 30 s.
  control("POST", "/_test/storage", R"({"expire_s":330,"session_key":"sessionaaaa"})");
  ASSERT_EQ(0, Start(0));
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 1)) << lines().all();
  EXPECT_EQ(1u, lines().count("schedule refresh|channel_id:0|delay_ms:30000") +
                    lines().count("schedule refresh|channel_id:0|delay_ms:29000"));
  Push(0, 200);
  ASSERT_TRUE(WaitRead(200)) << lines().all();
  control("POST", "/_test/storage", R"({"session_key":"sessionbbbb"})");
  advance(30000);
  // The simulator issues credentials by its wall clock: keep the device's
  // server time on it, as a time sync would.
  run_on_loop([] { nb_set_ntp_offset(nb_get_ntp_offset() - 30000); });
  ASSERT_TRUE(lines().wait_count("session changed|old:sessionaaaa|new:sessionbbbb", 1)) << lines().all();
  Push(200, 400);  // the cut at 12 s
  ASSERT_TRUE(lines().wait_count("init_mp4 upload success|file:sessionbbbb", 1, 30s)) << lines().all();
  ASSERT_TRUE(WaitRead(400)) << lines().all();
  ASSERT_EQ(0, Stop());
  ASSERT_TRUE(wait_until([&] { return stopped_ == 1; }, 30s)) << lines().all();
  std::vector<Report> reports = Reports();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(0u, reports[0].name.rfind("sessionaaaa_", 0));
  EXPECT_EQ("true", reports[0].is_final);  // the old session ends here
  EXPECT_EQ("sessionaaaa", reports[0].session_key);
  EXPECT_EQ(0u, reports[1].name.rfind("sessionbbbb_", 0));
  EXPECT_EQ("sessionbbbb", reports[1].session_key);
  EXPECT_EQ("true", reports[1].is_final);
  EXPECT_TRUE(store_->has_object(prefix_ + "init_sessionaaaa.mp4"));
  EXPECT_TRUE(store_->has_object(prefix_ + "init_sessionbbbb.mp4"));
  EXPECT_GT(DecodedFrames(store_->object(prefix_ + "init_sessionbbbb.mp4"), store_->object(prefix_ + reports[1].name)),
            0);
}

TEST_F(CsWorkerTest, ExpiredCredentialsAreRenewedAndUploadsGoOn) {
  // Credentials valid for 330 s are refreshed after 30 s; that refresh fails.
  control("POST", "/_test/storage", R"({"expire_s":330,"session_key":"sessionaaaa"})");
  ASSERT_EQ(0, Start(0));
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 1)) << lines().all();
  Feed(0, 200);  // 8 s
  control("POST", "/_test/storage", R"({"codes":{"createVodUpload":500}})");
  advance(22000);
  ASSERT_TRUE(lines().wait_count("bucket empty|channel_id:0|err:500", 1)) << lines().all();
  ASSERT_TRUE(lines().wait_count("schedule refresh|channel_id:0|delay_ms:300000", 1)) << lines().all();
  // Within 300 s of their end the credentials are not used: the cut at
  // 12 s cannot open the next segment.
  Push(200, 400, 0);
  ASSERT_TRUE(lines().wait_count("credential expired|expire_s:", 1)) << lines().all();
  // The next refresh brings new credentials (for a new session).
  control("POST", "/_test/storage", R"({"codes":{"createVodUpload":null},"session_key":"sessionbbbb"})");
  advance(300000);
  ASSERT_TRUE(lines().wait_count("session changed|old:sessionaaaa|new:sessionbbbb", 1)) << lines().all();
  // The simulator issues credentials by its wall clock: bring the device's
  // server time back to it, as a time sync would.
  run_on_loop([] { nb_set_ntp_offset(nb_get_ntp_offset() - 330000); });
  ASSERT_TRUE(WaitRead(400)) << lines().all();
  Feed(400, 700);  // the cut at 24 s
  ASSERT_EQ(0, Stop());
  ASSERT_TRUE(wait_until([&] { return stopped_ == 1; }, 30s)) << lines().all();

  EXPECT_LE(3u, lines().count("bucket request|channel_id:0"));
  std::vector<Report> reports = Reports();
  ASSERT_EQ(3u, reports.size());
  EXPECT_EQ(0u, reports[0].name.rfind("sessionaaaa_", 0));
  std::string init = store_->object(prefix_ + "init_sessionbbbb.mp4");
  EXPECT_FALSE(init.empty()) << "the new session's segments need their initialisation segment";
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(reports[i].name);
    EXPECT_EQ("success", reports[i].status);
    if (i == 0) continue;
    EXPECT_EQ(0u, reports[i].name.rfind("sessionbbbb_", 0));
    EXPECT_GT(DecodedFrames(init, store_->object(prefix_ + reports[i].name)), 0);
  }
  EXPECT_EQ("true", reports.back().is_final);
}

TEST_F(CsWorkerTest, BrokerRestartMidRecordingSettlesEveryReportOnce) {
  ASSERT_EQ(0, Start(0));
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 1)) << lines().all();
  Feed(0, 250);
  int64_t links = cloud_session::link_connects();
  broker_->stop();
  struct Restart {  // the broker runs again whatever happens below
    ~Restart() {
      if (!broker_->running()) broker_->start();
    }
  } restart;
  /* Recording goes on; the reports of the cuts at 12 and 24 s find no
   * broker: resent, then given up. */
  Feed(250, 700);
  std::string error;
  ASSERT_TRUE(broker_->start(&error)) << error;
  /* Media keeps coming while the device reconnects (in virtual time). */
  size_t fed = 700;
  auto connected = [] {
    int state = -1;
    run_on_loop([&] { state = zr_iot_core_mqtt_get_state(); });
    return state == 3;
  };
  while (!connected() && fed < 2000) {
    ASSERT_NO_FATAL_FAILURE(Feed(fed, fed + 50));
    fed += 50;
  }
  ASSERT_TRUE(connected()) << lines().all();
  ASSERT_TRUE(wait_until([&] { return cloud_session::link_connects() > links; }));
  Feed(fed, fed + 400);  // at least one cut after the reconnect
  ASSERT_EQ(0, Stop());
  ASSERT_TRUE(wait_until([&] { return stopped_ == 1; }, 30s)) << lines().all();

  /* Every segment was stored, and its report answered or given up, once. */
  std::vector<std::string> made;
  std::string all = lines().all();
  const std::regex report(R"(\|_do_report_media_segment\|-channel_id:0\|name:([^|]+)\|success:(\d))");
  for (auto it = std::sregex_iterator(all.begin(), all.end(), report); it != std::sregex_iterator(); ++it) {
    made.push_back((*it)[1]);
    EXPECT_EQ("1", (*it)[2].str()) << (*it)[1];
  }
  ASSERT_LE(4u, made.size()) << all;
  EXPECT_LE(2u, lines().count("report reply fail|channel_id:0|name:"));
  std::vector<Report> received = Reports();
  for (const auto& name : made) {
    SCOPED_TRACE(name);
    size_t answered = 0;
    for (const auto& r : received) answered += r.name == name;
    size_t given_up = lines().count("report reply fail|channel_id:0|name:" + name);
    EXPECT_EQ(1u, std::min<size_t>(answered, 1) + given_up);
    EXPECT_TRUE(store_->has_object(prefix_ + name));
  }
  /* Those after the reconnect reached the cloud. */
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(made.back(), received.back().name);
  EXPECT_EQ("true", received.back().is_final);
}

TEST_F(CsWorkerTest, DestroyWhileAChunkIsOnItsWay) {
  // The store reads slowly: fragments stay in the HTTP client's hands, which
  // read them from the packer's buffer while they go out.
  control("POST", "/_test/storage/fault", R"({"mode":"slow","bytes_per_s":2000})");
  ASSERT_EQ(0, Start(0));
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 1)) << lines().all();
  Push(0, 30, 0);
  ASSERT_TRUE(WaitRead(1)) << lines().all();
  run_on_loop([&] {
    cs_worker_thread_destroy(worker_);
    worker_ = nullptr;
  });
  EXPECT_EQ(1u, lines().count("destroy while state:2"));
}

TEST_F(CsWorkerTest, RefusedInitSegmentIsRetriedAtGrowingIntervals) {
  control("POST", "/_test/storage/fault", R"({"mode":"status","status":403})");
  ASSERT_EQ(0, Start(0));
  ASSERT_TRUE(lines().wait_count("segment start|name:", 1)) << lines().all();
  Push(0, 5);  // the key frame makes the initialisation segment
  const int waits[] = {1000, 2000, 4000, 8000, 16000, 16000};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(lines().wait_count("init segment retry|delay_ms:", i + 1, 20s)) << lines().all();
    EXPECT_EQ(i < 4 ? 1u : i - 3, lines().count("init segment retry|delay_ms:" + std::to_string(waits[i])))
        << lines().all();
    advance(waits[i]);
    ASSERT_TRUE(lines().wait_count("init_mp4 upload failed|file:", i + 2, 20s)) << lines().all();
  }
  ASSERT_TRUE(lines().wait_count("init segment retry|delay_ms:16000", 3, 20s)) << lines().all();
  control("POST", "/_test/storage/fault", R"({"mode":"none"})");
  advance(16000);
  ASSERT_TRUE(lines().wait_count("init_mp4 upload success|file:", 1, 20s)) << lines().all();
}

TEST_F(CsWorkerTest, StalledReaderIsLoggedAndItsSegmentEndsFailed) {
  ASSERT_EQ(0, Start(0));
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 1)) << lines().all();
  Push(0, 50);
  ASSERT_TRUE(WaitRead(50)) << lines().all();
  ASSERT_TRUE(lines().wait_count("init_mp4 upload success", 1, 20s)) << lines().all();
  advance(10040);
  ASSERT_TRUE(lines().wait_count("reader stall|duration:", 1)) << lines().all();
  advance(6000);  // past the upload's 15 s idle time-out
  ASSERT_TRUE(lines().wait_count("segment complete failed|name:", 1, 30s)) << lines().all();
  ASSERT_TRUE(wait_until([] { return ReportCount() >= 1; }, 30s));
  EXPECT_EQ("failed", Reports()[0].status);
  // Frames again: a key frame opens the next segment.
  Push(100, 160, 10, 20000);
  ASSERT_TRUE(lines().wait_count("segment ready success|name:", 2, 30s)) << lines().all();
}

}  // namespace
