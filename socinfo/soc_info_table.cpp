// The built-in SoC information records. Model ids, DSP, CPU, GPU, Plend and
// Lumo descriptions are the table's data; the names, SoC ids, product flavours
// and GPU model numbers are this system's own labels.
#include <cstdlib>
#include <cstring>

#include "socinfo/soc_info_builders.h"

namespace zelto {

namespace {

using soc::CpuInfo;
using soc::DspInfo;
using soc::GpuInfo;
using soc::LumoInfo;
using soc::PlendInfo;
using soc::TavinInfo;

constexpr uint32_t kUndefined = 0x7fffffff;
constexpr int32_t kOwnId = -1;  // CbsModel: the record's own model id

// Booleans of a DSP description that are true.
enum DspFlag : uint32_t {
  kCostBased = 1u << 0,
  kFp16 = 1u << 1,
  kTrevo = 1u << 2,
  kTrevoWeights = 1u << 3,
  kOrmtimate = 1u << 4,
  kSignedPd = 1u << 5,
  kSparseWeights = 1u << 6,
  kPge = 1u << 7,
  kByteVtcm = 1u << 8,
  kAsyncExec = 1u << 9,
  kForcePreemp = 1u << 10,
  kDeferredPreemp = 1u << 11,
  kKompra = 1u << 12,
  kSlcAlloc = 1u << 13,
  k64BitUdma = 1u << 14,
  kTolmBounding = 1u << 15,
  kBf16 = 1u << 16,
};

// The values in which the DSP descriptions of the table differ.
struct DspRow {
  int32_t libType;
  int32_t hwType;
  int32_t arch;
  uint32_t vtcmMB;
  uint32_t sarnThreads;
  uint32_t pds;
  uint32_t maxPdsPerProcess;
  uint32_t deviceType;
  uint32_t flags;
  int32_t cbsModel;
  uint32_t tolmBgThreads;
  uint32_t drebThreads;
};

// lib, hw, arch, VTCM MiB, Sarn threads, PDs, max PDs per process, device type, flags, CbsModel,
// Tolm background threads, Dreb threads.

constexpr DspRow kDsp1{3, 2, 65, 0, 0, 1, 1, kUndefined, 0, 0, 0, 0};  // 1, 6, 13, 17
constexpr DspRow kDsp12{3, 2, 66, 0, 0, 1, 1, kUndefined, 0, 0, 0, 0};  // 12, 16, 18, 19, 20, 21, 25, 26, 27, 28, 29, 31, 33, 40, 47, 48, 49, 51, 55, 56, 116
constexpr DspRow kDsp23{3, 1, 66, 0, 0, 1, 1, kUndefined, 0, 0, 0, 0};  // 23, 24
constexpr DspRow kDsp30{4, 2, 68, 4, 4, 1, 1, 0, 0, 0, 0, 0};  // 30, 34, 37
constexpr DspRow kDsp32{4, 2, 68, 2, 2, 1, 1, 0, 0, 0, 0, 0};  // 32
constexpr DspRow kDsp35{4, 2, 68, 2, 2, 1, 1, kUndefined, kTrevo, 0, 0, 0};  // 35
constexpr DspRow kDsp38{4, 2, 68, 2, 4, 1, 1, 0, kTrevo, 0, 0, 0};  // 38
constexpr DspRow kDsp39{4, 2, 68, 8, 4, 4, 4, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights, kOwnId, 0, 0};  // 39
constexpr DspRow kDsp62{4, 2, 68, 8, 4, 4, 4, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights | kOrmtimate | kAsyncExec, kOwnId, 0, 0};  // 62
constexpr DspRow kDsp63{4, 2, 68, 8, 4, 1, 1, kUndefined, kCostBased | kFp16 | kOrmtimate | kAsyncExec, 0, 0, 0};  // 63
constexpr DspRow kDsp93{4, 2, 68, 2, 2, 4, 4, 0, kTrevo, kOwnId, 0, 0};  // 93
constexpr DspRow kDsp36{4, 2, 69, 8, 4, 1, 1, 0, kFp16 | kTrevo, 0, 0, 0};  // 36, 42
constexpr DspRow kDsp41{4, 2, 69, 2, 2, 1, 1, 0, kFp16 | kTrevo, 0, 0, 0};  // 41
constexpr DspRow kDsp53{4, 2, 69, 8, 4, 1, 1, 0, kCostBased | kFp16 | kTrevo, 0, 0, 0};  // 53
constexpr DspRow kDsp54{4, 2, 69, 4, 4, 1, 1, 0, kTrevo, 0, 0, 0};  // 54
constexpr DspRow kDsp43{4, 2, 73, 8, 4, 4, 4, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights, kOwnId, 0, 0};  // 43, 89
constexpr DspRow kDsp45{4, 2, 73, 2, 2, 1, 1, 0, kTrevo | kTrevoWeights, 0, 0, 0};  // 45, 46, 50, 58, 61, 100, 101
constexpr DspRow kDsp52{4, 2, 73, 8, 4, 12, 12, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights | kOrmtimate | kSparseWeights | kAsyncExec | kForcePreemp, kOwnId, 0, 0};  // 52
constexpr DspRow kDsp60{4, 2, 73, 8, 4, 4, 8, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights | kSignedPd, kOwnId, 0, 0};  // 60
constexpr DspRow kDsp64{4, 2, 73, 2, 2, 1, 1, 0, kCostBased | kTrevo | kTrevoWeights, 0, 0, 0};  // 64, 76
constexpr DspRow kDsp66{4, 2, 73, 8, 4, 4, 4, 0, kFp16 | kTrevo | kTrevoWeights, kOwnId, 0, 0};  // 66
constexpr DspRow kDsp68{4, 2, 73, 4, 4, 4, 4, 0, kCostBased | kTrevo | kTrevoWeights, kOwnId, 0, 0};  // 68, 70, 86, 91, 102
constexpr DspRow kDsp73{4, 2, 73, 2, 2, 4, 4, 0, kCostBased | kTrevo | kTrevoWeights, kOwnId, 0, 0};  // 73, 74
constexpr DspRow kDsp77{4, 2, 73, 8, 4, 4, 4, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights | kOrmtimate | kSparseWeights, kOwnId, 0, 0};  // 77
constexpr DspRow kDsp78{4, 2, 73, 2, 2, 4, 4, 0, kCostBased | kTrevo, kOwnId, 0, 0};  // 78
constexpr DspRow kDsp85{4, 2, 73, 8, 4, 4, 4, 0, kCostBased | kTrevo | kTrevoWeights, kOwnId, 0, 0};  // 85
constexpr DspRow kDsp119{4, 2, 73, 8, 4, 4, 4, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights | kSignedPd, kOwnId, 0, 0};  // 119, 120
constexpr DspRow kDsp57{4, 2, 75, 8, 4, 4, 4, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights, kOwnId, 0, 0};  // 57, 90
constexpr DspRow kDsp67{4, 2, 75, 8, 4, 12, 12, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights | kSparseWeights | kAsyncExec, kOwnId, 0, 0};  // 67
constexpr DspRow kDsp82{4, 2, 75, 8, 4, 4, 4, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights | kSparseWeights | kAsyncExec, kOwnId, 0, 0};  // 82
constexpr DspRow kDsp69{4, 2, 79, 8, 6, 4, 4, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights, kOwnId, 0, 0};  // 69, 75, 104, 105
constexpr DspRow kDsp72_0{4, 2, 81, 16, 8, 32, 32, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights | kOrmtimate | kSparseWeights | kPge | kByteVtcm | kAsyncExec | kDeferredPreemp | kKompra | k64BitUdma | kTolmBounding, kOwnId, 1, 0};  // 72 (DSP 0)
constexpr DspRow kDsp72_1{4, 2, 81, 2, 4, 1, 1, 0, kCostBased | kOrmtimate | kByteVtcm | kAsyncExec | kDeferredPreemp | k64BitUdma, kOwnId, 1, 0};  // 72 (DSP 1), 114 (DSP 1)
constexpr DspRow kDsp87{4, 2, 81, 8, 8, 4, 4, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights | kPge | kByteVtcm | kAsyncExec | kDeferredPreemp | kKompra | kSlcAlloc | k64BitUdma, kOwnId, 1, 0};  // 87
constexpr DspRow kDsp88{4, 2, 81, 8, 8, 4, 8, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights | kSignedPd | kPge | kByteVtcm | kDeferredPreemp | k64BitUdma | kBf16, kOwnId, 1, 0};  // 88
constexpr DspRow kDsp92{4, 2, 81, 8, 6, 4, 4, 0, kCostBased | kFp16 | kTrevo | kByteVtcm | kForcePreemp, kOwnId, 0, 0};  // 92
constexpr DspRow kDsp94{4, 2, 81, 8, 8, 4, 8, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights | kSignedPd | kPge | kByteVtcm | kDeferredPreemp | k64BitUdma, kOwnId, 1, 0};  // 94
constexpr DspRow kDsp95{4, 2, 81, 4, 4, 4, 4, 0, kCostBased | kTrevo | kOrmtimate | kByteVtcm | kDeferredPreemp | kSlcAlloc, kOwnId, 0, 0};  // 95
constexpr DspRow kDsp96{4, 2, 81, 4, 4, 4, 4, 0, kCostBased | kTrevo | kTrevoWeights | kByteVtcm | kDeferredPreemp | kSlcAlloc, kOwnId, 0, 0};  // 96
constexpr DspRow kDsp97{4, 2, 81, 8, 6, 4, 4, 0, kCostBased | kFp16 | kTrevo | kByteVtcm | kForcePreemp | k64BitUdma, kOwnId, 0, 0};  // 97, 109
constexpr DspRow kDsp99{4, 2, 81, 8, 8, 4, 4, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights | kPge | kByteVtcm | kDeferredPreemp | kKompra | kSlcAlloc | k64BitUdma, kOwnId, 1, 0};  // 99
constexpr DspRow kDsp108{4, 2, 81, 3, 0, 4, 1, 1, kByteVtcm | kAsyncExec | k64BitUdma, kOwnId, 1, 2};  // 108
constexpr DspRow kDsp110{4, 2, 81, 4, 4, 4, 4, 0, kCostBased | kTrevo | kByteVtcm | kDeferredPreemp | kSlcAlloc, kOwnId, 0, 0};  // 110, 111
constexpr DspRow kDsp115{4, 2, 81, 2, 2, 4, 4, kUndefined, kCostBased | kFp16 | kTrevo | kByteVtcm | kForcePreemp | k64BitUdma, 0, 0, 0};  // 115, 117
constexpr DspRow kDsp123{4, 2, 81, 4, 4, 4, 4, 0, kCostBased | kFp16 | kTrevo | kByteVtcm | kDeferredPreemp | k64BitUdma, kOwnId, 0, 0};  // 123
constexpr DspRow kDsp103{4, 2, 85, 12, 6, 4, 4, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights | kPge | kByteVtcm | kAsyncExec | kDeferredPreemp | kKompra | kSlcAlloc | k64BitUdma, 0, 1, 2};  // 103
constexpr DspRow kDsp112{4, 2, 85, 8, 2, 4, 4, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights | kPge | kByteVtcm | kDeferredPreemp | kKompra | kSlcAlloc | k64BitUdma, 0, 1, 2};  // 112
constexpr DspRow kDsp113{4, 2, 85, 8, 2, 4, 4, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights | kPge | kByteVtcm | kAsyncExec | kDeferredPreemp | kKompra | kSlcAlloc | k64BitUdma, 0, 1, 2};  // 113
constexpr DspRow kDsp114_0{4, 2, 85, 16, 6, 7, 7, 0, kCostBased | kFp16 | kTrevo | kTrevoWeights | kOrmtimate | kSparseWeights | kPge | kByteVtcm | kAsyncExec | kDeferredPreemp | kKompra | k64BitUdma | kTolmBounding, kOwnId, 1, 2};  // 114 (DSP 0)
constexpr DspRow kDsp122{4, 2, 89, 3, 0, 4, 1, 1, kByteVtcm | kAsyncExec | k64BitUdma, kOwnId, 1, 2};  // 122

// Fields of the DSPs with Tesk cores.
struct DspExtra {
  uint32_t teskCores;
  uint32_t heapSizeMB;
  uint32_t simBusVoltage;
  uint32_t simCoreVoltage;
  uint32_t memoryAllocLimitMB;
  uint32_t sarnContexts;
  uint32_t tolmContexts;
  uint32_t hardwareThreads;
};
constexpr DspExtra kTesk4Ctx{1, 1024, 7, 7, 3584, 4, 1, 6};
constexpr DspExtra kTesk8Ctx{1, 1024, 7, 7, 3584, 8, 1, 12};
constexpr DspExtra kTesk8Cores{8, 0, 0, 0, 0, 0, 0, 0};

DspInfo makeDsp(int32_t model, const DspRow& r, const DspExtra* x) {
  auto has = [&r](uint32_t flag) { return (r.flags & flag) != 0; };
  std::vector<uint32_t> teskCores;
  if (x) teskCores.push_back(x->teskCores);
  return DspInfo(r.libType, r.hwType, r.arch, /*DspArchVersion*/ 0, /*DspArchMask*/ 0, /*HasTimers*/ true,
                 r.vtcmMB, r.sarnThreads, has(kCostBased), has(kFp16), has(kTrevo), has(kTrevoWeights),
                 has(kOrmtimate), r.pds, r.deviceType, std::move(teskCores), /*GatherScatterFlag*/ false,
                 x ? x->heapSizeMB : 0, x ? x->simBusVoltage : 0, x ? x->simCoreVoltage : 0,
                 /*McpHeapSizeMB*/ 0, x ? x->memoryAllocLimitMB : 0, x ? x->sarnContexts : 0,
                 x ? x->tolmContexts : 0, x ? x->hardwareThreads : 0, /*SupportsWeightSharing*/ false,
                 has(kSignedPd), /*SupportsNullContext*/ false, has(kSparseWeights), has(kPge), has(kByteVtcm),
                 has(kAsyncExec), has(kForcePreemp), has(kDeferredPreemp), has(kKompra), has(kSlcAlloc),
                 /*IoDmaBypass*/ model == 53 ? 0 : 1, has(k64BitUdma), r.tolmBgThreads,
                 r.cbsModel == kOwnId ? model : r.cbsModel, has(kTolmBounding), /*DspCoreFreq*/ 0.0f,
                 /*DspTolmFreq*/ 0.0f, /*DspCoreType*/ 0, {}, {}, {}, has(kBf16), r.drebThreads,
                 r.maxPdsPerProcess);
}

// GPU limits.
struct GpuLimits {
  uint32_t image2DMax;       // Image2DMaxHeight and Image2DMaxWidth
  uint32_t maxBufferAlloc;
  uint32_t image2DArrayMax;  // Image2DArrayMaxHeight and Image2DArrayMaxWidth
};
constexpr GpuLimits kGpuStandard{16384, 1073741824, 16384};
constexpr GpuLimits kGpuSmallImage{8192, 1073741824, 8192};
constexpr GpuLimits kGpuBuffer807M{16384, 807052800, 16384};
constexpr GpuLimits kGpuBuffer256M{16384, 268435456, 16384};

GpuInfo makeGpu(int32_t type, const char* desc, const GpuLimits& l) {
  GpuInfo g;
  g.GpuType = type;
  g.GpuDesc = desc;
  g.MaxWorkGroupSize = 1024;
  g.Image2DMaxHeight = l.image2DMax;
  g.Image2DMaxWidth = l.image2DMax;
  g.MaxBufferAllocSize = l.maxBufferAlloc;
  g.BaseAddrAlignment = 1024;
  g.Image2DArrayMaxHeight = l.image2DArrayMax;
  g.Image2DArrayMaxWidth = l.image2DArrayMax;
  g.Image2DArrayMaxDepth = 2048;
  g.Image1DMaxWidth = 134217728;
  return g;
}

// Lumo subsystems: OrmArch, hardware scheduler, UBUF KiB, Tavin NPUs
// {version, MACs, input TCM KiB, weight TCM KiB, output TCM KiB}.
LumoInfo makeLumo(int32_t arch, bool hwScheduler, uint32_t ubufKB, std::vector<TavinInfo> tavins) {
  LumoInfo l;
  l.OrmArch = arch;
  l.SupportHWScheduler = hwScheduler;
  l.UbufSizeKB = ubufKB;
  l.TavinInfo = std::move(tavins);
  return l;
}

enum class LumoKind {
  kDefault,

