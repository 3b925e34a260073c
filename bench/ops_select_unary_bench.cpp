// Select and the unary functions on 1x64x64x128 tensors: the vector select
// forms (8-bit flat by tiles, 8-bit crouton, 16-bit crouton, 32-bit rows) and
// the reference beside them, the tiled float Abs (vector body) and Tanh
// (kernel pointer), the typed 8-bit Exp, and memcpy of the output's bytes as
// the anchor (same binary): read each case's bytes per second against BM_Memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/select.h"
#include "ops/unary/unary.h"

namespace {

// Runs select and unary kernels through two shared harnesses, select_case and unary_case, which
// build the tensors, time a callable passed in by the benchmark and report output bytes. The thin
// BM_ functions choose only the tensor types and the kernel. Shape and element count are separate
// constants that must agree, because kElems sets the byte counts and bounds the float fill.
const std::vector<uint32_t> kDims = {1, 64, 64, 128};
constexpr size_t kElems = 64 * 64 * 128;

void BM_Memcpy(benchmark::State& st) {
  std::vector<uint8_t> a(kElems * 4, 1), b(kElems * 4);
  const size_t n = size_t(st.range(0));
  for (auto _ : st) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
// The three sizes match outputs of 1, 2 and 4 bytes an element: 524,288, 1,048,576 and 2,097,152
// bytes. The last one uses the whole buffer, so a larger argument would need larger vectors.
BENCHMARK(BM_Memcpy)->Arg(kElems)->Arg(kElems * 2)->Arg(kElems * 4);

// TO types the output and both value inputs, while TC types the condition, which lets a wide
// select take an 8-bit condition. Only output bytes are counted, not the three inputs read.
template <class TO, class TC, class Fn>
void select_case(benchmark::State& st, Fn fn) {
  zp_bench::Tensors ts(7, 13);
  auto& c = ts.make<TC>(kDims, 1);
  auto& x = ts.make<TO>(kDims, 2);
  auto& y = ts.make<TO>(kDims, 3);
  auto& o = ts.make<TO>(kDims, 4);
  for (auto _ : st) benchmark::DoNotOptimize(fn(o, c, x, y));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kElems * TO::element_size));
}

void BM_SelectFlat8(benchmark::State& st) {
  select_case<QuantUint8Tensor, QuantUint8Tensor>(
      st, [](auto& o, auto const& c, auto const& x, auto const& y) { return select_opt_non_crt(o, c, x, y); });
}
void BM_SelectCrouton8(benchmark::State& st) {
  select_case<QUint8CroutonTensor, QUint8CroutonTensor>(
      st, [](auto& o, auto const& c, auto const& x, auto const& y) { return select_opt(o, c, x, y); });
}
void BM_SelectCrouton16(benchmark::State& st) {
  select_case<QUint16CroutonTensor, QUint8CroutonTensor>(
      st, [](auto& o, auto const& c, auto const& x, auto const& y) { return elementwise_select_16_sarn(o, c, x, y); });
}
void BM_Select32(benchmark::State& st) {
  select_case<Int32Tensor, QuantUint8Tensor>(st, [](auto& o, auto const& c, auto const& x, auto const& y) {
    return select_impl_32<Int32Tensor, Int32Tensor, QuantUint8Tensor>(o, c, x, y);
  });
}
// Takes the same tensor types as BM_SelectFlat8 but instantiates the kernel on Tensor, so the pair
// compares the two paths on equal data.
void BM_SelectReference8(benchmark::State& st) {
  select_case<QuantUint8Tensor, QuantUint8Tensor>(
      st, [](auto& o, auto const& c, auto const& x, auto const& y) { return select_impl<Tensor, Tensor>(o, c, x, y); });
}
BENCHMARK(BM_SelectFlat8);
BENCHMARK(BM_SelectCrouton8);
BENCHMARK(BM_SelectCrouton16);
BENCHMARK(BM_Select32);
BENCHMARK(BM_SelectReference8);

template <class T, class Fn>
void unary_case(benchmark::State& st, Fn fn) {
  zp_bench::Tensors ts(7, 13);
  auto& in = ts.make<T>(kDims, 1);
  auto& out = ts.make<T>(kDims, 2);
  // The branch must stay limited to float tensors: writing kElems floats into an 8-bit tensor
  // would need four times its element bytes.
  if constexpr (std::is_same_v<T, PlainFloatTensor>) {
    auto* p = static_cast<float*>(in.raw_data());
    // Values cycle from -100 / 16 = -6.25 to 99 / 16 = 6.1875, covering both signs and zero. The
    // cast to int comes before the subtraction because size_t would wrap below zero.
    for (size_t i = 0; i < kElems; ++i) p[i] = float(int(i % 200) - 100) / 16.0f;
  }
  for (auto _ : st) benchmark::DoNotOptimize(fn(out, in));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kElems * T::element_size));
}

void BM_UnaryAbsTiles(benchmark::State& st) {
  unary_case<PlainFloatTensor>(st, &unary_tile32_operation<PlainFloatTensor, abs_operation<float>>);
}
void BM_UnaryTanhTiles(benchmark::State& st) {
  unary_case<PlainFloatTensor>(st, &unary_tile32_operation<PlainFloatTensor, tanh_operation<float>>);
}
void BM_UnaryTanhReference(benchmark::State& st) {
  unary_case<PlainFloatTensor>(st, [](PlainFloatTensor& o, PlainFloatTensor const& i) {
    return unary_impl<Tensor, tanh_operation<float>>(o, i);
  });
}
// Differs from BM_UnaryExp8Reference only in instantiating unary_impl on the concrete tensor type
// instead of Tensor.
void BM_UnaryExp8Typed(benchmark::State& st) {
  unary_case<QuantUint8Tensor>(st, &unary_impl<QuantUint8Tensor, exp_operation<float>>);
}
void BM_UnaryExp8Reference(benchmark::State& st) {
  unary_case<QuantUint8Tensor>(st, [](QuantUint8Tensor& o, QuantUint8Tensor const& i) {
    return unary_impl<Tensor, exp_operation<float>>(o, i);
  });
}
BENCHMARK(BM_UnaryAbsTiles);
BENCHMARK(BM_UnaryTanhTiles);
BENCHMARK(BM_UnaryTanhReference);
BENCHMARK(BM_UnaryExp8Typed);
BENCHMARK(BM_UnaryExp8Reference);

}  // namespace

BENCHMARK_MAIN();
