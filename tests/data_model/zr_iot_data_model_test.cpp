/*
 * The data model end to end: the SDK logged in to a real mosquitto broker,
 * the cloud simulator's thing service answering reports and sending control
 * messages and actions.
 */
#include "zr_iot_data_model.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud_session.h"
#include "data_model/data_model_property.h"
#include "data_model/zr_iot_data_model_impl.h"
#include "nb_util.h"

namespace {

using namespace std::chrono_literals;
using cloud_session::wait_until;

// One settled report as a result callback saw it: the item or event id, the user pointer passed
// with the report, and the result code.
struct Result {
  std::string id;
  void* user;
  int result;
};

/* What the callbacks saw; they run on the loop thread. */
struct Record {
  // Guards every field below, since the callbacks append from the loop thread while the test
  // thread reads.
  std::mutex mu;
  std::vector<Result> property_results, event_results;
  std::vector<std::pair<std::string, std::string>> controls; /* id, printed value */
  std::vector<zr_iot_data_model_action_t> actions;           /* copies without pointers */
  std::vector<std::string> action_ids;
  // Returned by on_action and so sent as the reply's code. SetUp resets it to 0.
  int action_result = 0;
  // Storage the action callback hands over as outputs. Being inside the static record, it outlives
  // the callback. SetUp does not clear it, so a test that expects outputs fills it first.
  data_model_data_item_t outputs[2];
};

// A function-local static shared by every test in the process. SetUp clears its lists before each
// test.
Record& rec() {
  static Record r;
  return r;
}

// A null id is recorded as an empty string, so each entry holds a string.
void on_property_result(const char* id, void* user, int result) {
  std::lock_guard<std::mutex> g(rec().mu);
  rec().property_results.push_back({id ? id : "", user, result});
}

void on_event_result(const char* id, void* user, int result) {
  std::lock_guard<std::mutex> g(rec().mu);
  rec().event_results.push_back({id ? id : "", user, result});
}

// Only INT and STRING values are printed: other types are recorded as "?", and a null string as
// "<null>". The text is built before the lock is taken.
void on_control(const char* id, const data_model_data_item_t* item) {
  std::string value = item->data_type == DATA_TYPE_INT      ? std::to_string(item->value.int_value)
                      : item->data_type == DATA_TYPE_STRING ? std::string(item->value.string_value ? item->value.string_value : "<null>")
                                                            : "?";
  std::lock_guard<std::mutex> g(rec().mu);
  rec().controls.emplace_back(id ? id : "", value);
}

// Copies the action before setting its outputs, so the record shows what arrived. It then points
// the outputs at rec().outputs and returns action_result; the Actions test shows these coming back
// as the reply's response and code.
int on_action(const char* id, zr_iot_data_model_action_t* action) {
  std::lock_guard<std::mutex> g(rec().mu);
  rec().action_ids.push_back(id ? id : "");
  zr_iot_data_model_action_t copy = *action;
  rec().actions.push_back(copy);
  action->output_data_num = 2;
  action->output_data = rec().outputs;
  return rec().action_result;
}

class DataModelTest : public cloud_session::CloudSessionTest {
 protected:
  // The base setup runs first. Then the simulator's thing state is reset and the shared record
  // cleared, because rec() survives from earlier tests.
  void SetUp() override {
    CloudSessionTest::SetUp();
    ASSERT_EQ(sim_->control("POST", "/_test/thing/reset"), 200);
    std::lock_guard<std::mutex> g(rec().mu);
    rec().property_results.clear();
    rec().event_results.clear();
    rec().controls.clear();
    rec().actions.clear();
    rec().action_ids.clear();
    rec().action_result = 0;
  }
  // Deinit runs before the base teardown so the module goes down while the session still exists.
  // When a test already deinitialised, this call only returns -4.
  void TearDown() override {
    zr_iot_data_model_deinit();
    CloudSessionTest::TearDown();
  }

  // login() must come first because init needs the device identity. Both log waits must pass
  // before a test sends anything downstream.
  void start() {
    login();
    ASSERT_EQ(zr_iot_data_model_init(on_property_result, on_control, on_event_result, on_action), 0);
    ASSERT_TRUE(cloud_session::lines().wait_count("data model topics subscribed", 1));
    /* The broker has acknowledged the subscription before anything is sent to it. */
    ASSERT_TRUE(cloud_session::lines().wait_count("|-subscribed: topic=$thing/down/action/", 1));
  }

