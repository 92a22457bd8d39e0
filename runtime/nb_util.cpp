// File and process helpers: thin wrappers over the platform layer.
#include <string.h>
#include <unistd.h>

#include "nb_util.h"
#include "zr_hal.h"

extern "C" {

void* nb_fopen(const char* path, const char* mode) { return HAL_FileOpen(path, mode); }

int nb_fclose(void* f) { return f && HAL_FileClose(f) == 0 ? 0 : -1; }

size_t nb_fread(void* buf, size_t size, size_t count, void* f) { return HAL_FileRead(buf, size, count, f); }

size_t nb_fwrite(const void* data, size_t size, size_t count, void* f) { return HAL_FileWrite(data, size, count, f); }

int nb_fflush(void* f) { return HAL_FileFlush(f); }

// The platform treats any whence other than 1 and 2 as "from the start".
int nb_fseek(void* f, long offset, int whence) { return HAL_FileSeek(f, offset, whence); }

long nb_ftell(void* f) { return HAL_FileTell(f); }

long nb_fsize(void* f) { return f ? HAL_FileSize(f) : -1; }

bool nb_file_exists(const char* path) { return path && HAL_FileExists(path); }

bool nb_dir_exists(const char* path) { return path && HAL_DirExists(path); }

int nb_file_remove(const char* path) { return HAL_FileRemove(path); }

int nb_file_rename(const char* from, const char* to) { return from && to && HAL_FileRename(from, to) == 0 ? 0 : -1; }

int nb_mkdirs(const char* path) { return HAL_mkdirs(path); }

const char* nb_file_name(const char* path) {
  if (!path) return nullptr;
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

const char* nb_document_dir(void) { return "./"; }

void nb_sleep(uint32_t ms) { HAL_SleepMs(ms); }

// The platform layer has no process query; getpid is the same on every POSIX
// port.
uint32_t nb_process_id(void) { return static_cast<uint32_t>(getpid()); }

}  // extern "C"
