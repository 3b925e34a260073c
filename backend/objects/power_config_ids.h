#pragma once
// Ids of the power configurations of the performance interface. Id 0 is the
// null configuration: never registered, valid or not by the SoC model.
#include <cstdint>
#include <set>

#include "backend/transport/dsp_sync.h"

namespace zelto {

class PowerConfigIdRegistry {
 public:
  static constexpr uint64_t kInvalidArgument = 13000;
  static constexpr uint64_t kNotRegistered = 13001;

  // The counter starts at the registry's own address.
  PowerConfigIdRegistry();
  // The counter starts at `seed`.
  explicit PowerConfigIdRegistry(uint32_t seed);
  ~PowerConfigIdRegistry();
  PowerConfigIdRegistry(const PowerConfigIdRegistry&) = delete;
  PowerConfigIdRegistry& operator=(const PowerConfigIdRegistry&) = delete;

  uint64_t create(uint32_t* outId);
  uint64_t destroy(uint32_t id);
  uint64_t find(uint32_t id);

  DspMutex mutex;

 private:
  // The answer for id 0 on the running SoC; under the mutex.
  uint64_t nullConfigLocked();

  uint32_t m_counter;
  std::set<uint32_t> m_ids;
};

}  // namespace zelto
