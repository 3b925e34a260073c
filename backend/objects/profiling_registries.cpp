#include "backend/objects/profiling_registries.h"

#include "backend/objects/dsp_lock.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

ProfileEventRegistry::ProfileEventRegistry() : m_keys(1) { m_map.max_load_factor(1.0f); }

// The mutex first, then the keys, then every record still held.
ProfileEventRegistry::~ProfileEventRegistry() { m_mutex.destroy(); }

uint64_t ProfileEventRegistry::add(std::unique_ptr<ProfileRecord> record) {
  DspLock lock(m_mutex);
  auto holder = std::make_unique<Holder>();
  holder->record = std::move(record);
  uint64_t id = m_keys.generateKey();
  m_map[id] = std::move(holder);
  return id;
}

uint64_t ProfileEventRegistry::find(uint64_t id, ProfileRecord** out) {
  DspLock lock(m_mutex);
  auto it = m_map.find(id);
  if (it == m_map.end()) {
    OrmandLog::log(1, " <%c> eventId %llu not found in registry\n", 'E', (unsigned long long)id);
    if (out) *out = nullptr;
    return kEventNotFound;
  }
  if (out) *out = it->second->record.get();
  return 0;
}

void ProfileEventRegistry::remove(uint64_t id) {
  DspLock lock(m_mutex);
  auto it = m_map.find(id);
  if (it == m_map.end()) return;
  m_map.erase(it);
  m_keys.releaseKey(id);
}

size_t ProfileEventRegistry::size() {
  DspLock lock(m_mutex);
  return m_map.size();
}

void* ProfileHandleRegistry::find(uint64_t key) {
  void* object = nullptr;
  m_registry.visit(key, [&](ProfileHandleHolder& h) { object = h.object; });
  return object;
}

ProfileEventRegistry& getProfileEventRegistry() {
  static ProfileEventRegistry registry;
  return registry;
}

ProfileHandleRegistry& getProfileHandleRegistry() {
  static ProfileHandleRegistry registry;
  return registry;
}

}  // namespace zelto::pexil
