// The 8-bit top-k networks (Top256 over chunks of 256, Top256_N256 over one
// row of 256) beside memcpy of the bytes they read, a plain loop taking the
// largest code of each row, and the bounded heap of the same results; the
// 16-bit top-64 and the float16 one-row stage (best kp of a working area):
// read the ratios of the rates.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_types.h"
#include "common/include/float16.h"
#include "ops/reduce/topk.h"
#include "ops/reduce/topk_16.h"
#include "ops/reduce/topk_bitonic.h"
#include "ops/reduce/topk_sort8.h"

namespace {

// Each input the 8-bit benches read has this many rows, so one pass at D = 4096 covers 64 x 4096 =
// 262,144 bytes. The memcpy anchor multiplies by the same constant, which keeps the sizes paired.
constexpr uint32_t kRows = 64;

// The tensors belong to ts; the pointers are plain views into it and must not be used after the
// Setup is gone.
struct Setup {
  zp_bench::Tensors ts;
  QuantUint8Tensor* in;
  QuantUint8Tensor* values;
  Int32Tensor* index;
  Int32Tensor* k;
  // k_value does double duty: it sets the depth of both result tensors and is stored in the
  // one-element k tensor handed to the op, so the two cannot disagree.
  Setup(uint32_t D, int32_t k_value) {
    in = &ts.make<QuantUint8Tensor>({1, 1, kRows, D}, 0);
    std::mt19937 rng(3);
    auto* p = static_cast<uint8_t*>(in->raw_data());
    // Only codes 0 to 63 occur, so any row wider than 64 is bound to hold ties. The fixed seed
    // repeats the same codes on each run.
    for (uint32_t i = 0; i < kRows * D; ++i) p[i] = static_cast<uint8_t>(rng() % 64);
    values = &ts.make<QuantUint8Tensor>({1, 1, kRows, uint32_t(k_value)}, 0);
    index = &ts.make<Int32Tensor>({1, 1, kRows, uint32_t(k_value)}, 0);
    k = &ts.make<Int32Tensor>({1, 1, 1, 1}, 0);
    *static_cast<int32_t*>(k->raw_data()) = k_value;
  }
};

// Form picks the op: 3 top-1, 0 the chunked network, 1 the single-row network, anything else the
// heap. The choice is an ordinary conditional, so all four calls must compile for each Form and
// yield a common type.
template <int Form>
void BM_TopK8(benchmark::State& s) {
  const uint32_t D = uint32_t(s.range(0));
  const int32_t k = int32_t(s.range(1));
  Setup t(D, k);
  for (auto _ : s) {
    GraphStatus r = Form == 3   ? top1_qu8_impl_wrapper<true>(*t.values, *t.index, *t.in, *t.k)
                    : Form == 0 ? topk_qu8_impl_wrapper<true>(*t.values, *t.index, *t.in, *t.k)
                    : Form == 1 ? topk_n256_qu8_impl_wrapper<true, QuantUint8Tensor, Int32Tensor, 1>(
                                      *t.values, *t.index, *t.in, *t.k)
                                : topk_heap_qu8_impl<true, QuantUint8Tensor, Int32Tensor>(*t.values, *t.index, *t.in,
                                                                                          *t.k);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  // Only input bytes count; the k values and indices written are left out, so rates for different
  // k at one D share the same base.
  s.SetBytesProcessed(int64_t(s.iterations()) * kRows * D);
}

// The 16-bit top-64 of 64 quantized rows of N, random codes.
void BM_Topk16K64(benchmark::State& s) {
  const uint32_t N = uint32_t(s.range(0));
  zp_bench::Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 1, kRows, N}, 0);
  auto& values = ts.make<QuantUint16Tensor>({1, 1, kRows, 64}, 0);
  auto& index = ts.make<Int32Tensor>({1, 1, kRows, 64}, 0);
  std::mt19937 rng(7);
  auto* p = static_cast<uint16_t*>(in.raw_data());
  // The cast keeps the low 16 bits of each draw, so codes span the whole 16-bit range, unlike the
  // 0 to 63 of the 8-bit input.
  for (uint32_t i = 0; i < kRows * N; ++i) p[i] = static_cast<uint16_t>(rng());
  for (auto _ : s) {
    GraphStatus r = topk_16_k64<true, QuantUint16Tensor, Int32Tensor, 0>(values, index, in);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kRows * N * 2);
}

