// The channel registry and the public push calls: limits, observers, what is
// stored, destroyed channels; the audio channel's encoders checked by ffmpeg;
// and pushes racing observer removal and channel destruction.
#include "av/av_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "av/media_reader.h"
#include "common/audio_tone.h"
#include "common/ogg_opus.h"
#include "core/iot_config.h"
#include "zr_hal.h"

namespace {

// The registry is set up before each test and torn down after it. A test that uninitialises it
// must initialise it again before it ends.
class AvChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, av_channel_init()); }
  void TearDown() override { av_channel_uninit(); }

  // Builds an H.264 1280x720 frame that points at the caller's bytes without copying them. `key`
  // sets the key-frame flag, and a zero return means the channel accepted the frame.
  static int PushVideo(zr_iot_av_channel_t* ch, uint64_t ts, bool key, const std::vector<uint8_t>& bytes) {
    av_video_frame_t f{AV_VIDEO_CODEC_H264, key ? 1 : 0, 0, 1280, 720, bytes.data(),
                       static_cast<uint32_t>(bytes.size()), ts};
    return zr_iot_push_video_frame(ch, &f);
  }
};

// What one observer saw, as text lines.
struct Journal {
  std::vector<std::string> lines;
  // The data pointer of each frame as the callback saw it, so a test can check that observers get
  // the pusher's buffer itself.
  std::vector<const void*> frame_data;
};

// The observer records every callback as a line in the Journal passed as user data. The
// video-created callback also acquires and releases its channel's stream, which shows the registry
// can be re-entered from a callback.
av_channel_observer_t JournalObserver() {
  av_channel_observer_t o{};
  o.on_video_channel_created = [](int id, void* user) {
    // The registry is usable from a callback: its mutex is not held.
    media_stream_unref(av_channel_acquire_video_stream(id));
    static_cast<Journal*>(user)->lines.push_back("video created " + std::to_string(id));
  };
  o.on_audio_channel_created = [](void* user) { static_cast<Journal*>(user)->lines.push_back("audio created"); };
  o.on_video_channel_destroyed = [](int id, void* user) {
    static_cast<Journal*>(user)->lines.push_back("video destroyed " + std::to_string(id));
  };
  o.on_audio_channel_destroyed = [](void* user) { static_cast<Journal*>(user)->lines.push_back("audio destroyed"); };
  o.on_audio_frame = [](const av_audio_frame_t* f, void* user) {
    static_cast<Journal*>(user)->lines.push_back("audio " + std::to_string(f->format) + " " + std::to_string(f->size));
    static_cast<Journal*>(user)->frame_data.push_back(f->data);
  };
  o.on_video_frame = [](const av_video_frame_t* f, int id, void* user) {
    static_cast<Journal*>(user)->lines.push_back("video " + std::to_string(id) + " " + std::to_string(f->size));
    static_cast<Journal*>(user)->frame_data.push_back(f->data);
  };
  return o;
}

