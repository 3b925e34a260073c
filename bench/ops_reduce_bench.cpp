// The reductions over a parameter vector beside memcpy of the bytes they
// read: the raw-code sum, the flat 8-bit Sum on the buffered kernel, the flat
// and crouton max folds and the fused transposed max. Read the ratio of each
// rate to the copy's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"
#include "ops/reduce/reduce_opt.h"

namespace {

// Flat storage stepped by 7, blocks by 0.
struct Tensors : zp_bench::Tensors {
  Tensors() : zp_bench::Tensors(7, 0) {}
};
// An Int32 parameter vector.
Int32Tensor& vec(zp_bench::Tensors& ts, std::vector<int32_t> w) {
  // The depth comes from the vector's length, so a six-word and a seven-word list give tensors of
  // different sizes. The copy replaces whatever make() put there.
  auto& t = ts.make<Int32Tensor>({1, 1, 1, uint32_t(w.size())}, 0);
  std::memcpy(t.raw_data(), w.data(), 4 * w.size());
  return t;
}

// [1][rows][1][cols][1]: one output per row of cols contiguous bytes.
constexpr int32_t kRows = 256, kCols = 1024;

void BM_SumQu8ToI32(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, kRows, kCols}, 3);
  auto& out = ts.make<Int32Tensor>({1, 1, kRows, 1}, 0);
  // Five extents come first, then a mask with one bit per reduced axis. Here 8 is bit 3, which
  // selects the 1,024-wide extent and leaves one sum per row. The extents and the mask must agree
  // with the output's shape.
  auto& v = vec(ts, {kRows, 1, 1, kCols, 1, 8});
  for (auto _ : s) {
    // A row of 1,024 codes can add up to 261,120, beyond 16 bits, so the sums go to 32-bit
    // elements.
    benchmark::DoNotOptimize(reduce_sum_qu8_to_i32_opt<Int32Tensor, QuantUint8Tensor>(out, in, v));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kRows * kCols);
}

void BM_SumU8Buffered(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, kRows, kCols}, 3);
  auto& out = ts.make<QuantUint8Tensor>({1, 1, kRows, 1}, 0);
  // The same extents and mask as the raw-code sum, with a seventh word added; the output here is
  // 8-bit.
  auto& v = vec(ts, {kRows, 1, 1, kCols, 1, 8, 1});
  auto& axes = ts.make<PlainFloatTensor>({1, 1, 1, 5}, 0);
  for (auto _ : s) {
    benchmark::DoNotOptimize(reduce_sum_opt<QuantUint8Tensor, QuantUint8Tensor, false>(out, in, v, axes));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kRows * kCols);
}

void BM_SumU8Plain(benchmark::State& s) {
  Tensors ts;
  // [1][64][1][1][4096]: 64 rows summed lane by lane.
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 64, 4096}, 3);
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 4096}, 0);
  // Mask 2 is bit 1, the extent of 64, so the 4,096 lanes survive. Lane k combines bytes k, k +
  // 4096, k + 8192 and so on, where the buffered case combines adjacent bytes.
  auto& v = vec(ts, {1, 64, 1, 1, 4096, 2, 1});
  auto& axes = ts.make<PlainFloatTensor>({1, 1, 1, 5}, 0);
  for (auto _ : s) {
    benchmark::DoNotOptimize(reduce_sum_opt<QuantUint8Tensor, QuantUint8Tensor, false>(out, in, v, axes));
    benchmark::ClobberMemory();
  }
  // 64 x 4,096 is 262,144 bytes, the same amount as 256 x 1,024, so this case and the row-wise
  // ones read equally much.
  s.SetBytesProcessed(int64_t(s.iterations()) * 64 * 4096);
}

void BM_MaxU8Inner(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, kRows, kCols}, 3);
  auto& out = ts.make<QuantUint8Tensor>({1, 1, kRows, 1}, 0);
  // Bit 3 again folds each row of 1,024 adjacent bytes into one maximum.
  auto& v = vec(ts, {kRows, 1, 1, kCols, 1, 8});
  for (auto _ : s) {
    benchmark::DoNotOptimize(
        reduce_minmax_opt<functor_max_Vub_t<unsigned char>, QuantUint8Tensor, unsigned char>(out, in, v));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kRows * kCols);
}

void BM_MaxU8Outer(benchmark::State& s) {
  Tensors ts;
  // [1][64][1][1][4096]: 64 rows folded lane by lane.
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 64, 4096}, 3);
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 4096}, 0);
  // Bit 1 folds across the 64 rows, so the result is a full row of 4,096 maxima instead of one
  // value per row.
  auto& v = vec(ts, {1, 64, 1, 1, 4096, 2});
  for (auto _ : s) {
    benchmark::DoNotOptimize(
        reduce_minmax_opt<functor_max_Vub_t<unsigned char>, QuantUint8Tensor, unsigned char>(out, in, v));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 64 * 4096);
}

