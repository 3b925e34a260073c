// The execute request: a graph loaded by message 14 runs through the remote
// call's execute method on host-written input, in-out and output buffers;
// outputs against a reference computed here, the basic profile's events, both
// tensor record forms, inline data for several sequences, and the refusals of
// cut or corrupted requests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/loading/execute_request.h"
#include "backend/loading/graph_creation.h"
#include "backend/profiling/execute_profile_data.h"
#include "backend/transport/execute_request.h"
#include "backend/objects/state_tables.h"
#include "engine/graph/exec/graph_exec.h"
#include "engine/graph/graph.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace execute_request_test {
namespace {

using namespace load_test;
using zelto::pexil::ExecuteRecord;

constexpr uint64_t kContext = 31, kGraph = 9;
constexpr uint32_t kElems = 1 * 2 * 3 * 4;

struct Aligned {
  explicit Aligned(size_t n) : bytes(n + 256, 0) {}
  uint8_t* data() { return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(bytes.data()) + 127) & ~uintptr_t{127}); }
  std::vector<uint8_t> bytes;
};

template <class T>
void put(std::vector<uint8_t>& v, size_t at, T x) {
  if (v.size() < at + sizeof x) v.resize(at + sizeof x);
  std::memcpy(v.data() + at, &x, sizeof x);
}

// One tensor record of either form naming `address` (the mapped address of
// its data); 0 for inline data.
// Answers where the record starts.
size_t record(std::vector<uint8_t>& v, bool form88, uint32_t address, uint32_t length) {
  const size_t at = v.size();
  v.resize(at + (form88 ? 88 : 80), 0);
  put<uint32_t>(v, at, 1);  // kind 1
  put<uint32_t>(v, at + 4, address ? 1 : 0);
  const uint32_t shape[8] = {1, 2, 3, 4, 0, 0, 0, 0};
  std::memcpy(v.data() + at + 24, shape, 32);
  put<uint32_t>(v, at + 56, 4);  // rank
  put<uint32_t>(v, at + (form88 ? 64 : 60), address);
  put<uint32_t>(v, at + (form88 ? 72 : 64), length);
  return at;
}

struct Request {
  std::vector<uint8_t> input, output, inout;
  // The tensors' data lies in one buffer mapped for the library, as the host
  // runner maps it: a, b, y, z are its host view, the records name its mapped
  // address.
  std::unique_ptr<exec_test::Mapped> shared;
  exec_test::Floats a, b, y, z;
  std::vector<size_t> inRecords, outRecords;  // where the external records start
  uint64_t words[9] = {};
  Aligned inBuf{0}, outBuf{0};

