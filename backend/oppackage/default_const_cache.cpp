#include "backend/oppackage/default_const_cache.h"

#include <mutex>

namespace zelto {

namespace {
// The manager's mutex, released also when an insert throws.
class Locked {
 public:
  explicit Locked(DspMutex& m) : m_m(m) { m_m.lock(); }
  ~Locked() { m_m.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  DspMutex& m_m;
};
}  // namespace

void DefaultConstCache::insert(uint32_t graphKey, uint32_t constKey, DefaultConstRef value) {
  Locked l(m_mutex);
  auto [it, created] = m_map.try_emplace(graphKey);
  if (created) it->second.max_load_factor(1.0f);
  it->second[constKey] = value;
}

bool DefaultConstCache::find(uint32_t graphKey, uint32_t constKey, DefaultConstRef* out) {
  Locked l(m_mutex);
  auto g = m_map.find(graphKey);
  if (g == m_map.end()) return false;
  auto c = g->second.find(constKey);
  if (c == g->second.end()) return false;
  *out = c->second;
  return true;
}

void DefaultConstCache::erase(uint32_t graphKey) {
  Locked l(m_mutex);
  m_map.erase(graphKey);
}

}  // namespace zelto