// Type 1 maps to the small kind with 51200-byte frames, type 2 to medium with 102400, and type 0
// and the unknown type 9 to main with 204800. At most four video channels can exist: a fifth is
// refused until one is destroyed, and ids must be unique.
TEST_F(AvChannelTest, ChannelLimitsAndDestroyResults) {
  EXPECT_EQ(AV_CHANNEL_ERR_ALREADY_INIT, av_channel_init());
  struct Case {
    int id, type, kind;
    uint32_t max_frame;
  } cases[] = {{1, 1, MEDIA_KIND_VIDEO_SMALL, 51200},
               {2, 2, MEDIA_KIND_VIDEO_MEDIUM, 102400},
               {3, 0, MEDIA_KIND_VIDEO_MAIN, 204800},
               {4, 9, MEDIA_KIND_VIDEO_MAIN, 204800}};
  std::vector<zr_iot_av_channel_t*> video;
  for (const Case& c : cases) {
    video.push_back(zr_iot_create_video_channel(c.id, c.type));
    ASSERT_NE(nullptr, video.back());
    media_stream_t* s = av_channel_acquire_video_stream(c.id);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(c.kind, media_stream_params(s)->kind);
    EXPECT_EQ(c.max_frame, media_stream_params(s)->max_frame_size);
    media_stream_unref(s);
  }
  EXPECT_EQ(nullptr, zr_iot_create_video_channel(5, 0));  // a fifth
  EXPECT_EQ(nullptr, av_channel_acquire_video_stream(5));
  EXPECT_EQ(0, zr_iot_destroy_video_channel(video[3]));
  EXPECT_EQ(-3, zr_iot_destroy_video_channel(video[3]));  // destroyed already
  EXPECT_EQ(nullptr, zr_iot_create_video_channel(1, 0));  // id taken
  zr_iot_av_channel_t* five = zr_iot_create_video_channel(5, 0);
  EXPECT_NE(nullptr, five);

  // There is no audio stream before the audio channel exists, and only one audio channel can exist
  // at a time.
  EXPECT_EQ(nullptr, av_channel_acquire_audio_stream());
  zr_iot_av_channel_t* audio = zr_iot_create_audio_channel();
  ASSERT_NE(nullptr, audio);
  EXPECT_EQ(nullptr, zr_iot_create_audio_channel());  // a second
  media_stream_t* s = av_channel_acquire_audio_stream();
  EXPECT_EQ(MEDIA_KIND_AUDIO, media_stream_params(s)->kind);
  media_stream_unref(s);

  EXPECT_EQ(-3, zr_iot_destroy_video_channel(nullptr));
  EXPECT_EQ(-3, zr_iot_destroy_audio_channel(nullptr));
  // Destroying with the wrong kind of handle gives -3 and leaves the channel in place, so the two
  // destroys below still return 0.
  EXPECT_EQ(-3, zr_iot_destroy_video_channel(audio));     // wrong kind
  EXPECT_EQ(-3, zr_iot_destroy_audio_channel(video[0]));  // wrong kind
  EXPECT_EQ(0, zr_iot_destroy_audio_channel(audio));
  EXPECT_EQ(0, zr_iot_destroy_video_channel(video[0]));
  // The rest goes with the registry.
  av_channel_uninit();
  EXPECT_EQ(nullptr, zr_iot_create_video_channel(1, 0));
  EXPECT_EQ(nullptr, zr_iot_create_audio_channel());
  EXPECT_EQ(-3, zr_iot_destroy_video_channel(five));
  av_channel_observer_t o{};
  EXPECT_EQ(-1, av_channel_add_observer(&o, nullptr));
  ASSERT_EQ(0, av_channel_init());
}

