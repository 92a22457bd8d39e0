// TLS 1.2 client context over mbedtls with caller-supplied transport
// callbacks. Results of the library (including want-read / want-write) are
// passed through unchanged so that non-blocking callers can retry.
#include "zr_hal_tls.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/hal_tls.h"
#include "zr_hal.h"

static_assert(HAL_TLS_ERR_WANT_READ == MBEDTLS_ERR_SSL_WANT_READ, "want-read code");
static_assert(HAL_TLS_ERR_WANT_WRITE == MBEDTLS_ERR_SSL_WANT_WRITE, "want-write code");
static_assert(HAL_TLS_ERR_PEER_CLOSE_NOTIFY == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY, "close code");
static_assert(HAL_TLS_ERR_CERT_VERIFY_FAILED == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, "verify code");
static_assert(HAL_TLS_AUTH_NONE == MBEDTLS_SSL_VERIFY_NONE &&
                  HAL_TLS_AUTH_OPTIONAL == MBEDTLS_SSL_VERIFY_OPTIONAL &&
                  HAL_TLS_AUTH_REQUIRED == MBEDTLS_SSL_VERIFY_REQUIRED,
              "auth modes");

struct hal_tls_ssl_s {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ca;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  bool ca_loaded;  // trust anchors are settled: set by the caller or the fallback tried
  int auth_mode;
};

namespace {

// Offered together with a pre-shared key, in order of preference. Only the
// first two skip the server certificate; a server that picks any other one
// must present a certificate that verifies.
const int kPskCipherSuites[] = {
    0x008C,  // TLS_PSK_WITH_AES_128_CBC_SHA
    0x008D,  // TLS_PSK_WITH_AES_256_CBC_SHA
    0x002F,  // TLS_RSA_WITH_AES_128_CBC_SHA
    0x003C,  // TLS_RSA_WITH_AES_128_CBC_SHA256
    0x009C,  // TLS_RSA_WITH_AES_128_GCM_SHA256
    0x0035,  // TLS_RSA_WITH_AES_256_CBC_SHA
    0x003D,  // TLS_RSA_WITH_AES_256_CBC_SHA256
    0x009D,  // TLS_RSA_WITH_AES_256_GCM_SHA384
    0xC013,  // TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA
    0xC027,  // TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256
    0xC02F,  // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
    0xC014,  // TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA
    0xC028,  // TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384
    0xC030,  // TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384
    0,
};

bool looks_like_pem(const uint8_t* data, size_t length) {
  static const char kBegin[] = "-----BEGIN ";
  for (size_t i = 0; i + sizeof kBegin - 1 <= length; ++i)
    if (std::memcmp(data + i, kBegin, sizeof kBegin - 1) == 0) return true;
  return false;
}

// Replaces the context's trust anchors with a parsed chain. A bundle in which
// some certificates use unsupported algorithms is still usable, so partial
// parses are accepted as long as one certificate was read; on failure the
// previous anchors stay in place.
int install_chain(hal_tls_ssl_t* s, mbedtls_x509_crt* parsed, int ret) {
  if (ret >= 0 && parsed->version == 0) ret = MBEDTLS_ERR_X509_INVALID_FORMAT;
  if (ret < 0) {
    mbedtls_x509_crt_free(parsed);
    return ret;
  }
  mbedtls_x509_crt_free(&s->ca);
  std::memcpy(&s->ca, parsed, sizeof s->ca);  // the chain's tail nodes move with the head
  s->ca_loaded = true;
  mbedtls_ssl_conf_ca_chain(&s->conf, &s->ca, nullptr);
  return 0;
}

// Where platforms keep their trust store, tried in order: Android keeps one
// file per anchor in a directory (the updatable one of Android 14 first),
// Linux distributions keep a bundle in one of a few places, and often a
// directory of anchors too.
const char* const kSystemTrustStores[] = {
    "/apex/com.android.conscrypt/cacerts",
    "/system/etc/security/cacerts",
    HAL_TLS_DEFAULT_CA_FILE,                             // Debian, Ubuntu, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                  // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, CentOS
    "/etc/ssl/ca-bundle.pem",                            // openSUSE
    "/etc/ssl/cert.pem",                                 // Alpine
    "/etc/ssl/certs",
    nullptr,
};
std::atomic<const char* const*> g_trust_stores{kSystemTrustStores};

// The server certificate is the next message and the negotiated suite needs
// it checked, but the caller gave no anchors: take the deployment's CA file
// (ZR_IOT_CA_FILE), else the first system store that loads. Done here rather
// than up front so that a PSK handshake, which never sees a certificate,
// never parses the store. Tried once; with no anchors a required
// verification fails closed.
void load_fallback_anchors(hal_tls_ssl_t* s) {
  if (s->ca_loaded || s->auth_mode == MBEDTLS_SSL_VERIFY_NONE ||
      s->ssl.state != MBEDTLS_SSL_SERVER_CERTIFICATE)
    return;
  const mbedtls_ssl_ciphersuite_t* suite =
      mbedtls_ssl_ciphersuite_from_id(s->ssl.session_negotiate->ciphersuite);
  if (suite == nullptr || !mbedtls_ssl_ciphersuite_uses_srv_cert(suite)) return;
  s->ca_loaded = true;
  const char* file = std::getenv("ZR_IOT_CA_FILE");
  if (file != nullptr && file[0] != '\0') {
    HAL_TLS_SSL_SetCAFile(s, file);
    return;
  }
  for (const char* const* path = g_trust_stores.load(); *path != nullptr; ++path) {
    if (HAL_TLS_SSL_SetCAFile(s, *path) == 0) return;
  }
}

}  // namespace

