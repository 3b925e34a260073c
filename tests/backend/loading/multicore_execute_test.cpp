// Multi-core execute packets through a real DSP queue: this core's buffers
// picked out of the packet, the per-core tables of core 1, the refusals of bad
// packets, and the abort and finish tables of a tracked inference.
#include "backend/loading/multicore_execute.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "backend/loading/graph_creation.h"
#include "backend/transport/dispatch_tables.h"
#include "backend/transport/multicore_context.h"
#include "platform/dspqueue_host.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/ormand_log_capture.h"

namespace multicore_execute_test {
namespace {

using namespace exec_test;
using zelto::pexil::MulticoreContextRecord;
using zelto::pexil::MulticoreReply;

constexpr uint64_t kContext = 41, kGraph = 5;

// A multi-core context's queue imported with the library's callback.
struct McQueue {
  explicit McQueue(uint32_t coreId) {
    record.coreId = coreId;
    record.profilingWord = 0;
    EXPECT_EQ(zp_dspq_host_create(0, &id, &host), 0);
    EXPECT_EQ(dspqueue_import(id, &onMulticorePacket, nullptr, &record, &record.queue), 0);
  }
  ~McQueue() {
    dspqueue_close(record.queue);
    zp_dspq_host_destroy(host);
  }
  bool send(const std::vector<uint8_t>& packet, MulticoreReply& reply) {
    if (zp_dspq_host_write(host, 0, 0, nullptr, uint32_t(packet.size()), packet.data(), DSPQUEUE_TIMEOUT_NONE) != 0)
      return false;
    uint32_t flags = 0, n = 0, len = 0;
    if (zp_dspq_host_read(host, &flags, 0, &n, nullptr, sizeof reply, &len, &reply, 10'000'000) != 0) return false;
    return len == sizeof reply;
  }
  MulticoreContextRecord record;
  uint64_t id = 0;
  zp_dspq_host* host = nullptr;
};

// A packet for n cores: core c's slots name `self`'s buffers, the others
// names that must not be read.
std::vector<uint8_t> packet(uint64_t n, uint32_t c, const ExecBuffers& self, uint64_t jobId, uint8_t execute = 1) {
  std::vector<uint8_t> p;
  put<uint64_t>(p, 0, n);
  put<uint64_t>(p, 8, jobId);
  const uint32_t addrs[3] = {self.inAddr(), self.inoutAddr(), self.outAddr()};
  const uint64_t lens[3] = {self.in.size, self.inout.size(), self.out.size};
  for (int b = 0; b < 3; ++b) {
    for (uint64_t k = 0; k < n; ++k) put<uint64_t>(p, p.size(), k == c ? addrs[b] : 0xDEAD0000u + k * 64);
    put<uint64_t>(p, p.size(), lens[b]);
  }
  put<uint64_t>(p, p.size(), execute);
  return p;
}

class Multicore : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(load_test::send(load_test::executeGraphMessage(kContext, kGraph, "mc")), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
    load_test::bundle()->contextRegistry->remove(kContext);
  }
  static std::shared_ptr<zelto::pexil::AsyncInferenceState> asyncState() {
    auto* p = zelto::pexil::PexilSingletonProviderInternal::getInstance();
    uint32_t handle = 0;
    {
      zelto::DspLock lock(p->graphIdTables.graphRegistryIdsMutex);
      const uint32_t* h =
          zelto::pexil::findRegisteredGraph(*load_test::bundle()->graphRegistryIds, kContext, kGraph, 0);
      if (!h) return nullptr;
      handle = *h;
    }
    return zelto::pexil::getAsyncGraphTimeoutMap().find(handle);
  }
};

TEST_F(Multicore, EachCoreRunsItsOwnBuffersAndRepliesWithItsId) {
  // Core 0 takes the records' addresses, core 1 its per-core tables.
  for (uint32_t core : {0u, 1u}) {
    McQueue q(core);
    ExecBuffers b(kContext, kGraph, 2);
    b.build();
    MulticoreReply reply{};
    ASSERT_TRUE(q.send(packet(2, core, b, 0x100000000ull + 77 + core), reply));
    EXPECT_EQ(reply.jobId, 77u + core);
    EXPECT_EQ(reply.coreId, core);
    EXPECT_EQ(reply.status, 0u);
    EXPECT_EQ(reply.executed, 1);
    EXPECT_TRUE(b.cores[core]->ran()) << core;
    EXPECT_TRUE(b.cores[1 - core]->untouched()) << core;
  }
}

TEST_F(Multicore, BadPacketsAreAnsweredWithoutExecuting) {
  zp_test::OrmandLogCapture log(5);
  struct Case {
    const char* what;
    uint64_t n;
    uint32_t core;
    int extraBytes;
    uint8_t execute;
    uint32_t status;
    uint8_t lastByte;
    const char* text;
  };
  const Case cases[] = {
      {"nine cores", 9, 0, 0, 1, 1004, 0, "Invalid numCores 9 received"},
      {"one word too many", 2, 0, 8, 1, 1004, 0, "Calculated size: 12, Passed-in size: 13"},
      {"half a word too many", 2, 0, 4, 1, 1004, 0, "Calculated size: 12, Passed-in size: 12"},
      {"one word too few", 2, 0, -8, 1, 1004, 0, "Calculated size: 12, Passed-in size: 11"},
      {"core id of n", 2, 2, 0, 1, 1004, 0, "Logical core id 2 is not below the packet's core count 2"},
      {"not an execute packet", 2, 1, 0, 7, 0, 7, "Skipping execute as it is not execute packet"},
  };
  for (const Case& c : cases) {
    McQueue q(c.core);
    ExecBuffers b(kContext, kGraph, 2);
    b.build();
    std::vector<uint8_t> p = packet(c.n, c.core < c.n ? c.core : 0, b, 5);
    if (c.n <= 8) p[p.size() - 8] = c.execute;
    p.resize(p.size() + c.extraBytes, 0);
    MulticoreReply reply{};
    ASSERT_TRUE(q.send(p, reply)) << c.what;
    EXPECT_EQ(reply.jobId, 5u) << c.what;
    EXPECT_EQ(reply.coreId, c.core) << c.what;
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.executed, c.lastByte) << c.what;
    EXPECT_TRUE(log.contains(c.text)) << c.what;
    for (auto& core : b.cores) EXPECT_TRUE(core->untouched()) << c.what;
  }
}

