// The MobileBERT helpers of the scalar selects beside memcpy of the bytes
// each writes (same binary): the output mask on its (1, 48, 8, 2) blocks,
// the query-packed repack (48 rows of 4 x 256 bytes) and the zero-if fill and
// copy over 64 blocks. Read each case's bytes per second against BM_Memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/select_scalar.h"

namespace {

void BM_Memcpy(benchmark::State& st) {
  std::vector<uint8_t> a(1 << 17, 1), b(1 << 17);
  const size_t n = size_t(st.range(0));
  for (auto _ : st) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
BENCHMARK(BM_Memcpy)->Arg(6 * 2048)->Arg(48 * 1024)->Arg(64 * 2048);

void BM_OutputMask(benchmark::State& st) {
  zp_bench::Tensors ts(0, 13);
  auto& o = ts.make<QUint8CroutonTensor_TCM>({1, 48, 8, 2}, 1);
  auto& v = ts.make<QUint8CroutonTensor_TCM>({1, 48, 8, 2}, 2);
  auto& m = ts.make<QUint8CroutonTensor_TCM>({1, 48, 8, 1}, 3);
  for (auto _ : st) benchmark::DoNotOptimize(mobilebert_output_mask(o, v, m));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(o.blocktab_len() * 2048));
}
BENCHMARK(BM_OutputMask);

void BM_Repack(benchmark::State& st) {
  zp_bench::Tensors ts(0, 13);
  auto& in = ts.make<QUint8CroutonTensor>({1, 1, 384, 128}, 1);
  auto& o = ts.make<QUint8CroutonTensor>({1, 48, 8, 128}, 2);
  for (auto _ : st) benchmark::DoNotOptimize(mobilebert_querypacked_embedding_repack(o, in, trisk::OsS(1)));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(48 * 1024));
}
BENCHMARK(BM_Repack);

void zero_if_case(benchmark::State& st, uint8_t code) {
  zp_bench::Tensors ts(0, 13);
  auto& in = ts.make<QUint8CroutonTensor>({1, 32, 32, 128}, 1);
  auto& o = ts.make<QUint8CroutonTensor>({1, 32, 32, 128}, 2);
  auto& p = ts.make<PredicateTensor>({1, 1, 1, 1}, code);
  for (auto _ : st) benchmark::DoNotOptimize(mobilebert_section_zero_if_crt_impl(o, in, p));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(o.blocktab_len() * 2048));
}
void BM_ZeroIfCopy(benchmark::State& st) { zero_if_case(st, 0); }
void BM_ZeroIfFill(benchmark::State& st) { zero_if_case(st, 1); }
BENCHMARK(BM_ZeroIfCopy);
BENCHMARK(BM_ZeroIfFill);

}  // namespace

BENCHMARK_MAIN();
