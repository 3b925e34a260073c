// Asynchronous requests of the sample graph: an untracked and a tracked
// request through a request queue's callback thread and the response queue,
// beside the direct execute and the anchors, a plain indirect-call loop and a
// std::mutex.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "backend/loading/async_execute.h"
#include "backend/loading/execute_request.h"
#include "backend/loading/graph_creation.h"
#include "backend/transport/message_dispatch.h"
#include "backend/transport/payload_codecs.h"
#include "bench/bench_anchors.h"
#include "platform/dspqueue_host.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/support/flat_writer.h"
#include "tests/support/sample_graph.h"

namespace {

using zelto::pexil::AsyncRequestPacket;
using zelto::pexil::AsyncResponsePacket;

constexpr uint64_t kContext = 9, kGraph = 1;

using zp_bench::BM_IndirectCall;
using zp_bench::BM_StdMutex;

uint64_t send(const std::vector<uint8_t>& msg) {
  return TransportDspCallBack(0, msg.data(), uint32_t(msg.size()), nullptr, 0, nullptr, 0);
}

// The sample graph loaded once by message 14.
bool loadGraph() {
  static const bool loaded = [] {
    send(zp_test::FlatWriter(49).bytes());
    zelto::pexil::GraphInfo info;
    info.graphId = kGraph;
    info.name = "bench";
    info.tolmThreads = 1001;
    info.ioDmaBypass = 1;
    info.sarnThreads = 2;
    info.numInputs = 2;
    info.numOutputs = 2;
    const std::vector<uint8_t> blob = zp_test::write_sample_graph();
    auto write = [&](zelto::BinaryBuffer& b) {
      using namespace zelto::pexil;
      void* region = nullptr;
      const uint64_t intermediate = 0;
      bool ok = writeWeightsRegion(b, 0, 0, 0) && writeWeightsRegion(b, 0, 0, 0) && writeGraphInfo(b, info) &&
                writeTaggedBlobWithId(b, blob.size(), &region, kContext) && b.write(8, &intermediate);
      if (region) std::memcpy(region, blob.data(), blob.size());
      return ok;
    };
    zelto::BinaryBuffer counting(8);
    write(counting);
    std::vector<uint8_t> msg(counting.getBufferSize(), 0);
    zelto::BinaryBuffer b(msg.size(), msg.data(), 8);
    write(b);
    const uint32_t type = 14, n = uint32_t(msg.size());
    std::memcpy(msg.data(), &n, 4);
    std::memcpy(msg.data() + 4, &type, 4);
    std::vector<uint8_t> profile(32, 0);
    zelto::pexil::initLoadProfileFlatData(profile.data(), 0, 4);
    return TransportDspCallBack(0, msg.data(), n, profile.data(), uint32_t(profile.size()), nullptr, 0) == 0;
  }();
  return loaded;
}

void BM_ExecuteDirect(benchmark::State& state) {
  if (!loadGraph()) return state.SkipWithError("load failed");
  exec_test::ExecBuffers b(kContext, kGraph);
  b.build();
  zelto::DspTimestamp now;
  now.setNow();
  for (auto _ : state) {
    zelto::pexil::ExecuteTimes times;
    int32_t s = zelto::pexil::graphExecuteCall(b.inAddr(), b.in.size, b.inoutAddr(), b.inout.size(), b.outAddr(),
                                               b.out.size, times, now, 0, 0, nullptr, false);
    benchmark::DoNotOptimize(s);
  }
}

// One request queue of its own priority and the response queue, set up by
// message 34 and closed by message 35.
struct Queues {
  explicit Queues(uint32_t priority) {
    zp_dspq_host_create(0, &request, &requestHost);
    zp_dspq_host_create(0, &response, &responseHost);
    zp_test::FlatWriter w(34);
    w.u32(1).u64(request).u32(1).u32(priority).u64(response).u64(0);
    ok = send(w.bytes()) == 0;
  }
  ~Queues() {
    send(zp_test::FlatWriter(35).bytes());
    zp_dspq_host_destroy(requestHost);
    zp_dspq_host_destroy(responseHost);
  }
  uint64_t request = 0, response = 0;
  zp_dspq_host *requestHost = nullptr, *responseHost = nullptr;
  bool ok = false;
};

void requestRoundTrip(benchmark::State& state, uint32_t priority, bool tracked) {
  if (!loadGraph()) return state.SkipWithError("load failed");
  exec_test::ExecBuffers b(kContext, kGraph);
  b.build();
  Queues q(priority);
  if (!q.ok) return state.SkipWithError("setup failed");
  AsyncRequestPacket p{};
  p.type = 1;
  p.input = b.inAddr();
  p.inputLen = uint32_t(b.in.size);
  p.inout = b.inoutAddr();
  p.inoutLen = uint32_t(b.inout.size());
  p.output = b.outAddr();
  p.outputLen = uint32_t(b.out.size);
  p.flags = tracked ? 1 : 0;
  AsyncResponsePacket r{};
  uint64_t inference = 0;
  for (auto _ : state) {
    p.inferenceId = ++inference;
    zp_dspq_host_write(q.requestHost, 0, 0, nullptr, sizeof p, &p, DSPQUEUE_TIMEOUT_NONE);
    uint32_t flags = 0, n = 0, len = 0;
    zp_dspq_host_read(q.responseHost, &flags, 0, &n, nullptr, sizeof r, &len, &r, DSPQUEUE_TIMEOUT_NONE);
    if (r.status != 0) return state.SkipWithError("execute failed");
  }
}

// Every priority is set up once per process: each benchmark has its own.
void BM_UntrackedRequestThroughTheQueues(benchmark::State& state) {
  static uint32_t priority = 1000;
  requestRoundTrip(state, ++priority, false);
}
void BM_TrackedRequestThroughTheQueues(benchmark::State& state) {
  static uint32_t priority = 2000;
  requestRoundTrip(state, ++priority, true);
}

BENCHMARK(BM_IndirectCall);
BENCHMARK(BM_StdMutex);
BENCHMARK(BM_ExecuteDirect);
BENCHMARK(BM_UntrackedRequestThroughTheQueues)->UseRealTime();
BENCHMARK(BM_TrackedRequestThroughTheQueues)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
