// Packets of a priority's DSP queue: one packet through the dispatch alone,
// a handshake answered on the queue, a handshake and an execute of the sample
// graph through the queue's callback thread, and the same execute called
// directly; anchors: a plain indirect-call loop and a std::mutex.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "backend/loading/dsp_queue_polling.h"
#include "backend/provider/pexil_provider_internal.h"
#include "bench/bench_anchors.h"
#include "bench/bench_sample_graph.h"
#include "platform/dspqueue_host.h"

namespace {

using zelto::pexil::DspQueuePollingCtx;
using zelto::pexil::PollingPacket;
using zelto::pexil::PollingReply;

constexpr uint64_t kContext = 5, kGraph = 1;

using zp_bench::BM_IndirectCall;
using zp_bench::BM_StdMutex;

// A host queue and a polling context that imported it.
struct Queue {
  Queue() {
    zp_dspq_host_create(0, &id, &host);
    ctx.import(id, 100);
  }
  ~Queue() {
    ctx.close();
    zp_dspq_host_destroy(host);
  }
  bool reply(PollingReply& r, uint32_t timeout) {
    uint32_t flags = 0, n = 0, len = 0;
    return zp_dspq_host_read(host, &flags, 0, &n, nullptr, sizeof r, &len, &r, timeout) == 0;
  }
  uint64_t id = 0;
  zp_dspq_host* host = nullptr;
  DspQueuePollingCtx ctx;
};

void BM_DispatchStopPacket(benchmark::State& state) {
  Queue q;
  PollingPacket p{};
  p.type = 3;
  uint64_t last = 0;
  for (auto _ : state) {
    last = zelto::pexil::dispatchPollingQueuePacket(q.ctx.queue, &q.ctx, p, last);
    benchmark::DoNotOptimize(last);
  }
}

void BM_DispatchHandshake(benchmark::State& state) {
  Queue q;
  PollingPacket p{};
  p.type = 4;
  PollingReply r{};
  for (auto _ : state) {
    zelto::pexil::dispatchPollingQueuePacket(q.ctx.queue, &q.ctx, p, 0);
    q.reply(r, 0);
    benchmark::DoNotOptimize(r);
  }
}

void BM_HandshakeThroughTheQueue(benchmark::State& state) {
  Queue q;
  PollingPacket p{};
  p.type = 4;
  PollingReply r{};
  for (auto _ : state) {
    zp_dspq_host_write(q.host, 0, 0, nullptr, sizeof p, &p, DSPQUEUE_TIMEOUT_NONE);
    q.reply(r, DSPQUEUE_TIMEOUT_NONE);
    benchmark::DoNotOptimize(r);
  }
}

void BM_ExecuteDirect(benchmark::State& state) { zp_bench::execute_direct<kContext, kGraph>(state); }

void BM_ExecutePacketThroughTheQueue(benchmark::State& state) {
  if (!zp_bench::sample_graph_loaded<kContext, kGraph>()) return state.SkipWithError("load failed");
  exec_test::ExecBuffers b(kContext, kGraph);
  b.build();
  Queue q;
  PollingPacket p{};
  p.type = 1;
  p.idleTime = 2000;  // the callback keeps polling between packets
  p.first = b.inAddr();
  p.firstLen = uint32_t(b.in.size);
  p.second = b.inoutAddr();
  p.secondLen = uint32_t(b.inout.size());
  p.output = b.outAddr();
  p.outputLen = uint32_t(b.out.size);
  PollingReply r{};
  for (auto _ : state) {
    zp_dspq_host_write(q.host, 0, 0, nullptr, sizeof p, &p, DSPQUEUE_TIMEOUT_NONE);
    q.reply(r, DSPQUEUE_TIMEOUT_NONE);
    if (r.code != 0) return state.SkipWithError("execute failed");
  }
}

BENCHMARK(BM_IndirectCall);
BENCHMARK(BM_StdMutex);
BENCHMARK(BM_DispatchStopPacket);
BENCHMARK(BM_DispatchHandshake);
BENCHMARK(BM_HandshakeThroughTheQueue)->UseRealTime();
BENCHMARK(BM_ExecuteDirect);
BENCHMARK(BM_ExecutePacketThroughTheQueue)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