// A core's buffer address that lies in no buffer mapped here (the boundary
// values 1, 2^31 and 2^32 - 1, an address nothing maps, plain process
// memory), tracked or not, is refused with 1004 before any of the buffers is
// read; nothing runs and the next good packet does.
TEST_F(Multicore, BufferAddressesInNoMappingAreRefusedAndTheNextPacketRuns) {
  McQueue q(0);
  uint64_t job = 0x300;
  for (bool tracked : {false, true}) {
    SCOPED_TRACE(tracked ? "tracked" : "untracked");
    auto setup = [&](ExecBuffers& bad, ExecBuffers& good) {
      bad.rec.flags = good.rec.flags = tracked ? 1 : 0;
      bad.rec.inferenceId = job;
      good.rec.inferenceId = job + 1;
    };
    forEachUnmappedBuffer(kContext, kGraph, 1, setup, [&](ExecBuffers& bad, ExecBuffers& good, int which, uint32_t address) {
      std::vector<uint8_t> p = packet(1, 0, bad, ++job);
      // One core: buffer b's address is word 2 + 2b.
      put<uint64_t>(p, 8 * (2 + 2 * which), address);
      MulticoreReply reply{};
      ASSERT_TRUE(q.send(p, reply));
      EXPECT_EQ(reply.jobId, uint32_t(job));
      EXPECT_EQ(reply.status, 1004u);
      EXPECT_TRUE(bad.cores[0]->untouched());
      ASSERT_TRUE(q.send(packet(1, 0, good, ++job), reply));
      EXPECT_EQ(reply.status, 0u);
      EXPECT_TRUE(good.cores[0]->ran());
    });
  }
}

TEST_F(Multicore, OnePacketCallServesEveryQueuedPacketInOrder) {
  McQueue q(0);
  ExecBuffers b(kContext, kGraph, 1);
  b.build();
  // Both packets queued before the callback reads either.
  for (uint64_t job : {1, 2}) {
    std::vector<uint8_t> p = packet(1, 0, b, job);
    ASSERT_EQ(zp_dspq_host_write(q.host, 0, 0, nullptr, uint32_t(p.size()), p.data(), DSPQUEUE_TIMEOUT_NONE), 0);
  }
  for (uint32_t job : {1u, 2u}) {
    MulticoreReply reply{};
    uint32_t flags = 0, n = 0, len = 0;
    ASSERT_EQ(zp_dspq_host_read(q.host, &flags, 0, &n, nullptr, sizeof reply, &len, &reply, 10'000'000), 0);
    EXPECT_EQ(reply.jobId, job);
    EXPECT_EQ(reply.status, 0u);
  }
  EXPECT_TRUE(b.cores[0]->ran());
}

