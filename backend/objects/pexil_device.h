#pragma once
// The backend's record of one DSP target: its platform information, device
// keys, registered contexts and device-level settings.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/objects/pexil_device_key.h"
#include "backend/objects/settings_store.h"
#include "backend/transport/dsp_sync.h"

namespace zelto::pexil {

// The platform-information block: every word 32-bit, every pointer a 32-bit
// address inside the same block.
struct PlatformInfoHeader {
  uint32_t version;
  uint32_t numHwDevices;
  uint32_t hwDevices;  // -> PlatformHwDevice[numHwDevices]
};
struct PlatformHwDevice {
  uint32_t version;
  uint32_t deviceId;
  uint32_t deviceType;
  uint32_t numCores;
  uint32_t cores;      // -> PlatformCore[numCores]
  uint32_t extension;  // -> PlatformDeviceExtension
};
struct PlatformDeviceExtension {
  uint32_t deviceType;
  uint32_t vtcmSizeInMB;
  uint32_t socModel;
  uint8_t signedPdSupport;
  uint8_t trevoSupport;
  uint8_t reserved[2];
  uint32_t dspArch;
};
struct PlatformCore {
  uint32_t version;
  uint32_t coreId;
  uint32_t coreType;
  uint32_t reserved;
};
static_assert(sizeof(PlatformInfoHeader) == 12);
static_assert(sizeof(PlatformHwDevice) == 24);
static_assert(sizeof(PlatformDeviceExtension) == 20);
static_assert(sizeof(PlatformCore) == 16);

// One allocation holding a whole block.
struct PlatformInfo {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t size = 0;
  const PlatformInfoHeader* header() const { return reinterpret_cast<const PlatformInfoHeader*>(bytes.get()); }
};

inline constexpr uint32_t ZELTO_PEXIL_CORE_TYPE_TESK = 0;

struct PexilFeatureEntry {
  uint32_t key;
  uint32_t value;
};

// Nine feature entries, then the SoC model id.
class PexilFeatureRecord {
 public:
  static constexpr uint32_t kNumFeatures = 9;
  PexilFeatureEntry entries[kNumFeatures] = {};
  uint32_t getSocModel() const { return m_socModel; }
  void setSocModel(uint32_t model) { m_socModel = model; }
  void setValue(uint32_t index, uint32_t value) {
    entries[index].key = index;
    entries[index].value = value;
  }

 private:
  uint32_t m_socModel = 0;
};
static_assert(sizeof(PexilFeatureRecord) == 76);

// The feature's name; the empty text, with an error line, past index 8.
const char* getPexilFeatureName(uint32_t index);

}  // namespace zelto::pexil

namespace zelto::pexil::object {

class PexilDevice {
 public:
  PexilDevice();
  virtual ~PexilDevice();
  PexilDevice(const PexilDevice&) = delete;
  PexilDevice& operator=(const PexilDevice&) = delete;

  void addContext(uint32_t context);
  void removeContext(uint32_t context);
  std::vector<uint32_t> contexts();
  void addDeviceKey(const PexilDeviceKey& key);
  void appendDeviceKeysTo(std::vector<PexilDeviceKey>& out);
  bool flag();
  void setFlag(bool on);
  // Set when a subsystem restart took the device's configurations down.
  bool isRestartDead() const { return m_restartDead != 0; }
  void markRestartDead() { m_restartDead = 1; }

  const PlatformInfoHeader* getPlatformInfo() const { return m_platformInfo; }
  // The device's own copy of a block; its pointers are rebased onto the copy.
  void setPlatformInfo(const PlatformInfo& info);

  DevicePexilSettings& settings() { return m_settings; }
  const DevicePexilSettings& settings() const { return m_settings; }
  DspMutex& mutex() { return m_mutex; }

 private:
  DspMutex m_mutex;
  uint32_t m_reserved = 0;
  std::vector<uint32_t> m_contexts;
  bool m_flag = false;
  uint8_t m_restartDead = 0;
  std::vector<PexilDeviceKey> m_deviceKeys;
  PlatformInfo m_platformStorage;
  const PlatformInfoHeader* m_platformInfo = nullptr;
  std::unordered_map<uint32_t, std::list<std::vector<uint32_t>>> m_groupedLists;
  DevicePexilSettings m_settings;
  uint32_t m_value = 0;
  bool m_flag2 = false;
  std::string m_name;
  uint32_t m_value2 = 0;
};

// Core type of the first core of the first hardware device; 0 without
// platform information or for an unknown type.
uint32_t getPexilDeviceCoreType(const PexilDevice& device);

}  // namespace zelto::pexil::object
