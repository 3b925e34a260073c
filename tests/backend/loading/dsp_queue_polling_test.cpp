// The polling roads of the polling-control method: a polling thread over a
// shared control block, the DSP queue of a priority with its packets, the
// auxiliary queue, and the method's requests; all on the real queue,
// shared-buffer and resource-manager stand-ins.
#include "backend/loading/dsp_queue_polling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/loading/graph_creation.h"
#include "backend/transport/dispatch_tables.h"
#include "backend/transport/dsp_queue_polling.h"
#include "backend/transport/execute_request.h"
#include "engine/os/blob_framing.h"
#include "gpe_interface.h"
#include "platform/dspqueue_host.h"
#include "platform/test_crm.h"
#include "platform/test_dma.h"
#include "platform/test_dspqueue.h"
#include "platform/test_sedu_mem.h"
#include "platform/zapcall.h"
#include "tests/backend/loading/context_bin_fixture.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/backend/loading/log_pause.h"
#include "tests/backend/loading/weights_graph.h"
#include "tests/support/ormand_log_capture.h"

namespace dsp_queue_polling_test {
namespace {

using namespace exec_test;
using load_test::eventually;
using zelto::pexil::PollingPacket;
using zelto::pexil::PollingReply;

constexpr uint64_t kContext = 51, kGraph = 7;
constexpr uint32_t kWait = 10'000'000;  // microseconds a host read may wait

int32_t request(uint8_t code, uint32_t value, uint64_t id, int32_t priority) {
  int32_t status = -7;
  const int32_t r = handleDspQueueRequest(code, value, id, priority, &status);
  EXPECT_EQ(r, status);
  return status;
}

// Stops and drops the polling context of a priority, as the dispatcher does.
void stopPolling(int32_t priority) {
  std::shared_ptr<zelto::pexil::PollingContext> context;
  {
    zelto::DspLock lock(zelto::pexil::getLoadedGraphTable().mutex());
    auto& table = zelto::pexil::pollingContextTable();
    auto it = table.entries().find(priority);
    if (it == table.entries().end()) return;
    context = it->second;
    table.erase(priority);
  }
  context->stop();
}

bool hasPollingContext(int32_t priority) {
  zelto::DspLock lock(zelto::pexil::getLoadedGraphTable().mutex());
  return zelto::pexil::pollingContextTable().entries().count(priority) != 0;
}

// The host's side of a polling thread: the shared control block and the
// completion queue.
struct HostBlock {
  HostBlock() {
    EXPECT_EQ(zapcall_shared_alloc(4096, &fd, &mem), 0u);
    EXPECT_EQ(zp_dspq_host_create(0, &queueId, &completions), 0);
  }
  ~HostBlock() {
    zp_dspq_host_destroy(completions);
    zapcall_shared_free(fd);
  }
  uint32_t* word(uint32_t offset) { return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(mem) + offset); }
  uint32_t state() { return __atomic_load_n(word(4), __ATOMIC_ACQUIRE); }
  void setState(uint32_t s) { __atomic_store_n(word(4), s, __ATOMIC_RELEASE); }
  uint64_t u64(uint32_t offset) { return __atomic_load_n(reinterpret_cast<uint64_t*>(word(offset)), __ATOMIC_ACQUIRE); }
  // Posts b's buffers; `buffer` 0, 1 or 2 names one whose address is `address` instead.
  void post(const ExecBuffers& b, int buffer = -1, uint32_t address = 0) {
    uint32_t fields[6] = {b.inAddr(), uint32_t(b.in.size), b.inoutAddr(), uint32_t(b.inout.size()),
                          b.outAddr(), uint32_t(b.out.size)};
    if (buffer >= 0) fields[2 * buffer] = address;
    for (int i = 0; i < 6; ++i) __atomic_store_n(word(8 + 4 * i), fields[i], __ATOMIC_RELAXED);
    setState(3);
  }
  // One completion message: {1}, 4 bytes.
  bool completion(uint32_t timeout = kWait) {
    uint32_t flags = 0, n = 0, len = 0, value = 0;
    if (zp_dspq_host_read(completions, &flags, 0, &n, nullptr, 4, &len, &value, timeout) != 0) return false;
    return len == 4 && value == 1;
  }
  int32_t fd = -1;
  void* mem = nullptr;
  uint64_t queueId = 0;
  zp_dspq_host* completions = nullptr;
};

// The host's side of a priority's DSP queue.
struct HostQueue {
  HostQueue() { EXPECT_EQ(zp_dspq_host_create(0, &id, &host), 0); }
  ~HostQueue() { zp_dspq_host_destroy(host); }
  int write(const PollingPacket& p) {
    return zp_dspq_host_write(host, 0, 0, nullptr, sizeof p, &p, DSPQUEUE_TIMEOUT_NONE);
  }
  bool reply(PollingReply& r, uint32_t timeout = kWait) {
    uint32_t flags = 0, n = 0, len = 0;
    if (zp_dspq_host_read(host, &flags, 0, &n, nullptr, sizeof r, &len, &r, timeout) != 0) return false;
    return len == sizeof r;
  }
  uint64_t id = 0;
  zp_dspq_host* host = nullptr;
};

PollingPacket executePacket(uint32_t type, const ExecBuffers& b, uint32_t cookie, uint32_t idle = 0) {
  PollingPacket p{};
  p.type = type;
  p.idleTime = idle;
  p.first = b.inAddr();
  p.firstLen = uint32_t(b.in.size);
  p.second = b.inoutAddr();
  p.secondLen = uint32_t(b.inout.size());
  p.output = b.outAddr();
  p.outputLen = uint32_t(b.out.size);
  p.cookie = cookie;
  return p;
}

// The remote call's execute on the DMA-handle road with b's buffers: word 7
// asks for the polling thread's wake-up, word 8 is the time-out.
int dmaHandleExecute(const ExecBuffers& b, uint64_t wake, uint64_t timeout, int32_t* status) {
  uint64_t words[9] = {0, b.inAddr(), b.in.size, b.inoutAddr(), b.inout.size(), b.outAddr(), b.out.size, wake, timeout};
  return transportExecuteDmaHandleCallback(words, 9, status);
}

uint64_t loadGraph(uint64_t graphId, uint64_t contextId) {
  return load_test::send(load_test::executeGraphMessage(contextId, graphId, "poll"));
}

class Polling : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(loadGraph(kGraph, kContext), 0u); }
  void TearDown() override {
    zp_test_dspqueue_reset();
    EXPECT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
    load_test::bundle()->contextRegistry->remove(kContext);
  }
};

