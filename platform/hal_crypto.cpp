// Digests, MACs, AES, Base64, random bytes and ECDH over mbedtls. Every
// function is self-contained (no state between calls) and returns 0, -1 for
// invalid arguments, or the mbedtls code unchanged.
#include "zr_hal_tls.h"

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>

#include "zr_hal.h"

namespace {

// Null data is only acceptable when there is nothing to read from it.
bool bad_input(const void* data, size_t length) { return data == nullptr && length != 0; }

// A CTR-DRBG freshly seeded from the default entropy source.
struct Drbg {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context ctr;
  // Holds the seeding result, which is 0 on success or the mbedtls error; callers check it before
  // drawing any bytes and return it unchanged on failure.
  int seeded;
  // Seeding happens in the constructor, so each Drbg is a fresh instance that lives only for one
  // call; nothing is shared between calls.
  Drbg() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&ctr);
    seeded = mbedtls_ctr_drbg_seed(&ctr, mbedtls_entropy_func, &entropy, nullptr, 0);
  }
  // The DRBG keeps a pointer to the entropy context, so it is freed first.
  ~Drbg() {
    mbedtls_ctr_drbg_free(&ctr);
    mbedtls_entropy_free(&entropy);
  }
  // Copies would share the DRBG's pointer to the original entropy context and free both contexts
  // twice, so copying is disabled.
  Drbg(const Drbg&) = delete;
  Drbg& operator=(const Drbg&) = delete;
};

// Returns -1 for a null output, or a null key or data with a nonzero length; otherwise returns the
// mbedtls code. out must hold the digest size of type: 32 bytes for SHA-256, 20 for SHA-1.
int hmac(mbedtls_md_type_t type, const void* key, size_t key_length, const void* data,
         size_t length, uint8_t* out) {
  if (out == nullptr || bad_input(key, key_length) || bad_input(data, length)) return -1;
  // A zero-length key or message may arrive as null; mbedtls then gets this static byte instead,
  // and the zero length keeps it from being read.
  static const unsigned char empty = 0;
  return mbedtls_md_hmac(mbedtls_md_info_from_type(type),
                         key ? static_cast<const unsigned char*>(key) : &empty, key_length,
                         data ? static_cast<const unsigned char*>(data) : &empty, length, out);
}

// Owns the bignums and points of one ECDH exchange.
struct Ecdh {
  // grp holds the curve, d the own private key, z the shared secret, own the generated public
  // point and peer the decoded peer point.
  mbedtls_ecp_group grp;
  mbedtls_mpi d, z;
  mbedtls_ecp_point own, peer;
  // Every member is initialised before any step can fail, so the destructor can free all of them
  // on each early return from ecdh.
  Ecdh() {
    mbedtls_ecp_group_init(&grp);
    mbedtls_mpi_init(&d);
    mbedtls_mpi_init(&z);
    mbedtls_ecp_point_init(&own);
    mbedtls_ecp_point_init(&peer);
  }
  ~Ecdh() {
    mbedtls_ecp_point_free(&peer);
    mbedtls_ecp_point_free(&own);
    mbedtls_mpi_free(&z);
    mbedtls_mpi_free(&d);  // mbedtls_mpi_free zeroises the private key
    mbedtls_ecp_group_free(&grp);
  }
  Ecdh(const Ecdh&) = delete;
  Ecdh& operator=(const Ecdh&) = delete;
};

// Needs a local int named ret and a cleanup label in the caller; any nonzero code skips straight
// to cleanup, so the temporaries are freed on every path.
#define ZR_MPI_CHECK(expr)      \
  do {                          \
    ret = (expr);               \
    if (ret != 0) goto cleanup; \
  } while (0)