// The float16 stage over a working area of N keys, kp 1024 (k 1000); rows
// ascending (every key moves) or random.
void BM_BitonicMk(benchmark::State& s) {
  const uint32_t N = uint32_t(s.range(0));
  zp_bench::Tensors ts;
  auto& out = ts.make<PlainFloat16Tensor>({6, 1, 1, N}, 0);
  auto& vals = ts.make<PlainFloat16Tensor>({1, 1, 1, N}, 0);
  auto& pos = ts.make<QuantUint16Tensor>({1, 1, 1, N}, 0);
  auto& k = ts.make<PlainFloatTensor>({1, 1, 1, 1}, 0);
  *static_cast<float*>(k.raw_data()) = 1000.0f;
  std::mt19937 rng(5);
  auto* v = static_cast<uint16_t*>(vals.raw_data());
  auto* p = static_cast<uint16_t*>(pos.raw_data());
  for (uint32_t i = 0; i < N; ++i) {
    // Ascending keys run from -1000 in steps of 0.25, reaching 1047.75 at i = 8191. Half precision
    // is coarser than 0.25 from 512 upwards in magnitude, so neighbours there can be equal. The
    // random keys are whole numbers from -1000 to 999, which it holds exactly.
    v[i] = Float16(s.range(1) != 0 ? -1000.0f + 0.25f * float(i) : float(rng() % 2000) - 1000.0f).bits();
    // Positions are 16-bit, so N may not exceed 65,536 without repeats.
    p[i] = static_cast<uint16_t>(i);
  }
  for (auto _ : s) {
    GraphStatus r = bitonic_topk_mk<PlainFloat16Tensor, PlainFloat16Tensor, QuantUint16Tensor>(out, vals, pos, k);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  // Four bytes per element: a 2-byte key and its 2-byte position.
  s.SetBytesProcessed(int64_t(s.iterations()) * N * 4);
}

void BM_Memcpy(benchmark::State& s) {
  const size_t bytes = size_t(kRows) * s.range(0);
  std::vector<uint8_t> a(bytes, 1), b(bytes);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(bytes));
}

// The anchor loop: the largest code of each row, no position.
void BM_PlainRowMax(benchmark::State& s) {
  const uint32_t D = uint32_t(s.range(0));
  std::vector<uint8_t> in(size_t(kRows) * D);
  // The seed, range and fill order match Setup's, so at equal D this loop scans the same codes as
  // the top-k ops.
  std::mt19937 rng(3);
  for (auto& q : in) q = static_cast<uint8_t>(rng() % 64);
  std::vector<uint8_t> out(kRows);
  for (auto _ : s) {
    for (uint32_t r = 0; r < kRows; ++r) {
      uint8_t m = 0;
      uint8_t const* p = in.data() + size_t(r) * D;
      for (uint32_t i = 0; i < D; ++i) m = p[i] > m ? p[i] : m;
      out[r] = m;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kRows * D);
}

}  // namespace

BENCHMARK(BM_TopK8<3>)->Name("BM_Top1")->Args({4096, 1});
BENCHMARK(BM_TopK8<0>)->Name("BM_Top256")->Args({4096, 64})->Args({4096, 256});
// Arguments are D, then k. The heap repeats each shape given to the two networks, so every network
// row has a heap row to compare with.
BENCHMARK(BM_TopK8<2>)->Name("BM_HeapTopK")->Args({4096, 64})->Args({4096, 256})->Args({256, 77});
BENCHMARK(BM_TopK8<1>)->Name("BM_Top256_N256")->Args({256, 77});
BENCHMARK(BM_Topk16K64)->Arg(2048);
// The second argument selects the keys: 0 random, 1 ascending.
BENCHMARK(BM_BitonicMk)->Args({8192, 0})->Args({8192, 1});
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(256);
BENCHMARK(BM_PlainRowMax)->Arg(4096)->Arg(256);
BENCHMARK_MAIN();
