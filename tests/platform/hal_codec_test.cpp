// The audio codec adapter against ffmpeg: ffmpeg decodes what our AAC and
// G.722 encoders produce, our decoders decode what ffmpeg encodes, and a sine
// tone must come through each round trip. Plus the adapter's own contracts.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/audio_tone.h"
#include "common/capture_stdout.h"
#include "common/ogg_opus.h"
#include "platform/peer_util.h"
#include "zr_hal_codec.h"

namespace {

// G.722 accepts only 16 kHz input, and at this rate one AAC frame is 1024 mono samples.
constexpr int kRate = 16000;
constexpr double kToneHz = 1000.0;

using zr_test::AppendAdts;
using zr_test::ReadPcm;
using zr_test::Rms;
using zr_test::Sine;
using zr_test::TonePurity;

TEST(HalCodecTest, FfmpegDecodesOurAac) {
  int in_bytes = 0, max_out = 0;
  // in_bytes is the PCM for one encode call: 1024 samples of 2 bytes each, 2048 for mono.
  hal_aac_encoder_t* enc = HAL_CreateAacEncoder(kRate, 1, 32000, &in_bytes, &max_out);
  ASSERT_NE(nullptr, enc);
  ASSERT_EQ(1024 * 2, in_bytes);
  ASSERT_GT(max_out, 0);
  uint8_t asc[8];
  int asc_size = sizeof asc;
  ASSERT_EQ(0, HAL_AacEncoderGetConfig(enc, asc, &asc_size));
  ASSERT_GE(asc_size, 2);
  // AudioSpecificConfig bits: object type in the top 5 bits, then a 4-bit frequency index, then a
  // 4-bit channel configuration; here they must read 2, 8 and 1.
  const int object_type = asc[0] >> 3;
  const int freq_index = ((asc[0] & 7) << 1) | (asc[1] >> 7);
  const int channels = (asc[1] >> 3) & 15;
  EXPECT_EQ(2, object_type);  // AAC-LC
  EXPECT_EQ(8, freq_index);   // 16000 Hz
  EXPECT_EQ(1, channels);

  const auto tone = Sine(kRate, kToneHz, 2.0);
  std::vector<uint8_t> adts, block(static_cast<size_t>(max_out));
  int blocks = 0;
  // The encoder may return 0 while it fills its look-ahead, so only calls that produced bytes
  // count as blocks.
  for (size_t pos = 0; pos + 1024 <= tone.size(); pos += 1024) {
    int n = HAL_AacEncode(enc, tone.data() + pos, in_bytes, block.data(), max_out);
    ASSERT_GE(n, 0);
    if (n > 0) {
      AppendAdts(&adts, object_type, freq_index, channels, block.data(), n);
      ++blocks;
    }
  }
  // Calls with null input flush buffered frames; the loop stops on the first empty result or after
  // eight calls.
  for (int i = 0, n = 1; i < 8 && n > 0; ++i) {  // drain the encoder's look-ahead
    n = HAL_AacEncode(enc, nullptr, 0, block.data(), max_out);
    ASSERT_GE(n, 0);
    if (n > 0) {
      AppendAdts(&adts, object_type, freq_index, channels, block.data(), n);
      ++blocks;
    }
  }
  // Two seconds is 32000 samples, so 31 whole frames go in (31 * 1024 = 31744); at least 30 blocks
  // must come out, counting the drained ones.
  EXPECT_GE(blocks, 30);
  // Refused instead of overrunning: an output below one block, input above one block.
  EXPECT_EQ(-1, HAL_AacEncode(enc, tone.data(), in_bytes, block.data(), max_out - 1));
  // One sample more than a frame (in_bytes + 2) is refused, just like an output one byte short of
  // max_out.
  EXPECT_EQ(-1, HAL_AacEncode(enc, tone.data(), in_bytes + 2, block.data(), max_out));
  EXPECT_EQ(0, HAL_AacEncoderSetBitrate(enc, 24000));
  EXPECT_EQ(-1, HAL_AacEncoderSetBitrate(enc, 0));
  HAL_DestroyAacEncoder(enc);

  zr_test::TempDir dir;
  ASSERT_TRUE(zr_test::WriteFile(dir.file("ours.aac"), adts.data(), adts.size()));
  ASSERT_EQ(0, zr_test::RunCommand("ffmpeg -nostdin -v error -y -i " + dir.file("ours.aac") +
                                   " -f s16le -ac 1 -ar 16000 " + dir.file("out.raw")));
  auto decoded = ReadPcm(dir.file("out.raw"));
  // ffmpeg must return at least half the tone's length; purity and RMS ratio then show the
  // frequency and level survived.
  ASSERT_GT(decoded.size(), tone.size() / 2);
  EXPECT_GT(TonePurity(decoded, kRate, kToneHz), 0.9);
  EXPECT_NEAR(Rms(decoded) / Rms(tone), 1.0, 0.3);
}

TEST(HalCodecTest, FfmpegDecodesOurG722) {
  hal_g722_encoder_t* enc = HAL_CreateG722Encoder(kRate, 1, 64000);
  ASSERT_NE(nullptr, enc);
  const auto tone = Sine(kRate, kToneHz, 1.0);
  // At 64 kbit/s G.722 writes one byte per two 16 kHz samples: 320 samples (20 ms) give 160 bytes,
  // and one second fills 8000 bytes.
  std::vector<uint8_t> g722(tone.size() / 2);
  size_t produced = 0;
  for (size_t pos = 0; pos < tone.size(); pos += 320) {
    int n = HAL_G722Encode(enc, tone.data() + pos, 320, g722.data() + produced, 160);
    ASSERT_EQ(160, n);
    produced += static_cast<size_t>(n);
  }
  HAL_DestroyG722Encoder(enc);

  zr_test::TempDir dir;
  ASSERT_TRUE(zr_test::WriteFile(dir.file("ours.g722"), g722.data(), produced));
  ASSERT_EQ(0, zr_test::RunCommand("ffmpeg -nostdin -v error -y -f g722 -i " + dir.file("ours.g722") +
                                   " -f s16le -ac 1 -ar 16000 " + dir.file("out.raw")));
  auto decoded = ReadPcm(dir.file("out.raw"));
  // 8000 code bytes must decode to exactly the 16000 samples that went in.
  ASSERT_EQ(tone.size(), decoded.size());
  EXPECT_GT(TonePurity(decoded, kRate, kToneHz), 0.9);
  EXPECT_NEAR(Rms(decoded) / Rms(tone), 1.0, 0.3);
}

TEST(HalCodecTest, OurG722DecoderDecodesFfmpeg) {
  zr_test::TempDir dir;
  ASSERT_EQ(0, zr_test::RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=1000:sample_rate=16000:duration=1"
                                   " -ac 1 -c:a g722 -f g722 " + dir.file("ff.g722")));
  const auto g722 = zr_test::ReadFile(dir.file("ff.g722"));
  // One second at 64 kbit/s is about 8000 bytes, so more than 4000 shows ffmpeg wrote real data.
  ASSERT_GT(g722.size(), 4000u);

