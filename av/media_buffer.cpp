#include "av/media_buffer.h"

#include <atomic>
#include <cstring>
#include <new>

#include "zr_hal.h"

namespace {

/* Every word a reader may read while the writer changes it is an atomic. */
struct node_slot {
  std::atomic<uint64_t> sequence{0};
  std::atomic<uint64_t> timestamp{0};
  std::atomic<uint64_t> position{0};
  std::atomic<uint32_t> size{0};
  std::atomic<int> kind{0};
  std::atomic<uint32_t> key_or_format{0};
  std::atomic<uint32_t> word1{0}, word2{0}, word3{0}, word4{0};
};

/* One counter for all streams, so that frames of different streams can be
 * ordered and told apart. */
std::atomic<uint64_t> g_next_sequence{1};

uint32_t round_up_pow2(uint64_t v, uint64_t min) {
  uint64_t p = min;
  while (p < v) p <<= 1;
  return p > (1u << 31) ? 0 : static_cast<uint32_t>(p);
}

/* Byte movers into and out of the ring. Readers copy bytes the writer may be
 * reusing at that moment; a reader detects that afterwards (its frame was
 * retired) and discards the copy. The writer publishes a retirement before it
 * overwrites the bytes, and a reader checks for it after copying, so the
 * retirement must be ordered before the byte stores and the byte loads before
 * the check.
 *
 * ThreadSanitizer builds move the bytes as atomic words (release stores,
 * acquire loads), which the checker can follow and which order themselves.
 * Other builds use memcpy between a release fence (writer) and an acquire
 * fence (reader), the classic sequence-lock form, at memcpy speed. */
#if defined(__SANITIZE_THREAD__)
#define MEDIA_BUFFER_ATOMIC_BYTES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MEDIA_BUFFER_ATOMIC_BYTES 1
#endif
#endif

#if defined(MEDIA_BUFFER_ATOMIC_BYTES)

constexpr int kStore = __ATOMIC_RELEASE;
constexpr int kLoad = __ATOMIC_ACQUIRE;

void store_linear(uint8_t* ring, uint32_t off, const uint8_t* src, uint32_t n) {
  for (; n != 0 && (off & 7) != 0; ++off, ++src, --n) __atomic_store_n(ring + off, *src, kStore);
  for (; n >= 8; off += 8, src += 8, n -= 8) {
    uint64_t v;
    memcpy(&v, src, 8);
    __atomic_store_n(reinterpret_cast<uint64_t*>(ring + off), v, kStore);
  }
  for (; n != 0; ++off, ++src, --n) __atomic_store_n(ring + off, *src, kStore);
}

void load_linear(const uint8_t* ring, uint32_t off, uint8_t* dst, uint32_t n) {
  for (; n != 0 && (off & 7) != 0; ++off, ++dst, --n) *dst = __atomic_load_n(ring + off, kLoad);
  for (; n >= 8; off += 8, dst += 8, n -= 8) {
    uint64_t v = __atomic_load_n(reinterpret_cast<const uint64_t*>(ring + off), kLoad);
    memcpy(dst, &v, 8);
  }
  for (; n != 0; ++off, ++dst, --n) *dst = __atomic_load_n(ring + off, kLoad);
}

void after_retirement() {}
void before_validity_check() {}

#else

void store_linear(uint8_t* ring, uint32_t off, const uint8_t* src, uint32_t n) { memcpy(ring + off, src, n); }
void load_linear(const uint8_t* ring, uint32_t off, uint8_t* dst, uint32_t n) { memcpy(dst, ring + off, n); }
void after_retirement() { std::atomic_thread_fence(std::memory_order_release); }
void before_validity_check() { std::atomic_thread_fence(std::memory_order_acquire); }

#endif

}  // namespace

struct media_buffer_s {
  uint32_t node_count = 0; /* power of two */
  uint32_t data_size = 0;  /* power of two */
  uint32_t max_frame_size = 0;
  node_slot* nodes = nullptr;
  uint8_t* data = nullptr;
  std::atomic<uint32_t> write_index{0};
  std::atomic<uint32_t> oldest_index{0};
  uint64_t write_position = 0; /* writer only */
};

media_buffer_t* media_buffer_alloc(const media_stream_params_t* p) {
  if (!p || p->fps == 0 || p->seconds == 0 || p->bitrate_kbps == 0) return nullptr;
  uint64_t bytes_per_second = uint64_t{p->bitrate_kbps} * 1000 / 8;
  uint32_t node_count = round_up_pow2(uint64_t{p->fps} * p->seconds, 1);
  uint32_t data_size = round_up_pow2(bytes_per_second * p->seconds, 64);
  if (node_count == 0 || data_size == 0 || node_count > (1u << 24)) return nullptr;

  void* mem = HAL_Malloc(sizeof(media_buffer_s));
  if (!mem) return nullptr;
  auto* b = new (mem) media_buffer_s();
  b->node_count = node_count;
  b->data_size = data_size;
  b->max_frame_size = p->max_frame_size != 0 ? p->max_frame_size
                                             : static_cast<uint32_t>(bytes_per_second / p->fps * 20);
  void* nodes = HAL_Malloc(sizeof(node_slot) * node_count);
  b->data = static_cast<uint8_t*>(HAL_Malloc(data_size));
  if (!nodes || !b->data) {
    HAL_Free(nodes);
    HAL_Free(b->data);
    b->~media_buffer_s();
    HAL_Free(mem);
    return nullptr;
  }
  b->nodes = static_cast<node_slot*>(nodes);
  for (uint32_t i = 0; i < node_count; ++i) new (&b->nodes[i]) node_slot();
  memset(b->data, 0, data_size);
  return b;
}

