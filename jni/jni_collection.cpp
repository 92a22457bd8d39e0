/*
 * Boxed numbers, lists and maps for the Java binding.
 */
#include "jni/jni_collection.h"

#include "jni/jni_helper.h"
#include "jni/jni_string.h"

namespace iot::jni {

namespace {

/* One cached class with a constructor and a value getter. */
struct BoxCache {
  // A non-null cls marks the cache as ready, and every box helper checks it.
  jclass cls = nullptr;
  jmethodID constructor = nullptr;
  jmethodID value = nullptr;
};

// Filled by IntegerJni::Init and LongJni::Init, and reset to empty by their UnInit.
BoxCache g_integer, g_long;

// String and byte[] are kept only for instance checks. The method ids come from the Map, Set,
// Iterator and Map.Entry interfaces, so they work on any implementation passed in.
struct MapCache {
  jclass hash_map = nullptr;
  jclass string = nullptr;
  jclass bytes = nullptr; /* byte[] */
  jmethodID constructor = nullptr, put = nullptr, get = nullptr, size = nullptr, entry_set = nullptr;
  jmethodID iterator = nullptr, has_next = nullptr, next = nullptr, get_key = nullptr, get_value = nullptr;
} g_map;

// add is looked up on ArrayList, while get and size come from List.
struct ListCache {
  jclass array_list = nullptr;
  jmethodID constructor = nullptr;
  jmethodID add = nullptr;
  jmethodID get = nullptr;
  jmethodID size = nullptr;
} g_list;

bool InitBox(JNIEnv* env, BoxCache* cache, const char* name, const char* constructor, const char* getter,
             const char* getter_signature) {
  // A second Init is a no-op once the class is cached.
  if (cache->cls) return true;
  if (!env) return false;
  jclass cls = MakeGlobalClass(env, env->FindClass(name));
  // Each lookup runs only when the previous one succeeded, so a single null value check covers all
  // three.
  jmethodID ctor = cls ? env->GetMethodID(cls, "<init>", constructor) : nullptr;
  jmethodID value = ctor ? env->GetMethodID(cls, getter, getter_signature) : nullptr;
  if (!value) {
    // On failure the pending lookup exception is cleared, the global class released and the cache
    // left empty.
    env->ExceptionClear();
    if (cls) env->DeleteGlobalRef(cls);
    return false;
  }
  *cache = BoxCache{cls, ctor, value};
  return true;
}

void UnInitBox(JNIEnv* env, BoxCache* cache) {
  // Without an env the global reference is not deleted, but the cache is reset anyway.
  if (env && cache->cls) env->DeleteGlobalRef(cache->cls);
  *cache = BoxCache{};
}

/* Clears a pending exception; true when there was one. */
bool Failed(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// NewObjectA takes the single jvalue as a one-element argument array. For example,
// NewIntegerObj(5) sets v.i = 5 and runs Integer(int). The result is null when the cache is empty
// or the constructor threw.
jobject NewBox(const BoxCache& cache, jvalue value) {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env || !cache.cls) return nullptr;
  jobject object = env->NewObjectA(cache.cls, cache.constructor, &value);
  return Failed(env) ? nullptr : object;
}

// Gives T{} (0) for a null box, an object of another class, an empty cache or a thrown exception,
// so 0 cannot be told apart from a real zero.
template <class T, class Call>
T BoxValue(const BoxCache& cache, jobject box, Call call) {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env || !cache.cls || !box || !env->IsInstanceOf(box, cache.cls)) return T{};
  T value = static_cast<T>(call(env, box, cache.value));
  return Failed(env) ? T{} : value;
}

/* Applies fn to every non-null element of list. */
template <class Fn>
void ForEachElement(jobject list, Fn fn) {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  // Size is read once up front. A Size of 0, for example when the list cache is missing, makes the
  // loop do nothing.
  int size = ArrayListJni::Size(list);
  for (int i = 0; i < size && env; ++i) {
    // Each element's local reference is released before the next, so a long list does not build up
    // local references.
    ScopedLocalRef<jobject> element(env, ArrayListJni::Get(list, i));
    if (element.get()) fn(env, element.get());
  }
}

/* Calls an object-returning method of the map cache on object; null on failure. */
template <class... Args>
jobject CallObject(jobject object, jmethodID method, Args... args) {
  // The extra arguments are passed through JNI varargs. The result is null when the object or
  // method id is missing or the call threw.
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env || !object || !method) return nullptr;
  jobject result = env->CallObjectMethod(object, method, args...);
  return Failed(env) ? nullptr : result;
}

