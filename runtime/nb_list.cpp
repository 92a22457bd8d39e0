#include "nb_list.h"

#include <new>

#include "zr_hal.h"

// The three lists share one node shape and the same linking steps; only the
// order list adds reference counts to its nodes.

struct nb_list2_node_s {
  nb_list2_node_s* prev;
  nb_list2_node_s* next;
  void* value;
};

struct nb_dlist_node_s {
  nb_dlist_node_s* prev;
  nb_dlist_node_s* next;
  void* value;
};

struct nb_order_list_node_s {
  nb_order_list_node_s* prev;
  // While linked: the next node of the list. Once removed: the node that
  // followed at removal time, held by a reference, so a walk standing on a
  // removed node can still find its way back into the list.
  nb_order_list_node_s* next;
  void* value;
  int32_t refs;  // one for the list while linked, one per walk standing here
  bool linked;
};

namespace {

// Head, tail and count of a list of Node; the same for every list kind.
template <typename Node>
struct Chain {
  Node* head = nullptr;
  Node* tail = nullptr;
  size_t size = 0;

  void link_before(Node* node, Node* before) {
    node->next = before;
    node->prev = before ? before->prev : tail;
    if (node->prev) {
      node->prev->next = node;
    } else {
      head = node;
    }
    if (before) {
      before->prev = node;
    } else {
      tail = node;
    }
    ++size;
  }

  void unlink(Node* node) {
    if (node->prev) {
      node->prev->next = node->next;
    } else {
      head = node->next;
    }
    if (node->next) {
      node->next->prev = node->prev;
    } else {
      tail = node->prev;
    }
    node->prev = nullptr;
    --size;
  }
};

template <typename Node>
Node* new_node(void* value) {
  Node* node = static_cast<Node*>(HAL_Malloc(sizeof(Node)));
  if (node) node->value = value;
  return node;
}

// Unlinks and frees node, disposing of its value when the list owns it.
template <typename Node>
Node* erase_node(Chain<Node>& chain, Node* node, nb_list_value_free_fn value_free) {
  Node* next = node->next;
  chain.unlink(node);
  void* value = node->value;
  HAL_Free(node);
  if (value_free) value_free(value);
  return next;
}

// Unlinks and frees node, handing its value back.
template <typename Node>
void* take_node(Chain<Node>& chain, Node* node) {
  if (!node) return nullptr;
  chain.unlink(node);
  void* value = node->value;
  HAL_Free(node);
  return value;
}

template <typename Node>
void clear_chain(Chain<Node>& chain, nb_list_value_free_fn value_free) {
  while (chain.head) erase_node(chain, chain.head, value_free);
}

template <typename Node>
Node* find_pointer(const Chain<Node>& chain, void* value) {
  for (Node* n = chain.head; n; n = n->next) {
    if (n->value == value) return n;
  }
  return nullptr;
}

}  // namespace

struct nb_list2_s {
  Chain<nb_list2_node_s> chain;
  nb_list_value_free_fn value_free;
};

struct nb_dlist_s {
  Chain<nb_dlist_node_s> chain;
  nb_list_value_free_fn value_free;
  volatile int32_t refs;
};

struct nb_order_list_s {
  Chain<nb_order_list_node_s> chain;
  nb_order_list_compare_fn compare;
};

