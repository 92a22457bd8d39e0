/*
 * The message builders and parsers of properties, events and actions.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "data_model/data_model_action.h"
#include "data_model/data_model_event.h"
#include "data_model/data_model_property.h"

namespace {

// This is the same zeroed helper as in the common tests: only the id and type are set, and the id
// points at the caller's string.
data_model_data_item_t item_of(const char* id, data_model_data_type_t type) {
  data_model_data_item_t item;
  memset(&item, 0, sizeof item);
  item.data_id = const_cast<char*>(id);
  item.data_type = type;
  return item;
}

TEST(DataModelMessages, PropertyReport) {
  data_model_data_item_t items[3] = {item_of("power", DATA_TYPE_BOOL), item_of("level", DATA_TYPE_INT),
                                     item_of("name", DATA_TYPE_STRING)};
  items[0].value.bool_value = 1;
  items[1].value.int_value = 7;
  items[2].value.string_value = const_cast<char*>("cam \"one\"");
  int tag = 0;
  // The user pointer is stored on every entry, checked here on the third. The token and time are
  // set by hand below so the expected text is fixed.
  property_request_info_t* request = create_property_request_info(items, 3, &tag);
  ASSERT_NE(request, nullptr);
  ASSERT_EQ(request->entry_count, 3);
  EXPECT_EQ(request->entries[2].user_data, &tag);
  // UINT64_MAX as the creation time shows the timestamp written with all its digits.
  request->create_time_ms = 18446744073709551615ull;
  snprintf(request->client_token, sizeof request->client_token, "tok-1");
  char buf[DATA_MODEL_MAX_MESSAGE_SIZE];
  ASSERT_EQ(build_property_report_json_string(request, buf, sizeof buf), 0);
  // Items keep their order under params, the bool prints as 1, and the quotes inside the name are
  // escaped.
  EXPECT_STREQ(buf,
               "{\"method\":\"report\",\"clientToken\":\"tok-1\",\"timestamp\":18446744073709551615,"
               "\"params\":{\"power\":1,\"level\":7,\"name\":\"cam \\\"one\\\"\"}}");
  // A buffer exactly as long as the text has no room for the terminator, so it fails with -1. A
  // null request gives -3.
  EXPECT_EQ(build_property_report_json_string(request, buf, strlen(buf)), -1);
  EXPECT_EQ(build_property_report_json_string(nullptr, buf, sizeof buf), -3);
  destroy_property_request_info(request);

  /* A message over 5120 bytes is refused. */
  std::string huge(DATA_MODEL_MAX_MESSAGE_SIZE, 'x');
  data_model_data_item_t big = item_of("big", DATA_TYPE_STRING);
  big.value.string_value = &huge[0];
  // Creating the request from a DATA_MODEL_MAX_MESSAGE_SIZE-character string succeeds; only
  // building the message fails.
  request = create_property_request_info(&big, 1, nullptr);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(build_property_report_json_string(request, buf, sizeof buf), -1);
  destroy_property_request_info(request);
  // A zero item count gives no request.
  EXPECT_EQ(create_property_request_info(items, 0, nullptr), nullptr);
}

TEST(DataModelMessages, PropertyControl) {
  struct Case {
    const char* text;
    int count; /* 0: refused */
    const char* token;
  };
  // A missing clientToken gives an empty token. Empty, non-object or missing params give no items
  // and count 0, but the token is still copied out.
  const Case cases[] = {
      {"{\"method\":\"control\",\"clientToken\":\"c1\",\"params\":{\"a\":1,\"b\":\"x\"}}", 2, "c1"},
      {"{\"method\":\"control\",\"params\":{\"a\":2.5}}", 1, ""},
      {"{\"method\":\"control\",\"clientToken\":\"c2\",\"params\":{}}", 0, "c2"},
      {"{\"method\":\"control\",\"clientToken\":\"c3\",\"params\":[1]}", 0, "c3"},
      {"{\"method\":\"control\",\"clientToken\":\"c4\"}", 0, "c4"},
  };
  for (const Case& c : cases) {
    cJSON* root = cJSON_Parse(c.text);
    char token[DATA_MODEL_TOKEN_SIZE];
    int count = -1;
    data_model_data_item_t* items = parse_property_control(root, token, sizeof token, &count);
    EXPECT_EQ(count, c.count) << c.text;
    EXPECT_EQ(items != nullptr, c.count > 0) << c.text;
    EXPECT_STREQ(token, c.token) << c.text;
    // The loop frees a null list with count 0 for the refused cases too.
    data_model_free_data_items(items, count);
    cJSON_Delete(root);
  }
  char buf[128];
  // The reply echoes the given token with code 0 and status ok.
  ASSERT_EQ(build_property_control_reply_json_string("c1", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "{\"method\":\"control_reply\",\"clientToken\":\"c1\",\"code\":0,\"status\":\"ok\"}");
}

TEST(DataModelMessages, EventReport) {
  data_model_data_item_t item = item_of("temp", DATA_TYPE_FLOAT);
  item.value.float_value = 21.5;
  struct Case {
    unsigned type;
    int data_num;
    const char* event_id;
    const char* expected_tail;
  };
  // Type 1 prints alert and 2 prints fault, while 0 and 7 both print info. With data_num 0 there
  // is no params member, and a null id prints as an empty string.
  const Case cases[] = {
      {1, 0, "motion", "\"eventId\":\"motion\",\"type\":\"alert\",\"timestamp\":1700000000123}"},
      {2, 1, "heat", "\"eventId\":\"heat\",\"type\":\"fault\",\"timestamp\":1700000000123,\"params\":{\"temp\":21.5}}"},
      {0, 1, nullptr, "\"eventId\":\"\",\"type\":\"info\",\"timestamp\":1700000000123,\"params\":{\"temp\":21.5}}"},
      {7, 0, "odd", "\"eventId\":\"odd\",\"type\":\"info\",\"timestamp\":1700000000123}"},
  };
  for (const Case& c : cases) {
    // The items pointer is set only when the count is non-zero.
    zr_iot_data_model_event_t event = {c.event_id, c.type, c.data_num, c.data_num ? &item : nullptr};
    event_request_info_t* request = create_event_request_info(&event, 1, nullptr);
    ASSERT_NE(request, nullptr);
    request->create_time_ms = 1700000000123ull;
    snprintf(request->client_token, sizeof request->client_token, "e-1");
    char buf[512];
    ASSERT_EQ(build_event_report_json_string(request, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf),
              std::string("{\"method\":\"event_post\",\"clientToken\":\"e-1\",\"version\":\"1.0\",") + c.expected_tail);
    destroy_event_request_info(request);
  }
  /* Several events: all are kept, the message describes the first. */
  zr_iot_data_model_event_t events[2] = {{"first", 0, 1, &item}, {"second", 1, 0, nullptr}};
  event_request_info_t* request = create_event_request_info(events, 2, nullptr);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->entry_count, 2);
  EXPECT_STREQ(request->entries[1].event_id, "second");
  EXPECT_EQ(request->entries[0].data_num, 1);
  // The first entry holds its own copy of the item rather than the caller's pointer.
  EXPECT_NE(request->entries[0].data, &item);
  destroy_event_request_info(request);
  // A null request is refused with -3, even with a null buffer and size 0.
  EXPECT_EQ(build_event_report_json_string(nullptr, nullptr, 0), -3);
}

