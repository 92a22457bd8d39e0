// Digests, MACs, ciphers, Base64, random bytes and ECDH of the crypto adapter,
// checked against published vectors and against the openssl command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "nb_md5.h"
#include "platform/peer_util.h"
#include "zr_hal_tls.h"

using zr_test::Hex;
using zr_test::Unhex;

namespace {

// Copies the characters of s as raw bytes with no terminator, so "Hi There" becomes 8 bytes.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct DigestCase {
  std::string input;
  std::string md5, sha1, sha256;
};

// RFC 1321 (MD5) and FIPS 180-4 examples (SHA-1, SHA-256).
const DigestCase kDigests[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732",
     "f371bc4a311f2b009eef952dd83ca80e2b60026c8e935592d0f9c308453c813e"},
};

// For each vector, the adapter's one-shot MD5, SHA-1 and SHA-256 are checked, and then nb_md5 must
// give the same MD5 both in one shot and when streamed.
TEST(HalCryptoTest, DigestsMatchPublishedVectors) {
  for (const auto& c : kDigests) {
    SCOPED_TRACE(c.input);
    uint8_t md5[16], sha1[20], sha256[32];
    // For the empty input the size is 0, so each function must accept a zero length and still
    // produce the empty-message digest.
    ASSERT_EQ(0, HAL_TLS_MD5(c.input.data(), c.input.size(), md5));
    ASSERT_EQ(0, HAL_TLS_SHA1(c.input.data(), c.input.size(), sha1));
    ASSERT_EQ(0, HAL_TLS_SHA256(c.input.data(), c.input.size(), sha256));
    EXPECT_EQ(c.md5, Hex(md5, 16));
    EXPECT_EQ(c.sha1, Hex(sha1, 20));
    EXPECT_EQ(c.sha256, Hex(sha256, 32));

    // The base library's one-shot and streaming MD5 give the same digest,
    // also when the input arrives in uneven pieces.
    uint8_t nb[16];
    ASSERT_EQ(0, nb_md5(c.input.data(), c.input.size(), nb));
    EXPECT_EQ(c.md5, Hex(nb, 16));
    nb_md5_t* ctx = nb_md5_alloc();
    ASSERT_NE(nullptr, ctx);
    // Piece sizes grow by 7 (1, 8, 15, ...) and are cut to what is left. The 80-character input
    // splits at 0, 1, 9, 24, 46 and 75, with a last piece of min(36, 5) = 5. For the empty input
    // the loop never runs.
    for (size_t pos = 0, step = 1; pos < c.input.size(); pos += step, step += 7)
      ASSERT_EQ(0, nb_md5_update(ctx, c.input.data() + pos, std::min(step, c.input.size() - pos)));
    ASSERT_EQ(0, nb_md5_finish(ctx, nb));
    EXPECT_EQ(c.md5, Hex(nb, 16));
    nb_md5_free(ctx);
  }
}

// Checks the streaming MD5 rules of the adapter, and the -1 that several one-shot functions and
// nb_md5 return for null arguments.
TEST(HalCryptoTest, StreamingMd5ContractAndArgumentChecks) {
  hal_tls_md5_t* ctx = HAL_TLS_MD5_Alloc();
  ASSERT_NE(nullptr, ctx);
  uint8_t out[16];
  EXPECT_EQ(0, HAL_TLS_MD5_Update(ctx, nullptr, 0));  // length 0 does nothing
  // Null data with a nonzero length fails with -1 and leaves the context usable: the following
  // "abc" still yields the plain "abc" digest.
  EXPECT_EQ(-1, HAL_TLS_MD5_Update(ctx, nullptr, 3));
  EXPECT_EQ(0, HAL_TLS_MD5_Update(ctx, "abc", 3));
  EXPECT_EQ(0, HAL_TLS_MD5_Finish(ctx, out));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Hex(out, 16));
  // A finished context cannot be reused.
  EXPECT_EQ(-1, HAL_TLS_MD5_Update(ctx, "abc", 3));
  // Finish is refused once the context is finished; Free is still accepted afterwards, and Free of
  // null is accepted too.
  EXPECT_EQ(-1, HAL_TLS_MD5_Finish(ctx, out));
  HAL_TLS_MD5_Free(ctx);
  HAL_TLS_MD5_Free(nullptr);

  EXPECT_EQ(-1, HAL_TLS_MD5_Update(nullptr, "abc", 3));
  EXPECT_EQ(-1, HAL_TLS_MD5("abc", 3, nullptr));
  EXPECT_EQ(-1, HAL_TLS_SHA1(nullptr, 1, out));
  EXPECT_EQ(-1, HAL_TLS_SHA256(nullptr, 1, out));
  EXPECT_EQ(-1, HAL_TLS_HMAC_SHA256("k", 1, nullptr, 1, out));
  EXPECT_EQ(-1, nb_md5(nullptr, 2, out));
  nb_md5_t* nb = nb_md5_alloc();
  // Finishing a fresh nb_md5 context with no updates succeeds; after that, update and finish both
  // fail, as they do for the adapter.
  ASSERT_EQ(0, nb_md5_finish(nb, out));
  EXPECT_EQ(-1, nb_md5_update(nb, "x", 1));
  EXPECT_EQ(-1, nb_md5_finish(nb, out));
  nb_md5_free(nb);
  nb_md5_free(nullptr);
}

