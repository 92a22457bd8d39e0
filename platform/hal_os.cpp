// Platform layer, POSIX: atomics, memory, formatted output, files and
// directories, system information.

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "zr_hal.h"

// ---- atomics ----

int32_t HAL_AtomicIncLong(volatile int32_t* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }

// Both return the value after the change, so a caller can act on reaching zero: decrementing a
// count of 1 returns 0.
int32_t HAL_AtomicDecLong(volatile int32_t* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }

// This only reads and compares, so the value may already differ by the time the caller acts on the
// result.
bool HAL_AtomicCompare(volatile int32_t* p, int32_t v) { return __atomic_load_n(p, __ATOMIC_SEQ_CST) == v; }

// Returns true when *p held expected and now holds new_value. On false, *p is unchanged, and the
// value it held is not reported, because expected is a local copy.
bool HAL_AtomicCompareAndExchange(volatile int32_t* p, int32_t expected, int32_t new_value) {
  return __atomic_compare_exchange_n(p, &expected, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// ---- memory and formatting ----

// Failing-allocation sweeps: while the budget is non-negative, each allocation
// consumes one unit and the one that finds it at zero fails. -1 disables it.
static int64_t g_alloc_budget = -1;

// Example with a budget of 2: the first call takes it from 2 to 1 and succeeds, the second from 1
// to 0 and succeeds, and the third finds 0 and fails, as does every later call until the budget is
// reset. A failed compare-exchange reloads budget, so the loop retries when another thread took a
// unit first. A budget of -1 skips the loop.
static bool alloc_allowed() {
  int64_t budget = __atomic_load_n(&g_alloc_budget, __ATOMIC_SEQ_CST);
  while (budget >= 0) {
    if (budget == 0) return false;
    if (__atomic_compare_exchange_n(&g_alloc_budget, &budget, budget - 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
      return true;
  }
  return true;
}

// Pass n to let n more allocations through HAL_Malloc and HAL_Realloc before they start failing,
// or -1 to lift the limit. HAL_Free never counts against the budget.
void HAL_TestFailAllocAfter(int64_t count) { __atomic_store_n(&g_alloc_budget, count, __ATOMIC_SEQ_CST); }

// calloc is used, so every block starts zero-filled.
void* HAL_Malloc(size_t size) { return alloc_allowed() ? calloc(1, size) : nullptr; }

// When the budget refuses, realloc is not called, so p stays valid and still belongs to the
// caller.
void* HAL_Realloc(void* p, size_t size) { return alloc_allowed() ? realloc(p, size) : nullptr; }

void HAL_Free(void* p) { free(p); }

// Flushing after every call keeps log lines in order, and visible even when stdout is a pipe or
// the process ends abruptly.
int HAL_Printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vprintf(format, ap);
  va_end(ap);
  fflush(stdout);
  return n;
}

// As with vsnprintf, returns the length the full text would have, so a result of size or more
// means the output was cut short.
int HAL_Snprintf(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, size, format, ap);
  va_end(ap);
  return n;
}

int HAL_Vsnprintf(char* buf, size_t size, const char* format, va_list ap) { return vsnprintf(buf, size, format, ap); }

// ---- files and directories ----

static bool empty_text(const char* s) { return s == nullptr || s[0] == '\0'; }

// Only logs for a null handle; the caller still has to check the returned stream.
static FILE* stream_or_complain(void* f) {
  if (f == nullptr) HAL_Printf("[E] invalid file handle\n");
  return static_cast<FILE*>(f);
}

void* HAL_FileOpen(const char* path, const char* mode) {
  if (empty_text(path)) {
    HAL_Printf("[E] invalid filename\n");
    return nullptr;
  }
  if (empty_text(mode)) {
    HAL_Printf("[E] invalid mode\n");
    return nullptr;
  }
  FILE* f = fopen(path, mode);
  if (f == nullptr) HAL_Printf("[W] fopen failed|file_name:%s|mode:%s|errno:%d\n", path, mode, errno);
  return f;
}

size_t HAL_FileRead(void* buf, size_t size, size_t count, void* f) {
  if (size == 0 || count == 0 || buf == nullptr || f == nullptr) {
    HAL_Printf("[E] invalid params\n");
    return 0;
  }
  return fread(buf, size, count, static_cast<FILE*>(f));
}

size_t HAL_FileWrite(const void* data, size_t size, size_t count, void* f) {
  if (size == 0 || count == 0 || data == nullptr || f == nullptr) {
    HAL_Printf("[E] invalid params\n");
    return 0;
  }
  return fwrite(data, size, count, static_cast<FILE*>(f));
}

// whence 1 maps to SEEK_CUR, 2 to SEEK_END, and any other value to SEEK_SET.
int HAL_FileSeek(void* f, long offset, int whence) {
  FILE* fp = stream_or_complain(f);
  if (fp == nullptr) return -1;
  int origin = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
  return fseek(fp, offset, origin);
}

int HAL_FileClose(void* f) {
  FILE* fp = stream_or_complain(f);
  return fp ? fclose(fp) : -1;
}

long HAL_FileTell(void* f) {
  FILE* fp = stream_or_complain(f);
  return fp ? ftell(fp) : -1;
}

int HAL_FileEof(void* f) {
  FILE* fp = stream_or_complain(f);
  return fp ? feof(fp) : -1;
}

int HAL_FileError(void* f) {
  FILE* fp = stream_or_complain(f);
  return fp ? ferror(fp) : -1;
}

int HAL_FileFlush(void* f) {
  FILE* fp = stream_or_complain(f);
  return fp ? fflush(fp) : -1;
}

int HAL_FileRewind(void* f) {
  FILE* fp = stream_or_complain(f);
  if (fp == nullptr) return -1;
  rewind(fp);
  return 0;
}

// Example: at position 100 in a 4096-byte file, it seeks to the end, reads 4096, seeks back to 100
// and returns 4096. If any step fails, it returns -1.
long HAL_FileSize(void* f) {
  FILE* fp = stream_or_complain(f);
  if (fp == nullptr) return -1;
  long pos = ftell(fp);
  if (pos < 0 || fseek(fp, 0, SEEK_END) != 0) return -1;
  long size = ftell(fp);
  // The caller's position matters more than the size: restore it first.
  if (fseek(fp, pos, SEEK_SET) != 0) return -1;
  return size;
}

int HAL_FileRemove(const char* path) {
  if (empty_text(path)) {
    HAL_Printf("[E] invalid filename\n");
    return -1;
  }
  return remove(path);
}

int HAL_FileRename(const char* from, const char* to) {
  // A missing name is a failure like any other, so it returns -1 rather
  // than the 0 that rename() uses for success.
  if (from == nullptr || to == nullptr) {
    HAL_Printf("[E] invalid params\n");
    return -1;
  }
  if (from[0] == '\0' || to[0] == '\0') {
    HAL_Printf("[E] invalid filename\n");
    return -1;
  }
  return rename(from, to);
}

// Returns buf, or null at end of file or on a read error, as fgets does.
char* HAL_FileGets(char* buf, int size, void* f) {
  if (buf == nullptr || size <= 0 || f == nullptr) {
    HAL_Printf("[E] invalid params\n");
    return nullptr;
  }
  return fgets(buf, size, static_cast<FILE*>(f));
}

// stat follows symbolic links, so a link to a directory counts as a directory.
static bool path_has_type(const char* path, mode_t type) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return false;
  return (st.st_mode & S_IFMT) == type;
}

bool HAL_FileExists(const char* path) { return path_has_type(path, S_IFREG); }

bool HAL_DirExists(const char* path) { return path_has_type(path, S_IFDIR); }

// Creates each missing directory along path in turn and returns 0 once all of them exist. An empty
// path, or one longer than 258 characters, gives -1.
int HAL_mkdirs(const char* path) {
  enum { kMaxPath = 258 };
  if (empty_text(path)) return -1;
  size_t len = strnlen(path, kMaxPath + 1);
  if (len > kMaxPath) return -1;

  char buf[kMaxPath + 2];  // the path, an appended '/', the terminator
  memcpy(buf, path, len);
  // The added slash makes the last component end at a '/' like the others. "a/b" becomes "a/b/",
  // and the loop creates "a" at index 1 and "a/b" at index 3.
  if (buf[len - 1] != '/') buf[len++] = '/';
  buf[len] = '\0';
  if (len < 2) return 0;  // "/" itself

  // Starting at index 1 skips a leading '/', so an absolute path never tries to create the root
  // itself.
  for (size_t i = 1; i < len; ++i) {
    if (buf[i] != '/') continue;
    buf[i] = '\0';
    // Another thread may create the same component between the check and
    // mkdir(); that is not a failure as long as a directory ends up there.
    if (!HAL_DirExists(buf) && mkdir(buf, 0777) != 0) {
      int err = errno;
      if (!(err == EEXIST && HAL_DirExists(buf))) {
        HAL_Printf("[E] mkdir failed|path:%s|errno:%d\n", buf, err);
        return -1;
      }
    }
    buf[i] = '/';
  }
  return 0;
}

// Returns the number of entries visited, counting the one whose nonzero callback result stopped
// the walk, or -1 when the directory cannot be opened. Entries arrive in readdir order, which is
// unspecified.
int HAL_DirForeach(const char* dir, int (*callback)(const char* name, void* user), void* user) {
  if (dir == nullptr || callback == nullptr) return -1;
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int visited = 0;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    ++visited;
    if (callback(e->d_name, user) != 0) break;
  }
  closedir(d);
  return visited;
}

