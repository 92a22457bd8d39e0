#include "nb_hash_table.h"

#include <cstring>

#include "zr_hal.h"

// Open addressing over a power-of-two array of slots, probed in triangular
// steps (1, 2, 3, ... apart), which visits every slot of such an array. A
// slot's stored hash says its state: 0 empty, 1 removed (a tombstone that
// keeps probe chains intact), anything else in use. Hashes of 0 and 1 from
// the hash procedure are therefore moved to 2 and 3.

struct nb_hash_slot_s {
  uint32_t hash;
  void* key;
  void* value;
};

struct nb_hash_table_s {
  nb_equal_fn equal;
  nb_hash_fn hash;
  nb_hash_free_fn key_free;
  nb_hash_free_fn value_free;
  nb_hash_slot_s* slots;
  size_t capacity;  // power of two
  size_t size;      // slots in use
  size_t removed;   // tombstones
};

namespace {

constexpr uint32_t kEmpty = 0;
constexpr uint32_t kRemoved = 1;
constexpr size_t kMinCapacity = 8;

bool in_use(const nb_hash_slot_s& slot) { return slot.hash > kRemoved; }

uint32_t hash_of(const nb_hash_table_t* t, const void* key) {
  uint32_t h = t->hash(key);
  return h > kRemoved ? h : h + 2;
}

// Finalizer of a 64-bit mixer: spreads nearby integers over all bits, so that
// sequential keys do not crowd the low bits the table indexes by.
uint32_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<uint32_t>(x);
}

// Slot holding key, or null.
nb_hash_slot_s* lookup(const nb_hash_table_t* t, const void* key) {
  uint32_t h = hash_of(t, key);
  size_t mask = t->capacity - 1;
  for (size_t i = h & mask, step = 1;; i = (i + step++) & mask) {
    nb_hash_slot_s& slot = t->slots[i];
    if (slot.hash == kEmpty) return nullptr;
    if (slot.hash == h && t->equal(slot.key, key)) return &slot;
  }
}

// Slot where an absent key with hash h goes: the first tombstone on its
// probe chain, else the empty slot that ends the chain.
nb_hash_slot_s* free_slot(nb_hash_table_t* t, uint32_t h) {
  size_t mask = t->capacity - 1;
  for (size_t i = h & mask, step = 1;; i = (i + step++) & mask) {
    if (!in_use(t->slots[i])) return &t->slots[i];
  }
}

// Moves the entries into a fresh array sized for size + 1 entries at no more
// than half load; drops the tombstones on the way.
bool rehash(nb_hash_table_t* t) {
  size_t capacity = kMinCapacity;
  while (capacity < (t->size + 1) * 2) capacity *= 2;
  // HAL_Malloc zero-fills: every slot starts empty.
  auto* slots = static_cast<nb_hash_slot_s*>(HAL_Malloc(capacity * sizeof(nb_hash_slot_s)));
  if (!slots) return false;
  nb_hash_slot_s* old = t->slots;
  size_t old_capacity = t->capacity;
  t->slots = slots;
  t->capacity = capacity;
  t->removed = 0;
  for (size_t i = 0; i < old_capacity; ++i) {
    if (in_use(old[i])) *free_slot(t, old[i].hash) = old[i];
  }
  HAL_Free(old);
  return true;
}

void drop(nb_hash_table_t* t, nb_hash_slot_s* slot) {
  void* key = slot->key;
  void* value = slot->value;
  *slot = nb_hash_slot_s{kRemoved, nullptr, nullptr};
  --t->size;
  ++t->removed;
  if (t->key_free) t->key_free(key);
  if (t->value_free) t->value_free(value);
}

nb_hash_slot_s* next_in_use(nb_hash_table_t* t, nb_hash_slot_s* from) {
  for (nb_hash_slot_s* end = t->slots + t->capacity; from < end; ++from) {
    if (in_use(*from)) return from;
  }
  return nullptr;
}

void drop_all(nb_hash_table_t* t) {
  for (nb_hash_slot_s* s = next_in_use(t, t->slots); s; s = next_in_use(t, s + 1)) drop(t, s);
}

}  // namespace