// Expands a compressed secp256r1 point (prefix 2 or 3, then X) into the
// uncompressed form 0x04 | X | Y. mbedtls 2.x only reads uncompressed points.
// Since p = 3 (mod 4), y = (x^3 - 3x + b)^((p+1)/4) mod p; the other root
// p - y is taken when the parity does not match the prefix. A point that is
// not on the curve is caught later by mbedtls_ecp_check_pubkey.
int decompress_p256(const mbedtls_ecp_group& grp, const uint8_t* in, uint8_t* out65) {
  int ret;
  mbedtls_mpi x, y, t, e;
  mbedtls_mpi_init(&x);
  mbedtls_mpi_init(&y);
  mbedtls_mpi_init(&t);
  mbedtls_mpi_init(&e);
  // in must hold 33 bytes: the prefix byte, then 32 bytes of X; the caller checks the length.
  ZR_MPI_CHECK(mbedtls_mpi_read_binary(&x, in + 1, 32));
  ZR_MPI_CHECK(mbedtls_mpi_mul_mpi(&t, &x, &x));
  // Reducing x^2 before the second multiply keeps the intermediate near twice the field size
  // rather than three times.
  ZR_MPI_CHECK(mbedtls_mpi_mod_mpi(&t, &t, &grp.P));
  ZR_MPI_CHECK(mbedtls_mpi_mul_mpi(&t, &t, &x));  // x^3
  // y serves as scratch for 3x here; the square root overwrites it below.
  ZR_MPI_CHECK(mbedtls_mpi_mul_int(&y, &x, 3));
  // x^3 - 3x can be negative; mbedtls_mpi_mod_mpi still returns a value in [0, P), so the
  // reduction after adding B gives the right residue.
  ZR_MPI_CHECK(mbedtls_mpi_sub_mpi(&t, &t, &y));  // x^3 - 3x
  ZR_MPI_CHECK(mbedtls_mpi_add_mpi(&t, &t, &grp.B));
  ZR_MPI_CHECK(mbedtls_mpi_mod_mpi(&t, &t, &grp.P));
  // e = (P + 1) / 4; the shift is an exact division because P + 1 is a multiple of 4.
  ZR_MPI_CHECK(mbedtls_mpi_add_int(&e, &grp.P, 1));
  ZR_MPI_CHECK(mbedtls_mpi_shift_r(&e, 2));
  ZR_MPI_CHECK(mbedtls_mpi_exp_mod(&y, &t, &e, &grp.P, nullptr));
  // Prefix 2 asks for an even Y and 3 for an odd one. For example, prefix 3 with an even root
  // takes P - y, which is odd because P is odd.
  if (mbedtls_mpi_get_bit(&y, 0) != (in[0] & 1)) ZR_MPI_CHECK(mbedtls_mpi_sub_mpi(&y, &grp.P, &y));
  out65[0] = 0x04;
  // mbedtls_mpi_write_binary left-pads with zeros, so an X or Y with leading zero bytes still
  // fills its 32 bytes.
  ZR_MPI_CHECK(mbedtls_mpi_write_binary(&x, out65 + 1, 32));
  ZR_MPI_CHECK(mbedtls_mpi_write_binary(&y, out65 + 33, 32));
// Reached on success too, with ret still 0 from the last write.
cleanup:
  mbedtls_mpi_free(&e);
  mbedtls_mpi_free(&t);
  mbedtls_mpi_free(&y);
  mbedtls_mpi_free(&x);
  return ret;
}

// Largest buffer size the exchange uses for the own point and the secret.
constexpr size_t kEcdhMaxOutput = 512;

// Generates a fresh key pair on curve id, checks the peer point, then writes the own public point
// in compressed form and the shared secret. Both lengths go in as buffer capacities and come back
// as bytes written, but only after every step succeeds.
int ecdh(mbedtls_ecp_group_id id, const uint8_t* peer, size_t peer_length, uint8_t* own_public,
         size_t* own_public_length, uint8_t* secret, size_t* secret_length) {
  if (peer == nullptr || peer_length == 0 || own_public == nullptr ||
      own_public_length == nullptr || secret == nullptr || secret_length == nullptr)
    return -1;
  Ecdh e;
  Drbg rng;
  // A failed seed returns the mbedtls code before the curve is loaded.
  if (rng.seeded != 0) return rng.seeded;
  int ret = mbedtls_ecp_group_load(&e.grp, id);
  if (ret != 0) return ret;

  // Declared at function scope because peer may point into it for the rest of the exchange.
  uint8_t expanded[65];
  // Only a 33-byte secp256r1 point with prefix 2 or 3 is expanded; other curves read the peer
  // bytes as given.
  if (id == MBEDTLS_ECP_DP_SECP256R1 && peer_length == 33 && (peer[0] == 2 || peer[0] == 3)) {
    ret = decompress_p256(e.grp, peer, expanded);
    if (ret != 0) return ret;
    peer = expanded;
    peer_length = sizeof expanded;
  }
  ret = mbedtls_ecp_point_read_binary(&e.grp, &e.peer, peer, peer_length);
  // An off-curve peer point, including one from a mismatched decompression, stops the exchange
  // here before any private key exists.
  if (ret == 0) ret = mbedtls_ecp_check_pubkey(&e.grp, &e.peer);
  if (ret != 0) return ret;

  // The DRBG draws the private key d; own is d times the curve generator.
  ret = mbedtls_ecdh_gen_public(&e.grp, &e.d, &e.own, mbedtls_ctr_drbg_random, &rng.ctr);
  if (ret != 0) return ret;
  size_t written = 0;
  // The compressed own point takes 1 + field bytes: 33 for secp256r1 and 25 for secp192k1. A
  // smaller capacity makes mbedtls return its buffer-too-small error.
  size_t cap = *own_public_length < kEcdhMaxOutput ? *own_public_length : kEcdhMaxOutput;
  ret = mbedtls_ecp_point_write_binary(&e.grp, &e.own, MBEDTLS_ECP_PF_COMPRESSED, &written,
                                       own_public, cap);
  if (ret != 0) return ret;

  // The DRBG is passed again for the blinding mbedtls applies during the multiplication.
  ret = mbedtls_ecdh_compute_shared(&e.grp, &e.z, &e.peer, &e.d, mbedtls_ctr_drbg_random, &rng.ctr);
  if (ret != 0) return ret;
  // Big-endian, left-padded with zeros to the field size.
  size_t field = (e.grp.pbits + 7) / 8;
  cap = *secret_length < kEcdhMaxOutput ? *secret_length : kEcdhMaxOutput;
  // For example, secp256r1 has pbits 256, so the secret needs 32 bytes; secp192k1 needs 24.
  if (cap < field) return MBEDTLS_ERR_ECP_BUFFER_TOO_SMALL;
  ret = mbedtls_mpi_write_binary(&e.z, secret, field);
  if (ret != 0) return ret;
  *own_public_length = written;
  *secret_length = field;
  return 0;
}

}  // namespace

