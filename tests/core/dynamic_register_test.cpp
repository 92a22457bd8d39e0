/*
 * Dynamic registration: the pure signing and decryption steps against
 * independent computations (Python's hmac/hashlib, the openssl tool), and
 * whole registrations through the SDK entry against the cloud simulator's
 * registration gateway over HTTPS, ending with an MQTT login to a real
 * mosquitto broker with the device secret handed out.
 */
#include "core/dynamic_register.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cloudsim_fixture.h"
#include "common/mosquitto_fixture.h"
#include "common/run_on_loop.h"
#include "core/zr_iot.h"
#include "nb_message_loop.h"
#include "zr_hal.h"
#include "zr_iot_login.h"

namespace {

using namespace std::chrono_literals;

/* Output of a shell command (its stdout), or "" when it fails. */
std::string shell(const std::string& cmd) {
  // Runs the command through popen and collects everything it writes to stdout, in reads of up to
  // 4096 bytes.
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  // pclose gives the command's exit status, and any nonzero status throws the output away. A
  // failed command therefore looks the same as one that printed nothing, so callers check for
  // empty or unparsable text.
  return pclose(f) == 0 ? out : std::string();
}

/* Single-quotes text for the shell. */
std::string quote(const std::string& s) {
  // Wraps the text in single quotes, inside which the shell expands nothing.
  std::string out = "'";
  // A single quote cannot appear inside single quotes, so each one becomes '\'': close the quote,
  // add an escaped quote, reopen. Example: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes two lowercase hex digits per byte, the form openssl's -K and -iv options take; b holds
// the two digits plus the terminator.
std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02x", p[i]);
    out += b;
  }
  return out;
}

/* ---- signing ---- */

struct SignCase {
  // host goes into the signing source and secret is the HMAC key; product_id and device_name reach
  // only the body.
  std::string host, product_id, device_name, secret;
  uint64_t timestamp, nonce;
};

TEST(DynamicRegisterSign, MatchesPythonHmac) {
  // The second case uses the largest signed 64-bit nonce and a long secret. The third puts a quote
  // and a backslash in the product id and UTF-8 in the device name, which covers JSON escaping in
  // the body; its timestamp is past the signed 32-bit range.
  const SignCase cases[] = {
      {"register-cn.iot.example.com", "PTEST01", "cam01", "0123456789abcdef", 1700000000, 1},
      {"127.0.0.1:8443", "P", "d", "product-secret-0123456789-product-secret-0123456789-0123456789ab", 0,
       0x7FFFFFFFFFFFFFFFull},
      {"h", "AB\"C\\", "name with \xc3\xa9 and /", "sixteen-chars-ok", 4102444800ull, 9223372036854775807ull},
  };
  /* Python builds the same body bytes we send and signs them on its own. */
  std::string script =
      "import sys,json,hmac,hashlib,base64\n"
      "out=[]\n"
      "for c in json.loads(sys.argv[1]):\n"
      "  body=sys.argv[2+len(out)].encode()\n"
      "  src='\\n'.join(['POST',c['host'],'/device/register','','HmacSha256',str(c['ts']),str(c['nonce']),"
      "hashlib.sha256(body).hexdigest()])\n"
      "  sig=base64.b64encode(hmac.new(c['secret'].encode(),src.encode(),hashlib.sha256).digest()).decode()\n"
      "  out.append([src,sig])\n"
      "print(json.dumps(out))\n";
  // json becomes the list of case parameters passed as argv[1]. bodies carries each body as its
  // own quoted argument, in case order, because the script reads the body of case i from
  // argv[2+i].
  std::string json = "[", bodies;
  for (const auto& c : cases) {
    std::string body;
    // The parse below checks that both fields come back as given, including the quote and
    // backslash of the third case.
    ASSERT_EQ(dynamic_register_build_body(c.product_id.c_str(), c.device_name.c_str(), &body), 0);
    /* The body is exactly the unformatted object, field order kept. */
    cJSON* parsed = cJSON_Parse(body.c_str());
    ASSERT_NE(parsed, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(parsed, "ProductId")->valuestring, c.product_id.c_str());
    EXPECT_STREQ(cJSON_GetObjectItem(parsed, "DeviceName")->valuestring, c.device_name.c_str());
    cJSON_Delete(parsed);
    // json starts as "[", so a comma goes only before the second and later objects. Host and
    // secret are spliced in without escaping; none of these cases has a quote or backslash in
    // them.
    if (json.size() > 1) json += ",";
    json += "{\"host\":\"" + c.host + "\",\"secret\":\"" + c.secret + "\",\"ts\":" + std::to_string(c.timestamp) +
            ",\"nonce\":" + std::to_string(c.nonce) + "}";
    bodies += " " + quote(body);
  }
  json += "]";
  // If python3 is missing or the script fails, shell returns "" and cJSON_Parse fails. The array
  // assertion below then stops the test and prints whatever was received.
  std::string out = shell("/usr/bin/python3 -c " + quote(script) + " " + quote(json) + bodies);
  cJSON* expected = cJSON_Parse(out.c_str());
  ASSERT_TRUE(cJSON_IsArray(expected)) << out;
  ASSERT_EQ(cJSON_GetArraySize(expected), 3);
  for (int i = 0; i < 3; ++i) {
    const SignCase& c = cases[i];
    std::string body, source, signature;
    // The body is built again from the same inputs, so the comparison holds only if it equals the
    // bytes handed to Python.
    ASSERT_EQ(dynamic_register_build_body(c.product_id.c_str(), c.device_name.c_str(), &body), 0);
    ASSERT_EQ(dynamic_register_sign_source(c.host.c_str(), body, c.timestamp, c.nonce, &source), 0);
    ASSERT_EQ(dynamic_register_signature(source, c.secret.c_str(), &signature), 0);
    cJSON* pair = cJSON_GetArrayItem(expected, i);
    EXPECT_EQ(source, cJSON_GetArrayItem(pair, 0)->valuestring) << "case " << i;
    EXPECT_EQ(signature, cJSON_GetArrayItem(pair, 1)->valuestring) << "case " << i;
    // HMAC-SHA256 gives 32 bytes, and Base64 of 32 bytes is 11 groups of 4 characters, the last
    // ending in one '=': 44 characters.
    EXPECT_EQ(signature.size(), 44u);
  }
  cJSON_Delete(expected);
}

