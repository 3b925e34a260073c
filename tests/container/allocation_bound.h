#pragma once
// A bound on the heap bytes one step may hold: while an AllocationBound is
// armed, every block of the global operator new is counted (live bytes, and
// their peak above the count at arming), and a request that would take the
// live bytes more than `limit` above that start is refused without touching
// the heap (std::bad_alloc, or null from the nothrow forms) and remembered.
//
// A refusal inside code that catches every exception still shows: the test
// asks exceeded() afterwards. The count is of the process's operator new, so
// it works alike in the normal and the sanitizer builds (an address-space
// limit would not: the sanitizer's shadow memory takes terabytes of it).
// The replacements live in allocation_bound.cpp, linked into this program only.
#include <cstdint>

namespace container_test {

class AllocationBound {
 public:
  explicit AllocationBound(uint64_t limit);
  AllocationBound(const AllocationBound&) = delete;
  AllocationBound& operator=(const AllocationBound&) = delete;
  ~AllocationBound();

  // The most bytes held above the start at once, a refused request included.
  uint64_t peak() const;
  // Whether a request was refused.
  bool exceeded() const;
  uint64_t limit() const { return limit_; }

 private:
  uint64_t limit_;
};

// What an open of `archiveBytes` bytes may hold: a small multiple of the
// archive's size, above a fixed allowance for the tables every open builds.
inline uint64_t openLimit(uint64_t archiveBytes) { return 32 * archiveBytes + (uint64_t{1} << 20); }

}  // namespace container_test