// ---- system information ----

const char* HAL_GetPlatform(void) { return "Linux"; }

int HAL_GetBattery(void) { return 80; }

void HAL_GetMAC(char* buf, size_t size) {}

// Returns MemTotal in kB, or 0 when /proc/meminfo cannot be opened or has no such line.
uint32_t HAL_GetMemSize(void) {
  FILE* f = fopen("/proc/meminfo", "r");
  if (f == nullptr) {
    HAL_Printf("[W] fopen failed|file_name:/proc/meminfo|mode:r|errno:%d\n", errno);
    return 0;
  }
  char line[128];
  unsigned kb = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (sscanf(line, "MemTotal: %u kB", &kb) == 1) break;
  }
  fclose(f);
  return kb;
}

// f_bavail counts only the blocks available to unprivileged users, so used includes any blocks
// reserved for root. With 4096-byte fragments, 1000 blocks and 250 available, total is 4096000
// bytes and used is 3072000.
bool HAL_GetDiskSpace(const char* path, uint64_t* total, uint64_t* used) {
  if (path == nullptr || total == nullptr || used == nullptr) return false;
  struct statvfs st;
  if (statvfs(path, &st) != 0) return false;
  uint64_t all = static_cast<uint64_t>(st.f_frsize) * st.f_blocks;
  uint64_t avail = static_cast<uint64_t>(st.f_frsize) * st.f_bavail;
  if (avail > all) return false;
  *total = all;
  *used = all - avail;
  return true;
}

// random() yields 0 to 2^31 - 1, from a sequence that repeats on each run unless something seeds
// it with srandom.
long HAL_Random(void) { return random(); }

void HAL_SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Returns the previously installed handler, or SIG_ERR on failure.
hal_signal_handler_t HAL_Signal(int signal_number, hal_signal_handler_t handler) { return signal(signal_number, handler); }
