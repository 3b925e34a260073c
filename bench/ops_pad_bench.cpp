// The crouton bodies of SlicePad_shape_inplace (tile reads into the output's
// blocks, masked pattern stores) and the height/width zap beside memcpy of
// the bytes each writes, from the same binary: read bytes per second against
// BM_Memcpy at the same size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"
#include "ops/layout/pad.h"

namespace {

struct Owned {
  Owned() : g(std::make_unique<Graph>(7)) {}
  ~Owned() {
    tensors.clear();
    for (void* p : blocks) std::free(p);
    g.reset();
  }
  // A u8 crouton over blocks of its own.
  QUint8CroutonTensor& crouton(uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
    OutputDef o{};
    o.rank = 4;
    o.dtype = DType::QUInt8;
    o.max_sizes[0] = b, o.max_sizes[1] = h, o.max_sizes[2] = w, o.max_sizes[3] = d;
    o.stepsize = 1.0f;
    auto t = std::make_unique<QUint8CroutonTensor>(nullptr, o, *g);
    for (unsigned i = 0; i < t->blocktab_len(); ++i) {
      void* p = std::aligned_alloc(2048, 2048);
      std::memset(p, 0x5A, 2048);
      blocks.push_back(p);
      *t->blocktab_at(i) = p;
    }
    auto& r = *t;
    tensors.push_back(std::move(t));
    return r;
  }
  TensorShape<4>& shape(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    OutputDef o{};
    o.rank = 4;
    o.max_sizes[0] = a, o.max_sizes[1] = b, o.max_sizes[2] = c, o.max_sizes[3] = d;
    tensors.push_back(std::make_unique<TensorShape<4>>(nullptr, o, *g));
    return static_cast<TensorShape<4>&>(*tensors.back());
  }
  std::unique_ptr<Graph> g;
  std::vector<std::unique_ptr<Tensor>> tensors;
  std::vector<void*> blocks;
};

void BM_Memcpy(benchmark::State& s) {
  const size_t n = size_t(s.range(0));
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}
// The output sizes of the cases below: 64 x 64 x 64 and 72 x 72 x 64 bytes.
BENCHMARK(BM_Memcpy)->Arg(64 * 64 * 64)->Arg(72 * 72 * 64);

// A window inside the input at block-aligned shifts: one tile read a block.
void BM_SlicePadInplaceAligned(benchmark::State& s) {
  Owned o;
  auto& in = o.crouton(1, 80, 80, 96);
  auto& out = o.crouton(1, 64, 64, 64);
  auto& u = o.crouton(1, 1, 1, 1);
  auto& p = o.shape(0, 0, 0, 0);
  auto& q = o.shape(0, 8, 8, 32);
  for (auto _ : s) {
    slicepad_shape_va_impl<QUint8CroutonTensor, QUint8CroutonTensor, TensorShape<4>>(out, in, p, q, p, u);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 64 * 64 * 64);
}
// Pad rows, columns and channels on every side: partial blocks everywhere.
void BM_SlicePadInplacePadded(benchmark::State& s) {
  Owned o;
  auto& in = o.crouton(1, 64, 64, 60);
  auto& out = o.crouton(1, 72, 72, 64);
  auto& u = o.crouton(1, 1, 1, 1);
  auto& p = o.shape(0, 3, 5, 2);
  auto& q = o.shape(0, 0, 0, 0);
  for (auto _ : s) {
    slicepad_shape_va_impl<QUint8CroutonTensor, QUint8CroutonTensor, TensorShape<4>>(out, in, p, q, p, u);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 72 * 72 * 64);
}
// The zap of a 64 x 64 x 64 tensor whose data ends inside its last blocks:
// bytes counted as the whole tensor's.
void BM_PadzapEdges(benchmark::State& s) {
  Owned o;
  auto& t = o.crouton(1, 61, 62, 64);
  for (auto _ : s) {
    compat_padzap(t, t);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 64 * 64 * 64);
}
BENCHMARK(BM_SlicePadInplaceAligned);
BENCHMARK(BM_SlicePadInplacePadded);
BENCHMARK(BM_PadzapEdges);

}  // namespace

BENCHMARK_MAIN();
