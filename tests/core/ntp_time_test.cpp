/*
 * Time sync: the reply parser as a table, and the whole exchange against a
 * real broker and the cloud simulator's time service, with retries, the
 * hourly period and reconnects driven in virtual time.
 */
#include "core/ntp_time.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/cloud_session.h"
#include "nb_util.h"

namespace {

using cloud_session::advance;
using cloud_session::CloudSessionTest;
using cloud_session::lines;
using cloud_session::run_on_loop;

TEST(NtpTimeCodec, RequestPayloadIsTheFixed34Bytes) {
  EXPECT_EQ(34u, std::strlen(ntp_time_request_payload));
  EXPECT_STREQ("{\"type\":\"get\",\"resource\":[\"time\"]}", ntp_time_request_payload);
}

TEST(NtpTimeCodec, ParsesServerTimes) {
  struct Case {
    const char* json;
    int ret;
    uint64_t t1, t2;
  } cases[] = {
      {"{\"time\":1700000000}", 0, 1700000000000ull, 1700000000000ull},
      {"{\"time\":1700000000,\"ntptime1\":1700000000123,\"ntptime2\":1700000000125}", 0, 1700000000123ull,
       1700000000125ull},
      {"{\"ntptime1\":5,\"ntptime2\":6,\"other\":\"x\"}", 0, 5, 6},
      {"{\"time\":1700000000,\"ntptime2\":1700000000999}", 0, 1700000000000ull, 1700000000999ull},
      {"{\"ntptime1\":5}", -2, 5, 0},
      {"{\"time\":\"1700000000\"}", -2, 0, 0},
      {"{\"time\":-5}", -2, 0, 0},
      {"{}", -2, 0, 0},
      {"[1,2]", -1, 0, 0},
      /* Values no clock holds are refused, not saturated. */
      {"{\"type\":\"get\",\"time\":1e309}", -3, 0, 0},
      {"{\"time\":9223372036854775.808}", -3, 0, 0},
      {"{\"time\":1700000000,\"ntptime1\":18446744073709551616,\"ntptime2\":1}", -3, 1700000000000ull, 1},
      {"{\"ntptime1\":5,\"ntptime2\":9223372036854775808}", -3, 5, 0},
      {"{\"ntptime1\":5,\"ntptime2\":9223372036854774784}", 0, 5, 9223372036854774784ull},
      {"not json", -1, 0, 0},
  };
  for (const auto& c : cases) {
    uint64_t t1 = 99, t2 = 99;
    EXPECT_EQ(c.ret, ntp_time_codec_parse_response(c.json, std::strlen(c.json), &t1, &t2)) << c.json;
    if (c.ret != -1) {
      EXPECT_EQ(c.t1, t1) << c.json;
      EXPECT_EQ(c.t2, t2) << c.json;
    }
  }
  uint64_t t = 0;
  EXPECT_EQ(-1, ntp_time_codec_parse_response(nullptr, 3, &t, &t));
  EXPECT_EQ(-1, ntp_time_codec_parse_response("{}", 0, &t, &t));
}

TEST(NtpTimeCodec, AccurateTimeIsTheMidpointPlusHalfTheRoundTrip) {
  /* Only "time": T s gives T*1000 + rtt/2. */
  EXPECT_EQ(1700000000000ull + 150, ntp_time_accurate_utc(1700000000000ull, 1700000000000ull, 300));
  EXPECT_EQ(1700000000112ull, ntp_time_accurate_utc(1700000000100ull, 1700000000104ull, 20));
  /* Near the top of the range the sum would wrap; the midpoint does not. */
  const uint64_t top = 9223372036854774784ull;
  EXPECT_EQ(top + 500, ntp_time_accurate_utc(top, top, 1000));
  EXPECT_EQ(UINT64_MAX, ntp_time_accurate_utc(UINT64_MAX - 1, UINT64_MAX - 2, 3));
}

/* The number member of the time service's state. */
int64_t time_state(const std::string& member) {
  std::string body = CloudSessionTest::sim_control_get("/_test/time");
  cJSON* root = cJSON_Parse(body.c_str());
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, member.c_str());
  int64_t v = cJSON_IsNumber(item) ? (int64_t)item->valuedouble : -1;
  cJSON_Delete(root);
  return v;
}

/* The recv_tick_ms field of the n-th "ntp sync success" line (0-based). */
uint64_t success_recv_tick(size_t n) {
  std::lock_guard<std::mutex> g(lines().mu);
  for (auto& s : lines().lines) {
    if (s.find("ntp sync success") == std::string::npos) continue;
    if (n-- == 0) {
      size_t at = s.find("recv_tick_ms:");
      return at == std::string::npos ? 0 : std::stoull(s.substr(at + 13));
    }
  }
  return 0;
}

