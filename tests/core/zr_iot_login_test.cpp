/*
 * Login, logout, connection events, state observers and the core MQTT face,
 * against a real mosquitto broker (TLS-PSK listener for the device, plain
 * listener for mosquitto_sub/mosquitto_pub). Retry delays run in virtual time.
 */
#include "core/zr_iot_impl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/capture_stdout.h"
#include "common/fake_broker.h"
#include "common/run_on_loop.h"
#include "core/iot_config.h"
#include "core/ntp_time.h"
#include "core/zr_iot.h"
#include "common/mosquitto_fixture.h"
#include "nb_message_loop.h"
#include "zr_hal.h"

namespace {

using namespace std::chrono_literals;
using zr_test::MosquittoBroker;

/* What the SDK's callbacks delivered; tests wait on it with a bound. */
struct Recorder {
  // mu guards lines, logins and events. The SDK's callbacks append from its own threads while the
  // test reads from the main thread, so every access takes mu, and cv is notified after each
  // append so that waiters check their predicate again.
  std::mutex mu;
  std::condition_variable cv;
  // Every line passed to the log callback, in the order it arrived; matching is by substring, so a
  // needle can be any part of a line.
  std::vector<std::string> lines;
  // One entry per login result callback, holding its code and message; a null message is stored as
  // "(null)" so comparisons never see a null pointer.
  std::vector<std::pair<int, std::string>> logins;
  // Application event codes in arrival order; the tests read 0 once the device is online and 1
  // after logout.
  std::vector<int> events;

  // g_rec is global and outlives each test, so SetUp calls this before zr_iot_init; the log lines
  // from init then belong to the new test.
  void reset() {
    std::lock_guard<std::mutex> g(mu);
    lines.clear();
    logins.clear();
    events.clear();
  }
  // Returns the predicate's last value: false only if bound (10 s by default) passed with it still
  // false. pred runs with mu held, so it may read the vectors directly but must not call the
  // locking helpers.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds bound = 10s) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, bound, pred);
  }
  // Caller must already hold mu; wait_line uses it inside a predicate, and has_line takes the lock
  // itself.
  bool has_line_locked(const std::string& needle) {
    for (auto& s : lines)
      if (s.find(needle) != std::string::npos) return true;
    return false;
  }
  bool wait_line(const std::string& needle) {
    return wait([&] { return has_line_locked(needle); });
  }
  bool has_line(const std::string& needle) {
    std::lock_guard<std::mutex> g(mu);
    return has_line_locked(needle);
  }
  // Counts all results so far, so a caller that wants a new result passes the earlier size plus
  // one, as login_ok does.
  bool wait_logins(size_t n) {
    return wait([&] { return logins.size() >= n; });
  }
  // Returns a copy, so the caller can index it after the lock is released while callbacks keep
  // appending.
  std::vector<std::pair<int, std::string>> login_results() {
    std::lock_guard<std::mutex> g(mu);
    return logins;
  }
  std::string all_lines() {
    std::lock_guard<std::mutex> g(mu);
    std::string out;
    for (auto& s : lines) out += s + "\n";
    return out;
  }
};

// The log, login and event callbacks carry no user pointer, so they can only reach shared state
// through this global.
Recorder g_rec;

// Log sink passed to zr_iot_init; the level argument is ignored and every line is kept.
void on_log(int, const char* line) {
  std::lock_guard<std::mutex> g(g_rec.mu);
  g_rec.lines.emplace_back(line);
  g_rec.cv.notify_all();
}

void on_login(int code, const char* message) {
  std::lock_guard<std::mutex> g(g_rec.mu);
  g_rec.logins.emplace_back(code, message ? message : "(null)");
  g_rec.cv.notify_all();
}

// Only the event code is recorded; any further variadic arguments are not read.
void on_event(int event, ...) {
  std::lock_guard<std::mutex> g(g_rec.mu);
  g_rec.events.push_back(event);
  g_rec.cv.notify_all();
}

/* Runs fn on the "iot" loop and waits until it has run. Also wakes the loop
 * after the virtual clock moved. */
void run_on_loop(std::function<void()> fn) {
  // Blocks the calling thread until fn has run on the loop's thread, so a check right after this
  // sees whatever fn changed.
  zr_test::run_on_loop_and_wait(zr_iot_core_get_message_loop(), std::move(fn));
}

/* Moves the monotonic clock forward and lets the loop notice. */
void advance(int64_t ms) {
  // Moves the HAL's virtual tick offset. The empty task makes advance return only after the loop
  // has run once more, so a check that follows sees what the loop did after the clock moved.
  HAL_TestAdvanceTicksMs(ms);
  run_on_loop([] {});
}

/* A child process (mosquitto_sub / mosquitto_pub) whose output goes to a
 * file; killed at the end. */