  Request(bool form88, uint64_t sequences = 1, bool inlineInputs = false) {
    // Room for one sequence even when none runs, so the records name host data.
    const size_t held = sequences ? size_t(sequences) : 1;
    shared = std::make_unique<exec_test::Mapped>(uint32_t(4 * kElems * held * 4));
    auto* f = reinterpret_cast<float*>(shared->host);
    a = {f, kElems * held};
    b = {f + kElems * held, kElems * held};
    y = {f + 2 * kElems * held, kElems * held};
    z = {f + 3 * kElems * held, kElems * held};
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = 0.5f * float(i) - 3.0f;
      b[i] = 1.25f * float(i % 7) + 0.75f;
      y[i] = z[i] = -1.0f;
    }
    put<uint64_t>(input, 0, 1);  // one core
    put<uint32_t>(input, 8, 0);  // no I/O descriptors
    put<uint32_t>(input, 12, 0);
    ExecuteRecord rec{};
    rec.contextId = kContext;
    rec.graphId = kGraph;
    rec.recordForm = form88 ? 1 : 0;
    rec.sequences = sequences;
    put(input, 16, rec);
    put<uint64_t>(input, input.size(), 2);
    const uint32_t len = kElems * 4;
    for (auto* src : {&a, &b}) {
      if (!inlineInputs) {
        inRecords.push_back(record(input, form88, shared->at(src->data()), len));
        continue;
      }
      record(input, form88, 0, len);
      const size_t start = (input.size() + 127) / 128 * 128;
      input.resize(start + len * sequences, 0);
      std::memcpy(input.data() + start, src->data(), len * sequences);
      input.resize((input.size() + 7) / 8 * 8, 0);
    }
    put<uint64_t>(output, 0, 1);
    put<uint64_t>(output, 8, 2);
    outRecords.push_back(record(output, form88, shared->at(y.data()), len));
    outRecords.push_back(record(output, form88, shared->at(z.data()), len));
    // A profile record asking for none.
    inout.assign(2048, 0);
    zelto::pexil::initExecuteProfileFlatData(inout.data(), 1144 + 16 * 4, 4, 0, 0);
    zelto::pexil::setProfileFlatDataLevel(inout.data(), 0);
  }
  int32_t run(uint32_t count = 9) {
    // Inline data counts from the buffer's start: keep it 128-byte aligned.
    inBuf = Aligned(input.size());
    std::memcpy(inBuf.data(), input.data(), input.size());
    outBuf = Aligned(output.size());
    std::memcpy(outBuf.data(), output.data(), output.size());
    words[1] = reinterpret_cast<uintptr_t>(inBuf.data());
    words[2] = input.size();
    words[3] = reinterpret_cast<uintptr_t>(inout.data());
    words[4] = inout.size();
    words[5] = reinterpret_cast<uintptr_t>(outBuf.data());
    words[6] = output.size();
    words[8] = 100;
    int32_t status = -7;
    const int32_t r = transportExecuteDmaHandleCallback(words, count, &status);
    EXPECT_EQ(r, status);
    return status;
  }
  bool outputsMatch() const {
    for (size_t i = 0; i < y.size(); ++i)
      if (y[i] != a[i] + b[i] || z[i] != a[i] * b[i]) return false;
    return true;
  }
};

class Execute : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(load_test::send(load_test::executeGraphMessage(kContext, kGraph, "exec")), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
    bundle()->contextRegistry->remove(kContext);
  }
};

TEST_F(Execute, BothRecordFormsRunTheGraphOnTheHostsBuffers) {
  for (bool form88 : {true, false}) {
    Request r(form88);
    ASSERT_EQ(r.run(), 0) << form88;
    EXPECT_TRUE(r.outputsMatch()) << form88;
  }
}

TEST_F(Execute, SequencesAdvanceTheDataAndInlineDataIsAligned) {
  for (bool inlineInputs : {false, true}) {
    Request r(true, 3, inlineInputs);
    ASSERT_EQ(r.run(), 0) << inlineInputs;
    EXPECT_TRUE(r.outputsMatch()) << inlineInputs;
  }
  Request none(true, 0);
  ASSERT_EQ(none.run(), 0);
  EXPECT_EQ(none.y[0], -1.0f);  // nothing ran
}

TEST_F(Execute, CutAndCorruptedRequestsAnswerTheirCodes) {
  zp_test::OrmandLogCapture log(5);
  {
    Request r(true);
    EXPECT_EQ(r.run(8), 1004);  // fewer than nine words
  }
  {
    Request r(true);
    r.input.resize(40);  // the execute record cut
    EXPECT_EQ(r.run(), 1004);
  }
  {
    Request r(true);
    put<uint32_t>(r.input, 8, 0x7FFFFFFF);  // descriptors beyond the buffer
    EXPECT_EQ(r.run(), 1004);
  }
  {
    Request r(true);
    put<uint64_t>(r.output, 8, 5);  // more output records than the graph has
    EXPECT_EQ(r.run(), 1002);
    EXPECT_EQ(r.y[0], -1.0f);
  }
  {
    Request r(true);
    r.output.resize(r.output.size() - 4);  // the last record cut
    EXPECT_EQ(r.run(), 1002);
  }
  {
    Request r(true, 1, true);
    r.input.resize(r.input.size() - 16);  // inline data cut
    EXPECT_EQ(r.run(), 1002);
  }
  {
    Request r(true);
    ExecuteRecord rec{};
    rec.contextId = kContext;
    rec.graphId = kGraph + 1;
    rec.recordForm = 1;
    rec.sequences = 1;
    put(r.input, 16, rec);
    EXPECT_EQ(r.run(), 6002);
    EXPECT_TRUE(log.contains("Unable to find graph 10 (contextId=31, mcContextId=0) for execution"));
  }
  {
    Request r(true);
    r.words[1] = 0;
    int32_t status = 0;
    r.run();
    r.words[3] = 0;
    EXPECT_EQ(transportExecuteDmaHandleCallback(r.words, 9, &status), -1);
  }
}

