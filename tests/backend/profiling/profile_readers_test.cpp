#include "backend/profiling/profile_readers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "backend/profiling/execute_profile_steps.h"
#include "tests/backend/profiling/profile_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace profile_readers_test {
namespace {

using namespace zelto::pexil;
using zp_test::ExecuteRecord;
using zp_test::put32;
using zp_test::put64;
using zp_test::traceOf;

struct Event {
  uint32_t kind, code;
  uint64_t value;
  uint32_t unit;
  std::string name;
  bool operator==(const Event&) const = default;
  bool operator<(const Event& o) const {
    return std::tie(code, name, value) < std::tie(o.code, o.name, o.value);
  }
};

class Capture : public ReceivingProfile {
 public:
  explicit Capture(uint32_t level) : level_(level) {}
  uint32_t setEventValue(uint32_t kind, uint32_t event, uint64_t value, uint32_t unit, const char* name, uint64_t,
                         int32_t, int32_t) override {
    if (failAt_ && events.size() + 1 == failAt_) return 1;
    events.push_back({kind, event, value, unit, name ? name : ""});
    return 0;
  }
  uint32_t setEventBuffer(uint32_t, uint32_t event, const void*, uint64_t length) override {
    buffers.emplace_back(event, length);
    return 0;
  }
  uint32_t getProfilingLevel() override { return level_; }
  void failAt(size_t n) { failAt_ = n; }
  std::vector<Event> events;
  std::vector<std::pair<uint32_t, uint64_t>> buffers;
  std::vector<uint32_t> codes() const {
    std::vector<uint32_t> c;
    for (const auto& e : events) c.push_back(e.code);
    return c;
  }

 private:
  uint32_t level_;
  size_t failAt_ = 0;
};

// The per-op events the writers were given, as their " <V> profile event" lines name them.
std::vector<Event> writtenOpEvents(const zp_test::OrmandLogCapture& log) {
  std::vector<Event> out;
  for (const auto& m : log.messages()) {
    if (m.format != " <V> profile event for %s (%lu) as %lu\n") continue;
    const std::string t = m.text.substr(23);
    const size_t as = t.rfind(" as ");
    const std::string head = t.substr(0, t.rfind(" (", as));
    out.push_back({1, 0, std::stoull(t.substr(as + 4)), 3, head});
  }
  return out;
}

TEST(ProfileReaders, WriterRecordReaderRoundTrip) {
  for (uint32_t level : {2u, 7001u}) {
    ExecuteRecord rec(level, 80, 0);
    ASSERT_EQ(rec.attach(), 0u);
    FetchedProfileData d;
    d.runs = {zp_test::runOf(2)};
    d.runEvents = {zp_test::yieldOf(10), zp_test::yieldOf(20)};
    d.trace = {traceOf(2, 0, 50), traceOf(10, 100, 200), traceOf(20, 220, 300, 1), traceOf(11, 250, 400),
               traceOf(3, 420, 450)};
    d.opInfos = {zp_test::infoOf(2, 0x20), zp_test::infoOf(3, 0x20), zp_test::infoOf(10, 0x8),
                 zp_test::infoOf(11, 0x8), zp_test::infoOf(20, 0x4)};
    const OpNameMap map{{10, "conv"}, {11, "pool"}, {20, "add"}};
    std::vector<Event> written;
    {
      zp_test::OrmandLogCapture log(4);
      ASSERT_EQ(runExecuteProfileSteps(&rec.profile, &map, d, 80, -1), 0u);
      written = writtenOpEvents(log);
    }
    Capture reader(level);
    ASSERT_EQ(emitExecuteProfileEvents(rec.data(), rec.size, &reader, &map, -1), 0u);
    std::vector<Event> read;
    for (const auto& e : reader.events) {
      if (e.code == 404 || (e.code >= 5001 && e.code <= 5006)) {
        read.push_back({1, 0, e.value, 3, e.name});
      }
    }
    std::sort(written.begin(), written.end());
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, written) << level;
    const uint32_t total = level == 2 ? 3003 : 6001;
    const auto codes = reader.codes();
    auto has = [&](uint32_t code) { return std::count(codes.begin(), codes.end(), code); };
    EXPECT_EQ(has(total), 1);
    EXPECT_EQ(has(3006), 2);
    EXPECT_EQ(has(3009), 1);
  }
}