  /* Device messages the simulator received on topics containing part. */
  static std::vector<std::string> messages(const std::string& part) {
    // Fetches and parses the simulator's whole message log on each call. It keeps the unformatted
    // bodies of matching topics in log order, and a body that prints as null becomes an empty
    // string.
    std::vector<std::string> out;
    cJSON* root = cJSON_Parse(sim_control_get("/_test/thing").c_str());
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "messages");
    const cJSON* m = nullptr;
    cJSON_ArrayForEach(m, list) {
      const cJSON* topic = cJSON_GetObjectItemCaseSensitive(m, "topic");
      if (!cJSON_IsString(topic) || std::string(topic->valuestring).find(part) == std::string::npos) continue;
      const cJSON* json = cJSON_GetObjectItemCaseSensitive(m, "body");
      /* The core's own device-ability report shares the property topic. */
      const cJSON* token = cJSON_GetObjectItemCaseSensitive(json, "clientToken");
      if (cJSON_IsString(token) && std::string(token->valuestring).rfind("sys-", 0) == 0) continue;
      char* body = cJSON_PrintUnformatted(json);
      out.emplace_back(body ? body : "");
      cJSON_free(body);
    }
    cJSON_Delete(root);
    return out;
  }

  static std::string send(const char* kind, const std::string& message,
                          const zr_test::MqttTestDevice* device = nullptr) {
    // The message is spliced in unquoted, so it must already be JSON. The device defaults to the
    // broker's own one.
    const auto& d = device ? *device : broker_->device();
    std::string body = std::string("{\"kind\":\"") + kind + "\",\"product_id\":\"" + d.product_id +
                       "\",\"device_name\":\"" + d.device_name + "\",\"message\":" + message + "}";
    return control("POST", "/_test/thing/send", body);
  }

  // The counts are read under the lock because the callbacks append on the loop thread.
  static size_t property_result_count() {
    std::lock_guard<std::mutex> g(rec().mu);
    return rec().property_results.size();
  }
  static size_t event_result_count() {
    std::lock_guard<std::mutex> g(rec().mu);
    return rec().event_results.size();
  }
};

// Value-initialised, so every field not set here is zero.
data_model_data_item_t int_item(const char* id, int v) {
  data_model_data_item_t item{};
  item.data_id = const_cast<char*>(id);
  item.data_type = DATA_TYPE_INT;
  item.value.int_value = v;
  return item;
}

// The codes: -4 for deinit or report with no instance and for init before login, -5 for a second
// init, -3 for a null list or zero count, and -1 for a 6000-character string too large for one
// message.
TEST_F(DataModelTest, LifecycleCodes) {
  data_model_data_item_t item = int_item("a", 1);
  EXPECT_EQ(zr_iot_data_model_deinit(), -4);
  EXPECT_EQ(zr_iot_data_model_report_property(&item, 1, nullptr), -4);
  /* No login yet: no device identity. */
  EXPECT_EQ(zr_iot_data_model_init(nullptr, nullptr, nullptr, nullptr), -4);
  login();
  ASSERT_EQ(zr_iot_data_model_init(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(zr_iot_data_model_init(nullptr, nullptr, nullptr, nullptr), -5);
  EXPECT_EQ(zr_iot_data_model_report_property(nullptr, 1, nullptr), -3);
  EXPECT_EQ(zr_iot_data_model_report_property(&item, 0, nullptr), -3);
  EXPECT_EQ(zr_iot_data_model_report_event(nullptr, 1, nullptr), -3);
  std::string huge(6000, 'x');
  data_model_data_item_t big{};
  big.data_id = const_cast<char*>("big");
  big.data_type = DATA_TYPE_STRING;
  big.value.string_value = &huge[0];
  EXPECT_EQ(zr_iot_data_model_report_property(&big, 1, nullptr), -1);
  // After one deinit the instance is gone, so a second deinit and a report both return -4. The
  // freeing is then awaited through the log.
  EXPECT_EQ(zr_iot_data_model_deinit(), 0);
  EXPECT_EQ(zr_iot_data_model_deinit(), -4);
  EXPECT_EQ(zr_iot_data_model_report_property(&item, 1, nullptr), -4);
  EXPECT_TRUE(cloud_session::lines().wait_count("data model impl freed", 1));
}

TEST_F(DataModelTest, ThreeItemsOneMessageThreeResults) {
  ASSERT_NO_FATAL_FAILURE(start());
  data_model_data_item_t items[3] = {int_item("a", 1), int_item("b", 2), int_item("c", 3)};
  // The third item becomes a bool, which the params text shows as 1.
  items[2].data_type = DATA_TYPE_BOOL;
  items[2].value.bool_value = 1;
  int tag = 0;
  // One call with three items sends one message but settles three times, once per item in item
  // order, each with the same user pointer.
  ASSERT_EQ(zr_iot_data_model_report_property(items, 3, &tag), 0);
  ASSERT_TRUE(wait_until([] { return property_result_count() >= 3; }));
  auto sent = messages("$thing/up/property/");
  ASSERT_EQ(sent.size(), 1u);
  cJSON* body = cJSON_Parse(sent[0].c_str());
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(body, "method")->valuestring, "report");
  char* params = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(body, "params"));
  EXPECT_STREQ(params, "{\"a\":1,\"b\":2,\"c\":1}");
  cJSON_free(params);
  // The timestamp is in milliseconds, so it is well above 1.6e12.
  EXPECT_GT(cJSON_GetObjectItemCaseSensitive(body, "timestamp")->valuedouble, 1.6e12);
  cJSON_Delete(body);
  std::lock_guard<std::mutex> g(rec().mu);
  ASSERT_EQ(rec().property_results.size(), 3u);
  const char* ids[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rec().property_results[i].id, ids[i]);
    EXPECT_EQ(rec().property_results[i].user, &tag);
    EXPECT_EQ(rec().property_results[i].result, DATA_MODEL_RESULT_SUCCESS);
  }
}

