// Asynchronous execution through the dispatcher's setup and terminate
// messages and the queue stand-in's host calls: tracked and untracked
// requests with their responses, the abort protocol (37, 38, 50), the drain's
// packet types and the setup's edge cases.
#include "backend/loading/async_execute.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "backend/loading/graph_creation.h"
#include "platform/dspqueue_host.h"
#include "platform/test_dspqueue.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace async_execute_test {
namespace {

using namespace exec_test;
using zelto::pexil::AsyncRequestPacket;
using zelto::pexil::AsyncResponsePacket;
using zp_test::FlatWriter;
using load_test::eventually;

constexpr uint32_t kWait = 10'000'000;

// A priority not used before in this process: a request queue's priority is
// set up once per process, so a repeated test takes a new one.
uint32_t freshPriority() {
  static uint32_t next = 10000;
  return next++;
}

uint64_t sendRaw(const std::vector<uint8_t>& msg) {
  load_test::bundle();
  return TransportDspCallBack(0, msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, nullptr, 0);
}

struct HostQueue {
  HostQueue() { EXPECT_EQ(zp_dspq_host_create(0, &id, &host), 0); }
  ~HostQueue() { zp_dspq_host_destroy(host); }
  int write(const void* p, uint32_t n = 64) { return zp_dspq_host_write(host, 0, 0, nullptr, n, p, DSPQUEUE_TIMEOUT_NONE); }
  bool response(AsyncResponsePacket& r, uint32_t timeout = kWait) {
    uint32_t flags = 0, n = 0, len = 0;
    if (zp_dspq_host_read(host, &flags, 0, &n, nullptr, sizeof r, &len, &r, timeout) != 0) return false;
    return len == sizeof r;
  }
  uint64_t id = 0;
  zp_dspq_host* host = nullptr;
};

std::vector<uint8_t> setupMessage(const std::vector<uint64_t>& ids, const std::vector<uint32_t>& priorities,
                                  uint64_t response, const std::vector<std::pair<uint64_t, uint8_t>>& features = {}) {
  FlatWriter w(34);
  w.u32(uint32_t(ids.size()));
  for (uint64_t id : ids) w.u64(id);
  w.u32(uint32_t(priorities.size()));
  for (uint32_t p : priorities) w.u32(p);
  w.u64(response).u64(features.size());
  for (auto [id, v] : features) w.u64(id).u8(v);
  return w.bytes();
}

std::vector<uint8_t> abortMessage(uint32_t type, uint64_t contextId, uint64_t graphId, uint64_t gid, uint64_t iid,
                                  uint8_t suffix) {
  load_test::bundle();
  zelto::pexil::AbortPayload a{contextId, graphId, gid, iid, suffix};
  zelto::BinaryBuffer counting(8);
  EXPECT_TRUE(zelto::pexil::writeAbortPayload(counting, a));
  std::vector<uint8_t> msg(counting.getBufferSize(), 0);
  zelto::BinaryBuffer b(msg.size(), msg.data(), 8);
  EXPECT_TRUE(zelto::pexil::writeAbortPayload(b, a));
  const uint32_t n = uint32_t(msg.size());
  std::memcpy(msg.data(), &n, 4);
  std::memcpy(msg.data() + 4, &type, 4);
  return msg;
}

class Async : public testing::Test {
 protected:
  static constexpr uint64_t kContext = 101, kGraph = 7;
  void SetUp() override {
    ASSERT_EQ(load_test::send(load_test::executeGraphMessage(kContext, kGraph, "async")), 0u);
    auto& p = *zelto::pexil::PexilSingletonProviderInternal::getInstance();
    zelto::DspLock lock(p.graphIdTables.graphRegistryIdsMutex);
    gid = load_test::bundle()->graphRegistryIds->at({kContext, kGraph, 0});
  }
  void TearDown() override {
    zp_test_dspqueue_reset();
    EXPECT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
    load_test::bundle()->contextRegistry->remove(kContext);
  }
  AsyncRequestPacket request(uint32_t type, const ExecBuffers& b, uint64_t iid, bool tracked, uint8_t suffix = 0) {
    AsyncRequestPacket p{};
    p.type = type;
    p.graphRegistryId = gid;
    p.inferenceId = iid;
    p.priority = 0;
    p.input = b.inAddr();
    p.inputLen = uint32_t(b.in.size);
    p.inout = b.inoutAddr();
    p.inoutLen = uint32_t(b.inout.size());
    p.output = b.outAddr();
    p.outputLen = uint32_t(b.out.size);
    p.uidSuffix = suffix;
    p.flags = tracked ? 1 : 0;
    return p;
  }
  std::shared_ptr<zelto::pexil::AsyncInferenceState> state() {
    return zelto::pexil::getAsyncGraphTimeoutMap().find(gid);
  }
  uint64_t current() {
    auto s = state();
    zelto::DspLock lock(s->mutex);
    return s->currentInferenceId;
  }
  uint64_t gid = 0;
};

TEST_F(Async, TrackedAndUntrackedRequestsAreAnsweredOnTheResponseQueue) {
  HostQueue a, b, response;
  ASSERT_EQ(sendRaw(setupMessage({a.id, b.id}, {freshPriority(), freshPriority()}, response.id)), 0u);
  EXPECT_TRUE(zp_test_dspqueue_is_imported(a.id));
  EXPECT_TRUE(zp_test_dspqueue_is_imported(b.id));
  ExecBuffers bufs(kContext, kGraph);
  bufs.build();

  // A tracked request, held at the graph for a while: the time counts from the read.
  auto loaded = zelto::pexil::getLoadedGraphTable().findFirst(kContext, kGraph);
  loaded->mutex.lock();
  AsyncRequestPacket p = request(1, bufs, 41, true);
  p.vtcmTimeout = 5000;
  ASSERT_EQ(a.write(&p), 0);
  ASSERT_TRUE(eventually([&] { return current() == 41; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  loaded->mutex.unlock();
  AsyncResponsePacket r{};
  ASSERT_TRUE(response.response(r));
  EXPECT_EQ(r.type, 4u);
  EXPECT_EQ(r.graphRegistryId, gid);
  EXPECT_EQ(r.inferenceId, 41u);
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(r.elapsedUs, 20000u);
  EXPECT_EQ(r.reserved0 | r.reserved1, 0u);
  EXPECT_TRUE(bufs.cores[0]->ran());
  EXPECT_EQ(current(), 0u);
  {
    zelto::pexil::ExecuteRecord rec{};
    ASSERT_TRUE(zelto::pexil::readExecuteRecord(bufs.inAddr(), bufs.in.size, rec));
    EXPECT_EQ(rec.vtcmTimeout, 5000u) << "the packet's timeout goes into the record";
  }
  // Finished: type 50 answers 6031 for any finish record of that suffix,
  // a run that ended well included (the host's "no longer running").
  {
    zp_test::OrmandLogCapture log(4);
    EXPECT_EQ(sendRaw(abortMessage(50, kContext, kGraph, gid, 41, 0)), 6031u);
    EXPECT_TRUE(log.contains(" <V> Async Inference UID[" + std::to_string(gid) + ":41]: Inference already aborted\n"));
    EXPECT_FALSE(log.contains("Not found in finish table"));
  }
  EXPECT_EQ(sendRaw(abortMessage(50, kContext, kGraph, gid, 41, 1)), 1100u);
  EXPECT_EQ(sendRaw(abortMessage(50, kContext, kGraph, gid, 42, 0)), 1100u) << "before it ran";

  // Untracked on the second queue; the input address 0 reaches the execute.
  ExecBuffers other(kContext, kGraph);
  other.build();
  AsyncRequestPacket u = request(1, other, 43, false);
  ASSERT_EQ(b.write(&u), 0);
  ASSERT_TRUE(response.response(r));
  EXPECT_EQ(r.inferenceId, 43u);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(other.cores[0]->ran());
  u.input = 0;
  ASSERT_EQ(b.write(&u), 0);
  ASSERT_TRUE(response.response(r));
  EXPECT_EQ(r.status, -1);

  EXPECT_EQ(sendRaw(FlatWriter(35).bytes()), 0u);
  EXPECT_FALSE(zp_test_dspqueue_is_imported(a.id));
  EXPECT_FALSE(zp_test_dspqueue_is_imported(response.id));
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(sendRaw(FlatWriter(35).bytes()), 1100u) << "a second terminate has no response queue";
  EXPECT_TRUE(log.contains(" <E> Response dspqueue close failed: 5\n"));
}

// Buffer addresses in no buffer mapped here (the boundary values 1, 2^31 and
// 2^32 - 1, an address nothing maps, plain process memory) are refused
// before anything reads or writes them: a request is answered 1004, except a
// tracked one whose input lies in none, which is dropped as one whose record
// cannot be read (1004, no response). Nothing runs, and the next good
// request on the queue does.
TEST_F(Async, BufferAddressesInNoMappingAreRefusedAndTheQueueRunsOn) {
  HostQueue q, response;
  ASSERT_EQ(sendRaw(setupMessage({q.id}, {freshPriority()}, response.id)), 0u);
  uint64_t iid = 700;
  for (bool tracked : {false, true}) {
    SCOPED_TRACE(tracked ? "tracked" : "untracked");
    forEachUnmappedBuffer(kContext, kGraph, [&](ExecBuffers& bad, ExecBuffers& good, int which, uint32_t address) {
      AsyncRequestPacket p = request(1, bad, ++iid, tracked);
      (which == 0 ? p.input : which == 1 ? p.inout : p.output) = address;
      zp_test::OrmandLogCapture log(5);
      ASSERT_EQ(q.write(&p), 0);
      AsyncResponsePacket r{};
      if (!(tracked && which == 0)) {
        ASSERT_TRUE(response.response(r));
        EXPECT_EQ(r.inferenceId, iid);
        EXPECT_EQ(r.status, 1004);
        EXPECT_TRUE(log.contains("lies in no buffer mapped here"));
      }
      const uint64_t next = ++iid;
      AsyncRequestPacket g = request(1, good, next, tracked);
      ASSERT_EQ(q.write(&g), 0);
      ASSERT_TRUE(response.response(r));
      EXPECT_EQ(r.inferenceId, next);
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(good.cores[0]->ran());
      EXPECT_TRUE(bad.cores[0]->untouched());
      if (tracked && which == 0) {
        EXPECT_TRUE(log.contains(" <E> Failed to execute async graph: 1004\n"));
      }
    });
  }
  EXPECT_EQ(sendRaw(FlatWriter(35).bytes()), 0u);
}

TEST_F(Async, AnAbortFirstSkipsTheRequestAndAnAbortDuringTheRunAbortsIt) {
  HostQueue q, response;
  ASSERT_EQ(sendRaw(setupMessage({q.id}, {freshPriority()}, response.id)), 0u);
  ExecBuffers bufs(kContext, kGraph);
  bufs.build();
  zp_test::OrmandLogCapture log(5);

  // Aborted before it arrives: answered 6033, the graph not run, no record left.
  EXPECT_EQ(sendRaw(abortMessage(37, kContext, kGraph, gid, 51, 1)), 0u);
  AsyncRequestPacket p = request(1, bufs, 51, true, 1);
  ASSERT_EQ(q.write(&p), 0);
  AsyncResponsePacket r{};
  ASSERT_TRUE(response.response(r));
  EXPECT_EQ(r.status, 6033);
  EXPECT_TRUE(bufs.cores[0]->untouched());
  {
    auto s = state();
    zelto::DspLock lock(s->mutex);
    EXPECT_EQ(s->abortRequests.count(51), 0u);
    EXPECT_EQ(s->finished.count(51), 0u);
  }
  // An abort of another suffix does not stop the request.
  EXPECT_EQ(sendRaw(abortMessage(37, kContext, kGraph, gid, 52, 0)), 0u);
  p = request(1, bufs, 52, true, 1);
  ASSERT_EQ(q.write(&p), 0);
  ASSERT_TRUE(response.response(r));
  EXPECT_EQ(r.status, 0);

  // During the run: the graph is told, the execution answers 6031.
  auto loaded = zelto::pexil::getLoadedGraphTable().findFirst(kContext, kGraph);
  loaded->mutex.lock();
  p = request(1, bufs, 53, true);
  ASSERT_EQ(q.write(&p), 0);
  ASSERT_TRUE(eventually([&] { return current() == 53; }));
  EXPECT_EQ(sendRaw(abortMessage(37, kContext, kGraph, gid, 53, 0)), 0u);
  loaded->mutex.unlock();
  ASSERT_TRUE(response.response(r));
  EXPECT_EQ(r.status, 6031);
  EXPECT_TRUE(log.contains(" <V> Async Inference UID[" + std::to_string(gid) + ":53]: Aborting current inference\n"));
  EXPECT_TRUE(log.contains(" <V> Async Inference UID[" + std::to_string(gid) + ":53]: Execution aborted\n"));
  EXPECT_EQ(sendRaw(abortMessage(50, kContext, kGraph, gid, 53, 0)), 6031u);
  // After it finished an abort only logs.
  EXPECT_EQ(sendRaw(abortMessage(37, kContext, kGraph, gid, 53, 0)), 0u);
  EXPECT_TRUE(log.contains("53]: Inference already finished or aborted\n"));

  // Id 0 while nothing runs equals the idle record's current id: it is the
  // current inference, the graph is told to abort and nothing is recorded.
  // The graph keeps the abort until a run meets it; the run after that one
  // runs whole.
  EXPECT_EQ(sendRaw(abortMessage(37, kContext, kGraph, gid, 0, 0)), 0u);
  EXPECT_TRUE(log.contains(" <V> Async Inference UID[" + std::to_string(gid) + ":0]: Aborting current inference\n"));
  EXPECT_FALSE(log.contains(":0]: Updating abort request table\n"));
  {
    auto s = state();
    zelto::DspLock lock(s->mutex);
    EXPECT_EQ(s->abortRequests.count(0), 0u);
  }
  p = request(1, bufs, 54, true);
  ASSERT_EQ(q.write(&p), 0);
  ASSERT_TRUE(response.response(r));
  EXPECT_EQ(r.status, 6031);
  EXPECT_TRUE(log.contains(" <V> Async Inference UID[" + std::to_string(gid) + ":54]: Execution aborted\n"));
  p = request(1, bufs, 55, true);
  ASSERT_EQ(q.write(&p), 0);
  ASSERT_TRUE(response.response(r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sendRaw(FlatWriter(35).bytes()), 0u);
}

TEST_F(Async, SsrAbortsAndTheAbortMessagesRefusals) {
  zp_test::OrmandLogCapture log(5);
  // Three ids, one suffix: ids 2 and 3 take suffix false.
  std::vector<uint8_t> msg = abortMessage(38, kContext, kGraph, gid, 0, 0);
  std::vector<uint8_t> extra = FlatWriter(0).u64(3).u64(61).u64(62).u64(63).u64(1).u8(1).bytes();
  msg.insert(msg.end(), extra.begin() + 8, extra.end());
  uint32_t n = uint32_t(msg.size());
  std::memcpy(msg.data(), &n, 4);
  EXPECT_EQ(sendRaw(msg), 0u);
  EXPECT_TRUE(log.contains(" <V> signalUidSuffix for activeId 61 is true\n"));
  EXPECT_TRUE(log.contains(" <V> signalUidSuffix for activeId 62 is false\n"));
  EXPECT_TRUE(log.contains(" <V> signalUidSuffix for activeId 63 is false\n"));
  {
    auto s = state();
    zelto::DspLock lock(s->mutex);
    ASSERT_EQ(s->abortRequests.size(), 3u);
    EXPECT_TRUE(s->abortRequests.at(61).uidSuffix);
    EXPECT_FALSE(s->abortRequests.at(63).uidSuffix);
    s->abortRequests.clear();
  }
  std::vector<uint8_t> none = abortMessage(38, kContext, kGraph, gid, 0, 0);
  std::vector<uint8_t> zero = FlatWriter(0).u64(0).u64(0).bytes();
  none.insert(none.end(), zero.begin() + 8, zero.end());
  n = uint32_t(none.size());
  std::memcpy(none.data(), &n, 4);
  EXPECT_EQ(sendRaw(none), 0u) << "zero ids";

  struct Case {
    std::vector<uint8_t> msg;
    uint64_t result;
  } cases[] = {
      {abortMessage(37, kContext, 99, gid, 1, 0), 6002},
      {abortMessage(38, kContext, 99, gid, 1, 0), 1003},  // no lists behind it
      {abortMessage(37, kContext, kGraph, gid + 1000, 1, 0), 1003},
      {abortMessage(50, kContext, 99, gid + 1000, 1, 0), 1003},
      {FlatWriter(37).u64(kContext).bytes(), 1003},
      {FlatWriter(50).bytes(), 1003},
      {msg, 0},
  };
  for (auto& c : cases) EXPECT_EQ(sendRaw(c.msg), c.result);
  std::vector<uint8_t> cut = msg;
  for (size_t k = msg.size() - 8; k > 8; k -= 8) {
    cut.resize(k);
    n = uint32_t(k);
    std::memcpy(cut.data(), &n, 4);
    EXPECT_EQ(sendRaw(cut), 1003u) << k;
  }
  auto s = state();
  zelto::DspLock lock(s->mutex);
  EXPECT_EQ(s->abortRequests.size(), 3u) << "only the whole message recorded";
  s->abortRequests.clear();
}

TEST_F(Async, TheDrainsPacketTypes) {
  HostQueue q, response;
  const uint32_t priority = freshPriority();
  ASSERT_EQ(sendRaw(setupMessage({q.id}, {priority}, response.id)), 0u);
  ExecBuffers bufs(kContext, kGraph);
  bufs.build();
  zp_test::OrmandLogCapture log(5);
  AsyncResponsePacket r{};
  // Type 2: no pool, 1002 logged, no response.
  AsyncRequestPacket p = request(2, bufs, 71, true);
  p.priority = int32_t(priority);
  ASSERT_EQ(q.write(&p), 0);
  ASSERT_TRUE(eventually([&] { return log.contains(" <E> Failed to offload async graph execution: 1002\n"); }));
  EXPECT_TRUE(log.contains(" <E> Unable to find thread pool context for priority " + std::to_string(priority) + "\n"));
  // A short packet is dropped, not run on what the area held before.
  AsyncRequestPacket good = request(1, bufs, 72, false);
  ASSERT_EQ(q.write(&good, 40), 0);
  ASSERT_TRUE(eventually([&] { return log.contains(" <E> Async request of 40 bytes dropped, a request is 64 bytes\n"); }));
  std::vector<uint8_t> big(80, 0);
  std::memcpy(big.data(), &good, 64);
  ASSERT_EQ(q.write(big.data(), 80), 0);
  ASSERT_TRUE(eventually([&] { return log.contains(" <E> Async request of 80 bytes dropped, a request is 64 bytes\n"); }));
  // Tracked without an input, or with one too short for its record: no response.
  AsyncRequestPacket noInput = request(1, bufs, 75, true);
  noInput.input = 0;
  ASSERT_EQ(q.write(&noInput), 0);
  AsyncRequestPacket shortInput = request(1, bufs, 76, true);
  shortInput.inputLen = 16;
  ASSERT_EQ(q.write(&shortInput), 0);
  ASSERT_TRUE(eventually([&] { return log.count(" <E> Failed to execute async graph: 1004\n") == 2; }));
  EXPECT_FALSE(response.response(r, 1000)) << "nothing answered";

  // Type 3 ends the drain; the packet behind it runs at the next callback.
  auto loaded = zelto::pexil::getLoadedGraphTable().findFirst(kContext, kGraph);
  loaded->mutex.lock();
  AsyncRequestPacket first = request(1, bufs, 73, true);
  ASSERT_EQ(q.write(&first), 0);
  ASSERT_TRUE(eventually([&] { return current() == 73; }));
  AsyncRequestPacket stop{};
  stop.type = 3;
  ASSERT_EQ(q.write(&stop), 0);
  AsyncRequestPacket behind = request(1, bufs, 74, false);
  ASSERT_EQ(q.write(&behind), 0);
  loaded->mutex.unlock();
  ASSERT_TRUE(response.response(r));
  EXPECT_EQ(r.inferenceId, 73u);
  ASSERT_TRUE(response.response(r));
  EXPECT_EQ(r.inferenceId, 74u);
  EXPECT_TRUE(log.contains(" <V> " + std::to_string(priority) + " priority thread exit requested\n"));
  // An unknown type stops the drain with 1100.
  stop.type = 9;
  ASSERT_EQ(q.write(&stop), 0);
  ASSERT_TRUE(eventually([&] { return log.contains(" <E> Invalid message type received 9\n"); }));
  EXPECT_EQ(sendRaw(FlatWriter(35).bytes()), 0u);
}

TEST_F(Async, AnOffloadToAPoolTheTestSetUpIsAnsweredByItsWorker) {
  HostQueue q, response;
  const uint32_t priority = freshPriority();
  ASSERT_EQ(sendRaw(setupMessage({q.id}, {priority}, response.id)), 0u);
  auto& pools = zelto::pexil::asyncExecuteState().pools;
  ASSERT_EQ(pools.setupThreadPool("async_test", int32_t(priority), &zelto::pexil::runOffloadedRequest), 0u);
  ExecBuffers bufs(kContext, kGraph);
  bufs.build();
  AsyncRequestPacket p = request(2, bufs, 81, true);
  p.priority = int32_t(priority);
  ASSERT_EQ(q.write(&p), 0);
  AsyncResponsePacket r{};
  ASSERT_TRUE(response.response(r));
  EXPECT_EQ(r.inferenceId, 81u);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(bufs.cores[0]->ran());
  EXPECT_TRUE(eventually([&] { return pools.inflightCount() == 0; })) << "the worker retired its record";
  pools.cleanupThreadPools();
  EXPECT_EQ(sendRaw(FlatWriter(35).bytes()), 0u);
}

TEST_F(Async, ARequestWrittenBeforeTheSetupRunsAtTheImport) {
  HostQueue q, response;
  ExecBuffers bufs(kContext, kGraph);
  bufs.build();
  AsyncRequestPacket p = request(1, bufs, 91, false);
  ASSERT_EQ(q.write(&p), 0);
  ASSERT_EQ(sendRaw(setupMessage({q.id}, {freshPriority()}, response.id)), 0u);
  AsyncResponsePacket r{};
  ASSERT_TRUE(response.response(r));
  EXPECT_EQ(r.inferenceId, 91u);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(bufs.cores[0]->ran());
  EXPECT_EQ(sendRaw(FlatWriter(35).bytes()), 0u);
}

// Requests that fail at once run on the first queues' threads while the setup
// is still importing the later queues and the response queue: each is still
// answered.
TEST_F(Async, RequestsAnsweredBeforeTheSetupReachesTheResponseQueueAreNotLost) {
  constexpr int kQueues = 16;
  std::vector<std::unique_ptr<HostQueue>> queues;
  std::vector<uint64_t> ids;
  std::vector<uint32_t> priorities;
  HostQueue response;
  ExecBuffers bufs(kContext, kGraph);
  bufs.build();
  for (int i = 0; i < kQueues; ++i) {
    queues.push_back(std::make_unique<HostQueue>());
    AsyncRequestPacket p = request(1, bufs, 200 + i, false);
    p.input = 0;
    ASSERT_EQ(queues.back()->write(&p), 0);
    ids.push_back(queues.back()->id);
    priorities.push_back(freshPriority());
  }
  ASSERT_EQ(sendRaw(setupMessage(ids, priorities, response.id)), 0u);
  std::vector<bool> answered(kQueues, false);
  for (int i = 0; i < kQueues; ++i) {
    AsyncResponsePacket r{};
    ASSERT_TRUE(response.response(r)) << "answers so far: " << i;
    EXPECT_EQ(r.status, -1);
    ASSERT_GE(r.inferenceId, 200u);
    ASSERT_LT(r.inferenceId, 200u + kQueues);
    EXPECT_FALSE(answered[r.inferenceId - 200]) << r.inferenceId;
    answered[r.inferenceId - 200] = true;
  }
  EXPECT_EQ(sendRaw(FlatWriter(35).bytes()), 0u);
}

TEST(AsyncSetup, TheSetupsRefusals) {
  zp_test::OrmandLogCapture log(5);
  const uint32_t p0 = freshPriority(), p1 = freshPriority(), p2 = freshPriority();
  HostQueue a, b, response;
  // Two ids, three priorities: nothing imported.
  EXPECT_EQ(sendRaw(setupMessage({a.id, b.id}, {p0, p1, p2}, response.id)), 1004u);
  EXPECT_TRUE(log.contains(" <E> Invalid arguments passed: 2, 3\n"));
  EXPECT_FALSE(zp_test_dspqueue_is_imported(a.id));
  EXPECT_FALSE(zp_test_dspqueue_is_imported(response.id));
  // Cut short anywhere: 1004, nothing imported.
  const std::vector<uint8_t> whole = setupMessage({a.id}, {p0}, response.id, {{6, 1}});
  for (size_t k = 8; k < whole.size(); k += 8) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + k);
    const uint32_t n = uint32_t(k);
    std::memcpy(cut.data(), &n, 4);
    EXPECT_EQ(sendRaw(cut), 1004u) << k;
    EXPECT_FALSE(zp_test_dspqueue_is_imported(a.id));
  }
  // Feature 5 refused, 6 kept once; response id 0 is allowed.
  EXPECT_EQ(sendRaw(setupMessage({a.id}, {p1}, 0, {{5, 1}, {6, 1}, {6, 0}})), 0u);
  EXPECT_TRUE(log.contains(" <E> Feature not found in the supported list for async execute\n"));
  {
    auto& f = zelto::pexil::asyncExecuteState().features;
    zelto::DspLock lock(f.mutex());
    EXPECT_EQ(f.entries().count(5), 0u);
    EXPECT_TRUE(f.entries().at(6));
  }
  EXPECT_TRUE(zp_test_dspqueue_is_imported(a.id));
  // A repeated priority closes everything, the queues of the earlier setup too.
  EXPECT_EQ(sendRaw(setupMessage({b.id}, {p1}, response.id)), 1004u);
  EXPECT_TRUE(log.contains(" <E> Dspqueue with priority " + std::to_string(p1) + " already created\n"));
  EXPECT_FALSE(zp_test_dspqueue_is_imported(a.id));
  EXPECT_FALSE(zp_test_dspqueue_is_imported(b.id));
  EXPECT_TRUE(log.contains(" <E> Failed to cleanup async execute setup: 1100\n"));
  // A failed import closes what came before it.
  zp_test_dspqueue_fail("dspqueue_import", 0x80000410, 1);
  EXPECT_EQ(sendRaw(setupMessage({b.id}, {p2}, response.id)), 1004u);
  zp_test_dspqueue_reset();
  EXPECT_FALSE(zp_test_dspqueue_is_imported(b.id));
  EXPECT_EQ(sendRaw(FlatWriter(35).bytes()), 1100u);
}

}  // namespace
}  // namespace async_execute_test
