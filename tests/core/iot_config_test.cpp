/*
 * Tests the IoT configuration module through its C API. Before iot_config_init the getters give
 * fixed defaults and the setters return -4. After init, the JSON setters return 0 on success, or
 * -3 on refused input while keeping the previous value. Expected AV parameters are packed into the
 * device ability word read by iot_config_get_sys_device_ability. Region and product id decide the
 * MQTT host and service endpoints, and environment variables override hosts, port, URLs and the
 * dynamic-register IV. The fixture clears those variables and calls iot_config_uninit around each
 * test, so no module state or override carries into the next test.
 */
#include "core/iot_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "core/iot_endpoints.h"

namespace {

/* Each test starts and ends without module and without endpoint overrides. */
class IotConfigTest : public ::testing::Test {
 protected:
  // Clearing before each test keeps an override left in the shell or by another suite from
  // changing a default host, URL or IV.
  void SetUp() override { ClearEnv(); }
  // Uninit also runs after tests that never called init, such as the first one, before the
  // environment is cleared.
  void TearDown() override {
    iot_config_uninit();
    ClearEnv();
  }
  static void ClearEnv() {
    // Every variable a test sets with setenv must be listed here, or it would leak into later
    // tests.
    for (const char* v : {"ZR_IOT_MQTT_HOST", "ZR_IOT_MQTT_PORT", "ZR_IOT_DYNREG_HOST", "ZR_IOT_LOG_URL",
                          "ZR_IOT_METRIC_URL", "ZR_IOT_CA_FILE", "ZR_IOT_DYNREG_IV"}) {
      unsetenv(v);
    }
  }
};

// Valid input reused by several tests; once applied it yields the ability word 96678715045 that
// later checks compare against.
const char* kWorkedExample =
    R"({"expected_audio_codec":"aac","expected_video_codec":"h265","expected_video_rotation":90,)"
    R"("max_fps":15,"max_video_width":1280,"max_video_height":720})";

// Without a module the getters answer from defaults, and every setter returns -4 even for valid
// input such as kWorkedExample.
TEST_F(IotConfigTest, WithoutModuleGettersGiveDefaultsAndSettersRefuse) {
  EXPECT_STREQ(iot_config_get_product_id(), "");
  EXPECT_STREQ(iot_config_get_region(), "");
  EXPECT_EQ(iot_config_get_sys_device_ability(), 0u);
  // The codec defaults match a fresh module, but width, height and fps read 0 here against 320,
  // 480 and 8 after init.
  EXPECT_EQ(iot_config_get_expected_audio_codec(), 2);
  EXPECT_EQ(iot_config_get_expected_video_codec(), 1);
  EXPECT_EQ(iot_config_get_expected_video_width(), 0);
  EXPECT_EQ(iot_config_get_expected_video_height(), 0);
  EXPECT_EQ(iot_config_get_expected_video_fps(), 0);
  EXPECT_EQ(iot_config_get_mqtt_keepalive_interval_ms(), 30000u);
  EXPECT_EQ(iot_config_set_expected_av_params(kWorkedExample), -4);
  EXPECT_EQ(iot_config_set_disable_audio_decoding(), -4);
  EXPECT_EQ(iot_config_set_enable_cloud_proxy(), -4);
  EXPECT_EQ(iot_config_set_kp_miniapp_flavor("DEBUG"), -4);
  EXPECT_EQ(iot_config_set_source_av_params(R"({"source_video_codec":"H265"})"), -4);
  EXPECT_EQ(iot_config_set_mqtt_custom_params(R"({"keep_alive_interval_s":60})"), -4);
  // Version, build profile and app id are constants, readable without init.
  EXPECT_STREQ(iot_config_get_sdk_version(), "2.9.320");
  EXPECT_STREQ(iot_config_get_build_profile(), "platform=unknown zeva=c av=1 cs=1 talk=1 ota=0");
  EXPECT_STREQ(iot_config_get_mqtt_sdk_appid(), "12010126");
}

TEST_F(IotConfigTest, FreshModuleReportsAbilityOneAndFieldDefaults) {
  ASSERT_TRUE(iot_config_init());
  // A second init also returns true.
  ASSERT_TRUE(iot_config_init()); /* idempotent */
  // With default fields a fresh module reports an ability word of exactly 1.
  EXPECT_EQ(iot_config_get_sys_device_ability(), 1u);
  EXPECT_EQ(iot_config_get_expected_audio_codec(), 2);
  EXPECT_EQ(iot_config_get_expected_video_codec(), 1);
  EXPECT_EQ(iot_config_get_expected_video_width(), 320);
  EXPECT_EQ(iot_config_get_expected_video_height(), 480);
  EXPECT_EQ(iot_config_get_expected_video_fps(), 8);
  EXPECT_EQ(iot_config_get_expected_video_rotation(), 0);
}

TEST_F(IotConfigTest, ExpectedAvParamsPackTheAbilityWord) {
  ASSERT_TRUE(iot_config_init());
  ASSERT_EQ(iot_config_set_expected_av_params(kWorkedExample), 0);
  // The same word is written once in decimal and once in hex, so a mistyped literal shows up as a
  // mismatch.
  EXPECT_EQ(iot_config_get_sys_device_ability(), 96678715045ull);
  EXPECT_EQ(iot_config_get_sys_device_ability(), 0x1682801EA5ull);
  EXPECT_EQ(iot_config_get_expected_audio_codec(), 2);
  // "h265" reads back as 2, while "aac" gives 2, the same as the default audio codec.
  EXPECT_EQ(iot_config_get_expected_video_codec(), 2);
  EXPECT_EQ(iot_config_get_expected_video_rotation(), 90);
  EXPECT_EQ(iot_config_get_expected_video_fps(), 15);
  EXPECT_EQ(iot_config_get_expected_video_width(), 1280);
  EXPECT_EQ(iot_config_get_expected_video_height(), 720);

  /* A second setting replaces every field (upper bounds included). */
  ASSERT_EQ(iot_config_set_expected_av_params(
                R"({"expected_audio_codec":"G722","expected_video_codec":"MJpeg","expected_video_rotation":270,)"
                R"("max_fps":63,"max_video_width":4095,"max_video_height":4095})"),
            0);
  // Mixed-case names "G722" and "MJpeg" are accepted here and map to 4 and 3.
  EXPECT_EQ(iot_config_get_expected_audio_codec(), 4);
  EXPECT_EQ(iot_config_get_expected_video_codec(), 3);
  EXPECT_EQ(iot_config_get_expected_video_rotation(), 270);
  // 63, 4095 and 4095 are accepted; the next test refuses 64 and 4096.
  EXPECT_EQ(iot_config_get_expected_video_fps(), 63);
  EXPECT_EQ(iot_config_get_expected_video_width(), 4095);
  EXPECT_EQ(iot_config_get_expected_video_height(), 4095);
  // Even at the upper bounds the low bit stays set and no bit at position 39 or above is used.
  EXPECT_EQ(iot_config_get_sys_device_ability() & 1u, 1u);
  EXPECT_EQ(iot_config_get_sys_device_ability() >> 39, 0u);
}

TEST_F(IotConfigTest, InvalidExpectedAvParamsKeepThePreviousValues) {
  ASSERT_TRUE(iot_config_init());
  ASSERT_EQ(iot_config_set_expected_av_params(kWorkedExample), 0);
  // Cases: null, empty, non-JSON, rotation 45, fps 64, width 4096, height -1, missing height,
  // unknown audio, unknown video, audio codec given as a number, and rotation given as a string.
  const char* cases[] = {
      nullptr,
      "",
      "not json",
      R"({"expected_audio_codec":"aac","expected_video_codec":"h265","expected_video_rotation":45,"max_fps":15,"max_video_width":1280,"max_video_height":720})",
      R"({"expected_audio_codec":"aac","expected_video_codec":"h265","expected_video_rotation":90,"max_fps":64,"max_video_width":1280,"max_video_height":720})",
      R"({"expected_audio_codec":"aac","expected_video_codec":"h265","expected_video_rotation":90,"max_fps":15,"max_video_width":4096,"max_video_height":720})",
      R"({"expected_audio_codec":"aac","expected_video_codec":"h265","expected_video_rotation":90,"max_fps":15,"max_video_width":1280,"max_video_height":-1})",
      R"({"expected_audio_codec":"aac","expected_video_codec":"h265","expected_video_rotation":90,"max_fps":15,"max_video_width":1280})",
      R"({"expected_audio_codec":"mp3","expected_video_codec":"h265","expected_video_rotation":90,"max_fps":15,"max_video_width":1280,"max_video_height":720})",
      R"({"expected_audio_codec":"aac","expected_video_codec":"vp8","expected_video_rotation":90,"max_fps":15,"max_video_width":1280,"max_video_height":720})",
      R"({"expected_audio_codec":2,"expected_video_codec":"h265","expected_video_rotation":90,"max_fps":15,"max_video_width":1280,"max_video_height":720})",
      R"({"expected_audio_codec":"aac","expected_video_codec":"h265","expected_video_rotation":"90","max_fps":15,"max_video_width":1280,"max_video_height":720})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c ? c : "(null)");
    // -3 rather than -4, because the module exists.
    EXPECT_EQ(iot_config_set_expected_av_params(c), -3);
    // The word stays at the worked example's value, so one bad field leaves even the valid fields
    // of that call unapplied.
    EXPECT_EQ(iot_config_get_sys_device_ability(), 96678715045ull);
  }
}

// Accepted keep-alive seconds run from 3 to 690 and are stored as milliseconds, e.g. 690 gives
// 690000, 691 is refused.
TEST_F(IotConfigTest, KeepAliveRange) {
  ASSERT_TRUE(iot_config_init());
  EXPECT_EQ(iot_config_get_mqtt_keepalive_interval_ms(), 30000u);
  // Each expected interval is the state after that call. After 60 succeeds, all four following
  // refusals still read 60000.
  struct {
    const char* json;
    int rc;
    uint32_t interval_ms;
  } cases[] = {
      {R"({"keep_alive_interval_s":690})", 0, 690000},
      {R"({"keep_alive_interval_s":691})", -3, 30000},
      {R"({"keep_alive_interval_s":3})", 0, 3000},
      {R"({"keep_alive_interval_s":2})", -3, 30000},
      {R"({"keep_alive_interval_s":60})", 0, 60000},
      /* Not a number, or no member: refused and nothing changes. */
      {R"({"keep_alive_interval_s":"60"})", -3, 60000},
      {R"({"other":1})", -3, 60000},
      {"{", -3, 60000},
      {nullptr, -3, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "(null)");
    EXPECT_EQ(iot_config_set_mqtt_custom_params(c.json), c.rc);
    EXPECT_EQ(iot_config_get_mqtt_keepalive_interval_ms(), c.interval_ms);
  }
}

// These two flags have setters that only turn them on; each starts at 0 and reads 1 once set.
TEST_F(IotConfigTest, FlagsFlavorAndSourceCodec) {
  ASSERT_TRUE(iot_config_init());
  EXPECT_EQ(iot_config_get_disable_audio_decoding(), 0);
  EXPECT_EQ(iot_config_set_disable_audio_decoding(), 0);
  EXPECT_EQ(iot_config_get_disable_audio_decoding(), 1);
  EXPECT_EQ(iot_config_get_enable_cloud_proxy(), 0);
  EXPECT_EQ(iot_config_set_enable_cloud_proxy(), 0);
  EXPECT_EQ(iot_config_get_enable_cloud_proxy(), 1);

  // Flavor text must match exactly: DEBUG gives 1, DEMO gives 2, RELEASE gives 0. "demo", "", null
  // and "RELEASE " with a trailing space are refused and keep the previous flavor.
  struct {
    const char* text;
    int rc;
    int flavor;
  } flavors[] = {{"DEBUG", 0, 1}, {"demo", -3, 1}, {"DEMO", 0, 2}, {"", -3, 2},
                 {nullptr, -3, 2}, {"RELEASE", 0, 0}, {"RELEASE ", -3, 0}};
  for (const auto& f : flavors) {
    SCOPED_TRACE(f.text ? f.text : "(null)");
    EXPECT_EQ(iot_config_set_kp_miniapp_flavor(f.text), f.rc);
    EXPECT_EQ(iot_config_get_kp_miniapp_flavor(), f.flavor);
  }

  // The source codec accepts only exact "H265": lowercase, "H264" and a JSON array are refused and
  // the codec stays 0; acceptance gives 2.
  EXPECT_EQ(iot_config_set_source_av_params(R"({"source_video_codec":"h265"})"), -3);
  EXPECT_EQ(iot_config_set_source_av_params(R"({"source_video_codec":"H264"})"), -3);
  EXPECT_EQ(iot_config_set_source_av_params("[]"), -3);
  EXPECT_EQ(iot_config_get_source_video_codec(), 0);
  EXPECT_EQ(iot_config_set_source_av_params(R"({"source_video_codec":"H265"})"), 0);
  EXPECT_EQ(iot_config_get_source_video_codec(), 2);
}

// Null and empty count as valid regions, and matching is exact and case-sensitive, so "China" and
// "europe " fail.
TEST_F(IotConfigTest, RegionsAndIdentity) {
  for (const char* ok : {static_cast<const char*>(nullptr), "", "china", "ap-guangzhou", "us-east", "europe",
                         "ap-bangkok"}) {
    EXPECT_TRUE(iot_config_is_valid_region(ok)) << (ok ? ok : "(null)");
  }
  for (const char* bad : {"China", "us-west", "europe ", "mars"}) {
    EXPECT_FALSE(iot_config_is_valid_region(bad)) << bad;
  }
  ASSERT_TRUE(iot_config_init());
  iot_config_set_region("europe");
  EXPECT_STREQ(iot_config_get_region(), "europe");
  // A null region reads back as an empty string.
  iot_config_set_region(nullptr);
  EXPECT_STREQ(iot_config_get_region(), "");
  iot_config_set_device_info("pid", "dev");
  EXPECT_STREQ(iot_config_get_product_id(), "pid");
  EXPECT_STREQ(iot_config_get_device_id(), "dev");
  // Empty and null device info both read back as empty strings.
  iot_config_set_device_info("", nullptr);
  EXPECT_STREQ(iot_config_get_product_id(), "");
  EXPECT_STREQ(iot_config_get_device_id(), "");
}

// The MQTT host is the product id upper-cased, a dot, then the MQTT domain of the region's zone.
TEST_F(IotConfigTest, MqttHostForms) {
  ASSERT_TRUE(iot_config_init());
  iot_config_set_device_info("abc1Xy", "dev");

  iot_config_set_region("europe");
  EXPECT_EQ(std::string(iot_config_get_mqtt_host()),
            std::string("ABC1XY.") + iot_endpoints_mqtt_domain(IOT_ZONE_EUROPE));
  // Empty, unknown and "ap-guangzhou" regions all give the mainland domain; an unknown region does
  // not make the getter fail.
  iot_config_set_region("");
  const std::string mainland = std::string("ABC1XY.") + iot_endpoints_mqtt_domain(IOT_ZONE_MAINLAND);
  EXPECT_EQ(std::string(iot_config_get_mqtt_host()), mainland);
  iot_config_set_region("not-a-region");
  EXPECT_EQ(std::string(iot_config_get_mqtt_host()), mainland);
  iot_config_set_region("ap-guangzhou");
  EXPECT_EQ(std::string(iot_config_get_mqtt_host()), mainland);

  /* The four domains differ. */
  EXPECT_STRNE(iot_endpoints_mqtt_domain(IOT_ZONE_MAINLAND), iot_endpoints_mqtt_domain(IOT_ZONE_US_EAST));
  EXPECT_STRNE(iot_endpoints_mqtt_domain(IOT_ZONE_EUROPE), iot_endpoints_mqtt_domain(IOT_ZONE_AP_BANGKOK));

  /* A long product id is cut to 255 characters and the result to 255. */
  iot_config_set_device_info(std::string(300, 'q').c_str(), "dev");
  std::string host = iot_config_get_mqtt_host();
  EXPECT_EQ(host.size(), 255u);
  EXPECT_EQ(host, std::string(255, 'Q'));

  /* Only a-z change case. */
  iot_config_set_device_info("a-b_z.9", "dev");
  EXPECT_EQ(std::string(iot_config_get_mqtt_host()).substr(0, 8), "A-B_Z.9.");

  // The host override replaces the whole host. The port defaults to 8883, accepts 18883, and falls
  // back to 8883 for 70000, which is beyond the port range.
  setenv("ZR_IOT_MQTT_HOST", "127.0.0.1", 1);
  EXPECT_STREQ(iot_config_get_mqtt_host(), "127.0.0.1");
  EXPECT_EQ(iot_config_get_mqtt_port(), 8883);
  setenv("ZR_IOT_MQTT_PORT", "18883", 1);
  EXPECT_EQ(iot_config_get_mqtt_port(), 18883);
  setenv("ZR_IOT_MQTT_PORT", "70000", 1);
  EXPECT_EQ(iot_config_get_mqtt_port(), 8883);
}

// "us-east", "europe" and "ap-bangkok" are the international variant; the other regions use the
// mainland variant, which reports the data environment "ap-guangzhou" instead of "prod".
TEST_F(IotConfigTest, ServiceEndpointsFollowTheRegionVariant) {
  ASSERT_TRUE(iot_config_init());
  const std::regex topic("^sdk-[0-9a-f]{16}$");
  const std::regex mark("^[0-9]+_[0-9]+_iot_data_report$");
  std::string mainland_log, intl_log, mainland_reg, intl_reg;
  for (const char* region : {"", "china", "ap-guangzhou", "us-east", "europe", "ap-bangkok"}) {
    SCOPED_TRACE(region);
    iot_config_set_region(region);
    bool intl = std::string(region) == "us-east" || std::string(region) == "europe" ||
                std::string(region) == "ap-bangkok";
    std::string log_url = iot_config_get_log_report_url();
    EXPECT_EQ(log_url.rfind("https://", 0), 0u);
    EXPECT_EQ(log_url.substr(log_url.size() - 8), "/collect");
    EXPECT_TRUE(std::regex_match(iot_config_get_log_report_topic(), topic));
    std::string metric_url = iot_config_get_data_report_url();
    EXPECT_NE(metric_url.find(":443/access_v1.http_service/HttpCurveReportRpc"), std::string::npos);
    EXPECT_STREQ(iot_config_get_data_report_env(), intl ? "prod" : "ap-guangzhou");
    EXPECT_TRUE(std::regex_match(iot_config_get_data_report_app_mark(), mark));
    (intl ? intl_log : mainland_log) = log_url;
    (intl ? intl_reg : mainland_reg) = iot_config_get_dynamic_register_host();
  }
  EXPECT_NE(mainland_log, intl_log);
  EXPECT_NE(mainland_reg, intl_reg);

  // The overrides win even though the last region set was international "ap-bangkok".
  setenv("ZR_IOT_LOG_URL", "https://127.0.0.1:4443/collect", 1);
  setenv("ZR_IOT_METRIC_URL", "https://127.0.0.1:4443/metric", 1);
  setenv("ZR_IOT_DYNREG_HOST", "127.0.0.1:4443", 1);
  EXPECT_STREQ(iot_config_get_log_report_url(), "https://127.0.0.1:4443/collect");
  EXPECT_STREQ(iot_config_get_data_report_url(), "https://127.0.0.1:4443/metric");
  EXPECT_STREQ(iot_config_get_dynamic_register_host(), "127.0.0.1:4443");
}

// Runs without init. 32 hex digits, upper or lower case, fill 16 bytes. 30 digits, a non-hex
// digit, or 34 digits are refused without touching the buffer, and with the variable unset the
// call still succeeds.
TEST_F(IotConfigTest, DynamicRegisterIvSetting) {
  uint8_t iv[16] = {0};
  setenv("ZR_IOT_DYNREG_IV", "000102030405060708090a0b0c0d0eFF", 1);
  ASSERT_TRUE(iot_endpoints_dynamic_register_iv(iv));
  EXPECT_EQ(iv[1], 0x01);
  EXPECT_EQ(iv[15], 0xFF);
  // Only element 0 is 0x55, and the check confirms that byte is left alone.
  uint8_t untouched[16] = {0x55};
  for (const char* bad : {"000102030405060708090a0b0c0d0e", "000102030405060708090a0b0c0d0eFG",
                          "000102030405060708090a0b0c0d0eFF00"}) {
    setenv("ZR_IOT_DYNREG_IV", bad, 1);
    EXPECT_FALSE(iot_endpoints_dynamic_register_iv(untouched)) << bad;
    EXPECT_EQ(untouched[0], 0x55);
  }
  unsetenv("ZR_IOT_DYNREG_IV");
  EXPECT_TRUE(iot_endpoints_dynamic_register_iv(iv));
}

}  // namespace
