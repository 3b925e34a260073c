// The main job's execute loop: one method-7 round trip of the sample context
// binary through the remote-call stand-in (execute request in shared memory,
// the library's dispatch, the graph's run), without and with the detailed
// profile, against a plain indirect-call loop and a memcpy of the bytes the
// sample's inputs and outputs hold, from the same binary.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_anchors.h"
#include "tests/support/sample_pipeline.h"
#include "tools/host_run.h"
#include "tools/sample_context.h"

namespace {

const std::vector<uint32_t> kDims = {1, 8, 8, 32};
constexpr size_t kElements = 8 * 8 * 32;

using zp_bench::BM_IndirectCall;

// The four tensors' bytes, copied once each.
void BM_MemcpyTensors(benchmark::State& state) {
  std::vector<uint8_t> from(4 * kElements * 4, 1), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * from.size()));
}

void BM_HostExecute(benchmark::State& state) {
  const uint32_t level = static_cast<uint32_t>(state.range(0));
  zp_tools::HostSession s;
  std::string why;
  const std::vector<uint8_t> binary = zp_tools::write_sample_context(kDims);
  std::vector<zp_tools::GraphInfo> graphs;
  if (s.start(ZP_SKEL_PATH, why) != 0 || !zp_tools::readContextBinary(binary, graphs, why) ||
      s.loadContext(binary, graphs, 3) != 0 || s.prepare(graphs[0], level) != 0) {
    state.SkipWithError("the sample did not load");
    return;
  }
  for (size_t i = 0; i < 2; ++i) {
    const std::vector<int32_t> k = zp_test::sample_input_steps(kElements, static_cast<uint32_t>(i + 1));
    float* f = reinterpret_cast<float*>(s.input(i));
    for (size_t j = 0; j < kElements; ++j) f[j] = zp_test::sample_step_value(k[j]);
  }
  zp_tools::ExecuteProfile profile;
  zp_bench::SwitchCount switches;
  for (auto _ : state) {
    if (s.execute(level ? &profile : nullptr) != 0) {
      state.SkipWithError("an execution failed");
      break;
    }
  }
  switches.report(state);
  s.freeContext();
}

BENCHMARK(BM_IndirectCall);
BENCHMARK(BM_MemcpyTensors);
BENCHMARK(BM_HostExecute)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