  for (int rate : {16000, 8000}) {
    SCOPED_TRACE(rate);
    hal_g722_decoder_t* dec = HAL_CreateG722Decoder(rate, 1, 20);
    ASSERT_NE(nullptr, dec);
    // 20 ms per 160-byte input: 320 samples at 16 kHz, 160 at 8 kHz; size counts bytes, so it is
    // twice that.
    const int block_samples = rate / 50;
    std::vector<int16_t> pcm, out(static_cast<size_t>(block_samples));
    for (size_t pos = 0; pos + 160 <= g722.size(); pos += 160) {
      int size = block_samples * 2;
      ASSERT_EQ(0, HAL_G722Decode(dec, g722.data() + pos, 160, out.data(), &size));
      ASSERT_EQ(block_samples * 2, size);
      pcm.insert(pcm.end(), out.begin(), out.end());
    }
    // An output smaller than one block, or than the input decodes to, is refused.
    int size = block_samples * 2 - 2;
    // On -2 the decoder writes the size it needs back into size.
    EXPECT_EQ(-2, HAL_G722Decode(dec, g722.data(), 160, out.data(), &size));
    EXPECT_EQ(block_samples * 2, size);
    std::vector<int16_t> big(2000);
    size = block_samples * 2;
    // 320 input bytes are 40 ms, i.e. 640 samples (1280 bytes) at 16 kHz or 640 bytes at 8 kHz;
    // the buffer is large enough, but size claims only one block, so the call is refused and
    // reports the full need.
    EXPECT_EQ(-2, HAL_G722Decode(dec, g722.data(), 320, big.data(), &size));
    EXPECT_EQ(rate == 8000 ? 640 : 1280, size);
    HAL_DestroyG722Decoder(dec);
    EXPECT_GT(TonePurity(pcm, rate, kToneHz), 0.9);
  }
}

