#include "backend/objects/platform_info.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "backend/transport/process_settings.h"
#include "engine/os/ormand_log.h"
#include "platform/optional.h"
#include "socinfo/soc_info_registry.h"

namespace zelto::pexil {

namespace {

enum class Rule { kSingle, kPair, kPerDsp, kPerTeskDsp, kSplit, kUnsupported, kDynamic };

bool in(uint32_t id, std::initializer_list<uint32_t> ids) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

Rule ruleOf(uint32_t id) {
  if (id == kDynamicSocModel) return Rule::kDynamic;
  if (in(id, {30, 32, 34, 35, 36, 37, 38, 41, 42, 43, 45, 46, 50, 53, 54, 57, 58, 60, 61, 64, 66, 67, 68, 69, 70,
              73, 74, 75, 76, 78, 82, 85, 86, 89, 90, 91, 93, 100, 101, 102, 103, 104, 105, 110, 111, 112, 113, 119,
              120}))
    return Rule::kSingle;
  if (in(id, {39, 52, 62, 77})) return Rule::kPair;
  if (in(id, {87, 88, 92, 94, 95, 96, 97, 99, 109, 115, 117, 123})) return Rule::kPerDsp;
  if (in(id, {108, 122})) return Rule::kPerTeskDsp;
  if (in(id, {72, 114})) return Rule::kSplit;
  return Rule::kUnsupported;
}

soc::SocInfo& lookUp(const SocInfoLookup& lookup, int32_t model) {
  return lookup ? lookup(model) : SocInfoRegistry::instance().getSocInfo(model);
}

struct Device {
  uint32_t cores;
  soc::DspInfo dsp;
  uint32_t socModel;
};

// The three parallel lists of the build: devices' core counts, DSP records
// and SoC ids; the ids start as the input list, one place per input.
struct Accounting {
  std::vector<uint32_t> cores;
  std::vector<soc::DspInfo> dsps;
  std::vector<uint32_t> models;
  std::vector<uint32_t> recordModels;
  bool placeUsed = false;
  void add(uint32_t inputId, uint32_t recordModel, uint32_t coreCount, const soc::DspInfo& dsp) {
    if (placeUsed) models.push_back(inputId);
    placeUsed = true;
    cores.push_back(coreCount);
    dsps.push_back(dsp);
    recordModels.push_back(recordModel);
  }
};

void logDiscovery(const soc::DspInfo& d) {
  if (!d.DiscoveryFlag) OrmandLog::log(4, " <V> Device Discovery Failed\n");
}

// Adds the devices of one input id; 0 or the build's failure code.
uint64_t addDevicesOf(uint32_t id, const SocInfoLookup& lookup, Accounting& acc) {
  const Rule rule = ruleOf(id);
  if (rule == Rule::kUnsupported) {
    OrmandLog::log(1, " <E> Unsupported CorvaleModel by PEXIL backend\n");
    return 1004;
  }
  soc::SocInfo& soc = lookUp(lookup, int32_t(id));
  const uint32_t model = uint32_t(soc.getSocModel());
  const auto& dsps = soc.getDspInfos();
  acc.placeUsed = false;
  switch (rule) {
    case Rule::kDynamic: {
      const soc::DspInfo& first = soc.getDspInfo(0);
      if (first.NumTeskCores.empty()) {
        OrmandLog::log(1, " <E> No TESK cores detected in DSP Info\n");
        OrmandLog::log(1, " <E> Dynamic SDM is not supported\n");
        return 1004;
      }
      for (uint32_t n : first.NumTeskCores) acc.add(id, model, n, first);
      return 0;
    }
    case Rule::kSingle:
      acc.add(id, model, 1, soc.getDspInfo(0));
      return 0;
    case Rule::kPair:
      acc.add(id, model, 1, soc.getDspInfo(0));
      acc.add(id, model, 1, soc.getDspInfo(0));
      return 0;
    case Rule::kPerDsp:
    case Rule::kPerTeskDsp:
      for (const soc::DspInfo& d : dsps) {
        if (rule == Rule::kPerTeskDsp) {
          if (d.DspCoreType != 0) continue;
          logDiscovery(d);
        }
        acc.add(id, model, d.NumTeskCores.empty() ? 1 : d.NumTeskCores.front(), d);
      }
      return 0;
    case Rule::kSplit: {
      if (dsps.size() != 2) {
        OrmandLog::log(1, " <E> SoC %s supports multiple dsps, but socInfo has %zu dsp info (expected %zu)\n",
                       soc.getSocName().c_str(), dsps.size(), size_t(2));
        return 14001;
      }
      for (const soc::DspInfo& d : dsps) {
        logDiscovery(d);
        if (d.DspCoreType == 0) {
          if (d.NumTeskCores.empty()) {
            OrmandLog::log(1, " <E> No TESK cores detected in DSP Info\n");
            return 1004;
          }
          acc.add(id, model, d.NumTeskCores.front(), d);
        } else if (d.DspCoreType == 1) {
          for (uint32_t j = 0; j < d.NumTeskCores.size(); ++j) {
            // A table without the entry is a broken SoC description, not a crash.
            auto it = d.DspAllocation.find(j);
            if (it == d.DspAllocation.end()) {
              OrmandLog::log(1, " <E> SoC %s has no DspAllocation entry for hardware device %u\n",
                             soc.getSocName().c_str(), j);
              return 14001;
            }
            if (it->second == 1 || it->second == 3) acc.add(id, model, d.NumTeskCores[j], d);
          }
        } else {
          OrmandLog::log(1, " <E> Unsupported DSP type\n");
          return 1004;
        }
      }
      return 0;
    }
    case Rule::kUnsupported:
      break;
  }
  return 1004;
}

uint32_t addressOf(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

PlatformInfoResult buildPlatformInfo(const std::vector<uint32_t>& models, const SocInfoLookup& lookup) {
  PlatformInfoResult result;
  if (models.empty()) {
    OrmandLog::log(1, " <E> No soc provided, unable to load PlatformInfo\n");
    result.code = 14001;
    return result;
  }
  setGlobalU32Setting(0);
  Accounting acc;
  acc.models = models;
  for (uint32_t id : models) {
    if (uint64_t code = addDevicesOf(id, lookup, acc)) {
      result.code = code;
      return result;
    }
  }
  const size_t numHw = acc.models.size();
  if (numHw != acc.dsps.size() || numHw != acc.cores.size()) {
    OrmandLog::log(1, " <E> hwDevice accounting mismatch: numHwDevices=%u numCores=%zu hwDeviceDspInfo=%zu\n",
                   unsigned(numHw), acc.cores.size(), acc.dsps.size());
    result.code = 14001;
    return result;
  }
  std::vector<Device> devices;
  for (size_t i = 0; i < numHw; ++i)
    if (acc.dsps[i].DeviceType != 1) devices.push_back({acc.cores[i], acc.dsps[i], acc.recordModels[i]});
  if (devices.empty()) {
    OrmandLog::log(1, " <E> No devices for this PEXIL library variant after filtering\n");
    result.code = 14001;
    return result;
  }

  const uint32_t n = uint32_t(devices.size());
  uint32_t totalCores = 0;
  for (const Device& d : devices) totalCores += d.cores;
  const uint32_t size = uint32_t(sizeof(PlatformInfoHeader) +
                                 n * (sizeof(PlatformHwDevice) + sizeof(PlatformDeviceExtension)) +
                                 totalCores * sizeof(PlatformCore));
  OrmandLog::log(4, " <V> Allocating PlatformInfo struct size %u\n", size);
  PlatformInfo info;
  info.size = size;
  info.bytes = std::make_unique<uint8_t[]>(size);
  std::memset(info.bytes.get(), 0, size);

  auto* header = reinterpret_cast<PlatformInfoHeader*>(info.bytes.get());
  auto* hw = reinterpret_cast<PlatformHwDevice*>(header + 1);
  auto* ext = reinterpret_cast<PlatformDeviceExtension*>(hw + n);
  auto* core = reinterpret_cast<PlatformCore*>(ext + n);
  header->version = 1;
  header->numHwDevices = n;
  header->hwDevices = addressOf(hw);
  for (uint32_t i = 0; i < n; ++i) {
    const Device& d = devices[i];
    hw[i] = {1, i, d.dsp.DeviceType, d.cores, addressOf(core), addressOf(&ext[i])};
    ext[i].deviceType = d.dsp.DeviceType;
    ext[i].vtcmSizeInMB = d.dsp.VtcmSizeInMB;
    ext[i].socModel = d.socModel;
    ext[i].signedPdSupport = d.dsp.SupportsSignedPd;
    ext[i].trevoSupport = d.dsp.SupportsTrevo;
    ext[i].dspArch = uint32_t(d.dsp.DspArch);
    if (d.dsp.DspCoreType > 1 || d.dsp.DspCoreType < 0) {
      OrmandLog::log(1, " <E> Unsupported core type %u\n", uint32_t(d.dsp.DspCoreType));
      result.code = 14001;
      return result;
    }
    for (uint32_t c = 0; c < d.cores; ++c) *core++ = {1, c, uint32_t(d.dsp.DspCoreType), 0};
  }
  result.info = std::move(info);
  return result;
}

uint64_t initPlatformInfo(PlatformInfo& current, soc::SocInfo* running, const SocInfoLookup& lookup) {
  soc::SocInfo& soc = running ? *running : SocInfoRegistry::instance().getCurrentSocInfo();
  int32_t model = soc.getSocModel();
  OrmandLog::log(4, " <V> Detected Corvale SOC %s with %llu SOCs\n", soc.getSocName().c_str(),
                 static_cast<unsigned long long>(soc.m_socIDs.size()));
  if (model == 0) {
    soc::SocInfo& fallback = lookUp(lookup, 30);
    OrmandLog::log(2, " <W> No Corvale SOC detected, defaulting to %s", fallback.getSocName().c_str());
    model = 30;
  }
  PlatformInfoResult built = buildPlatformInfo({uint32_t(model)}, lookup);
  if (built.code != 0) {
    OrmandLog::log(1, " <E> Init support device platform info failed\n");
    return built.code;
  }
  current = std::move(built.info);
  return 0;
}

uint64_t initSupportedFeatures(std::map<uint32_t, PexilFeatureRecord>& features, uint32_t socModel,
                               const SocInfoLookup& lookup) {
  soc::SocInfo& soc = lookUp(lookup, int32_t(socModel));
  if (soc.getSocModel() == 0) {
    OrmandLog::log(1, " <E> Unsupported CorvaleModel = %d by PEXIL backend\n", int(socModel));
    return 4004;
  }
  const auto& dsps = soc.getDspInfos();
  for (uint32_t i = 0; i < dsps.size(); ++i) {
    const soc::DspInfo& d = dsps[i];
    PexilFeatureRecord& r = features[i];
    r.setSocModel(socModel);
    r.setValue(0, uint32_t(d.DspArch));
    r.setValue(1, d.VtcmSizeInMB << 20);
    r.setValue(2, d.SupportsFP16);
    r.setValue(8, d.SupportsBF16);
    r.setValue(3, d.SupportsTrevo);
    r.setValue(4, d.SupportsTrevoWeights);
    r.setValue(5, d.SupportsSparseWeightsCompression);
    r.setValue(6, d.NumTeskCores.empty() ? 1 : d.NumTeskCores.front());
    r.setValue(7, d.SupportsSLCAlloc);
  }
  return 0;
}

uint64_t queryVtcmInfo(uint32_t& maxPageSize, VtcmQueryFn query) {
  if (!query) query = ZP_PLATFORM_OPTIONAL(compute_resource_query_VTCM);
  unsigned int total = 0, avail = 0;
  crm_vtcm_page_layout_t totalLayout{}, availLayout{};
  if (!query || query(0, &total, &totalLayout, &avail, &availLayout) != 0) {
    OrmandLog::log(1, " <E> Failed to get VTCM info!\n");
    return 1003;
  }
  const uint32_t entries = std::min<uint32_t>(totalLayout.num_entries, CRM_VTCM_MAX_PAGE_ENTRIES);
  uint32_t largest = entries ? totalLayout.entries[0].page_size : 0;
  for (uint32_t i = 1; i < entries; ++i) largest = std::max(largest, totalLayout.entries[i].page_size);
  // The platform reports bytes; the answer and the log are in MiB.
  maxPageSize = largest >> 20;
  OrmandLog::log(4, " <V> Max single page VTCM size %d (Mb), total vtcm size %d (Mb)\n", int(largest >> 20),
                 int(total >> 20));
  return 0;
}

void getProcessDomainLayout(std::vector<std::vector<uint32_t>>& out) {
  OrmandLog::log(4, " <V> Router.Ormand does not support multi-PD; using single PD\n");
  out.assign(1, std::vector<uint32_t>{0});
}

}  // namespace zelto::pexil
