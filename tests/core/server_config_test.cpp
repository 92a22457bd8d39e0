/*
 * Server configuration: the request builder and the reply parser as tables,
 * and the pull, the version rule, unrequested pushes and the logger's upload
 * switch against a real broker and the cloud simulator.
 */
#include "core/server_config.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "core/cloud_session.h"
#include "core/iot_logger.h"
#include "zr_hal.h"

namespace {

using cloud_session::advance;
using cloud_session::CloudSessionTest;
using cloud_session::lines;
using cloud_session::run_on_loop;
using cloud_session::wait_until;

TEST(ServerConfigCodec, EncodesRequests) {
  char buf[256];
  server_config_request_t with{"7-1700000000123", 1700000000, 1, 0};
  ASSERT_EQ(0, server_config_codec_encode_request(&with, buf, sizeof(buf)));
  EXPECT_STREQ(
      "{\"type\":\"request_server_config\",\"clientToken\":\"7-1700000000123\",\"timestamp\":1700000000,\"seq\":1}",
      buf);
  server_config_request_t versioned{"8-1", 2, 3, 18446744073709551615ull};
  ASSERT_EQ(0, server_config_codec_encode_request(&versioned, buf, sizeof(buf)));
  EXPECT_STREQ(
      "{\"type\":\"request_server_config\",\"clientToken\":\"8-1\",\"timestamp\":2,\"seq\":3,"
      "\"version\":18446744073709551615}",
      buf);

  /* Exactly fitting text plus NUL, and one byte short. */
  size_t need = std::strlen(buf) + 1;
  EXPECT_EQ(0, server_config_codec_encode_request(&versioned, buf, need));
  EXPECT_EQ(-4, server_config_codec_encode_request(&versioned, buf, need - 1));
  EXPECT_EQ(-1, server_config_codec_encode_request(nullptr, buf, sizeof(buf)));
  EXPECT_EQ(-1, server_config_codec_encode_request(&with, nullptr, sizeof(buf)));
  EXPECT_EQ(-1, server_config_codec_encode_request(&with, buf, 0));
  server_config_request_t no_token{nullptr, 1, 1, 0};
  EXPECT_EQ(-1, server_config_codec_encode_request(&no_token, buf, sizeof(buf)));
}

TEST(ServerConfigCodec, DecodesPublishes) {
  struct Case {
    const char* json;
    int ret;
  } cases[] = {
      {"{\"type\":\"publish_server_config\",\"version\":5,\"param\":{}}", 0},
      {"not json", -2},
      {"{\"version\":5,\"param\":{}}", -3},
      {"{\"type\":\"request_server_config\",\"version\":5,\"param\":{}}", -3},
      {"{\"type\":7,\"version\":5,\"param\":{}}", -3},
      {"{\"type\":\"publish_server_config\",\"param\":{}}", -4},
      {"{\"type\":\"publish_server_config\",\"version\":\"5\",\"param\":{}}", -4},
      {"{\"type\":\"publish_server_config\",\"version\":5}", -5},
      {"{\"type\":\"publish_server_config\",\"version\":5,\"param\":[1]}", -5},
      {"{\"type\":\"publish_server_config\",\"version\":5,\"param\":\"x\"}", -5},
  };
  for (const auto& c : cases) {
    server_config_publish_t out{};
    EXPECT_EQ(c.ret, server_config_codec_decode_publish(c.json, std::strlen(c.json), &out)) << c.json;
    cJSON_Delete(out.param);
  }
  server_config_publish_t out{};
  EXPECT_EQ(-1, server_config_codec_decode_publish(nullptr, 4, &out));
  EXPECT_EQ(-1, server_config_codec_decode_publish("{}", 0, &out));
  EXPECT_EQ(-1, server_config_codec_decode_publish("{}", 2, nullptr));
}

TEST(ServerConfigCodec, DecodedFieldsKeepLargeIntegersExact) {
  const std::string long_token(80, 't');
  const std::string json = "{\"type\":\"publish_server_config\",\"clientToken\":\"" + long_token +
                           "\",\"timestamp\":1700000000,\"seq\":9,\"version\":9007199254740993,"
                           "\"param\":{\"big\":9007199254740993,\"neg\":-9223372036854775808,\"frac\":2.75,"
                           "\"nested\":{\"big\":1},\"list\":[1,2.5,\"x\",true,null],\"s\":\"a\\\"b\"}}";
  server_config_publish_t out{};
  ASSERT_EQ(0, server_config_codec_decode_publish(json.data(), json.size(), &out));
  EXPECT_EQ(long_token.substr(0, 63), out.client_token);
  EXPECT_EQ(1700000000u, out.timestamp);
  EXPECT_EQ(9u, out.seq);
  EXPECT_EQ(9007199254740993ull, out.version);
  int64_t v = 0;
  ASSERT_TRUE(server_config_codec_read_int(cJSON_GetObjectItemCaseSensitive(out.param, "big"), &v));
  EXPECT_EQ(9007199254740993ll, v);
  ASSERT_TRUE(server_config_codec_read_int(cJSON_GetObjectItemCaseSensitive(out.param, "neg"), &v));
  EXPECT_EQ(INT64_MIN, v);
  ASSERT_TRUE(server_config_codec_read_int(cJSON_GetObjectItemCaseSensitive(out.param, "frac"), &v));
  EXPECT_EQ(2, v);
  EXPECT_FALSE(server_config_codec_read_int(cJSON_GetObjectItemCaseSensitive(out.param, "s"), &v));
  cJSON_Delete(out.param);
}

TEST(ServerConfigCodec, FailedAllocationsFailCleanlyOrKeepValuesExact) {
  // Fails the i-th HAL allocation for every i until encoding and decoding
  // both succeed; cJSON is routed through the HAL heap for the sweep. A
  // failure is one of the documented codes with nothing handed out; a success
  // is exact, large integers included. Leaks show in the sanitizer build.
  const std::string json =
      "{\"type\":\"publish_server_config\",\"version\":9007199254740993,\"param\":{\"big\":9007199254740993}}";
  const server_config_request_t request{"8-1", 2, 3, 18446744073709551615ull};
  cJSON_Hooks hooks{HAL_Malloc, HAL_Free};
  cJSON_InitHooks(&hooks);
  for (int64_t i = 0;; ++i) {
    ASSERT_LT(i, 200);
    char buf[256] = "";
    server_config_publish_t out{};
    HAL_TestFailAllocAfter(i);
    const int encoded = server_config_codec_encode_request(&request, buf, sizeof(buf));
    const int decoded = server_config_codec_decode_publish(json.data(), json.size(), &out);
    HAL_TestFailAllocAfter(-1);
    if (encoded == 0) {
      EXPECT_STREQ("{\"type\":\"request_server_config\",\"clientToken\":\"8-1\",\"timestamp\":2,\"seq\":3,"
                   "\"version\":18446744073709551615}",
                   buf)
          << i;
    } else {
      EXPECT_TRUE(encoded == -2 || encoded == -3) << encoded << " at " << i;
    }
    if (decoded == 0) {
      EXPECT_EQ(9007199254740993ull, out.version) << i;
      int64_t v = 0;
      EXPECT_TRUE(server_config_codec_read_int(cJSON_GetObjectItemCaseSensitive(out.param, "big"), &v)) << i;
      EXPECT_EQ(9007199254740993ll, v) << i;
    } else {
      EXPECT_TRUE(decoded == -2 || decoded == -6) << decoded << " at " << i;
      EXPECT_EQ(nullptr, out.param) << i;
    }
    cJSON_Delete(out.param);
    if (encoded == 0 && decoded == 0) break;
  }
  cJSON_InitHooks(nullptr);
}

/* The requests the simulator received, as parsed JSON (caller deletes). */
cJSON* config_requests() {
  cJSON* root = cJSON_Parse(CloudSessionTest::sim_control_get("/_test/config").c_str());
  cJSON* requests = cJSON_DetachItemFromObjectCaseSensitive(root, "requests");
  cJSON_Delete(root);
  return requests;
}

int config_request_count() {
  cJSON* r = config_requests();
  int n = cJSON_GetArraySize(r);
  cJSON_Delete(r);
  return n;
}

class ServerConfigTest : public CloudSessionTest {
 protected:
  void push(const std::string& body) {
    const auto& d = broker_->device();
    std::string b = "{\"product_id\":\"" + d.product_id + "\",\"device_name\":\"" + d.device_name + "\"," + body + "}";
    control("POST", "/_test/config/push", b);
  }
  static uint64_t version() {
    uint64_t v = 0;
    run_on_loop([&] { v = server_config_get_version(); });
    return v;
  }
};

TEST_F(ServerConfigTest, PullOnLoginThenNewerVersionsOnly) {
  control("POST", "/_test/config",
          R"({"version": 5, "param": {"big": 9007199254740993, "name": "abcd", "on": true, "zero": 0}})");
  int64_t i = 42;
  EXPECT_FALSE(server_config_get_int("big", &i));
  EXPECT_EQ(42, i);
  login();
  ASSERT_TRUE(wait_until([] { return version() == 5; })) << lines().all();

  cJSON* requests = config_requests();
  ASSERT_EQ(1, cJSON_GetArraySize(requests));
  const cJSON* req = cJSON_GetArrayItem(requests, 0);
  EXPECT_EQ(1, cJSON_GetObjectItemCaseSensitive(req, "seq")->valuedouble);
  EXPECT_FALSE(cJSON_HasObjectItem(req, "version"));
  EXPECT_TRUE(std::regex_match(cJSON_GetObjectItemCaseSensitive(req, "clientToken")->valuestring,
                               std::regex("[1-9][0-9]*-[0-9]{13}")));
  cJSON_Delete(requests);

  /* Typed look-ups of the stored object. */
  ASSERT_TRUE(server_config_get_int("big", &i));
  EXPECT_EQ(9007199254740993ll, i);
  bool b = false;
  EXPECT_TRUE(server_config_get_bool("on", &b) && b);
  EXPECT_TRUE(server_config_get_bool("zero", &b) && !b);
  EXPECT_FALSE(server_config_get_bool("name", &b));
  EXPECT_FALSE(server_config_get_int("Big", &i));
  char small[4] = "zzz";
  EXPECT_FALSE(server_config_get_string("name", small, sizeof(small)));
  EXPECT_STREQ("abc", small);
  char full[5];
  EXPECT_TRUE(server_config_get_string("name", full, sizeof(full)));
  EXPECT_STREQ("abcd", full);
  EXPECT_FALSE(server_config_get_string("on", full, sizeof(full)));
  EXPECT_STREQ("", full);

  /* The same version again is discarded; a newer one replaces it, also
   * unrequested; damaged messages change nothing. */
  push(R"("version": 5, "param": {"big": 1})");
  ASSERT_TRUE(lines().wait_count("server_config up-to-date|local=5|remote=5", 1)) << lines().all();
  push(R"("raw": "{\"type\":\"publish_server_config\",\"version\":9}")");
  ASSERT_TRUE(lines().wait_count("decode publish_server_config failed|ret=-5", 1)) << lines().all();
  push(R"("version": 6, "param": {"big": 2})");
  ASSERT_TRUE(wait_until([] { return version() == 6; })) << lines().all();
  EXPECT_TRUE(server_config_get_int("big", &i));
  EXPECT_EQ(2, i);
  EXPECT_FALSE(server_config_get_string("name", full, sizeof(full)));
  push(R"("version": 4, "param": {"big": 3})");
  ASSERT_TRUE(lines().wait_count("server_config up-to-date|local=6|remote=4", 1)) << lines().all();
  EXPECT_TRUE(server_config_get_int("big", &i));
  EXPECT_EQ(2, i);

  /* One pull per initialisation, also across a second login. */
  run_on_loop([] { server_config_update_server_config(); });
  EXPECT_EQ(1u, lines().count("server_config already pulled, skip"));
  EXPECT_EQ(0, zr_iot_logout());
  login();
  ASSERT_TRUE(lines().wait_count("server_config already pulled, skip", 2)) << lines().all();
  EXPECT_EQ(1, config_request_count());
  EXPECT_EQ(6u, version());
}

TEST_F(ServerConfigTest, PushesFollowEveryLogin) {
  control("POST", "/_test/config", R"({"version": 1, "param": {}})");
  login();
  ASSERT_TRUE(wait_until([] { return version() == 1; })) << lines().all();
  /* Logged out and in again as the same device: pushes still apply. */
  ASSERT_NO_FATAL_FAILURE(logout());
  ASSERT_NO_FATAL_FAILURE(login());
  ASSERT_TRUE(lines().wait_count("|-subscribed: topic=$opt/operation/result/PTEST01/cam01", 2)) << lines().all();
  push(R"("version": 2, "param": {"disable_log_report": 1})");
  ASSERT_TRUE(wait_until([] { return version() == 2; })) << lines().all();

  /* As another device: its pushes apply, the first device's reach no one.
   * Both go out on the simulator's one link, in this order. */
  ASSERT_NO_FATAL_FAILURE(logout());
  ASSERT_NO_FATAL_FAILURE(login(&other_device()));
  ASSERT_TRUE(lines().wait_count("|-subscribed: topic=$opt/operation/result/PTEST01/cam02", 1)) << lines().all();
  push(R"("version": 3, "param": {})");
  const auto& d = other_device();
  control("POST", "/_test/config/push",
          "{\"product_id\":\"" + d.product_id + "\",\"device_name\":\"" + d.device_name +
              "\",\"version\":4,\"param\":{}}");
  ASSERT_TRUE(wait_until([] { return version() == 4; })) << lines().all();
  /* The first device received the reply to its pull and version 2 only. */
  EXPECT_EQ(2u, lines().count("received down message|topic=$opt/operation/result/PTEST01/cam01|size="))
      << lines().all();
  /* Still one pull per initialisation. */
  EXPECT_EQ(1, config_request_count());
}

TEST_F(ServerConfigTest, NotConnectedOrNotInitialisedSkipsThePull) {
  run_on_loop([] { server_config_update_server_config(); });
  EXPECT_EQ(1u, lines().count("mqtt not connected, skip update"));
  run_on_loop([] {
    server_config_uninit();
    server_config_update_server_config();
    EXPECT_EQ(0u, server_config_get_version());
    EXPECT_TRUE(server_config_init());
  });
  EXPECT_EQ(1u, lines().count("server_config not initialized, skip update"));
}

/* The messages the log collector received so far. */
std::string collected_logs() { return CloudSessionTest::sim_control_get("/_test/logs"); }

TEST_F(ServerConfigTest, PushedSwitchTurnsLogUploadOff) {
  control("POST", "/_test/config", R"({"version": 1, "param": {}})");
  login();
  ASSERT_TRUE(wait_until([] { return version() == 1; })) << lines().all();
  IOT_LOGI("svc_test", "marker-before-switch");
  advance(3000);
  ASSERT_TRUE(wait_until([] { return collected_logs().find("marker-before-switch") != std::string::npos; }));

  push(R"("version": 2, "param": {"disable_log_report": 1})");
  ASSERT_TRUE(wait_until([] { return version() == 2; })) << lines().all();
  IOT_LOGI("svc_test", "marker-plain-after-switch");
  IOT_LOG_EVENT("svc_test", IOT_LOG_LEVEL_INFO, 9, 0, 0, "marker-event-after-switch");
  advance(3000);
  /* Event lines still go up; once they arrived, the plain line would have
   * been in the same batch. */
  ASSERT_TRUE(wait_until([] { return collected_logs().find("marker-event-after-switch") != std::string::npos; }));
  EXPECT_EQ(std::string::npos, collected_logs().find("marker-plain-after-switch"));
}

}  // namespace
