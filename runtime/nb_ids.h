/* Internal hooks of the identifier generator, for tests only. */
#ifndef NB_IDS_H
#define NB_IDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the process-wide counter; the next nb_generate_global_id returns the
 * value after it (skipping 0). */
void nb_ids_test_set_counter(uint32_t value);

#ifdef __cplusplus
}
#endif

#endif /* NB_IDS_H */