// finished is set by Finish; after that, Update and Finish refuse the context and only Free
// remains valid.
struct hal_tls_md5_s {
  mbedtls_md5_context md5;
  bool finished;
};

extern "C" {

int HAL_TLS_MD5(const void* data, size_t length, uint8_t* out16) {
  if (out16 == nullptr || bad_input(data, length)) return -1;
  return mbedtls_md5_ret(static_cast<const unsigned char*>(data), length, out16);
}

// The digest is started here, so Update can follow at once without a separate start call.
hal_tls_md5_t* HAL_TLS_MD5_Alloc(void) {
  auto* ctx = static_cast<hal_tls_md5_t*>(HAL_Malloc(sizeof(hal_tls_md5_t)));
  if (ctx == nullptr) return nullptr;
  mbedtls_md5_init(&ctx->md5);
  int ret = mbedtls_md5_starts_ret(&ctx->md5);
  if (ret != 0) {
    // Free does not read finished, so calling it before the flag is set is fine.
    HAL_TLS_MD5_Free(ctx);
    return nullptr;
  }
  ctx->finished = false;
  return ctx;
}

int HAL_TLS_MD5_Update(hal_tls_md5_t* ctx, const void* data, size_t length) {
  if (ctx == nullptr || ctx->finished || bad_input(data, length)) return -1;
  // An empty update returns before mbedtls, so a null pointer with length 0 never reaches it.
  if (length == 0) return 0;
  return mbedtls_md5_update_ret(&ctx->md5, static_cast<const unsigned char*>(data), length);
}

int HAL_TLS_MD5_Finish(hal_tls_md5_t* ctx, uint8_t* out16) {
  if (ctx == nullptr || ctx->finished || out16 == nullptr) return -1;
  // Set before finishing, so even a failed finish leaves the context unusable for further updates.
  ctx->finished = true;
  return mbedtls_md5_finish_ret(&ctx->md5, out16);
}

void HAL_TLS_MD5_Free(hal_tls_md5_t* ctx) {
  if (ctx == nullptr) return;
  mbedtls_md5_free(&ctx->md5);
  HAL_Free(ctx);
}

int HAL_TLS_SHA1(const void* data, size_t length, uint8_t* out20) {
  if (out20 == nullptr || bad_input(data, length)) return -1;
  return mbedtls_sha1_ret(static_cast<const unsigned char*>(data), length, out20);
}

int HAL_TLS_SHA256(const void* data, size_t length, uint8_t* out32) {
  if (out32 == nullptr || bad_input(data, length)) return -1;
  // The final 0 selects SHA-256 rather than SHA-224.
  return mbedtls_sha256_ret(static_cast<const unsigned char*>(data), length, out32, 0);
}

int HAL_TLS_HMAC_SHA256(const void* key, size_t key_length, const void* data, size_t length,
                        uint8_t* out32) {
  return hmac(MBEDTLS_MD_SHA256, key, key_length, data, length, out32);
}

int HAL_TLS_HMAC_SHA1(const void* key, size_t key_length, const void* data, size_t length,
                      uint8_t* out20) {
  return hmac(MBEDTLS_MD_SHA1, key, key_length, data, length, out20);
}

// mbedtls requires length to be a multiple of 16. iv16 is updated in place to the last ciphertext
// block, so consecutive calls continue one CBC stream.
int HAL_TLS_AES_CBC_Decrypt(const uint8_t* key, unsigned key_bits, uint8_t* iv16,
                            const uint8_t* input, size_t length, uint8_t* output) {
  if (key == nullptr || iv16 == nullptr || bad_input(input, length) ||
      (output == nullptr && length != 0))
    return -1;
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  int ret = mbedtls_aes_setkey_dec(&aes, key, key_bits);
  if (ret == 0) ret = mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, length, iv16, input, output);
  mbedtls_aes_free(&aes);
  return ret;
}

