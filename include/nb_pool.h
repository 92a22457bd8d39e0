/*
 * Pool allocation. Every category maps to the heap: the category only names
 * the kind of object, which keeps allocation sites greppable. Memory is zeroed.
 */
#ifndef NB_POOL_H
#define NB_POOL_H

#include <stddef.h>
#include <stdint.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

typedef enum nb_bss_pool_category_e {
  NB_BSS_POOL_GENERIC = 0,
  NB_BSS_POOL_TASK,
  NB_BSS_POOL_ORDER,
  NB_BSS_POOL_VARIANT,
  NB_BSS_POOL_LIST,
  NB_BSS_POOL_STRING,
  NB_BSS_POOL_BUFFER
} nb_bss_pool_category_t;

/* Category names for allocation sites. */
ZR_API int nb_bss_pool_task(void);
ZR_API int nb_bss_pool_order(void);
ZR_API int nb_bss_pool_variant(void);
ZR_API int nb_bss_pool_list(void);
ZR_API int nb_bss_pool_string(void);
ZR_API int nb_bss_pool_buffer(void);

/* Always succeeds: the pools are the heap. */
ZR_API int nb_bss_pool_init(void);
/* Zeroed memory, or null. */
ZR_API void* nb_bss_pool_alloc(int category, size_t size);
/* Null is ignored. */
ZR_API void nb_bss_pool_free(void* p);

/* Zeroed memory preceded by an 8-byte header whose second 32-bit word is a
 * reference count starting at 1. */
ZR_API void* nb_bss_pool_alloc_ref(int category, size_t size);
/* The reference count of a block from nb_bss_pool_alloc_ref. */
ZR_API volatile int32_t* nb_bss_pool_ref_count(void* p);
/* Releases a block from nb_bss_pool_alloc_ref regardless of its count. */
ZR_API void nb_bss_pool_free_ref(void* p);

ZR_EXTERN_C_END

#endif /* NB_POOL_H */