/* Applies fn(env, key, value) to every entry of map. */
template <class Fn>
void ForEachEntry(jobject map, Fn fn) {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env || !map) return;
  ScopedLocalRef<jobject> entries(env, HashMapJni::entrySet(map));
  ScopedLocalRef<jobject> it(env, HashMapJni::iterator(entries.get()));
  // A null entry set or iterator ends the walk at once.
  while (it.get() && HashMapJni::hasNext(it.get())) {
    ScopedLocalRef<jobject> entry(env, HashMapJni::next(it.get()));
    ScopedLocalRef<jobject> key(env, HashMapJni::getKey(entry.get()));
    ScopedLocalRef<jobject> value(env, HashMapJni::getValue(entry.get()));
    // Entries with a null key or null value are skipped.
    if (key.get() && value.get()) fn(env, key.get(), value.get());
  }
}

// False when the class was never cached, so every conversion skips all entries if init failed.
bool IsA(JNIEnv* env, jobject object, jclass cls) { return cls && env->IsInstanceOf(object, cls); }

std::string TextOf(JNIEnv* env, jobject string) { return StringJni::Jstring2Cstring(env, static_cast<jstring>(string)); }

/* A new HashMap filled by fill(env, map); null without a cache. */
template <class Fill>
jobject NewMap(Fill fill) {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  // Returns null without calling fill when the HashMap cache is missing.
  jobject map = HashMapJni::NewHashMap();
  if (env && map) fill(env, map);
  return map;
}

/* Puts key and value (new local references, deleted here) into map. */
void PutOwned(JNIEnv* env, jobject map, jobject key, jobject value) {
  // Put returns the previous value as a local reference, which is released here. When either
  // reference is null nothing is put, but the other is still deleted.
  if (key && value) {
    ScopedLocalRef<jobject> old(env, HashMapJni::Put(map, key, value));
  }
  if (key) env->DeleteLocalRef(key);
  if (value) env->DeleteLocalRef(value);
}

// Elements are added in the range's iteration order. Filling stops as soon as env or the list is
// missing, and Add's result is ignored.
template <class Range>
jobject NewStringList(const Range& texts) {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  jobject list = ArrayListJni::NewArrayList();
  for (const auto& text : texts) {
    if (!env || !list) break;
    ScopedLocalRef<jstring> s(env, StringJni::Cstring2Jstring(env, text));
    ArrayListJni::Add(list, s.get());
  }
  return list;
}

}  // namespace

bool IntegerJni::Init(JNIEnv* env) { return InitBox(env, &g_integer, "java/lang/Integer", "(I)V", "intValue", "()I"); }
void IntegerJni::UnInit(JNIEnv* env) { UnInitBox(env, &g_integer); }

jobject IntegerJni::NewIntegerObj(int32_t value) {
  jvalue v;
  v.i = value;
  return NewBox(g_integer, v);
}

int32_t IntegerJni::IntValue(jobject integer) {
  return BoxValue<int32_t>(g_integer, integer,
                           [](JNIEnv* env, jobject o, jmethodID m) { return env->CallIntMethod(o, m); });
}

bool LongJni::Init(JNIEnv* env) { return InitBox(env, &g_long, "java/lang/Long", "(J)V", "longValue", "()J"); }
void LongJni::UnInit(JNIEnv* env) { UnInitBox(env, &g_long); }

// The int32_t argument is sign-extended, so -1 becomes the Long -1.
jobject LongJni::NewLongObj(int32_t value) {
  jvalue v;
  v.j = value;
  return NewBox(g_long, v);
}

jobject LongJni::NewUInt64Obj(uint64_t value) {
  jvalue v;
  // Values above INT64_MAX become negative Longs: 2^64-1 is stored as -1, and UInt64Value turns it
  // back into 2^64-1.
  v.j = static_cast<jlong>(value);
  return NewBox(g_long, v);
}

// Keeps only the low 32 bits, so 4294967301 (2^32 + 5) gives 5.
int32_t LongJni::LongValue(jobject number) { return static_cast<int32_t>(Int64Value(number)); }

