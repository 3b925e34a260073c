// Float16 unary ops on croutons of 1x64x64x128: rounding and the exponential
// through the unary tile walk (direct places), the logarithm on whole blocks,
// and GELU on whole blocks, beside memcpy of the output's bytes (the anchor,
// same binary): read each case's bytes per second against BM_Memcpy.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"
#include "ops/unary/fp16_activations.h"
#include "ops/unary/fp16_exp_log.h"
#include "ops/unary/fp16_unary.h"

namespace {

constexpr uint32_t kH = 64, kW = 64, kD = 128;

struct Owned : zp_bench::Tensors {
  F16CroutonTensor& make() {
    return blocked<F16CroutonTensor>(def(F16CroutonTensor::dtype, 1, kH, kW, kD), [](uint8_t* b, unsigned i) {
      auto* p = reinterpret_cast<uint16_t*>(b);
      for (unsigned k = 0; k < 1024; ++k) p[k] = uint16_t(0x3000 + (i * 37 + k * 11) % 0x1800);
    });
  }
};

void BM_Memcpy(benchmark::State& st) {
  const size_t n = size_t(kH) * kW * kD * 2;
  std::vector<uint8_t> src(n, 1), dst(n);
  for (auto _ : st) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

template <GraphStatus (*Fn)(F16CroutonTensor&, F16CroutonTensor const&)>
void BM_Op(benchmark::State& st) {
  Owned o;
  auto& x = o.make();
  auto& out = o.make();
  for (auto _ : st) {
    benchmark::DoNotOptimize(Fn(out, x));
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kH) * kW * kD * 2);
}

GraphStatus round_walk(F16CroutonTensor& o, F16CroutonTensor const& x) { return elementwise_round_fp16_sarn(o, x); }
GraphStatus abs_walk(F16CroutonTensor& o, F16CroutonTensor const& x) { return elementwise_abs_fp16_sarn(o, x); }
GraphStatus exp_pairs(F16CroutonTensor& o, F16CroutonTensor const& x) {
  return fp16_exp<F16CroutonTensor, F16CroutonTensor>(o, x);
}
GraphStatus log_blocks(F16CroutonTensor& o, F16CroutonTensor const& x) { return fp16_log(o, x); }
GraphStatus gelu_blocks(F16CroutonTensor& o, F16CroutonTensor const& x) { return fp16_gelu(o, x); }

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Op<abs_walk>)->Name("BM_Fp16AbsByTiles");
BENCHMARK(BM_Op<round_walk>)->Name("BM_Fp16RoundByTiles");
BENCHMARK(BM_Op<exp_pairs>)->Name("BM_Fp16ExpByColumnPairs");
BENCHMARK(BM_Op<log_blocks>)->Name("BM_Fp16LogBlocks");
BENCHMARK(BM_Op<gelu_blocks>)->Name("BM_Fp16GeluBlocks");
BENCHMARK_MAIN();
