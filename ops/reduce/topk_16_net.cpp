// The merge step of the 16-bit top-k running sets: 32 new keys sorted by a
// bitonic network and merged down the set's vectors of 32, each keeping the
// best 32 and passing the rest on.
#include <cstdint>

#include "ops/reduce/topk_16.h"
#include "ops/reduce/topk_sort8.h"

namespace trisk::topk16_detail {
namespace {

// 32 lanes holding a bitonic sequence: sorted greatest first.
inline void merge_network(uint32_t* a) {
  for (unsigned s = 16; s > 0; s >>= 1)
    for (unsigned base = 0; base < 32; base += 2 * s)
      for (unsigned t = 0; t < s; ++t) {
        const uint32_t x = a[base + t], y = a[base + s + t];
        a[base + t] = x > y ? x : y;
        a[base + s + t] = x > y ? y : x;
      }
}

}  // namespace

void topk16_merge_group(uint32_t* set, unsigned vectors, uint32_t* fresh) {
  uint32_t best = 0;
  for (unsigned l = 0; l < 32; ++l) best = fresh[l] > best ? fresh[l] : best;
  // Nothing better than the set's last key: nothing would enter.
  if (best <= set[vectors * 32 - 1]) return;
  topk_sort8_detail::topk8_select_best(fresh, 32, 32, true);
  for (unsigned v = 0; v < vectors; ++v) {
    uint32_t* s = set + 32 * v;
    // The better of each pair stays (s and the reversed fresh form one
    // bitonic run of 64), the other half goes on; both halves are bitonic.
    for (unsigned t = 0; t < 32; ++t) {
      const uint32_t x = s[t], y = fresh[31 - t];
      s[t] = x > y ? x : y;
      fresh[31 - t] = x > y ? y : x;
    }
    merge_network(s);
    merge_network(fresh);
  }
}

}  // namespace trisk::topk16_detail
