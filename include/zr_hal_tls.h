/*
 * Crypto and TLS adapter: the only place that touches the cryptographic
 * library. Message digests, HMACs, AES, Base64, random bytes, ECDH, and a TLS
 * 1.2 client context with pluggable I/O.
 *
 * Result codes: 0 on success, -1 for invalid arguments (HAL_TLS_ERR_INVALID);
 * any other negative value is the cryptographic library's own error code,
 * passed through unchanged, so that callers can recognise HAL_TLS_ERR_WANT_READ
 * and HAL_TLS_ERR_WANT_WRITE during non-blocking handshakes and transfers.
 * Read and write return a byte count on success.
 *
 * Nothing here prints or logs; callers map the codes to their own messages.
 * Keys, pre-shared keys and secrets passed in are never echoed anywhere.
 *
 * Threads: digest, MAC, cipher, random and ECDH functions keep no state
 * between calls and may be called from any thread. A TLS context (and an MD5
 * stream) is used by one thread at a time: the thread that owns the
 * connection.
 */
#ifndef ZR_HAL_TLS_H
#define ZR_HAL_TLS_H

#include <stddef.h>
#include <stdint.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* ---- result codes (values of the underlying library, stable for 2.x) ---- */

#define HAL_TLS_ERR_INVALID (-1)
/* The transport would block on reading: call again when the socket is readable. */
#define HAL_TLS_ERR_WANT_READ (-0x6900)
/* The transport would block on writing: call again when the socket is writable. */
#define HAL_TLS_ERR_WANT_WRITE (-0x6880)
/* The peer sent close-notify: an orderly end of the stream on read. */
#define HAL_TLS_ERR_PEER_CLOSE_NOTIFY (-0x7880)
/* The server certificate chain or its name did not verify (see
 * HAL_TLS_SSL_GetVerifyResult for the reasons). */
#define HAL_TLS_ERR_CERT_VERIFY_FAILED (-0x2700)

/* The Linux trust-store bundle most distributions keep. When verification
 * is on, no CA was given and ZR_IOT_CA_FILE is not set, the handshake loads
 * the first system store found: Android's anchor directories, this bundle
 * and the other common bundle paths, then /etc/ssl/certs. */
#define HAL_TLS_DEFAULT_CA_FILE "/etc/ssl/certs/ca-certificates.crt"

/* ---- digests and MACs (output buffers must hold the full digest) ---- */

/* MD5 of length bytes into out16. 0, or -1 for a null output or null data
 * with a non-zero length. */
ZR_API int HAL_TLS_MD5(const void* data, size_t length, uint8_t* out16);

/* Streaming MD5. A finished context cannot be reused: update and finish
 * return -1 after finish. Update with length 0 does nothing and returns 0;
 * null data with a non-zero length returns -1. */
typedef struct hal_tls_md5_s hal_tls_md5_t;
/* New context, or null when out of memory. */
ZR_API hal_tls_md5_t* HAL_TLS_MD5_Alloc(void);
ZR_API int HAL_TLS_MD5_Update(hal_tls_md5_t* ctx, const void* data, size_t length);
ZR_API int HAL_TLS_MD5_Finish(hal_tls_md5_t* ctx, uint8_t* out16);
/* Null is ignored. */
ZR_API void HAL_TLS_MD5_Free(hal_tls_md5_t* ctx);

/* SHA-1 into out20 / SHA-256 into out32. 0 or -1 (null output, or null data
 * with a non-zero length). */
ZR_API int HAL_TLS_SHA1(const void* data, size_t length, uint8_t* out20);
ZR_API int HAL_TLS_SHA256(const void* data, size_t length, uint8_t* out32);

/* HMAC-SHA256 into out32 / HMAC-SHA1 into out20. 0, -1, or a library code. */
ZR_API int HAL_TLS_HMAC_SHA256(const void* key, size_t key_length, const void* data, size_t length,
                               uint8_t* out32);
ZR_API int HAL_TLS_HMAC_SHA1(const void* key, size_t key_length, const void* data, size_t length,
                             uint8_t* out20);

/* ---- ciphers and encodings ---- */

