// Sockets, descriptor sets, address conversion and name resolution of the
// platform layer, over real loopback connections.

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/hal_socket.h"
#include "zr_hal.h"

namespace {

// Addresses and ports in this file stay in network byte order: values from HAL calls are compared
// directly with htonl() results and with sin_addr/sin_port fields, never converted.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A TCP listener on 127.0.0.1 with an ephemeral port, plus one connected
// client/server pair.
class HalTcp : public ::testing::Test {
 protected:
  // Order matters: the listener must be listening before the client connects, and the blocking
  // HAL_connect completes against the backlog of 4, so the later HAL_accept returns at once.
  // Binding to port 0 lets the kernel pick a free port, read back with getsockname.
  void SetUp() override {
    listener_ = HAL_socket_create(0);
    ASSERT_GE(listener_, 0);
    ASSERT_EQ(HAL_set_reuse(listener_), 0);
    ASSERT_EQ(HAL_bind(listener_, kLoopback, 0), 0);
    ASSERT_EQ(HAL_listen(listener_, 4), 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    // sin_port is kept unconverted because HAL_connect takes the port in that same network-order
    // form.
    port_ = sa.sin_port;

    client_ = HAL_socket_create(0);
    ASSERT_GE(client_, 0);
    ASSERT_EQ(HAL_connect(client_, kLoopback, port_), 0);
    ASSERT_GE(server_ = HAL_accept(listener_, &peer_addr_, &peer_port_), 0);
  }
  // Only descriptors still >= 0 are closed, so a test that closes one itself sets the field to -1
  // to avoid a second close.
  void TearDown() override {
    for (int fd : {client_, server_, listener_}) {
      if (fd >= 0) HAL_close(fd);
    }
  }
  // -1 marks a descriptor that is not open.
  int listener_ = -1, client_ = -1, server_ = -1;
  uint16_t port_ = 0;
  uint32_t peer_addr_ = 0;
  uint16_t peer_port_ = 0;
};

TEST_F(HalTcp, AcceptReportsThePeerAndDataFlowsBothWays) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The client's locally assigned address and port must match what HAL_accept reported as the
  // peer.
  ASSERT_EQ(getsockname(client_, reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_EQ(peer_addr_, kLoopback);
  EXPECT_EQ(peer_port_, local.sin_port);

  uint32_t ip = 0;
  EXPECT_EQ(HAL_get_socket_ip(client_, &ip), 0);
  EXPECT_EQ(ip, kLoopback);

  EXPECT_EQ(HAL_send(client_, "ping", 4), 4);
  // Eight zeroed bytes leave a terminating NUL after the 4-byte payload, which EXPECT_STREQ needs.
  char buf[8] = {};
  EXPECT_EQ(HAL_recv(server_, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "ping");
  EXPECT_EQ(HAL_send(server_, "pong", 4), 4);
  EXPECT_EQ(HAL_recv(client_, buf, sizeof buf), 4);
}

TEST_F(HalTcp, RecvFlagsPeekAndDoNotWait) {
  char buf[8] = {};
  // Bit 1: do not wait. Nothing has arrived, so the call reports pending I/O.
  int rc = HAL_recv_flags(server_, buf, sizeof buf, 2);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(HAL_is_io_pending(rc));
  EXPECT_FALSE(HAL_is_io_pending(0));

  // Peek (flags 1) and then a plain receive (flags 0) both return the same 3 bytes, which shows
  // that the peek consumed nothing.
  ASSERT_EQ(HAL_send(client_, "abc", 3), 3);
  // Bit 0: peek leaves the bytes in the socket.
  EXPECT_EQ(HAL_recv_flags(server_, buf, sizeof buf, 1), 3);
  EXPECT_EQ(HAL_recv_flags(server_, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(HalTcp, RecvNeededSizeGathersSeparateWrites) {
  // Three separate writes of 2, 3 and 1 bytes: HAL_recv_nd_size keeps receiving until all 6
  // requested bytes are in the buffer, where a single recv could return fewer.
  ASSERT_EQ(HAL_send(client_, "12", 2), 2);
  ASSERT_EQ(HAL_send(client_, "345", 3), 3);
  ASSERT_EQ(HAL_send(client_, "6", 1), 1);
  char buf[6];
  EXPECT_EQ(HAL_recv_nd_size(server_, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "123456");
}

TEST_F(HalTcp, ClosedPeerGivesEndOfStreamAndSendErrorsWithoutSignal) {
  // Reset to -1 so TearDown does not close it again.
  HAL_close(client_);
  client_ = -1;
  char buf[4];
  // A return of 0 is the orderly end of stream after the peer's close.
  EXPECT_EQ(HAL_recv(server_, buf, sizeof buf), 0);
  // The first write may still be accepted; the peer's reset then makes the
  // next ones fail. A SIGPIPE would end this test process instead.
  int rc = 0;
  // The cap of 100 attempts bounds the loop if the failure never comes. The loop stops at the
  // first negative result.
  for (int i = 0; i < 100 && rc >= 0; ++i) rc = HAL_send(server_, "x", 1);
  EXPECT_EQ(rc, -1);
  // errno is read straight after the failing HAL_send, so that call must leave the system errno as
  // set.
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST_F(HalTcp, BlockingFlagAndSelect) {
  // An accepted socket starts out blocking. HAL_set_block takes 1 for blocking and 0 for
  // non-blocking, and HAL_get_nonblock returns 1 only while the socket is non-blocking. Both
  // return -1 for an invalid descriptor.
  EXPECT_EQ(HAL_get_nonblock(server_), 0);
  EXPECT_EQ(HAL_set_block(server_, 0), 0);
  EXPECT_EQ(HAL_get_nonblock(server_), 1);
  EXPECT_EQ(HAL_set_block(server_, 1), 0);
  EXPECT_EQ(HAL_get_nonblock(server_), 0);
  EXPECT_EQ(HAL_get_nonblock(-1), -1);
  EXPECT_EQ(HAL_set_block(-1, 1), -1);

  fd_set rd;
  HAL_fd_zero(&rd);
  HAL_fd_set(server_, &rd);
  // A limit of 0 polls without waiting, so with no data the count of ready descriptors is 0.
  EXPECT_EQ(HAL_select(server_ + 1, &rd, nullptr, nullptr, 0), 0);  // nothing to read yet

  ASSERT_EQ(HAL_send(client_, "z", 1), 1);
  // select overwrites the set with the ready descriptors, so the set is rebuilt before each call.
  HAL_fd_zero(&rd);
  HAL_fd_set(server_, &rd);
  // No limit: returns as soon as the byte is readable.
  EXPECT_EQ(HAL_select(server_ + 1, &rd, nullptr, nullptr, 0xFFFFFFFFu), 1);
  EXPECT_EQ(HAL_fd_isset(server_, &rd), 1);
}

// On loopback a non-blocking connect may finish at once or report pending. Writability within 5000
// ms followed by SO_ERROR of 0 shows that it succeeded. The connection waits in the listener's
// backlog and is never accepted.
TEST_F(HalTcp, NonBlockingConnectIsPendingOrDone) {
  int s = HAL_socket_create(0);
  ASSERT_EQ(HAL_set_block(s, 0), 0);
  int rc = HAL_connect(s, kLoopback, port_);
  EXPECT_TRUE(rc == 0 || HAL_is_io_pending(rc)) << errno;
  fd_set wr;
  HAL_fd_zero(&wr);
  HAL_fd_set(s, &wr);
  EXPECT_EQ(HAL_select(s + 1, nullptr, &wr, nullptr, 5000), 1);
  int err = -1;
  uint32_t len = sizeof err;
  EXPECT_EQ(HAL_getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len), 0);
  EXPECT_EQ(err, 0);
  HAL_close(s);
}

TEST_F(HalTcp, OptionsAreApplied) {
  // Reads an int option and checks that the returned length is still sizeof(int).
  auto get_int = [](int s, int level, int option) {
    int v = -1;
    uint32_t len = sizeof v;
    EXPECT_EQ(HAL_getsockopt(s, level, option, &v, &len), 0);
    EXPECT_EQ(len, sizeof v);
    return v;
  };
  EXPECT_EQ(HAL_disable_nagle(client_), 0);
  EXPECT_NE(get_int(client_, IPPROTO_TCP, TCP_NODELAY), 0);

  // Arguments map to SO_KEEPALIVE on, idle 30, interval 5 and count 3, as the reads below check.
  EXPECT_EQ(HAL_set_keepalive(client_, 1, 30, 5, 3), 0);
  EXPECT_NE(get_int(client_, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(get_int(client_, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(get_int(client_, IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(get_int(client_, IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(HAL_set_keepalive(client_, 0, 0, 0, 0), 0);  // off: the rest is not applied
  EXPECT_EQ(get_int(client_, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_NE(HAL_set_keepalive(client_, 1, -1, 5, 3), 0);  // an invalid idle time fails

  // The time-out is given in milliseconds and split into seconds and microseconds: 1500 becomes 1
  // s and 500000 us.
  EXPECT_EQ(HAL_set_timeout(client_, 1500, 0), 0);
  timeval tv{};
  uint32_t len = sizeof tv;
  EXPECT_EQ(HAL_getsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);

  // GE rather than EQ because Linux doubles the requested SO_SNDBUF value.
  EXPECT_EQ(HAL_set_bufsize(client_, 65536, 1), 0);
  EXPECT_GE(get_int(client_, SOL_SOCKET, SO_SNDBUF), 65536);
}

TEST(HalUdp, DatagramsCarryTheSenderAddress) {
  // Kind 1 creates a datagram socket; kind 0, used above, creates a stream socket.
  int a = HAL_socket_create(1), b = HAL_socket_create(1);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(HAL_bind(b, kLoopback, 0), 0);
  sockaddr_in sb{};
  socklen_t len = sizeof sb;
  ASSERT_EQ(getsockname(b, reinterpret_cast<sockaddr*>(&sb), &len), 0);
  // Only the return value is checked; a unicast send on loopback does not depend on the broadcast
  // flag.
  EXPECT_EQ(HAL_set_broadcast(a), 0);

  ASSERT_EQ(HAL_send_to(a, "dgram", 5, kLoopback, sb.sin_port), 5);
  char buf[16];
  uint32_t from = 0;
  uint16_t from_port = 0;
  ASSERT_EQ(HAL_recvfrom(b, buf, sizeof buf, &from, &from_port), 5);
  EXPECT_EQ(std::string(buf, 5), "dgram");
  sockaddr_in sa{};
  len = sizeof sa;
  // Socket a was never bound; its port is assigned by the send, so this query has to come after
  // HAL_send_to.
  ASSERT_EQ(getsockname(a, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  EXPECT_EQ(from, kLoopback);
  EXPECT_EQ(from_port, sa.sin_port);
  HAL_close(a);
  HAL_close(b);
}

TEST(HalSocket, RejectsUnknownKindsAndBadDescriptors) {
  // Only kinds 0 and 1 are accepted; 3 and -1 give -1.
  EXPECT_EQ(HAL_socket_create(3), -1);
  EXPECT_EQ(HAL_socket_create(-1), -1);
  EXPECT_EQ(HAL_bind(-1, kLoopback, 0), -1);
  // The call returns -1 when given a null output pointer.
  EXPECT_EQ(HAL_get_socket_ip(5, nullptr), -1);
}

// ---- descriptor sets ----

TEST(HalFdSet, MatchesTheSystemLayoutAndWorksBeyondFdSetSize) {
  // HAL_fd_set must produce the same bits as FD_SET. Descriptors 63, 64 and 65 straddle the
  // boundary between two 64-bit words.
  fd_set mine, theirs;
  HAL_fd_zero(&mine);
  FD_ZERO(&theirs);
  for (int fd : {0, 1, 63, 64, 65, 500, FD_SETSIZE - 1}) {
    EXPECT_EQ(HAL_fd_set(fd, &mine), 0);
    FD_SET(fd, &theirs);
  }
  EXPECT_EQ(memcmp(&mine, &theirs, sizeof mine), 0);
  // Clearing 64 must leave its neighbour 65 set.
  EXPECT_EQ(HAL_fd_clear(64, &mine), 0);
  EXPECT_EQ(HAL_fd_isset(64, &mine), 0);
  EXPECT_EQ(HAL_fd_isset(65, &mine), 1);
  EXPECT_EQ(HAL_fd_zero(&mine), 0);
  EXPECT_EQ(HAL_fd_isset(65, &mine), 0);

  // A set grown for 8192 descriptors, as the message pump makes them.
  std::vector<unsigned long> grown(8192 / (8 * sizeof(unsigned long)), 0);
  // 8192 bits make 128 unsigned longs on a 64-bit build, which is far beyond FD_SETSIZE (1024 on
  // glibc). Descriptor 5000 lands in word 78 (5000 / 64) at bit 8 (5000 - 4992).
  auto* big = reinterpret_cast<fd_set*>(grown.data());
  EXPECT_EQ(HAL_fd_set(5000, big), 0);
  EXPECT_EQ(HAL_fd_isset(5000, big), 1);
  EXPECT_EQ(HAL_fd_isset(5001, big), 0);
  EXPECT_EQ(HAL_fd_clear(5000, big), 0);
  EXPECT_EQ(HAL_fd_isset(5000, big), 0);

  // A null set or a negative descriptor gives -1.
  EXPECT_EQ(HAL_fd_zero(nullptr), -1);
  EXPECT_EQ(HAL_fd_set(-1, &mine), -1);
  EXPECT_EQ(HAL_fd_set(3, nullptr), -1);
  EXPECT_EQ(HAL_fd_clear(-1, &mine), -1);
  EXPECT_EQ(HAL_fd_isset(-1, &mine), -1);
  EXPECT_EQ(HAL_fd_isset(3, nullptr), -1);
}

// ---- addresses and names ----

TEST(HalAddress, TextConversions) {
  struct Case {
    const char* text;
    uint32_t addr;
  };
  const Case cases[] = {
      {"127.0.0.1", htonl(0x7F000001)}, {"10.20.30.40", htonl(0x0A141E28)},
      {"0.0.0.0", 0},                   {"1.2.3", 0xFFFFFFFFu},
      {"256.1.1.1", 0xFFFFFFFFu},       {"", 0xFFFFFFFFu},
      {"example.com", 0xFFFFFFFFu},     {nullptr, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) EXPECT_EQ(HAL_str2addr(c.text), c.addr) << (c.text ? c.text : "(null)");

  // The returned string is allocated and owned by the caller, who releases it with HAL_Free.
  char* text = HAL_addr2str(htonl(0x0A141E28));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "10.20.30.40");
  HAL_Free(text);
}

TEST(HalAddress, NumericNamesResolveWithoutTheNetwork) {
  uint32_t addr = 0;
  // Numeric text is resolved without a DNS query. The call returns 0 or -1 and stores the address
  // through the pointer.
  EXPECT_EQ(HAL_gethostbyname("127.0.0.1", &addr), 0);
  EXPECT_EQ(addr, kLoopback);
  EXPECT_EQ(HAL_gethostbyname(nullptr, &addr), -1);
  EXPECT_EQ(HAL_gethostbyname("127.0.0.1", nullptr), -1);

  uint32_t addrs[4] = {};
  // HAL_resolve_domain returns how many addresses it wrote. It returns 0 for a null or empty name,
  // a null array or a capacity of 0.
  EXPECT_EQ(HAL_resolve_domain("127.0.0.1", addrs, 4), 1);
  EXPECT_EQ(addrs[0], kLoopback);
  EXPECT_EQ(HAL_resolve_domain(nullptr, addrs, 4), 0);
  EXPECT_EQ(HAL_resolve_domain("", addrs, 4), 0);
  EXPECT_EQ(HAL_resolve_domain("127.0.0.1", nullptr, 4), 0);
  EXPECT_EQ(HAL_resolve_domain("127.0.0.1", addrs, 0), 0);
}

// Resolver results are lists; build one by hand to show the selection rules.
TEST(HalAddress, CollectKeepsOrderSkipsUnusableAndDuplicates) {
  std::vector<sockaddr_in> v4;
  for (const char* t : {"0.0.0.0", "10.0.0.1", "10.0.0.2", "10.0.0.1", "255.255.255.255", "10.0.0.3"}) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = HAL_str2addr(t);
    v4.push_back(sa);
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // vector value-initializes the addrinfo entries, so the last one's ai_next is null and ends the
  // chain.
  std::vector<addrinfo> list(v4.size() + 1);
  for (size_t i = 0; i < v4.size(); ++i) {
    list[i].ai_family = AF_INET;
    list[i].ai_addr = reinterpret_cast<sockaddr*>(&v4[i]);
    list[i].ai_next = &list[i + 1];
  }
  list.back().ai_family = AF_INET6;  // not IPv4: ignored
  list.back().ai_addr = reinterpret_cast<sockaddr*>(&v6);

  uint32_t addrs[8] = {};
  ASSERT_EQ(hal_collect_ipv4(list.data(), addrs, 8), 3);
  EXPECT_EQ(addrs[0], HAL_str2addr("10.0.0.1"));
  EXPECT_EQ(addrs[1], HAL_str2addr("10.0.0.2"));
  EXPECT_EQ(addrs[2], HAL_str2addr("10.0.0.3"));
  uint32_t two[2] = {};
  EXPECT_EQ(hal_collect_ipv4(list.data(), two, 2), 2);
  EXPECT_EQ(two[1], HAL_str2addr("10.0.0.2"));
}

// The real resolver, fed from a hosts file that exists only in a private
// mount namespace of a child process: the machine's /etc/hosts is untouched.
TEST(HalAddress, ResolveDomainThroughTheSystemResolver) {
  // mkstemp rewrites the XXXXXX in place, so the name must be a writable array.
  char hosts[] = "/tmp/zr_hosts_XXXXXX";
  int fd = mkstemp(hosts);
  ASSERT_GE(fd, 0);
  const char content[] =
      "10.9.0.1 multi.zr.test\n"
      "10.9.0.1 multi.zr.test\n"
      "10.9.0.2 multi.zr.test\n"
      "10.9.0.3 multi.zr.test\n";
  // sizeof content - 1 leaves out the terminating NUL.
  ASSERT_EQ(write(fd, content, sizeof content - 1), static_cast<ssize_t>(sizeof content - 1));
  close(fd);

  // The pipe carries the child's results back, because memory is not shared after fork.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // Making / recursively private keeps the bind mount over /etc/hosts inside the child's
  // namespace. Each step needs privileges, and failing any of them exits with 2.
  if (child == 0) {
    // Exit codes: 2 = no private namespace here, 0 = results written.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      _exit(2);
    }
    // Layout: [0] the count with capacity 2, [1] and [2] those two addresses, [3] the count with
    // capacity 4, [4] 1 if the third address is 10.9.0.3.
    int32_t results[5] = {};
    results[0] = HAL_resolve_domain("multi.zr.test", reinterpret_cast<uint32_t*>(results + 1), 2);
    uint32_t all[4] = {};
    int n = HAL_resolve_domain("multi.zr.test", all, 4);
    results[3] = n;
    results[4] = n == 3 && all[2] == HAL_str2addr("10.9.0.3");
    // _exit skips atexit handlers and stdio flushing, which would otherwise run the inherited test
    // framework state a second time. A short write exits with 1.
    _exit(write(out[1], results, sizeof results) == sizeof results ? 0 : 1);
  }
  // The parent closes its copy of the write end so that read sees end of file if the child exits
  // without writing.
  close(out[1]);
  int32_t results[5] = {};
  ssize_t got = read(out[0], results, sizeof results);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  unlink(hosts);
  // Only exit code 2 means the environment lacks namespaces; any other failure falls through to
  // the assertions.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private mount namespace available";
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof results));
  EXPECT_EQ(results[0], 2);  // max 2 of three addresses
  EXPECT_EQ(static_cast<uint32_t>(results[1]), HAL_str2addr("10.9.0.1"));
  EXPECT_EQ(static_cast<uint32_t>(results[2]), HAL_str2addr("10.9.0.2"));
  EXPECT_EQ(results[3], 3);  // the duplicate counted once
  EXPECT_EQ(results[4], 1);
}

}  // namespace
