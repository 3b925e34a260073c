/*
 * Feeds hand-made trace events and op infos to processLintingProfile and reads back the per-op
 * objects it puts in a list. Other tests call buildLintingTimeline directly for its time values
 * and check lintingTimelineBefore on its own, so a wrong cycle count can be told apart from a
 * wrong timeline. One test goes a step further and hands a finished object to
 * setOpProfileObjectEvents, to see what reaches the execute record.
 */
#include "backend/profiling/linting_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/backend/profiling/profile_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace linting_profile_test {
namespace {

using namespace zelto::pexil;
using zp_test::infoOf;
using zp_test::traceOf;

// Searches the list in order and throws when the id is absent, which gtest reports as a failure of
// the running test. The cast to a reference throws as well if the object is of another kind. The
// result refers into the list, so the list must outlive it.
const ZeltoPexilOpLintingProfileObj& objectOf(const OpProfileList& list, uint64_t id) {
  for (const auto& o : list)
    if (opProfileId(*o) == id) return dynamic_cast<const ZeltoPexilOpLintingProfileObj&>(*o);
  throw std::runtime_error("no object");
}

using Set = std::unordered_set<uint32_t>;

TEST(LintingProfile, TwoMatrixOps) {
  const std::vector<traceevent> trace = {traceOf(10, 100, 200), traceOf(11, 250, 400)};
  const std::vector<opinfo> infos = {infoOf(10, 0x8), infoOf(11, 0x8)};
  OpProfileList list;
  ASSERT_EQ(processLintingProfile(trace, infos, list, 2, 0), 0u);
  ASSERT_EQ(list.size(), 2u);
  const auto& a = objectOf(list, 10);
  const auto& b = objectOf(list, 11);
  EXPECT_EQ(a.cycles, 100u);
  EXPECT_EQ(a.waitCycles, 0u);
  EXPECT_EQ(b.cycles, 150u);
  // Op 10 ends at 200 and op 11 starts at 250, which leaves a wait of 50.
  EXPECT_EQ(b.waitCycles, 50u);
  // Cycles and waits together cover the span from the first start to the last end: 400 - 100 =
  // 300.
  EXPECT_EQ(a.cycles + a.waitCycles + b.cycles + b.waitCycles, 300u);
}

TEST(LintingProfile, BackgroundVectorOpAndPartner) {
  struct Row {
    int32_t bGate, vDone;  // checkpoints: equal and non-negative makes V B's partner
    uint64_t bWait, bOverlapWait, bCycles, bOverlap;
    Set waitOps, execOps;
  };
  // V runs from 220 to 300. Without a partner, B waits from 200 to 250, with 30 of that (220 to
  // 250) under V, and executes 150, with 50 of that (250 to 300) under V. As V's partner, B takes
  // the gap into its own cycles, 50 + 150 = 200, and reports no wait, overlap or background ops.
  const Row rows[] = {{-1, -1, 50, 30, 150, 50, {20}, {20}}, {4, 4, 0, 0, 200, 0, {}, {}}};
  for (const Row& r : rows) {
    const std::vector<traceevent> trace = {traceOf(10, 100, 200), traceOf(20, 220, 300, 7), traceOf(11, 250, 400)};
    const std::vector<opinfo> infos = {infoOf(10, 0x8), infoOf(11, 0x8, r.bGate), infoOf(20, 0x4, -1, r.vDone)};
    OpProfileList list;
    ASSERT_EQ(processLintingProfile(trace, infos, list, 3, 0), 0u);
    const auto& b = objectOf(list, 11);
    EXPECT_EQ(b.waitCycles, r.bWait);
    EXPECT_EQ(b.overlapWaitCycles, r.bOverlapWait);
    EXPECT_EQ(b.cycles, r.bCycles);
    EXPECT_EQ(b.overlapCycles, r.bOverlap);
    EXPECT_EQ(b.waitBackgroundOps, r.waitOps);
    EXPECT_EQ(b.execBackgroundOps, r.execOps);
    const auto& v = objectOf(list, 20);
    // The background op's time shows up as overlap on the main op, so its own four counters stay
    // zero.
    EXPECT_EQ(v.cycles + v.waitCycles + v.overlapCycles + v.overlapWaitCycles, 0u);
    EXPECT_EQ(v.resources, 1u);
    EXPECT_EQ(objectOf(list, 10).resources, 2u);
  }
}

TEST(LintingProfile, WrapMovesTheThreadToTheNextEpoch) {
  std::vector<LintingTimelineEntry> timeline;
  // The 32-bit end lies below the start, so the counter has wrapped: 0x100 cycles up to the wrap
  // and 0x100 after it make 0x200.
  const std::vector<traceevent> trace = {traceOf(10, 0xFFFFFF00u, 0x100)};
  const opinfo info = infoOf(10, 0x8);
  LintingInfoMap infos{{10, &info}};
  LintingResourceMap resources;
  buildLintingTimeline(timeline, trace, infos, resources, {});
  ASSERT_EQ(timeline.size(), 2u);
  EXPECT_EQ(timeline[1].time, (1ull << 32) + 0x100);
  EXPECT_EQ(timeline[1].time - timeline[0].time, 0x200u);
  OpProfileList list;
  ASSERT_EQ(processLintingProfile(trace, {info}, list, 1, 0), 0u);
  EXPECT_EQ(objectOf(list, 10).cycles, 0x200u);
}

TEST(LintingProfile, MissingInfosAndLimits) {
  struct Row {
    std::vector<traceevent> trace;
    std::vector<opinfo> infos;
    uint32_t max;
    uint32_t result;
    const char* line;
  };
  // The third row has all its infos and fails on the count alone, two ops against a maximum of 1.
  const Row rows[] = {
      {{traceOf(10, 0, 5), traceOf(11, 5, 9)}, {infoOf(11, 8)}, 9, 2147483647u,
       " <E> Checkpoint info not found for main thread op with op id: 10\n"},
      {{traceOf(10, 0, 5), traceOf(21, 1, 2, 3)}, {infoOf(10, 8)}, 9, 2147483647u,
       " <E> Checkpoint info not found for SARN thread op with op id: 21\n"},
      {{traceOf(10, 0, 5), traceOf(11, 5, 9)}, {infoOf(10, 8), infoOf(11, 8)}, 1, 6006u,
       " <E> Incorrect number of op stats were found, more than allocated: 1\n"},
  };
  for (const Row& r : rows) {
    zp_test::OrmandLogCapture log(1);
    OpProfileList list;
    // One object of another kind is put in first, so the size check can tell an untouched list
    // from one that was cleared or extended.
    list.push_back(std::make_unique<ZeltoPexilOpDetailedProfileObj>());
    EXPECT_EQ(processLintingProfile(r.trace, r.infos, list, r.max, 0), r.result);
    EXPECT_EQ(list.size(), 1u) << "a failed analysis leaves the list as it was";
    EXPECT_TRUE(log.contains(r.line)) << r.line;
  }
}

TEST(LintingProfile, TwelveBackgroundOpsAndTheRecordKeepsTen) {
  std::vector<traceevent> trace = {traceOf(10, 0, 100), traceOf(11, 100, 1000)};
  std::vector<opinfo> infos = {infoOf(10, 8), infoOf(11, 8)};
  // The starts 200 to 211 and ends 300 to 311 all fall inside op 11, which runs from 100 to 1000.
  for (uint32_t i = 0; i < 12; ++i) {
    trace.push_back(traceOf(30 + i, 200 + i, 300 + i, 1 + i));  // one thread each: a thread runs one op at a time
    infos.push_back(infoOf(30 + i, 4));
  }
  OpProfileList list;
  ASSERT_EQ(processLintingProfile(trace, infos, list, 20, 0), 0u);
  EXPECT_EQ(objectOf(list, 11).execBackgroundOps.size(), 12u);
  zp_test::ExecuteRecord rec(7001, 300, 20);
  ASSERT_EQ(rec.attach(), 0u);
  zp_test::OrmandLogCapture log(2);
  ASSERT_EQ(setOpProfileObjectEvents(&rec.profile, nullptr, &objectOf(list, 11), 7001, nullptr, nullptr, -1), 0u);
  // Byte 201 of a 208-byte linting record counts the exec background ops. The offset uses index 2
  // because records 0 and 1 belong to ops 2 and 3. Twelve ops against room for ten leave two
  // warnings.
  EXPECT_EQ(rec.data()[1144 + 2 * 208 + 201], 10);
  EXPECT_EQ(log.count(" <W> ignoring as maximum number of background ops have been recorded\n"), 2u);
}

// The comparison must be a strict weak ordering: ties by time go vector end,
// non-vector end, non-vector start, vector start, then op id.
TEST(LintingProfile, TimelineOrderIsAStrictWeakOrdering) {
  std::vector<LintingTimelineEntry> e;
  // Two values for each of four fields give 16 distinct entries, and the loops below try all 4096
  // triples. std::sort has undefined behaviour with a comparison that breaks these rules.
  for (uint64_t t : {5ull, 6ull})
    for (bool nv : {false, true})
      for (bool start : {false, true})
        for (uint64_t id : {1ull, 2ull}) {
          LintingTimelineEntry x;
          x.time = t;
          x.nonVector = nv;
          x.isStart = start;
          x.opId = id;
          e.push_back(x);
        }
  for (const auto& a : e) {
    EXPECT_FALSE(lintingTimelineBefore(a, a));
    for (const auto& b : e) {
      if (lintingTimelineBefore(a, b)) {
        EXPECT_FALSE(lintingTimelineBefore(b, a));
      }
      for (const auto& c : e)
        if (lintingTimelineBefore(a, b) && lintingTimelineBefore(b, c)) {
          EXPECT_TRUE(lintingTimelineBefore(a, c));
        }
    }
  }
  // The fixed seed gives the sort the same shuffled input on repeated runs.
  std::mt19937 rng(7);
  std::shuffle(e.begin(), e.end(), rng);
  std::sort(e.begin(), e.end(), lintingTimelineBefore);
  // Restates the tie order without using the comparison under test, from 0 for a vector end to 3
  // for a vector start.
  auto rank = [](const LintingTimelineEntry& x) { return !x.nonVector ? (x.isStart ? 3 : 0) : (x.isStart ? 2 : 1); };
  for (size_t i = 0; i + 1 < e.size(); ++i) {
    const auto& a = e[i];
    const auto& b = e[i + 1];
    if (a.time == b.time) {
      EXPECT_LE(rank(a), rank(b));
      // No two entries agree in all fields, so within one rank the op ids must strictly rise.
      if (rank(a) == rank(b)) {
        EXPECT_LT(a.opId, b.opId);
      }
    }
  }
}

}  // namespace
}  // namespace linting_profile_test