struct HmacCase {
  std::vector<uint8_t> key, data;
  std::string sha256, sha1;  // empty: the RFC gives no vector for this input
};

// Each case runs HMAC-SHA256 and HMAC-SHA1 only where an expected hex string is given, so an empty
// string skips that algorithm.
TEST(HalCryptoTest, HmacsMatchRfc4231AndRfc2202) {
  // Shared by the two long-key cases: 131 key bytes for SHA-256 and 80 for SHA-1, both longer than
  // the 64-byte block of either hash.
  const std::string big_key_text = "Test Using Larger Than Block-Size Key - Hash Key First";
  const HmacCase cases[] = {
      {std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      // Keys longer than the block are hashed first.
      {std::vector<uint8_t>(131, 0xaa), Bytes(big_key_text),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", ""},
      {std::vector<uint8_t>(80, 0xaa), Bytes(big_key_text), "",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.key.data(), c.key.size()));
    uint8_t out[32];
    if (!c.sha256.empty()) {
      ASSERT_EQ(0, HAL_TLS_HMAC_SHA256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out));
      EXPECT_EQ(c.sha256, Hex(out, 32));
    }
    if (!c.sha1.empty()) {
      ASSERT_EQ(0, HAL_TLS_HMAC_SHA1(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out));
      EXPECT_EQ(c.sha1, Hex(out, 20));
    }
  }
}

// Encrypts each NIST vector and compares the ciphertext and the 16-byte tag. It then decrypts
// back, flips one tag bit and expects authentication to fail.
TEST(HalCryptoTest, AesGcmMatchesNistVectorsAndRejectsBadTags) {
  struct GcmCase {
    std::string key, iv, plain, cipher, tag;
  };
  // NIST GCM test vectors: cases 2 and 3 (AES-128) and case 15 (AES-256).
  const GcmCase cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
       "ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b5"
       "25b16aedf5aa0de657ba637b391aafd255",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa"
       "051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b5"
       "25b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
       "c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto key = Unhex(c.key), iv = Unhex(c.iv), plain = Unhex(c.plain);
    std::vector<uint8_t> out(plain.size());
    uint8_t tag[16];
    unsigned bits = static_cast<unsigned>(key.size() * 8);
    ASSERT_EQ(0, HAL_TLS_AES_GCM_Encrypt(key.data(), bits, iv.data(), iv.size(), plain.data(),
                                         plain.size(), out.data(), tag, sizeof tag));
    EXPECT_EQ(c.cipher, Hex(out.data(), out.size()));
    EXPECT_EQ(c.tag, Hex(tag, sizeof tag));

    std::vector<uint8_t> back(out.size());
    ASSERT_EQ(0, HAL_TLS_AES_GCM_Decrypt(key.data(), bits, iv.data(), iv.size(), out.data(),
                                         out.size(), back.data(), tag, sizeof tag));
    EXPECT_EQ(plain, back);
    // Flips the lowest bit of tag byte 5; the ciphertext and IV are unchanged, so only the tag
    // check can reject the call.
    tag[5] ^= 1;
    int rc = HAL_TLS_AES_GCM_Decrypt(key.data(), bits, iv.data(), iv.size(), out.data(), out.size(),
                                     back.data(), tag, sizeof tag);
    // Below -1 means the error came from the crypto library rather than from the adapter's -1
    // argument checks.
    EXPECT_LT(rc, -1) << "a forged tag must fail with the library's code";
  }
  uint8_t k[16] = {}, tag[16];
  // A null IV with a nonzero length is an argument error returning -1; k fills the key, plaintext
  // and output slots.
  EXPECT_EQ(-1, HAL_TLS_AES_GCM_Encrypt(k, 128, nullptr, 12, k, 16, k, tag, 16));
}

