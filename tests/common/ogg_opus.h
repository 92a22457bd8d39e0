// A minimal Ogg Opus writer (RFC 7845) so that ffmpeg can read the Opus
// packets a test produced: identification and comment headers, then one page
// per packet.
#ifndef TESTS_COMMON_OGG_OPUS_H
#define TESTS_COMMON_OGG_OPUS_H

#include <cstdint>
#include <string>
#include <vector>

namespace zr_test {

class OggOpusWriter {
 public:
  // input_rate: the PCM rate the packets were encoded from (informational).
  OggOpusWriter(int channels, uint32_t input_rate) {
    std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<uint8_t>(channels)};
    PutLe(&head, 0, 2);  // pre-skip: none, the test measures the middle of the signal
    PutLe(&head, input_rate, 4);
    PutLe(&head, 0, 2);  // output gain
    head.push_back(0);   // mapping family: mono or stereo
    Page(head, 0, 0x02);
    const std::string vendor = "test";
    std::vector<uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    PutLe(&tags, vendor.size(), 4);
    tags.insert(tags.end(), vendor.begin(), vendor.end());
    PutLe(&tags, 0, 4);
    Page(tags, 0, 0);
  }

  // One packet of samples_48k samples (counted at 48 kHz, as Ogg Opus does).
  void Add(const uint8_t* packet, size_t size, uint64_t samples_48k) {
    granule_ += samples_48k;
    Page(std::vector<uint8_t>(packet, packet + size), granule_, 0);
  }

  const std::vector<uint8_t>& bytes() const { return out_; }

 private:
  static void PutLe(std::vector<uint8_t>* v, uint64_t x, int n) {
    for (int i = 0; i < n; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
  }

  static uint32_t Crc(const std::vector<uint8_t>& data, size_t from) {
    uint32_t crc = 0;
    for (size_t i = from; i < data.size(); ++i) {
      crc ^= static_cast<uint32_t>(data[i]) << 24;
      for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
  }

  void Page(const std::vector<uint8_t>& packet, uint64_t granule, uint8_t flags) {
    const size_t start = out_.size();
    out_.insert(out_.end(), {'O', 'g', 'g', 'S', 0, flags});
    PutLe(&out_, granule, 8);
    PutLe(&out_, 0x5A52, 4);  // stream serial number
    PutLe(&out_, sequence_++, 4);
    PutLe(&out_, 0, 4);  // checksum, filled below
    std::vector<uint8_t> lacing(packet.size() / 255, 255);
    lacing.push_back(static_cast<uint8_t>(packet.size() % 255));
    out_.push_back(static_cast<uint8_t>(lacing.size()));
    out_.insert(out_.end(), lacing.begin(), lacing.end());
    out_.insert(out_.end(), packet.begin(), packet.end());
    uint32_t crc = Crc(out_, start);
    for (int i = 0; i < 4; ++i) out_[start + 22 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }

  std::vector<uint8_t> out_;
  uint64_t granule_ = 0;
  uint32_t sequence_ = 0;
};

}  // namespace zr_test

#endif /* TESTS_COMMON_OGG_OPUS_H */
