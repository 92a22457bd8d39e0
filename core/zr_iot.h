/*
 * The SDK core's internal face: what the other modules reach through it. The
 * getters of the loop, the login ids and the storage path are public
 * (zr_iot_core.h); their thread rules are written there.
 */
#ifndef CORE_ZR_IOT_H
#define CORE_ZR_IOT_H

#include "nb_message_loop.h"
#include <zr_iot.h> /* the public header, not this one */
#include "zr_iot_core.h"

#endif /* CORE_ZR_IOT_H */
