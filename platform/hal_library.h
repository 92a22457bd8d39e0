// Shared libraries opened on first use.
//
// The audio codec libraries and the RTC engine are large, and the codecs
// pull in more libraries of their own (spandsp maps libtiff, libjpeg,
// libwebp, ...), while a device that is only logged in encodes nothing and
// joins no room. So the SDK does not link them: the codec adapter and the
// room adapter open a library by its runtime name (soname) when the first
// codec of that kind or the first room adapter is created, and resolve the
// few functions they call.
//
// A library that cannot be opened, or lacks a function, makes what it serves
// unavailable: creating such a codec or room adapter returns null, as when
// one cannot start, after a log line that names the library and the reason.
// Libraries are never closed, so resolved functions stay valid for the life
// of the process, in every thread.
#pragma once

// Opens the library that the environment variable `env` names when it is set
// and not empty (a path or another name, for a device that ships the library
// elsewhere), else the library `soname`. Returns its handle, or null after
// logging "[E] cannot load <name>: <reason>". Any thread. The variable is
// ignored in set-user-ID programs, like the loader's own LD_LIBRARY_PATH.
void* hal_library_open(const char* soname, const char* env);

// Address of the function `symbol` in `library` (a handle from
// hal_library_open; null gives null), or null after logging
// "[E] cannot resolve <symbol>: <reason>". Any thread.
void* hal_library_symbol(void* library, const char* symbol);

// hal_library_symbol into a typed function pointer: true when found, else
// false with *function null. Declare `function` with decltype(&symbol) so that
// the compiler checks the type against the library's own header.
template <typename F>
bool hal_library_bind(void* library, const char* symbol, F** function) {
  *function = reinterpret_cast<F*>(hal_library_symbol(library, symbol));
  return *function != nullptr;
}