TEST_F(DataModelTest, RejectedRepliesAndLocalFailure) {
  ASSERT_NO_FATAL_FAILURE(start());
  data_model_data_item_t item = int_item("a", 1);
  int tag = 0;
  for (const char* code : {"5", "null"}) {
    // Sets the code of the simulator's report replies. A non-zero code and a null code both settle
    // as REJECTED.
    control("POST", "/_test/thing", std::string("{\"report_code\":") + code + "}");
    size_t before = property_result_count();
    ASSERT_EQ(zr_iot_data_model_report_property(&item, 1, &tag), 0);
    ASSERT_TRUE(wait_until([&] { return property_result_count() > before; })) << code;
    std::lock_guard<std::mutex> g(rec().mu);
    EXPECT_EQ(rec().property_results.back().result, DATA_MODEL_RESULT_REJECTED) << code;
  }
  /* Without a connection the publish fails at once: a local time-out. */
  ASSERT_EQ(zr_iot_logout(), 0);
  data_model_data_item_t two[2] = {int_item("x", 1), int_item("y", 2)};
  size_t before = property_result_count();
  // The call still returns 0. The failure comes back through the callback, once per item, both as
  // LOCAL_TIMEOUT.
  ASSERT_EQ(zr_iot_data_model_report_property(two, 2, &tag), 0);
  ASSERT_TRUE(wait_until([&] { return property_result_count() >= before + 2; }));
  std::lock_guard<std::mutex> g(rec().mu);
  EXPECT_EQ(rec().property_results[before].id, "x");
  EXPECT_EQ(rec().property_results[before].result, DATA_MODEL_RESULT_LOCAL_TIMEOUT);
  EXPECT_EQ(rec().property_results[before + 1].result, DATA_MODEL_RESULT_LOCAL_TIMEOUT);
}

