#include "backend/objects/power_config_ids.h"

#include "backend/objects/dsp_lock.h"
#include "backend/transport/process_settings.h"
#include "engine/os/ormand_log.h"
#include "socinfo/soc_info_registry.h"

namespace zelto {

namespace {

constexpr uint32_t kUndefinedSocModel = 0x7FFFFFFF;

bool nullConfigModel(uint32_t model) {
  switch (model) {
    case 30: case 32: case 35: case 39: case 62: case 93:
      return true;
    default:
      return false;
  }
}

}  // namespace

PowerConfigIdRegistry::PowerConfigIdRegistry()
    : m_counter(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this))) {}

PowerConfigIdRegistry::PowerConfigIdRegistry(uint32_t seed) : m_counter(seed) {}

PowerConfigIdRegistry::~PowerConfigIdRegistry() { mutex.destroy(); }

uint64_t PowerConfigIdRegistry::create(uint32_t* outId) {
  DspLock lock(mutex);
  if (!outId) {
    OrmandLog::log(1, " <E> Invalid input for powerconfig ID\n");
    return kInvalidArgument;
  }
  // 0 names the null configuration: the counter passes over it when it wraps.
  uint32_t candidate;
  do {
    candidate = m_counter++;
  } while (candidate == 0 || m_ids.count(candidate) != 0);
  m_ids.insert(candidate);
  *outId = candidate;
  return 0;
}

uint64_t PowerConfigIdRegistry::destroy(uint32_t id) {
  DspLock lock(mutex);
  if (id == 0) return nullConfigLocked();
  return m_ids.erase(id) != 0 ? 0 : kNotRegistered;
}

uint64_t PowerConfigIdRegistry::find(uint32_t id) {
  DspLock lock(mutex);
  if (id == 0) return nullConfigLocked();
  return m_ids.count(id) != 0 ? 0 : kNotRegistered;
}

uint64_t PowerConfigIdRegistry::nullConfigLocked() {
  uint32_t model = getGlobalSocModel();
  soc::SocInfo& info = SocInfoRegistry::instance().getSocInfo(static_cast<int32_t>(model));
  if (model < 256) return nullConfigModel(model) ? 0 : kNotRegistered;
  if (model == kUndefinedSocModel) return info.getDspInfo(0).SupportsNullContext ? 0 : kNotRegistered;
  return kNotRegistered;
}

}  // namespace zelto
