/*
 * The demo device's AI conversation: start, one chat text, the agent's texts
 * and states printed, an interrupt, stop.
 */
#ifndef DEMO_AITALK_H
#define DEMO_AITALK_H

#include "demo_av.h"

/* Holds one short conversation after the login. 0 when it started (the
 * agent's answers are printed as they come), -1 when it never did. */
int demo_aitalk_run(demo_say_fn say);

#endif /* DEMO_AITALK_H */