TEST_F(Polling, TheControlBlockRunsTheGraphAndReportsOnce) {
  HostBlock host;
  ASSERT_EQ(request(0, uint32_t(host.fd), host.queueId, 100), 0);
  ASSERT_TRUE(eventually([&] { return host.state() == 1; })) << "the thread waits to be woken";
  // The remote call's execute wakes the thread once it is done (word 7).
  ExecBuffers first(kContext, kGraph);
  first.build();
  int32_t status = -7;
  EXPECT_EQ(dmaHandleExecute(first, 1, 100, &status), 0);
  EXPECT_TRUE(first.cores[0]->ran());
  EXPECT_EQ(host.state(), 4u) << "the wake-up was acknowledged";
  for (int round = 0; round < 2; ++round) {
    ExecBuffers b(kContext, kGraph);
    b.build();
    host.post(b);
    ASSERT_TRUE(eventually([&] { return host.state() == 4; })) << round;
    EXPECT_EQ(int32_t(*host.word(32)), 0) << round;
    EXPECT_EQ(host.u64(48), 0u) << "no profile asked for";
    EXPECT_LT(host.u64(40), 10'000'000u);
    EXPECT_TRUE(host.completion()) << round;
    EXPECT_FALSE(host.completion(20'000)) << "one message per execution";
    EXPECT_TRUE(b.cores[0]->ran()) << round;
  }
  // With a basic profile the block carries the execution time too, within
  // the time from pickup to release. The run's copies are slowed so that it
  // lasts whole microseconds (the time is counted in them).
  {
    ExecBuffers b(kContext, kGraph);
    zelto::pexil::setProfileFlatDataLevel(b.inout.data(), 1);
    b.build();
    zp_test_dma_set_delay_us(20);
    host.post(b);
    ASSERT_TRUE(eventually([&] { return host.state() == 4; }));
    zp_test_dma_set_delay_us(0);
    EXPECT_EQ(int32_t(*host.word(32)), 0);
    EXPECT_GT(host.u64(48), 0u);
    EXPECT_LE(host.u64(48), host.u64(40));
    EXPECT_TRUE(host.completion());
    EXPECT_TRUE(b.cores[0]->ran());
  }
  // A request that fails reports its status in the block.
  ExecBuffers missing(kContext, kGraph + 100);
  missing.build();
  host.post(missing);
  ASSERT_TRUE(eventually([&] { return host.state() == 4; }));
  EXPECT_EQ(int32_t(*host.word(32)), 6002);
  EXPECT_TRUE(host.completion());
  // State 0 sends the thread back to waiting.
  host.setState(0);
  ASSERT_TRUE(eventually([&] { return host.state() == 1; }));
  stopPolling(100);
  EXPECT_EQ(host.state(), 5u);
}

// Packet 5 of message 15 for one graph (`graphId` of context 52), message and
// load record handed over in buffers mapped for the library, as a host does.
struct LoadPacket {
  LoadPacket(uint64_t graphId, const char* name, uint32_t cookie) {
    ctx.contextId = 52;
    ctx.graphs = {load_test::ContextGraph{name, graphId}};
    const std::vector<uint8_t> message = ctx.bytes();
    std::vector<uint8_t> loadProfile(32, 0);
    zelto::pexil::initLoadProfileFlatData(loadProfile.data(), 0, 4);
    mappedMessage.assign(message);
    mappedProfile.assign(loadProfile);
    packet.type = 5;
    packet.first = mappedMessage.address();
    packet.firstLen = uint32_t(message.size());
    packet.second = mappedProfile.address();
    packet.secondLen = uint32_t(loadProfile.size());
    packet.cookie = cookie;
  }
  load_test::ContextMessage ctx;  // keeps the weights its message names mapped
  MappedBytes mappedMessage, mappedProfile;
  PollingPacket packet{};
};

TEST_F(Polling, QueuePacketsAreAnsweredInOrder) {
  HostQueue q;
  ASSERT_EQ(request(2, 0, q.id, 100), 0);
  ExecBuffers b(kContext, kGraph);
  b.build();
  const LoadPacket load(3, "fromQueue", 13);

  PollingPacket hello{};
  hello.type = 4;
  hello.cookie = 11;
  // All three in the queue before the callback reads the first.
  ASSERT_EQ(q.write(hello), 0);
  ASSERT_EQ(q.write(executePacket(1, b, 12)), 0);
  ASSERT_EQ(q.write(load.packet), 0);
  const uint32_t cookies[3] = {11, 12, 13};
  for (uint32_t cookie : cookies) {
    PollingReply r{};
    ASSERT_TRUE(q.reply(r)) << cookie;
    EXPECT_EQ(r.cookie, cookie);
    EXPECT_EQ(r.code, 0u) << cookie;
  }
  EXPECT_TRUE(b.cores[0]->ran());
  // Packet 5 loaded its context's graph.
  EXPECT_TRUE(zelto::pexil::getLoadedGraphTable().find({52, 3, 0}));
  // Packet 2 runs and ends the run.
  ExecBuffers again(kContext, kGraph);
  again.build();
  ASSERT_EQ(q.write(executePacket(2, again, 14)), 0);
  PollingReply r{};
  ASSERT_TRUE(q.reply(r));
  EXPECT_EQ(r.cookie, 14u);
  EXPECT_EQ(r.code, 0u);
  EXPECT_TRUE(again.cores[0]->ran());
  EXPECT_EQ(zelto::pexil::destroyGraph(3, 52), 0u);
  load_test::bundle()->contextRegistry->remove(52);
  EXPECT_EQ(request(3, 0, 0, 100), 0);
  EXPECT_FALSE(zelto::pexil::hasDspQueuePollingCtx(100));
}

// While the polling thread handles a load packet, the host's unmap of the
// buffers the packet names (the message and its profile record) is refused;
// the load finishes as it would have, and afterwards the unmaps go through.
TEST_F(Polling, ALoadPacketsBuffersStayMappedWhileItIsHandled) {
  HostQueue q;
  ASSERT_EQ(request(2, 0, q.id, 100), 0);
  const LoadPacket load(3, "paused", 21);
  const Mapped* buffers[2] = {load.mappedMessage.shared.get(), load.mappedProfile.shared.get()};
  auto unmap = [](const Mapped& m) {
    uint64_t slot = m.dsp;
    return sharedMemoryMod(3, m.fd, m.size, 0, {&slot}, false);
  };
  zp_test::OrmandLogCapture log(5);
  // Stopped once its graph is made (the line creation logs last).
  std::optional<load_test::LogPause> pause(std::in_place, " <%c> Number of existing graphs: %lu\n");
  ASSERT_EQ(q.write(load.packet), 0);
  pause->waitStopped();
  for (const Mapped* m : buffers) {
    EXPECT_EQ(unmap(*m), 8003);
    char line[160];
    std::snprintf(line, sizeof line,
                  " <E> sharedMemoryMod mod 3: 0x%llx (%u bytes) is in use by a graph or a request here\n",
                  static_cast<unsigned long long>(m->dsp), m->size);
    EXPECT_TRUE(log.contains(line)) << line;
  }
  pause->letGo();
  PollingReply r{};
  ASSERT_TRUE(q.reply(r));
  pause.reset();
  EXPECT_EQ(r.cookie, 21u);
  EXPECT_EQ(r.code, 0u);
  EXPECT_TRUE(zelto::pexil::getLoadedGraphTable().find({52, 3, 0}));
  for (const Mapped* m : buffers) {
    EXPECT_EQ(unmap(*m), 0) << "handled, the packet's buffers are the host's again";
    EXPECT_FALSE(sharedMemoryHolds(m->dsp, 1));
  }
  EXPECT_EQ(zelto::pexil::destroyGraph(3, 52), 0u);
  load_test::bundle()->contextRegistry->remove(52);
  {
    auto& r = zelto::pexil::getReservedBufferContexts();
    zelto::DspLock lock(r.mutex());
    r.entries().erase(52);
  }
  EXPECT_EQ(request(3, 0, 0, 100), 0);
}

// A load packet whose graph's weights VA names its pickle's tail inside the
// packet's message buffer: once answered, the host reuses that buffer (writes
// over it) and unmaps it; the graph still runs right.
TEST_F(Polling, ALoadPacketsGraphRunsAfterItsMessageBufferIsReused) {
  HostQueue q;
  ASSERT_EQ(request(2, 0, q.id, 100), 0);
  const std::vector<float> w = load_test::weightsGraphConstant();
  const std::vector<uint8_t> pickle = load_test::writeWeightsGraph(w);
  uint32_t tailAt = 0, tailSize = 0;
  std::vector<uint64_t> co, cs;
  ASSERT_EQ(ZELTO_getWeightOffset(tailAt, tailSize, pickle.data(), pickle.size(), co, cs), 0u);
  load_test::ContextMessage ctx;
  ctx.contextId = 53;
  ctx.graphs = {load_test::ContextGraph{"tail", 4}};
  ctx.graphs[0].pickle = pickle;
  ctx.graphs[0].runnable = true;
  ctx.flat = true;
  ctx.weightsVa = {{4, {{load_test::kVaMark, pickle.size() - tailAt}}}};
  MappedBytes message, profile;
  message.assign(ctx.bytes());
  std::vector<uint8_t> loadProfile(32, 0);
  zelto::pexil::initLoadProfileFlatData(loadProfile.data(), 0, 4);
  profile.assign(loadProfile);
  const size_t at = load_test::offsetOf(message.data, message.size, pickle);
  ASSERT_LT(at, message.size);
  ASSERT_TRUE(load_test::replaceVaMark(message.data, message.size, message.address() + at + tailAt));
  PollingPacket packet{};
  packet.type = 5;
  packet.first = message.address();
  packet.firstLen = uint32_t(message.size);
  packet.second = profile.address();
  packet.secondLen = uint32_t(loadProfile.size());
  packet.cookie = 31;
  ASSERT_EQ(q.write(packet), 0);
  PollingReply r{};
  ASSERT_TRUE(q.reply(r));
  EXPECT_EQ(r.cookie, 31u);
  ASSERT_EQ(r.code, 0u);
  std::memset(message.data, 0xFF, message.size);
  message.shared.reset();
  EXPECT_FALSE(sharedMemoryHolds(packet.first, 1)) << "unmapped";
  for (int run = 0; run < 2; ++run) {
    ExecBuffers b(53, 4);
    EXPECT_EQ(b.runByRemoteCall(), 0);
    const CoreData& c = *b.cores[0];
    for (uint32_t i = 0; i < kElems; ++i) {
      EXPECT_EQ(c.y[i], c.a[i] + w[i]) << run << " " << i;
      EXPECT_EQ(c.z[i], c.a[i] * c.b[i]) << run << " " << i;
    }
  }
  EXPECT_EQ(zelto::pexil::destroyGraph(4, 53), 0u);
  load_test::forgetContext(53);
  EXPECT_EQ(request(3, 0, 0, 100), 0);
}

TEST_F(Polling, OtherPacketsAreAnsweredAsTheirTypeSays) {
  zp_test::OrmandLogCapture log(5);
  HostQueue q;
  ASSERT_EQ(request(2, 0, q.id, 77), 0);
  struct Case {
    uint32_t type;
    bool replies;
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {6, true, 1004, " <E> dspqueueCbApplyPatch failed with status 1100\n"},
      {3, false, 0, nullptr},
      {9, false, 0, " <E> Invalid DspQueue message type received, type: 9\n"},
      {5, true, 1004, " <E> dspqueueCbDeserializeContext: contextFromBin failed with err 1004\n"},
  };
  for (const Case& c : cases) {
    PollingPacket p{};
    p.type = c.type;
    p.cookie = 40 + c.type;
    ASSERT_EQ(q.write(p), 0);
    // A handshake behind it shows the order and that nothing else came.
    PollingPacket hello{};
    hello.type = 4;
    hello.cookie = 99;
    ASSERT_EQ(q.write(hello), 0);
    PollingReply r{};
    if (c.replies) {
      ASSERT_TRUE(q.reply(r)) << c.type;
      EXPECT_EQ(r.cookie, p.cookie);
      EXPECT_EQ(r.code, c.code) << c.type;
    }
    ASSERT_TRUE(q.reply(r)) << c.type;
    EXPECT_EQ(r.cookie, 99u) << c.type;
    if (c.text) {
      EXPECT_TRUE(eventually([&] { return log.contains(c.text); })) << c.type;
    }
  }
  // A packet longer than 40 bytes is taken out, not left at the queue's head.
  std::vector<uint8_t> big(64, 0);
  big[0] = 4;
  ASSERT_EQ(zp_dspq_host_write(q.host, 0, 0, nullptr, uint32_t(big.size()), big.data(), DSPQUEUE_TIMEOUT_NONE), 0);
  PollingPacket hello{};
  hello.type = 4;
  hello.cookie = 100;
  ASSERT_EQ(q.write(hello), 0);
  PollingReply r{};
  ASSERT_TRUE(q.reply(r));
  EXPECT_EQ(r.cookie, 100u);
  EXPECT_EQ(request(3, 0, 0, 77), 0);
}

TEST_F(Polling, AFailedReleaseRefusesTheNextExecuteAndTheOneAfterRuns) {
  HostQueue q;
  ASSERT_EQ(request(2, 0, q.id, 100), 0);
  ExecBuffers first(kContext, kGraph), refused(kContext, kGraph), after(kContext, kGraph);
  for (auto* b : {&first, &refused, &after}) b->build();
  zp_platform::crm_fail_next("compute_resource_release_cached");
  ASSERT_EQ(q.write(executePacket(1, first, 1, 1'000'000)), 0);
  PollingReply r{};
  ASSERT_TRUE(q.reply(r));
  EXPECT_EQ(r.code, 0u) << "the reply goes before the release";
  EXPECT_TRUE(first.cores[0]->ran());
  ASSERT_EQ(q.write(executePacket(1, refused, 2)), 0);
  ASSERT_TRUE(q.reply(r));
  EXPECT_EQ(r.cookie, 2u);
  EXPECT_EQ(r.code, 1100u);
  EXPECT_TRUE(refused.cores[0]->untouched());
  ASSERT_EQ(q.write(executePacket(1, after, 3)), 0);
  ASSERT_TRUE(q.reply(r));
  EXPECT_EQ(r.cookie, 3u);
  EXPECT_EQ(r.code, 0u);
  EXPECT_TRUE(after.cores[0]->ran());
  EXPECT_EQ(request(3, 0, 0, 100), 0);
}

// Buffer addresses the host wrote that lie in no buffer mapped here (the
// boundary values 1, 2^31 and 2^32 - 1, an address nothing maps, plain
// process memory) are refused before any of the buffers is read: 1004 in
// the control block, 1100 in a queue packet's reply (its code for every
// failed execution). The outputs stay as they were, and the next good
// request on the same road runs.
const char* const kBufferNames[3] = {"input", "inout", "output"};

TEST_F(Polling, QueuePacketBuffersInNoMappingAreRefusedAndTheQueueRunsOn) {
  HostQueue q;
  ASSERT_EQ(request(2, 0, q.id, 100), 0);
  uint32_t cookie = 500;
  // One packet written and its reply read: the reply names its cookie and the code.
  auto answered = [&q](PollingPacket const& p, uint32_t code) {
    ASSERT_EQ(q.write(p), 0);
    PollingReply r{};
    ASSERT_TRUE(q.reply(r));
    EXPECT_EQ(r.cookie, p.cookie);
    EXPECT_EQ(r.code, code);
  };
  forEachUnmappedBuffer(kContext, kGraph, [&](ExecBuffers& bad, ExecBuffers& good, int which, uint32_t address) {
    PollingPacket p = executePacket(1, bad, ++cookie);
    (which == 0 ? p.first : which == 1 ? p.second : p.output) = address;
    zp_test::OrmandLogCapture log(5);
    answered(p, 1100u);
    ASSERT_TRUE(eventually([&] { return log.contains(" <E> Graph execution failed, err: 1004\n"); }));
    EXPECT_TRUE(log.contains(std::string(" <E> graphExecuteCall: ") + kBufferNames[which] + " buffer 0x"));
    EXPECT_TRUE(bad.cores[0]->untouched());
    answered(executePacket(1, good, ++cookie), 0u);
    EXPECT_TRUE(good.cores[0]->ran());
  });
  const std::vector<uint8_t> heap(4096, 0x5A);
  // The load and patch packets carry raw words too: 1004, before either
  // buffer is read.
  MappedBytes message, profile;
  message.assign(std::vector<uint8_t>(64, 0));
  profile.assign(std::vector<uint8_t>(32, 0));
  for (uint32_t type : {5u, 6u}) {
    for (uint32_t address : unmappedAddresses(heap.data())) {
      for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(testing::Message() << "type " << type << ", buffer " << which << " at 0x" << std::hex << address);
        PollingPacket p{};
        p.type = type;
        p.first = which == 0 ? address : message.address();
        p.firstLen = uint32_t(message.size);
        p.second = which == 1 ? address : profile.address();
        p.secondLen = uint32_t(profile.size);
        p.cookie = ++cookie;
        zp_test::OrmandLogCapture log(5);
        answered(p, 1004u);
        EXPECT_TRUE(log.contains("do not lie in buffers mapped here"));
      }
    }
  }
  ExecBuffers good(kContext, kGraph);
  good.build();
  answered(executePacket(1, good, ++cookie), 0u);
  EXPECT_TRUE(good.cores[0]->ran());
  EXPECT_EQ(request(3, 0, 0, 100), 0) << "no release is pending";
}

TEST_F(Polling, ControlBlockBuffersInNoMappingAreRefusedAndTheThreadRunsOn) {
  HostBlock host;
  ASSERT_EQ(request(0, uint32_t(host.fd), host.queueId, 100), 0);
  ASSERT_TRUE(eventually([&] { return host.state() == 1; }));
  // Woken once by a remote-call execute; from then on it polls the block.
  ExecBuffers first(kContext, kGraph);
  first.build();
  int32_t status = -7;
  ASSERT_EQ(dmaHandleExecute(first, 1, 100, &status), 0);
  forEachUnmappedBuffer(kContext, kGraph, [&](ExecBuffers& bad, ExecBuffers& good, int which, uint32_t address) {
    host.post(bad, which, address);
    ASSERT_TRUE(eventually([&] { return host.state() == 4; }));
    EXPECT_EQ(int32_t(*host.word(32)), 1004);
    EXPECT_TRUE(host.completion());
    EXPECT_TRUE(bad.cores[0]->untouched());
    host.post(good);
    ASSERT_TRUE(eventually([&] { return host.state() == 4; }));
    EXPECT_EQ(int32_t(*host.word(32)), 0);
    EXPECT_TRUE(host.completion());
    EXPECT_TRUE(good.cores[0]->ran());
  });
  stopPolling(100);
}

TEST_F(Polling, AGraphNotFoundDoesNotRefuseTheNextExecute) {
  HostQueue q;
  ASSERT_EQ(request(2, 0, q.id, 100), 0);
  ExecBuffers missing(kContext, kGraph + 1), next(kContext, kGraph);
  missing.build();
  next.build();
  ASSERT_EQ(q.write(executePacket(1, missing, 1)), 0);
  PollingReply r{};
  ASSERT_TRUE(q.reply(r));
  EXPECT_EQ(r.code, 1100u);
  ASSERT_EQ(q.write(executePacket(1, next, 2)), 0);
  ASSERT_TRUE(q.reply(r));
  EXPECT_EQ(r.code, 0u);
  EXPECT_TRUE(next.cores[0]->ran());
  EXPECT_EQ(request(3, 0, 0, 100), 0) << "no release is pending";
}

TEST_F(Polling, ClosingAfterAFailedReleaseAnswers1100AndRemovesTheEntry) {
  zp_test::OrmandLogCapture log(5);
  HostQueue q;
  ASSERT_EQ(request(2, 0, q.id, 100), 0);
  ExecBuffers b(kContext, kGraph);
  b.build();
  zp_platform::crm_fail_next("compute_resource_release_cached");
  ASSERT_EQ(q.write(executePacket(2, b, 1)), 0);
  PollingReply r{};
  ASSERT_TRUE(q.reply(r));
  EXPECT_EQ(r.code, 0u);
  ASSERT_TRUE(eventually([&] { return log.contains("graph resource release after graphExecuteCall failed!"); }));
  EXPECT_EQ(request(3, 0, 0, 100), 1100);
  EXPECT_TRUE(log.contains(" <E> Resource was not successfully released by the dspqueue thread\n"));
  EXPECT_FALSE(zelto::pexil::hasDspQueuePollingCtx(100));
  EXPECT_EQ(request(3, 0, 0, 100), 0);
  EXPECT_TRUE(log.contains(" <W> DspQueue has already been closed for this priority, 100\n"));
}

TEST_F(Polling, TheMethodsRequestsAndTheirSecondCalls) {
  zp_test::OrmandLogCapture log(5);
  HostQueue q, aux;
  // A failed import leaves no entry: the next request 2 imports.
  zp_test_dspqueue_fail("dspqueue_import", int(DSPQUEUE_ERR_NOT_FOUND), 1);
  EXPECT_EQ(request(2, 0, q.id, 5), 1100);
  EXPECT_FALSE(zelto::pexil::hasDspQueuePollingCtx(5));
  EXPECT_EQ(request(2, 0, q.id, 5), 0);
  EXPECT_EQ(request(2, 0, q.id, 5), 0);
  EXPECT_TRUE(log.contains(" <W> DspQueue import has already been called for this priority, 5\n"));
  EXPECT_EQ(request(3, 0, 0, 5), 0);
  EXPECT_FALSE(zp_test_dspqueue_is_imported(q.id));
  // The auxiliary queue: its packets are read and dropped.
  EXPECT_EQ(request(4, 0, aux.id, 0), 0);
  EXPECT_EQ(request(4, 0, aux.id, 0), 0);
  EXPECT_TRUE(log.contains(" <W> Aux SDQ already imported; ignoring duplicate MOD_DSPQ_AUX_IMPORT\n"));
  std::vector<uint8_t> junk(100, 1);
  for (uint32_t len : {8u, 64u, 100u})
    ASSERT_EQ(zp_dspq_host_write(aux.host, 0, 0, nullptr, len, junk.data(), DSPQUEUE_TIMEOUT_NONE), 0);
  PollingReply r{};
  EXPECT_FALSE(aux.reply(r, 50'000)) << "nothing is answered";
  EXPECT_EQ(request(5, 0, 0, 0), 0);
  EXPECT_EQ(request(5, 0, 0, 0), 0);
  EXPECT_TRUE(log.contains(" <V> Aux SDQ already closed; ignoring MOD_DSPQ_AUX_CLOSE\n"));
  // Refused requests.
  for (uint8_t code : {1, 6, 200}) EXPECT_EQ(request(code, 0, 0, 0), -1) << int(code);
  EXPECT_TRUE(log.contains(" <E> DspQueueRequest not recognized\n"));
  // A failed start leaves no entry: the next request 0 starts.
  HostBlock host;
  EXPECT_EQ(request(0, 12345, host.queueId, 6), -1);
  EXPECT_TRUE(log.contains(" <E> Sedu mem mapping of shared memory failed \n\n"));
  EXPECT_FALSE(hasPollingContext(6));
  zp_test_dspqueue_fail("dspqueue_import", int(DSPQUEUE_ERR_NOT_FOUND), 1);
  EXPECT_NE(request(0, uint32_t(host.fd), host.queueId, 6), 0);
  EXPECT_FALSE(hasPollingContext(6));
  EXPECT_EQ(request(0, uint32_t(host.fd), host.queueId, 6), 0);
  EXPECT_EQ(request(0, uint32_t(host.fd), host.queueId, 6), 0);
  EXPECT_TRUE(log.contains(" <W> Duplicate call to init of device skel polling context with priority 6\n"));
  ASSERT_TRUE(eventually([&] { return host.state() == 1; }));
  stopPolling(6);
  EXPECT_EQ(host.state(), 5u);
  EXPECT_FALSE(zp_test_dspqueue_is_imported(host.queueId));
}

TEST_F(Polling, AWakeRequestWithoutAPollingContextAnswersMinusOne) {
  zp_test::OrmandLogCapture log(5);
  ExecBuffers b(kContext, kGraph);
  b.build();
  int32_t status = 0;
  EXPECT_EQ(dmaHandleExecute(b, 1, 300, &status), -1);
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(b.cores[0]->ran());
  EXPECT_TRUE(log.contains(" <E> Unable to find polling context\n"));
}

// An execute request reads filled() without the lock: every change of the
// table leaves it saying whether any context is filed.
TEST(PollingTable, SaysWhetherAnyContextIsFiled) {
  struct Idle : zelto::pexil::PollingContext {
    void stop() override {}
  };
  zelto::pexil::PollingContextTable t;
  EXPECT_FALSE(t.filled());
  auto a = std::make_shared<Idle>(), b = std::make_shared<Idle>();
  EXPECT_TRUE(t.emplace(100, a));
  EXPECT_TRUE(t.filled());
  EXPECT_FALSE(t.emplace(100, b)) << "the first context stays";
  EXPECT_EQ(t.entries().at(100), a);
  EXPECT_TRUE(t.emplace(7, b));
  EXPECT_EQ(t.erase(5), nullptr);
  EXPECT_TRUE(t.filled());
  EXPECT_EQ(t.erase(7), b);
  EXPECT_TRUE(t.filled()) << "one context left";
  zelto::pexil::PollingContextTable::Map out;
  t.swap(out);
  EXPECT_FALSE(t.filled());
  EXPECT_TRUE(t.entries().empty());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at(100), a);
  t.swap(out);
  EXPECT_TRUE(t.filled());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(t.erase(100), a);
  EXPECT_FALSE(t.filled());
}

// A context started after requests found none is found by the next request,
// and none once it was stopped.
TEST_F(Polling, AContextIsFoundOnceFiledAndNotOnceStopped) {
  EXPECT_EQ(zelto::pexil::findPollingContext(100), nullptr);
  HostBlock host;
  ASSERT_EQ(request(0, uint32_t(host.fd), host.queueId, 100), 0);
  EXPECT_NE(zelto::pexil::findPollingContext(100), nullptr);
  EXPECT_NE(zelto::pexil::findPollingContext(300), nullptr) << "an unknown priority finds priority 100's";
  stopPolling(100);
  EXPECT_EQ(zelto::pexil::findPollingContext(100), nullptr);
  EXPECT_EQ(zelto::pexil::findPollingContext(300), nullptr);
}

// The stop of a thread whose host keeps posting executions, with a wake-up
// racing it every third time: 200 times, each must end.
TEST_F(Polling, StoppingWhileExecutionsRunNeverDeadlocks) {
  HostBlock host;
  ExecBuffers b(kContext, kGraph);
  b.build();
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(request(0, uint32_t(host.fd), host.queueId, 100), 0) << round;
    std::shared_ptr<zelto::pexil::SkelPollingContext> context = zelto::pexil::findPollingContext(100);
    ASSERT_TRUE(context);
    ASSERT_TRUE(eventually([&] { return host.state() == 1; })) << round;
    context->wake();
    std::atomic<bool> stopped{false};
    std::thread poster([&] {
      while (!stopped.load()) {
        host.post(b);
        while (host.state() == 3 && !stopped.load()) std::this_thread::yield();
        host.completion(2000);
      }
    });
    // A wake-up racing the stop: the stop's acknowledgement releases it, or
    // it finds the context stopping.
    std::thread waker([&] {
      if (round % 3 == 0) context->wake();
    });
    if (round % 4) std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 7)));
    stopPolling(100);
    stopped.store(true);
    poster.join();
    waker.join();
    // Completions left over from this round.
    while (host.completion(0)) {
    }
    host.setState(0);
  }
}

}  // namespace
}  // namespace dsp_queue_polling_test

