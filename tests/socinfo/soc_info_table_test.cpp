/*
 * Compares the built SocInfoTable with expected values kept here as compact rows and sets of
 * models. table() supplies one shared table and record() a record of it; the DSP, CPU, GPU, Plend
 * and Lumo descriptions are then read through the record's queries, which may fill a group on
 * first use. Models left out of a row or set are checked against the default description, so a
 * changed or added record shows up as a mismatch. Names, SoC ids, once flags and the supported set
 * are read straight from the fields or from the table. One test runs a builder on a map of its
 * own, because it needs a record in place beforehand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "socinfo/soc_info_builders.h"
#include "socinfo/soc_info_registry.h"

namespace soc_info_table_test {
namespace {

using soc::DspInfo;
using zelto::SocInfoTable;

// The table is built once per test program; the records are read, never changed.
SocInfoTable& table() {
  // Not deleted, so references to its records stay valid until the program ends, whatever the
  // order in which other statics are destroyed. Initialisation of a local static is thread-safe.
  static SocInfoTable* t = new SocInfoTable;
  return *t;
}

// Gives a record in a form that can be queried. Call it with a model that is in the table.
soc::SocInfo& record(int32_t model) {
  auto it = table().socInfos().find(model);
  EXPECT_NE(it, table().socInfos().end()) << "no record of model " << model;
  // socInfos() hands out const records, but the queries used here may fill a group on first use.
  // The cast is well defined because the table itself is not const.
  return const_cast<soc::SocInfo&>(it->second);
}

// Turns "0, 1, 5" into 0, 1 and 5. atoi skips the blank after a comma, so the items need no
// trimming.
std::vector<int32_t> parseModels(const std::string& text) {
  std::vector<int32_t> models;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) models.push_back(std::atoi(item.c_str()));
  return models;
}

// One row of the DSP table, in its own notation: a list of models (a model
// with two DSPs is written "72 (DSP 1)"), "PDs" or "PDs / max PDs per
// process", "undefined" for 0x7fffffff, the true booleans as letters, and
// "own id" for a CbsModel that is the record's own model.
struct DspRow {
  // Split by parseTargets; the rest of the row applies to each model and DSP named here.
  const char* models;
  int32_t lib, hw, arch;
  uint32_t vtcm, sarn;
  // "4 / 8" means 4 supported PDs and at most 8 per process. A single number stands for both, so
  // "12" means 12 and 12.
  const char* pds;
  const char* deviceType;
  const char* flags;
  // With "own id" one row can serve several models: in "43, 89" the expected value is 43 for the
  // first and 89 for the second.
  const char* cbs;
  uint32_t tolmBg, dreb;
};

// A model belongs either here or in kDefaultDspModels. A new record with a DSP description needs a
// row here, and one with Tesk cores or simulation values also needs an entry in the extras of
// TeskCoreDspFields.
const DspRow kDspRows[] = {
    {"1, 6, 13, 17", 3, 2, 65, 0, 0, "1", "undefined", "-", "0", 0, 0},
    {"12, 16, 18, 19, 20, 21, 25, 26, 27, 28, 29, 31, 33, 40, 47, 48, 49, 51, 55, 56, 116", 3, 2, 66, 0, 0, "1", "undefined", "-", "0", 0, 0},
    {"23, 24", 3, 1, 66, 0, 0, "1", "undefined", "-", "0", 0, 0},
    {"30, 34, 37", 4, 2, 68, 4, 4, "1", "0", "-", "0", 0, 0},
    {"32", 4, 2, 68, 2, 2, "1", "0", "-", "0", 0, 0},
    {"35", 4, 2, 68, 2, 2, "1", "undefined", "T", "0", 0, 0},
    {"38", 4, 2, 68, 2, 4, "1", "0", "T", "0", 0, 0},
    {"39", 4, 2, 68, 8, 4, "4", "0", "CFTW", "own id", 0, 0},
    {"62", 4, 2, 68, 8, 4, "4", "0", "CFTWOA", "own id", 0, 0},
    {"63", 4, 2, 68, 8, 4, "1", "undefined", "CFOA", "0", 0, 0},
    {"93", 4, 2, 68, 2, 2, "4", "0", "T", "own id", 0, 0},
    {"36, 42", 4, 2, 69, 8, 4, "1", "0", "FT", "0", 0, 0},
    {"41", 4, 2, 69, 2, 2, "1", "0", "FT", "0", 0, 0},
    {"53", 4, 2, 69, 8, 4, "1", "0", "CFT", "0", 0, 0},
    {"54", 4, 2, 69, 4, 4, "1", "0", "T", "0", 0, 0},
    {"43, 89", 4, 2, 73, 8, 4, "4", "0", "CFTW", "own id", 0, 0},
    {"45, 46, 50, 58, 61, 100, 101", 4, 2, 73, 2, 2, "1", "0", "TW", "0", 0, 0},
    {"52", 4, 2, 73, 8, 4, "12", "0", "CFTWOZAR", "own id", 0, 0},
    {"60", 4, 2, 73, 8, 4, "4 / 8", "0", "CFTWS", "own id", 0, 0},
    {"64, 76", 4, 2, 73, 2, 2, "1", "0", "CTW", "0", 0, 0},
    {"66", 4, 2, 73, 8, 4, "4", "0", "FTW", "own id", 0, 0},
    {"68, 70, 86, 91, 102", 4, 2, 73, 4, 4, "4", "0", "CTW", "own id", 0, 0},
    {"73, 74", 4, 2, 73, 2, 2, "4", "0", "CTW", "own id", 0, 0},
    {"77", 4, 2, 73, 8, 4, "4", "0", "CFTWOZ", "own id", 0, 0},
    {"78", 4, 2, 73, 2, 2, "4", "0", "CT", "own id", 0, 0},
    {"85", 4, 2, 73, 8, 4, "4", "0", "CTW", "own id", 0, 0},
    {"119, 120", 4, 2, 73, 8, 4, "4", "0", "CFTWS", "own id", 0, 0},
    {"57, 90", 4, 2, 75, 8, 4, "4", "0", "CFTW", "own id", 0, 0},
    {"67", 4, 2, 75, 8, 4, "12", "0", "CFTWZA", "own id", 0, 0},
    {"82", 4, 2, 75, 8, 4, "4", "0", "CFTWZA", "own id", 0, 0},
    {"69, 75, 104, 105", 4, 2, 79, 8, 6, "4", "0", "CFTW", "own id", 0, 0},
    {"72 (DSP 0)", 4, 2, 81, 16, 8, "32", "0", "CFTWOZPBADKUX", "own id", 1, 0},
    {"72 (DSP 1), 114 (DSP 1)", 4, 2, 81, 2, 4, "1", "0", "COBADU", "own id", 1, 0},
    {"87", 4, 2, 81, 8, 8, "4", "0", "CFTWPBADKLU", "own id", 1, 0},
    {"88", 4, 2, 81, 8, 8, "4 / 8", "0", "CFTWSPBDUH", "own id", 1, 0},
    {"92", 4, 2, 81, 8, 6, "4", "0", "CFTBR", "own id", 0, 0},
    {"94", 4, 2, 81, 8, 8, "4 / 8", "0", "CFTWSPBDU", "own id", 1, 0},
    {"95", 4, 2, 81, 4, 4, "4", "0", "CTOBDL", "own id", 0, 0},
    {"96", 4, 2, 81, 4, 4, "4", "0", "CTWBDL", "own id", 0, 0},
    {"97, 109", 4, 2, 81, 8, 6, "4", "0", "CFTBRU", "own id", 0, 0},
    {"99", 4, 2, 81, 8, 8, "4", "0", "CFTWPBDKLU", "own id", 1, 0},
    {"108", 4, 2, 81, 3, 0, "4 / 1", "1", "BAU", "own id", 1, 2},
    {"110, 111", 4, 2, 81, 4, 4, "4", "0", "CTBDL", "own id", 0, 0},
    {"115, 117", 4, 2, 81, 2, 2, "4", "undefined", "CFTBRU", "0", 0, 0},
    {"123", 4, 2, 81, 4, 4, "4", "0", "CFTBDU", "own id", 0, 0},
    {"103", 4, 2, 85, 12, 6, "4", "0", "CFTWPBADKLU", "0", 1, 2},
    {"112", 4, 2, 85, 8, 2, "4", "0", "CFTWPBDKLU", "0", 1, 2},
    {"113", 4, 2, 85, 8, 2, "4", "0", "CFTWPBADKLU", "0", 1, 2},
    {"114 (DSP 0)", 4, 2, 85, 16, 6, "7", "0", "CFTWOZPBADKUX", "own id", 1, 2},
    {"122", 4, 2, 89, 3, 0, "4 / 1", "1", "BAU", "own id", 1, 2},
};

// One DSP of one model; the index is 0 unless the text names another.
struct Target {
  int32_t model;
  uint32_t dsp;
};

// Turns "72 (DSP 1), 114 (DSP 1)" into {72, 1} and {114, 1}, and "43, 89" into {43, 0} and {89,
// 0}.
std::vector<Target> parseTargets(const std::string& text) {
  std::vector<Target> targets;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    // atoi stops at the blank before the bracket, so "72 (DSP 1)" gives 72.
    Target t{std::atoi(item.c_str()), 0};
    size_t p = item.find("(DSP ");
    // "(DSP " is five characters long, so p + 5 points at the digit of the index.
    if (p != std::string::npos) t.dsp = static_cast<uint32_t>(std::atoi(item.c_str() + p + 5));
    targets.push_back(t);
  }
  return targets;
}

// Ties the letters of the DSP rows to the fields. The switch has no default, so an unknown letter
// reaches the failure below it and then counts as false, which lets the remaining checks go on.
bool flag(const DspInfo& d, char letter) {
  switch (letter) {
    case 'C': return d.SupportsCostBased;
    case 'F': return d.SupportsFP16;
    case 'T': return d.SupportsTrevo;
    case 'W': return d.SupportsTrevoWeights;
    case 'O': return d.SupportsOrmtimate;
    case 'S': return d.SupportsSignedPd;
    case 'Z': return d.SupportsSparseWeightsCompression;
    case 'P': return d.SupportsPGE;
    case 'B': return d.SupportsByteVtcm;
    case 'A': return d.SupportsAsyncExec;
    case 'R': return d.SupportsForcePreemp;
    case 'D': return d.SupportsDeferredPreemp;
    case 'K': return d.SupportsKompra;
    case 'L': return d.SupportsSLCAlloc;
    case 'U': return d.Supports64BitUDMA;
    case 'X': return d.SupportsTolmBounding;
    case 'H': return d.SupportsBF16;
  }
  ADD_FAILURE() << "unknown flag letter " << letter;
  return false;
}
constexpr const char* kFlagLetters = "CFTWOSZPBADKLUXH";

// Models that have a record but no DSP description of their own. The record constructor gives them
// one default DspInfo, and the tests compare against exactly that.
const std::vector<int32_t> kDefaultDspModels = {0,  5,  10, 11, 15, 59,  65,  71,  79,
                                                80, 81, 83, 84, 98, 106, 107, 118, 121};

TEST(SocInfoTable, DspDescriptionsRowByRow) {
  std::set<int32_t> described;
  for (const DspRow& row : kDspRows) {
    for (const Target& t : parseTargets(row.models)) {
      SCOPED_TRACE("model " + std::to_string(t.model) + " DSP " + std::to_string(t.dsp));
      // Collects the models covered by rows, for the check after the loop that no record was left
      // out.
      described.insert(t.model);
      soc::SocInfo& r = record(t.model);
      // Ends the test with a readable message; otherwise getDspInfo would throw for a missing
      // second DSP.
      ASSERT_LT(t.dsp, r.getNumDspInfos());
      const DspInfo& d = r.getDspInfo(t.dsp);
      EXPECT_EQ(d.DspLibType, row.lib);
      EXPECT_EQ(d.DspHwType, row.hw);
      EXPECT_EQ(d.DspArch, row.arch);
      EXPECT_EQ(d.VtcmSizeInMB, row.vtcm);
      EXPECT_EQ(d.NumOfSarnThreads, row.sarn);
      std::string pds = row.pds;
      size_t slash = pds.find('/');
      uint32_t numPds = static_cast<uint32_t>(std::atoi(pds.c_str()));
      // For "4 / 8" the first atoi stops at the blank and gives 4, and the second starts behind
      // the slash, skips the blank and gives 8. Without a slash the maximum equals the number of
      // PDs.
      uint32_t maxPds = slash == std::string::npos ? numPds : static_cast<uint32_t>(std::atoi(pds.c_str() + slash + 1));
      EXPECT_EQ(d.NumSupportedPds, numPds);
      EXPECT_EQ(d.MaxPdNumPerProcess, maxPds);
      uint32_t deviceType = std::string(row.deviceType) == "undefined" ? 0x7fffffffu
                                                                       : static_cast<uint32_t>(std::atoi(row.deviceType));
      EXPECT_EQ(d.DeviceType, deviceType);
      // "-" stands for a row without letters and must not be searched as one.
      std::string trueFlags = std::string(row.flags) == "-" ? "" : row.flags;
      // Counts in both directions for the letters walked here: a flag set in the record but absent
      // from the row fails just like a missing one.
      for (const char* l = kFlagLetters; *l; ++l)
        EXPECT_EQ(flag(d, *l), trueFlags.find(*l) != std::string::npos) << "flag " << *l;
      int32_t cbs = std::string(row.cbs) == "own id" ? t.model : std::atoi(row.cbs);
      EXPECT_EQ(d.CbsModel, cbs);
      EXPECT_EQ(d.NumTolmBgThreads, row.tolmBg);
      EXPECT_EQ(d.NumOfDrebThreads, row.dreb);
      // The same in every description of the table.
      EXPECT_TRUE(d.DiscoveryFlag);
      EXPECT_EQ(d.DspArchVersion, 0u);
      EXPECT_EQ(d.DspArchMask, 0u);
      EXPECT_TRUE(d.HasTimers);
      EXPECT_FALSE(d.GatherScatterFlag);
      EXPECT_EQ(d.McpHeapSizeMB, 0u);
      EXPECT_FALSE(d.SupportsWeightSharing);
      EXPECT_FALSE(d.SupportsNullContext);
      // Model 53 is the single described model with the bypass off; the others have the default of
      // 1.
      EXPECT_EQ(d.IoDmaBypass, t.model == 53 ? 0 : 1);
    }
  }
  // Every other record carries the default description.
  for (const auto& [model, info] : table().socInfos()) {
    bool isDefault = std::count(kDefaultDspModels.begin(), kDefaultDspModels.end(), model) != 0;
    // Both sides are bool, so they differ when exactly one holds. A model in neither list fails,
    // and so does one in both.
    EXPECT_NE(described.count(model) != 0, isDefault) << "model " << model;
    if (isDefault) {
      soc::SocInfo& r = record(model);
      ASSERT_EQ(r.getNumDspInfos(), 1u) << "model " << model;
      EXPECT_EQ(r.getDspInfo(0), DspInfo()) << "model " << model;
    }
  }
}

TEST(SocInfoTable, NumberOfDspDescriptions) {
  // Model 87 counts as one because the override variable is expected to be unset here. Set to "1"
  // before the table is built, it would give model 87 a second description.
  for (const auto& [model, info] : table().socInfos())
    EXPECT_EQ(record(model).getNumDspInfos(), model == 72 || model == 114 ? 2u : 1u) << "model " << model;
}

TEST(SocInfoTable, TeskCoreDspFields) {
  // Expected values of DSP 0 for the models that differ from the zero defaults in these fields.
  struct Extra {
    int32_t model;
    std::vector<uint32_t> cores;
    // The order matters, as the rows below are filled by position: {1}, 1024, 7, 7, 3584, 8, 1, 12
    // means 8 Sarn contexts, 1 Tolm context and 12 hardware threads.
    uint32_t heap, bus, core, limit, sarnCtx, tolmCtx, hwThreads;
  };
  const Extra extras[] = {
      {60, {1}, 1024, 7, 7, 3584, 4, 1, 6},  {119, {1}, 1024, 7, 7, 3584, 4, 1, 6},
      {120, {1}, 1024, 7, 7, 3584, 4, 1, 6}, {88, {1}, 1024, 7, 7, 3584, 8, 1, 12},
      {94, {1}, 1024, 7, 7, 3584, 8, 1, 12}, {108, {8}, 0, 0, 0, 0, 0, 0, 0},
      {122, {8}, 0, 0, 0, 0, 0, 0, 0},
  };
  // These two have Tesk cores as well, but TwoDspRecords checks them, so they start out as
  // excluded from the check for empty fields.
  std::set<int32_t> withExtras = {72, 114};
  for (const Extra& e : extras) {
    SCOPED_TRACE("model " + std::to_string(e.model));
    withExtras.insert(e.model);
    const DspInfo& d = record(e.model).getDspInfo(0);
    EXPECT_EQ(d.NumTeskCores, e.cores);
    EXPECT_EQ(d.HeapSizeMB, e.heap);
    EXPECT_EQ(d.SimBusVoltage, e.bus);
    EXPECT_EQ(d.SimCoreVoltage, e.core);
    EXPECT_EQ(d.MemoryAllocLimitMB, e.limit);
    EXPECT_EQ(d.NumSarnContexts, e.sarnCtx);
    EXPECT_EQ(d.NumTolmContexts, e.tolmCtx);
    EXPECT_EQ(d.NumHardwareThreads, e.hwThreads);
  }
  for (const auto& [model, info] : table().socInfos()) {
    // What follows expects plain defaults, so a model that gains Tesk cores has to be entered
    // above or it fails here.
    if (withExtras.count(model)) continue;
    const DspInfo& d = record(model).getDspInfo(0);
    EXPECT_TRUE(d.NumTeskCores.empty()) << "model " << model;
    // Seven unsigned fields in one check: the sum is 0 when all of them are 0. On a failure the
    // message names the model, not the field.
    EXPECT_EQ(d.HeapSizeMB + d.SimBusVoltage + d.SimCoreVoltage + d.MemoryAllocLimitMB + d.NumSarnContexts +
                  d.NumTolmContexts + d.NumHardwareThreads,
              0u)
        << "model " << model;
    EXPECT_EQ(d.DspCoreType, 0) << "model " << model;
    EXPECT_EQ(d.DspCoreFreq, 0.0f) << "model " << model;
    EXPECT_TRUE(d.DomainNames.empty() && d.DomainMap.empty() && d.DspAllocation.empty()) << "model " << model;
  }
}

// Covers the two models with two DSPs. On DSP 0 a single core entry gives the number of domains:
// {4} with four names on model 72, {2} with two on model 114. On DSP 1 there is one entry of 1 for
// each domain.
TEST(SocInfoTable, TwoDspRecords) {
  using Domains = std::map<uint32_t, std::pair<uint32_t, std::string>>;
  soc::SocInfo& r72 = record(72);
  const DspInfo& a = r72.getDspInfo(0);
  const DspInfo& b = r72.getDspInfo(1);
  EXPECT_EQ(a.NumTeskCores, (std::vector<uint32_t>{4}));
  EXPECT_EQ(a.DspCoreType, 0);
  EXPECT_TRUE(a.DspAllocation.empty());
  EXPECT_EQ(a.DomainNames, (std::vector<std::string>{"vantu", "vantu1", "vantu2", "vantu3"}));
  // The keys follow the order of DomainNames, but the first number of each pair does not follow
  // the key: 0, 1, 2, 3 go with 3, 4, 7, 8. These numbers therefore have to be written out and
  // cannot be computed.
  EXPECT_EQ(a.DomainMap, (Domains{{0, {3, "vantu"}}, {1, {4, "vantu1"}}, {2, {7, "vantu2"}}, {3, {8, "vantu3"}}}));
  EXPECT_EQ(a.DspCoreFreq, 1248.0f);
  // The f suffix matters: 1171.2 has no exact binary form, so a double literal would not equal the
  // stored float.
  EXPECT_EQ(a.DspTolmFreq, 1171.2f);
  EXPECT_EQ(b.NumTeskCores, (std::vector<uint32_t>{1, 1, 1}));
  EXPECT_EQ(b.DspCoreType, 1);
  // One allocation entry for each item of NumTeskCores, three here and two on model 114. DSP 0 of
  // model 72 leaves this map empty.
  EXPECT_EQ(b.DspAllocation, (std::map<uint32_t, int32_t>{{0, 3}, {1, 3}, {2, 3}}));
  EXPECT_EQ(b.DomainNames, (std::vector<std::string>{"bralo", "bralo1", "bralo2"}));
  EXPECT_EQ(b.DomainMap, (Domains{{0, {0, "bralo"}}, {1, {5, "bralo1"}}, {2, {6, "bralo2"}}}));
  EXPECT_EQ(b.DspCoreFreq, 0.0f);
  EXPECT_EQ(b.DspTolmFreq, 0.0f);

  soc::SocInfo& r114 = record(114);
  const DspInfo& c = r114.getDspInfo(0);
  const DspInfo& e = r114.getDspInfo(1);
  EXPECT_EQ(c.NumTeskCores, (std::vector<uint32_t>{2}));
  EXPECT_EQ(c.DomainNames, (std::vector<std::string>{"vantu", "vantu1"}));
  EXPECT_EQ(c.DomainMap, (Domains{{0, {3, "vantu"}}, {1, {4, "vantu1"}}}));
  EXPECT_EQ(c.DspCoreFreq, 1344.0f);
  EXPECT_EQ(c.DspTolmFreq, 1344.0f);
  EXPECT_EQ(e.NumTeskCores, (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(e.DspCoreType, 1);
  EXPECT_EQ(e.DspAllocation, (std::map<uint32_t, int32_t>{{0, 3}, {1, 3}}));
  EXPECT_EQ(e.DomainNames, (std::vector<std::string>{"bralo", "bralo1"}));
  EXPECT_EQ(e.DomainMap, (Domains{{0, {0, "bralo"}}, {1, {5, "bralo1"}}}));
}

TEST(SocInfoTable, CpuGpuAndPlendDescriptions) {
  const std::set<int32_t> noCpuThreads = {0, 108, 122};
  // Models whose single GPU entry is the default one that the record constructor adds.
  const std::set<int32_t> defaultGpu = {0, 20, 23, 24, 46, 63, 79, 80, 81, 84, 98, 100, 108, 110, 115, 117, 121, 122};
  const std::set<int32_t> plend200 = {21, 25, 27, 29, 39, 51, 62};
  const std::set<int32_t> plend100 = {12, 17, 26};
  for (const auto& [model, info] : table().socInfos()) {
    SCOPED_TRACE("model " + std::to_string(model));
    soc::SocInfo& r = record(model);
    ASSERT_EQ(r.getNumCpuInfos(), 1u);
    // The CPU query leaves one entry whose first value is 0, so the thread count is all that can
    // differ between models.
    EXPECT_EQ(r.getCpuInfo(0), (soc::CpuInfo{0, noCpuThreads.count(model) ? 0u : 6u}));

    // Asserted before the loop below, which would otherwise accept any number of GPU entries.
    ASSERT_EQ(r.getNumGpuInfos(), model == 72 ? 2u : 1u);
    for (const soc::GpuInfo& g : r.getGpuInfos()) {
      // The default description has no real limits to compare, so it is checked as a whole and the
      // field checks are skipped.
      if (defaultGpu.count(model)) {
        EXPECT_EQ(g, soc::GpuInfo());
        continue;
      }
      // Keeps the two kinds apart: a model outside defaultGpu must not carry the placeholder type
      // or the "Unknown" text.
      EXPECT_NE(g.GpuType, 0);
      EXPECT_NE(g.GpuDesc, "Unknown");
      // Models 5 and 18 have the smaller image limit, and it applies to height and width of both
      // plain and array images.
      uint32_t image = model == 5 || model == 18 ? 8192 : 16384;
      // Models 30 and 34 share one value and 72 and 114 another; the remaining described GPUs use
      // 1073741824.
      uint32_t buffer = model == 30 || model == 34 ? 807052800u
                        : model == 72 || model == 114 ? 268435456u
                                                      : 1073741824u;
      EXPECT_EQ(g.MaxWorkGroupSize, 1024u);
      EXPECT_EQ(g.Image2DMaxHeight, image);
      EXPECT_EQ(g.Image2DMaxWidth, image);
      EXPECT_EQ(g.MaxBufferAllocSize, buffer);
      EXPECT_EQ(g.BaseAddrAlignment, 1024u);
      EXPECT_EQ(g.Image2DArrayMaxHeight, image);
      EXPECT_EQ(g.Image2DArrayMaxWidth, image);
      EXPECT_EQ(g.Image2DArrayMaxDepth, 2048u);
      // The same number as 0x8000000, the default that the record test expects, so described GPUs
      // do not differ from it here.
      EXPECT_EQ(g.Image1DMaxWidth, 134217728u);
    }

    ASSERT_EQ(r.getNumPlendInfos(), 1u);
    // {0, 16} is also what the record constructor adds for an empty list, so models outside both
    // sets may simply have been built without a Plend entry.
    soc::PlendInfo plend = plend200.count(model) ? soc::PlendInfo{200, 32}
                           : plend100.count(model) ? soc::PlendInfo{100, 16}
                                                   : soc::PlendInfo{0, 16};
    EXPECT_EQ(r.getPlendInfo(0), plend);
  }
}

TEST(SocInfoTable, LumoDescriptions) {
  using T = soc::TavinInfo;
  // The last four members are in the order in which LumoInfo is filled below, so they must not be
  // rearranged on their own.
  struct Row {
    std::vector<int32_t> models;
    int32_t arch;
    bool scheduler;
    uint32_t ubuf;
    std::vector<T> tavins;
  };
  const Row rows[] = {
      {{85}, 73, true, 0, {{0x5000, 256, 48, 96, 48}, {0x5000, 1024, 192, 96, 192}}},
      {{86}, 73, true, 0, {{0x5000, 256, 48, 96, 48}}},
      {{69, 88, 94}, 79, true, 0, {{0x5000, 256, 48, 96, 48}, {0x5000, 1024, 192, 96, 192}}},
      {{72, 114}, 81, true, 0, {{0x5001, 512, 48, 96, 48}, {0x5001, 512, 48, 96, 48}}},
      {{87, 92}, 79, true, 768, {{0x6000, 256, 48, 96, 48}, {0x6000, 1024, 48, 96, 48}}},
      {{97, 109}, 79, true, 384, {{0x6000, 256, 48, 96, 48}, {0x6000, 1024, 48, 96, 48}}},
      {{96}, 79, true, 0, {{0x6000, 256, 48, 96, 48}, {0x6000, 1024, 48, 96, 48}}},
      {{95}, 81, true, 0, {{0x6000, 256, 48, 96, 48}, {0x6000, 1024, 48, 96, 48}}},
      {{110, 111}, 81, true, 0, {{0x6000, 1024, 192, 96, 192}, {0x6000, 1024, 192, 96, 192}}},
      {{103, 112}, 83, true, 1024, {{0x7000, 1024, 96, 96, 96}, {0x7000, 1024, 96, 96, 96}}},
      {{113}, 83, true, 1024, {{0x7000, 1024, 96, 96, 96}, {0x7000, 256, 96, 96, 96}}},
      {{123}, 83, false, 0, {{0x7000, 128, 32, 48, 32}}},
  };
  // One entry per model, made from the grouped rows. Should a model appear in two rows, the later
  // row replaces the earlier.
  std::map<int32_t, soc::LumoInfo> expected;
  for (const Row& row : rows)
    for (int32_t m : row.models) expected[m] = soc::LumoInfo{row.arch, row.scheduler, row.ubuf, row.tavins};
  for (const auto& [model, info] : table().socInfos()) {
    soc::SocInfo& r = record(model);
    ASSERT_EQ(r.getNumLumoInfos(), 1u) << "model " << model;
    auto it = expected.find(model);
    // A model without a row must have the default LumoInfo, so a Lumo description added to another
    // model is noticed.
    EXPECT_EQ(r.getLumoInfo(0), it == expected.end() ? soc::LumoInfo() : it->second) << "model " << model;
  }
}

TEST(SocInfoTable, ModelIdsAndInsertionGroups) {
  // One string per builder group. The third one lists the 15 models that buildSocInfoGroup3 puts
  // into a map.
  const char* groups[] = {
      "0, 1, 5, 6, 10, 11, 12, 13, 15, 16, 17, 18, 19, 48, 20",
      "21, 51, 23, 24, 79, 80, 81, 25, 27, 28, 49, 29",
      "30, 32, 31, 55, 33, 59, 116, 34, 35, 93, 38, 40, 56, 47, 36",
      "53, 41, 42, 54, 39, 62, 26, 60, 120, 37, 66, 43, 89, 64, 73, 74, 78",
      "45, 46, 58, 100, 101, 61, 50, 65, 76, 106, 52, 77, 57, 90, 67, 82, 63, 68, 70, 85, 107",
      "91, 102, 86, 72, 69, 75, 104, 105, 87, 92, 97, 109, 95, 110, 111, 96, 99, 123, 103, 112, 113, 108, 122, 71, "
      "83, 119, 98, 121, 115, 117, 84, 88, 94, 114, 118",
  };
  // An insertion that fails means a model is named in two groups, where the later record would be
  // dropped in favour of the first.
  std::set<int32_t> fromGroups;
  for (const char* g : groups)
    for (int32_t m : parseModels(g)) EXPECT_TRUE(fromGroups.insert(m).second) << m;
  std::set<int32_t> inTable;
  for (const auto& [model, info] : table().socInfos()) inTable.insert(model);
  EXPECT_EQ(inTable.size(), 115u);
  // Both sides are sorted sets, so this compares membership and not the order in which the records
  // were inserted.
  EXPECT_EQ(inTable, fromGroups);
  // The ids 0 to 123 are 124 numbers; without these nine, 115 remain, which is the size checked
  // above.
  for (int32_t absent : {2, 3, 4, 7, 8, 9, 14, 22, 44}) EXPECT_EQ(inTable.count(absent), 0u) << absent;
  // A model with a record gives its own id and any other gives 0. Model 0 gives 0 either way.
  for (int32_t m = 0; m <= 123; ++m) EXPECT_EQ(table().getKnownSocModel(m), inTable.count(m) ? m : 0);
}

// A model already in the table keeps its first record.
TEST(SocInfoTable, BuildersKeepTheFirstRecordOfAModel) {
  zelto::SocInfoMap map;
  // Put in before the builder runs, with a name and an empty DSP list that the group's own record
  // of model 30 would not have.
  map.try_emplace(30, soc::SocInfo(30, {1}, {}, {}, {}, {}, {}, {}, std::string("First"), soc::SocInfoOnceFlags()));
  zelto::buildSocInfoGroup3(map);
  // The group holds 15 models including 30, so it adds 14 to the one already there. A size of 15
  // alone does not tell which record of 30 survived; the next two checks do.
  EXPECT_EQ(map.size(), 15u);
  EXPECT_EQ(map.at(30).m_socName, "First");
  // The group's own record would show DspArch 68 here, so the default description proves that the
  // first one was kept.
  EXPECT_EQ(map.at(30).m_dspInfos.front(), DspInfo());
  // Shows that the builder carried on with the other models after meeting the existing one.
  EXPECT_EQ(map.at(32).getDspInfo(0).DspArch, 68);
}

TEST(SocInfoTable, KeysAreTheRecordsOwnModels) {
  // The map key and the model passed to the constructor are written separately, and a mismatch
  // would make a lookup return a record that reports another model.
  for (const auto& [model, info] : table().socInfos()) EXPECT_EQ(record(model).getSocModel(), model);
}

TEST(SocInfoTable, SocIdsNamesAndFlavours) {
  // A multiset, so that an id listed by two records is counted twice and can be found below.
  std::multiset<int32_t> ids;
  std::set<std::string> names;
  for (const auto& [model, info] : table().socInfos()) {
    SCOPED_TRACE("model " + std::to_string(model));
    EXPECT_GE(info.m_socIDs.size(), 1u);
    EXPECT_LE(info.m_socIDs.size(), 12u);
    for (int32_t id : info.m_socIDs) {
      EXPECT_GE(id, 0);
      EXPECT_LE(id, 999);
      ids.insert(id);
    }
    EXPECT_GE(info.m_allSocNames.size(), 1u);
    EXPECT_LE(info.m_allSocNames.size(), 7u);
    // The main name has to be one of the names by which the record can be found.
    EXPECT_EQ(info.m_allSocNames.count(info.m_socName), 1u);
    // These five models share the empty name, so they are left out of the uniqueness check below.
    // A lookup of the empty name gives the smallest of them, 23.
    bool emptyName = model == 23 || model == 24 || model == 79 || model == 80 || model == 81;
    if (emptyName) {
      EXPECT_EQ(info.m_allSocNames, (std::set<std::string>{""}));
    } else {
      for (const auto& n : info.m_allSocNames) {
        EXPECT_FALSE(n.empty());
        // A name held by two records would make the lookup by name depend on their order.
        EXPECT_TRUE(names.insert(n).second) << "name listed twice: " << n;
      }
    }
    size_t flavours = model == 12 || model == 16 ? 3 : model == 26 ? 4 : 0;
    EXPECT_EQ(info.m_productFlavors.size(), flavours);
  }
  // 250 distinct ids, with 688 listed by models 66 and 89 and the others once, so the records hold
  // 251 entries together.
  EXPECT_EQ(std::set<int32_t>(ids.begin(), ids.end()).size(), 250u);
  for (int32_t id : std::set<int32_t>(ids.begin(), ids.end()))
    EXPECT_EQ(ids.count(id), id == 688 ? 2u : 1u) << "SoC id " << id;
  EXPECT_EQ(record(0).m_socIDs, (std::vector<int32_t>{0}));
  EXPECT_EQ(record(0).m_socName, zelto::kUnknownSocName);
}

// Model 0 is the record that failed lookups share. Without flags no fill runs on it, and it
// answers from its fields as they were built.
TEST(SocInfoTable, OnlyModelZeroHasNoOnceFlags) {
  for (const auto& [model, info] : table().socInfos()) {
    const auto& f = info.m_onceFlags;
    // Two separate results, because a record with just some of the flags is neither and has to
    // fail for any model.
    bool all = f.modelAndName && f.cpu && f.gpu && f.dsp && f.plend && f.lumo;
    bool none = !f.modelAndName && !f.cpu && !f.gpu && !f.dsp && !f.plend && !f.lumo;
    EXPECT_TRUE(model == 0 ? none : all) << "model " << model;
  }
}

TEST(SocInfoTable, Fp16OnlyFromV68) {
  for (const auto& [model, info] : table().socInfos()) {
    const DspInfo& d = record(model).getDspInfo(0);
    // Fits the registry, which reports float16 for the current device when the flag is set and the
    // architecture is above 67.
    if (d.DspArch < 68) {
      EXPECT_FALSE(d.SupportsFP16) << "model " << model;
    }
  }
}

TEST(SocInfoTable, SupportedSetAndAliases) {
  const std::vector<int32_t> supported = {
      1,   6,   10,  11,  12,  13,  16,  17,  19,  20,  21,  23,  24,  25,  27,  28,  29,  30,  31,  32,
      33,  34,  35,  36,  38,  39,  40,  41,  42,  43,  46,  47,  48,  50,  51,  52,  53,  54,  55,  56,
      57,  58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,
      78,  83,  85,  86,  87,  88,  89,  90,  91,  92,  93,  95,  96,  97,  99,  100, 101, 102, 103, 104,
      105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 116, 117, 118, 120, 122, 123};
  // The values are compared along with the keys, so an entry that is present but false would fail
  // too.
  std::map<int32_t, bool> expected;
  for (int32_t m : supported) expected[m] = true;
  EXPECT_EQ(table().supportedSocModels(), expected);
  EXPECT_EQ(table().socModelAliases(), (std::map<int32_t, int32_t>{{1, 12}, {2, 21}}));
  EXPECT_EQ(table().getPresetSocModel(), 87);
}

// Nine supported models carry no DSP description; a device of one of them
// would be configured with no VTCM and no Sarn threads, so it is unsupported.
TEST(SocInfoTable, SupportedModelsWithoutDspDescriptionAreRefused) {
  // All nine are also in kDefaultDspModels. Giving one of them a DSP description means removing it
  // from both lists and adding a row to kDspRows.
  const std::set<int32_t> undescribed = {10, 11, 59, 65, 71, 83, 106, 107, 118};
  for (const auto& [model, flag] : table().supportedSocModels()) {
    // Being listed is not enough: the answer also depends on the DSP description, so 118 is
    // refused although its entry is true.
    EXPECT_EQ(table().isSocModelSupported(model), undescribed.count(model) == 0) << "model " << model;
    if (undescribed.count(model)) {
      EXPECT_EQ(record(model).getDspInfo(0), DspInfo());
    }
  }
  // Accepted as a special value; no record of this model exists.
  EXPECT_TRUE(table().isSocModelSupported(0x7fffffff));
  EXPECT_FALSE(table().isSocModelSupported(0));
  EXPECT_FALSE(table().isSocModelSupported(77));
  // The opposite case to the nine above: 115 has a DSP description but is missing from the
  // supported set, and so is 77.
  EXPECT_FALSE(table().isSocModelSupported(115));
  EXPECT_TRUE(table().isSocModelSupported(87));
}

}  // namespace
}  // namespace soc_info_table_test