int64_t LongJni::Int64Value(jobject number) {
  return BoxValue<int64_t>(g_long, number,
                           [](JNIEnv* env, jobject o, jmethodID m) { return env->CallLongMethod(o, m); });
}

uint64_t LongJni::UInt64Value(jobject number) { return static_cast<uint64_t>(Int64Value(number)); }

bool ArrayListJni::Init(JNIEnv* env) {
  if (g_list.array_list) return true;
  if (!env) return false;
  // The List class is only a local reference; only ArrayList is kept globally.
  jclass cls = MakeGlobalClass(env, env->FindClass("java/util/ArrayList"));
  ScopedLocalRef<jclass> list(env, env->FindClass("java/util/List"));
  // Only array_list is set here; the method ids stay null until looked up.
  ListCache cache{cls};
  if (cls && list.get()) {
    cache.constructor = env->GetMethodID(cls, "<init>", "()V");
    cache.add = env->GetMethodID(cls, "add", "(Ljava/lang/Object;)Z");
    cache.get = env->GetMethodID(list.get(), "get", "(I)Ljava/lang/Object;");
    cache.size = env->GetMethodID(list.get(), "size", "()I");
  }
  // Any missing id fails the whole init, leaving g_list unchanged.
  if (!cache.constructor || !cache.add || !cache.get || !cache.size) {
    env->ExceptionClear();
    if (cls) env->DeleteGlobalRef(cls);
    return false;
  }
  g_list = cache;
  return true;
}

void ArrayListJni::UnInit(JNIEnv* env) {
  if (env && g_list.array_list) env->DeleteGlobalRef(g_list.array_list);
  g_list = ListCache{};
}

jobject ArrayListJni::NewArrayList() {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env || !g_list.array_list) return nullptr;
  jobject list = env->NewObject(g_list.array_list, g_list.constructor);
  return Failed(env) ? nullptr : list;
}

bool ArrayListJni::Add(jobject list, jobject item) {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  // Only ArrayList instances are accepted; other List implementations give false.
  if (!env || !list || !g_list.array_list || !env->IsInstanceOf(list, g_list.array_list)) return false;
  jboolean added = env->CallBooleanMethod(list, g_list.add, item);
  return !Failed(env) && added;
}

jobject ArrayListJni::Get(jobject list, int index) {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  // Checking against Size makes an out-of-range index return null instead of leaving a Java
  // IndexOutOfBoundsException pending.
  if (!env || !list || index < 0 || index >= Size(list)) return nullptr;
  jobject element = env->CallObjectMethod(list, g_list.get, static_cast<jint>(index));
  return Failed(env) ? nullptr : element;
}

int ArrayListJni::Size(jobject list) {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env || !list || !g_list.size) return 0;
  jint size = env->CallIntMethod(list, g_list.size);
  // A thrown exception or a negative size gives 0.
  return Failed(env) || size < 0 ? 0 : size;
}

std::vector<std::string> ArrayListJni::JStringListToCoreVector(jobject list) {
  std::vector<std::string> out;
  ForEachElement(list, [&](JNIEnv* env, jobject e) {
    // Elements that are not Strings are skipped, so the vector can be shorter than the list.
    ScopedLocalRef<jclass> string_class(env, env->FindClass("java/lang/String"));
    if (string_class.get() && env->IsInstanceOf(e, string_class.get())) {
      out.push_back(StringJni::Jstring2Cstring(env, static_cast<jstring>(e)));
    }
  });
  return out;
}

std::vector<int32_t> ArrayListJni::JIntListToCoreVector(jobject list) {
  std::vector<int32_t> out;
  // A non-null element that is not an Integer becomes 0, so [1, "x", 3] gives {1, 0, 3}, while
  // null elements are skipped.
  ForEachElement(list, [&](JNIEnv*, jobject e) { out.push_back(IntegerJni::IntValue(e)); });
  return out;
}

std::vector<uint64_t> ArrayListJni::JUInt64ListToCoreVector(jobject list) {
  std::vector<uint64_t> out;
  // As above with Long: non-Long elements become 0 and nulls are skipped.
  ForEachElement(list, [&](JNIEnv*, jobject e) { out.push_back(LongJni::UInt64Value(e)); });
  return out;
}