TEST(ProfileReaders, CyclesMergeWithTheMap) {
  ExecuteRecord rec(2, 10, 4);
  put64(rec.data(), 1144 + 32, 5);
  put64(rec.data(), 1144 + 40, 55);
  put64(rec.data(), 1144 + 48, 7);
  put64(rec.data(), 1144 + 56, 77);
  const OpNameMap map{{5, "conv"}, {9, "pool"}};
  Capture reader(2);
  ASSERT_EQ(emitExecuteProfileEvents(rec.data(), rec.size, &reader, &map, -1), 0u);
  std::vector<std::string> nodes;
  for (const auto& e : reader.events)
    if (e.code == 404) nodes.push_back(e.name + "=" + std::to_string(e.value));
  EXPECT_EQ(nodes, (std::vector<std::string>{"Input OpId_2 (cycles)=0", "conv:OpId_5 (cycles)=55",
                                             "OpId_7 (cycles)=77", "pool:OpId_9 (cycles)=0",
                                             "Output OpId_3 (cycles)=0"}));
}

TEST(ProfileReaders, BasicLevelYieldsAndBackends) {
  struct Row {
    uint32_t level, backend;
    uint64_t yields;
    uint32_t result;
    size_t events;
  };
  const Row rows[] = {
      {1, 1, 0, 0, 3},          // 3002, 3004, 3012
      {1, 1, 40, 0, 3 + 96 + 1},
      {2, 2, 0, 1004, 4},       // 3002, 3009, 3010, 3011, then the unknown backend
      {2, 0, 0, 0, 4 + 2 + 1 + 2},
  };
  for (const Row& r : rows) {
    zp_test::OrmandLogCapture log(1);
    ExecuteRecord rec(r.level, 4, 2, r.backend);
    put64(rec.data(), 80, r.yields);
    Capture reader(r.level);
    EXPECT_EQ(emitExecuteProfileEvents(rec.data(), rec.size, &reader, nullptr, -1), r.result);
    EXPECT_EQ(reader.events.size(), r.events) << r.level << " " << r.backend << " " << r.yields;
    if (r.yields) {
      EXPECT_EQ(reader.events[1].name, "Yield 0 release time(cycles)");
      EXPECT_EQ(reader.events[96].name, "Yield 31 restore time(cycles)");
      EXPECT_EQ(reader.events[97].value, 40u);
    }
    if (r.result) {
      EXPECT_TRUE(log.contains(" <E> unknown accelerator backend\n"));
    }
  }
}

// The record's counts are the host's: K, the per-graph count and the list counts are bounded by the record.
TEST(ProfileReaders, CountsBoundedByTheRecord) {
  ExecuteRecord rec(7001, 39, 255);  // 39 slots hold three linting records
  uint8_t* op9 = rec.data() + 1144 + 2 * 208;
  put64(op9, 32, 9);
  op9[201] = 255;
  op9[202] = 255;
  for (int i = 0; i < 10; ++i) put64(op9, 40 + 8 * i, 3);
  const OpNameMap map{{9, "x"}};
  Capture reader(7001);
  ASSERT_EQ(emitExecuteProfileEvents(rec.data(), rec.size, &reader, &map, -1), 0u);
  const auto codes = reader.codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 5005), 10);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 404), 3);  // 2, 9 (missing), 3

  std::vector<uint8_t> load(48, 0);
  initLoadProfileFlatData(load.data(), 2, 255);
  put32(load.data(), 28, 255);
  Capture l(2);
  ASSERT_EQ(emitLoadProfileEvents(load.data(), 48, &l, -1), 0u);
  EXPECT_EQ(l.codes(), (std::vector<uint32_t>{1003, 1004, 1004}));
  Capture f(2);
  std::vector<uint8_t> freeRec(40, 0);
  initFreeProfileFlatData(freeRec.data(), 2, 40, 0);
  put32(freeRec.data(), 20, 255);
  ASSERT_EQ(emitFreeProfileEvents(freeRec.data(), 40, &f, -1), 0u);
  EXPECT_EQ(f.codes(), (std::vector<uint32_t>{4002}));
  Capture fin(2);
  put32(load.data(), 28, 0);
  ASSERT_EQ(emitFinalizeProfileEvents(load.data(), 48, &fin, -1), 0u);
  EXPECT_EQ(fin.codes(), (std::vector<uint32_t>{2002}));

  zp_test::OrmandLogCapture log(1);
  EXPECT_EQ(emitExecuteProfileEvents(rec.data(), 1143, &reader, nullptr, -1), 12000u);
  EXPECT_EQ(emitLoadProfileEvents(nullptr, 48, &l, -1), 12000u);
  EXPECT_TRUE(log.contains(" <E> Invalid profile flat data or profile pointer\n"));
  Capture failing(2);
  put32(load.data(), 28, 2);
  failing.failAt(2);
  EXPECT_EQ(emitLoadProfileEvents(load.data(), 48, &failing, -1), 1004u);
  EXPECT_TRUE(log.contains(" <E> fail to set event value for event type 1004 of 0th graph\n"));
}

