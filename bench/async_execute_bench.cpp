// Asynchronous requests of the sample graph: an untracked and a tracked
// request through a request queue's callback thread and the response queue,
// beside the direct execute and the anchors, a plain indirect-call loop and a
// std::mutex.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "backend/loading/async_execute.h"
#include "bench/bench_anchors.h"
#include "bench/bench_sample_graph.h"
#include "platform/dspqueue_host.h"

namespace {

using zelto::pexil::AsyncRequestPacket;
using zelto::pexil::AsyncResponsePacket;

constexpr uint64_t kContext = 9, kGraph = 1;

using zp_bench::BM_IndirectCall;
using zp_bench::BM_StdMutex;

void BM_ExecuteDirect(benchmark::State& state) { zp_bench::execute_direct<kContext, kGraph>(state); }

// One request queue of its own priority and the response queue, set up by
// message 34 and closed by message 35.
struct Queues {
  explicit Queues(uint32_t priority) {
    zp_dspq_host_create(0, &request, &requestHost);
    zp_dspq_host_create(0, &response, &responseHost);
    zp_test::FlatWriter w(34);
    w.u32(1).u64(request).u32(1).u32(priority).u64(response).u64(0);
    ok = zp_bench::send(w.bytes()) == 0;
  }
  ~Queues() {
    zp_bench::send(zp_test::FlatWriter(35).bytes());
    zp_dspq_host_destroy(requestHost);
    zp_dspq_host_destroy(responseHost);
  }
  uint64_t request = 0, response = 0;
  zp_dspq_host *requestHost = nullptr, *responseHost = nullptr;
  bool ok = false;
};

void requestRoundTrip(benchmark::State& state, uint32_t priority, bool tracked) {
  if (!zp_bench::sample_graph_loaded<kContext, kGraph>()) return state.SkipWithError("load failed");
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