TEST_F(DataModelTest, UnmatchedReplyLeavesReportPending) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The simulator stops replying, so only replies sent by the test can settle the report.
  control("POST", "/_test/thing", "{\"silent\":true}");
  data_model_data_item_t item = int_item("a", 1);
  ASSERT_EQ(zr_iot_data_model_report_property(&item, 1, nullptr), 0);
  ASSERT_TRUE(wait_until([] { return messages("$thing/up/property/").size() == 1; }));
  cJSON* body = cJSON_Parse(messages("$thing/up/property/")[0].c_str());
  std::string token = cJSON_GetObjectItemCaseSensitive(body, "clientToken")->valuestring;
  cJSON_Delete(body);
  /* A reply for another token changes nothing; the right one settles it. */
  std::string reply = "{\"method\":\"report_reply\",\"clientToken\":\"other\",\"code\":0,\"status\":\"ok\"}";
  send("control", reply);
  send("control", "{\"method\":\"control\",\"clientToken\":\"sync\",\"params\":{\"p\":1}}");
  /* The control reply shows the messages before it have been handled. */
  ASSERT_TRUE(wait_until([] { return messages("$thing/up/property/").size() == 2; }));
  // There is no result yet: the reply with the wrong token was handled and ignored.
  EXPECT_EQ(property_result_count(), 0u);
  // This reply carries the report's own token, so it settles the report exactly once.
  send("control", "{\"method\":\"report_reply\",\"clientToken\":\"" + token + "\",\"code\":0}");
  ASSERT_TRUE(wait_until([] { return property_result_count() == 1; }));
}

/* The "clientToken" of a device message. */
std::string token_of(const std::string& message) {
  // Returns an empty string when the body has no string token.
  cJSON* body = cJSON_Parse(message.c_str());
  const cJSON* token = cJSON_GetObjectItemCaseSensitive(body, "clientToken");
  std::string out = cJSON_IsString(token) ? token->valuestring : "";
  cJSON_Delete(body);
  return out;
}

TEST_F(DataModelTest, UnansweredReportsSettleOnceWithNoResponse) {
  ASSERT_NO_FATAL_FAILURE(start());
  // With the simulator silent, only the reply time-out can settle these reports.
  control("POST", "/_test/thing", "{\"silent\":true}");
  int tag = 0;
  data_model_data_item_t two[2] = {int_item("x", 1), int_item("y", 2)};
  zr_iot_data_model_event_t alert = {"motion", EVENT_TYPE_ALERT, 0, nullptr};
  // Taken before reporting, so the wait below counts only this test's acknowledgement.
  const size_t events_acked = cloud_session::lines().count("event report published successfully");
  ASSERT_EQ(zr_iot_data_model_report_property(two, 2, &tag), 0);
  ASSERT_EQ(zr_iot_data_model_report_event(&alert, 1, &tag), 0);
  ASSERT_TRUE(wait_until([] {
    return messages("$thing/up/property/").size() == 1 && messages("$thing/up/event/").size() == 1;
  }));
  /* Both acknowledged by the broker before the clock moves: the broker
   * acknowledges in order, and the event went out after the property. */
  ASSERT_TRUE(cloud_session::lines().wait_count("event report published successfully", events_acked + 1));
  const std::string property_token = token_of(messages("$thing/up/property/")[0]);
  const std::string event_token = token_of(messages("$thing/up/event/")[0]);

  /* Just before the reply time-out nothing is settled; just after, every
   * item and event once with "no response". */
  cloud_session::advance(DATA_MODEL_REPLY_TIMEOUT_MS - 1000);
  EXPECT_EQ(property_result_count(), 0u);
  EXPECT_EQ(event_result_count(), 0u);
  cloud_session::advance(1001);
  ASSERT_TRUE(wait_until([] { return property_result_count() == 2 && event_result_count() == 1; }));
  {
    std::lock_guard<std::mutex> g(rec().mu);
    EXPECT_EQ(rec().property_results[0].id, "x");
    EXPECT_EQ(rec().property_results[1].id, "y");
    EXPECT_EQ(rec().event_results[0].id, "motion");
    // Each settled entry carries NO_RESPONSE and the user pointer given with the report. Each item
    // gets one result.
    for (const auto& r : {rec().property_results[0], rec().property_results[1], rec().event_results[0]}) {
      EXPECT_EQ(r.result, DATA_MODEL_RESULT_NO_RESPONSE) << r.id;
      EXPECT_EQ(r.user, &tag) << r.id;
    }
  }

  /* Late replies are ignored like unknown tokens. A report answered in time
   * is settled by its reply only, never again by the time-out. */
  send("control", "{\"method\":\"report_reply\",\"clientToken\":\"" + property_token + "\",\"code\":0}");
  send("event", "{\"method\":\"event_reply\",\"clientToken\":\"" + event_token + "\",\"code\":0}");
  // Reports only x, the first of the two items.
  ASSERT_EQ(zr_iot_data_model_report_property(two, 1, &tag), 0);
  ASSERT_TRUE(wait_until([] { return messages("$thing/up/property/").size() == 2; }));
  send("control", "{\"method\":\"report_reply\",\"clientToken\":\"" +
                      token_of(messages("$thing/up/property/")[1]) + "\",\"code\":0}");
  ASSERT_TRUE(wait_until([] { return property_result_count() == 3; }));
  // Moving far past the time-out after the reply must not settle this report a second time.
  cloud_session::advance(DATA_MODEL_REPLY_TIMEOUT_MS + 1000);
  /* A control round trip shows that everything before it has been handled. */
  send("control", "{\"method\":\"control\",\"clientToken\":\"sync\",\"params\":{\"p\":1}}");
  // The third property-topic message is the control reply, after the two reports.
  ASSERT_TRUE(wait_until([] { return messages("$thing/up/property/").size() == 3; }));
  std::lock_guard<std::mutex> g(rec().mu);
  // There are still three property results, the last SUCCESS, and only the one event result from
  // the time-out.
  ASSERT_EQ(rec().property_results.size(), 3u);
  EXPECT_EQ(rec().property_results[2].result, DATA_MODEL_RESULT_SUCCESS);
  EXPECT_EQ(rec().event_results.size(), 1u);
}

