/*
 * Text and bytes between Java and native code.
 */
#include "jni/jni_string.h"

#include <string.h>

#include "jni/jni_helper.h"

namespace iot::jni {

namespace {

// Set by StringJni::Init and cleared by UnInit. A non-null class means all four were found, since
// Init stores it for good only after every lookup succeeded.
jclass g_string_class = nullptr;
jmethodID g_string_from_bytes = nullptr; /* String(byte[], String charsetName) */
jmethodID g_string_get_bytes = nullptr;  /* byte[] getBytes(String charsetName) */
jstring g_charset_name = nullptr;        /* "utf-8", global */

/* True when every byte is 1..127: the text is then also valid modified UTF-8. */
bool IsPlainAscii(const char* text, size_t length) {
  // A zero byte is rejected because NewStringUTF stops at the first NUL, and modified UTF-8 writes
  // U+0000 as two bytes.
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == 0 || c > 0x7f) return false;
  }
  return true;
}

}  // namespace

size_t Utf8CutLength(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t n = limit;
  /* Step back over continuation bytes to the start of the cut character. */
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
  return n;
}

bool StringJni::Init(JNIEnv* env) {
  // Repeated calls keep the first cache and return true.
  if (g_string_class) return true;
  if (!env) return false;
  jclass cls = MakeGlobalClass(env, env->FindClass("java/lang/String"));
  if (!cls) {
    env->ExceptionClear();
    return false;
  }
  g_string_from_bytes = env->GetMethodID(cls, "<init>", "([BLjava/lang/String;)V");
  g_string_get_bytes = env->GetMethodID(cls, "getBytes", "(Ljava/lang/String;)[B");
  ScopedLocalRef<jstring> name(env, env->NewStringUTF("utf-8"));
  g_charset_name = name.get() ? static_cast<jstring>(env->NewGlobalRef(name.get())) : nullptr;
  // On a partial failure the class is stored briefly so that UnInit deletes it and the charset
  // name and resets every field.
  if (!g_string_from_bytes || !g_string_get_bytes || !g_charset_name) {
    env->ExceptionClear();
    g_string_class = cls;
    UnInit(env);
    return false;
  }
  g_string_class = cls;
  return true;
}

void StringJni::UnInit(JNIEnv* env) {
  if (env) {
    if (g_string_class) env->DeleteGlobalRef(g_string_class);
    if (g_charset_name) env->DeleteGlobalRef(g_charset_name);
  }
  g_string_class = nullptr;
  g_charset_name = nullptr;
  g_string_from_bytes = nullptr;
  g_string_get_bytes = nullptr;
}

std::string StringJni::Jstring2Cstring(JNIEnv* env, jstring text) {
  if (!env || !text) return std::string();
  jsize chars = env->GetStringLength(text);
  jsize utf_length = env->GetStringUTFLength(text);
  // The lengths match only when every character takes one byte, i.e. U+0001..U+007F. "abc" gives 3
  // and 3; "é" gives 1 and 2, and U+0000 also takes two bytes, so both take getBytes.
  if (utf_length == chars) {
    /* One byte per character: plain ASCII, identical in both UTF-8 forms. */
    std::string out(static_cast<size_t>(utf_length), '\0');
    env->GetStringUTFRegion(text, 0, chars, out.data());
    return out;
  }
  // Without a successful Init, non-ASCII Strings read as "".
  if (!g_string_get_bytes) return std::string();
  ScopedLocalRef<jbyteArray> bytes(
      env, static_cast<jbyteArray>(env->CallObjectMethod(text, g_string_get_bytes, g_charset_name)));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return std::string();
  }
  return JbyteArray2Cstring(env, bytes.get());
}

jstring StringJni::Cstring2Jstring(JNIEnv* env, const char* text, size_t length) {
  if (!env || !text) return nullptr;
  // A length of 0 always means strlen, so an empty prefix cannot be requested; the std::string
  // overload handles empty text itself.
  if (length == 0) length = strlen(text);
  if (IsPlainAscii(text, length)) {
    if (text[length] == '\0') return env->NewStringUTF(text);
    return env->NewStringUTF(std::string(text, length).c_str());
  }
  // Non-ASCII text needs the cached decoding constructor and yields null before Init.
  if (!g_string_class) return nullptr;
  ScopedLocalRef<jbyteArray> bytes(env, Cstring2JbyteArray(env, std::string(text, length)));
  if (!bytes.get()) return nullptr;
  auto result =
      static_cast<jstring>(env->NewObject(g_string_class, g_string_from_bytes, bytes.get(), g_charset_name));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return nullptr;
  }
  return result;
}

