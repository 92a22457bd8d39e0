/*
 * Tests the pieces that turn report items into an upload body: two-level string escaping,
 * histogram bucket configurations and cumulative counting, per-kind aggregation, tag text
 * ordering, and the finished payload. Items are built with report_item_alloc, get a
 * histogram_state when their kind is a histogram, take values through report_item_add and are
 * pushed into a report_bundle. data_report_build_payload then renders the bundle into an outer
 * JSON object whose report_data member is a string holding the escaped inner array. Escaped output
 * is checked both byte for byte and by decoding it twice with cJSON.
 */
#include "telemetry/iot_data_report_body.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Json = std::unique_ptr<cJSON, void (*)(cJSON*)>;

// A failed parse yields a null Json, which the callers check before dereferencing; cJSON_Delete
// frees the tree when the handle goes out of scope.
Json parse(const std::string& text) { return Json(cJSON_Parse(text.c_str()), cJSON_Delete); }

TEST(DataReportBody, EscapesForTwoLevels) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\"b", R"(a\\\"b)"},
      {"a\\b", R"(a\\\\b)"},
      {"\b\t\n\f\r", R"(\\b\\t\\n\\f\\r)"},
      {std::string("\x01\x1f\0", 3), R"(\\u0001\\u001f\\u0000)"},
      {"caf\xc3\xa9\x7f", "caf\xc3\xa9\x7f"},
  };
  for (const auto& c : cases) {
    // Starting from "x" shows that the function appends to the string instead of replacing it.
    std::string out = "x";
    data_report_escape2_append(out, c.in);
    EXPECT_EQ(out, "x" + c.out) << c.in;
    /* Decoding twice gives the original back. */
    Json once = parse("\"" + out.substr(1) + "\"");
    ASSERT_TRUE(once && cJSON_IsString(once.get())) << out;
    Json twice = parse(std::string("\"") + once->valuestring + "\"");
    // The second decoding is compared only without an embedded NUL, because valuestring is a
    // NUL-terminated C string and cannot carry one.
    if (c.in.find('\0') == std::string::npos) {
      ASSERT_TRUE(twice && cJSON_IsString(twice.get()));
      EXPECT_EQ(twice->valuestring, c.in);
    }
  }
}

TEST(DataReportBody, HistogramConfigurations) {
  struct {
    const char* name;
    size_t bounds;
    uint32_t first;
  } known[] = {
      {"iot_login_cost_time", 9, 10},        {"zeva_enter_room_cost_time", 9, 10},
      {"aitalk_first_bot_audio_cost", 9, 10}, {"aitalk_asr_latency", 9, 10},
      {"aitalk_llm_first_token_cost", 9, 10}, {"aitalk_tts_first_frame_cost", 9, 10},
      {"aitalk_session_duration", 10, 30},
  };
  for (const auto& k : known) {
    const histogram_config* c = histogram_find_config(k.name);
    ASSERT_NE(c, nullptr) << k.name;
    EXPECT_EQ(c->bound_count, k.bounds);
    EXPECT_EQ(c->bounds[0], k.first);
    // Every listed configuration ends at 4000000000, so the last bucket catches any value up to
    // that bound.
    EXPECT_EQ(c->bounds[c->bound_count - 1], 4000000000u);
  }
  EXPECT_EQ(histogram_find_config("iot_login_count"), nullptr);
  // Lookup is case-sensitive, and names without a configuration, as well as a null name, give
  // null.
  EXPECT_EQ(histogram_find_config("IOT_LOGIN_COST_TIME"), nullptr);
  EXPECT_EQ(histogram_find_config(nullptr), nullptr);
}

TEST(DataReportBody, HistogramBucketsAreCumulative) {
  histogram_state* h = histogram_state_alloc(histogram_find_config("iot_login_cost_time"));
  ASSERT_NE(h, nullptr);
  // Buckets are cumulative: bucket i counts the values that are at most bounds[i]. With bounds 10,
  // 50, 200, … the value 120 is above 10 and 50, so buckets 0 and 1 stay at 0 and every bucket
  // from 200 upward reads 1.
  histogram_state_add(h, 120);
  const uint32_t after_120[] = {0, 0, 1, 1, 1, 1, 1, 1, 1};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(h->buckets[i], after_120[i]) << "bound " << h->config->bounds[i];
  EXPECT_EQ(h->min, 120u);
  EXPECT_EQ(h->max, 120u);
  EXPECT_EQ(h->sum, 120u);
  EXPECT_EQ(h->total_count, 1u);

  /* A value equal to a bound counts in that bucket; the first value does not
   * pin the minimum at 0. */
  histogram_state_add(h, 10);
  histogram_state_add(h, 4000000000u);
  // Adding 10 raises every bucket by one, since 10 is at most every bound. Adding 4000000000
  // raises only the last bucket, which it equals. That gives 1,1,2,…,2,3, and the sum is
  // 120+10+4000000000.
  const uint32_t after_all[] = {1, 1, 2, 2, 2, 2, 2, 2, 3};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(h->buckets[i], after_all[i]) << "bound " << h->config->bounds[i];
  EXPECT_EQ(h->min, 10u);
  EXPECT_EQ(h->max, 4000000000u);
  EXPECT_EQ(h->total_count, 3u);
  EXPECT_EQ(h->sum, 4000000130u);

  // ref hands back the same pointer with one more reference, so two unrefs are needed; unref of
  // null does nothing.
  EXPECT_EQ(histogram_state_ref(h), h);
  histogram_state_unref(h);
  histogram_state_unref(h);
  histogram_state_unref(nullptr);
  EXPECT_EQ(histogram_state_alloc(nullptr), nullptr);
}

