#include "nb_variant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <thread>

#include "zr_hal.h"

// Allocation budget for the failing-allocation sweep: while it is
// non-negative, each operator new spends one unit and the one that finds it at
// zero throws. The arrays and dictionaries inside variants allocate here.
static std::atomic<long> g_new_budget{-1};

// The replacement pair below allocates with malloc and releases with free; g++
// cannot see that once it inlines them into callers and warns of a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
  long b = g_new_budget.load();
  while (b >= 0) {
    if (b == 0) throw std::bad_alloc();
    if (g_new_budget.compare_exchange_weak(b, b - 1)) break;
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Unrefs a variant at scope end.
struct VarPtr {
  nb_variant* v;
  explicit VarPtr(nb_variant* p) : v(p) {}
  ~VarPtr() { nb_variant_unref(v); }
  VarPtr(const VarPtr&) = delete;
  VarPtr& operator=(const VarPtr&) = delete;
  nb_variant* get() const { return v; }
};

// Owned-pointer free procedure that counts its calls.
int g_freed = 0;
void counting_free(void* p) {
  ++g_freed;
  HAL_Free(p);
}

// Shared object with a reference count, acquired and released by the
// variant's ref/unref procedures.
struct Shared {
  int refs = 1;
};
void* shared_ref(void* p) {
  ++static_cast<Shared*>(p)->refs;
  return p;
}
void shared_unref(void* p) { --static_cast<Shared*>(p)->refs; }

class VariantTest : public ::testing::Test {
 protected:
  void SetUp() override { g_freed = 0; }
};

TEST_F(VariantTest, ArrayAddersAndReadersKeepEveryType) {
  VarPtr a(nb_variant_array_new());
  int marker = 0;
  ASSERT_EQ(0, varray_add_int8(a.get(), -128));
  ASSERT_EQ(0, varray_add_uint8(a.get(), 255));
  ASSERT_EQ(0, varray_add_int16(a.get(), -32768));
  ASSERT_EQ(0, varray_add_uint16(a.get(), 65535));
  ASSERT_EQ(0, varray_add_int32(a.get(), INT32_MIN));
  ASSERT_EQ(0, varray_add_uint32(a.get(), UINT32_MAX));
  ASSERT_EQ(0, varray_add_int64(a.get(), INT64_MIN));
  ASSERT_EQ(0, varray_add_uint64(a.get(), UINT64_MAX));
  ASSERT_EQ(0, varray_add_float(a.get(), 1.25f));
  ASSERT_EQ(0, varray_add_double(a.get(), -2.5e300));
  ASSERT_EQ(0, varray_add_bool(a.get(), true));
  ASSERT_EQ(0, varray_add_ptr(a.get(), &marker));
  ASSERT_EQ(0, varray_add_str(a.get(), "hello"));
  ASSERT_EQ(0, varray_add_sized_str(a.get(), "ab\0cd", 5));
  ASSERT_EQ(14u, nb_variant_array_size(a.get()));

  EXPECT_EQ(-128, varray_int8(a.get(), 0));
  EXPECT_EQ(255, varray_uint8(a.get(), 1));
  EXPECT_EQ(-32768, varray_int16(a.get(), 2));
  EXPECT_EQ(65535, varray_uint16(a.get(), 3));
  EXPECT_EQ(INT32_MIN, varray_int32(a.get(), 4));
  EXPECT_EQ(UINT32_MAX, varray_uint32(a.get(), 5));
  EXPECT_EQ(INT64_MIN, varray_int64(a.get(), 6));
  EXPECT_EQ(UINT64_MAX, varray_uint64(a.get(), 7));
  EXPECT_EQ(1.25f, varray_float(a.get(), 8));
  EXPECT_EQ(-2.5e300, varray_double(a.get(), 9));
  EXPECT_TRUE(varray_bool(a.get(), 10));
  EXPECT_EQ(&marker, varray_ptr(a.get(), 11));
  EXPECT_STREQ("hello", varray_str(a.get(), 12));
  nb_variant* sized = nb_variant_array_index(a.get(), 13);
  EXPECT_EQ('c', nb_variant_type(sized));
  EXPECT_EQ(5u, nb_variant_length(sized));
  EXPECT_EQ(0, std::memcmp("ab\0cd", nb_variant_get_str(sized), 6));  // with the terminating NUL
  nb_variant_unref(sized);

  // Past the end and on non-arrays the readers give zero values.
  EXPECT_EQ(0, varray_int32(a.get(), 14));
  EXPECT_EQ(nullptr, varray_str(a.get(), UINT32_MAX));
  EXPECT_EQ(0u, varray_uint64(nullptr, 0));
  VarPtr scalar(nb_variant_int32_new(7));
  EXPECT_EQ(0, varray_int32(scalar.get(), 0));
  EXPECT_EQ(0u, nb_variant_array_size(scalar.get()));
}

TEST_F(VariantTest, StringsCopyAndCompare) {
  char source[] = "abc";
  VarPtr s(nb_variant_str_new(source));
  source[0] = 'x';  // the variant holds its own copy
  EXPECT_STREQ("abc", nb_variant_get_str(s.get()));
  EXPECT_EQ(0, nb_variant_str_cmp(s.get(), "abc"));
  EXPECT_LT(nb_variant_str_cmp(s.get(), "abd"), 0);
  EXPECT_GT(nb_variant_str_cmp(s.get(), "ab"), 0);
  EXPECT_NE(0, nb_variant_str_cmp(s.get(), ""));

  // Null and "" give a string without buffer, equal only to empty text.
  for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
    VarPtr e(nb_variant_str_new(empty));
    EXPECT_EQ('c', nb_variant_type(e.get()));
    EXPECT_EQ(nullptr, nb_variant_get_str(e.get()));
    EXPECT_EQ(0, nb_variant_str_cmp(e.get(), ""));
    EXPECT_EQ(0, nb_variant_str_cmp(e.get(), nullptr));
    EXPECT_NE(0, nb_variant_str_cmp(e.get(), "a"));
  }

  // A non-string never compares equal.
  VarPtr n(nb_variant_int32_new(0));
  EXPECT_NE(0, nb_variant_str_cmp(n.get(), ""));
  EXPECT_NE(0, nb_variant_str_cmp(nullptr, ""));

  // Owned text is taken over (freed by the variant: ASan checks it).
  char* owned = static_cast<char*>(HAL_Malloc(4));
  std::memcpy(owned, "xyz", 4);
  VarPtr o(vstr_new_owned(owned, 3));
  EXPECT_EQ(owned, nb_variant_get_str(o.get()));
  EXPECT_EQ(0, nb_variant_str_cmp(o.get(), "xyz"));

  // Buffers: null bytes give zeros.
  VarPtr z(vstr_buf_new(nullptr, 3));
  EXPECT_EQ('m', nb_variant_type(z.get()));
  EXPECT_EQ(0, std::memcmp("\0\0\0", nb_variant_get_ptr(z.get()), 3));

  // Setters may copy from the variant's own content.
  nb_variant_str_set(s.get(), nb_variant_get_str(s.get()) + 1);
  EXPECT_STREQ("bc", nb_variant_get_str(s.get()));
  vstr_buf_set(s.get(), nb_variant_get_str(s.get()), 2);
  EXPECT_EQ('m', nb_variant_type(s.get()));
  EXPECT_EQ(0, std::memcmp("bc", nb_variant_get_ptr(s.get()), 2));
}