/* AES-CBC decryption of length bytes (a multiple of 16) with a 128, 192 or
 * 256-bit key. iv16 is updated in place so that a stream can continue; the
 * output keeps the final block's padding bytes. 0, -1, or a library code. */
ZR_API int HAL_TLS_AES_CBC_Decrypt(const uint8_t* key, unsigned key_bits, uint8_t* iv16,
                                   const uint8_t* input, size_t length, uint8_t* output);

/* AES-GCM without additional data. Encrypt writes length bytes of cipher
 * text and a tag of tag_length bytes (4..16). Decrypt verifies the tag and
 * returns a library code (output cleared) when it does not match. */
ZR_API int HAL_TLS_AES_GCM_Encrypt(const uint8_t* key, unsigned key_bits, const uint8_t* iv,
                                   size_t iv_length, const uint8_t* input, size_t length,
                                   uint8_t* output, uint8_t* tag, size_t tag_length);
ZR_API int HAL_TLS_AES_GCM_Decrypt(const uint8_t* key, unsigned key_bits, const uint8_t* iv,
                                   size_t iv_length, const uint8_t* input, size_t length,
                                   uint8_t* output, const uint8_t* tag, size_t tag_length);

/* Standard Base64 with "=" padding, NUL-terminated. *written gets the text
 * length without the NUL. A library code when out_size is too small (then
 * *written is the size needed, NUL included). */
ZR_API int HAL_TLS_Base64_Encode(const void* data, size_t length, char* out, size_t out_size,
                                 size_t* written);

/* length random bytes from a freshly seeded CTR-DRBG. -1 for a null buffer
 * or length 0. */
ZR_API int HAL_TLS_Random(void* buf, size_t length);

/* ECDH: generates a key pair on the curve, writes the own public point in
 * compressed form and the shared secret with the peer's point, big-endian
 * and left-padded to the field size (24 bytes for secp192k1, 32 for
 * secp256r1).
 *
 * own_public_length and secret_length are in/out: the capacity of the buffer
 * on entry (at most 512 is used), the bytes written on return.
 * The peer point is uncompressed (0x04 | X | Y); secp256r1 also accepts the
 * 33-byte compressed form (prefix 2 or 3). */
ZR_API int HAL_TLS_ECDH_Secp192k1(const uint8_t* peer, size_t peer_length, uint8_t* own_public,
                                  size_t* own_public_length, uint8_t* secret, size_t* secret_length);
ZR_API int HAL_TLS_ECDH_Secp256r1(const uint8_t* peer, size_t peer_length, uint8_t* own_public,
                                  size_t* own_public_length, uint8_t* secret, size_t* secret_length);

/* ---- TLS client context ---- */

typedef struct hal_tls_ssl_s hal_tls_ssl_t;

/* Transport callbacks. Return the byte count, HAL_TLS_ERR_WANT_WRITE /
 * HAL_TLS_ERR_WANT_READ when the socket would block, or another negative
 * code on error (receive returning 0 means the peer closed). */
typedef int (*hal_tls_send_fn)(void* io_context, const unsigned char* data, size_t length);
typedef int (*hal_tls_recv_fn)(void* io_context, unsigned char* buffer, size_t size);

/* Certificate verification modes for HAL_TLS_SSL_SetAuthMode. */
#define HAL_TLS_AUTH_NONE 0
#define HAL_TLS_AUTH_OPTIONAL 1
#define HAL_TLS_AUTH_REQUIRED 2

/* New client context: TLS (stream), minimum version TLS 1.2, verification
 * off, the library's default cipher suites, a CTR-DRBG seeded from the
 * default entropy source. Null on failure (nothing leaks). */
ZR_API hal_tls_ssl_t* HAL_TLS_SSL_Create(void);
/* Frees the context and everything it owns. Null is ignored. */
ZR_API void HAL_TLS_SSL_Destroy(hal_tls_ssl_t* s);