TEST(DynamicRegisterSign, SourceLongerThan511BytesIsRefused) {
  /* Fixed parts: 4+1+16+1+1+10+1 = 34, two numbers and newlines, 64 hash. */
  std::string body = "{}", source;
  std::string fixed_len_probe;
  // With an empty host and a one-digit timestamp and nonce, the probe measures every byte that
  // does not depend on the host. In the layout the Python check rebuilds, that is 4+16+10+1+1+64
  // bytes plus 7 newlines, or 103 bytes, giving room = 408.
  ASSERT_EQ(dynamic_register_sign_source("", body, 1, 2, &fixed_len_probe), 0);
  size_t room = 511 - fixed_len_probe.size();
  EXPECT_EQ(dynamic_register_sign_source(std::string(room, 'h').c_str(), body, 1, 2, &source), 0);
  // A host of exactly room bytes reaches the 511-byte limit and is still accepted; one byte more
  // gives -3.
  EXPECT_EQ(source.size(), 511u);
  EXPECT_EQ(dynamic_register_sign_source(std::string(room + 1, 'h').c_str(), body, 1, 2, &source), -3);
}

/* ---- decryption ---- */

const char* const kSecret = "Kq7#product-secret-0123456789";
// The 16-byte CBC IV shared by every encryption and decryption in these tests.
const uint8_t kIv[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                         0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

/* Base64 of openssl's AES-128-CBC encryption of plain under kSecret/kIv;
 * with pad false the plain text must already be whole blocks. */
std::string openssl_encrypt(const std::string& plain, bool pad = true) {
  // The plain text goes through a file in a temporary directory rather than the command line, so
  // NUL and other bytes reach openssl unchanged.
  zr_test::TempDir dir;
  std::string in = dir.file("plain");
  std::ofstream(in, std::ios::binary) << plain;
  // Only the first 16 bytes of kSecret become the AES-128 key, and the round trips below pass only
  // if decryption derives the same key. With -nopad, the caller's own final bytes stand in place
  // of padding.
  std::string cmd = "openssl enc -aes-128-cbc -K " + hex(reinterpret_cast<const uint8_t*>(kSecret), 16) +
                    " -iv " + hex(kIv, 16) + (pad ? "" : " -nopad") + " -in " + quote(in) + " | base64 -w0";
  return shell(cmd);
}

TEST(DynamicRegisterDecrypt, RoundTripsOpensslPkcs7) {
  /* Lengths around the block size: padding of 1, 16 (a whole block) and 2. */
  for (const std::string& plain : {std::string(15, 'a'), std::string(16, 'b'),
                                  std::string("{\"encryptionType\":2,\"psk\":\"c2VjcmV0\"}"), std::string()}) {
    // PKCS#7 always adds 1 to 16 bytes. The 15 bytes get 1, the 16 bytes get a whole block of 16,
    // the 37-byte JSON text gets 11, and the empty text becomes one block of 16 padding bytes.
    std::string payload = openssl_encrypt(plain);
    ASSERT_FALSE(payload.empty());
    // Starting from "stale" shows that decryption replaces the output, which matters most for the
    // empty text.
    std::string out = "stale";
    ASSERT_EQ(dynamic_register_decrypt(payload.c_str(), kSecret, kIv, &out), 0) << plain.size();
    EXPECT_EQ(out, plain);
  }
}

TEST(DynamicRegisterDecrypt, RefusesBadEncoding) {
  std::string block(16, 'x');
  struct Case {
    const char* name;
    std::string payload;
    int code;
  } cases[] = {
      {"not base64", "@@@@", -22},
      {"empty", "", -22},
      {"20 bytes", "AAECAwQFBgcICQoLDA0ODxAREhM=", -22},
  };
  // All three cases give -22 and leave out empty: invalid characters, nothing to decode, and 20
  // decoded bytes. The 20 comes from 28 characters with one '=': 7×3−1. It is not a multiple of
  // the 16-byte block.
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(dynamic_register_decrypt(c.payload.c_str(), kSecret, kIv, &out), c.code) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

// Each text is whole blocks encrypted with -nopad, and none ends in valid PKCS#7. 0x20 and 0x11
// exceed 16, 0x00 is below 1, and a final 0x03 is preceded by 0x02 rather than two more 0x03.
// Decryption keeps every byte instead of failing.
TEST(DynamicRegisterDecrypt, KeepsEveryByteWhenThePaddingIsNotPkcs7) {
  for (const std::string& plain : {std::string(15, 'p') + " ", std::string(15, 'p') + std::string(1, '\0'),
                                   std::string(31, 'p') + "\x11", std::string(13, 'p') + "\x02\x03\x03"}) {
    std::string out;
    EXPECT_EQ(dynamic_register_decrypt(openssl_encrypt(plain, false).c_str(), kSecret, kIv, &out), 0);
    EXPECT_EQ(out, plain);
  }
  /* A padding of 16 over a one-block payload leaves the empty text. */
  std::string out = "stale";
  // Sixteen bytes of 0x10 form a valid full padding block, so stripping it leaves nothing.
  EXPECT_EQ(dynamic_register_decrypt(openssl_encrypt(std::string(16, '\x10'), false).c_str(), kSecret, kIv, &out), 0);
  EXPECT_EQ(out, "");
}

// The plain text must be a JSON object, with encryptionType the number 2 and psk a non-empty
// string of at most 255 characters, keys in any order. Anything else gives -22.
TEST(DynamicRegisterParsePlain, Table) {
  struct Case {
    std::string plain;
    int code;
    std::string secret;
  } cases[] = {
      {"{\"encryptionType\":2,\"psk\":\"c2VjcmV0\"}", 0, "c2VjcmV0"},
      {"{\"psk\":\"" + std::string(255, 'k') + "\",\"encryptionType\":2}", 0, std::string(255, 'k')},
      {"{\"encryptionType\":2,\"psk\":\"" + std::string(256, 'k') + "\"}", -22, ""},
      {"{\"encryptionType\":1,\"psk\":\"c2VjcmV0\"}", -22, ""},
      {"{\"encryptionType\":\"2\",\"psk\":\"c2VjcmV0\"}", -22, ""},
      {"{\"encryptionType\":2,\"psk\":\"\"}", -22, ""},
      {"{\"encryptionType\":2}", -22, ""},
      {"{\"encryptionType\":2,\"psk\":5}", -22, ""},
      {"[2]", -22, ""},
      {"not json", -22, ""},
  };
  for (const auto& c : cases) {
    // secret starts empty, so the failing rows show that nothing was written to it.
    std::string secret;
    EXPECT_EQ(dynamic_register_parse_plain(c.plain, &secret), c.code) << c.plain;
    EXPECT_EQ(secret, c.secret) << c.plain;
  }
}

TEST(DynamicRegisterDecrypt, FailedAllocationsFailCleanlyThenDecryptAndParse) {
  // Fails the i-th HAL allocation for every i until decryption and parsing
  // both succeed; cJSON is routed through the HAL heap for the sweep so the
  // parse is covered too. A failure is an error code with the output left
  // alone; leaks show in the sanitizer build.
  const std::string payload = openssl_encrypt("{\"encryptionType\":2,\"psk\":\"c2VjcmV0\"}");
  ASSERT_FALSE(payload.empty());
  // Routing cJSON through the HAL heap lets the failure countdown reach the allocations made while
  // parsing.
  cJSON_Hooks hooks{HAL_Malloc, HAL_Free};
  cJSON_InitHooks(&hooks);
  // Each round lets one more allocation succeed than the round before, so every allocation point
  // in decrypt and parse fails once before a clean run ends the loop. The bound of 100 stops the
  // test if success never comes.
  for (int64_t i = 0;; ++i) {
    ASSERT_LT(i, 100);
    std::string plain = "stale";
    std::string secret = "stale";
    HAL_TestFailAllocAfter(i);
    const int decrypted = dynamic_register_decrypt(payload.c_str(), kSecret, kIv, &plain);
    // Parsing runs only after a successful decrypt; -1 marks that it was skipped.
    const int parsed = decrypted == 0 ? dynamic_register_parse_plain(plain, &secret) : -1;
    // Argument -1 turns the failing off right after the calls, so the checks and the next round
    // run with a working heap.
    HAL_TestFailAllocAfter(-1);
    if (decrypted != 0) {
      // No memory for the decoded payload is indistinguishable from bad Base64.
      EXPECT_TRUE(decrypted == -2 || decrypted == -22) << decrypted << " at " << i;
      EXPECT_EQ("stale", plain) << i;
    } else if (parsed != 0) {
      EXPECT_EQ(-22, parsed) << i;
      EXPECT_EQ("stale", secret) << i;
    } else {
      // Success ends the sweep.
      EXPECT_EQ("c2VjcmV0", secret);
      break;
    }
  }
  // A null hooks pointer restores cJSON's default malloc and free for later tests.
  cJSON_InitHooks(nullptr);
}

/* ---- whole registrations against the simulator ---- */

struct Result {
  // message holds "(null)" when the callback got a null pointer. data is the callback's data
  // copied as text, and has_data tells a null data pointer apart from an empty one.
  int code;
  std::string message;
  bool has_data;
  std::string data;
};

struct Recorder {
  // SDK callbacks and the test thread share this object; mu guards all three vectors.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Result> results;
  std::vector<std::pair<int, std::string>> logins;
  std::vector<std::string> lines;

  template <class Pred>
  bool wait(Pred pred) {
    // The predicate runs with mu held, so callers may read the vectors directly inside it. Returns
    // false if it still fails after 20 s.
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 20s, pred);
  }
  std::string all_lines() {
    std::lock_guard<std::mutex> g(mu);
    std::string out;
    for (auto& s : lines) out += s + "\n";
    return out;
  }
} g_rec;

// The result and login callbacks notify cv; log lines do not, since nothing waits on them.
void on_result(int code, const char* message, void* data) {
  std::lock_guard<std::mutex> g(g_rec.mu);
  g_rec.results.push_back({code, message ? message : "(null)", data != nullptr,
                           data ? static_cast<const char*>(data) : ""});
  g_rec.cv.notify_all();
}

void on_login(int code, const char* message) {
  std::lock_guard<std::mutex> g(g_rec.mu);
  g_rec.logins.emplace_back(code, message ? message : "(null)");
  g_rec.cv.notify_all();
}

void on_log(int, const char* line) {
  std::lock_guard<std::mutex> g(g_rec.mu);
  g_rec.lines.emplace_back(line);
}

const char* const kProductId = "PTEST01";
const char* const kDeviceName = "cam01";
const char* const kProductSecret = "product-secret-0123456789";
// 32 hex digits, 16 bytes: the IV given to the simulator and, through ZR_IOT_DYNREG_IV, to the
// SDK.
const char* const kIvHex = "00112233445566778899aabbccddeeff";

class DynamicRegisterGateway : public zr_test::CloudsimSuite {
 protected:
  static void SetUpTestSuite() {
    CloudsimSuite::SetUpTestSuite();
    setenv("ZR_IOT_CA_FILE", ca_->ca_file().c_str(), 1);
    setenv("ZR_IOT_DYNREG_HOST", ("127.0.0.1:" + std::to_string(sim_->https_port())).c_str(), 1);
    setenv("ZR_IOT_DYNREG_IV", kIvHex, 1);
    setenv("ZR_IOT_LOG_URL", "http://127.0.0.1:9/collect", 1);
  }
  void SetUp() override {
    CloudsimSuite::SetUp();
    if (HasFatalFailure()) return;
    // Clears the simulator's registration state, then sets the IV and the product secret that
    // signatures are checked against.
    ASSERT_EQ(sim_->control("POST", "/_test/register/reset"), 200);
    configure(std::string("{\"iv\":\"") + kIvHex + "\",\"products\":{\"" + kProductId + "\":\"" + kProductSecret +
              "\"}}");
    {
      // The clear takes the lock because the callbacks write these vectors under it.
      std::lock_guard<std::mutex> g(g_rec.mu);
      g_rec.results.clear();
      g_rec.logins.clear();
      g_rec.lines.clear();
    }
    zr_iot_init_params_t p{};
    p.log_level = 4;
    p.log_callback = on_log;
    // Log level 4 with on_log sends SDK log lines to the recorder, where the tests look for
    // secrets.
    ASSERT_EQ(zr_iot_init(&p), 0);
  }
  void TearDown() override {
    // Releasing first lets a held registration finish, because deinit answers
    // ZR_IOT_ERR_DYNREG_BUSY until then. Deinit is retried up to 400 times, 50 ms apart, 20 s in
    // all. Tests that already ran deinit skip this because the loop is gone.
    sim_->control("POST", "/_test/register/release");
    if (zr_iot_core_get_message_loop()) {
      /* A registration still in flight ends first (bounded poll: the held
       * request has just been released). */
      int rc = ZR_IOT_ERR_DYNREG_BUSY;
      for (int i = 0; i < 400 && rc == ZR_IOT_ERR_DYNREG_BUSY; ++i) {
        rc = zr_iot_deinit();
        if (rc == ZR_IOT_ERR_DYNREG_BUSY) std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(zr_iot_core_get_message_loop(), nullptr);
    }
  }

  static void configure(const std::string& json) { ASSERT_EQ(sim_->control("POST", "/_test/register/config", json), 200); }

  /* Registers and waits for the one result. */
  static Result register_device(const char* secret = kProductSecret) {
    zr_iot_device_info_t info{kProductId, kDeviceName, secret};
    EXPECT_EQ(zr_iot_dynamic_register(&info, on_result), 0);
    EXPECT_TRUE(g_rec.wait([] { return !g_rec.results.empty(); }));
    std::lock_guard<std::mutex> g(g_rec.mu);
    return g_rec.results.empty() ? Result{1, "no result", false, ""} : g_rec.results.front();
  }

  // The caller owns the returned object and must cJSON_Delete it; it is null when the body is not
  // JSON.
  static cJSON* state() {
    std::string body;
    EXPECT_EQ(sim_->control("GET", "/_test/register", "", &body), 200);
    return cJSON_Parse(body.c_str());
  }
};

TEST_F(DynamicRegisterGateway, RegisteredDeviceLogsInWithTheSecret) {
  /* A 16-byte device key, in the Base64 form the cloud hands out. */
  const std::string device_secret = "ZHrzHXLzXv8kARdtQSHgOE==";
  configure("{\"device_secret\":\"" + device_secret + "\"}");
  Result r = register_device();
  ASSERT_EQ(r.code, 0) << r.message << "\n" << g_rec.all_lines();
  // On success the callback passes a null message and the device secret as data.
  EXPECT_EQ(r.message, "(null)");
  ASSERT_TRUE(r.has_data);
  EXPECT_EQ(r.data, device_secret);

  /* What the gateway saw: one request, every check passed, the headers. */
  cJSON* s = state();
  ASSERT_NE(s, nullptr);
  cJSON* requests = cJSON_GetObjectItem(s, "requests");
  ASSERT_EQ(cJSON_GetArraySize(requests), 1);
  cJSON* req = cJSON_GetArrayItem(requests, 0);
  EXPECT_STREQ(cJSON_GetObjectItem(req, "verdict")->valuestring, "ok");
  EXPECT_STREQ(cJSON_GetObjectItem(req, "body")->valuestring, "{\"ProductId\":\"PTEST01\",\"DeviceName\":\"cam01\"}");
  cJSON* headers = cJSON_GetObjectItem(req, "headers");
  EXPECT_STREQ(cJSON_GetObjectItem(headers, "Content-Type")->valuestring, "application/json");
  const std::string signature = cJSON_GetObjectItem(headers, "X-ZR-Signature")->valuestring;
  unsigned long long nonce = std::strtoull(cJSON_GetObjectItem(headers, "X-ZR-Nonce")->valuestring, nullptr, 10);
  // The nonce stays below 2^63, inside the signed 64-bit range.
  EXPECT_LT(nonce, 1ull << 63);
  cJSON_Delete(s);

  /* No secret reached a log line. */
  std::string lines = g_rec.all_lines();
  EXPECT_NE(lines.find("dynamic register request sent"), std::string::npos) << lines;
  // The signature must not be logged either, nor the product or device secret.
  for (const std::string& secret : {std::string(kProductSecret), signature, device_secret}) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
  }

  /* The cloud now knows the device with that secret: the broker accepts it. */
  zr_test::MosquittoBroker::Options options;
  // The broker knows only this device with this secret, so a successful login shows that the
  // handed-out secret is the one configured on the gateway.
  options.devices = {zr_test::MqttTestDevice{kProductId, kDeviceName, device_secret}};
  zr_test::MosquittoBroker broker(options);
  std::string error;
  ASSERT_TRUE(broker.start(&error)) << error;
  setenv("ZR_IOT_MQTT_HOST", "127.0.0.1", 1);
  setenv("ZR_IOT_MQTT_PORT", std::to_string(broker.psk_port()).c_str(), 1);
  zr_iot_device_info_t login{kProductId, kDeviceName, r.data.c_str()};
  ASSERT_EQ(zr_iot_login(&login, on_login), 0);
  ASSERT_TRUE(g_rec.wait([] { return !g_rec.logins.empty(); }));
  EXPECT_EQ(g_rec.logins.front().first, 0) << g_rec.logins.front().second << "\n" << g_rec.all_lines();
  // The explicit logout and deinit leave TearDown nothing to do, because the loop is then gone.
  EXPECT_EQ(zr_iot_logout(), 0);
  EXPECT_EQ(zr_iot_deinit(), 0);
}

/* Configuration that makes the gateway answer 200 with exactly this body. */
std::string body_config(const std::string& body) {
  // cJSON escapes quotes in body, so any text, JSON or not, fits into the config object. The
  // printed text is released with cJSON_free to match its allocator.
  cJSON* obj = cJSON_CreateObject();
  cJSON_AddStringToObject(obj, "body", body.c_str());
  char* text = cJSON_PrintUnformatted(obj);
  std::string out = text;
  cJSON_free(text);
  cJSON_Delete(obj);
  return out;
}

TEST_F(DynamicRegisterGateway, SpacePaddedPayloadStillYieldsTheSecret) {
  // Registration must still succeed with bad_padding set, so any trailing bytes that decryption
  // keeps must still let the plain text parse.
  configure("{\"bad_padding\":true,\"device_secret\":\"ZHrzHXLzXv8kARdtQSHgOE==\"}");
  Result r = register_device();
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.data, "ZHrzHXLzXv8kARdtQSHgOE==");
}