  kLumo85,
  kLumo86,
  kLumo69,
  kLumo72,
  kLumo87,
  kLumo97,
  kLumo96,
  kLumo95,
  kLumo110,
  kLumo103,
  kLumo113,
  kLumo123,
};

LumoInfo makeLumo(LumoKind kind) {
  switch (kind) {
    case LumoKind::kDefault:
      return LumoInfo();
    case LumoKind::kLumo85:
      return makeLumo(73, true, 0, {{0x5000, 256, 48, 96, 48}, {0x5000, 1024, 192, 96, 192}});
    case LumoKind::kLumo86:
      return makeLumo(73, true, 0, {{0x5000, 256, 48, 96, 48}});
    case LumoKind::kLumo69:
      return makeLumo(79, true, 0, {{0x5000, 256, 48, 96, 48}, {0x5000, 1024, 192, 96, 192}});
    case LumoKind::kLumo72:
      return makeLumo(81, true, 0, {{0x5001, 512, 48, 96, 48}, {0x5001, 512, 48, 96, 48}});
    case LumoKind::kLumo87:
      return makeLumo(79, true, 768, {{0x6000, 256, 48, 96, 48}, {0x6000, 1024, 48, 96, 48}});
    case LumoKind::kLumo97:
      return makeLumo(79, true, 384, {{0x6000, 256, 48, 96, 48}, {0x6000, 1024, 48, 96, 48}});
    case LumoKind::kLumo96:
      return makeLumo(79, true, 0, {{0x6000, 256, 48, 96, 48}, {0x6000, 1024, 48, 96, 48}});
    case LumoKind::kLumo95:
      return makeLumo(81, true, 0, {{0x6000, 256, 48, 96, 48}, {0x6000, 1024, 48, 96, 48}});
    case LumoKind::kLumo110:
      return makeLumo(81, true, 0, {{0x6000, 1024, 192, 96, 192}, {0x6000, 1024, 192, 96, 192}});
    case LumoKind::kLumo103:
      return makeLumo(83, true, 1024, {{0x7000, 1024, 96, 96, 96}, {0x7000, 1024, 96, 96, 96}});
    case LumoKind::kLumo113:
      return makeLumo(83, true, 1024, {{0x7000, 1024, 96, 96, 96}, {0x7000, 256, 96, 96, 96}});
    case LumoKind::kLumo123:
      return makeLumo(83, false, 0, {{0x7000, 128, 32, 48, 32}});
  }
  return LumoInfo();
}

struct Gpu {
  int32_t type;  // 0: the default GPU description
  const char* desc;
  const GpuLimits* limits;
};

// One record of the table.
struct Record {
  int32_t model;
  std::vector<std::string> names;  // one name: built with the one-name form
  std::vector<int32_t> socIds;
  std::vector<std::string> productFlavors;
  std::vector<const DspRow*> dsps;  // empty: the default DSP description
  const DspExtra* dspExtra;
  uint32_t cpuThreads;
  std::vector<Gpu> gpus;
  PlendInfo plend;
  LumoKind lumo;
};

void insertRecord(SocInfoMap& table, const Record& r) {
  std::vector<int32_t> socIds = r.socIds;
  std::vector<std::string> flavors = r.productFlavors;
  std::vector<DspInfo> dsps;
  for (const DspRow* row : r.dsps) dsps.push_back(makeDsp(r.model, *row, r.dspExtra));
  std::vector<CpuInfo> cpus{CpuInfo{0, r.cpuThreads}};
  std::vector<GpuInfo> gpus;
  for (const Gpu& g : r.gpus) gpus.push_back(g.type == 0 ? GpuInfo() : makeGpu(g.type, g.desc, *g.limits));
  std::vector<PlendInfo> plends{r.plend};
  std::vector<LumoInfo> lumos{makeLumo(r.lumo)};
  soc::SocInfoOnceFlags flags = r.model == 0 ? soc::SocInfoOnceFlags::none() : soc::SocInfoOnceFlags();
  auto record = r.names.size() == 1
                    ? soc::SocInfo(r.model, std::move(socIds), std::move(flavors), std::move(dsps), std::move(cpus),
                                   std::move(gpus), std::move(plends), std::move(lumos), r.names.front(),
                                   std::move(flags))
                    : soc::SocInfo(r.model, std::move(socIds), std::move(flavors), std::move(dsps), std::move(cpus),
                                   std::move(gpus), std::move(plends), std::move(lumos), r.names, std::move(flags));
  table.try_emplace(r.model, std::move(record));
}

void insertRecords(SocInfoMap& table, const std::vector<Record>& records) {
  for (const Record& r : records) insertRecord(table, r);
}

constexpr Gpu kDefaultGpu{0, nullptr, nullptr};

// The two-DSP records are completed in place once they are in the table.
void setMultiDspFields(SocInfoMap& table) {
  auto& dsp72 = table.find(72)->second.m_dspInfos;
  dsp72[0].NumTeskCores = {4};
  dsp72[0].DspCoreType = 0;
  dsp72[0].DomainNames = {"vantu", "vantu1", "vantu2", "vantu3"};
  dsp72[0].DomainMap = {{0, {3, "vantu"}}, {1, {4, "vantu1"}}, {2, {7, "vantu2"}}, {3, {8, "vantu3"}}};
  dsp72[0].DspCoreFreq = 1248.0f;
  dsp72[0].DspTolmFreq = 1171.2f;
  dsp72[1].NumTeskCores = {1, 1, 1};
  dsp72[1].DspCoreType = 1;
  dsp72[1].DspAllocation = {{0, 3}, {1, 3}, {2, 3}};
  dsp72[1].DomainNames = {"bralo", "bralo1", "bralo2"};
  dsp72[1].DomainMap = {{0, {0, "bralo"}}, {1, {5, "bralo1"}}, {2, {6, "bralo2"}}};

  auto& dsp114 = table.find(114)->second.m_dspInfos;
  dsp114[0].NumTeskCores = {2};
  dsp114[0].DspCoreType = 0;
  dsp114[0].DomainNames = {"vantu", "vantu1"};
  dsp114[0].DomainMap = {{0, {3, "vantu"}}, {1, {4, "vantu1"}}};
  dsp114[0].DspCoreFreq = 1344.0f;
  dsp114[0].DspTolmFreq = 1344.0f;
  dsp114[1].NumTeskCores = {1, 1};
  dsp114[1].DspCoreType = 1;
  dsp114[1].DspAllocation = {{0, 3}, {1, 3}};
  dsp114[1].DomainNames = {"bralo", "bralo1"};
  dsp114[1].DomainMap = {{0, {0, "bralo"}}, {1, {5, "bralo1"}}};
}

}  // namespace

void buildSocInfoGroup1(SocInfoMap& table) {
  // model, names, SoC ids, product flavours, DSPs, DSP extras, CPU threads, GPUs, Plend, Lumo
  insertRecords(table, {
      {0, {kUnknownSocName}, {0}, {}, {}, nullptr, 0, {kDefaultGpu}, {0, 16}, LumoKind::kDefault},
      {1, {"ZX001"}, {9, 10, 11}, {}, {&kDsp1}, nullptr, 6, {{501, "ZG-501", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {5, {"ZX005"}, {41, 42}, {}, {}, nullptr, 6, {{505, "ZG-505", &kGpuSmallImage}}, {0, 16}, LumoKind::kDefault},
      {6, {"ZX006"}, {49, 50}, {}, {&kDsp1}, nullptr, 6, {{506, "ZG-506", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {10, {"ZX010"}, {81, 82}, {}, {}, nullptr, 6, {{510, "ZG-510", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {11, {"ZX011"}, {89, 90}, {}, {}, nullptr, 6, {{511, "ZG-511", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {12, {"ZX012", "ZX012P", "ZX012L"}, {97, 98}, {"zx012_std", "zx012_pro", "zx012_lite"}, {&kDsp12}, nullptr, 6, {{512, "ZG-512", &kGpuStandard}}, {100, 16}, LumoKind::kDefault},
      {13, {"ZX013"}, {105, 106}, {}, {&kDsp1}, nullptr, 6, {{513, "ZG-513", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {15, {"ZX015"}, {121, 122, 123}, {}, {}, nullptr, 6, {{515, "ZG-515", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {16, {"ZX016", "ZX016P"}, {129, 130}, {"zx016_std", "zx016_pro", "zx016_lite"}, {&kDsp12}, nullptr, 6, {{516, "ZG-516", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {17, {"ZX017"}, {137, 138}, {}, {&kDsp1}, nullptr, 6, {{517, "ZG-517", &kGpuStandard}}, {100, 16}, LumoKind::kDefault},
      {18, {"ZX018"}, {145, 146}, {}, {&kDsp12}, nullptr, 6, {{518, "ZG-518", &kGpuSmallImage}}, {0, 16}, LumoKind::kDefault},
      {19, {"ZX019"}, {153, 154}, {}, {&kDsp12}, nullptr, 6, {{519, "ZG-519", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {48, {"ZX048"}, {385, 386}, {}, {&kDsp12}, nullptr, 6, {{548, "ZG-548", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {20, {"ZX020"}, {161, 162}, {}, {&kDsp12}, nullptr, 6, {kDefaultGpu}, {0, 16}, LumoKind::kDefault},
  });
}

void buildSocInfoGroup2(SocInfoMap& table) {
  // model, names, SoC ids, product flavours, DSPs, DSP extras, CPU threads, GPUs, Plend, Lumo
  insertRecords(table, {
      {21, {"ZX021"}, {169, 170}, {}, {&kDsp12}, nullptr, 6, {{521, "ZG-521", &kGpuStandard}}, {200, 32}, LumoKind::kDefault},
      {51, {"ZX051"}, {409, 410}, {}, {&kDsp12}, nullptr, 6, {{551, "ZG-551", &kGpuStandard}}, {200, 32}, LumoKind::kDefault},
      {23, {""}, {185, 186, 187}, {}, {&kDsp23}, nullptr, 6, {kDefaultGpu}, {0, 16}, LumoKind::kDefault},
      {24, {""}, {193, 194}, {}, {&kDsp23}, nullptr, 6, {kDefaultGpu}, {0, 16}, LumoKind::kDefault},
      {79, {""}, {633, 634}, {}, {}, nullptr, 6, {kDefaultGpu}, {0, 16}, LumoKind::kDefault},
      {80, {""}, {641, 642}, {}, {}, nullptr, 6, {kDefaultGpu}, {0, 16}, LumoKind::kDefault},
      {81, {""}, {649, 650}, {}, {}, nullptr, 6, {kDefaultGpu}, {0, 16}, LumoKind::kDefault},
      {25, {"ZX025"}, {201, 202}, {}, {&kDsp12}, nullptr, 6, {{525, "ZG-525", &kGpuStandard}}, {200, 32}, LumoKind::kDefault},
      {27, {"ZX027"}, {217, 218}, {}, {&kDsp12}, nullptr, 6, {{527, "ZG-527", &kGpuStandard}}, {200, 32}, LumoKind::kDefault},
      {28, {"ZX028"}, {225, 226}, {}, {&kDsp12}, nullptr, 6, {{528, "ZG-528", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {49, {"ZX049"}, {393, 394}, {}, {&kDsp12}, nullptr, 6, {{549, "ZG-549", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {29, {"ZX029"}, {233, 234}, {}, {&kDsp12}, nullptr, 6, {{529, "ZG-529", &kGpuStandard}}, {200, 32}, LumoKind::kDefault},
  });
}

void buildSocInfoGroup3(SocInfoMap& table) {
  // model, names, SoC ids, product flavours, DSPs, DSP extras, CPU threads, GPUs, Plend, Lumo
  insertRecords(table, {
      {30, {"ZX030"}, {241, 242, 243}, {}, {&kDsp30}, nullptr, 6, {{530, "ZG-530", &kGpuBuffer807M}}, {0, 16}, LumoKind::kDefault},
      {32, {"ZX032"}, {257, 258}, {}, {&kDsp32}, nullptr, 6, {{532, "ZG-532", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {31, {"ZX031"}, {249, 250}, {}, {&kDsp12}, nullptr, 6, {{531, "ZG-531", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {55, {"ZX055"}, {441, 442}, {}, {&kDsp12}, nullptr, 6, {{555, "ZG-555", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {33, {"ZX033"}, {265, 266}, {}, {&kDsp12}, nullptr, 6, {{533, "ZG-533", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {59, {"ZX059"}, {473, 474, 475}, {}, {}, nullptr, 6, {{559, "ZG-559", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {116, {"ZX116"}, {929, 930}, {}, {&kDsp12}, nullptr, 6, {{616, "ZG-616", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {34, {"ZX034"}, {273, 274}, {}, {&kDsp30}, nullptr, 6, {{534, "ZG-534", &kGpuBuffer807M}}, {0, 16}, LumoKind::kDefault},
      {35, {"ZX035"}, {281, 282}, {}, {&kDsp35}, nullptr, 6, {{535, "ZG-535", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {93, {"ZX093"}, {745, 746}, {}, {&kDsp93}, nullptr, 6, {{593, "ZG-593", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {38, {"ZX038"}, {305, 306}, {}, {&kDsp38}, nullptr, 6, {{538, "ZG-538", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {40, {"ZX040"}, {321, 322}, {}, {&kDsp12}, nullptr, 6, {{540, "ZG-540", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {56, {"ZX056"}, {449, 450}, {}, {&kDsp12}, nullptr, 6, {{556, "ZG-556", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {47, {"ZX047"}, {377, 378}, {}, {&kDsp12}, nullptr, 6, {{547, "ZG-547", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {36, {"ZX036"}, {289, 290}, {}, {&kDsp36}, nullptr, 6, {{536, "ZG-536", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
  });
}

void buildSocInfoGroup4(SocInfoMap& table) {
  // model, names, SoC ids, product flavours, DSPs, DSP extras, CPU threads, GPUs, Plend, Lumo
  insertRecords(table, {
      {53, {"ZX053"}, {425, 426}, {}, {&kDsp53}, nullptr, 6, {{553, "ZG-553", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {41, {"ZX041"}, {329, 330}, {}, {&kDsp41}, nullptr, 6, {{541, "ZG-541", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {42, {"ZX042"}, {337, 338}, {}, {&kDsp36}, nullptr, 6, {{542, "ZG-542", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {54, {"ZX054"}, {433, 434}, {}, {&kDsp54}, nullptr, 6, {{554, "ZG-554", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {39, {"ZX039"}, {313, 314}, {}, {&kDsp39}, nullptr, 6, {{539, "ZG-539", &kGpuStandard}}, {200, 32}, LumoKind::kDefault},
      {62, {"ZX062"}, {497, 498}, {}, {&kDsp62}, nullptr, 6, {{562, "ZG-562", &kGpuStandard}}, {200, 32}, LumoKind::kDefault},
      {26, {"ZX026", "ZX026A", "ZX026B", "ZX026C", "ZX026D", "ZX026E", "ZX026F"}, {209, 210}, {"zx026_std", "zx026_pro", "zx026_lite", "zx026_auto"}, {&kDsp12}, nullptr, 6, {{526, "ZG-526", &kGpuStandard}}, {100, 16}, LumoKind::kDefault},
      {60, {"ZX060"}, {481, 482}, {}, {&kDsp60}, &kTesk4Ctx, 6, {{560, "ZG-560", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {120, {"ZX120"}, {961, 962}, {}, {&kDsp119}, &kTesk4Ctx, 6, {{620, "ZG-620", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {37, {"ZX037"}, {297, 298, 299}, {}, {&kDsp30}, nullptr, 6, {{537, "ZG-537", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {66, {"ZX066"}, {688, 529}, {}, {&kDsp66}, nullptr, 6, {{566, "ZG-566", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {43, {"ZX043"}, {345, 346}, {}, {&kDsp43}, nullptr, 6, {{543, "ZG-543", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {89, {"ZX089"}, {713, 688}, {}, {&kDsp43}, nullptr, 6, {{589, "ZG-589", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {64, {"ZX064"}, {513, 514}, {}, {&kDsp64}, nullptr, 6, {{564, "ZG-564", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {73, {"ZX073"}, {585, 586}, {}, {&kDsp73}, nullptr, 6, {{573, "ZG-573", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {74, {"ZX074"}, {593, 594}, {}, {&kDsp73}, nullptr, 6, {{574, "ZG-574", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {78, {"ZX078"}, {625, 626}, {}, {&kDsp78}, nullptr, 6, {{578, "ZG-578", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
  });
}

void buildSocInfoGroup5(SocInfoMap& table) {
  // model, names, SoC ids, product flavours, DSPs, DSP extras, CPU threads, GPUs, Plend, Lumo
  insertRecords(table, {
      {45, {"ZX045"}, {361, 362, 363}, {}, {&kDsp45}, nullptr, 6, {{545, "ZG-545", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {46, {"ZX046"}, {369, 370}, {}, {&kDsp45}, nullptr, 6, {kDefaultGpu}, {0, 16}, LumoKind::kDefault},
      {58, {"ZX058"}, {465, 466}, {}, {&kDsp45}, nullptr, 6, {{558, "ZG-558", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {100, {"ZX100"}, {801, 802}, {}, {&kDsp45}, nullptr, 6, {kDefaultGpu}, {0, 16}, LumoKind::kDefault},
      {101, {"ZX101"}, {809, 810}, {}, {&kDsp45}, nullptr, 6, {{601, "ZG-601", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {61, {"ZX061"}, {489, 490}, {}, {&kDsp45}, nullptr, 6, {{561, "ZG-561", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {50, {"ZX050"}, {401, 402}, {}, {&kDsp45}, nullptr, 6, {{550, "ZG-550", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {65, {"ZX065"}, {521, 522}, {}, {}, nullptr, 6, {{565, "ZG-565", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {76, {"ZX076"}, {609, 610}, {}, {&kDsp64}, nullptr, 6, {{576, "ZG-576", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {106, {"ZX106"}, {849, 850}, {}, {}, nullptr, 6, {{606, "ZG-606", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {52, {"ZX052"}, {417, 418, 419}, {}, {&kDsp52}, nullptr, 6, {{552, "ZG-552", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {77, {"ZX077"}, {617, 618}, {}, {&kDsp77}, nullptr, 6, {{577, "ZG-577", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {57, {"ZX057"}, {457, 458}, {}, {&kDsp57}, nullptr, 6, {{557, "ZG-557", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {90, {"ZX090"}, {721, 722, 723}, {}, {&kDsp57}, nullptr, 6, {{590, "ZG-590", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {67, {"ZX067"}, {537, 538, 539}, {}, {&kDsp67}, nullptr, 6, {{567, "ZG-567", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {82, {"ZX082"}, {657, 658, 659}, {}, {&kDsp82}, nullptr, 6, {{582, "ZG-582", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {63, {"ZX063"}, {505, 506}, {}, {&kDsp63}, nullptr, 6, {kDefaultGpu}, {0, 16}, LumoKind::kDefault},
      {68, {"ZX068"}, {545, 546}, {}, {&kDsp68}, nullptr, 6, {{568, "ZG-568", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {70, {"ZX070"}, {561, 562}, {}, {&kDsp68}, nullptr, 6, {{570, "ZG-570", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {85, {"ZX085"}, {681, 682}, {}, {&kDsp85}, nullptr, 6, {{585, "ZG-585", &kGpuStandard}}, {0, 16}, LumoKind::kLumo85},
      {107, {"ZX107"}, {857, 858}, {}, {}, nullptr, 6, {{607, "ZG-607", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
  });
}

void buildSocInfoGroup6(SocInfoMap& table) {
  // model, names, SoC ids, product flavours, DSPs, DSP extras, CPU threads, GPUs, Plend, Lumo
  insertRecords(table, {
      {91, {"ZX091"}, {729, 730}, {}, {&kDsp68}, nullptr, 6, {{591, "ZG-591", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {102, {"ZX102"}, {817, 818}, {}, {&kDsp68}, nullptr, 6, {{602, "ZG-602", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {86, {"ZX086"}, {689, 690}, {}, {&kDsp68}, nullptr, 6, {{586, "ZG-586", &kGpuStandard}}, {0, 16}, LumoKind::kLumo86},
      {72, {"ZX072", "ZX072S"}, {577, 578, 579, 580, 581, 582, 583, 40, 48, 56, 72, 80}, {}, {&kDsp72_0, &kDsp72_1}, nullptr, 6, {{572, "ZG-572", &kGpuBuffer256M}, {1572, "ZG-572L", &kGpuBuffer256M}}, {0, 16}, LumoKind::kLumo72},
      {69, {"ZX069"}, {553, 554}, {}, {&kDsp69}, nullptr, 6, {{569, "ZG-569", &kGpuStandard}}, {0, 16}, LumoKind::kLumo69},
      {75, {"ZX075"}, {601, 602, 603}, {}, {&kDsp69}, nullptr, 6, {{575, "ZG-575", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {104, {"ZX104"}, {833, 834}, {}, {&kDsp69}, nullptr, 6, {{604, "ZG-604", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {105, {"ZX105"}, {841, 842}, {}, {&kDsp69}, nullptr, 6, {{605, "ZG-605", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {87, {"ZX087"}, {697, 698}, {}, {&kDsp87}, nullptr, 6, {{587, "ZG-587", &kGpuStandard}}, {0, 16}, LumoKind::kLumo87},
      {92, {"ZX092"}, {737, 738}, {}, {&kDsp92}, nullptr, 6, {{592, "ZG-592", &kGpuStandard}}, {0, 16}, LumoKind::kLumo87},
      {97, {"ZX097"}, {777, 778}, {}, {&kDsp97}, nullptr, 6, {{597, "ZG-597", &kGpuStandard}}, {0, 16}, LumoKind::kLumo97},
      {109, {"ZX109"}, {873, 874}, {}, {&kDsp97}, nullptr, 6, {{609, "ZG-609", &kGpuStandard}}, {0, 16}, LumoKind::kLumo97},
      {95, {"ZX095"}, {761, 762}, {}, {&kDsp95}, nullptr, 6, {{595, "ZG-595", &kGpuStandard}}, {0, 16}, LumoKind::kLumo95},
      {110, {"ZX110"}, {881, 882}, {}, {&kDsp110}, nullptr, 6, {kDefaultGpu}, {0, 16}, LumoKind::kLumo110},
      {111, {"ZX111"}, {889, 890}, {}, {&kDsp110}, nullptr, 6, {{611, "ZG-611", &kGpuStandard}}, {0, 16}, LumoKind::kLumo110},
      {96, {"ZX096"}, {769, 770}, {}, {&kDsp96}, nullptr, 6, {{596, "ZG-596", &kGpuStandard}}, {0, 16}, LumoKind::kLumo96},
      {99, {"ZX099"}, {793, 794}, {}, {&kDsp99}, nullptr, 6, {{599, "ZG-599", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {123, {"ZX123"}, {985, 986}, {}, {&kDsp123}, nullptr, 6, {{623, "ZG-623", &kGpuStandard}}, {0, 16}, LumoKind::kLumo123},
      {103, {"ZX103"}, {825, 826}, {}, {&kDsp103}, nullptr, 6, {{603, "ZG-603", &kGpuStandard}}, {0, 16}, LumoKind::kLumo103},
      {112, {"ZX112"}, {897, 898}, {}, {&kDsp112}, nullptr, 6, {{612, "ZG-612", &kGpuStandard}}, {0, 16}, LumoKind::kLumo103},
      {113, {"ZX113"}, {905, 906}, {}, {&kDsp113}, nullptr, 6, {{613, "ZG-613", &kGpuStandard}}, {0, 16}, LumoKind::kLumo113},
      {108, {"ZX108"}, {865, 866}, {}, {&kDsp108}, &kTesk8Cores, 0, {kDefaultGpu}, {0, 16}, LumoKind::kDefault},
      {122, {"ZX122"}, {977, 978}, {}, {&kDsp122}, &kTesk8Cores, 0, {kDefaultGpu}, {0, 16}, LumoKind::kDefault},
      {71, {"ZX071"}, {569, 570}, {}, {}, nullptr, 6, {{571, "ZG-571", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {83, {"ZX083"}, {665, 666}, {}, {}, nullptr, 6, {{583, "ZG-583", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {119, {"ZX119"}, {953, 954}, {}, {&kDsp119}, &kTesk4Ctx, 6, {{619, "ZG-619", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
      {98, {"ZX098"}, {785, 786}, {}, {}, nullptr, 6, {kDefaultGpu}, {0, 16}, LumoKind::kDefault},
      {121, {"ZX121"}, {969, 970}, {}, {}, nullptr, 6, {kDefaultGpu}, {0, 16}, LumoKind::kDefault},
      {115, {"ZX115"}, {921, 922}, {}, {&kDsp115}, nullptr, 6, {kDefaultGpu}, {0, 16}, LumoKind::kDefault},
      {117, {"ZX117"}, {937, 938}, {}, {&kDsp115}, nullptr, 6, {kDefaultGpu}, {0, 16}, LumoKind::kDefault},
      {84, {"ZX084"}, {673, 674}, {}, {}, nullptr, 6, {kDefaultGpu}, {0, 16}, LumoKind::kDefault},
      {88, {"ZX088"}, {705, 706}, {}, {&kDsp88}, &kTesk8Ctx, 6, {{588, "ZG-588", &kGpuStandard}}, {0, 16}, LumoKind::kLumo69},
      {94, {"ZX094"}, {753, 754}, {}, {&kDsp94}, &kTesk8Ctx, 6, {{594, "ZG-594", &kGpuStandard}}, {0, 16}, LumoKind::kLumo69},
      {114, {"ZX114", "ZX114S"}, {913, 914}, {}, {&kDsp114_0, &kDsp72_1}, nullptr, 6, {{614, "ZG-614", &kGpuBuffer256M}}, {0, 16}, LumoKind::kLumo72},
      {118, {"ZX118"}, {945, 946}, {}, {}, nullptr, 6, {{618, "ZG-618", &kGpuStandard}}, {0, 16}, LumoKind::kDefault},
  });
  setMultiDspFields(table);
}
void applySocInfoOverride(SocInfoMap& table) {
  auto target = table.find(87);
  auto source = table.find(122);
  if (target == table.end() || source == table.end()) return;
  if (source->second.m_dspInfos.empty()) return;
  // Read once per process; later changes of the environment are not seen.
  static const char* const value = std::getenv("ZELTO_FORCE_DUSKORBIT_SOCID");
  if (value == nullptr || std::strcmp(value, "1") != 0) return;
  DspInfo copy = source->second.m_dspInfos.front();
  copy.CbsModel = 108;
  target->second.m_dspInfos.push_back(std::move(copy));
}

}  // namespace zelto
