/*
 * Allocates runtime blocks from the platform heap. The category queries just return constants, and
 * plain allocations ignore their category. Reference-counted blocks carry an 8-byte RefHeader in
 * front of the caller's memory; the caller gets the address just past it, and header_of steps back
 * to reach the count or to free the whole block.
 */
#include "nb_pool.h"

#include "zr_hal.h"

namespace {
// Header in front of reference-counted blocks: category, then the count.
struct RefHeader {
  int32_t category;
  volatile int32_t refs;
};
static_assert(sizeof(RefHeader) == 8, "the header is two 32-bit words");

RefHeader* header_of(void* p) { return reinterpret_cast<RefHeader*>(static_cast<char*>(p) - sizeof(RefHeader)); }
}  // namespace

extern "C" {

int nb_bss_pool_task(void) { return NB_BSS_POOL_TASK; }
int nb_bss_pool_order(void) { return NB_BSS_POOL_ORDER; }
int nb_bss_pool_variant(void) { return NB_BSS_POOL_VARIANT; }
int nb_bss_pool_list(void) { return NB_BSS_POOL_LIST; }
int nb_bss_pool_string(void) { return NB_BSS_POOL_STRING; }
int nb_bss_pool_buffer(void) { return NB_BSS_POOL_BUFFER; }

int nb_bss_pool_init(void) { return 0; }

void* nb_bss_pool_alloc(int category, size_t size) {
  (void)category;
  // A zero size is raised to one byte, so a request is never for zero bytes.
  return HAL_Malloc(size == 0 ? 1 : size);
}

void nb_bss_pool_free(void* p) { HAL_Free(p); }

void* nb_bss_pool_alloc_ref(int category, size_t size) {
  // Rejects sizes where adding the 8-byte header would wrap size_t.
  if (size > SIZE_MAX - sizeof(RefHeader)) return nullptr;
  auto* h = static_cast<RefHeader*>(HAL_Malloc(sizeof(RefHeader) + size));
  if (!h) return nullptr;
  h->category = category;
  h->refs = 1;
  return h + 1;
}

volatile int32_t* nb_bss_pool_ref_count(void* p) { return p ? &header_of(p)->refs : nullptr; }

void nb_bss_pool_free_ref(void* p) {
  // Only pointers from nb_bss_pool_alloc_ref may come here, since a plain block has no header in
  // front of it.
  if (p) HAL_Free(header_of(p));
}

}  // extern "C"
