#pragma once
// Entries of the tables that segment workers share: published with a release
// store, read with an acquire load. The valgrind build tells the race checkers
// what they order (they take the atomic instructions for plain accesses).
#include <atomic>

#include "engine/os/sync_atomic.h"

namespace trisk {

template <class T>
inline void publish_slot(T& slot, T value) {
  NN_HAPPENS_BEFORE(&slot);
  std::atomic_ref<T>(slot).store(value, std::memory_order_release);
}

template <class T>
inline T read_slot(T const& slot) {
  T value = std::atomic_ref<T>(const_cast<T&>(slot)).load(std::memory_order_acquire);
  NN_HAPPENS_AFTER(&slot);
  return value;
}

}  // namespace trisk
