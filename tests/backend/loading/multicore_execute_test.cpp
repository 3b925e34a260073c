// Multi-core execute packets through a real DSP queue: this core's buffers
// picked out of the packet, the per-core tables of core 1, the refusals of bad
// packets, and the abort and finish tables of a tracked inference.
#include "backend/loading/multicore_execute.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "backend/loading/graph_creation.h"
#include "backend/transport/dispatch_tables.h"
#include "backend/transport/multicore_context.h"
#include "platform/dspqueue_host.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/support/ormand_log_capture.h"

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

}  // namespace