extern "C" {

uint32_t nb_str_hash(const void* key) {
  // FNV-1a.
  uint32_t h = 2166136261u;
  for (auto* p = static_cast<const unsigned char*>(key); p && *p; ++p) {
    h = (h ^ *p) * 16777619u;
  }
  return h;
}

bool nb_str_equal(const void* a, const void* b) {
  if (!a || !b) return a == b;
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
}

uint32_t nb_int_hash(const void* key) { return mix64(static_cast<uint32_t>(*static_cast<const int*>(key))); }

bool nb_int_equal(const void* a, const void* b) { return *static_cast<const int*>(a) == *static_cast<const int*>(b); }

uint32_t nb_int64_hash(const void* key) { return mix64(static_cast<uint64_t>(*static_cast<const int64_t*>(key))); }

bool nb_int64_equal(const void* a, const void* b) {
  return *static_cast<const int64_t*>(a) == *static_cast<const int64_t*>(b);
}

uint32_t nb_double_hash(const void* key) {
  double d = *static_cast<const double*>(key);
  if (d == 0.0) d = 0.0;  // -0.0 equals 0.0, so it must hash alike
  uint64_t bits;
  memcpy(&bits, &d, sizeof bits);
  return mix64(bits);
}

bool nb_double_equal(const void* a, const void* b) {
  return *static_cast<const double*>(a) == *static_cast<const double*>(b);
}

nb_hash_table_t* nb_hash_table_new(nb_equal_fn equal, nb_hash_fn hash) {
  if (!equal || !hash) return nullptr;
  auto* t = static_cast<nb_hash_table_t*>(HAL_Malloc(sizeof(nb_hash_table_t)));
  if (!t) return nullptr;
  *t = nb_hash_table_t{equal, hash, nullptr, nullptr, nullptr, 0, 0, 0};
  if (!rehash(t)) {
    HAL_Free(t);
    return nullptr;
  }
  return t;
}

void nb_hash_table_free(nb_hash_table_t* table) {
  if (!table) return;
  drop_all(table);
  HAL_Free(table->slots);
  HAL_Free(table);
}

void nb_hash_table_set_dtor(nb_hash_table_t* table, nb_hash_free_fn key_free, nb_hash_free_fn value_free) {
  if (!table) return;
  table->key_free = key_free;
  table->value_free = value_free;
}

bool nb_hash_table_insert(nb_hash_table_t* table, void* key, void* value) {
  if (!table) return false;
  if (nb_hash_slot_s* slot = lookup(table, key)) {
    void* old_key = slot->key;
    void* old_value = slot->value;
    slot->key = key;
    slot->value = value;
    if (old_key != key && table->key_free) table->key_free(old_key);
    if (old_value != value && table->value_free) table->value_free(old_value);
    return true;
  }
  uint32_t h = hash_of(table, key);
  nb_hash_slot_s* slot = free_slot(table, h);
  // Filling an empty slot lengthens probe chains; keep at least a quarter of
  // the slots empty so every search ends quickly.
  if (slot->hash == kEmpty && (table->size + table->removed + 1) * 4 > table->capacity * 3) {
    if (!rehash(table)) return false;
    slot = free_slot(table, h);
  }
  if (slot->hash == kRemoved) --table->removed;
  *slot = nb_hash_slot_s{h, key, value};
  ++table->size;
  return true;
}

bool nb_hash_table_replace(nb_hash_table_t* table, void* key, void* value) {
  return nb_hash_table_insert(table, key, value);
}

void* nb_hash_table_find(nb_hash_table_t* table, const void* key) {
  nb_hash_slot_s* slot = table ? lookup(table, key) : nullptr;
  return slot ? slot->value : nullptr;
}

bool nb_hash_table_contains(nb_hash_table_t* table, const void* key) { return table && lookup(table, key); }

bool nb_hash_table_remove(nb_hash_table_t* table, const void* key) {
  nb_hash_slot_s* slot = table ? lookup(table, key) : nullptr;
  if (!slot) return false;
  drop(table, slot);
  return true;
}

void nb_hash_table_remove_all(nb_hash_table_t* table) {
  if (!table) return;
  drop_all(table);
  // Clear the tombstones too, so searches end at the first slot again.
  memset(table->slots, 0, table->capacity * sizeof(nb_hash_slot_s));
  table->removed = 0;
}

size_t nb_hash_table_size(nb_hash_table_t* table) { return table ? table->size : 0; }

void nb_hash_table_foreach(nb_hash_table_t* table, nb_hash_foreach_fn fn, void* user) {
  if (!table || !fn) return;
  for (nb_hash_slot_s* s = next_in_use(table, table->slots); s; s = next_in_use(table, s + 1)) {
    fn(s->key, s->value, user);
  }
}

nb_hash_table_iter_t* nb_hash_table_iter(nb_hash_table_t* table) {
  return table ? next_in_use(table, table->slots) : nullptr;
}

nb_hash_table_iter_t* nb_hash_table_iter_next(nb_hash_table_t* table, nb_hash_table_iter_t* it) {
  return table && it ? next_in_use(table, it + 1) : nullptr;
}

void* nb_hash_table_iter_key(nb_hash_table_iter_t* it) { return it ? it->key : nullptr; }

void* nb_hash_table_iter_value(nb_hash_table_iter_t* it) { return it ? it->value : nullptr; }

nb_hash_table_iter_t* nb_hash_table_iter_remove(nb_hash_table_t* table, nb_hash_table_iter_t* it) {
  if (!table || !it || !in_use(*it)) return nullptr;
  drop(table, it);
  return next_in_use(table, it + 1);
}

}  // extern "C"
