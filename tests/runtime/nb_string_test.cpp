/*
 * Checks a reference-counted byte string and its C-string helpers. Edits keep an explicit length,
 * so embedded NUL bytes survive, and the buffer stays NUL-terminated. Arguments that point into
 * the string itself are read correctly even when the edit reallocates. Refused or oversized edits
 * return false, -1 or null and leave the content as it was. Str owns one reference per value and
 * reads content by size, not up to the first NUL. The last test injects HAL allocation failures to
 * show that each edit either completes or changes nothing.
 */
#include "nb_string.h"

#include <gtest/gtest.h>

#include <string>

#include "zr_hal.h"

namespace {

// Owns one reference for the duration of a test.
struct Str {
  // Str(const char*) creates a new string, while Str(nb_string_t*) takes over a reference returned
  // by copy, substr or the other constructors.
  explicit Str(const char* text) : s(nb_string_new(text)) {}
  explicit Str(nb_string_t* owned) : s(owned) {}
  ~Str() { nb_string_unref(s); }
  // Reading by size keeps embedded NUL bytes in the std::string.
  std::string value() const { return std::string(nb_string_cstr(s), nb_string_size(s)); }
  nb_string_t* s;
};

TEST(NbString, CstrIsNeverNullAndAlwaysTerminated) {
  EXPECT_STREQ(nb_string_cstr(nullptr), "");
  // The cast selects the text constructor; a plain nullptr would be ambiguous between the two. A
  // null text still yields a non-null empty string.
  Str empty(static_cast<const char*>(nullptr));
  ASSERT_NE(empty.s, nullptr);
  EXPECT_STREQ(nb_string_cstr(empty.s), "");
  Str sized(nb_string_sized_new(0));
  EXPECT_STREQ(nb_string_cstr(sized.s), "");
  EXPECT_TRUE(nb_string_empty(sized.s));

  // Growing past the initial room keeps the terminator right after the content.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(nb_string_append_c(sized.s, 'a'));
  // A length of 100 from strlen shows the terminator sits right after the hundredth byte.
  EXPECT_EQ(strlen(nb_string_cstr(sized.s)), 100u);
  nb_string_truncate(sized.s, 3);
  EXPECT_STREQ(nb_string_cstr(sized.s), "aaa");
}

TEST(NbString, ReferencesKeepTheStringAliveUntilTheLastUnref) {
  nb_string_t* s = nb_string_new("shared");
  // ref returns its argument and adds a reference, so the first unref leaves one.
  EXPECT_EQ(nb_string_ref(s), s);
  nb_string_unref(s);
  EXPECT_STREQ(nb_string_cstr(s), "shared");  // still one reference left
  nb_string_unref(s);                          // ASan reports a leak or double free otherwise
  EXPECT_EQ(nb_string_ref(nullptr), nullptr);
  nb_string_unref(nullptr);

  Str a("abc");
  // The copy is independent: appending to it leaves a unchanged.
  Str copy(nb_string_copy(a.s));
  ASSERT_TRUE(nb_string_append_cstr(copy.s, "def"));
  EXPECT_EQ(a.value(), "abc");
  EXPECT_EQ(copy.value(), "abcdef");
}

TEST(NbString, EditingKeepsLengthAndEmbeddedNulBytes) {
  // The length is given explicitly, so the middle NUL is content and not an end.
  Str s(nb_string_new_len("a\0b", 3));
  EXPECT_EQ(nb_string_size(s.s), 3u);
  ASSERT_TRUE(nb_string_append_len(s.s, "\0c", 2));
  EXPECT_EQ(s.value(), std::string("a\0b\0c", 5));

  ASSERT_TRUE(nb_string_assign_cstr(s.s, "mid"));
  ASSERT_TRUE(nb_string_prepend(s.s, "<"));
  ASSERT_TRUE(nb_string_append_cstr(s.s, ">"));
  // Index 2 of "<mid>" falls between 'm' and 'i', giving "<m-id>".
  ASSERT_TRUE(nb_string_insert(s.s, 2, "-"));
  EXPECT_EQ(s.value(), "<m-id>");
  // Index 7 is past the end of the 6-byte string, so the insert is refused and the content is
  // unchanged.
  EXPECT_FALSE(nb_string_insert(s.s, 7, "x"));  // beyond the end
  EXPECT_EQ(s.value(), "<m-id>");

  // Sources inside the string itself survive the reallocation they cause.
  ASSERT_TRUE(nb_string_append(s.s, s.s));
  EXPECT_EQ(s.value(), "<m-id><m-id>");
  // Inserting the 12-byte "<m-id><m-id>" at index 1 gives "<" + "<m-id><m-id>" + "m-id><m-id>".
  ASSERT_TRUE(nb_string_insert(s.s, 1, nb_string_cstr(s.s)));
  EXPECT_EQ(s.value(), "<<m-id><m-id>m-id><m-id>");

  // Shrinking to 2 leaves "<<". Growing back to 4 pads with NUL bytes, not with the old bytes.
  ASSERT_TRUE(nb_string_set_size(s.s, 2));
  ASSERT_TRUE(nb_string_set_size(s.s, 4));
  EXPECT_EQ(s.value(), std::string("<<\0\0", 4));
  nb_string_clear(s.s);
  EXPECT_TRUE(nb_string_empty(s.s));

  ASSERT_TRUE(nb_string_assign_cstr(s.s, "keep"));
  // 4 + (SIZE_MAX - 2) overflows size_t. The length is rejected before any of the source is read,
  // so the 2-byte literal is never overrun.
  EXPECT_FALSE(nb_string_append_len(s.s, "x", SIZE_MAX - 2));  // refused before reading
  EXPECT_FALSE(nb_string_set_size(s.s, SIZE_MAX / 2));
  EXPECT_EQ(s.value(), "keep");
  EXPECT_EQ(nb_string_sized_new(SIZE_MAX), nullptr);

  EXPECT_FALSE(nb_string_append_cstr(nullptr, "x"));
  EXPECT_FALSE(nb_string_append_cstr(s.s, nullptr));
  EXPECT_FALSE(nb_string_assign_len(s.s, nullptr, 3));
}

TEST(NbString, FormatMayReadTheStringItFormatsInto) {
  Str s("base");
  // The %s argument is the string's own buffer, read before it changes: "base" becomes
  // "base|base|42".
  ASSERT_TRUE(nb_string_append_format(s.s, "|%s|%d", nb_string_cstr(s.s), 42));
  EXPECT_EQ(s.value(), "base|base|42");
  // format replaces the content, while its argument still reads the old content.
  ASSERT_TRUE(nb_string_format(s.s, "%s+%s", nb_string_cstr(s.s), "x"));
  EXPECT_EQ(s.value(), "base|base|42+x");
  ASSERT_TRUE(nb_string_format(s.s, "%s", ""));
  EXPECT_STREQ(nb_string_cstr(s.s), "");
  std::string big(5000, 'q');
  ASSERT_TRUE(nb_string_format(s.s, "%s!", big.c_str()));
  EXPECT_EQ(s.value(), big + "!");
}

TEST(NbString, ReplaceAllOccurrences) {
  struct Case {
    const char *text, *from, *to, *expect;
    int count;
  } cases[] = {
      {"aaa", "a", "bb", "bbbbbb", 3},
      {"abcabc", "bc", "", "aa", 2},
      {"aaaa", "aa", "a", "aa", 2},  // no rescan of replaced text
      {"hello", "xyz", "q", "hello", 0},
      {"", "a", "b", "", 0},
      {"a.b.c", ".", "::", "a::b::c", 2},
  };
  for (const Case& c : cases) {
    Str s(c.text);
    EXPECT_EQ(nb_string_replace_cstr(s.s, c.from, c.to), c.count) << c.text;
    EXPECT_EQ(s.value(), c.expect) << c.text;
  }
  Str s("abc");
  // An empty pattern or a null replacement returns -1 and changes nothing.
  EXPECT_EQ(nb_string_replace_cstr(s.s, "", "x"), -1);
  EXPECT_EQ(nb_string_replace_cstr(s.s, "a", nullptr), -1);
  EXPECT_EQ(s.value(), "abc");
}

TEST(NbString, TrimAndCase) {
  struct Case {
    const char *text, *both, *left, *right;
  } cases[] = {
      {"  a b \t\r\n", "a b", "a b \t\r\n", "  a b"},
      {"\v\f", "", "", ""},
      {"", "", "", ""},
      {"x", "x", "x", "x"},
  };
  for (const Case& c : cases) {
    Str both(c.text), left(c.text), right(c.text);
    nb_string_trim(both.s);
    nb_string_ltrim(left.s);
    nb_string_rtrim(right.s);
    EXPECT_EQ(both.value(), c.both);
    EXPECT_EQ(left.value(), c.left);
    EXPECT_EQ(right.value(), c.right);
  }
  Str s("MiXeD-123");
  nb_string_tolower(s.s);
  EXPECT_EQ(s.value(), "mixed-123");
  nb_string_toupper(s.s);
  EXPECT_EQ(s.value(), "MIXED-123");
}

TEST(NbString, FindAndSubstr) {
  // Bytes are a0 b1 \0 2 a3 b4 /5 c6 /7 d8, nine in all.
  Str s(nb_string_new_len("ab\0ab/c/d", 9));
  EXPECT_EQ(nb_string_find(s.s, "ab", 0), 0u);
  EXPECT_EQ(nb_string_find(s.s, "ab", 1), 3u);
  EXPECT_EQ(nb_string_find(s.s, "zz", 0), NB_STRING_NPOS);
  EXPECT_EQ(nb_string_find(s.s, "ab", 100), NB_STRING_NPOS);
  // An empty needle at position 9, equal to the size, matches there.
  EXPECT_EQ(nb_string_find(s.s, "", 9), 9u);
  // nfind takes a length, so the needle "b\0a" matches at index 1 across the NUL.
  EXPECT_EQ(nb_string_nfind(s.s, "b\0a", 3, 0), 1u);
  // The last byte that is either '/' or 'c' is the '/' at 7.
  EXPECT_EQ(nb_string_find_last_of(s.s, "/c"), 7u);
  EXPECT_EQ(nb_string_find_last_of(s.s, "xyz"), NB_STRING_NPOS);
  EXPECT_EQ(nb_string_find(nullptr, "a", 0), NB_STRING_NPOS);

  Str mid(nb_string_substr(s.s, 3, 4));
  EXPECT_EQ(mid.value(), "ab/c");
  // A count past the end is clamped to the 2 remaining bytes.
  Str tail(nb_string_substr(s.s, 7, 100));
  EXPECT_EQ(tail.value(), "/d");
  Str end(nb_string_substr(s.s, 9, 1));
  ASSERT_NE(end.s, nullptr);
  EXPECT_TRUE(nb_string_empty(end.s));
  // Start 9 equals the size and gives an empty string. Start 10 is past the end and gives null.
  EXPECT_EQ(nb_string_substr(s.s, 10, 1), nullptr);
}

TEST(NbString, ComparisonOrdersBytesThenLength) {
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {
      {"abc", "abc", 0},       {"abc", "abd", -1},   {"abd", "abc", 1},
      {"ab", "abc", -1},       {"", "a", -1},        {std::string("a\0b", 3), std::string("a\0c", 3), -1},
      {"\xff", "\x01", 1},  // bytes compare unsigned
  };
  // Maps any comparison result to -1, 0 or 1.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    Str a(nb_string_new_len(c.a.data(), c.a.size())), b(nb_string_new_len(c.b.data(), c.b.size()));
    EXPECT_EQ(sign(nb_string_cmp(a.s, b.s)), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(nb_string_equal(a.s, b.s), c.sign == 0);
    // For these cases the hashes match exactly when the strings are equal.
    EXPECT_EQ(nb_string_hash(a.s) == nb_string_hash(b.s), c.sign == 0);
  }
  Str a("abcX"), b("abcY");
  EXPECT_EQ(nb_string_ncmp(a.s, b.s, 3), 0);
  EXPECT_LT(nb_string_ncmp(a.s, b.s, 4), 0);
  // A null string orders before a non-null one.
  EXPECT_LT(nb_string_cmp(nullptr, a.s), 0);
  EXPECT_TRUE(nb_string_equal(nullptr, nullptr));
  EXPECT_TRUE(nb_string_equal_cstr(a.s, "abcX"));
  EXPECT_FALSE(nb_string_equal_cstr(a.s, "abc"));
  EXPECT_FALSE(nb_string_equal_cstr(a.s, nullptr));
}

TEST(NbCstr, NullSafeComparisons) {
  EXPECT_TRUE(nb_cstr_equal(nullptr, nullptr));
  EXPECT_FALSE(nb_cstr_equal("a", nullptr));
  EXPECT_TRUE(nb_cstr_equal("a", "a"));
  EXPECT_FALSE(nb_cstr_equal("a", "ab"));
  EXPECT_TRUE(nb_cstr_equal_ignore_case("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(nb_cstr_equal_ignore_case("host", "hos"));
  EXPECT_FALSE(nb_cstr_equal_ignore_case(nullptr, ""));

  const char* text = "gzip, Chunked";
  // In "gzip, Chunked", 'C' is at offset 6.
  EXPECT_EQ(nb_cstr_find_ignore_case(text, "CHUNKED"), text + 6);
  EXPECT_EQ(nb_cstr_find_ignore_case(text, ""), text);
  EXPECT_EQ(nb_cstr_find_ignore_case(text, "chunkedx"), nullptr);
  EXPECT_EQ(nb_cstr_find_ignore_case("", "a"), nullptr);
  EXPECT_EQ(nb_cstr_find_ignore_case(nullptr, "a"), nullptr);

  EXPECT_TRUE(nb_cstr_empty(nullptr));
  EXPECT_TRUE(nb_cstr_empty(""));
  EXPECT_FALSE(nb_cstr_empty(" "));

  EXPECT_EQ(nb_cstr_copy(nullptr), nullptr);
  char* copy = nb_cstr_copy("dup");
  EXPECT_STREQ(copy, "dup");
  // The copy comes from the HAL allocator and is released with HAL_Free.
  HAL_Free(copy);
}

TEST(NbCstr, CopiesCutToFitAndAlwaysTerminate) {
  struct Case {
    const char* src;
    size_t capacity, n, expect_len;
    const char* expect;
  } cases[] = {
      {"hello", 6, SIZE_MAX, 5, "hello"}, {"hello", 5, SIZE_MAX, 4, "hell"}, {"hello", 1, SIZE_MAX, 0, ""},
      {nullptr, 4, SIZE_MAX, 0, ""},      {"hello", 8, 2, 2, "he"},          {"hi", 8, 5, 2, "hi"},
  };
  for (const Case& c : cases) {
    // The buffer holds 9 bytes, so even the largest capacity of 8 leaves buf[capacity] inside it.
    // That byte is filled with '#' beforehand to catch any write past the limit.
    char buf[9];
    memset(buf, '#', sizeof buf);
    // At most min(n, capacity - 1) bytes are copied and their count returned: "hello" with
    // capacity 5 gives "hell" and 4.
    EXPECT_EQ(nb_str_assign_n(buf, c.capacity, c.src, c.n), c.expect_len);
    EXPECT_STREQ(buf, c.expect);
    EXPECT_EQ(buf[c.capacity], '#') << "wrote past the capacity";
  }
  char untouched = '#';
  // A capacity of 0 writes nothing, not even a terminator.
  EXPECT_EQ(nb_str_assign(&untouched, 0, "x"), 0u);
  EXPECT_EQ(untouched, '#');

  char buf[4];
  // nb_strncpy returns the destination and stops one byte short of its size: "abc" in 4 bytes.
  EXPECT_EQ(nb_strncpy(buf, "abcdef", sizeof buf), buf);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(nb_str_assign(buf, sizeof buf, "xy"), 2u);
  EXPECT_STREQ(buf, "xy");
}

TEST(NbCstr, StrnchrStopsAtTheLimitAndTheTerminator) {
  const char* text = "key:value";
  EXPECT_EQ(nb_strnchr(text, ':', 9), text + 3);
  // A limit of 3 covers indices 0 to 2 only. In "ab\0:" the search ends at the NUL before the ':'.
  EXPECT_EQ(nb_strnchr(text, ':', 3), nullptr);
  EXPECT_EQ(nb_strnchr("ab\0:", ':', 4), nullptr);
  EXPECT_EQ(nb_strnchr(nullptr, ':', 4), nullptr);
}

}  // namespace

TEST(NbString, FailedAllocationsLeaveTheContentUnchanged) {
  // Fails the i-th HAL allocation for every i until a run needs no failure.
  // Each edit either succeeds or leaves the string as it was, and new strings
  // are either complete or null; leaks show up in the sanitizer build.
  const std::string tail(100, 't');  // beyond any initial capacity
  // Each round fails a later allocation than the last. 1000 rounds bound the loop if a run without
  // failure never happens.
  for (int64_t i = 0;; ++i) {
    ASSERT_LT(i, 1000);
    HAL_TestFailAllocAfter(i);
    bool complete = true;
    nb_string_t* s = nb_string_new("abc");
    // If the first allocation fails, s is null and the expected content starts empty.
    std::string mirror = s ? "abc" : "";
    // On success the mirror takes the expected new value; on failure it is kept. The string must
    // match the mirror after every step either way.
    auto check = [&](bool ok, const std::string& after) {
      if (ok) {
        mirror = after;
      } else {
        complete = false;
      }
      EXPECT_EQ(std::string(nb_string_cstr(s), nb_string_size(s)), mirror) << "failing allocation " << i;
    };
    check(nb_string_append_cstr(s, tail.c_str()), mirror + tail);
    check(nb_string_append_format(s, "%d%s", 42, tail.c_str()), mirror + "42" + tail);
    check(nb_string_prepend(s, tail.c_str()), tail + mirror);
    check(nb_string_insert(s, 1, "xy"), mirror.empty() ? mirror : mirror.substr(0, 1) + "xy" + mirror.substr(1));
    std::string replaced = mirror;
    // Mirrors replace_cstr: each 't' becomes "TTTT", and the scan skips the 4 inserted bytes.
    for (size_t p = 0; (p = replaced.find('t', p)) != std::string::npos; p += 4) replaced.replace(p, 1, "TTTT");
    // A count of 0 or more is a success; -1 means the replace failed.
    check(nb_string_replace_cstr(s, "t", "TTTT") >= 0, replaced);
    nb_string_t* copy = nb_string_copy(s);
    nb_string_t* sub = nb_string_substr(s, 1, 150);
    char* c = nb_cstr_copy("plain");
    // Failure injection is turned off, so the checks and the appends below allocate normally.
    HAL_TestFailAllocAfter(-1);

    // complete stays true only when no edit failed and every new object exists. The loop ends at
    // the first round where that holds.
    complete = complete && s && copy && sub && c;
    if (copy) {
      EXPECT_EQ(nb_string_cstr(copy), mirror) << i;
    }
    if (sub) {
      EXPECT_EQ(nb_string_cstr(sub), mirror.substr(1, 150)) << i;
    }
    if (c) {
      EXPECT_STREQ(c, "plain") << i;
    }
    if (s) {  // a string that saw failures still works
      // A string that has seen failed edits must still accept an append.
      EXPECT_TRUE(nb_string_append_cstr(s, "!"));
      EXPECT_EQ(nb_string_cstr(s), mirror + "!");
    }
    HAL_Free(c);
    nb_string_unref(sub);
    nb_string_unref(copy);
    nb_string_unref(s);
    if (complete) break;
  }
}