// -21 marks refusals from the server or the HTTP layer; -22 marks a response that cannot be read,
// decrypted or parsed. With a wrong IV, CBC garbles only the first block and non-PKCS#7 padding is
// kept, so decryption succeeds and the parse fails. The large body is 8200 x plus its wrapper,
// past 8192 bytes.
TEST_F(DynamicRegisterGateway, FailuresReportTheirCodeAndMessage) {
  struct Case {
    const char* name;
    std::string config;
    const char* secret;
    int code;
    const char* message;
  } cases[] = {
      {"wrong product secret", "{}", "wrong-secret-0123456789", -21, "signature mismatch"},
      {"server error at top level",
       "{\"error\":{\"code\":\"InternalError\",\"message\":\"try later\",\"top_level\":true}}", kProductSecret, -21,
       "try later"},
      {"404", "{\"status\":404}", kProductSecret, -21, "http status not 2xx"},
      {"payload of 20 bytes", "{\"payload_length\":20}", kProductSecret, -22, "decrypt failed"},
      {"payload not base64", "{\"payload\":\"***\"}", kProductSecret, -22, "decrypt failed"},
      {"encryptionType 1", "{\"encryption_type\":1}", kProductSecret, -22, "parse plain failed"},
      {"other IV", "{\"iv\":\"ffeeddccbbaa99887766554433221100\"}", kProductSecret, -22, "parse plain failed"},
      {"error inside Response", body_config("{\"Response\":{\"Error\":{\"Error\":\"E1\",\"Message\":\"no\"}}}"),
       kProductSecret, -21, "no"},
      {"error without message", body_config("{\"Error\":{\"Code\":7}}"), kProductSecret, -21, "server rejected"},
      {"empty body", body_config(""), kProductSecret, -22, "empty response"},
      {"body over 8192 bytes", body_config("{\"x\":\"" + std::string(8200, 'x') + "\"}"), kProductSecret, -22,
       "response too large"},
      {"not json", body_config("<html>"), kProductSecret, -22, "invalid json"},
      {"no Response", body_config("{\"Payload\":\"AAAA\"}"), kProductSecret, -22, "missing Response"},
      {"Payload not text", body_config("{\"Response\":{\"Payload\":5}}"), kProductSecret, -22,
       "missing Payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends with deinit, so the next case runs SetUp again, which resets the simulator
    // and the recorder and restarts the SDK.
    if (!zr_iot_core_get_message_loop()) SetUp();
    configure(c.config);
    Result r = register_device(c.secret);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_FALSE(r.has_data);
    std::string lines = g_rec.all_lines();
    // The secret used, right or wrong, must never appear in a log line.
    EXPECT_EQ(lines.find(c.secret), std::string::npos);
    /* The flag is clear again: deinit goes through. */
    EXPECT_EQ(zr_iot_deinit(), 0);
  }
}

TEST_F(DynamicRegisterGateway, RefusedUpFrontWithoutNetwork) {
  // Fifteen characters are one short of the sixteen the signing cases use. A 64-character product
  // id and an empty device name are refused too.
  zr_iot_device_info_t short_secret{kProductId, kDeviceName, "fifteen-chars!!"};
  EXPECT_EQ(zr_iot_dynamic_register(&short_secret, on_result), ZR_IOT_ERR_INVALID);
  std::string long_id(64, 'p');
  zr_iot_device_info_t long_product{long_id.c_str(), kDeviceName, kProductSecret};
  EXPECT_EQ(zr_iot_dynamic_register(&long_product, on_result), ZR_IOT_ERR_INVALID);
  zr_iot_device_info_t empty_name{kProductId, "", kProductSecret};
  EXPECT_EQ(zr_iot_dynamic_register(&empty_name, on_result), ZR_IOT_ERR_INVALID);
  // The simulator saw no request, so all three calls were refused before any network use.
  cJSON* s = state();
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(s, "requests")), 0);
  cJSON_Delete(s);
  EXPECT_EQ(zr_iot_deinit(), 0);
  zr_iot_device_info_t ok{kProductId, kDeviceName, kProductSecret};
  // After deinit, registering answers ZR_IOT_ERR_NOT_INIT, and TearDown skips its deinit because
  // the loop is gone.
  EXPECT_EQ(zr_iot_dynamic_register(&ok, on_result), ZR_IOT_ERR_NOT_INIT);
}

