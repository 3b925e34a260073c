#pragma once
// The graph's side of the allocator interface (trisk::Allocator, declared with
// the tensors that call it): the table of heap arrays that
// tracked_aligned_alloc records, and the flag tracked_free raises.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "engine/graph/memory/heap_array.h"
#include "engine/tensor/tensor.h"

namespace trisk {

// Set when tracked_free was given a pointer it never handed out.
extern std::atomic<bool> TrackedAllocError;

// Aligned pointer -> the heap array holding it. The table owns the arrays.
using tracked_alloc_table = std::map<uintptr_t, std::unique_ptr<void, HeapFree>>;

}  // namespace trisk