TEST_F(VariantTest, SettersReplaceContentInPlace) {
  VarPtr v(nb_variant_str_new("text"));
  nb_variant_int64_set(v.get(), -5);
  EXPECT_EQ('x', nb_variant_type(v.get()));
  EXPECT_EQ(-5, nb_variant_get_int64(v.get()));
  nb_variant_bool_set(v.get(), true);
  EXPECT_EQ('b', nb_variant_type(v.get()));
  EXPECT_TRUE(nb_variant_get_bool(v.get()));
  nb_variant_autoptr_set(v.get(), HAL_Malloc(8), counting_free);
  EXPECT_EQ('a', nb_variant_type(v.get()));
  nb_variant_double_set(v.get(), 0.5);  // releases the owned pointer
  EXPECT_EQ(1, g_freed);
  EXPECT_EQ(0.5, nb_variant_get_double(v.get()));
  nb_variant_clear(v.get());
  EXPECT_EQ(0, nb_variant_type(v.get()));

  Shared obj;
  nb_variant_sharedptr_set(v.get(), &obj, shared_ref, shared_unref);
  EXPECT_EQ(2, obj.refs);
  nb_variant_sharedptr_set(v.get(), &obj, shared_ref, shared_unref);  // same object again
  EXPECT_EQ(2, obj.refs);
  nb_variant_ptr_set(v.get(), &obj);
  EXPECT_EQ(1, obj.refs);

  // A null variant: scalar setters ignore it, autoptr_set still frees.
  nb_variant_int32_set(nullptr, 1);
  nb_variant_autoptr_set(nullptr, HAL_Malloc(8), counting_free);
  EXPECT_EQ(2, g_freed);
}