TEST_F(DataModelTest, PropertyControl) {
  ASSERT_NO_FATAL_FAILURE(start());
  // c0 has empty params and gets no reply. The third message has no token and is answered with an
  // empty one.
  send("control", "{\"method\":\"control\",\"clientToken\":\"c0\",\"params\":{}}");
  send("control", "{\"method\":\"control\",\"clientToken\":\"c1\",\"params\":{\"light\":1,\"name\":\"n\"}}");
  send("control", "{\"method\":\"control\",\"params\":{\"z\":7}}");
  ASSERT_TRUE(wait_until([] { return messages("$thing/up/property/").size() >= 2; }));
  // An empty task is run on the loop before the record is read; the test relies on the callbacks
  // for the messages above having run by then.
  cloud_session::run_on_loop([] {});
  auto replies = messages("$thing/up/property/");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], "{\"method\":\"control_reply\",\"clientToken\":\"c1\",\"code\":0,\"status\":\"ok\"}");
  EXPECT_EQ(replies[1], "{\"method\":\"control_reply\",\"clientToken\":\"\",\"code\":0,\"status\":\"ok\"}");
  std::lock_guard<std::mutex> g(rec().mu);
  // One control callback is made per item, in message order and then member order, across the two
  // messages that had items.
  ASSERT_EQ(rec().controls.size(), 3u);
  EXPECT_EQ(rec().controls[0], std::make_pair(std::string("light"), std::string("1")));
  EXPECT_EQ(rec().controls[1], std::make_pair(std::string("name"), std::string("n")));
  EXPECT_EQ(rec().controls[2], std::make_pair(std::string("z"), std::string("7")));
}

TEST_F(DataModelTest, Actions) {
  ASSERT_NO_FATAL_FAILURE(start());
  {
    std::lock_guard<std::mutex> g(rec().mu);
    // The callback will return 2 and hand out these two outputs. They are set under the lock
    // because it reads them on the loop thread.
    rec().action_result = 2;
    rec().outputs[0] = int_item("done", 1);
    rec().outputs[1] = int_item("left", 0);
  }
  send("action",
       "{\"method\":\"action\",\"actionId\":\"reboot\",\"clientToken\":\"a1\",\"timestamp\":4294967297,"
       "\"params\":{\"delay\":5}}");
  ASSERT_TRUE(wait_until([] { return messages("$thing/up/action/").size() == 1; }));
  // The reply carries the callback's return as its code, the failure status, and the outputs under
  // response.
  EXPECT_EQ(messages("$thing/up/action/")[0],
            "{\"method\":\"action_reply\",\"clientToken\":\"a1\",\"code\":2,\"status\":\"action execution failed\","
            "\"response\":{\"done\":1,\"left\":0}}");
  // Taken before sending an action with no timestamp, whose time must then fall within 5 s after
  // this second.
  uint64_t now_s = nb_get_timestamp_ms() / 1000;
  send("action", "{\"method\":\"action\",\"actionId\":\"ping\"}");
  // An action message whose method is not "action" is ignored: only two actions are recorded and
  // two replies sent.
  send("action", "{\"method\":\"other\",\"actionId\":\"ignored\"}");
  ASSERT_TRUE(wait_until([] { return messages("$thing/up/action/").size() == 2; }));
  std::lock_guard<std::mutex> g(rec().mu);
  ASSERT_EQ(rec().actions.size(), 2u);
  EXPECT_EQ(rec().action_ids[0], "reboot");
  // 4294967297 keeps its low 32 bits, which is 1.
  EXPECT_EQ(rec().actions[0].timestamp, 1u);
  EXPECT_EQ(rec().actions[0].input_data_num, 1);
  EXPECT_EQ(rec().actions[1].timestamp >= now_s && rec().actions[1].timestamp <= now_s + 5, true);
  EXPECT_EQ(rec().actions[1].input_data_num, 0);
}