bool HashMapJni::Init(JNIEnv* env) {
  // A second Init is a no-op once the HashMap class is cached.
  if (g_map.hash_map) return true;
  if (!env) return false;
  MapCache c;
  c.hash_map = MakeGlobalClass(env, env->FindClass("java/util/HashMap"));
  c.string = MakeGlobalClass(env, env->FindClass("java/lang/String"));
  c.bytes = MakeGlobalClass(env, env->FindClass("[B"));
  ScopedLocalRef<jclass> map(env, env->FindClass("java/util/Map"));
  ScopedLocalRef<jclass> set(env, env->FindClass("java/util/Set"));
  ScopedLocalRef<jclass> iterator(env, env->FindClass("java/util/Iterator"));
  ScopedLocalRef<jclass> entry(env, env->FindClass("java/util/Map$Entry"));
  if (c.hash_map && c.string && c.bytes && map.get() && set.get() && iterator.get() && entry.get()) {
    c.constructor = env->GetMethodID(c.hash_map, "<init>", "()V");
    c.put = env->GetMethodID(map.get(), "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
    c.get = env->GetMethodID(map.get(), "get", "(Ljava/lang/Object;)Ljava/lang/Object;");
    c.size = env->GetMethodID(map.get(), "size", "()I");
    c.entry_set = env->GetMethodID(map.get(), "entrySet", "()Ljava/util/Set;");
    c.iterator = env->GetMethodID(set.get(), "iterator", "()Ljava/util/Iterator;");
    c.has_next = env->GetMethodID(iterator.get(), "hasNext", "()Z");
    c.next = env->GetMethodID(iterator.get(), "next", "()Ljava/lang/Object;");
    c.get_key = env->GetMethodID(entry.get(), "getKey", "()Ljava/lang/Object;");
    c.get_value = env->GetMethodID(entry.get(), "getValue", "()Ljava/lang/Object;");
  }
  // Cleared unconditionally, since any failed FindClass or GetMethodID above leaves an exception
  // pending.
  env->ExceptionClear();
  // g_map takes c before the check so that UnInit on failure deletes the global classes c holds,
  // leaving g_map empty.
  g_map = c;
  if (c.constructor && c.put && c.get && c.size && c.entry_set && c.iterator && c.has_next && c.next && c.get_key &&
      c.get_value) {
    return true;
  }
  UnInit(env);
  return false;
}

void HashMapJni::UnInit(JNIEnv* env) {
  for (jclass cls : {g_map.hash_map, g_map.string, g_map.bytes}) {
    if (env && cls) env->DeleteGlobalRef(cls);
  }
  g_map = MapCache{};
}

jobject HashMapJni::NewHashMap() {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env || !g_map.hash_map) return nullptr;
  jobject map = env->NewObject(g_map.hash_map, g_map.constructor);
  return Failed(env) ? nullptr : map;
}

// Put returns the key's previous value; Get returns null for an absent key or after an exception.
jobject HashMapJni::Put(jobject map, jobject key, jobject value) { return CallObject(map, g_map.put, key, value); }
jobject HashMapJni::Get(jobject map, jobject key) { return CallObject(map, g_map.get, key); }

int HashMapJni::Size(jobject map) {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env || !map || !g_map.size) return 0;
  jint size = env->CallIntMethod(map, g_map.size);
  return Failed(env) || size < 0 ? 0 : size;
}

// These forward through CallObject and give null when their cache id is missing.
jobject HashMapJni::entrySet(jobject map) { return CallObject(map, g_map.entry_set); }
jobject HashMapJni::iterator(jobject set) { return CallObject(set, g_map.iterator); }
jobject HashMapJni::next(jobject iterator) { return CallObject(iterator, g_map.next); }
jobject HashMapJni::getKey(jobject entry) { return CallObject(entry, g_map.get_key); }
jobject HashMapJni::getValue(jobject entry) { return CallObject(entry, g_map.get_value); }

bool HashMapJni::hasNext(jobject iterator) {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env || !iterator || !g_map.has_next) return false;
  jboolean more = env->CallBooleanMethod(iterator, g_map.has_next);
  // A thrown exception counts as no next element, which ends ForEachEntry's loop.
  return !Failed(env) && more;
}

