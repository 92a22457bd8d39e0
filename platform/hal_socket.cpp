// Platform layer, POSIX: IPv4 sockets, descriptor sets and name resolution.

#include "platform/hal_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "zr_hal.h"

// addr and port are stored as given, so callers pass both in network byte order, as
// HAL_get_socket_ip does with htons(53). HAL_accept and HAL_recvfrom report addresses in the same
// order.
static sockaddr_in make_addr(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = port;
  return sa;
}

// kind 0 is TCP, 1 is UDP and 2 is raw. Any other kind returns -1 without creating a socket.
int HAL_socket_create(int kind) {
  // Descriptors are close-on-exec so that peers and tools the process
  // starts do not inherit its connections.
  switch (kind) {
    case 0: return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    case 1: return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    case 2: return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, 255);
    default: return -1;
  }
}

int HAL_bind(int s, uint32_t addr, uint16_t port) {
  if (s < 0) return -1;
  sockaddr_in sa = make_addr(addr, port);
  return bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

int HAL_connect(int s, uint32_t addr, uint16_t port) {
  sockaddr_in sa = make_addr(addr, port);
  return connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// For addresses other than plain IPv4: the caller builds the address structure and gives its
// length in bytes.
int HAL_connect_raw(int s, const void* sockaddr, uint32_t length) {
  return connect(s, static_cast<const struct sockaddr*>(sockaddr), length);
}

int HAL_listen(int s, int backlog) { return listen(s, backlog); }

int HAL_accept(int s, uint32_t* addr, uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // accept4 sets close-on-exec in the same call, so a fork in another thread cannot inherit the
  // descriptor in the gap before a separate fcntl.
  int fd = accept4(s, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  if (addr) *addr = sa.sin_addr.s_addr;
  if (port) *port = sa.sin_port;
  return fd;
}

// MSG_NOSIGNAL: a peer that has gone away must produce an error result, not
// a SIGPIPE that ends the process.
int HAL_send(int s, const void* data, size_t length) {
  return static_cast<int>(send(s, data, length, MSG_NOSIGNAL));
}

// Returns the bytes read, 0 when the peer has closed the stream, or -1 with errno set.
int HAL_recv(int s, void* buf, size_t size) { return static_cast<int>(recv(s, buf, size, 0)); }

// Waits until `size` bytes have arrived, the stream ends or an error occurs.
int HAL_recv_nd_size(int s, void* buf, size_t size) {
  // A signal or a receive timeout can still return fewer bytes than size, so callers compare the
  // result with size.
  return static_cast<int>(recv(s, buf, size, MSG_WAITALL));
}

int HAL_recv_flags(int s, void* buf, size_t size, int flags) {
  // Bit 1 of flags peeks without consuming the data, and bit 2 makes this one call non-blocking.
  // Other bits are ignored.
  int f = ((flags & 1) ? MSG_PEEK : 0) | ((flags & 2) ? MSG_DONTWAIT : 0);
  return static_cast<int>(recv(s, buf, size, f));
}

int HAL_send_to(int s, const void* data, size_t length, uint32_t addr, uint16_t port) {
  sockaddr_in sa = make_addr(addr, port);
  return static_cast<int>(sendto(s, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

// On error, the address and port outputs are left untouched.
int HAL_recvfrom(int s, void* buf, size_t size, uint32_t* addr, uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int n = static_cast<int>(recvfrom(s, buf, size, 0, reinterpret_cast<sockaddr*>(&sa), &len));
  if (n < 0) return -1;
  if (addr) *addr = sa.sin_addr.s_addr;
  if (port) *port = sa.sin_port;
  return n;
}

int HAL_close(int s) { return close(s); }

int HAL_setsockopt(int s, int level, int option, const void* value, uint32_t length) {
  return setsockopt(s, level, option, value, length);
}

// *length is both input and output: the capacity of value on entry, the size written on return. A
// null length passes a capacity of 0.
int HAL_getsockopt(int s, int level, int option, void* value, uint32_t* length) {
  socklen_t len = length ? *length : 0;
  int rc = getsockopt(s, level, option, value, &len);
  if (length) *length = len;
  return rc;
}

// A nonzero blocking clears O_NONBLOCK and zero sets it. The flags are read first, so other file
// status flags are kept.
int HAL_set_block(int s, int blocking) {
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return -1;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(s, F_SETFL, flags) < 0 ? -1 : 0;
}

int HAL_get_nonblock(int s) {
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return -1;
  return (flags & O_NONBLOCK) ? 1 : 0;
}

// Reads errno, so call it right after the failing socket call, before anything else can overwrite
// errno. EINPROGRESS covers a non-blocking connect that is still under way.
bool HAL_is_io_pending(int rc) {
  return rc < 0 && (errno == EINPROGRESS || errno == EAGAIN || errno == EWOULDBLOCK);
}

// Example: 2500 ms becomes 2 s and 500000 us. A value of 0 sets no timeout, so calls block
// indefinitely. A nonzero send sets the send timeout, otherwise the receive timeout.
int HAL_set_timeout(int s, uint32_t ms, int send) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return setsockopt(s, SOL_SOCKET, send ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof tv);
}

int HAL_set_bufsize(int s, int bytes, int send) {
  return setsockopt(s, SOL_SOCKET, send ? SO_SNDBUF : SO_RCVBUF, &bytes, sizeof bytes);
}

static int set_int_option(int s, int level, int option, int value) {
  return setsockopt(s, level, option, &value, sizeof value);
}

int HAL_set_reuse(int s) { return set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1); }

int HAL_disable_nagle(int s) { return set_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1); }

int HAL_set_broadcast(int s) { return set_int_option(s, SOL_SOCKET, SO_BROADCAST, 1); }

// Disabling returns right after SO_KEEPALIVE is turned off and leaves the timing options alone.
// When enabling, probes start after idle_s seconds of silence and repeat every interval_s seconds,
// and the connection is dropped after count unanswered probes. The first failing option's result
// is returned, and the options after it are not set.
int HAL_set_keepalive(int s, int enable, int idle_s, int interval_s, int count) {
  int rc = set_int_option(s, SOL_SOCKET, SO_KEEPALIVE, enable ? 1 : 0);
  if (rc != 0 || !enable) return rc;
  if ((rc = set_int_option(s, IPPROTO_TCP, TCP_KEEPIDLE, idle_s)) != 0) return rc;
  if ((rc = set_int_option(s, IPPROTO_TCP, TCP_KEEPINTVL, interval_s)) != 0) return rc;
  return set_int_option(s, IPPROTO_TCP, TCP_KEEPCNT, count);
}

// ---- descriptor sets ----

// Bit operations on the fd_set layout (an array of longs, bit fd % bits-per-
// long of word fd / bits-per-long), written out because the C library macros
// refuse descriptors beyond FD_SETSIZE and the message pump grows its sets.
constexpr int kBitsPerWord = 8 * sizeof(unsigned long);

// Example with a 64-bit long: descriptor 70 lies in word 70 / 64 = 1, at bit 70 % 64 = 6.
static unsigned long* fd_word(int fd, fd_set* set) {
  return reinterpret_cast<unsigned long*>(set) + fd / kBitsPerWord;
}

static unsigned long fd_bit(int fd) { return 1UL << (fd % kBitsPerWord); }

// Clears only the standard sizeof(fd_set) bytes, so an enlarged set needs clearing by its owner.
int HAL_fd_zero(fd_set* set) {
  if (set == nullptr) return -1;
  memset(set, 0, sizeof(fd_set));
  return 0;
}

int HAL_fd_set(int fd, fd_set* set) {
  if (fd < 0 || set == nullptr) return -1;
  *fd_word(fd, set) |= fd_bit(fd);
  return 0;
}

int HAL_fd_clear(int fd, fd_set* set) {
  if (fd < 0 || set == nullptr) return -1;
  *fd_word(fd, set) &= ~fd_bit(fd);
  return 0;
}

// Returns 1 or 0, or -1 for a negative descriptor or a null set, so compare the result with 1
// rather than testing it for truth.
int HAL_fd_isset(int fd, fd_set* set) {
  if (fd < 0 || set == nullptr) return -1;
  return (*fd_word(fd, set) & fd_bit(fd)) ? 1 : 0;
}

// nfds is one more than the highest descriptor in any set. ms 0xFFFFFFFF waits without limit, 0
// polls and returns at once, and other values wait up to that many milliseconds. Returns the
// number of ready descriptors, 0 on timeout or -1 on error, and rewrites the sets to hold only the
// ready descriptors.
int HAL_select(int nfds, fd_set* read_set, fd_set* write_set, fd_set* error_set, uint32_t ms) {
  timeval tv{};
  timeval* timeout = nullptr;
  if (ms != 0xFFFFFFFFu) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    timeout = &tv;
  }
  return select(nfds, read_set, write_set, error_set, timeout);
}

// ---- addresses and names ----

uint32_t HAL_str2addr(const char* text) {
  // The result is in network byte order. Null or text that is not a dotted IPv4 address returns
  // 0xFFFFFFFF.
  in_addr a{};
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return 0xFFFFFFFFu;
  return a.s_addr;
}

// The text is copied into a HAL_Malloc block that the caller frees with HAL_Free. Returns null
// when the conversion or the allocation fails.
char* HAL_addr2str(uint32_t addr) {
  in_addr a{};
  a.s_addr = addr;
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return nullptr;
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(HAL_Malloc(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

// The result list is the caller's to release with freeaddrinfo. A resolver failure returns null.
static addrinfo* lookup_ipv4(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) return nullptr;
  return list;
}

// Takes the first address the resolver lists and ignores the rest. Returns 0 with *addr in network
// byte order, or -1.
int HAL_gethostbyname(const char* name, uint32_t* addr) {
  if (name == nullptr || addr == nullptr) return -1;
  addrinfo* list = lookup_ipv4(name);
  if (list == nullptr) return -1;
  *addr = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(list);
  return 0;
}

int hal_collect_ipv4(const struct addrinfo* list, uint32_t* addrs, int max) {
  int count = 0;
  for (const addrinfo* ai = list; ai != nullptr && count < max; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    uint32_t a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
    if (a == 0 || a == 0xFFFFFFFFu) continue;
    bool seen = false;
    for (int i = 0; i < count && !seen; ++i) seen = addrs[i] == a;
    if (!seen) addrs[count++] = a;
  }
  return count;
}

// Returns 0 for every failure, including an empty host or a non-positive max, so a count of 0
// means no usable address was found.
int HAL_resolve_domain(const char* host, uint32_t* addrs, int max) {
  if (host == nullptr || host[0] == '\0' || addrs == nullptr || max <= 0) return 0;
  addrinfo* list = lookup_ipv4(host);
  if (list == nullptr) return 0;
  int count = hal_collect_ipv4(list, addrs, max);
  freeaddrinfo(list);
  return count;
}

// With s >= 0, reads the local address of that socket; a socket that is not yet bound or connected
// yields 0.0.0.0.
int HAL_get_socket_ip(int s, uint32_t* addr) {
  if (addr == nullptr) return -1;
  int fd = s;
  if (s < 0) {
    // No socket yet: ask the routing table which local address would reach
    // a public DNS server. Connecting a UDP socket sends nothing.
    fd = HAL_socket_create(1);
    if (fd < 0) return -1;
    if (HAL_connect(fd, HAL_str2addr("8.8.8.8"), htons(53)) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int rc = getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The temporary socket is closed before rc is checked, so it is released on both outcomes.
  if (s < 0) close(fd);
  if (rc != 0) return -1;
  *addr = sa.sin_addr.s_addr;
  return 0;
}