TEST(DataModelMessages, ActionParse) {
  struct Case {
    const char* text;
    const char* action_id;
    const char* token;
    uint32_t timestamp;
    int inputs;
  };
  // 4294967297 keeps only its low 32 bits, 1. A missing timestamp, or a string one, takes the
  // fallback 12345 passed in. Params that are not an object give no inputs, and a missing token or
  // actionId stays null.
  const Case cases[] = {
      {"{\"method\":\"action\",\"actionId\":\"reboot\",\"clientToken\":\"a1\",\"timestamp\":4294967297,"
       "\"params\":{\"delay\":5,\"mode\":\"soft\"}}",
       "reboot", "a1", 1, 2},
      {"{\"method\":\"action\",\"actionId\":\"x\",\"timestamp\":1700000000,\"params\":{}}", "x", nullptr, 1700000000u,
       0},
      {"{\"method\":\"action\",\"params\":\"no\"}", nullptr, nullptr, 12345, 0},
      {"{\"method\":\"action\",\"timestamp\":\"1\"}", nullptr, nullptr, 12345, 0},
  };
  for (const Case& c : cases) {
    // The third argument is the timestamp used when the message has none that can be read.
    zr_iot_data_model_action_t* action = create_action_from_json(c.text, strlen(c.text), 12345);
    ASSERT_NE(action, nullptr) << c.text;
    EXPECT_EQ(action->action_id == nullptr, c.action_id == nullptr) << c.text;
    if (c.action_id) {
      EXPECT_STREQ(action->action_id, c.action_id);
    }
    EXPECT_EQ(action->token == nullptr, c.token == nullptr) << c.text;
    if (c.token) {
      EXPECT_STREQ(action->token, c.token);
    }
    EXPECT_EQ(action->timestamp, c.timestamp) << c.text;
    EXPECT_EQ(action->input_data_num, c.inputs) << c.text;
    // Outputs start empty, for the action callback to fill.
    EXPECT_EQ(action->output_data_num, 0);
    EXPECT_EQ(action->output_data, nullptr);
    destroy_action(action);
  }
  // Text that does not parse gives no action at all, unlike the missing-field cases above, which
  // still give one.
  EXPECT_EQ(create_action_from_json("{", 1, 0), nullptr);
}

TEST(DataModelMessages, ActionReply) {
  data_model_data_item_t out[2] = {item_of("ok", DATA_TYPE_BOOL), item_of(nullptr, DATA_TYPE_TIME)};
  out[0].value.bool_value = 1;
  out[1].value.time_value = 9;
  // Two outputs are given. The one with a null id is expected under an empty key.
  zr_iot_data_model_action_t action = {"reboot", "a1", 1, 0, nullptr, 2, out};
  char buf[256];
  // Result 0 gives code 0 and status success, with the outputs under response in order.
  ASSERT_EQ(build_action_reply_json_string(&action, 0, buf, sizeof buf), 0);
  EXPECT_STREQ(buf,
               "{\"method\":\"action_reply\",\"clientToken\":\"a1\",\"code\":0,\"status\":\"success\","
               "\"response\":{\"ok\":1,\"\":9}}");
  action.token = nullptr;
  action.output_data = nullptr; /* a count without items gives an empty response */
  // A non-zero result is sent as the code, with status "action execution failed". A null token
  // prints as an empty string.
  ASSERT_EQ(build_action_reply_json_string(&action, 2, buf, sizeof buf), 0);
  EXPECT_STREQ(buf,
               "{\"method\":\"action_reply\",\"clientToken\":\"\",\"code\":2,\"status\":\"action execution failed\","
               "\"response\":{}}");
  // 20 bytes cannot hold the reply, so the call returns -1.
  EXPECT_EQ(build_action_reply_json_string(&action, 2, buf, 20), -1);
}

}  // namespace
