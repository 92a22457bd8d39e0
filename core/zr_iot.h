/*
 * The SDK core's internal face: what the other modules reach through it.
 */
#ifndef CORE_ZR_IOT_H
#define CORE_ZR_IOT_H

#include "nb_message_loop.h"
#include <zr_iot.h> /* the public header, not this one */

/* The "iot" loop, or null when the SDK is not initialised. An atomic read, so
 * any thread may call it (public calls use it to post their tasks). */
nb_message_loop* zr_iot_core_get_message_loop(void);

/* Ids of the current login, or null (before login, after logout, or without
 * core object). Loop thread only. */
const char* zr_iot_core_get_product_id(void);
const char* zr_iot_core_get_device_id(void);

/* The storage path given to zr_iot_init, or null. Loop thread only. */
const char* zr_iot_core_get_storage_path(void);

#endif /* CORE_ZR_IOT_H */