TEST(DataReportBody, AggregationByKind) {
  struct {
    int kind;
    std::vector<uint32_t> values;
    uint32_t value;
    uint32_t count;
  } cases[] = {
      {DATA_REPORT_KIND_SUM, {1, 1, 1}, 3, 3},
      {DATA_REPORT_KIND_SUM, {0xFFFFFFFFu, 2}, 1, 2}, /* 32-bit values wrap */
      {DATA_REPORT_KIND_AVG, {10, 20, 40}, 70, 3},
      {DATA_REPORT_KIND_MIN, {50, 7, 9}, 7, 3},
      {DATA_REPORT_KIND_MIN, {0, 5}, 0, 2},
      {DATA_REPORT_KIND_MAX, {3, 90, 12}, 90, 3},
      {DATA_REPORT_KIND_MAX, {0, 0}, 0, 2},
      {7, {5, 100, 1}, 5, 1}, /* unknown kinds keep their first value */
      {-1, {4, 2}, 4, 1},
  };
  for (const auto& c : cases) {
    // Null tags are accepted, and any kind outside the known ones still allocates.
    report_item* item = report_item_alloc("k|", "m", nullptr, c.kind);
    ASSERT_NE(item, nullptr);
    for (uint32_t v : c.values) report_item_add(item, v);
    EXPECT_EQ(item->value, c.value) << "kind " << c.kind;
    EXPECT_EQ(item->count, c.count) << "kind " << c.kind;
    report_item_unref(item);
  }
  // A null key or a null metric makes allocation fail.
  EXPECT_EQ(report_item_alloc(nullptr, "m", nullptr, 0), nullptr);
  EXPECT_EQ(report_item_alloc("k", nullptr, nullptr, 0), nullptr);
}

TEST(DataReportBody, TagTextInByteOrder) {
  EXPECT_EQ(data_report_tag_text({}), "");
  // Entries are sorted by raw bytes, so "B" (0x42) comes before "a" (0x61). Values are not escaped
  // here, so "=" and "," inside a value appear as they are.
  EXPECT_EQ(data_report_tag_text({{"b", "2"}, {"a", "1"}, {"B", "3"}}), "B=3,a=1,b=2");
  EXPECT_EQ(data_report_tag_text({{"k", "v=w,x"}}), "k=v=w,x");
}

/* A bundle of items with the given tags, holding one reference each. */
struct BundleFixture {
  report_bundle* bundle;
  explicit BundleFixture(const data_report_tags& tags) {
    bundle = report_bundle_alloc(data_report_tag_text(tags).c_str());
  }
  ~BundleFixture() { report_bundle_unref(bundle); }
  report_item* add(const char* metric, int kind, std::vector<uint32_t> values, const data_report_tags& tags) {
    // The key is the metric, a "|" and the tag text, the same key form used in AggregationByKind.
    std::string key = std::string(metric) + "|" + data_report_tag_text(tags);
    report_item* item = report_item_alloc(key.c_str(), metric, &tags, kind);
    // The histogram state is attached before any value is added so that report_item_add can fill
    // it. For a metric without a configuration, histogram_find_config gives null and the state is
    // null as well.
    if (kind == DATA_REPORT_KIND_HISTOGRAM) item->histogram = histogram_state_alloc(histogram_find_config(metric));
    for (uint32_t v : values) report_item_add(item, v);
    bundle->items.push_back(item);
    return item;
  }
};

// In order: data type 5, app mark, security level name and environment, as they appear in the
// outer object below.
const data_report_header kHeader{5, "mark", "default", "test-env"};