TEST(HalCodecTest, G722EncoderParametersAndBlockBoundaries) {
  {
    zr_test::CaptureStdout capture;
    EXPECT_EQ(nullptr, HAL_CreateG722Encoder(8000, 1, 64000));
    EXPECT_EQ(nullptr, HAL_CreateG722Encoder(kRate, 2, 64000));
    EXPECT_EQ(nullptr, HAL_CreateG722Decoder(kRate, 2, 20));
    EXPECT_EQ(nullptr, HAL_CreateG722Decoder(44100, 1, 20));
    const std::string log = capture.Take();
    EXPECT_NE(std::string::npos, log.find("HAL_CreateG722Encoder: G.722 requires 16kHz input (rate=8000)"));
    EXPECT_NE(std::string::npos, log.find("HAL_CreateG722Encoder: G.722 only supports mono (channels=2)"));
    EXPECT_NE(std::string::npos, log.find("HAL_CreateG722Decoder: unsupported sample_rate=44100"));
  }
  // 0.1 s at 16 kHz, so every whole encode produces 800 code bytes.
  const auto tone = Sine(kRate, 440.0, 0.1);  // 1600 samples
  // Every call must fill the output exactly; an encoder that fails to build yields -1 and fails
  // that check.
  auto encode_all = [&](int bitrate) {
    hal_g722_encoder_t* enc = HAL_CreateG722Encoder(kRate, 1, bitrate);
    std::vector<uint8_t> out(tone.size() / 2);
    int n = enc ? HAL_G722Encode(enc, tone.data(), static_cast<int>(tone.size()), out.data(),
                                 static_cast<int>(out.size()))
                : -1;
    HAL_DestroyG722Encoder(enc);
    EXPECT_EQ(static_cast<int>(out.size()), n);
    return out;
  };
  // A non-standard bitrate runs at 64000.
  std::string log;
  std::vector<uint8_t> at32k;
  {
    zr_test::CaptureStdout capture;
    at32k = encode_all(32000);
    log = capture.Take();
  }
  EXPECT_NE(std::string::npos, log.find("HAL_CreateG722Encoder: non-standard bitrate=32000, defaulting to 64000"));
  // 32000 falls back to 64000, so its codes match; 48000 is a standard rate with different codes.
  EXPECT_EQ(encode_all(64000), at32k);
  EXPECT_NE(encode_all(48000), at32k);

  // Odd block sizes: a trailing sample waits for the next call, so the codes
  // equal those of one call over the whole signal.
  hal_g722_encoder_t* enc = HAL_CreateG722Encoder(kRate, 1, 64000);
  ASSERT_NE(nullptr, enc);
  std::vector<uint8_t> pieces(tone.size() / 2);
  size_t consumed = 0, produced = 0;
  // The sizes sum to 1600 samples. Trace: 321 gives 160 bytes and keeps one sample; the next 1
  // completes a pair (1 byte); the next 1 is held; 318 plus it gives 159; 959 plus the last held
  // gives 480, for 800 bytes in all.
  for (int size : {321, 1, 1, 318, 959}) {
    int n = HAL_G722Encode(enc, tone.data() + consumed, size, pieces.data() + produced,
                           static_cast<int>(pieces.size() - produced));
    ASSERT_GE(n, 0);
    consumed += static_cast<size_t>(size);
    produced += static_cast<size_t>(n);
  }
  ASSERT_EQ(tone.size(), consumed);
  EXPECT_EQ(at32k, std::vector<uint8_t>(pieces.begin(), pieces.begin() + static_cast<long>(produced)));

  // An output that cannot hold the codes is refused and left untouched.
  uint8_t small[10];
  std::memset(small, 0xEE, sizeof small);
  // 40 samples need 20 bytes, and the 0xEE fill shows a refused call writes nothing.
  EXPECT_EQ(-1, HAL_G722Encode(enc, tone.data(), 40, small, sizeof small));
  EXPECT_EQ(std::vector<uint8_t>(10, 0xEE), std::vector<uint8_t>(small, small + 10));
  EXPECT_EQ(-1, HAL_G722Encode(nullptr, tone.data(), 40, small, sizeof small));
  HAL_DestroyG722Encoder(enc);
}

