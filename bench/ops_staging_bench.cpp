// Staging copies beside memcpy of the bytes they move (the anchor, same
// binary): the flat copy on the op's own ring, the weight staging and the
// run-time-addressed copy on the graph's ring (waited for), the crouton
// staging one descriptor per block, and the crouton block copy by the
// processor. Read bytes per second against BM_Memcpy at the same size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"

template <class OutType, class InType>
int data_prepare(OutType& out, InType const& in, Zunt::gX);
template <class Out, class In, bool Cached>
int data_prepare_dma(Out& out, In const& in, Zunt::gX graph);
template <class Out, class In, bool Wide>
GraphStatus data_prepare_crouton_dma(Out& out, In const& in, Zunt::gX graph);
template <class Out, class In>
int data_prep_crout_totcm(Out& out, In const& in, Zunt::gX);
template <class OutType, class TtypeC, class Intype, bool PUREDATA, bool block_on_dma>
GraphStatus dynamic_dma_impl(OutType& out, TtypeC const& row_cond, TtypeC const& col_cond,
                             TensorSclrDT<DType::Int32> const& offset, Intype const& source, Zunt::gX graph);

namespace {

struct Owned : zp_bench::Tensors {
  template <class T>
  T& flat(DType dt, uint32_t d) {
    return Tensors::flat<T>(def(dt, 1, 1, 1, d), 4096, zp_bench::byte_fill(0x5A));
  }
  template <class T>
  T& crouton(uint32_t h, uint32_t w, uint32_t d) {
    return blocked<T>(def(DType::QUInt8, 1, h, w, d), [](uint8_t* p, unsigned) { std::memset(p, 0x5A, zp_bench::kBlockBytes); });
  }
};

size_t bytes_of(benchmark::State const& s) { return size_t(s.range(0)) << 10; }

void BM_Memcpy(benchmark::State& s) {
  const size_t n = bytes_of(s);
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}

void BM_FlatToVtcm(benchmark::State& s) {
  Owned o;
  const uint32_t n = uint32_t(bytes_of(s));
  auto& in = o.flat<QuantUint8Tensor>(DType::QUInt8, n);
  auto& out = o.flat<QuantUint8Tensor_TCM>(DType::QUInt8, n);
  for (auto _ : s) {
    if (data_prepare(out, in, Zunt::gX(&o.graph())) != 0) s.SkipWithError("copy failed");
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}

void BM_WeightsToVtcmDma(benchmark::State& s) {
  Owned o;
  const uint32_t n = uint32_t(bytes_of(s));
  auto& in = o.flat<QuantUint8Tensor>(DType::QUInt8, n);
  auto& out = o.flat<QuantUint8Tensor_TCM>(DType::QUInt8, n);
  for (auto _ : s) {
    if (data_prepare_dma<QuantUint8Tensor_TCM, QuantUint8Tensor, true>(out, in, Zunt::gX(&o.graph())) != 0)
      s.SkipWithError("staging failed");
    o.graph().dma_manager.wait_all();
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}

void BM_DynamicDmaBlocking(benchmark::State& s) {
  Owned o;
  const uint32_t n = uint32_t(bytes_of(s));
  auto& data = o.flat<QuantUint8Tensor>(DType::QUInt8, n);
  auto& out = o.flat<QuantUint8Tensor_TCM>(DType::QUInt8, n);
  auto& in = o.flat<QuantUint8Tensor>(DType::QUInt8, n);
  // Token 0x11 at pool offset 0x100; cell (0, 0) of its pool points at data.
  auto& tab = o.graph().switchable_tensor_table;
  if (!tab.init_bundle_table(1, 1)) s.SkipWithError("no bundle table");
  tab.table[0] = {0, 0, 1, 0};
  *tab.cell(0, 0, 0) = reinterpret_cast<uintptr_t>(data.raw_data()) - 0x100;
  in.set_raw_data_despite_danger(reinterpret_cast<uint8_t*>(uintptr_t{0x100 | 0x11}));
  auto& row = o.flat<PlainFloatTensor>(DType::Float32, 1);
  auto& col = o.flat<PlainFloatTensor>(DType::Float32, 1);
  std::memset(row.raw_data(), 0, 4);
  std::memset(col.raw_data(), 0, 4);
  TensorSclrDT<DType::Int32> off(nullptr, 0);
  for (auto _ : s) {
    if (dynamic_dma_impl<QuantUint8Tensor_TCM, Tensor, QuantUint8Tensor, true, true>(out, row, col, off, in,
                                                                                        Zunt::gX(&o.graph())) != 0)
      s.SkipWithError("copy failed");
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}

// Croutons of range KiB: 8 x 8 x 32 blocks of 2,048 bytes along the depth.
void BM_CroutonToVtcmDma(benchmark::State& s) {
  Owned o;
  const uint32_t d = uint32_t(bytes_of(s) / 2048 * 32);
  auto& in = o.crouton<QUint8CroutonTensor>(8, 8, d);
  auto& out = o.crouton<QUint8CroutonTensor_TCM>(8, 8, d);
  for (auto _ : s) {
    if (data_prepare_crouton_dma<QUint8CroutonTensor_TCM, QUint8CroutonTensor, false>(out, in, Zunt::gX(&o.graph())) != 0)
      s.SkipWithError("staging failed");
    o.graph().dma_manager.wait_all();
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(bytes_of(s)));
}

void BM_CroutonBlockCopy(benchmark::State& s) {
  Owned o;
  const uint32_t d = uint32_t(bytes_of(s) / 2048 * 32);
  auto& in = o.crouton<QUint8CroutonTensor>(8, 8, d);
  auto& out = o.crouton<QUint8CroutonTensor_TCM>(8, 8, d);
  for (auto _ : s) {
    if (data_prep_crout_totcm(out, in, Zunt::gX(&o.graph())) != 0) s.SkipWithError("copy failed");
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(bytes_of(s)));
}

}  // namespace

// 1 KiB to 4 MiB for the flat copies; croutons from 64 KiB (whole 2,048-byte blocks).
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(64)->Arg(1024)->Arg(4096);
// The DMA copies run on the engine stand-in's thread: wall time is what they cost.
BENCHMARK(BM_FlatToVtcm)->Arg(1)->Arg(64)->Arg(1024)->Arg(4096)->UseRealTime();
BENCHMARK(BM_WeightsToVtcmDma)->Arg(1)->Arg(64)->Arg(1024)->Arg(4096)->UseRealTime();
BENCHMARK(BM_DynamicDmaBlocking)->Arg(1)->Arg(64)->Arg(1024)->Arg(4096)->UseRealTime();
BENCHMARK(BM_CroutonToVtcmDma)->Arg(64)->Arg(1024)->Arg(4096)->UseRealTime();
BENCHMARK(BM_CroutonBlockCopy)->Arg(64)->Arg(1024)->Arg(4096);
BENCHMARK_MAIN();
