/*
 * Data items, their JSON form, client tokens and exact 64-bit JSON integers.
 */
#include "data_model/data_model_common.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "zr_hal.h"

namespace {

// Prints into a 256-byte stack buffer and returns "<fail>" when printing fails, so a failure shows
// up as a mismatched string in the expectation instead of a read of an unset buffer.
std::string print(const cJSON* value) {
  char buf[256];
  return data_model_print_json(value, buf, sizeof buf) == 0 ? buf : "<fail>";
}

// Zeroes the whole item first, so the value union and every field not set here start at 0 or null.
// The id only points at the caller's string, and nothing in these tests frees it.
data_model_data_item_t item_of(const char* id, data_model_data_type_t type) {
  data_model_data_item_t item;
  memset(&item, 0, sizeof item);
  item.data_id = const_cast<char*>(id);
  item.data_type = type;
  return item;
}

TEST(DataModelCommon, ItemToJson) {
  struct Case {
    data_model_data_item_t item;
    const char* json;
  };
  // There is one item per named type, plus one whose type number none of the named types use. The
  // ns item keeps the null string left by item_of.
  data_model_data_item_t b = item_of("b", DATA_TYPE_BOOL), i = item_of("i", DATA_TYPE_INT),
                         f = item_of("f", DATA_TYPE_FLOAT), s = item_of("s", DATA_TYPE_STRING),
                         ns = item_of("ns", DATA_TYPE_STRING), e = item_of("e", DATA_TYPE_ENUM),
                         t = item_of("t", DATA_TYPE_TIME), bad = item_of("x", static_cast<data_model_data_type_t>(7));
  b.value.bool_value = 1;
  i.value.int_value = -42;
  f.value.float_value = 1.5;
  s.value.string_value = const_cast<char*>("hi");
  // 4000000000 is above 2147483647, so the expected text shows enum values printed as unsigned
  // numbers.
  e.value.enum_value = 4000000000u;
  t.value.time_value = 1700000000u;
  const Case cases[] = {{b, "1"},  {i, "-42"},         {f, "1.5"},        {s, "\"hi\""},
                        {ns, "\"\""}, {e, "4000000000"}, {t, "1700000000"}, {bad, "null"}};
  // Each value is a new cJSON node owned by the test, so it is deleted after printing. The item id
  // is streamed so that a failure names its case.
  for (const Case& c : cases) {
    cJSON* value = data_model_value_to_cjson(&c.item);
    EXPECT_EQ(print(value), c.json) << c.item.data_id;
    cJSON_Delete(value);
  }
  // A false bool prints as 0, matching the 1 above, so bools come out as numbers rather than JSON
  // true or false.
  b.value.bool_value = 0;
  cJSON* value = data_model_value_to_cjson(&b);
  EXPECT_EQ(print(value), "0");
  cJSON_Delete(value);

  /* Members in array order; a null id becomes "". */
  data_model_data_item_t items[] = {i, s, item_of(nullptr, DATA_TYPE_INT)};
  cJSON* object = cJSON_CreateObject();
  ASSERT_TRUE(data_model_add_items_to_object(object, items, 3));
  EXPECT_EQ(print(object), "{\"i\":-42,\"s\":\"hi\",\"\":0}");
  cJSON_Delete(object);
}

TEST(DataModelCommon, JsonToItems) {
  cJSON* root = cJSON_Parse(
      "{\"one\":1.0,\"tenth\":0.1,\"big\":3e9,\"neg\":-7,\"t\":true,\"f\":false,\"s\":\"v\","
      "\"n\":null,\"a\":[1],\"o\":{\"x\":1}}");
  ASSERT_NE(root, nullptr);
  int count = 0;
  // One item is expected per member, in member order. The whole number 1.0 is typed INT.
  data_model_data_item_t* items = create_data_items_from_json(root, &count);
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(count, 10);
  EXPECT_STREQ(items[0].data_id, "one");
  EXPECT_EQ(items[0].data_type, DATA_TYPE_INT);
  EXPECT_EQ(items[0].value.int_value, 1);
  EXPECT_EQ(items[1].data_type, DATA_TYPE_FLOAT);
  // The float is held at float precision: the value equals 0.1f widened to double, which differs
  // from the double 0.1.
  EXPECT_EQ(items[1].value.float_value, static_cast<double>(0.1f));
  EXPECT_NE(items[1].value.float_value, 0.1);
  EXPECT_EQ(items[2].data_type, DATA_TYPE_FLOAT);
  // 3e9 is whole but typed FLOAT. It comes back exact because 3e9 = 5859375 × 2^9, and 5859375
  // fits a float's 24-bit mantissa.
  EXPECT_EQ(items[2].value.float_value, 3e9);
  EXPECT_EQ(items[3].data_type, DATA_TYPE_INT);
  EXPECT_EQ(items[3].value.int_value, -7);
  EXPECT_EQ(items[4].data_type, DATA_TYPE_BOOL);
  EXPECT_EQ(items[4].value.bool_value, 1);
  EXPECT_EQ(items[5].value.bool_value, 0);
  EXPECT_EQ(items[6].data_type, DATA_TYPE_STRING);
  EXPECT_STREQ(items[6].value.string_value, "v");
  // Members 7 to 9 (the null, the array and the object) are kept as STRING items with no string,
  // so count still covers all ten members.
  for (int k = 7; k < 10; ++k) {
    EXPECT_EQ(items[k].data_type, DATA_TYPE_STRING) << k;
    EXPECT_EQ(items[k].value.string_value, nullptr) << k;
  }
  data_model_free_data_items(items, count);
  cJSON_Delete(root);

  // An empty object, an array and a bare number all give null. Count is set to 99 first so the
  // test sees it reset to 0.
  for (const char* text : {"{}", "[1,2]", "5"}) {
    cJSON* value = cJSON_Parse(text);
    count = 99;
    EXPECT_EQ(create_data_items_from_json(value, &count), nullptr) << text;
    EXPECT_EQ(count, 0) << text;
    cJSON_Delete(value);
  }
}

TEST(DataModelCommon, CopyItems) {
  data_model_data_item_t src[3] = {item_of("s", DATA_TYPE_STRING), item_of("ns", DATA_TYPE_STRING),
                                   item_of("x", static_cast<data_model_data_type_t>(7))};
  src[0].value.string_value = const_cast<char*>("text");
  src[2].value.int_value = 5;
  // The copy is deep: ids and strings get their own storage, as the pointer inequalities below
  // check. It is released with data_model_free_data_items.
  data_model_data_item_t* copy = data_model_dup_data_items(src, 3);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy[0].data_id, "s");
  EXPECT_NE(copy[0].data_id, src[0].data_id);
  EXPECT_STREQ(copy[0].value.string_value, "text");
  EXPECT_NE(copy[0].value.string_value, src[0].value.string_value);
  EXPECT_EQ(copy[1].value.string_value, nullptr);
  /* An unknown type is copied without its value. */
  EXPECT_EQ(copy[2].data_type, 7);
  EXPECT_EQ(copy[2].value.int_value, 0);
  data_model_free_data_items(copy, 3);

