#pragma once
// Heap arrays whose size comes from a serialized graph. They are taken from
// malloc and checked, so that a size this image cannot hold is a refused
// allocation rather than an abort inside operator new.
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace trisk {

struct HeapFree {
  void operator()(void* p) const noexcept { std::free(p); }
};

template <class T>
using heap_array = std::unique_ptr<T[], HeapFree>;

// count zeroed elements, or null when there is no room (also for sizes above
// half the address space).
template <class T>
heap_array<T> heap_calloc(uint64_t count) {
  if (count == 0 || count > SIZE_MAX / 2 / sizeof(T)) return heap_array<T>();
  return heap_array<T>(static_cast<T*>(std::calloc(static_cast<size_t>(count), sizeof(T))));
}

// bytes uninitialised bytes, or null.
inline std::unique_ptr<void, HeapFree> heap_malloc(uint64_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX / 2) return std::unique_ptr<void, HeapFree>();
  return std::unique_ptr<void, HeapFree>(std::malloc(static_cast<size_t>(bytes)));
}

}  // namespace trisk
