/*
 * Cloud storage signaling messages: request builders and the reply and push
 * parsers, as tables.
 */
#include "cloud_storage/cs_signaling_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zr_hal.h"

namespace {

// The default token and timestamp match those in the expected JSON below. The params object goes
// straight into cs_signaling_build_request, and the test never frees it.
std::string build(const cs_request_params& p, const char* token = "cs-0001-7-1700000000123",
                  int64_t ts = 1700000000) {
  std::string out;
  EXPECT_EQ(0, cs_signaling_build_request(p.type, token, ts, cs_signaling_build_params(&p), &out));
  return out;
}

TEST(CsSignalingMessage, BuildsTheFourRequests) {
  // The fields are positional. A zero channel, zero end time, null thumbnail and null data leave
  // their keys out of the request (see the first event case).
  cs_event_report open_event{0, 42, 1700000000, 0, nullptr, 0, nullptr, 0};
  // 123456 bytes are reported as imageSizeKB 120.56 (123456 / 1024 = 120.5625), and the last field
  // 1 becomes isStaticEvent true.
  cs_event_report snapshot{2, 7, 1700000000, 1700000000, "/pictures/p/d/ch2/1.jpg", 123456, "{\"a\":1}", 1};
  // An empty thumbnail string is still sent as "", unlike a null one.
  cs_event_report closed{1, 8, 100, 160, "", 0, nullptr, 0};
  // A segmentSize of 2^53+1 must come out digit for digit, which a double could not hold. Status 1
  // is written as "success", and isFinalSegment is a string.
  cs_segment_report seg{3, 1700000000, 1700000012, 9007199254740993ull, 12000, 1, 1, "abc_1700000000.m4s", "sk"};
  // For a failed segment, channel 0 leaves out channelID, while the empty sessionKey and the zero
  // segmentSize are still sent.
  cs_segment_report failed{0, 5, 6, 0, 0, 0, 0, "n.m4s", ""};
  struct Case {
    cs_request_params params;
    const char* json;
  } cases[] = {
      {{CS_REQ_PLANS, 0, 0, nullptr, nullptr},
       R"({"method":"getVodCloudStorageStatus","clientToken":"cs-0001-7-1700000000123","timestamp":1700000000,)"
       R"("params":{"fetchAllChannels":true,"channelIds":[]}})"},
      {{CS_REQ_BUCKET, 3, 15, nullptr, nullptr},
       R"({"method":"createVodUpload","clientToken":"cs-0001-7-1700000000123","timestamp":1700000000,)"
       R"("params":{"channelIds":[3],"uploadOption":7}})"},
      {{CS_REQ_EVENT, 0, 0, &open_event, nullptr},
       R"({"method":"vodEventReport","clientToken":"cs-0001-7-1700000000123","timestamp":1700000000,)"
       R"("params":{"eventId":"_sys_id42_data","eventStartTime":1700000000}})"},
      {{CS_REQ_EVENT, 0, 0, &snapshot, nullptr},
       R"({"method":"vodEventReport","clientToken":"cs-0001-7-1700000000123","timestamp":1700000000,)"
       R"("params":{"channelID":2,"eventId":"_sys_id7_data","eventStartTime":1700000000,"eventEndTime":1700000000,)"
       R"("thumbnail":"/pictures/p/d/ch2/1.jpg","imageSizeKB":120.56,"data":"{\"a\":1}","isStaticEvent":true}})"},
      {{CS_REQ_EVENT, 0, 0, &closed, nullptr},
       R"({"method":"vodEventReport","clientToken":"cs-0001-7-1700000000123","timestamp":1700000000,)"
       R"("params":{"channelID":1,"eventId":"_sys_id8_data","eventStartTime":100,"eventEndTime":160,"thumbnail":""}})"},
      {{CS_REQ_SEGMENT, 0, 0, nullptr, &seg},
       R"({"method":"vodCloudStorageReport","clientToken":"cs-0001-7-1700000000123","timestamp":1700000000,)"
       R"("params":{"channelID":3,"startTime":1700000000,"endTime":1700000012,"durationMs":12000,)"
       R"("uploadStatus":"success","segmentName":"abc_1700000000.m4s","isFinalSegment":"true","sessionKey":"sk",)"
       R"("segmentSize":9007199254740993}})"},
      {{CS_REQ_SEGMENT, 0, 0, nullptr, &failed},
       R"({"method":"vodCloudStorageReport","clientToken":"cs-0001-7-1700000000123","timestamp":1700000000,)"
       R"("params":{"startTime":5,"endTime":6,"durationMs":0,"uploadStatus":"failed","segmentName":"n.m4s",)"
       R"("isFinalSegment":"false","sessionKey":"","segmentSize":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, build(c.params)) << c.params.type;

  /* Missing records and unknown types build nothing. */
  cs_request_params no_event{CS_REQ_EVENT, 0, 0, nullptr, nullptr};
  // An event request without its event record, or a type outside the four, yields no params
  // object.
  EXPECT_EQ(nullptr, cs_signaling_build_params(&no_event));
  cs_request_params unknown{4, 0, 0, nullptr, nullptr};
  EXPECT_EQ(nullptr, cs_signaling_build_params(&unknown));
  std::string out;
  // A null token makes the build fail with -1.
  EXPECT_EQ(-1, cs_signaling_build_request(CS_REQ_PLANS, nullptr, 1, cJSON_CreateObject(), &out));

  char token[64];
  // The token is "cs-", four hex digits, then two decimal numbers. The maximum 32- and 64-bit
  // values show that nothing is truncated in a 64-byte buffer.
  cs_signaling_make_token(token, sizeof(token), 0xab, 4294967295u, 18446744073709551615ull);
  EXPECT_STREQ("cs-00ab-4294967295-18446744073709551615", token);
}

// A numeric top-level code decides the result even when it is 0. When it is missing or not a
// number, data.code is used, and with neither the result is 0. A code beyond int range gives -1. A
// missing or non-string clientToken gives -2, and input that is not a JSON object gives -1 with
// root left null.
TEST(CsSignalingMessage, ParsesTokensAndCodes) {
  struct Case {
    const char* json;
    int parse;
    int code;
  } cases[] = {
      {R"({"clientToken":"t"})", 0, 0},
      {R"({"clientToken":"t","code":0,"data":{"code":5}})", 0, 0},
      {R"({"clientToken":"t","code":-7})", 0, -7},
      {R"({"clientToken":"t","data":{"code":1001}})", 0, 1001},
      {R"({"clientToken":"t","code":"9","data":{"code":3}})", 0, 3},
      {R"({"clientToken":"t","code":9223372036854775807})", 0, -1},
      {R"({"clientToken":7})", -2, 0},
      {R"({"method":"x"})", -2, 0},
      {R"([1,2])", -1, 0},
      {R"({"clientToken":)", -1, 0},
      {"", -1, 0},
  };
  for (const auto& c : cases) {
    cs_down_message m;
    EXPECT_EQ(c.parse, cs_down_message_parse(c.json, std::strlen(c.json), &m)) << c.json;
    if (c.parse == 0) {
      EXPECT_STREQ("t", m.client_token);
      EXPECT_EQ(c.code, cs_down_message_code(&m)) << c.json;
    } else {
      EXPECT_EQ(nullptr, m.root);
    }
    cs_down_message_free(&m);
  }
}

// Returned by value. The caller must call cs_down_message_free on the copy.
cs_down_message parse(const std::string& json) {
  cs_down_message m;
  EXPECT_EQ(0, cs_down_message_parse(json.data(), json.size(), &m)) << json;
  return m;
}

// Elements without a numeric channelId, or that are not objects, are skipped, and the list stops
// at eight entries, so channel 8 is dropped. status 0 gives NONE whatever the type. Otherwise type
// 1 gives FULLTIME, type 2 gives EVENT, any other type gives NONE, and a missing type gives
// UNKNOWN. imageStatus fills picture_plan and defaults to 0.
TEST(CsSignalingMessage, ParsesPlans) {
  cs_down_message m = parse(
      R"({"clientToken":"t","params":{"data":[)"
      R"({"channelId":0,"status":1,"type":1,"imageStatus":1},{"channelId":1,"status":0,"type":1},)"
      R"({"channelId":2,"type":2,"imageStatus":0},{"channelId":3,"type":9},{"channelId":4,"status":1},)"
      R"({"status":1,"type":1},"x",{"channelId":"5"},)"
      R"({"channelId":5},{"channelId":6},{"channelId":7},{"channelId":8}]}})");
  cs_plan_entry e[CS_MAX_PLAN_ENTRIES];
  ASSERT_EQ(8, cs_down_message_plans(&m, e));
  const cs_plan_entry want[] = {{0, CS_PLAN_FULLTIME, 1}, {1, CS_PLAN_NONE, 0}, {2, CS_PLAN_EVENT, 0},
                                {3, CS_PLAN_NONE, 0},     {4, CS_PLAN_UNKNOWN, 0}, {5, CS_PLAN_UNKNOWN, 0},
                                {6, CS_PLAN_UNKNOWN, 0},  {7, CS_PLAN_UNKNOWN, 0}};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(want[i].channel_id, e[i].channel_id) << i;
    EXPECT_EQ(want[i].video_plan_type, e[i].video_plan_type) << i;
    EXPECT_EQ(want[i].picture_plan, e[i].picture_plan) << i;
  }
  cs_down_message_free(&m);
  // A data field that is an object rather than an array yields no plans.
  m = parse(R"({"clientToken":"t","params":{"data":{}}})");
  EXPECT_EQ(0, cs_down_message_plans(&m, e));
  cs_down_message_free(&m);
}

// Credentials are flattened across every data element, and channelId is optional. A media path
// splits at its last slash into prefix and file base, dropping only the final extension, so
// "abc.def.m3u8" gives "abc.def".
TEST(CsSignalingMessage, ParsesBucketsWithExactExpiry) {
  const std::string full = R"("secretId":"id","secretKey":"key","token":"tok","sessionKey":"sess",)";
  cs_down_message m = parse(
      R"({"clientToken":"t","params":{"data":[{"channelId":0,"credentials":[)"
      R"({"secretType":0,)" + full + R"("mediaStoragePath":"/media/p/d/ch0/abc.def.m3u8",)"
      R"("storageDomain":"127.0.0.1:8443","expiredTime":9007199254740993,"thumbnailExpireTag":{"key":"k","value":"v 1"}},)"
      R"({"secretType":1,)" + full + R"("imageStoragePath":"/events/p/d/","storageBucket":"b","storageRegion":"r",)"
      R"("expiredTime":1700000000},)"
      R"({"secretType":0,"secretId":"id","secretKey":"key","token":"tok","mediaStoragePath":"/media/x.m3u8",)"
      R"("storageDomain":"h","expiredTime":1700000000}]},)"
      R"({"credentials":[{"secretType":0,)" + full + R"("mediaStoragePath":"/media/dir/","storageDomain":"h",)"
      R"("expiredTime":5},{"secretType":2,)" + full + R"("storageDomain":"h","expiredTime":5}]}]}})");
  cs_bucket_entry e[CS_MAX_BUCKET_ENTRIES];
  ASSERT_EQ(4, cs_down_message_buckets(&m, e));

  EXPECT_EQ((uint32_t)CS_BUCKET_MEDIA, e[0].type);
  EXPECT_EQ(9007199254740993ll, e[0].expire_s);
  EXPECT_STREQ("/media/p/d/ch0/", e[0].info.path_prefix);
  EXPECT_STREQ("abc.def", e[0].info.file_base);
  EXPECT_STREQ("https://127.0.0.1:8443", e[0].info.endpoint);
  EXPECT_STREQ(R"({"key":"k","value":"v 1"})", e[0].info.thumbnail_expire_tag);
  EXPECT_STREQ("tok", e[0].info.security_token);
  EXPECT_EQ(1, e[0].valid);

  EXPECT_EQ((uint32_t)CS_BUCKET_EVENT_IMAGE, e[1].type);
  EXPECT_STREQ("/events/p/d/", e[1].info.path_prefix);
  EXPECT_STREQ("", e[1].info.file_base);
  // An image endpoint is built from storageBucket and storageRegion rather than storageDomain.
  EXPECT_STREQ("https://b.vault.r.vaultstorage.com", e[1].info.endpoint);
  EXPECT_EQ(1, e[1].valid);

  /* No session key: not usable. */
  EXPECT_STREQ("x", e[2].info.file_base);
  EXPECT_STREQ("/media/", e[2].info.path_prefix);
  EXPECT_EQ(0, e[2].valid);

  /* A media path without file name. */
  EXPECT_STREQ("/media/dir/", e[3].info.path_prefix);
  EXPECT_STREQ("", e[3].info.file_base);
  EXPECT_EQ(0, e[3].valid);
  cs_down_message_free(&m);

  /* Unknown type (beyond any integer), a dot-file name, truncation, missing expiry. */
  m = parse(R"({"clientToken":"t","params":{"data":[{"credentials":[)"
            R"({"secretType":1e300,"imageStoragePath":"/x/"},)"
            R"({"secretType":0,"mediaStoragePath":".hidden","expiredTime":-5},)"
            R"({"secretType":2,"imageStoragePath":")" + std::string(300, 'p') + R"("}]}]}})");
  ASSERT_EQ(3, cs_down_message_buckets(&m, e));
  EXPECT_EQ(0u, e[0].type);
  EXPECT_STREQ("", e[0].info.path_prefix);
  EXPECT_STREQ(".hidden", e[1].info.file_base);
  EXPECT_EQ(-5, e[1].expire_s);
  EXPECT_EQ(0, e[1].valid);
  EXPECT_EQ(127u, std::strlen(e[2].info.path_prefix));
  EXPECT_EQ(0, e[2].expire_s);
  cs_down_message_free(&m);
}

// A missing method gives -1 and another method gives -2. A missing params, channelId, packageType
// or status gives -3. The second case reports type 0 although the message carries 2. The parser
// accepts "audio", and rejecting it is left to the caller.
TEST(CsSignalingMessage, ParsesPlanChanges) {
  struct Case {
    const char* json;
    int ret;
    int channel = 0, status = 0, type = 0;
    const char* package = "";
    const char* reason = "";
  } cases[] = {
      {R"({"clientToken":"p","method":"cloudStorageChange","params":{"channelId":2,"packageType":"video",)"
       R"("status":1,"type":2,"reason":"renewed"}})",
       0, 2, 1, 2, "video", "renewed"},
      {R"({"clientToken":"p","method":"cloudStorageChange","params":{"channelId":0,"packageType":"image",)"
       R"("status":0,"type":2}})",
       0, 0, 0, 0, "image", ""},
      {R"({"clientToken":"p","method":"cloudStorageChange","params":{"channelId":0,"packageType":"audio","status":1}})",
       0, 0, 1, 0, "audio", ""},
      {R"({"clientToken":"p","params":{}})", -1},
      {R"({"clientToken":"p","method":"other"})", -2},
      {R"({"clientToken":"p","method":"cloudStorageChange","params":{"packageType":"video","status":1}})", -3},
      {R"({"clientToken":"p","method":"cloudStorageChange","params":{"channelId":1,"status":1}})", -3},
      {R"({"clientToken":"p","method":"cloudStorageChange","params":{"channelId":1,"packageType":"video"}})", -3},
      {R"({"clientToken":"p","method":"cloudStorageChange"})", -3},
  };
  for (const auto& c : cases) {
    cs_down_message m = parse(c.json);
    cs_plan_change change;
    ASSERT_EQ(c.ret, cs_down_message_plan_change(&m, &change)) << c.json;
    if (c.ret == 0) {
      EXPECT_EQ(c.channel, change.channel_id);
      EXPECT_EQ(c.status, change.status);
      EXPECT_EQ(c.type, change.type);
      EXPECT_STREQ(c.package, change.package_type);
      EXPECT_STREQ(c.reason, change.reason);
    }
    cs_down_message_free(&m);
  }
}

}  // namespace

