/*
 * Mutex-with-event: one platform mutex, one condition variable and a
 * "signalled" flag. It serves as a plain lock (acquire/release) and as an
 * auto-reset event (signal/lock_wait). A signal given while nobody waits is
 * remembered by the flag, so no wake-up is lost. All functions may be called
 * from any thread.
 */
#ifndef NB_MUTEX_H
#define NB_MUTEX_H

#include <stdbool.h>
#include <stdint.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* Result of nb_mutex_lock_wait when the time ran out. */
#define NB_MUTEX_WAIT_TIMEOUT (-107)
/* Timeout of nb_mutex_lock_wait that waits without limit (0 does too). */
#define NB_MUTEX_WAIT_FOREVER 0xFFFFFFFFu

typedef struct nb_mutex nb_mutex;

/* New mutex-with-event (name copied), or null when any platform object
 * cannot be created. */
ZR_API nb_mutex* nb_mutex_new(const char* name);
/* Destroys the platform objects and the record. Null is ignored. No thread
 * may hold or wait on it. */
ZR_API void nb_mutex_free(nb_mutex* mutex);
/* Lock / try-lock / unlock of the platform mutex: 0 on success, -1 on
 * failure (null, busy for try-lock, platform error). */
ZR_API int nb_mutex_acquire(nb_mutex* mutex);
ZR_API int nb_mutex_try_acquire(nb_mutex* mutex);
ZR_API int nb_mutex_release(nb_mutex* mutex);
/* Waits until the event is signalled and consumes the signal. timeout_ms 0
 * or NB_MUTEX_WAIT_FOREVER waits without limit. already_locked tells that
 * the caller holds the mutex (it is then held again on return); otherwise
 * the call takes and releases it. 0 when signalled, NB_MUTEX_WAIT_TIMEOUT on
 * time-out (the flag is left as it is), -1 on another failure. */
ZR_API int nb_mutex_lock_wait(nb_mutex* mutex, uint32_t timeout_ms, bool already_locked);
/* Sets the signalled flag and wakes one waiter. already_locked as above.
 * 0 on success, -1 on failure. */
ZR_API int nb_mutex_signal(nb_mutex* mutex, bool already_locked);
/* The name given at creation, or "" for null. */
ZR_API const char* nb_mutex_name(nb_mutex* mutex);

ZR_EXTERN_C_END

#endif /* NB_MUTEX_H */
