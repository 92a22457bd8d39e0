#include "cloud_storage/cs_fmp4_nal.h"

#include <string.h>

#include "cloud_storage/cs_fmp4_sink.h"

namespace {

/* Sixteen bytes processed as one vector (SSE2 on x86, NEON on ARM). */
typedef uint8_t bytes16 __attribute__((vector_size(16)));

/* Lanes set where a zero byte is followed by another. */
inline bytes16 zero_pairs(const uint8_t* p) {
  bytes16 a, b;
  memcpy(&a, p, sizeof(a));
  memcpy(&b, p + 1, sizeof(b));
  return (bytes16)((a == 0) & (b == 0));
}

/* First byte of the next "00 00 01" at or after p, or end. Thirty-two
 * positions are tested at a time for two zero bytes in a row, which
 * emulation prevention keeps rare inside NAL units; only such a block is
 * looked at byte by byte. */
const uint8_t* find_start_code(const uint8_t* p, const uint8_t* end) {
  for (; end - p >= 34; p += 32) {
    bytes16 pairs = zero_pairs(p) | zero_pairs(p + 16);
    uint64_t half[2];
    memcpy(half, &pairs, sizeof(half));
    if ((half[0] | half[1]) == 0) continue;
    for (int i = 0; i < 32; ++i) {
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return p + i;
    }
  }
  for (; end - p >= 3; ++p) {
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
  }
  return end;
}

/* Parameter sets are short; 256 unescaped bytes cover every field read here
 * (an H.265 SPS with seven sub-layers needs about 100). */
constexpr size_t kRbspMax = 256;

/* Bit reader over a parameter set with the emulation prevention bytes
 * (00 00 03) removed. Reads past the end set `bad` and return zeros. */
struct rbsp_reader {
  uint8_t bytes[kRbspMax];
  size_t size = 0;
  size_t bit = 0;
  bool bad = false;

