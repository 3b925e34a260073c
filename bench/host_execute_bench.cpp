// The main job's execute loop: one method-7 round trip of the sample context
// binary through the remote-call stand-in (execute request in shared memory,
// the library's dispatch, the graph's run), without and with the detailed
// profile, against a plain indirect-call loop and a memcpy of the bytes the
// sample's inputs and outputs hold, from the same binary.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_anchors.h"
#include "platform/timer.h"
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

// Arguments: the profile level (0 none, 2 detailed), the sample's elements
// (1, or the 8x8x32 of kDims). With the detailed profile the bench also
// reports the graph's own time (event 3003) and the sum of its ops' times, in
// microseconds by the time-stamp rate measured over the loop, and what the
// round trip costs beyond the ops.
void BM_HostExecute(benchmark::State& state) {
  const uint32_t level = static_cast<uint32_t>(state.range(0));
  const std::vector<uint32_t> dims = state.range(1) == 1 ? std::vector<uint32_t>{1, 1, 1, 1} : kDims;
  const size_t elements = size_t{dims[0]} * dims[1] * dims[2] * dims[3];
  zp_tools::HostSession s;
  std::string why;
  const std::vector<uint8_t> binary = zp_tools::write_sample_context(dims);
  std::vector<zp_tools::GraphInfo> graphs;
  if (s.start(ZP_SKEL_PATH, why) != 0 || !zp_tools::readContextBinary(binary, graphs, why) ||
      s.loadContext(binary, graphs, 3) != 0 || s.prepare(graphs[0], level) != 0) {
    state.SkipWithError("the sample did not load");
    return;
  }
  for (size_t i = 0; i < 2; ++i) {
    const std::vector<int32_t> k = zp_test::sample_input_steps(elements, static_cast<uint32_t>(i + 1));
    float* f = reinterpret_cast<float*>(s.input(i));
    for (size_t j = 0; j < elements; ++j) f[j] = zp_test::sample_step_value(k[j]);
  }
  zp_tools::ExecuteProfile profile;
  zp_bench::SwitchCount switches;
  uint64_t graph_cycles = 0, op_cycles = 0, runs = 0;
  const uint64_t c0 = fenro_pcycles_read();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (s.execute(level ? &profile : nullptr) != 0) {
      state.SkipWithError("an execution failed");
      break;
    }
    if (level) {
      graph_cycles += profile.total;
      for (auto const& op : profile.ops) op_cycles += op.value;
      ++runs;
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  const double cycles_per_us = ns > 0 ? static_cast<double>(fenro_pcycles_read() - c0) / ns * 1e3 : 0;
  switches.report(state);
  if (runs != 0 && cycles_per_us > 0 && profile.backend == 1) {
    const double per_run = ns / 1e3 / static_cast<double>(state.iterations());
    const double ops_us = static_cast<double>(op_cycles) / static_cast<double>(runs) / cycles_per_us;
    state.counters["graph_us"] = static_cast<double>(graph_cycles) / static_cast<double>(runs) / cycles_per_us;
    state.counters["ops_us"] = ops_us;
    state.counters["beyond_ops_us"] = per_run - ops_us;
  }
  s.freeContext();
}

BENCHMARK(BM_IndirectCall);
BENCHMARK(BM_MemcpyTensors);
BENCHMARK(BM_HostExecute)->ArgNames({"profile", "one"})->ArgsProduct({{0, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