TEST_F(DynamicRegisterGateway, OneRegistrationInFlight) {
  // hold keeps the gateway from answering until release, so the first registration stays in
  // flight.
  configure("{\"hold\":true}");
  zr_iot_device_info_t info{kProductId, kDeviceName, kProductSecret};
  ASSERT_EQ(zr_iot_dynamic_register(&info, on_result), 0);
  // Only one registration may be in flight, and deinit is refused while one is.
  EXPECT_EQ(zr_iot_dynamic_register(&info, on_result), ZR_IOT_ERR_DYNREG_BUSY);
  EXPECT_EQ(zr_iot_deinit(), ZR_IOT_ERR_DYNREG_BUSY);
  ASSERT_EQ(sim_->control("POST", "/_test/register/release"), 200);
  ASSERT_TRUE(g_rec.wait([] { return !g_rec.results.empty(); }));
  EXPECT_EQ(g_rec.results.front().code, 0) << g_rec.results.front().message;
  /* Once done, the next registration is accepted and deinit goes through. */
  ASSERT_EQ(zr_iot_dynamic_register(&info, on_result), 0);
  ASSERT_TRUE(g_rec.wait([] { return g_rec.results.size() == 2; }));
  EXPECT_EQ(g_rec.results.back().code, 0);
  EXPECT_EQ(zr_iot_deinit(), 0);
  std::lock_guard<std::mutex> g(g_rec.mu);
  // Exactly two results means neither registration was answered twice.
  EXPECT_EQ(g_rec.results.size(), 2u);
}

