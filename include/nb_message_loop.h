/*
 * Message loop: one thread that runs, one after another, the tasks any thread
 * posts to it. Immediate tasks run in the order of posting; delayed tasks run
 * once their deadline (monotonic milliseconds) has passed. The loop also
 * watches sockets through its message pump (nb_message_pump.h), so network
 * code runs on the same thread without threads of its own. Timers are delayed
 * tasks posted to the loop of the calling thread.
 *
 * A task is a procedure with one user_data pointer and an optional free_fn
 * that disposes of user_data after the run, or when the task is dropped
 * (not accepted), cancelled, or still queued when the loop is freed. free_fn
 * is only called when user_data is non-null. Task and timer ids are non-zero
 * unsigned 32-bit numbers; 0 means failure.
 *
 * At most 1000 tasks (immediate and delayed together) wait in one loop.
 *
 * Lifecycle: nb_message_loop_alloc starts the thread; nb_message_loop_quit
 * asks it to finish after the immediate tasks already queued; then
 * nb_message_loop_free (from another thread) waits for the thread and
 * disposes of what is still queued.
 */
#ifndef NB_MESSAGE_LOOP_H
#define NB_MESSAGE_LOOP_H

#include <stdbool.h>
#include <stdint.h>

#include "nb_message_pump.h"
#include "nb_mutex.h"
#include "nb_thread.h"
#include "zr_api.h"
#include "zr_hal.h"

ZR_EXTERN_C_BEGIN

/* Most tasks a loop holds queued, immediate plus delayed. */
#define NB_MESSAGE_LOOP_MAX_TASKS 1000
/* Most tasks taken out of the queues in one cycle of the loop. */
#define NB_MESSAGE_LOOP_BATCH 32

typedef struct nb_message_loop nb_message_loop;

/* Task body; runs on the loop thread. */
typedef void (*nb_task_proc)(void* user_data);
/* Disposes of a task's user_data. */
typedef void (*nb_task_free_proc)(void* user_data);

/* Creates a loop named params.name and starts its thread (the name is also
 * the thread name). Null when the name is missing or anything cannot be
 * created. Any thread. */
ZR_API nb_message_loop* nb_message_loop_alloc(nb_thread_params params);
/* Waits for the loop thread to end, disposes of every task still queued
 * without running it, and frees the loop. Must be called after
 * nb_message_loop_quit, from another thread than the loop's. Null is ignored. */
ZR_API void nb_message_loop_free(nb_message_loop* loop);

/* Posts an immediate task. run must not be null. Returns the task id, or 0
 * when the task was not accepted (null loop or run, loop quitting, queue
 * full, no memory); a task not accepted has been disposed of through free_fn.
 * The task never runs inside this call, even on the loop thread. origin_file
 * and origin_line only appear in drop messages. Any thread. */
ZR_API uint32_t _nb_message_loop_post_task(nb_message_loop* loop, nb_task_proc run, void* user_data,
                                           nb_task_free_proc free_fn, const char* origin_file, int origin_line);
/* Posts a task that runs once delay_ms have passed (a negative delay gives a
 * deadline in the past). Among tasks with the same deadline the one posted
 * last runs first. Results as _nb_message_loop_post_task. Any thread. */
ZR_API uint32_t _nb_message_loop_post_delayed_task(nb_message_loop* loop, nb_task_proc run, void* user_data,
                                                   nb_task_free_proc free_fn, int64_t delay_ms,
                                                   const char* origin_file, int origin_line);

#define nb_message_loop_post_task(loop, run, user_data, free_fn) \
  _nb_message_loop_post_task((loop), (run), (user_data), (free_fn), "", 0)
#define nb_message_loop_post_delayed_task(loop, run, user_data, free_fn, delay_ms) \
  _nb_message_loop_post_delayed_task((loop), (run), (user_data), (free_fn), (delay_ms), "", 0)

/* Removes a task that has not run yet. Tasks already taken into the running
 * cycle are only found when called from the loop thread. Returns null when
 * the task is not found or when its free_fn has been called on its user_data
 * here; returns user_data when the task has no free_fn, so the caller can
 * dispose of it. Id 0 or a null loop give null. Any thread. */
ZR_API void* nb_message_loop_cancel_task(nb_message_loop* loop, uint32_t task_id);
/* True while the task is queued, or (seen from the loop thread only) taken
 * into the running cycle and not yet run. Any thread. */
ZR_API bool nb_message_loop_is_task_exist(nb_message_loop* loop, uint32_t task_id);
/* Number of queued immediate plus delayed tasks. Any thread. */
ZR_API uint32_t nb_message_loop_total_task_count(nb_message_loop* loop);
/* Number of queued delayed tasks. Any thread. */
ZR_API uint32_t nb_message_loop_delayed_task_count(nb_message_loop* loop);
/* Asks the loop to finish: from now on no task is accepted; the immediate
 * tasks queued before run first, then proc(arg) runs on the loop thread (proc
 * may be null) and the thread ends. A second call while quitting is ignored.
 * Any thread. */
ZR_API void nb_message_loop_quit(nb_message_loop* loop, nb_task_proc proc, void* arg);
/* The loop's name, or "" for null. Any thread. */
ZR_API const char* nb_message_loop_get_name(nb_message_loop* loop);
/* The loop's message pump (sockets are attached on the loop thread only). */
ZR_API nb_message_pump* nb_message_loop_get_pump(nb_message_loop* loop);
/* Platform id of the loop thread; waits until the thread has started. Any
 * thread. 0 for null. */
ZR_API hal_thread_t nb_message_loop_thread_id(nb_message_loop* loop);
/* The loop whose thread is calling, or null (with an error line) on a
 * thread without a loop. */
ZR_API nb_message_loop* nb_get_current_message_loop(void);
/* The calling loop thread's pump, or null (with an error line). */
ZR_API nb_message_pump* nb_get_current_message_pump(void);

/* One-shot timer on the calling thread's loop (loop thread only): posts a
 * delayed task. Returns the timer id (its task id), or 0 when delay_ms is
 * negative, the thread has no loop or the post fails; user_data has then been
 * disposed of through free_fn. A periodic timer re-arms from its own body. */
ZR_API uint32_t _nb_timer_start(int64_t delay_ms, nb_task_proc run, void* user_data, nb_task_free_proc free_fn,
                                const char* origin_file, int origin_line);
#define nb_timer_start(delay_ms, run, user_data, free_fn) \
  _nb_timer_start((delay_ms), (run), (user_data), (free_fn), "", 0)
/* Cancels a timer of the current loop: nb_message_loop_cancel_task on it.
 * Null for id 0. Loop thread only. */
ZR_API void* nb_timer_stop(uint32_t timer_id);
/* nb_message_loop_is_task_exist on the current loop. Loop thread only. */
ZR_API bool nb_timer_is_running(uint32_t timer_id);

ZR_EXTERN_C_END

#endif /* NB_MESSAGE_LOOP_H */
