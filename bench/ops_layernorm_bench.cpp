// The split layer normalization's per-element passes (moments and normalize,
// 8- and 16-bit, and the compat 16-bit normalize through the normalize
// kernel) beside memcpy of the input bytes they read: read the ratio of each
// rate to the copy's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"
#include "ops/norm/layernorm.h"
#include "ops/common/norm_rsqrt.h"

namespace {

// Times the moments and the normalize steps of a layer normalization separately, with all tensors
// prepared before the timed loop. The normalize cases do not use moments computed here:
// fill_normvals, or the compat case itself, writes their per-token values directly. Where a
// template takes kReshaped, true means an input of kH rows and false an input of one. Two scalar
// loops and a memcpy give rates to compare with, and each rate counts input bytes only.
constexpr uint32_t kH = 8, kW = 64, kD = 256;

// Flat storage stepped by 0, blocks by 7.
struct Tensors : zp_bench::Tensors {
  Tensors() : zp_bench::Tensors(0, 7) {}
};

// Normalization values of small e and a mid multiplier for every token.
void fill_normvals(Int32Tensor& nv, uint32_t words, bool q16) {
  auto* w = static_cast<int32_t*>(nv.raw_data());
  // The three kinds of value lie in consecutive rows of R words, so words must not exceed R and nv
  // needs at least 3 * R words.
  const uint32_t R = nv.dim(3);
  for (uint32_t i = 0; i < words; ++i) {
    // The 8-bit form packs the same 16-bit value, 0xE000 or -8192, into both halves of the word,
    // while the 16-bit form uses the whole word for -3932160.
    w[i] = q16 ? -32768 * 120 : int32_t(0xE000E000u);
    w[R + i] = 40000;
    w[2 * R + i] = q16 ? -3 : 1;
  }
}

template <bool kReshaped>
void BM_Moments8(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({1, kReshaped ? kH : 1, kW, kD}, 3);
  auto& m = ts.make<Int32Tensor>({1, 1, 2, 64 * kW}, 0);
  for (auto _ : s) {
    // Both calls are compiled in either instance, so the two functions must keep the same
    // parameters and return type.
    GraphStatus r = kReshaped ? layernorm_2d_reshaped_moments_sarn_impl(m, in) : layernorm_2d_moments_sarn_impl(m, in);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * (kReshaped ? kH : 1) * kW * kD);
}

template <bool kReshaped>
void BM_Normalize8(benchmark::State& s) {
  Tensors ts;
  const uint32_t H = kReshaped ? kH : 1;
  auto& in = ts.make<QUint8CroutonTensor>({1, H, kW, kD}, 3);
  auto& out = ts.make<QUint8CroutonTensor>({1, H, kW, kD}, 0);
  auto& nv = ts.make<Int32Tensor>({1, 1, 3, 32 * kW * 8}, 0);
  // The count equals the last dimension of nv, 32 * 64 * 8 = 16384, so each row is filled to its
  // end.
  fill_normvals(nv, 32 * kW * 8, false);
  auto& g = ts.make<QuantInt16Tensor>({1, 1, 2, 64 * kD / 32}, 1);
  auto& b = ts.make<Int32Tensor>({1, 1, 4, kD}, 0);
  for (auto _ : s) {
    GraphStatus r = kReshaped ? layernorm_2d_qu8_normalize_reshaped_fixedpoint(out, in, nv, g, b)
                              : layernorm_2d_qu8_normalize_fixedpoint(out, in, nv, g, b);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * H * kW * kD);
}

template <bool kReshaped>
void BM_Moments16(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QUint16CroutonTensor>({1, kReshaped ? kH : 1, kW, kD}, 3);
  // Sized alike for both variants: 8 * 64 = 512 words per row, one for each token of the eight-row
  // input.
  auto& m = ts.make<Int32Tensor>({1, 1, 3, 8 * kW}, 0);
  for (auto _ : s) {
    GraphStatus r =
        kReshaped ? layernorm_q16_2d_reshaped_moments_sarn_impl(m, in) : layernorm_q16_2d_moments_sarn_impl(m, in);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * (kReshaped ? kH : 1) * kW * kD * 2);
}

void BM_Normalize16(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QUint16CroutonTensor>({1, kH, kW, kD}, 3);
  auto& out = ts.make<QUint16CroutonTensor>({1, kH, kW, kD}, 0);
  auto& nv = ts.make<Int32Tensor>({1, 1, 3, 8 * kW}, 0);
  fill_normvals(nv, 8 * kW, true);
  auto& g = ts.make<QuantInt16Tensor>({1, 1, 1, 2 * kD}, 1);
  auto& b = ts.make<Int32Tensor>({1, 1, 1, kD}, 0);
  for (auto _ : s) {
    GraphStatus r = layernorm_q16_normalize_fixedpoint(out, in, nv, g, b);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kH * kW * kD * 2);
}

void BM_CompatNormalize16Reshaped(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QUint16CroutonTensor>({1, kH, kW, kD}, 3);
  auto& out = ts.make<QUint16CroutonTensor>({1, kH, kW, kD}, 0);
  auto& nv = ts.make<Int32Tensor>({1, 1, 2, 8 * kW}, 0);
  auto* w = static_cast<uint32_t*>(nv.raw_data());
  for (uint32_t i = 0; i < 8 * kW; ++i) {
    // nv takes plain float bits here, whereas g and b below take the words of qf32_encode. All
    // three are Int32Tensors, so the compiler would not notice a mix-up.
    w[i] = trisk::ops_int::float_bits(30000.0f);
    // The second row starts at word 8 * kW = 512, the last dimension of nv.
    w[8 * kW + i] = trisk::ops_int::float_bits(1.0f / 3000.0f);
  }
  auto& g = ts.make<Int32Tensor>({1, 1, 1, kD}, 0);
  auto& b = ts.make<Int32Tensor>({1, 1, 1, kD}, 0);
  for (uint32_t d = 0; d < kD; ++d) {
    static_cast<uint32_t*>(g.raw_data())[d] = trisk::ops_int::qf32_encode(2000.0f);
    static_cast<uint32_t*>(b.raw_data())[d] = trisk::ops_int::qf32_encode(30000.0f);
  }
  for (auto _ : s) {
    GraphStatus r = layernorm_q16_2d_normalize_reshaped(out, in, nv, g, b);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kH * kW * kD * 2);
}

// The plain scalar loops of the normalizes (the other anchor): the same
// per-element arithmetic over flat codes, one token's A, M and e per row of
// kD channels, gamma and beta per channel.
void BM_Normalize8ScalarLoop(benchmark::State& s) {
  const size_t n = size_t{kH} * kW * kD;
  std::vector<uint8_t> q(n, 3), y(n);
  std::vector<int16_t> g(kD, 1);
  std::vector<int32_t> beta(kD, 0);
  // The same A, M and e that fill_normvals writes for the 8-bit case.
  const int32_t A = int16_t(0xE000), M = 40000, e = 1;
  for (auto _ : s) {
    for (size_t t = 0; t < n / kD; ++t)
      for (uint32_t k = 0; k < kD; ++k) {
        // With this A the sum is zero at code 128 and stays within -8192 to 8128, so the cast to
        // 16 bits loses nothing. For the code 3 used here it is 192 - 8192 = -8000.
        int32_t p = int32_t{int16_t(64 * int32_t{q[t * kD + k]} + A)} * g[k];
        // Shifting as unsigned gives a negative p a defined result; -8000 becomes -16000.
        p = int32_t(uint32_t(p) << e);
        p = int32_t((int64_t{p} * M) >> 16);
        // Adding 32 before the shift by 6 rounds to the nearest 64th. The sum is taken in 64 bits
        // and capped, so it cannot wrap. Here -9766 + 32 = -9734, which shifts to -153 and is
        // stored as 0.
        p = int32_t(std::min<int64_t>(int64_t{p} + 32, INT32_MAX));
        const int32_t v = int32_t(uint32_t(beta[k]) + uint32_t(p >> 6));
        y[t * kD + k] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}

void BM_Normalize16ScalarLoop(benchmark::State& s) {
  const size_t n = size_t{kH} * kW * kD;
  std::vector<uint16_t> q(n, 3), z(n);
  std::vector<int16_t> g(kD, 1);
  std::vector<int32_t> b(kD, 0);
  const int32_t A = -32768 * 120, m = 40000, sh = 33;
  for (auto _ : s) {
    for (size_t t = 0; t < n / kD; ++t)
      for (uint32_t k = 0; k < kD; ++k) {
        const int64_t xs = int64_t{32768} * q[t * kD + k] + A;
        // Clamps before the multiplication; code 3 gives 98304 - 3932160 = -3833856, well inside
        // the range.
        const int32_t x = xs > INT32_MAX ? INT32_MAX : xs < INT32_MIN ? INT32_MIN : int32_t(xs);
        // Shifting by 33, adding 1 and shifting once more divides by 2^34 with rounding: -3833856
        // * 40000 goes to -18, then -17, then -9. The inner product g[k] * m is 32-bit, and m =
        // 40000 keeps it in range even for g[k] = -32768.
        int64_t y = (((int64_t{x} * (int32_t{g[k]} * m)) >> sh) + 1) >> 1;
        y = y > INT32_MAX ? INT32_MAX : y < INT32_MIN ? INT32_MIN : y;
        const int64_t v = y + b[k];
        z[t * kD + k] = uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v);
      }
    benchmark::DoNotOptimize(z.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n) * 2);
}

// The anchor: a copy of the bytes of one input of n elements of size e.
void BM_Memcpy(benchmark::State& s) {
  const size_t n = size_t(s.range(0));
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}

}  // namespace

BENCHMARK(BM_Moments8<false>);
BENCHMARK(BM_Moments8<true>);
BENCHMARK(BM_Normalize8<false>);
BENCHMARK(BM_Normalize8<true>);
BENCHMARK(BM_Moments16<false>);
BENCHMARK(BM_Moments16<true>);
BENCHMARK(BM_Normalize16);
BENCHMARK(BM_CompatNormalize16Reshaped);
BENCHMARK(BM_Normalize8ScalarLoop);
BENCHMARK(BM_Normalize16ScalarLoop);
// The sizes are 16384, 131072 and 262144 bytes: the inputs of the one-row 8-bit, the eight-row
// 8-bit and the eight-row 16-bit cases. Compare each case with the copy of its own size, since
// cache effects change the copy's rate.
BENCHMARK(BM_Memcpy)->Arg(kW * kD)->Arg(kH * kW * kD)->Arg(2 * kH * kW * kD);
BENCHMARK_MAIN();
