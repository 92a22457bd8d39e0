/*
 * Runs one JUnit suite in a real Java VM, for ctest.
 *
 *   jvm_launcher [--cloud] -- java <arguments>...
 *
 * With --cloud it first starts the local cloud the SDK logs in to: a
 * mosquitto broker with the test device, the cloud simulator linked to the
 * broker, and a registration gateway that knows the test product. The VM
 * inherits the SDK's deployment variables (ZR_IOT_*) and learns the rest
 * through ZR_TEST_* variables: ZR_TEST_CONTROL_PORT (the simulator's test
 * controls), ZR_TEST_PRODUCT_ID, ZR_TEST_DEVICE_NAME, ZR_TEST_DEVICE_SECRET
 * and ZR_TEST_PRODUCT_SECRET. ZR_RTC_ROOM_SERVER points the stand-in RTC
 * engine at the simulator's room server.
 *
 * ZR_JVM_LD_PRELOAD, when set, becomes the VM's LD_PRELOAD (the sanitizer
 * runtime of an instrumented library must be loaded before the VM).
 *
 * The VM's output is passed through. The exit status is the VM's, or 1 when
 * the VM printed a JNI warning or error (what -Xcheck:jni reports), so that
 * a suite run with -Xcheck:jni fails on any such line.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/cloudsim_fixture.h"
#include "common/mosquitto_fixture.h"

namespace {

const char* const kProductSecret = "zr-test-product-secret-01";
const char* const kDynregIv = "000102030405060708090a0b0c0d0e0f";

/* Lines a VM prints for JNI misuse. */
bool IsJniComplaint(const std::string& line) {
  return line.find("WARNING in native method") != std::string::npos ||
         line.find("WARNING: JNI") != std::string::npos || line.find("FATAL ERROR in native method") != std::string::npos ||
         line.find("JNI DETECTED ERROR") != std::string::npos;
}

/* Runs argv with its output passed through; its exit status, or 1 after a
 * JNI complaint, or -1 when it could not be run. */
int RunVm(char** argv) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    /* A sanitizer runtime the library needs goes to the VM only. */
    if (const char* preload = getenv("ZR_JVM_LD_PRELOAD")) setenv("LD_PRELOAD", preload, 1);
    execvp(argv[0], argv);
    perror("jvm_launcher: exec");
    _exit(127);
  }
  close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  bool complained = false;
  std::string line;
  for (int c; (c = fgetc(in)) != EOF;) {
    fputc(c, stdout);
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    if (IsJniComplaint(line)) complained = true;
    line.clear();
  }
  if (IsJniComplaint(line)) complained = true;
  fclose(in);
  int status = 0;
  waitpid(pid, &status, 0);
  fflush(stdout);
  if (complained) {
    fprintf(stderr, "jvm_launcher: the VM reported JNI misuse\n");
    return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  bool cloud = false;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (strcmp(argv[i], "--cloud") == 0) cloud = true;
  }
  if (i + 1 >= argc) {
    fprintf(stderr, "usage: jvm_launcher [--cloud] -- java <arguments>...\n");
    return 2;
  }
  char** vm_argv = argv + i + 1;

  zr_test::MosquittoBroker broker;
  zr_test::TestCa ca;
  zr_test::Cloudsim sim;
  if (cloud) {
    std::string error;
    if (!broker.start(&error) || !ca.create(&error) || !sim.start(ca, &error)) {
      fprintf(stderr, "jvm_launcher: local cloud: %s\n", error.c_str());
      return 1;
    }
    const auto& o = broker.options();
    const auto& d = broker.device();
    std::string link = "{\"port\": " + std::to_string(broker.plain_port()) + ", \"username\": \"" + o.tool_user +
                       "\", \"password\": \"" + o.tool_password + "\"}";
    std::string reg = std::string("{\"products\": {\"") + d.product_id + "\": \"" + kProductSecret +
                      "\"}, \"iv\": \"" + kDynregIv + "\", \"device_secret\": \"" + d.device_secret + "\"}";
    if (sim.control("POST", "/_test/mqtt/connect", link) != 200 ||
        sim.control("POST", "/_test/register/config", reg) != 200) {
      fprintf(stderr, "jvm_launcher: cloud simulator refused its setup\n");
      return 1;
    }
    std::string dynreg_host = "127.0.0.1:" + std::to_string(sim.https_port());
    setenv("ZR_IOT_MQTT_HOST", "127.0.0.1", 1);
    setenv("ZR_IOT_MQTT_PORT", std::to_string(broker.psk_port()).c_str(), 1);
    setenv("ZR_IOT_CA_FILE", ca.ca_file().c_str(), 1);
    setenv("ZR_IOT_LOG_URL", sim.https_url("/collect").c_str(), 1);
    setenv("ZR_IOT_METRIC_URL", sim.https_url("/metric").c_str(), 1);
    setenv("ZR_IOT_DYNREG_HOST", dynreg_host.c_str(), 1);
    setenv("ZR_IOT_DYNREG_IV", kDynregIv, 1);
    setenv("ZR_TEST_CONTROL_PORT", std::to_string(sim.control_port()).c_str(), 1);
    setenv("ZR_TEST_PRODUCT_ID", d.product_id.c_str(), 1);
    setenv("ZR_TEST_DEVICE_NAME", d.device_name.c_str(), 1);
    setenv("ZR_TEST_DEVICE_SECRET", d.device_secret.c_str(), 1);
    setenv("ZR_TEST_PRODUCT_SECRET", kProductSecret, 1);
    setenv("ZR_RTC_ROOM_SERVER", sim.room_server().c_str(), 1);
  }
  return RunVm(vm_argv);
}
