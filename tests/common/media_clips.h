// Media helpers for the recording tests and benchmarks: short clips encoded
// by ffmpeg from its synthetic sources (elementary streams split into
// access units and raw AAC frames), and a small reader of the MP4 boxes the
// packer writes (box tree lookup and one-sample fragments), written
// independently of the writer so that the tests do not check it with itself.
// Header-only so that benchmarks can use it without the test support library.
#ifndef TESTS_COMMON_MEDIA_CLIPS_H
#define TESTS_COMMON_MEDIA_CLIPS_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace zr_test {

// Runs a shell command (fixed text built by the test); its standard output,
// and its exit status in *status when given.
inline std::string CommandOutput(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(in ? static_cast<size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// ---- clips ----

struct AccessUnit {
  std::vector<uint8_t> data;  // Annex B, as the encoder wrote it
  bool key = false;
  uint64_t ts_ms = 0;
};

struct AacFrame {
  std::vector<uint8_t> data;  // raw, without the ADTS header
  uint64_t ts_ms = 0;
};

// Positions of "00 00 01" start codes in [0, size).
inline std::vector<size_t> StartCodes(const uint8_t* p, size_t size) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 <= size; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      at.push_back(i);
      i += 2;
    }
  }
  return at;
}

// Splits an Annex B stream whose access units each begin with an access unit
// delimiter (H.264 type 9, H.265 type 35). A unit is a key frame when it
// holds an IDR slice (H.264 type 5) or an IRAP picture (H.265 types 16-21).
// Frame i gets the timestamp round(i * 1000 / fps).
inline std::vector<AccessUnit> SplitAccessUnits(const std::vector<uint8_t>& es, bool hevc, double fps) {
  std::vector<size_t> begins;  // of each unit's delimiter, start code included
  std::vector<bool> keys;
  for (size_t at : StartCodes(es.data(), es.size())) {
    if (at + 3 >= es.size()) break;
    uint8_t header = es[at + 3];
    int type = hevc ? (header >> 1) & 0x3f : header & 0x1f;
    if (type == (hevc ? 35 : 9)) {
      begins.push_back(at > 0 && es[at - 1] == 0 ? at - 1 : at);
      keys.push_back(false);
    } else if (!keys.empty() && (hevc ? (type >= 16 && type <= 21) : type == 5)) {
      keys.back() = true;
    }
  }
  std::vector<AccessUnit> units(begins.size());
  for (size_t i = 0; i < begins.size(); ++i) {
    size_t end = i + 1 < begins.size() ? begins[i + 1] : es.size();
    units[i].data.assign(es.begin() + static_cast<long>(begins[i]), es.begin() + static_cast<long>(end));
    units[i].key = keys[i];
    units[i].ts_ms = static_cast<uint64_t>(std::llround(static_cast<double>(i) * 1000.0 / fps));
  }
  return units;
}

// Splits an ADTS stream into raw AAC frames of `samples` samples each.
inline std::vector<AacFrame> SplitAdts(const std::vector<uint8_t>& adts, uint32_t sample_rate,
                                       uint32_t samples = 1024) {
  std::vector<AacFrame> frames;
  size_t pos = 0;
  while (pos + 7 <= adts.size() && adts[pos] == 0xff && (adts[pos + 1] & 0xf0) == 0xf0) {
    size_t header = (adts[pos + 1] & 1) ? 7 : 9;
    size_t length = (static_cast<size_t>(adts[pos + 3] & 3) << 11) | (static_cast<size_t>(adts[pos + 4]) << 3) |
                    (adts[pos + 5] >> 5);
    if (length <= header || pos + length > adts.size()) break;
    AacFrame f;
    f.data.assign(adts.begin() + static_cast<long>(pos + header), adts.begin() + static_cast<long>(pos + length));
    f.ts_ms = frames.size() * samples * 1000ull / sample_rate;
    frames.push_back(std::move(f));
    pos += length;
  }
  return frames;
}

