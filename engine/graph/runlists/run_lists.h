#pragma once
// The four run lists of a graph (main, vector, matrix, elementwise) and what
// reading them from a serialized graph needs besides the graph.
//
// Run-list section: word 0 the number of entries that follow, word 1 the
// entries of the main list, word 2 those of the vector list (the matrix and
// elementwise counts come earlier, from the aux data). The first
// total - (the four counts) entries are built but placed in no list. An entry:
//   attribute word  bit 31 preload point, bit 30 extended words follow
//   extended words  bits 24-30 the type, bit 31 another follows:
//                   1 slice count (bits 0-7, 2 to 11), 2 predicate (bits 0-23:
//                   offset << 1 | sense, in the first DDR pool), 3 switched-op
//                   configuration (its words follow, see runlist_wrappers.h)
//   op record       op_record.h; bits 30-31 of its class word name the list
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/graph/memory/allocator.h"
#include "engine/graph/op_storage.h"
#include "engine/graph/ops/executable.h"
#include "engine/serial/crate.h"
#include "zp/types64.h"

class Graph;
class OrmandNNEnv;
class Tensor;

namespace trisk {
class Deserializer;
class OSInitWorkerThread;
}  // namespace trisk

namespace GraphData {

// What the graph keeps of one run-list entry, beside the entry itself.
struct OpInfo {
  u64_a8 op_id;
  uint32_t gate;                // the checkpoint the entry waits on
  uint32_t done;                // the checkpoint it counts down; 0xFFFFFFFF none
  char const* type_name;        // null for inserted preload ops
  uint16_t flags;               // left zero here
  uint16_t flags2;
};
static_assert(sizeof(OpInfo) == 24);

// An allocator whose value-less construct leaves a trivial record as it is:
// resize(n) then only reserves room for records the reader writes one by one
// (a large load would otherwise zero megabytes it overwrites next). Every
// other way of filling the vector (assign, push_back, resize with a value)
// constructs as std::allocator does.
template <class T>
struct UnzeroedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnzeroedAllocator<U>;
  };
  UnzeroedAllocator() = default;
  template <class U>
  UnzeroedAllocator(UnzeroedAllocator<U> const&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    static_assert(std::is_trivially_default_constructible_v<U>);
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

struct RunListSet {
  std::vector<trisk::Executable::ExecType> exec_list;  // filled by compilation
  std::vector<trisk::Executable*> ops;                 // in execution order; an object may repeat
  std::vector<OpInfo, UnzeroedAllocator<OpInfo>> op_infos;  // one per ops entry
};

// The run-list store: allocated before every other member of the graph and
// freed last. Its crate holds the ops (and the tensors they own).
// An exec entry wrapped in the debug op hook points at one of these, which
// names what the entry ran before.
struct DebugHookRecord {
  trisk::exec_fn_t function;
  void const* object;
  trisk::Executable const* op;  // the run-list entry
  trisk::ListType list;
};

struct RunLists {
  trisk::tracked_alloc_table tracked_allocations;
  trisk::Crate crate;
  RunListSet lists[4];
  std::vector<trisk::Executable::ExecType> recompile_entries;
  std::deque<DebugHookRecord> debug_hooks;  // entries keep their addresses
  // Per list, runs of exec entries [first, end) the compile wrote with one
  // gate word and no done word: the load's accounting pass judges such a run
  // by its gate once. Cleared with the exec lists.
  struct SharedGateRun {
    uint32_t first;
    uint32_t end;
    int32_t volatile* gate;
  };
  std::vector<SharedGateRun> shared_gate_runs[4];
  // Per list, what the compile found of its ops' tensors while it had them
  // at hand: the ops [0, covered) were checked for storage, and gap_at is the
  // first of them with an operand without storage (gap_slot: the operand,
  // inputs first), or none. The load reports it after the compile's own
  // refusals, and checks the ops past `covered` then. Cleared with the exec
  // lists.
  struct StorageScan {
    static constexpr uint32_t none = 0xFFFFFFFFu;
    uint32_t covered = 0;
    uint32_t gap_at = none;
    uint32_t gap_slot = 0;
  };
  StorageScan storage_scans[4];
  // The graph's inputs and outputs, sorted, once the scans need them.
  std::vector<Tensor const*> bound_tensors;
  bool bound_known = false;
  // What the storage check asks of each class the compiles met (its casts),
  // kept for the load's compiles of short ranges; compiles of one graph
  // never overlap.
  std::unordered_map<uintptr_t, trisk::OperandStorage::ClassCheck> storage_classes;

  RunListSet& operator[](trisk::ListType t) { return lists[static_cast<unsigned>(t)]; }
  RunListSet& operator[](unsigned t) { return lists[t]; }
  RunListSet const& operator[](unsigned t) const { return lists[t]; }
};

}  // namespace GraphData

// The reading modes of the run-list section: plain when the crate has no size
// known in advance (preload ops follow the crate's chunks), attributed when the
// crate is in raw mode (preload ops where the attribute words ask for them),
// segment for one segment of a concurrently read graph.
enum class deser_runlist_mode : unsigned { plain = 0, attributed = 1, segment = 2 };

// What the run lists ask of the environment: the unit counts (slots 2 to 4,
// which give the per-unit thread counts) and the worker threads it has
// (slots 5 to 7).
struct RunlistEnvCounts {
  uint32_t sarn_units = 0;
  uint32_t tolm_units = 0;
  uint32_t dreb_units = 0;
  uint32_t sarn_threads = 0;
  uint32_t tolm_threads = 0;
  uint32_t dreb_threads = 0;

  static RunlistEnvCounts of(OrmandNNEnv const& env);
};

// The header words of a run-list section and the list sizes.
struct RunlistCounts {
  uint32_t main_capacity = 0;
  uint32_t total = 0;
  uint32_t main_count = 0;
  uint32_t vec_count = 0;
  uint32_t mtx_count = 0;
  uint32_t elt_count = 0;

  // The leading entries placed in no list (wraps when the counts exceed the
  // total, which the reader rejects).
  uint32_t skip() const { return total - (main_count + vec_count + mtx_count + elt_count); }
};

// One read's progress: the init worker (null: none) receives each list's new
// entries in batches; init_abort_requested (null: never) is the graph
// registry's answer to whether loading this graph id is to stop.
struct RunlistProgress {
  trisk::OSInitWorkerThread* reporter = nullptr;
  bool (*init_abort_requested)(unsigned long graph_id) = nullptr;
  uint32_t last[4] = {0, 0, 0, 0};
  bool stopped = false;  // an abort was found; no more reports
};

namespace trisk {

// The extra crate bytes that the option "concurrent_deserialize_patch" asks
// for ("measure", "measure+N", "extra:f0:f1:..."); `predicted` is the crate
// size the segment table predicts. Per-segment extras of the "extra:" form go
// to d.seg_extra_bytes. 0, or 105 for an invalid text (logged).
int decode_concurrent_deserialize_patch(std::string const& text, Deserializer& d, uint64_t& extra_bytes,
                                        uint64_t predicted);

// The crate size the segment table predicts (0 without segments).
uint64_t predicted_crate_bytes(Deserializer const& d);

}  // namespace trisk
