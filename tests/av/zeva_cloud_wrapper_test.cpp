// ZEVACloudWrapper over the stand-in engine: what reaches the engine (read
// back from the room server's journal), the cached settings applied when an
// instance attaches, and the last remote user.
#include "av/zeva_cloud_wrapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "av/zeva_cloud.h"
#include "common/room_control.h"

namespace {

using zr_test::eventually;

class ZevaCloudWrapperTest : public zr_test::RoomSuite {
 protected:
  // handle_ stays null if enter never ran, and zeva_cloud_free is then called with null.
  void TearDown() override {
    zeva_cloud_free(handle_);
    RoomSuite::TearDown();
  }

  // Every call goes to the one object Instance returns, so state it caches is shared by every
  // handle and test in the process.
  ZEVACloudWrapper& wrapper() { return ZEVACloudWrapper::Instance(); }

  /* A handle (which attaches its instance) entering room as dev1. */
  void enter(const std::string& room_id) {
    // No listener is given, so entry is confirmed from the server's member list rather than from
    // an enter event.
    handle_ = zeva_cloud_alloc(nullptr, nullptr);
    ASSERT_NE(handle_, nullptr);
    uint32_t app_id = 0;
    std::string sig = room().sign("dev1", room_id, &app_id);
    zeva_room_params params{app_id, "dev1", sig.c_str(), 0, room_id.c_str(), nullptr};
    ASSERT_EQ(zeva_enter_room(handle_, &params), 0);
    ASSERT_TRUE(eventually([&] { return room().members(room_id) == std::vector<std::string>{"dev1"}; }));
  }

  /* The room's journal once `last` arrived (the call the test made last). */
  std::vector<std::string> journal_through(const std::string& room_id, const std::string& last) {
    std::vector<std::string> lines;
    // The result of eventually is ignored: on timeout the lines last read are returned and the
    // checks on them fail instead.
    eventually([&] {
      lines = room().journal(room_id);
      return !lines.empty() && lines.back() == last;
    });
    return lines;
  }

  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }

  zeva_cloud_handle* handle_ = nullptr;
};

TEST_F(ZevaCloudWrapperTest, SettingsMadeWhileDetachedApplyWhenAnInstanceAttaches) {
  // Made before any handle exists; these three values are expected to be held back and journalled
  // once enter attaches an instance.
  EXPECT_EQ(wrapper().SetSystemVolumeType(3), 0);
  wrapper().SetAudioCaptureVolume(70);
  wrapper().SetAudioPlayoutVolume(60);
  enter("r-cached");
  wrapper().CloseMicrophone();
  // Closing the microphone serves as a marker: once its line is last, the settings applied at
  // attach should already be in the journal.
  auto lines = journal_through("r-cached", "microphone closed");
  EXPECT_TRUE(has(lines, "capture volume|volume=70"));
  EXPECT_TRUE(has(lines, "playout volume|volume=60"));
  EXPECT_TRUE(has(lines, "system volume kind|kind=3"));

  // While attached they are applied at once.
  EXPECT_EQ(wrapper().SetSystemVolumeType(1), 0);
  wrapper().SetAudioCaptureVolume(20);
  // Attached now, so the new capture volume is journalled directly, after the system volume kind
  // set just before.
  lines = journal_through("r-cached", "capture volume|volume=20");
  EXPECT_TRUE(has(lines, "system volume kind|kind=1"));
}