namespace dsp_queue_polling_test {
namespace {

// Each start takes the platform's reference on the control block and files
// its range; the stop gives both back, so starts and stops of one block,
// however many, leave nothing held.
TEST_F(Polling, AStopGivesTheControlBlocksRegistrationBack) {
  HostBlock host;
  const uint32_t before = zp_platform::sedu_mmap_references(host.fd);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(request(0, uint32_t(host.fd), host.queueId, 100), 0) << round;
    std::shared_ptr<zelto::pexil::SkelPollingContext> context = zelto::pexil::findPollingContext(100);
    ASSERT_TRUE(context);
    const uint32_t block = context->controlBlock;
    ASSERT_NE(block, 0u);
    uint64_t room = 0;
    EXPECT_TRUE(sharedMemoryRoomAt(block, room)) << round;
    EXPECT_EQ(room, 56u) << round;
    EXPECT_EQ(zp_platform::sedu_mmap_references(host.fd), before + 1) << round;
    ASSERT_TRUE(eventually([&] { return host.state() == 1; })) << round;
    stopPolling(100);
    EXPECT_FALSE(sharedMemoryRoomAt(block, room)) << round;
    EXPECT_EQ(zp_platform::sedu_mmap_references(host.fd), before) << round;
    host.setState(0);
  }
}

TEST_F(Polling, AThreadThatFindsTheExitStateFirstEndsAtOnce) {
  HostBlock host;
  host.setState(5);
  ASSERT_EQ(request(0, uint32_t(host.fd), host.queueId, 100), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(host.state(), 5u) << "never waited to be woken";
  EXPECT_FALSE(host.completion(0));
  stopPolling(100);
  EXPECT_FALSE(zp_test_dspqueue_is_imported(host.queueId));
}

TEST_F(Polling, AnExecutePacketMetInTheDrainIsExecuted) {
  zp_test::OrmandLogCapture log(5);
  HostQueue q;
  ExecBuffers b(kContext, kGraph);
  b.build();
  PollingPacket hello{};
  hello.type = 4;
  hello.cookie = 1;
  // Both queued before the queue is imported: one callback finds both.
  ASSERT_EQ(q.write(hello), 0);
  ASSERT_EQ(q.write(executePacket(1, b, 2, 0)), 0);
  ASSERT_EQ(request(2, 0, q.id, 100), 0);
  PollingReply r{};
  ASSERT_TRUE(q.reply(r));
  EXPECT_EQ(r.cookie, 1u);
  ASSERT_TRUE(q.reply(r));
  EXPECT_EQ(r.cookie, 2u);
  EXPECT_EQ(r.code, 0u);
  EXPECT_TRUE(b.cores[0]->ran());
  EXPECT_TRUE(log.contains(" <V> Found additional packet in queue during drain, processing before exit\n"));
  EXPECT_EQ(request(3, 0, 0, 100), 0);
}

}  // namespace
}  // namespace dsp_queue_polling_test

