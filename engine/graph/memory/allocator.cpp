/*
 * Hands out blocks aligned to at least 256 bytes. A given BigBuff with enough room is cut first,
 * otherwise the heap is used. Only heap blocks enter the graph's tracked_allocations table, where
 * tracked_free finds and erases them.
 */
#include "engine/graph/memory/allocator.h"

#include <new>

#include "engine/graph/graph.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "engine/serial/serial_log.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "runtime_alloc.cc";

uintptr_t round_up(uintptr_t v, uintptr_t a) { return (v + a - 1) & ~(a - 1); }

}  // namespace

std::atomic<bool> TrackedAllocError{false};

void* Allocator::tracked_aligned_alloc(unsigned align, unsigned size, fa::BigBuff* bb) {
  uint64_t a = align < 256 ? 256 : align;
  // The extra a bytes pay for rounding up: size 100 gives 356 / 8 = 44 units, or 352 bytes, so a
  // start 8 past a boundary skips 248 and keeps 104.
  uint64_t units = (a + size) / 8;
  if (bb != nullptr && bb->remaining >= units) {
    uintptr_t cursor = bb->cursor;
    bb->remaining -= static_cast<uint32_t>(units);
    bb->cursor += static_cast<uint32_t>(8 * units);
    return reinterpret_cast<void*>(round_up(cursor, static_cast<uintptr_t>(a)));
  }
  std::unique_ptr<void, HeapFree> owned = heap_malloc(8 * units);
  if (!owned) throw std::bad_alloc();
  uintptr_t aligned = round_up(reinterpret_cast<uintptr_t>(owned.get()), static_cast<uintptr_t>(a));
  // The key is the rounded address; the owner keeps the raw one for freeing.
  graph_->run_lists->tracked_allocations.emplace(aligned, std::move(owned));
  return reinterpret_cast<void*>(aligned);
}

void Allocator::tracked_free(void* p) {
  tracked_alloc_table& t = graph_->run_lists->tracked_allocations;
  auto it = t.find(reinterpret_cast<uintptr_t>(p));
  if (it == t.end()) {
    SLOG_ERROR("Aligned pointer %p not in allocations table, not removed", p);
    TrackedAllocError = true;
    return;
  }
  t.erase(it);
}

}  // namespace trisk
