#include <gtest/gtest.h>

#include <string>

#include "socinfo/dsp_arch_names.h"
#include "socinfo/soc_info.h"
#include "socinfo/soc_info_registry.h"

namespace soc_info_dump_test {
namespace {

using soc::DspInfo;
using soc::SocInfo;

// Whole dumps of two built-in records, in the dump's own forms: tab after each
// label, booleans as words, IoDmaBypass as a number, floats in %g style.
const char* const kGoldenModel0 =
    "m_socModel =\t0\n"
    "m_socIDs =\t{0}\n"
    "m_productFlavors =\t{}\n"
    "DspInfo[0]:\n"
    "\tDspLibType =\t0\n"
    "\tDspHwType =\t0\n"
    "\tDspArch =\t0\n"
    "\tDspArchVersion =\t0\n"
    "\tDspArchMask =\t0\n"
    "\tHasTimers =\ttrue\n"
    "\tVtcmSizeInMB =\t0\n"
    "\tNumOfSarnThreads =\t0\n"
    "\tSupportsCostBased =\tfalse\n"
    "\tSupportsFP16 =\tfalse\n"
    "\tSupportsTrevo =\tfalse\n"
    "\tSupportsTrevoWeights =\tfalse\n"
    "\tSupportsOrmtimate =\tfalse\n"
    "\tNumSupportedPds =\t1\n"
    "\tDeviceType =\t2147483647\n"
    "\tNumTeskCores =\t{}\n"
    "\tGatherScatterFlag =\tfalse\n"
    "\tHeapSizeMB =\t0\n"
    "\tSimBusVoltage =\t0\n"
    "\tSimCoreVoltage =\t0\n"
    "\tMcpHeapSizeMB =\t0\n"
    "\tMemoryAllocLimitMB =\t0\n"
    "\tNumSarnContexts =\t0\n"
    "\tNumTolmContexts =\t0\n"
    "\tNumHardwareThreads =\t0\n"
    "\tSupportsWeightSharing =\tfalse\n"
    "\tSupportsSignedPd =\tfalse\n"
    "\tSupportsNullContext =\tfalse\n"
    "\tSupportsSparseWeightsCompression =\tfalse\n"
    "\tSupportsPGE =\tfalse\n"
    "\tSupportsByteVtcm =\tfalse\n"
    "\tSupportsAsyncExec =\tfalse\n"
    "\tSupportsForcePreemp =\tfalse\n"
    "\tSupportsDeferredPreemp =\tfalse\n"
    "\tSupportsKompra =\tfalse\n"
    "\tSupportsSLCAlloc =\tfalse\n"
    "\tIoDmaBypass =\t1\n"
    "\tSupports64BitUDMA =\tfalse\n"
    "\tNumTolmBgThreads =\t0\n"
    "\tCbsModel =\t0\n"
    "\tSupportsTolmBounding =\tfalse\n"
    "\tDspCoreFreq =\t0\n"
    "\tDspTolmFreq =\t0\n"
    "\tDspCoreType =\t0\n"
    "\tDspAllocation =\t{}\n"
    "\tDomainNames =\t{}\n"
    "\tDomainMap =\t{}\n"
    "\tSupportsBF16 =\tfalse\n"
    "\tNumOfDrebThreads =\t0\n"
    "\tMaxPdNumPerProcess =\t1\n"
    "CpuInfo[0]:\n"
    "\tRmxType =\t0\n"
    "\tNumThread =\t0\n"
    "GpuInfo[0]:\n"
    "\tGpuType =\t0\n"
    "\tGpuDesc =\t\"Unknown\"\n"
    "\tMaxWorkGroupSize =\t0\n"
    "\tImage2DMaxHeight =\t0\n"
    "\tImage2DMaxWidth =\t0\n"
    "\tMaxBufferAllocSize =\t0\n"
    "\tBaseAddrAlignment =\t0\n"
    "\tImage2DArrayMaxHeight =\t0\n"
    "\tImage2DArrayMaxWidth =\t0\n"
    "\tImage2DArrayMaxDepth =\t0\n"
    "\tImage1DMaxWidth =\t134217728\n"
    "PlendInfo[0]:\n"
    "\tPlendArch =\t0\n"
    "\tWidthAlignment =\t16\n"
    "LumoInfo[0]:\n"
    "\tOrmArch =\t0\n"
    "\tSupportHWScheduler =\tfalse\n"
    "\tUbufSizeKB =\t0\n"
    "\tTavinInfo =\t{}\n"
    "m_socName =\t\"Unknown\"\n"
    "m_allSocNames =\t{\"Unknown\"}\n";

const char* const kGoldenModel72 =
    "m_socModel =\t72\n"
    "m_socIDs =\t{577, 578, 579, 580, 581, 582, 583, 40, 48, 56, 72, 80}\n"
    "m_productFlavors =\t{}\n"
    "DspInfo[0]:\n"
    "\tDspLibType =\t4\n"
    "\tDspHwType =\t2\n"
    "\tDspArch =\t81\n"
    "\tDspArchVersion =\t0\n"
    "\tDspArchMask =\t0\n"
    "\tHasTimers =\ttrue\n"
    "\tVtcmSizeInMB =\t16\n"
    "\tNumOfSarnThreads =\t8\n"
    "\tSupportsCostBased =\ttrue\n"
    "\tSupportsFP16 =\ttrue\n"
    "\tSupportsTrevo =\ttrue\n"
    "\tSupportsTrevoWeights =\ttrue\n"
    "\tSupportsOrmtimate =\ttrue\n"
    "\tNumSupportedPds =\t32\n"
    "\tDeviceType =\t0\n"
    "\tNumTeskCores =\t{4}\n"
    "\tGatherScatterFlag =\tfalse\n"
    "\tHeapSizeMB =\t0\n"
    "\tSimBusVoltage =\t0\n"
    "\tSimCoreVoltage =\t0\n"
    "\tMcpHeapSizeMB =\t0\n"
    "\tMemoryAllocLimitMB =\t0\n"
    "\tNumSarnContexts =\t0\n"
    "\tNumTolmContexts =\t0\n"
    "\tNumHardwareThreads =\t0\n"
    "\tSupportsWeightSharing =\tfalse\n"
    "\tSupportsSignedPd =\tfalse\n"
    "\tSupportsNullContext =\tfalse\n"
    "\tSupportsSparseWeightsCompression =\ttrue\n"
    "\tSupportsPGE =\ttrue\n"
    "\tSupportsByteVtcm =\ttrue\n"
    "\tSupportsAsyncExec =\ttrue\n"
    "\tSupportsForcePreemp =\tfalse\n"
    "\tSupportsDeferredPreemp =\ttrue\n"
    "\tSupportsKompra =\ttrue\n"
    "\tSupportsSLCAlloc =\tfalse\n"
    "\tIoDmaBypass =\t1\n"
    "\tSupports64BitUDMA =\ttrue\n"
    "\tNumTolmBgThreads =\t1\n"
    "\tCbsModel =\t72\n"
    "\tSupportsTolmBounding =\ttrue\n"
    "\tDspCoreFreq =\t1248\n"
    "\tDspTolmFreq =\t1171.2\n"
    "\tDspCoreType =\t0\n"
    "\tDspAllocation =\t{}\n"
    "\tDomainNames =\t{\"vantu\", \"vantu1\", \"vantu2\", \"vantu3\"}\n"
    "\tDomainMap =\t{(0, (3, \"vantu\")), (1, (4, \"vantu1\")), (2, (7, \"vantu2\")), (3, (8, \"vantu3\"))}\n"
    "\tSupportsBF16 =\tfalse\n"
    "\tNumOfDrebThreads =\t0\n"
    "\tMaxPdNumPerProcess =\t32\n"
    "DspInfo[1]:\n"
    "\tDspLibType =\t4\n"
    "\tDspHwType =\t2\n"
    "\tDspArch =\t81\n"
    "\tDspArchVersion =\t0\n"
    "\tDspArchMask =\t0\n"
    "\tHasTimers =\ttrue\n"
    "\tVtcmSizeInMB =\t2\n"
    "\tNumOfSarnThreads =\t4\n"
    "\tSupportsCostBased =\ttrue\n"
    "\tSupportsFP16 =\tfalse\n"
    "\tSupportsTrevo =\tfalse\n"
    "\tSupportsTrevoWeights =\tfalse\n"
    "\tSupportsOrmtimate =\ttrue\n"
    "\tNumSupportedPds =\t1\n"
    "\tDeviceType =\t0\n"
    "\tNumTeskCores =\t{1, 1, 1}\n"
    "\tGatherScatterFlag =\tfalse\n"
    "\tHeapSizeMB =\t0\n"
    "\tSimBusVoltage =\t0\n"
    "\tSimCoreVoltage =\t0\n"
    "\tMcpHeapSizeMB =\t0\n"
    "\tMemoryAllocLimitMB =\t0\n"
    "\tNumSarnContexts =\t0\n"
    "\tNumTolmContexts =\t0\n"
    "\tNumHardwareThreads =\t0\n"
    "\tSupportsWeightSharing =\tfalse\n"
    "\tSupportsSignedPd =\tfalse\n"
    "\tSupportsNullContext =\tfalse\n"
    "\tSupportsSparseWeightsCompression =\tfalse\n"
    "\tSupportsPGE =\tfalse\n"
    "\tSupportsByteVtcm =\ttrue\n"
    "\tSupportsAsyncExec =\ttrue\n"
    "\tSupportsForcePreemp =\tfalse\n"
    "\tSupportsDeferredPreemp =\ttrue\n"
    "\tSupportsKompra =\tfalse\n"
    "\tSupportsSLCAlloc =\tfalse\n"
    "\tIoDmaBypass =\t1\n"
    "\tSupports64BitUDMA =\ttrue\n"
    "\tNumTolmBgThreads =\t1\n"
    "\tCbsModel =\t72\n"
    "\tSupportsTolmBounding =\tfalse\n"
    "\tDspCoreFreq =\t0\n"
    "\tDspTolmFreq =\t0\n"
    "\tDspCoreType =\t1\n"
    "\tDspAllocation =\t{(0, 3), (1, 3), (2, 3)}\n"
    "\tDomainNames =\t{\"bralo\", \"bralo1\", \"bralo2\"}\n"
    "\tDomainMap =\t{(0, (0, \"bralo\")), (1, (5, \"bralo1\")), (2, (6, \"bralo2\"))}\n"
    "\tSupportsBF16 =\tfalse\n"
    "\tNumOfDrebThreads =\t0\n"
    "\tMaxPdNumPerProcess =\t1\n"
    "CpuInfo[0]:\n"
    "\tRmxType =\t0\n"
    "\tNumThread =\t6\n"
    "GpuInfo[0]:\n"
    "\tGpuType =\t572\n"
    "\tGpuDesc =\t\"ZG-572\"\n"
    "\tMaxWorkGroupSize =\t1024\n"
    "\tImage2DMaxHeight =\t16384\n"
    "\tImage2DMaxWidth =\t16384\n"
    "\tMaxBufferAllocSize =\t268435456\n"
    "\tBaseAddrAlignment =\t1024\n"
    "\tImage2DArrayMaxHeight =\t16384\n"
    "\tImage2DArrayMaxWidth =\t16384\n"
    "\tImage2DArrayMaxDepth =\t2048\n"
    "\tImage1DMaxWidth =\t134217728\n"
    "GpuInfo[1]:\n"
    "\tGpuType =\t1572\n"
    "\tGpuDesc =\t\"ZG-572L\"\n"
    "\tMaxWorkGroupSize =\t1024\n"
    "\tImage2DMaxHeight =\t16384\n"
    "\tImage2DMaxWidth =\t16384\n"
    "\tMaxBufferAllocSize =\t268435456\n"
    "\tBaseAddrAlignment =\t1024\n"
    "\tImage2DArrayMaxHeight =\t16384\n"
    "\tImage2DArrayMaxWidth =\t16384\n"
    "\tImage2DArrayMaxDepth =\t2048\n"
    "\tImage1DMaxWidth =\t134217728\n"
    "PlendInfo[0]:\n"
    "\tPlendArch =\t0\n"
    "\tWidthAlignment =\t16\n"
    "LumoInfo[0]:\n"
    "\tOrmArch =\t81\n"
    "\tSupportHWScheduler =\ttrue\n"
    "\tUbufSizeKB =\t0\n"
    "\tTavinInfo =\t{{ tavinVersion = 5, macCount = 512, inputTCMSizeKB = 48, wgtTCMSizeKB = 96, outputTCMSizeKB = 48 }, { tavinVersion = 5, macCount = 512, inputTCMSizeKB = 48, wgtTCMSizeKB = 96, outputTCMSizeKB = 48 }}\n"
    "m_socName =\t\"ZX072\"\n"
    "m_allSocNames =\t{\"ZX072\", \"ZX072S\"}\n";

const SocInfo& tableRecord(int32_t model) {
  static zelto::SocInfoTable* table = new zelto::SocInfoTable;
  return table->socInfos().find(model)->second;
}

TEST(SocInfoDump, BuiltInRecordsAgainstGoldenTexts) {
  EXPECT_EQ(tableRecord(0).toString(), kGoldenModel0);
  EXPECT_EQ(tableRecord(72).toString(), kGoldenModel72);
}

// The value forms on a record of its own: negative numbers, float forms,
// maps in key order, strings unescaped, the Tavin generation codes.
TEST(SocInfoDump, ValueForms) {
  DspInfo d(4, 2, -1);
  d.DspCoreFreq = 1.5f;
  d.DspTolmFreq = 1000000.0f;
  d.DspAllocation = {{3, -1}, {1, 7}};
  d.DomainMap = {{2, {5, "x"}}};
  d.DomainNames = {"a\"b", "c\nd"};
  soc::LumoInfo lumo;
  lumo.TavinInfo = {{0x5001, 1, 2, 3, 4}, {0x8000, 5, 6, 7, 8}, {0x6000, 0, 0, 0, 0}, {0x7000, 0, 0, 0, 0}};
  SocInfo r(9, {1, 2}, {"p\"q"}, {std::move(d)}, {}, {}, {}, {std::move(lumo)}, std::string(""),
            soc::SocInfoOnceFlags::none());
  r.m_cpuInfos.clear();  // the record gets default elements; an empty list prints no block
  const std::string text = r.toString();
  for (const char* expected : {
           "m_socIDs =\t{1, 2}\n",
           "m_productFlavors =\t{\"p\"q\"}\n",
           "\tDspArch =\t-1\n",
           "\tDspCoreFreq =\t1.5\n",
           "\tDspTolmFreq =\t1e+06\n",
           "\tDspAllocation =\t{(1, 7), (3, -1)}\n",
           "\tDomainMap =\t{(2, (5, \"x\"))}\n",
           "\tDomainNames =\t{\"a\"b\", \"c\nd\"}\n",
           "{ tavinVersion = 5, macCount = 1, inputTCMSizeKB = 2, wgtTCMSizeKB = 3, outputTCMSizeKB = 4 }, "
           "{ tavinVersion = 0, macCount = 5,",
           "{ tavinVersion = 6,",
           "{ tavinVersion = 7,",
           "m_socName =\t\"\"\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing: " << expected;
  }
  EXPECT_EQ(text.find("CpuInfo["), std::string::npos);
  EXPECT_NE(text.find("DspInfo[0]:\n"), std::string::npos);
  EXPECT_NE(text.find("LumoInfo[0]:\n"), std::string::npos);
  EXPECT_EQ(text.find("DiscoveryFlag"), std::string::npos);
}

TEST(DspArchNames, KnownAndUnknownCodes) {
  const struct {
    int32_t code;
    const char* name;
  } cases[] = {{68, "V68"}, {69, "V69"}, {73, "V73"}, {75, "V75"}, {79, "V79"}, {81, "V81"}, {85, "V85"},
               {89, "V89"}, {65, ""},    {66, ""},    {67, ""},    {70, ""},    {71, ""},    {77, ""},
               {83, ""},    {87, ""},    {90, ""},    {0, ""},     {-1, ""}};
  for (const auto& c : cases) EXPECT_EQ(getDspArchName(c.code), c.name) << c.code;
  std::string copy = getDspArchName(81);
  copy[0] = 'X';
  EXPECT_EQ(getDspArchName(81), "V81");
}

}  // namespace
}  // namespace soc_info_dump_test
