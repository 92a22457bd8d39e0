/*
 * Checks two byte-buffer APIs. The first is a growable buffer that is freed with nb_buffer_free.
 * The second is a reference-counted buffer that is released with nb_buffer2_unref, and its slices
 * and copies must stay independent of their source. Each test builds buffers, edits them and reads
 * the bytes back through bytes_of, then compares them with a std::string kept alongside. The last
 * test uses the HAL allocation-failure hook from zr_hal.h so that every edit is also checked when
 * one of its allocations fails.
 */
#include "nb_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "zr_hal.h"

namespace {

// Both overloads build the string from the data pointer and the size rather than from a
// terminator, so embedded zero bytes, such as those added by resize, take part in each comparison.
std::string bytes_of(nb_buffer_t* b) { return std::string(reinterpret_cast<char*>(nb_buffer_data(b)), nb_buffer_size(b)); }
std::string bytes_of(nb_buffer2_t* b) {
  return std::string(reinterpret_cast<char*>(nb_buffer2_data(b)), nb_buffer2_size(b));
}

TEST(NbBuffer, AppendAssignResizeAndCutHead) {
  nb_buffer_t* b = nb_buffer_alloc(4);
  ASSERT_NE(b, nullptr);
  EXPECT_GE(nb_buffer_capacity(b), 4u);
  EXPECT_NE(nb_buffer_data(b), nullptr);
  EXPECT_EQ(nb_buffer_size(b), 0u);

  // Growing far past the initial capacity keeps every byte.
  std::string expect;
  // 1000 rounds of 3 bytes make 3000 bytes, so a buffer that starts at capacity 4 must grow many
  // times. Each triple holds the low and high bytes of i around a zero, which makes a lost or
  // shifted triple visible.
  for (int i = 0; i < 1000; ++i) {
    uint8_t v[3] = {static_cast<uint8_t>(i), 0, static_cast<uint8_t>(i >> 8)};
    ASSERT_TRUE(nb_buffer_append(b, v, sizeof v));
    expect.append(reinterpret_cast<char*>(v), sizeof v);
  }
  EXPECT_EQ(bytes_of(b), expect);

  // Cutting 2990 of the 3000 bytes leaves the last 10, so the next request for 100 can only report
  // 10 and leaves the buffer empty.
  EXPECT_EQ(nb_buffer_cut_head(b, 2990), 2990u);
  EXPECT_EQ(bytes_of(b), expect.substr(2990));
  EXPECT_EQ(nb_buffer_cut_head(b, 100), 10u);  // at most what is there
  EXPECT_EQ(nb_buffer_size(b), 0u);

  // data_at accepts any offset up to the size, here 3, and returns null for offset 4, one past the
  // end.
  ASSERT_TRUE(nb_buffer_assign_data(b, "abc", 3));
  EXPECT_EQ(nb_buffer_data_at(b, 1), nb_buffer_data(b) + 1);
  EXPECT_EQ(nb_buffer_data_at(b, 3), nb_buffer_data(b) + 3);  // end pointer
  EXPECT_EQ(nb_buffer_data_at(b, 4), nullptr);
  // EXPECT_STREQ reads until it finds a zero byte, so this passes only if a zero sits right after
  // the three bytes inside the allocation.
  EXPECT_STREQ(reinterpret_cast<char*>(nb_buffer_data(b)), "abc");  // hidden terminator

  // Growing from 3 to 6 bytes adds zero bytes, and shrinking to 1 keeps only the first byte.
  ASSERT_TRUE(nb_buffer_resize(b, 6));
  EXPECT_EQ(bytes_of(b), std::string("abc\0\0\0", 6));
  ASSERT_TRUE(nb_buffer_resize(b, 1));
  EXPECT_EQ(bytes_of(b), "a");

  // The copy has its own storage: appending "z" to it leaves b as "a", and assign then copies "az"
  // back into b.
  nb_buffer_t* copy = nb_buffer_copy(b);
  ASSERT_TRUE(nb_buffer_append(copy, "z", 1));
  EXPECT_EQ(bytes_of(b), "a");
  ASSERT_TRUE(nb_buffer_assign(b, copy));
  EXPECT_EQ(bytes_of(b), "az");
  // cap is read before clear so the test can show that clear drops the content but keeps the
  // allocation.
  size_t cap = nb_buffer_capacity(b);
  nb_buffer_clear(b);
  EXPECT_EQ(nb_buffer_size(b), 0u);
  EXPECT_EQ(nb_buffer_capacity(b), cap);

  // A null source is refused when bytes are requested but accepted for length 0. Null buffers are
  // refused by append and copy, and nb_buffer_free ignores them.
  EXPECT_FALSE(nb_buffer_append(b, nullptr, 1));
  EXPECT_TRUE(nb_buffer_append(b, nullptr, 0));
  EXPECT_FALSE(nb_buffer_append(nullptr, "x", 1));
  EXPECT_EQ(nb_buffer_copy(nullptr), nullptr);
  nb_buffer_free(copy);
  nb_buffer_free(b);
  nb_buffer_free(nullptr);
}

// The source pointer lies inside the buffer's own storage, which growth may move. Six doublings
// turn 10 bytes into 640, the same as doubling expect six times. Assigning 3 bytes from offset 5
// of the buffer itself must then give "567".
TEST(NbBuffer, AppendingItsOwnBytesSurvivesReallocation) {
  nb_buffer_t* b = nb_buffer_alloc(0);
  ASSERT_TRUE(nb_buffer_append(b, "0123456789", 10));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(nb_buffer_append(b, nb_buffer_data(b), nb_buffer_size(b)));
  std::string expect = "0123456789";
  for (int i = 0; i < 6; ++i) expect += expect;
  EXPECT_EQ(bytes_of(b), expect);
  ASSERT_TRUE(nb_buffer_assign_data(b, nb_buffer_data_at(b, 5), 3));
  EXPECT_EQ(bytes_of(b), "567");
  nb_buffer_free(b);
}

TEST(NbBuffer, ImpossibleSizesFailAndLeaveTheContent) {
  EXPECT_EQ(nb_buffer_alloc(SIZE_MAX), nullptr);
  // Half of SIZE_MAX is still far more than can be allocated, and the call is expected to return
  // null.
  EXPECT_EQ(nb_buffer2_alloc(SIZE_MAX / 2), nullptr);
  nb_buffer_t* b = nb_buffer_alloc(0);
  ASSERT_TRUE(nb_buffer_append(b, "keep", 4));
  // Lengths whose sum would overflow are refused before any byte is read.
  EXPECT_FALSE(nb_buffer_append(b, "x", SIZE_MAX - 2));
  EXPECT_FALSE(nb_buffer_resize(b, SIZE_MAX / 2));
  EXPECT_EQ(bytes_of(b), "keep");
  nb_buffer_free(b);
}

// ref returns the same handle with one more reference. After the first unref the payload must
// still be readable through held, and the second unref releases it.
TEST(NbBuffer2, SharedPayloadLivesUntilTheLastReference) {
  nb_buffer2_t* b = nb_buffer2_alloc(0);
  ASSERT_TRUE(nb_buffer2_assign_data(b, "payload", 7));
  nb_buffer2_t* held = nb_buffer2_ref(b);
  EXPECT_EQ(held, b);
  nb_buffer2_unref(b);
  EXPECT_EQ(bytes_of(held), "payload");
  nb_buffer2_unref(held);  // ASan catches a leak or a double free
  EXPECT_EQ(nb_buffer2_ref(nullptr), nullptr);
  nb_buffer2_unref(nullptr);

  nb_buffer2_t* empty = nb_buffer2_alloc(0);
  EXPECT_NE(nb_buffer2_data(empty), nullptr);  // an empty payload still has data
  EXPECT_EQ(nb_buffer2_size(empty), 0u);
  nb_buffer2_unref(empty);
}

TEST(NbBuffer2, SliceCutTailAndCopyAreIndependent) {
  nb_buffer2_t* b = nb_buffer2_alloc(2);
  ASSERT_TRUE(nb_buffer2_append(b, "hello world", 11));

  // A length past the end is cut to what remains, so (6, 100) gives "world". An offset equal to
  // the size, 11, gives an empty slice, while 12 gives null.
  nb_buffer2_t* mid = nb_buffer2_slice(b, 6, 3);
  nb_buffer2_t* tail = nb_buffer2_slice(b, 6, 100);
  nb_buffer2_t* end = nb_buffer2_slice(b, 11, 1);
  EXPECT_EQ(bytes_of(mid), "wor");
  EXPECT_EQ(bytes_of(tail), "world");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(nb_buffer2_size(end), 0u);
  EXPECT_EQ(nb_buffer2_slice(b, 12, 1), nullptr);

  // The cuts on b must not reach copy or mid. Cutting 6 bytes from the tail of 11 leaves "hello",
  // cutting the head leaves "ello", and asking for 10 more from the tail reports the 4 that are
  // left.
  nb_buffer2_t* copy = nb_buffer2_copy(b);
  EXPECT_EQ(nb_buffer2_cut_tail(b, 6), 6u);
  EXPECT_EQ(bytes_of(b), "hello");
  EXPECT_EQ(nb_buffer2_cut_head(b, 1), 1u);
  EXPECT_EQ(bytes_of(b), "ello");
  EXPECT_EQ(nb_buffer2_cut_tail(b, 10), 4u);
  EXPECT_EQ(nb_buffer2_size(b), 0u);
  EXPECT_EQ(bytes_of(copy), "hello world");
  EXPECT_EQ(bytes_of(mid), "wor");

  // b takes mid's three bytes, and resizing to 4 appends one zero byte. Offset 5 is past the size
  // of 4, so data_at returns null.
  ASSERT_TRUE(nb_buffer2_assign(b, mid));
  ASSERT_TRUE(nb_buffer2_resize(b, 4));
  EXPECT_EQ(bytes_of(b), std::string("wor\0", 4));
  EXPECT_EQ(nb_buffer2_data_at(b, 5), nullptr);
  nb_buffer2_clear(b);
  EXPECT_EQ(nb_buffer2_size(b), 0u);

  // Each of the five handles was allocated or sliced here and was never ref'd, so each gets
  // exactly one unref.
  for (nb_buffer2_t* x : {b, mid, tail, end, copy}) nb_buffer2_unref(x);
}

TEST(NbBuffer2, CompareOrdersBytesThenLength) {
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {
      {"abc", "abc", 0}, {"abc", "abd", -1}, {"ab", "abc", -1}, {"abc", "ab", 1},
      {"", "", 0},       {"\x80", "\x7f", 1},  // unsigned bytes
  };
  for (const Case& c : cases) {
    nb_buffer2_t* a = nb_buffer2_alloc(0);
    nb_buffer2_t* b = nb_buffer2_alloc(0);
    nb_buffer2_append(a, c.a.data(), c.a.size());
    nb_buffer2_append(b, c.b.data(), c.b.size());
    // EXPECT_EQ against -1, 0 or 1 requires cmp to return exactly those values, not just any
    // number with the right sign. The cases show that bytes compare as unsigned and that a prefix
    // sorts before the longer buffer.
    EXPECT_EQ(nb_buffer2_cmp(a, b), c.sign) << c.a << " vs " << c.b;
    nb_buffer2_unref(a);
    nb_buffer2_unref(b);
  }
  nb_buffer2_t* a = nb_buffer2_alloc(0);
  // A null buffer sorts before any buffer, even an empty one, and two nulls compare equal.
  EXPECT_LT(nb_buffer2_cmp(nullptr, a), 0);
  EXPECT_GT(nb_buffer2_cmp(a, nullptr), 0);
  EXPECT_EQ(nb_buffer2_cmp(nullptr, nullptr), 0);
  nb_buffer2_unref(a);
}

}  // namespace