// A record whose data lies in no buffer mapped for this side (process
// memory, an address the host made up, a range running out of its mapping's
// end) is refused with 1004 before any tensor byte is read or written: the
// outputs and the process memory keep what they held, and the next good
// request runs.
TEST_F(Execute, ARecordAddressInNoMappingAnswers1004) {
  std::vector<float> plain(kElems, 7.0f);
  const char* places[3] = {"process memory", "0xDEAD0000", "across its mapping's end"};
  for (bool output : {false, true}) {
    for (int where = 0; where < 3; ++where) {
      for (bool form88 : {true, false}) {
        const std::string what = std::string(output ? "output " : "input ") + places[where] + (form88 ? ", 88" : ", 80");
        Request r(form88);
        const uint32_t mappedEnd = static_cast<uint32_t>(r.shared->dsp + r.shared->size);
        const uint32_t address = where == 0   ? exec_test::addr(plain.data())
                                 : where == 1 ? 0xDEAD0000u
                                              : mappedEnd - 8;  // 8 of its 96 bytes mapped
        std::vector<uint8_t>& v = output ? r.output : r.input;
        put<uint32_t>(v, (output ? r.outRecords : r.inRecords)[1] + (form88 ? 64 : 60), address);
        zp_test::OrmandLogCapture log(1);
        EXPECT_EQ(r.run(), 1004) << what;
        char line[200];
        std::snprintf(line, sizeof line,
                      " <E> graphExecuteCall: %s tensor 1 at 0x%x of %u bytes lies in no buffer mapped here\n",
                      output ? "output" : "input", address, kElems * 4);
        EXPECT_TRUE(log.contains(line)) << what << testing::PrintToString(log.texts());
        for (size_t i = 0; i < kElems; ++i) {
          EXPECT_EQ(r.y[i], -1.0f) << what;
          EXPECT_EQ(r.z[i], -1.0f) << what;
          EXPECT_EQ(plain[i], 7.0f) << what;
        }
        Request good(form88);
        ASSERT_EQ(good.run(), 0) << what;
        EXPECT_TRUE(good.outputsMatch()) << what;
      }
    }
  }
}

// A request buffer that lies in a buffer mapped here may claim no more bytes
// than its mapping holds: each of the three, copied to the start of a mapping
// of exactly its size, answers 1004 with its line when it claims one byte
// more (and no output is written), and runs with its true length.
TEST_F(Execute, ARequestBufferLongerThanItsMappingAnswers1004) {
  const char* names[3] = {"input", "inout", "output"};
  for (int which = 0; which < 3; ++which) {
    for (bool tooLong : {true, false}) {
      const std::string what = std::string(names[which]) + (tooLong ? ", one byte too many" : ", its length");
      Request r(true);
      ASSERT_EQ(r.run(), 0) << what;  // sets the words and the buffers
      for (size_t i = 0; i < kElems; ++i) r.y[i] = r.z[i] = -1.0f;
      const std::vector<uint8_t>& bytes = which == 0 ? r.input : which == 1 ? r.inout : r.output;
      const auto n = static_cast<uint32_t>(bytes.size());
      exec_test::Mapped m(n);
      ASSERT_NE(m.dsp, 0u) << what;
      std::memcpy(m.host, bytes.data(), n);
      r.words[1 + 2 * which] = m.dsp;
      r.words[2 + 2 * which] = uint64_t{n} + (tooLong ? 1 : 0);
      zp_test::OrmandLogCapture log(1);
      int32_t status = -7;
      EXPECT_EQ(transportExecuteDmaHandleCallback(r.words, 9, &status), status) << what;
      char line[200];
      std::snprintf(line, sizeof line,
                    " <E> graphExecuteCall: %s buffer 0x%x of %u bytes runs past its mapping of %u bytes\n",
                    names[which], static_cast<uint32_t>(m.dsp), n + 1, n);
      if (tooLong) {
        EXPECT_EQ(status, 1004) << what;
        EXPECT_TRUE(log.contains(line)) << what << testing::PrintToString(log.texts());
        for (size_t i = 0; i < kElems; ++i) {
          EXPECT_EQ(r.y[i], -1.0f) << what;
          EXPECT_EQ(r.z[i], -1.0f) << what;
        }
      } else {
        EXPECT_EQ(status, 0) << what;
        EXPECT_TRUE(r.outputsMatch()) << what;
      }
    }
  }
}

