#pragma once
// The SoC information record: one SoC model with its DSPs, CPUs, GPUs, Plend
// accelerators and Lumo subsystems. Records are built once into the registry's
// table and shared by every thread; their field groups are refreshed at most
// once each, through the record's six once-flags, on the first query.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace soc {

// One CPU cluster.
struct CpuInfo {
  int32_t RmxType = 0;
  uint32_t NumThread = 0;

  bool operator==(const CpuInfo&) const = default;
};

// One GPU.
struct GpuInfo {
  int32_t GpuType = 0;
  std::string GpuDesc = "Unknown";
  uint32_t MaxWorkGroupSize = 0;
  uint32_t Image2DMaxHeight = 0;
  uint32_t Image2DMaxWidth = 0;
  uint32_t MaxBufferAllocSize = 0;
  uint32_t BaseAddrAlignment = 0;
  uint32_t Image2DArrayMaxHeight = 0;
  uint32_t Image2DArrayMaxWidth = 0;
  uint32_t Image2DArrayMaxDepth = 0;
  uint32_t Image1DMaxWidth = 0x8000000;

  bool operator==(const GpuInfo&) const = default;
};

// One Plend accelerator.
struct PlendInfo {
  int32_t PlendArch = 0;
  uint32_t WidthAlignment = 16;

  bool operator==(const PlendInfo&) const = default;
};

// One NPU embedded in a Lumo subsystem.
struct TavinInfo {
  uint32_t tavinVersion;
  uint32_t macCount;
  uint32_t inputTCMSizeKB;
  uint32_t wgtTCMSizeKB;
  uint32_t outputTCMSizeKB;

  bool operator==(const TavinInfo&) const = default;
};

// One Lumo low-power AI subsystem.
struct LumoInfo {
  int32_t OrmArch = 0;
  bool SupportHWScheduler = false;
  uint32_t UbufSizeKB = 0;
  std::vector<soc::TavinInfo> TavinInfo;

  bool operator==(const LumoInfo&) const = default;
};

// One DSP of a SoC; element i of a record's DSP list describes core type i.
//
// The backend reads this record by byte offset: its first byte is the
// discovery flag (true in every built-in record), the Sarn thread count is
// the 32-bit word at byte 32 and float16 support is byte 37.
class DspInfo {
 public:
  DspInfo(int32_t DspLibType = 0, int32_t DspHwType = 0, int32_t DspArch = 0, uint32_t DspArchVersion = 0,
          uint32_t DspArchMask = 0, bool HasTimers = true, uint32_t VtcmSizeInMB = 0,
          uint32_t NumOfSarnThreads = 0, bool SupportsCostBased = false, bool SupportsFP16 = false,
          bool SupportsTrevo = false, bool SupportsTrevoWeights = false, bool SupportsOrmtimate = false,
          uint32_t NumSupportedPds = 1, uint32_t DeviceType = 0x7fffffff,
          std::vector<uint32_t>&& NumTeskCores = {}, bool GatherScatterFlag = false, uint32_t HeapSizeMB = 0,
          uint32_t SimBusVoltage = 0, uint32_t SimCoreVoltage = 0, uint32_t McpHeapSizeMB = 0,
          uint32_t MemoryAllocLimitMB = 0, uint32_t NumSarnContexts = 0, uint32_t NumTolmContexts = 0,
          uint32_t NumHardwareThreads = 0, bool SupportsWeightSharing = false, bool SupportsSignedPd = false,
          bool SupportsNullContext = false, bool SupportsSparseWeightsCompression = false,
          bool SupportsPGE = false, bool SupportsByteVtcm = false, bool SupportsAsyncExec = false,
          bool SupportsForcePreemp = false, bool SupportsDeferredPreemp = false, bool SupportsKompra = false,
          bool SupportsSLCAlloc = false, int32_t IoDmaBypass = 1, bool Supports64BitUDMA = false,
          uint32_t NumTolmBgThreads = 0, int32_t CbsModel = 0, bool SupportsTolmBounding = false,
          float DspCoreFreq = 0.0f, float DspTolmFreq = 0.0f, int32_t DspCoreType = 0,
          std::map<uint32_t, int32_t>&& DspAllocation = {}, std::vector<std::string>&& DomainNames = {},
          std::map<uint32_t, std::pair<uint32_t, std::string>>&& DomainMap = {}, bool SupportsBF16 = false,
          uint32_t NumOfDrebThreads = 0, uint32_t MaxPdNumPerProcess = 1);

