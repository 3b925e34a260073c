// Quantized two-input arithmetic on croutons of 1x64x64x128: add/subtract and
// multiply by the tile walker and by the crouton fast paths, Div by tiles and
// the 16-bit Power vector path; the float16 add by its block path and its
// tile walk, beside memcpy of the output's bytes (the
// anchor, same binary): read each case's bytes per second against BM_Memcpy.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/fp16_add.h"
#include "ops/elementwise/power.h"
#include "ops/elementwise/q_div.h"
#include "ops/elementwise/q_elementwise.h"

namespace {

// Blocks filled with byte 37 * i for block i; the params row set per case.
struct Owned : zp_bench::Tensors {
  template <class T>
  T& make(uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
    return blocked<T>(def(T::dtype, b, h, w, d), zp_bench::block_index_fill(37));
  }
  Int32Tensor& params(unsigned flags, bool wide) {
    return flat<Int32Tensor>(def(DType::Int32, 1, 1, 1, 6, 0, 0.0f), 256, [&](uint8_t* r, size_t n) {
      std::memset(r, 0, n);
      r[2] = uint8_t(flags);
      if (wide) {
        r[6] = 0x20, r[8] = 0x30, r[18] = 4;  // Ma 32, Mb 48, shift 4
      } else {
        r[6] = 0x40, r[8] = 0x50, r[12] = 2;  // Ma 64, Mb 80, shift 2
        r[14] = 0x40, r[15] = 0x50;
      }
    });
  }
};

constexpr uint32_t kH = 64, kW = 64, kD = 128;

template <class T, bool Walker>
void BM_SameShape(benchmark::State& st) {
  Owned o;
  auto& a = o.make<T>(1, kH, kW, kD);
  auto& b = o.make<T>(1, kH, kW, kD);
  auto& out = o.make<T>(1, kH, kW, kD);
  auto& p = o.params(0, T::element_size == 2);
  for (auto _ : st) {
    if constexpr (Walker) {
      benchmark::DoNotOptimize(trisk::elementwise_tile_impl<1>(out, a, b, p));
    } else {
      benchmark::DoNotOptimize(trisk::elementwise_add_crouton_impl<T, T, T, false>(out, a, b, p));
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * out.blocktab_len() * 2048);
}

template <class T, bool Walker>
void BM_DepthVector(benchmark::State& st) {
  Owned o;
  auto& a = o.make<T>(1, kH, kW, kD);
  auto& b = o.make<T>(1, 1, 1, kD);
  auto& out = o.make<T>(1, kH, kW, kD);
  auto& p = o.params(2 | 8, T::element_size == 2);
  for (auto _ : st) {
    if constexpr (Walker) {
      benchmark::DoNotOptimize(trisk::elementwise_tile_impl<1>(out, a, b, p));
    } else {
      benchmark::DoNotOptimize(trisk::elementwise_add_crouton_impl<T, T, T, false>(out, a, b, p));
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * out.blocktab_len() * 2048);
}

void BM_Memcpy(benchmark::State& st) {
  const size_t n = size_t(kH) * kW * kD * 2;
  std::vector<uint8_t> src(n, 1), dst(n);
  for (auto _ : st) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

template <class T, bool Walker>
void BM_MulSameShape(benchmark::State& st) {
  Owned o;
  auto& a = o.make<T>(1, kH, kW, kD);
  auto& b = o.make<T>(1, kH, kW, kD);
  auto& out = o.make<T>(1, kH, kW, kD);
  auto& p = o.params(0, T::element_size == 2);
  for (auto _ : st) {
    if constexpr (Walker) {
      benchmark::DoNotOptimize(trisk::elementwise_tile_impl<3>(out, a, b, p));
    } else {
      benchmark::DoNotOptimize(trisk::elementwise_mul_crouton_impl<T, T, T>(out, a, b, p));
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * out.blocktab_len() * 2048);
}

template <class T>
void BM_DivTiles(benchmark::State& st) {
  Owned o;
  auto& a = o.make<T>(1, kH, kW, kD);
  auto& b = o.make<T>(1, kH, kW, kD);
  auto& out = o.make<T>(1, kH, kW, kD);
  auto& p = o.params(0, false);
  for (auto _ : st) benchmark::DoNotOptimize(trisk::q_div_opt<T, T, T, false>(out, a, b, p));
  st.SetBytesProcessed(int64_t(st.iterations()) * out.blocktab_len() * 2048);
}

void BM_PowerVector(benchmark::State& st) {
  using T = QUint16CroutonTensor;
  Owned o;
  auto& x = o.make<T>(1, kH, kW, kD);
  auto& out = o.make<T>(1, kH, kW, kD);
  auto& e = o.make<T>(1, 1, 1, 1);
  static_cast<uint16_t*>(*e.blocktab_at(0))[0] = 2;  // e = 2 at step 1
  OutputDef def{};
  def.rank = 4;
  def.dtype = DType::Float32;
  def.max_sizes[0] = def.max_sizes[1] = def.max_sizes[2] = def.max_sizes[3] = 1;
  PlainFloatTensor a(nullptr, def, o.graph()), b(nullptr, def, o.graph());
  float one = 1.0f, zero = 0.0f;
  a.set_raw_data_despite_danger(&one);
  b.set_raw_data_despite_danger(&zero);
  for (auto _ : st)
    benchmark::DoNotOptimize(trisk::power_16_sarn_impl<T, PlainFloatTensor, T>(out, x, e, a, b, trisk::OsS(1)));
  st.SetBytesProcessed(int64_t(st.iterations()) * out.blocktab_len() * 2048);
}

// Float16: the no-broadcast block path, the same add through the tile walk
// (crouton output, direct places), and a depth vector broadcast by the walk.
void BM_Fp16NoBroadcast(benchmark::State& st) {
  Owned o;
  auto& a = o.make<F16CroutonTensor>(1, kH, kW, kD);
  auto& b = o.make<F16CroutonTensor>(1, kH, kW, kD);
  auto& out = o.make<F16CroutonTensor>(1, kH, kW, kD);
  auto& m = o.params(0, false);
  for (auto _ : st) benchmark::DoNotOptimize(fp16_add_no_broadcast(out, a, b, m));
  st.SetBytesProcessed(int64_t(st.iterations()) * out.blocktab_len() * 2048);
}
template <bool DepthVector>
void BM_Fp16Walk(benchmark::State& st) {
  Owned o;
  auto& a = o.make<F16CroutonTensor>(1, kH, kW, kD);
  auto& b = DepthVector ? o.make<F16CroutonTensor>(1, 1, 1, kD) : o.make<F16CroutonTensor>(1, kH, kW, kD);
  auto& out = o.make<F16CroutonTensor>(1, kH, kW, kD);
  auto& m = o.params(0, false);
  *static_cast<int32_t*>(m.raw_data()) = DepthVector ? 2 : 0;
  for (auto _ : st)
    benchmark::DoNotOptimize(
        elementwise_addsub_by_tiles_fp16<F16CroutonTensor, F16CroutonTensor, F16CroutonTensor, true>(out, a, b, m));
  st.SetBytesProcessed(int64_t(st.iterations()) * out.blocktab_len() * 2048);
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Fp16NoBroadcast);
BENCHMARK(BM_Fp16Walk<false>);
BENCHMARK(BM_Fp16Walk<true>);
BENCHMARK(BM_MulSameShape<QUint8CroutonTensor, true>);
BENCHMARK(BM_MulSameShape<QUint8CroutonTensor, false>);
BENCHMARK(BM_MulSameShape<QUint16CroutonTensor, true>);
BENCHMARK(BM_MulSameShape<QUint16CroutonTensor, false>);
BENCHMARK(BM_DivTiles<QUint8CroutonTensor>);
BENCHMARK(BM_PowerVector);
BENCHMARK(BM_SameShape<QUint8CroutonTensor, true>);
BENCHMARK(BM_SameShape<QUint8CroutonTensor, false>);
BENCHMARK(BM_SameShape<QUint16CroutonTensor, true>);
BENCHMARK(BM_SameShape<QUint16CroutonTensor, false>);
BENCHMARK(BM_DepthVector<QUint8CroutonTensor, true>);
BENCHMARK(BM_DepthVector<QUint8CroutonTensor, false>);
BENCHMARK(BM_DepthVector<QUint16CroutonTensor, true>);
BENCHMARK(BM_DepthVector<QUint16CroutonTensor, false>);

}  // namespace

BENCHMARK_MAIN();
