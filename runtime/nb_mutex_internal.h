/* Split form of nb_mutex_signal for owners that guarantee the record
 * outlives the wake-up (not exported). */
#ifndef NB_MUTEX_INTERNAL_H
#define NB_MUTEX_INTERNAL_H

#include "nb_mutex.h"

/* Sets the signalled flag; the caller holds the mutex. */
void nb_mutex_set_signalled(nb_mutex* mutex);
/* Wakes one waiter without taking the mutex. Call after releasing the mutex
 * that nb_mutex_set_signalled was called under, so the woken thread does not
 * block again on a lock still held. The record must stay alive meanwhile. */
void nb_mutex_wake_one(nb_mutex* mutex);

#endif /* NB_MUTEX_INTERNAL_H */