// Creates codecs with spandsp made unreachable; the exit status is 0 when
// G.722 was refused and AAC still started. The log goes to stderr.
[[noreturn]] void CreateCodecsWithoutSpandsp() {
  // Names a library that cannot be loaded, so every codec that depends on it fails at creation.
  setenv("ZR_IOT_SPANDSP_LIB", "libzr_missing_spandsp.so", 1);
  zr_test::CaptureStdout capture;
  const bool g722_refused = HAL_CreateG722Encoder(kRate, 1, 64000) == nullptr &&
                            HAL_CreateG722Decoder(kRate, 1, 20) == nullptr;
  int in_bytes = 0, max_out = 0;
  hal_aac_encoder_t* aac = HAL_CreateAacEncoder(kRate, 1, 32000, &in_bytes, &max_out);
  HAL_DestroyAacEncoder(aac);
  // Copied to stderr because EXPECT_EXIT matches its pattern against the child's stderr.
  fputs(capture.Take().c_str(), stderr);
  // The exit code carries the result; _exit skips the destructors of the child's copy of the test
  // state.
  _exit(g722_refused && aac != nullptr ? 0 : 1);
}

// A codec library missing at run time makes only the codecs over it
// unavailable: their creation fails after a line that names the library, and
// the other codecs still start. It runs in a fresh process (threadsafe death
// test style), where no codec library has been opened yet.
TEST(HalCodecTest, MissingLibraryMakesOnlyItsCodecsUnavailable) {
  // The threadsafe style runs the test in a freshly started binary, so no codec library opened by
  // earlier tests is already loaded; a plain fork would inherit them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CreateCodecsWithoutSpandsp(), ::testing::ExitedWithCode(0),
              "cannot load libzr_missing_spandsp.so: .*HAL_CreateG722Encoder: spandsp unavailable"
              ".*HAL_CreateG722Decoder: spandsp unavailable.*HAL_CreateAacEncoder success");
}

#if !defined(ZR_WITH_OPUS)

// With Opus compiled out, every entry point fails: creation returns null, encode and decode return
// -1 with size set to 0, and each logs one blocked line.
TEST(HalCodecTest, OpusIsCompiledOut) {
  zr_test::CaptureStdout capture;
  EXPECT_EQ(nullptr, HAL_CreateOpusEncoder(kRate, 1, 32000));
  EXPECT_EQ(nullptr, HAL_CreateOpusDecoder(kRate, 1, 20));
  int16_t pcm[4];
  uint8_t data[4] = {};
  int size = sizeof pcm;
  EXPECT_EQ(-1, HAL_OpusEncode(nullptr, pcm, 4, data, sizeof data));
  EXPECT_EQ(-1, HAL_OpusDecode(nullptr, data, sizeof data, pcm, &size));
  EXPECT_EQ(0, size);
  HAL_DestroyOpusEncoder(nullptr);
  HAL_DestroyOpusDecoder(nullptr);
  EXPECT_EQ(
      "[W] HAL_CreateOpusEncoder: blocked BUILD_OPUS=0\n"
      "[W] HAL_CreateOpusDecoder: blocked BUILD_OPUS=0\n"
      "[W] HAL_OpusEncode: blocked BUILD_OPUS=0\n"
      "[W] HAL_OpusDecode: blocked BUILD_OPUS=0\n",
      capture.Take());
}