class NtpTimeTest : public CloudSessionTest {};

TEST_F(NtpTimeTest, ServerClockHoursOffGivesThatServerTime) {
  const int64_t kOffset = 3 * 3600 * 1000 + 17;
  control("POST", "/_test/time", "{\"offset_ms\": " + std::to_string(kOffset) + "}");
  uint64_t ms = 0;
  EXPECT_EQ(-30, zr_iot_get_ntp_time(&ms));
  EXPECT_EQ(-3, zr_iot_get_ntp_time(nullptr));

  login();
  ASSERT_TRUE(lines().wait_count("ntp sync success", 1)) << lines().all();
  ASSERT_EQ(0, zr_iot_get_ntp_time(&ms));
  int64_t diff = (int64_t)ms - (int64_t)(nb_get_timestamp_ms() + kOffset);
  EXPECT_LT(std::llabs(diff), 2000) << "server time off by " << diff << " ms";
  EXPECT_EQ(1, time_state("requests"));
}

TEST_F(NtpTimeTest, SlowReplyIsDiscardedAndRetriedFiveSecondsLater) {
  control("POST", "/_test/time", "{\"delay_ms\": 1200}");
  login();
  ASSERT_TRUE(lines().wait_count("RTT too high|rtt_ms=", 1)) << lines().all();
  ASSERT_TRUE(lines().wait_count("schedule retry sync in 5000ms (retry 1/3)", 1)) << lines().all();
  uint64_t ms = 0;
  EXPECT_EQ(-30, zr_iot_get_ntp_time(&ms));

  control("POST", "/_test/time", "{\"delay_ms\": 0}");
  advance(4900);
  advance(100);
  ASSERT_TRUE(lines().wait_count("ntp sync success", 1)) << lines().all();
  EXPECT_EQ(2, time_state("requests"));
  EXPECT_EQ(0, zr_iot_get_ntp_time(&ms));
}

TEST_F(NtpTimeTest, AbsurdServerTimesAreDiscardedAndRetried) {
  const char* replies[] = {
      R"({"type":"get","time":1e309})",
      R"({"type":"get","time":1700000000,"ntptime1":18446744073709551616,"ntptime2":18446744073709551616})",
  };
  for (size_t i = 0; i < 2; ++i) {
    cJSON* body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "raw", replies[i]);
    char* text = cJSON_PrintUnformatted(body);
    control("POST", "/_test/time", text);
    cJSON_free(text);
    cJSON_Delete(body);
    if (i == 0) {
      login();
    } else {
      advance(NTP_TIME_RETRY_INTERVAL_MS);
    }
    ASSERT_TRUE(lines().wait_count("server time out of range, discarded", i + 1)) << lines().all();
    std::string retry = "schedule retry sync in 5000ms (retry " + std::to_string(i + 1) + "/3)";
    ASSERT_TRUE(lines().wait_count(retry, 1)) << lines().all();
    uint64_t ms = 0;
    EXPECT_EQ(-30, zr_iot_get_ntp_time(&ms)) << ms;
  }
  EXPECT_EQ(0u, lines().count("ntp sync success"));
  /* A sane reply after that synchronises. */
  control("POST", "/_test/time", R"({"raw": null})");
  advance(NTP_TIME_RETRY_INTERVAL_MS);
  ASSERT_TRUE(lines().wait_count("ntp sync success", 1)) << lines().all();
  uint64_t ms = 0;
  ASSERT_EQ(0, zr_iot_get_ntp_time(&ms));
  EXPECT_LT(std::llabs((int64_t)ms - (int64_t)nb_get_timestamp_ms()), 2000);
}

