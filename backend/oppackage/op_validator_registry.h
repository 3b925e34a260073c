#pragma once
// The validators of op configurations that op packages offer, kept under the
// name of the package that provided them. A configuration is valid when one of
// the validators of its package accepts it.
#include <cstdint>
#include <map>
#include <string>

#include "backend/transport/dsp_sync.h"
#include "op_package_interface.h"

namespace zelto::pexil {

class OpValidatorRegistry {
 public:
  OpValidatorRegistry() = default;
  ~OpValidatorRegistry() { m_mutex.destroy(); }
  OpValidatorRegistry(const OpValidatorRegistry&) = delete;
  OpValidatorRegistry& operator=(const OpValidatorRegistry&) = delete;

  // 0; 4007 for a null validator.
  uint64_t registerOpValidator(const char* packageName, OpPackageValidateFn validator);
  // 0 when a validator accepted it (or none of the entries had one), 4005 when
  // none is registered for its package, else the last refusal. The global
  // (interface) record: zelto::OpConfig is the host-side one.
  uint64_t validate(const ::OpConfig* opConfig);
  void removeDefaultPackageValidators();
  // Every validator but the default package's: an unloaded package's
  // validators point into a library that is gone.
  void removeLoadedPackageValidators();
  void clear();

  size_t size();
  size_t count(const std::string& packageName);
  DspMutex& mutex() { return m_mutex; }

 private:
  std::multimap<std::string, OpPackageValidateFn> m_validators;
  DspMutex m_mutex;
};

}  // namespace zelto::pexil