TEST_F(Multicore, ATrackedInferenceAbortedBeforeItStartsAnswers6033AndTheRecordGoes) {
  auto state = asyncState();
  ASSERT_TRUE(state);
  constexpr uint64_t kInference = 0x1234;
  {
    zelto::DspLock lock(state->mutex);
    state->abortRequests[kInference] = {true, true};
    state->finished[kInference] = {true, true};  // an earlier run of the same id
  }
  McQueue q(0);
  ExecBuffers b(kContext, kGraph, 1);
  b.rec.inferenceId = kInference;
  b.rec.uidSuffix = 1;
  b.rec.flags = 1;
  b.build();
  MulticoreReply reply{};
  ASSERT_TRUE(q.send(packet(1, 0, b, 9), reply));
  EXPECT_EQ(reply.status, 6033u);
  EXPECT_EQ(reply.executed, 1);
  EXPECT_TRUE(b.cores[0]->untouched());
  {
    zelto::DspLock lock(state->mutex);
    EXPECT_EQ(state->abortRequests.count(kInference), 0u);
    EXPECT_EQ(state->finished.count(kInference), 0u);
    EXPECT_EQ(state->currentInferenceId, 0u);
  }
  // The same inference sent again runs and is filed as finished.
  ASSERT_TRUE(q.send(packet(1, 0, b, 10), reply));
  EXPECT_EQ(reply.status, 0u);
  EXPECT_TRUE(b.cores[0]->ran());
  {
    zelto::DspLock lock(state->mutex);
    ASSERT_EQ(state->finished.count(kInference), 1u);
    EXPECT_TRUE(state->finished[kInference].uidSuffix);
    EXPECT_EQ(state->currentInferenceId, 0u);
  }
  // An abort record of the other suffix does not stop it.
  {
    zelto::DspLock lock(state->mutex);
    state->abortRequests[kInference] = {false, true};
  }
  ExecBuffers again(kContext, kGraph, 1);
  again.rec = b.rec;
  again.build();
  ASSERT_TRUE(q.send(packet(1, 0, again, 11), reply));
  EXPECT_EQ(reply.status, 0u);
  EXPECT_TRUE(again.cores[0]->ran());
  zelto::DspLock lock(state->mutex);
  EXPECT_EQ(state->abortRequests.count(kInference), 1u);
  state->abortRequests.clear();
  state->finished.clear();
}

TEST_F(Multicore, ATrackedPacketForAnUnregisteredGraphAnswers6002) {
  McQueue q(0);
  ExecBuffers b(kContext, kGraph + 1, 1);
  b.rec.flags = 1;
  b.build();
  MulticoreReply reply{};
  ASSERT_TRUE(q.send(packet(1, 0, b, 3), reply));
  EXPECT_EQ(reply.status, 6002u);
  EXPECT_TRUE(b.cores[0]->untouched());
}

TEST(FindRegisteredGraph, ExactKeyOrTheFirstVariantForMulticoreContextZero) {
  std::map<zelto::pexil::GraphVariantKey, uint32_t> ids = {
      {{1, 2, 5}, 50}, {{1, 2, 3}, 30}, {{1, 3, 0}, 10}, {{2, 2, 0}, 20}};
  struct Case {
    uint64_t c, g, mc;
    int64_t want;  // -1: none
  };
  const Case cases[] = {{1, 2, 5, 50}, {1, 2, 0, 30}, {1, 2, 4, -1}, {1, 3, 0, 10}, {2, 2, 0, 20}, {2, 3, 0, -1}};
  for (const Case& c : cases) {
    const uint32_t* h = zelto::pexil::findRegisteredGraph(ids, c.c, c.g, c.mc);
    if (c.want < 0)
      EXPECT_EQ(h, nullptr) << c.c << "," << c.g << "," << c.mc;
    else
      ASSERT_TRUE(h && *h == uint32_t(c.want)) << c.c << "," << c.g << "," << c.mc;
  }
}

}  // namespace
}  // namespace multicore_execute_test