extern "C" {

/* ---- nb_list2 ---- */

nb_list2_t* nb_list2_alloc(nb_list_value_free_fn value_free) {
  auto* list = static_cast<nb_list2_t*>(HAL_Malloc(sizeof(nb_list2_t)));
  if (!list) return nullptr;
  new (list) nb_list2_t();
  list->value_free = value_free;
  return list;
}

void nb_list2_free(nb_list2_t* list) {
  if (!list) return;
  clear_chain(list->chain, list->value_free);
  HAL_Free(list);
}

bool nb_list2_append(nb_list2_t* list, void* value) {
  if (!list) return false;
  auto* node = new_node<nb_list2_node_s>(value);
  if (!node) return false;
  list->chain.link_before(node, nullptr);
  return true;
}

bool nb_list2_prepend(nb_list2_t* list, void* value) {
  if (!list) return false;
  auto* node = new_node<nb_list2_node_s>(value);
  if (!node) return false;
  list->chain.link_before(node, list->chain.head);
  return true;
}

bool nb_list2_remove(nb_list2_t* list, void* value) {
  if (!list) return false;
  nb_list2_node_s* node = find_pointer(list->chain, value);
  if (!node) return false;
  erase_node(list->chain, node, list->value_free);
  return true;
}

void* nb_list2_remove_head(nb_list2_t* list) { return list ? take_node(list->chain, list->chain.head) : nullptr; }

void* nb_list2_front(nb_list2_t* list) { return list && list->chain.head ? list->chain.head->value : nullptr; }

void* nb_list2_back(nb_list2_t* list) { return list && list->chain.tail ? list->chain.tail->value : nullptr; }

void* nb_list2_at(nb_list2_t* list, size_t index) {
  if (!list || index >= list->chain.size) return nullptr;
  nb_list2_node_s* n = list->chain.head;
  while (index--) n = n->next;
  return n->value;
}

size_t nb_list2_size(nb_list2_t* list) { return list ? list->chain.size : 0; }

bool nb_list2_empty(nb_list2_t* list) { return nb_list2_size(list) == 0; }

void* nb_list2_find(nb_list2_t* list, nb_list_match_fn match, void* user) {
  if (!list || !match) return nullptr;
  for (nb_list2_node_s* n = list->chain.head; n; n = n->next) {
    if (match(n->value, user)) return n->value;
  }
  return nullptr;
}

void nb_list2_clear(nb_list2_t* list) {
  if (list) clear_chain(list->chain, list->value_free);
}

nb_list2_iterator_t* nb_list2_iterator(nb_list2_t* list) { return list ? list->chain.head : nullptr; }

void* nb_list2_iterator_value(nb_list2_iterator_t* it) { return it ? it->value : nullptr; }

nb_list2_iterator_t* nb_list2_iterator_next(nb_list2_iterator_t* it) { return it ? it->next : nullptr; }

nb_list2_iterator_t* nb_list2_iterator_remove(nb_list2_t* list, nb_list2_iterator_t* it) {
  if (!list || !it) return nullptr;
  return erase_node(list->chain, it, list->value_free);
}

/* ---- nb_dlist ---- */

nb_dlist_t* nb_dlist_alloc(nb_list_value_free_fn value_free) {
  auto* list = static_cast<nb_dlist_t*>(HAL_Malloc(sizeof(nb_dlist_t)));
  if (!list) return nullptr;
  new (list) nb_dlist_t();
  list->value_free = value_free;
  list->refs = 1;
  return list;
}

nb_dlist_t* nb_dlist_ref(nb_dlist_t* list) {
  if (list) HAL_AtomicIncLong(&list->refs);
  return list;
}

void nb_dlist_unref(nb_dlist_t* list) {
  if (!list || HAL_AtomicDecLong(&list->refs) != 0) return;
  clear_chain(list->chain, list->value_free);
  HAL_Free(list);
}

bool nb_dlist_push_back(nb_dlist_t* list, void* value) {
  if (!list) return false;
  auto* node = new_node<nb_dlist_node_s>(value);
  if (!node) return false;
  list->chain.link_before(node, nullptr);
  return true;
}

bool nb_dlist_push_front(nb_dlist_t* list, void* value) {
  if (!list) return false;
  auto* node = new_node<nb_dlist_node_s>(value);
  if (!node) return false;
  list->chain.link_before(node, list->chain.head);
  return true;
}

void* nb_dlist_pop_back(nb_dlist_t* list) { return list ? take_node(list->chain, list->chain.tail) : nullptr; }

void* nb_dlist_pop_front(nb_dlist_t* list) { return list ? take_node(list->chain, list->chain.head) : nullptr; }

void* nb_dlist_front(nb_dlist_t* list) { return list && list->chain.head ? list->chain.head->value : nullptr; }

void* nb_dlist_back(nb_dlist_t* list) { return list && list->chain.tail ? list->chain.tail->value : nullptr; }

size_t nb_dlist_size(nb_dlist_t* list) { return list ? list->chain.size : 0; }

bool nb_dlist_empty(nb_dlist_t* list) { return nb_dlist_size(list) == 0; }

void nb_dlist_clear(nb_dlist_t* list) {
  if (list) clear_chain(list->chain, list->value_free);
}

nb_dlist_iter_t* nb_dlist_iter(nb_dlist_t* list) { return list ? list->chain.head : nullptr; }

nb_dlist_iter_t* nb_dlist_iter_next(nb_dlist_iter_t* it) { return it ? it->next : nullptr; }

nb_dlist_iter_t* nb_dlist_riter(nb_dlist_t* list) { return list ? list->chain.tail : nullptr; }

nb_dlist_iter_t* nb_dlist_riter_next(nb_dlist_iter_t* it) { return it ? it->prev : nullptr; }

void* nb_dlist_iter_value(nb_dlist_iter_t* it) { return it ? it->value : nullptr; }

nb_dlist_iter_t* nb_dlist_iter_erase(nb_dlist_t* list, nb_dlist_iter_t* it) {
  if (!list || !it) return nullptr;
  return erase_node(list->chain, it, list->value_free);
}

}  // extern "C"

