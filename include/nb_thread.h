/*
 * Threads of the base library. A thread record is reference-counted (one
 * reference at allocation); while its entry procedure runs the thread holds
 * one more, so the record outlives a caller that drops its reference early.
 * Stopping a thread is cooperative: nb_thread_stop sets the quit request,
 * which the entry procedure polls, and waits until the procedure returns.
 */
#ifndef NB_THREAD_H
#define NB_THREAD_H

#include <stdbool.h>
#include <stdint.h>

#include "zr_api.h"
#include "zr_hal.h"

ZR_EXTERN_C_BEGIN

/* Parameters of a thread (and of a message loop, whose thread they create).
 * Passed by value; the name is copied. */
typedef struct nb_thread_params {
  const char* name;    /* required: thread name (and loop name) */
  int16_t priority;    /* stored with the thread; not applied by the platform layer */
  uint32_t stack_size; /* 0 means HAL_GetDefaultThreadStackSize(); stored, not applied */
} nb_thread_params;

typedef struct nb_thread nb_thread;

/* Entry procedure: runs on the new thread with the thread record and the user
 * data given to nb_thread_alloc. Its result is ignored. */
typedef int (*nb_thread_proc)(nb_thread* thread, void* user_data);

/* New thread record with one reference, not started; null when the name is
 * missing or memory is exhausted. Any thread. */
ZR_API nb_thread* nb_thread_alloc(nb_thread_params params, void* user_data);
/* Adds a reference; returns the thread. Null is ignored. Any thread. */
ZR_API nb_thread* nb_thread_ref(nb_thread* thread);
/* Drops a reference; the last one frees the record. Null is ignored. Any thread. */
ZR_API void nb_thread_unref(nb_thread* thread);
/* Starts the thread with the entry procedure. 0 on success or when already
 * started, -1 on failure (null arguments or platform failure). Any thread. */
ZR_API int nb_thread_start(nb_thread* thread, nb_thread_proc entry);
/* Sets the quit request and waits without limit until the entry procedure
 * has returned. 0 on success; -1 when the thread never started or when called
 * on the thread itself (it cannot wait for itself). Any other thread. */
ZR_API int nb_thread_stop(nb_thread* thread);
/* Sets the quit request flag that the entry procedure polls. Any thread. */
ZR_API void nb_thread_set_quit(nb_thread* thread);
/* True once the quit request is set (false for null). Any thread. */
ZR_API bool nb_thread_is_quit(nb_thread* thread);
/* The thread's name, or "" for null. Any thread. */
ZR_API const char* nb_thread_get_name(nb_thread* thread);
/* Platform handle of the started thread, 0 before it runs. Any thread. */
ZR_API hal_thread_t nb_thread_handle(nb_thread* thread);
/* The calling thread's platform handle. Any thread. */
ZR_API hal_thread_t nb_thread_id(void);

ZR_EXTERN_C_END

#endif /* NB_THREAD_H */