TEST(ProfileReaders, OptraceBufferIsOffered) {
  ExecuteRecord rec(1, 2, 0, 1, 400);
  put32(rec.data() + 1144 + 32, 16, 304);
  Capture reader(1);
  ASSERT_EQ(emitExecuteProfileEvents(rec.data(), rec.size, &reader, nullptr, -1), 0u);
  ASSERT_EQ(reader.buffers.size(), 1u);
  EXPECT_EQ(reader.buffers[0], (std::pair<uint32_t, uint64_t>{600, 304}));
  put32(rec.data() + 1144 + 32, 16, 401);
  Capture beyond(1);
  ASSERT_EQ(emitExecuteProfileEvents(rec.data(), rec.size, &beyond, nullptr, -1), 0u);
  EXPECT_TRUE(beyond.buffers.empty());
}

TEST(ProfileReaders, LabelsOfBackgroundOps) {
  std::string label;
  makeOpEventLabel(label, nullptr, 7, nullptr);
  EXPECT_EQ(label, "OpId_7 ");
  uint8_t record[208] = {};
  put64(record, 32, 9);
  record[201] = 1;
  put64(record, 40, 3);
  const OpNameMap empty;
  Capture reader(7001);
  ASSERT_EQ(emitBackgroundOpEvents(&reader, &empty, record, 3, BackgroundRecordList::kA, -1), 0u);
  ASSERT_EQ(reader.events.size(), 1u);
  EXPECT_EQ(reader.events[0].name, "Output OpId_3 ");
  EXPECT_EQ(emitBackgroundOpEvents(&reader, nullptr, record, 3, BackgroundRecordList::kA, -1), 0u);
  EXPECT_EQ(reader.events.size(), 1u);
}


// One linting op record: node value under the op's label, the four details under their display names, then
// list B before list A; background ids outside the map (other than 2 and 3) are passed over.
TEST(ProfileReaders, LintingRecordEventsInTheirOrder) {
  ExecuteRecord rec(7001, 39, 3);  // records 0 (op 2), 1 (op 3) and 2 (op 9)
  uint8_t* in = rec.data() + 1144;
  put64(in, 32, 2);
  put64(in + 208, 32, 3);
  uint8_t* op9 = in + 2 * 208;
  put64(op9, 0, 111);
  put64(op9, 8, 222);
  put64(op9, 16, 333);
  put64(op9, 24, 444);
  put64(op9, 32, 9);
  op9[200] = 77;
  op9[201] = 2;
  put64(op9, 40, 3);
  put64(op9, 48, 12);
  op9[202] = 1;
  put64(op9, 120, 9);
  put64(rec.data(), 48, 4242);
  const OpNameMap map{{9, "x"}};
  Capture reader(7001);
  ASSERT_EQ(emitExecuteProfileEvents(rec.data(), rec.size, &reader, &map, -1), 0u);
  const std::vector<Event> want9 = {
      {1, 404, 111, 3, "x:OpId_9 (cycles)"},  {1, 5001, 222, 3, "Wait (Scheduler) time"},
      {1, 5002, 333, 3, "Overlap time"},      {1, 5003, 444, 3, "Overlap (wait) time"},
      {1, 5004, 77, 3, "Resources"},          {1, 5006, 9, 3, "x:OpId_9 "},
      {1, 5005, 3, 3, "Output OpId_3 "},
  };
  auto at = std::find_if(reader.events.begin(), reader.events.end(),
                         [](const Event& e) { return e.name == "x:OpId_9 (cycles)"; });
  ASSERT_NE(at, reader.events.end());
  ASSERT_GE(reader.events.end() - at, static_cast<long>(want9.size()));
  EXPECT_EQ(std::vector<Event>(at, at + want9.size()), want9);
  // 3002, 3009 (no yields, but linting), 3010, 3011, input (5 events), op 9 (7), output (5), 6001, 3004, 3012.
  EXPECT_EQ(reader.events.size(), 4u + 5 + 7 + 5 + 3);
  EXPECT_EQ(reader.events[4], (Event{1, 404, 0, 3, "Input OpId_2 (cycles)"}));
  EXPECT_EQ(reader.events[16], (Event{1, 404, 0, 3, "Output OpId_3 (cycles)"}));
  EXPECT_EQ(reader.events[21], (Event{1, 6001, 4242, 3, ""}));

  // The first failing event ends the reader; the events before it stay.
  zp_test::OrmandLogCapture log(1);
  Capture failing(7001);
  failing.failAt(4 + 5 + 2);  // op 9's 5001
  EXPECT_EQ(emitExecuteProfileEvents(rec.data(), rec.size, &failing, &map, -1), 1004u);
  EXPECT_EQ(failing.events.size(), 4u + 5 + 1);
  EXPECT_TRUE(log.contains(" <E> fail to set event value for event type 5001 of op OpId_9\n\n"));
}

