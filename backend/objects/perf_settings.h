#pragma once
// Power and performance requests as platform votes.
//
// A perf message is a 24-byte header of 32-bit little-endian words (size, flat
// type 23 or 24, perf data type, reserved, item count, reserved) followed by
// its items: 72-byte power items or 16-byte memory items, each an option word,
// a reserved word and the payload. The host sends them through the run method;
// the in-DSP performance interface builds them (`PowerConfig`). The handlers
// (`PerfSettings`) keep no state between messages.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "backend/objects/pexil_device_key.h"
#include "platform/sedu_power.h"

namespace zelto::pexil {

enum class PowerConfigOption : uint32_t {
  DCVS_V3 = 1,
  RPC_CONTROL_LATENCY = 2,
  RPC_POLLING_TIME = 3,
  TOLM_TIMEOUT_INTERVAL_US = 4,
  TOLM_V2 = 5,
  ADAPTIVE_POLLING_TIME = 6,
  DDR_PERF_MODE = 7,
  CENG = 8,
  DCVS_V3_EXP = 9,
  CENG_EXP = 10,
};

// The 120-byte request of the platform's power interface, zero but for the
// fields its type uses.
class SeduPowerRequest {
 public:
  SeduPowerRequest() { std::memset(&m_raw, 0, sizeof m_raw); }
  explicit SeduPowerRequest(uint32_t type) : SeduPowerRequest() { put32(0, type); }
  uint32_t type() const { return get32(0); }
  void put8(size_t offset, uint32_t v) { bytes()[offset] = static_cast<uint8_t>(v); }
  void put16(size_t offset, uint32_t v) {
    uint16_t h = static_cast<uint16_t>(v);
    std::memcpy(bytes() + offset, &h, sizeof h);
  }
  void put32(size_t offset, uint32_t v) { std::memcpy(bytes() + offset, &v, sizeof v); }
  uint8_t get8(size_t offset) const { return reinterpret_cast<const uint8_t*>(&m_raw)[offset]; }
  uint32_t get32(size_t offset) const {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&m_raw) + offset, sizeof v);
    return v;
  }
  Sedu_power_request_t* get() { return &m_raw; }

 private:
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(&m_raw); }
  Sedu_power_request_t m_raw;
};
static_assert(sizeof(SeduPowerRequest) == 120);

class PerfSettings {
 public:
  static constexpr uint32_t kHeaderBytes = 24;
  static constexpr uint32_t kPowerItemBytes = 72;
  static constexpr uint32_t kMemoryItemBytes = 16;

  // Words of a TOLM_V2 and of a CENG item, kept while the items are scanned.
  struct TolmV2Saved {
    uint32_t context, pickDefault, minCorner, targetCorner, maxCorner, perfMode;
  };
  struct CengSaved {
    uint32_t context, targetCorner, minCorner, maxCorner, perfMode;
  };

  // Type 23 and type 24. `length` is the number of bytes received: a message
  // whose size word or item count does not fit it is refused with 13006.
  static uint64_t applyFlatPerfSettings(const PexilDeviceKey& deviceKey, const void* message, uint32_t length);
  static uint64_t destroyPerfContexts(const PexilDeviceKey& deviceKey, const void* message, uint32_t length);

  // From header word 4 (the item count) of a message already checked.
  static uint64_t applyPowerConfigs(const uint8_t* header);
  static uint64_t applyMemoryConfigs(const uint8_t* header);

  static uint64_t setTolmV2Power(const TolmV2Saved& saved);
  static uint64_t setCengPower(const CengSaved& saved);
  static int setProtectedBusCorners(SeduPowerRequest* request, int flag);
  static int setDdrPerfMode(SeduPowerRequest* request, uint32_t mode);

  static uint8_t toVoltageCorner(uint32_t corner);
  static uint32_t toPowerMode(uint32_t mode);
  static uint32_t toPerfMode(uint32_t mode);
};

// Builds perf messages for the performance interface and delivers them once
// per device key of (device id, core id).
class PowerConfig {
 public:
  using PowerRecord = std::array<uint32_t, 18>;   // option, reserved, payload
  using MemoryRecord = std::array<uint32_t, 4>;
  using DeviceKeyPair = std::pair<uint32_t, uint32_t>;

  static uint64_t setPowerConfig(DeviceKeyPair deviceKeyPair, const std::vector<PowerRecord>& records,
                                 PexilDeviceKey* failedKey);
  static uint64_t setMemoryConfig(DeviceKeyPair deviceKeyPair, const std::vector<MemoryRecord>& records,
                                  PexilDeviceKey* failedKey);
  static uint64_t destroyPowerConfigId(DeviceKeyPair deviceKeyPair, uint32_t powerConfigId);
  static uint64_t setRpcControlLatency(DeviceKeyPair deviceKeyPair, uint32_t latency, PexilDeviceKey* failedKey);
  static uint64_t setRpcPollingTime(DeviceKeyPair deviceKeyPair, uint32_t time, PexilDeviceKey* failedKey);
};

// Installs the dispatcher rows of types 23 and 24.
void installPerfRows();

}  // namespace zelto::pexil