uint64_t u64At(const uint8_t* p, size_t at) {
  uint64_t v;
  std::memcpy(&v, p + at, 8);
  return v;
}

TEST_F(Execute, TheBasicProfileRecordsItsThreeEvents) {
  Request r(true);
  zelto::pexil::setProfileFlatDataLevel(r.inout.data(), 1);
  // Events 3002, 3004 and 3012 have their words at 24, 32 and 40.
  constexpr uint64_t kUnwritten = 0xA5A5A5A5A5A5A5A5ull;
  for (size_t at : {24u, 32u, 40u}) std::memcpy(r.inout.data() + at, &kUnwritten, 8);
  ASSERT_EQ(r.run(), 0);
  EXPECT_TRUE(r.outputsMatch());
  for (size_t at : {24u, 32u, 40u}) {
    const uint64_t us = u64At(r.inout.data(), at);
    EXPECT_NE(us, kUnwritten) << at;
    EXPECT_LT(us, 60'000'000u) << at << ": microseconds of one small execution";
  }
  // The accelerator time excluding waits is part of the road's whole time.
  EXPECT_LE(u64At(r.inout.data(), 40), u64At(r.inout.data(), 24));
}

// The op-trace blob of the detailed profile: the graph's name, and the yields
// of the last run while the graph's yield list still holds earlier runs'.
TEST_F(Execute, TheOpTraceBlobCarriesTheGraphsNameAndTheLastRunsYields) {
  using trisk::RunRecord;
  using trisk::YieldRecord;
  {
    // An earlier run, whose records the collection below finds gone.
    Request r(true);
    ASSERT_EQ(r.run(), 0);
  }
  auto loaded = zelto::pexil::getLoadedGraphTable().findFirst(kContext, kGraph);
  ASSERT_TRUE(loaded);
  auto* core = reinterpret_cast<OrmandNNGraph*>(uintptr_t{loaded->coreGraphHandle});
  auto* g = static_cast<Graph*>(core);
  // Ticks of the 19.2 MHz timer: 192 ticks are 10 us.
  auto run = [&](uint64_t ticks, uint32_t yields) {
    RunRecord rec{};
    rec.usecs[RunRecord::kListStart] = 1000;
    rec.usecs[RunRecord::kListEnd] = 1000 + ticks;
    rec.yields = yields;
    std::memcpy(g->run_trace.advance()->data(), &rec, sizeof rec);
  };
  std::vector<YieldRecord> yields;
  auto yield = [&](uint64_t start, uint64_t ticks) {
    YieldRecord y{};
    y.usecs[YieldRecord::kStart] = start;
    y.usecs[YieldRecord::kRestored] = start + ticks;
    y.cycles[YieldRecord::kEnd] = 0x5000 + yields.size();  // tells the records apart
    std::memcpy(g->yield_stats.advance()->data(), &y, sizeof y);
    yields.push_back(y);
  };
  // An earlier run with three yields of 1000 us, the last with two of 100 us.
  run(192'000, 3);
  for (int i = 0; i < 3; ++i) yield(100 + i * 20000, 19'200);
  run(192'000, 2);  // 10,000 us
  for (int i = 0; i < 2; ++i) yield(200000 + i * 2000, 1'920);

  constexpr uint32_t kSlots = 64, kCapacity = 8192;
  const uint32_t size = static_cast<uint32_t>(zelto::pexil::executeRecordBytes(kSlots)) + 24 + kCapacity;
  std::vector<uint8_t> rec(size, 0);
  ASSERT_EQ(zelto::pexil::initExecuteProfileFlatData(rec.data(), size, kSlots, 1, kCapacity), 0u);
  ASSERT_EQ(zelto::pexil::setProfileFlatDataLevel(rec.data(), 2), 0u);
  zelto::pexil::ExecuteProfileData holder;
  zelto::pexil::ExecuteTimes times;
  zp_test::OrmandLogCapture log(1);
  ASSERT_EQ(zelto::pexil::collectExecuteProfile(loaded->envHandle, rec.data(), size, &holder, core, times, 777,
                                                kContext, kGraph, 0, 0),
            0u)
      << testing::PrintToString(log.texts());
  EXPECT_EQ(times.yield, 200u);
  EXPECT_EQ(times.excludingWait, 9800u);
  EXPECT_EQ(u64At(rec.data(), 32), 777u) << "event 3004: the execution time given";
  EXPECT_EQ(u64At(rec.data(), 40), 9800u) << "event 3012: the last run less its yields";

  // The blob: fixed part, trace entries, the name, then the run section with
  // the last run's yields.
  const uint8_t* blob = rec.data() + zelto::pexil::executeRecordBytes(kSlots) + 24;
  const uint64_t entries = u64At(blob, 88), length = u64At(blob, 96);
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob + 104 + 32 * entries), length), "exec");
  const uint8_t* section = blob + 104 + 32 * entries + ((length & ~uint64_t{7}) + 8);
  ASSERT_EQ(u64At(section, 0), 56u + 136 + 80 * 2) << "two yield records";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(std::memcmp(section + 192 + 80 * i, reinterpret_cast<const uint8_t*>(&yields[3 + i]) + 24, 80), 0)
        << "yield " << i << " of the last run";
  }
}