  DspInfo(const DspInfo&) = default;
  DspInfo(DspInfo&&) = default;
  DspInfo& operator=(const DspInfo&) = default;
  DspInfo& operator=(DspInfo&&) = default;

  bool operator==(const DspInfo&) const = default;

  bool DiscoveryFlag = true;
  int32_t DspLibType;
  int32_t DspHwType;
  int32_t DspArch;
  uint32_t DspArchVersion;
  uint32_t DspArchMask;
  bool HasTimers;
  uint32_t VtcmSizeInMB;
  uint32_t NumOfSarnThreads;
  bool SupportsCostBased;
  bool SupportsFP16;
  bool SupportsTrevo;
  bool SupportsTrevoWeights;
  bool SupportsOrmtimate;
  uint32_t NumSupportedPds;
  uint32_t DeviceType;
  std::vector<uint32_t> NumTeskCores;
  bool GatherScatterFlag;
  uint32_t HeapSizeMB;
  uint32_t SimBusVoltage;
  uint32_t SimCoreVoltage;
  uint32_t McpHeapSizeMB;
  uint32_t MemoryAllocLimitMB;
  uint32_t NumSarnContexts;
  uint32_t NumTolmContexts;
  uint32_t NumHardwareThreads;
  bool SupportsWeightSharing;
  bool SupportsSignedPd;
  bool SupportsNullContext;
  bool SupportsSparseWeightsCompression;
  bool SupportsPGE;
  bool SupportsByteVtcm;
  bool SupportsAsyncExec;
  bool SupportsForcePreemp;
  bool SupportsDeferredPreemp;
  bool SupportsKompra;
  bool SupportsSLCAlloc;
  uint8_t IoDmaBypass;  // a small number, not a character
  bool Supports64BitUDMA;
  uint32_t NumTolmBgThreads;
  int32_t CbsModel;
  bool SupportsTolmBounding;
  float DspCoreFreq;
  float DspTolmFreq;
  int32_t DspCoreType;
  std::map<uint32_t, int32_t> DspAllocation;
  std::vector<std::string> DomainNames;
  std::map<uint32_t, std::pair<uint32_t, std::string>> DomainMap;
  bool SupportsBF16;
  uint32_t NumOfDrebThreads;
  uint32_t MaxPdNumPerProcess;
};

// The backend addresses these fields by offset in the record. The containers
// make the record non-standard-layout, but no virtual base moves its fields.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(DspInfo, DiscoveryFlag) == 0);
static_assert(offsetof(DspInfo, NumOfSarnThreads) == 32);
static_assert(offsetof(DspInfo, SupportsFP16) == 37);
#pragma GCC diagnostic pop

// The six once-flags of a record's lazily refreshed groups, in group order.
struct SocInfoOnceFlags {
  // Six new flags.
  SocInfoOnceFlags();
  // The empty block: a record built with it never refreshes a group.
  static SocInfoOnceFlags none() { return SocInfoOnceFlags(Empty{}); }

  std::shared_ptr<std::once_flag> modelAndName;
  std::shared_ptr<std::once_flag> cpu;
  std::shared_ptr<std::once_flag> gpu;
  std::shared_ptr<std::once_flag> dsp;
  std::shared_ptr<std::once_flag> plend;
  std::shared_ptr<std::once_flag> lumo;

 private:
  struct Empty {};
  explicit SocInfoOnceFlags(Empty) {}
};