  rbsp_reader(const uint8_t* p, size_t n) {
    int zeros = 0;
    for (size_t i = 0; i < n && size < kRbspMax; ++i) {
      if (zeros >= 2 && p[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = p[i] == 0 ? zeros + 1 : 0;
      bytes[size++] = p[i];
    }
  }
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (bit >= size * 8) {
        bad = true;
        return 0;
      }
      v = (v << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
      ++bit;
    }
    return v;
  }
  void skip(size_t n) {
    bit += n;
    if (bit > size * 8) bad = true;
  }
  /* Exp-Golomb ue(v); values past 2^31 mark the reader bad. */
  uint32_t ue() {
    int zeros = 0;
    while (u(1) == 0) {
      if (bad || ++zeros > 31) {
        bad = true;
        return 0;
      }
    }
    return zeros ? (1u << zeros) - 1 + u(zeros) : 0;
  }
};

/* Fields the records copy from a sequence parameter set. */
struct sps_info {
  uint8_t profile_space = 0, tier = 0, profile_idc = 0, level_idc = 0;
  uint8_t compat8 = 0;         /* H.264 constraint flags byte */
  uint32_t compat32 = 0;       /* H.265 profile compatibility flags */
  uint8_t constraint48[6] = {0}; /* H.265 constraint indicator flags */
  uint8_t max_sub_layers = 1, temporal_id_nested = 0;
  uint32_t chroma_format = 1, bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0;
};

/* Profiles whose SPS carry chroma format and bit depths (H.264 7.3.2.1.1). */
bool avc_has_chroma_info(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

bool parse_avc_sps(const cs_nal_span& nal, sps_info* out) {
  rbsp_reader r(nal.data + 1, nal.size - 1);
  out->profile_idc = static_cast<uint8_t>(r.u(8));
  out->compat8 = static_cast<uint8_t>(r.u(8));
  out->level_idc = static_cast<uint8_t>(r.u(8));
  if (r.ue() > 31) return false;
  if (avc_has_chroma_info(out->profile_idc)) {
    out->chroma_format = r.ue();
    if (out->chroma_format > 3) return false;
    if (out->chroma_format == 3) r.u(1);
    out->bit_depth_luma_minus8 = r.ue();
    out->bit_depth_chroma_minus8 = r.ue();
    if (out->bit_depth_luma_minus8 > 6 || out->bit_depth_chroma_minus8 > 6) return false;
  }
  return !r.bad;
}

/* H.265 7.3.2.2.1 up to the bit depths, with profile_tier_level (7.3.3). */
bool parse_hevc_sps(const cs_nal_span& nal, sps_info* out) {
  if (nal.size < 3) return false;
  rbsp_reader r(nal.data + 2, nal.size - 2);
  r.u(4); /* sps_video_parameter_set_id */
  uint32_t sub_layers_minus1 = r.u(3);
  if (sub_layers_minus1 > 6) return false;
  out->max_sub_layers = static_cast<uint8_t>(sub_layers_minus1 + 1);
  out->temporal_id_nested = static_cast<uint8_t>(r.u(1));
  out->profile_space = static_cast<uint8_t>(r.u(2));
  out->tier = static_cast<uint8_t>(r.u(1));
  out->profile_idc = static_cast<uint8_t>(r.u(5));
  out->compat32 = r.u(32);
  for (uint8_t& b : out->constraint48) b = static_cast<uint8_t>(r.u(8));
  out->level_idc = static_cast<uint8_t>(r.u(8));
  bool profile_present[8] = {false}, level_present[8] = {false};
  for (uint32_t i = 0; i < sub_layers_minus1; ++i) {
    profile_present[i] = r.u(1);
    level_present[i] = r.u(1);
  }
  if (sub_layers_minus1 > 0) r.skip(2 * (8 - sub_layers_minus1));
  for (uint32_t i = 0; i < sub_layers_minus1; ++i) {
    if (profile_present[i]) r.skip(88);
    if (level_present[i]) r.skip(8);
  }
  if (r.ue() > 15) return false; /* sps_seq_parameter_set_id */
  out->chroma_format = r.ue();
  if (out->chroma_format > 3) return false;
  if (out->chroma_format == 3) r.u(1);
  r.ue(); /* pic_width_in_luma_samples */
  r.ue(); /* pic_height_in_luma_samples */
  if (r.u(1)) {
    for (int i = 0; i < 4; ++i) r.ue(); /* conformance window offsets */
  }
  out->bit_depth_luma_minus8 = r.ue();
  out->bit_depth_chroma_minus8 = r.ue();
  if (out->bit_depth_luma_minus8 > 7 || out->bit_depth_chroma_minus8 > 7) return false;
  return !r.bad;
}

/* The parameter sets of one kind found in an access unit. */
struct nal_list {
  static constexpr int kMax = 32;
  cs_nal_span items[kMax];
  int count = 0;
  bool overflow = false;

  void add(const cs_nal_span& nal) {
    if (nal.size > 0xffff || count == kMax) {
      overflow = true;
      return;
    }
    items[count++] = nal;
  }
  void write(cs_fmp4_sink& s) const {
    for (int i = 0; i < count; ++i) {
      s.u16(static_cast<uint32_t>(items[i].size));
      s.bytes(items[i].data, items[i].size);
    }
  }
};

/* Sorts the parameter sets of an access unit into their lists (vps only for
 * H.265). False when the buffer holds no NAL unit at all. */
bool collect_sets(const uint8_t* annexb, size_t size, bool hevc, nal_list* vps, nal_list* sps, nal_list* pps) {
  size_t pos = 0;
  cs_nal_span nal;
  bool any = false;
  while (cs_annexb_next_nal(annexb, size, &pos, &nal)) {
    any = true;
    int type = hevc ? cs_h265_nal_type(&nal) : cs_h264_nal_type(&nal);
    if (hevc && type == 32) vps->add(nal);
    if (type == (hevc ? 33 : 7)) sps->add(nal);
    if (type == (hevc ? 34 : 8)) pps->add(nal);
  }
  return any;
}

int finish(const cs_fmp4_sink& s, size_t* size) {
  *size = s.pos;
  return s.fits() ? CS_NAL_OK : CS_NAL_ERR_SPACE;
}

}  // namespace

int cs_annexb_next_nal(const uint8_t* data, size_t size, size_t* pos, cs_nal_span* nal) {
  if (data == nullptr || pos == nullptr || nal == nullptr) return 0;
  const uint8_t* end = data + size;
  const uint8_t* p = data + (*pos < size ? *pos : size);
  for (;;) {
    const uint8_t* sc = find_start_code(p, end);
    if (sc == end) {
      *pos = size;
      return 0;
    }
    const uint8_t* begin = sc + 3;
    const uint8_t* next = find_start_code(begin, end);
    const uint8_t* last = next;
    /* Zero bytes before a start code belong to it (zero_byte or trailing
     * padding), not to the NAL unit. */
    while (last > begin && last[-1] == 0) --last;
    *pos = static_cast<size_t>(next - data);
    if (last > begin) {
      nal->data = begin;
      nal->size = static_cast<size_t>(last - begin);
      return 1;
    }
    p = next;
  }
}

int cs_build_avcc(const uint8_t* annexb, size_t annexb_size, uint8_t* out, size_t cap, size_t* size) {
  if (annexb == nullptr || size == nullptr || (out == nullptr && cap)) return CS_NAL_ERR_INVALID;
  nal_list sps, pps;
  if (!collect_sets(annexb, annexb_size, false, nullptr, &sps, &pps)) return CS_NAL_ERR_INVALID;
  if (sps.overflow || pps.overflow) return CS_NAL_ERR_TOO_MANY;
  sps_info info;
  if (sps.count == 0 || sps.items[0].size < 4 || !parse_avc_sps(sps.items[0], &info)) return CS_NAL_ERR_NO_SPS;
  if (pps.count == 0) return CS_NAL_ERR_NO_PPS;
  /* The record counts SPS in five bits: a 32nd would wrap the count to 0. */
  if (sps.count > 31) return CS_NAL_ERR_TOO_MANY;

  cs_fmp4_sink s{out, cap, 0};
  s.u8(1); /* configurationVersion */
  s.u8(info.profile_idc);
  s.u8(info.compat8);
  s.u8(info.level_idc);
  s.u8(0xfc | 3); /* lengthSizeMinusOne = 3 */
  s.u8(0xe0 | static_cast<uint32_t>(sps.count));
  sps.write(s);
  s.u8(static_cast<uint32_t>(pps.count));
  pps.write(s);
  /* ISO/IEC 14496-15 5.3.3.1.2: the extension fields of the high profiles. */
  if (info.profile_idc == 100 || info.profile_idc == 110 || info.profile_idc == 122 || info.profile_idc == 144) {
    s.u8(0xfc | info.chroma_format);
    s.u8(0xf8 | info.bit_depth_luma_minus8);
    s.u8(0xf8 | info.bit_depth_chroma_minus8);
    s.u8(0); /* numOfSequenceParameterSetExt */
  }
  return finish(s, size);
}

int cs_build_hvcc(const uint8_t* annexb, size_t annexb_size, uint8_t* out, size_t cap, size_t* size) {
  if (annexb == nullptr || size == nullptr || (out == nullptr && cap)) return CS_NAL_ERR_INVALID;
  nal_list vps, sps, pps;
  if (!collect_sets(annexb, annexb_size, true, &vps, &sps, &pps)) return CS_NAL_ERR_INVALID;
  if (vps.overflow || sps.overflow || pps.overflow) return CS_NAL_ERR_TOO_MANY;
  sps_info info;
  if (sps.count == 0 || !parse_hevc_sps(sps.items[0], &info)) return CS_NAL_ERR_NO_SPS;
  if (pps.count == 0) return CS_NAL_ERR_NO_PPS;
  if (vps.count == 0) return CS_NAL_ERR_NO_VPS;

  cs_fmp4_sink s{out, cap, 0};
  s.u8(1); /* configurationVersion */
  s.u8(static_cast<uint32_t>(info.profile_space << 6 | info.tier << 5 | info.profile_idc));
  s.u32(info.compat32);
  s.bytes(info.constraint48, sizeof(info.constraint48));
  s.u8(info.level_idc);
  s.u16(0xf000); /* min_spatial_segmentation_idc 0 */
  s.u8(0xfc);    /* parallelismType 0 (unknown) */
  s.u8(0xfc | info.chroma_format);
  s.u8(0xf8 | info.bit_depth_luma_minus8);
  s.u8(0xf8 | info.bit_depth_chroma_minus8);
  s.u16(0); /* avgFrameRate unspecified */
  /* constantFrameRate 0, numTemporalLayers, temporalIdNested, lengthSizeMinusOne 3 */
  s.u8(static_cast<uint32_t>(info.max_sub_layers << 3 | info.temporal_id_nested << 2 | 3));
  s.u8(3); /* numOfArrays */
  /* array_completeness 1: every parameter set of the stream is listed here
   * (in-band copies repeat them unchanged), as 'hvc1' players expect. */
  const nal_list* arrays[] = {&vps, &sps, &pps};
  const uint8_t types[] = {32, 33, 34};
  for (int i = 0; i < 3; ++i) {
    s.u8(0x80 | types[i]);
    s.u16(static_cast<uint32_t>(arrays[i]->count));
    arrays[i]->write(s);
  }
  return finish(s, size);
}