/* Pre-shared key (MQTT): installs the key (1..32 bytes: the TLS library's
 * limit) and its identity, then offers the PSK suites first, followed by
 * RSA and ECDHE-RSA suites for brokers without PSK, and turns verification
 * to HAL_TLS_AUTH_REQUIRED. A PSK handshake needs no certificate and no
 * trust anchors. A server that picks a certificate suite must present a
 * chain that verifies against the anchors (see HAL_TLS_SSL_SetAuthMode) and
 * names the host; else the handshake fails with
 * HAL_TLS_ERR_CERT_VERIFY_FAILED (another negative code when no anchors
 * could be loaded at all). A later HAL_TLS_SSL_SetAuthMode overrides
 * the mode. A key longer than 32 bytes is refused with the library code
 * -0x7100 (bad input); a refused key changes neither the suites nor the
 * verification mode. */
ZR_API int HAL_TLS_SSL_SetPSK(hal_tls_ssl_t* s, const uint8_t* key, size_t key_length,
                              const char* identity, size_t identity_length);

/* Server name: sent as SNI and, when verification is on, matched against
 * the server certificate. HTTPS callers always set it. */
ZR_API int HAL_TLS_SSL_SetHostname(hal_tls_ssl_t* s, const char* name);

/* Trust anchors from a PEM or DER chain in memory (for PEM, length includes
 * the terminating NUL; text without it is accepted too). A bundle is
 * accepted when at least one certificate in it parses. On failure the parse
 * code is returned and the context keeps its previous anchors. */
ZR_API int HAL_TLS_SSL_SetCACert(hal_tls_ssl_t* s, const uint8_t* pem, size_t length);
/* Trust anchors from a PEM or DER file (e.g. a configured CA file), or from
 * every file of a directory holding one anchor per file. Same results as
 * HAL_TLS_SSL_SetCACert. */
ZR_API int HAL_TLS_SSL_SetCAFile(hal_tls_ssl_t* s, const char* path);

/* HAL_TLS_AUTH_NONE, _OPTIONAL or _REQUIRED; -1 for any other value.
 * With verification on and no anchors set by the calls above, the
 * handshake loads the file or directory named by the environment variable
 * ZR_IOT_CA_FILE, else the system trust store (see HAL_TLS_DEFAULT_CA_FILE),
 * once and only when the server is about to send a certificate. */
ZR_API int HAL_TLS_SSL_SetAuthMode(hal_tls_ssl_t* s, int mode);

/* Installs the transport callbacks and their context. */
ZR_API int HAL_TLS_SSL_SetBIO(hal_tls_ssl_t* s, void* io_context, hal_tls_send_fn send,
                              hal_tls_recv_fn receive);

/* One step of the handshake: 0 when complete, HAL_TLS_ERR_WANT_READ /
 * _WANT_WRITE to be retried when the socket is ready, another negative code
 * on failure (HAL_TLS_ERR_CERT_VERIFY_FAILED for an untrusted server). */
ZR_API int HAL_TLS_SSL_Handshake(hal_tls_ssl_t* s);
/* Bytes read (> 0), want-read / want-write, HAL_TLS_ERR_PEER_CLOSE_NOTIFY or
 * 0 at the end of the stream, another negative code on failure. */
ZR_API int HAL_TLS_SSL_Read(hal_tls_ssl_t* s, void* buf, size_t size);
/* Bytes written (> 0), want-read / want-write, or a negative code. */
ZR_API int HAL_TLS_SSL_Write(hal_tls_ssl_t* s, const void* data, size_t length);
/* Sends close-notify: 0, want-write, or a negative code. */
ZR_API int HAL_TLS_SSL_CloseNotify(hal_tls_ssl_t* s);

/* Decrypted bytes buffered inside the context that a read returns without
 * touching the socket (check before waiting for readability). 0 for null. */
ZR_API size_t HAL_TLS_SSL_GetBytesAvail(const hal_tls_ssl_t* s);
/* Certificate verification flags of the current or last handshake: 0 when
 * the chain and name verified, else the library's X.509 verify flags (0x04
 * name mismatch, 0x08 not trusted, 0x80 verification skipped, ...).
 * 0xFFFFFFFF for null or before any handshake. */
ZR_API uint32_t HAL_TLS_SSL_GetVerifyResult(const hal_tls_ssl_t* s);

ZR_EXTERN_C_END

#endif /* ZR_HAL_TLS_H */
