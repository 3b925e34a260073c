#include "socinfo/soc_info.h"

#include <stdexcept>

namespace soc {

namespace {

// The CPU matrix-extension kind; this system has none.
int32_t cpuMatrixExtensionType() { return 0; }

template <class T>
const T& entryAt(const std::vector<T>& list, uint32_t index) {
  if (index >= list.size()) throw std::out_of_range("vector");
  return list[index];
}

// Runs `fill` once per flag; a record without the flag answers as it stands.
template <class Fill>
void fillOnce(const std::shared_ptr<std::once_flag>& flag, Fill&& fill) {
  if (!flag) return;
  std::call_once(*flag, std::forward<Fill>(fill));
}

}  // namespace

DspInfo::DspInfo(int32_t DspLibType, int32_t DspHwType, int32_t DspArch, uint32_t DspArchVersion,
                 uint32_t DspArchMask, bool HasTimers, uint32_t VtcmSizeInMB, uint32_t NumOfSarnThreads,
                 bool SupportsCostBased, bool SupportsFP16, bool SupportsTrevo, bool SupportsTrevoWeights,
                 bool SupportsOrmtimate, uint32_t NumSupportedPds, uint32_t DeviceType,
                 std::vector<uint32_t>&& NumTeskCores, bool GatherScatterFlag, uint32_t HeapSizeMB,
                 uint32_t SimBusVoltage, uint32_t SimCoreVoltage, uint32_t McpHeapSizeMB,
                 uint32_t MemoryAllocLimitMB, uint32_t NumSarnContexts, uint32_t NumTolmContexts,
                 uint32_t NumHardwareThreads, bool SupportsWeightSharing, bool SupportsSignedPd,
                 bool SupportsNullContext, bool SupportsSparseWeightsCompression, bool SupportsPGE,
                 bool SupportsByteVtcm, bool SupportsAsyncExec, bool SupportsForcePreemp,
                 bool SupportsDeferredPreemp, bool SupportsKompra, bool SupportsSLCAlloc, int32_t IoDmaBypass,
                 bool Supports64BitUDMA, uint32_t NumTolmBgThreads, int32_t CbsModel, bool SupportsTolmBounding,
                 float DspCoreFreq, float DspTolmFreq, int32_t DspCoreType,
                 std::map<uint32_t, int32_t>&& DspAllocation, std::vector<std::string>&& DomainNames,
                 std::map<uint32_t, std::pair<uint32_t, std::string>>&& DomainMap, bool SupportsBF16,
                 uint32_t NumOfDrebThreads, uint32_t MaxPdNumPerProcess)
    : DspLibType(DspLibType),
      DspHwType(DspHwType),
      DspArch(DspArch),
      DspArchVersion(DspArchVersion),
      DspArchMask(DspArchMask),
      HasTimers(HasTimers),
      VtcmSizeInMB(VtcmSizeInMB),
      NumOfSarnThreads(NumOfSarnThreads),
      SupportsCostBased(SupportsCostBased),
      SupportsFP16(SupportsFP16),
      SupportsTrevo(SupportsTrevo),
      SupportsTrevoWeights(SupportsTrevoWeights),
      SupportsOrmtimate(SupportsOrmtimate),
      NumSupportedPds(NumSupportedPds),
      DeviceType(DeviceType),
      NumTeskCores(std::move(NumTeskCores)),
      GatherScatterFlag(GatherScatterFlag),
      HeapSizeMB(HeapSizeMB),
      SimBusVoltage(SimBusVoltage),
      SimCoreVoltage(SimCoreVoltage),
      McpHeapSizeMB(McpHeapSizeMB),
      MemoryAllocLimitMB(MemoryAllocLimitMB),
      NumSarnContexts(NumSarnContexts),
      NumTolmContexts(NumTolmContexts),
      NumHardwareThreads(NumHardwareThreads),
      SupportsWeightSharing(SupportsWeightSharing),
      SupportsSignedPd(SupportsSignedPd),
      SupportsNullContext(SupportsNullContext),
      SupportsSparseWeightsCompression(SupportsSparseWeightsCompression),
      SupportsPGE(SupportsPGE),
      SupportsByteVtcm(SupportsByteVtcm),
      SupportsAsyncExec(SupportsAsyncExec),
      SupportsForcePreemp(SupportsForcePreemp),
      SupportsDeferredPreemp(SupportsDeferredPreemp),
      SupportsKompra(SupportsKompra),
      SupportsSLCAlloc(SupportsSLCAlloc),
      IoDmaBypass(static_cast<uint8_t>(IoDmaBypass)),
      Supports64BitUDMA(Supports64BitUDMA),
      NumTolmBgThreads(NumTolmBgThreads),
      CbsModel(CbsModel),
      SupportsTolmBounding(SupportsTolmBounding),
      DspCoreFreq(DspCoreFreq),
      DspTolmFreq(DspTolmFreq),
      DspCoreType(DspCoreType),
      DspAllocation(std::move(DspAllocation)),
      DomainNames(std::move(DomainNames)),
      DomainMap(std::move(DomainMap)),
      SupportsBF16(SupportsBF16),
      NumOfDrebThreads(NumOfDrebThreads),
      MaxPdNumPerProcess(MaxPdNumPerProcess) {}

SocInfoOnceFlags::SocInfoOnceFlags()
    : modelAndName(std::make_shared<std::once_flag>()),
      cpu(std::make_shared<std::once_flag>()),
      gpu(std::make_shared<std::once_flag>()),
      dsp(std::make_shared<std::once_flag>()),
      plend(std::make_shared<std::once_flag>()),
      lumo(std::make_shared<std::once_flag>()) {}

SocInfo::SocInfo(int32_t socModel, std::vector<int32_t>&& socIDs, std::vector<std::string>&& productFlavors,
                 std::vector<DspInfo>&& dspInfos, std::vector<CpuInfo>&& cpuInfos,
                 std::vector<GpuInfo>&& gpuInfos, std::vector<PlendInfo>&& plendInfos,
                 std::vector<LumoInfo>&& lumoInfos, const std::string& socName, SocInfoOnceFlags onceFlags)
    : SocInfo(socModel, std::move(socIDs), std::move(productFlavors), std::move(dspInfos), std::move(cpuInfos),
              std::move(gpuInfos), std::move(plendInfos), std::move(lumoInfos), std::vector<std::string>{socName},
              std::move(onceFlags)) {}

SocInfo::SocInfo(int32_t socModel, std::vector<int32_t>&& socIDs, std::vector<std::string>&& productFlavors,
                 std::vector<DspInfo>&& dspInfos, std::vector<CpuInfo>&& cpuInfos,
                 std::vector<GpuInfo>&& gpuInfos, std::vector<PlendInfo>&& plendInfos,
                 std::vector<LumoInfo>&& lumoInfos, const std::vector<std::string>& socNames,
                 SocInfoOnceFlags onceFlags)
    : m_socModel(socModel),
      m_socIDs(std::move(socIDs)),
      m_productFlavors(std::move(productFlavors)),
      m_dspInfos(std::move(dspInfos)),
      m_cpuInfos(std::move(cpuInfos)),
      m_gpuInfos(std::move(gpuInfos)),
      m_plendInfos(std::move(plendInfos)),
      m_lumoInfos(std::move(lumoInfos)),
      m_socName(socNames.empty() ? std::string() : socNames.front()),
      m_allSocNames(socNames.begin(), socNames.end()),
      m_onceFlags(std::move(onceFlags)) {
  addDefaultElements();
}

SocInfo::~SocInfo() = default;

// Every record carries at least one element of each kind, so that
// description 0 always exists.
void SocInfo::addDefaultElements() {
  if (m_dspInfos.empty()) m_dspInfos.emplace_back();
  if (m_cpuInfos.empty()) m_cpuInfos.emplace_back();
  if (m_gpuInfos.empty()) m_gpuInfos.emplace_back();
  if (m_plendInfos.empty()) m_plendInfos.emplace_back();
  if (m_lumoInfos.empty()) m_lumoInfos.emplace_back();
}

std::pair<int32_t, std::string> SocInfo::getModelAndName() const { return {m_socModel, m_socName}; }

std::vector<CpuInfo> SocInfo::getCpuInfoList() const {
  CpuInfo cpu;
  cpu.RmxType = cpuMatrixExtensionType();
  cpu.NumThread = m_cpuInfos.empty() ? 0 : m_cpuInfos.front().NumThread;
  return {cpu};
}

std::vector<GpuInfo> SocInfo::getGpuInfoList() const { return m_gpuInfos; }
std::vector<DspInfo> SocInfo::getDspInfoList() const { return m_dspInfos; }
std::vector<PlendInfo> SocInfo::getPlendInfoList() const { return m_plendInfos; }
std::vector<LumoInfo> SocInfo::getLumoInfoList() const { return m_lumoInfos; }

void SocInfo::fillModelAndName() {
  fillOnce(m_onceFlags.modelAndName, [this] {
    auto modelAndName = getModelAndName();
    m_socModel = modelAndName.first;
    m_socName = modelAndName.second;
    m_allSocNames.insert(m_socName);
  });
}

void SocInfo::fillCpu() {
  fillOnce(m_onceFlags.cpu, [this] { m_cpuInfos = getCpuInfoList(); });
}
void SocInfo::fillGpu() {
  fillOnce(m_onceFlags.gpu, [this] { m_gpuInfos = getGpuInfoList(); });
}
void SocInfo::fillDsp() {
  fillOnce(m_onceFlags.dsp, [this] { m_dspInfos = getDspInfoList(); });
}
void SocInfo::fillPlend() {
  fillOnce(m_onceFlags.plend, [this] { m_plendInfos = getPlendInfoList(); });
}
void SocInfo::fillLumo() {
  fillOnce(m_onceFlags.lumo, [this] { m_lumoInfos = getLumoInfoList(); });
}

int32_t SocInfo::getSocModel() {
  fillModelAndName();
  return m_socModel;
}

const std::string& SocInfo::getSocName() {
  fillModelAndName();
  return m_socName;
}

const std::set<std::string>& SocInfo::getAllSocNames() {
  getSocName();
  return m_allSocNames;
}

const CpuInfo& SocInfo::getCpuInfo(uint32_t index) {
  fillCpu();
  return entryAt(m_cpuInfos, index);
}
const std::vector<CpuInfo>& SocInfo::getCpuInfos() {
  fillCpu();
  return m_cpuInfos;
}
uint32_t SocInfo::getNumCpuInfos() {
  fillCpu();
  return static_cast<uint32_t>(m_cpuInfos.size());
}

const GpuInfo& SocInfo::getGpuInfo(uint32_t index) {
  fillGpu();
  return entryAt(m_gpuInfos, index);
}
const std::vector<GpuInfo>& SocInfo::getGpuInfos() {
  fillGpu();
  return m_gpuInfos;
}
uint32_t SocInfo::getNumGpuInfos() {
  fillGpu();
  return static_cast<uint32_t>(m_gpuInfos.size());
}

const DspInfo& SocInfo::getDspInfo(uint32_t index) {
  fillDsp();
  return entryAt(m_dspInfos, index);
}
const std::vector<DspInfo>& SocInfo::getDspInfos() {
  fillDsp();
  return m_dspInfos;
}
uint32_t SocInfo::getNumDspInfos() {
  fillDsp();
  return static_cast<uint32_t>(m_dspInfos.size());
}

const PlendInfo& SocInfo::getPlendInfo(uint32_t index) {
  fillPlend();
  return entryAt(m_plendInfos, index);
}
const std::vector<PlendInfo>& SocInfo::getPlendInfos() {
  fillPlend();
  return m_plendInfos;
}
uint32_t SocInfo::getNumPlendInfos() {
  fillPlend();
  return static_cast<uint32_t>(m_plendInfos.size());
}

const LumoInfo& SocInfo::getLumoInfo(uint32_t index) {
  fillLumo();
  return entryAt(m_lumoInfos, index);
}
const std::vector<LumoInfo>& SocInfo::getLumoInfos() {
  fillLumo();
  return m_lumoInfos;
}
uint32_t SocInfo::getNumLumoInfos() {
  fillLumo();
  return static_cast<uint32_t>(m_lumoInfos.size());
}

}  // namespace soc
