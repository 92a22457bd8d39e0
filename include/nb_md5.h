/*
 * MD5 digests for the base library, computed by the crypto adapter
 * (zr_hal_tls.h). Results: 0 on success, -1 on failure or invalid arguments.
 * One-shot digests may be computed from any thread; a streaming context is
 * used by one thread at a time.
 */
#ifndef NB_MD5_H
#define NB_MD5_H

#include <stddef.h>
#include <stdint.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* MD5 of length bytes of data into out16 (16 bytes). 0, or -1 for a null
 * output or null data with a non-zero length. */
ZR_API int nb_md5(const void* data, size_t length, uint8_t* out16);

typedef struct nb_md5_s nb_md5_t;

/* New streaming context, or null when out of memory. */
ZR_API nb_md5_t* nb_md5_alloc(void);
/* Adds length bytes: 0; -1 for a null context, null data with a non-zero
 * length, or a context that has already finished. Length 0 does nothing. */
ZR_API int nb_md5_update(nb_md5_t* ctx, const void* data, size_t length);
/* Writes the digest into out16: 0, or -1 (also when called a second time:
 * a finished context cannot be reused). */
ZR_API int nb_md5_finish(nb_md5_t* ctx, uint8_t* out16);
/* Null is ignored. */
ZR_API void nb_md5_free(nb_md5_t* ctx);

ZR_EXTERN_C_END

#endif /* NB_MD5_H */
