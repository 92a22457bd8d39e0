/*
 * Tests the runtime utility layer: the Base64 and hex codecs, global ids and UUIDs, byte-order
 * helpers and read/write cursors, the wall, tick and NTP clocks, non-blocking sockets over
 * loopback, name lookups and file helpers. Every heap result is handed to a Heap guard, which
 * frees it with HAL_Free at the end of the scope. Several tests steer the HAL through test hooks.
 * HAL_TestFailAllocAfter refuses allocations, HAL_TestAdvanceTicksMs moves the monotonic clock,
 * and nb_ids_test_set_counter presets the id counter. The NTP test asserts that the offset starts
 * unset and puts it back to unset before it returns.
 */
#include "nb_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/capture_stdout.h"
#include "runtime/nb_ids.h"
#include "zr_hal.h"

namespace {

// Frees a heap result of the library at the end of the scope.
struct Heap {
  // Wraps one library result, which may be null in the allocation-failure sweep.
  explicit Heap(void* p) : p(p) {}
  // Frees without a null check, so each result must be wrapped by exactly one Heap.
  ~Heap() { HAL_Free(p); }
  void* p;
};

// ---- Base64 ----

TEST(NbBase64, Rfc4648VectorsBothWays) {
  // Inputs of length 0 to 6 cover each padding case: one byte left over gives two '=', two bytes
  // give one, three give none.
  const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto& v : vectors) {
    char* enc = nb_base64_encode(v[0], strlen(v[0]));
    Heap enc_owner(enc);
    EXPECT_STREQ(enc, v[1]);
    // Starts at 99 so the length check below proves that decode overwrote it, including with 0 for
    // the empty string.
    size_t n = 99;
    // Decoding the empty text must still give a non-null buffer: an empty result is not a failure.
    uint8_t* dec = nb_base64_decode(v[1], strlen(v[1]), &n);
    Heap dec_owner(dec);
    ASSERT_NE(dec, nullptr) << v[1];
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dec), n), v[0]);
  }
}

TEST(NbBase64, BinaryRoundTripUsesTheWholeAlphabet) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 253 to 256 leave remainders 1, 2, 0 and 1 modulo 3, so each padding case runs on
  // binary data containing the byte values 0 up to len-1.
  for (size_t len : {253u, 254u, 255u, 256u}) {
    char* enc = nb_base64_encode(all.data(), len);
    Heap enc_owner(enc);
    // Four characters for each started group of three bytes: for len 254, (254 + 2) / 3 = 85
    // groups, which gives 340 characters.
    ASSERT_EQ(strlen(enc), (len + 2) / 3 * 4);
    size_t n = 0;
    uint8_t* dec = nb_base64_decode(enc, strlen(enc), &n);
    Heap dec_owner(dec);
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dec), n), all.substr(0, len));
  }
  // The bits of 0xFB 0xFF split into the 6-bit groups 62, 63 and 60 (the last padded with two zero
  // bits), so the last two alphabet characters '+' and '/' appear.
  char* enc = nb_base64_encode("\xfb\xff", 2);
  Heap owner(enc);
  EXPECT_STREQ(enc, "+/8=");
}

TEST(NbBase64, DecodeRejectsMalformedInput) {
  const char* bad[] = {
      "Zg=",       // not a multiple of 4
      "Zg",        // missing padding
      "Zm9v!A==",  // character outside the alphabet
      "Z===",      // too much padding
      "=Zg=",      // padding first
      "Zg==Zg==",  // padding in the middle
      "Zm9v\n",    // white space
  };
  for (const char* text : bad) {
    // Starts non-zero to show that a rejected text resets the length to 0.
    size_t n = 7;
    EXPECT_EQ(nb_base64_decode(text, strlen(text), &n), nullptr) << text;
    EXPECT_EQ(n, 0u);
  }
  // A null text is rejected even when the length pointer is null too.
  EXPECT_EQ(nb_base64_decode(nullptr, 4, nullptr), nullptr);

  // Non-zero bits under the padding are tolerated, like other decoders do.
  size_t n = 0;
  // 'Z' and 'h' carry 12 bits; the first 8 bits give 'f' and the 4 bits left over are not zero but
  // are ignored.
  uint8_t* lenient = nb_base64_decode("Zh==", 4, &n);
  Heap owner(lenient);
  ASSERT_NE(lenient, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(lenient), n), "f");
  // Encoding from null data with a non-zero length gives null.
  EXPECT_EQ(nb_base64_encode(nullptr, 1), nullptr);
}