// 1 x 32 x 64 x 128 is 262,144 elements. The crouton cases below vary the shape but keep the bytes
// read at this figure.
constexpr uint32_t kB = 1, kH = 32, kW = 64, kD = 128;

void BM_MaxCroutonWidth(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({kB, kH, kW, kD}, 3);
  auto& out = ts.make<QUint8CroutonTensor>({kB, kH, 1, kD}, 0);
  // The five extent words are zero here. The mask still counts axes from batch: 4 is bit 2, the
  // width, which is why the output's width is 1.
  auto& v = vec(ts, {0, 0, 0, 0, 0, 4, 1});
  for (auto _ : s) {
    benchmark::DoNotOptimize(
        reduce_minmax_crouton_impl<functor_max_Vub_t<unsigned char>, QUint8CroutonTensor, unsigned char>(out, in, v));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kB * kH * kW * kD);
}

void BM_MaxCroutonBatch(benchmark::State& s) {
  Tensors ts;
  // Four batches at a quarter of the width keep the input at 4 x 32 x 16 x 128 = 262,144 bytes.
  auto& in = ts.make<QUint8CroutonTensor>({4, kH, kW / 4, kD}, 3);
  auto& out = ts.make<QUint8CroutonTensor>({1, kH, kW / 4, kD}, 0);
  // Mask 1 is bit 0, so the four batches fold into one and height, width and depth are kept.
  auto& v = vec(ts, {0, 0, 0, 0, 0, 1, 1});
  for (auto _ : s) {
    benchmark::DoNotOptimize(
        reduce_minmax_crouton_impl<functor_max_Vub_t<unsigned char>, QUint8CroutonTensor, unsigned char>(out, in, v));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 4 * kH * (kW / 4) * kD);
}

void BM_MaxCroutonWidth16(benchmark::State& s) {
  Tensors ts;
  // Elements are two bytes wide, so the width is halved to 32. The byte count below can therefore
  // use the full kW with no factor of 2.
  auto& in = ts.make<QUint16CroutonTensor>({kB, kH, kW / 2, kD}, 3);
  auto& out = ts.make<QUint16CroutonTensor>({kB, kH, 1, kD}, 0);
  auto& v = vec(ts, {0, 0, 0, 0, 0, 4, 1});
  for (auto _ : s) {
    benchmark::DoNotOptimize(
        reduce_minmax_crouton_impl<functor_max_Vuh_t<unsigned short>, QUint16CroutonTensor, unsigned short>(out, in, v));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kB * kH * kW * kD);
}

void BM_MaxFusedTransposed(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({kB, kH, kW, kD}, 3);
  // The output has one element per height and width position, so each is the maximum over the 128
  // depth values. No parameter vector is passed.
  auto& out = ts.make<QuantUint8Tensor>({kB, 1, kH, kW}, 0);
  for (auto _ : s) {
    benchmark::DoNotOptimize(reduce_max_fuse_trans0312_crt2flt_u8<QUint8CroutonTensor, QuantUint8Tensor, 1>(out, in));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kB * kH * kW * kD);
}

// The anchor: a copy of the bytes the reductions read.
void BM_Memcpy(benchmark::State& s) {
  const size_t n = size_t(kRows) * kCols;
  // aligned_alloc wants a size that is a multiple of the alignment, and 262,144 is 128 x 2,048.
  // Keep that true if kRows or kCols change.
  void* a = std::aligned_alloc(2048, n);
  void* b = std::aligned_alloc(2048, n);
  std::memset(a, 1, n);
  for (auto _ : s) {
    std::memcpy(b, a, n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
  // Memory from aligned_alloc is released with free, once the timed loop has ended.
  std::free(a);
  std::free(b);
}

// Benchmarks run in registration order, so the copy's rate is printed first, ahead of the
// reductions it is compared with.
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_SumQu8ToI32);
BENCHMARK(BM_SumU8Buffered);
BENCHMARK(BM_SumU8Plain);
BENCHMARK(BM_MaxU8Inner);
BENCHMARK(BM_MaxU8Outer);
BENCHMARK(BM_MaxCroutonWidth);
BENCHMARK(BM_MaxCroutonBatch);
BENCHMARK(BM_MaxCroutonWidth16);
BENCHMARK(BM_MaxFusedTransposed);

}  // namespace

BENCHMARK_MAIN();
