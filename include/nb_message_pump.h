/*
 * Message pump: the socket watcher of a message loop. Handlers are called on
 * the loop thread when a watched descriptor becomes readable, writable or
 * reports an error. While anything is watched the loop sleeps in the pump's
 * select; posts from other threads wake it with one byte sent to a loopback
 * UDP socket (or, when that socket could not be set up, the loop polls every
 * 20 ms).
 *
 * Attach, detach and dispatch are for the owning loop thread only; wakeup,
 * can_wakeup and nb_is_watching may be called from any thread.
 */
#ifndef NB_MESSAGE_PUMP_H
#define NB_MESSAGE_PUMP_H

#include <stdbool.h>
#include <stdint.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* Event bits of attach requests and handler calls. */
#define NB_WATCH_READ 2
#define NB_WATCH_WRITE 4
#define NB_WATCH_ERROR 16 /* always watched; descriptor in the exception set */

/* Highest descriptor a pump accepts. */
#define NB_WATCH_MAX_FD 0x7FFFFFFE

typedef struct nb_message_pump nb_message_pump;

/* Called on the loop thread with the descriptor, the ready events (a
 * combination of the bits above) and the user data given to attach. */
typedef void (*nb_watch_handler)(int fd, int events, void* user_data);

/* New pump (name copied, used in log lines), or null. The wake-up socket is
 * created on the first attach. */
ZR_API nb_message_pump* nb_message_pump_alloc(const char* name);
/* Closes the wake-up socket and frees the pump and its watchers (the watched
 * descriptors are not closed). Null is ignored. */
ZR_API void nb_message_pump_free(nb_message_pump* pump);
/* Watches fd (0..NB_WATCH_MAX_FD) for events (NB_WATCH_READ and/or
 * NB_WATCH_WRITE, non-zero). Returns a watch id (> 0), or 0 on failure. */
ZR_API int nb_message_pump_attach(nb_message_pump* pump, int fd, int events, nb_watch_handler handler,
                                  void* user_data);
/* Stops a watch; a pending handler call of this cycle is cancelled too.
 * 0 when it was attached, -1 otherwise. */
ZR_API int nb_message_pump_detach(nb_message_pump* pump, int watch_id);
/* Waits up to timeout_ms (capped at 0xFFFFFFFE) for readiness and calls the
 * handlers of the ready watchers. Used by the loop itself. */
ZR_API void nb_message_pump_dispatch(nb_message_pump* pump, uint64_t timeout_ms);
/* Sends the wake-up byte; does nothing without a wake-up socket. Any thread. */
ZR_API void nb_message_pump_wakeup(nb_message_pump* pump);
/* True when the pump has a wake-up socket. Any thread. */
ZR_API bool nb_message_pump_can_wakeup(nb_message_pump* pump);
/* True when at least one watcher is attached (the wake-up socket does not
 * count). Any thread. */
ZR_API bool nb_is_watching(nb_message_pump* pump);

ZR_EXTERN_C_END

#endif /* NB_MESSAGE_PUMP_H */