TEST_F(AvChannelTest, ObserversGetEveryFrameWhileTheStreamKeepsWhatFits) {
  Journal journals[AV_CHANNEL_MAX_OBSERVERS];
  const av_channel_observer_t o = JournalObserver();
  // Slots are handed out as 0, 1, ... in order until every slot is taken. Removing slot 1 below
  // leaves journals[1] with no callbacks at all.
  for (int i = 0; i < AV_CHANNEL_MAX_OBSERVERS; ++i) EXPECT_EQ(i, av_channel_add_observer(&o, &journals[i]));
  Journal extra;
  EXPECT_EQ(-1, av_channel_add_observer(&o, &extra));
  EXPECT_EQ(-1, av_channel_add_observer(nullptr, &extra));
  av_channel_remove_observer(1);
  av_channel_remove_observer(1);   // free already
  av_channel_remove_observer(99);  // out of range

  // Type 1 keeps at most 51200 bytes per frame, so the 60000-byte frame below reaches observers
  // but not the stream.
  zr_iot_av_channel_t* ch = zr_iot_create_video_channel(7, 1);  // at most 51200 bytes per frame
  zr_iot_av_channel_t* audio = zr_iot_create_audio_channel();
  media_stream_t* vs = av_channel_acquire_video_stream(7);
  media_stream_t* as = av_channel_acquire_audio_stream();
  media_reader_t* vr = media_reader_open(vs);
  media_reader_t* ar = media_reader_open(as);

  std::vector<uint8_t> key(1000, 1), huge(60000, 2);
  EXPECT_EQ(0, PushVideo(ch, 0, true, key));
  EXPECT_EQ(0, PushVideo(ch, 40, false, huge));  // too large to keep, still offered
  av_audio_frame_t aac{AV_AUDIO_FORMAT_AAC, 16000, 1, 64, key.data(), 100, 0};
  EXPECT_EQ(0, zr_iot_push_audio_frame(audio, &aac));  // offered, not stored: only PCM continues
  av_audio_frame_t bad = aac;
  bad.size = 0;
  // A zero size, null data, a video handle, a null handle, a video push to the audio channel and a
  // null video frame each give -3. None of them reaches an observer.
  EXPECT_EQ(-3, zr_iot_push_audio_frame(audio, &bad));
  bad = aac;
  bad.data = nullptr;
  EXPECT_EQ(-3, zr_iot_push_audio_frame(audio, &bad));
  EXPECT_EQ(-3, zr_iot_push_audio_frame(ch, &aac));
  EXPECT_EQ(-3, zr_iot_push_audio_frame(nullptr, &aac));
  EXPECT_EQ(-3, PushVideo(audio, 80, true, key));
  EXPECT_EQ(-3, zr_iot_push_video_frame(ch, nullptr));

  media_frame_info_t info;
  // The stream holds only the 1000-byte key frame. The audio stream is empty because AAC input is
  // not stored.
  ASSERT_EQ(MEDIA_READER_OK, media_reader_get_frame_info(vr, &info));
  EXPECT_EQ(1000u, info.size);
  ASSERT_EQ(MEDIA_READER_OK, media_reader_drop_frame(vr, &info));
  EXPECT_EQ(MEDIA_READER_NO_FRAME, media_reader_get_frame_info(vr, &info));
  EXPECT_EQ(MEDIA_READER_NO_FRAME, media_reader_get_frame_info(ar, &info));

  EXPECT_EQ(0, zr_iot_destroy_video_channel(ch));
  EXPECT_EQ(0, zr_iot_destroy_audio_channel(audio));
  // Observers see creations, every accepted frame in push order, including the one too big to
  // store, and then the destructions. frame_data shows they get the pusher's own buffers.
  const std::vector<std::string> seen = {"video created 7", "audio created", "video 7 1000", "video 7 60000",
                                         "audio 2 100", "video destroyed 7", "audio destroyed"};
  for (int i : {0, 2, 3}) {
    EXPECT_EQ(seen, journals[i].lines) << i;
    EXPECT_EQ((std::vector<const void*>{key.data(), huge.data(), key.data()}), journals[i].frame_data);
  }
  EXPECT_TRUE(journals[1].lines.empty());

  // The destroyed channel's stream: closed for its readers, freed with the last of them.
  EXPECT_EQ(MEDIA_READER_CLOSED, media_reader_get_frame_info(vr, &info));
  EXPECT_EQ(MEDIA_READER_CLOSED, media_reader_get_frame_info(ar, &info));
  EXPECT_EQ(-3, PushVideo(ch, 80, true, key));  // the handle is no longer registered
  av_video_frame_t frame{AV_VIDEO_CODEC_H264, 1, 0, 16, 16, key.data(), 10, 80};
  EXPECT_EQ(MEDIA_STREAM_ERR_CLOSED, media_stream_push_video(vs, &frame));
  EXPECT_EQ(nullptr, av_channel_acquire_video_stream(7));
  media_reader_close(vr);
  media_reader_close(ar);
  media_stream_unref(vs);
  media_stream_unref(as);
}

// Sets the audio codec the cloud expects (the configuration module must exist).
int ExpectAudioCodec(const char* codec) {
  // Builds the expected-parameters JSON with the given audio codec and fixed video settings. The
  // tests treat a return of 0 as success.
  const std::string json = std::string("{\"expected_audio_codec\":\"") + codec +
                           "\",\"expected_video_codec\":\"H264\",\"expected_video_rotation\":0,"
                           "\"max_fps\":15,\"max_video_width\":1280,\"max_video_height\":720}";
  return iot_config_set_expected_av_params(json.c_str());
}

#if !defined(ZR_WITH_OPUS)
// Without libopus an Opus channel refuses PCM and produces nothing.
TEST_F(AvChannelTest, OpusChannelWithoutLibopusProducesNothing) {
  ASSERT_TRUE(iot_config_init());
  // With the expected codec set to Opus but no libopus built in, a 20 ms PCM push at 48 kHz (960
  // samples, 1920 bytes) gives -1. The observer counts only frames that are not PCM, and it sees
  // none.
  ASSERT_EQ(0, ExpectAudioCodec("OPUS"));
  int encoded = 0;
  av_channel_observer_t o{};
  o.on_audio_frame = [](const av_audio_frame_t* f, void* user) {
    if (f->format != AV_AUDIO_FORMAT_PCM) ++*static_cast<int*>(user);
  };
  int slot = av_channel_add_observer(&o, &encoded);
  zr_iot_av_channel_t* ch = zr_iot_create_audio_channel();
  std::vector<int16_t> pcm(960);
  av_audio_frame_t f{AV_AUDIO_FORMAT_PCM, 48000, 1, 20, reinterpret_cast<const uint8_t*>(pcm.data()), 1920, 0};
  EXPECT_EQ(-1, zr_iot_push_audio_frame(ch, &f));
  EXPECT_EQ(0, encoded);
  EXPECT_EQ(0, zr_iot_destroy_audio_channel(ch));
  av_channel_remove_observer(slot);
  iot_config_uninit();
}
#endif

