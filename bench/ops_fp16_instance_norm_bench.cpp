// The float16 group normalization's two passes over the input (the Welford
// partial sums and the apply) beside memcpy of the input bytes they read:
// read the ratio of each rate to the copy's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_types.h"
#include "ops/norm/fp16_instance_norm.h"

namespace {

constexpr uint32_t kH = 16, kW = 32, kD = 256;
// 16 * 32 * 256 * 2 = 262144 bytes. The first factor is widened so that the whole product is
// computed in 64 bits.
constexpr int64_t kBytes = int64_t{kH} * kW * kD * 2;

// Fixes the base's two constructor arguments, so that both benchmarks build their tensors with the
// same settings.
struct Tensors : zp_bench::Tensors {
  Tensors() : zp_bench::Tensors(0, 7) {}
};

template <class T>
T& words(Tensors& ts, std::vector<uint32_t> dims, float v) {
  // Fills a tensor with one float value. It writes through a single float pointer and multiplies
  // four extents, so T must be flat with 4-byte elements and dims must have four entries.
  auto& t = ts.make<T>(dims, 0);
  auto* w = static_cast<float*>(t.raw_data());
  for (uint32_t i = 0; i < dims[0] * dims[1] * dims[2] * dims[3]; ++i) w[i] = v;
  return t;
}
// Finite halves in [1, 2).
F16CroutonTensor& input(Tensors& ts) {
  auto& t = ts.make<F16CroutonTensor>({1, kH, kW, kD}, 3);
  // Crouton data is reached block by block through the table, not as one array; each block holds
  // 1024 halves.
  for (unsigned i = 0; i < t.blocktab_len(); ++i) {
    auto* h = static_cast<uint16_t*>(*t.blocktab_at(i));
    // 0x3C00 is 1.0 and the low ten bits are the fraction, so k = 1 in block 0 gives 1 + 37/1024,
    // about 1.036. As 37 is odd, each block takes every fraction once, and the data is never
    // constant.
    for (unsigned k = 0; k < 1024; ++k) h[k] = uint16_t(0x3C00 | ((k * 37 + i) & 0x3FF));
  }
  return t;
}

void BM_PartialSums(benchmark::State& s) {
  Tensors ts;
  auto& in = input(ts);
  auto& st = ts.make<PlainFloatTensor>({1, 1, 2, kD}, 0);
  // One row of 32 equal floats for each of the 16 * 32 = 512 positions.
  auto& r = words<PlainFloatTensor>(ts, {1, 1, kH * kW, 32}, 0.01f);
  for (auto _ : s) {
    benchmark::DoNotOptimize(welford_algorithm_hw_crouton_impl(st, in, r));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes);
}

void BM_Apply(benchmark::State& s) {
  Tensors ts;
  auto& in = input(ts);
  auto& out = ts.make<F16CroutonTensor>({1, kH, kW, kD}, 0);
  // The statistics are a constant 0.5 instead of the result of the partial-sums pass, so this pass
  // is timed alone and does not depend on the other benchmark.
  auto& st = words<PlainFloatTensor>(ts, {1, 1, 2, kD}, 0.5f);
  auto& gp = ts.make<PlainFloat16Tensor>({1, 1, 1, 2 * kD}, 0);
  auto* g = static_cast<uint16_t*>(gp.raw_data());
  for (uint32_t i = 0; i < 2 * kD; ++i) g[i] = 0x3A00;  // 0.75
  auto& b = words<PlainFloatTensor>(ts, {1, 1, 1, kD}, 0.25f);
  for (auto _ : s) {
    benchmark::DoNotOptimize(instance_norm_from_welfords_sf_fp16(out, in, st, gp, b));
    benchmark::ClobberMemory();
  }
  // Counts the input once. Statistics, the gain and bias tables and the written output are left
  // out, so the rate compares directly with the copy.
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes);
}

// The anchor: a copy of the input's bytes.
void BM_Memcpy(benchmark::State& s) {
  std::vector<uint8_t> a(kBytes, 1), b(kBytes);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), kBytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes);
}

}  // namespace

BENCHMARK(BM_PartialSums);
BENCHMARK(BM_Apply);
BENCHMARK(BM_Memcpy);
BENCHMARK_MAIN();
