// MD5 for the base library: a thin layer over the crypto adapter.
#include "nb_md5.h"

#include "zr_hal_tls.h"

// nb_md5_t is never defined: a handle is the adapter's own streaming context
// under the base library's name, which saves a second allocation.
static hal_tls_md5_t* hal(nb_md5_t* ctx) { return reinterpret_cast<hal_tls_md5_t*>(ctx); }

extern "C" {

int nb_md5(const void* data, size_t length, uint8_t* out16) {
  return HAL_TLS_MD5(data, length, out16) == 0 ? 0 : -1;
}

nb_md5_t* nb_md5_alloc(void) { return reinterpret_cast<nb_md5_t*>(HAL_TLS_MD5_Alloc()); }

int nb_md5_update(nb_md5_t* ctx, const void* data, size_t length) {
  return HAL_TLS_MD5_Update(hal(ctx), data, length) == 0 ? 0 : -1;
}

int nb_md5_finish(nb_md5_t* ctx, uint8_t* out16) {
  return HAL_TLS_MD5_Finish(hal(ctx), out16) == 0 ? 0 : -1;
}

void nb_md5_free(nb_md5_t* ctx) { HAL_TLS_MD5_Free(hal(ctx)); }

}  // extern "C"
