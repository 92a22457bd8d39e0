/*
 * Test helpers for integration tests against the local cloud simulator
 * (tools/cloudsim): a throw-away certificate authority with a server
 * certificate for 127.0.0.1 made with openssl, a launcher that starts the
 * simulator on free loopback ports and stops it again, and a small blocking
 * client for its plain-HTTP test controls ("/_test/...").
 *
 * Point the SDK at the simulator through the deployment variables, e.g.
 * ZR_IOT_CA_FILE = ca.ca_file() and ZR_IOT_LOG_URL = sim.https_url("/collect").
 */
#ifndef TESTS_COMMON_CLOUDSIM_FIXTURE_H
#define TESTS_COMMON_CLOUDSIM_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

#include "common/temp_dir.h"

namespace zr_test {

/* Runs argv[0] with arguments (searched in PATH), output discarded; returns
 * its exit status, or -1 when it could not be run. */
int run_command(const char* const* argv);


/* A certificate authority and a server certificate (subject 127.0.0.1, also
 * valid for "localhost"), made with openssl in a temporary directory. */
class TestCa {
 public:
  /* Creates the files; false with *error set when openssl fails. */
  bool create(std::string* error);
  const std::string& ca_file() const { return ca_file_; }
  const std::string& server_cert() const { return server_cert_; }
  const std::string& server_key() const { return server_key_; }

 private:
  TempDir dir_;
  std::string ca_file_, server_cert_, server_key_;
};

/* One running simulator process. */
class Cloudsim {
 public:
  Cloudsim() = default;
  ~Cloudsim() { stop(); }
  Cloudsim(const Cloudsim&) = delete;
  Cloudsim& operator=(const Cloudsim&) = delete;

  /* Starts tools/cloudsim with the CA's server certificate and waits (at
   * most 10 s) until it listens. False with *error set on failure. */
  bool start(const TestCa& ca, std::string* error);
  /* Stops the process (SIGTERM, then SIGKILL after 5 s). Idempotent. */
  void stop();

  int https_port() const { return https_port_; }
  int control_port() const { return control_port_; }
  /* The RTC room server, as ZR_RTC_ROOM_SERVER takes it: "127.0.0.1:<port>". */
  std::string room_server() const { return "127.0.0.1:" + std::to_string(room_port_); }
  /* "https://127.0.0.1:<port><path>". */
  std::string https_url(const std::string& path) const;

  /* One request to the control port; returns the HTTP status (or -1) and the
   * response body in *response when given. */
  int control(const std::string& method, const std::string& path, const std::string& body = "",
              std::string* response = nullptr) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int https_port_ = 0;
  int control_port_ = 0;
  int room_port_ = 0;
};

/* A suite whose tests share one CA and one simulator, started before its
 * first test and stopped after its last. When they cannot start, every test
 * of the suite fails in SetUp with the reason. */
class CloudsimSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCa();
    sim_ = new Cloudsim();
    std::string error;
    if (!ca_->create(&error) || !sim_->start(*ca_, &error)) setup_error_ = "cloudsim: " + error;
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete ca_;
    sim_ = nullptr;
    ca_ = nullptr;
    setup_error_.clear();
  }
  void SetUp() override { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }

  static inline TestCa* ca_ = nullptr;
  static inline Cloudsim* sim_ = nullptr;
  static inline std::string setup_error_;
};

}  // namespace zr_test

#endif /* TESTS_COMMON_CLOUDSIM_FIXTURE_H */
