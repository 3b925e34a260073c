/*
 * Checks PexilContext from the outside, one aspect per test: default settings, the claim flag, the
 * gate for adding graphs, the version-driven setting, the stored collections and the load
 * switches. Tests build a fresh context of their own, so no context state passes between them.
 * Where log text matters, an OrmandLogCapture is created first and often cleared just before the
 * step under test, so that earlier lines do not count. The last test adds a PexilGraphRegistry,
 * because the load switches go from graph records through handles to live graphs.
 */
#include "backend/objects/pexil_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backend/objects/pexil_registries.h"
#include "tests/support/ormand_log_capture.h"

namespace pexil_context_test {
namespace {

using zelto::PexilDeviceKey;
using zelto::pexil::PexilGraphRegistry;
using zelto::pexil::object::ContextGraphRecord;
using zelto::pexil::object::KeyedListRecord;
using zelto::pexil::object::PexilContext;

TEST(PexilContext, FreshContextDefaults) {
  PexilContext c;
  EXPECT_FALSE(c.isInvalid());
  EXPECT_EQ(c.getNumGraphs(), 0u);
  EXPECT_EQ(c.getNumDeviceKeys(), 0u);
  EXPECT_EQ(c.getValue32A(), 0x7fffffffu);
  const auto& s = c.settings();
  struct Row { size_t entry; int type; long long value; };  // type: 0 bool, 1 long, 2 ul, 3 u64
  const Row defaults[] = {
      {0, 0, 0},  {1, 0, 0},  {2, 3, 0},  {3, 0, 0},  {4, 0, 0},  {5, 0, 0},  {6, 0, 0},   {8, 3, 0},
      {9, 0, 0},  {10, 0, 0}, {11, 1, -1}, {15, 2, 1}, {16, 0, 0}, {17, 2, 100}, {18, 0, 0}, {19, 3, 0},
      {20, 3, 0}, {21, 0, 0}, {22, 0, 0}, {23, 0, 0}, {24, 0, 0}, {25, 2, 0},  {26, 0, 0}, {27, 0, 0},
      {28, 0, 0}, {31, 0, 0}, {32, 0, 0}, {33, 0, 0}, {34, 2, 0}, {35, 0, 0}};
  // The table has 30 rows and the loop further down names the other six entries, so together they
  // cover entries 0 to 35. Adding a row breaks the build until this count is raised.
  static_assert(sizeof(defaults) / sizeof(defaults[0]) == 30);
  for (const Row& r : defaults) {
    SCOPED_TRACE(r.entry);
    EXPECT_EQ(s.getStatus(r.entry), uint32_t(DEFAULT));
    // Rows hold each value as long long and cast it to the type being read, so the -1 of entry 11
    // is compared as a long.
    switch (r.type) {
      case 0: EXPECT_EQ(s.get<bool>(r.entry), bool(r.value)); break;
      case 1: EXPECT_EQ(s.get<long>(r.entry), long(r.value)); break;
      case 2: EXPECT_EQ(s.get<unsigned long>(r.entry), (unsigned long)r.value); break;
      default: EXPECT_EQ(s.get<unsigned long long>(r.entry), (unsigned long long)r.value); break;
    }
  }
  for (size_t e : {7u, 12u, 13u, 14u, 29u, 30u}) {
    EXPECT_EQ(s.getStatus(e), 0u) << e;
    EXPECT_EQ(s.get<unsigned long long>(e), 0u) << e;
  }
  EXPECT_EQ(c.getPriority(), 100u);
}

TEST(PexilContext, ClaimAnswersTrueOnlyOnceDone) {
  PexilContext c;
  EXPECT_FALSE(c.tryClaim());
  // The first call took the claim even though it answered false. Later calls also get false until
  // finishClaim has run, so the return value means "the work is done" and not "you hold the
  // claim"; claimedHere answers the second question.
  EXPECT_TRUE(c.claimedHere());
  EXPECT_FALSE(c.tryClaim());
  c.finishClaim();
  EXPECT_TRUE(c.tryClaim());
}

TEST(PexilContext, ClaimThreadsAllFalseOneMarks) {
  for (int round = 0; round < 20; ++round) {
    PexilContext c;
    std::atomic<int> go{0}, trues{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 16; ++i)
      ts.emplace_back([&] {
        while (go.load() == 0) std::this_thread::yield();
        // Nobody calls finishClaim in this test, so all 16 answers have to be false, including the
        // one given to the thread that took the claim.
        if (c.tryClaim()) ++trues;
      });
    // The threads yield in a loop until this store, so their calls crowd together instead of being
    // spread out by thread start-up.
    go = 1;
    for (auto& t : ts) t.join();
    EXPECT_EQ(trues.load(), 0);
    EXPECT_TRUE(c.claimedHere());
    // State 1 is claimed but not yet finished.
    EXPECT_EQ(c.claimState(), 1u);
  }
}

TEST(PexilContext, AddGraphChecksInvalidBeforeBinary) {
  zp_test::OrmandLogCapture log(1);
  struct Case { bool invalid; bool fromBinary; uint64_t code; const char* line; };
  const Case cases[] = {
      {false, false, 0, nullptr},
      {false, true, 1100, " <E> Unable to add graph, a deserialized context cannot be modified\n"},
      {true, false, 1007, " <E> context 42 is invalid\n"},
      {true, true, 1007, " <E> context 42 is invalid\n"},
  };
  for (const Case& k : cases) {
    PexilContext c;
    if (k.invalid) c.markInvalid();
    // Setting entry 0 is what makes the context count as deserialized. When both conditions hold
    // the answer is 1007 and the 1100 line is missing, which pins the order of the two checks.
    if (k.fromBinary) c.setSetting<bool>(0, true);
    log.clear();
    EXPECT_EQ(c.checkCanAddGraph(42), k.code);
    EXPECT_EQ(log.texts(), k.line ? std::vector<std::string>{k.line} : std::vector<std::string>{});
  }
}

TEST(PexilContext, ApiVersionDrivesEntry33) {
  zp_test::OrmandLogCapture log(2);
  struct Case { uint32_t v[3]; bool flag; bool warns; };
  // 5.51.0 gives true while both 5.50.0 and 5.51.1 give false, so the rule is an exact match and
  // not a minimum version. 0.0.0 stands for "not set" and is the one case that warns.
  const Case cases[] = {{{5, 51, 0}, true, false}, {{5, 51, 1}, false, false},
                        {{5, 50, 0}, false, false}, {{0, 0, 0}, false, true}};
  for (const Case& k : cases) {
    PexilContext c;
    c.setApiVersion(k.v[0], k.v[1], k.v[2]);
    log.clear();
    c.updateApiVersionSetting();
    EXPECT_EQ(c.getSetting<bool>(33), k.flag);
    // The entry is written in every case, so even a false result has status OVERRIDE and can be
    // told from an untouched default.
    EXPECT_EQ(c.settings().getStatus(33), uint32_t(OVERRIDE));
    EXPECT_EQ(log.contains(" <W> API version is not set, found empty version info.\n"), k.warns);
  }
}

TEST(PexilContext, GraphSetDeviceKeysAndMemHandles) {
  zp_test::OrmandLogCapture log(4);
  PexilContext c;
  c.addGraph(3);
  c.addGraph(3);
  c.addGraph(1);
  // Handle 3 was added twice but is held once, so a single removeGraph is enough to drop it.
  // Removing the unknown handle 9 below changes nothing.
  EXPECT_EQ(c.snapshotGraphMap(), (std::set<uint32_t>{1, 3}));
  c.removeGraph(3);
  c.removeGraph(9);
  EXPECT_EQ(c.getNumGraphs(), 1u);

  EXPECT_FALSE(c.hasDeviceKey({0, 0, 0}));
  c.setDeviceKeys({{1, 2, 3}});
  EXPECT_TRUE(c.hasDeviceKey({1, 2, 3}));
  EXPECT_FALSE(c.hasDeviceKey({1, 2, 4})) << "the PD differs";

  log.clear();
  c.addMemHandles(0, nullptr);
  EXPECT_TRUE(log.texts().empty());
  // Unlike graph handles, memory handles keep duplicates and their order. Removing 7 from 7, 8, 7
  // takes out the first match and leaves 8, 7.
  const uint32_t hs[] = {7, 8, 7};
  c.addMemHandles(3, hs);
  EXPECT_FALSE(c.removeMemHandle(9));
  EXPECT_TRUE(c.removeMemHandle(7));
  EXPECT_EQ(c.getMemHandles(), (std::vector<uint32_t>{8, 7}));
}

TEST(PexilContext, GraphRecordsAreFoundByHandle) {
  zp_test::OrmandLogCapture log(1);
  PexilContext c;
  ContextGraphRecord r;
  r.graphHandle = 4;
  r.blobSize = 100;
  c.addGraphRecord(r);
  EXPECT_FALSE(c.findGraphRecord(5).has_value());
  EXPECT_EQ(c.setGraphRecordRange(1, 2, 4), 0u);
  uint8_t block[49] = {};
  // Marking the last of the 49 bytes shows that the block is copied to its full length.
  block[48] = 0xAB;
  EXPECT_EQ(c.setGraphRecordBlock(block, 4), 0u);
  auto found = c.findGraphRecord(4);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->rangeA, 1u);
  EXPECT_EQ(found->rangeB, 2u);
  EXPECT_EQ(found->block[48], 0xAB);
  log.clear();
  // For an unknown handle both setters return 0x7fffffff and log the same line, hence the count of
  // two below.
  EXPECT_EQ(c.setGraphRecordRange(1, 2, 5), 0x7fffffffu);
  EXPECT_EQ(c.setGraphRecordBlock(block, 5), 0x7fffffffu);
  EXPECT_EQ(log.count(" <E> unable to find graph 5\n"), 2u);
}

TEST(PexilContext, AccessorEdgeCases) {
  PexilContext c;
  c.setPriority(75);
  // The setter gives no sign that 75 is unacceptable; the caller finds out by reading back
  // 0x7fffffff.
  EXPECT_EQ(c.getPriority(), 0x7fffffffu);
  c.setPriority(300);
  EXPECT_EQ(c.getPriority(), 300u);

  // Missing keys read 0 and insert nothing; only getHandleResource inserts.
  EXPECT_EQ(c.getStateValue(1), 0u);
  EXPECT_EQ(c.getMaxStateValue(), 0u);
  for (uint32_t m = 1; m <= 5; ++m) EXPECT_EQ(c.getMapValue(m, 1), 0u);
  EXPECT_EQ(c.getPair(1), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(c.getKeyValue(1), 0u);
  EXPECT_EQ(c.getKeyedValue(1), 0u);
  EXPECT_FALSE(c.getFlag(1));
  EXPECT_FALSE(c.getKeyTriple(1).has_value());
  EXPECT_TRUE(c.getStateMap().empty());
  EXPECT_TRUE(c.getHandleResources().empty());
  c.getHandleResource(9);
  EXPECT_EQ(c.getHandleResources().size(), 1u);

  // The first argument picks one of five separate maps, so key 1 written in map 3 must stay absent
  // from map 2.
  c.setMapValue(3, 1, 5);
  EXPECT_EQ(c.getMapValue(3, 1), 5u);
  EXPECT_EQ(c.getMapValue(2, 1), 0u);

  EXPECT_EQ(c.setKeyedBuffer(5, 16), 1u);
  ASSERT_NE(c.getKeyedBuffer(5), nullptr);
  EXPECT_EQ(c.getKeyedBufferSize(5), 16u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(c.getKeyedBuffer(5)[i], 0);
  // Size 0 drops the buffer and still reports success with 1. Key 0 is different: it is refused
  // with 0 and stores nothing.
  EXPECT_EQ(c.setKeyedBuffer(5, 0), 1u);
  EXPECT_EQ(c.getKeyedBuffer(5), nullptr);
  EXPECT_EQ(c.setKeyedBuffer(0, 16), 0u);
  EXPECT_EQ(c.getKeyedBuffer(0), nullptr);

  // Option 0 counts as present but cannot be applied, so hasOption and isOptionApplied may
  // disagree.
  c.setOption(0);
  c.applyOption();
  EXPECT_TRUE(c.hasOption());
  EXPECT_FALSE(c.isOptionApplied());
  c.setOption(3);
  c.applyOption();
  EXPECT_TRUE(c.isOptionApplied());

  EXPECT_FALSE(c.testAndSetBusyA());
  EXPECT_TRUE(c.testAndSetBusyA());
  EXPECT_FALSE(c.isBusyB());

  // The list total is a 64-bit sum.
  for (int i = 0; i < 3; ++i) {
    KeyedListRecord r;
    // Three times 0x80000000 is 6442450944, which does not fit in 32 bits; a 32-bit sum would wrap
    // to 0x80000000.
    r.words[3] = 0x80000000u;
    r.listA = {1, 2};
    c.addListRecord(7, std::move(r));
  }
  EXPECT_EQ(c.getListRecordTotal(7), 3ull * 0x80000000ull);
  EXPECT_EQ(c.getListRecordTotal(8), 0u);
  EXPECT_EQ(c.getListRecords(7).at(2).listA, (std::vector<uint64_t>{1, 2}));

  c.appendKeyedValues(4, 10, 20);
  c.appendKeyedValues(4, 11, 21);
  EXPECT_EQ(c.keyedValuesA(4), (std::vector<uint64_t>{20, 21})) << "the second value goes to the first map";
  EXPECT_EQ(c.keyedValuesB(4), (std::vector<uint64_t>{10, 11}));
  c.setKeyTriple(2, 1, 2, 3);
  EXPECT_EQ(c.getKeyTriple(2), (std::array<uint32_t, 3>{1, 2, 3}));
  c.addNamedRecord("n", 1, 2, true, false, true);
  ASSERT_EQ(c.getNamedRecords().size(), 1u);
  EXPECT_EQ(c.getNamedRecords()[0].name, "n");
  EXPECT_TRUE(c.getNamedRecords()[0].flagC);
  c.setPairValue(3, 4);
  EXPECT_EQ(c.getPairValue(), (std::pair<uint32_t, uint32_t>{3, 4}));

  c.raiseMaxValue(5);
  c.raiseMaxValue(3);
  EXPECT_EQ(c.getMaxValue(), 5u);
  EXPECT_FALSE(c.exchangeSharedBuffersFlag(true));
  EXPECT_TRUE(c.exchangeSharedBuffersFlag(false));
}

TEST(PexilContext, SharedResourceWarnsOnAMemoryLimitHint) {
  zp_test::OrmandLogCapture log(2);
  PexilContext c;
  c.setSharedResourceEnabled(true);
  EXPECT_TRUE(log.texts().empty());
  // A nonzero entry 20 triggers the warning. The call after it passes false and still logs, so the
  // warning does not depend on the argument.
  c.setSetting<unsigned long long>(20, 4096);
  c.setSharedResourceEnabled(false);
  EXPECT_EQ(log.count(" <W> Memory limit hint is enabled while trying to enable sharedResource, may lead to failure\n"),
            1u);
  EXPECT_FALSE(c.isSharedResourceEnabled());
}

TEST(PexilContext, CfbInformationAbsentWarnsAndStaysEmpty) {
  zp_test::OrmandLogCapture log(2);
  PexilContext c;
  c.addExtSharedWeights(1);
  // Without callback info this element must not be kept. It is gone from the list read next, and
  // the final list holds just the 9 added later.
  c.getExtSharedWeights().emplace_back();
  EXPECT_TRUE(c.getExtSharedWeightsForUpdate().empty());
  c.setVaReservationForExtSharedWeights(true);
  EXPECT_FALSE(c.isVaReservationForExtSharedWeights());
  // Five accessor calls were made so far but four lines are expected.
  EXPECT_EQ(log.count("m_CFBCallbackInfoObj is not initialized"), 4u);
  c.setCFBCallbackInfo({});
  c.addExtSharedWeights(9);
  ASSERT_EQ(c.getExtSharedWeights().size(), 1u);
  EXPECT_EQ(c.getExtSharedWeights()[0].value, 9u);
  EXPECT_EQ(c.getExtSharedWeights()[0].word1, -1);
}

// The load switches resolve graphs through the registry: a graph deleted after
// its record was made is skipped, not read.
TEST(PexilContext, LoadSwitchesSkipDeletedGraphs) {
  zp_test::OrmandLogCapture log(2);
  PexilGraphRegistry graphs;
  PexilContext c;
  auto add = [&](const char* name, bool fromBinary, uint32_t size) {
    auto g = graphs.createGraph(name, 0, 0);
    g.object->setup(name, 1, 0, g.handle, 0, 0, 0, g.handle, 0);
    // Entry 5 is the flag that both load switches look at: true for a, b and d, false for u.
    g.object->settings().set(5, fromBinary, OVERRIDE, 2);
    g.object->setLoadedSize(size);
    ContextGraphRecord r;
    r.graph = g.object;
    r.graphHandle = g.handle;
    c.addGraphRecord(r);
    return g;
  };
  auto a = add("a", true, 10);
  auto b = add("b", true, 20);
  auto d = add("d", true, 40);
  auto u = add("u", false, 80);
  d.object->setEnabled(false);
  // Neither choice of name decides the load itself. u is named but unflagged and stays unloaded,
  // while d is flagged but unnamed and its load is still attempted, as the warning shows.
  c.addSelectedGraphName("a");
  c.addSelectedGraphName("u");
  c.setFixedPartA(1);
  c.setFixedPartB(2);
  ASSERT_EQ(graphs.deleteGraph(b.handle), 0u);

  c.setLoadForFlaggedGraphs(graphs);
  // The fixed parts give 1 + 2 = 3, then a adds 10 and d adds 40, making 53. d counts although its
  // load is refused for being disabled; the deleted b (20) and the unflagged u (80) do not.
  EXPECT_EQ(c.getLoadedTotal(), 3u + 10u + 40u);
  EXPECT_EQ(c.getFixedBase(), 3u);
  EXPECT_TRUE(a.object->isLoadSet());
  EXPECT_TRUE(a.object->getSetting20());
  EXPECT_FALSE(d.object->isLoadSet());
  EXPECT_FALSE(d.object->getSetting20());
  EXPECT_TRUE(log.contains(" <W> Graph is not enabled. Unable to set load to true, setting it to false\n"));
  EXPECT_FALSE(u.object->isLoadSet());

  // u is switched on by hand first, since otherwise the clearing step would have nothing to undo
  // and the checks would pass regardless.
  u.object->setLoad(true);
  u.object->setSetting20(true);
  c.clearLoadForUnflaggedGraphs(graphs);
  EXPECT_FALSE(u.object->isLoadSet());
  EXPECT_FALSE(u.object->getSetting20());
  EXPECT_TRUE(a.object->isLoadSet()) << "flagged graphs are left alone";
}

}  // namespace
}  // namespace pexil_context_test
