// Credentials are checked against an independent HMAC computed by the
// openssl command-line tool, and against the formats the broker expects.
#include "core/mqtt_credential.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstring>
#include <regex>
#include <string>

#include "core/iot_config.h"
#include "zr_hal.h"

namespace {

const char kSecret[] = "enItdGVzdC1zZWNyZXQtMQ==";  // "zr-test-secret-1"
const char kKey[] = "zr-test-secret-1";

std::string run(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

std::string hex(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Upper-case hex HMAC-SHA256 of text under key, from `openssl dgst`.
std::string openssl_hmac(const std::string& key, const std::string& text) {
  std::string out = run("printf '%s' '" + text + "' | openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(key) +
                        " -r");
  out = out.substr(0, out.find(' '));
  for (auto& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

TEST(MqttCredential, BuildsIdentityUserNamePasswordAndPsk) {
  mqtt_connect_params p;
  ASSERT_EQ(0, mqtt_build_connect_params("P1", "dev", kSecret, "broker.local", 8883, &p));
  EXPECT_STREQ("broker.local", p.host);
  EXPECT_EQ(8883, p.port);
  EXPECT_STREQ("P1dev", p.client_id);
  const std::string appid = iot_config_get_mqtt_sdk_appid();
  EXPECT_TRUE(std::regex_match(p.user_name, std::regex("P1dev;" + appid + ";[a-zA-Z0-9]{6};4294967295")))
      << p.user_name;
  EXPECT_TRUE(std::regex_match(p.password, std::regex("[0-9A-F]{64};hmacsha256"))) << p.password;
  const std::string expected = openssl_hmac(kKey, p.user_name);
  ASSERT_EQ(64u, expected.size()) << "openssl gave no digest";
  EXPECT_EQ(expected + ";hmacsha256", p.password);
  EXPECT_EQ(std::string(kKey), std::string(reinterpret_cast<const char*>(p.psk), p.psk_length));

  // Every attempt presents a fresh user name and a password that matches it.
  mqtt_connect_params q;
  ASSERT_EQ(0, mqtt_build_connect_params("P1", "dev", kSecret, "broker.local", 8883, &q));
  EXPECT_STRNE(p.user_name, q.user_name);
  EXPECT_EQ(openssl_hmac(kKey, q.user_name) + ";hmacsha256", q.password);
}

TEST(MqttCredential, EmptyHostTakesConfiguredBroker) {
  mqtt_connect_params p;
  ASSERT_EQ(0, mqtt_build_connect_params("P1", "dev", kSecret, "", 1883, &p));
  EXPECT_STREQ(iot_config_get_mqtt_host(), p.host);
  ASSERT_EQ(0, mqtt_build_connect_params("P1", "dev", kSecret, nullptr, 1883, &p));
  EXPECT_STREQ(iot_config_get_mqtt_host(), p.host);
}

TEST(MqttCredential, KeyLengthLimits) {
  // 256 key bytes are the most a PSK field holds; 257 are refused. (The TLS
  // layer itself takes at most 32 key bytes; that limit is checked there.)
  std::string key256(256, 'Z');
  std::string key257(257, 'Z');
  auto b64 = [](const std::string& printable) { return run("printf '%s' '" + printable + "' | base64 -w0"); };
  mqtt_connect_params p;
  ASSERT_EQ(0, mqtt_build_connect_params("P1", "dev", b64(key256).c_str(), "h", 1, &p));
  EXPECT_EQ(256u, p.psk_length);
  EXPECT_EQ(openssl_hmac(key256, p.user_name) + ";hmacsha256", p.password);
  EXPECT_EQ(-104, mqtt_build_connect_params("P1", "dev", b64(key257).c_str(), "h", 1, &p));
}

TEST(MqttCredential, FailuresReturnCodesAndLeaveNoSecret) {
  const std::string id128(128, 'p');
  const std::string dev127(127, 'd');  // with id128: 255 characters, fits, user name does not
  const std::string dev128(128, 'd');  // with id128: 256 characters
  const std::string host256(256, 'h');
  struct Case {
    const char* name;
    const char* product;
    const char* device;
    const char* secret;
    const char* host;
    int rc;
  } cases[] = {
      {"null product", nullptr, "dev", kSecret, "h", -104},
      {"null device", "P1", nullptr, kSecret, "h", -104},
      {"null secret", "P1", "dev", nullptr, "h", -104},
      {"empty product", "", "dev", kSecret, "h", -104},
      {"empty device", "P1", "", kSecret, "h", -104},
      {"secret not base64", "P1", "dev", "not base64!", "h", -104},
      {"secret bad padding", "P1", "dev", "enI=dGVz", "h", -104},
      {"empty secret", "P1", "dev", "", "h", -104},
      {"client id of 256", id128.c_str(), dev128.c_str(), kSecret, "h", -112},
      {"user name too long", id128.c_str(), dev127.c_str(), kSecret, "h", -112},
      {"host too long", "P1", "dev", kSecret, host256.c_str(), -112},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mqtt_connect_params p;
    memset(&p, 0x77, sizeof p);
    EXPECT_EQ(c.rc, mqtt_build_connect_params(c.product, c.device, c.secret, c.host, 8883, &p));
    if (c.product == nullptr || c.device == nullptr || c.secret == nullptr) continue;
    EXPECT_EQ(0u, p.psk_length);
    EXPECT_EQ('\0', p.password[0]);
  }
  EXPECT_EQ(-104, mqtt_build_connect_params("P1", "dev", kSecret, "h", 1, nullptr));
}

TEST(MqttCredential, FailedAllocationsLeaveNoSecret) {
  // Fails the i-th HAL allocation (the decoded device secret) for every i
  // until a build succeeds: a failed build reports an error and leaves the
  // whole record zeroed, and the next build works.
  const mqtt_connect_params zero{};
  for (int64_t i = 0;; ++i) {
    ASSERT_LT(i, 100);
    mqtt_connect_params p;
    memset(&p, 0x77, sizeof p);
    HAL_TestFailAllocAfter(i);
    const int rc = mqtt_build_connect_params("P1", "dev", kSecret, "h", 8883, &p);
    HAL_TestFailAllocAfter(-1);
    if (rc == 0) {
      EXPECT_EQ(std::string(kKey), std::string(reinterpret_cast<const char*>(p.psk), p.psk_length));
      EXPECT_EQ(openssl_hmac(kKey, p.user_name) + ";hmacsha256", p.password);
      break;
    }
    EXPECT_EQ(0, memcmp(&p, &zero, sizeof p)) << "failing allocation " << i;
  }
}

}  // namespace
