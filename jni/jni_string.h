/*
 * Text and bytes between Java and native code.
 *
 * Native text is UTF-8 as it came from the cloud, which may hold any byte
 * sequence. Java Strings are built from it with the "utf-8" decoding
 * constructor, so that 4-byte characters arrive whole and invalid bytes
 * become U+FFFD instead of reaching NewStringUTF (whose input must be valid
 * modified UTF-8, and which aborts the VM on Android otherwise); plain ASCII
 * takes NewStringUTF directly. Java Strings are read back as standard UTF-8
 * (String.getBytes("UTF-8")) rather than the modified UTF-8 of
 * GetStringUTFChars, which would send 4-byte characters as surrogate pairs.
 *
 * StringJni::Init runs at load; every function may then be called on any
 * thread with that thread's JNIEnv. Functions given a null env or a null
 * Java object return "" or null.
 */
#ifndef JNI_JNI_STRING_H
#define JNI_JNI_STRING_H

#include <jni.h>
#include <stddef.h>

#include <string>

namespace iot::jni {

/* The longest prefix of text of at most limit bytes that does not end inside
 * a UTF-8 sequence. */
size_t Utf8CutLength(const std::string& text, size_t limit);

class StringJni {
 public:
  /* Caches java/lang/String, its byte constructor and getBytes, and the
   * charset name. Load thread. False when a lookup fails. */
  static bool Init(JNIEnv* env);
  static void UnInit(JNIEnv* env);
  /* The String's characters as standard UTF-8 ("" for null). */
  static std::string Jstring2Cstring(JNIEnv* env, jstring text);
  /* A new local String from length bytes of text (length 0: strlen), or
   * null for a null text or when the VM cannot build it. */
  static jstring Cstring2Jstring(JNIEnv* env, const char* text, size_t length = 0);
  static jstring Cstring2Jstring(JNIEnv* env, const std::string& text);
  /* A new local byte[] holding the bytes, or null. */
  static jbyteArray Cstring2JbyteArray(JNIEnv* env, const std::string& bytes);
  /* The array's bytes ("" for null). */
  static std::string JbyteArray2Cstring(JNIEnv* env, jbyteArray array);
};

/* A Java String and its UTF-8 bytes for the wrapper's lifetime. */
class ScopedJString {
 public:
  /* Reads text (any pending exception is cleared first). */
  ScopedJString(JNIEnv* env, jstring text);
  /* Builds a String from length bytes of text (0: strlen). keep leaves the
   * local reference to the caller at destruction. */
  ScopedJString(JNIEnv* env, const char* text, size_t length = 0, bool keep = false);
  ScopedJString(JNIEnv* env, const std::string& text, bool keep = false);
  ~ScopedJString();
  ScopedJString(const ScopedJString&) = delete;
  ScopedJString& operator=(const ScopedJString&) = delete;

  /* A copy of the bytes ("" when there are none). */
  std::string GetString() const { return chars_; }
  /* The bytes, NUL-terminated; null when there is no String. */
  const char* GetChar() const { return jstr_ ? chars_.c_str() : nullptr; }
  size_t GetCharLength() const { return chars_.size(); }
  jstring GetJStr() const { return jstr_; }

 private:
  JNIEnv* env_;
  jstring jstr_ = nullptr;
  std::string chars_;
  bool keep_ = false;
};

/* A new String[size] whose elements are set from UTF-8 text. */
class ScopedJStringArray {
 public:
  ScopedJStringArray(JNIEnv* env, int size);
  ~ScopedJStringArray();
  ScopedJStringArray(const ScopedJStringArray&) = delete;
  ScopedJStringArray& operator=(const ScopedJStringArray&) = delete;
  /* Stores text at index (below the length); false otherwise. */
  bool SetString(int index, const std::string& text);
  jobjectArray GetJArray() const { return array_; }

 private:
  JNIEnv* env_;
  jobjectArray array_ = nullptr;
  int size_ = 0;
};

/* The bytes of a Java byte[], or a new byte[] made from bytes. */
class ScopedByteArray {
 public:
  ScopedByteArray(JNIEnv* env, jbyteArray array);
  ScopedByteArray(JNIEnv* env, const std::string& bytes);
  ~ScopedByteArray();
  ScopedByteArray(const ScopedByteArray&) = delete;
  ScopedByteArray& operator=(const ScopedByteArray&) = delete;
  const std::string& GetData() const { return data_; }
  jbyteArray GetJArray() const { return array_; }

 private:
  JNIEnv* env_;
  jbyteArray array_ = nullptr;
  bool created_ = false;
  std::string data_;
};

}  // namespace iot::jni

#endif /* JNI_JNI_STRING_H */
