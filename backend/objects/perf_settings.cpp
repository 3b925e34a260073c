#include "backend/objects/perf_settings.h"

#include <cstdlib>
#include <memory>

#include "backend/objects/backend_support.h"
#include "backend/transport/message_dispatch.h"
#include "engine/os/ormand_log.h"
#include "ormand_nn.h"
#include "platform/optional.h"
#include "platform/sedu_mem.h"
#include "platform/sysmon.h"

namespace zelto::pexil {

namespace {

constexpr uint64_t kTolmIntervalRange = 13001;
constexpr uint64_t kUnsupportedOption = 13002;
constexpr uint64_t kVoteFailed = 13003;
constexpr uint64_t kNotOnPlatform = 13004;
constexpr uint64_t kAllocFailed = 13005;
constexpr uint64_t kInvalidSettings = 13006;
constexpr int kAbsent = static_cast<int>(0x80000404u);
constexpr int kNoDestroyClient = static_cast<int>(0x8000046cu);
constexpr int kAlreadyDestroyed = static_cast<int>(0x8000044au);
constexpr uint32_t kPowerData = 1;
constexpr uint32_t kMemoryData = 2;
constexpr uint32_t kTolmIntervalMin = 100;
constexpr uint32_t kTolmIntervalMax = 1000000;

// Messages come from the host unaligned: words are copied out.
uint32_t wordAt(const uint8_t* p, size_t index) {
  uint32_t v;
  std::memcpy(&v, p + 4 * index, sizeof v);
  return v;
}

void* clientOf(uint32_t context) { return reinterpret_cast<void*>(static_cast<uintptr_t>(context)); }

int i(uint32_t v) { return static_cast<int>(v); }

// The size word must lie within the received bytes and cover the header, and
// the items the count announces must lie within the size word.
bool messageFits(const void* message, uint32_t length, uint32_t& sizeWord) {
  if (!message || length < PerfSettings::kHeaderBytes) {
    OrmandLog::log(1, " <E> Perf flat data of %u bytes is shorter than its header\n", length);
    return false;
  }
  sizeWord = wordAt(static_cast<const uint8_t*>(message), 0);
  if (sizeWord < PerfSettings::kHeaderBytes || sizeWord > length) {
    OrmandLog::log(1, " <E> Perf flat data size %u does not fit the %u bytes received\n", sizeWord, length);
    return false;
  }
  return true;
}

bool itemsFit(const uint8_t* message, uint32_t sizeWord, uint32_t itemBytes) {
  uint32_t count = wordAt(message, 4);
  uint32_t room = (sizeWord - PerfSettings::kHeaderBytes) / itemBytes;
  if (count > room) {
    OrmandLog::log(1, " <E> Perf flat data announces %u items, its size %u holds %u\n", count, sizeWord, room);
    return false;
  }
  return true;
}

}  // namespace

uint8_t PerfSettings::toVoltageCorner(uint32_t corner) {
  switch (corner) {
    case 0x10: return 0;
    case 0x20: case 0x30: return 1;
    case 0x40: return 2;
    case 0x50: return 3;
    case 0x60: return 4;
    case 0x70: return 5;
    case 0x80: return 6;
    case 0x90: return 7;
    case 0x92: return 8;
    case 0x93: return 9;
    case 0x94: return 10;
    case 0x95: return 11;
    case 0xA0: return 255;
    default:
      OrmandLog::log(2, " <W> Invalid DCVS Voltage Corner setting %d, disable instead\n", i(corner));
      return 0;
  }
}

uint32_t PerfSettings::toPowerMode(uint32_t mode) {
  switch (mode) {
    case 1: case 2: case 4: case 8: case 16: case 32:
      return mode;
    default:
      OrmandLog::log(2, " <W> Invalid Power Mode setting %d, use power save mode by default\n", i(mode));
      return 4;
  }
}

uint32_t PerfSettings::toPerfMode(uint32_t mode) {
  if (mode <= 1) return mode;
  OrmandLog::log(2, " <W> Invalid Perf Mode setting %d, use perf mode high by default\n", i(mode));
  return 0;
}

uint64_t PerfSettings::applyFlatPerfSettings(const PexilDeviceKey&, const void* message, uint32_t length) {
  uint32_t sizeWord = 0;
  if (!messageFits(message, length, sizeWord)) return kInvalidSettings;
  const uint8_t* m = static_cast<const uint8_t*>(message);
  uint32_t type = wordAt(m, 2);
  if (type != kPowerData && type != kMemoryData) {
    OrmandLog::log(1, " <E> Invalid perf flat data type %d\n", i(type));
    return kInvalidSettings;
  }
  if (!itemsFit(m, sizeWord, type == kPowerData ? kPowerItemBytes : kMemoryItemBytes)) return kInvalidSettings;
  return type == kPowerData ? applyPowerConfigs(m + 16) : applyMemoryConfigs(m + 16);
}

int PerfSettings::setProtectedBusCorners(SeduPowerRequest* request, int flag) {
  if (!request) {
    OrmandLog::log(1, " <E> Invalid request provided to set protected bus corners\n");
    return static_cast<int>(kVoteFailed);
  }
  if (request->get8(36) == 0) return 0;
  if (request->get8(40) <= 8 && request->get8(41) <= 8 && request->get8(42) <= 8) return 0;
  auto f = ZP_PLATFORM_OPTIONAL(sysmon_set_dcvs_v3_protected_bus_corners);
  return f ? f(request->get(), flag) : kAbsent;
}

int PerfSettings::setDdrPerfMode(SeduPowerRequest* request, uint32_t mode) {
  if (!request || mode > 1 || request->type() != SEDU_POWER_REQUEST_DCVS_V3) {
    OrmandLog::log(1, " <E> Invalid request provided to set ddr perf mode\n");
    return static_cast<int>(kVoteFailed);
  }
  auto f = ZP_PLATFORM_OPTIONAL(sysmon_set_ddr_perf_mode);
  return f ? f(request->get(), static_cast<int>(mode)) : kAbsent;
}

uint64_t PerfSettings::applyPowerConfigs(const uint8_t* header) {
  SeduPowerRequest request(SEDU_POWER_REQUEST_DCVS_V3);
  uint32_t context = 0;
  bool dcvsPending = false, tolmPending = false, cengPending = false;
  TolmV2Saved tolm{};
  CengSaved ceng{};
  uint32_t count = wordAt(header, 0);
  const uint8_t* items = header + 8;
  for (uint32_t n = 0; n < count; ++n) {
    const uint8_t* item = items + static_cast<size_t>(n) * kPowerItemBytes;
    uint32_t option = wordAt(item, 0);
    switch (static_cast<PowerConfigOption>(option)) {
      case PowerConfigOption::DCVS_V3: {
        if (uint32_t id = wordAt(item, 2)) context = id;
        request.put8(8, wordAt(item, 3));
        request.put8(9, wordAt(item, 4));
        request.put8(10, toPowerMode(wordAt(item, 5)));
        request.put8(11, wordAt(item, 6));
        request.put32(12, wordAt(item, 7));
        request.put8(84, wordAt(item, 8));
        request.put8(85, wordAt(item, 9));
        request.put8(36, wordAt(item, 10));
        request.put8(41, toVoltageCorner(wordAt(item, 11)));
        request.put8(40, toVoltageCorner(wordAt(item, 12)));
        request.put8(42, toVoltageCorner(wordAt(item, 13)));
        request.put8(16, wordAt(item, 14));
        request.put8(21, toVoltageCorner(wordAt(item, 15)));
        request.put8(20, toVoltageCorner(wordAt(item, 16)));
        request.put8(22, toVoltageCorner(wordAt(item, 17)));
        if (int r = setProtectedBusCorners(&request, 1)) {
          OrmandLog::log(1, " <E> Failed to enable protected corners: %d\n", r);
          return kVoteFailed;
        }
        dcvsPending = true;
        break;
      }
      case PowerConfigOption::TOLM_TIMEOUT_INTERVAL_US: {
        uint32_t us = wordAt(item, 2);
        ormand_nn_configure_tolm_timeout_interval_us(us);
        OrmandLog::log(4, " <V> Set tolm timeout interval to %d us\n", i(us));
        break;
      }
      case PowerConfigOption::TOLM_V2:
        tolm = {wordAt(item, 2), wordAt(item, 3), wordAt(item, 4), wordAt(item, 5), wordAt(item, 6), wordAt(item, 7)};
        tolmPending = true;
        break;
      case PowerConfigOption::DDR_PERF_MODE: {
        if (!dcvsPending || context == 0) {
          OrmandLog::log(1, " <E> DDR perf mode requires DCVS V3 to be set first to establish power context\n");
          return kInvalidSettings;
        }
        uint32_t mode = wordAt(item, 2);
        if (int r = setDdrPerfMode(&request, mode)) {
          OrmandLog::log(1, " <E> Failed to set DDR perf mode flag with Sedu_set_ddr_perf_mode: mode=%d, error=%d\n",
                         i(mode), r);
          return r == kAbsent ? kNotOnPlatform : kInvalidSettings;
        }
        break;
      }
      case PowerConfigOption::CENG:
        ceng = {wordAt(item, 2), wordAt(item, 3), wordAt(item, 4), wordAt(item, 5), wordAt(item, 6)};
        cengPending = true;
        break;
      case PowerConfigOption::DCVS_V3_EXP:
      case PowerConfigOption::CENG_EXP:
        return kNotOnPlatform;
      default:
        OrmandLog::log(1, " <E> Unsupported perf infra power config option %d\n", i(option));
        return kUnsupportedOption;
    }
  }
  if (dcvsPending) {
    if (int r = Sedu_power_set(clientOf(context), request.get())) {
      OrmandLog::log(1,
                     " <E> Failed set power for context id %d, error = %d with options: set dcvs enable %d, dcvs "
                     "enable %d, power mode %d, set sleep latency %d, sleep latency %d, set sleep disable %d, sleep "
                     "disable %d, set bus params %d, bus min corner %d, bus target corner %d, bus max corner %d, set "
                     "core params %d, core min corner %d, core target corner %d, core max corner %d\n",
                     i(context), r, request.get8(8), request.get8(9), request.get8(10), request.get8(11),
                     i(request.get32(12)), request.get8(84), request.get8(85), request.get8(36), request.get8(41),
                     request.get8(40), request.get8(42), request.get8(16), request.get8(21), request.get8(20),
                     request.get8(22));
      return kVoteFailed;
    }
    OrmandLog::log(4,
                   " <V> Successfully set power for context id %d with options: set dcvs enable %d, dcvs enable %d, "
                   "power mode %d\n",
                   i(context), request.get8(8), request.get8(9), request.get8(10));
    OrmandLog::log(4,
                   " <V> Successfully set power for context id %d with options: set sleep latency %d, sleep latency "
                   "%d, set sleep disable %d, sleep disable %d, set bus params %d\n",
                   i(context), request.get8(11), i(request.get32(12)), request.get8(84), request.get8(85),
                   request.get8(36));
    OrmandLog::log(4,
                   " <V> Successfully set power for context id %d with options: bus min corner %d, bus target corner "
                   "%d, bus max corner %d, set core params %d, core min corner %d, core target corner %d, core max "
                   "corner %d\n",
                   i(context), request.get8(41), request.get8(40), request.get8(42), request.get8(16),
                   request.get8(21), request.get8(20), request.get8(22));
  }
  if (tolmPending) {
    if (uint64_t r = setTolmV2Power(tolm)) return r;
  }
  if (cengPending) return setCengPower(ceng);
  return 0;
}

uint64_t PerfSettings::setTolmV2Power(const TolmV2Saved& s) {
  SeduPowerRequest request(SEDU_POWER_REQUEST_TOLM);
  request.put8(10, 1);
  request.put8(11, s.pickDefault != 0 ? 1 : 0);
  request.put16(12, s.targetCorner);
  request.put16(14, s.minCorner);
  request.put16(16, s.maxCorner);
  request.put8(18, toPerfMode(s.perfMode));
  // This platform has no step of its own before the matrix-unit vote.
  if (int r = Sedu_power_set(clientOf(s.context), request.get())) {
    OrmandLog::log(1,
                   " <E> Failed set power for context id %d, error = %d with options: tolmv2 pick default %d, tolm "
                   "target corner %d, tolm min corner %d, tolm max corner %d, perf mode %d\n",
                   i(s.context), r, i(s.pickDefault), i(s.targetCorner), i(s.minCorner), i(s.maxCorner),
                   i(s.perfMode));
    return kVoteFailed;
  }
  OrmandLog::log(4,
                 " <V> Successfully set power for context id %d, error = %d with options: tolmv2 pick default %d, "
                 "tolm target corner %d, tolm min corner %d, tolm max corner %d, perf mode %d\n",
                 i(s.context), 0, i(s.pickDefault), i(s.targetCorner), i(s.minCorner), i(s.maxCorner), i(s.perfMode));
  return 0;
}

uint64_t PerfSettings::setCengPower(const CengSaved& s) {
  SeduPowerRequest request(SEDU_POWER_REQUEST_CENG);
  request.put8(8, toVoltageCorner(s.targetCorner));
  request.put8(9, toVoltageCorner(s.minCorner));
  request.put8(10, toVoltageCorner(s.maxCorner));
  request.put8(11, toPerfMode(s.perfMode));
  if (int r = Sedu_power_set(clientOf(s.context), request.get())) {
    OrmandLog::log(1,
                   " <E> Failed set power for context id %d, error = %d with options: ceng target corner %d, ceng min "
                   "corner %d, ceng max corner %d, perf mode %d\n",
                   i(s.context), r, i(s.targetCorner), i(s.minCorner), i(s.maxCorner), i(s.perfMode));
    return kVoteFailed;
  }
  OrmandLog::log(4,
                 " <V> Successfully set power for context id %d with options: ceng target corner %d, ceng min corner "
                 "%d, ceng max corner %d, perf mode %d\n",
                 i(s.context), i(s.targetCorner), i(s.minCorner), i(s.maxCorner), i(s.perfMode));
  return 0;
}

uint64_t PerfSettings::applyMemoryConfigs(const uint8_t* header) {
  uint32_t count = wordAt(header, 0);
  const uint8_t* items = header + 8;
  for (uint32_t n = 0; n < count; ++n) {
    const uint8_t* item = items + static_cast<size_t>(n) * kMemoryItemBytes;
    uint32_t option = wordAt(item, 0);
    if (option != 1) {
      OrmandLog::log(1, " <E> Unsupported perf infra power config option %d\n", i(option));
      return kUnsupportedOption;
    }
    uint32_t size = wordAt(item, 2);
    if (int r = Sedu_mem_set_grow_size(size, size)) {
      OrmandLog::log(1, " <E> Failed to set grow size for size %d err %d\n", i(size), r);
      return kInvalidSettings;
    }
    OrmandLog::log(4, " <V> Set grow size to size %d success\n", i(size));
  }
  return 0;
}

uint64_t PerfSettings::destroyPerfContexts(const PexilDeviceKey&, const void* message, uint32_t length) {
  uint32_t sizeWord = 0;
  if (!messageFits(message, length, sizeWord)) return kInvalidSettings;
  const uint8_t* m = static_cast<const uint8_t*>(message);
  uint32_t type = wordAt(m, 2);
  if (type != kPowerData) {
    OrmandLog::log(1, " <E> Invalid perf flat data type %d\n", i(type));
    return kInvalidSettings;
  }
  if (!itemsFit(m, sizeWord, kPowerItemBytes)) return kInvalidSettings;
  uint32_t count = wordAt(m, 4);
  uint32_t context = 0;
  for (uint32_t n = 0; n < count; ++n) {
    const uint8_t* item = m + kHeaderBytes + static_cast<size_t>(n) * kPowerItemBytes;
    uint32_t option = wordAt(item, 0);
    if (option != 1) {
      OrmandLog::log(1, " <E> Unsupported perf infra power config option %d\n", i(option));
      return kUnsupportedOption;
    }
    if (uint32_t id = wordAt(item, 2)) context = id;
    SeduPowerRequest request(SEDU_POWER_REQUEST_DCVS_V3);
    if (int r = Sedu_power_set(clientOf(context), request.get())) {
      OrmandLog::log(1, " <E> Voting for SVS clocks / bus failed (%s) %d\n", "DCVS_V3", r);
      return kInvalidSettings;
    }
    auto destroy = ZP_PLATFORM_OPTIONAL(Sedu_power_destroy_client);
    if (!destroy) {
      OrmandLog::log(1, " <E> Failed to destroy context %p err %d (%s)\n", clientOf(context), kNoDestroyClient,
                     "DCVS_V3");
      return kInvalidSettings;
    }
    int r = destroy(clientOf(context));
    if (r == 0) continue;
    if (context == 0 && r == kAlreadyDestroyed) {
      OrmandLog::log(2, " <W> PowerCtx 0 is already destroyed (%s)\n", "DCVS_V3");
      continue;
    }
    OrmandLog::log(1, " <E> Failed to destroy context %p err %d (%s)\n", clientOf(context), r, "DCVS_V3");
    return kInvalidSettings;
  }
  return 0;
}

namespace {

using Handler = uint64_t (*)(const PexilDeviceKey&, const void*, uint32_t);

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using MessageBuffer = std::unique_ptr<uint8_t[], FreeDeleter>;

MessageBuffer allocMessage(uint32_t bytes) {
  MessageBuffer m(static_cast<uint8_t*>(std::malloc(bytes)));
  if (!m) OrmandLog::log(1, " <E> Failed to allocate perf settings flat data\n");
  return m;
}

void putWord(uint8_t* m, size_t index, uint32_t v) { std::memcpy(m + 4 * index, &v, sizeof v); }

void putHeader(uint8_t* m, uint32_t size, uint32_t flatType, uint32_t perfType, uint32_t count) {
  putWord(m, 0, size);
  putWord(m, 1, flatType);
  putWord(m, 2, perfType);
  putWord(m, 4, count);
}

uint64_t deliver(PowerConfig::DeviceKeyPair pair, Handler handler, const uint8_t* message, uint32_t size,
                 PexilDeviceKey* failedKey) {
  uint64_t status = 0;
  for (const PexilDeviceKey& key : makeSingleEntryConfigVector(pair.first, pair.second)) {
    status = handler(key, message, size);
    if (status == 0) continue;
    OrmandLog::log(1, " <E> Failed to set perf settings for device id %lu core id %lu processDomain id %lu\n",
                   static_cast<unsigned long>(key.deviceId), static_cast<unsigned long>(key.coreId),
                   static_cast<unsigned long>(key.pdId));
    if (status == 1003 || status == 1007) {
      if (failedKey)
        *failedKey = key;
      else
        OrmandLog::log(2, " <W> Invalid failed devKey\n");
      break;
    }
  }
  return status;
}

// The payload words an option carries in a message.
uint32_t payloadWords(uint32_t option) {
  switch (static_cast<PowerConfigOption>(option)) {
    case PowerConfigOption::DCVS_V3:
    case PowerConfigOption::DCVS_V3_EXP:
      return 16;
    case PowerConfigOption::TOLM_V2:
      return 6;
    case PowerConfigOption::CENG:
    case PowerConfigOption::CENG_EXP:
      return 5;
    case PowerConfigOption::TOLM_TIMEOUT_INTERVAL_US:
    case PowerConfigOption::DDR_PERF_MODE:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

uint64_t PowerConfig::setPowerConfig(DeviceKeyPair deviceKeyPair, const std::vector<PowerRecord>& records,
                                     PexilDeviceKey* failedKey) {
  uint32_t items = 0;
  for (const PowerRecord& r : records) {
    switch (static_cast<PowerConfigOption>(r[0])) {
      case PowerConfigOption::RPC_CONTROL_LATENCY:
      case PowerConfigOption::RPC_POLLING_TIME:
        continue;
      case PowerConfigOption::TOLM_TIMEOUT_INTERVAL_US:
        if (r[2] < kTolmIntervalMin || r[2] > kTolmIntervalMax) {
          OrmandLog::log(1, " <E> TOLM timeout interval must be in the range of %d microseconds and %d microseconds\n",
                         i(kTolmIntervalMin), i(kTolmIntervalMax));
          return kTolmIntervalRange;
        }
        ++items;
        continue;
      default:
        if (payloadWords(r[0]) == 0) {
          OrmandLog::log(1, " <E> Unsupported perf infra power config option\n");
          return kUnsupportedOption;
        }
        ++items;
    }
  }
  if (items == 0) return 0;
  uint32_t size = PerfSettings::kHeaderBytes + PerfSettings::kPowerItemBytes * items;
  MessageBuffer m = allocMessage(size);
  if (!m) return kAllocFailed;
  putHeader(m.get(), size, 23, kPowerData, items);
  uint8_t* item = m.get() + PerfSettings::kHeaderBytes;
  for (const PowerRecord& r : records) {
    uint32_t words = payloadWords(r[0]);
    if (words == 0) continue;
    putWord(item, 0, r[0]);
    for (uint32_t w = 0; w < words; ++w) putWord(item, 2 + w, r[2 + w]);
    item += PerfSettings::kPowerItemBytes;
  }
  return deliver(deviceKeyPair, &PerfSettings::applyFlatPerfSettings, m.get(), size, failedKey);
}

uint64_t PowerConfig::setMemoryConfig(DeviceKeyPair deviceKeyPair, const std::vector<MemoryRecord>& records,
                                      PexilDeviceKey* failedKey) {
  for (const MemoryRecord& r : records) {
    if (r[0] != 1) {
      OrmandLog::log(1, " <E> Unsupported perf infra memory config option\n");
      return kUnsupportedOption;
    }
  }
  if (records.empty()) return 0;
  uint32_t count = static_cast<uint32_t>(records.size());
  uint32_t size = PerfSettings::kHeaderBytes + PerfSettings::kMemoryItemBytes * count;
  MessageBuffer m = allocMessage(size);
  if (!m) return kAllocFailed;
  putHeader(m.get(), size, 23, kMemoryData, count);
  uint8_t* item = m.get() + PerfSettings::kHeaderBytes;
  for (const MemoryRecord& r : records) {
    putWord(item, 0, 1);
    putWord(item, 2, r[2]);
    item += PerfSettings::kMemoryItemBytes;
  }
  return deliver(deviceKeyPair, &PerfSettings::applyFlatPerfSettings, m.get(), size, failedKey);
}

uint64_t PowerConfig::destroyPowerConfigId(DeviceKeyPair deviceKeyPair, uint32_t powerConfigId) {
  constexpr uint32_t kSize = PerfSettings::kHeaderBytes + PerfSettings::kPowerItemBytes;
  MessageBuffer m = allocMessage(kSize);
  if (!m) return kAllocFailed;
  std::memset(m.get(), 0, kSize);
  putHeader(m.get(), kSize, 24, kPowerData, 1);
  putWord(m.get() + PerfSettings::kHeaderBytes, 0, 1);
  putWord(m.get() + PerfSettings::kHeaderBytes, 2, powerConfigId);
  uint64_t status = 0;
  for (const PexilDeviceKey& key : makeSingleEntryConfigVector(deviceKeyPair.first, deviceKeyPair.second)) {
    status = PerfSettings::destroyPerfContexts(key, m.get(), kSize);
    if (status != 0) {
      OrmandLog::log(1, " <E> Failed to destroy perf power config id %lu\n", static_cast<unsigned long>(powerConfigId));
      break;
    }
  }
  return status;
}

namespace {

uint64_t rpcSettingUnsupported(PowerConfig::DeviceKeyPair pair) {
  for (const PexilDeviceKey& key : makeSingleEntryConfigVector(pair.first, pair.second)) {
    (void)key;
    OrmandLog::log(4, " <V> unsupport feature on this platform\n");
  }
  return 0;
}

uint64_t perfSettingRow(FlatCall& call) {
  return PerfSettings::applyFlatPerfSettings(PexilDeviceKey{0, 0, 0}, call.message, call.messageLen);
}

uint64_t destroyPerfRow(FlatCall& call) {
  return PerfSettings::destroyPerfContexts(PexilDeviceKey{0, 0, 0}, call.message, call.messageLen);
}

}  // namespace

uint64_t PowerConfig::setRpcControlLatency(DeviceKeyPair deviceKeyPair, uint32_t, PexilDeviceKey*) {
  return rpcSettingUnsupported(deviceKeyPair);
}

uint64_t PowerConfig::setRpcPollingTime(DeviceKeyPair deviceKeyPair, uint32_t time, PexilDeviceKey*) {
  OrmandLog::log(4, " <V> set power settings rpc polling time %d\n", i(time));
  return rpcSettingUnsupported(deviceKeyPair);
}

void installPerfRows() {
  setFlatHandler(23, &perfSettingRow);
  setFlatHandler(24, &destroyPerfRow);
}

}  // namespace zelto::pexil
