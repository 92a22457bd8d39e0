/*
 * Stand-in RTC engine (see zeva_standin.h): the engine object, its network
 * thread and the two C entry points.
 *
 * Threads: API calls from any thread only queue requests and frames under
 * mu_ and wake the network thread through a pipe. The network thread owns the
 * socket, connects, reads and writes, and delivers every event. Delivery
 * holds dispatch_mu_, which unregisterListener also takes (from other
 * threads), so that a listener is never called after unregisterListener
 * returned.
 */
#include "rtc_standin/zeva_standin.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "av/zeva_engine.h"
#include "rtc_standin/room_wire.h"

namespace zeva_standin {

namespace {

using mirova::IZEVACloudCallback;

// Uses the steady clock, so the entry deadlines and elapsed times below are unaffected by
// wall-clock changes.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output is capped at 511 characters; vsnprintf cuts longer journal lines there and still
// terminates buf.
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  return buf;
}

// Null strings from the API become empty, since constructing std::string from a null pointer is
// undefined.
const char* or_empty(const char* s) { return s ? s : ""; }

/* A queued joinRoom or leaveRoom, handled in call order by the network thread. */
struct Request {
  // A default-constructed Request is a leave; only joins fill the remaining fields.
  bool join = false;
  uint32_t app_id = 0;
  std::string user_id, user_sig, room, private_map_key;
  int role = 0;
};

/* A remote member as the network thread knows it. */
struct Remote {
  bool audio = false, video = false;
};

class Engine;

class DeviceControl final : public mirova::IZEVADeviceControl {
 public:
  explicit DeviceControl(Engine* engine) : engine_(engine) {}
  void switchCameraFacing(bool front) override;
  int setSystemVolumeKind(int kind) override;

 private:
  Engine* engine_;
};

class Engine final : public mirova::IZEVACloud {
 public:
  Engine() : device_(this) {}
  ~Engine() override = default;

  bool start() {
    // The pipe must exist before the thread starts, because run polls its read end at once.
    // Non-blocking ends keep wake from stalling an API thread and let poll_once drain the pipe in
    // a loop.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      close(wake_[0]);
      close(wake_[1]);
      return false;
    }
    return true;
  }