  data_model_data_item_t dst[3];
  // A null destination, a null source or a zero count is refused with -1.
  EXPECT_EQ(data_model_copy_data_item(nullptr, src), -1);
  EXPECT_EQ(data_model_copy_data_item(dst, nullptr), -1);
  EXPECT_EQ(data_model_copy_data_item_nums(dst, src, 0), -1);

  /* Every allocation failure leaves nothing behind (ASan checks leaks). */
  for (int64_t allowed = 0; allowed < 5; ++allowed) {
    // Each round lets the injected failure strike a later allocation. A null result must have
    // released what it had, and a non-null one must be complete with its string copied. The call
    // with -1 follows at once, before the checks and the free.
    HAL_TestFailAllocAfter(allowed);
    data_model_data_item_t* partial = data_model_dup_data_items(src, 2);
    HAL_TestFailAllocAfter(-1);
    if (partial) {
      EXPECT_STREQ(partial[0].value.string_value, "text");
      data_model_free_data_items(partial, 2);
    }
  }
}

TEST(DataModelCommon, ClientToken) {
  char token[DATA_MODEL_TOKEN_SIZE];
  data_model_generate_client_token(token, sizeof token);
  unsigned id = 0;
  unsigned long long ms = 0;
  // The token reads as an unsigned number, a dash and a millisecond count. The id must be
  // non-zero, and the count is checked against a lower bound for a wall-clock millisecond value.
  ASSERT_EQ(sscanf(token, "%u-%llu", &id, &ms), 2) << token;
  EXPECT_NE(id, 0u);
  EXPECT_GT(ms, 1600000000000ull);
  char other[DATA_MODEL_TOKEN_SIZE];
  data_model_generate_client_token(other, sizeof other);
  EXPECT_STRNE(token, other);
  char small[8];
  // An 8-byte buffer holds 7 characters and the terminator, so the token is cut to fit rather than
  // refused.
  data_model_generate_client_token(small, sizeof small);
  EXPECT_EQ(strlen(small), 7u);
}