TEST_F(NtpTimeTest, ThreeFailedRetriesFallBackToTheHourlyPeriod) {
  control("POST", "/_test/time", "{\"mode\": \"silent\"}");
  login();
  for (int attempt = 1; attempt <= 4; ++attempt) {
    ASSERT_TRUE(cloud_session::wait_until([&] { return time_state("requests") == attempt; })) << attempt;
    advance(NTP_TIME_REQUEST_TIMEOUT_MS);
    ASSERT_TRUE(lines().wait_count("ntp sync timeout, trigger retry mechanism", (size_t)attempt)) << lines().all();
    if (attempt < 4) {
      std::string retry = "retry " + std::to_string(attempt) + "/3";
      ASSERT_TRUE(lines().wait_count(retry, 1)) << lines().all();
      advance(NTP_TIME_RETRY_INTERVAL_MS);
    }
  }
  /* Retries used up: the next attempt comes an hour after the last timeout,
   * not 5 s later. */
  const uint64_t last_timeout = nb_tick_count();
  EXPECT_EQ(3u, lines().count("schedule retry sync in"));
  control("POST", "/_test/time", "{\"mode\": \"full\"}");
  advance(NTP_TIME_RETRY_INTERVAL_MS);
  advance(NTP_TIME_SYNC_PERIOD_MS - NTP_TIME_RETRY_INTERVAL_MS);
  ASSERT_TRUE(lines().wait_count("ntp sync success", 1)) << lines().all();
  EXPECT_GE(success_recv_tick(0), last_timeout + NTP_TIME_SYNC_PERIOD_MS);
  EXPECT_EQ(5, time_state("requests"));

  /* The success reset the count: the next failure starts again at 1/3. */
  control("POST", "/_test/time", "{\"mode\": \"silent\"}");
  advance(NTP_TIME_SYNC_PERIOD_MS);
  ASSERT_TRUE(cloud_session::wait_until([&] { return time_state("requests") == 6; })) << time_state("requests");
  advance(NTP_TIME_REQUEST_TIMEOUT_MS);
  ASSERT_TRUE(lines().wait_count("retry 1/3", 2)) << lines().all();
}

TEST_F(NtpTimeTest, ResynchronisesEveryHourWithTheNewServerTime) {
  login();
  ASSERT_TRUE(lines().wait_count("ntp sync success", 1)) << lines().all();
  const int64_t kOffset = -2 * 3600 * 1000;
  control("POST", "/_test/time", "{\"offset_ms\": " + std::to_string(kOffset) + "}");
  advance(NTP_TIME_SYNC_PERIOD_MS - 1000);
  advance(1000);
  ASSERT_TRUE(lines().wait_count("ntp sync success", 2)) << lines().all();
  EXPECT_EQ(2, time_state("requests"));
  uint64_t ms = 0;
  ASSERT_EQ(0, zr_iot_get_ntp_time(&ms));
  int64_t diff = (int64_t)ms - (int64_t)(nb_get_timestamp_ms() + kOffset);
  EXPECT_LT(std::llabs(diff), 2000) << "server time off by " << diff << " ms";
}

TEST_F(NtpTimeTest, ReconnectAfterBrokerRestartSynchronisesAgain) {
  login();
  ASSERT_TRUE(lines().wait_count("ntp sync success", 1)) << lines().all();
  int64_t links = cloud_session::link_connects();

  std::string error;
  ASSERT_TRUE(broker_->restart(&error)) << error;
  ASSERT_TRUE(cloud_session::wait_until([] {
    int state = -1;
    run_on_loop([&] { state = zr_iot_core_mqtt_get_state(); });
    return state == 2;
  }));
  /* The simulator's own link is back before the device reconnects, so the
   * first request after the connect is answered. */
  ASSERT_TRUE(cloud_session::wait_until([&] { return cloud_session::link_connects() > links; }));
  uint64_t ms = 0;
  EXPECT_EQ(0, zr_iot_get_ntp_time(&ms)) << "the offset survives the loss";
  advance(2500);
  ASSERT_TRUE(lines().wait_count("ntp sync success", 2)) << lines().all();
  EXPECT_EQ(2, time_state("requests"));
}

TEST_F(NtpTimeTest, UninitThenInitWhileConnectedKeepsReceivingReplies) {
  login();
  ASSERT_TRUE(lines().wait_count("ntp sync success", 1)) << lines().all();
  /* The unsubscribe of the old module is still unacknowledged when the new
   * one subscribes the same reply topic: the new subscription must outlive
   * the late UNSUBACK, or the reply is dropped unrouted. */
  run_on_loop([] {
    ntp_time_uninit();
    ASSERT_TRUE(ntp_time_init());
  });
  uint64_t ms = 0;
  EXPECT_EQ(-30, zr_iot_get_ntp_time(&ms));
  ASSERT_TRUE(lines().wait_count("ntp sync success", 2)) << lines().all();
  EXPECT_EQ(2, time_state("requests"));
  EXPECT_EQ(0, zr_iot_get_ntp_time(&ms));
  EXPECT_EQ(0u, lines().count("no message callback for topic"));

  /* And the hourly synchronisation of the new module is answered too. */
  advance(NTP_TIME_SYNC_PERIOD_MS);
  ASSERT_TRUE(lines().wait_count("ntp sync success", 3)) << lines().all();
  EXPECT_EQ(0u, lines().count("no message callback for topic"));
}

}  // namespace
