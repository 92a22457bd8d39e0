/*
 * Maps a region name to one of four zones and answers each endpoint query from a per-zone or a
 * two-entry table, unless a non-empty environment variable overrides it. The two-entry tables hold
 * mainland at index 0 and international at index 1. Variables are read through getenv at every
 * call, so nothing is cached and no state is shared. The port and the registration IV are parsed
 * and checked; a bad port falls back to the default, and a bad IV fails.
 */
#include "core/iot_endpoints.h"

#include <cstdlib>
#include <cstring>

namespace {

/* Placeholder deployment values. A real deployment replaces them here or
 * through the environment variables listed in the header. */
constexpr const char* kMqttDomains[4] = {
    "iotcloud-cn.mqtt.example.com",      /* mainland and unrecognised regions */
    "iotcloud-useast.mqtt.example.com",  /* us-east */
    "iotcloud-europe.mqtt.example.com",  /* europe */
    "iotcloud-bangkok.mqtt.example.com", /* ap-bangkok */
};
constexpr uint16_t kMqttDefaultPort = 8883;

// Indexed by the international flag: 0 mainland, 1 international; every two-entry table below
// follows the same order.
constexpr const char* kDynregHost[2] = {"register-cn.iot.example.com", "register-intl.iot.example.com"};
constexpr const char* kLogUrl[2] = {"https://log-cn.iot.example.com/collect",
                                    "https://log-intl.iot.example.com/collect"};
constexpr const char* kLogTopic[2] = {"sdk-00000000000000c1", "sdk-00000000000000a1"};
constexpr const char* kMetricUrl[2] = {
    "https://metric-cn.iot.example.com:443/access_v1.http_service/HttpCurveReportRpc",
    "https://metric-intl.iot.example.com:443/access_v1.http_service/HttpCurveReportRpc"};
constexpr const char* kMetricEnv[2] = {"ap-guangzhou", "prod"};
constexpr const char* kMetricAppMark[2] = {"10000_1_iot_data_report", "10000_2_iot_data_report"};
/* Must equal the registration gateway's IV; the deployment supplies it. */
constexpr const char* kDynregIvHex = "00000000000000000000000000000000";

// An empty variable is treated like an unset one, so the default applies.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs exactly 32 digits of either case. Bytes go to a local buffer first, so out is written only
// after every pair parses; for example "0f" becomes 15.
bool parse_iv(const char* hex, uint8_t out[16]) {
  if (std::strlen(hex) != 32) return false;
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::memcpy(out, bytes, 16);
  return true;
}

}  // namespace

// Case-sensitive. "china", "ap-guangzhou", "" and any unknown name all fall through to mainland.
iot_endpoint_zone_t iot_endpoints_zone(const char* region) {
  if (!region) return IOT_ZONE_MAINLAND;
  if (std::strcmp(region, "us-east") == 0) return IOT_ZONE_US_EAST;
  if (std::strcmp(region, "europe") == 0) return IOT_ZONE_EUROPE;
  if (std::strcmp(region, "ap-bangkok") == 0) return IOT_ZONE_AP_BANGKOK;
  return IOT_ZONE_MAINLAND;
}

bool iot_endpoints_is_international(iot_endpoint_zone_t zone) { return zone != IOT_ZONE_MAINLAND; }

const char* iot_endpoints_mqtt_host_override(void) { return env("ZR_IOT_MQTT_HOST"); }

const char* iot_endpoints_mqtt_domain(iot_endpoint_zone_t zone) {
  unsigned i = static_cast<unsigned>(zone);
  // An out-of-range enum value falls back to the mainland domain instead of reading past the
  // table.
  return kMqttDomains[i < 4 ? i : 0];
}

uint16_t iot_endpoints_mqtt_port(void) {
  const char* v = env("ZR_IOT_MQTT_PORT");
  if (!v) return kMqttDefaultPort;
  char* end = nullptr;
  long port = std::strtol(v, &end, 10);
  // The end pointer must reach the terminator, so "8883x" is rejected, and 0 or 70000 also give
  // the default.
  if (*end != '\0' || port < 1 || port > 65535) return kMqttDefaultPort;
  return static_cast<uint16_t>(port);
}

const char* iot_endpoints_dynamic_register_host(bool international) {
  const char* v = env("ZR_IOT_DYNREG_HOST");
  return v ? v : kDynregHost[international ? 1 : 0];
}

const char* iot_endpoints_log_report_url(bool international) {
  const char* v = env("ZR_IOT_LOG_URL");
  return v ? v : kLogUrl[international ? 1 : 0];
}

const char* iot_endpoints_log_report_topic(bool international) { return kLogTopic[international ? 1 : 0]; }

const char* iot_endpoints_data_report_url(bool international) {
  const char* v = env("ZR_IOT_METRIC_URL");
  return v ? v : kMetricUrl[international ? 1 : 0];
}

const char* iot_endpoints_data_report_env(bool international) { return kMetricEnv[international ? 1 : 0]; }

const char* iot_endpoints_data_report_app_mark(bool international) {
  return kMetricAppMark[international ? 1 : 0];
}

const char* iot_endpoints_ca_file(void) { return env("ZR_IOT_CA_FILE"); }

// The built-in default goes through the same parser, so both sources must be 32 hexadecimal
// digits.
bool iot_endpoints_dynamic_register_iv(uint8_t out[16]) {
  const char* v = env("ZR_IOT_DYNREG_IV");
  return parse_iv(v ? v : kDynregIvHex, out);
}
