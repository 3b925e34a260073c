/*
 * Builds single SoC records and checks what the constructor stores and how the queries answer,
 * without a table or registry. A record holds one list per kind of description and a set of once
 * flags; the first query of a group runs its provider once, and later queries read the stored
 * result. CountingSocInfo overrides two of these providers to count their runs and to make one
 * fail. Several tests read the m_ fields directly to see the state before such a fill, so moving a
 * query ahead of a field read changes what they check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "socinfo/soc_info.h"

namespace soc_info_record_test {
namespace {

using soc::CpuInfo;
using soc::DspInfo;
using soc::GpuInfo;
using soc::LumoInfo;
using soc::PlendInfo;
using soc::SocInfo;
using soc::SocInfoOnceFlags;

// The lists left empty here end up with one default element each. The default flags allow the
// fills, while SocInfoOnceFlags::none() gives a record that never runs them.
SocInfo makeRecord(int32_t model, std::vector<DspInfo> dsps, std::vector<CpuInfo> cpus, const std::string& name,
                   SocInfoOnceFlags flags = SocInfoOnceFlags()) {
  return SocInfo(model, {1, 2}, {}, std::move(dsps), std::move(cpus), {}, {}, {}, name, std::move(flags));
}

// A record whose providers count their calls; the DSP provider can fail once.
class CountingSocInfo : public SocInfo {
 public:
  // DspArch 73 tells this record's own DSP from the default description, whose DspArch is 0.
  explicit CountingSocInfo(bool failFirstDsp = false)
      : SocInfo(7, {70}, {}, {DspInfo(4, 2, 73)}, {}, {}, {}, {}, std::string("Counted"), SocInfoOnceFlags()),
        failFirstDsp_(failFirstDsp) {}

  std::pair<int32_t, std::string> getModelAndName() const override {
    ++modelAndNameCalls;
    return SocInfo::getModelAndName();
  }
  std::vector<DspInfo> getDspInfoList() const override {
    // The post-increment makes the first call see 0 and throw if asked to, and the second see 1
    // and succeed. The failed call is counted as well.
    if (dspCalls++ == 0 && failFirstDsp_) throw std::runtime_error("provider failed");
    return SocInfo::getDspInfoList();
  }

  // Mutable because the providers are const, atomic because a test queries one record from several
  // threads.
  mutable std::atomic<int> modelAndNameCalls{0};
  mutable std::atomic<int> dspCalls{0};

 private:
  bool failFirstDsp_;
};

// These are the values reported for a model whose record was built without a DSP list.
TEST(DspInfo, DefaultDescription) {
  DspInfo d;
  EXPECT_TRUE(d.DiscoveryFlag);
  EXPECT_TRUE(d.HasTimers);
  EXPECT_EQ(d.NumSupportedPds, 1u);
  EXPECT_EQ(d.DeviceType, 0x7fffffffu);
  EXPECT_EQ(d.IoDmaBypass, 1);
  EXPECT_EQ(d.MaxPdNumPerProcess, 1u);
  EXPECT_EQ(d.DspArch, 0);
  EXPECT_EQ(d.VtcmSizeInMB, 0u);
  EXPECT_EQ(d.NumOfSarnThreads, 0u);
  EXPECT_FALSE(d.SupportsFP16);
  EXPECT_FALSE(d.SupportsBF16);
  EXPECT_EQ(d.DspCoreFreq, 0.0f);
  EXPECT_TRUE(d.NumTeskCores.empty());
  EXPECT_TRUE(d.DspAllocation.empty());
  EXPECT_TRUE(d.DomainNames.empty());
  EXPECT_TRUE(d.DomainMap.empty());
}

// The backend reads the Sarn thread count and float16 support by offset.
TEST(DspInfo, FieldsAtTheOffsetsTheBackendReads) {
  DspInfo d(4, 2, 81, 0, 0, true, 8, 6, false, true);
  unsigned char bytes[sizeof(DspInfo)];
  // A raw snapshot for looking at offsets. DspInfo owns containers, so these bytes must not be
  // copied back into an object.
  std::memcpy(bytes, static_cast<const void*>(&d), sizeof bytes);
  uint32_t word8;
  std::memcpy(&word8, bytes + 32, sizeof word8);
  // Pins the layout: a field added or resized ahead of offsets 0, 32 or 37 shifts what the backend
  // reads, and fails here.
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(word8, 6u);
  EXPECT_EQ(bytes[37] & 1, 1);
}

TEST(DspInfo, ConstructionMovesContainersAndKeepsLowByteOfIoDmaBypass) {
  std::vector<uint32_t> cores{1, 1};
  std::map<uint32_t, int32_t> allocation{{0, 3}};
  std::vector<std::string> names{"a"};
  std::map<uint32_t, std::pair<uint32_t, std::string>> domains{{0, {3, "a"}}};
  DspInfo d(4, 2, 81, 0, 0, true, 2, 4, false, false, false, false, false, 1, 0, std::move(cores), false, 0, 0, 0, 0,
            0, 0, 0, 0, false, false, false, false, false, false, false, false, false, false, false, 257, false, 1,
            72, false, 1.5f, 2.5f, 1, std::move(allocation), std::move(names), std::move(domains), true, 2, 3);
  // std::move by itself changes nothing; the sources are empty because their contents were taken
  // over. A copy would leave them filled.
  EXPECT_TRUE(cores.empty());
  EXPECT_TRUE(allocation.empty());
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(domains.empty());
  EXPECT_EQ(d.NumTeskCores, (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(d.DomainMap.at(0).second, "a");
  EXPECT_EQ(d.IoDmaBypass, 1);  // 257 keeps its low byte
  EXPECT_EQ(d.CbsModel, 72);
  EXPECT_EQ(d.DspTolmFreq, 2.5f);
  EXPECT_EQ(d.DspCoreType, 1);
  EXPECT_TRUE(d.SupportsBF16);
  EXPECT_EQ(d.NumOfDrebThreads, 2u);
  EXPECT_EQ(d.MaxPdNumPerProcess, 3u);
}

TEST(SocInfoRecord, EmptyListsGetOneDefaultElementEach) {
  SocInfo r(5, {}, {}, {}, {}, {}, {}, {}, std::string("X"), SocInfoOnceFlags());
  // Read from the field and not through a query, which shows that the constructor itself puts in
  // the default element.
  ASSERT_EQ(r.m_dspInfos.size(), 1u);
  EXPECT_EQ(r.m_dspInfos[0], DspInfo());
  EXPECT_EQ(r.m_cpuInfos, (std::vector<CpuInfo>{CpuInfo{0, 0}}));
  ASSERT_EQ(r.m_gpuInfos.size(), 1u);
  EXPECT_EQ(r.m_gpuInfos[0].GpuDesc, "Unknown");
  EXPECT_EQ(r.m_gpuInfos[0].Image1DMaxWidth, 0x8000000u);
  EXPECT_EQ(r.m_plendInfos, (std::vector<PlendInfo>{PlendInfo{0, 16}}));
  ASSERT_EQ(r.m_lumoInfos.size(), 1u);
  EXPECT_EQ(r.m_lumoInfos[0], LumoInfo());
}

TEST(SocInfoRecord, GivenListsAreKeptInOrder) {
  SocInfo r = makeRecord(72, {DspInfo(4, 2, 81), DspInfo(4, 2, 85)}, {CpuInfo{0, 6}}, "Two");
  ASSERT_EQ(r.m_dspInfos.size(), 2u);
  EXPECT_EQ(r.m_dspInfos[0].DspArch, 81);
  EXPECT_EQ(r.m_dspInfos[1].DspArch, 85);
}

TEST(SocInfoRecord, NameForms) {
  SocInfo emptyName = makeRecord(1, {}, {}, "");
  // One empty name still counts as a name, whereas an empty list of names gives an empty set until
  // the first query of the name group.
  EXPECT_EQ(emptyName.m_allSocNames, (std::set<std::string>{""}));

  std::vector<std::string> none;
  SocInfo noNames(1, {}, {}, {}, {}, {}, {}, {}, none, SocInfoOnceFlags());
  EXPECT_EQ(noNames.m_socName, "");
  EXPECT_TRUE(noNames.m_allSocNames.empty());
  // The model-and-name fill adds the (empty) name.
  EXPECT_EQ(noNames.getAllSocNames(), (std::set<std::string>{""}));

  std::vector<std::string> names{"Zeta", "Alpha", "Zeta"};
  SocInfo several(1, {}, {}, {}, {}, {}, {}, {}, names, SocInfoOnceFlags());
  // The first name in the list becomes the main one although "Alpha" sorts before it. The set
  // drops the repeated "Zeta".
  EXPECT_EQ(several.m_socName, "Zeta");
  EXPECT_EQ(several.getAllSocNames(), (std::set<std::string>{"Alpha", "Zeta"}));
}

TEST(SocInfoRecord, MoveLeavesTheSourceEmptyAndWithoutFlags) {
  SocInfo a = makeRecord(9, {DspInfo(4, 2, 73)}, {CpuInfo{0, 6}}, "Moved");
  SocInfo b(std::move(a));
  EXPECT_EQ(b.getSocModel(), 9);
  EXPECT_EQ(b.getDspInfo(0).DspArch, 73);
  // Reading the moved-from record is intended: its lists are gone and its flags went to b, so b
  // can still run its fills and a cannot.
  EXPECT_TRUE(a.m_dspInfos.empty());
  EXPECT_TRUE(a.m_socName.empty());
  EXPECT_FALSE(a.m_onceFlags.dsp);
  EXPECT_THROW(a.getDspInfo(0), std::out_of_range);  // no lists, no fill
}

TEST(SocInfoQueries, ModelAndNameProviderRunsOnce) {
  CountingSocInfo r;
  EXPECT_EQ(r.getSocModel(), 7);
  EXPECT_EQ(r.getSocName(), "Counted");
  EXPECT_EQ(r.getAllSocNames(), (std::set<std::string>{"Counted"}));
  // Model, name and set of names belong to one group, so three different getters add up to a
  // single provider run.
  EXPECT_EQ(r.modelAndNameCalls.load(), 1);
}

TEST(SocInfoQueries, CpuFillKeepsOneEntryWithTheFirstThreadCount) {
  SocInfo r = makeRecord(3, {}, {CpuInfo{5, 6}, CpuInfo{0, 2}, CpuInfo{0, 4}}, "Cpus");
  EXPECT_EQ(r.m_cpuInfos.size(), 3u);  // as stored, before the first CPU query
  EXPECT_EQ(r.getNumCpuInfos(), 1u);
  // The fill turns {5, 6}, {0, 2}, {0, 4} into {0, 6}: the 6 comes from the first entry, whose
  // leading 5 becomes 0.
  EXPECT_EQ(r.getCpuInfo(0), (CpuInfo{0, 6}));
}

TEST(SocInfoQueries, IndexedGettersThrowOutOfRange) {
  SocInfo r = makeRecord(3, {DspInfo(4, 2, 73), DspInfo(4, 2, 81)}, {}, "Idx");
  EXPECT_EQ(r.getDspInfo(1).DspArch, 81);
  // 2 is the first index past the end, and 0xffffffff is what -1 becomes as uint32_t.
  for (uint32_t bad : {2u, 0xffffffffu}) {
    try {
      r.getDspInfo(bad);
      ADD_FAILURE() << "no exception for index " << bad;
    } catch (const std::out_of_range& e) {
      // The text is part of the check, so another way of testing the index has to keep this
      // message.
      EXPECT_STREQ(e.what(), "vector");
    }
  }
  // These lists were given empty and hold one default element, so index 1 is already past the end.
  EXPECT_THROW(r.getCpuInfo(1), std::out_of_range);
  EXPECT_THROW(r.getGpuInfo(1), std::out_of_range);
  EXPECT_THROW(r.getPlendInfo(1), std::out_of_range);
  EXPECT_THROW(r.getLumoInfo(1), std::out_of_range);
}

TEST(SocInfoQueries, BadIndexStillFillsTheGroupOnce) {
  CountingSocInfo r;
  EXPECT_THROW(r.getDspInfo(5), std::out_of_range);
  // The fill runs before the index is checked, so the failed call has used up the group's one run
  // and the next query reuses the list.
  EXPECT_EQ(r.dspCalls.load(), 1);
  EXPECT_EQ(r.getDspInfos().size(), 1u);
  EXPECT_EQ(r.dspCalls.load(), 1);
}

TEST(SocInfoQueries, FailedFillIsRetried) {
  CountingSocInfo r(/*failFirstDsp=*/true);
  EXPECT_THROW(r.getDspInfos(), std::runtime_error);
  EXPECT_EQ(r.getDspInfo(0).DspArch, 73);
  // The first run threw and left the group unfilled, and the second filled it. Marking the group
  // as done before the provider returns would break the retry.
  EXPECT_EQ(r.dspCalls.load(), 2);
}