// The audio channel encodes PCM to the codec the cloud expects; ffmpeg must
// hear the tone in what comes out.
TEST_F(AvChannelTest, AudioChannelEncodesPcmToTheExpectedCodec) {
  struct Case {
    const char* codec;
    uint32_t rate;
    int format;
    bool stored;
  } cases[] = {
      {"AAC", 16000, AV_AUDIO_FORMAT_AAC, true},
      {"AAC", 48000, AV_AUDIO_FORMAT_AAC, true},
      {"G722", 16000, AV_AUDIO_FORMAT_G722, false},
#if defined(ZR_WITH_OPUS)
      {"OPUS", 48000, AV_AUDIO_FORMAT_OPUS, false},
      {"OPUS", 16000, AV_AUDIO_FORMAT_OPUS, false},
#endif
  };
  ASSERT_TRUE(iot_config_init());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.rate));
    // Each case sets the expected codec before creating a fresh channel, then destroys the channel
    // and removes its observer at the end of the case.
    ASSERT_EQ(0, ExpectAudioCodec(c.codec));

    struct Out {
      std::vector<std::vector<uint8_t>> frames;
      std::vector<av_audio_frame_t> meta;
    } out;
    av_channel_observer_t o{};
    o.on_audio_frame = [](const av_audio_frame_t* f, void* user) {
      // PCM input is offered to observers too, so it is skipped here so that only encoded frames
      // are kept.
      if (f->format == AV_AUDIO_FORMAT_PCM) return;
      auto* out = static_cast<Out*>(user);
      out->frames.emplace_back(f->data, f->data + f->size);
      out->meta.push_back(*f);
    };
    int slot = av_channel_add_observer(&o, &out);
    zr_iot_av_channel_t* ch = zr_iot_create_audio_channel();
    ASSERT_NE(nullptr, ch);
    media_stream_t* stream = av_channel_acquire_audio_stream();
    media_reader_t* reader = media_reader_open(stream);

    constexpr double kTone = 1000;
    const auto tone = zr_test::Sine(static_cast<int>(c.rate), kTone, 2.0);
    // Pushes are 20 ms each: 320 samples at 16 kHz or 960 at 48 kHz, stamped 5000 ms plus their
    // offset. Any samples that make up less than a full chunk at the end are not pushed.
    const size_t chunk = c.rate / 50;  // 20 ms
    for (size_t pos = 0; pos + chunk <= tone.size(); pos += chunk) {
      av_audio_frame_t pcm{AV_AUDIO_FORMAT_PCM, c.rate, 1, 20, reinterpret_cast<const uint8_t*>(&tone[pos]),
                           static_cast<uint32_t>(chunk * 2), 5000 + pos * 1000 / c.rate};
      ASSERT_EQ(0, zr_iot_push_audio_frame(ch, &pcm));
    }
    // A stereo frame on a channel whose encoder is mono gives -3.
    av_audio_frame_t other{AV_AUDIO_FORMAT_PCM, c.rate, 2, 20, reinterpret_cast<const uint8_t*>(tone.data()), 640, 0};
    EXPECT_EQ(-3, zr_iot_push_audio_frame(ch, &other));  // another layout than the encoder's

    ASSERT_GT(out.frames.size(), 20u);
    for (const av_audio_frame_t& m : out.meta) {
      EXPECT_EQ(c.format, m.format);
      EXPECT_EQ(c.rate, m.sample_rate);
      EXPECT_EQ(1u, m.channels);
    }
    if (c.format == AV_AUDIO_FORMAT_G722) {
      // Two seconds at 16 kHz are 64000 bytes, giving 100 G.722 frames of 160 bytes each.
      EXPECT_EQ(tone.size() * 2 / 640, out.frames.size());  // one frame per 640 bytes of PCM
      EXPECT_EQ(160u, out.frames[0].size());
    }
    // Only AAC is kept for recording, byte for byte what the observers got.
    std::vector<std::vector<uint8_t>> stored;
    media_frame_info_t info;
    // Drains every stored frame. For AAC the stored frames must equal the observers' frames byte
    // for byte. For the other codecs nothing may be stored.
    while (media_reader_get_frame_info(reader, &info) == MEDIA_READER_OK) {
      std::vector<uint8_t> buf(info.size);
      ASSERT_EQ(MEDIA_READER_OK, media_reader_copy_frame_payload(reader, &info, buf.data(), info.size));
      EXPECT_EQ(uint32_t(c.format), info.format);
      stored.push_back(buf);
    }
    EXPECT_EQ(c.stored ? out.frames : std::vector<std::vector<uint8_t>>{}, stored);

    std::vector<uint8_t> file;
    std::string input;
    if (c.format == AV_AUDIO_FORMAT_AAC) {
      for (const auto& f : out.frames) {
        // Raw AAC frames get ADTS headers so that ffmpeg's aac demuxer can read them. The header
        // fields follow the case's sample rate.
        zr_test::AppendAdts(&file, 2, c.rate == 16000 ? 8 : 3, 1, f.data(), static_cast<int>(f.size()));
      }
      input = "-f aac";
    } else if (c.format == AV_AUDIO_FORMAT_G722) {
      for (const auto& f : out.frames) file.insert(file.end(), f.begin(), f.end());
      input = "-f g722";  // raw G.722 is 16 kHz
    } else {
      zr_test::OggOpusWriter ogg(1, c.rate);
      for (const auto& f : out.frames) ogg.Add(f.data(), f.size(), 960);
      file = ogg.bytes();
      input = "-f ogg";
    }
    zr_test::TempDir dir;
    ASSERT_TRUE(zr_test::WriteFile(dir.file("audio"), file.data(), file.size()));
    // -xerror makes any decode error a failure. The result must be longer than half the tone and
    // at least 90% pure at 1 kHz.
    ASSERT_EQ(0, zr_test::RunCommand("ffmpeg -nostdin -v error -xerror -y " + input + " -i " + dir.file("audio") +
                                     " -f s16le -ac 1 -ar " + std::to_string(c.rate) + " " + dir.file("out.raw")));
    auto decoded = zr_test::ReadPcm(dir.file("out.raw"));
    ASSERT_GT(decoded.size(), tone.size() / 2);
    EXPECT_GT(zr_test::TonePurity(decoded, static_cast<int>(c.rate), kTone), 0.9);

    media_reader_close(reader);
    media_stream_unref(stream);
    EXPECT_EQ(0, zr_iot_destroy_audio_channel(ch));
    av_channel_remove_observer(slot);
  }
  iot_config_uninit();
}