namespace dsp_queue_polling_test {
namespace {

// The graph-change step of a road's last-graph record, on two loaded graphs:
// the previous graph's cached resources are released when a graph of no
// lower priority that keeps its VTCM cached has run after it.
class GraphChange : public testing::Test {
 protected:
  static constexpr uint64_t kCtx = 53, kFirst = 21, kSecond = 22;
  void SetUp() override {
    for (uint64_t id : {kFirst, kSecond}) {
      ASSERT_EQ(load_test::send(load_test::executeGraphMessage(kCtx, id, id == kFirst ? "first" : "second")), 0u);
    }
  }
  void TearDown() override {
    EXPECT_EQ(zelto::pexil::destroyGraph(kFirst, kCtx), 0u);
    EXPECT_EQ(zelto::pexil::destroyGraph(kSecond, kCtx), 0u);
    load_test::bundle()->contextRegistry->remove(kCtx);
  }
};

TEST_F(GraphChange, TheStepReleasesThePreviousGraphOnlyWhenItShould) {
  auto first = zelto::pexil::getLoadedGraphTable().find({kCtx, kFirst, 0});
  auto second = zelto::pexil::getLoadedGraphTable().find({kCtx, kSecond, 0});
  ASSERT_TRUE(first && second);
  const uint32_t a = first->coreGraphHandle, b = second->coreGraphHandle;
  struct Case {
    const char* what;
    int32_t status;
    uint8_t cached;
    uint32_t priority;
    uint32_t last;
    int32_t lastPriority;
    bool releases;
    uint32_t lastAfter;
    int32_t lastPriorityAfter;
  };
  const Case cases[] = {
      {"a change", 0, 1, 100, a, 100, true, b, 100},
      {"a change to a higher priority", 0, 1, 150, a, 100, true, b, 150},
      {"the previous graph of higher priority stays", 0, 1, 100, a, 150, false, b, 100},
      {"no previous graph", 0, 1, 100, 0, 100, false, b, 100},
      {"the same graph", 0, 1, 100, b, 100, false, b, 100},
      {"a graph kept out of the step", 0, 1, 0x7fffffff, a, 100, false, b, 100},
      {"a failed execution", 6033, 1, 100, a, 100, false, a, 100},
      {"a graph that does not cache its VTCM", 0, 0, 100, a, 100, false, a, 100},
  };
  for (const Case& c : cases) {
    second->vtcmRelease = c.cached;
    second->priority = c.priority;
    zelto::pexil::ExecuteRoadContext road;
    road.lastGraph = c.last;
    road.lastPriority = c.lastPriority;
    zp_test::OrmandLogCapture log(5);
    zelto::pexil::graphChangeStep(c.status, *second, &road, zelto::pexil::ExecuteRoad::queuePacket);
    EXPECT_EQ(log.contains("gpe_cached_release_explicit called"), c.releases) << c.what;
    EXPECT_EQ(road.lastGraph, c.lastAfter) << c.what;
    EXPECT_EQ(road.lastPriority, c.lastPriorityAfter) << c.what;
  }
  second->vtcmRelease = 0;
  second->priority = 100;
}

// The remote call's execute does the step with the polling context of its
// priority: the context's record names the graph that ran.
TEST_F(GraphChange, TheRemoteCallUsesThePollingContextsRecord) {
  HostBlock host;
  ASSERT_EQ(request(0, uint32_t(host.fd), host.queueId, 100), 0);
  auto context = zelto::pexil::findPollingContext(100);
  ASSERT_TRUE(context);
  auto second = zelto::pexil::getLoadedGraphTable().find({kCtx, kSecond, 0});
  ASSERT_TRUE(second);
  second->vtcmRelease = 1;
  second->priority = 120;
  ExecBuffers b(kCtx, kSecond);
  b.build();
  int32_t status = -7;
  dmaHandleExecute(b, 0, 100, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(b.cores[0]->ran());
  {
    zelto::DspLock lock(context->mutex);
    EXPECT_EQ(context->road.lastGraph, second->coreGraphHandle);
    EXPECT_EQ(context->road.lastPriority, 120);
  }
  second->vtcmRelease = 0;
  second->priority = 100;
  stopPolling(100);
}

}  // namespace
}  // namespace dsp_queue_polling_test
