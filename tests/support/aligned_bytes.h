#pragma once
// Byte vectors on 2,048-byte boundaries, as the engine places weight blocks:
// the Tolm unit reads bit 6 of a 16-bit float weight address as the bfloat16
// mark, so a weight run must not start at an odd multiple of 64 by accident.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace zp_test {

template <class T, std::size_t A>
struct AlignedAlloc {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = AlignedAlloc<U, A>;
  };
  AlignedAlloc() = default;
  template <class U>
  AlignedAlloc(const AlignedAlloc<U, A>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(A))); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t(A)); }
  friend bool operator==(const AlignedAlloc&, const AlignedAlloc&) { return true; }
  friend bool operator!=(const AlignedAlloc&, const AlignedAlloc&) { return false; }
};

using BlockBytes = std::vector<uint8_t, AlignedAlloc<uint8_t, 2048>>;

}  // namespace zp_test
