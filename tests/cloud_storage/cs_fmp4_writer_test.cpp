/*
 * fMP4 box writer: the initialisation segment's box tree, one-sample
 * fragments with their sequence numbers, decode times, durations and flags,
 * Annex B to length-prefixed conversion, sizes reported for small buffers,
 * and failing allocations. Decoding by real players is checked with the
 * packer (cs_fmp4_packer_test).
 */
#include "cloud_storage/cs_fmp4_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/media_clips.h"
#include "platform/peer_util.h"
#include "zr_hal.h"

namespace {

using zr_test::Be32;
using zr_test::Be64;
using zr_test::Hex;
using zr_test::Mp4Find;
using zr_test::Mp4Sample;
using zr_test::Unhex;

// Decoder configuration handed to every video track here, the H.265 one included; the init-segment
// test expects the avcC body to equal these bytes exactly.
const std::vector<uint8_t> kAvcc = Unhex("0142c01fffe10004" "6742c01f" "010002" "68ce");
const uint8_t kAsc[2] = {0x14, 0x08};  // AAC LC, 16 kHz, mono

// Owns one writer for the length of a test, so it is destroyed even when an ASSERT leaves the test
// early.
struct Writer {
  cs_fmp4_writer* w = cs_fmp4_writer_create();
  ~Writer() { cs_fmp4_writer_destroy(w); }
  // Two-pass write: a null buffer of capacity zero must fail with CS_FMP4_ERR_SPACE and report the
  // needed size, and a buffer of exactly that size must then succeed and report the same size, so
  // the size query is checked as exact rather than an upper bound.
  std::vector<uint8_t> Init() {
    size_t need = 0;
    EXPECT_EQ(CS_FMP4_ERR_SPACE, cs_fmp4_writer_write_init_segment(w, nullptr, 0, &need));
    std::vector<uint8_t> out(need);
    size_t size = 0;
    EXPECT_EQ(CS_FMP4_OK, cs_fmp4_writer_write_init_segment(w, out.data(), out.size(), &size));
    EXPECT_EQ(need, size);
    return out;
  }
  // Twice the payload plus 256 bytes leaves room for the moof and mdat headers and for 3-byte
  // start codes growing into 4-byte length prefixes. The buffer is then cut to the reported size
  // so callers see only the fragment.
  std::vector<uint8_t> Sample(int track, const std::vector<uint8_t>& data, uint64_t ts, int sync) {
    std::vector<uint8_t> out(data.size() * 2 + 256);
    size_t size = 0;
    EXPECT_EQ(CS_FMP4_OK, cs_fmp4_writer_write_sample(w, track, data.data(), data.size(), ts, sync, out.data(),
                                                      out.size(), &size));
    out.resize(size);
    return out;
  }
};

// The returned track indices 0 and 1 become track IDs 1 and 2. With two tracks, mvhd's
// next_track_ID is 3, and the movie and both media timescales are 1000.
TEST(CsFmp4Writer, InitSegmentDescribesEveryTrackInOrder) {
  Writer wr;
  ASSERT_EQ(0, cs_fmp4_writer_add_video_track(wr.w, CS_FMP4_OTI_H264, 1280, 720, kAvcc.data(), kAvcc.size()));
  ASSERT_EQ(1, cs_fmp4_writer_add_audio_track(wr.w, CS_FMP4_OTI_AAC, 1, 16, 16000, kAsc, sizeof kAsc));
  std::vector<uint8_t> init = wr.Init();

  auto ftyp = Mp4Find(init, "ftyp");
  ASSERT_EQ(1u, ftyp.size());
  EXPECT_EQ(0u, ftyp[0].offset);
  EXPECT_EQ("69736f6d00000001" "69736f6d" "6d703432" "61766331" "64617368" "69736f35",
            Hex(ftyp[0].body, ftyp[0].body_size));
  auto mvhd = Mp4Find(init, "moov/mvhd");
  ASSERT_EQ(1u, mvhd.size());
  // Body offset 12 lies past version/flags and the two 32-bit times, at the timescale.
  EXPECT_EQ(1000u, Be32(mvhd[0].body + 12));
  EXPECT_EQ(3u, Be32(mvhd[0].body + 96));  // next_track_ID

  auto tkhd = Mp4Find(init, "moov/trak/tkhd");
  ASSERT_EQ(2u, tkhd.size());
  EXPECT_EQ(1u, Be32(tkhd[0].body + 12));
  EXPECT_EQ(2u, Be32(tkhd[1].body + 12));
  // tkhd holds width and height as 16.16 fixed point, so 1280 is read back as 1280 << 16.
  EXPECT_EQ(1280u << 16, Be32(tkhd[0].body + 76));
  EXPECT_EQ(720u << 16, Be32(tkhd[0].body + 80));
  for (const auto& mdhd : Mp4Find(init, "moov/trak/mdia/mdhd")) EXPECT_EQ(1000u, Be32(mdhd.body + 12));
  auto hdlr = Mp4Find(init, "moov/trak/mdia/hdlr");
  ASSERT_EQ(2u, hdlr.size());
  EXPECT_EQ("vide", std::string(reinterpret_cast<const char*>(hdlr[0].body + 8), 4));
  EXPECT_EQ("soun", std::string(reinterpret_cast<const char*>(hdlr[1].body + 8), 4));

  auto avcc = Mp4Find(init, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
  ASSERT_EQ(1u, avcc.size());
  EXPECT_EQ(Hex(kAvcc.data(), kAvcc.size()), Hex(avcc[0].body, avcc[0].body_size));
  auto avc1 = Mp4Find(init, "moov/trak/mdia/minf/stbl/stsd/avc1");
  // One 32-bit read covers both fields: width in the high 16 bits, height in the low 16.
  EXPECT_EQ(1280u, Be32(avc1[0].body + 24) >> 16);
  EXPECT_EQ(720u, Be32(avc1[0].body + 24) & 0xffff);
  auto mp4a = Mp4Find(init, "moov/trak/mdia/minf/stbl/stsd/mp4a");
  ASSERT_EQ(1u, mp4a.size());
  EXPECT_EQ(1u, Be32(mp4a[0].body + 16) >> 16);  // channels
  // The audio sample rate is stored as 16.16 fixed point.
  EXPECT_EQ(16000u << 16, Be32(mp4a[0].body + 24));
  auto esds = Mp4Find(init, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
  ASSERT_EQ(1u, esds.size());
  // ES_Descriptor > DecoderConfigDescriptor (AAC, audio) > DecoderSpecificInfo > SLConfig.
  EXPECT_EQ("00000000" "03190002" "00" "0411" "40" "15" "000000" "00000000" "00000000" "0502" "1408" "060102",
            Hex(esds[0].body, esds[0].body_size));

  // Each track keeps the mandatory sample tables, but they are empty (entry count 0) because the
  // samples travel in fragments.
  for (const char* empty : {"stts", "stsc", "stco"}) {
    auto box = Mp4Find(init, std::string("moov/trak/mdia/minf/stbl/") + empty);
    ASSERT_EQ(2u, box.size()) << empty;
    EXPECT_EQ(0u, Be32(box[0].body + 4)) << empty;
  }
  // One trex per track, carrying the track IDs 1 and 2 and sample description index 1.
  auto trex = Mp4Find(init, "moov/mvex/trex");
  ASSERT_EQ(2u, trex.size());
  EXPECT_EQ(1u, Be32(trex[0].body + 4));
  EXPECT_EQ(2u, Be32(trex[1].body + 4));
  EXPECT_EQ(1u, Be32(trex[1].body + 8));  // sample description index
}

// The codec OTI alone chooses the sample entry. H.265 gives hvc1/hvcC and no avc1, even when the
// configuration bytes are the H.264 ones.
TEST(CsFmp4Writer, H265TrackUsesHvc1) {
  Writer wr;
  ASSERT_EQ(0, cs_fmp4_writer_add_video_track(wr.w, CS_FMP4_OTI_H265, 640, 360, kAvcc.data(), kAvcc.size()));
  std::vector<uint8_t> init = wr.Init();
  EXPECT_EQ(1u, Mp4Find(init, "moov/trak/mdia/minf/stbl/stsd/hvc1/hvcC").size());
  EXPECT_EQ(0u, Mp4Find(init, "moov/trak/mdia/minf/stbl/stsd/avc1").size());
}

// Each step's duration follows one rule. The first sample of a track gets the default (40 video,
// 128 audio). Later samples get the gap to the previous sample of the same track when it is
// positive, and otherwise the default. Worked: video 1000→1033 gives 33, 1033→1033 gives 40,
// 1033→1020 gives 40, 1020→1100 gives 80; audio 990→1054 gives 64. Flags 0x02000000 mark sync
// samples and 0x01010000 non-sync ones.
TEST(CsFmp4Writer, OneFragmentPerSampleWithItsTimesAndFlags) {
  Writer wr;
  ASSERT_EQ(0, cs_fmp4_writer_add_video_track(wr.w, CS_FMP4_OTI_H264, 320, 240, kAvcc.data(), kAvcc.size()));
  ASSERT_EQ(1, cs_fmp4_writer_add_audio_track(wr.w, CS_FMP4_OTI_AAC, 1, 16, 16000, kAsc, sizeof kAsc));
  const std::vector<uint8_t> key = Unhex("00000001" "6742c01f" "00000001" "68ce" "000001" "6588aa");
  const std::vector<uint8_t> delta = Unhex("00000001" "419a");
  const std::vector<uint8_t> aac = Unhex("21100500");
  struct Step {
    int track;
    uint64_t ts;
    int sync;
    uint32_t duration;
    uint32_t flags;
  } steps[] = {
      {0, 1000, 1, 40, 0x02000000},   // first video sample: default duration
      {1, 990, 0, 128, 0x02000000},   // first audio sample: default; audio always sync
      {0, 1033, 0, 33, 0x01010000},   // the gap since the previous video sample
      {1, 1054, 0, 64, 0x02000000},
      {0, 1033, 0, 40, 0x01010000},   // same timestamp: default
      {0, 1020, 1, 40, 0x02000000},   // going back: default
      {0, 1100, 0, 80, 0x01010000},
  };
  // The sequence number is shared across tracks: each fragment takes the next one, starting at 1.
  uint32_t sequence = 0;
  for (const auto& s : steps) {
    // Audio carries raw AAC. Key frames carry three NAL units with a mix of 4- and 3-byte start
    // codes, and delta frames carry one.
    const std::vector<uint8_t>& data = s.track == 1 ? aac : s.sync ? key : delta;
    std::vector<uint8_t> fragment = wr.Sample(s.track, data, s.ts, s.sync);
    std::vector<Mp4Sample> samples;
    ASSERT_TRUE(zr_test::Mp4FragmentSamples(fragment.data(), fragment.size(), &samples));
    ASSERT_EQ(1u, samples.size());
    const Mp4Sample& got = samples[0];
    EXPECT_EQ(++sequence, got.sequence);
    EXPECT_EQ(static_cast<uint32_t>(s.track) + 1, got.track_id);
    EXPECT_EQ(s.ts, got.decode_time);
    EXPECT_EQ(s.duration, got.duration) << s.ts;
    EXPECT_EQ(s.flags, got.flags) << s.ts;
    if (s.track == 1) {
      EXPECT_EQ(aac, got.data);
    } else {
      // The writer stores video as length-prefixed units. Turning them back into Annex B gives
      // 4-byte start codes only, so the input is normalised the same way before comparing.
      EXPECT_EQ(zr_test::WithLongStartCodes(data), zr_test::LengthPrefixedToAnnexB(got.data));
    }
    // Each fragment holds exactly one moof and one mdat.
    EXPECT_EQ(2u, Mp4Find(fragment, "moof").size() + Mp4Find(fragment, "mdat").size());
  }
}

// A refused write must leave the writer's state alone: the later successful write still carries
// sequence number 1.
TEST(CsFmp4Writer, SmallBufferGetsTheNeedAndChangesNothing) {
  Writer wr;
  ASSERT_EQ(0, cs_fmp4_writer_add_video_track(wr.w, CS_FMP4_OTI_H264, 320, 240, kAvcc.data(), kAvcc.size()));
  const std::vector<uint8_t> key = Unhex("00000001" "6588aabb" "000001" "6588cc");
  uint8_t small[64];
  size_t need = 0;
  ASSERT_EQ(CS_FMP4_ERR_SPACE, cs_fmp4_writer_write_sample(wr.w, 0, key.data(), key.size(), 5, 1, small,
                                                           sizeof small, &need));
  // Worked: 100 bytes of moof, 8 of mdat header, then the unit 6588aabb as 4+4 bytes and 6588cc as
  // 4+3 bytes, 119 in total.
  EXPECT_EQ(100u + 8 + 4 + 4 + 4 + 3, need);  // moof, mdat header, two length-prefixed units
  std::vector<Mp4Sample> samples;
  std::vector<uint8_t> fragment = wr.Sample(0, key, 45, 1);
  EXPECT_EQ(need, fragment.size());
  ASSERT_TRUE(zr_test::Mp4FragmentSamples(fragment.data(), fragment.size(), &samples));
  EXPECT_EQ(1u, samples[0].sequence);
  EXPECT_EQ(40u, samples[0].duration);  // still the first sample of the track
}

// Refused track additions take no index, so the first valid video track added afterwards still
// gets index 0.
TEST(CsFmp4Writer, RefusesBadArguments) {
  Writer wr;
  size_t size = 0;
  uint8_t out[512];
  EXPECT_EQ(CS_FMP4_ERR_INVALID, cs_fmp4_writer_write_init_segment(wr.w, out, sizeof out, &size));  // no track
  // 0x40 is not accepted as a video OTI, the null configuration is refused, CS_FMP4_OTI_H264 is
  // refused for audio, and an audio specific config of 65 bytes is too long.
  EXPECT_EQ(CS_FMP4_ERR_INVALID, cs_fmp4_writer_add_video_track(wr.w, 0x40, 320, 240, kAvcc.data(), kAvcc.size()));
  EXPECT_EQ(CS_FMP4_ERR_INVALID, cs_fmp4_writer_add_video_track(wr.w, CS_FMP4_OTI_H264, 320, 240, nullptr, 4));
  EXPECT_EQ(CS_FMP4_ERR_INVALID, cs_fmp4_writer_add_audio_track(wr.w, CS_FMP4_OTI_H264, 1, 16, 8000, kAsc, 2));
  std::vector<uint8_t> long_asc(65, 0x11);
  EXPECT_EQ(CS_FMP4_ERR_INVALID,
            cs_fmp4_writer_add_audio_track(wr.w, CS_FMP4_OTI_AAC, 1, 16, 8000, long_asc.data(), long_asc.size()));
  ASSERT_EQ(0, cs_fmp4_writer_add_video_track(wr.w, CS_FMP4_OTI_H264, 320, 240, kAvcc.data(), kAvcc.size()));
  // A payload with no start code fails with a format error, not an argument error.
  const std::vector<uint8_t> no_start_code = Unhex("6588aabb");
  EXPECT_EQ(CS_FMP4_ERR_FORMAT, cs_fmp4_writer_write_sample(wr.w, 0, no_start_code.data(), no_start_code.size(), 0,
                                                            1, out, sizeof out, &size));
  // Track 1 does not exist yet, and a zero-length sample is refused.
  EXPECT_EQ(CS_FMP4_ERR_INVALID, cs_fmp4_writer_write_sample(wr.w, 1, kAsc, 2, 0, 1, out, sizeof out, &size));
  EXPECT_EQ(CS_FMP4_ERR_INVALID, cs_fmp4_writer_write_sample(wr.w, 0, kAsc, 0, 0, 1, out, sizeof out, &size));
  // The video track takes index 0, so audio tracks fill indices 1 to CS_FMP4_MAX_TRACKS-1 before
  // the next addition fails with CS_FMP4_ERR_TOO_MANY.
  for (int i = 1; i < CS_FMP4_MAX_TRACKS; ++i) {
    EXPECT_EQ(i, cs_fmp4_writer_add_audio_track(wr.w, CS_FMP4_OTI_AAC, 1, 16, 8000, kAsc, 2));
  }
  EXPECT_EQ(CS_FMP4_ERR_TOO_MANY, cs_fmp4_writer_add_audio_track(wr.w, CS_FMP4_OTI_AAC, 1, 16, 8000, kAsc, 2));
}

// Each round allows one more allocation before failures start. Creation, track addition and
// writing may each fail, and the write may fail only with CS_FMP4_ERR_NO_MEMORY. Rounds stop at
// the first full success, and the cap of 20 keeps a writer that never succeeds from looping
// forever.
TEST(CsFmp4Writer, FailingAllocationsFailCleanly) {
  // An access unit of 40 slices makes the NAL list grow twice.
  std::vector<uint8_t> au;
  // Each slice is 6 bytes with a 3-byte start code, and the last byte i keeps the slices distinct.
  for (int i = 0; i < 40; ++i) au.insert(au.end(), {0, 0, 1, 0x65, 0x88, static_cast<uint8_t>(i)});
  bool completed = false;
  for (int64_t allowed = 0; !completed; ++allowed) {
    ASSERT_LT(allowed, 20);
    // Called with -1 at the end of each round, so the limit covers only one writer's lifetime.
    HAL_TestFailAllocAfter(allowed);
    cs_fmp4_writer* w = cs_fmp4_writer_create();
    // With the smallest limits creation itself returns null, and nothing else is tried.
    if (w != nullptr) {
      std::vector<uint8_t> out(1024);
      size_t size = 0;
      // A writer whose track addition failed is still destroyed, which checks that a half-built
      // writer frees cleanly.
      if (cs_fmp4_writer_add_video_track(w, CS_FMP4_OTI_H264, 320, 240, kAvcc.data(), kAvcc.size()) == 0) {
        int ret = cs_fmp4_writer_write_sample(w, 0, au.data(), au.size(), 0, 1, out.data(), out.size(), &size);
        EXPECT_TRUE(ret == CS_FMP4_OK || ret == CS_FMP4_ERR_NO_MEMORY) << ret;
        completed = ret == CS_FMP4_OK;
      } 
      cs_fmp4_writer_destroy(w);
    }
    HAL_TestFailAllocAfter(-1);
  }
}

}  // namespace
