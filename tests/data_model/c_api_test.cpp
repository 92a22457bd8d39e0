// Runs the C scenario (c_api_scenario.c, compiled as C11) against the local
// cloud: a real broker and the simulator, with the SDK pointed at them.
#include <gtest/gtest.h>

#include "core/cloud_session.h"

extern "C" int dm_c_api_scenario(const char* product_id, const char* device_name, const char* secret);

namespace {

class CApiTest : public cloud_session::CloudSessionTest {
 protected:
  // The scenario initialises and tears down the SDK itself.
  void SetUp() override { ASSERT_EQ(sim_->control("POST", "/_test/thing/reset"), 200); }
  void TearDown() override {}
};

TEST_F(CApiTest, ScenarioFromCRunsEveryStep) {
  const auto& d = broker_->device();
  EXPECT_EQ(dm_c_api_scenario(d.product_id.c_str(), d.device_name.c_str(), d.device_secret.c_str()), 0);
}

}  // namespace
