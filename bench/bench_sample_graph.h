#pragma once
// The sample graph loaded by message 14 into one context, and its execute
// called directly: the set-up and the baseline of the benches that drive it
// through a queue.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "backend/loading/execute_request.h"
#include "backend/loading/graph_creation.h"
#include "backend/transport/message_dispatch.h"
#include "backend/transport/payload_codecs.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/support/flat_writer.h"
#include "tests/support/sample_graph.h"

namespace zp_bench {

inline uint64_t send(const std::vector<uint8_t>& msg) {
  return TransportDspCallBack(0, msg.data(), uint32_t(msg.size()), nullptr, 0, nullptr, 0);
}

inline bool load_sample_graph(uint64_t context, uint64_t graph) {
  send(zp_test::FlatWriter(49).bytes());
  zelto::pexil::GraphInfo info;
  info.graphId = graph;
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
              writeTaggedBlobWithId(b, blob.size(), &region, context) && b.write(8, &intermediate);
    if (region) std::memcpy(region, blob.data(), blob.size());
    return ok;
  };
  // The first pass only counts, the second writes into the sized message.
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
}

// Loaded once per process: each instance is one context's graph.
template <uint64_t Context, uint64_t Graph>
bool sample_graph_loaded() {
  static const bool loaded = load_sample_graph(Context, Graph);
  return loaded;
}

// The execute the queue paths end in, with no queue in front of it.
template <uint64_t Context, uint64_t Graph>
void execute_direct(benchmark::State& state) {
  if (!sample_graph_loaded<Context, Graph>()) return state.SkipWithError("load failed");
  exec_test::ExecBuffers b(Context, Graph);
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

}  // namespace zp_bench
