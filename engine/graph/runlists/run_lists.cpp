#include "engine/graph/runlists/spare_lists.h"

#include "engine/serial/retained.h"

namespace GraphData {
namespace {

// Leaked on purpose: a graph may go after the library's statics.
template <class V>
trisk::Retained<V>& spares() {
  static auto* r = new trisk::Retained<V>;
  return *r;
}

template <class V>
void keep(V& v) noexcept {
  v.clear();
  try {
    spares<V>().give(v, v.capacity() * sizeof(typename V::value_type));
  } catch (...) {
    // A mutex that cannot be locked: the buffer goes with the vector.
  }
}

template <class V>
void take(V& v, size_t n) {
  if (v.capacity() >= n) return;
  V spare;
  if (n <= trisk::kRetainedBudget / sizeof(typename V::value_type) &&
      spares<V>().take(n * sizeof(typename V::value_type), spare))
    v.swap(spare);
  v.reserve(n);
}

}  // namespace

void keep_spares(RunLists& rl) noexcept {
  for (RunListSet& l : rl.lists) {
    keep(l.exec_list);
    keep(l.ops);
    keep(l.op_infos);
  }
}

void reserve_from_spares(std::vector<trisk::Executable*>& v, size_t n) { take(v, n); }
void reserve_from_spares(std::vector<OpInfo, UnzeroedAllocator<OpInfo>>& v, size_t n) { take(v, n); }
void reserve_from_spares(std::vector<trisk::Executable::ExecType>& v, size_t n) { take(v, n); }

}  // namespace GraphData
