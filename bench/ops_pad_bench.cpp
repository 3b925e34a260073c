// The crouton bodies of SlicePad_shape_inplace (tile reads into the output's
// blocks, masked pattern stores) and the height/width zap beside memcpy of
// the bytes each writes, from the same binary: read bytes per second against
// BM_Memcpy at the same size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"
#include "ops/layout/pad.h"

namespace {

struct Owned : zp_bench::Tensors {
  // A u8 crouton over blocks of its own.
  QUint8CroutonTensor& crouton(uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
    return blocked<QUint8CroutonTensor>(def(DType::QUInt8, b, h, w, d),
                                        [](uint8_t* p, unsigned) { std::memset(p, 0x5A, zp_bench::kBlockBytes); });
  }
  TensorShape<4>& shape(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return bare<TensorShape<4>>(def(DType{}, a, b, c, d, 0, 0.0f));
  }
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