jstring StringJni::Cstring2Jstring(JNIEnv* env, const std::string& text) {
  // Special-cased because passing length 0 to the pointer overload would fall back to strlen.
  if (text.empty()) return env ? env->NewStringUTF("") : nullptr;
  return Cstring2Jstring(env, text.data(), text.size());
}

jbyteArray StringJni::Cstring2JbyteArray(JNIEnv* env, const std::string& bytes) {
  if (!env) return nullptr;
  jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
  // A failed allocation leaves an exception pending, which is cleared so that the caller only sees
  // null.
  if (!array) {
    env->ExceptionClear();
    return nullptr;
  }
  env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<const jbyte*>(bytes.data()));
  return array;
}

std::string StringJni::JbyteArray2Cstring(JNIEnv* env, jbyteArray array) {
  if (!env || !array) return std::string();
  std::string out(static_cast<size_t>(env->GetArrayLength(array)), '\0');
  env->GetByteArrayRegion(array, 0, static_cast<jsize>(out.size()), reinterpret_cast<jbyte*>(out.data()));
  return out;
}

ScopedJString::ScopedJString(JNIEnv* env, jstring text) : env_(env) {
  if (!env_ || !text) return;
  // Clears any pending exception first, because the JNI calls that follow are not allowed while
  // one is pending.
  env_->ExceptionClear();
  // Holds its own local reference, so the destructor deletes that one and never the caller's.
  jstr_ = static_cast<jstring>(env_->NewLocalRef(text));
  chars_ = StringJni::Jstring2Cstring(env_, jstr_);
}

ScopedJString::ScopedJString(JNIEnv* env, const char* text, size_t length, bool keep) : env_(env), keep_(keep) {
  if (!env_ || !text) return;
  if (length == 0) length = strlen(text);
  chars_.assign(text, length);
  // chars_ keeps the bytes even when building the String fails; GetChar then returns null while
  // GetString still has them.
  jstr_ = StringJni::Cstring2Jstring(env_, chars_);
}

ScopedJString::ScopedJString(JNIEnv* env, const std::string& text, bool keep) : env_(env), keep_(keep) {
  if (!env_) return;
  chars_ = text;
  jstr_ = StringJni::Cstring2Jstring(env_, chars_);
}

ScopedJString::~ScopedJString() {
  if (env_ && jstr_ && !keep_) env_->DeleteLocalRef(jstr_);
}

ScopedJStringArray::ScopedJStringArray(JNIEnv* env, int size) : env_(env) {
  // Needs StringJni::Init. On failure size_ stays 0, so SetString refuses every index.
  if (!env_ || size < 0 || !g_string_class) return;
  array_ = env_->NewObjectArray(size, g_string_class, nullptr);
  if (!array_) {
    env_->ExceptionClear();
    return;
  }
  size_ = size;
}

ScopedJStringArray::~ScopedJStringArray() {
  if (env_ && array_) env_->DeleteLocalRef(array_);
}

bool ScopedJStringArray::SetString(int index, const std::string& text) {
  if (!array_ || index < 0 || index >= size_) return false;
  // Each element's local reference is deleted right after storing, so filling a large array does
  // not pile up local references.
  ScopedLocalRef<jstring> value(env_, StringJni::Cstring2Jstring(env_, text));
  if (!value.get()) return false;
  env_->SetObjectArrayElement(array_, index, value.get());
  return true;
}

ScopedByteArray::ScopedByteArray(JNIEnv* env, jbyteArray array) : env_(env), array_(array) {
  // Wraps a caller's array: created_ stays false, so the destructor leaves it alone.
  data_ = StringJni::JbyteArray2Cstring(env_, array_);
}

ScopedByteArray::ScopedByteArray(JNIEnv* env, const std::string& bytes) : env_(env), created_(true), data_(bytes) {
  // The new array is owned here and deleted by the destructor.
  array_ = StringJni::Cstring2JbyteArray(env_, data_);
}

ScopedByteArray::~ScopedByteArray() {
  if (env_ && array_ && created_) env_->DeleteLocalRef(array_);
}

}  // namespace iot::jni
