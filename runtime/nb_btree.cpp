/*
 * Provides an ordered key-value map and, through a cast, a key-only set, behind a C interface of
 * opaque entry handles. insert and replace share put, which either updates the one entry whose key
 * compares equal or allocates a new entry and links it in. Every removal path, including clear and
 * remove_until, ends in remove_node and dispose, so key_free and value_free run in one place.
 * assign and copy build a second tree entry by entry through the same put.
 */
#include "nb_btree.h"

#include <cstdint>
#include <new>
#include <set>

#include "zr_hal.h"

// The tree is a balanced std::set of entry pointers ordered by the entries'
// keys. Each entry remembers its own position in the set, so walking to the
// next entry costs no search and an entry handle stays valid while others are
// added or removed. All memory comes from HAL_Malloc; a failed allocation
// inside the set surfaces as std::bad_alloc and is turned into false at the
// C boundary.

namespace {

// The allocator is stateless, so all instances compare equal and memory from one may be returned
// through another, as std::set needs when it rebinds the allocator to its node type.
template <typename T>
struct HalAllocator {
  using value_type = T;
  HalAllocator() = default;
  template <typename U>
  HalAllocator(const HalAllocator<U>&) {}
  T* allocate(size_t n) {
    // A count whose byte size would wrap is treated like exhausted memory.
    void* p = n <= SIZE_MAX / sizeof(T) ? HAL_Malloc(n * sizeof(T)) : nullptr;
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { HAL_Free(p); }
  template <typename U>
  bool operator==(const HalAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const HalAllocator<U>&) const { return false; }
};

// Holds the caller's compare function itself; remove_until and copy read it back through
// key_comp().
struct NodeLess {
  nb_btree_compare_fn compare;
  bool operator()(const nb_btree_node_s* a, const nb_btree_node_s* b) const;
};

using NodeSet = std::set<nb_btree_node_s*, NodeLess, HalAllocator<nb_btree_node_s*>>;

}  // namespace

struct nb_btree_node_s {
  void* key;
  void* value;
  // Set once the entry is linked in; left default in probes and in an entry that failed to link.
  NodeSet::iterator self;
};

struct nb_btree_s {
  explicit nb_btree_s(nb_btree_compare_fn compare) : nodes(NodeLess{compare}) {}
  NodeSet nodes;
  nb_btree_free_fn key_free = nullptr;
  nb_btree_free_fn value_free = nullptr;
};

namespace {

bool NodeLess::operator()(const nb_btree_node_s* a, const nb_btree_node_s* b) const {
  return compare(a->key, b->key) < 0;
}

// A stand-in entry carrying only a key, for searches.
nb_btree_node_s probe_for(const void* key) { return nb_btree_node_s{const_cast<void*>(key), nullptr, {}}; }

// Turns the set's end into null, the C interface's marker for no entry.
nb_btree_node_s* at(const nb_btree_t* tree, NodeSet::const_iterator it) {
  return it == tree->nodes.end() ? nullptr : *it;
}

// Frees what the tree owns of a dropped entry, then the entry.
void dispose(nb_btree_t* tree, nb_btree_node_s* node) {
  // Key and value are saved first, because the entry is destroyed and freed before the callbacks
  // run.
  void* key = node->key;
  void* value = node->value;
  node->~nb_btree_node_s();
  HAL_Free(node);
  if (tree->key_free) tree->key_free(key);
  if (tree->value_free) tree->value_free(value);
}

// Shared by insert and replace; take_key says which key an existing entry
// keeps. The same pointer given again is never freed.
bool put(nb_btree_t* tree, void* key, void* value, bool take_key) {
  if (!tree) return false;
  nb_btree_node_s probe = probe_for(key);
  // lower_bound finds the first entry not below key, and that entry is equal when key is not below
  // it either. The same iterator is the exact hint for placing a new entry.
  auto it = tree->nodes.lower_bound(&probe);
  if (it != tree->nodes.end() && !tree->nodes.key_comp()(&probe, *it)) {
    nb_btree_node_s* node = *it;
    // insert keeps the stored key and frees the passed one, while replace frees the stored one and
    // keeps the passed one. Both overwrite the value and free the old value unless it is the same
    // pointer.
    void* dropped_key = key;
    if (take_key) {
      dropped_key = node->key;
      node->key = key;  // equal to the old key, so the order holds
    }
    void* old_value = node->value;
    node->value = value;
    if (dropped_key != node->key && tree->key_free) tree->key_free(dropped_key);
    if (old_value != value && tree->value_free) tree->value_free(old_value);
    return true;
  }
  auto* node = static_cast<nb_btree_node_s*>(HAL_Malloc(sizeof(nb_btree_node_s)));
  if (!node) return false;
  new (node) nb_btree_node_s{key, value, {}};
  // Only the set's own node allocation can throw here; on failure the entry is undone and the tree
  // is unchanged.
  try {
    node->self = tree->nodes.emplace_hint(it, node);
  } catch (const std::bad_alloc&) {
    node->~nb_btree_node_s();
    HAL_Free(node);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

nb_btree_t* nb_btree_new(nb_btree_compare_fn compare, nb_btree_free_fn key_free, nb_btree_free_fn value_free) {
  if (!compare) return nullptr;
  void* mem = HAL_Malloc(sizeof(nb_btree_t));
  if (!mem) return nullptr;
  // Placement new builds the set with the caller's compare; nb_btree_free runs the destructor
  // before HAL_Free.
  auto* tree = new (mem) nb_btree_t(compare);
  tree->key_free = key_free;
  tree->value_free = value_free;
  return tree;
}

void nb_btree_free(nb_btree_t* tree) {
  if (!tree) return;
  // Clearing first runs key_free and value_free on every entry before the set is destroyed.
  nb_btree_clear(tree);
  tree->~nb_btree_s();
  HAL_Free(tree);
}

bool nb_btree_insert(nb_btree_t* tree, void* key, void* value) { return put(tree, key, value, false); }

bool nb_btree_replace(nb_btree_t* tree, void* key, void* value) { return put(tree, key, value, true); }

nb_btree_node_t* nb_btree_find_node(nb_btree_t* tree, const void* key) {
  if (!tree) return nullptr;
  nb_btree_node_s probe = probe_for(key);
  return at(tree, tree->nodes.find(&probe));
}

void* nb_btree_find(nb_btree_t* tree, const void* key) { return nb_btree_node_value(nb_btree_find_node(tree, key)); }

bool nb_btree_remove(nb_btree_t* tree, const void* key) {
  nb_btree_node_t* node = nb_btree_find_node(tree, key);
  if (!node) return false;
  nb_btree_remove_node(tree, node);
  return true;
}

nb_btree_node_t* nb_btree_remove_node(nb_btree_t* tree, nb_btree_node_t* node) {
  if (!tree || !node) return nullptr;
  // erase returns the following entry before dispose frees this one, so iteration can continue
  // from the return value.
  auto next = tree->nodes.erase(node->self);
  dispose(tree, node);
  return at(tree, next);
}

nb_btree_node_t* nb_btree_first_node(nb_btree_t* tree) { return tree ? at(tree, tree->nodes.begin()) : nullptr; }

nb_btree_node_t* nb_btree_last_node(nb_btree_t* tree) {
  return tree && !tree->nodes.empty() ? *tree->nodes.rbegin() : nullptr;
}

nb_btree_node_t* nb_btree_next_node(nb_btree_t* tree, nb_btree_node_t* node) {
  if (!tree || !node) return nullptr;
  // Steps from the stored iterator without a search; returns null after the last entry.
  return at(tree, std::next(node->self));
}

void* nb_btree_node_key(nb_btree_node_t* node) { return node ? node->key : nullptr; }

void* nb_btree_node_value(nb_btree_node_t* node) { return node ? node->value : nullptr; }

nb_btree_node_t* nb_btree_low_bound(nb_btree_t* tree, const void* key) {
  if (!tree) return nullptr;
  nb_btree_node_s probe = probe_for(key);
  return at(tree, tree->nodes.lower_bound(&probe));
}

size_t nb_btree_remove_until(nb_btree_t* tree, const void* key) {
  size_t removed = 0;
  nb_btree_node_t* node = nb_btree_first_node(tree);
  // Removes each entry whose key is strictly below key, smallest first. With keys 1, 3 and 5 and
  // key 4, it removes 1 and 3 and returns 2; an equal key stays.
  while (node && tree->nodes.key_comp().compare(node->key, key) < 0) {
    node = nb_btree_remove_node(tree, node);
    ++removed;
  }
  return removed;
}

size_t nb_btree_size(nb_btree_t* tree) { return tree ? tree->nodes.size() : 0; }

void nb_btree_clear(nb_btree_t* tree) {
  if (!tree) return;
  while (!tree->nodes.empty()) nb_btree_remove_node(tree, *tree->nodes.begin());
}

bool nb_btree_assign(nb_btree_t* dst, nb_btree_t* src, nb_btree_copy_fn key_copy, nb_btree_copy_fn value_copy) {
  if (!dst || !src) return false;
  // Assigning a tree to itself changes nothing.
  if (dst == src) return true;
  // Sharing a pointer that dst will free would free it twice.
  if ((dst->key_free && !key_copy) || (dst->value_free && !value_copy)) return false;
  // dst is emptied, with its free callbacks, before any copying; a failure part way leaves the
  // entries copied so far in dst.
  nb_btree_clear(dst);
  for (nb_btree_node_s* node : src->nodes) {
    void* key = key_copy ? key_copy(node->key) : node->key;
    void* value = value_copy ? value_copy(node->value) : node->value;
    // A copy function that returns null for a non-null source counts as a failed copy; a null
    // source stays null.
    bool copied = (key || !node->key) && (value || !node->value);
    if (!copied || !put(dst, key, value, false)) {
      // Only pointers made by a copy function are freed here; shared pointers still belong to src.
      if (key_copy && key && dst->key_free) dst->key_free(key);
      if (value_copy && value && dst->value_free) dst->value_free(value);
      return false;
    }
  }
  return true;
}

nb_btree_t* nb_btree_copy(nb_btree_t* tree, nb_btree_copy_fn key_copy, nb_btree_copy_fn value_copy) {
  if (!tree) return nullptr;
  // The copy shares src's compare and free functions, so assign's rule applies: where src has a
  // key_free or value_free, the matching copy function is required.
  nb_btree_t* copy = nb_btree_new(tree->nodes.key_comp().compare, tree->key_free, tree->value_free);
  if (copy && !nb_btree_assign(copy, tree, key_copy, value_copy)) {
    nb_btree_free(copy);
    return nullptr;
  }
  return copy;
}

/* ---- nb_set: a tree whose values are all null ---- */

static nb_btree_t* tree_of(nb_set_t* set) { return reinterpret_cast<nb_btree_t*>(set); }

// An nb_set_t is the tree itself; each set call forwards with a null value and no value_free.
nb_set_t* nb_set_alloc(nb_btree_compare_fn compare, nb_btree_free_fn key_free) {
  return reinterpret_cast<nb_set_t*>(nb_btree_new(compare, key_free, nullptr));
}

void nb_set_free(nb_set_t* set) { nb_btree_free(tree_of(set)); }

// Inserting a key already present keeps the stored key and frees the new one through key_free,
// unless it is the same pointer.
bool nb_set_insert(nb_set_t* set, void* key) { return nb_btree_insert(tree_of(set), key, nullptr); }

bool nb_set_contains(nb_set_t* set, const void* key) { return nb_btree_find_node(tree_of(set), key) != nullptr; }

bool nb_set_remove(nb_set_t* set, const void* key) { return nb_btree_remove(tree_of(set), key); }

size_t nb_set_size(nb_set_t* set) { return nb_btree_size(tree_of(set)); }

void nb_set_clear(nb_set_t* set) { nb_btree_clear(tree_of(set)); }

nb_set_node_t* nb_set_first_node(nb_set_t* set) {
  return reinterpret_cast<nb_set_node_t*>(nb_btree_first_node(tree_of(set)));
}

nb_set_node_t* nb_set_next_node(nb_set_t* set, nb_set_node_t* node) {
  return reinterpret_cast<nb_set_node_t*>(
      nb_btree_next_node(tree_of(set), reinterpret_cast<nb_btree_node_t*>(node)));
}

void* nb_set_node_key(nb_set_node_t* node) { return nb_btree_node_key(reinterpret_cast<nb_btree_node_t*>(node)); }

}  // extern "C"