TEST_F(DataModelTest, ActionWithoutCallbackSucceeds) {
  login();
  // With every callback null, an action is still answered with code 0, success and an empty
  // response.
  ASSERT_EQ(zr_iot_data_model_init(nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(cloud_session::lines().wait_count("data model topics subscribed", 1));
  ASSERT_TRUE(cloud_session::lines().wait_count("|-subscribed: topic=$thing/down/action/", 1));
  send("action", "{\"method\":\"action\",\"actionId\":\"x\"}");
  ASSERT_TRUE(wait_until([] { return messages("$thing/up/action/").size() == 1; }));
  EXPECT_EQ(messages("$thing/up/action/")[0],
            "{\"method\":\"action_reply\",\"clientToken\":\"\",\"code\":0,\"status\":\"success\",\"response\":{}}");
}

TEST_F(DataModelTest, EventReports) {
  ASSERT_NO_FATAL_FAILURE(start());
  int tag = 0;
  zr_iot_data_model_event_t alert = {"motion", EVENT_TYPE_ALERT, 0, nullptr};
  ASSERT_EQ(zr_iot_data_model_report_event(&alert, 1, &tag), 0);
  ASSERT_TRUE(wait_until([] { return event_result_count() == 1; }));
  // The simulator's next event reply has a null code, which settles as REJECTED.
  control("POST", "/_test/thing", "{\"event_code\":null}");
  ASSERT_EQ(zr_iot_data_model_report_event(&alert, 1, &tag), 0);
  ASSERT_TRUE(wait_until([] { return event_result_count() == 2; }));
  auto sent = messages("$thing/up/event/");
  ASSERT_EQ(sent.size(), 2u);
  cJSON* body = cJSON_Parse(sent[0].c_str());
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(body, "type")->valuestring, "alert");
  // An event with no data has no params member.
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(body, "params"), nullptr);
  cJSON_Delete(body);
  std::lock_guard<std::mutex> g(rec().mu);
  EXPECT_EQ(rec().event_results[0].id, "motion");
  EXPECT_EQ(rec().event_results[0].user, &tag);
  EXPECT_EQ(rec().event_results[0].result, DATA_MODEL_RESULT_SUCCESS);
  EXPECT_EQ(rec().event_results[1].result, DATA_MODEL_RESULT_REJECTED);
}