class Child {
 public:
  // mkstemp creates a unique file and opens it; the child sends both stdout and stderr there, and
  // the parent closes its own descriptor at once, since it reads the output back by file name.
  explicit Child(const std::vector<std::string>& argv) {
    char tmpl[] = "/tmp/zr_login_child_XXXXXX";
    int fd = mkstemp(tmpl);
    out_ = tmpl;
    // In the child, argv's strings are still valid when execvp copies them, because the child's
    // copy of argv is never destroyed before the exec.
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only if execvp failed. _exit leaves the parent's atexit handlers and stdio buffers
      // alone in the forked copy, and 127 appears as the exit status in wait_exit.
      _exit(127);
    }
    close(fd);
  }
  // A child still running is killed and reaped so no zombie is left. After wait_exit has reaped
  // it, pid_ is -1 and nothing is signalled.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(out_.c_str());
  }
  // Rereads the whole file on each call, so the result is everything the child has written so far.
  std::string output() const {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Polls every 20 ms; with the default bound of 10000 ms that is at most 500 reads of the file.
  bool wait_output(const std::string& needle, int bound_ms = 10000) const {
    for (int waited = 0; waited < bound_ms; waited += 20) {
      if (output().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  /* Exit status once it ended by itself (bounded), or -1. */
  int wait_exit(int bound_ms = 10000) {
    // WNOHANG keeps each check from blocking. Once the child is reaped, pid_ becomes -1 so the
    // destructor does not signal a pid the system may hand to another process. A signal death or a
    // timeout gives -1.
    for (int waited = 0; waited < bound_ms; waited += 20) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

// The topic on which the ability report is expected; PTEST01 and cam01 are the broker device's
// ids, as the checks in the tests below show.
const char* const kAbilityTopic = "$thing/up/property/PTEST01/cam01";

/* Messages and request results of the core's MQTT face, for one subscriber;
 * filled on the loop thread, read by the test with a bound. */
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  std::vector<int> results;

  // Records "topic payload" joined by one space. The payload is not NUL-terminated, so its length
  // bounds the string.
  static void on_message(const char* topic, const uint8_t* payload, size_t length, int, void* user) {
    auto* in = static_cast<Inbox*>(user);
    std::lock_guard<std::mutex> g(in->mu);
    in->messages.push_back(std::string(topic) + " " + std::string(reinterpret_cast<const char*>(payload), length));
    in->cv.notify_all();
  }
  // Only the error code is kept; the tests treat 0 as success, for example the PUBACK of a QoS 1
  // publish.
  static void on_result(uint32_t, int error, const char*, void* user) {
    auto* in = static_cast<Inbox*>(user);
    std::lock_guard<std::mutex> g(in->mu);
    in->results.push_back(error);
    in->cv.notify_all();
  }
  // Same contract as Recorder::wait, with a fixed 10 s bound and pred run under this inbox's mu.
  bool wait(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 10s, pred);
  }
};

class LoginTest : public ::testing::Test {
 protected:
  // One mosquitto broker serves the whole suite. The device finds it through ZR_IOT_MQTT_HOST,
  // while the port is set again for each test.
  static void SetUpTestSuite() {
    broker_ = new MosquittoBroker();
    std::string error;
    ASSERT_TRUE(broker_->start(&error)) << error;
    setenv("ZR_IOT_MQTT_HOST", "127.0.0.1", 1);
    /* Keep log uploads on the loopback, where nothing listens. */
    setenv("ZR_IOT_LOG_URL", "http://127.0.0.1:9/collect", 1);
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  // The port is set again for every test because several tests point ZR_IOT_MQTT_PORT at a closed
  // port or at a scripted broker, which would otherwise leak into the next test.
  void SetUp() override {
    ASSERT_TRUE(broker_->running());
    setenv("ZR_IOT_MQTT_PORT", std::to_string(broker_->psk_port()).c_str(), 1);
    g_rec.reset();
    zr_iot_init_params_t p{};
    p.storage_path = "/tmp";
    p.region = "";
    p.log_level = 4;
    p.log_callback = on_log;
    p.event_callback = on_event;
    ASSERT_EQ(zr_iot_init(&p), 0);
    // Waits until the new loop has run a task, so every test starts with a loop that is already
    // running.
    run_on_loop([] {});
  }
  // Tests that call zr_iot_deinit themselves leave no message loop behind, and then no second
  // deinit is attempted.
  void TearDown() override {
    if (zr_iot_core_get_message_loop()) {
      EXPECT_EQ(zr_iot_deinit(), 0);
    }
  }

  // The returned pointers refer to strings owned by broker_, which lives until TearDownTestSuite,
  // so the struct stays valid for the whole test.
  static zr_iot_device_info_t device(const char* secret = nullptr) {
    const auto& d = broker_->device();
    return zr_iot_device_info_t{d.product_id.c_str(), d.device_name.c_str(),
                                secret ? secret : d.device_secret.c_str()};
  }
  // The command line tools use the plain listener and the tool account, not the device's TLS-PSK
  // listener.
  static std::vector<std::string> tool_args(const char* program) {
    return {program, "-h", "127.0.0.1", "-p", std::to_string(broker_->plain_port()), "-u",
            broker_->options().tool_user, "-P", broker_->options().tool_password};
  }
  /* mosquitto_sub on the plain listener, subscribed when this returns. */
  static std::unique_ptr<Child> subscriber(const std::string& topic) {
    /* Line-buffered, so the debug lines reach the file while it runs. */
    std::vector<std::string> args = {"stdbuf", "-oL"};
    // stdbuf -oL comes first so it wraps the tool; -d prints protocol traces such as SUBACK and -v
    // prints each message as "topic payload".
    for (auto& a : tool_args("mosquitto_sub")) args.push_back(a);
    for (const char* a : {"-d", "-v", "-t"}) args.push_back(a);
    args.push_back(topic);
    auto child = std::make_unique<Child>(args);
    // Waiting for SUBACK means the subscription is in place before anything publishes, so no
    // message can arrive before it.
    EXPECT_TRUE(child->wait_output("SUBACK")) << child->output();
    return child;
  }
  // Counts the results already present, so it also works for a second login in the same test; it
  // requires code 0 with the message "connected".
  void login_ok() {
    size_t before = g_rec.login_results().size();
    auto info = device();
    ASSERT_EQ(zr_iot_login(&info, on_login), 0);
    ASSERT_TRUE(g_rec.wait_logins(before + 1)) << g_rec.all_lines();
    auto r = g_rec.login_results().back();
    ASSERT_EQ(r.first, 0) << r.second << "\n" << g_rec.all_lines();
    EXPECT_EQ(r.second, "connected");
  }
  /* Lets every scheduled retry of a failing login run, one delay at a time. */
  void drive_retries() {
    // Each retry i is scheduled with a delay of 1000 << i ms: 1000, 2000 and 4000. Half the delay
    // is advanced, the test checks that the retry has not run, and then the other half is
    // advanced. For i = 1: advance 1000, no "retry_index=2/3" yet, then advance 1000 more.
    for (unsigned i = 0; i < ZR_IOT_LOGIN_MAX_RETRIES; ++i) {
      std::string scheduled = "login retry scheduled|retry_index=" + std::to_string(i) + "/3|delay=" +
                              std::to_string(1000u << i) + "ms";
      ASSERT_TRUE(g_rec.wait_line(scheduled)) << g_rec.all_lines();
      /* The line is logged inside the task that posts the retry: let that task end first. */
      run_on_loop([] {});
      std::string retrying = "login retrying|retry_index=" + std::to_string(i + 1) + "/3";
      /* The virtual offset adds to the real clock, so the early check keeps a wide margin. */
      advance(500 << i);
      EXPECT_FALSE(g_rec.has_line(retrying)) << "retry ran before its delay";
      // While retries remain, no login result may have been delivered.
      EXPECT_TRUE(g_rec.login_results().empty());
      advance(500 << i);
      ASSERT_TRUE(g_rec.wait_line(retrying)) << g_rec.all_lines();
    }
  }

  static MosquittoBroker* broker_;
};

MosquittoBroker* LoginTest::broker_ = nullptr;

/* Returns a free loopback TCP port where nothing listens. */
int closed_port() {
  // Binding port 0 makes the kernel choose a free loopback port. getsockname reads the chosen
  // port, and the socket is closed without listen, so connects to that port are refused.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Codes -301 to -305 pass through unchanged, and only -303 to -305 among them are retried. The
// others map to -2, -3 or -8. The retriable codes -107, -151, -4 and -1 all end as -8, the result
// that the retry tests see once the retries run out.
TEST(LoginPolicy, RetriableCodesAndTheirOutcome) {
  struct Case {
    int connect_error;
    bool retriable;
    int outcome;
  } cases[] = {
      {-301, false, -301}, {-302, false, -302}, {-303, true, -303}, {-304, true, -304}, {-305, true, -305},
      {-113, false, -2},   {-104, false, -3},   {-112, false, -8},  {-107, true, -8},   {-151, true, -8},
      {-4, true, -8},      {-1, true, -8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zr_iot_impl_is_retriable(c.connect_error), c.retriable) << c.connect_error;
    EXPECT_EQ(zr_iot_impl_map_login_error(c.connect_error), c.outcome) << c.connect_error;
  }
}

// Every field set to null or one character longer than ZR_IOT_MAX_PARAM_LENGTH, a null info or a
// null callback are refused synchronously. After deinit, login and logout report NOT_INIT, and no
// login callback fires in any of these cases.
TEST_F(LoginTest, RejectsInvalidArgumentsAndWorksWithoutInit) {
  std::string long_text(ZR_IOT_MAX_PARAM_LENGTH + 1, 'a');
  auto ok = device();
  zr_iot_device_info_t bad[] = {{nullptr, ok.device_id, ok.secret},
                                {ok.product_id, nullptr, ok.secret},
                                {ok.product_id, ok.device_id, nullptr},
                                {long_text.c_str(), ok.device_id, ok.secret},
                                {ok.product_id, long_text.c_str(), ok.secret},
                                {ok.product_id, ok.device_id, long_text.c_str()}};
  for (auto& info : bad) EXPECT_EQ(zr_iot_login(&info, on_login), ZR_IOT_ERR_INVALID);
  EXPECT_EQ(zr_iot_login(nullptr, on_login), ZR_IOT_ERR_INVALID);
  EXPECT_EQ(zr_iot_login(&ok, nullptr), ZR_IOT_ERR_INVALID);

  ASSERT_EQ(zr_iot_deinit(), 0);
  EXPECT_EQ(zr_iot_login(&ok, on_login), ZR_IOT_ERR_NOT_INIT);
  EXPECT_EQ(zr_iot_logout(), ZR_IOT_ERR_NOT_INIT);
  EXPECT_TRUE(g_rec.login_results().empty());
}

TEST_F(LoginTest, LoginGoesOnlineAndReportsAbilityOncePerLogin) {
  auto sub = subscriber(kAbilityTopic);
  login_ok();
  // The first event marks the device online; it is checked as 0 after logout.
  ASSERT_TRUE(g_rec.wait([] { return !g_rec.events.empty(); }));
  EXPECT_TRUE(g_rec.has_line("device online"));
  run_on_loop([] {
    EXPECT_EQ(zr_iot_core_mqtt_get_state(), 3);
    EXPECT_STREQ(zr_iot_core_get_product_id(), "PTEST01");
    EXPECT_STREQ(zr_iot_core_get_device_id(), "cam01");
  });
  // The report appears on kAbilityTopic as a JSON field, with a clientToken that starts with
  // "sys-device-ability-".
  ASSERT_TRUE(sub->wait_output("\"_sys_device_ability\":")) << sub->output();
  EXPECT_NE(sub->output().find("\"clientToken\":\"sys-device-ability-"), std::string::npos);

  /* A second login while connected, here as another device, is refused,
   * publishes nothing and leaves the session's identity alone. */
  zr_iot_device_info_t other{"POTHER9", "cam99", device().secret};
  // The call itself returns 0; the refusal arrives only through the callback, as the second result
  // with code -7.
  ASSERT_EQ(zr_iot_login(&other, on_login), 0);
  ASSERT_TRUE(g_rec.wait_logins(2));
  EXPECT_EQ(g_rec.login_results()[1], std::make_pair(-7, std::string("already connected")));
  run_on_loop([] {
    EXPECT_STREQ(iot_config_get_product_id(), "PTEST01");
    EXPECT_STREQ(iot_config_get_device_id(), "cam01");
    EXPECT_STREQ(zr_iot_core_get_product_id(), "PTEST01");
  });

  ASSERT_EQ(zr_iot_logout(), 0);
  ASSERT_TRUE(g_rec.wait_line("zr_iot_impl_logout done"));
  run_on_loop([] {
    EXPECT_EQ(zr_iot_core_mqtt_get_state(), 0);
    EXPECT_EQ(zr_iot_core_get_product_id(), nullptr);
    // After logout, publish returns request id 0, meaning it was not sent.
    EXPECT_EQ(zr_iot_core_publish("a/b", "x", 1, 0, nullptr, nullptr), 0u);
  });
  {
    std::lock_guard<std::mutex> g(g_rec.mu);
    EXPECT_EQ(g_rec.events.front(), 0);
    EXPECT_EQ(g_rec.events.back(), 1); /* offline after logout */
  }

  /* Logging in again works and reports the ability again. */
  login_ok();
  ASSERT_TRUE(g_rec.wait_line("mqtt connect success|"));
  // Counts the reports in the subscriber's whole output; ++at moves the search past each match.
  // The loop polls for up to 500 × 20 ms = 10 s, and exactly 2 means one report per login with
  // none repeated.
  auto count_reports = [&] {
    std::string out = sub->output();
    size_t n = 0;
    for (size_t at = 0; (at = out.find("_sys_device_ability\":", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  for (int i = 0; i < 500 && count_reports() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count_reports(), 2u) << sub->output();
}

TEST_F(LoginTest, PublishAndSubscribeThroughTheCore) {
  login_ok();
  Inbox inbox;
  auto on_message = Inbox::on_message;
  auto on_result = Inbox::on_result;
  auto wait_inbox = [&](std::function<bool()> pred) { return inbox.wait(pred); };

  // A nonzero return is the request id; the SUBACK outcome arrives later as the first result.
  run_on_loop([&] { EXPECT_NE(zr_iot_core_subscribe("zr/down/cam01", 1, on_message, &inbox, on_result, &inbox), 0u); });
  ASSERT_TRUE(wait_inbox([&] { return inbox.results.size() == 1; }));
  EXPECT_EQ(inbox.results[0], 0);

  auto pub_args = tool_args("mosquitto_pub");
  // QoS 1 means mosquitto_pub exits with 0 only once the broker has acknowledged the message,
  // which the test waits for before expecting delivery.
  for (const char* a : {"-q", "1", "-t", "zr/down/cam01", "-m", "hello device"}) pub_args.push_back(a);
  Child pub(pub_args);
  ASSERT_EQ(pub.wait_exit(), 0) << pub.output();
  ASSERT_TRUE(wait_inbox([&] { return !inbox.messages.empty(); }));
  EXPECT_EQ(inbox.messages[0], "zr/down/cam01 hello device");

  auto sub = subscriber("zr/up/cam01");
  // This result is the second entry because the subscribe's result came first; the same inbox
  // collects every outcome in order.
  run_on_loop([&] { EXPECT_NE(zr_iot_core_publish("zr/up/cam01", "hello cloud", 11, 1, on_result, &inbox), 0u); });
  ASSERT_TRUE(wait_inbox([&] { return inbox.results.size() == 2; }));
  EXPECT_EQ(inbox.results[1], 0); /* PUBACK */
  EXPECT_TRUE(sub->wait_output("zr/up/cam01 hello cloud")) << sub->output();

  // The unsubscribe outcome is the third result; messages on the topic are not checked after it.
  run_on_loop([&] { EXPECT_NE(zr_iot_core_unsubscribe("zr/down/cam01", on_result, &inbox), 0u); });
  ASSERT_TRUE(wait_inbox([&] { return inbox.results.size() == 3; }));
  EXPECT_EQ(inbox.results[2], 0);
}

TEST_F(LoginTest, DownTopicsAreSubscribedForEveryLoginAndEndWithTheirRegistration) {
  // static so that the capture-less predicate lambdas below can name it. It lives across repeated
  // runs of the test, which is why it is cleared first.
  static Inbox inbox[2];
  for (auto& in : inbox) {
    in.messages.clear();
    in.results.clear();
  }
  auto on_message = Inbox::on_message;
  auto on_subscribed = Inbox::on_result;
  auto wait_for = [](Inbox& in, std::function<bool()> pred) { return in.wait(pred); };
  // Sends one QoS 1 message through mosquitto_pub and blocks until the tool has exited.
  auto publish = [](const std::string& topic, const std::string& text) {
    auto args = tool_args("mosquitto_pub");
    for (const char* a : {"-q", "1", "-t"}) args.push_back(a);
    args.push_back(topic);
    args.push_back("-m");
    args.push_back(text);
    Child pub(args);
    EXPECT_EQ(pub.wait_exit(), 0) << pub.output();
  };

  // static for the same reason as inbox: the lambdas passed to run_on_loop that read it capture
  // nothing.
  static uint32_t ids[2];
  run_on_loop([&] {
    char topic[64];
    // Before any login there are no ids to fill in, so formatting fails.
    EXPECT_FALSE(zr_iot_core_format_topic("zr/%s/%s", topic, sizeof topic)); /* no login yet */
    /* Only formats with exactly two "%s" are taken. */
    for (const char* bad : {"zr/%s", "zr/%s/%s/%s", "zr/%d/%s", "zr/%s/%s%", "zr/%%/%s/%s", ""})
      EXPECT_EQ(zr_iot_core_add_down_topic(bad, 1, on_message, nullptr, nullptr), 0u) << bad;
    // A null format, QoS 2 and a null message callback are each refused with id 0.
    EXPECT_EQ(zr_iot_core_add_down_topic(nullptr, 1, on_message, nullptr, nullptr), 0u);
    EXPECT_EQ(zr_iot_core_add_down_topic("zr/a/%s/%s", 2, on_message, nullptr, nullptr), 0u);
    EXPECT_EQ(zr_iot_core_add_down_topic("zr/a/%s/%s", 1, nullptr, nullptr, nullptr), 0u);
    ids[0] = zr_iot_core_add_down_topic("zr/a/%s/%s", 1, on_message, on_subscribed, &inbox[0]);
    EXPECT_NE(ids[0], 0u);
    // The same format registered again is refused even with a different QoS, while the other
    // format "zr/b/%s/%s" with QoS 0 is accepted below.
    EXPECT_EQ(zr_iot_core_add_down_topic("zr/a/%s/%s", 0, on_message, on_subscribed, &inbox[0]), 0u);
  });
  // The topic registered before login is subscribed by the login itself, and its SUBACK gives the
  // single result 0.
  login_ok();
  ASSERT_TRUE(wait_for(inbox[0], [] { return inbox[0].results == std::vector<int>{0}; }));
  run_on_loop([] {
    EXPECT_TRUE(zr_iot_core_down_topic_subscribed(ids[0]));
    char topic[64];
    EXPECT_TRUE(zr_iot_core_format_topic("zr/%s/%s", topic, sizeof topic));
    EXPECT_STREQ(topic, "zr/PTEST01/cam01");
    // "zr/PTEST01/cam01" needs 17 bytes with its NUL, so 12 is too small; on failure the buffer is
    // left as an empty string.
    EXPECT_FALSE(zr_iot_core_format_topic("zr/%s/%s", topic, 12)); /* does not fit */
    EXPECT_STREQ(topic, "");
  });
  /* Registered while logged in: subscribed at once. */
  run_on_loop([&] { ids[1] = zr_iot_core_add_down_topic("zr/b/%s/%s", 0, on_message, on_subscribed, &inbox[1]); });
  ASSERT_TRUE(wait_for(inbox[1], [] { return inbox[1].results == std::vector<int>{0}; }));
  publish("zr/a/PTEST01/cam01", "one");
  ASSERT_TRUE(wait_for(inbox[0], [] { return inbox[0].messages.size() == 1; }));
  EXPECT_EQ(inbox[0].messages[0], "zr/a/PTEST01/cam01 one");

  /* A new login subscribes both again; nobody resubscribes by hand. */
  ASSERT_EQ(zr_iot_logout(), 0);
  ASSERT_TRUE(g_rec.wait_line("zr_iot_impl_logout done"));
  // Logout clears the subscribed state of the registration, but the registration itself remains.
  run_on_loop([] { EXPECT_FALSE(zr_iot_core_down_topic_subscribed(ids[0])); });
  login_ok();
  // A second result for each inbox shows that the new login subscribed both topics again.
  for (auto* in : {&inbox[0], &inbox[1]}) ASSERT_TRUE(wait_for(*in, [in] { return in->results.size() == 2; }));
  EXPECT_EQ(inbox[0].results.back(), 0);
  publish("zr/b/PTEST01/cam01", "two");
  ASSERT_TRUE(wait_for(inbox[1], [] { return inbox[1].messages.size() == 1; }));

  /* An ended registration gets nothing more. The second message is published
   * after the first on one link, so its arrival shows the first was not
   * delivered. */
  run_on_loop([] { zr_iot_core_remove_down_topic(ids[0]); });
  publish("zr/a/PTEST01/cam01", "late");
  publish("zr/b/PTEST01/cam01", "three");
  ASSERT_TRUE(wait_for(inbox[1], [] { return inbox[1].messages.size() == 2; }));
  run_on_loop([] { zr_iot_core_remove_down_topic(ids[1]); });
  // Held until the end of the test, so the count is read without racing a callback.
  std::lock_guard<std::mutex> g(inbox[0].mu);
  EXPECT_EQ(inbox[0].messages.size(), 1u);
}

TEST_F(LoginTest, ObserversAreCappedAndRemovalMovesTheLastIntoTheGap) {
  static std::vector<std::pair<int, int>> calls; /* (observer index, state), loop thread only */
  calls.clear();
  static int ids[17];
  // Each call records which observer it was (from the user pointer) and the state. Observers run
  // on the loop thread, so calls is only read inside run_on_loop.
  auto observer = [](int state, void* user) { calls.emplace_back(*static_cast<int*>(user), state); };
  run_on_loop([&] {
    /* Time sync watches the connection through one of the 16 slots; take it
     * down so this test owns them all. */
    ntp_time_uninit();
    EXPECT_FALSE(zr_iot_core_add_mqtt_state_observer(nullptr, nullptr));
    // Slots 0 to 15 are accepted; the 17th add (i = 16) fails and logs the "full" line checked
    // below.
    for (int i = 0; i < 17; ++i) {
      ids[i] = i;
      EXPECT_EQ(zr_iot_core_add_mqtt_state_observer(observer, &ids[i]), i < 16) << i;
    }
    // Removing index 2 moves the last observer, 15, into its slot, so the notify order becomes 0,
    // 1, 15, 3, ..., 14: 15 observers.
    zr_iot_core_remove_mqtt_state_observer(observer, &ids[2]);
    zr_iot_core_remove_mqtt_state_observer(observer, &ids[16]); /* never added: no effect */
  });
  EXPECT_TRUE(g_rec.has_line("mqtt state observer full|max=16"));
  login_ok();

  std::vector<int> expected_order = {0, 1, 15, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  run_on_loop([&] {
    std::vector<int> connecting, connected;
    // Only state 1 counts as connecting; every other state goes into the second list, which is not
    // checked.
    for (auto& c : calls) (c.second == 1 ? connecting : connected).push_back(c.first);
    EXPECT_EQ(connecting, expected_order);
    /* The observers saw "connected" (3) after "connecting" (1). */
    std::vector<int> online;
    for (auto& c : calls)
      if (c.second == 3) online.push_back(c.first);
    EXPECT_EQ(online, expected_order);
  });
  /* Connecting reaches the observers but is no application event. */
  std::lock_guard<std::mutex> g(g_rec.mu);
  // Only the online event (0) reached the application; connecting was seen by the observers alone.
  EXPECT_EQ(g_rec.events, std::vector<int>{0});
}

TEST_F(LoginTest, UnreachableBrokerRetriesThreeTimesThenFails) {
  // Each connect attempt is refused, a retriable failure, so the retry schedule runs in full.
  setenv("ZR_IOT_MQTT_PORT", std::to_string(closed_port()).c_str(), 1);
  auto info = device();
  ASSERT_EQ(zr_iot_login(&info, on_login), 0);
  drive_retries();
  ASSERT_TRUE(g_rec.wait_logins(1)) << g_rec.all_lines();
  EXPECT_TRUE(g_rec.has_line("login retries exhausted|retry_index=3/3, give up"));
  EXPECT_EQ(g_rec.login_results()[0].first, -8);
  // Advancing well past any delay shows that no fourth retry exists and no second result follows.
  advance(10000);
  EXPECT_FALSE(g_rec.has_line("login retrying|retry_index=4"));
  EXPECT_EQ(g_rec.login_results().size(), 1u);
}

/* A scripted broker that refuses every CONNECT with the given return code. */
class RefusingBroker {
 public:
  // Listens on a port of its own and points ZR_IOT_MQTT_PORT there, so the next login connects to
  // this scripted broker; it is built with the device's key and client id.
  explicit RefusingBroker(const zr_test::MqttTestDevice& d) : fake_(d.key(), d.client_id()) {
    EXPECT_TRUE(fake_.listen());
    setenv("ZR_IOT_MQTT_PORT", std::to_string(fake_.port()).c_str(), 1);
  }
  /* Accepts one connect attempt and refuses it. */
  bool refuse(uint8_t return_code) {
    zr_test::MqttPacket connect;
    if (!fake_.accept() || !fake_.read_until(0x10, &connect)) return false;
    bool ok = fake_.write(zr_test::FakeBroker::connack(return_code));
    return ok;
  }
  void close() { fake_.close_client(); }

 private:
  zr_test::FakeBroker fake_;
};

TEST_F(LoginTest, ServerUnavailableIsRetriedThreeTimesThenReported) {
  RefusingBroker broker(broker_->device());
  auto info = device();
  ASSERT_EQ(zr_iot_login(&info, on_login), 0);
  // Four attempts: the first connect plus ZR_IOT_LOGIN_MAX_RETRIES retries. After each refusal
  // except the last, the test closes the connection and advances exactly that retry's delay, 1000
  // << attempt ms.
  for (unsigned attempt = 0; attempt <= ZR_IOT_LOGIN_MAX_RETRIES; ++attempt) {
    ASSERT_TRUE(broker.refuse(3)) << "attempt " << attempt;
    if (attempt == ZR_IOT_LOGIN_MAX_RETRIES) break;
    ASSERT_TRUE(g_rec.wait_line("login retry scheduled|retry_index=" + std::to_string(attempt) + "/3"));
    broker.close();
    run_on_loop([] {});
    EXPECT_TRUE(g_rec.login_results().empty());
    advance(1000 << attempt);
  }
  ASSERT_TRUE(g_rec.wait_logins(1)) << g_rec.all_lines();
  // CONNACK code 3 leads to the retriable -303, which is reported with its name only after the
  // last retry.
  EXPECT_EQ(g_rec.login_results()[0], std::make_pair(-303, std::string("server_unavailable")));
  advance(10000);
  EXPECT_EQ(g_rec.login_results().size(), 1u);
}

TEST_F(LoginTest, UnacceptableProtocolEndsTheLoginAtOnce) {
  RefusingBroker broker(broker_->device());
  auto info = device();
  ASSERT_EQ(zr_iot_login(&info, on_login), 0);
  // Code 1 maps to -301, which is not retriable, so the result comes at once and the state falls
  // back to 0.
  ASSERT_TRUE(broker.refuse(1));
  ASSERT_TRUE(g_rec.wait_logins(1)) << g_rec.all_lines();
  EXPECT_EQ(g_rec.login_results()[0], std::make_pair(-301, std::string("unacceptable_protocol")));
  EXPECT_FALSE(g_rec.has_line("login retry scheduled"));
  run_on_loop([] { EXPECT_EQ(zr_iot_core_mqtt_get_state(), 0); });
}

TEST_F(LoginTest, WrongSecretFailsTheLoginAfterTheRetries) {
  /* The broker derives the TLS key from the real secret, so a wrong secret
   * fails every handshake. */
  auto info = device("d3JvbmctZGV2aWNlLWtleQ==");
  // A handshake failure is retriable, so all three retries run and the outcome is -8, as for an
  // unreachable broker.
  ASSERT_EQ(zr_iot_login(&info, on_login), 0);
  drive_retries();
  ASSERT_TRUE(g_rec.wait_logins(1)) << g_rec.all_lines();
  EXPECT_EQ(g_rec.login_results()[0].first, -8);

  /* A secret that is no Base64 at all cannot be retried into working. */
  g_rec.reset();
  // A secret that fails to decode is refused before any retry is scheduled, at retry_index 0, and
  // is reported as -3.
  info = device("not base64!");
  ASSERT_EQ(zr_iot_login(&info, on_login), 0);
  ASSERT_TRUE(g_rec.wait_logins(1)) << g_rec.all_lines();
  EXPECT_FALSE(g_rec.has_line("login retry scheduled"));
  EXPECT_TRUE(g_rec.has_line("login non-retriable error, give up immediately|retry_index=0"));
  EXPECT_EQ(g_rec.login_results()[0].first, -3);
}

TEST_F(LoginTest, LogoutWhileARetryWaitsCancelsTheLogin) {
  setenv("ZR_IOT_MQTT_PORT", std::to_string(closed_port()).c_str(), 1);
  auto info = device();
  // The port is closed, so the first attempt fails and a retry waits on the virtual clock.
  ASSERT_EQ(zr_iot_login(&info, on_login), 0);
  ASSERT_TRUE(g_rec.wait_line("login retry scheduled|retry_index=0/3"));
  // Logout during the delay ends the pending login with -6; the later advance shows the cancelled
  // retry never runs.
  ASSERT_EQ(zr_iot_logout(), 0);
  ASSERT_TRUE(g_rec.wait_logins(1));
  EXPECT_EQ(g_rec.login_results()[0], std::make_pair(-6, std::string("logout during login")));
  EXPECT_TRUE(g_rec.has_line("login cancelled by logout"));
  advance(10000);
  EXPECT_FALSE(g_rec.has_line("login retrying"));
  EXPECT_EQ(g_rec.login_results().size(), 1u);

  /* A fresh login after that reaches the real broker. */
  setenv("ZR_IOT_MQTT_PORT", std::to_string(broker_->psk_port()).c_str(), 1);
  login_ok();
}

TEST_F(LoginTest, LoginDuringARetryDelayReplacesTheWaitingLogin) {
  auto count_lines = [](const std::string& needle) {
    std::lock_guard<std::mutex> g(g_rec.mu);
    size_t n = 0;
    // Counts matching lines; the bool adds 1 for each line that contains the needle.
    for (auto& l : g_rec.lines) n += l.find(needle) != std::string::npos;
    return n;
  };
  setenv("ZR_IOT_MQTT_PORT", std::to_string(closed_port()).c_str(), 1);
  auto info = device();
  ASSERT_EQ(zr_iot_login(&info, on_login), 0);
  ASSERT_TRUE(g_rec.wait_line("login retry scheduled|retry_index=0/3"));
  // As in drive_retries, lets the task that logged the scheduling line end before the second login
  // is posted.
  run_on_loop([] {});
  ASSERT_EQ(zr_iot_login(&info, on_login), 0);
  ASSERT_TRUE(g_rec.wait([&] {
    size_t n = 0;
    for (auto& l : g_rec.lines) n += l.find("login retry scheduled|retry_index=0/3") != std::string::npos;
    return n == 2;
  }));
  run_on_loop([] {});
  /* Only the second login's retry runs: one connect attempt, one client. */
  advance(1000);
  ASSERT_TRUE(g_rec.wait_line("login retry scheduled|retry_index=1/3")) << g_rec.all_lines();
  run_on_loop([] {});
  EXPECT_EQ(count_lines("login retrying|"), 1u) << g_rec.all_lines();

  /* The first caller heard once that its login gave way. */
  auto results = g_rec.login_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], std::make_pair(-6, std::string("replaced by a new login")));

  // The replacing login is still waiting on its retry, so logout ends it with -6, its only result.
  ASSERT_EQ(zr_iot_logout(), 0);
  ASSERT_TRUE(g_rec.wait_logins(2));
  advance(10000);
  results = g_rec.login_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], std::make_pair(-6, std::string("logout during login")));
}

TEST_F(LoginTest, DeinitDuringLoginEndsItWithMinus4) {
  setenv("ZR_IOT_MQTT_PORT", std::to_string(closed_port()).c_str(), 1);
  auto info = device();
  ASSERT_EQ(zr_iot_login(&info, on_login), 0);
  ASSERT_TRUE(g_rec.wait_line("login retry scheduled|retry_index=0/3"));
  // The result is read right after deinit returns, without waiting, so deinit delivers -4 before
  // it returns.
  ASSERT_EQ(zr_iot_deinit(), 0);
  auto results = g_rec.login_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], std::make_pair(-4, std::string("deinit during login")));
}

TEST_F(LoginTest, DeinitWhileAConnectIsUnderWayEndsTheLoginOnce) {
  auto info = device();
  ASSERT_EQ(zr_iot_login(&info, on_login), 0);
  ASSERT_EQ(zr_iot_deinit(), 0);
  // Exactly one result, whichever way the race between the connect and deinit went.
  auto results = g_rec.login_results();
  ASSERT_EQ(results.size(), 1u);
  /* Either the connect won the race or deinit ended it. */
  EXPECT_TRUE(results[0].first == 0 || results[0] == std::make_pair(-4, std::string("deinit during login")))
      << results[0].first << " " << results[0].second;
}

TEST_F(LoginTest, NoSecretReachesTheLogOutput) {
  const auto& d = broker_->device();
  std::string console;
  {
    // Everything written to stdout during a full login and logout is captured next to the lines
    // from the log callback.
    zr_test::CaptureStdout capture;
    login_ok();
    ASSERT_TRUE(g_rec.wait_line("device online"));
    ASSERT_EQ(zr_iot_logout(), 0);
    ASSERT_TRUE(g_rec.wait_line("zr_iot_impl_logout done"));
    console = capture.Take();
  }
  std::string lines = g_rec.all_lines();
  ASSERT_NE(console.find("mqtt connect success"), std::string::npos) << "console not captured";
  // The derived key is searched for as lowercase hex, uppercase hex and raw bytes, along with the
  // secret itself.
  std::string upper_hex = d.key_hex();
  for (auto& c : upper_hex) c = static_cast<char>(toupper(c));
  std::vector<uint8_t> key = d.key();
  std::string raw(key.begin(), key.end());
  for (const std::string* out : {&console, &lines}) {
    EXPECT_EQ(out->find(d.device_secret), std::string::npos);
    EXPECT_EQ(out->find(d.key_hex()), std::string::npos);
    EXPECT_EQ(out->find(upper_hex), std::string::npos);
    EXPECT_EQ(out->find(raw), std::string::npos);
    EXPECT_EQ(out->find("hmacsha256"), std::string::npos);
    /* An HMAC-SHA256 password is 64 hex digits. */
    EXPECT_FALSE(std::regex_search(*out, std::regex("[0-9A-Fa-f]{64}"))) << *out;
    /* If the user name is logged, its password still is not. */
    std::smatch m;
    // Matches a user name of the form client_id;x;y;digits. For each match, the password derived
    // from that user name is computed, and its first 64 characters must not appear in the output.
    std::string prefix = d.client_id() + ";";
    std::regex user_re(prefix + "[^;|\\s]*;[^;|\\s]*;[0-9]+");
    for (auto it = std::sregex_iterator(out->begin(), out->end(), user_re); it != std::sregex_iterator(); ++it) {
      std::string password = zr_test::MqttTestPassword(d, it->str());
      EXPECT_EQ(out->find(password.substr(0, 64)), std::string::npos);
    }
  }
}

}  // namespace