TEST_F(VariantTest, OwnedPointerIsAlwaysReleasedOnce) {
  VarPtr a(nb_variant_array_new());
  VarPtr d(nb_variant_dict_new());
  VarPtr scalar(nb_variant_int32_new(1));

  EXPECT_EQ(-1, varray_add_autoptr(nullptr, HAL_Malloc(4), counting_free));
  EXPECT_EQ(-1, varray_add_autoptr(scalar.get(), HAL_Malloc(4), counting_free));
  EXPECT_EQ(-1, vdict_set_autoptr(d.get(), "", HAL_Malloc(4), counting_free));
  EXPECT_EQ(-1, vdict_set_autoptr(a.get(), "k", HAL_Malloc(4), counting_free));
  EXPECT_EQ(-1, vdict_set_bytes_owned(nullptr, "k", HAL_Malloc(4), 4));  // ASan checks this one
  EXPECT_EQ(4, g_freed);

  ASSERT_EQ(0, varray_add_autoptr(a.get(), HAL_Malloc(4), counting_free));
  ASSERT_EQ(0, vdict_set_autoptr(d.get(), "k", HAL_Malloc(4), counting_free));
  EXPECT_EQ(4, g_freed);
  ASSERT_EQ(0, vdict_set_autoptr(d.get(), "k", HAL_Malloc(4), counting_free));  // replaces
  EXPECT_EQ(5, g_freed);

  // A copy shares the owned pointer instead of duplicating it.
  nb_variant* copy = nb_variant_dup(a.get());
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(varray_ptr(a.get(), 0), varray_ptr(copy, 0));
  nb_variant_array_clear(a.get());
  EXPECT_EQ(5, g_freed);
  nb_variant_unref(copy);
  EXPECT_EQ(6, g_freed);
  nb_variant_dict_clear(d.get());
  EXPECT_EQ(7, g_freed);
}

TEST_F(VariantTest, SharedPointerReferencesBalance) {
  Shared obj;
  {
    VarPtr a(nb_variant_array_new());
    ASSERT_EQ(0, varray_add_sharedptr(a.get(), &obj, shared_ref, shared_unref));
    EXPECT_EQ(2, obj.refs);
    VarPtr copy(nb_variant_dup(a.get()));  // re-acquired for the copy
    EXPECT_EQ(3, obj.refs);
    EXPECT_EQ(&obj, varray_ptr(copy.get(), 0));
    EXPECT_EQ(-1, varray_add_sharedptr(nullptr, &obj, shared_ref, shared_unref));
    EXPECT_EQ(3, obj.refs);
  }
  EXPECT_EQ(1, obj.refs);
}