TEST_F(DataModelTest, ConcurrentReportsKeepTheirOwnText) {
  ASSERT_NO_FATAL_FAILURE(start());
  /* Few enough to stay within the MQTT layer's in-flight limit. */
  constexpr int kPerThread = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // Each thread reports its own id with values 0 to 3, retrying while the call returns non-zero.
    threads.emplace_back([t] {
      std::string id = "thread" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        data_model_data_item_t item = int_item(id.c_str(), i);
        while (zr_iot_data_model_report_property(&item, 1, nullptr) != 0) std::this_thread::yield();
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(wait_until([] { return property_result_count() == 2 * kPerThread; }));
  auto sent = messages("$thing/up/property/");
  ASSERT_EQ(sent.size(), 2u * kPerThread);
  std::vector<int> next(2, 0);
  for (const std::string& m : sent) {
    cJSON* body = cJSON_Parse(m.c_str());
    const cJSON* params = cJSON_GetObjectItemCaseSensitive(body, "params");
    ASSERT_TRUE(params && params->child) << m;
    // "thread" has 6 letters, so index 6 holds the thread's digit, 0 or 1.
    int t = params->child->string[6] - '0';
    /* Each thread's values arrive once each, in its own order. */
    EXPECT_EQ(params->child->valueint, next[t]++) << m;
    cJSON_Delete(body);
  }
}

TEST_F(DataModelTest, FollowsEveryLoginWithoutInitAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  /* Logout and login as the same device, then as another one: actions,
   * controls and report replies keep arriving, on the current device's topics. */
  const zr_test::MqttTestDevice* devices[] = {&broker_->device(), &other_device()};
  // Round 0 logs in again as the same device, and round 1 as another one. The module is not
  // initialised again in between.
  for (int round = 0; round < 2; ++round) {
    const zr_test::MqttTestDevice& d = *devices[round];
    ASSERT_NO_FATAL_FAILURE(logout());
    ASSERT_NO_FATAL_FAILURE(login(&d));
    std::string action_down = "|-subscribed: topic=$thing/down/action/" + d.product_id + "/" + d.device_name;
    /* start() subscribed the first device once already. */
    ASSERT_TRUE(cloud_session::lines().wait_count(action_down, round == 0 ? 2 : 1)) << cloud_session::lines().all();
    std::string up = "/" + d.product_id + "/" + d.device_name;
    // Counted before sending, so the wait sees exactly one new reply on this device's topic.
    size_t actions = messages("$thing/up/action" + up).size();
    send("action", "{\"method\":\"action\",\"actionId\":\"ping\",\"clientToken\":\"a\"}", &d);
    ASSERT_TRUE(wait_until([&] { return messages("$thing/up/action" + up).size() == actions + 1; })) << round;
    size_t results = property_result_count();
    data_model_data_item_t item = int_item("a", round);
    // A report after each login still gets its reply and settles as SUCCESS.
    ASSERT_EQ(zr_iot_data_model_report_property(&item, 1, nullptr), 0);
    ASSERT_TRUE(wait_until([&] { return property_result_count() == results + 1; })) << round;
    std::lock_guard<std::mutex> g(rec().mu);
    EXPECT_EQ(rec().property_results.back().result, DATA_MODEL_RESULT_SUCCESS) << round;
  }
  /* The first device's topics went with its login: its actions reach no one.
   * Both go out on one link, so the second one's reply shows the first was
   * delivered (or not) before it. */
  const std::string first = "$thing/up/action/" + broker_->device().product_id + "/" + broker_->device().device_name;
  const std::string second = "$thing/up/action/" + other_device().product_id + "/" + other_device().device_name;
  size_t replies = messages(second).size();
  send("action", "{\"method\":\"action\",\"actionId\":\"stale\"}", &broker_->device());
  send("action", "{\"method\":\"action\",\"actionId\":\"fresh\"}", &other_device());
  ASSERT_TRUE(wait_until([&] { return messages(second).size() == replies + 1; }));
  // Only the reply from round 0 is on the first device's topic; the stale action got none.
  EXPECT_EQ(messages(first).size(), 1u);
}

/* A reply can settle and free a report before its PUBACK; if the publish then
 * fails, its completion must not settle whatever newer report now sits at the
 * old address. Here the newer report is put where the old one was. */
TEST(DataModelSettle, FailedPublishAfterTheReplyLeavesANewerReportAlone) {
  // Static because the lambda must stay captureless to convert to a function pointer with +settle.
  static std::vector<std::string> settled;
  settled.clear();
  // Records the token and result, then destroys the request it is given.
  auto settle = [](data_model_impl_t*, property_request_info_t* r, void*, int result) {
    settled.push_back(std::string(r->client_token) + " " + std::to_string(result));
    destroy_property_request_info(r);
  };
  data_model_impl_t* impl = zr_iot_data_model_impl_alloc();
  ASSERT_NE(nullptr, impl);
  data_model_data_item_t item = int_item("a", 1);
  property_request_info_t* newer = create_property_request_info(&item, 1, nullptr);
  ASSERT_NE(nullptr, newer);
  // The newer report is the only pending entry.
  impl->pending_property.push_back(newer);

  report_task stale{};
  stale.impl = impl;
  stale.request = newer; /* the address the settled report had */
  stale.request_pending = true;
  // This token differs from the newer report's, so a match has to rest on the token and not only
  // on the address.
  snprintf(stale.token, sizeof stale.token, "1-1");
  // Nothing settles, and the entry stays pending.
  data_model_settle_report("test", &stale, &data_model_impl_t::pending_property, 7, -151, +settle,
                           destroy_property_request_info);
  EXPECT_TRUE(settled.empty());
  ASSERT_EQ(1u, impl->pending_property.size());

  report_task own{};
  own.impl = impl;
  own.request = newer;
  own.request_pending = true;
  // The token is copied from the request itself, so this settle matches.
  memcpy(own.token, newer->client_token, sizeof own.token);
  data_model_settle_report("test", &own, &data_model_impl_t::pending_property, 8, -151, +settle,
                           destroy_property_request_info);
  // The report is settled once, as REJECTED, and removed from the pending list.
  EXPECT_EQ(std::vector<std::string>{std::string(own.token) + " " + std::to_string(DATA_MODEL_RESULT_REJECTED)},
            settled);
  EXPECT_TRUE(impl->pending_property.empty());
  // Drops the test's reference to the instance.
  zr_iot_data_model_impl_unref(impl);
}

TEST_F(DataModelTest, CompletionAfterDeinit) {
  ASSERT_NO_FATAL_FAILURE(start());
  data_model_data_item_t item = int_item("late", 1);
  // Both reports are still in flight when deinit runs.
  ASSERT_EQ(zr_iot_data_model_report_property(&item, 1, nullptr), 0);
  zr_iot_data_model_event_t event = {"late", 0, 1, &item};
  ASSERT_EQ(zr_iot_data_model_report_event(&event, 1, nullptr), 0);
  ASSERT_EQ(zr_iot_data_model_deinit(), 0);
  /* The instance lives until both completions have run, then goes. */
  EXPECT_TRUE(cloud_session::lines().wait_count("data model impl freed", 1));
  EXPECT_TRUE(cloud_session::lines().wait_count("event report published successfully", 1));
}

/* The application stops the SDK without stopping the module first: the SDK
 * stops it, and it starts afresh on the SDK started again. */
TEST_F(DataModelTest, SdkDeinitEndsTheModule) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The SDK-wide deinit frees the module at once: the log count is checked without waiting, and a
  // report then gets -4.
  ASSERT_EQ(zr_iot_deinit(), 0);
  EXPECT_EQ(cloud_session::lines().count("data model impl freed"), 1u);
  data_model_data_item_t item = int_item("a", 1);
  EXPECT_EQ(zr_iot_data_model_report_property(&item, 1, nullptr), -4);
  // The base setup starts the SDK again. start() then logs in and initialises the module anew, and
  // reporting works.
  CloudSessionTest::SetUp();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(zr_iot_data_model_report_property(&item, 1, nullptr), 0);
  ASSERT_TRUE(wait_until([&] { return property_result_count() == 1; }));
}

}  // namespace

