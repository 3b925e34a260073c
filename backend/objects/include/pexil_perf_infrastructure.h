#pragma once
// The performance interface of clients inside the DSP process: power-config
// ids for a device core, the power configurations voted for them, the heap
// grow size of a core. Every operation answers an unsigned 64-bit status,
// 0 on success.
#include <stdint.h>

#include "backend/objects/pexil_device_key.h"
#include "zp/export.h"

// An option word and the option's payload words; a client passes only as many
// payload words as its option has.
struct ZeltoPexilPowerConfig {
  uint32_t option;
  uint32_t payload[16];
};

// Option 1 (grow size) and the size in bytes.
struct ZeltoPexilMemoryConfig {
  uint32_t option;
  uint32_t size;
};

// Config lists are arrays of pointers ended by a null pointer.
typedef uint64_t (*ZeltoPexilCreatePowerConfigIdFn)(uint32_t deviceId, uint32_t coreId, uint32_t* powerConfigId);
typedef uint64_t (*ZeltoPexilDestroyPowerConfigIdFn)(uint32_t powerConfigId);
typedef uint64_t (*ZeltoPexilSetPowerConfigFn)(uint32_t powerConfigId, const ZeltoPexilPowerConfig* const* configs);
typedef uint64_t (*ZeltoPexilSetMemoryConfigFn)(uint32_t deviceId, uint32_t coreId,
                                                const ZeltoPexilMemoryConfig* const* configs);

struct ZeltoPexilPerfInfrastructure {
  ZeltoPexilCreatePowerConfigIdFn createPowerConfigId;
  ZeltoPexilDestroyPowerConfigIdFn destroyPowerConfigId;
  ZeltoPexilSetPowerConfigFn setPowerConfig;
  ZeltoPexilSetMemoryConfigFn setMemoryConfig;
};

ZP_API uint64_t pexilPerfInfrastructureCreatePowerConfigId(uint32_t deviceId, uint32_t coreId,
                                                           uint32_t* powerConfigId);
ZP_API uint64_t pexilPerfInfrastructureDestroyPowerConfigId(uint32_t powerConfigId);
ZP_API uint64_t pexilPerfInfrastructureSetPowerConfig(uint32_t powerConfigId,
                                                      const ZeltoPexilPowerConfig* const* configs);
ZP_API uint64_t pexilPerfInfrastructureSetMemoryConfig(uint32_t deviceId, uint32_t coreId,
                                                       const ZeltoPexilMemoryConfig* const* configs);
// Fills the caller's table with the four operations above.
ZP_API uint64_t zeltoPexilPerfInfrastructureGet(ZeltoPexilPerfInfrastructure* table);
// Binds an id (the device layer's id 0) to a device key and core type.
ZP_API uint64_t setPexilPowerDeviceInstance(uint32_t powerConfigId, const zelto::PexilDeviceKey* deviceKey,
                                            uint32_t coreType);
