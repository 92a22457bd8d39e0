// libFuzzer target for the recording's Annex B splitting and the decoder
// configuration records built from parameter sets the application pushed.
//
// The input is one access unit as an application might push it. Every NAL
// unit found must lie inside the input, in order, without a start code or a
// trailing zero byte. Both record builders must report the same size whether
// asked for it or given an exact buffer, refuse a buffer one byte short, and
// build records whose parameter-set arrays tile the record exactly. The box
// writer must store the unit as length-prefixed NAL units of the sizes found.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cloud_storage/cs_fmp4_nal.h"
#include "cloud_storage/cs_fmp4_writer.h"

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

size_t check_split(const uint8_t* data, size_t size, std::vector<cs_nal_span>* nals) {
  size_t pos = 0, payload = 0;
  const uint8_t* last_end = data;
  cs_nal_span nal;
  while (cs_annexb_next_nal(data, size, &pos, &nal)) {
    if (nal.size == 0 || nal.data < last_end || nal.data + nal.size > data + size) fail();
    if (nal.data[nal.size - 1] == 0) fail();
    for (size_t i = 0; i + 3 <= nal.size; ++i) {
      if (nal.data[i] == 0 && nal.data[i + 1] == 0 && nal.data[i + 2] == 1) fail();
    }
    last_end = nal.data + nal.size;
    payload += 4 + nal.size;
    nals->push_back(nal);
  }
  if (pos != size) fail();
  return payload;
}

// Walk the parameter-set arrays of an avcC / hvcC: the offset after them,
// or 0 when they overrun the record.
size_t walk_avcc(const uint8_t* rec, size_t size) {
  if (size < 7 || rec[0] != 1 || rec[4] != 0xff) return 0;
  size_t at = 5;
  for (int array = 0; array < 2; ++array) {
    if (at >= size) return 0;
    uint32_t count = array == 0 ? rec[at] & 0x1f : rec[at];
    ++at;
    for (uint32_t i = 0; i < count; ++i) {
      if (at + 2 > size) return 0;
      at += 2 + be16(rec + at);
    }
  }
  return at;
}

size_t walk_hvcc(const uint8_t* rec, size_t size) {
  if (size < 23 || rec[0] != 1 || (rec[21] & 3) != 3) return 0;
  size_t at = 23;
  for (uint32_t a = 0; a < rec[22]; ++a) {
    if (at + 3 > size) return 0;
    uint32_t count = be16(rec + at + 1);
    at += 3;
    for (uint32_t i = 0; i < count; ++i) {
      if (at + 2 > size) return 0;
      at += 2 + be16(rec + at);
    }
  }
  return at;
}

void check_record(int (*build)(const uint8_t*, size_t, uint8_t*, size_t, size_t*), bool hevc, const uint8_t* data,
                  size_t size) {
  size_t need = 0;
  int ret = build(data, size, nullptr, 0, &need);
  if (ret != CS_NAL_ERR_SPACE) return;  // refused: nothing more to check
  std::vector<uint8_t> rec(need);
  size_t got = 0;
  if (need > 0 && build(data, size, rec.data(), need - 1, &got) != CS_NAL_ERR_SPACE) fail();
  if (build(data, size, rec.data(), need, &got) != CS_NAL_OK || got != need) fail();
  size_t end = hevc ? walk_hvcc(rec.data(), got) : walk_avcc(rec.data(), got);
  // The AVC record may end with the four high-profile extension bytes.
  if (end != got && !(!hevc && end + 4 == got)) fail();
}

void check_writer(const uint8_t* data, size_t size, const std::vector<cs_nal_span>& nals, size_t payload) {
  static const uint8_t kConfig[] = {1, 0x42, 0xc0, 0x1f, 0xff, 0xe0, 0};
  cs_fmp4_writer* w = cs_fmp4_writer_create();
  if (w == nullptr || cs_fmp4_writer_add_video_track(w, CS_FMP4_OTI_H264, 16, 16, kConfig, sizeof kConfig) != 0) {
    fail();
  }
  size_t need = 0;
  int ret = cs_fmp4_writer_write_sample(w, 0, data, size, 0, 1, nullptr, 0, &need);
  if (nals.empty()) {
    if (ret != (size ? CS_FMP4_ERR_FORMAT : CS_FMP4_ERR_INVALID)) fail();
  } else {
    if (ret != CS_FMP4_ERR_SPACE || need != 108 + payload) fail();
    std::vector<uint8_t> out(need);
    size_t got = 0;
    if (cs_fmp4_writer_write_sample(w, 0, data, size, 0, 1, out.data(), out.size(), &got) != CS_FMP4_OK) fail();
    size_t at = 108;
    for (const cs_nal_span& nal : nals) {
      if (be32(out.data() + at) != nal.size || memcmp(out.data() + at + 4, nal.data, nal.size) != 0) fail();
      at += 4 + nal.size;
    }
    if (at != got) fail();
  }
  cs_fmp4_writer_destroy(w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<cs_nal_span> nals;
  size_t payload = check_split(data, size, &nals);
  check_record(cs_build_avcc, false, data, size);
  check_record(cs_build_hvcc, true, data, size);
  check_writer(data, size, nals, payload);
  return 0;
}
