// Unary ops on the one-input tile walk (Round16, FloorQ16, Ceil over
// croutons and flat tensors; Abs, Sign and the 8-bit table lookup over
// croutons, the 16-bit and 8-bit PReLU with a per-element slope tensor, the
// casts that pair tiles of different element sizes) beside memcpy of the
// bytes they read and write: read the ratio of each op's rate to the copy's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "bench/bench_tensors.h"
#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"
#include "ops/quant/cast.h"
#include "ops/quant/ceil.h"
#include "ops/quant/floor_q16.h"
#include "ops/quant/round.h"
#include "ops/elementwise/elementwise_raw_codes.h"
#include "ops/elementwise/power.h"
#include "ops/unary/abs.h"
#include "ops/unary/prelu_opt.h"
#include "ops/unary/tablegen.h"

namespace {

constexpr uint32_t kB = 1, kH = 32, kW = 32, kD = 64;
constexpr int64_t kBytes = int64_t{2} * kB * kH * kW * kD;

template <class T, int kOp>
void BM_Unary16(benchmark::State& s) {
  zp_bench::Tensors ts(1, 1);
  auto& in = ts.make<T>({kB, kH, kW, kD}, 0x35);
  auto& out = ts.make<T>({kB, kH, kW, kD}, 0);
  for (auto _ : s) {
    GraphStatus r = kOp == 0 ? round_impl(out, in) : kOp == 1 ? floor_impl_q16(out, in) : ceil_impl(out, in);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 2 * kBytes);
}

// kOp: 0 Abs, 1 Sign (16-bit croutons), 2 Sign, 3 table lookup (8-bit croutons).
template <int kOp>
void BM_Tiles(benchmark::State& s) {
  zp_bench::Tensors ts(1, 1);
  const uint32_t d = kOp >= 2 ? 2 * kD : kD;  // the same bytes
  auto& in16 = ts.make<QUint16CroutonTensor>({kB, kH, kW, kD}, 0x35);
  auto& out16 = ts.make<QUint16CroutonTensor>({kB, kH, kW, kD}, 0);
  auto& in8 = ts.make<QUint8CroutonTensor>({kB, kH, kW, d}, 0x35);
  auto& out8 = ts.make<QUint8CroutonTensor>({kB, kH, kW, d}, 0);
  auto& table = ts.make<QuantUint8Tensor>({1, 1, 1, 256}, 0x53);
  for (auto _ : s) {
    GraphStatus r = kOp == 0   ? abs_16_impl(out16, in16, trisk::OsS{})
                    : kOp == 1 ? element_wise_sign_tiling(out16, in16)
                    : kOp == 2 ? element_wise_sign_tiling(out8, in8)
                               : table_lookup_tile_impl(out8, in8, table);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 2 * kBytes);
}

// The 16-bit PReLU over croutons, a slope tile read beside each input tile.
void BM_Prelu16(benchmark::State& s) {
  zp_bench::Tensors ts(1, 1);
  auto& in = ts.make<QUint16CroutonTensor>({kB, kH, kW, kD}, 0x35);
  auto& alpha = ts.make<QUint16CroutonTensor>({kB, kH, kW, kD}, 0x17);
  auto& out = ts.make<QUint16CroutonTensor>({kB, kH, kW, kD}, 0);
  auto& params = ts.make<Int32Tensor>({1, 1, 1, 12}, 0x21);
  for (auto _ : s) {
    int r = prelu_16b_opt_impl(out, in, alpha, params);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 2 * kBytes);
}

// The 8-bit PReLU over croutons with a slope per element: the tile walk
// (the kernels take only a slope vector).
void BM_Prelu8(benchmark::State& s) {
  zp_bench::Tensors ts(1, 1);
  auto& in = ts.make<QUint8CroutonTensor>({kB, kH, kW, 2 * kD}, 0x35);
  auto& alpha = ts.make<QUint8CroutonTensor>({kB, kH, kW, 2 * kD}, 0x17);
  auto& out = ts.make<QUint8CroutonTensor>({kB, kH, kW, 2 * kD}, 0);
  auto& params = ts.make<Int32Tensor>({1, 1, 1, 12}, 0x01);
  for (auto _ : s) {
    int r = prelu_opt_impl(out, in, alpha, params, false);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 2 * kBytes);
}

// Casts whose tiles pair: 8-bit croutons widened into int32 croutons (one
// input tile to four output tiles), flat floats into 8-bit codes (four input
// tiles to one output tile). Bytes: the 8-bit side's.
void BM_CastU8ToI32(benchmark::State& s) {
  zp_bench::Tensors ts(1, 1);
  auto& in = ts.make<QUint8CroutonTensor>({kB, kH, kW, kD}, 0x35);
  auto& out = ts.make<Int32CroutonTensor>({kB, kH, kW, kD}, 0);
  for (auto _ : s) {
    GraphStatus r = cast_tile_x4_impl<trisk::CastOper::U8ToI32>(out, in);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes);
}

void BM_CastF32ToU8(benchmark::State& s) {
  zp_bench::Tensors ts(1, 1);
  auto& in = ts.make<PlainFloatTensor>({kB, kH, kW, kD}, 0x35);
  auto& out = ts.make<QuantUint8Tensor>({kB, kH, kW, kD}, 0);
  for (auto _ : s) {
    GraphStatus r = cast_x4_tile_impl<trisk::CastOper::F32ToU8>(out, in);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes);
}

// Power's 16-bit fixed-point path over croutons (exponent 2, one thread).
void BM_Power16(benchmark::State& s) {
  zp_bench::Tensors ts(1, 1);
  auto& x = ts.make<QUint16CroutonTensor>({kB, kH, kW, kD}, 0x35);
  auto& out = ts.make<QUint16CroutonTensor>({kB, kH, kW, kD}, 0);
  auto& e = ts.make<QuantUint16Tensor>({1, 1, 1, 1}, 0);
  auto& a = ts.make<PlainFloatTensor>({1, 1, 1, 1}, 0);
  auto& b = ts.make<PlainFloatTensor>({1, 1, 1, 1}, 0);
  *static_cast<float*>(a.raw_data()) = 1.0f;
  *static_cast<float*>(b.raw_data()) = 0.0f;
  *static_cast<uint16_t*>(e.raw_data()) = 2;  // the exponent at the tensor's step
  for (auto _ : s) {
    GraphStatus r = trisk::power_16_sarn_impl(out, x, e, a, b, trisk::OsS{});
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 2 * kBytes);
}

void BM_Memcpy(benchmark::State& s) {
  void* a = std::aligned_alloc(2048, kBytes);
  void* b = std::aligned_alloc(2048, kBytes);
  std::memset(a, 1, kBytes);
  for (auto _ : s) {
    std::memcpy(b, a, kBytes);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 2 * kBytes);
  std::free(a);
  std::free(b);
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Unary16<QUint16CroutonTensor, 0>)->Name("Round16/crouton");
BENCHMARK(BM_Unary16<QUint16CroutonTensor, 1>)->Name("FloorQ16/crouton");
BENCHMARK(BM_Unary16<QUint16CroutonTensor, 2>)->Name("Ceil/crouton");
BENCHMARK(BM_Unary16<QuantUint16Tensor, 1>)->Name("FloorQ16/flat");
BENCHMARK(BM_Unary16<QuantUint16Tensor, 2>)->Name("Ceil/flat");
BENCHMARK(BM_Tiles<0>)->Name("Abs16/crouton");
BENCHMARK(BM_Tiles<1>)->Name("Sign16/crouton");
BENCHMARK(BM_Tiles<2>)->Name("Sign8/crouton");
BENCHMARK(BM_Tiles<3>)->Name("TableLookup8/crouton");
BENCHMARK(BM_Prelu16)->Name("Prelu16/crouton");
BENCHMARK(BM_Prelu8)->Name("Prelu8/crouton");
BENCHMARK(BM_CastU8ToI32)->Name("CastU8ToI32/crouton");
BENCHMARK(BM_CastF32ToU8)->Name("CastF32ToU8/flat");
BENCHMARK(BM_Power16)->Name("Power16/crouton");

}  // namespace

BENCHMARK_MAIN();
