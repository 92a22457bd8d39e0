// The broker fixture against mosquitto's own command-line clients: devices
// log in over TLS-PSK with credentials computed here, tools over the plain
// listener, and the credential plugin refuses every malformed or wrong login.
#include "common/mosquitto_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Passed to posix_spawnp so that every client tool runs with the test's own environment.
extern char** environ;

namespace zr_test {
namespace {

// A status of -1 means the tool never ran (pipe or spawn failed) or ended by a signal; output
// holds its stdout and stderr interleaved in arrival order.
struct ToolResult {
  int status = -1;
  std::string output;
};

// Runs a client tool to its end (bounded by `timeout`), collecting its output.
ToolResult RunTool(std::vector<std::string> argv) {
  // Prefixing "timeout 15" bounds every run, so a client stuck on a refused or unreachable broker
  // cannot hang the test; when it is killed, timeout exits 124, which every check treats as a
  // failure.
  argv.insert(argv.begin(), {"timeout", "15"});
  ToolResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null so that no tool ever waits on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading, or read() would never see end of file while
  // the pipe still has that writer.
  close(fds[1]);
  if (rc == 0) {
    char buf[512];
    // Reads until end of file, which comes once the tool and timeout have both closed the pipe;
    // only then is it reaped.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) result.output.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool ended by a signal reports -1, the same as one that never started.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(fds[0]);
  return result;
}

// mosquitto_pub as a device over the PSK listener.
std::vector<std::string> DevicePub(const MosquittoBroker& broker, const MqttTestDevice& device,
                                   const std::string& client_id, const std::string& user,
                                   const std::string& password, const std::string& key_hex) {
  // The PSK identity is always the device's own client id, while -i may differ, so a case can log
  // in over a valid TLS session with a client id that does not match the user name.
  return {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.psk_port()),
          "--psk", key_hex, "--psk-identity", device.client_id(), "-i", client_id,
          "-u", user, "-P", password, "-t", "zr/test", "-m", "hello", "-q", "1"};
}

class MosquittoFixtureTest : public ::testing::Test {
 protected:
  // Each test gets a freshly started broker; a failed start stops the test before its body runs.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(broker_.start(&error)) << error;
  }
  MosquittoBroker broker_;
};

// Worked example: the Base64 secret decodes to the 16 ASCII bytes "1234567890abcdef", key_hex is
// those bytes in hex, and the client id joins "P1" and "dev".
TEST(MqttTestCredentials, FollowTheDeviceFormat) {
  MqttTestDevice d;
  d.product_id = "P1";
  d.device_name = "dev";
  d.device_secret = "MTIyGQE0Poa6CABtP5OiKc==";  // "1234567890abcdef"
  EXPECT_EQ(d.client_id(), "P1dev");
  EXPECT_EQ(d.key_hex(), "31323334353637383930616263646566");
  EXPECT_EQ(MqttTestUserName(d, "abcDE1"), "P1dev;12010126;abcDE1;4294967295");
  // Reference value from `openssl dgst -sha256 -mac HMAC -macopt key:1234567890abcdef`.
  EXPECT_EQ(MqttTestPassword(d, "P1dev;12010126;abcDE1;4294967295"),
            "2E7DB6EEEC472697390521F5AC82A69BFB70EA92960921258D2EACA2BDD7EF78;hmacsha256");
}

TEST_F(MosquittoFixtureTest, DeviceMessageReachesToolSubscriber) {
  const MqttTestDevice& dev = broker_.device();
  // Only log text written after this offset counts, so lines from earlier steps cannot satisfy
  // wait_for_log.
  size_t mark = broker_.log_text().size();
  std::string port = std::to_string(broker_.plain_port());
  std::vector<std::string> sub = {"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-i", "zr_sub",
                                  "-u", broker_.options().tool_user, "-P", broker_.options().tool_password,
                                  "-t", "zr/test", "-C", "1", "-W", "10", "-q", "1"};
  ToolResult received;
  // mosquitto_sub blocks until one message (-C 1) or 10 seconds (-W 10), so it runs on its own
  // thread; publishing waits for the broker to log its SUBSCRIBE, otherwise the message could
  // arrive before the subscription and be lost.
  std::thread subscriber([&] { received = RunTool(sub); });
  bool subscribed = broker_.wait_for_log("Received SUBSCRIBE from zr_sub", 10000, mark);
  std::string user = MqttTestUserName(dev);
  ToolResult pub = RunTool(DevicePub(broker_, dev, dev.client_id(), user, MqttTestPassword(dev, user),
                                     dev.key_hex()));
  subscriber.join();
  // Checked only after join: an ASSERT returning earlier would destroy a joinable std::thread and
  // terminate the process.
  ASSERT_TRUE(subscribed) << broker_.log_text();
  EXPECT_EQ(pub.status, 0) << pub.output;
  EXPECT_EQ(received.status, 0) << received.output;
  EXPECT_EQ(received.output, "hello\n");
}

TEST_F(MosquittoFixtureTest, WrongLoginsAreRefused) {
  const MqttTestDevice& dev = broker_.device();
  const std::string user = MqttTestUserName(dev);
  const std::string good = MqttTestPassword(dev, user);
  MqttTestDevice other = dev;
  other.device_secret = "b3OeTJGoq2NkmgI4QPOiSO==";
  // An empty reason is for the tool login, which the plugin refuses without writing a zr_auth
  // line.
  struct Case {
    const char* name;
    std::string client_id, user, password, reason;
  } cases[] = {
      {"password under another key", dev.client_id(), user, MqttTestPassword(other, user), "password mismatch"},
      {"password in lower case", dev.client_id(), user,
       [&] { std::string p = good; for (auto& c : p) c = static_cast<char>(tolower(c)); return p; }(),
       "password mismatch"},
      {"password without suffix", dev.client_id(), user, good.substr(0, 64), "password mismatch"},
      {"short connection id", dev.client_id(), MqttTestUserName(dev, "Ab3dE"),
       MqttTestPassword(dev, MqttTestUserName(dev, "Ab3dE")), "malformed user name"},
      {"wrong last field", dev.client_id(), dev.client_id() + ";12010126;Ab3dE6;0",
       MqttTestPassword(dev, dev.client_id() + ";12010126;Ab3dE6;0"), "malformed user name"},
      {"client id not the user's", "someone_else", user, good, "malformed user name"},
      {"tool login on the device port", dev.client_id(), broker_.options().tool_user, "nope", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = broker_.log_text().size();
    ToolResult r = RunTool(DevicePub(broker_, dev, c.client_id, c.user, c.password, dev.key_hex()));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("not authorised"), std::string::npos) << r.output;
    // "(0, 5)" is a CONNACK with return code 5, the only refusal code the plugin gives.
    EXPECT_TRUE(broker_.wait_for_log("Sending CONNACK to 127.0.0.1 (0, 5)", 5000, mark)) << broker_.log_text();
    if (!c.reason.empty()) {
      EXPECT_TRUE(broker_.wait_for_log("zr_auth: " + c.reason, 5000, mark));
    }
  }

  // A wrong pre-shared key fails in the TLS handshake, before any CONNECT.
  size_t mark = broker_.log_text().size();
  // A key from another secret makes the PSK handshake fail.
  ToolResult r = RunTool(DevicePub(broker_, dev, dev.client_id(), user, good, other.key_hex()));
  EXPECT_NE(r.status, 0);
  // No CONNACK after the mark shows the refusal happened before MQTT began.
  EXPECT_EQ(broker_.log_text().find("Sending CONNACK", mark), std::string::npos);
}

TEST_F(MosquittoFixtureTest, RestartKeepsPortsAndKillDropsThem) {
  const MqttTestDevice& dev = broker_.device();
  const std::string user = MqttTestUserName(dev);
  auto pub = [&] {
    return RunTool(DevicePub(broker_, dev, dev.client_id(), user, MqttTestPassword(dev, user), dev.key_hex()));
  };
  // Clients keep their configured ports, so restart must bring the broker back on the same ones.
  int psk = broker_.psk_port(), plain = broker_.plain_port();
  std::string error;
  ASSERT_TRUE(broker_.restart(&error)) << error;
  EXPECT_EQ(broker_.psk_port(), psk);
  EXPECT_EQ(broker_.plain_port(), plain);
  EXPECT_EQ(pub().status, 0);

  broker_.kill();
  EXPECT_FALSE(broker_.running());
  // With the broker killed nothing listens, so publishing must fail until start runs again.
  EXPECT_NE(pub().status, 0);
  ASSERT_TRUE(broker_.start(&error)) << error;
  EXPECT_EQ(pub().status, 0);
}

}  // namespace
}  // namespace zr_test
