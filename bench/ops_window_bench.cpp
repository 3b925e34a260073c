// The block paths of edge padding and decimation on 8-bit croutons beside
// their element reference loops and beside memcpy of the bytes the output
// holds (the anchor, same binary): read each case's bytes per second
// against BM_Memcpy at the same size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/graph/graph.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"

template <class T>
int pad_edge_impl(T& out, T const& in, Tensor const& paddings);
template <class T>
int pad_edge_mode_impl(T& out, T const& in, Tensor const& paddings);
template <class T>
GraphStatus decimate_impl(T& out, T const& in, TensorShape<4> const& strides);

namespace {

struct Owned : zp_bench::Tensors {
  QUint8CroutonTensor& crouton(uint32_t b, uint32_t h, uint32_t w, uint32_t d, float step = 1.0f) {
    return blocked<QUint8CroutonTensor>(def(DType::QUInt8, b, h, w, d, 0, step), zp_bench::block_index_fill(37));
  }
  PlainFloatTensor& amounts(float h0, float h1, float w0, float w1) {
    return flat<PlainFloatTensor>(def(DType::Float32, 1, 1, 4, 2), 256, [&](uint8_t* p, size_t) {
      const float a[8] = {0, 0, h0, h1, w0, w1, 0, 0};
      std::memcpy(p, a, 32);
    });
  }
  TensorShape<4>& shape(uint32_t sh, uint32_t sw) {
    return bare<TensorShape<4>>(def(DType::Int32, 1, sh, sw, 1));
  }
};

// 64 x 64 x 64 padded by 3, 2 rows and 5, 2 columns: 69 x 71 x 64 bytes out.
constexpr int64_t kPadOut = 69 * 71 * 64;
// 64 x 64 x 64 by 2 x 2: 32 x 32 x 64 bytes out.
constexpr int64_t kDecOut = 32 * 32 * 64;

void BM_Memcpy(benchmark::State& s) {
  const size_t n = size_t(s.range(0));
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}
BENCHMARK(BM_Memcpy)->Arg(kPadOut)->Arg(kDecOut);

template <bool Blocks>
void BM_PadEdge8(benchmark::State& s) {
  Owned o;
  auto& in = o.crouton(1, 64, 64, 64);
  auto& out = o.crouton(1, 69, 71, 64);
  auto& p = o.amounts(3, 2, 5, 2);
  for (auto _ : s) {
    benchmark::DoNotOptimize(Blocks ? pad_edge_impl(out, in, p) : pad_edge_mode_impl(out, in, p));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kPadOut);
}
BENCHMARK(BM_PadEdge8<true>)->Name("BM_PadEdgeBlocks8");
BENCHMARK(BM_PadEdge8<false>)->Name("BM_PadEdgeReference8");

// The kernel path (equal quantization) and the reference loop (a ratio of 64).
template <bool Kernel>
void BM_Decimate2x2(benchmark::State& s) {
  Owned o;
  auto& in = o.crouton(1, 64, 64, 64, Kernel ? 1.0f : 64.0f);
  auto& out = o.crouton(1, 32, 32, 64);
  auto& st = o.shape(2, 2);
  for (auto _ : s) {
    benchmark::DoNotOptimize(decimate_impl(out, in, st));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kDecOut);
}
BENCHMARK(BM_Decimate2x2<true>)->Name("BM_DecimateKernel2x2");
BENCHMARK(BM_Decimate2x2<false>)->Name("BM_DecimateReference2x2");

}  // namespace

BENCHMARK_MAIN();