extern "C" {

hal_tls_ssl_t* HAL_TLS_SSL_Create(void) {
  auto* s = static_cast<hal_tls_ssl_t*>(HAL_Malloc(sizeof(hal_tls_ssl_t)));
  if (s == nullptr) return nullptr;
  mbedtls_ssl_init(&s->ssl);
  mbedtls_ssl_config_init(&s->conf);
  mbedtls_x509_crt_init(&s->ca);
  mbedtls_ctr_drbg_init(&s->drbg);
  mbedtls_entropy_init(&s->entropy);
  s->ca_loaded = false;
  s->auth_mode = MBEDTLS_SSL_VERIFY_NONE;

  int ret = mbedtls_ctr_drbg_seed(&s->drbg, mbedtls_entropy_func, &s->entropy, nullptr, 0);
  if (ret == 0)
    ret = mbedtls_ssl_config_defaults(&s->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
  if (ret == 0) {
    mbedtls_ssl_conf_authmode(&s->conf, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_rng(&s->conf, mbedtls_ctr_drbg_random, &s->drbg);
    mbedtls_ssl_conf_min_version(&s->conf, MBEDTLS_SSL_MAJOR_VERSION_3,
                                 MBEDTLS_SSL_MINOR_VERSION_3);
    // The SSL context keeps a pointer to conf, so later settings still apply.
    ret = mbedtls_ssl_setup(&s->ssl, &s->conf);
  }
  if (ret != 0) {
    HAL_TLS_SSL_Destroy(s);
    return nullptr;
  }
  return s;
}

void HAL_TLS_SSL_Destroy(hal_tls_ssl_t* s) {
  if (s == nullptr) return;
  mbedtls_ssl_free(&s->ssl);  // zeroises session keys
  mbedtls_ssl_config_free(&s->conf);  // zeroises the pre-shared key
  mbedtls_x509_crt_free(&s->ca);
  mbedtls_ctr_drbg_free(&s->drbg);
  mbedtls_entropy_free(&s->entropy);
  HAL_Free(s);
}

int HAL_TLS_SSL_SetPSK(hal_tls_ssl_t* s, const uint8_t* key, size_t key_length,
                       const char* identity, size_t identity_length) {
  if (s == nullptr || key == nullptr || key_length == 0 || identity == nullptr ||
      identity_length == 0)
    return -1;
  int ret = mbedtls_ssl_conf_psk(&s->conf, key, key_length,
                                 reinterpret_cast<const unsigned char*>(identity), identity_length);
  if (ret != 0) return ret;
  // The list also offers certificate suites; a server choosing one of them
  // is checked like any HTTPS server, so that it cannot stand in for the
  // broker and collect the device's password.
  mbedtls_ssl_conf_ciphersuites(&s->conf, kPskCipherSuites);
  HAL_TLS_SSL_SetAuthMode(s, HAL_TLS_AUTH_REQUIRED);
  return 0;
}

int HAL_TLS_SSL_SetHostname(hal_tls_ssl_t* s, const char* name) {
  if (s == nullptr || name == nullptr) return -1;
  return mbedtls_ssl_set_hostname(&s->ssl, name);
}

int HAL_TLS_SSL_SetCACert(hal_tls_ssl_t* s, const uint8_t* pem, size_t length) {
  if (s == nullptr || pem == nullptr || length == 0) return -1;
  mbedtls_x509_crt parsed;
  mbedtls_x509_crt_init(&parsed);
  int ret;
  if (pem[length - 1] != '\0' && looks_like_pem(pem, length)) {
    // mbedtls recognises PEM only with its terminating NUL; accept text without it.
    std::vector<uint8_t> text(pem, pem + length);
    text.push_back('\0');
    ret = mbedtls_x509_crt_parse(&parsed, text.data(), text.size());
  } else {
    ret = mbedtls_x509_crt_parse(&parsed, pem, length);
  }
  return install_chain(s, &parsed, ret);
}

int HAL_TLS_SSL_SetCAFile(hal_tls_ssl_t* s, const char* path) {
  if (s == nullptr || path == nullptr || path[0] == '\0') return -1;
  mbedtls_x509_crt parsed;
  mbedtls_x509_crt_init(&parsed);
  // A directory holds one anchor per file; files that do not parse are
  // skipped like unsupported certificates in a bundle.
  int ret = HAL_DirExists(path) ? mbedtls_x509_crt_parse_path(&parsed, path)
                                : mbedtls_x509_crt_parse_file(&parsed, path);
  return install_chain(s, &parsed, ret);
}

int HAL_TLS_SSL_SetAuthMode(hal_tls_ssl_t* s, int mode) {
  if (s == nullptr || mode < HAL_TLS_AUTH_NONE || mode > HAL_TLS_AUTH_REQUIRED) return -1;
  s->auth_mode = mode;
  mbedtls_ssl_conf_authmode(&s->conf, mode);
  return 0;
}

int HAL_TLS_SSL_SetBIO(hal_tls_ssl_t* s, void* io_context, hal_tls_send_fn send,
                       hal_tls_recv_fn receive) {
  if (s == nullptr || send == nullptr || receive == nullptr) return -1;
  mbedtls_ssl_set_bio(&s->ssl, io_context, send, receive, nullptr);
  return 0;
}

int HAL_TLS_SSL_Handshake(hal_tls_ssl_t* s) {
  if (s == nullptr) return -1;
  // Step by step, as the library's own loop does, to load the fallback
  // anchors just before the server certificate is read.
  int ret = 0;
  while (ret == 0 && s->ssl.state != MBEDTLS_SSL_HANDSHAKE_OVER) {
    load_fallback_anchors(s);
    ret = mbedtls_ssl_handshake_step(&s->ssl);
  }
  return ret;
}

int HAL_TLS_SSL_Read(hal_tls_ssl_t* s, void* buf, size_t size) {
  if (s == nullptr || buf == nullptr) return -1;
  return mbedtls_ssl_read(&s->ssl, static_cast<unsigned char*>(buf), size);
}

int HAL_TLS_SSL_Write(hal_tls_ssl_t* s, const void* data, size_t length) {
  if (s == nullptr || (data == nullptr && length != 0)) return -1;
  return mbedtls_ssl_write(&s->ssl, static_cast<const unsigned char*>(data), length);
}

int HAL_TLS_SSL_CloseNotify(hal_tls_ssl_t* s) {
  if (s == nullptr) return -1;
  return mbedtls_ssl_close_notify(&s->ssl);
}

size_t HAL_TLS_SSL_GetBytesAvail(const hal_tls_ssl_t* s) {
  return s == nullptr ? 0 : mbedtls_ssl_get_bytes_avail(&s->ssl);
}

uint32_t HAL_TLS_SSL_GetVerifyResult(const hal_tls_ssl_t* s) {
  return s == nullptr ? 0xFFFFFFFFu : mbedtls_ssl_get_verify_result(&s->ssl);
}

}  // extern "C"

void hal_tls_test_set_trust_stores(const char* const* paths) {
  g_trust_stores.store(paths != nullptr ? paths : kSystemTrustStores);
}