TEST_F(ZevaCloudWrapperTest, CameraMicrophoneAndVideoQualityReachTheEngine) {
  enter("r-local");
  wrapper().OpenCamera(true, nullptr);
  wrapper().SwitchCamera(false);
  wrapper().ApplyLocalViewFitMode();
  // Only four of these six qualities produce an encoding line; the expected list fixes which
  // resolutions and bitrates arrive, and in what order.
  for (int q : {0, 1, 2, 3, 4, 5}) wrapper().SwitchVideoQuality(static_cast<zr_iot_video_quality_e>(q));
  wrapper().OpenMicrophone();
  wrapper().CloseCamera();
  auto lines = journal_through("r-local", "camera closed");
  std::vector<std::string> mine;
  bool started = false;
  for (const auto& l : lines) {
    // Lines journalled before the camera opened, such as those from entering, are skipped.
    started = started || l == "camera opened|front=1";
    if (started) mine.push_back(l);
  }
  std::vector<std::string> expected = {
      "camera opened|front=1",
      "camera facing|front=0",
      "local render|rotation=0|fill_mode=1|mirror=2",
      "video encoding|resolution=104|res_mode=1|fps=15|bitrate=350|min_bitrate=0|adjust_res=0",
      "video encoding|resolution=108|res_mode=1|fps=15|bitrate=550|min_bitrate=0|adjust_res=0",
      "video encoding|resolution=112|res_mode=1|fps=15|bitrate=1200|min_bitrate=0|adjust_res=0",
      "video encoding|resolution=114|res_mode=1|fps=15|bitrate=2500|min_bitrate=0|adjust_res=0",
      "microphone opened|quality=2",
      "camera closed",
  };
  EXPECT_EQ(mine, expected);
}

TEST_F(ZevaCloudWrapperTest, RemoteViewActsOnTheLastRemoteUserOnly) {
  enter("r-remote");
  // No remote user yet: nothing happens.
  wrapper().StartRemoteView("app", nullptr);
  wrapper().MuteRemoteAudio("app", true);
  EXPECT_EQ(wrapper().GetLastRemoteZevaUserId(), "");

  ASSERT_TRUE(room().add_member("r-remote", "app"));
  ASSERT_TRUE(eventually([&] { return wrapper().GetLastRemoteZevaUserId() == "app"; }));
  // The user id passed is ignored: each of these calls acts on app, the last remote user.
  wrapper().StartRemoteView("whoever", nullptr);
  wrapper().MuteRemoteAudio("whoever", true);
  wrapper().StopRemoteView("whoever");
  auto lines = journal_through("r-remote", "remote view hidden|user_id=app|stream=0");
  std::vector<std::string> remote;
  for (const auto& l : lines)
    if (l.compare(0, 6, "remote") == 0) remote.push_back(l);
  EXPECT_EQ(remote, (std::vector<std::string>{"remote view shown|user_id=app|stream=0",
                                              "remote audio muted|user_id=app|mute=1",
                                              "remote view hidden|user_id=app|stream=0"}));

  // The last member to enter is the remote user; when it leaves, none is.
  ASSERT_TRUE(room().add_member("r-remote", "guest"));
  ASSERT_TRUE(eventually([&] { return wrapper().GetLastRemoteZevaUserId() == "guest"; }));
  ASSERT_TRUE(room().add_member("r-remote", "app2"));
  ASSERT_TRUE(eventually([&] { return wrapper().GetLastRemoteZevaUserId() == "app2"; }));
  ASSERT_TRUE(room().post("member/remove", R"({"room":"r-remote","user_id":"guest"})"));
  ASSERT_TRUE(room().post("member/remove", R"({"room":"r-remote","user_id":"app2"})"));
  // app is still in the room, yet the id stays empty: it does not fall back to an earlier member.
  EXPECT_TRUE(eventually([&] { return wrapper().GetLastRemoteZevaUserId().empty(); }));
}

TEST_F(ZevaCloudWrapperTest, DetachingForgetsTheRemoteUserAndStopsActingOnTheRoom) {
  enter("r-detach");
  ASSERT_TRUE(room().add_member("r-detach", "app"));
  ASSERT_TRUE(eventually([&] { return wrapper().GetLastRemoteZevaUserId() == "app"; }));
  // Freeing the handle detaches the instance, so the remote id is expected empty at once, without
  // waiting.
  zeva_cloud_free(handle_);
  handle_ = nullptr;
  EXPECT_EQ(wrapper().GetLastRemoteZevaUserId(), "");
  wrapper().StartRemoteView("app", nullptr);  // no instance attached: nothing
  // Only app remaining shows dev1 has left, so a shown line would already be in the journal.
  EXPECT_TRUE(eventually([&] { return room().members("r-detach") == std::vector<std::string>{"app"}; }));
  EXPECT_FALSE(has(room().journal("r-detach"), "remote view shown|user_id=app|stream=0"));
}

}  // namespace