TEST(SocInfoQueries, ConcurrentFirstQueriesRunTheProviderOnce) {
  CountingSocInfo r;
  std::atomic<bool> go{false};
  // Sized before the threads start, so each thread writes its own element and needs no lock.
  std::vector<const std::vector<DspInfo>*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      // Holds the threads back until all exist, so that their first queries overlap.
      while (!go.load()) {
      }
      seen[i] = &r.getDspInfos();
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  // Equal addresses show that the callers share the record's own list. The joins above make it
  // fine to read the results here.
  for (const auto* list : seen) EXPECT_EQ(list, seen[0]);
  EXPECT_EQ(r.dspCalls.load(), 1);
}

TEST(SocInfoQueries, RecordWithoutFlagsAnswersFromItsFields) {
  SocInfo r = makeRecord(0, {}, {CpuInfo{0, 6}, CpuInfo{0, 2}}, "Unknown", SocInfoOnceFlags::none());
  EXPECT_EQ(r.getSocModel(), 0);
  EXPECT_EQ(r.getSocName(), "Unknown");
  // The CPU fill would have cut this to one entry, as in
  // CpuFillKeepsOneEntryWithTheFirstThreadCount.
  EXPECT_EQ(r.getNumCpuInfos(), 2u);  // no CPU fill ran
}

}  // namespace
}  // namespace soc_info_record_test