TEST(NbBuffer, FailedAllocationsLeaveTheContentUnchanged) {
  // Fails the i-th HAL allocation for every i until a run needs no failure.
  // Each change either succeeds or leaves the bytes as they were, and new
  // buffers are either complete or null; leaks show up in the sanitizer build.
  const std::string chunk(300, 'c');
  // i chooses which HAL allocation fails. The loop stops at the first i that runs with no failure
  // and creates every object. The assertion ends a run that never gets there.
  for (int64_t i = 0;; ++i) {
    ASSERT_LT(i, 1000);
    HAL_TestFailAllocAfter(i);
    bool complete = true;
    nb_buffer_t* b = nb_buffer_alloc(0);
    nb_buffer2_t* b2 = nb_buffer2_alloc(0);
    std::string mirror, mirror2;
    // step updates the expected content only when the call reports success. After a failure the
    // mirror stays as it was, so the next comparison proves the buffer did not change, and the run
    // is marked incomplete.
    auto step = [&](bool ok, std::string& m, const std::string& after) {
      if (ok) {
        m = after;
      } else {
        complete = false;
      }
    };
    for (int round = 0; round < 3; ++round) {
      step(nb_buffer_append(b, chunk.data(), chunk.size()), mirror, mirror + chunk);
      EXPECT_EQ(bytes_of(b), mirror) << i;
      step(nb_buffer2_append(b2, chunk.data(), chunk.size()), mirror2, mirror2 + chunk);
      EXPECT_EQ(bytes_of(b2), mirror2) << i;
    }
    // The mirror is padded with zeros up to 2000 bytes to match what resize adds, whatever the
    // appends managed to store.
    step(nb_buffer_resize(b, 2000), mirror, mirror + std::string(2000 - mirror.size(), '\0'));
    EXPECT_EQ(bytes_of(b), mirror) << i;
    nb_buffer_t* copy = nb_buffer_copy(b);
    nb_buffer2_t* copy2 = nb_buffer2_copy(b2);
    nb_buffer2_t* slice = nb_buffer2_slice(b2, 1, 500);
    // The hook is switched off with -1 before the checks, so the checks and the final append
    // cannot fail because of it.
    HAL_TestFailAllocAfter(-1);

    // A null object also means an allocation failed, so the run does not count as complete.
    complete = complete && b && b2 && copy && copy2 && slice;
    if (copy) {
      EXPECT_EQ(bytes_of(copy), mirror) << i;
    }
    if (copy2) {
      EXPECT_EQ(bytes_of(copy2), mirror2) << i;
    }
    if (slice) {
      EXPECT_EQ(bytes_of(slice), mirror2.substr(1, 500)) << i;
    }
    if (b) {  // a buffer that saw failures still works
      EXPECT_TRUE(nb_buffer_append(b, "!", 1));
      EXPECT_EQ(bytes_of(b), mirror + "!");
    }
    // Every handle is released whether or not it is null; the earlier tests show that free and
    // unref accept null.
    nb_buffer_free(copy);
    nb_buffer_free(b);
    nb_buffer2_unref(copy2);
    nb_buffer2_unref(slice);
    nb_buffer2_unref(b2);
    if (complete) break;
  }
}