// openssl encrypts a known plaintext under random keys of each AES size, and the adapter must
// decrypt it in two calls.
TEST(HalCryptoTest, AesCbcDecryptsWhatOpensslEncrypts) {
  zr_test::TempDir dir;
  std::vector<uint8_t> plain(80);
  // Byte i is (i * 37 + 5) mod 256, e.g. 5, 42, 79, and byte 7 wraps from 264 to 8; 80 bytes are
  // exactly five AES blocks.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 37 + 5);
  ASSERT_TRUE(zr_test::WriteFile(dir.file("plain.bin"), plain.data(), plain.size()));

  for (unsigned bits : {128u, 192u, 256u}) {
    SCOPED_TRACE(bits);
    std::vector<uint8_t> key(bits / 8), iv(16);
    ASSERT_EQ(0, HAL_TLS_Random(key.data(), key.size()));
    ASSERT_EQ(0, HAL_TLS_Random(iv.data(), iv.size()));
    // openssl pads with PKCS#7 (a whole block here); the adapter keeps the filler bytes.
    std::string cmd = "openssl enc -aes-" + std::to_string(bits) + "-cbc -K " +
                      Hex(key.data(), key.size()) + " -iv " + Hex(iv.data(), iv.size()) + " -in " +
                      dir.file("plain.bin") + " -out " + dir.file("cipher.bin");
    ASSERT_EQ(0, zr_test::RunCommand(cmd));
    auto cipher = zr_test::ReadFile(dir.file("cipher.bin"));
    // 80 is a multiple of 16, so PKCS#7 adds a full 16-byte block, giving 96 bytes.
    ASSERT_EQ(plain.size() + 16, cipher.size());

    // Decrypting in two pieces shows that the IV is carried over in place.
    std::vector<uint8_t> out(cipher.size());
    // Decrypts the first two blocks. iv is updated in place to the last ciphertext block used
    // (bytes 16 to 31), so the second call continues the chain.
    ASSERT_EQ(0, HAL_TLS_AES_CBC_Decrypt(key.data(), bits, iv.data(), cipher.data(), 32, out.data()));
    EXPECT_EQ(0, std::memcmp(iv.data(), cipher.data() + 16, 16));
    ASSERT_EQ(0, HAL_TLS_AES_CBC_Decrypt(key.data(), bits, iv.data(), cipher.data() + 32,
                                         cipher.size() - 32, out.data() + 32));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
    // The padding is not stripped: the final block holds sixteen bytes of value 16.
    EXPECT_EQ(std::vector<uint8_t>(16, 16), std::vector<uint8_t>(out.end() - 16, out.end()));
  }
  uint8_t key[16] = {}, iv[16] = {}, buf[32] = {};
  // Length 15 and key size 100 are rejected by the library below -1, while a null key gives the
  // adapter's own -1.
  EXPECT_LT(HAL_TLS_AES_CBC_Decrypt(key, 128, iv, buf, 15, buf), -1);  // not whole blocks
  EXPECT_LT(HAL_TLS_AES_CBC_Decrypt(key, 100, iv, buf, 16, buf), -1);  // bad key size
  EXPECT_EQ(-1, HAL_TLS_AES_CBC_Decrypt(nullptr, 128, iv, buf, 16, buf));
}

// Each RFC 4648 example is encoded into a 16-byte buffer; it must come out NUL-terminated, with
// written equal to its length.
TEST(HalCryptoTest, Base64MatchesRfc4648) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    char out[16];
    // Preset to 99 so that a call which leaves written unset cannot pass, including the empty
    // input where 0 is expected.
    size_t written = 99;
    ASSERT_EQ(0, HAL_TLS_Base64_Encode(c.first.data(), c.first.size(), out, sizeof out, &written));
    EXPECT_EQ(c.second, std::string(out));
    EXPECT_EQ(c.second.size(), written);
  }
  char small[4];
  size_t needed = 0;
  // The four-byte buffer is too small, so encoding fails below -1 and still reports the size it
  // needs through needed.
  EXPECT_LT(HAL_TLS_Base64_Encode("foob", 4, small, sizeof small, &needed), -1);
  EXPECT_EQ(9u, needed);  // eight characters and the terminator
}

// Checks that null and zero-length requests are rejected, then fills 5000-byte buffers and checks
// that each 1000-byte slice was written.
TEST(HalCryptoTest, RandomFillsBuffersOfAnySize) {
  EXPECT_EQ(-1, HAL_TLS_Random(nullptr, 16));
  uint8_t b[16];
  EXPECT_EQ(-1, HAL_TLS_Random(b, 0));
  // Larger than one generator request: every part of the buffer is written.
  std::vector<uint8_t> a(5000, 0), c(5000, 0);
  ASSERT_EQ(0, HAL_TLS_Random(a.data(), a.size()));
  ASSERT_EQ(0, HAL_TLS_Random(c.data(), c.size()));
  EXPECT_NE(a, c);
  // Slices start at 0, 1000, 2000, 3000 and 4000; because the buffer started zeroed, each must now
  // contain a nonzero byte.
  for (size_t block = 0; block < a.size(); block += 1000)
    EXPECT_TRUE(std::any_of(a.begin() + static_cast<long>(block),
                            a.begin() + static_cast<long>(block + 1000), [](uint8_t v) { return v != 0; }))
        << "block at " << block;
}