TEST(DataModelCommon, ExactUint64) {
  struct Case {
    const char* text;
    bool found;
    uint64_t value;
  };
  // 4294967297 is 2^32 + 1 and 9007199254740993 is 2^53 + 1. Digits past UINT64_MAX saturate, -5
  // reads as 0 and 1.5e3 as 1500. In the long case the name appears inside a nested object, as an
  // array string and after an escaped quote; the value still comes from the top-level member with
  // spaces around its colon.
  const Case cases[] = {
      {"{\"timestamp\":4294967297}", true, 4294967297ull},
      {"{\"timestamp\":18446744073709551615}", true, 18446744073709551615ull},
      {"{\"timestamp\":9007199254740993}", true, 9007199254740993ull}, /* not a double */
      {"{\"timestamp\":99999999999999999999999}", true, UINT64_MAX},
      {"{\"timestamp\":-5}", true, 0},
      {"{\"timestamp\":1.5e3}", true, 1500},
      {"{ \"a\" : {\"timestamp\":1}, \"b\":[\"timestamp\",2], \"s\":\"x\\\"y\", \"timestamp\" : 7 }", true, 7},
      {"{\"timestamps\":1}", false, 0},
      {"{}", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t value = 0;
    // The text is scanned by its length, not as a C string. Only a member named exactly
    // "timestamp" matches, so "timestamps" is not found.
    EXPECT_EQ(data_model_read_uint64(c.text, strlen(c.text), "timestamp", &value), c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  cJSON* object = cJSON_CreateObject();
  // The maximum is written back with all 20 digits, which a double could not carry exactly.
  ASSERT_TRUE(data_model_add_uint64(object, "timestamp", 18446744073709551615ull));
  EXPECT_EQ(print(object), "{\"timestamp\":18446744073709551615}");
  cJSON_Delete(object);
}

TEST(DataModelCommon, PrintLimitAndPayloadParsing) {
  cJSON* object = cJSON_CreateObject();
  cJSON_AddStringToObject(object, "k", "vv"); /* {"k":"vv"}: 10 characters */
  char buf[16];
  // The 10 characters need 11 bytes with the terminator, so a limit of 10 fails with -1.
  EXPECT_EQ(data_model_print_json(object, buf, 11), 0);
  EXPECT_EQ(data_model_print_json(object, buf, 10), -1);
  cJSON_Delete(object);

  char where[40];
  const char good[] = "{\"method\":\"x\"}garbage-not-included";
  // Only the first 14 bytes, exactly {"method":"x"}, are parsed, so the trailing text is never
  // seen.
  cJSON* root = data_model_parse_payload(reinterpret_cast<const uint8_t*>(good), 14, where, sizeof where);
  ASSERT_NE(root, nullptr);
  cJSON_Delete(root);
  const char bad[] = "{\"method\":";
  EXPECT_EQ(data_model_parse_payload(reinterpret_cast<const uint8_t*>(bad), strlen(bad), where, sizeof where),
            nullptr);
  // A cut-off object gives null, and so does the same text with length 0.
  EXPECT_EQ(data_model_parse_payload(reinterpret_cast<const uint8_t*>(bad), 0, where, sizeof where), nullptr);

  data_model_reply_t reply;
  struct Case {
    const char* text;
    bool has_code;
    int code;
  };
  // A numeric code counts as present, with 0.5 read as 1. A string code, or no code, leaves
  // has_code false and code -1. The token is copied in every case.
  const Case cases[] = {{"{\"clientToken\":\"t\",\"code\":0,\"status\":\"ok\"}", true, 0},
                        {"{\"clientToken\":\"t\",\"code\":5}", true, 5},
                        {"{\"clientToken\":\"t\",\"code\":0.5}", true, 1},
                        {"{\"clientToken\":\"t\",\"code\":\"0\"}", false, -1},
                        {"{\"clientToken\":\"t\"}", false, -1}};
  for (const Case& c : cases) {
    cJSON* r = cJSON_Parse(c.text);
    data_model_parse_reply(r, &reply);
    EXPECT_STREQ(reply.client_token, "t") << c.text;
    EXPECT_EQ(reply.has_code, c.has_code) << c.text;
    EXPECT_EQ(reply.code, c.code) << c.text;
    cJSON_Delete(r);
  }
  /* A token longer than 63 characters is cut to the field. */
  std::string long_token(100, 'a');
  cJSON* r = cJSON_CreateObject();
  cJSON_AddStringToObject(r, "clientToken", long_token.c_str());
  data_model_parse_reply(r, &reply);
  EXPECT_EQ(strlen(reply.client_token), 63u);
  cJSON_Delete(r);
}

}  // namespace
