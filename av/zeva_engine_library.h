/*
 * The RTC engine's two C entry points, reached through the engine library
 * opened on first use: a device that never starts a call, a monitoring
 * session or an AI talk maps none of the engine (see platform/hal_library.h).
 * The library is opened by its name, libmirovasdk.so, or by the name in
 * ZR_IOT_RTC_ENGINE_LIB.
 *
 * Threads: any thread, like the entry points themselves.
 */
#ifndef AV_ZEVA_ENGINE_LIBRARY_H
#define AV_ZEVA_ENGINE_LIBRARY_H

#include "av/zeva_engine.h"

/* getZEVAShareInstance(context) of the engine library: the process-wide
 * engine with one more reference on it, or null when the engine cannot start
 * or its library cannot be opened (logged once, when first tried). */
mirova::IZEVACloud* zeva_engine_get_instance(void* context);

/* destroyZEVAShareInstance() of the engine library: releases one reference
 * taken by zeva_engine_get_instance. */
void zeva_engine_destroy_instance(void);

#endif /* AV_ZEVA_ENGINE_LIBRARY_H */