void media_buffer_free(media_buffer_t* b) {
  if (!b) return;
  for (uint32_t i = 0; i < b->node_count; ++i) b->nodes[i].~node_slot();
  HAL_Free(b->nodes);
  HAL_Free(b->data);
  b->~media_buffer_s();
  HAL_Free(b);
}

uint32_t media_buffer_node_count(const media_buffer_t* b) { return b->node_count; }
uint32_t media_buffer_data_size(const media_buffer_t* b) { return b->data_size; }
uint32_t media_buffer_max_frame_size(const media_buffer_t* b) { return b->max_frame_size; }

int media_buffer_write(media_buffer_t* b, const media_node_t* node, const uint8_t* data) {
  const uint32_t size = node->size;
  if (size > b->max_frame_size || size > b->data_size) return MEDIA_STREAM_ERR_TOO_LARGE;

  const uint32_t w = b->write_index.load(std::memory_order_relaxed);
  uint32_t oldest = b->oldest_index.load(std::memory_order_relaxed);
  // The node slot of w is reused: retire the frame that held it.
  if (w - oldest >= b->node_count) oldest = w - b->node_count + 1;
  // Retire every frame whose bytes the new one overwrites, i.e. that starts
  // more than one ring length before the new end.
  const uint64_t end = b->write_position + size;
  while (oldest != w &&
         end - b->nodes[oldest & (b->node_count - 1)].position.load(std::memory_order_relaxed) >
             b->data_size) {
    ++oldest;
  }
  // A reader that sees any store below also sees this retirement.
  b->oldest_index.store(oldest, std::memory_order_relaxed);
  after_retirement();

  node_slot& s = b->nodes[w & (b->node_count - 1)];
  s.sequence.store(g_next_sequence.fetch_add(1, std::memory_order_release), std::memory_order_release);
  s.timestamp.store(node->timestamp, std::memory_order_release);
  s.position.store(b->write_position, std::memory_order_release);
  s.size.store(size, std::memory_order_release);
  s.kind.store(node->kind, std::memory_order_release);
  s.key_or_format.store(node->key_or_format, std::memory_order_release);
  s.word1.store(node->word1, std::memory_order_release);
  s.word2.store(node->word2, std::memory_order_release);
  s.word3.store(node->word3, std::memory_order_release);
  s.word4.store(node->word4, std::memory_order_release);

  const uint32_t mask = b->data_size - 1;
  const uint32_t off = static_cast<uint32_t>(b->write_position) & mask;
  const uint32_t first = size < b->data_size - off ? size : b->data_size - off;
  store_linear(b->data, off, data, first);
  store_linear(b->data, 0, data + first, size - first);

  b->write_position = end;
  b->write_index.store(w + 1, std::memory_order_release);  // publishes the frame
  return 0;
}

uint32_t media_buffer_write_index(const media_buffer_t* b) {
  return b->write_index.load(std::memory_order_acquire);
}

uint32_t media_buffer_oldest_index(const media_buffer_t* b) {
  return b->oldest_index.load(std::memory_order_acquire);
}

bool media_buffer_index_valid(const media_buffer_t* b, uint32_t index, uint32_t write_index) {
  uint32_t oldest = b->oldest_index.load(std::memory_order_acquire);
  return static_cast<int32_t>(index - oldest) >= 0 && static_cast<int32_t>(write_index - index) > 0;
}

namespace {

/* After a reader's loads: true when index was still not retired, so every
 * value read belongs to it. */
bool still_valid(const media_buffer_t* b, uint32_t index) {
  before_validity_check();
  return static_cast<int32_t>(index - b->oldest_index.load(std::memory_order_relaxed)) >= 0;
}

}  // namespace

bool media_buffer_read_node(const media_buffer_t* b, uint32_t index, uint32_t write_index,
                            media_node_t* out) {
  if (!media_buffer_index_valid(b, index, write_index)) return false;
  const node_slot& s = b->nodes[index & (b->node_count - 1)];
  out->sequence = s.sequence.load(std::memory_order_acquire);
  out->timestamp = s.timestamp.load(std::memory_order_acquire);
  out->position = s.position.load(std::memory_order_acquire);
  out->size = s.size.load(std::memory_order_acquire);
  out->kind = s.kind.load(std::memory_order_acquire);
  out->key_or_format = s.key_or_format.load(std::memory_order_acquire);
  out->word1 = s.word1.load(std::memory_order_acquire);
  out->word2 = s.word2.load(std::memory_order_acquire);
  out->word3 = s.word3.load(std::memory_order_acquire);
  out->word4 = s.word4.load(std::memory_order_acquire);
  return still_valid(b, index);
}

bool media_buffer_copy_payload(const media_buffer_t* b, uint32_t index, uint64_t sequence,
                               uint8_t* dst) {
  const node_slot& s = b->nodes[index & (b->node_count - 1)];
  if (!media_buffer_index_valid(b, index, media_buffer_write_index(b)) ||
      s.sequence.load(std::memory_order_acquire) != sequence) {
    return false;
  }
  const uint64_t position = s.position.load(std::memory_order_acquire);
  const uint32_t size = s.size.load(std::memory_order_acquire);
  if (!still_valid(b, index) || size > b->data_size) return false;

  const uint32_t mask = b->data_size - 1;
  const uint32_t off = static_cast<uint32_t>(position) & mask;
  const uint32_t first = size < b->data_size - off ? size : b->data_size - off;
  load_linear(b->data, off, dst, first);
  load_linear(b->data, 0, dst + first, size - first);
  return still_valid(b, index);
}
