// Packets of a priority's DSP queue: one packet through the dispatch alone,
// a handshake answered on the queue, a handshake and an execute of the sample
// graph through the queue's callback thread, and the same execute called
// directly; anchors: a plain indirect-call loop and a std::mutex.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "backend/loading/dsp_queue_polling.h"
#include "backend/loading/execute_request.h"
#include "backend/loading/graph_creation.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/transport/message_dispatch.h"
#include "backend/transport/payload_codecs.h"
#include "bench/bench_anchors.h"
#include "platform/dspqueue_host.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/support/flat_writer.h"
#include "tests/support/sample_graph.h"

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

// The sample graph loaded once by message 14.
bool loadGraph() {
  static const bool loaded = [] {
    std::vector<uint8_t> hello = zp_test::FlatWriter(49).bytes();
    TransportDspCallBack(0, hello.data(), uint32_t(hello.size()), nullptr, 0, nullptr, 0);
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

void BM_ExecutePacketThroughTheQueue(benchmark::State& state) {
  if (!loadGraph()) return state.SkipWithError("load failed");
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