// One SoC model. Read the grouped fields (model and name, the five processor
// lists) through the getters: the first getter of a group fills it once.
// Records are moved into the registry's table and never copied.
class SocInfo {
 public:
  SocInfo(int32_t socModel, std::vector<int32_t>&& socIDs, std::vector<std::string>&& productFlavors,
          std::vector<DspInfo>&& dspInfos, std::vector<CpuInfo>&& cpuInfos, std::vector<GpuInfo>&& gpuInfos,
          std::vector<PlendInfo>&& plendInfos, std::vector<LumoInfo>&& lumoInfos, const std::string& socName,
          SocInfoOnceFlags onceFlags);
  SocInfo(int32_t socModel, std::vector<int32_t>&& socIDs, std::vector<std::string>&& productFlavors,
          std::vector<DspInfo>&& dspInfos, std::vector<CpuInfo>&& cpuInfos, std::vector<GpuInfo>&& gpuInfos,
          std::vector<PlendInfo>&& plendInfos, std::vector<LumoInfo>&& lumoInfos,
          const std::vector<std::string>& socNames, SocInfoOnceFlags onceFlags);
  SocInfo(SocInfo&&) = default;
  SocInfo(const SocInfo&) = delete;
  SocInfo& operator=(const SocInfo&) = delete;
  SocInfo& operator=(SocInfo&&) = delete;
  virtual ~SocInfo();

  // Providers: each returns a new value of one group and leaves the record as it is.
  virtual std::pair<int32_t, std::string> getModelAndName() const;
  virtual std::vector<CpuInfo> getCpuInfoList() const;
  virtual std::vector<GpuInfo> getGpuInfoList() const;
  virtual std::vector<DspInfo> getDspInfoList() const;
  virtual std::vector<PlendInfo> getPlendInfoList() const;
  virtual std::vector<LumoInfo> getLumoInfoList() const;

  // Getters. The indexed ones throw std::out_of_range("vector") for an index
  // not below the number of entries.
  int32_t getSocModel();
  const std::string& getSocName();
  const std::set<std::string>& getAllSocNames();

  const CpuInfo& getCpuInfo(uint32_t index);
  const std::vector<CpuInfo>& getCpuInfos();
  uint32_t getNumCpuInfos();
  const GpuInfo& getGpuInfo(uint32_t index);
  const std::vector<GpuInfo>& getGpuInfos();
  uint32_t getNumGpuInfos();
  const DspInfo& getDspInfo(uint32_t index);
  const std::vector<DspInfo>& getDspInfos();
  uint32_t getNumDspInfos();
  const PlendInfo& getPlendInfo(uint32_t index);
  const std::vector<PlendInfo>& getPlendInfos();
  uint32_t getNumPlendInfos();
  const LumoInfo& getLumoInfo(uint32_t index);
  const std::vector<LumoInfo>& getLumoInfos();
  uint32_t getNumLumoInfos();

  // The whole record as text for diagnostics, read from the members as they stand.
  std::string toString() const;

  // Members, read directly only by the text dump and by callers of the two
  // ungrouped lists (SoC ids, product flavours).
  int32_t m_socModel;
  std::vector<int32_t> m_socIDs;
  std::vector<std::string> m_productFlavors;
  std::vector<DspInfo> m_dspInfos;
  std::vector<CpuInfo> m_cpuInfos;
  std::vector<GpuInfo> m_gpuInfos;
  std::vector<PlendInfo> m_plendInfos;
  std::vector<LumoInfo> m_lumoInfos;
  std::string m_socName;
  std::set<std::string> m_allSocNames;
  SocInfoOnceFlags m_onceFlags;

 private:
  void fillModelAndName();
  void fillCpu();
  void fillGpu();
  void fillDsp();
  void fillPlend();
  void fillLumo();
  void addDefaultElements();
};

// The containers in the text dump's forms.
std::ostream& operator<<(std::ostream& os, const std::vector<std::string>& strings);
std::ostream& operator<<(std::ostream& os, const std::map<uint32_t, int32_t>& allocation);
std::ostream& operator<<(std::ostream& os, const std::map<uint32_t, std::pair<uint32_t, std::string>>& domains);
std::ostream& operator<<(std::ostream& os, std::vector<TavinInfo> tavins);
std::ostream& operator<<(std::ostream& os, const std::set<std::string>& strings);

}  // namespace soc