  /* Stops the network thread (leaving any room without events) and waits for it. */
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Setting stop_ under mu_ and then waking ensures run sees it at the top of its next loop,
      // where it leaves the room without events.
      stop_ = true;
    }
    wake();
    thread_.join();
    // The pipe is closed only after join, because the network thread polls and drains it until it
    // exits.
    close(wake_[0]);
    close(wake_[1]);
  }

  // ---- listeners ----

  void registerListener(IZEVACloudCallback* listener) override {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(mu_);
    // A listener that is already registered is not added twice, so it gets each event once.
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
  }

  void unregisterListener(IZEVACloudCallback* listener) override {
    // From inside an event the dispatch lock is already held by this thread.
    std::unique_lock<std::mutex> dispatch(dispatch_mu_, std::defer_lock);
    // std::mutex is not recursive, so the network thread, which already holds dispatch_mu_ inside
    // emit, must not lock it again. Other threads block here until any delivery in progress ends.
    // Locking dispatch_mu_ before mu_ matches the order in emit.
    if (std::this_thread::get_id() != thread_.get_id()) dispatch.lock();
    std::lock_guard<std::mutex> lock(mu_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
  }

  // ---- room ----

  void joinRoom(const mirova::ZEVAEnterRoomParams& params, int scene) override {
    Request request;
    request.join = true;
    request.app_id = params.sdkAppId;
    request.user_id = or_empty(params.userId);
    request.user_sig = or_empty(params.userSig);
    // A non-empty string id wins; otherwise the numeric roomId is used in decimal, e.g. 42 becomes
    // "42".
    request.room = params.strRoomId && *params.strRoomId ? params.strRoomId : std::to_string(params.roomId);
    request.role = params.role;
    request.private_map_key = or_empty(params.privateMapKey);
    queue(std::move(request));
  }

  void leaveRoom() override { queue(Request()); }

  bool sendRoomCommand(uint32_t cmd_id, const uint8_t* data, uint32_t size, bool reliable, bool ordered) override {
    if ((!data && size > 0) || size > kMaxCommandSize) return false;
    std::lock_guard<std::mutex> lock(mu_);
    // Commands are accepted only in a room. The cap is checked before appending, so outbox_ can
    // pass kMaxQueuedBytes by at most one frame.
    if (phase_ != kInRoom || outbox_.size() > kMaxQueuedBytes) return false;
    // Sequence numbers count per cmd_id from 1, because the map value starts at 0.
    // set_phase(kIdle) clears them, so each room starts over; e.g. the second command 7 sent in a
    // room carries seq 2.
    std::string frame = wire_command(cmd_id, ++send_seq_[cmd_id], data, size, reliable, ordered);
    if (frame.empty()) return false;
    outbox_ += frame;
    wake();
    return true;
  }

  // ---- local devices: journaled ----

  void setRemoteAudioMuted(const char* user_id, bool mute) override {
    journal(format("remote audio muted|user_id=%s|mute=%d", or_empty(user_id), mute));
  }
  void setAllRemoteAudioMuted(bool mute) override { journal(format("all remote audio muted|mute=%d", mute)); }
  void openCameraPreview(bool front, void* view) override {
    publish(&camera_, true, format("camera opened|front=%d", front));
  }
  void closeCameraPreview() override { publish(&camera_, false, "camera closed"); }
  void openMicCapture(int quality) override { publish(&mic_, true, format("microphone opened|quality=%d", quality)); }
  void closeMicCapture() override { publish(&mic_, false, "microphone closed"); }
  void showRemoteVideo(const char* user_id, int stream, void* view) override {
    journal(format("remote view shown|user_id=%s|stream=%d", or_empty(user_id), stream));
  }
  void hideRemoteVideo(const char* user_id, int stream) override {
    journal(format("remote view hidden|user_id=%s|stream=%d", or_empty(user_id), stream));
  }
  void applyVideoEncoding(const mirova::ZEVAVideoEncParam& p) override {
    journal(format("video encoding|resolution=%d|res_mode=%d|fps=%d|bitrate=%d|min_bitrate=%d|adjust_res=%d",
                   p.videoResolution, p.resMode, p.videoFps, p.videoBitrate, p.minVideoBitrate, p.enableAdjustRes));
  }
  void applyLocalRender(int rotation, int fill_mode, int mirror) override {
    journal(format("local render|rotation=%d|fill_mode=%d|mirror=%d", rotation, fill_mode, mirror));
  }
  void setCaptureVolume(int volume) override { journal(format("capture volume|volume=%d", volume)); }
  void setPlayoutVolume(int volume) override { journal(format("playout volume|volume=%d", volume)); }
  mirova::IZEVADeviceControl* deviceControl() override { return &device_; }

  /* Reports an engine call to the room server: at once in a room, else when
   * the next room is entered. */
  void journal(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    journal_locked(line);
  }

 private:
  enum Phase { kIdle, kConnecting, kEntering, kInRoom };

  void wake() {
    char byte = 1;
    ssize_t n = write(wake_[1], &byte, 1);
    (void)n;  // a full pipe already wakes the thread
  }

  void queue(Request request) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(request));
    // run swaps requests_ under the same lock, so it either takes this request in its current pass
    // or wakes for it.
    wake();
  }

  void journal_locked(const std::string& line) {
    // In a room the line goes out with the next write. Otherwise only the newest kMaxQueuedJournal
    // lines are kept for the next room, and the oldest is dropped first.
    if (phase_ == kInRoom) {
      outbox_ += wire_journal(line);
      wake();
      return;
    }
    journal_queue_.push_back(line);
    if (journal_queue_.size() > kMaxQueuedJournal) journal_queue_.pop_front();
  }

  /* Camera or microphone: journal the call and tell the room what we publish. */
  void publish(bool* device, bool on, const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    journal_locked(line);
    // Every call is journaled, but a media frame follows only when the device state changes.
    if (*device == on) return;
    *device = on;
    if (phase_ == kInRoom) {
      // Arguments are audio then video, so the microphone maps to audio and the camera to video.
      outbox_ += wire_media(mic_, camera_);
      wake();
    }
  }

  void set_phase(Phase phase) {
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = phase;
    // Entering the room flushes the journal lines queued meanwhile, then sends the current media
    // state if either device is on. The network thread moves outbox_ into wbuf_ on its next loop.
    if (phase == kInRoom) {
      for (const std::string& line : journal_queue_) outbox_ += wire_journal(line);
      journal_queue_.clear();
      if (mic_ || camera_) outbox_ += wire_media(mic_, camera_);
    } else if (phase == kIdle) {
      // Going idle discards unsent frames and restarts command numbering for the next room.
      outbox_.clear();
      send_seq_.clear();
    }
  }

  /* Calls fn on every listener, on the network thread. */
  template <class Fn>
  void emit(Fn fn) {
    // Holding dispatch_mu_ for the whole delivery is what makes unregisterListener wait. The
    // listener list is copied under mu_, so callbacks may call registerListener or queue requests
    // without deadlock.
    std::lock_guard<std::mutex> dispatch(dispatch_mu_);
    std::vector<IZEVACloudCallback*> listeners;
    {
      std::lock_guard<std::mutex> lock(mu_);
      listeners = listeners_;
    }
    for (IZEVACloudCallback* listener : listeners) {
      {
        // An earlier listener may have unregistered this one.
        std::lock_guard<std::mutex> lock(mu_);
        if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) continue;
      }
      fn(listener);
    }
  }

  void emit_error(int code, const std::string& message) {
    emit([&](IZEVACloudCallback* l) { l->onError(code, message.c_str(), nullptr); });
  }

  // ---- network thread ----

  void run() {
    for (;;) {
      std::deque<Request> requests;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) break;
        requests.swap(requests_);
        wbuf_ += outbox_;
        outbox_.clear();
      }
      for (Request& request : requests) {
        if (request.join) {
          start_join(request);
        } else {
          leave(true);
        }
      }
      poll_once();
    }
    leave(false);
  }

  void start_join(const Request& request) {
    if (phase_ != kIdle) {
      emit_error(kErrAlreadyInRoom, "already in a room: leave it first");
      return;
    }
    if (request.user_id.empty() || request.user_sig.empty() || request.room.empty()) {
      emit_error(kErrBadParams, "invalid room-entry parameters: user id, signature and room are required");
      return;
    }
    const char* server = getenv("ZR_RTC_ROOM_SERVER");
    std::string address = server ? server : "";
    size_t colon = address.rfind(':');
    // The address splits at the last colon: "localhost:7000" gives host "localhost" and port
    // "7000". A missing colon, an empty host or an empty port is refused.
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
      emit_error(kErrNoServer, "room server not configured: set ZR_RTC_ROOM_SERVER=host:port");
      return;
    }
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
      emit_error(kErrUnreachable, "room server unreachable: cannot resolve " + address);
      return;
    }
    // Only the first resolved address is tried. The non-blocking connect normally returns
    // EINPROGRESS, and on_socket reads its outcome.
    fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int rc = fd_ < 0 ? -1 : connect(fd_, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (rc != 0 && (fd_ < 0 || errno != EINPROGRESS)) {
      close_socket();
      emit_error(kErrUnreachable, "room server unreachable: " + address + ": " + strerror(errno));
      return;
    }
    // The join frame is built now and placed at the front of wbuf_ once the connection is up.
    join_frame_ = wire_join(request.app_id, request.user_id, request.user_sig, request.room, request.role,
                            request.private_map_key);
    local_user_ = request.user_id;
    entry_start_ms_ = now_ms();
    // kConnectTimeoutMs bounds only the TCP connect; on_socket sets a new deadline for the entry
    // answer.
    deadline_ms_ = entry_start_ms_ + kConnectTimeoutMs;
    set_phase(kConnecting);
  }

  /* Leaves the room (sending "leave" when connected). With notify, a member
   * that was entering or in a room gets onExitRoom(0). */
  void leave(bool notify) {
    if (phase_ == kIdle) return;
    // While connecting nothing has been sent yet, so the socket is just closed.
    if (phase_ != kConnecting) {
      wbuf_ += wire_leave();
      flush_now();
      await_close();
    }
    drop_room();
    if (notify) emit([](IZEVACloudCallback* l) { l->onExitRoom(0); });
  }

  /* The room is gone: close the socket and forget its members. */
  void drop_room() {
    close_socket();
    // set_phase(kIdle) also empties outbox_, so frames queued for this room are never sent to a
    // later one.
    set_phase(kIdle);
    remotes_.clear();
    recv_seq_.clear();
    wbuf_.clear();
    rbuf_.clear();
  }

  void close_socket() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  /* An entry that failed, or a room lost: onError, then onExitRoom when the
   * member was in the room. */
  void fail(int code, const std::string& message, int exit_reason) {
    bool was_in_room = phase_ == kInRoom;
    drop_room();
    emit_error(code, message);
    if (was_in_room) emit([&](IZEVACloudCallback* l) { l->onExitRoom(exit_reason); });
  }

  /* Writes what is queued without waiting (used before closing). */
  void flush_now() {
    while (fd_ >= 0 && !wbuf_.empty()) {
      ssize_t n = send(fd_, wbuf_.data(), wbuf_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // Stops at the first send that would block or fails; drop_room discards whatever is left.
      if (n <= 0) break;
      wbuf_.erase(0, static_cast<size_t>(n));
    }
  }

  /* After "leave": half-close and read until the server closes too (at most
   * kLeaveLingerMs), so that unread frames in our buffer do not turn the
   * close into a reset that could discard the "leave" still in flight. */
  void await_close() {
    ::shutdown(fd_, SHUT_WR);
    int64_t deadline = now_ms() + kLeaveLingerMs;
    char buf[4096];
    for (int64_t left; (left = deadline - now_ms()) > 0;) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
      ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      // EAGAIN and EINTR loop back to poll until the deadline; data read here is discarded.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }

  void poll_once() {
    // Without a socket only the pipe is polled (count 1), and fds[1] is ignored.
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd_, 0, 0}};
    nfds_t count = 1;
    int timeout = -1;
    if (fd_ >= 0) {
      fds[1].events = POLLIN;
      if (phase_ == kConnecting || !wbuf_.empty()) fds[1].events |= POLLOUT;
      count = 2;
    }
    if (phase_ == kConnecting || phase_ == kEntering) {
      // Timeouts apply only while connecting or entering. A deadline at 5000 with now at 4200
      // waits 800 ms, and a past deadline waits 0. Otherwise poll waits indefinitely for the pipe
      // or the socket.
      timeout = static_cast<int>(std::max<int64_t>(0, deadline_ms_ - now_ms()));
    }
    if (poll(fds, count, timeout) < 0 && errno != EINTR) return;
    char drain[64];
    // Drains every pending wake byte, so one wake does not make later polls return at once.
    while (read(wake_[0], drain, sizeof(drain)) > 0) {
    }
    if (count == 2 && fds[1].revents) on_socket(fds[1].revents);
    // The deadline is checked after the socket is handled, so an answer that arrives at the
    // deadline is processed before the timeout fires.
    if ((phase_ == kConnecting || phase_ == kEntering) && now_ms() >= deadline_ms_) {
      if (phase_ == kConnecting) {
        fail(kErrUnreachable, "room server unreachable: connect timed out", 0);
      } else {
        fail(kErrEntryTimeout, "room server did not answer the room entry", 0);
      }
    }
  }

  void on_socket(short revents) {
    if (phase_ == kConnecting) {
      int error = 0;
      socklen_t len = sizeof(error);
      // SO_ERROR reports the outcome of the non-blocking connect. With no error and no POLLOUT,
      // the connection is still pending.
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) {
        fail(kErrUnreachable, std::string("room server unreachable: ") + strerror(error), 0);
        return;
      }
      if (!(revents & POLLOUT)) return;
      set_phase(kEntering);
      deadline_ms_ = now_ms() + kEntryTimeoutMs;
      // Inserted at the front so the join frame precedes any bytes already queued.
      wbuf_.insert(0, join_frame_);
    }
    // Hang-up and error are also handled by reading, so the close or failure surfaces through recv
    // and ends in lost().
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!read_frames()) return;
    }
    if (fd_ >= 0 && !wbuf_.empty()) {
      ssize_t n = send(fd_, wbuf_.data(), wbuf_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        lost();
        return;
      }
      if (n > 0) wbuf_.erase(0, static_cast<size_t>(n));
    }
  }

  void lost() {
    if (phase_ == kEntering) {
      fail(kErrConnectionLost, "connection to the room server lost during the room entry", 0);
    } else {
      fail(kErrConnectionLost, "connection to the room server lost", kExitConnectionLost);
    }
  }

  /* Reads what arrived and handles each complete line; false once the room is gone. */
  bool read_frames() {
    char buf[16384];
    // One recv is made per readiness. A return of 0 means the server closed, and any error other
    // than a retryable one means the connection failed.
    ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) {
      lost();
      return false;
    }
    rbuf_.append(buf, static_cast<size_t>(n));
    size_t start = 0, end;
    // handle may drop the room, which closes the socket and clears rbuf_, so parsing stops as soon
    // as fd_ is -1.
    while (fd_ >= 0 && (end = rbuf_.find('\n', start)) != std::string::npos) {
      ServerFrame frame = wire_parse(rbuf_.data() + start, end - start);
      start = end + 1;
      handle(frame);
    }
    if (fd_ < 0) return false;
    rbuf_.erase(0, start);
    // Only the unfinished tail remains here, so a line still without "\n" after more than
    // kMaxFrame bytes ends the connection.
    if (rbuf_.size() > kMaxFrame) {
      fail(kErrConnectionLost, "room server sent an oversized frame", kExitConnectionLost);
      return false;
    }
    return true;
  }

  void handle(const ServerFrame& f) {
    const char* user = f.user_id.c_str();
    if (phase_ == kEntering) {
      if (f.kind == ServerFrame::kRefused) {
        fail(f.code, "room entry refused: " + f.message, 0);
      } else if (f.kind == ServerFrame::kJoined) {
        set_phase(kInRoom);
        int64_t elapsed = now_ms() - entry_start_ms_;
        emit([&](IZEVACloudCallback* l) { l->onEnterRoom(elapsed); });
        // Members start with media off, so after onRemoteUserEnterRoom, set_media emits
        // availability only for what each member publishes.
        for (const ServerFrame::Member& m : f.members) {
          remotes_[m.user_id] = Remote{};
          emit([&](IZEVACloudCallback* l) { l->onRemoteUserEnterRoom(m.user_id.c_str()); });
          set_media(m.user_id, m.audio, m.video);
        }
      }
      return;
    }
    switch (f.kind) {
      case ServerFrame::kMemberEnter:
        // A repeated enter for a known member resets its media state to off and reports the entry
        // again.
        remotes_[f.user_id] = Remote{};
        emit([&](IZEVACloudCallback* l) { l->onRemoteUserEnterRoom(user); });
        break;
      case ServerFrame::kMemberLeave:
        // Unknown members are ignored. Dropping a leaving member's sequence numbers lets that
        // member restart its numbering on return.
        if (remotes_.erase(f.user_id) == 0) break;
        for (auto it = recv_seq_.begin(); it != recv_seq_.end();) {
          it = it->first.first == f.user_id ? recv_seq_.erase(it) : std::next(it);
        }
        emit([&](IZEVACloudCallback* l) { l->onRemoteUserLeaveRoom(user, f.reason); });
        break;
      case ServerFrame::kMedia:
        if (remotes_.count(f.user_id)) set_media(f.user_id, f.audio, f.video);
        break;
      case ServerFrame::kCommand:
        on_command(f);
        break;
      case ServerFrame::kQuality: {
        std::vector<mirova::ZEVAQualityInfo> remote;
        for (const ServerFrame::Member& m : f.members) remote.push_back({m.user_id.c_str(), m.quality});
        mirova::ZEVAQualityInfo local{local_user_.c_str(), f.local_quality};
        emit([&](IZEVACloudCallback* l) {
          l->onNetworkQuality(local, remote.empty() ? nullptr : remote.data(), static_cast<uint32_t>(remote.size()));
        });
        break;
      }
      case ServerFrame::kError:
        emit_error(f.code, f.message);
        break;
      case ServerFrame::kExit:
        // Reason 1 is reported as an error with kErrKicked before onExitRoom(1); any other reason
        // gives only onExitRoom with that reason.
        if (f.reason == 1) {
          fail(kErrKicked, f.message.empty() ? "kicked out of the room" : f.message, 1);
        } else {
          drop_room();
          emit([&](IZEVACloudCallback* l) { l->onExitRoom(f.reason); });
        }
        break;
      default:
        break;
    }
  }

  void set_media(const std::string& user_id, bool audio, bool video) {
    Remote& r = remotes_[user_id];
    const char* user = user_id.c_str();
    if (r.audio != audio) {
      r.audio = audio;
      emit([&](IZEVACloudCallback* l) { l->onUserAudioAvailable(user, audio); });
    }
    if (r.video != video) {
      r.video = video;
      emit([&](IZEVACloudCallback* l) { l->onUserVideoAvailable(user, video); });
    }
  }

  /* Reliable commands are numbered per sender and command id: a gap means
   * commands were lost on the way, a repeat is dropped. */
  void on_command(const ServerFrame& f) {
    if (!remotes_.count(f.user_id)) return;
    const char* user = f.user_id.c_str();
    if (f.reliable) {
      uint32_t& last = recv_seq_[{f.user_id, f.cmd_id}];
      // A last value of 0 means nothing has been seen yet, so any first number is accepted. After
      // that, a repeat or an older number is dropped.
      if (last != 0 && f.seq <= last) return;
      if (last != 0 && f.seq > last + 1) {
        // E.g. last 4 and seq 7: 2 commands (5 and 6) are reported missing, then 7 is delivered
        // and becomes last. The count is clamped to fit int32_t.
        int32_t missed = static_cast<int32_t>(std::min<uint32_t>(f.seq - last - 1, INT32_MAX));
        emit([&](IZEVACloudCallback* l) { l->onMissCustomCmdMsg(user, f.cmd_id, 0, missed); });
      }
      last = f.seq;
    }
    emit([&](IZEVACloudCallback* l) {
      l->onRecvCustomCmdMsg(user, f.cmd_id, f.seq, f.data.data(), static_cast<uint32_t>(f.data.size()));
    });
  }

  DeviceControl device_;

  // Shared with API threads, under mu_.
  std::mutex mu_;
  // Lock order is dispatch_mu_ before mu_, as in emit and unregisterListener.
  std::mutex dispatch_mu_;
  std::vector<IZEVACloudCallback*> listeners_;
  std::deque<Request> requests_;
  std::string outbox_;
  std::deque<std::string> journal_queue_;
  std::map<uint32_t, uint32_t> send_seq_;
  // API threads read it under mu_; the network thread, its only writer, also reads it without the
  // lock.
  Phase phase_ = kIdle;  // written by the network thread under mu_
  bool camera_ = false, mic_ = false;
  bool stop_ = false;
  // The network thread polls the read end, and wake writes to the write end.
  int wake_[2] = {-1, -1};
  std::thread thread_;

  // Network thread only.
  int fd_ = -1;
  std::string wbuf_, rbuf_, join_frame_, local_user_;
  int64_t entry_start_ms_ = 0, deadline_ms_ = 0;
  std::map<std::string, Remote> remotes_;
  std::map<std::pair<std::string, int32_t>, uint32_t> recv_seq_;
};