// DER SubjectPublicKeyInfo prefixes for a compressed point on each curve, so
// that openssl can read our public key.
const char kSpkiP256Compressed[] = "3039301306072a8648ce3d020106082a8648ce3d030107032200";
const char kSpkiK192Compressed[] = "302e301006072a8648ce3d020106052b8104001f031a00";

// One ECDH run: the curve name for openssl, whether openssl exports its point compressed, the DER
// prefix for our point, the coordinate size in bytes, and the adapter function.
struct EcdhCase {
  const char* name;
  const char* openssl_curve;
  bool peer_compressed;
  const char* spki_prefix;
  size_t field;
  // Takes the peer point and its length and writes our public point and the shared secret; the
  // size_t pointers hold the buffer sizes before the call and the written lengths after it.
  int (*fn)(const uint8_t*, size_t, uint8_t*, size_t*, uint8_t*, size_t*);
};

// openssl makes a key pair and the adapter agrees with openssl's public point; openssl must derive
// the same secret, and an off-curve peer point must be refused.
TEST(HalCryptoTest, EcdhAgreesWithOpenssl) {
  const EcdhCase cases[] = {
      {"p256", "P-256", false, kSpkiP256Compressed, 32, HAL_TLS_ECDH_Secp256r1},
      {"p256-compressed-peer", "P-256", true, kSpkiP256Compressed, 32, HAL_TLS_ECDH_Secp256r1},
      {"k192", "secp192k1", false, kSpkiK192Compressed, 24, HAL_TLS_ECDH_Secp192k1},
  };
  zr_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = dir.file(std::string(c.name) + ".pem");
    const std::string pub = dir.file(std::string(c.name) + "_pub.der");
    ASSERT_EQ(0, zr_test::RunCommand(std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") +
                                     c.openssl_curve + " -out " + key));
    ASSERT_EQ(0, zr_test::RunCommand("openssl ec -in " + key + " -pubout -outform DER -conv_form " +
                                     (c.peer_compressed ? "compressed" : "uncompressed") + " -out " + pub));
    auto der = zr_test::ReadFile(pub);
    // Uncompressed points are 1 + 2 * field bytes (65 for P-256, 49 for secp192k1); compressed
    // points are 1 + field (33 for P-256).
    const size_t point_size = c.peer_compressed ? 1 + c.field : 1 + 2 * c.field;
    ASSERT_GT(der.size(), point_size);
    // The SubjectPublicKeyInfo DER ends with the point, so its last point_size bytes are the peer
    // point.
    std::vector<uint8_t> peer(der.end() - static_cast<long>(point_size), der.end());

    uint8_t own[512], secret[512];
    size_t own_len = sizeof own, secret_len = sizeof secret;
    ASSERT_EQ(0, c.fn(peer.data(), peer.size(), own, &own_len, secret, &secret_len));
    ASSERT_EQ(1 + c.field, own_len);
    // Our point must come back compressed: field + 1 bytes with a leading 2 or 3.
    EXPECT_TRUE(own[0] == 2 || own[0] == 3);
    ASSERT_EQ(c.field, secret_len);

    // openssl derives the same secret from its private key and our public point.
    auto spki = Unhex(c.spki_prefix);
    spki.insert(spki.end(), own, own + own_len);
    ASSERT_TRUE(zr_test::WriteFile(dir.file("own.der"), spki.data(), spki.size()));
    ASSERT_EQ(0, zr_test::RunCommand("openssl pkeyutl -derive -inkey " + key + " -peerkey " +
                                     dir.file("own.der") + " -peerform DER -out " + dir.file("z.bin")));
    auto z = zr_test::ReadFile(dir.file("z.bin"));
    EXPECT_EQ(Hex(z.data(), z.size()), Hex(secret, secret_len));

    // A point that is not on the curve is refused: a changed y, or for the
    // compressed form an x beyond the field.
    if (c.peer_compressed)
      std::fill(peer.begin() + 1, peer.end(), 0xff);
    else
      peer.back() ^= 1;
    // The previous call overwrote both lengths with the written sizes, so they are reset to the
    // buffer capacity before calling again.
    own_len = sizeof own;
    secret_len = sizeof secret;
    // An off-curve point is a failure inside the library, hence below -1.
    EXPECT_LT(c.fn(peer.data(), peer.size(), own, &own_len, secret, &secret_len), -1);
  }
  uint8_t buf[64];
  size_t n = sizeof buf, m = sizeof buf;
  // A null peer point with a nonzero length is an argument error, -1.
  EXPECT_EQ(-1, HAL_TLS_ECDH_Secp256r1(nullptr, 65, buf, &n, buf, &m));
}

}  // namespace
