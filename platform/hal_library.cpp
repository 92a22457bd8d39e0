#include "platform/hal_library.h"

#include <dlfcn.h>
#include <stdlib.h>

#include "zr_hal.h"

void* hal_library_open(const char* soname, const char* env) {
  const char* name = env != nullptr ? secure_getenv(env) : nullptr;
  if (name == nullptr || *name == '\0') name = soname;
  // RTLD_LOCAL: the library's symbols serve only the lookups made here and
  // cannot interpose on anything else in the process.
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    HAL_Printf("[E] cannot load %s: %s\n", name, reason != nullptr ? reason : "unknown error");
  }
  return library;
}

void* hal_library_symbol(void* library, const char* symbol) {
  if (library == nullptr) return nullptr;
  dlerror();  // clear a stale error so that the one read below is ours
  void* address = dlsym(library, symbol);
  if (address == nullptr) {
    const char* reason = dlerror();
    HAL_Printf("[E] cannot resolve %s: %s\n", symbol, reason != nullptr ? reason : "null address");
  }
  return address;
}