#else

// ffmpeg decodes our 20 ms Opus packets (in an Ogg file) back to the tone, and
// our decoder decodes them too.
TEST(HalCodecTest, FfmpegAndOurDecoderDecodeOurOpus) {
  // 48000 / 50 = 960 samples per 20 ms Opus frame.
  constexpr int kOpusRate = 48000, kFrame = kOpusRate / 50;
  hal_opus_encoder_t* enc = HAL_CreateOpusEncoder(kOpusRate, 1, 32000);
  ASSERT_NE(nullptr, enc);
  hal_opus_decoder_t* dec = HAL_CreateOpusDecoder(kOpusRate, 1, 20);
  ASSERT_NE(nullptr, dec);
  const auto tone = Sine(kOpusRate, kToneHz, 2.0);
  zr_test::OggOpusWriter ogg(1, kOpusRate);
  std::vector<int16_t> ours;
  uint8_t packet[4000];
  for (size_t pos = 0; pos + kFrame <= tone.size(); pos += kFrame) {
    int n = HAL_OpusEncode(enc, tone.data() + pos, kFrame, packet, sizeof packet);
    ASSERT_GT(n, 0);
    ogg.Add(packet, static_cast<size_t>(n), kFrame);
    int16_t pcm[kFrame];
    // 10 bytes cannot hold a frame; the call returns -2 and sets size to 960 * 2 = 1920 before the
    // real decode.
    int size = 10;  // too small: the required size comes back
    ASSERT_EQ(-2, HAL_OpusDecode(dec, packet, n, pcm, &size));
    ASSERT_EQ(kFrame * 2, size);
    ASSERT_EQ(0, HAL_OpusDecode(dec, packet, n, pcm, &size));
    ASSERT_EQ(kFrame * 2, size);
    ours.insert(ours.end(), pcm, pcm + kFrame);
  }
  // Refusals: not a whole Opus frame, a null encoder, garbage to decode.
  EXPECT_EQ(-1, HAL_OpusEncode(enc, tone.data(), kFrame - 1, packet, sizeof packet));
  EXPECT_EQ(-1, HAL_OpusEncode(nullptr, tone.data(), kFrame, packet, sizeof packet));
  const uint8_t garbage[3] = {0xFF, 0xFF, 0xFF};
  int16_t pcm[kFrame];
  int size = sizeof pcm;
  // A failed decode reports -1 and sets size to 0.
  EXPECT_EQ(-1, HAL_OpusDecode(dec, garbage, sizeof garbage, pcm, &size));
  EXPECT_EQ(0, size);
  // 44100 Hz is not a sample rate Opus accepts.
  EXPECT_EQ(nullptr, HAL_CreateOpusEncoder(44100, 1, 32000));
  HAL_DestroyOpusEncoder(enc);
  HAL_DestroyOpusDecoder(dec);
  EXPECT_GT(TonePurity(ours, kOpusRate, kToneHz), 0.9);

  zr_test::TempDir dir;
  ASSERT_TRUE(zr_test::WriteFile(dir.file("ours.opus"), ogg.bytes().data(), ogg.bytes().size()));
  // -xerror makes ffmpeg exit nonzero on any decoding error rather than skipping the packet.
  ASSERT_EQ(0, zr_test::RunCommand("ffmpeg -nostdin -v error -xerror -y -i " + dir.file("ours.opus") +
                                   " -f s16le -ac 1 -ar 48000 " + dir.file("out.raw")));
  auto decoded = ReadPcm(dir.file("out.raw"));
  ASSERT_GT(decoded.size(), tone.size() / 2);
  EXPECT_GT(TonePurity(decoded, kOpusRate, kToneHz), 0.9);
  EXPECT_NEAR(Rms(decoded) / Rms(tone), 1.0, 0.3);
}

