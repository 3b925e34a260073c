// The main job's sample graph (two float inputs quantized to 16 bits, their
// sum and difference in the quantized domain, both dequantized) through the
// method-7 round trip, beside two anchors from the same binary: a memcpy of
// the bytes the graph's inputs and outputs hold, and a fused scalar loop of
// the same arithmetic (the same codes and values, element by element).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/sample_pipeline.h"
#include "tools/host_run.h"
#include "tools/sample_context.h"

namespace {

std::vector<uint32_t> dims_of(int64_t which) {
  return which == 0 ? std::vector<uint32_t>{1, 8, 8, 32} : std::vector<uint32_t>{1, 56, 56, 64};
}
size_t count(std::vector<uint32_t> const& d) { return size_t{d[0]} * d[1] * d[2] * d[3]; }

std::vector<float> inputs(size_t n, uint32_t seed) {
  const std::vector<int32_t> k = zp_test::sample_input_steps(n, seed);
  std::vector<float> f(n);
  for (size_t j = 0; j < n; ++j) f[j] = zp_test::sample_step_value(k[j]);
  return f;
}

// Two inputs and two outputs of four bytes an element.
void BM_SampleMemcpy(benchmark::State& state) {
  const size_t n = count(dims_of(state.range(0)));
  std::vector<uint8_t> from(16 * n, 1), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * from.size()));
}

// Quantize both (step 1/16, offset 32768, halves away from zero), add and
// subtract in floats, requantize (nearest even), dequantize.
void BM_SampleFusedLoop(benchmark::State& state) {
  const size_t n = count(dims_of(state.range(0)));
  const std::vector<float> a = inputs(n, 1), b = inputs(n, 2);
  std::vector<float> y(n), z(n);
  auto code = [](float x) {
    const float p = x * 16.0f;
    const float r = std::trunc(p) + (p - std::trunc(p) >= 0.5f ? 1.0f : p - std::trunc(p) <= -0.5f ? -1.0f : 0.0f);
    return std::clamp(static_cast<int32_t>(r) + 32768, 0, 65535);
  };
  auto requant = [](float v) {
    return std::clamp(static_cast<int32_t>(__builtin_rintf(v * 16.0f + 32768.0f)), 0, 65535);
  };
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      const float va = static_cast<float>(code(a[i]) - 32768) * 0.0625f;
      const float vb = static_cast<float>(code(b[i]) - 32768) * 0.0625f;
      y[i] = static_cast<float>(requant(va + vb) - 32768) * 0.0625f;
      z[i] = static_cast<float>(requant(va - vb) - 32768) * 0.0625f;
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::DoNotOptimize(z.data());
    benchmark::ClobberMemory();
  }
}

void BM_SampleGraph(benchmark::State& state) {
  const std::vector<uint32_t> dims = dims_of(state.range(0));
  const size_t n = count(dims);
  zp_tools::HostSession s;
  std::string why;
  const std::vector<uint8_t> binary = zp_tools::write_sample_context(dims);
  std::vector<zp_tools::GraphInfo> graphs;
  if (s.start(ZP_SKEL_PATH, why) != 0 || !zp_tools::readContextBinary(binary, graphs, why) ||
      s.loadContext(binary, graphs, 3) != 0 || s.prepare(graphs[0], 0) != 0) {
    state.SkipWithError("the sample did not load");
    return;
  }
  for (size_t i = 0; i < 2; ++i) {
    const std::vector<float> f = inputs(n, static_cast<uint32_t>(i + 1));
    std::memcpy(s.input(i), f.data(), 4 * n);
  }
  for (auto _ : state) {
    if (s.execute(nullptr) != 0) {
      state.SkipWithError("an execution failed");
      break;
    }
  }
  s.freeContext();
}

BENCHMARK(BM_SampleMemcpy)->Arg(0)->Arg(1);
BENCHMARK(BM_SampleFusedLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleGraph)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
