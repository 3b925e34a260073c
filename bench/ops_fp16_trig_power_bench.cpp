// Float16 trigonometry and power on croutons of 1x64x64x128 (sine and
// arctangent through the unary tile walk, power on whole blocks) and the
// random-normal fill of as many flat elements, beside memcpy of the output's
// bytes (the anchor, same binary): read each case's bytes per second against
// BM_Memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_types.h"
#include "ops/unary/fp16_power_random.h"
#include "ops/unary/fp16_trig.h"

namespace {

// Times float16 operators on tensors built once before the loop, so the timed part holds just the
// operator call. BM_Unary takes its operator as a template argument, and sin_tiles and atan_tiles
// adapt two operators to the one signature it accepts. Each case reports kBytes per pass, 64 * 64
// * 128 * 2 = 1048576, which keeps the rates comparable.
constexpr uint32_t kH = 64, kW = 64, kD = 128;
constexpr int64_t kBytes = int64_t(kH) * kW * kD * 2;

struct Owned : zp_bench::Tensors {
  F16CroutonTensor& make(uint16_t base) {
    return blocked<F16CroutonTensor>(def(F16CroutonTensor::dtype, 1, kH, kW, kD), [base](uint8_t* b, unsigned i) {
      auto* p = reinterpret_cast<uint16_t*>(b);
      // The offset wraps below 0x1400 = 5120 codes, which keeps the inputs positive and finite:
      // base 0x3000 spans 0.125 to just under 4, base 0x3800 spans 0.5 to just under 16. For i = 1
      // and k = 2 the offset is 37 + 22 = 59.
      for (unsigned k = 0; k < 1024; ++k) p[k] = uint16_t(base + (i * 37 + k * 11) % 0x1400);
    });
  }
};

void BM_Memcpy(benchmark::State& st) {
  std::vector<uint8_t> src(kBytes, 1), dst(kBytes);
  for (auto _ : st) {
    std::memcpy(dst.data(), src.data(), kBytes);
    benchmark::DoNotOptimize(dst.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * kBytes);
}

template <GraphStatus (*Fn)(F16CroutonTensor&, F16CroutonTensor const&)>
void BM_Unary(benchmark::State& st) {
  Owned o;
  auto& x = o.make(0x3000);
  auto& out = o.make(0);
  for (auto _ : st) {
    benchmark::DoNotOptimize(Fn(out, x));
    // Makes the compiler treat the stores into out as observed, so no pass can be dropped as
    // repeated work.
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * kBytes);
}

// Binds the second template argument, since BM_Unary accepts only a function of one output and one
// input.
GraphStatus sin_tiles(F16CroutonTensor& o, F16CroutonTensor const& x) { return sin_cos_fp16_sarn<F16CroutonTensor, 0>(o, x); }
GraphStatus atan_tiles(F16CroutonTensor& o, F16CroutonTensor const& x) { return atan_fp16_opt(o, x); }

void BM_PowerBlocks(benchmark::State& st) {
  Owned o;
  // a and b share their offsets, and 0x800 more in the code raises the float16 exponent by two, so
  // each element of a is four times its partner in b.
  auto& a = o.make(0x3800);
  auto& b = o.make(0x3000);
  auto& out = o.make(0);
  for (auto _ : st) {
    benchmark::DoNotOptimize(power_sarn_impl(out, a, b));
    benchmark::ClobberMemory();
  }
  // Counts the output alone, although two inputs of the same size go in.
  st.SetBytesProcessed(int64_t(st.iterations()) * kBytes);
}

void BM_RandomNormal(benchmark::State& st) {
  zp_bench::Tensors t;
  auto& out = t.flat<PlainFloat16Tensor>(t.def(PlainFloat16Tensor::dtype, 1, kH, kW, kD), 128, zp_bench::byte_fill(0));
  auto& like = t.flat<Int32Tensor>(t.def(Int32Tensor::dtype, 1, 1, 1, 1), 128, zp_bench::byte_fill(0));
  auto& ctl = t.flat<Int32Tensor>(t.def(Int32Tensor::dtype, 1, 1, 1, 3), 128, zp_bench::byte_fill(1));
  auto& v = t.flat<PlainFloatTensor>(t.def(PlainFloatTensor::dtype, 1, 1, 1, 1), 128, zp_bench::byte_fill(0));
  for (auto _ : st) {
    // v is passed three times, so those three arguments share one value.
    benchmark::DoNotOptimize(fp16_rnl_sarn_impl<Int32Tensor, PlainFloat16Tensor>(out, like, v, v, v, ctl));
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * kBytes);
}

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Unary<sin_tiles>)->Name("BM_Fp16SinByTiles");
BENCHMARK(BM_Unary<atan_tiles>)->Name("BM_Fp16AtanByTiles");
BENCHMARK(BM_PowerBlocks)->Name("BM_Fp16PowerBlocks");
BENCHMARK(BM_RandomNormal)->Name("BM_Fp16RandomNormalFlat");
BENCHMARK_MAIN();
