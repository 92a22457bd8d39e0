// The demo device program against the local cloud: a real mosquitto broker
// checking device credentials and the cloud simulator, which plays the
// cloud's part (time, report replies, property control and actions).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "common/cloudsim_fixture.h"
#include "common/media_clips.h"
#include "common/mosquitto_fixture.h"
#include "common/object_store_fixture.h"
#include "platform/peer_util.h"

namespace {

using zr_test::Cloudsim;
using zr_test::MosquittoBroker;
using zr_test::MqttTestDevice;
using zr_test::ObjectStore;
using zr_test::TempDir;
using zr_test::TestCa;

const char* const kDemo = ZR_BINARY_DIR "/tools/demo/zr_iot_demo";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of the demo program with its output captured in a file.
class DemoProcess {
 public:
  ~DemoProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the demo with args, the given extra environment (NAME=value) on
  // top of a clean one, and output into a file of the temporary directory.
  bool start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    out_ = dir_.file("demo.out");
    std::vector<std::string> argv_s{kDemo};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    // Sanitizer settings must reach the child for its own checks.
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = getenv(name)) env_s.push_back(std::string(name) + "=" + v);
    for (auto& e : env_s) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid_, kDemo, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  std::string output() const { return read_file(out_); }

  // Waits (at most timeout_ms) until the output holds text.
  bool wait_for(const std::string& text, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (output().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits (at most timeout_ms) for the exit; its status, or -1 when it has
  // not exited normally in time.
  int wait_exit(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void signal(int sig) const { kill(pid_, sig); }

 private:
  TempDir dir_;
  std::string out_;
  pid_t pid_ = -1;
};

class DemoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    device_.product_id = "PDEMO01";
    device_.device_name = "demo-test-cam";
    device_.device_secret = "ZGVtby10ZXN0LWtleS0xNg==";
    MosquittoBroker::Options options;
    options.devices = {device_};
    broker_ = new MosquittoBroker(options);
    ca_ = new TestCa;
    sim_ = new Cloudsim;
    std::string error;
    ASSERT_TRUE(broker_->start(&error)) << error;
    ASSERT_TRUE(ca_->create(&error)) << error;
    ASSERT_TRUE(sim_->start(*ca_, &error)) << error;
    std::string body = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(broker_->plain_port()) +
                       ",\"username\":\"" + options.tool_user + "\",\"password\":\"" + options.tool_password + "\"}";
    ASSERT_EQ(200, sim_->control("POST", "/_test/mqtt/connect", body));
  }

  static void TearDownTestSuite() {
    delete sim_;
    delete ca_;
    delete broker_;
    sim_ = nullptr;
    ca_ = nullptr;
    broker_ = nullptr;
  }

  // The environment that points the SDK at the local cloud, with the device.
  static std::vector<std::string> env(const std::string& secret, int mqtt_port) {
    return {"ZR_IOT_MQTT_HOST=127.0.0.1",
            "ZR_IOT_MQTT_PORT=" + std::to_string(mqtt_port),
            "ZR_IOT_CA_FILE=" + ca_->ca_file(),
            "ZR_IOT_LOG_URL=" + sim_->https_url("/collect"),
            "ZR_IOT_METRIC_URL=" + sim_->https_url("/metric"),
            "ZR_IOT_DYNREG_HOST=127.0.0.1:" + std::to_string(sim_->https_port()),
            "ZR_DEMO_PRODUCT_ID=" + device_.product_id,
            "ZR_DEMO_DEVICE_NAME=" + device_.device_name,
            "ZR_DEMO_DEVICE_SECRET=" + secret};
  }

  static MqttTestDevice device_;
  static MosquittoBroker* broker_;
  static TestCa* ca_;
  static Cloudsim* sim_;
};

MqttTestDevice DemoTest::device_;
MosquittoBroker* DemoTest::broker_ = nullptr;
TestCa* DemoTest::ca_ = nullptr;
Cloudsim* DemoTest::sim_ = nullptr;

// A whole session: login, server time, periodic reports answered by the
// cloud, a control and an action from the cloud, the event, a clean stop at
// the end of the duration.
TEST_F(DemoTest, SessionShowsEveryStepAndEndsCleanly) {
  DemoProcess demo;
  ASSERT_TRUE(demo.start({"--duration", "6", "--report-interval", "2"}, env(device_.device_secret, broker_->psk_port())));
  ASSERT_TRUE(demo.wait_for("[demo] data model init: 0", 20000)) << demo.output();

  const std::string ids = "\"product_id\":\"" + device_.product_id + "\",\"device_name\":\"" + device_.device_name + "\"";
  EXPECT_EQ(200, sim_->control("POST", "/_test/thing/send",
                               "{" + ids + ",\"kind\":\"control\",\"message\":{\"method\":\"control\","
                               "\"clientToken\":\"ctl-1\",\"params\":{\"brightness\":80}}}"));
  EXPECT_TRUE(demo.wait_for("property control: brightness=80 (int): applied", 5000)) << demo.output();
  // Values no integer holds are refused as out of range, not converted
  // (sanitizer builds catch such a conversion).
  for (const char* huge : {"1e30", "-1e300"}) {
    EXPECT_EQ(200, sim_->control("POST", "/_test/thing/send",
                                 "{" + ids + ",\"kind\":\"control\",\"message\":{\"method\":\"control\","
                                 "\"clientToken\":\"ctl-2\",\"params\":{\"brightness\":" + huge + "}}}"));
  }
  EXPECT_TRUE(demo.wait_for("(float): ignored (out of range 0..100)", 5000)) << demo.output();
  EXPECT_EQ(200, sim_->control("POST", "/_test/thing/send",
                               "{" + ids + ",\"kind\":\"action\",\"message\":{\"method\":\"action\","
                               "\"actionId\":\"get_status\",\"clientToken\":\"act-1\",\"params\":{\"verbose\":1}}}"));
  EXPECT_TRUE(demo.wait_for("action get_status: answered with code 0", 5000)) << demo.output();

  EXPECT_EQ(0, demo.wait_exit(30000)) << demo.output();
  const std::string out = demo.output();
  for (const char* line : {"[demo] login result: code=0 message=connected", "[demo] connection event: online (0)",
                           "[demo] server time: 20", "power_switch -> success (0)", "brightness -> success (0)",
                           "[demo] event report result: device_started -> success (0)",
                           "action input: verbose=1 (int)", "[demo] logout: 0", "[demo] zr_iot_deinit: 0",
                           "[demo] exit 0"})
    EXPECT_NE(std::string::npos, out.find(line)) << "missing: " << line << "\n" << out;
  // A report after the control carries the new brightness.
  EXPECT_NE(std::string::npos, out.find("brightness=80 temperature")) << out;
  EXPECT_NE(std::string::npos, out.find(" 0 failed, 0 unanswered")) << out;
  // The cloud received the action's outputs, with the brightness it had set.
  std::string seen;
  EXPECT_EQ(200, sim_->control("GET", "/_test/thing", "", &seen));
  EXPECT_NE(std::string::npos, seen.find("\"control_reply\"")) << seen;
  auto reply = seen.find("\"action_reply\"");
  ASSERT_NE(std::string::npos, reply) << seen;
  EXPECT_NE(std::string::npos, seen.find("\"brightness\": 80", reply)) << seen;
  // The device secret is never printed.
  EXPECT_EQ(std::string::npos, out.find(device_.device_secret)) << out;
}

// Ctrl-C (SIGINT) stops a session without a duration cleanly.
TEST_F(DemoTest, StopSignalEndsTheSession) {
  DemoProcess demo;
  ASSERT_TRUE(demo.start({"--duration", "0"}, env(device_.device_secret, broker_->psk_port())));
  ASSERT_TRUE(demo.wait_for("[demo] data model init: 0", 20000)) << demo.output();
  demo.signal(SIGINT);
  EXPECT_EQ(0, demo.wait_exit(20000)) << demo.output();
  const std::string out = demo.output();
  EXPECT_NE(std::string::npos, out.find("[demo] stop signal 2 received")) << out;
  EXPECT_NE(std::string::npos, out.find("[demo] zr_iot_deinit: 0")) << out;
}

// A stop while the registration gateway holds the request: the demo gives up
// on registering, but waits for the answer before deinit (which the SDK
// refuses while a registration is in flight), so it still stops cleanly.
TEST_F(DemoTest, StopDuringRegistrationStillDeinitialises) {
  const std::string iv = "00112233445566778899aabbccddeeff", product_secret = "demo-product-secret-01";
  ASSERT_EQ(200, sim_->control("POST", "/_test/register/reset"));
  ASSERT_EQ(200, sim_->control("POST", "/_test/register/config",
                               "{\"products\":{\"" + device_.product_id + "\":\"" + product_secret + "\"},\"iv\":\"" +
                                   iv + "\",\"device_secret\":\"" + device_.device_secret + "\",\"hold\":true}"));
  std::vector<std::string> environment = env("", broker_->psk_port());
  environment.pop_back();
  environment.push_back("ZR_IOT_DYNREG_IV=" + iv);
  environment.push_back("ZR_DEMO_PRODUCT_SECRET=" + product_secret);
  DemoProcess demo;
  ASSERT_TRUE(demo.start({"--duration", "0", "--register"}, environment));
  ASSERT_TRUE(demo.wait_for("[demo] dynamic register: product_id=", 20000)) << demo.output();
  demo.signal(SIGINT);
  ASSERT_TRUE(demo.wait_for("[demo] dynamic register: no result (stopped)", 10000)) << demo.output();
  EXPECT_EQ(200, sim_->control("POST", "/_test/register/release"));
  EXPECT_EQ(1, demo.wait_exit(30000)) << demo.output();
  const std::string out = demo.output();
  EXPECT_NE(std::string::npos, out.find("[demo] zr_iot_deinit: 0")) << out;
  EXPECT_EQ(std::string::npos, out.find(product_secret)) << out;
  EXPECT_EQ(200, sim_->control("POST", "/_test/register/reset"));
}

// A login that does not succeed ends with status 1: here nothing listens on
// the broker port, and the demo gives up after its login time-out.
TEST_F(DemoTest, FailedLoginExitsNonZero) {
  DemoProcess demo;
  int closed_port = broker_->plain_port() == 1 ? 2 : 1;  // privileged, never listening here
  ASSERT_TRUE(demo.start({"--duration", "2", "--login-timeout", "1"}, env(device_.device_secret, closed_port)));
  EXPECT_EQ(1, demo.wait_exit(20000)) << demo.output();
  const std::string out = demo.output();
  EXPECT_NE(std::string::npos, out.find("[demo] login: no result within 1 s")) << out;
  EXPECT_EQ(std::string::npos, out.find("data model init")) << out;
}

// The segment reports the storage service received: (name, success, size).
struct SegmentReport {
  std::string name;
  bool success = false;
  double size = 0;
};

std::vector<SegmentReport> segment_reports(const std::string& state) {
  std::vector<SegmentReport> reports;
  cJSON* root = cJSON_Parse(state.c_str());
  const cJSON* m = nullptr;
  cJSON_ArrayForEach(m, cJSON_GetObjectItemCaseSensitive(root, "messages")) {
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(m, "body");
    const cJSON* method = cJSON_GetObjectItemCaseSensitive(body, "method");
    if (!cJSON_IsString(method) || std::string(method->valuestring) != "vodCloudStorageReport") continue;
    const cJSON* params = cJSON_GetObjectItemCaseSensitive(body, "params");
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(params, "segmentName");
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(params, "uploadStatus");
    SegmentReport r;
    r.name = cJSON_IsString(name) ? name->valuestring : "";
    r.success = cJSON_IsString(status) && std::string(status->valuestring) == "success";
    r.size = cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(params, "segmentSize"));
    reports.push_back(r);
  }
  cJSON_Delete(root);
  return reports;
}