// No additional authenticated data is used; tag_length bytes of tag are written to tag.
int HAL_TLS_AES_GCM_Encrypt(const uint8_t* key, unsigned key_bits, const uint8_t* iv,
                            size_t iv_length, const uint8_t* input, size_t length,
                            uint8_t* output, uint8_t* tag, size_t tag_length) {
  if (key == nullptr || iv == nullptr || tag == nullptr || bad_input(input, length) ||
      (output == nullptr && length != 0))
    return -1;
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  int ret = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, key_bits);
  if (ret == 0)
    ret = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, length, iv, iv_length, nullptr, 0,
                                    input, output, tag_length, tag);
  mbedtls_gcm_free(&gcm);
  return ret;
}

int HAL_TLS_AES_GCM_Decrypt(const uint8_t* key, unsigned key_bits, const uint8_t* iv,
                            size_t iv_length, const uint8_t* input, size_t length,
                            uint8_t* output, const uint8_t* tag, size_t tag_length) {
  if (key == nullptr || iv == nullptr || tag == nullptr || bad_input(input, length) ||
      (output == nullptr && length != 0))
    return -1;
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  int ret = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, key_bits);
  // A tag mismatch returns the mbedtls GCM authentication-failure code instead of 0.
  if (ret == 0)
    ret = mbedtls_gcm_auth_decrypt(&gcm, length, iv, iv_length, nullptr, 0, tag, tag_length, input,
                                   output);
  mbedtls_gcm_free(&gcm);
  return ret;
}

int HAL_TLS_Base64_Encode(const void* data, size_t length, char* out, size_t out_size,
                          size_t* written) {
  // A zero-size buffer is refused because even the empty result needs its terminator.
  if (out == nullptr || out_size == 0 || written == nullptr || bad_input(data, length)) return -1;
  *written = 0;
  out[0] = '\0';  // mbedtls writes nothing at all for empty input
  if (length == 0) return 0;
  // mbedtls needs room for the text plus a NUL: 3 input bytes give 4 characters, so out_size must
  // be at least 5. When the buffer is too small, written receives the required size.
  return mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out), out_size, written,
                               static_cast<const unsigned char*>(data), length);
}

// Each call seeds its own DRBG, so no generator state carries from one call to the next.
int HAL_TLS_Random(void* buf, size_t length) {
  if (buf == nullptr || length == 0) return -1;
  Drbg rng;
  if (rng.seeded != 0) return rng.seeded;
  // A single CTR-DRBG request is limited in size; larger buffers take several.
  auto* p = static_cast<unsigned char*>(buf);
  while (length > 0) {
    // With the default request limit of 1024 bytes, a 2500-byte buffer is filled as 1024, 1024 and
    // 452.
    size_t n = length < MBEDTLS_CTR_DRBG_MAX_REQUEST ? length : MBEDTLS_CTR_DRBG_MAX_REQUEST;
    int ret = mbedtls_ctr_drbg_random(&rng.ctr, p, n);
    if (ret != 0) return ret;
    p += n;
    length -= n;
  }
  return 0;
}

// Writes a 24-byte secret and a 25-byte compressed own point.
int HAL_TLS_ECDH_Secp192k1(const uint8_t* peer, size_t peer_length, uint8_t* own_public,
                           size_t* own_public_length, uint8_t* secret, size_t* secret_length) {
  return ecdh(MBEDTLS_ECP_DP_SECP192K1, peer, peer_length, own_public, own_public_length, secret,
              secret_length);
}

// Accepts the peer point compressed (33 bytes) or uncompressed (65 bytes); writes a 32-byte secret
// and a 33-byte compressed own point.
int HAL_TLS_ECDH_Secp256r1(const uint8_t* peer, size_t peer_length, uint8_t* own_public,
                           size_t* own_public_length, uint8_t* secret, size_t* secret_length) {
  return ecdh(MBEDTLS_ECP_DP_SECP256R1, peer, peer_length, own_public, own_public_length, secret,
              secret_length);
}

}  // extern "C"
