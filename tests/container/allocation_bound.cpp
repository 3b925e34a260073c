// The global allocation functions of this test program, counting for
// AllocationBound (allocation_bound.h). Every plain form is replaced, so that
// no block of another allocator reaches the free below.
#include "tests/container/allocation_bound.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace allocation_bound_impl {
namespace {

// Counts usable bytes from program start, armed or not, so that a block taken before arming and
// freed during it is subtracted from a count that had included it.
std::atomic<int64_t> g_live{0};
std::atomic<bool> g_armed{false};
std::atomic<bool> g_exceeded{false};
std::atomic<int64_t> g_start{0};
std::atomic<int64_t> g_peak{0};
std::atomic<int64_t> g_limit{0};

// Raises g_peak to above and never lowers it. A failed exchange reloads seen, so the loop ends
// once another thread has stored a value at least as high.
void notePeak(int64_t above) {
  int64_t seen = g_peak.load(std::memory_order_relaxed);
  while (above > seen && !g_peak.compare_exchange_weak(seen, above, std::memory_order_relaxed)) {
  }
}

// Null when the bound refuses the request or the heap has no room.
void* allocate(std::size_t n) {
  if (g_armed.load(std::memory_order_relaxed)) {
    // With 1500 bytes live, a start of 1000 and a limit of 600, a request for 200 gives 700 and is
    // refused, while one for 100 gives exactly 600 and passes.
    const int64_t above = g_live.load(std::memory_order_relaxed) + static_cast<int64_t>(n) -
                          g_start.load(std::memory_order_relaxed);
    if (above > g_limit.load(std::memory_order_relaxed)) {
      notePeak(above);
      g_exceeded.store(true, std::memory_order_relaxed);
      return nullptr;
    }
  }
  // malloc(0) may return null, which operator new would take for a failure.
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) return nullptr;
  // The block's usable size, which can exceed n, is what release() can read back later, so
  // additions and subtractions cancel.
  const int64_t live = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                       static_cast<int64_t>(malloc_usable_size(p));
  if (g_armed.load(std::memory_order_relaxed)) notePeak(live - g_start.load(std::memory_order_relaxed));
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  // The size must be read while the block is still allocated.
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace
}  // namespace allocation_bound_impl

using namespace allocation_bound_impl;

namespace container_test {

// The state is global, so bounds must not overlap: a second one would reset the start, limit and
// peak of the first, and its destructor would disarm both.
AllocationBound::AllocationBound(uint64_t limit) : limit_(limit) {
  g_limit.store(static_cast<int64_t>(limit));
  g_start.store(g_live.load());
  g_peak.store(0);
  g_exceeded.store(false);
  // Armed last, once the start and limit that allocate() compares against are in place.
  g_armed.store(true);
}

AllocationBound::~AllocationBound() { g_armed.store(false); }

uint64_t AllocationBound::peak() const { return static_cast<uint64_t>(g_peak.load()); }

bool AllocationBound::exceeded() const { return g_exceeded.load(); }

}  // namespace container_test

// The replacements pair malloc with free, which g++ cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { release(p); }
// The size passed in is not needed, since release() asks the heap for it.
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
