/*
 * Boxed numbers and lists for the Java binding: java/lang/Integer,
 * java/lang/Long and java/util/ArrayList (read through java/util/List).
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

}  // namespace iot::jni

#endif /* JNI_JNI_COLLECTION_H */
