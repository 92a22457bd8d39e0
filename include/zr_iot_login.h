/*
 * Login and logout of the device over MQTT.
 *
 * zr_iot_login connects the device to the cloud with its product id, device
 * name and device secret. A failed connect attempt is retried at most three
 * times, 1 s, 2 s and 4 s after the failures, unless the broker's refusal
 * cannot change by retrying. Once connected, the SDK reconnects by itself
 * after a loss; the application follows the connection through the event
 * callback given to zr_iot_init (0 online, 1 offline, 2 reconnecting).
 *
 * Both functions may be called from any thread except the SDK's loop thread
 * (not from inside an SDK callback); they post a task and return at once.
 */
#ifndef ZR_IOT_LOGIN_H
#define ZR_IOT_LOGIN_H

#include "zr_api.h"
#include "zr_iot.h"

ZR_EXTERN_C_BEGIN

/* Login outcomes (first argument of the login callback), besides the public
 * codes of zr_iot.h (-2 out of memory, -3 invalid parameter, -4 not
 * initialised or "deinit during login"). */
#define ZR_IOT_LOGIN_ERR_LOGOUT (-6)            /* "logout during login" */
#define ZR_IOT_LOGIN_ERR_ALREADY_CONNECTED (-7) /* a connection already exists */
#define ZR_IOT_LOGIN_ERR_CONNECT_FAILED (-8)    /* any other connect failure once the retries gave up */
#define ZR_IOT_LOGIN_ERR_UNACCEPTABLE_PROTOCOL (-301) /* broker refusals (CONNACK return codes 1..5) */
#define ZR_IOT_LOGIN_ERR_IDENTIFIER_REJECTED (-302)
#define ZR_IOT_LOGIN_ERR_SERVER_UNAVAILABLE (-303)
#define ZR_IOT_LOGIN_ERR_BAD_CREDENTIALS (-304)
#define ZR_IOT_LOGIN_ERR_NOT_AUTHORIZED (-305)

/* Outcome of a login, called once on the loop thread: (0, "connected") or
 * (negative code above, short fixed text). The text is valid during the call. */
typedef void (*zr_iot_login_callback_t)(int code, const char* message);

/* Starts a login. info: product id, device id (the device name) and device
 * secret, none null, each at most 256 characters; copied before returning.
 * callback: required. Returns 0 when accepted (the callback follows); -3
 * invalid; -4 not initialised; -2 out of memory or posting failed. A login
 * while a connection exists ends with -7 "already connected". */
ZR_API int zr_iot_login(const zr_iot_device_info_t* info, zr_iot_login_callback_t callback);

/* Ends the connection and forgets the identity of the last login. A login
 * still in progress ends with -6 "logout during login". Returns 0 when
 * accepted; -4 not initialised; -2 posting failed. */
ZR_API int zr_iot_logout(void);

ZR_EXTERN_C_END

#endif /* ZR_IOT_LOGIN_H */