// Encodes a test-pattern clip with libx264 ("h264") or libx265 ("hevc"):
// yuv420p, no B-frames, a key frame every gop frames and no others, an access
// unit delimiter before every frame. True when ffmpeg succeeded.
inline bool EncodeVideoClip(const std::string& path, bool hevc, int width, int height, int fps, int gop,
                            double seconds, const std::string& extra = "-preset ultrafast") {
  char cmd[1024];
  if (hevc) {
    snprintf(cmd, sizeof cmd,
             "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=%dx%d:rate=%d -t %g -pix_fmt yuv420p "
             "-c:v libx265 %s -x265-params keyint=%d:min-keyint=%d:scenecut=0:bframes=0:open-gop=0:aud=1:"
             "log-level=error -f hevc '%s' >/dev/null 2>&1",
             width, height, fps, seconds, extra.c_str(), gop, gop, path.c_str());
  } else {
    snprintf(cmd, sizeof cmd,
             "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=%dx%d:rate=%d -t %g -pix_fmt yuv420p "
             "-c:v libx264 %s -bf 0 -x264-params keyint=%d:min-keyint=%d:scenecut=0:aud=1 -f h264 '%s' "
             ">/dev/null 2>&1",
             width, height, fps, seconds, extra.c_str(), gop, gop, path.c_str());
  }
  return system(cmd) == 0;
}

// Encodes a mono sine tone to ADTS AAC at the given rate.
inline bool EncodeAacClip(const std::string& path, int sample_rate, double seconds) {
  char cmd[512];
  snprintf(cmd, sizeof cmd,
           "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=%d -t %g -ac 1 -c:a aac "
           "-b:a 32k -f adts '%s' >/dev/null 2>&1",
           sample_rate, seconds, path.c_str());
  return system(cmd) == 0;
}

// ---- MP4 boxes ----

inline uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline uint64_t Be64(const uint8_t* p) { return static_cast<uint64_t>(Be32(p)) << 32 | Be32(p + 4); }

struct Mp4Box {
  std::string type;
  size_t offset = 0;  // of the box header in the buffer
  size_t size = 0;    // whole box
  const uint8_t* body = nullptr;  // after the 8-byte header
  size_t body_size = 0;
};

// The boxes laid end to end in data[begin, end); empty when they do not
// tile the range exactly.
inline std::vector<Mp4Box> Mp4Children(const uint8_t* data, size_t begin, size_t end) {
  std::vector<Mp4Box> boxes;
  size_t pos = begin;
  while (pos < end) {
    if (end - pos < 8) return {};
    uint32_t size = Be32(data + pos);
    if (size < 8 || size > end - pos) return {};
    Mp4Box b;
    b.type.assign(reinterpret_cast<const char*>(data + pos + 4), 4);
    b.offset = pos;
    b.size = size;
    b.body = data + pos + 8;
    b.body_size = size - 8;
    boxes.push_back(b);
    pos += size;
  }
  return boxes;
}

// Bytes between a box header and its first child, for the boxes that have
// children; -1 for a leaf.
inline int Mp4ChildOffset(const std::string& type) {
  static const char* const kPlain[] = {"moov", "trak", "mdia", "minf", "dinf", "stbl", "mvex", "moof", "traf"};
  for (const char* t : kPlain) {
    if (type == t) return 0;
  }
  if (type == "stsd" || type == "dref") return 8;
  if (type == "avc1" || type == "hvc1") return 78;
  if (type == "mp4a") return 28;
  return -1;
}

// Every box found along a path of types such as "moov/trak/mdia/hdlr",
// starting from the top-level boxes of data.
inline std::vector<Mp4Box> Mp4Find(const uint8_t* data, size_t size, const std::string& path) {
  std::vector<Mp4Box> level = Mp4Children(data, 0, size);
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string type = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::vector<Mp4Box> matches;
    for (const auto& b : level) {
      if (b.type == type) matches.push_back(b);
    }
    if (slash == std::string::npos) return matches;
    level.clear();
    for (const auto& b : matches) {
      int skip = Mp4ChildOffset(b.type);
      if (skip < 0 || static_cast<size_t>(skip) > b.body_size) continue;
      size_t first = b.offset + 8 + static_cast<size_t>(skip);
      std::vector<Mp4Box> kids = Mp4Children(data, first, b.offset + b.size);
      level.insert(level.end(), kids.begin(), kids.end());
    }
    start = slash + 1;
  }
}
inline std::vector<Mp4Box> Mp4Find(const std::vector<uint8_t>& file, const std::string& path) {
  return Mp4Find(file.data(), file.size(), path);
}

