/* Internal hooks of the message loop, for tests only (not exported). */
#ifndef NB_MESSAGE_LOOP_INTERNAL_H
#define NB_MESSAGE_LOOP_INTERNAL_H

#include <stdint.h>

#include "nb_message_loop.h"

/* Sets the counter the next task id is derived from (under the task lock). */
void nb_message_loop_test_set_last_task_id(nb_message_loop* loop, uint32_t last_id);

#endif /* NB_MESSAGE_LOOP_INTERNAL_H */
