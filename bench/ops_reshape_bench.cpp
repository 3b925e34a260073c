// The block-moving reshapes (height-width, batch into width), the block
// space rearrange and the NullRequant byte copy on 8-bit tensors, beside
// the element reference copy and beside memcpy of the bytes they move (the
// anchor, same binary): read each case's bytes per second against
// BM_Memcpy at the same size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"

// Times the block-moving kernels by building the tensors through a local Owned, calling one kernel
// repeatedly on the same pair, and reporting bytes once the timed loop ends. Setup therefore stays
// outside the measurement, and later iterations overwrite an output already written by earlier
// ones. In the reshape and rearrange cases the input and output shapes must hold the same number
// of elements, since the reported rate rests on a fixed byte count per iteration.
template <class T>
int reshape_hw_crouton(T& out, T const& in);
template <class T>
int reshape_copy_op(T& out, T const& in);
template <class T>
int crouton_b2w_q8(T& out, T const& in);
template <class T>
int space_rearrange_sarn_impl(T& out, T const& in);
template <class TOut, class TIn>
int null_requant_impl(TOut& out, TIn const& in);
// The template parameters put TUpd before TIdx, while the function takes indices before updates,
// so a call with explicit template arguments must follow the first order. Wide cannot be deduced
// from the arguments.
template <class TOut, class TData, class TUpd, class TIdx, int Wide>
int scatterelements_opt_impl(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                             Int32Tensor const& axis_t, Int32Tensor const&);

namespace {

struct Owned : zp_bench::Tensors {
  QUint8CroutonTensor& crouton(uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
    return blocked<QUint8CroutonTensor>(def(DType::QUInt8, b, h, w, d), zp_bench::block_index_fill(37));
  }
  QuantUint8Tensor& flat(uint32_t n) {
    // The Tensors:: qualifier is needed because this member hides the base template of the same
    // name.
    return Tensors::flat<QuantUint8Tensor>(def(DType::QUInt8, 1, 1, 1, n), 128, zp_bench::byte_fill(3));
  }
};

// (1, 8, 512, 64) bytes moved by each case.
constexpr int64_t kBytes = 8 * 512 * 64;

void BM_Memcpy(benchmark::State& s) {
  std::vector<uint8_t> a(kBytes, 1), b(kBytes);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), kBytes);
    // Exposing the pointer and then clobbering memory makes the compiler treat the copied bytes as
    // observed; otherwise it could drop the copy.
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(s.iterations() * kBytes);
}
BENCHMARK(BM_Memcpy);

void BM_ReshapeHwRowsIntoRows(benchmark::State& s) {
  Owned o;
  auto& in = o.crouton(1, 8, 512, 64);
  auto& out = o.crouton(1, 16, 256, 64);
  for (auto _ : s) benchmark::DoNotOptimize(reshape_hw_crouton(out, in));
  s.SetBytesProcessed(s.iterations() * kBytes);
}
BENCHMARK(BM_ReshapeHwRowsIntoRows);

void BM_ReshapeHwOneRowIntoEight(benchmark::State& s) {
  Owned o;
  auto& in = o.crouton(8, 1, 512, 64);
  // Both shapes hold 262,144 bytes: 8 * 1 * 512 * 64 and 8 * 8 * 64 * 64.
  // BM_SpaceRearrangeRowToBlocks uses the same pair, so the two rates compare directly.
  auto& out = o.crouton(8, 8, 64, 64);
  for (auto _ : s) benchmark::DoNotOptimize(reshape_hw_crouton(out, in));
  s.SetBytesProcessed(s.iterations() * kBytes);
}
BENCHMARK(BM_ReshapeHwOneRowIntoEight);

void BM_ReshapeReference(benchmark::State& s) {
  Owned o;
  auto& in = o.crouton(1, 8, 512, 64);
  auto& out = o.crouton(1, 16, 256, 64);
  for (auto _ : s) benchmark::DoNotOptimize(reshape_copy_op(out, in));
  s.SetBytesProcessed(s.iterations() * kBytes);
}
BENCHMARK(BM_ReshapeReference);

void BM_BatchToWidth(benchmark::State& s) {
  Owned o;
  auto& in = o.crouton(4096, 1, 1, 64);
  // Each of the 8 output batches has room for 512 input batches, since 4096 / 8 = 512.
  auto& out = o.crouton(8, 1, 512, 64);
  for (auto _ : s) benchmark::DoNotOptimize(crouton_b2w_q8(out, in));
  s.SetBytesProcessed(s.iterations() * 4096 * 64);
}
BENCHMARK(BM_BatchToWidth);

void BM_SpaceRearrangeRowToBlocks(benchmark::State& s) {
  Owned o;
  auto& in = o.crouton(8, 1, 512, 64);
  auto& out = o.crouton(8, 8, 64, 64);
  for (auto _ : s) benchmark::DoNotOptimize(space_rearrange_sarn_impl(out, in));
  s.SetBytesProcessed(s.iterations() * kBytes);
}
BENCHMARK(BM_SpaceRearrangeRowToBlocks);

void BM_NullRequant(benchmark::State& s) {
  Owned o;
  auto& in = o.flat(kBytes);
  auto& out = o.flat(kBytes);
  for (auto _ : s) benchmark::DoNotOptimize(null_requant_impl(out, in));
  s.SetBytesProcessed(s.iterations() * kBytes);
}
BENCHMARK(BM_NullRequant);

// 16-bit scatter of 64 Ki updates (depth axis, a permutation per row) into a
// shared 128 KiB output: the bytes scattered against memcpy of as many.
void BM_ScatterElements16(benchmark::State& s) {
  Owned o;
  auto flat16 = [&](uint32_t h, uint32_t d) -> QuantUint16Tensor& {
    return o.Tensors::flat<QuantUint16Tensor>(o.def(DType::QUInt16, 1, h, 1, d), 128, zp_bench::byte_fill(1));
  };
  auto ints = [&](uint32_t h, uint32_t d) -> Int32Tensor& {
    // The fill does nothing because the index and axis values are written explicitly below, before
    // the timed loop.
    return o.Tensors::flat<Int32Tensor>(o.def(DType::Int32, 1, h, 1, d), 128, [](uint8_t*, size_t) {});
  };
  auto& out = flat16(256, 256);
  auto& upd = flat16(256, 256);
  auto& idx = ints(256, 256);
  auto& ax = ints(1, 1);
  // 37 is odd, so multiplying by it modulo 256 visits each depth index once per row: depth 7 gives
  // 259 % 256 = 3. Rows are 256 long, so the pattern repeats identically in every row. An even
  // factor would produce duplicate targets.
  for (uint32_t k = 0; k < 65536; ++k) static_cast<int32_t*>(idx.raw_data())[k] = int32_t((k * 37) % 256);
  *static_cast<int32_t*>(ax.raw_data()) = 3;
  for (auto _ : s)
    benchmark::DoNotOptimize(
        scatterelements_opt_impl<QuantUint16Tensor, QuantUint16Tensor, QuantUint16Tensor, Int32Tensor, 1>(
            out, out, idx, upd, ax, ax));
  s.SetBytesProcessed(s.iterations() * 65536 * 2);
}
BENCHMARK(BM_ScatterElements16);

}  // namespace

BENCHMARK_MAIN();