namespace {

TEST(CsSignalingMessage, FailedAllocationsFailCleanly) {
  // Fails the i-th HAL allocation for every i until building and parsing
  // both succeed, with cJSON routed through the HAL heap: a failure is a
  // refusal with nothing held (leaks show in the sanitizer build), a success
  // is complete.
  const std::string reply =
      R"({"clientToken":"t","params":{"data":[{"credentials":[{"secretType":0,"secretId":"id","secretKey":"k",)"
      R"("token":"tok","sessionKey":"s","mediaStoragePath":"/m/a.m3u8","storageDomain":"h",)"
      R"("expiredTime":9007199254740993,"thumbnailExpireTag":{"key":"k","value":"v"}}]}]}})";
  cs_segment_report seg{3, 1, 2, 3, 4, 1, 1, "n.m4s", "sk"};
  cs_event_report ev{2, 7, 1, 2, "/t.jpg", 2048, "d", 1};
  const cs_request_params all[] = {{CS_REQ_PLANS, 0, 0, nullptr, nullptr},
                                   {CS_REQ_BUCKET, 1, 7, nullptr, nullptr},
                                   {CS_REQ_EVENT, 0, 0, &ev, nullptr},
                                   {CS_REQ_SEGMENT, 0, 0, nullptr, &seg}};
  // Routes cJSON's allocations through the HAL heap so the failure counter reaches them as well.
  // The default hooks are restored once the loop ends.
  cJSON_Hooks hooks{HAL_Malloc, HAL_Free};
  cJSON_InitHooks(&hooks);
  for (int64_t i = 0;; ++i) {
    ASSERT_LT(i, 200);
    HAL_TestFailAllocAfter(i);
    std::string text;
    int built = 0;
    // built keeps the last nonzero result, so one failing request among the four marks the round
    // as failed.
    for (const auto& params : all) {
      int ret = cs_signaling_build_request(params.type, "tok", 1, cs_signaling_build_params(&params), &text);
      if (ret != 0) built = ret;
    }
    cs_down_message m;
    int parsed = cs_down_message_parse(reply.data(), reply.size(), &m);
    cs_bucket_entry e{};
    // Buckets are read only from a message that parsed.
    uint8_t n = parsed == 0 ? cs_down_message_buckets(&m, &e) : 0;
    // The limit is lifted before the checks and the free, so only building and parsing meet
    // failures.
    HAL_TestFailAllocAfter(-1);
    if (built == 0) {
      EXPECT_NE(std::string::npos, text.find(R"("segmentName":"n.m4s")")) << i;
    } else {
      EXPECT_TRUE(built == -1 || built == -2) << built << " at " << i;
    }
    if (parsed == 0) {
      ASSERT_EQ(1, n) << i;
      EXPECT_EQ(9007199254740993ll, e.expire_s) << i;
    } else {
      EXPECT_EQ(nullptr, m.root) << i;
    }
    cs_down_message_free(&m);
    // A parse that returned an entry is not enough on its own: the loop also waits until the
    // thumbnail tag has been filled.
    if (built == 0 && parsed == 0 && e.info.thumbnail_expire_tag[0]) break;
  }
  cJSON_InitHooks(nullptr);
}

}  // namespace