TEST(NbEncoding, FailedAllocationsGiveNullAndNothingElse) {
  // Fails the i-th HAL allocation for every i until a run needs no failure:
  // each heap result is then either null or complete and correct.
  const std::string bytes = "\x01\xff hello";
  // Each round arms the failure hook with i. The loop ends at the first round in which all five
  // results exist, and the ASSERT stops it after 100 rounds.
  for (int64_t i = 0;; ++i) {
    ASSERT_LT(i, 100);
    HAL_TestFailAllocAfter(i);
    char* b64 = nb_base64_encode(bytes.data(), bytes.size());
    size_t n = 0;
    uint8_t* decoded = nb_base64_decode("Af8gaGVsbG8=", 12, &n);
    char* hex = nb_hex(bytes.data(), bytes.size());
    char* limited = nb_hex_with_limit(bytes.data(), bytes.size(), 2);
    size_t m = 0;
    uint8_t* parsed = nb_bytes("01FF20", &m);
    // Disarmed before the results are checked, so later HAL allocations in this and other tests
    // succeed.
    HAL_TestFailAllocAfter(-1);
    Heap owners[] = {Heap(b64), Heap(decoded), Heap(hex), Heap(limited), Heap(parsed)};
    if (b64) {
      EXPECT_STREQ(b64, "Af8gaGVsbG8=") << i;
    }
    if (decoded) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), n), bytes) << i;
    }
    if (hex) {
      EXPECT_STREQ(hex, "01FF2068656C6C6F") << i;
    }
    if (limited) {
      EXPECT_STREQ(limited, "01FF...") << i;
    }
    if (parsed) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(parsed), m), std::string("\x01\xff ", 3)) << i;
    }
    // Once one round needs no refused allocation, larger values of i cannot fail anything either,
    // so the sweep is complete.
    if (b64 && decoded && hex && limited && parsed) break;
  }
}

// ---- hexadecimal ----

TEST(NbHex, UpperCaseDigitsAndLimits) {
  // 0x0a and 0x00 check the leading zero, and 0xff and 0x5c check the letter digits, which come
  // out upper case.
  const uint8_t data[] = {0x0a, 0xff, 0x00, 0x5c};
  char* hex = nb_hex(data, sizeof data);
  Heap h1(hex);
  EXPECT_STREQ(hex, "0AFF005C");
  // No bytes gives an allocated empty string rather than null.
  char* empty = nb_hex(nullptr, 0);
  Heap h2(empty);
  EXPECT_STREQ(empty, "");

  // The limit counts bytes, not characters: 2 of the 4 bytes give "0AFF" followed by "...". A
  // limit equal to the length adds no marker.
  char* cut = nb_hex_with_limit(data, sizeof data, 2);
  Heap h3(cut);
  EXPECT_STREQ(cut, "0AFF...");
  char* whole = nb_hex_with_limit(data, sizeof data, 4);
  Heap h4(whole);
  EXPECT_STREQ(whole, "0AFF005C");

  // nb_bytes2hex writes whole bytes only and always terminates.
  char buf[8];
  // The return is the number of digits written. Capacity 6 leaves 5 characters before the
  // terminator, which holds 2 whole bytes, so 4 digits. Capacity 8 holds 3 bytes, so 6 digits.
  // Capacity 1 holds only the terminator.
  EXPECT_EQ(nb_bytes2hex(data, sizeof data, buf, 6), 4u);
  EXPECT_STREQ(buf, "0AFF");
  EXPECT_EQ(nb_bytes2hex(data, sizeof data, buf, sizeof buf), 6u);
  EXPECT_STREQ(buf, "0AFF00");
  EXPECT_EQ(nb_bytes2hex(data, sizeof data, buf, 1), 0u);
  EXPECT_STREQ(buf, "");
}

