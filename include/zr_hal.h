/*
 * Platform layer: every operating-system service the SDK uses (atomics,
 * memory, output, files, system information, threads and thread-local slots,
 * mutexes and conditions, sockets and clocks). A port replaces only the
 * implementation of this header. All functions may be called from any thread.
 *
 * Diagnostics are printed through HAL_Printf with "[E] ", "[W] " or "[I] ".
 * IPv4 addresses and ports are in network byte order. Deadlines are 64-bit
 * monotonic milliseconds.
 */
#ifndef ZR_HAL_H
#define ZR_HAL_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* ---- atomics (32-bit, sequentially consistent) ---- */

/* Adds 1 and returns the new value. */
ZR_API int32_t HAL_AtomicIncLong(volatile int32_t* p);
/* Subtracts 1 and returns the new value. */
ZR_API int32_t HAL_AtomicDecLong(volatile int32_t* p);
/* True when the atomically read value equals v. */
ZR_API bool HAL_AtomicCompare(volatile int32_t* p, int32_t v);
/* Stores new_value when *p equals expected; true when it stored. */
ZR_API bool HAL_AtomicCompareAndExchange(volatile int32_t* p, int32_t expected, int32_t new_value);

/* ---- memory and formatting ---- */

/* Zero-filled heap block, or null. */
ZR_API void* HAL_Malloc(size_t size);
/* Platform realloc: new bytes are not cleared. */
ZR_API void* HAL_Realloc(void* p, size_t size);
/* Null is ignored. */
ZR_API void HAL_Free(void* p);
/* Prints to standard output and flushes it; the printf result. */
ZR_API int HAL_Printf(const char* format, ...) ZR_PRINTF(1, 2);
/* vsnprintf semantics: the length the full text would have. */
ZR_API int HAL_Snprintf(char* buf, size_t size, const char* format, ...) ZR_PRINTF(3, 4);
ZR_API int HAL_Vsnprintf(char* buf, size_t size, const char* format, va_list ap);

/* ---- files and directories (handles are C library streams) ----
 * Stream functions given a null stream print "[E] invalid file handle" and
 * return -1 unless stated otherwise. */

/* fopen(path, mode): the stream, or null ("[E] invalid filename",
 * "[E] invalid mode", or a "[W] fopen failed|..." line). */
ZR_API void* HAL_FileOpen(const char* path, const char* mode);
/* Items transferred; 0 with "[E] invalid params" for a zero size or count,
 * or a null buffer or stream. */
ZR_API size_t HAL_FileRead(void* buf, size_t size, size_t count, void* f);
ZR_API size_t HAL_FileWrite(const void* data, size_t size, size_t count, void* f);
/* whence: 1 from the current position, 2 from the end, anything else from
 * the start. 0 or -1. */
ZR_API int HAL_FileSeek(void* f, long offset, int whence);
/* fclose, ftell, feof, ferror, fflush results; rewind returns 0. */
ZR_API int HAL_FileClose(void* f);
ZR_API long HAL_FileTell(void* f);
ZR_API int HAL_FileEof(void* f);
ZR_API int HAL_FileError(void* f);
ZR_API int HAL_FileFlush(void* f);
ZR_API int HAL_FileRewind(void* f);
/* Length in bytes; the position is restored. -1 on failure. */
ZR_API long HAL_FileSize(void* f);
/* remove(path): 0 or -1 ("[E] invalid filename" for a null or empty path). */
ZR_API int HAL_FileRemove(const char* path);
/* rename(from, to): 0 or -1 ("[E] invalid params" for a null name,
 * "[E] invalid filename" for an empty one). */
ZR_API int HAL_FileRename(const char* from, const char* to);
/* fgets; null with "[E] invalid params" for a null buffer or stream or a
 * size below 1. */
ZR_API char* HAL_FileGets(char* buf, int size, void* f);
/* True when path exists and is a regular file / a directory. */
ZR_API bool HAL_FileExists(const char* path);
ZR_API bool HAL_DirExists(const char* path);
/* Creates every missing directory of path (mode 0777; a trailing "/" is
 * optional). 0 on success or when all exist; -1 for null, empty or longer
 * than 258 characters, or when a component cannot be created. */
ZR_API int HAL_mkdirs(const char* path);
/* Calls callback(name, user) per entry except "." and ".."; stops on non-zero.
 * Returns the number of entries visited, -1 when the directory cannot be opened. */
ZR_API int HAL_DirForeach(const char* dir, int (*callback)(const char* name, void* user), void* user);

/* ---- system information ---- */

/* "Linux". */
ZR_API const char* HAL_GetPlatform(void);
/* Always 80 (percent). */
ZR_API int HAL_GetBattery(void);
/* Does nothing on this platform. */
ZR_API void HAL_GetMAC(char* buf, size_t size);
/* Total memory in kB, 0 when unavailable. */
ZR_API uint32_t HAL_GetMemSize(void);
/* Size and used bytes of the file system holding path (used counts what
 * unprivileged users cannot have). False for invalid arguments or a failed
 * query. */
