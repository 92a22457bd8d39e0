// Test audio: sine tones, how pure a decoded tone is, raw PCM files and
// ADTS framing, shared by the codec tests that send audio through ffmpeg.
#ifndef TESTS_COMMON_AUDIO_TONE_H
#define TESTS_COMMON_AUDIO_TONE_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/peer_util.h"

namespace zr_test {

inline std::vector<int16_t> Sine(int rate, double freq, double seconds, double amplitude = 8000) {
  std::vector<int16_t> pcm(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * freq * static_cast<double>(i) / rate));
  return pcm;
}

// Share of the signal's energy at freq (1.0 for a pure tone), measured with
// the Goertzel filter over the middle of the signal so that codec delay and
// start-up do not count.
inline double TonePurity(const std::vector<int16_t>& x, int rate, double freq) {
  const size_t begin = x.size() / 4, end = x.size() * 3 / 4;
  const double coeff = 2 * std::cos(2 * M_PI * freq / rate);
  double s1 = 0, s2 = 0, energy = 0;
  for (size_t i = begin; i < end; ++i) {
    double s = x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += static_cast<double>(x[i]) * x[i];
  }
  const double n = static_cast<double>(end - begin);
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return energy > 0 ? 2 * power / (n * energy) : 0;
}

inline double Rms(const std::vector<int16_t>& x) {
  double e = 0;
  for (size_t i = x.size() / 4; i < x.size() * 3 / 4; ++i) e += static_cast<double>(x[i]) * x[i];
  return std::sqrt(e / static_cast<double>(x.size() / 2));
}

inline std::vector<int16_t> ReadPcm(const std::string& path) {
  auto bytes = zr_test::ReadFile(path);
  std::vector<int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

// 7-byte ADTS header (no CRC) for one raw block, from the stream's
// AudioSpecificConfig fields.
inline void AppendAdts(std::vector<uint8_t>* out, int object_type, int freq_index, int channels,
                const uint8_t* block, int size) {
  const int length = size + 7;
  const uint8_t header[7] = {
      0xFF, 0xF1,
      static_cast<uint8_t>(((object_type - 1) << 6) | (freq_index << 2) | (channels >> 2)),
      static_cast<uint8_t>(((channels & 3) << 6) | (length >> 11)),
      static_cast<uint8_t>((length >> 3) & 0xFF),
      static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
      0xFC};
  out->insert(out->end(), header, header + 7);
  out->insert(out->end(), block, block + size);
}

}  // namespace zr_test

#endif /* TESTS_COMMON_AUDIO_TONE_H */
