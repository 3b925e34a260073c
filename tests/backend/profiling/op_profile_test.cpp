/*
 * Follows profile data from fetched trace, run and yield records into the bytes of an execute
 * record. The early tests call single steps: yield values, detailed objects, the merge with the op
 * name map, and the events of one linting object. The image tests then run runExecuteProfileSteps
 * as a whole and compare the complete buffer, guard bytes included, with an expected copy built by
 * offset. An ExecuteRecord must be attached before a step is given its profile, and the results
 * are read from the same bytes.
 */
#include "backend/profiling/op_profile.h"

#include <gtest/gtest.h>

#include "backend/profiling/execute_profile_steps.h"
#include "tests/backend/profiling/profile_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace op_profile_test {
namespace {

using namespace zelto::pexil;
using zp_test::ExecuteRecord;
using zp_test::put32;
using zp_test::put64;
using zp_test::traceOf;
using zp_test::u32;
using zp_test::u64;

// The labels of the node events, in the order they were attempted.
std::vector<std::string> nodeEvents(const zp_test::OrmandLogCapture& log) {
  std::vector<std::string> out;
  // Matching on the raw format picks out the event lines, and the text then gives the label. The
  // prefix before the label is 23 characters long, so a line for mul:OpId_9 (cycles) yields
  // mul:OpId_9.
  for (const auto& m : log.messages())
    if (m.format == " <V> profile event for %s (%lu) as %lu\n" && m.text.find("(cycles)") != std::string::npos)
      out.push_back(m.text.substr(23, m.text.find(" (cycles)") - 23));
  return out;
}

// Builds objects in the order given, without sorting or merging, so a test controls exactly what
// the merge step sees.
OpProfileList detailed(std::initializer_list<std::pair<uint64_t, uint64_t>> ops) {
  OpProfileList list;
  for (auto [id, cycles] : ops) {
    auto o = std::make_unique<ZeltoPexilOpDetailedProfileObj>();
    o->opId = id;
    o->cycles = cycles;
    list.push_back(std::move(o));
  }
  return list;
}

TEST(OpProfile, YieldEvents) {
  struct Row {
    uint32_t level, count;
    size_t records;
    bool wants3009;
  };
  // The word at offset 80 may exceed the number of stored entries: with 40 records it reads 40,
  // while the timings stop at 32.
  const Row rows[] = {{1, 0, 0, false}, {2, 0, 0, true}, {7001, 0, 0, true}, {1, 40, 40, true}, {1, 3, 3, true}};
  for (const Row& r : rows) {
    ExecuteRecord rec(r.level, 0, 0);
    ASSERT_EQ(rec.attach(), 0u);
    // A non-zero pattern is planted first, so that an expected 0 proves the word was written.
    put64(rec.data(), 80, 0xDEAD);
    std::vector<RunEventRecord> events;
    for (size_t i = 0; i < r.records; ++i) events.push_back(zp_test::yieldOf(100 * i));
    const bool always = r.level == 2 || r.level == 7001;
    EXPECT_EQ(setYieldEventValues(&rec.profile, r.count, events, always), 0u);
    EXPECT_EQ(u64(rec.data(), 80), r.wants3009 ? r.count : std::min<size_t>(r.records, 32));
    // Entries are 32 bytes apart from offset 88 and hold differences of stamps 5, 7, 8 and 9. With
    // the stamps of yieldOf the base cancels out and the three values are 72, 45 and 51.
    for (size_t i = 0; i < std::min<size_t>(r.records, 32); ++i) {
      const uint64_t* s = events[i].stamps;
      EXPECT_EQ(u64(rec.data(), 88 + 32 * i), s[7] - s[5]);
      EXPECT_EQ(u64(rec.data(), 96 + 32 * i), s[8] - s[7]);
      EXPECT_EQ(u64(rec.data(), 104 + 32 * i), s[9] - s[8]);
    }
  }
}

TEST(OpProfile, DetailedObjectsFromTheTrace) {
  zp_test::OrmandLogCapture log(1);
  // Op 7 appears twice and its times add up, 100 + 50 = 150. Op 9 wraps the 32-bit counter, 0x10
  // before and 0x10 after, for 0x20. The id 0x100000000, whose low 32 bits are zero, gets no
  // object.
  std::vector<traceevent> trace = {traceOf(7, 0, 100), traceOf(7, 500, 550), traceOf(9, 0xFFFFFFF0u, 0x10),
                                   traceOf(1, 0, 1000), traceOf(0x100000000ull, 0, 5)};
  trace[3].exec_address = 0;  // op id 1 with no op: not an op event
  OpProfileList list;
  // The maximum of 2 is met exactly, which shows that the limit is inclusive and that skipped
  // events do not count towards it.
  ASSERT_EQ(processDetailedProfile(trace, list, 2), 0u);
  ASSERT_EQ(list.size(), 2u);
  auto& a = dynamic_cast<ZeltoPexilOpDetailedProfileObj&>(*list[0]);
  auto& b = dynamic_cast<ZeltoPexilOpDetailedProfileObj&>(*list[1]);
  EXPECT_EQ(a.opId, 7u);
  EXPECT_EQ(a.cycles, 150u);
  EXPECT_EQ(b.opId, 9u);
  EXPECT_EQ(b.cycles, 0x20u);

  OpProfileList full;
  std::vector<traceevent> four = {traceOf(2, 0, 1), traceOf(3, 0, 1), traceOf(4, 0, 1), traceOf(5, 0, 1)};
  // One op too many fails the whole call, and the three that would fit are not kept.
  EXPECT_EQ(processDetailedProfile(four, full, 3), 6006u);
  EXPECT_TRUE(full.empty());
  EXPECT_TRUE(log.contains(" <E> Incorrect number of op stats were found, more than allocated: 3\n"));
}

TEST(OpProfile, ExecuteDetailsMergeWithTheMap) {
  const OpNameMap map{{5, "conv"}, {9, "pool"}};
  struct Row {
    const OpNameMap* map;
    std::vector<std::pair<uint64_t, uint64_t>> objects;
    std::vector<std::string> order;
    uint32_t countAfter;
    uint64_t total;
    uint32_t result;
  };
  // With a map, its ops are reported even without an object (op 5 in the first row), and ops 2 and
  // 3 frame the list in the same way. The total adds up the objects that were written, so the
  // first row gives 10 + 30 + 90 = 130. Without a map only the objects are reported, and the
  // output op comes before the other ops. The count there is the number of other ops plus 2,
  // because records 0 and 1 stay reserved: ops 5, 6 and 7 give 5.
  const Row rows[] = {
      {&map, {{2, 10}, {3, 30}, {9, 90}}, {"Input OpId_2", "conv:OpId_5", "pool:OpId_9", "Output OpId_3"}, 4, 130, 0},
      {&map, {{3, 30}, {5, 50}}, {"Input OpId_2", "conv:OpId_5", "pool:OpId_9", "Output OpId_3"}, 4, 80, 0},
      // K = 5 holds op 2, op 3 and three others: op 9 is refused, op 12 no longer tried, op 3 still written.
      {&map,
       {{2, 10}, {3, 30}, {4, 40}, {7, 70}, {12, 1}},
       {"Input OpId_2", "OpId_4", "conv:OpId_5", "OpId_7", "pool:OpId_9", "Output OpId_3"},
       6, 150, 6006},
      {nullptr, {{2, 10}, {3, 30}, {5, 50}}, {"Input OpId_2", "Output OpId_3", "OpId_5"}, 3, 90, 0},
      {nullptr, {{3, 30}, {5, 50}}, {"Output OpId_3", "OpId_5"}, 3, 80, 0},
      // Without op 2 or 3 the count covers records 2 onwards: every op is kept.
      {nullptr, {{5, 50}, {6, 60}, {7, 70}}, {"OpId_5", "OpId_6", "OpId_7"}, 5, 180, 0},
      {nullptr, {{2, 10}, {5, 50}}, {"Input OpId_2", "OpId_5"}, 3, 60, 0},
  };
  for (const Row& r : rows) {
    // The order is read from verbose event lines, so the capture has to be opened at level 4.
    zp_test::OrmandLogCapture log(4);
    ExecuteRecord rec(2, 16, 0);
    ASSERT_EQ(rec.attach(), 0u);
    OpProfileList list;
    // The pairs are known only at run time and cannot form one initializer list, so a list of one
    // op is built for each and its object moved out.
    for (auto [id, c] : r.objects) list.push_back(std::move(detailed({{id, c}})[0]));
    EXPECT_EQ(setExecuteDetailEventValues(&rec.profile, r.map, list, 2, -1), r.result);
    EXPECT_EQ(nodeEvents(log), r.order);
    EXPECT_EQ(u32(rec.data(), 16), r.countAfter);
    EXPECT_EQ(u64(rec.data(), 48), r.total);
  }
}

TEST(OpProfile, AnEmptyListWritesNothing) {
  ExecuteRecord rec(2, 4, 9);
  ASSERT_EQ(rec.attach(), 0u);
  // Copied after attach, so the comparison covers the effect of the call alone.
  const auto before = rec.bytes;
  EXPECT_EQ(setExecuteDetailEventValues(&rec.profile, nullptr, {}, 2, -1), 0u);
  auto after = rec.bytes;
  EXPECT_EQ(u32(after.data(), 16), 0u);
  // The count word at 16 goes from 9 to 0 and is the one permitted change. Putting 9 back lets the
  // whole buffers be compared.
  put32(after.data(), 16, 9);
  EXPECT_EQ(after, before);
}

TEST(OpProfile, LintingObjectEventOrder) {
  zp_test::OrmandLogCapture log(4);
  ExecuteRecord rec(7001, 80, 8);
  ASSERT_EQ(rec.attach(), 0u);
  ZeltoPexilOpLintingProfileObj o;
  // Distinct values in the fields make a swapped pair visible in the log lines and in the record.
  o.opId = 9;
  o.cycles = 1;
  o.waitCycles = 2;
  o.overlapCycles = 3;
  o.overlapWaitCycles = 4;
  o.resources = 5;
  o.waitBackgroundOps = {20};
  o.execBackgroundOps = {21, 3};
  const OpNameMap map{{9, "mul"}, {21, "add"}};
  uint64_t total = 0;
  ASSERT_EQ(setOpProfileObjectEvents(&rec.profile, &map, &o, 7001, &total, nullptr, -1), 0u);
  // The total takes cycles and wait, 1 + 2, and leaves out the two overlap counters, which lie
  // inside them.
  EXPECT_EQ(total, 3u);
  std::vector<std::string> order;
  for (const auto& m : log.messages())
    if (m.format == " <V> profile event for %s (%lu) as %lu\n") order.push_back(m.text);
  // Five values of the op itself are followed by exec ops 21 and 3; op 3 is reported although the
  // map lacks it. The background ops come from an unordered set, so their relative order is not
  // checked.
  ASSERT_EQ(order.size(), 7u);  // 20 is not in the map: not reported
  EXPECT_EQ(order[0], " <V> profile event for mul:OpId_9 (cycles) (9) as 1\n");
  EXPECT_EQ(order[1], " <V> profile event for Wait (Scheduler) time (9) as 2\n");
  EXPECT_EQ(order[4], " <V> profile event for Resources (9) as 5\n");
  const uint64_t at = 1144 + 208 * 2;
  // Byte 201 counts the exec ops and byte 202 the wait ops, where op 20 was dropped.
  EXPECT_EQ(rec.data()[at + 201], 2);
  EXPECT_EQ(rec.data()[at + 202], 0);
  EXPECT_EQ(u64(rec.data(), at + 24), 4u);
}

// The image a level-2 collection must leave, built field by field.
TEST(OpProfile, DetailedRecordEqualsItsImage) {
  ExecuteRecord rec(2, 8, 8);
  // Copied before attach, so the image starts from the words the host laid down and gains only the
  // fields written below.
  std::vector<uint8_t> image = rec.bytes;
  ASSERT_EQ(rec.attach(), 0u);
  FetchedProfileData d;
  d.runs = {zp_test::runOf(1, 10), zp_test::runOf(2, 5000)};
  d.runEvents = {zp_test::yieldOf(100), zp_test::yieldOf(900)};
  // The ops come out of id order, op 5 comes twice and op 7 wraps. Op 1 loses its address below,
  // and the last id has zero low 32 bits, so neither may leave a record.
  d.trace = {traceOf(5, 10, 110),         traceOf(2, 0, 100),  traceOf(7, 0xFFFFFFF0u, 0x10), traceOf(5, 200, 250),
             traceOf(1, 0, 5),            traceOf(3, 300, 330), traceOf(0x500000000ull, 0, 9)};
  d.trace[4].exec_address = 0;
  ASSERT_EQ(runExecuteProfileSteps(&rec.profile, nullptr, d, u32(rec.data(), 12), -1), 0u);
  EXPECT_EQ(rec.set(3002, 111, ~0ull, 1), 0u);
  EXPECT_EQ(rec.set(3004, 222, ~0ull, 1), 0u);
  EXPECT_EQ(rec.set(3012, 200, ~0ull, 1), 0u);

  uint8_t* m = image.data();
  put64(m, 24, 111);
  put64(m, 32, 222);
  put64(m, 40, 200);
  // Ops 2, 3, 5 and 7 in turn: 100 + 30 + 150 + 32 = 312.
  put64(m, 48, 100 + 30 + 150 + 0x20);
  const auto& run = d.runs.back();
  put64(m, 64, run.u64(24) - run.u64(16));
  put64(m, 72, run.u64(40) - run.u64(32));
  put64(m, 80, 2);
  for (int i = 0; i < 2; ++i) {
    const uint64_t* s = d.runEvents[i].stamps;
    put64(m, 88 + 32 * i, s[7] - s[5]);
    put64(m, 96 + 32 * i, s[8] - s[7]);
    put64(m, 104 + 32 * i, s[9] - s[8]);
  }
  // Ops 2 and 3 hold the first two records and the others follow. A record is 16 bytes, the op id
  // and then its cycles.
  const uint64_t records[][2] = {{2, 100}, {3, 30}, {5, 150}, {7, 0x20}};
  for (int i = 0; i < 4; ++i) {
    put64(m, 1144 + 16 * i, records[i][0]);
    put64(m, 1152 + 16 * i, records[i][1]);
  }
  // The host's count of 8 is replaced by the number of records used.
  put32(m, 16, 4);
  EXPECT_EQ(rec.bytes, image);
}

// As above at the linting level: the A/B/V timeline with input and output ops around it.
TEST(OpProfile, LintingRecordEqualsItsImage) {
  // A linting record takes 208 bytes, or 13 slots of 16, so 65 slots hold exactly five and the
  // last one ends where the guard bytes begin.
  ExecuteRecord rec(7001, 65, 0);
  std::vector<uint8_t> image = rec.bytes;
  ASSERT_EQ(rec.attach(), 0u);
  FetchedProfileData d;
  d.runs = {zp_test::runOf(0, 77)};
  d.trace = {traceOf(2, 0, 50),    traceOf(10, 100, 200), traceOf(20, 220, 300, 1),
             traceOf(11, 250, 400), traceOf(3, 420, 450)};
  d.opInfos = {zp_test::infoOf(2, 0x20), zp_test::infoOf(3, 0x20), zp_test::infoOf(10, 0x8),
               zp_test::infoOf(11, 0x8), zp_test::infoOf(20, 0x4)};
  ASSERT_EQ(runExecuteProfileSteps(&rec.profile, nullptr, d, 65, -1), 0u);

  uint8_t* m = image.data();
  // Cycles of 50 + 30 + 100 + 150 and waits of 20 + 50 + 50 add up to 450, the end of the last op,
  // as the main thread starts at 0.
  put64(m, 48, 450);
  const auto& run = d.runs.back();
  put64(m, 64, run.u64(24) - run.u64(16));
  put64(m, 72, run.u64(40) - run.u64(32));
  // List a holds the exec background ops and list b the wait ones. They start at 40 and 120 in the
  // record, which leaves ten ids of 8 bytes for each.
  struct Lint {
    uint64_t id, node, wait, overlap, overlapWait;
    uint8_t res;
    std::vector<uint64_t> a, b;
  };
  const Lint lints[] = {{2, 50, 0, 0, 0, 4, {}, {}},
                        {3, 30, 20, 0, 0, 4, {}, {}},
                        {10, 100, 50, 0, 0, 2, {}, {}},
                        {11, 150, 50, 50, 30, 2, {20}, {20}},
                        {20, 0, 0, 0, 0, 1, {}, {}}};
  for (int i = 0; i < 5; ++i) {
    uint8_t* r = m + 1144 + 208 * i;
    const Lint& l = lints[i];
    put64(r, 0, l.node);
    put64(r, 8, l.wait);
    put64(r, 16, l.overlap);
    put64(r, 24, l.overlapWait);
    put64(r, 32, l.id);
    for (size_t j = 0; j < l.a.size(); ++j) put64(r, 40 + 8 * j, l.a[j]);
    for (size_t j = 0; j < l.b.size(); ++j) put64(r, 120 + 8 * j, l.b[j]);
    r[200] = l.res;
    r[201] = static_cast<uint8_t>(l.a.size());
    r[202] = static_cast<uint8_t>(l.b.size());
  }
  put32(m, 16, 5);
  EXPECT_EQ(rec.bytes, image);
  EXPECT_TRUE(rec.guardsIntact());
}

// However many ops the trace holds, a record of N slots keeps its guard bytes.
TEST(OpProfile, GuardBytesSurviveAnyTraceLength) {
  for (uint32_t level : {2u, 7001u}) {
    // Six slots are 96 bytes: room for six detailed records but not for one linting record of 208
    // bytes. The counts go from below that limit to far above it.
    for (uint32_t ops : {1u, 5u, 6u, 40u, 300u}) {
      zp_test::OrmandLogCapture log(1);
      ExecuteRecord rec(level, 6, 6);
      ASSERT_EQ(rec.attach(), 0u);
      FetchedProfileData d;
      d.runs = {zp_test::runOf(0)};
      for (uint32_t i = 0; i < ops; ++i) {
        d.trace.push_back(traceOf(2 + i, 10 * i, 10 * i + 5));
        d.opInfos.push_back(zp_test::infoOf(2 + i, 0x8));
      }
      // The handler's maximum is huge here, so that only the writer bounds the records.
      runExecuteProfileSteps(&rec.profile, nullptr, d, 0xFFFFFFFF, 1);
      EXPECT_TRUE(rec.guardsIntact()) << level << " " << ops;
    }
  }
}

}  // namespace
}  // namespace op_profile_test