TEST(NbHex, Bytes2Hex2IsAllOrNothingWithTerminatorOnlyWhenRoom) {
  const uint8_t data[] = {0x0a, 0xff};
  struct Case {
    size_t capacity;
    int rc;
    size_t written;
    const char* expect;  // buffer content, '#' marks untouched bytes
  } cases[] = {
      {6, 0, 4, "0AFF\0#"},
      {5, 0, 4, "0AFF\0#"},
      {4, 0, 4, "0AFF##"},  // exactly the digits: no terminator
      {3, -1, 0, "######"},
      {0, -1, 0, "######"},
  };
  // Capacity 5 or 6 fits the 4 digits and a NUL. Capacity 4 fits only the digits. Capacity 3 or 0
  // cannot hold every byte, so the call fails with -1 before writing anything.
  for (const Case& c : cases) {
    char buf[6];
    memset(buf, '#', sizeof buf);
    // Starts at 99 so that the failing cases prove written is reset to 0.
    size_t written = 99;
    EXPECT_EQ(nb_bytes2hex2(data, sizeof data, buf, c.capacity, &written), c.rc) << c.capacity;
    EXPECT_EQ(written, c.written) << c.capacity;
    // All six bytes are compared, including those past the NUL, so any write beyond the reported
    // region shows up as a changed '#'.
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(c.expect, sizeof buf)) << c.capacity;
  }
}

TEST(NbHex, DecodingRejectsOddLengthInvalidDigitsAndShortRoom) {
  uint8_t out[4] = {};
  // Mixed-case digits are accepted, and the return is the number of bytes decoded.
  EXPECT_EQ(nb_hex2bytes("0aFf", out, sizeof out), 2);
  EXPECT_EQ(out[0], 0x0a);
  EXPECT_EQ(out[1], 0xff);
  // An empty text decodes to 0 bytes, not to an error.
  EXPECT_EQ(nb_hex2bytes("", out, sizeof out), 0);
  // Odd length, a non-hex digit, spaces, a "0x" prefix and a sign are all rejected with -1.
  for (const char* bad : {"abc", "0g", "  ", "0x12", "1-"}) EXPECT_EQ(nb_hex2bytes(bad, out, sizeof out), -1) << bad;
  // Five bytes do not fit into the four-byte output, which is also -1.
  EXPECT_EQ(nb_hex2bytes("0011223344", out, sizeof out), -1);
  EXPECT_EQ(nb_hex2bytes(nullptr, out, sizeof out), -1);

  size_t written = 9;
  // The length argument bounds the input: 4 of the 5 characters are read, giving 0x12 0x34.
  // Success here is 0, not a byte count.
  EXPECT_EQ(nb_hex2bytes2("12345", 4, out, sizeof out, &written), 0);  // only the first 4 characters
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(out[1], 0x34);

  size_t n = 0;
  uint8_t* bytes = nb_bytes("DEADbeef", &n);
  Heap owner(bytes);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(n, 4u);
  // Reading the bytes back big-endian confirms the order DE AD BE EF.
  EXPECT_EQ(GetBE32(bytes), 0xDEADBEEFu);
  // An odd-length text gives null and resets the length to 0.
  EXPECT_EQ(nb_bytes("DEA", &n), nullptr);
  EXPECT_EQ(n, 0u);
}

// ---- identifiers ----

TEST(NbIds, GlobalIdSkipsZeroWhenTheCounterWraps) {
  // With the counter preset one below the maximum, the next id is UINT32_MAX. The one after wraps,
  // and because 0 is skipped it gives 1.
  nb_ids_test_set_counter(UINT32_MAX - 1);
  EXPECT_EQ(nb_generate_global_id(), UINT32_MAX);
  EXPECT_EQ(nb_generate_global_id(), 1u);
  EXPECT_EQ(nb_generate_global_id(), 2u);
}

