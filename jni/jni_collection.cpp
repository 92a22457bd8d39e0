/*
 * Boxed numbers and lists for the Java binding.
 */
#include "jni/jni_collection.h"

#include "jni/jni_helper.h"
#include "jni/jni_string.h"

namespace iot::jni {

namespace {

/* One cached class with a constructor and a value getter. */
struct BoxCache {
  jclass cls = nullptr;
  jmethodID constructor = nullptr;
  jmethodID value = nullptr;
};

BoxCache g_integer, g_long;

struct ListCache {
  jclass array_list = nullptr;
  jmethodID constructor = nullptr;
  jmethodID add = nullptr;
  jmethodID get = nullptr;
  jmethodID size = nullptr;
} g_list;

bool InitBox(JNIEnv* env, BoxCache* cache, const char* name, const char* constructor, const char* getter,
             const char* getter_signature) {
  if (cache->cls) return true;
  if (!env) return false;
  jclass cls = MakeGlobalClass(env, env->FindClass(name));
  jmethodID ctor = cls ? env->GetMethodID(cls, "<init>", constructor) : nullptr;
  jmethodID value = ctor ? env->GetMethodID(cls, getter, getter_signature) : nullptr;
  if (!value) {
    env->ExceptionClear();
    if (cls) env->DeleteGlobalRef(cls);
    return false;
  }
  *cache = BoxCache{cls, ctor, value};
  return true;
}

void UnInitBox(JNIEnv* env, BoxCache* cache) {
  if (env && cache->cls) env->DeleteGlobalRef(cache->cls);
  *cache = BoxCache{};
}

/* Clears a pending exception; true when there was one. */
bool Failed(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

jobject NewBox(const BoxCache& cache, jvalue value) {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env || !cache.cls) return nullptr;
  jobject object = env->NewObjectA(cache.cls, cache.constructor, &value);
  return Failed(env) ? nullptr : object;
}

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
  int size = ArrayListJni::Size(list);
  for (int i = 0; i < size && env; ++i) {
    ScopedLocalRef<jobject> element(env, ArrayListJni::Get(list, i));
    if (element.get()) fn(env, element.get());
  }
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

jobject LongJni::NewLongObj(int32_t value) {
  jvalue v;
  v.j = value;
  return NewBox(g_long, v);
}

jobject LongJni::NewUInt64Obj(uint64_t value) {
  jvalue v;
  v.j = static_cast<jlong>(value);
  return NewBox(g_long, v);
}

int32_t LongJni::LongValue(jobject number) { return static_cast<int32_t>(Int64Value(number)); }

int64_t LongJni::Int64Value(jobject number) {
  return BoxValue<int64_t>(g_long, number,
                           [](JNIEnv* env, jobject o, jmethodID m) { return env->CallLongMethod(o, m); });
}

uint64_t LongJni::UInt64Value(jobject number) { return static_cast<uint64_t>(Int64Value(number)); }

bool ArrayListJni::Init(JNIEnv* env) {
  if (g_list.array_list) return true;
  if (!env) return false;
  jclass cls = MakeGlobalClass(env, env->FindClass("java/util/ArrayList"));
  ScopedLocalRef<jclass> list(env, env->FindClass("java/util/List"));
  ListCache cache{cls};
  if (cls && list.get()) {
    cache.constructor = env->GetMethodID(cls, "<init>", "()V");
    cache.add = env->GetMethodID(cls, "add", "(Ljava/lang/Object;)Z");
    cache.get = env->GetMethodID(list.get(), "get", "(I)Ljava/lang/Object;");
    cache.size = env->GetMethodID(list.get(), "size", "()I");
  }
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
  if (!env || !list || !g_list.array_list || !env->IsInstanceOf(list, g_list.array_list)) return false;
  jboolean added = env->CallBooleanMethod(list, g_list.add, item);
  return !Failed(env) && added;
}

jobject ArrayListJni::Get(jobject list, int index) {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env || !list || index < 0 || index >= Size(list)) return nullptr;
  jobject element = env->CallObjectMethod(list, g_list.get, static_cast<jint>(index));
  return Failed(env) ? nullptr : element;
}

int ArrayListJni::Size(jobject list) {
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env || !list || !g_list.size) return 0;
  jint size = env->CallIntMethod(list, g_list.size);
  return Failed(env) || size < 0 ? 0 : size;
}

std::vector<std::string> ArrayListJni::JStringListToCoreVector(jobject list) {
  std::vector<std::string> out;
  ForEachElement(list, [&](JNIEnv* env, jobject e) {
    ScopedLocalRef<jclass> string_class(env, env->FindClass("java/lang/String"));
    if (string_class.get() && env->IsInstanceOf(e, string_class.get())) {
      out.push_back(StringJni::Jstring2Cstring(env, static_cast<jstring>(e)));
    }
  });
  return out;
}

std::vector<int32_t> ArrayListJni::JIntListToCoreVector(jobject list) {
  std::vector<int32_t> out;
  ForEachElement(list, [&](JNIEnv*, jobject e) { out.push_back(IntegerJni::IntValue(e)); });
  return out;
}

std::vector<uint64_t> ArrayListJni::JUInt64ListToCoreVector(jobject list) {
  std::vector<uint64_t> out;
  ForEachElement(list, [&](JNIEnv*, jobject e) { out.push_back(LongJni::UInt64Value(e)); });
  return out;
}

}  // namespace iot::jni