// The camera recorded for the session: continuous recording of channel 0
// starts on its full-time plan, the snapshot is reported with its picture,
// and the stop at the end returns once the last segment is uploaded and
// reported; what the store holds decodes as H.264 with AAC.
TEST_F(DemoTest, RecordsTheCameraToTheObjectStore) {
  ObjectStore store;
  std::string error;
  ASSERT_TRUE(store.start(*ca_, *sim_, &error)) << error;
  ASSERT_EQ(200, sim_->control("POST", "/_test/storage/reset"));
  TempDir dir;
  int status = -1;
  zr_test::CommandOutput("bash -c 'source \"" ZR_SOURCE_DIR "/scripts/lib/local_cloud.sh\" && lc_make_camera \"" +
                             dir.file("camera") + "\"' 2>&1",
                         &status);
  ASSERT_EQ(0, status);
  std::vector<std::string> environment = env(device_.device_secret, broker_->psk_port());
  environment.push_back("ZR_DEMO_CAMERA_DIR=" + dir.file("camera"));
  DemoProcess demo;
  ASSERT_TRUE(demo.start({"--duration", "4", "--log-level", "2"}, environment));
  EXPECT_EQ(0, demo.wait_exit(60000)) << demo.output();
  const std::string out = demo.output();
  for (const char* line : {"[demo] record: channel 0 plan: full-time",
                           "[demo] record: channel 0 continuous recording start: 0",
                           "[demo] record: event 1 on channel 0 result: report 0, picture 0",
                           "[demo] record: channel 0 continuous recording stop (last segment reported): 0",
                           "[demo] record: cloud storage deinit: 0", "[demo] exit 0"})
    EXPECT_NE(std::string::npos, out.find(line)) << "missing: " << line << "\n" << out;

  std::string state;
  ASSERT_EQ(200, sim_->control("GET", "/_test/storage", "", &state));
  std::vector<SegmentReport> reports = segment_reports(state);
  ASSERT_FALSE(reports.empty()) << state;
  const std::string folder = "/media/" + device_.product_id + "/" + device_.device_name + "/ch0/";
  std::string recording;
  for (const SegmentReport& r : reports) {
    EXPECT_TRUE(r.success) << r.name;
    std::string segment = store.object(folder + r.name);
    EXPECT_EQ(r.size, static_cast<double>(segment.size())) << r.name;
    if (recording.empty()) recording = store.object(folder + "init_" + r.name.substr(0, r.name.rfind('_')) + ".mp4");
    recording += segment;
  }
  ASSERT_TRUE(zr_test::WriteFile(dir.file("rec.mp4"), recording.data(), recording.size()));
  std::string streams = zr_test::CommandOutput(
      "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + dir.file("rec.mp4") + "'", &status);
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, streams.find("h264")) << streams;
  EXPECT_NE(std::string::npos, streams.find("aac")) << streams;
  std::string errors = zr_test::CommandOutput(
      "ffmpeg -nostdin -v error -xerror -i '" + dir.file("rec.mp4") + "' -f null - 2>&1", &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ("", errors);
}

// A camera that cannot be read whole (here its audio is missing) fails the
// session, which still ends cleanly, with nothing it read left behind.
TEST_F(DemoTest, UnreadableCameraFailsTheSession) {
  TempDir dir;
  for (const char* name : {"video.h264", "snapshot.jpg"}) ASSERT_TRUE(zr_test::WriteFile(dir.file(name), "data", 4));
  std::vector<std::string> environment = env(device_.device_secret, broker_->psk_port());
  environment.push_back("ZR_DEMO_CAMERA_DIR=" + dir.path());
  DemoProcess demo;
  ASSERT_TRUE(demo.start({"--duration", "1"}, environment));
  EXPECT_EQ(1, demo.wait_exit(30000)) << demo.output();
  const std::string out = demo.output();
  EXPECT_NE(std::string::npos, out.find("[demo] record: cannot read " + dir.path() + "/audio.pcm")) << out;
  EXPECT_NE(std::string::npos, out.find("[demo] zr_iot_deinit: 0")) << out;
}

// Usage errors are refused before the SDK starts, with status 2.
TEST_F(DemoTest, MissingIdentityIsAUsageError) {
  DemoProcess demo;
  std::vector<std::string> no_secret = env("", broker_->psk_port());
  no_secret.pop_back();
  ASSERT_TRUE(demo.start({"--duration", "1"}, no_secret));
  EXPECT_EQ(2, demo.wait_exit(10000)) << demo.output();
  EXPECT_NE(std::string::npos, demo.output().find("ZR_DEMO_DEVICE_SECRET is not set")) << demo.output();
}

}  // namespace
