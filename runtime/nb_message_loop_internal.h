/* Internal interfaces of the message loop, for the runtime's own modules and
 * for tests (not exported). */
#ifndef NB_MESSAGE_LOOP_INTERNAL_H
#define NB_MESSAGE_LOOP_INTERNAL_H

#include <stdint.h>

#include "nb_message_loop.h"

/* Posts an immediate task that the queue bound never refuses: the result of
 * work already accepted (an HTTP completion, a sent piece), which must reach
 * the loop exactly once. Its producer bounds how many can be outstanding.
 * Otherwise as _nb_message_loop_post_task: the task id, or 0 (user_data
 * disposed of) for a null loop or procedure, a quitting loop or no memory.
 * Any thread. */
uint32_t nb_message_loop_post_result_task(nb_message_loop* loop, nb_task_proc run, void* user_data,
                                          nb_task_free_proc free_fn);

/* Sets the counter the next task id is derived from (under the task lock). */
void nb_message_loop_test_set_last_task_id(nb_message_loop* loop, uint32_t last_id);

#endif /* NB_MESSAGE_LOOP_INTERNAL_H */
