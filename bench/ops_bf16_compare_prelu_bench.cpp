// Bfloat16 Equal (tile walk into bytes), the bfloat16 select (16-bit blocks),
// and PReLU by tiles, with one slope and with per-depth slopes, on
// 1x64x64x128 croutons, beside memcpy of the output's bytes (the anchor, same
// binary): read each case's bytes per second against BM_Memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/compare_select_bf16.h"
#include "ops/elementwise/select.h"
#include "ops/unary/prelu_bf16.h"

namespace {

// Times bfloat16 Equal, select and three forms of PReLU on tensors of one shape, with a memcpy at
// each output size to compare against. Each case builds its operands once, before its loop, and
// the loop then reruns the same op on unchanged inputs. Rates count output bytes only, so an op
// that reads several operands is charged for none of them.
const std::vector<uint32_t> kDims = {1, 64, 64, 128};
// Has to stay the product of kDims, since the reported rates and the memcpy sizes are computed
// from it and not from the tensors.
constexpr size_t kElems = 64 * 64 * 128;

void BM_Memcpy(benchmark::State& st) {
  std::vector<uint8_t> a(kElems * 2, 1), b(kElems * 2);
  // The argument is a byte count and must not exceed kElems * 2, the size of both buffers.
  const size_t n = size_t(st.range(0));
  for (auto _ : st) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
// One anchor per output size: 524288 bytes for Equal's one-byte results, 1048576 for the 16-bit
// results of select and PReLU.
BENCHMARK(BM_Memcpy)->Arg(kElems)->Arg(kElems * 2);

void BM_Bf16Equal(benchmark::State& st) {
  zp_bench::Tensors ts(7, 13);
  auto& a = ts.make<BFloat16CroutonTensor>(kDims, 1);
  auto& b = ts.make<BFloat16CroutonTensor>(kDims, 1);
  auto& w = ts.make<Int32Tensor>({1, 1, 1, 1}, 0);
  auto& o = ts.make<QUint8CroutonTensor>(kDims, 4);
  // Sets the parameter word to zero explicitly, so that it does not depend on how make fills flat
  // storage.
  std::memset(w.raw_data(), 0, 4);
  for (auto _ : st)
    benchmark::DoNotOptimize(compare_16_impl<QUint8CroutonTensor, BFloat16CroutonTensor, Equal_func, false>(o, a, b, w));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kElems));
}
BENCHMARK(BM_Bf16Equal);

void BM_Bf16Select(benchmark::State& st) {
  zp_bench::Tensors ts(7, 13);
  auto& c = ts.make<QUint8CroutonTensor>(kDims, 1);
  auto& x = ts.make<BFloat16CroutonTensor>(kDims, 2);
  auto& y = ts.make<BFloat16CroutonTensor>(kDims, 3);
  auto& o = ts.make<BFloat16CroutonTensor>(kDims, 4);
  for (auto _ : st) benchmark::DoNotOptimize(elementwise_select_16_sarn(o, c, x, y));
  // Each element also reads one condition byte and two 16-bit values, 5 bytes that are left out of
  // this rate.
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kElems * 2));
}
BENCHMARK(BM_Bf16Select);

void BM_Bf16PreluTiles(benchmark::State& st) {
  zp_bench::Tensors ts(7, 13);
  auto& x = ts.make<BFloat16CroutonTensor>(kDims, 2);
  // The slopes are a crouton tensor here, one per channel, so the last dimension follows the 128
  // in kDims.
  auto& a = ts.make<BFloat16CroutonTensor>({1, 1, 1, 128}, 3);
  auto& o = ts.make<BFloat16CroutonTensor>(kDims, 4);
  for (auto _ : st) benchmark::DoNotOptimize(prelu_crouton_bf16_impl_glue(o, x, a));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kElems * 2));
}
BENCHMARK(BM_Bf16PreluTiles);

void BM_Bf16PreluScalar(benchmark::State& st) {
  zp_bench::Tensors ts(7, 13);
  auto& x = ts.make<BFloat16CroutonTensor>(kDims, 2);
  // A single slope in a flat tensor serves all channels.
  auto& a = ts.make<PlainBFloat16Tensor>({1, 1, 1, 1}, 3);
  auto& o = ts.make<BFloat16CroutonTensor>(kDims, 4);
  for (auto _ : st) benchmark::DoNotOptimize(prelu_crouton_scalar_bf16(o, x, a));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kElems * 2));
}
BENCHMARK(BM_Bf16PreluScalar);

void BM_Bf16PreluDepth(benchmark::State& st) {
  zp_bench::Tensors ts(7, 13);
  auto& x = ts.make<BFloat16CroutonTensor>(kDims, 2);
  // Same slope count as the tile case, but held flat, so the two cases differ in slope layout as
  // well as in kernel.
  auto& a = ts.make<PlainBFloat16Tensor>({1, 1, 1, 128}, 3);
  auto& o = ts.make<BFloat16CroutonTensor>(kDims, 4);
  for (auto _ : st)
    benchmark::DoNotOptimize(prelu_crouton_depth_bf16<BFloat16CroutonTensor, PlainBFloat16Tensor, false>(o, x, a));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kElems * 2));
}
BENCHMARK(BM_Bf16PreluDepth);

}  // namespace

BENCHMARK_MAIN();