// Every platform allocation on the way from creating channels to the first
// encoded audio frame fails in turn: each step either works or reports its
// failure, and nothing leaks (AddressSanitizer checks the latter).
TEST_F(AvChannelTest, AllocationFailuresAreCleanAtEveryStep) {
  std::vector<uint8_t> key(5000, 1);
  std::vector<int16_t> pcm(1024 * 3);
  // `allowed` is how many platform allocations succeed before failures start. The loop raises it
  // until the channels, the reader and the audio push all succeed, and it stops at 100. The limit
  // is reset with -1 before the checks and cleanup.
  for (int64_t allowed = 0;; ++allowed) {
    HAL_TestFailAllocAfter(allowed);
    zr_iot_av_channel_t* video = zr_iot_create_video_channel(1, 1);
    zr_iot_av_channel_t* audio = zr_iot_create_audio_channel();
    media_stream_t* stream = av_channel_acquire_video_stream(1);
    media_reader_t* reader = stream ? media_reader_open(stream) : nullptr;
    // When a channel could not be created, -3 stands for the push that was never made, matching
    // what destroy returns on a null handle.
    int video_rc = video ? PushVideo(video, 0, true, key) : -3;
    av_audio_frame_t f{AV_AUDIO_FORMAT_PCM, 16000, 1, 192, reinterpret_cast<const uint8_t*>(pcm.data()),
                       static_cast<uint32_t>(pcm.size() * 2), 0};
    int audio_rc = audio ? zr_iot_push_audio_frame(audio, &f) : -3;
    HAL_TestFailAllocAfter(-1);

    EXPECT_EQ(video ? 0 : -3, video_rc);
    // Under allocation failure the audio push may give 0, -2 or -1. -3 is accepted only when the
    // audio channel does not exist.
    EXPECT_TRUE(audio_rc == 0 || audio_rc == -2 || audio_rc == -1 || (!audio && audio_rc == -3)) << audio_rc;
    const bool all = video && audio && reader && audio_rc == 0;
    // Whenever a reader exists, the key frame must have been stored, so a video push that returned
    // 0 left its frame in the stream.
    if (reader) {
      media_frame_info_t info;
      EXPECT_EQ(MEDIA_READER_OK, media_reader_get_frame_info(reader, &info));
    }
    media_reader_close(reader);
    media_stream_unref(stream);
    EXPECT_EQ(video ? 0 : -3, zr_iot_destroy_video_channel(video));
    EXPECT_EQ(audio ? 0 : -3, zr_iot_destroy_audio_channel(audio));
    if (all) break;
    ASSERT_LT(allowed, 100);
  }
}

