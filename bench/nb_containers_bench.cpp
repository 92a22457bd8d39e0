// Cost of the base containers on the paths the SDK uses most: lookups by id
// (hash table, ordered map), sorted insertion of deadlines (order list) and
// the packet queue (ring buffer), next to the standard containers.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "nb_btree.h"
#include "nb_hash_table.h"
#include "nb_list.h"
#include "nb_ring_buffer.h"

namespace {

// Gives -1, 0 or 1 by adding up two comparisons, so unlike x - y it cannot overflow for far-apart
// ints; both the btree and the order list sort with it.
int compare_ints(const void* a, const void* b) {
  int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return (x > y) - (x < y);
}

// Keys are distinct multiples of 7919 (up to 9999 * 7919 = 79,182,081 for 10000 keys, well within
// int), shuffled with a fixed seed so every run and every container sees the same insertion order.
std::vector<int> shuffled_keys(size_t n) {
  std::vector<int> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = static_cast<int>(i * 7919);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(1));
  return keys;
}

void BM_HashTableInsertFind(benchmark::State& state) {
  std::vector<int> keys = shuffled_keys(state.range(0));
  for (auto _ : state) {
    nb_hash_table_t* h = nb_hash_table_new(nb_int_equal, nb_int_hash);
    // The table holds pointers into keys as both key and value, so the vector must outlive the
    // table; it does, since the table is freed inside each iteration.
    for (int& k : keys) nb_hash_table_insert(h, &k, &k);
    for (int& k : keys) benchmark::DoNotOptimize(nb_hash_table_find(h, &k));
    nb_hash_table_free(h);
  }
  // One item is one key, so the per-item time covers its insert, its find and a share of creating
  // and freeing the table.
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(BM_HashTableInsertFind)->Arg(64)->Arg(10000);

void BM_StdUnorderedMapInsertFind(benchmark::State& state) {
  std::vector<int> keys = shuffled_keys(state.range(0));
  for (auto _ : state) {
    std::unordered_map<int, int*> m;
    for (int& k : keys) m[k] = &k;
    // operator[] default-constructs the entry and then assigns it, as the insert above does in one
    // call.
    for (int& k : keys) benchmark::DoNotOptimize(m.find(k));
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(BM_StdUnorderedMapInsertFind)->Arg(64)->Arg(10000);

void BM_BtreeInsertFindWalk(benchmark::State& state) {
  std::vector<int> keys = shuffled_keys(state.range(0));
  for (auto _ : state) {
    nb_btree_t* t = nb_btree_new(compare_ints, nullptr, nullptr);
    for (int& k : keys) nb_btree_insert(t, &k, &k);
    for (int& k : keys) benchmark::DoNotOptimize(nb_btree_find(t, &k));
    // Walks every node in comparator order, matching the range-for over std::map below.
    for (nb_btree_node_t* n = nb_btree_first_node(t); n; n = nb_btree_next_node(t, n)) benchmark::DoNotOptimize(n);
    nb_btree_free(t);
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(BM_BtreeInsertFindWalk)->Arg(64)->Arg(10000);

void BM_StdMapInsertFindWalk(benchmark::State& state) {
  std::vector<int> keys = shuffled_keys(state.range(0));
  for (auto _ : state) {
    std::map<int, int*> m;
    for (int& k : keys) m[k] = &k;
    for (int& k : keys) benchmark::DoNotOptimize(m.find(k));
    for (auto& e : m) benchmark::DoNotOptimize(e.second);
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(BM_StdMapInsertFindWalk)->Arg(64)->Arg(10000);

// Timers: deadlines mostly increasing with some jitter, popped in order.
void BM_OrderListDeadlines(benchmark::State& state) {
  // Each deadline is i * 10 plus 0..49, so it can come before up to four earlier ones: i = 3 gives
  // 30..79 and i = 7 gives 70..119, which keeps most inserts near the tail.
  std::vector<int> deadlines(state.range(0));
  std::mt19937 rng(2);
  for (size_t i = 0; i < deadlines.size(); ++i) deadlines[i] = static_cast<int>(i * 10 + rng() % 50);
  for (auto _ : state) {
    nb_order_list_t* l = nb_order_list_alloc(compare_ints);
    for (int& d : deadlines) nb_order_list_insert(l, &d);
    // Pops until pop_front returns null; the stored pointers are never null, so null here only
    // means the list is empty.
    while (nb_order_list_pop_front(l)) {
    }
    nb_order_list_free(l);
  }
  state.SetItemsProcessed(state.iterations() * deadlines.size());
}
BENCHMARK(BM_OrderListDeadlines)->Arg(64)->Arg(1000);

void BM_RingBufferPointerQueue(benchmark::State& state) {
  // Allocated once outside the timed loop, so only writes and reads are measured; each iteration
  // writes exactly 64 entries and then drains them all.
  nb_ring_buffer_t* r = nb_ring_buffer_alloc(sizeof(void*), 64);
  void* p = &state;
  void* out = nullptr;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) nb_ring_buffer_write_one(r, &p);
    while (nb_ring_buffer_read_one(r, &out)) benchmark::DoNotOptimize(out);
  }
  nb_ring_buffer_unref(r);
  // 64 items per iteration, one write and one read each.
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_RingBufferPointerQueue);

}  // namespace
BENCHMARK_MAIN();
