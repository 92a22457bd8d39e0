/*
 * Annex B splitting and the ISO/IEC 14496-15 decoder configuration records,
 * built from parameter sets that x264 and x265 wrote, compared with the
 * records ffmpeg's MP4 muxer makes from the same parameter sets.
 */
#include "cloud_storage/cs_fmp4_nal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/peer_util.h"

namespace {

using zr_test::Hex;
using zr_test::Unhex;

std::vector<std::string> Split(const std::vector<uint8_t>& in) {
  std::vector<std::string> nals;
  size_t pos = 0;
  cs_nal_span nal;
  while (cs_annexb_next_nal(in.data(), in.size(), &pos, &nal)) nals.push_back(Hex(nal.data, nal.size));
  return nals;
}

TEST(CsAnnexB, SplitsAtEveryStartCodeForm) {
  struct Case {
    const char* in;
    std::vector<std::string> nals;
  } cases[] = {
      {"0000000109100000016742", {"0910", "6742"}},            // 4-byte start codes
      {"000001091000000167420000016801", {"0910", "6742", "6801"}},  // 3-byte
      {"ffee00000165aa", {"65aa"}},                            // bytes before the first start code
      {"0000016500000000000001410000", {"65", "41"}},          // zero padding before a start code and at the end
      {"00000100000165", {"65"}},                              // empty unit
      {"000001650000", {"65"}},                                // trailing zeros belong to nothing
      {"6588", {}},                                            // no start code
      {"000001", {}},                                          // start code at the very end
      {"00000165000365", {"65000365"}},                        // emulation prevention stays
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.nals, Split(Unhex(c.in))) << c.in;
  size_t pos = 0;
  cs_nal_span nal;
  EXPECT_EQ(0, cs_annexb_next_nal(nullptr, 4, &pos, &nal));
}

// Parameter sets as x264 (Constrained Baseline from ultrafast, High from
// veryfast) and x265 (Main) wrote them for yuv420p test patterns.
const char kBaselineSps[] = "6742c01fda014016ec0440000003004000000c83c60ca8";
const char kBaselinePps[] = "68ce0fc8";
const char kHighSps[] = "67640028acb403c0113f2e0220000003002000000781e30654";
const char kHighPps[] = "68ef0fcb";
const char kHevcVps[] = "40010c01ffff01600000030090000003000003003fba0240";
const char kHevcSps[] = "42010101600000030090000003000003003fa005020171f2e5ba4a4c2f0168080000030008000003007840";
const char kHevcPps[] = "4401c073c189";

std::vector<uint8_t> AnnexB(std::initializer_list<std::string> nals) {
  std::vector<uint8_t> out;
  for (const auto& n : nals) {
    std::vector<uint8_t> bytes = Unhex(n);
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

std::string BuildAvcc(const std::vector<uint8_t>& au, int* ret) {
  uint8_t out[512];
  size_t size = 0;
  *ret = cs_build_avcc(au.data(), au.size(), out, sizeof out, &size);
  return *ret == CS_NAL_OK ? Hex(out, size) : "";
}

TEST(CsAvcc, MatchesTheRecordFfmpegWrites) {
  // ffmpeg's avcC for these streams: version, profile, compatibility, level,
  // 0xff, 0xe1 and the SPS, one PPS, and for High the chroma/bit-depth tail.
  int ret = 0;
  EXPECT_EQ(std::string("0142c01fffe10017") + kBaselineSps + "010004" + kBaselinePps,
            BuildAvcc(AnnexB({"0910", kBaselineSps, kBaselinePps, "65888010"}), &ret));
  EXPECT_EQ(std::string("01640028ffe10019") + kHighSps + "010004" + kHighPps + "fdf8f800",
            BuildAvcc(AnnexB({kHighSps, kHighPps, "0605", "65888010"}), &ret));
}

TEST(CsAvcc, RefusesIncompleteParameterSets) {
  struct Case {
    std::vector<uint8_t> au;
    int ret;
  } cases[] = {
      {AnnexB({kHighPps, "6588"}), CS_NAL_ERR_NO_SPS},
      {AnnexB({kHighSps, "6588"}), CS_NAL_ERR_NO_PPS},
      {AnnexB({"6764", kHighPps}), CS_NAL_ERR_NO_SPS},        // SPS cut short
      {AnnexB({"67640028", kHighPps}), CS_NAL_ERR_NO_SPS},    // no seq_parameter_set_id
      {Unhex("67640028"), CS_NAL_ERR_INVALID},                // no start code
  };
  for (const auto& c : cases) {
    int ret = 0;
    BuildAvcc(c.au, &ret);
    EXPECT_EQ(c.ret, ret) << Hex(c.au.data(), c.au.size());
  }
  size_t size = 0;
  EXPECT_EQ(CS_NAL_ERR_INVALID, cs_build_avcc(nullptr, 0, nullptr, 0, &size));
}

TEST(CsAvcc, CountsAtMost31SequenceParameterSets) {
  // The record's SPS count has five bits: a 32nd would be written as 0.
  std::vector<uint8_t> sps = AnnexB({kBaselineSps}), au;
  for (int i = 0; i < 31; ++i) au.insert(au.end(), sps.begin(), sps.end());
  std::vector<uint8_t> pps = AnnexB({kBaselinePps});
  au.insert(au.end(), pps.begin(), pps.end());
  uint8_t out[2048];
  size_t size = 0;
  ASSERT_EQ(CS_NAL_OK, cs_build_avcc(au.data(), au.size(), out, sizeof out, &size));
  EXPECT_EQ(0xff, out[5]);
  au.insert(au.begin(), sps.begin(), sps.end());
  EXPECT_EQ(CS_NAL_ERR_TOO_MANY, cs_build_avcc(au.data(), au.size(), out, sizeof out, &size));
}

TEST(CsAvcc, ReportsTheSizeNeeded) {
  std::vector<uint8_t> au = AnnexB({kHighSps, kHighPps});
  size_t need = 0;
  EXPECT_EQ(CS_NAL_ERR_SPACE, cs_build_avcc(au.data(), au.size(), nullptr, 0, &need));
  std::vector<uint8_t> out(need);
  size_t size = 0;
  uint8_t small[8];
  EXPECT_EQ(CS_NAL_ERR_SPACE, cs_build_avcc(au.data(), au.size(), small, sizeof small, &size));
  EXPECT_EQ(need, size);
  EXPECT_EQ(CS_NAL_OK, cs_build_avcc(au.data(), au.size(), out.data(), out.size(), &size));
  EXPECT_EQ(need, size);
}

TEST(CsHvcc, MatchesTheRecordFfmpegWritesWithCompleteArrays) {
  // ffmpeg (hev1) writes the same record with array_completeness 0.
  std::vector<uint8_t> au = AnnexB({"460110", kHevcVps, kHevcSps, kHevcPps, "2283", "28018d"});
  uint8_t out[512];
  size_t size = 0;
  ASSERT_EQ(CS_NAL_OK, cs_build_hvcc(au.data(), au.size(), out, sizeof out, &size));
  std::string expected = std::string("0101600000009000000000003ff000fcfdf8f800000f03") + "a000010018" + kHevcVps +
                         "a10001002b" + kHevcSps + "a200010006" + kHevcPps;
  EXPECT_EQ(expected, Hex(out, size));
}

TEST(CsHvcc, RefusesIncompleteParameterSets) {
  struct Case {
    std::vector<uint8_t> au;
    int ret;
  } cases[] = {
      {AnnexB({kHevcSps, kHevcPps}), CS_NAL_ERR_NO_VPS},
      {AnnexB({kHevcVps, kHevcPps}), CS_NAL_ERR_NO_SPS},
      {AnnexB({kHevcVps, kHevcSps}), CS_NAL_ERR_NO_PPS},
      {AnnexB({kHevcVps, "4201010160", kHevcPps}), CS_NAL_ERR_NO_SPS},  // SPS cut inside profile_tier_level
      {AnnexB({kHighSps, kHighPps}), CS_NAL_ERR_NO_SPS},                // H.264 units are not H.265 ones
  };
  for (const auto& c : cases) {
    uint8_t out[512];
    size_t size = 0;
    EXPECT_EQ(c.ret, cs_build_hvcc(c.au.data(), c.au.size(), out, sizeof out, &size))
        << Hex(c.au.data(), c.au.size());
  }
}

// Bits of an unsigned Exp-Golomb code.
std::string Ue(uint32_t v) {
  uint32_t x = v + 1;
  int n = 0;
  while ((x >> n) > 1) ++n;
  std::string s(static_cast<size_t>(n), '0');
  for (int b = n; b >= 0; --b) s += ((x >> b) & 1) ? '1' : '0';
  return s;
}

TEST(CsHvcc, ReadsTheFieldsPastSubLayers) {
  // An SPS with two temporal sub-layers, the second with its own level: the
  // fields after profile_tier_level must still be found.
  std::string bits = "0000" "001" "1";  // vps id, max_sub_layers_minus1 1, nesting
  for (uint8_t byte : Unhex("01" "60000000" "900000000000" "5d")) {  // general PTL, level 93
    for (int b = 7; b >= 0; --b) bits += ((byte >> b) & 1) ? '1' : '0';
  }
  bits += "01" "00000000000000" "00111111";  // sub-layer flags, reserved, sub-layer level
  bits += Ue(0) + Ue(2) + Ue(640) + Ue(360) + "0" + Ue(2) + Ue(2) + "1";  // 4:2:2, 10-bit
  while (bits.size() % 8) bits += '0';
  std::vector<uint8_t> sps = Unhex("4201");
  for (size_t i = 0; i < bits.size(); i += 8) {
    sps.push_back(static_cast<uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2)));
  }
  std::vector<uint8_t> au = AnnexB({kHevcVps, Hex(sps.data(), sps.size()), kHevcPps});
  uint8_t out[512];
  size_t size = 0;
  ASSERT_EQ(CS_NAL_OK, cs_build_hvcc(au.data(), au.size(), out, sizeof out, &size));
  EXPECT_EQ("0101600000009000000000005df000fcfefafa00001703", Hex(out, 23));
}

}  // namespace
