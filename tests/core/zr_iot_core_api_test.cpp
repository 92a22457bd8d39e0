// Runs the C scenario of the core's MQTT face (zr_iot_core_api_scenario.c,
// compiled as C11) against a real broker and the simulator.
#include <gtest/gtest.h>

#include "core/cloud_session.h"

extern "C" int core_c_api_scenario(const char* product_id, const char* device_name, const char* secret);

namespace {

class CoreApiTest : public cloud_session::CloudSessionTest {
 protected:
  // The scenario initialises and tears down the SDK itself.
  void SetUp() override {}
  void TearDown() override {}
};

TEST_F(CoreApiTest, ScenarioFromCPublishesAndReceivesOnItsOwnTopic) {
  const auto& d = broker_->device();
  EXPECT_EQ(core_c_api_scenario(d.product_id.c_str(), d.device_name.c_str(), d.device_secret.c_str()), 0);
}

}  // namespace
