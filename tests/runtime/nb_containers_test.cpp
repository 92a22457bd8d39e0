// Containers: ordering, ownership (which destructor runs for what) and
// removal while walking. Values are heap boxes freed through a recording
// destructor, so a missed free shows up as a leak and a double free as an
// ASan error, besides the recorded list.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nb_array.h"
#include "nb_btree.h"
#include "nb_hash_table.h"
#include "nb_list.h"
#include "nb_ring_buffer.h"
#include "zr_hal.h"

namespace {

// Records the value of each box in the order free_box frees it, so tests can check which values a
// container dropped and in what order. The fixture clears it before each test.
std::vector<int> g_freed;

// Boxes come from new and are freed by free_box through delete, so a value handed back by a
// container is deleted directly by the test.
int* box(int v) { return new int(v); }
int unbox(const void* p) { return *static_cast<const int*>(p); }
void free_box(void* p) {
  if (!p) return;  // like free(), a null value is nothing to free
  g_freed.push_back(unbox(p));
  delete static_cast<int*>(p);
}
// The sign of the difference orders boxes in ascending order. The hash tests and the heap rely on
// this.
int compare_boxes(const void* a, const void* b) { return unbox(a) - unbox(b); }

// Holds the text of each string freed by free_text, recorded before the memory is released. text
// and copy_text make those strings with strdup.
std::vector<std::string> g_freed_text;
char* text(const char* s) { return strdup(s); }
void free_text(void* p) {
  g_freed_text.emplace_back(static_cast<char*>(p));
  free(p);
}
void* copy_text(const void* p) { return strdup(static_cast<const char*>(p)); }
int compare_text(const void* a, const void* b) { return strcmp(static_cast<const char*>(a), static_cast<const char*>(b)); }

// The fixture resets both records so each test sees only the frees it caused.
class Containers : public ::testing::Test {
 protected:
  void SetUp() override {
    g_freed.clear();
    g_freed_text.clear();
  }
};

// Takes the vector by value and returns a sorted copy, leaving the caller's vector unchanged.
std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

/* ---- lists ---- */

std::vector<int> list2_values(nb_list2_t* l) {
  std::vector<int> out;
  for (nb_list2_iterator_t* it = nb_list2_iterator(l); it; it = nb_list2_iterator_next(it)) {
    out.push_back(unbox(nb_list2_iterator_value(it)));
  }
  return out;
}

// Removal matches by pointer: two is the very pointer that was appended, while &stranger was never
// added, so that removal returns false and frees nothing.
TEST_F(Containers, List2KeepsOrderAndOwnsWhatItDrops) {
  nb_list2_t* l = nb_list2_alloc(free_box);
  ASSERT_NE(l, nullptr);
  int* two = box(2);
  ASSERT_TRUE(nb_list2_append(l, two));
  ASSERT_TRUE(nb_list2_append(l, box(3)));
  ASSERT_TRUE(nb_list2_prepend(l, box(1)));
  EXPECT_EQ(list2_values(l), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(nb_list2_size(l), 3u);
  EXPECT_EQ(unbox(nb_list2_front(l)), 1);
  EXPECT_EQ(unbox(nb_list2_back(l)), 3);
  EXPECT_EQ(unbox(nb_list2_at(l, 2)), 3);
  EXPECT_EQ(nb_list2_at(l, 3), nullptr);

  int wanted = 3;
  // match compares the boxed value with the int passed through user. find returns the first value
  // that match accepts, or null if none does.
  auto match = [](void* v, void* user) { return unbox(v) == *static_cast<int*>(user); };
  EXPECT_EQ(unbox(nb_list2_find(l, match, &wanted)), 3);
  wanted = 9;
  EXPECT_EQ(nb_list2_find(l, match, &wanted), nullptr);

  // remove drops (destructor runs); remove_head hands the value back.
  EXPECT_TRUE(nb_list2_remove(l, two));
  EXPECT_EQ(g_freed, std::vector<int>{2});
  int stranger = 0;
  EXPECT_FALSE(nb_list2_remove(l, &stranger));
  // remove_head bypasses the destructor, so g_freed stays {2} and the test deletes the value
  // itself.
  int* head = static_cast<int*>(nb_list2_remove_head(l));
  EXPECT_EQ(*head, 1);
  EXPECT_EQ(g_freed, std::vector<int>{2});
  delete head;

  nb_list2_free(l);  // frees the remaining 3
  EXPECT_EQ(g_freed, (std::vector<int>{2, 3}));
}

TEST_F(Containers, List2IteratorRemoveWhileWalking) {
  nb_list2_t* l = nb_list2_alloc(free_box);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(nb_list2_append(l, box(i)));
  // The walk advances only through returned iterators: iterator_remove returns the element after
  // the one it removed. From 0..5 it removes and frees 0, 2 and 4 in that order and leaves 1, 3,
  // 5.
  for (nb_list2_iterator_t* it = nb_list2_iterator(l); it;) {
    it = unbox(nb_list2_iterator_value(it)) % 2 == 0 ? nb_list2_iterator_remove(l, it) : nb_list2_iterator_next(it);
  }
  EXPECT_EQ(list2_values(l), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(g_freed, (std::vector<int>{0, 2, 4}));
  // Removing the last element returns the end; the tail is then correct.
  nb_list2_iterator_t* last = nb_list2_iterator_next(nb_list2_iterator_next(nb_list2_iterator(l)));
  EXPECT_EQ(nb_list2_iterator_remove(l, last), nullptr);
  EXPECT_EQ(unbox(nb_list2_back(l)), 3);
  // 7 lands after 3 only if removing the old last element moved the list's tail back to 3.
  ASSERT_TRUE(nb_list2_append(l, box(7)));
  EXPECT_EQ(list2_values(l), (std::vector<int>{1, 3, 7}));
  // clear frees 1, 3 and 7. Together with 0, 2 and 4 from the walk and 5 from removing the last
  // element, the record holds 0..5 and 7. It is compared sorted because the order inside clear is
  // not checked.
  nb_list2_clear(l);
  EXPECT_TRUE(nb_list2_empty(l));
  EXPECT_EQ(nb_list2_iterator(l), nullptr);
  nb_list2_free(l);
  EXPECT_EQ(sorted(g_freed), (std::vector<int>{0, 1, 2, 3, 4, 5, 7}));
}

TEST_F(Containers, DlistWalksBothWaysAndLastUnrefFrees) {
  nb_dlist_t* l = nb_dlist_alloc(free_box);
  ASSERT_NE(l, nullptr);
  // Pushing 1..4 at the back and 0 at the front gives 0 1 2 3 4, which riter walks from the back.
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(nb_dlist_push_back(l, box(i)));
  ASSERT_TRUE(nb_dlist_push_front(l, box(0)));
  std::vector<int> forward, backward;
  for (nb_dlist_iter_t* it = nb_dlist_iter(l); it; it = nb_dlist_iter_next(it)) forward.push_back(unbox(nb_dlist_iter_value(it)));
  for (nb_dlist_iter_t* it = nb_dlist_riter(l); it; it = nb_dlist_riter_next(it)) backward.push_back(unbox(nb_dlist_iter_value(it)));
  EXPECT_EQ(forward, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(backward, (std::vector<int>{4, 3, 2, 1, 0}));

  // The pops hand their values back without the destructor, so the test deletes them and g_freed
  // stays empty.
  int* back = static_cast<int*>(nb_dlist_pop_back(l));
  int* front = static_cast<int*>(nb_dlist_pop_front(l));
  EXPECT_EQ(*back, 4);
  EXPECT_EQ(*front, 0);
  delete back;
  delete front;
  EXPECT_TRUE(g_freed.empty());

  // Erase the middle element while walking: the walk goes on with the next.
  nb_dlist_iter_t* it = nb_dlist_iter_next(nb_dlist_iter(l));
  it = nb_dlist_iter_erase(l, it);
  EXPECT_EQ(unbox(nb_dlist_iter_value(it)), 3);
  EXPECT_EQ(g_freed, std::vector<int>{2});
  EXPECT_EQ(nb_dlist_size(l), 2u);
  EXPECT_EQ(unbox(nb_dlist_front(l)), 1);
  EXPECT_EQ(unbox(nb_dlist_back(l)), 3);

  // ref adds a second reference. The first unref leaves the list alive, and the second frees the
  // remaining 1 and 3 from front to back.
  EXPECT_EQ(nb_dlist_ref(l), l);
  nb_dlist_unref(l);
  EXPECT_EQ(g_freed.size(), 1u);  // still referenced once
  nb_dlist_unref(l);
  EXPECT_EQ(g_freed, (std::vector<int>{2, 1, 3}));
}

struct Timer {
  // deadline is the sort key, and id records which insert a node came from.
  int deadline;
  int id;
};
int compare_deadline(const void* a, const void* b) {
  return static_cast<const Timer*>(a)->deadline - static_cast<const Timer*>(b)->deadline;
}

std::vector<int> order_ids(nb_order_list_t* l) {
  std::vector<int> ids;
  // The order list's next step takes the list as well as the iterator, unlike list2 and dlist.
  for (nb_order_list_iter_t* it = nb_order_list_iter(l); it; it = nb_order_list_iter_next(l, it)) {
    ids.push_back(static_cast<Timer*>(nb_order_list_iter_value(it))->id);
  }
  return ids;
}

TEST_F(Containers, OrderListSortsWithNewestFirstAmongEquals) {
  // Deadlines 5, 1, 5, 3, 5, 9, 0 for ids 1..7 sort to 0(7), 1(2), 3(4), then the three 5s with
  // the latest insert first, 5(5) 5(3) 5(1), and then 9(6).
  Timer t[] = {{5, 1}, {1, 2}, {5, 3}, {3, 4}, {5, 5}, {9, 6}, {0, 7}};
  nb_order_list_t* l = nb_order_list_alloc(compare_deadline);
  ASSERT_NE(l, nullptr);
  for (Timer& x : t) ASSERT_TRUE(nb_order_list_insert(l, &x));
  EXPECT_EQ(order_ids(l), (std::vector<int>{7, 2, 4, 5, 3, 1, 6}));
  EXPECT_EQ(nb_order_list_front(l), &t[6]);
  EXPECT_EQ(nb_order_list_pop_front(l), &t[6]);
  // &t[2] is id 3. After id 7 is popped and id 3 removed, the order is 2, 4, 5, 1, 6, and a second
  // removal of the same pointer returns false.
  EXPECT_TRUE(nb_order_list_remove(l, &t[2]));
  EXPECT_FALSE(nb_order_list_remove(l, &t[2]));
  EXPECT_EQ(order_ids(l), (std::vector<int>{2, 4, 5, 1, 6}));
  EXPECT_EQ(nb_order_list_size(l), 5u);
  nb_order_list_clear(l);
  EXPECT_TRUE(nb_order_list_empty(l));
  nb_order_list_free(l);
}

TEST_F(Containers, OrderListWalkSurvivesRemovals) {
  Timer t[6];
  nb_order_list_t* l = nb_order_list_alloc(compare_deadline);
  for (int i = 0; i < 6; ++i) {
    // Deadline and id are both i, so the sorted order is 0..5.
    t[i] = Timer{i, i};
    ASSERT_TRUE(nb_order_list_insert(l, &t[i]));
  }
  // Standing on 1: remove it, and also 2 and 3 behind it (as a callback run
  // during the walk might); the walk continues with 4.
  nb_order_list_iter_t* it = nb_order_list_iter_next(l, nb_order_list_iter(l));
  ASSERT_EQ(nb_order_list_iter_value(it), &t[1]);
  nb_order_list_iter_remove(l, it);
  EXPECT_TRUE(nb_order_list_remove(l, &t[2]));
  EXPECT_EQ(nb_order_list_pop_front(l), &t[0]);
  EXPECT_TRUE(nb_order_list_remove(l, &t[3]));
  EXPECT_EQ(nb_order_list_iter_value(it), &t[1]);  // still readable
  it = nb_order_list_iter_next(l, it);
  ASSERT_EQ(nb_order_list_iter_value(it), &t[4]);
  // Two walks on the same node; one removes it, the other goes on.
  nb_order_list_iter_t* other = nb_order_list_iter(l);
  ASSERT_EQ(other, it);
  nb_order_list_iter_remove(l, other);
  other = nb_order_list_iter_next(l, other);
  EXPECT_EQ(nb_order_list_iter_value(other), &t[5]);
  nb_order_list_iter_release(l, other);
  it = nb_order_list_iter_next(l, it);
  EXPECT_EQ(nb_order_list_iter_value(it), &t[5]);
  EXPECT_EQ(nb_order_list_iter_next(l, it), nullptr);
  EXPECT_EQ(order_ids(l), std::vector<int>{5});

  // Clearing under a walk: the walk ends, and every node is freed once the
  // walk lets go (a leak or double free would show under ASan).
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(nb_order_list_insert(l, &t[i]));
  it = nb_order_list_iter(l);
  nb_order_list_clear(l);
  EXPECT_EQ(nb_order_list_iter_value(it), &t[0]);
  EXPECT_EQ(nb_order_list_iter_next(l, it), nullptr);
  nb_order_list_free(l);
}

/* ---- btree and set ---- */

std::vector<std::string> tree_keys(nb_btree_t* t) {
  std::vector<std::string> keys;
  for (nb_btree_node_t* n = nb_btree_first_node(t); n; n = nb_btree_next_node(t, n)) {
    // Keys in these trees are C strings, copied into std::string for comparison.
    keys.emplace_back(static_cast<char*>(nb_btree_node_key(n)));
  }
  return keys;
}

TEST_F(Containers, BtreeInsertKeepsStoredKeyAndReplaceTakesNewKey) {
  nb_btree_t* t = nb_btree_new(compare_text, free_text, free_box);
  ASSERT_NE(t, nullptr);
  char* stored = text("k");
  // Inserting an existing key keeps the stored key pointer, frees the new key and the old value,
  // and stores the new value. The two records show this.
  ASSERT_TRUE(nb_btree_insert(t, stored, box(1)));
  ASSERT_TRUE(nb_btree_insert(t, text("k"), box(2)));
  EXPECT_EQ(nb_btree_size(t), 1u);
  EXPECT_EQ(nb_btree_node_key(nb_btree_find_node(t, "k")), stored);
  EXPECT_EQ(unbox(nb_btree_find(t, "k")), 2);
  EXPECT_EQ(g_freed_text, std::vector<std::string>{"k"});  // the new key
  EXPECT_EQ(g_freed, std::vector<int>{1});                 // the old value

  char* fresh = text("k");
  // replace does the opposite with the key: it installs fresh and frees the stored key and value
  // 2, so both records grow by one.
  ASSERT_TRUE(nb_btree_replace(t, fresh, box(3)));
  EXPECT_EQ(nb_btree_size(t), 1u);
  EXPECT_EQ(nb_btree_node_key(nb_btree_first_node(t)), fresh);
  EXPECT_EQ(g_freed_text.size(), 2u);  // stored was freed
  EXPECT_EQ(g_freed, (std::vector<int>{1, 2}));

  // Giving the stored pointers again frees nothing.
  ASSERT_TRUE(nb_btree_insert(t, fresh, nb_btree_find(t, "k")));
  ASSERT_TRUE(nb_btree_replace(t, fresh, nb_btree_find(t, "k")));
  EXPECT_EQ(g_freed_text.size(), 2u);
  EXPECT_EQ(g_freed.size(), 2u);

  // Removing "k" frees its value 3. A second removal finds nothing and returns false, and find
  // then returns null.
  EXPECT_TRUE(nb_btree_remove(t, "k"));
  EXPECT_FALSE(nb_btree_remove(t, "k"));
  EXPECT_EQ(g_freed, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(nb_btree_find(t, "k"), nullptr);
  nb_btree_free(t);
}

TEST_F(Containers, BtreeWalksInOrderAgainstAReferenceMap) {
  nb_btree_t* t = nb_btree_new(compare_boxes, free_box, free_box);
  std::map<int, int> ref;
  std::mt19937 rng(7);
  // 2000 operations with seed 7 on keys 0..499, about one in three a removal. remove must return
  // true exactly when the reference map had the key. Reinserting a key frees the new key box and
  // the old value, and the walk shows the tree keeps the latest value, as ref[k] = i does.
  for (int i = 0; i < 2000; ++i) {
    int k = static_cast<int>(rng() % 500);
    if (rng() % 3 == 0) {
      EXPECT_EQ(nb_btree_remove(t, &k), ref.erase(k) == 1);
    } else {
      ASSERT_TRUE(nb_btree_insert(t, box(k), box(i)));
      ref[k] = i;
    }
  }
  ASSERT_EQ(nb_btree_size(t), ref.size());
  auto it = ref.begin();
  for (nb_btree_node_t* n = nb_btree_first_node(t); n; n = nb_btree_next_node(t, n), ++it) {
    ASSERT_NE(it, ref.end());
    EXPECT_EQ(unbox(nb_btree_node_key(n)), it->first);
    EXPECT_EQ(unbox(nb_btree_node_value(n)), it->second);
  }
  EXPECT_EQ(it, ref.end());
  EXPECT_EQ(unbox(nb_btree_node_key(nb_btree_last_node(t))), ref.rbegin()->first);

  // low_bound and remove_until agree with the reference's lower_bound.
  int probe = 250;
  EXPECT_EQ(unbox(nb_btree_node_key(nb_btree_low_bound(t, &probe))), ref.lower_bound(probe)->first);
  size_t below = std::distance(ref.begin(), ref.lower_bound(probe));
  EXPECT_EQ(nb_btree_remove_until(t, &probe), below);
  EXPECT_EQ(unbox(nb_btree_node_key(nb_btree_first_node(t))), ref.lower_bound(probe)->first);
  // 1000 is above every key that can occur, so there is no lower bound.
  int past = 1000;
  EXPECT_EQ(nb_btree_low_bound(t, &past), nullptr);

  // remove_node while walking: drop the odd keys.
  for (nb_btree_node_t* n = nb_btree_first_node(t); n;) {
    // remove_node returns the node after the one it removed, so the walk goes on without calling
    // next_node on a freed node.
    n = unbox(nb_btree_node_key(n)) % 2 ? nb_btree_remove_node(t, n) : nb_btree_next_node(t, n);
  }
  for (nb_btree_node_t* n = nb_btree_first_node(t); n; n = nb_btree_next_node(t, n)) {
    EXPECT_EQ(unbox(nb_btree_node_key(n)) % 2, 0);
  }
  nb_btree_clear(t);
  EXPECT_EQ(nb_btree_size(t), 0u);
  EXPECT_EQ(nb_btree_first_node(t), nullptr);
  nb_btree_free(t);
}

TEST_F(Containers, BtreeCopyAndAssignMakeIndependentCopies) {
  nb_btree_t* t = nb_btree_new(compare_text, free_text, free_text);
  ASSERT_TRUE(nb_btree_insert(t, text("b"), text("2")));
  ASSERT_TRUE(nb_btree_insert(t, text("a"), text("1")));
  // Sharing pointers with a tree that frees them is refused.
  EXPECT_EQ(nb_btree_copy(t, nullptr, copy_text), nullptr);
  // With copiers for both keys and values, the copy holds its own strdup strings and can outlive
  // t.
  nb_btree_t* c = nb_btree_copy(t, copy_text, copy_text);
  ASSERT_NE(c, nullptr);
  nb_btree_free(t);  // the copy must not depend on the original
  EXPECT_EQ(tree_keys(c), (std::vector<std::string>{"a", "b"}));
  EXPECT_STREQ(static_cast<char*>(nb_btree_find(c, "b")), "2");

  nb_btree_t* d = nb_btree_new(compare_text, free_text, free_text);
  ASSERT_TRUE(nb_btree_insert(d, text("z"), text("9")));
  // assign replaces d's only entry, "z", with copies of c's entries and frees "z" and "9" through
  // d's destructors. Assigning d to itself succeeds even with null copiers and leaves both
  // entries.
  ASSERT_TRUE(nb_btree_assign(d, c, copy_text, copy_text));
  EXPECT_EQ(tree_keys(d), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(nb_btree_assign(d, d, nullptr, nullptr));  // self: unchanged
  EXPECT_EQ(nb_btree_size(d), 2u);
  nb_btree_free(c);
  nb_btree_free(d);
}

TEST_F(Containers, SetKeepsOneOfEqualKeysInOrder) {
  nb_set_t* s = nb_set_alloc(compare_text, free_text);
  ASSERT_NE(s, nullptr);
  char* first = text("m");
  // A duplicate insert frees the new string and keeps the first pointer; the check compares
  // pointers, not text.
  ASSERT_TRUE(nb_set_insert(s, first));
  ASSERT_TRUE(nb_set_insert(s, text("a")));
  ASSERT_TRUE(nb_set_insert(s, text("m")));
  EXPECT_EQ(g_freed_text, std::vector<std::string>{"m"});
  EXPECT_EQ(nb_set_size(s), 2u);
  EXPECT_TRUE(nb_set_contains(s, "m"));
  EXPECT_FALSE(nb_set_contains(s, "x"));
  nb_set_node_t* n = nb_set_first_node(s);
  EXPECT_STREQ(static_cast<char*>(nb_set_node_key(n)), "a");
  n = nb_set_next_node(s, n);
  EXPECT_EQ(nb_set_node_key(n), first);
  EXPECT_EQ(nb_set_next_node(s, n), nullptr);
  EXPECT_TRUE(nb_set_remove(s, "a"));
  EXPECT_FALSE(nb_set_remove(s, "a"));
  nb_set_clear(s);
  EXPECT_EQ(nb_set_size(s), 0u);
  nb_set_free(s);
}

/* ---- hash table ---- */

TEST_F(Containers, HashTableInsertOfExistingKeyFreesOldKeyAndValue) {
  // For an existing key this table behaves unlike the btree: it frees the old key and value and
  // keeps the new key, as shown by the iterator key equal to second.
  nb_hash_table_t* h = nb_hash_table_new(nb_str_equal, nb_str_hash);
  ASSERT_NE(h, nullptr);
  nb_hash_table_set_dtor(h, free_text, free_box);
  ASSERT_TRUE(nb_hash_table_insert(h, text("id"), box(1)));
  char* second = text("id");
  ASSERT_TRUE(nb_hash_table_insert(h, second, box(2)));
  EXPECT_EQ(nb_hash_table_size(h), 1u);
  EXPECT_EQ(g_freed_text, std::vector<std::string>{"id"});
  EXPECT_EQ(g_freed, std::vector<int>{1});
  EXPECT_EQ(unbox(nb_hash_table_find(h, "id")), 2);
  nb_hash_table_iter_t* it = nb_hash_table_iter(h);
  EXPECT_EQ(nb_hash_table_iter_key(it), second);
  // The same pointers again: nothing to free.
  ASSERT_TRUE(nb_hash_table_replace(h, second, nb_hash_table_find(h, "id")));
  EXPECT_EQ(g_freed.size(), 1u);
  EXPECT_EQ(g_freed_text.size(), 1u);

  // A null value is stored. find cannot tell it from a missing key, but contains can.
  ASSERT_TRUE(nb_hash_table_insert(h, text("nil"), nullptr));
  EXPECT_EQ(nb_hash_table_find(h, "nil"), nullptr);
  EXPECT_TRUE(nb_hash_table_contains(h, "nil"));
  EXPECT_FALSE(nb_hash_table_contains(h, "none"));
  EXPECT_TRUE(nb_hash_table_remove(h, "id"));
  EXPECT_FALSE(nb_hash_table_remove(h, "id"));
  EXPECT_EQ(g_freed, (std::vector<int>{1, 2}));
  nb_hash_table_free(h);
}

// Hashes that collide and hit the reserved values 0 and 1.
uint32_t crowded_hash(const void* key) { return static_cast<uint32_t>(unbox(key) % 3); }

TEST_F(Containers, HashTableMatchesAReferenceMapUnderChurn) {
  // The same churn runs twice, once with nb_int_hash and once with crowded_hash, which sends the
  // 300 keys to just three hash values.
  for (nb_hash_fn hash : {nb_int_hash, crowded_hash}) {
    nb_hash_table_t* h = nb_hash_table_new(nb_int_equal, hash);
    nb_hash_table_set_dtor(h, free_box, free_box);
    std::map<int, int> ref;
    std::mt19937 rng(11);
    // 3000 operations on keys 0..299, half of them removals, each checked against the map.
    for (int i = 0; i < 3000; ++i) {
      int k = static_cast<int>(rng() % 300);
      if (rng() % 2 == 0) {
        ASSERT_EQ(nb_hash_table_remove(h, &k), ref.erase(k) == 1);
      } else {
        ASSERT_TRUE(nb_hash_table_insert(h, box(k), box(i)));
        ref[k] = i;
      }
    }
    ASSERT_EQ(nb_hash_table_size(h), ref.size());
    // Every possible key is checked both ways: a present key must give its latest value, and an
    // absent one null.
    for (int k = 0; k < 300; ++k) {
      auto found = ref.find(k);
      void* v = nb_hash_table_find(h, &k);
      if (found == ref.end()) {
        EXPECT_EQ(v, nullptr) << k;
      } else {
        ASSERT_NE(v, nullptr) << k;
        EXPECT_EQ(unbox(v), found->second);
      }
    }
    std::map<int, int> seen;
    // The callback gets the map through user. An equal map means foreach visited each entry once
    // with its current value.
    nb_hash_table_foreach(h, [](void* k, void* v, void* user) { (*static_cast<std::map<int, int>*>(user))[unbox(k)] = unbox(v); }, &seen);
    EXPECT_EQ(seen, ref);

    // Remove the even keys while walking; the walk still visits every entry.
    size_t visited = 0;
    // visited counts every step, including those that removed an entry. Equality with the map's
    // size means iter_remove returns the next entry without skipping one.
    for (nb_hash_table_iter_t* it = nb_hash_table_iter(h); it; ++visited) {
      it = unbox(nb_hash_table_iter_key(it)) % 2 == 0 ? nb_hash_table_iter_remove(h, it) : nb_hash_table_iter_next(h, it);
    }
    EXPECT_EQ(visited, ref.size());
    for (auto e = ref.begin(); e != ref.end();) e = e->first % 2 == 0 ? ref.erase(e) : std::next(e);
    EXPECT_EQ(nb_hash_table_size(h), ref.size());
    for (auto& e : ref) EXPECT_TRUE(nb_hash_table_contains(h, &e.first));

    // remove_all frees every key and value, yet the table must still accept a new insert
    // afterwards.
    nb_hash_table_remove_all(h);
    EXPECT_EQ(nb_hash_table_size(h), 0u);
    EXPECT_EQ(nb_hash_table_iter(h), nullptr);
    int k = 1;
    ASSERT_TRUE(nb_hash_table_insert(h, box(k), box(k)));  // usable after remove_all
    EXPECT_EQ(unbox(nb_hash_table_find(h, &k)), 1);
    nb_hash_table_free(h);
  }
}

TEST_F(Containers, HashAndEqualityProcedures) {
  // The std::string copy has a different address, so the hash depends on the characters, not the
  // pointer.
  EXPECT_EQ(nb_str_hash("abc"), nb_str_hash(std::string("abc").c_str()));
  EXPECT_NE(nb_str_hash("abc"), nb_str_hash("abd"));
  EXPECT_TRUE(nb_str_equal("abc", "abc"));
  EXPECT_FALSE(nb_str_equal("abc", "ab"));
  int i1 = 42, i2 = 42, i3 = 43;
  EXPECT_EQ(nb_int_hash(&i1), nb_int_hash(&i2));
  EXPECT_TRUE(nb_int_equal(&i1, &i2));
  EXPECT_FALSE(nb_int_equal(&i1, &i3));
  int64_t l1 = INT64_C(1) << 40, l2 = INT64_C(1) << 40, l3 = (INT64_C(1) << 40) + 1;
  EXPECT_EQ(nb_int64_hash(&l1), nb_int64_hash(&l2));
  EXPECT_NE(nb_int64_hash(&l1), nb_int64_hash(&l3));
  EXPECT_TRUE(nb_int64_equal(&l1, &l2));
  EXPECT_FALSE(nb_int64_equal(&l1, &l3));
  double zero = 0.0, negative_zero = -0.0, half = 0.5;
  // 0.0 and -0.0 compare equal and hash the same, so a table keyed on either finds the other,
  // while 0.5 finds nothing.
  EXPECT_TRUE(nb_double_equal(&zero, &negative_zero));
  EXPECT_EQ(nb_double_hash(&zero), nb_double_hash(&negative_zero));
  EXPECT_FALSE(nb_double_equal(&zero, &half));

  // Keys of each kind work in a table.
  nb_hash_table_t* h = nb_hash_table_new(nb_double_equal, nb_double_hash);
  // The table has no destructors, so pointers to locals can be stored as keys and values.
  ASSERT_TRUE(nb_hash_table_insert(h, &zero, &i1));
  EXPECT_EQ(nb_hash_table_find(h, &negative_zero), &i1);
  EXPECT_EQ(nb_hash_table_find(h, &half), nullptr);
  nb_hash_table_free(h);
}

/* ---- array, heap, stack ---- */

struct Pair {
  int key;
  int seq;
};
int compare_pair_keys(const void* a, const void* b) {
  return static_cast<const Pair*>(a)->key - static_cast<const Pair*>(b)->key;
}
std::vector<int> g_dropped_seq;
// Elements are stored inline, so the destructor receives each dropped element in place and records
// its seq without freeing it.
void drop_pair(void* p) { g_dropped_seq.push_back(static_cast<Pair*>(p)->seq); }

std::vector<int> seqs(nb_array_t* a) {
  std::vector<int> out;
  for (size_t i = 0; i < nb_array_size(a); ++i) out.push_back(static_cast<Pair*>(nb_array_at(a, i))->seq);
  return out;
}

TEST_F(Containers, ArrayEditsAndDisposesOfDroppedElements) {
  g_dropped_seq.clear();
  nb_array_t* a = nb_array_new(sizeof(Pair), drop_pair);
  ASSERT_NE(a, nullptr);
  Pair ab[] = {{0, 1}, {0, 2}};
  Pair c{0, 3}, d{0, 4};
  // Append gives 1 2, prepend gives 3 1 2, and inserting 4 at index 2 gives 3 1 4 2. Index 5 is
  // beyond the size of 4 and is refused.
  ASSERT_TRUE(nb_array_append(a, ab, 2));
  ASSERT_TRUE(nb_array_prepend(a, &c, 1));
  ASSERT_TRUE(nb_array_insert(a, 2, &d, 1));
  EXPECT_EQ(seqs(a), (std::vector<int>{3, 1, 4, 2}));
  EXPECT_FALSE(nb_array_insert(a, 5, &d, 1));
  EXPECT_EQ(nb_array_data(a), nb_array_at(a, 0));
  // Removing index 1 drops seq 1. Index 3 no longer exists once the size is 3, so that removal is
  // refused.
  EXPECT_TRUE(nb_array_remove(a, 1));
  EXPECT_FALSE(nb_array_remove(a, 3));
  EXPECT_EQ(seqs(a), (std::vector<int>{3, 4, 2}));
  EXPECT_EQ(g_dropped_seq, std::vector<int>{1});

  ASSERT_TRUE(nb_array_set_size(a, 5));  // grows with zeroed elements
  EXPECT_EQ(seqs(a), (std::vector<int>{3, 4, 2, 0, 0}));
  // Shrinking from 5 to 2 drops indices 4, 3 and 2 from the end, recording 0, 0, 2. The seqs left
  // are 3 and 4, which sum to 7.
  ASSERT_TRUE(nb_array_set_size(a, 2));
  EXPECT_EQ(g_dropped_seq, (std::vector<int>{1, 0, 0, 2}));
  int sum = 0;
  nb_array_foreach(a, [](void* e, void* user) { *static_cast<int*>(user) += static_cast<Pair*>(e)->seq; }, &sum);
  EXPECT_EQ(sum, 7);
  // Growing far past the first block keeps the contents.
  std::vector<Pair> many(1000, Pair{1, 9});
  ASSERT_TRUE(nb_array_append(a, many.data(), many.size()));
  EXPECT_EQ(nb_array_size(a), 1002u);
  EXPECT_EQ(seqs(a)[1], 4);
  nb_array_free(a);
  // The 4 drops recorded earlier plus all 1002 elements dropped by free.
  EXPECT_EQ(g_dropped_seq.size(), 4u + 1002u);
}

TEST_F(Containers, ArraySortIsStableAndQuickSortOrders) {
  nb_array_t* a = nb_array_new(sizeof(Pair), nullptr);
  std::mt19937 rng(3);
  // Keys 0..9 repeat about 30 times each, and seq is the insertion index, so stability can be seen
  // among equal keys.
  for (int i = 0; i < 300; ++i) {
    Pair p{static_cast<int>(rng() % 10), i};
    ASSERT_TRUE(nb_array_append(a, &p, 1));
  }
  nb_array_t* b = nb_array_new(sizeof(Pair), nullptr);
  // b receives a raw copy of a's elements, so both sorts start from the same order.
  ASSERT_TRUE(nb_array_append(b, nb_array_data(a), nb_array_size(a)));

  // The stable sort must keep seq ascending among equal keys. quick_sort is checked only for key
  // order.
  nb_array_sort(a, compare_pair_keys);
  for (size_t i = 1; i < nb_array_size(a); ++i) {
    auto* prev = static_cast<Pair*>(nb_array_at(a, i - 1));
    auto* cur = static_cast<Pair*>(nb_array_at(a, i));
    ASSERT_TRUE(prev->key < cur->key || (prev->key == cur->key && prev->seq < cur->seq)) << i;
  }
  nb_array_quick_sort(b, compare_pair_keys);
  for (size_t i = 1; i < nb_array_size(b); ++i) {
    ASSERT_LE(static_cast<Pair*>(nb_array_at(b, i - 1))->key, static_cast<Pair*>(nb_array_at(b, i))->key);
  }
  nb_array_free(a);
  nb_array_free(b);
}

TEST_F(Containers, HeapPopsLowestFirstAndStackIsLastInFirstOut) {
  nb_heap_t* h = nb_heap_init(compare_boxes, free_box);
  ASSERT_NE(h, nullptr);
  std::vector<int> pushed;
  std::mt19937 rng(5);
  // 100 values in 0..49 with seed 5 are pushed, and 60 are popped. After the 30th pop a -1 is
  // pushed, and it must come out next.
  for (int i = 0; i < 100; ++i) {
    int v = static_cast<int>(rng() % 50);
    pushed.push_back(v);
    ASSERT_TRUE(nb_heap_push(h, box(v)));
  }
  std::vector<int> popped;
  for (int i = 0; i < 60; ++i) {
    int* top = static_cast<int*>(nb_heap_top(h));
    int* v = static_cast<int*>(nb_heap_pop(h));
    ASSERT_EQ(v, top);
    popped.push_back(*v);
    delete v;
    if (i == 29) {
      ASSERT_TRUE(nb_heap_push(h, box(-1)));  // a new lowest mid-way
    }
  }
  // Expected pops: sorting all values with -1 and keeping 60 gives -1 and the 59 smallest
  // originals. Moving -1 to index 30 gives 30 originals, then -1, then 29 more. That leaves 101 -
  // 60 = 41.
  pushed.push_back(-1);
  std::vector<int> lowest = sorted(pushed);
  lowest.resize(60);
  lowest.erase(std::find(lowest.begin(), lowest.end(), -1));
  lowest.insert(lowest.begin() + 30, -1);  // popped right after it was pushed
  EXPECT_EQ(popped, lowest);
  EXPECT_EQ(nb_heap_size(h), 41u);
  EXPECT_TRUE(g_freed.empty());
  nb_heap_free(h);  // frees the 41 left
  EXPECT_EQ(g_freed.size(), 41u);

  g_freed.clear();
  nb_stack_t* s = nb_stack_alloc(free_box);
  // Pushing 0..4 and popping 4 leaves 0..3. clear frees them from the top down, 3 2 1 0, and
  // popping an empty stack gives null.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(nb_stack_push(s, box(i)));
  EXPECT_EQ(unbox(nb_stack_top(s)), 4);
  int* top = static_cast<int*>(nb_stack_pop(s));
  EXPECT_EQ(*top, 4);
  delete top;
  EXPECT_EQ(nb_stack_size(s), 4u);
  nb_stack_clear(s);
  EXPECT_TRUE(nb_stack_empty(s));
  EXPECT_EQ(nb_stack_pop(s), nullptr);
  EXPECT_EQ(g_freed, (std::vector<int>{3, 2, 1, 0}));
  nb_stack_free(s);
}

/* ---- ring buffer ---- */

TEST_F(Containers, RingBufferRoundsCapacityUpToAPowerOfTwo) {
  struct Case {
    size_t asked;
    size_t holds;
  } cases[] = {{1, 1}, {5, 8}, {8, 8}, {43, 64}, {1000, 1024}};
  for (const Case& c : cases) {
    nb_ring_buffer_t* r = nb_ring_buffer_alloc(4, c.asked);
    ASSERT_NE(r, nullptr) << c.asked;
    for (uint32_t i = 0; i < c.holds; ++i) ASSERT_TRUE(nb_ring_buffer_write_one(r, &i)) << c.asked;
    EXPECT_TRUE(nb_ring_buffer_full(r));
    uint32_t extra = 99;
    EXPECT_FALSE(nb_ring_buffer_write_one(r, &extra)) << c.asked;
    EXPECT_EQ(nb_ring_buffer_size(r), c.holds);
    nb_ring_buffer_unref(r);
  }
  // Zero capacity, zero element size, capacity over the maximum, and an element size times
  // capacity that overflows are all refused.
  EXPECT_EQ(nb_ring_buffer_alloc(4, 0), nullptr);
  EXPECT_EQ(nb_ring_buffer_alloc(0, 4), nullptr);
  EXPECT_EQ(nb_ring_buffer_alloc(1, NB_RING_BUFFER_MAX_CAPACITY + 1), nullptr);
  EXPECT_EQ(nb_ring_buffer_alloc(SIZE_MAX / 2, NB_RING_BUFFER_MAX_CAPACITY), nullptr);  // size overflow
}

TEST_F(Containers, RingBufferIsFifoAcrossTheWrap) {
  // A request for 5 rounds up to 8, which is why the free room is 8 minus the size.
  nb_ring_buffer_t* r = nb_ring_buffer_alloc(sizeof(int), 5);
  int out = 0;
  EXPECT_FALSE(nb_ring_buffer_read_one(r, &out));
  EXPECT_EQ(nb_ring_buffer_peek_front(r), nullptr);
  int next_in = 0, next_out = 0;
  // Batches of 5 in, 3 out, then drain: the indices wrap several times.
  for (int round = 0; round < 6; ++round) {
    int batch[5];
    for (int& v : batch) v = next_in++;
    size_t room = 8 - nb_ring_buffer_size(r);
    size_t written = nb_ring_buffer_write(r, batch, 5);
    EXPECT_EQ(written, std::min<size_t>(5, room));
    next_in -= static_cast<int>(5 - written);
    // peek_back returns the last accepted value, one below the adjusted next_in.
    EXPECT_EQ(*static_cast<int*>(nb_ring_buffer_peek_back(r)), next_in - 1);
    int got[3];
    size_t read = nb_ring_buffer_read(r, got, 3);
    for (size_t i = 0; i < read; ++i) EXPECT_EQ(got[i], next_out++);
  }
  while (nb_ring_buffer_read_one(r, &out)) EXPECT_EQ(out, next_out++);
  // Draining the rest must produce exactly the accepted values, in order, with none lost or
  // repeated across the wraps.
  EXPECT_EQ(next_out, next_in);
  EXPECT_TRUE(nb_ring_buffer_empty(r));
  nb_ring_buffer_unref(r);
}

TEST_F(Containers, RingBufferDestructorRunsForDroppedElementsOnly) {
  nb_ring_buffer_t* r = nb_ring_buffer_alloc(sizeof(int*), 4);
  // The elements are int* pointers, so the destructor frees the box each element points to.
  nb_ring_buffer_set_dtor(r, [](void* element) { free_box(*static_cast<int**>(element)); });
  for (int i = 0; i < 4; ++i) {
    int* b = box(i);
    ASSERT_TRUE(nb_ring_buffer_write_one(r, &b));
  }
  EXPECT_EQ(**static_cast<int**>(nb_ring_buffer_peek_front(r)), 0);
  EXPECT_EQ(**static_cast<int**>(nb_ring_buffer_peek_back(r)), 3);
  int* taken = nullptr;
  // pop_front with an output copies the pointer out and skips the destructor. pop_back with null
  // runs the destructor on 3.
  ASSERT_TRUE(nb_ring_buffer_pop_front(r, &taken));  // handed over
  EXPECT_EQ(*taken, 0);
  delete taken;
  ASSERT_TRUE(nb_ring_buffer_pop_back(r, nullptr));  // dropped
  EXPECT_EQ(g_freed, std::vector<int>{3});

  EXPECT_EQ(nb_ring_buffer_ref(r), r);
  // The first unref leaves one reference, and the last one frees the remaining 1 and 2 from front
  // to back.
  nb_ring_buffer_unref(r);
  EXPECT_EQ(g_freed.size(), 1u);  // one reference left
  nb_ring_buffer_unref(r);       // releases 1 and 2
  EXPECT_EQ(g_freed, (std::vector<int>{3, 1, 2}));
}

/* ---- null containers ---- */

TEST_F(Containers, NullContainersAreHarmless) {
  // Every call on a null container returns false, null or 0, or does nothing. empty reports true
  // and full reports false. Constructors given a null comparator, a null equality function or zero
  // element size return null.
  int v = 0;
  nb_list2_free(nullptr);
  EXPECT_FALSE(nb_list2_append(nullptr, &v));
  EXPECT_FALSE(nb_list2_prepend(nullptr, &v));
  EXPECT_FALSE(nb_list2_remove(nullptr, &v));
  EXPECT_EQ(nb_list2_remove_head(nullptr), nullptr);
  EXPECT_EQ(nb_list2_front(nullptr), nullptr);
  EXPECT_EQ(nb_list2_back(nullptr), nullptr);
  EXPECT_EQ(nb_list2_at(nullptr, 0), nullptr);
  EXPECT_EQ(nb_list2_size(nullptr), 0u);
  EXPECT_TRUE(nb_list2_empty(nullptr));
  EXPECT_EQ(nb_list2_find(nullptr, nullptr, nullptr), nullptr);
  nb_list2_clear(nullptr);
  EXPECT_EQ(nb_list2_iterator(nullptr), nullptr);
  EXPECT_EQ(nb_list2_iterator_value(nullptr), nullptr);
  EXPECT_EQ(nb_list2_iterator_next(nullptr), nullptr);
  EXPECT_EQ(nb_list2_iterator_remove(nullptr, nullptr), nullptr);

  EXPECT_EQ(nb_dlist_ref(nullptr), nullptr);
  nb_dlist_unref(nullptr);
  EXPECT_FALSE(nb_dlist_push_back(nullptr, &v));
  EXPECT_FALSE(nb_dlist_push_front(nullptr, &v));
  EXPECT_EQ(nb_dlist_pop_back(nullptr), nullptr);
  EXPECT_EQ(nb_dlist_pop_front(nullptr), nullptr);
  EXPECT_EQ(nb_dlist_front(nullptr), nullptr);
  EXPECT_EQ(nb_dlist_back(nullptr), nullptr);
  EXPECT_EQ(nb_dlist_size(nullptr), 0u);
  nb_dlist_clear(nullptr);
  EXPECT_EQ(nb_dlist_iter(nullptr), nullptr);
  EXPECT_EQ(nb_dlist_riter(nullptr), nullptr);
  EXPECT_EQ(nb_dlist_iter_next(nullptr), nullptr);
  EXPECT_EQ(nb_dlist_riter_next(nullptr), nullptr);
  EXPECT_EQ(nb_dlist_iter_value(nullptr), nullptr);
  EXPECT_EQ(nb_dlist_iter_erase(nullptr, nullptr), nullptr);

  EXPECT_EQ(nb_order_list_alloc(nullptr), nullptr);
  nb_order_list_free(nullptr);
  EXPECT_FALSE(nb_order_list_insert(nullptr, &v));
  EXPECT_EQ(nb_order_list_front(nullptr), nullptr);
  EXPECT_EQ(nb_order_list_pop_front(nullptr), nullptr);
  EXPECT_FALSE(nb_order_list_remove(nullptr, &v));
  EXPECT_EQ(nb_order_list_size(nullptr), 0u);
  nb_order_list_clear(nullptr);
  EXPECT_EQ(nb_order_list_iter(nullptr), nullptr);
  EXPECT_EQ(nb_order_list_iter_value(nullptr), nullptr);
  EXPECT_EQ(nb_order_list_iter_next(nullptr, nullptr), nullptr);
  nb_order_list_iter_remove(nullptr, nullptr);
  nb_order_list_iter_release(nullptr, nullptr);

  EXPECT_EQ(nb_btree_new(nullptr, nullptr, nullptr), nullptr);
  nb_btree_free(nullptr);
  EXPECT_FALSE(nb_btree_insert(nullptr, &v, &v));
  EXPECT_FALSE(nb_btree_replace(nullptr, &v, &v));
  EXPECT_EQ(nb_btree_find(nullptr, &v), nullptr);
  EXPECT_EQ(nb_btree_find_node(nullptr, &v), nullptr);
  EXPECT_FALSE(nb_btree_remove(nullptr, &v));
  EXPECT_EQ(nb_btree_remove_node(nullptr, nullptr), nullptr);
  EXPECT_EQ(nb_btree_first_node(nullptr), nullptr);
  EXPECT_EQ(nb_btree_last_node(nullptr), nullptr);
  EXPECT_EQ(nb_btree_next_node(nullptr, nullptr), nullptr);
  EXPECT_EQ(nb_btree_node_key(nullptr), nullptr);
  EXPECT_EQ(nb_btree_node_value(nullptr), nullptr);
  EXPECT_EQ(nb_btree_low_bound(nullptr, &v), nullptr);
  EXPECT_EQ(nb_btree_remove_until(nullptr, &v), 0u);
  EXPECT_EQ(nb_btree_size(nullptr), 0u);
  nb_btree_clear(nullptr);
  EXPECT_FALSE(nb_btree_assign(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(nb_btree_copy(nullptr, nullptr, nullptr), nullptr);
  nb_set_free(nullptr);
  EXPECT_FALSE(nb_set_insert(nullptr, &v));
  EXPECT_FALSE(nb_set_contains(nullptr, &v));
  EXPECT_FALSE(nb_set_remove(nullptr, &v));
  EXPECT_EQ(nb_set_size(nullptr), 0u);
  nb_set_clear(nullptr);
  EXPECT_EQ(nb_set_first_node(nullptr), nullptr);
  EXPECT_EQ(nb_set_next_node(nullptr, nullptr), nullptr);
  EXPECT_EQ(nb_set_node_key(nullptr), nullptr);

  EXPECT_EQ(nb_hash_table_new(nullptr, nb_str_hash), nullptr);
  nb_hash_table_free(nullptr);
  nb_hash_table_set_dtor(nullptr, nullptr, nullptr);
  EXPECT_FALSE(nb_hash_table_insert(nullptr, &v, &v));
  EXPECT_FALSE(nb_hash_table_replace(nullptr, &v, &v));
  EXPECT_EQ(nb_hash_table_find(nullptr, &v), nullptr);
  EXPECT_FALSE(nb_hash_table_contains(nullptr, &v));
  EXPECT_FALSE(nb_hash_table_remove(nullptr, &v));
  nb_hash_table_remove_all(nullptr);
  EXPECT_EQ(nb_hash_table_size(nullptr), 0u);
  nb_hash_table_foreach(nullptr, nullptr, nullptr);
  EXPECT_EQ(nb_hash_table_iter(nullptr), nullptr);
  EXPECT_EQ(nb_hash_table_iter_next(nullptr, nullptr), nullptr);
  EXPECT_EQ(nb_hash_table_iter_key(nullptr), nullptr);
  EXPECT_EQ(nb_hash_table_iter_value(nullptr), nullptr);
  EXPECT_EQ(nb_hash_table_iter_remove(nullptr, nullptr), nullptr);

  EXPECT_EQ(nb_array_new(0, nullptr), nullptr);
  nb_array_free(nullptr);
  EXPECT_FALSE(nb_array_append(nullptr, &v, 1));
  EXPECT_FALSE(nb_array_prepend(nullptr, &v, 1));
  EXPECT_FALSE(nb_array_insert(nullptr, 0, &v, 1));
  EXPECT_FALSE(nb_array_remove(nullptr, 0));
  EXPECT_FALSE(nb_array_set_size(nullptr, 1));
  EXPECT_EQ(nb_array_size(nullptr), 0u);
  EXPECT_EQ(nb_array_at(nullptr, 0), nullptr);
  EXPECT_EQ(nb_array_data(nullptr), nullptr);
  nb_array_sort(nullptr, compare_boxes);
  nb_array_quick_sort(nullptr, compare_boxes);
  nb_array_foreach(nullptr, nullptr, nullptr);
  EXPECT_EQ(nb_heap_init(nullptr, nullptr), nullptr);
  nb_heap_free(nullptr);
  EXPECT_FALSE(nb_heap_push(nullptr, &v));
  EXPECT_EQ(nb_heap_top(nullptr), nullptr);
  EXPECT_EQ(nb_heap_pop(nullptr), nullptr);
  EXPECT_EQ(nb_heap_size(nullptr), 0u);
  nb_heap_clear(nullptr);
  nb_stack_free(nullptr);
  EXPECT_FALSE(nb_stack_push(nullptr, &v));
  EXPECT_EQ(nb_stack_top(nullptr), nullptr);
  EXPECT_EQ(nb_stack_pop(nullptr), nullptr);
  EXPECT_EQ(nb_stack_size(nullptr), 0u);
  nb_stack_clear(nullptr);

  EXPECT_EQ(nb_ring_buffer_ref(nullptr), nullptr);
  nb_ring_buffer_unref(nullptr);
  nb_ring_buffer_set_dtor(nullptr, nullptr);
  EXPECT_FALSE(nb_ring_buffer_write_one(nullptr, &v));
  EXPECT_FALSE(nb_ring_buffer_read_one(nullptr, &v));
  EXPECT_EQ(nb_ring_buffer_write(nullptr, &v, 1), 0u);
  EXPECT_EQ(nb_ring_buffer_read(nullptr, &v, 1), 0u);
  EXPECT_EQ(nb_ring_buffer_peek_front(nullptr), nullptr);
  EXPECT_EQ(nb_ring_buffer_peek_back(nullptr), nullptr);
  EXPECT_FALSE(nb_ring_buffer_pop_front(nullptr, nullptr));
  EXPECT_FALSE(nb_ring_buffer_pop_back(nullptr, nullptr));
  EXPECT_EQ(nb_ring_buffer_size(nullptr), 0u);
  EXPECT_TRUE(nb_ring_buffer_empty(nullptr));
  EXPECT_FALSE(nb_ring_buffer_full(nullptr));
  nb_ring_buffer_clear(nullptr);
}

/* ---- failing allocations ---- */

// Fails the i-th HAL allocation for every i until a run needs no failure. A
// container that refuses a value leaves it to the caller, which frees it here:
// a container that had also freed it shows up as a double free, one that kept
// it anyway as a wrong content check, and anything dropped as a leak (the
// sanitizer build). The contents must always be exactly what was accepted.
TEST_F(Containers, FailedAllocationsLeaveValuesWithTheCaller) {
  // Failure injection is switched off before the loop so the record and vectors are set up without
  // failures.
  HAL_TestFailAllocAfter(-1);
  for (int64_t i = 0;; ++i) {
    ASSERT_LT(i, 1000);
    g_freed.clear();
    bool complete = true;
    // refused frees a value the container turned down and marks the run incomplete. If the
    // container had freed it too, ASan reports a double free.
    auto refused = [&](int* v) {
      delete v;
      complete = false;
    };
    std::vector<int> list_kept, dlist_kept, tree_kept, hash_kept, array_kept, heap_kept, order_kept;
    HAL_TestFailAllocAfter(i);

    nb_list2_t* list = nb_list2_alloc(free_box);
    nb_dlist_t* dlist = nb_dlist_alloc(free_box);
    // The btree and hash table get no value destructor; every value stored below is null.
    nb_btree_t* tree = nb_btree_new(compare_boxes, free_box, nullptr);
    nb_hash_table_t* hash = nb_hash_table_new(nb_int_equal, nb_int_hash);
    nb_hash_table_set_dtor(hash, free_box, nullptr);
    nb_array_t* array = nb_array_new(sizeof(int), nullptr);
    nb_heap_t* heap = nb_heap_init(compare_boxes, free_box);
    nb_order_list_t* order = nb_order_list_alloc(compare_boxes);
    // A capacity of 3 rounds up to 4, so the single write below needs room for only one element.
    nb_ring_buffer_t* ring = nb_ring_buffer_alloc(sizeof(int), 3);
    int order_values[24];
    for (int v = 0; v < 24; ++v) {
      // 7 and 24 share no factor, so v = 0..23 gives each of 0..23 exactly once: 0, 7, 14, 21, 4,
      // 11 and so on.
      const int k = (v * 7) % 24;  // out of order, to exercise rebalancing
      int* b = box(k);
      if (nb_list2_append(list, b)) list_kept.push_back(k); else refused(b);
      b = box(k);
      // push_front reverses the order, so the expected list is built by prepending.
      if (nb_dlist_push_front(dlist, b)) dlist_kept.insert(dlist_kept.begin(), k); else refused(b);
      b = box(k);
      if (nb_btree_insert(tree, b, nullptr)) tree_kept.push_back(k); else refused(b);
      b = box(k);
      if (nb_hash_table_insert(hash, b, nullptr)) hash_kept.push_back(k); else refused(b);
      // The array copies the int into its own storage, so a refused insert leaves nothing to free.
      // Inserting at 0 reverses the order.
      if (nb_array_insert(array, 0, &k, 1)) array_kept.insert(array_kept.begin(), k); else complete = false;
      b = box(k);
      if (nb_heap_push(heap, b)) heap_kept.push_back(k); else refused(b);
      order_values[v] = k;
      // The order list stores pointers into order_values and has no destructor, so nothing is
      // freed when it refuses one.
      if (nb_order_list_insert(order, &order_values[v])) order_kept.push_back(k); else complete = false;
    }
    nb_array_sort(array, compare_boxes);  // falls back to sorting in place
    // The key copier boxes a new int for each key. The null value copier is accepted here because
    // this tree has no value destructor.
    nb_btree_t* copy = nb_btree_copy(tree, [](const void* k) -> void* { return box(unbox(k)); }, nullptr);
    const int one = 1;
    const bool ring_took = nb_ring_buffer_write_one(ring, &one);
    // A null container or copy also means an allocation failed, so the run does not count as
    // complete.
    complete = complete && list && dlist && tree && hash && array && heap && order && ring && copy;
    HAL_TestFailAllocAfter(-1);

    // What each container holds is exactly what it accepted.
    EXPECT_EQ(list2_values(list), list_kept) << i;
    std::vector<int> walked;
    for (nb_dlist_iter_t* it = nb_dlist_iter(dlist); it; it = nb_dlist_iter_next(it)) {
      walked.push_back(unbox(nb_dlist_iter_value(it)));
    }
    EXPECT_EQ(walked, dlist_kept) << i;
    walked.clear();
    for (nb_btree_node_t* n = nb_btree_first_node(tree); n; n = nb_btree_next_node(tree, n)) {
      walked.push_back(unbox(nb_btree_node_key(n)));
    }
    // Keys 0..23 are unique, so the tree's in-order walk must equal the sorted accepted keys.
    EXPECT_EQ(walked, sorted(tree_kept)) << i;
    if (copy) {
      EXPECT_EQ(nb_btree_size(copy), tree_kept.size()) << i;
    }
    EXPECT_EQ(nb_hash_table_size(hash), hash_kept.size()) << i;
    for (int k : hash_kept) EXPECT_TRUE(nb_hash_table_contains(hash, &k)) << i;
    std::vector<int> in_array;
    for (size_t j = 0; j < nb_array_size(array); ++j) in_array.push_back(*static_cast<int*>(nb_array_at(array, j)));
    EXPECT_EQ(in_array, sorted(array_kept)) << i;
    std::vector<int> popped;
    // Each pop's value is freed here, so the heap is empty before nb_heap_free, and the pops must
    // come out ascending.
    while (void* top = nb_heap_top(heap)) {
      popped.push_back(unbox(top));
      free_box(nb_heap_pop(heap));
    }
    EXPECT_EQ(popped, sorted(heap_kept)) << i;
    std::vector<int> ordered;
    while (void* front = nb_order_list_pop_front(order)) ordered.push_back(unbox(front));
    EXPECT_EQ(ordered, sorted(order_kept)) << i;
    // The check expects the single write to succeed whenever the ring was created, and the size to
    // be 1 then and 0 for a null ring.
    EXPECT_EQ(ring_took, ring != nullptr) << i;
    EXPECT_EQ(nb_ring_buffer_size(ring), ring ? 1u : 0u) << i;

    // Every container is released even when null; the null-container test shows each release
    // function accepts null.
    nb_list2_free(list);
    nb_dlist_unref(dlist);
    nb_btree_free(tree);
    nb_btree_free(copy);
    nb_hash_table_free(hash);
    nb_array_free(array);
    nb_heap_free(heap);
    nb_order_list_free(order);
    nb_ring_buffer_unref(ring);
    if (complete) break;
  }
}

}  // namespace
