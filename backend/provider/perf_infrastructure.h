#pragma once
// The performance interface behind the exported operations: argument and
// state checks, the power-config state, and the hand-off of a device's
// failure to the restart handler.
#include <cstdint>

#include "backend/objects/pexil_device.h"
#include "backend/provider/pexil_provider_internal.h"
#include "pexil_perf_infrastructure.h"

namespace zelto::pexil {

// What a core's DSP architecture allows.
struct PerfCapabilities {
  uint32_t arch = 0;
  bool tolmV2 = false;
  bool ceng = false;
  bool expandedCorners = false;
  bool expandedCeng = false;
  bool ddrPerfMode = false;
};
// From the architecture of the core type's feature record; a core type
// without a record counts as architecture 0.
PerfCapabilities perfCapabilitiesOf(const SupportedFeatureTable& features, uint32_t coreType);

// The core type of (device id, core id) in a platform-information block:
// 0 and the type, 13001 when the device or core is absent, 13006 for a
// block without devices or a device without cores. Logs its own lines.
uint64_t findCoreType(const PlatformInfoHeader* info, uint32_t deviceId, uint32_t coreId, uint32_t& coreType);

class PerfApi {
 public:
  static uint64_t createPowerConfigId(Bundle bundle, uint32_t deviceId, uint32_t coreId, uint32_t* idOut);
  static uint64_t destroyPowerConfigId(Bundle bundle, uint32_t id, bool fromSsr);
  static uint64_t setPowerConfig(Bundle bundle, uint32_t id, const ZeltoPexilPowerConfig* const* configs);
  static uint64_t setMemoryConfig(Bundle bundle, uint32_t deviceId, uint32_t coreId,
                                  const ZeltoPexilMemoryConfig* const* configs);
  static uint64_t setPowerDeviceInstance(Bundle bundle, uint32_t id, const PexilDeviceKey& key, uint32_t coreType);
  // The caller holds the state mutex.
  static uint64_t getPowerDeviceInstance(PowerConfigState& state, uint32_t id, PexilDeviceKey* keyOut,
                                         uint32_t* coreTypeOut);
};

// The exported operations on a given provider Bundle (null: not initialized).
uint64_t perfInfrastructureCreatePowerConfigId(const Bundle* bundle, uint32_t deviceId, uint32_t coreId,
                                               uint32_t* idOut);
uint64_t perfInfrastructureDestroyPowerConfigId(const Bundle* bundle, uint32_t id);
uint64_t perfInfrastructureSetPowerConfig(const Bundle* bundle, uint32_t id, const ZeltoPexilPowerConfig* const* configs);
uint64_t perfInfrastructureSetMemoryConfig(const Bundle* bundle, uint32_t deviceId, uint32_t coreId,
                                           const ZeltoPexilMemoryConfig* const* configs);
uint64_t powerDeviceInstanceSet(const Bundle* bundle, uint32_t id, const PexilDeviceKey* key, uint32_t coreType);

}  // namespace zelto::pexil