namespace util {

std::map<std::string, std::string> ConvertJByteMapToCoreStringMap(jobject map) {
  std::map<std::string, std::string> out;
  ForEachEntry(map, [&](JNIEnv* env, jobject key, jobject value) {
    // Only String keys with byte[] values are kept; any other entry is skipped.
    if (IsA(env, key, g_map.string) && IsA(env, value, g_map.bytes)) {
      out[TextOf(env, key)] = StringJni::JbyteArray2Cstring(env, static_cast<jbyteArray>(value));
    }
  });
  return out;
}

jobject ConvertCoreStringMapToJByteMap(const std::map<std::string, std::string>& map) {
  return NewMap([&](JNIEnv* env, jobject m) {
    // Each key and value is created as a new local reference and handed to PutOwned, which deletes
    // both.
    for (const auto& [k, v] : map) PutOwned(env, m, StringJni::Cstring2Jstring(env, k), StringJni::Cstring2JbyteArray(env, v));
  });
}

std::map<std::string, std::string> ConvertJStringMapToCoreStringMap(jobject map) {
  std::map<std::string, std::string> out;
  ForEachEntry(map, [&](JNIEnv* env, jobject key, jobject value) {
    // Only String-to-String entries are kept.
    if (IsA(env, key, g_map.string) && IsA(env, value, g_map.string)) out[TextOf(env, key)] = TextOf(env, value);
  });
  return out;
}

jobject ConvertCoreStringMapToJStringMap(const std::map<std::string, std::string>& map) {
  return NewMap([&](JNIEnv* env, jobject m) {
    for (const auto& [k, v] : map) PutOwned(env, m, StringJni::Cstring2Jstring(env, k), StringJni::Cstring2Jstring(env, v));
  });
}

std::map<uint64_t, uint64_t> ConvertJLongMapToCoreUInt64Map(jobject map) {
  std::map<uint64_t, uint64_t> out;
  ForEachEntry(map, [&](JNIEnv* env, jobject key, jobject value) {
    // Both Longs are reinterpreted as unsigned, so -1 becomes 18446744073709551615.
    if (IsA(env, key, g_long.cls) && IsA(env, value, g_long.cls)) out[LongJni::UInt64Value(key)] = LongJni::UInt64Value(value);
  });
  return out;
}

std::map<std::string, int64_t> ConvertJStringLongMapToCoreStringInt64Map(jobject map) {
  std::map<std::string, int64_t> out;
  ForEachEntry(map, [&](JNIEnv* env, jobject key, jobject value) {
    // Only String keys with Long values are kept.
    if (IsA(env, key, g_map.string) && IsA(env, value, g_long.cls)) out[TextOf(env, key)] = LongJni::Int64Value(value);
  });
  return out;
}

jobject ConvertCoreStringInt64MapToJStringLongMap(const std::map<std::string, int64_t>& map) {
  return NewMap([&](JNIEnv* env, jobject m) {
    // The uint64 cast is undone by NewUInt64Obj's jlong cast, so -7 is stored as the Long -7.
    for (const auto& [k, v] : map) PutOwned(env, m, StringJni::Cstring2Jstring(env, k), LongJni::NewUInt64Obj(static_cast<uint64_t>(v)));
  });
}

std::map<std::string, uint64_t> ConvertJStringLongMapToCoreStringUInt64Map(jobject map) {
  std::map<std::string, uint64_t> out;
  // Each value is reinterpreted as unsigned, so -1 becomes 2^64-1.
  for (const auto& [k, v] : ConvertJStringLongMapToCoreStringInt64Map(map)) out[k] = static_cast<uint64_t>(v);
  return out;
}

jobject ConvertCoreStringUInt64MapToJStringLongMap(const std::map<std::string, uint64_t>& map) {
  return NewMap([&](JNIEnv* env, jobject m) {
    for (const auto& [k, v] : map) PutOwned(env, m, StringJni::Cstring2Jstring(env, k), LongJni::NewUInt64Obj(v));
  });
}

// A std::set iterates in sorted order, so the list comes out sorted; the vector overload below
// keeps its own order.
jobject ConvertCoreStringSetToJStringArraylist(const std::set<std::string>& set) { return NewStringList(set); }

jobject ConvertCoreStringVectorToJStringArraylist(const std::vector<std::string>& vector) {
  return NewStringList(vector);
}

}  // namespace util

}  // namespace iot::jni