void DeviceControl::switchCameraFacing(bool front) { engine_->journal(format("camera facing|front=%d", front)); }

int DeviceControl::setSystemVolumeKind(int kind) {
  engine_->journal(format("system volume kind|kind=%d", kind));
  return 0;
}

std::mutex g_instance_mu;
Engine* g_instance = nullptr;
// One engine is shared by all callers; g_refs counts getZEVAShareInstance calls not yet matched by
// destroyZEVAShareInstance.
int g_refs = 0;

}  // namespace

}  // namespace zeva_standin

extern "C" __attribute__((visibility("default"))) mirova::IZEVACloud* getZEVAShareInstance(void* context) {
  using namespace zeva_standin;
  std::lock_guard<std::mutex> lock(g_instance_mu);
  // The first caller creates and starts the engine; a failure leaves no instance and counts no
  // reference.
  if (!g_instance) {
    Engine* engine = new (std::nothrow) Engine();
    if (!engine) return nullptr;
    if (!engine->start()) {
      delete engine;
      return nullptr;
    }
    g_instance = engine;
  }
  ++g_refs;
  return g_instance;
}

extern "C" __attribute__((visibility("default"))) void destroyZEVAShareInstance(void) {
  using namespace zeva_standin;
  Engine* last = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_instance_mu);
    if (g_refs == 0) return;
    if (--g_refs == 0) {
      last = g_instance;
      g_instance = nullptr;
    }
  }
  // The last reference shuts down and deletes the engine after g_instance_mu is released. A
  // concurrent getZEVAShareInstance can therefore create a new engine instead of waiting for the
  // network thread to be joined.
  if (last) {
    last->shutdown();
    delete last;
  }
}
