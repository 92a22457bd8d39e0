/*
 * Tests the JSON text form of nb_variant. nb_variant_dump writes each value as a one-key object
 * named after its type, such as {"int32":3}, and nb_variant_from_dump parses that form back.
 * nb_variant_dump_buf writes the same text into a caller buffer. VarPtr releases one reference at
 * scope end, and dump frees the text with HAL_Free, turning a null result into "<null>". same
 * compares two variants recursively by type tag and value, so round trips are checked on content
 * rather than on identical text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nb_variant.h"
#include "zr_hal.h"

namespace {

// Holds one reference and releases it on destruction; copying is deleted so that no reference is
// released twice.
struct VarPtr {
  nb_variant* v;
  explicit VarPtr(nb_variant* p) : v(p) {}
  ~VarPtr() { nb_variant_unref(v); }
  VarPtr(const VarPtr&) = delete;
  VarPtr& operator=(const VarPtr&) = delete;
  nb_variant* get() const { return v; }
};

std::string dump(const nb_variant* v) {
  char* text = nb_variant_dump(v);
  std::string s = text ? text : "<null>";
  HAL_Free(text);
  return s;
}

// Structural equality over everything the text form carries.
bool same(const nb_variant* a, const nb_variant* b) {
  // Tags must match first; each case then reads both values with the getter for that tag. Tags
  // without a case, such as null, count as equal once the tags match.
  if (nb_variant_type(a) != nb_variant_type(b)) return false;
  switch (nb_variant_type(a)) {
    case 'n':
      return nb_variant_get_int16(a) == nb_variant_get_int16(b);
    case 'q':
      return nb_variant_get_uint16(a) == nb_variant_get_uint16(b);
    case 'i':
      return nb_variant_get_int32(a) == nb_variant_get_int32(b);
    case 'u':
      return nb_variant_get_uint32(a) == nb_variant_get_uint32(b);
    case 'x':
      return nb_variant_get_int64(a) == nb_variant_get_int64(b);
    case 't':
      return nb_variant_get_uint64(a) == nb_variant_get_uint64(b);
    case 'f':
      // Compared with ==, so a round trip must restore the exact float, for example 0.1f.
      return nb_variant_get_float(a) == nb_variant_get_float(b);
    case 'd':
      return nb_variant_get_double(a) == nb_variant_get_double(b);
    case 'b':
      return nb_variant_get_bool(a) == nb_variant_get_bool(b);
    case 'c':
    // Strings and byte buffers compare by length and content. memcmp is skipped for length 0,
    // where the pointer could be null, as for "none", which is set from nullptr.
    case 'm':
      return nb_variant_length(a) == nb_variant_length(b) &&
             (nb_variant_length(a) == 0 ||
              std::memcmp(nb_variant_get_ptr(a), nb_variant_get_ptr(b), nb_variant_length(a)) == 0);
    case '[': {
      if (nb_variant_array_size(a) != nb_variant_array_size(b)) return false;
      for (uint32_t i = 0; i < nb_variant_array_size(a); ++i) {
        // Each index call is wrapped so that its reference is released on every iteration.
        VarPtr x(nb_variant_array_index(a, i)), y(nb_variant_array_index(b, i));
        if (!same(x.get(), y.get())) return false;
      }
      return true;
    }
    case '{': {
      // Equal sizes and every key of a also found in b with an equal value make the dicts equal.
      // The callback cannot stop early, so ok stays false once cleared.
      if (nb_variant_dict_size(a) != nb_variant_dict_size(b)) return false;
      struct Ctx {
        const nb_variant* other;
        bool ok;
      } ctx{b, true};
      nb_variant_dict_foreach(
          a,
          [](const char* key, nb_variant* value, void* user) {
            auto* c = static_cast<Ctx*>(user);
            // A key missing from the other dict gives null, which clears ok.
            VarPtr mine(nb_variant_dict_get(c->other, key));
            c->ok = c->ok && mine.get() && same(value, mine.get());
          },
          &ctx);
      return ctx.ok;
    }
    default:
      return true;  // null
  }
}

TEST(VariantJson, EachTypeHasItsTextForm) {
  int marker = 0;
  char ptr_text[32];
  // A pointer dumps as its %p text, so the expected form is built from the same address at run
  // time.
  std::snprintf(ptr_text, sizeof(ptr_text), "%p", static_cast<void*>(&marker));
  struct Case {
    nb_variant* v;
    std::string text;
  } cases[] = {
      {nb_variant_int8_new(-8), R"({"int8":-8})"},
      {nb_variant_uint8_new(200), R"({"uint8":200})"},
      {nb_variant_int16_new(-32768), R"({"int16":-32768})"},
      {nb_variant_uint16_new(65535), R"({"uint16":65535})"},
      {nb_variant_int32_new(INT32_MIN), R"({"int32":-2147483648})"},
      {nb_variant_uint32_new(UINT32_MAX), R"({"uint32":4294967295})"},
      {nb_variant_int64_new(INT64_MIN), R"({"int64":-9223372036854775808})"},
      {nb_variant_uint64_new(UINT64_MAX), R"({"uint64":18446744073709551615})"},
      {nb_variant_float_new(1.5f), R"({"float":1.5})"},
      {nb_variant_double_new(-0.25), R"({"double":-0.25})"},
      {nb_variant_bool_new(true), R"({"bool":true})"},
      {nb_variant_str_new("a\"b\n"), R"({"string":"a\"b\n"})"},
      {nb_variant_str_new(""), R"({"string":""})"},
      {vstr_buf_new("\x00\xab\x10", 3), R"({"bytes":"00AB10"})"},
      {nb_variant_new(), R"({"null":null})"},
      {nb_variant_ptr_new(&marker), std::string(R"({"ptr":")") + ptr_text + "\"}"},
      {nb_variant_pack("ic", 1, "x"), R"({"array":[{"int32":1},{"string":"x"}]})"},
      {nb_variant_array_new(), R"({"array":[]})"},
      {nb_variant_dict_new(), R"({"dict":{}})"},
  };
  // Each case's variant is released right after its text is compared.
  for (auto& c : cases) {
    EXPECT_EQ(c.text, dump(c.v));
    nb_variant_unref(c.v);
  }

  VarPtr d(nb_variant_dict_new());
  // A dict value keeps its own typed wrapper under its key.
  ASSERT_EQ(0, vdict_set_int32(d.get(), "k", 3));
  EXPECT_EQ(R"({"dict":{"k":{"int32":3}}})", dump(d.get()));
  EXPECT_EQ(nullptr, nb_variant_dump(nullptr));
}

TEST(VariantJson, SixtyFourBitExtremesRoundTripExactly) {
  VarPtr d(nb_variant_dict_new());
  ASSERT_EQ(0, vdict_set_uint64(d.get(), "max", UINT64_MAX));
  ASSERT_EQ(0, vdict_set_int64(d.get(), "min", INT64_MIN));
  ASSERT_EQ(0, vdict_set_uint64(d.get(), "odd", 9007199254740993ull));  // 2^53 + 1: not a double
  std::string text = dump(d.get());
  EXPECT_NE(std::string::npos, text.find(R"("max":{"uint64":18446744073709551615})"));
  EXPECT_NE(std::string::npos, text.find(R"("min":{"int64":-9223372036854775808})"));
  // Finding the exact digits shows the value is written as integer text and not through a double.
  EXPECT_NE(std::string::npos, text.find("9007199254740993"));

  // Parsing back must restore all three values exactly.
  VarPtr back(nb_variant_from_dump(text.c_str()));
  ASSERT_NE(nullptr, back.get());
  EXPECT_EQ(UINT64_MAX, vdict_uint64_default(back.get(), "max", 0));
  EXPECT_EQ(INT64_MIN, vdict_int64_default(back.get(), "min", 0));
  EXPECT_EQ(9007199254740993ull, vdict_uint64_default(back.get(), "odd", 0));
}

TEST(VariantJson, NestedValuesRoundTrip) {
  VarPtr root(nb_variant_dict_new());
  // Quotes and non-ASCII bytes in the string must survive escaping and parsing.
  ASSERT_EQ(0, vdict_set_str(root.get(), "name", "camera \"one\" \xE2\x82\xAC"));
  ASSERT_EQ(0, vdict_set_bytes(root.get(), "raw", "\x00\xff\x7f", 3));
  // An empty byte value set from a null pointer must round-trip as an empty buffer.
  ASSERT_EQ(0, vdict_set_bytes(root.get(), "none", nullptr, 0));
  ASSERT_EQ(0, vdict_set_float(root.get(), "f", 0.1f));
  ASSERT_EQ(0, vdict_set_double(root.get(), "d", 0.1));
  ASSERT_EQ(0, vdict_set_bool(root.get(), "off", false));
  ASSERT_EQ(0, vdict_set_int16(root.get(), "i16", -300));
  ASSERT_EQ(0, vdict_set_uint16(root.get(), "u16", 60000));
  ASSERT_EQ(0, vdict_set_uint32(root.get(), "u32", 4000000000u));
  // The casts give each variadic argument the width that its tag reads: 'x' is int64 and 't' is
  // uint64.
  nb_variant* list =
      nb_variant_pack("xtc", static_cast<int64_t>(-1), static_cast<uint64_t>(12345678901234567890ull), "");
  ASSERT_NE(nullptr, list);
  // No reference is released for inner, unlike null_value and list, which are released after they
  // have been added.
  nb_variant* inner = varray_add_dict(list);
  ASSERT_EQ(0, vdict_set_int32(inner, "deep", -7));
  ASSERT_NE(nullptr, varray_add_array(list));
  nb_variant* null_value = nb_variant_new();
  // The append must hold its own reference, because the local one is released on the next line;
  // dict_put works the same way for list.
  ASSERT_EQ(0, nb_variant_array_append(list, null_value));
  nb_variant_unref(null_value);
  ASSERT_EQ(0, nb_variant_dict_put(root.get(), "list", list));
  nb_variant_unref(list);

  std::string text = dump(root.get());
  VarPtr back(nb_variant_from_dump(text.c_str()));
  ASSERT_NE(nullptr, back.get()) << text;
  // Checked with same, so values, not only their text, must survive.
  EXPECT_TRUE(same(root.get(), back.get())) << text << "\n" << dump(back.get());
}

TEST(VariantJson, NumberTextIsMatchedPastDigitsInKeysAndStrings) {
  // Digits, minus signs and escaped quotes inside keys and strings must not
  // be taken for number literals.
  const char* text = R"({"dict":{"1-2\"3":{"int64":-5},"s":{"string":"9 \" -8 \\"},)"
                     R"("e":{"double":1e-3},"z":{"bool":true},"big":{"uint64":18446744073709551614}}})";
  VarPtr v(nb_variant_from_dump(text));
  ASSERT_NE(nullptr, v.get());
  // The key holds a digit, a minus sign and an escaped quote, yet it maps to -5.
  EXPECT_EQ(-5, vdict_int64_default(v.get(), "1-2\"3", 0));
  EXPECT_STREQ("9 \" -8 \\", vdict_str_default(v.get(), "s", nullptr));
  // Exponent notation is accepted for a double.
  EXPECT_EQ(1e-3, vdict_double_default(v.get(), "e", 0));
  EXPECT_EQ(18446744073709551614ull, vdict_uint64_default(v.get(), "big", 0));
}

TEST(VariantJson, ParsingChecksKeysKindsAndRanges) {
  struct Case {
    const char* text;
    char tag;  // 0 with ok == false: no variant
    bool ok;
    long double value;  // for numbers and bools
  } cases[] = {
      {R"({"int64":-9223372036854775808})", 'x', true, -9223372036854775808.0L},
      {R"({"int64":9223372036854775808})", 0, false, 0},
      {R"({"uint64":-1})", 0, false, 0},
      {R"({"uint64":18446744073709551616})", 0, false, 0},
      {R"({"uint64":-0})", 't', true, 0},
      {R"({"int16":-32769})", 0, false, 0},
      {R"({"uint16":65536})", 0, false, 0},
      {R"({"uint32":4294967295})", 'u', true, 4294967295.0L},
      {R"({"int32":1e3})", 'i', true, 1000},
      {R"({"int32":-2.7})", 'i', true, -2},
      {R"({"int32":"5"})", 0, false, 0},
      {R"({"float":1e300})", 0, false, 0},
      {R"({"bool":2})", 'b', true, 1},
      {R"({"bool":0})", 'b', true, 0},
      {R"({"bool":"true"})", 0, false, 0},
      {R"({"null":null})", 0, true, 0},
      {R"({"null":0})", 0, false, 0},
      {R"({"int8":1})", 0, false, 0},
      {R"({"uint8":1})", 0, false, 0},
      {R"({"ptr":"0x1"})", 0, false, 0},
      {R"({"autoptr":"0x1"})", 0, false, 0},
      {R"({"sharedptr":"0x1"})", 0, false, 0},
      {R"({"other":1})", 0, false, 0},
      {R"({"array":{}})", 0, false, 0},
      {R"({"dict":[]})", 0, false, 0},
      {R"({})", 0, false, 0},
      {R"([{"int32":1}])", 0, false, 0},
      {R"({"int32":)", 0, false, 0},
      {"", 0, false, 0},
      {"not json", 0, false, 0},
  };
  // Integer kinds accept exponent and fraction text, so -2.7 becomes -2. A value one past a kind's
  // range fails, -1 fails as uint64 while -0 passes, and 1e300 fails as float. Bool takes any
  // number, non-zero meaning true. Quoted numbers, int8, uint8 and pointer kinds, unknown names,
  // mismatched containers, {} and a top-level array all give null.
  for (const auto& c : cases) {
    VarPtr v(nb_variant_from_dump(c.text));
    // The ASSERT stops the loop at the first case whose success differs.
    ASSERT_EQ(c.ok, v.get() != nullptr) << c.text;
    if (!v.get()) continue;
    EXPECT_EQ(c.tag, nb_variant_type(v.get())) << c.text;
    // Held as long double so one column serves signed, unsigned and bool results.
    long double got = 0;
    switch (c.tag) {
      case 'x':
        got = nb_variant_get_int64(v.get());
        break;
      case 't':
        got = nb_variant_get_uint64(v.get());
        break;
      case 'u':
        got = nb_variant_get_uint32(v.get());
        break;
      case 'i':
        got = nb_variant_get_int32(v.get());
        break;
      case 'b':
        got = nb_variant_get_bool(v.get());
        break;
    }
    EXPECT_EQ(c.value, got) << c.text;
  }
  EXPECT_EQ(nullptr, nb_variant_from_dump(nullptr));
}

TEST(VariantJson, BytesAreHexDecoded) {
  // Hex digits of either case decode to bytes.
  VarPtr v(nb_variant_from_dump(R"({"bytes":"0aFf10"})"));
  ASSERT_EQ('m', nb_variant_type(v.get()));
  ASSERT_EQ(3u, nb_variant_length(v.get()));
  EXPECT_EQ(0, std::memcmp("\x0a\xff\x10", nb_variant_get_ptr(v.get()), 3));
  // An empty hex string gives an empty byte buffer, not a failure.
  VarPtr empty(nb_variant_from_dump(R"({"bytes":""})"));
  EXPECT_EQ('m', nb_variant_type(empty.get()));
  EXPECT_EQ(0u, nb_variant_length(empty.get()));
  // Odd length, non-hex digits and a non-string value are rejected.
  for (const char* bad : {R"({"bytes":"abc"})", R"({"bytes":"zz"})", R"({"bytes":1})"}) {
    EXPECT_EQ(nullptr, nb_variant_from_dump(bad)) << bad;
  }
}

TEST(VariantJson, FailedElementsAreLeftOut) {
  // Elements that fail to parse are dropped: the int8, the unknown kind and the bare number. This
  // leaves the int32 2 at index 0 and "s" at index 1.
  VarPtr a(nb_variant_from_dump(R"({"array":[{"int8":1},{"int32":2},{"bogus":3},5,{"string":"s"}]})"));
  ASSERT_EQ('[', nb_variant_type(a.get()));
  ASSERT_EQ(2u, nb_variant_array_size(a.get()));
  EXPECT_EQ(2, varray_int32(a.get(), 0));
  EXPECT_STREQ("s", varray_str(a.get(), 1));

  // The pointer value and the empty key are dropped, and the two "b" entries collapse to one, so a
  // single entry remains.
  VarPtr d(nb_variant_from_dump(R"({"dict":{"a":{"ptr":"0x1"},"":{"int32":1},"b":{"int32":2},"b":{"int32":3}}})"));
  ASSERT_EQ('{', nb_variant_type(d.get()));
  EXPECT_EQ(1u, nb_variant_dict_size(d.get()));
  EXPECT_EQ(3, vdict_int32_default(d.get(), "b", 0));  // a repeated key: the last one wins
}

TEST(VariantJson, DamagedTextNeverCrashes) {
  // Every prefix of a valid dump, and every position overwritten with a
  // character that matters to JSON or to the number scan, parses to a variant
  // or to null; the sanitizer build checks memory.
  const std::string text = R"({"dict":{"a":{"array":[{"int64":-12},{"uint64":34},{"string":"5\"6"},{"bytes":"0A"}]},)"
                           R"("b":{"double":-1.5e-7},"c":{"bool":true},"d":{"null":null}}})";
  // The undamaged text must parse, so every failure below comes from the damage.
  VarPtr whole(nb_variant_from_dump(text.c_str()));
  ASSERT_NE(nullptr, whole.get());
  const char replacements[] = "\"-0e.{}[],:\\ x";
  for (size_t i = 0; i < text.size(); ++i) {
    // Every prefix is parsed, and whatever results is released.
    nb_variant_unref(nb_variant_from_dump(text.substr(0, i).c_str()));
    for (const char* r = replacements; *r; ++r) {
      std::string damaged = text;
      damaged[i] = *r;
      VarPtr v(nb_variant_from_dump(damaged.c_str()));
      if (v.get()) {
        // Any variant that does parse must also dump to text.
        EXPECT_NE(std::string("<null>"), dump(v.get()));
      }
    }
  }
}

TEST(VariantJson, DumpBufReportsWhatFits) {
  // An int32 and a string packed into an array.
  VarPtr v(nb_variant_pack("ic", 12, "abc"));
  const std::string text = dump(v.get());
  const size_t len = text.size();
  std::string buf(len + 8, '#');

  // Capacity len + 1 fits the text and its NUL, and the return is the text length.
  EXPECT_EQ(static_cast<int>(len), nb_variant_dump_buf(v.get(), buf.data(), len + 1));
  EXPECT_EQ(text, std::string(buf.c_str()));

  // Too little room returns -2 and puts a message in the buffer instead of partial JSON.
  EXPECT_EQ(-2, nb_variant_dump_buf(v.get(), buf.data(), len));  // no room for the NUL
  EXPECT_EQ(-2, nb_variant_dump_buf(v.get(), buf.data(), len - 1));
  EXPECT_STREQ("not enough buffer", buf.c_str());
  EXPECT_EQ(-2, nb_variant_dump_buf(v.get(), buf.data(), 4));
  // With capacity 4 the message is cut to 3 characters plus the NUL.
  EXPECT_STREQ("not", buf.c_str());  // cut to the room there is
  buf[0] = '#';
  // Capacity 0 leaves the buffer untouched.
  EXPECT_EQ(-2, nb_variant_dump_buf(v.get(), buf.data(), 0));
  EXPECT_EQ('#', buf[0]);
  // A null variant gives -1, distinct from the -2 for too little room.
  EXPECT_EQ(-1, nb_variant_dump_buf(nullptr, buf.data(), buf.size()));
}

}  // namespace