// The graph traces its ops only for a request whose profile reads the trace
// (detailed); without a profile, or at the basic level, a run pays nothing for it.
TEST_F(Execute, OpTracingFollowsTheRequestsProfileLevel) {
  auto loaded = zelto::pexil::getLoadedGraphTable().findFirst(kContext, kGraph);
  ASSERT_TRUE(loaded);
  auto* g = static_cast<Graph*>(reinterpret_cast<OrmandNNGraph*>(uintptr_t{loaded->coreGraphHandle}));
  ASSERT_TRUE(g->op_tracing());  // the engine's own default
  constexpr uint32_t kSlots = 64, kCapacity = 8192;
  const uint32_t size = static_cast<uint32_t>(zelto::pexil::executeRecordBytes(kSlots)) + 24 + kCapacity;
  // Level 0 (none), 1 (basic), 2 (detailed), then none again: traced only at 2.
  for (auto [level, traced] : {std::pair{0u, false}, {1u, false}, {2u, true}, {0u, false}}) {
    Request r(true);
    r.inout.assign(size, 0);
    ASSERT_EQ(zelto::pexil::initExecuteProfileFlatData(r.inout.data(), size, kSlots, 1, kCapacity), 0u);
    ASSERT_EQ(zelto::pexil::setProfileFlatDataLevel(r.inout.data(), level), 0u);
    ASSERT_EQ(r.run(), 0) << level;
    EXPECT_TRUE(r.outputsMatch()) << level;
    EXPECT_EQ(g->op_tracing(), traced) << "profile level " << level;
  }
}

}  // namespace
}  // namespace execute_request_test
