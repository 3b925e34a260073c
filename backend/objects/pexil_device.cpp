#include "backend/objects/pexil_device.h"

#include <algorithm>
#include <cstring>

#include "backend/objects/dsp_lock.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

const char* getPexilFeatureName(uint32_t index) {
  static const char* const names[PexilFeatureRecord::kNumFeatures] = {
      "arch",
      "vtcm size",
      "fp16 enable",
      "trevo enable",
      "trevo weights enable",
      "sparse weights compression enable",
      "num cores",
      "slc allocator enable",
      "bf16 enable",
  };
  if (index >= PexilFeatureRecord::kNumFeatures) {
    OrmandLog::log(1, " <E> Unsupported feature %zu by PEXIL backend\n", size_t(index));
    return "";
  }
  return names[index];
}

}  // namespace zelto::pexil

namespace zelto::pexil::object {

PexilDevice::PexilDevice() {
  for (size_t e : {0u, 2u, 1u, 6u, 9u, 12u}) m_settings.set(e, 0ul, DEFAULT, 2);
}

PexilDevice::~PexilDevice() {
  m_flag = false;
  m_deviceKeys.clear();
  m_contexts.clear();
  m_mutex.destroy();
}

void PexilDevice::addContext(uint32_t context) {
  DspLock lock(m_mutex);
  m_flag = false;
  m_contexts.push_back(context);
}

void PexilDevice::removeContext(uint32_t context) {
  DspLock lock(m_mutex);
  auto it = std::find(m_contexts.begin(), m_contexts.end(), context);
  if (it == m_contexts.end()) {
    OrmandLog::log(2, " <W> Context %llu is already deregistered from this device\n",
                   static_cast<unsigned long long>(context));
    return;
  }
  m_contexts.erase(it);
}

std::vector<uint32_t> PexilDevice::contexts() {
  DspLock lock(m_mutex);
  return m_contexts;
}

void PexilDevice::addDeviceKey(const PexilDeviceKey& key) {
  DspLock lock(m_mutex);
  if (std::find(m_deviceKeys.begin(), m_deviceKeys.end(), key) == m_deviceKeys.end()) m_deviceKeys.push_back(key);
}

void PexilDevice::appendDeviceKeysTo(std::vector<PexilDeviceKey>& out) {
  DspLock lock(m_mutex);
  for (const auto& k : m_deviceKeys)
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
}

bool PexilDevice::flag() {
  DspLock lock(m_mutex);
  return m_flag;
}

void PexilDevice::setFlag(bool on) {
  DspLock lock(m_mutex);
  m_flag = on;
}

void PexilDevice::setPlatformInfo(const PlatformInfo& info) {
  PlatformInfo copy;
  copy.size = info.size;
  copy.bytes = std::make_unique<uint8_t[]>(info.size);
  std::memcpy(copy.bytes.get(), info.bytes.get(), info.size);
  // Rebase every internal pointer from the source block onto the copy.
  const uint32_t from = uint32_t(reinterpret_cast<uintptr_t>(info.bytes.get()));
  const uint32_t to = uint32_t(reinterpret_cast<uintptr_t>(copy.bytes.get()));
  auto* h = reinterpret_cast<PlatformInfoHeader*>(copy.bytes.get());
  auto rebase = [&](uint32_t& p) { p = p - from + to; };
  if (h->numHwDevices) {
    rebase(h->hwDevices);
    auto* d = reinterpret_cast<PlatformHwDevice*>(uintptr_t(h->hwDevices));
    for (uint32_t i = 0; i < h->numHwDevices; ++i) {
      rebase(d[i].cores);
      rebase(d[i].extension);
    }
  }
  m_platformStorage = std::move(copy);
  m_platformInfo = h;
}

uint32_t getPexilDeviceCoreType(const PexilDevice& device) {
  const PlatformInfoHeader* info = device.getPlatformInfo();
  // A block without a device or a first device without cores has no first
  // core to read: the default type, not a read past the block.
  if (!info || info->numHwDevices == 0) return ZELTO_PEXIL_CORE_TYPE_TESK;
  const auto* dev = reinterpret_cast<const PlatformHwDevice*>(uintptr_t(info->hwDevices));
  if (dev->numCores == 0) return ZELTO_PEXIL_CORE_TYPE_TESK;
  const auto* core = reinterpret_cast<const PlatformCore*>(uintptr_t(dev->cores));
  const uint32_t type = core->coreType;
  if (type >= 2) {
    OrmandLog::log(2, " <W> Unknown core type %u of pexilDevice; returning default core type 0(ZELTO_PEXIL_CORE_TYPE_TESK)\n",
                   type);
    return ZELTO_PEXIL_CORE_TYPE_TESK;
  }
  return type;
}

}  // namespace zelto::pexil::object