// Microseconds: the i-th map entry goes with record i whatever the record's own op id, and only while both
// last; without a map every record 0 .. K-1 is read. Yield values come in release, wait, restore order.
TEST(ProfileReaders, MicrosecondsPairMapEntriesWithRecordsByPosition) {
  ExecuteRecord rec(2, 4, 3, 0);
  uint8_t* ops = rec.data() + 1144;
  const uint64_t ids[] = {7, 5, 11}, values[] = {70, 50, 110};
  for (int i = 0; i < 3; ++i) {
    put64(ops, 16 * i, ids[i]);
    put64(ops, 16 * i + 8, values[i]);
  }
  put64(rec.data(), 80, 2);
  for (uint64_t y = 0; y < 2; ++y)
    for (uint64_t f = 0; f < 4; ++f) put64(rec.data(), 88 + 32 * y + 8 * f, 1000 * (y + 1) + f);
  put64(rec.data(), 24, 1);
  put64(rec.data(), 32, 2);
  put64(rec.data(), 40, 3);
  put64(rec.data(), 56, 5);
  put64(rec.data(), 64, 6);
  put64(rec.data(), 72, 7);
  const OpNameMap map{{5, "conv"}, {9, "pool"}};
  Capture reader(2);
  ASSERT_EQ(emitExecuteProfileEvents(rec.data(), rec.size, &reader, &map, -1), 0u);
  const std::vector<Event> want = {
      {1, 3002, 1, 1, ""},
      {1, 3006, 1000, 3, "Yield 0 release time(cycles)"},
      {1, 3007, 1001, 3, "Yield 0 wait time(cycles)"},
      {1, 3008, 1002, 3, "Yield 0 restore time(cycles)"},
      {1, 3006, 2000, 3, "Yield 1 release time(cycles)"},
      {1, 3007, 2001, 3, "Yield 1 wait time(cycles)"},
      {1, 3008, 2002, 3, "Yield 1 restore time(cycles)"},
      {1, 3009, 2, 4, ""},
      {1, 3010, 6, 1, ""},
      {1, 3011, 7, 1, ""},
      {1, 404, 70, 1, "OpId_7 (us)"},
      {1, 404, 50, 1, "conv:OpId_5 (us)"},
      {1, 3005, 5, 1, ""},
      {1, 3004, 2, 1, ""},
      {1, 3012, 3, 1, ""},
  };
  EXPECT_EQ(reader.events, want);

  Capture plain(2);
  ASSERT_EQ(emitExecuteProfileEvents(rec.data(), rec.size, &plain, nullptr, -1), 0u);
  std::vector<std::string> nodes;
  for (const auto& e : plain.events)
    if (e.code == 404) nodes.push_back(e.name + "=" + std::to_string(e.value) + "/" + std::to_string(e.unit));
  EXPECT_EQ(nodes, (std::vector<std::string>{"OpId_7 (us)=70/1", "OpId_5 (us)=50/1", "OpId_11 (us)=110/1"}));
}

// Load and finalize events carry profile type 0, free events type 2; values in arrival order, unit 1.
TEST(ProfileReaders, PerGraphReadersCarryTheirProfileType) {
  std::vector<uint8_t> load(48, 0);
  initLoadProfileFlatData(load.data(), 2, 2);
  put64(load.data(), 16, 9);
  put32(load.data(), 28, 2);
  put64(load.data(), 32, 10);
  put64(load.data(), 40, 11);
  Capture l(2);
  ASSERT_EQ(emitFinalizeProfileEvents(load.data(), 48, &l, -1), 0u);
  EXPECT_EQ(l.events, (std::vector<Event>{{0, 2002, 9, 1, ""}, {0, 2003, 10, 1, ""}, {0, 2003, 11, 1, ""}}));
  std::vector<uint8_t> freeRec(40, 0);
  initFreeProfileFlatData(freeRec.data(), 2, 40, 1);
  put32(freeRec.data(), 20, 1);
  put64(freeRec.data(), 24, 4);
  put64(freeRec.data(), 32, 5);
  Capture f(2);
  ASSERT_EQ(emitFreeProfileEvents(freeRec.data(), 40, &f, -1), 0u);
  EXPECT_EQ(f.events, (std::vector<Event>{{2, 4002, 4, 1, ""}, {2, 4003, 5, 1, ""}}));
}

}  // namespace
}  // namespace profile_readers_test
