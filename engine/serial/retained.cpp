#include "engine/serial/retained.h"

#include <vector>

namespace trisk {
namespace {

struct Pools {
  std::mutex mutex;
  std::vector<RetainedBase*> all;
};

// Leaked on purpose, as the pools are.
Pools& pools() {
  static auto* p = new Pools;
  return *p;
}

}  // namespace

RetainedBase::RetainedBase() {
  Pools& p = pools();
  std::lock_guard<std::mutex> l(p.mutex);
  p.all.push_back(this);
}

void RetainedBase::unlist() noexcept {
  Pools& p = pools();
  std::lock_guard<std::mutex> l(p.mutex);
  std::erase(p.all, this);
}

void release_retained_buffers() noexcept {
  Pools& p = pools();
  try {
    std::lock_guard<std::mutex> l(p.mutex);
    for (RetainedBase* r : p.all) r->release();
  } catch (...) {
    // A mutex that cannot be locked: the buffers stay for the next load.
  }
}

}  // namespace trisk
