// The float16 layer normalization's passes (Welford and one-shot statistics,
// the normalize, the short-depth op) beside memcpy of the input bytes they
// read: read the ratio of each rate to the copy's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_types.h"
#include "ops/norm/fp16_layernorm.h"

namespace {

constexpr uint32_t kH = 8, kW = 64, kD = 256;
// 8 * 64 * 256 * 2 = 262144 bytes, the unit in which all five benchmarks of this program report.
constexpr int64_t kBytes = int64_t{kH} * kW * kD * 2;

struct Tensors : zp_bench::Tensors {
  Tensors() : zp_bench::Tensors(0, 7) {}
};

// Tables of ones and halves: finite weights whatever the input.
template <class T>
T& table(Tensors& ts, uint32_t words, float v, uint32_t rows = 1) {
  // Values are stored as float bits whatever T is named for: with Int32Tensor the words hold the
  // pattern of v, not v converted to an integer. T must be flat with 4-byte elements.
  auto& t = ts.make<T>({1, 1, rows, words}, 0);
  auto* w = static_cast<float*>(t.raw_data());
  for (uint32_t i = 0; i < rows * words; ++i) w[i] = v;
  return t;
}
// Inputs of finite halves in [1, 2).
template <class T>
T& input(Tensors& ts, std::vector<uint32_t> dims) {
  auto& t = ts.make<T>(dims, 3);
  // Fills every half of every block, including any that pad the depth, so a kernel working on
  // whole blocks reads finite values throughout.
  for (unsigned i = 0; i < t.blocktab_len(); ++i) {
    auto* h = static_cast<uint16_t*>(*t.blocktab_at(i));
    // OR-ing a ten-bit fraction into 0x3C00 (1.0) keeps the exponent fixed, hence the range. The
    // block index shifts the sequence, so neighbouring blocks differ.
    for (unsigned k = 0; k < 1024; ++k) h[k] = uint16_t(0x3C00 | ((k * 37 + i) & 0x3FF));
  }
  return t;
}

void BM_WelfordMoments(benchmark::State& s) {
  Tensors ts;
  auto& in = input<F16CroutonTensor>(ts, {1, kH, kW, kD});
  // Two rows with one word for each of the 8 * 64 = 512 positions, because the statistics here are
  // taken over depth.
  auto& st = ts.make<Int32Tensor>({1, 1, 2, kH * kW}, 0);
  auto& r = table<PlainFloatTensor>(ts, kD, 0.5f);
  auto& w = table<PlainFloatTensor>(ts, 160, 0.5f);
  for (auto _ : s) {
    // The same 160-word table is passed for both of the last two arguments. Its constant content
    // makes the resulting statistics meaningless as numbers; only the time matters.
    benchmark::DoNotOptimize(compute_welford_partial_sums_depth_sf(st, in, r, w, w));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes);
}

void BM_OneShotMoments(benchmark::State& s) {
  Tensors ts;
  auto& in = input<F16CroutonTensor>(ts, {1, kH, kW, kD});
  auto& st = ts.make<Int32Tensor>({1, 1, 2, kH * kW}, 0);
  auto& r = table<PlainFloatTensor>(ts, kD, 0.5f);
  auto& w = table<PlainFloatTensor>(ts, 160, 0.5f);
  // A single word holding 1e-5, the extra input this form takes where the Welford form has its
  // second table.
  auto& e = table<PlainFloatTensor>(ts, 1, 1e-5f);
  for (auto _ : s) {
    benchmark::DoNotOptimize(compute_depth_moments_full_sf(st, in, r, w, e));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes);
}

void BM_Normalize(benchmark::State& s) {
  Tensors ts;
  auto& in = input<F16CroutonTensor>(ts, {1, kH, kW, kD});
  auto& out = ts.make<F16CroutonTensor>({1, kH, kW, kD}, 0);
  // Ready-made statistics, two rows of 512 words set to 0.5, stand in for a moments pass, so only
  // the normalize is timed. This table and the gain are Int32 tensors that carry float bits.
  auto& st = table<Int32Tensor>(ts, kH * kW, 0.5f, 2);
  auto& g = table<Int32Tensor>(ts, kD, 0.75f);
  auto& b = table<PlainFloatTensor>(ts, kD, 0.25f);
  for (auto _ : s) {
    benchmark::DoNotOptimize(layernorm_depth_normalize_full_sf(out, in, g, b, st));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes);
}

void BM_ShortDepth16(benchmark::State& s) {
  Tensors ts;
  // The width grows 16 times as the depth falls from 256 to 16, so the element count stays 8 *
  // 1024 * 16 = 131072, the same as in the other benchmarks.
  auto& in = input<F16CroutonTensor_TCM>(ts, {1, kH, kW * 16, 16});
  auto& out = ts.make<F16CroutonTensor_TCM>({1, kH, kW * 16, 16}, 0);
  // The gain and bias tables have 32 words each, twice the tensor's depth of 16.
  auto& g = table<PlainFloatTensor_TCM>(ts, 32, 0.75f);
  auto& b = table<PlainFloatTensor_TCM>(ts, 32, 0.25f);
  auto& e = table<PlainFloatTensor>(ts, 1, 1e-5f);
  for (auto _ : s) {
    benchmark::DoNotOptimize(fp16_layernorm_short_depth<4>(out, in, g, b, e));
    benchmark::ClobberMemory();
  }
  // Blocks of 16 channels padded to 32: the bytes of the blocks walked.
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes);
}

// The anchor: a copy of the input's bytes.
void BM_Memcpy(benchmark::State& s) {
  // The copy covers exactly kBytes, so its rate is the denominator for every case above without
  // choosing a size.
  std::vector<uint8_t> a(kBytes, 1), b(kBytes);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), kBytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes);
}

}  // namespace

BENCHMARK(BM_WelfordMoments);
BENCHMARK(BM_OneShotMoments);
BENCHMARK(BM_Normalize);
BENCHMARK(BM_ShortDepth16);
BENCHMARK(BM_Memcpy);
BENCHMARK_MAIN();
