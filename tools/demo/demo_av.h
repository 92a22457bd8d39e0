/*
 * The demo device's calls and live monitoring: it answers every incoming app
 * call, serves viewers, prints what the viewer asks for, and may place one
 * call of its own.
 */
#ifndef DEMO_AV_H
#define DEMO_AV_H

/* Prints one demo line (printf format). */
typedef void (*demo_say_fn)(const char* format, ...);

/* Starts calls and monitoring after the login; call_user (may be null or
 * empty) is called at once. Returns the result of zr_iot_av_init. */
int demo_av_start(demo_say_fn say, const char* call_user);
/* Stops them; returns the result of zr_iot_av_deinit. */
int demo_av_stop(void);

#endif /* DEMO_AV_H */