/* ---- nb_order_list ---- */

namespace {

using OrderNode = nb_order_list_node_s;

// Drops one reference. A node freed this way was already removed and held a
// reference on its successor, which is dropped in turn.
void release_node(OrderNode* node) {
  while (node && --node->refs == 0) {
    OrderNode* next = node->next;
    HAL_Free(node);
    node = next;
  }
}

void remove_node(nb_order_list_t* list, OrderNode* node) {
  if (!node->linked) return;
  OrderNode* next = node->next;
  list->chain.unlink(node);
  node->linked = false;
  node->next = next;  // keeps the way forward for walks standing here
  if (next) ++next->refs;
  release_node(node);  // the list's reference
}

}  // namespace

extern "C" {

nb_order_list_t* nb_order_list_alloc(nb_order_list_compare_fn compare) {
  if (!compare) return nullptr;
  auto* list = static_cast<nb_order_list_t*>(HAL_Malloc(sizeof(nb_order_list_t)));
  if (!list) return nullptr;
  new (list) nb_order_list_t();
  list->compare = compare;
  return list;
}

void nb_order_list_free(nb_order_list_t* list) {
  if (!list) return;
  nb_order_list_clear(list);
  HAL_Free(list);
}

bool nb_order_list_insert(nb_order_list_t* list, void* value) {
  if (!list) return false;
  auto* node = new_node<OrderNode>(value);
  if (!node) return false;
  node->refs = 1;
  node->linked = true;
  // Before the first element that does not compare lower, which in a sorted
  // list is right after the last element that does. Searching from the back
  // is quick for the common case of mostly increasing keys (deadlines).
  OrderNode* after = list->chain.tail;
  while (after && list->compare(after->value, value) >= 0) after = after->prev;
  list->chain.link_before(node, after ? after->next : list->chain.head);
  return true;
}

void* nb_order_list_front(nb_order_list_t* list) { return list && list->chain.head ? list->chain.head->value : nullptr; }

void* nb_order_list_pop_front(nb_order_list_t* list) {
  if (!list || !list->chain.head) return nullptr;
  void* value = list->chain.head->value;
  remove_node(list, list->chain.head);
  return value;
}

bool nb_order_list_remove(nb_order_list_t* list, void* value) {
  if (!list) return false;
  OrderNode* node = find_pointer(list->chain, value);
  if (!node) return false;
  remove_node(list, node);
  return true;
}

size_t nb_order_list_size(nb_order_list_t* list) { return list ? list->chain.size : 0; }

bool nb_order_list_empty(nb_order_list_t* list) { return nb_order_list_size(list) == 0; }

void nb_order_list_clear(nb_order_list_t* list) {
  if (!list) return;
  while (list->chain.head) remove_node(list, list->chain.head);
}

nb_order_list_iter_t* nb_order_list_iter(nb_order_list_t* list) {
  if (!list || !list->chain.head) return nullptr;
  ++list->chain.head->refs;
  return list->chain.head;
}

void* nb_order_list_iter_value(nb_order_list_iter_t* it) { return it ? it->value : nullptr; }

nb_order_list_iter_t* nb_order_list_iter_next(nb_order_list_t* list, nb_order_list_iter_t* it) {
  (void)list;
  if (!it) return nullptr;
  // Removed nodes on the way are kept alive by the references along the chain
  // that starts at it, so take the next live node before letting go of it.
  OrderNode* next = it->next;
  while (next && !next->linked) next = next->next;
  if (next) ++next->refs;
  release_node(it);
  return next;
}

void nb_order_list_iter_remove(nb_order_list_t* list, nb_order_list_iter_t* it) {
  if (list && it) remove_node(list, it);
}

void nb_order_list_iter_release(nb_order_list_t* list, nb_order_list_iter_t* it) {
  (void)list;
  release_node(it);
}

}  // extern "C"