// Pushes on one thread while another removes observers (and frees what they
// point at at once) and finally destroys the channel; a reader on a third
// thread sees the stream close. Nothing may touch freed memory.
TEST_F(AvChannelTest, PushesRaceObserverRemovalAndDestruction) {
  zr_iot_av_channel_t* ch = zr_iot_create_video_channel(1, 1);
  ASSERT_NE(nullptr, ch);
  media_stream_t* stream = av_channel_acquire_video_stream(1);
  std::atomic<bool> stop_pushing{false};
  std::atomic<int> pushes{0};
  // Pushes 2000-byte frames 40 ms apart with a key frame every 25th. The loop ends when a push
  // fails after the channel is destroyed, because stop_pushing is set only after the join.
  std::thread pusher([&] {
    std::vector<uint8_t> bytes(2000, 7);
    for (uint64_t n = 0; !stop_pushing; ++n) {
      if (PushVideo(ch, n * 40, n % 25 == 0, bytes) != 0) return;
      ++pushes;
    }
  });
  // Polls the stream and copies any frame until the stream reports CLOSED, which happens when the
  // channel is destroyed.
  std::thread reader([&] {
    media_reader_t* r = media_reader_open(stream);
    std::vector<uint8_t> buf(4096);
    media_frame_info_t info;
    int rc;
    while ((rc = media_reader_get_frame_info(r, &info)) != MEDIA_READER_CLOSED) {
      if (rc == MEDIA_READER_OK) media_reader_copy_frame_payload(r, &info, buf.data(), 4096);
      std::this_thread::yield();
    }
    media_reader_close(r);
  });

  av_channel_observer_t o{};
  o.on_video_frame = [](const av_video_frame_t*, int, void* user) { ++*static_cast<int*>(user); };
  // Each round adds an observer, waits until at least round*10 pushes are done, removes it and
  // frees its counter at once. A callback that ran after the removal would touch freed heap
  // memory.
  for (int round = 0; round < 50; ++round) {
    auto count = std::make_unique<int>(0);
    int slot = av_channel_add_observer(&o, count.get());
    ASSERT_GE(slot, 0);
    while (pushes.load() < round * 10) std::this_thread::yield();
    av_channel_remove_observer(slot);
    count.reset();  // no call may be running or start after the removal
  }
  // An observer may remove itself from inside its callback.
  struct Self {
    std::atomic<int> slot{-1};
    std::atomic<bool> removed{false};
  } self;
  av_channel_observer_t selfish{};
  // The exchange makes only the first callback that sees a slot remove the observer. Calls made
  // before add_observer returned see -1 and do nothing.
  selfish.on_video_frame = [](const av_video_frame_t*, int, void* user) {
    auto* s = static_cast<Self*>(user);
    int slot = s->slot.load();  // -1 until add_observer has returned
    if (slot >= 0 && !s->removed.exchange(true)) av_channel_remove_observer(slot);
  };
  self.slot = av_channel_add_observer(&selfish, &self);
  while (!self.removed) std::this_thread::yield();

  // Destruction makes the pusher's next push fail and closes the reader's stream, so both threads
  // end by themselves.
  EXPECT_EQ(0, zr_iot_destroy_video_channel(ch));
  pusher.join();  // its next push sees the channel gone
  reader.join();
  stop_pushing = true;
  media_stream_unref(stream);
}

}  // namespace
