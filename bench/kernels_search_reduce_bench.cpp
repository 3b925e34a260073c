// Arg-max, softmax and reduce-sum kernels beside a plain scalar loop of the
// same work from the same binary: read each kernel's items per second against
// its Scalar neighbour.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "reduce_sum.h"
#include "search_sort.h"
#include "softmax.h"
#include "sarn_tensor_view.h"

namespace {

// The generator restarts from the same seed on every call, so a scalar loop and its kernel
// neighbour get identical bytes for equal n, and runs are repeatable.
std::vector<uint8_t> bytes(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = uint8_t(rng());
  return v;
}

constexpr int32_t kRows = 64;

// Arg-max along rows of n bytes.
void BM_ScalarArgmaxRows(benchmark::State& s) {
  const int32_t n = int32_t(s.range(0));
  const auto in = bytes(size_t(n) * kRows);
  std::vector<int32_t> out(kRows);
  for (auto _ : s) {
    for (int32_t r = 0; r < kRows; ++r) {
      const uint8_t* p = in.data() + r * n;
      // Starting from index 0 requires n to be at least 1.
      int32_t best = 0;
      for (int32_t i = 1; i < n; ++i)
        if (p[i] > p[best]) best = i;
      out[r] = best;
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Items are the input bytes scanned, not the rows, so rates at different row lengths can be
  // compared.
  s.SetItemsProcessed(int64_t(s.iterations()) * n * kRows);
}
void BM_FindMaxAndIndexInDepthB(benchmark::State& s) {
  const int32_t n = int32_t(s.range(0));
  const auto in = bytes(size_t(n) * kRows);
  std::vector<int32_t> out(kRows);
  for (auto _ : s) {
    sarn_find_max_and_index_in_depth_b(out.data(), in.data(), kRows, n, 0, n, 1, 0);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * n * kRows);
}
BENCHMARK(BM_ScalarArgmaxRows)->Arg(32)->Arg(256)->Arg(4096);
BENCHMARK(BM_FindMaxAndIndexInDepthB)->Arg(32)->Arg(256)->Arg(4096);

// Top-1 along a depth of 32 at every (h, w) of a 64 x 64 plane: a scalar
// max-and-index loop over flat rows, and the crouton kernel over its blocks.
constexpr uint32_t kPlane = 64;
void BM_ScalarTop1Depth32(benchmark::State& s) {
  const auto in = bytes(size_t(kPlane) * kPlane * 32);
  std::vector<uint8_t> v(kPlane * kPlane);
  std::vector<int32_t> d(kPlane * kPlane);
  for (auto _ : s) {
    for (uint32_t r = 0; r < kPlane * kPlane; ++r) {
      const uint8_t* p = in.data() + r * 32;
      int32_t best = 0;
      for (int32_t i = 1; i < 32; ++i)
        if (p[i] >= p[best]) best = i;
      v[r] = p[best];
      d[r] = best;
    }
    benchmark::DoNotOptimize(v.data());
    benchmark::DoNotOptimize(d.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kPlane * kPlane * 32);
}
void BM_Top1Qu8DLE32Crouton(benchmark::State& s) {
  // A block covers 8 rows, 8 columns and 32 channels, or 2048 bytes. The 64 blocks hold exactly 64
  // * 64 * 32 bytes, so there is no padding and both top-1 cases scan the same amount.
  const uint32_t blocks = (kPlane / 8) * (kPlane / 8);
  auto data = bytes(size_t(blocks) * 2048);
  std::vector<uint8_t*> table(blocks);
  for (uint32_t b = 0; b < blocks; ++b) table[b] = data.data() + b * 2048;
  // The first word is the address of the block table, so table and data must both stay alive and
  // unresized while the loop runs.
  const uint32_t params[6] = {uint32_t(reinterpret_cast<uintptr_t>(table.data())), 1, kPlane / 8, kPlane, kPlane, 32};
  std::vector<uint8_t> v(kPlane * kPlane);
  std::vector<int32_t> d(kPlane * kPlane);
  for (auto _ : s) {
    sarn_top1_qu8_dLE32_cr2flt(v.data(), d.data(), params, 8, 1);
    benchmark::DoNotOptimize(v.data());
    benchmark::DoNotOptimize(d.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kPlane * kPlane * 32);
}
BENCHMARK(BM_ScalarTop1Depth32);
BENCHMARK(BM_Top1Qu8DLE32Crouton);

// Softmax of a row of n bytes to floats.
void BM_ScalarSoftmaxRow(benchmark::State& s) {
  const int32_t n = int32_t(s.range(0));
  const auto in = bytes(size_t(n));
  std::vector<float> out(n);
  // The kernel below is passed the same 0.05f; change both together to keep the pair comparable.
  const float beta = 0.05f;
  for (auto _ : s) {
    uint8_t mx = 0;
    for (int32_t i = 0; i < n; ++i) mx = in[i] > mx ? in[i] : mx;
    float sum = 0;
    // Subtracting from the maximum keeps every exponent at or below zero, so nothing overflows.
    // With a maximum of 200, a byte of 180 gives exp(-1), about 0.368. The maximum itself
    // contributes 1, so the sum is at least 1 and the division that follows cannot be by zero.
    for (int32_t i = 0; i < n; ++i) sum += out[i] = std::exp(-beta * float(mx - in[i]));
    for (int32_t i = 0; i < n; ++i) out[i] /= sum;
    benchmark::DoNotOptimize(out.data());
  }
  // Each byte counts once, although the loop passes over the row three times.
  s.SetItemsProcessed(int64_t(s.iterations()) * n);
}
void BM_SoftmaxApprox(benchmark::State& s) {
  const int32_t n = int32_t(s.range(0));
  const auto in = bytes(size_t(n));
  std::vector<float> out(n);
  for (auto _ : s) {
    softmax_approx(out.data(), in.data(), 0.05f, n);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * n);
}
BENCHMARK(BM_ScalarSoftmaxRow)->Arg(32)->Arg(1000)->Arg(8192);
BENCHMARK(BM_SoftmaxApprox)->Arg(32)->Arg(1000)->Arg(8192);

// Sums of the innermost axis (B) of [M][B] bytes, requantized.
void BM_ScalarReduceRows(benchmark::State& s) {
  const int32_t b = int32_t(s.range(0)), m = 256;
  const auto in = bytes(size_t(b) * m);
  std::vector<uint8_t> out(m);
  for (auto _ : s) {
    for (int32_t r = 0; r < m; ++r) {
      // The longest row sums to at most 4096 * 255 = 1044480, far within 32 bits.
      uint32_t sum = 0;
      for (int32_t i = 0; i < b; ++i) sum += in[size_t(r) * b + i];
      // Adding half of b before dividing rounds the mean to nearest, halves upward: for b = 16 a
      // sum of 104 gives 112 / 16 = 7, and 100 gives 6. The mean of bytes never exceeds 255, so
      // the limit leaves every result unchanged.
      out[r] = uint8_t(std::min<uint32_t>(255, (sum + uint32_t(b) / 2) / uint32_t(b)));
    }
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * b * m);
}
void BM_ReduceSumU8Buffered(benchmark::State& s) {
  const int32_t b = int32_t(s.range(0)), m = 256;
  auto in = bytes(size_t(b) * m);
  std::vector<uint8_t> out(m);
  SarnShape4 shape{};
  // Both tensor objects share one zeroed shape; the extents m and b reach the kernel as call
  // arguments instead.
  SarnTensorObject ti{{0, 0}, &shape, in.data()}, to{{0, 0}, &shape, out.data()};
  for (auto _ : s) {
    sarn_reduce_sum_u8_requant_buffered(&to, &ti, 1, 1, m, b, 0, 0x40000000u | 0x4000);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * b * m);
}
// The row count stays at 256, so the argument changes only the row length, and the input grows
// from 4 KiB to 1 MiB. Keep both lists equal, so that every kernel size has a scalar counterpart.
BENCHMARK(BM_ScalarReduceRows)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_ReduceSumU8Buffered)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
