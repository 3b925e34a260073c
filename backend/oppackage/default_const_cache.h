#pragma once
// The default const nodes op translation has built, by graph and const key,
// so that each is built once per graph. Guarded by the op-package manager's mutex.
#include <cstdint>
#include <unordered_map>

#include "backend/transport/dsp_sync.h"

namespace zelto {

// The reference to a const node's output, as op translation hands it over.
struct DefaultConstRef {
  uint32_t words[2];
};

class DefaultConstCache {
 public:
  explicit DefaultConstCache(DspMutex& mutex) : m_mutex(mutex) { m_map.max_load_factor(1.0f); }

  // Replaces a value already there.
  void insert(uint32_t graphKey, uint32_t constKey, DefaultConstRef value);
  // False leaves out as it was.
  bool find(uint32_t graphKey, uint32_t constKey, DefaultConstRef* out);
  void erase(uint32_t graphKey);

 private:
  DspMutex& m_mutex;
  std::unordered_map<uint32_t, std::unordered_map<uint32_t, DefaultConstRef>> m_map;
};

}  // namespace zelto
