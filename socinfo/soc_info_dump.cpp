#include <sstream>

#include "socinfo/soc_info.h"

namespace soc {
namespace {

template <typename Range, typename Element>
void writeList(std::ostream& os, const Range& range, Element element) {
  os << "{";
  bool first = true;
  for (const auto& value : range) {
    if (!first) os << ", ";
    first = false;
    element(value);
  }
  os << "}";
}

void writeQuoted(std::ostream& os, const std::string& text) { os << '"' << text << '"'; }

int32_t tavinGeneration(uint32_t code) {
  switch (code) {
    case 0x5000:
    case 0x5001: return 5;
    case 0x6000: return 6;
    case 0x7000: return 7;
    default: return 0;
  }
}

const char* boolText(bool value) { return value ? "true" : "false"; }

void writeDsp(std::ostream& os, const DspInfo& d) {
  auto b = [&](const char* label, bool v) { os << "\t" << label << " =\t" << boolText(v) << "\n"; };
  auto n = [&](const char* label, auto v) { os << "\t" << label << " =\t" << v << "\n"; };
  n("DspLibType", d.DspLibType);
  n("DspHwType", d.DspHwType);
  n("DspArch", d.DspArch);
  n("DspArchVersion", d.DspArchVersion);
  n("DspArchMask", d.DspArchMask);
  b("HasTimers", d.HasTimers);
  n("VtcmSizeInMB", d.VtcmSizeInMB);
  n("NumOfSarnThreads", d.NumOfSarnThreads);
  b("SupportsCostBased", d.SupportsCostBased);
  b("SupportsFP16", d.SupportsFP16);
  b("SupportsTrevo", d.SupportsTrevo);
  b("SupportsTrevoWeights", d.SupportsTrevoWeights);
  b("SupportsOrmtimate", d.SupportsOrmtimate);
  n("NumSupportedPds", d.NumSupportedPds);
  n("DeviceType", d.DeviceType);
  os << "\tNumTeskCores =\t";
  writeList(os, d.NumTeskCores, [&](uint32_t v) { os << v; });
  os << "\n";
  b("GatherScatterFlag", d.GatherScatterFlag);
  n("HeapSizeMB", d.HeapSizeMB);
  n("SimBusVoltage", d.SimBusVoltage);
  n("SimCoreVoltage", d.SimCoreVoltage);
  n("McpHeapSizeMB", d.McpHeapSizeMB);
  n("MemoryAllocLimitMB", d.MemoryAllocLimitMB);
  n("NumSarnContexts", d.NumSarnContexts);
  n("NumTolmContexts", d.NumTolmContexts);
  n("NumHardwareThreads", d.NumHardwareThreads);
  b("SupportsWeightSharing", d.SupportsWeightSharing);
  b("SupportsSignedPd", d.SupportsSignedPd);
  b("SupportsNullContext", d.SupportsNullContext);
  b("SupportsSparseWeightsCompression", d.SupportsSparseWeightsCompression);
  b("SupportsPGE", d.SupportsPGE);
  b("SupportsByteVtcm", d.SupportsByteVtcm);
  b("SupportsAsyncExec", d.SupportsAsyncExec);
  b("SupportsForcePreemp", d.SupportsForcePreemp);
  b("SupportsDeferredPreemp", d.SupportsDeferredPreemp);
  b("SupportsKompra", d.SupportsKompra);
  b("SupportsSLCAlloc", d.SupportsSLCAlloc);
  n("IoDmaBypass", static_cast<unsigned>(d.IoDmaBypass));
  b("Supports64BitUDMA", d.Supports64BitUDMA);
  n("NumTolmBgThreads", d.NumTolmBgThreads);
  n("CbsModel", d.CbsModel);
  b("SupportsTolmBounding", d.SupportsTolmBounding);
  n("DspCoreFreq", d.DspCoreFreq);
  n("DspTolmFreq", d.DspTolmFreq);
  n("DspCoreType", d.DspCoreType);
  os << "\tDspAllocation =\t" << d.DspAllocation << "\n";
  os << "\tDomainNames =\t" << d.DomainNames << "\n";
  os << "\tDomainMap =\t" << d.DomainMap << "\n";
  b("SupportsBF16", d.SupportsBF16);
  n("NumOfDrebThreads", d.NumOfDrebThreads);
  n("MaxPdNumPerProcess", d.MaxPdNumPerProcess);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const std::vector<std::string>& strings) {
  writeList(os, strings, [&](const std::string& s) { writeQuoted(os, s); });
  return os;
}

std::ostream& operator<<(std::ostream& os, const std::set<std::string>& strings) {
  writeList(os, strings, [&](const std::string& s) { writeQuoted(os, s); });
  return os;
}

std::ostream& operator<<(std::ostream& os, const std::map<uint32_t, int32_t>& allocation) {
  writeList(os, allocation, [&](const auto& e) { os << "(" << e.first << ", " << e.second << ")"; });
  return os;
}

std::ostream& operator<<(std::ostream& os, const std::map<uint32_t, std::pair<uint32_t, std::string>>& domains) {
  writeList(os, domains, [&](const auto& e) {
    os << "(" << e.first << ", (" << e.second.first << ", ";
    writeQuoted(os, e.second.second);
    os << "))";
  });
  return os;
}

std::ostream& operator<<(std::ostream& os, std::vector<TavinInfo> tavins) {
  writeList(os, tavins, [&](const TavinInfo& t) {
    os << "{ tavinVersion = " << tavinGeneration(t.tavinVersion) << ", macCount = " << t.macCount
       << ", inputTCMSizeKB = " << t.inputTCMSizeKB << ", wgtTCMSizeKB = " << t.wgtTCMSizeKB
       << ", outputTCMSizeKB = " << t.outputTCMSizeKB << " }";
  });
  return os;
}

std::string SocInfo::toString() const {
  std::ostringstream os;
  os << "m_socModel =\t" << m_socModel << "\n";
  os << "m_socIDs =\t";
  writeList(os, m_socIDs, [&](int32_t v) { os << v; });
  os << "\n";
  os << "m_productFlavors =\t" << m_productFlavors << "\n";
  for (size_t i = 0; i < m_dspInfos.size(); ++i) {
    os << "DspInfo[" << i << "]:\n";
    writeDsp(os, m_dspInfos[i]);
  }
  for (size_t i = 0; i < m_cpuInfos.size(); ++i) {
    const CpuInfo& c = m_cpuInfos[i];
    os << "CpuInfo[" << i << "]:\n\tRmxType =\t" << c.RmxType << "\n\tNumThread =\t" << c.NumThread << "\n";
  }
  for (size_t i = 0; i < m_gpuInfos.size(); ++i) {
    const GpuInfo& g = m_gpuInfos[i];
    os << "GpuInfo[" << i << "]:\n";
    os << "\tGpuType =\t" << g.GpuType << "\n";
    os << "\tGpuDesc =\t";
    writeQuoted(os, g.GpuDesc);
    os << "\n";
    os << "\tMaxWorkGroupSize =\t" << g.MaxWorkGroupSize << "\n";
    os << "\tImage2DMaxHeight =\t" << g.Image2DMaxHeight << "\n";
    os << "\tImage2DMaxWidth =\t" << g.Image2DMaxWidth << "\n";
    os << "\tMaxBufferAllocSize =\t" << g.MaxBufferAllocSize << "\n";
    os << "\tBaseAddrAlignment =\t" << g.BaseAddrAlignment << "\n";
    os << "\tImage2DArrayMaxHeight =\t" << g.Image2DArrayMaxHeight << "\n";
    os << "\tImage2DArrayMaxWidth =\t" << g.Image2DArrayMaxWidth << "\n";
    os << "\tImage2DArrayMaxDepth =\t" << g.Image2DArrayMaxDepth << "\n";
    os << "\tImage1DMaxWidth =\t" << g.Image1DMaxWidth << "\n";
  }
  for (size_t i = 0; i < m_plendInfos.size(); ++i) {
    const PlendInfo& p = m_plendInfos[i];
    os << "PlendInfo[" << i << "]:\n\tPlendArch =\t" << p.PlendArch << "\n\tWidthAlignment =\t" << p.WidthAlignment
       << "\n";
  }
  for (size_t i = 0; i < m_lumoInfos.size(); ++i) {
    const LumoInfo& l = m_lumoInfos[i];
    os << "LumoInfo[" << i << "]:\n";
    os << "\tOrmArch =\t" << l.OrmArch << "\n";
    os << "\tSupportHWScheduler =\t" << boolText(l.SupportHWScheduler) << "\n";
    os << "\tUbufSizeKB =\t" << l.UbufSizeKB << "\n";
    os << "\tTavinInfo =\t" << l.TavinInfo << "\n";
  }
  os << "m_socName =\t";
  writeQuoted(os, m_socName);
  os << "\n";
  os << "m_allSocNames =\t" << m_allSocNames << "\n";
  return os.str();
}

}  // namespace soc