/* Runs fn on the "iot" loop and waits (bounded) until it has run. */
void run_on_loop(std::function<void()> fn) {
  // Runs on the SDK's own loop, so the dynamic_register calls run on that loop's thread.
  zr_test::run_on_loop_and_wait(zr_iot_core_get_message_loop(), std::move(fn));
}

TEST_F(DynamicRegisterGateway, ModuleDeinitEndsTheRequestOnce) {
  configure("{\"hold\":true}");
  int rc = 1, busy = 1;
  run_on_loop([&] {
    // The second call, in the same loop task, finds the first still in flight; module deinit then
    // ends the held request.
    rc = dynamic_register_request(kProductId, kDeviceName, kProductSecret, on_result);
    busy = dynamic_register_request(kProductId, kDeviceName, kProductSecret, on_result);
    dynamic_register_deinit();
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(busy, DYNREG_ERR_BUSY);
  ASSERT_TRUE(g_rec.wait([] { return !g_rec.results.empty(); }));
  // Ended by deinit, the request answers -4 with this message.
  EXPECT_EQ(g_rec.results.front().code, -4);
  EXPECT_EQ(g_rec.results.front().message, "dynamic register deinit");

  /* A new request after deinit runs normally, unaffected by the old one. */
  ASSERT_EQ(sim_->control("POST", "/_test/register/release"), 200);
  run_on_loop([&] { rc = dynamic_register_request(kProductId, kDeviceName, kProductSecret, on_result); });
  EXPECT_EQ(rc, 0);
  ASSERT_TRUE(g_rec.wait([] { return g_rec.results.size() == 2; }));
  EXPECT_EQ(g_rec.results.back().code, 0) << g_rec.results.back().message;
  EXPECT_EQ(zr_iot_deinit(), 0);
  std::lock_guard<std::mutex> g(g_rec.mu);
  // Two results in all: the request ended by deinit got no second answer when the gateway let it
  // go.
  EXPECT_EQ(g_rec.results.size(), 2u);
}

}  // namespace
