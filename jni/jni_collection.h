/*
 * Boxed numbers, lists and maps for the Java binding: java/lang/Integer,
 * java/lang/Long, java/util/ArrayList (read through java/util/List) and
 * java/util/HashMap (read through java/util/Map and its entry set), and the
 * conversions between Java maps and lists and ordered native containers.
 *
 * Each wrapper caches its class and method ids in Init (load thread) and
 * drops them in UnInit (unload). Every other call may run on any thread: it
 * takes the thread's environment itself (attaching an SDK thread on first
 * use) and returns new local references, or null / 0 when the cache is
 * empty, an argument is null or the VM refuses.
 */
#ifndef JNI_JNI_COLLECTION_H
#define JNI_JNI_COLLECTION_H

#include <jni.h>
#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace iot::jni {

class IntegerJni {
 public:
  static bool Init(JNIEnv* env);
  static void UnInit(JNIEnv* env);
  static jobject NewIntegerObj(int32_t value);
  static int32_t IntValue(jobject integer);
};

class LongJni {
 public:
  static bool Init(JNIEnv* env);
  static void UnInit(JNIEnv* env);
  /* A Long of the signed 32-bit value. */
  static jobject NewLongObj(int32_t value);
  /* A Long holding the 64 bits of value (values above 2^63-1 read negative in Java). */
  static jobject NewUInt64Obj(uint64_t value);
  /* The low 32 bits. */
  static int32_t LongValue(jobject number);
  static int64_t Int64Value(jobject number);
  static uint64_t UInt64Value(jobject number);
};

class ArrayListJni {
 public:
  static bool Init(JNIEnv* env);
  static void UnInit(JNIEnv* env);
  static jobject NewArrayList();
  /* Appends item (may be null); false when the list refused it or threw. */
  static bool Add(jobject list, jobject item);
  /* Element index of any java/util/List; null when missing or out of range. */
  static jobject Get(jobject list, int index);
  /* Size of any java/util/List; 0 for null. */
  static int Size(jobject list);
  /* Elements of a List of String / Integer / Long; null elements are skipped. */
  static std::vector<std::string> JStringListToCoreVector(jobject list);
  static std::vector<int32_t> JIntListToCoreVector(jobject list);
  static std::vector<uint64_t> JUInt64ListToCoreVector(jobject list);
};

class HashMapJni {
 public:
  static bool Init(JNIEnv* env);
  static void UnInit(JNIEnv* env);
  static jobject NewHashMap();
  /* map.put(key, value); the previous value (a local reference) or null. */
  static jobject Put(jobject map, jobject key, jobject value);
  static jobject Get(jobject map, jobject key);
  static int Size(jobject map);
  /* map.entrySet(), set.iterator(), iterator.hasNext() / next(), entry.getKey() / getValue(). */
  static jobject entrySet(jobject map);
  static jobject iterator(jobject set);
  static bool hasNext(jobject iterator);
  static jobject next(jobject iterator);
  static jobject getKey(jobject entry);
  static jobject getValue(jobject entry);
};

namespace util {

/* Java maps to ordered native maps and back. Entries whose key or value is
 * null or of another class are skipped. String values are UTF-8; byte[]
 * values are taken as raw bytes; Long values carry 64 bits (unsigned values
 * above 2^63-1 read negative in Java). Conversions to Java return a new
 * local HashMap / ArrayList, or null. Any thread. */
std::map<std::string, std::string> ConvertJByteMapToCoreStringMap(jobject map);
jobject ConvertCoreStringMapToJByteMap(const std::map<std::string, std::string>& map);
std::map<std::string, std::string> ConvertJStringMapToCoreStringMap(jobject map);
jobject ConvertCoreStringMapToJStringMap(const std::map<std::string, std::string>& map);
std::map<uint64_t, uint64_t> ConvertJLongMapToCoreUInt64Map(jobject map);
std::map<std::string, int64_t> ConvertJStringLongMapToCoreStringInt64Map(jobject map);
jobject ConvertCoreStringInt64MapToJStringLongMap(const std::map<std::string, int64_t>& map);
std::map<std::string, uint64_t> ConvertJStringLongMapToCoreStringUInt64Map(jobject map);
jobject ConvertCoreStringUInt64MapToJStringLongMap(const std::map<std::string, uint64_t>& map);
jobject ConvertCoreStringSetToJStringArraylist(const std::set<std::string>& set);
jobject ConvertCoreStringVectorToJStringArraylist(const std::vector<std::string>& vector);

}  // namespace util

}  // namespace iot::jni

#endif /* JNI_JNI_COLLECTION_H */
