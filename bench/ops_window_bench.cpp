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

struct Owned {
  Owned() : g(std::make_unique<Graph>(7)) {}
  ~Owned() {
    tensors.clear();
    for (void* p : blocks) std::free(p);
    g.reset();
  }
  OutputDef def(DType t, uint32_t b, uint32_t h, uint32_t w, uint32_t d, float step = 1.0f) {
    OutputDef o{};
    o.rank = 4;
    o.dtype = t;
    o.max_sizes[0] = b, o.max_sizes[1] = h, o.max_sizes[2] = w, o.max_sizes[3] = d;
    o.stepsize = step;
    return o;
  }
  QUint8CroutonTensor& crouton(uint32_t b, uint32_t h, uint32_t w, uint32_t d, float step = 1.0f) {
    auto t = std::make_unique<QUint8CroutonTensor>(nullptr, def(DType::QUInt8, b, h, w, d, step), *g);
    for (unsigned i = 0; i < t->blocktab_len(); ++i) {
      void* p = std::aligned_alloc(2048, 2048);
      std::memset(p, int(i * 37), 2048);
      blocks.push_back(p);
      *t->blocktab_at(i) = p;
    }
    auto& r = *t;
    tensors.push_back(std::move(t));
    return r;
  }
  PlainFloatTensor& amounts(float h0, float h1, float w0, float w1) {
    auto t = std::make_unique<PlainFloatTensor>(nullptr, def(DType::Float32, 1, 1, 4, 2), *g);
    void* p = std::aligned_alloc(256, 256);
    blocks.push_back(p);
    const float a[8] = {0, 0, h0, h1, w0, w1, 0, 0};
    std::memcpy(p, a, 32);
    t->set_raw_data_despite_danger(p);
    auto& r = *t;
    tensors.push_back(std::move(t));
    return r;
  }
  TensorShape<4>& shape(uint32_t sh, uint32_t sw) {
    tensors.push_back(std::make_unique<TensorShape<4>>(nullptr, def(DType::Int32, 1, sh, sw, 1), *g));
    return static_cast<TensorShape<4>&>(*tensors.back());
  }
  std::unique_ptr<Graph> g;
  std::vector<std::unique_ptr<Tensor>> tensors;
  std::vector<void*> blocks;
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