TEST_F(VariantTest, ArrayEditsTakeAndDropReferences) {
  VarPtr a(nb_variant_array_new());
  VarPtr one(nb_variant_int32_new(1));
  VarPtr two(nb_variant_int32_new(2));
  VarPtr three(nb_variant_int32_new(3));

  ASSERT_EQ(0, nb_variant_array_append(a.get(), two.get()));
  ASSERT_EQ(0, nb_variant_array_prepend(a.get(), one.get()));
  ASSERT_EQ(0, nb_variant_array_insert(a.get(), 2, three.get()));  // index == size appends
  EXPECT_EQ(-1, nb_variant_array_insert(a.get(), 4, three.get()));
  EXPECT_EQ(-1, nb_variant_array_append(a.get(), a.get()));  // no self cycles
  EXPECT_EQ(-1, nb_variant_array_append(a.get(), nullptr));
  ASSERT_EQ(3u, nb_variant_array_size(a.get()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(i + 1, varray_int32(a.get(), i));

  // nb_variant_array_index hands out an extra reference.
  nb_variant* e = nb_variant_array_index(a.get(), 1);
  EXPECT_EQ(two.get(), e);
  nb_variant_unref(e);
  EXPECT_EQ(nullptr, nb_variant_array_index(a.get(), 3));

  ASSERT_EQ(0, nb_variant_array_set(a.get(), 0, three.get()));
  EXPECT_EQ(-1, nb_variant_array_set(a.get(), 3, three.get()));
  EXPECT_EQ(3, varray_int32(a.get(), 0));
  ASSERT_EQ(0, nb_variant_array_remove(a.get(), 1));
  EXPECT_EQ(-1, nb_variant_array_remove(a.get(), 2));
  ASSERT_EQ(2u, nb_variant_array_size(a.get()));
  EXPECT_EQ(3, varray_int32(a.get(), 1));

  // The elements outlive the array only through their own references.
  nb_variant* kept = nb_variant_array_index(a.get(), 0);
  nb_variant_array_clear(a.get());
  EXPECT_EQ(0u, nb_variant_array_size(a.get()));
  EXPECT_EQ(3, nb_variant_get_int32(kept));
  nb_variant_unref(kept);

  nb_variant* child = varray_add_array(a.get());
  ASSERT_NE(nullptr, child);
  EXPECT_EQ('[', nb_variant_type(child));
  EXPECT_EQ(0, varray_add_str(child, "nested"));
  nb_variant* dict = varray_add_dict(a.get());
  EXPECT_EQ('{', nb_variant_type(dict));
  EXPECT_EQ(nullptr, varray_add_dict(one.get()));
}

TEST_F(VariantTest, DictionaryStoresReplacesAndReadsDefaults) {
  VarPtr d(nb_variant_dict_new());
  ASSERT_EQ(0, vdict_set_str(d.get(), "log_path", "/tmp/log"));
  ASSERT_EQ(0, vdict_set_int32(d.get(), "log_level", 3));
  ASSERT_EQ(0, vdict_set_uint32(d.get(), "log-size-max", 1u << 20));
  ASSERT_EQ(0, vdict_set_bool(d.get(), "on", true));
  ASSERT_EQ(0, vdict_set_uint64(d.get(), "big", UINT64_MAX));
  ASSERT_EQ(0, vdict_set_bytes(d.get(), "raw", "\x01\x02", 2));
  ASSERT_EQ(0, vdict_set_float(d.get(), "f", 0.5f));
  EXPECT_EQ(7u, nb_variant_dict_size(d.get()));

  EXPECT_STREQ("/tmp/log", vdict_str_default(d.get(), "log_path", "dflt"));
  EXPECT_EQ(3, vdict_int32_default(d.get(), "log_level", -1));
  EXPECT_EQ(1u << 20, vdict_uint32_default(d.get(), "log-size-max", 0));
  EXPECT_EQ(UINT64_MAX, vdict_uint64_default(d.get(), "big", 0));
  EXPECT_EQ(0.5f, vdict_float_default(d.get(), "f", 0));
  EXPECT_TRUE(vdict_bool_default(d.get(), "on", false));
  EXPECT_EQ(0, std::memcmp("\x01\x02", vdict_bytes(d.get(), "raw"), 2));
  EXPECT_EQ(nullptr, vdict_bytes(d.get(), "log_path"));  // not a buffer

  // Missing dictionary, key or entry: the default.
  EXPECT_EQ(-1, vdict_int32_default(d.get(), "missing", -1));
  EXPECT_EQ(-1, vdict_int32_default(d.get(), nullptr, -1));
  EXPECT_EQ(-1, vdict_int32_default(nullptr, "log_level", -1));
  VarPtr arr(nb_variant_array_new());
  EXPECT_EQ(-1, vdict_int32_default(arr.get(), "log_level", -1));
  EXPECT_STREQ("dflt", vdict_str_default(d.get(), "nope", "dflt"));

  // Replacing releases the old value; the variant it held dies with it.
  VarPtr old(nb_variant_str_new("old"));
  ASSERT_EQ(0, nb_variant_dict_put(d.get(), "k", old.get()));
  nb_variant* got = nb_variant_dict_get(d.get(), "k");
  EXPECT_EQ(old.get(), got);
  nb_variant_unref(got);
  ASSERT_EQ(0, vdict_set_int8(d.get(), "k", -3));
  EXPECT_EQ(-3, vdict_int8_default(d.get(), "k", 0));
  EXPECT_EQ(8u, nb_variant_dict_size(d.get()));
  ASSERT_EQ(0, vdict_set_autoptr(d.get(), "k", HAL_Malloc(1), counting_free));
  ASSERT_EQ(0, vdict_set_str(d.get(), "k", "new"));
  EXPECT_EQ(1, g_freed);

  // Keys are copied and compared by content.
  std::string key = "dyn";
  ASSERT_EQ(0, vdict_set_int16(d.get(), key.c_str(), 9));
  key[0] = 'x';
  EXPECT_TRUE(nb_variant_dict_contains(d.get(), "dyn"));
  EXPECT_FALSE(nb_variant_dict_contains(d.get(), key.c_str()));

  EXPECT_EQ(-1, vdict_set_int32(d.get(), "", 1));
  EXPECT_EQ(-1, vdict_set_int32(d.get(), nullptr, 1));
  EXPECT_EQ(-1, vdict_set_int32(arr.get(), "a", 1));
  EXPECT_EQ(-1, nb_variant_dict_put(d.get(), "self", d.get()));

  ASSERT_EQ(0, nb_variant_dict_erase(d.get(), "dyn"));
  EXPECT_EQ(-1, nb_variant_dict_erase(d.get(), "dyn"));
  EXPECT_EQ(nullptr, nb_variant_dict_get(d.get(), "dyn"));

  int seen = 0;
  nb_variant_dict_foreach(
      d.get(),
      [](const char* k, nb_variant* v, void* user) {
        ASSERT_NE(nullptr, k);
        ASSERT_NE(nullptr, v);
        ++*static_cast<int*>(user);
      },
      &seen);
  EXPECT_EQ(static_cast<int>(nb_variant_dict_size(d.get())), seen);
  nb_variant_dict_clear(d.get());
  EXPECT_EQ(0u, nb_variant_dict_size(d.get()));
}

TEST_F(VariantTest, ChildDictionaryIsCreatedOnceAndRefusedForOtherTypes) {
  VarPtr d(nb_variant_dict_new());
  nb_variant* child = vdict_child(d.get(), "opts");
  ASSERT_NE(nullptr, child);
  EXPECT_EQ('{', nb_variant_type(child));
  EXPECT_EQ(child, vdict_child(d.get(), "opts"));
  ASSERT_EQ(0, vdict_set_int32(child, "n", 4));
  EXPECT_EQ(4, vdict_int32_default(vdict_child(d.get(), "opts"), "n", 0));

  ASSERT_EQ(0, vdict_set_int32(d.get(), "scalar", 1));
  EXPECT_EQ(nullptr, vdict_child(d.get(), "scalar"));
  EXPECT_EQ(nullptr, vdict_child(d.get(), ""));
  EXPECT_EQ(nullptr, vdict_child(nullptr, "opts"));
  EXPECT_EQ(2u, nb_variant_dict_size(d.get()));
}

TEST_F(VariantTest, PackStoresEachLetterAndUnpackReadsItBack) {
  int marker = 0;
  VarPtr a(nb_variant_pack("oynqiubxtdf*c?", -1, 300, -2, 70000, -3, 4u, 7, static_cast<int64_t>(INT64_MIN),
                           static_cast<uint64_t>(UINT64_MAX), 2.5, 1.5, &marker, "str"));
  ASSERT_NE(nullptr, a.get());
  ASSERT_EQ(13u, nb_variant_array_size(a.get()));  // '?' is skipped
  const char tags[] = "oynqiubxtdf*c";
  for (uint32_t i = 0; i < 13; ++i) {
    nb_variant* e = nb_variant_array_index(a.get(), i);
    EXPECT_EQ(tags[i], nb_variant_type(e)) << i;
    nb_variant_unref(e);
  }
  EXPECT_EQ(-1, varray_int8(a.get(), 0));
  EXPECT_EQ(44, varray_uint8(a.get(), 1));     // 300 truncated to 8 bits
  EXPECT_EQ(4464, varray_uint16(a.get(), 3));  // 70000 truncated to 16 bits
  EXPECT_EQ(1, varray_uint8(a.get(), 6));      // bool stored as 1

  int8_t o;
  uint8_t y;
  int16_t n;
  uint16_t q;
  int32_t i;
  uint32_t u;
  bool b;
  int64_t x;
  uint64_t t;
  double d;
  float f;
  void* ptr;
  const char* c;
  EXPECT_EQ(13, nb_variant_unpack(a.get(), "oynqiubxtdf*c", &o, &y, &n, &q, &i, &u, &b, &x, &t, &d, &f, &ptr, &c));
  EXPECT_EQ(-1, o);
  EXPECT_EQ(44, y);
  EXPECT_EQ(-2, n);
  EXPECT_EQ(4464, q);
  EXPECT_EQ(-3, i);
  EXPECT_EQ(4u, u);
  EXPECT_TRUE(b);
  EXPECT_EQ(INT64_MIN, x);
  EXPECT_EQ(UINT64_MAX, t);
  EXPECT_EQ(2.5, d);
  EXPECT_EQ(1.5f, f);
  EXPECT_EQ(&marker, ptr);
  EXPECT_STREQ("str", c);

  // Other letters skip an element without consuming an argument; a null
  // location is skipped.
  int32_t only = 0;
  EXPECT_EQ(5, nb_variant_unpack(a.get(), "----i", &only));
  EXPECT_EQ(-3, only);
  EXPECT_EQ(2, nb_variant_unpack(a.get(), "oy", nullptr, &y));
}

TEST_F(VariantTest, PackFloatAndBool) {
  VarPtr a(nb_variant_pack("fb", 1.5, 7));
  ASSERT_EQ(2u, nb_variant_array_size(a.get()));
  EXPECT_EQ(1.5f, varray_float(a.get(), 0));
  EXPECT_EQ(1, varray_uint8(a.get(), 1));
  EXPECT_EQ(nullptr, nb_variant_pack(""));
  EXPECT_EQ(nullptr, nb_variant_pack(nullptr));
}

TEST_F(VariantTest, UnpackRefusesShortArraysWithoutWriting) {
  VarPtr a(nb_variant_pack("i", 5));
  int32_t first = -1, second = -1;
  EXPECT_EQ(0, nb_variant_unpack(a.get(), "ii", &first, &second));
  EXPECT_EQ(-1, first);
  EXPECT_EQ(-1, second);
  EXPECT_EQ(0, nb_variant_unpack(nullptr, "i", &first));
  VarPtr d(nb_variant_dict_new());
  EXPECT_EQ(0, nb_variant_unpack(d.get(), "i", &first));
  EXPECT_EQ(1, nb_variant_unpack(a.get(), "i", &first));
  EXPECT_EQ(5, first);
}

TEST_F(VariantTest, AppendValsTakesOwnedAndSharedPointers) {
  Shared obj;
  VarPtr a(nb_variant_array_new());
  void* block = HAL_Malloc(16);
  ASSERT_EQ(0, nb_variant_array_append_vals(a.get(), "iasc", 1, block, counting_free, &obj, shared_ref, shared_unref,
                                            "tail"));
  ASSERT_EQ(4u, nb_variant_array_size(a.get()));
  EXPECT_EQ(block, varray_ptr(a.get(), 1));
  EXPECT_EQ(&obj, varray_ptr(a.get(), 2));
  EXPECT_STREQ("tail", varray_str(a.get(), 3));  // arguments stayed aligned
  EXPECT_EQ(2, obj.refs);

  // Not an array: owned pointers are still released, shared ones balanced.
  EXPECT_EQ(-1,
            nb_variant_array_append_vals(nullptr, "as", HAL_Malloc(4), counting_free, &obj, shared_ref, shared_unref));
  EXPECT_EQ(1, g_freed);
  EXPECT_EQ(2, obj.refs);

  // pack takes them too, keeping the following arguments in step.
  {
    VarPtr p(nb_variant_pack("ai", HAL_Malloc(4), counting_free, 42));
    EXPECT_EQ(42, varray_int32(p.get(), 1));
  }
  EXPECT_EQ(2, g_freed);
  nb_variant_array_clear(a.get());
  EXPECT_EQ(3, g_freed);
  EXPECT_EQ(1, obj.refs);
}

TEST_F(VariantTest, ConcatCopiesDeeply) {
  VarPtr src(nb_variant_dict_new());
  ASSERT_EQ(0, vdict_set_str(src.get(), "name", "cam"));
  ASSERT_EQ(0, vdict_set_bytes(src.get(), "raw", "\xAB\xCD", 2));
  nb_variant* list = nb_variant_array_new();
  ASSERT_EQ(0, varray_add_int32(list, 10));
  ASSERT_EQ(0, nb_variant_dict_put(src.get(), "list", list));
  nb_variant_unref(list);

  VarPtr copy(nb_variant_dup(src.get()));
  ASSERT_NE(nullptr, copy.get());
  ASSERT_NE(src.get(), copy.get());
  // Strings, buffers and nested containers are new objects with equal content.
  EXPECT_STREQ("cam", vdict_str_default(copy.get(), "name", nullptr));
  EXPECT_NE(vdict_str_default(src.get(), "name", nullptr), vdict_str_default(copy.get(), "name", nullptr));
  EXPECT_NE(vdict_bytes(src.get(), "raw"), vdict_bytes(copy.get(), "raw"));
  nb_variant* copied_list = nb_variant_dict_get(copy.get(), "list");
  EXPECT_NE(list, copied_list);
  EXPECT_EQ(10, varray_int32(copied_list, 0));
  ASSERT_EQ(0, varray_add_int32(copied_list, 11));
  nb_variant_unref(copied_list);
  nb_variant* original_list = nb_variant_dict_get(src.get(), "list");
  EXPECT_EQ(1u, nb_variant_array_size(original_list));
  nb_variant_unref(original_list);

  // Into an existing dictionary: equal keys are replaced, others kept.
  VarPtr dst(nb_variant_dict_new());
  ASSERT_EQ(0, vdict_set_int32(dst.get(), "name", 1));
  ASSERT_EQ(0, vdict_set_int32(dst.get(), "keep", 2));
  EXPECT_EQ(dst.get(), nb_variant_concat(dst.get(), src.get()));
  EXPECT_EQ(4u, nb_variant_dict_size(dst.get()));
  EXPECT_STREQ("cam", vdict_str_default(dst.get(), "name", nullptr));
  EXPECT_EQ(2, vdict_int32_default(dst.get(), "keep", 0));

  // Arrays append, also into themselves.
  VarPtr arr(nb_variant_pack("ic", 1, "s"));
  EXPECT_EQ(arr.get(), nb_variant_concat(arr.get(), arr.get()));
  ASSERT_EQ(4u, nb_variant_array_size(arr.get()));
  EXPECT_EQ(1, varray_int32(arr.get(), 2));
  EXPECT_STREQ("s", varray_str(arr.get(), 3));

  // A scalar replaces dst's content; a non-container dst becomes the container.
  VarPtr scalar(nb_variant_int32_new(5));
  EXPECT_EQ(scalar.get(), nb_variant_concat(scalar.get(), src.get()));
  EXPECT_EQ('{', nb_variant_type(scalar.get()));
  VarPtr num(nb_variant_uint16_new(9));
  EXPECT_EQ(scalar.get(), nb_variant_concat(scalar.get(), num.get()));
  EXPECT_EQ('q', nb_variant_type(scalar.get()));
  EXPECT_EQ(9, nb_variant_get_uint16(scalar.get()));

  // src may be held only by dst: replacing or clearing dst's content must not
  // free it while it is being copied.
  VarPtr holder(nb_variant_dict_new());
  nb_variant* inner = vdict_child(holder.get(), "a");
  ASSERT_EQ(0, vdict_set_int32(inner, "a", 1));
  EXPECT_EQ(holder.get(), nb_variant_concat(holder.get(), inner));
  EXPECT_EQ(1, vdict_int32_default(holder.get(), "a", 0));
  VarPtr outer(nb_variant_array_new());
  inner = varray_add_dict(outer.get());
  ASSERT_EQ(0, vdict_set_str(inner, "k", "v"));
  EXPECT_EQ(outer.get(), nb_variant_concat(outer.get(), inner));
  EXPECT_STREQ("v", vdict_str_default(outer.get(), "k", nullptr));

  // An owned pointer is not copied.
  VarPtr owned(nb_variant_autoptr_new(HAL_Malloc(4), counting_free));
  nb_variant* same = nb_variant_dup(owned.get());
  EXPECT_EQ(owned.get(), same);
  nb_variant_unref(same);
  EXPECT_EQ(nullptr, nb_variant_concat(scalar.get(), owned.get()));
  EXPECT_EQ('q', nb_variant_type(scalar.get()));
  EXPECT_EQ(nullptr, nb_variant_dup(nullptr));
  EXPECT_EQ(0, g_freed);
}

TEST_F(VariantTest, NullAndWrongKindAreHarmless) {
  VarPtr scalar(nb_variant_int32_new(1));
  for (nb_variant* v : {static_cast<nb_variant*>(nullptr), scalar.get()}) {
    EXPECT_EQ(-1, varray_add_int32(v, 1));
    EXPECT_EQ(-1, varray_add_str(v, "s"));
    EXPECT_EQ(nullptr, varray_add_array(v));
    EXPECT_EQ(-1, nb_variant_array_append(v, scalar.get()));
    EXPECT_EQ(-1, nb_variant_array_set(v, 0, scalar.get()));
    EXPECT_EQ(-1, nb_variant_array_remove(v, 0));
    EXPECT_EQ(nullptr, nb_variant_array_index(v, 0));
    nb_variant_array_clear(v);
    EXPECT_EQ(-1, vdict_set_str(v, "k", "s"));
    EXPECT_EQ(nullptr, vdict_child(v, "k"));
    EXPECT_EQ(nullptr, nb_variant_dict_get(v, "k"));
    EXPECT_FALSE(nb_variant_dict_contains(v, "k"));
    EXPECT_EQ(-1, nb_variant_dict_erase(v, "k"));
    EXPECT_EQ(0u, nb_variant_dict_size(v));
    nb_variant_dict_clear(v);
    nb_variant_dict_foreach(
        v, [](const char*, nb_variant*, void*) { FAIL(); }, nullptr);
  }
  EXPECT_EQ(1, nb_variant_get_int32(scalar.get()));
  EXPECT_EQ(0, nb_variant_type(nullptr));
  EXPECT_EQ(nullptr, nb_variant_ref(nullptr));
  nb_variant_unref(nullptr);
  nb_variant_clear(nullptr);
}

TEST_F(VariantTest, FailedAllocationsLoseOnlyTheElement) {
  // Fails the n-th container allocation for every n until a run completes
  // untouched. Every path must stay crash-free, release owned pointers exactly
  // once and leak nothing (checked by the sanitizer build).
  const std::string long_key(40, 'k');  // beyond the small-string buffer
  for (long n = 0;; ++n) {
    g_freed = 0;
    g_new_budget = n;
    nb_variant* arr = nb_variant_array_new();
    varray_add_autoptr(arr, HAL_Malloc(4), counting_free);
    varray_add_str(arr, "s");
    nb_variant* dict = varray_add_dict(arr);
    vdict_set_autoptr(dict, long_key.c_str(), HAL_Malloc(4), counting_free);
    vdict_set_int32(dict, long_key.c_str(), 5);  // replaces the owned pointer
    int32_t read_back = vdict_int32_default(dict, long_key.c_str(), -1);
    nb_variant* bag = nb_variant_pack("cia", "x", 1, HAL_Malloc(4), counting_free);
    nb_variant* copy = nb_variant_dup(arr);
    nb_variant* merged = nb_variant_dict_new();
    nb_variant_concat(merged, dict);
    char* text = nb_variant_dump(arr);
    nb_variant* parsed = nb_variant_from_dump(text);
    nb_variant_array_clear(copy);
    const bool untouched = g_new_budget.load() > 0;
    g_new_budget = -1;

    // Whatever failed, what was stored reads back correctly.
    if (read_back != -1) {
      EXPECT_EQ(5, read_back) << n;
    }
    if (bag) {
      EXPECT_EQ(1, varray_int32(bag, 1)) << n;  // a bag is complete or absent
    }
    if (nb_variant_array_size(parsed) == 2) {  // the owned pointer does not parse back
      EXPECT_STREQ("s", varray_str(parsed, 0)) << n;
    }
    HAL_Free(text);
    for (nb_variant* v : {arr, bag, copy, merged, parsed}) nb_variant_unref(v);
    EXPECT_EQ(3, g_freed) << "owned pointers released once, failing allocation " << n;
    if (untouched) {
      EXPECT_NE(nullptr, parsed);
      break;
    }
    ASSERT_LT(n, 1000);
  }
}

TEST_F(VariantTest, FailedHeapAllocationsStillPassOwnership) {
  // The same walk with the i-th HAL allocation failing (records, copied
  // strings, dump text), for every i until a run needs no failure. An owned
  // pointer handed to a call that fails is released by that call, so each one
  // is freed exactly once whatever failed; leaks show in the sanitizer build.
  const std::string long_key(40, 'k');
  for (int64_t i = 0;; ++i) {
    ASSERT_LT(i, 1000);
    g_freed = 0;
    void* owned[3] = {HAL_Malloc(4), HAL_Malloc(4), HAL_Malloc(4)};
    HAL_TestFailAllocAfter(i);
    nb_variant* arr = nb_variant_array_new();
    varray_add_autoptr(arr, owned[0], counting_free);
    varray_add_str(arr, long_key.c_str());
    nb_variant* dict = varray_add_dict(arr);
    vdict_set_autoptr(dict, long_key.c_str(), owned[1], counting_free);
    const bool replaced = vdict_set_int32(dict, long_key.c_str(), 5) == 0;
    const int32_t read_back = vdict_int32_default(dict, long_key.c_str(), -1);
    nb_variant* bag = nb_variant_pack("cia", "x", 1, owned[2], counting_free);
    nb_variant* copy = nb_variant_dup(arr);
    nb_variant* merged = nb_variant_dict_new();
    nb_variant_concat(merged, dict);
    char* text = nb_variant_dump(dict);
    nb_variant* parsed = nb_variant_from_dump(text);
    HAL_TestFailAllocAfter(-1);

    if (replaced) {
      EXPECT_EQ(5, read_back) << i;
    }
    if (bag) {
      EXPECT_STREQ("x", varray_str(bag, 0)) << i;  // a bag is complete or absent
      EXPECT_EQ(1, varray_int32(bag, 1)) << i;
    }
    if (nb_variant_dict_size(parsed) == 1) {  // an element that fails to parse is left out
      EXPECT_EQ(replaced ? 5 : -1, vdict_int32_default(parsed, long_key.c_str(), -1)) << i;
    }
    const bool complete = nb_variant_array_size(arr) == 3 && replaced && bag &&
                          nb_variant_array_size(copy) == 3 && nb_variant_dict_size(merged) == 1 &&
                          nb_variant_dict_size(parsed) == 1;
    HAL_Free(text);
    for (nb_variant* v : {arr, bag, copy, merged, parsed}) nb_variant_unref(v);
    EXPECT_EQ(3, g_freed) << "owned pointers released once, failing allocation " << i;
    if (complete) break;
  }
}

TEST_F(VariantTest, LastReferenceMayDropOnAnotherThread) {
  // A task's argument bag is built on the caller's thread and released on
  // the loop thread; both sides drop references concurrently here.
  for (int round = 0; round < 50; ++round) {
    nb_variant* bag = nb_variant_pack("ci", "argument", round);
    ASSERT_EQ(0, varray_add_autoptr(bag, HAL_Malloc(32), counting_free));
    std::atomic<bool> go{false};
    nb_variant_ref(bag);
    std::thread other([&] {
      while (!go.load()) std::this_thread::yield();
      nb_variant_unref(bag);
    });
    go = true;
    nb_variant_unref(bag);
    other.join();
  }
  EXPECT_EQ(50, g_freed);
}

}  // namespace
