#include "backend/oppackage/op_validator_registry.h"

#include "backend/objects/dsp_lock.h"
#include "backend/oppackage/op_package_manager.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

uint64_t OpValidatorRegistry::registerOpValidator(const char* packageName, OpPackageValidateFn validator) {
  const char* name = packageName ? packageName : "";
  OrmandLog::log(4, " <V> OpValidatorRegistry::registerOpValidator %s\n\n", name);
  if (!validator) {
    OrmandLog::log(1, " <E> validateOpConfig is NULL\n");
    return 4007;
  }
  DspLock lock(m_mutex);
  m_validators.emplace(name, validator);  // after the entries of the same name
  return 0;
}

uint64_t OpValidatorRegistry::validate(const ::OpConfig* opConfig) {
  if (!opConfig) return 4005;
  DspLock lock(m_mutex);
  const bool named = opConfig->version == 1 && opConfig->packageName;
  const std::string key = named ? opConfig->packageName : "";
  auto [first, last] = m_validators.equal_range(key);
  if (first == last) {
    OrmandLog::log(1, " <E> Op package %s validator function not found\n", opConfig->version == 1 ? key.c_str() : "");
    return 4005;
  }
  uint64_t result = 0;
  for (auto it = first; it != last; ++it) {
    OrmandLog::log(4, " <V> key found in multimap: %s\t => %p\n", it->first.c_str(),
                   reinterpret_cast<void*>(it->second));
    if (!it->second) continue;
    uint64_t r = it->second(*opConfig);
    if (r == 0) return 0;
    OrmandLog::log(4, " <V> registered validator failed => %d\n", static_cast<int>(static_cast<uint32_t>(r)));
    result = r;
  }
  return result;
}

void OpValidatorRegistry::removeDefaultPackageValidators() {
  DspLock lock(m_mutex);
  m_validators.erase(kDefaultOpPackageName);
}

void OpValidatorRegistry::removeLoadedPackageValidators() {
  DspLock lock(m_mutex);
  std::erase_if(m_validators, [](const auto& v) { return v.first != kDefaultOpPackageName; });
}

void OpValidatorRegistry::clear() {
  DspLock lock(m_mutex);
  m_validators.clear();
}

size_t OpValidatorRegistry::size() {
  DspLock lock(m_mutex);
  return m_validators.size();
}

size_t OpValidatorRegistry::count(const std::string& packageName) {
  DspLock lock(m_mutex);
  return m_validators.count(packageName);
}

}  // namespace zelto::pexil