ZR_API bool HAL_GetDiskSpace(const char* path, uint64_t* total, uint64_t* used);
/* random(). */
ZR_API long HAL_Random(void);
/* Blocks the calling thread for ms milliseconds of real time. */
ZR_API void HAL_SleepMs(uint32_t ms);
typedef void (*hal_signal_handler_t)(int);
/* signal(): the previous handler. */
ZR_API hal_signal_handler_t HAL_Signal(int signal, hal_signal_handler_t handler);

/* ---- threads and thread-local slots ---- */

/* Platform thread id; 0 is never a valid thread. */
typedef unsigned long hal_thread_t;

/* Thread parameters, copied by HAL_ThreadCreate. */
typedef struct hal_thread_params_s {
  const char* name;            /* required; first 15 characters name the thread */
  hal_thread_t thread_handle;  /* output: written by HAL_ThreadCreate */
  void (*entry)(void* arg);    /* required */
  void* arg;
  uint32_t stack_size;         /* carried, not applied */
  uint32_t reserved[3];        /* carried, not applied */
} hal_thread_params_t;

/* Starts a detached thread running params->entry(params->arg), named after
 * the first 15 characters of params->name (both copied), and writes its id
 * into params->thread_handle. 0 on success, -104 invalid params, -113 out of
 * memory, -1 creation failure. */
ZR_API int HAL_ThreadCreate(hal_thread_params_t* params);
/* Nothing to do for detached threads: -1 for a null handle, else 0. */
ZR_API int HAL_ThreadDestroy(hal_thread_t handle);
/* The calling thread's id (pthread_self). */
ZR_API hal_thread_t HAL_GetCurrentThreadHandle(void);
/* 65536. */
ZR_API uint32_t HAL_GetDefaultThreadStackSize(void);
/* Lowest free slot 0..15 with a new key whose destructor runs on a thread's
 * non-null value at thread exit; -1 when all 16 are used. */
ZR_API int HAL_AllocTLS(void (*destructor)(void*));
/* Deletes the slot's key: 0, or -1 for an index outside 0..15 or a free slot. */
ZR_API int HAL_FreeTLS(int slot);
/* The calling thread's value of the slot: 0 / the value, or -1 / null for
 * an index outside 0..15 or a free slot. */
ZR_API int HAL_SetTLSValue(int slot, void* value);
ZR_API void* HAL_GetTLSValue(int slot);

/* ---- mutexes and conditions (null handles return -1 with a diagnostic) ----
 * Create functions return a heap handle or null; destroy functions free the
 * handle in any case. Other functions return 0, or -1 after an
 * "[E] pthread_... failed %d" line. */

ZR_API void* HAL_MutexCreate(void);
ZR_API int HAL_MutexDestroy(void* mutex);
ZR_API int HAL_MutexLock(void* mutex);
/* 0 when taken; a busy mutex prints and returns -1. */
ZR_API int HAL_MutexTryLock(void* mutex);
ZR_API int HAL_MutexUnlock(void* mutex);
ZR_API void* HAL_RecursiveMutexCreate(void);
ZR_API int HAL_RecursiveMutexDestroy(void* mutex);
ZR_API int HAL_RecursiveMutexLock(void* mutex);
ZR_API int HAL_RecursiveMutexUnLock(void* mutex);
ZR_API void* HAL_CondCreate(void);
ZR_API int HAL_CondFree(void* cond);
ZR_API int HAL_CondSignal(void* cond);
ZR_API int HAL_CondBroadcast(void* cond);
ZR_API int HAL_CondWait(void* cond, void* mutex);
/* ms 0 waits without limit; otherwise until the monotonic clock passes now + ms
 * (conditions from HAL_CondCreate run on it, so wall-clock steps do not matter).
 * 0 woken, 1 time-out, -1 failure. */
ZR_API int HAL_CondTimedWait(void* cond, void* mutex, uint32_t ms);

/* ---- sockets (IPv4 only; -1 is the invalid descriptor) ----
 * Unless stated otherwise the results are those of the POSIX call: bytes
 * transferred or 0, -1 on error with errno set. Sending never raises
 * SIGPIPE; a vanished peer is an error result. */