TEST(DataReportBody, PayloadIsTheExactEmbeddedText) {
  data_report_tags tags{{"sdk_version", "1.0"}, {"device_id", "d1"}};
  BundleFixture f(tags);
  f.add("iot_login_count", DATA_REPORT_KIND_SUM, {1, 1, 1}, tags);
  f.add("rtt", DATA_REPORT_KIND_AVG, {10, 30}, tags);
  f.add("low", DATA_REPORT_KIND_MIN, {9, 4}, tags);
  f.add("iot_login_cost_time", DATA_REPORT_KIND_HISTOGRAM, {120}, tags);
  f.add("aitalk_session_duration", DATA_REPORT_KIND_HISTOGRAM, {}, tags);
  // AVG reports the sum 10+30=40 together with count 2, while SUM and MIN carry no count. Tags
  // come out sorted, so device_id precedes sdk_version. The empty histogram still lists all ten
  // bounds with zero min, max and sum.
  const std::string expected =
      R"({"data_type":5,"report_cnt":1,"app_mark":"mark","sec_lvl_en_name":"default","env":"test-env",)"
      R"("report_data":"[{\"metrics\":[)"
      R"({\"metric\":\"iot_login_count\",\"cal_op\":\"SUM\",\"value\":3},)"
      R"({\"metric\":\"rtt\",\"cal_op\":\"AVG\",\"value\":40,\"count\":2},)"
      R"({\"metric\":\"low\",\"cal_op\":\"MIN\",\"value\":4},)"
      R"({\"metric\":\"iot_login_cost_time\",\"cal_op\":\"HISTOGRAM\",\"buckets_value\":{\"min\":120,)"
      R"(\"max\":120,\"total_count\":1,\"buckets\":{\"10\":0,\"50\":0,\"200\":1,\"500\":1,\"1000\":1,)"
      R"(\"2500\":1,\"5000\":1,\"10000\":1,\"4000000000\":1},\"sum\":120}},)"
      R"({\"metric\":\"aitalk_session_duration\",\"cal_op\":\"HISTOGRAM\",\"buckets_value\":{\"min\":0,)"
      R"(\"max\":0,\"total_count\":0,\"buckets\":{\"30\":0,\"60\":0,\"120\":0,\"300\":0,\"600\":0,)"
      R"(\"1800\":0,\"3600\":0,\"7200\":0,\"10800\":0,\"4000000000\":0},\"sum\":0}}],)"
      R"(\"tags\":{\"device_id\":\"d1\",\"sdk_version\":\"1.0\"}}]"})";
  EXPECT_EQ(data_report_build_payload(f.bundle, kHeader), expected);
}

TEST(DataReportBody, HostileNamesAndTagsSurviveBothDecodings) {
  // The explicit length of 10 keeps the control byte 0x01 as the final character.
  const std::string nasty = std::string("q\"b\\s\tn\nc\x01", 10);
  data_report_tags tags{{"k\"ey", nasty}, {"plain", "v"}};
  BundleFixture f(tags);
  f.add(nasty.c_str(), DATA_REPORT_KIND_MAX, {5, 8}, tags);
  std::string body = data_report_build_payload(f.bundle, kHeader);
  // The raw body must hold the name in twice-escaped form.
  EXPECT_NE(body.find(R"(q\\\"b\\\\s\\tn\\nc\\u0001)"), std::string::npos) << body;

  Json outer = parse(body);
  ASSERT_TRUE(outer) << body;
  cJSON* report_data = cJSON_GetObjectItem(outer.get(), "report_data");
  ASSERT_TRUE(cJSON_IsString(report_data));
  // Parsing the outer body decoded one level; parsing report_data decodes the second.
  Json inner = parse(report_data->valuestring);
  ASSERT_TRUE(inner && cJSON_IsArray(inner.get())) << report_data->valuestring;
  cJSON* entry = cJSON_GetArrayItem(inner.get(), 0);
  cJSON* metric = cJSON_GetArrayItem(cJSON_GetObjectItem(entry, "metrics"), 0);
  EXPECT_EQ(cJSON_GetObjectItem(metric, "metric")->valuestring, nasty);
  EXPECT_STREQ(cJSON_GetObjectItem(metric, "cal_op")->valuestring, "MAX");
  EXPECT_EQ(cJSON_GetObjectItem(metric, "value")->valueint, 8);
  cJSON* out_tags = cJSON_GetObjectItem(entry, "tags");
  // A case-sensitive lookup matches the key with its embedded quote exactly.
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(out_tags, "k\"ey")->valuestring, nasty);
  EXPECT_EQ(cJSON_GetArraySize(out_tags), 2);
}

TEST(DataReportBody, EmptyBundleHasNoBody) {
  // An empty tag text is allowed, but a bundle without items produces no payload, and neither does
  // a null bundle.
  report_bundle* empty = report_bundle_alloc("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(data_report_build_payload(empty, kHeader), "");
  EXPECT_EQ(data_report_build_payload(nullptr, kHeader), "");
  EXPECT_EQ(report_bundle_ref(empty), empty);
  report_bundle_unref(empty);
  report_bundle_unref(empty);
  report_bundle_unref(nullptr);
  EXPECT_EQ(report_bundle_alloc(nullptr), nullptr);
}

}  // namespace