namespace multicore_execute_test {
namespace {

// A core whose buffers name fewer cores than its id: its table is not there.
TEST_F(Multicore, ACoreIdNotBelowTheBuffersCoreCountAnswers1004) {
  McQueue q(1);
  ExecBuffers b(kContext, kGraph, 1);
  b.build();
  MulticoreReply reply{};
  ASSERT_TRUE(q.send(packet(2, 1, b, 8), reply));
  EXPECT_EQ(reply.coreId, 1u);
  EXPECT_EQ(reply.status, 1004u);
  EXPECT_TRUE(b.cores[0]->untouched());
}

// Core 1 reads its address tables itself, so each must lie in the buffer it
// came in or in a mapping held here: a table in plain process memory, at an
// address nothing maps, or running past its buffer's end answers 1004 with
// nothing run, and the next good packet runs.
TEST_F(Multicore, ACoreTableOutsideWhatWasGivenAnswers1004) {
  McQueue q(1);
  const size_t inSlot = 16 + sizeof(zelto::pexil::ExecuteRecord), outSlot = 8;
  struct Case {
    const char* name;
    bool input;  // which buffer's table
    int where;   // 0 plain process memory, 1 an address nothing maps, 2 across its buffer's end
  } cases[] = {{"input table in process memory", true, 0},
               {"output table in process memory", false, 0},
               {"input table at 0xDEAD0000", true, 1},
               {"output table at 0xDEAD0000", false, 1},
               {"input table across the buffer's end", true, 2},
               {"output table across the buffer's end", false, 2}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ExecBuffers b(kContext, kGraph, 2);
    b.build();
    auto& buf = c.input ? b.in : b.out;
    std::vector<uint64_t>& table = c.input ? b.cores[1]->inTable : b.cores[1]->outTable;
    const uint64_t at = c.where == 0 ? addr(table.data()) : c.where == 1 ? 0xDEAD0000u : buf.at(buf.data + buf.size - 8);
    std::memcpy(buf.data + (c.input ? inSlot : outSlot), &at, 8);
    zp_test::OrmandLogCapture log(5);
    MulticoreReply reply{};
    ASSERT_TRUE(q.send(packet(2, 1, b, 21), reply));
    EXPECT_EQ(reply.status, 1004u);
    EXPECT_TRUE(log.contains("core 1's address table at 0x")) << c.name;
    EXPECT_TRUE(b.cores[1]->untouched());
    EXPECT_TRUE(b.cores[0]->untouched());
  }
  ExecBuffers b(kContext, kGraph, 2);
  b.build();
  MulticoreReply reply{};
  ASSERT_TRUE(q.send(packet(2, 1, b, 22), reply));
  EXPECT_EQ(reply.status, 0u);
  EXPECT_TRUE(b.cores[1]->ran());
}

// Core 1's buffers with their core count, address-table pointers and
// record count set to boundary values or neighbours of their own (seed and
// count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS): every packet is answered, and the
// good packet after it runs core 1's tables. The tables' entries and the
// records' addresses keep their values: they name the host's buffers.
TEST_F(Multicore, MutatedCoreTablesAreAnsweredAndTheNextPacketRuns) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(11471, 200);
  std::mt19937 rng(plan.seed);
  McQueue q(1);
  ExecBuffers b(kContext, kGraph, 2);
  b.build();
  const std::vector<uint8_t> in0(b.in.data, b.in.data + b.in.size), out0(b.out.data, b.out.data + b.out.size);
  const size_t inSlot = 16 + sizeof(zelto::pexil::ExecuteRecord);
  // Byte offsets of the 64-bit words: the core count, the table pointer, the record count.
  const std::vector<size_t> inWords = {0, inSlot, inSlot + 8}, outWords = {0, 8, 16};
  std::map<uint32_t, int> answers;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    zp_test::FuzzInputScope bound("the packet", i);
    for (int edits = 1 + int(rng() % 3); edits > 0; --edits) {
      const bool input = rng() % 2;
      auto& buf = input ? b.in : b.out;
      const size_t at = (input ? inWords : outWords)[rng() % 3];
      uint64_t v;
      std::memcpy(&v, buf.data + at, 8);
      // A table pointer takes boundary values only: a neighbour would still
      // point into the buffer, at entries made of other words.
      const bool pointer = at == (input ? inSlot : 8);
      const size_t pick = rng() % (std::size(zp_test::kBoundaryValues) + (pointer ? 0 : 2));
      v = pick < std::size(zp_test::kBoundaryValues) ? zp_test::kBoundaryValues[pick] : v + (pick % 2 ? 1 : ~0ull);
      // The low word alone now and then, as a 32-bit reader would take it.
      if (rng() % 4 == 0) std::memcpy(buf.data + at, &v, 4);
      else std::memcpy(buf.data + at, &v, 8);
    }
    MulticoreReply reply{};
    ASSERT_TRUE(q.send(packet(2, 1, b, 0x100 + i), reply)) << "seed " << plan.seed << ", iteration " << i;
    ++answers[reply.status];
    std::memcpy(b.in.data, in0.data(), in0.size());
    std::memcpy(b.out.data, out0.data(), out0.size());
    std::fill(b.cores[1]->y.begin(), b.cores[1]->y.end(), -1.0f);
    std::fill(b.cores[1]->z.begin(), b.cores[1]->z.end(), -1.0f);
    reply = {};
    ASSERT_TRUE(q.send(packet(2, 1, b, 0x200 + i), reply)) << "seed " << plan.seed << ", iteration " << i;
    ASSERT_EQ(reply.status, 0u) << "seed " << plan.seed << ", iteration " << i;
    ASSERT_TRUE(b.cores[1]->ran()) << "seed " << plan.seed << ", iteration " << i;
    std::fill(b.cores[0]->y.begin(), b.cores[0]->y.end(), -1.0f);
    std::fill(b.cores[0]->z.begin(), b.cores[0]->z.end(), -1.0f);
  }
  EXPECT_GT(answers.size(), 1u) << "both runs and refusals";
}

}  // namespace
}  // namespace multicore_execute_test
