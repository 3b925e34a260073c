// Float16 Less (tile walk into bytes), the float16 select under a byte
// condition, the constant-mask select and the float16 batch normalization
// (whole blocks) on 1x64x64x128 croutons, beside memcpy of the output's bytes
// (the anchor, same binary): read each case's bytes per second against
// BM_Memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/fp16_compare_select.h"
#include "ops/elementwise/select.h"
#include "ops/norm/fp16_batchnorm.h"

namespace {

// The extents and kElems state the same size twice: 64 * 64 * 128 = 524288 elements. The tensors
// are made from kDims and the byte rates come from kElems, so a change to one needs the same
// change to the other.
const std::vector<uint32_t> kDims = {1, 64, 64, 128};
constexpr size_t kElems = 64 * 64 * 128;

void BM_Memcpy(benchmark::State& st) {
  // Both buffers are sized for the larger registered argument, kElems * 2, so an argument above
  // that would copy past their ends.
  std::vector<uint8_t> a(kElems * 2, 1), b(kElems * 2);
  const size_t n = size_t(st.range(0));
  for (auto _ : st) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
// The first size, 524288 bytes, is the anchor for Less, which writes one byte per element. The
// second, 1048576, is the anchor for the selects and the normalization, which write two.
BENCHMARK(BM_Memcpy)->Arg(kElems)->Arg(kElems * 2);

void BM_Fp16Less(benchmark::State& st) {
  zp_bench::Tensors ts(7, 13);
  auto& a = ts.make<F16CroutonTensor>(kDims, 1);
  auto& b = ts.make<F16CroutonTensor>(kDims, 1);
  auto& w = ts.make<Int32Tensor>({1, 1, 1, 1}, 0);
  auto& o = ts.make<QUint8CroutonTensor>(kDims, 4);
  // The buffer is cleared through its raw pointer; 4 bytes cover the single 32-bit element.
  std::memset(w.raw_data(), 0, 4);
  using trisk::fp16_compare::Less_func;
  for (auto _ : st)
    benchmark::DoNotOptimize(
        trisk::fp16_compare::compare_16_impl<QUint8CroutonTensor, F16CroutonTensor, Less_func, false>(o, a, b, w));
  // Only the byte output is counted. The two float16 inputs together read four times as many
  // bytes, so this rate belongs beside the smaller memcpy.
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kElems));
}
BENCHMARK(BM_Fp16Less);

void BM_Fp16Select(benchmark::State& st) {
  zp_bench::Tensors ts(7, 13);
  // The condition holds one byte per element while x, y and o hold two. The rate below counts the
  // output alone, neither the condition nor the two sources.
  auto& c = ts.make<QUint8CroutonTensor>(kDims, 1);
  auto& x = ts.make<F16CroutonTensor>(kDims, 2);
  auto& y = ts.make<F16CroutonTensor>(kDims, 3);
  auto& o = ts.make<F16CroutonTensor>(kDims, 4);
  for (auto _ : st) benchmark::DoNotOptimize(elementwise_select_16_sarn(o, c, x, y));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kElems * 2));
}
BENCHMARK(BM_Fp16Select);

void BM_Fp16ConstMaskSelect(benchmark::State& st) {
  zp_bench::Tensors ts(7, 13);
  auto& x = ts.make<F16CroutonTensor>(kDims, 2);
  auto& o = ts.make<F16CroutonTensor>(kDims, 4);
  // The mask is sized from x's block table, 128 bytes for each block, so x has to exist before it.
  // With blocks of 1024 halves, 524288 elements give 512 blocks and a mask of 65536 bytes.
  auto& m = ts.make<QuantUint8Tensor>({1, 1, 1, uint32_t(x.blocktab_len() * 128)}, 3);
  auto& s = ts.make<PlainFloat16Tensor>({1, 1, 1, 1}, 5);
  for (auto _ : st) benchmark::DoNotOptimize(elementwise_select_constmask_constscalar(o, m, x, s));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kElems * 2));
}
BENCHMARK(BM_Fp16ConstMaskSelect);

void BM_Fp16Batchnorm(benchmark::State& st) {
  zp_bench::Tensors ts(7, 13);
  auto& x = ts.make<F16CroutonTensor_TCM>(kDims, 2);
  auto& o = ts.make<F16CroutonTensor_TCM>(kDims, 4);
  // 256 halves are two for each of the 128 channels, and the bias below has one float per channel.
  // Both widths are literals and have to follow the depth in kDims.
  auto& sc = ts.make<PlainFloat16Tensor_TCM>({1, 1, 1, 256}, 3);
  auto& bi = ts.make<PlainFloatTensor_TCM>({1, 1, 1, 128}, 0);
  // The byte count repeats the bias width, 128 floats of 4 bytes. A wider bias with this line
  // unchanged would be cleared only in part, and a narrower one would be overrun.
  std::memset(bi.raw_data(), 0, 128 * 4);
  for (auto _ : st)
    benchmark::DoNotOptimize(
        batch_norm_fp16<false, F16CroutonTensor_TCM, PlainFloat16Tensor_TCM, PlainFloatTensor_TCM, false>(o, x, sc,
                                                                                                            bi));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kElems * 2));
}
BENCHMARK(BM_Fp16Batchnorm);

}  // namespace

BENCHMARK_MAIN();