/* kind 0 TCP, 1 UDP, 2 raw IP (protocol 255). */
ZR_API int HAL_socket_create(int kind);
ZR_API int HAL_bind(int s, uint32_t addr, uint16_t port);
ZR_API int HAL_connect(int s, uint32_t addr, uint16_t port);
ZR_API int HAL_connect_raw(int s, const void* sockaddr, uint32_t length);
ZR_API int HAL_listen(int s, int backlog);
ZR_API int HAL_accept(int s, uint32_t* addr, uint16_t* port);
ZR_API int HAL_send(int s, const void* data, size_t length);
ZR_API int HAL_recv(int s, void* buf, size_t size);
/* Waits for all size bytes (fewer only at end of stream or on a signal). */
ZR_API int HAL_recv_nd_size(int s, void* buf, size_t size);
/* flags bit 0 = peek, bit 1 = do not wait. */
ZR_API int HAL_recv_flags(int s, void* buf, size_t size, int flags);
ZR_API int HAL_send_to(int s, const void* data, size_t length, uint32_t addr, uint16_t port);
ZR_API int HAL_recvfrom(int s, void* buf, size_t size, uint32_t* addr, uint16_t* port);
ZR_API int HAL_close(int s);
ZR_API int HAL_setsockopt(int s, int level, int option, const void* value, uint32_t length);
/* A null length pointer passes length 0. */
ZR_API int HAL_getsockopt(int s, int level, int option, void* value, uint32_t* length);
/* blocking non-zero clears the non-blocking flag, zero sets it. */
ZR_API int HAL_set_block(int s, int blocking);
/* 1 non-blocking, 0 blocking, -1 error. */
ZR_API int HAL_get_nonblock(int s);
/* True when rc is negative and errno is EINPROGRESS or EAGAIN. */
ZR_API bool HAL_is_io_pending(int rc);
/* Send (send non-zero) or receive time-out / buffer size. */
ZR_API int HAL_set_timeout(int s, uint32_t ms, int send);
ZR_API int HAL_set_bufsize(int s, int bytes, int send);
/* Turn on address reuse, TCP no-delay, broadcast. */
ZR_API int HAL_set_reuse(int s);
ZR_API int HAL_disable_nagle(int s);
ZR_API int HAL_set_broadcast(int s);
/* TCP keep-alive; when enabled also idle time, probe interval and count.
 * The first failing option's result. */
ZR_API int HAL_set_keepalive(int s, int enable, int idle_s, int interval_s, int count);
/* Descriptor sets: 0, or -1 for a negative descriptor or a null set; isset
 * returns 1 or 0. Set, clear and isset work on sets larger than fd_set (the
 * message pump grows them) and never check against FD_SETSIZE. HAL_fd_zero
 * clears one platform fd_set (sizeof(fd_set) bytes); a grown set is cleared
 * by its owner. */
ZR_API int HAL_fd_zero(fd_set* set);
ZR_API int HAL_fd_set(int fd, fd_set* set);
ZR_API int HAL_fd_clear(int fd, fd_set* set);
ZR_API int HAL_fd_isset(int fd, fd_set* set);
/* ms 0xFFFFFFFF waits without limit. */
ZR_API int HAL_select(int nfds, fd_set* read_set, fd_set* write_set, fd_set* error_set, uint32_t ms);
/* 0xFFFFFFFF for null or invalid text. */
ZR_API uint32_t HAL_str2addr(const char* text);
/* Heap copy of the dotted text (free with HAL_Free), or null. */
ZR_API char* HAL_addr2str(uint32_t addr);
/* First IPv4 address of name: 0, or -1. Blocks while resolving. */
ZR_API int HAL_gethostbyname(const char* name, uint32_t* addr);
/* Up to max distinct IPv4 addresses in resolver order, skipping 0.0.0.0 and
 * 255.255.255.255; the count, 0 on failure. Blocks while resolving. */
ZR_API int HAL_resolve_domain(const char* host, uint32_t* addrs, int max);
/* Local address of s; for a negative s, the local address that routes to a
 * public DNS server. 0 or -1. */
ZR_API int HAL_get_socket_ip(int s, uint32_t* addr);

/* ---- clocks and deadlines ---- */

/* Monotonic milliseconds, including the test offset below. */
ZR_API uint64_t HAL_GetTicksTimeMs(void);
/* Wall clock, milliseconds since 1970. */
ZR_API uint64_t HAL_GetTimeMs(void);
/* "%Y-%m-%d %H:%M:%S.mmm" into buf (size >= 24), else the constant " ". */
ZR_API const char* HAL_GetLocalTime(char* buf, size_t size);
/* Deadline = monotonic now + ms milliseconds / + s seconds. */
ZR_API uint64_t HAL_Timer_countdown_ms(uint64_t ms);
ZR_API uint64_t HAL_Timer_countdown(uint32_t s);
/* Milliseconds left, 0 once passed. */
ZR_API uint64_t HAL_Timer_remain(uint64_t deadline);
/* True when the deadline is strictly earlier than monotonic now. */
ZR_API bool HAL_Timer_expired(uint64_t deadline);

/* Test only: moves the monotonic clock forward (virtual time). Loops that are
 * asleep do not notice until they are woken, e.g. by posting a task. */
ZR_API void HAL_TestAdvanceTicksMs(int64_t ms);
/* Test only: the total shift applied so far. */
ZR_API int64_t HAL_TestGetTicksOffsetMs(void);
/* Test only: lets `count` more HAL_Malloc/HAL_Realloc calls succeed, then
 * makes every later one fail until called again; -1 switches it off. */
ZR_API void HAL_TestFailAllocAfter(int64_t count);

ZR_EXTERN_C_END

#endif /* ZR_HAL_H */