// One sample of a one-sample fragment (moof with one traf and one trun
// entry, default-base-is-moof, followed by its mdat).
struct Mp4Sample {
  uint32_t sequence = 0;
  uint32_t track_id = 0;
  uint64_t decode_time = 0;
  uint32_t duration = 0;
  uint32_t flags = 0;
  std::vector<uint8_t> data;
};

// The samples of a stream of such fragments (ftyp and moov are skipped).
// False when the layout is anything else.
inline bool Mp4FragmentSamples(const uint8_t* data, size_t size, std::vector<Mp4Sample>* out) {
  std::vector<Mp4Box> top = Mp4Children(data, 0, size);
  if (top.empty() && size) return false;
  for (size_t i = 0; i < top.size(); ++i) {
    const Mp4Box& moof = top[i];
    if (moof.type != "moof") continue;
    if (i + 1 == top.size() || top[i + 1].type != "mdat") return false;
    const Mp4Box& mdat = top[i + 1];
    std::vector<Mp4Box> mfhd = Mp4Find(data + moof.offset, moof.size, "moof/mfhd");
    std::vector<Mp4Box> tfhd = Mp4Find(data + moof.offset, moof.size, "moof/traf/tfhd");
    std::vector<Mp4Box> tfdt = Mp4Find(data + moof.offset, moof.size, "moof/traf/tfdt");
    std::vector<Mp4Box> trun = Mp4Find(data + moof.offset, moof.size, "moof/traf/trun");
    if (mfhd.size() != 1 || tfhd.size() != 1 || tfdt.size() != 1 || trun.size() != 1) return false;
    if (Be32(tfhd[0].body) != 0x00020000 || tfdt[0].body[0] != 1 || Be32(trun[0].body) != 0x00000701 ||
        Be32(trun[0].body + 4) != 1 || trun[0].body_size != 24) {
      return false;
    }
    Mp4Sample s;
    s.sequence = Be32(mfhd[0].body + 4);
    s.track_id = Be32(tfhd[0].body + 4);
    s.decode_time = Be64(tfdt[0].body + 4);
    uint32_t data_offset = Be32(trun[0].body + 8);
    s.duration = Be32(trun[0].body + 12);
    uint32_t sample_size = Be32(trun[0].body + 16);
    s.flags = Be32(trun[0].body + 20);
    size_t at = moof.offset + data_offset;
    if (at < mdat.offset + 8 || at + sample_size > mdat.offset + mdat.size) return false;
    s.data.assign(data + at, data + at + sample_size);
    out->push_back(std::move(s));
  }
  return true;
}

// Length-prefixed NAL units (4-byte lengths) back to Annex B with 4-byte
// start codes; empty when the lengths do not tile the sample.
inline std::vector<uint8_t> LengthPrefixedToAnnexB(const std::vector<uint8_t>& sample) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  while (pos < sample.size()) {
    if (sample.size() - pos < 4) return {};
    uint32_t n = Be32(sample.data() + pos);
    pos += 4;
    if (n == 0 || n > sample.size() - pos) return {};
    static const uint8_t kStart[] = {0, 0, 0, 1};
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), sample.begin() + static_cast<long>(pos), sample.begin() + static_cast<long>(pos + n));
    pos += n;
  }
  return out;
}

// An Annex B access unit with every start code in its 4-byte form, the form
// LengthPrefixedToAnnexB gives back.
inline std::vector<uint8_t> WithLongStartCodes(const std::vector<uint8_t>& unit) {
  std::vector<uint8_t> out;
  std::vector<size_t> codes = StartCodes(unit.data(), unit.size());
  size_t copied = 0;
  for (size_t at : codes) {
    bool long_code = at > 0 && unit[at - 1] == 0;
    size_t begin = long_code ? at - 1 : at;
    out.insert(out.end(), unit.begin() + static_cast<long>(copied), unit.begin() + static_cast<long>(begin));
    static const uint8_t kStart[] = {0, 0, 0, 1};
    out.insert(out.end(), kStart, kStart + 4);
    copied = at + 3;
  }
  out.insert(out.end(), unit.begin() + static_cast<long>(copied), unit.end());
  return out;
}

}  // namespace zr_test

#endif  // TESTS_COMMON_MEDIA_CLIPS_H