TEST(NbIds, GlobalIdsAreUniqueAcrossThreads) {
  // 4 threads each take 5000 ids. A set of 20000 entries proves there are no duplicates across
  // threads, and count(0) proves that no id is zero.
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own vector, so the vectors need no lock; t is captured by
    // value for that reason.
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(nb_generate_global_id());
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(all.count(0), 0u);
}

TEST(NbIds, UuidLayout) {
  // 36 characters plus the NUL. Filling with '#' keeps unwritten positions from passing the layout
  // check.
  char a[37], b[37];
  memset(a, '#', sizeof a);
  EXPECT_EQ(nb_generate_uuid(a), a);
  nb_generate_uuid(b);
  // Five upper-case hex groups of 8, 4, 4, 4 and 12 digits.
  std::regex layout("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(a, layout)) << a;
  // Two calls in a row must differ.
  EXPECT_STRNE(a, b);
  EXPECT_EQ(nb_generate_uuid(nullptr), nullptr);
}

// ---- byte order ----

TEST(NbByteOrder, KnownLayoutsAtUnalignedAddresses) {
  uint8_t buf[17] = {};
  uint8_t* p = buf + 1;  // deliberately unaligned
  SetBE16(p, 0x0102);
  EXPECT_EQ(memcmp(p, "\x01\x02", 2), 0);
  EXPECT_EQ(GetBE16(p), 0x0102);
  // The same two bytes read little-endian come back swapped.
  EXPECT_EQ(GetLE16(p), 0x0201);
  SetLE32(p, 0x01020304);
  EXPECT_EQ(memcmp(p, "\x04\x03\x02\x01", 4), 0);
  EXPECT_EQ(GetLE32(p), 0x01020304u);
  // Reading little-endian bytes as big-endian reverses them.
  EXPECT_EQ(GetBE32(p), 0x04030201u);
  SetBE64(p, 0x0102030405060708ull);
  EXPECT_EQ(memcmp(p, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
  EXPECT_EQ(GetBE64(p), 0x0102030405060708ull);
  SetLE64(p, 0xF1F2F3F4F5F6F7F8ull);
  EXPECT_EQ(memcmp(p, "\xF8\xF7\xF6\xF5\xF4\xF3\xF2\xF1", 8), 0);
  EXPECT_EQ(GetLE64(p), 0xF1F2F3F4F5F6F7F8ull);
  // Each later write starts at the same address, so each check reads only what the Set just before
  // it wrote.
  SetLE16(p, 0xBEEF);
  EXPECT_EQ(GetLE16(p), 0xBEEF);
  SetBE32(p, 0xCAFEF00D);
  EXPECT_EQ(GetBE32(p), 0xCAFEF00Du);
  Set8(p, 0xAB);
  EXPECT_EQ(Get8(p), 0xAB);
}

TEST(NbByteOrder, NetworkOrderMatchesTheSocketLibraryAndRoundTrips) {
  // The comparison is made against the socket library on the host's own byte order, so it holds
  // whatever that order is.
  EXPECT_EQ(nb_net_hton16(0x1234), htons(0x1234));
  EXPECT_EQ(nb_net_hton32(0x12345678u), htonl(0x12345678u));
  EXPECT_EQ(nb_net_ntoh32(htonl(0xA1B2C3D4u)), 0xA1B2C3D4u);
  // The socket library has no 64-bit form, so the result is checked by its bytes in memory: most
  // significant first.
  uint64_t net = nb_net_hton64(0x0102030405060708ull);
  EXPECT_EQ(memcmp(&net, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
  EXPECT_EQ(nb_net_ntoh64(net), 0x0102030405060708ull);
  EXPECT_EQ(nb_net_ntoh16(nb_net_hton16(0xFFFE)), 0xFFFE);
}

TEST(NbByteOrder, CursorWritesAndReadsInSequence) {
  uint8_t buf[32];
  uint8_t* w = buf;
  // Each write advances the cursor by its width and stores the value most significant byte first:
  // 1 + 2 + 4 + 8 + 3 bytes = 18.
  nb_write_uint8(&w, 0x11);
  nb_write_uint16(&w, 0x2233);
  nb_write_uint32(&w, 0x44556677);
  nb_write_uint64(&w, 0x8899AABBCCDDEEFFull);
  nb_write_array(&w, "xyz", 3);
  ASSERT_EQ(w - buf, 18);
  EXPECT_EQ(memcmp(buf, "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF" "xyz", 18), 0);

  const uint8_t* r = buf;
  EXPECT_EQ(nb_read_uint8(&r), 0x11);
  EXPECT_EQ(nb_read_uint16(&r), 0x2233);
  EXPECT_EQ(nb_read_uint32(&r), 0x44556677u);
  EXPECT_EQ(nb_read_uint64(&r), 0x8899AABBCCDDEEFFull);
  char text[3];
  nb_read_array(&r, text, 3);
  EXPECT_EQ(std::string(text, 3), "xyz");
  // The read cursor advances by the same 18 bytes, so writes and reads stay in step.
  EXPECT_EQ(r, buf + 18);
}

// ---- clocks ----

TEST(NbTime, NtpTimeFollowsTheWallClockUntilAnOffsetIsSet) {
  ASSERT_EQ(nb_get_ntp_offset(), NB_NTP_OFFSET_UNSET);
  uint64_t before = HAL_GetTimeMs();
  // While the offset is unset, NTP time is wall-clock time, bracketed by the two HAL_GetTimeMs
  // reads.
  uint64_t ntp = nb_get_ntp_timestamp_ms();
  uint64_t after = HAL_GetTimeMs();
  EXPECT_GE(ntp, before);
  EXPECT_LE(ntp, after);

  // Once set, the value is monotonic time plus the offset, so moving the
  // monotonic clock (virtual time) moves it by exactly that much.
  const int64_t offset = 1700000000000LL;
  nb_set_ntp_offset(offset);
  EXPECT_EQ(nb_get_ntp_offset(), offset);
  // Tick reads taken before and after bracket the NTP value, each shifted by the offset.
  uint64_t tick_before = nb_tick_count();
  uint64_t set = nb_get_ntp_timestamp_ms();
  uint64_t tick_after = nb_tick_count();
  EXPECT_GE(set, tick_before + offset);
  EXPECT_LE(set, tick_after + offset);

  // Moving virtual ticks by 3600000 ms must move NTP time by at least that much.
  HAL_TestAdvanceTicksMs(3600000);
  uint64_t later = nb_get_ntp_timestamp_ms();
  EXPECT_GE(later, set + 3600000);
  EXPECT_LE(later, nb_tick_count() + offset);
  EXPECT_EQ(nb_get_ntp_timestamp_s(), nb_get_ntp_timestamp_ms() / 1000);

  // Restored to unset so that later tests see wall-clock NTP time again; after that, NTP time is
  // no later than a later wall-clock read.
  nb_set_ntp_offset(NB_NTP_OFFSET_UNSET);
  EXPECT_LE(nb_get_ntp_timestamp_ms(), HAL_GetTimeMs());
}

TEST(NbTime, WallClockUnitsAgree) {
  uint64_t ms = nb_get_timestamp_ms();
  uint64_t us = nb_get_timestamp_us();
  uint64_t s = nb_get_timestamp_s();
  EXPECT_GE(us / 1000 + 1, ms);  // the us clock is read after the ms clock
  EXPECT_LE(us / 1000, nb_get_timestamp_ms());
  // Seconds are read after milliseconds, so they are at least ms / 1000.
  EXPECT_GE(s, ms / 1000);
  EXPECT_GT(ms, 1600000000000ull);  // plausibly "since 1970 in ms"

  uint64_t tick = nb_tick_count();
  // Virtual time moves the tick count by at least the requested 250 ms.
  HAL_TestAdvanceTicksMs(250);
  EXPECT_GE(nb_tick_count(), tick + 250);
}

// ---- sockets ----

// A listening TCP socket on an ephemeral loopback port.
struct Listener {
  Listener() {
    fd = HAL_socket_create(0);
    HAL_set_reuse(fd);
    // Binding to port 0 lets the system choose a free port, which getsockname reads back. If bind
    // or listen fails, port stays 0, and each test asserts on that.
    if (HAL_bind(fd, HAL_str2addr("127.0.0.1"), 0) != 0 || HAL_listen(fd, 4) != 0) return;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  // Runs even when fd is -1; closing -1 is ignored, as ConnectSendReceiveOverLoopback shows.
  ~Listener() { nb_socket_close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

// Waits with select on one descriptor, for reading or writing. It is true only when that
// descriptor is ready within ms; a timeout or an error gives false.
bool wait_ready(int fd, bool write, uint32_t ms) {
  fd_set set;
  HAL_fd_zero(&set);
  HAL_fd_set(fd, &set);
  return HAL_select(fd + 1, write ? nullptr : &set, write ? &set : nullptr, nullptr, ms) == 1;
}

TEST(NbSocket, ConnectSendReceiveOverLoopback) {
  Listener listener;
  ASSERT_NE(listener.port, 0);

  // Argument 1 gives a stream socket that is already non-blocking.
  int s = nb_socket_create(1);
  ASSERT_GE(s, 0);
  EXPECT_EQ(HAL_get_nonblock(s), 1);
  int rc = nb_socket_connect(s, nb_net_gethostbyname("127.0.0.1"), listener.port);
  // A non-blocking connect may finish at once or report pending. Completion is then seen as
  // writability, with SO_ERROR 0.
  ASSERT_TRUE(rc == 0 || nb_is_io_pending(rc)) << rc;
  ASSERT_TRUE(wait_ready(s, true, 5000));
  int err = -1;
  uint32_t len = sizeof err;
  ASSERT_EQ(HAL_getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len), 0);
  EXPECT_EQ(err, 0);

  ASSERT_TRUE(wait_ready(listener.fd, false, 5000));
  int peer = HAL_accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  // Nothing to read yet: a non-blocking receive reports "pending".
  char buf[16];
  rc = nb_socket_recv(s, buf, sizeof buf);
  // Here -1 is not a failure: nb_is_io_pending classifies it as pending.
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(nb_is_io_pending(rc));

  EXPECT_EQ(nb_socket_send(s, "ping", 4), 4);
  ASSERT_TRUE(wait_ready(peer, false, 5000));
  ASSERT_EQ(HAL_recv(peer, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");

  EXPECT_EQ(HAL_send(peer, "pong", 4), 4);
  ASSERT_TRUE(wait_ready(s, false, 5000));
  ASSERT_EQ(nb_socket_recv(s, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");

  // Once the peer has closed, a receive gives 0 for end of stream, unlike the -1 meaning pending.
  nb_socket_close(peer);
  ASSERT_TRUE(wait_ready(s, false, 5000));
  EXPECT_EQ(nb_socket_recv(s, buf, sizeof buf), 0);  // end of stream
  nb_socket_close(s);
  nb_socket_close(-1);  // ignored
}

TEST(NbSocket, ZeroAddressAndUdp) {
  int s = nb_socket_create(1);
  ASSERT_GE(s, 0);
  // A zero address is rejected with 22, not with -1 or pending.
  EXPECT_EQ(nb_socket_connect(s, 0, 80), 22);
  nb_socket_close(s);

  // Argument 0 gives a datagram socket, also non-blocking.
  int u = nb_socket_create(0);
  ASSERT_GE(u, 0);
  EXPECT_EQ(HAL_get_nonblock(u), 1);
  int type = 0;
  uint32_t len = sizeof type;
  HAL_getsockopt(u, SOL_SOCKET, SO_TYPE, &type, &len);
  EXPECT_EQ(type, SOCK_DGRAM);
  nb_socket_close(u);
}

TEST(NbSocket, CreationFailureIsReportedOnTheConsole) {
  // Captures the console so that the failure line can be searched.
  zr_test::CaptureStdout capture;
  // Lower the descriptor limit to the lowest free descriptor so that the
  // next socket cannot be created.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free descriptor number. Setting the soft limit to that number leaves no
  // number the next socket may take: with 0 to 5 in use, dup gives 6, and a limit of 6 allows only
  // 0 to 5.
  int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  int s = nb_socket_create(1);
  // Restored before any EXPECT, so test output and later tests can open descriptors again.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(s, -1);
  EXPECT_NE(capture.Take().find("[ZEVA][net] HAL_socket_create() failed\n"), std::string::npos);
}

TEST(NbSocket, NameLookups) {
  // Lookups return IPv4 addresses in network byte order.
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(nb_net_gethostbyname("127.0.0.1"), loopback);
  EXPECT_EQ(nb_net_gethostbyname("localhost"), loopback);  // through the platform resolver
  // An empty or null name gives 0.
  EXPECT_EQ(nb_net_gethostbyname(""), 0u);
  EXPECT_EQ(nb_net_gethostbyname(nullptr), 0u);

  uint32_t addrs[4] = {};
  // Returns the number of addresses stored: one for a dotted literal, and none when the capacity
  // is 0.
  EXPECT_EQ(nb_net_resolve("10.1.2.3", addrs, 4), 1);
  EXPECT_EQ(addrs[0], htonl(0x0A010203));
  ASSERT_GE(nb_net_resolve("localhost", addrs, 4), 1);
  EXPECT_EQ(addrs[0], loopback);
  EXPECT_EQ(nb_net_resolve("localhost", addrs, 0), 0);
}

// ---- files and process ----

TEST(NbFile, NameAndDirectories) {
  struct Case {
    const char *path, *name;
  } cases[] = {{"a/b/c.log", "c.log"}, {"c.log", "c.log"}, {"/x/", ""}, {"/", ""}, {"", ""}};
  for (const Case& c : cases) EXPECT_STREQ(nb_file_name(c.path), c.name) << c.path;
  EXPECT_EQ(nb_file_name(nullptr), nullptr);
  EXPECT_STREQ(nb_document_dir(), "./");
  EXPECT_EQ(nb_process_id(), static_cast<uint32_t>(getpid()));
}

TEST(NbFile, WriteRotateAndRemoveLikeALogFile) {
  // A directory per process id keeps concurrent runs apart; nb_mkdirs creates every missing level.
  std::string dir = std::string(ZR_BINARY_DIR) + "/nb_util_test_files/" + std::to_string(getpid()) + "/logs";
  ASSERT_EQ(nb_mkdirs(dir.c_str()), 0);
  EXPECT_TRUE(nb_dir_exists(dir.c_str()));
  std::string path = dir + "/today.log", rotated = path + ".1";

  void* f = nb_fopen(path.c_str(), "a+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(nb_fwrite("line one\n", 1, 9, f), 9u);
  EXPECT_EQ(nb_fflush(f), 0);
  EXPECT_EQ(nb_fsize(f), 9);
  // Whence 0 positions from the start. Offset 5 in "line one\n" lands on "one", and reading 3
  // bytes leaves the position at 8.
  EXPECT_EQ(nb_fseek(f, 5, 0), 0);
  char buf[8] = {};
  EXPECT_EQ(nb_fread(buf, 1, 3, f), 3u);
  EXPECT_STREQ(buf, "one");
  EXPECT_EQ(nb_ftell(f), 8);
  EXPECT_EQ(nb_fclose(f), 0);
  EXPECT_EQ(nb_fclose(nullptr), -1);

  ASSERT_EQ(nb_file_rename(path.c_str(), rotated.c_str()), 0);
  EXPECT_FALSE(nb_file_exists(path.c_str()));
  EXPECT_TRUE(nb_file_exists(rotated.c_str()));
  EXPECT_FALSE(nb_file_exists(dir.c_str()));  // a directory is not a file
  EXPECT_EQ(nb_file_rename(nullptr, rotated.c_str()), -1);
  EXPECT_EQ(nb_file_remove(rotated.c_str()), 0);
  EXPECT_FALSE(nb_file_exists(rotated.c_str()));
  // nb_fopen creates no directories, so reading in a missing one gives null.
  EXPECT_EQ(nb_fopen((dir + "/missing/x.log").c_str(), "r"), nullptr);
  // Removes only the innermost "logs" directory; its parents stay in place.
  rmdir(dir.c_str());
}

}  // namespace