#endif  // ZR_WITH_OPUS

#if defined(ZR_WITH_FAAD)

// Splits an ADTS stream into its raw blocks.
std::vector<std::vector<uint8_t>> AdtsBlocks(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> blocks;
  size_t pos = 0;
  // Walks frames while the 12-bit sync word is present; the low bit of byte 1 set means no CRC, so
  // the header is 7 bytes, otherwise 9. The 13-bit frame length spans bytes 3 to 5 and includes
  // the header.
  while (pos + 7 <= s.size() && s[pos] == 0xFF && (s[pos + 1] & 0xF0) == 0xF0) {
    const size_t header = (s[pos + 1] & 1) ? 7 : 9;
    const size_t length = ((s[pos + 3] & 3u) << 11) | (static_cast<size_t>(s[pos + 4]) << 3) | (s[pos + 5] >> 5);
    // Stops on a length shorter than its header or past the end; this also rules out a zero
    // length, which would loop forever.
    if (length < header || pos + length > s.size()) break;
    blocks.emplace_back(s.begin() + static_cast<long>(pos + header), s.begin() + static_cast<long>(pos + length));
    pos += length;
  }
  return blocks;
}

TEST(HalCodecTest, OurAacDecoderDecodesFfmpeg) {
  zr_test::TempDir dir;
  ASSERT_EQ(0, zr_test::RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=1000:sample_rate=16000:duration=2"
                                   " -ac 1 -c:a aac -b:a 32k -f adts " + dir.file("ff.aac")));
  const auto blocks = AdtsBlocks(zr_test::ReadFile(dir.file("ff.aac")));
  ASSERT_GE(blocks.size(), 30u);

  hal_aac_decoder_t* dec = HAL_CreateAacDecoder(kRate, 1, 64);
  ASSERT_NE(nullptr, dec);
  std::vector<int16_t> pcm, out(2048);
  for (const auto& b : blocks) {
    int size = 2048;
    ASSERT_EQ(0, HAL_AacDecode(dec, b.data(), static_cast<int>(b.size()), out.data(), &size));
    ASSERT_LE(size, 2048);
    pcm.insert(pcm.end(), out.begin(), out.begin() + size / 2);
  }
  // At most two blocks' worth of 1024 samples may be missing from the decoded output.
  EXPECT_GE(pcm.size(), (blocks.size() - 2) * 1024);
  EXPECT_GT(TonePurity(pcm, kRate, kToneHz), 0.9);

  // Garbage fails with an empty output.
  const uint8_t junk[16] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  int size = 2048;
  EXPECT_EQ(-1, HAL_AacDecode(dec, junk, sizeof junk, out.data(), &size));
  EXPECT_EQ(0, size);
  HAL_DestroyAacDecoder(dec);
}

TEST(HalCodecTest, AacDecodeNeedsRoomForAWholeBlock) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    hal_aac_decoder_t* dec = HAL_CreateAacDecoder(kRate, channels, 64);
    ASSERT_NE(nullptr, dec);
    uint8_t block[8] = {};
    int16_t pcm[16];
    // A whole block needs 1024 samples per channel at 2 bytes each, so 2048 bytes for mono and
    // 4096 for stereo. One byte short returns -2 and the needed size, even though the block itself
    // is only zeros.
    int size = channels * 2048 - 1;
    EXPECT_EQ(-2, HAL_AacDecode(dec, block, sizeof block, pcm, &size));
    EXPECT_EQ(channels * 2048, size);
    HAL_DestroyAacDecoder(dec);
  }
}

#endif  // ZR_WITH_FAAD

}  // namespace
