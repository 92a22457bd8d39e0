/*
 * Test helpers for the RTC room server of tools/cloudsim: its test controls
 * ("/_test/room/...") as blocking calls, and EventLog, a list of text events
 * that engine threads append to and tests wait on with a bound.
 */
#ifndef TESTS_COMMON_ROOM_CONTROL_H
#define TESTS_COMMON_ROOM_CONTROL_H

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cloudsim_fixture.h"

namespace zr_test {

class RoomControl {
 public:
  explicit RoomControl(const Cloudsim& sim) : sim_(sim) {}

  /* The user signature the server accepts for (user, room) in the default
   * application, whose id goes to *app_id; empty on failure. */
  std::string sign(const std::string& user, const std::string& room, uint32_t* app_id) const;
  /* POSTs a JSON body to "/_test/room/<what>"; true on HTTP 200. */
  bool post(const std::string& what, const std::string& json_body) const;
  /* A simulated remote member enters, with the media it publishes. */
  bool add_member(const std::string& room, const std::string& user, bool audio = false, bool video = false) const;
  /* A member sends a custom command (text) into the room; seq < 0 lets the
   * server number it. */
  bool send(const std::string& room, const std::string& from, int cmd_id, const std::string& text,
            int seq = -1) const;
  /* User ids of the room's members, in entry order. */
  std::vector<std::string> members(const std::string& room) const;
  /* Texts of the commands that simulated member `to` received. */
  std::vector<std::string> received(const std::string& room, const std::string& to) const;
  /* Journal lines reported by members of the room. */
  std::vector<std::string> journal(const std::string& room) const;

 private:
  const Cloudsim& sim_;
};

/* Polls cond (state read over the control port) until it holds or bound passes. */
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

/* A suite sharing one simulator whose room server the RTC engine joins
 * (ZR_RTC_ROOM_SERVER is set for each test); rooms are reset after each. */
class RoomSuite : public CloudsimSuite {
 protected:
  void SetUp() override {
    CloudsimSuite::SetUp();
    setenv("ZR_RTC_ROOM_SERVER", sim_->room_server().c_str(), 1);
  }
  void TearDown() override {
    if (sim_) room().post("reset", "{}");
    unsetenv("ZR_RTC_ROOM_SERVER");
  }
  static RoomControl room() { return RoomControl(*sim_); }
};

/* Events as text, with the thread each was recorded on. */
class EventLog {
 public:
  void add(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(event);
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  /* True once an event starting with prefix was recorded; false after bound. */
  bool wait_for(const std::string& prefix, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> guard(lock_);
    return cv_.wait_for(guard, bound, [&] { return find_locked(prefix) >= 0; });
  }
  /* How many events start with prefix. */
  size_t count(const std::string& prefix) const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const auto& e : events_) n += e.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }
  /* The distinct threads events were recorded on. */
  std::vector<std::thread::id> threads() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::thread::id> distinct;
    for (auto id : threads_) {
      bool seen = false;
      for (auto d : distinct) seen = seen || d == id;
      if (!seen) distinct.push_back(id);
    }
    return distinct;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    events_.clear();
    threads_.clear();
  }

 private:
  long find_locked(const std::string& prefix) const {
    for (size_t i = 0; i < events_.size(); ++i)
      if (events_[i].compare(0, prefix.size(), prefix) == 0) return static_cast<long>(i);
    return -1;
  }
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
};

}  // namespace zr_test

#endif /* TESTS_COMMON_ROOM_CONTROL_H */
