// The fixed-point batch filter over 16- and 8-bit croutons beside memcpy of
// the bytes it reads (K input images and the output): read the ratio of the
// filter's rate to the copy's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"
#include "ops/norm/batchfilter.h"

namespace {

// Times the batch filter at K of 1, 3 and 5 against a memcpy given the same K. Each filter run
// builds its tensors and parameter words first, so the timed loop holds only the filter call. Both
// sides count K + 1 images per output batch: at K = 3 in 16 bits that is 4 * 2 * 16 * 16 * 64 * 2
// = 262144 bytes an iteration.
constexpr uint32_t kH = 16, kW = 16, kD = 64, kB = 2;

// Flat storage stepped by 0, blocks by 0.
struct Tensors : zp_bench::Tensors {
  Tensors() : zp_bench::Tensors(0, 0) {}
};

template <class T, bool kEight>
void BM_BatchFilterOpt(benchmark::State& s) {
  const uint32_t K = uint32_t(s.range(0));
  Tensors ts;
  // Leaves room for kB windows of K consecutive batches: 4 batches at K = 3, 6 at K = 5.
  auto& in = ts.make<T>({kB + K - 1, kH, kW, kD}, 0x35);
  auto& out = ts.make<T>({kB, kH, kW, kD}, 0);
  auto& w = ts.make<QuantInt16Tensor>({K, 1, 1, 2 * kD}, 3);
  auto& bias = ts.make<QuantInt32Tensor>({2, 1, 1, kD}, 0);
  auto* words = static_cast<uint32_t*>(bias.raw_data());
  for (uint32_t c = 0; c < kD; ++c) {
    words[c] = 1000 + c;
    words[kD + c] = 0x5000u << 16 | 6;
  }
  auto& shift = ts.make<PlainFloatTensor>({1, 1, 1, 1}, 0);
  *static_cast<float*>(shift.raw_data()) = 8.0f;
  for (auto _ : s) {
    // T and kEight are chosen separately at registration and have to agree. The conditional is a
    // plain one, so both calls must compile for either T.
    GraphStatus r = kEight ? batch_filter_opt_8b(out, in, w, bias, shift) : batch_filter_opt_16b(out, in, w, bias, shift);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * (K + 1) * kB * kH * kW * kD * sizeof(typename T::element_type));
}

template <unsigned kElem>
void BM_Memcpy(benchmark::State& s) {
  const size_t n = size_t(s.range(0) + 1) * kB * kH * kW * kD * kElem;
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up.
  void* a = std::aligned_alloc(2048, (n + 2047) / 2048 * 2048);
  void* b = std::aligned_alloc(2048, (n + 2047) / 2048 * 2048);
  std::memset(a, 1, n);
  for (auto _ : s) {
    std::memcpy(b, a, n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
  std::free(a);
  std::free(b);
}

BENCHMARK(BM_Memcpy<2>)->Arg(1)->Arg(3)->Arg(5);
BENCHMARK(BM_BatchFilterOpt<QUint16CroutonTensor, false>)->Arg(1)->Arg(3)->Arg(5);
BENCHMARK(BM_Memcpy<1>)->Arg(1)->Arg(3)->Arg(5);
BENCHMARK(BM_BatchFilterOpt<QUint8CroutonTensor, true>)->Arg(1)->Arg(3)->Arg(5);

}  // namespace

BENCHMARK_MAIN();