TEST_F(DataModelTest, InitAndDeinitOnTwoThreads) {
  /* One thread inits over and over while another deinits the moment an
   * instance shows up. Every instance that came up is taken down once and
   * freed once; the sanitizer builds watch its references. */
  login();
  // The deiniter thread takes a reference only to see whether an instance exists, drops it at once
  // and then deinits. Each deinit returning 0 counts as one teardown.
  constexpr int kRounds = 200;
  std::atomic<int> inits{0}, deinits{0};
  std::atomic<bool> stop{false};
  std::thread deiniter([&] {
    while (!stop.load()) {
      // This can be null when no instance is up; the test calls unref either way.
      data_model_impl_t* impl = data_model_acquire_instance();
      zr_iot_data_model_impl_unref(impl);
      if (impl && zr_iot_data_model_deinit() == 0) deinits.fetch_add(1);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    int rc = zr_iot_data_model_init(nullptr, nullptr, nullptr, nullptr);
    // Init returns 0 when it made an instance and -5 when one was still up.
    EXPECT_TRUE(rc == 0 || rc == -5) << rc;
    if (rc == 0) inits.fetch_add(1);
  }
  stop = true;
  deiniter.join();
  // A last deinit takes down any instance the deiniter did not reach.
  if (zr_iot_data_model_deinit() == 0) deinits.fetch_add(1);
  EXPECT_GT(inits.load(), 0);
  // Each successful init is matched by one successful deinit, and the log must show that many
  // frees.
  EXPECT_EQ(inits.load(), deinits.load());
  EXPECT_TRUE(cloud_session::lines().wait_count("data model impl freed", inits.load()));
}
