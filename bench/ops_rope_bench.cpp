// The rotary embeddings' element loops (the crouton half-split and
// interleaved forms, the self-scaling crouton form and the flat fixed-point
// path) beside memcpy of the input bytes they read: read the ratio of each
// rate to the copy's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_types.h"
#include "ops/rope/rope.h"

// Measures four rotary embedding kernels on a 1 x 16 x 32 x 256 input of 16-bit elements. Each
// kernel case creates its tensors from a local Tensors object, packs scalar parameters into small
// Int32Tensor arguments through word and, except in BM_ApplyRope, takes its fixed-point parameters
// from record. The timed loop then reuses those arguments unchanged. Rates count the 262,144 input
// bytes alone, not the sine and cosine tables, so they share one denominator with the copy.
template <class TIO, class TTab, int V>
GraphStatus rope_crouton_impl_u16(TIO&, TIO const&, TTab const&, TTab const&, Int32Tensor const&, Int32Tensor const&,
                                  Int32Tensor const&);
template <class TIO, class TTab, int V>
GraphStatus rope_crouton_intrl_impl_u16(TIO&, TIO const&, TTab const&, TTab const&, Int32Tensor const&,
                                        Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
template <class T>
GraphStatus apply_rope_impl(T& out, T const& in, T const& cos, T const& sin);

namespace {

using CH = QUint16CroutonTensor;
constexpr uint32_t kH = 16, kW = 32, kD = 256;

struct Tensors : zp_bench::Tensors {
  Tensors() : zp_bench::Tensors(3, 7) {}
};

// Sizes the tensor from the vector, so the copy fills it exactly. A braced call such as {256}
// makes a one-element vector holding 256, not a vector of 256 elements.
Int32Tensor& word(Tensors& ts, std::vector<int32_t> const& v) {
  auto& t = ts.make<Int32Tensor>({1, 1, 1, static_cast<uint32_t>(v.size())}, 0);
  std::memcpy(t.raw_data(), v.data(), 4 * v.size());
  return t;
}

Int32Tensor& record(Tensors& ts) {
  trisk::rope::Record16 r{};
  for (auto& m : r.mult) m = 393216;
  r.z_in = 30000;
  r.z_cos = r.z_sin = 32768;
  r.z_out = 31000;
  // The product is evaluated as int: 32768 * 30000 = 983,040,000, which stays below 2,147,483,647.
  // Raising either factor much further can overflow.
  for (auto& p : r.pre) p = 32768 * 30000;
  r.post[0] = r.post[1] = 8 * 31000;
  r.pass_mult = 1 << 30;
  r.pass_add = 31000;
  // The record travels as raw 32-bit words, so its size must be a multiple of 4; a remainder would
  // be rounded away here and the memcpy below would write past the vector.
  std::vector<int32_t> w(sizeof r / 4);
  std::memcpy(w.data(), &r, sizeof r);
  return word(ts, w);
}

void BM_CroutonHalfSplit16(benchmark::State& s) {
  Tensors ts;
  auto& out = ts.make<CH>({1, kH, kW, kD}, 0);
  auto& in = ts.make<CH>({1, kH, kW, kD}, 5);
  // The tables have half the input depth, 128 against 256, but full height. Together they hold
  // another 262,144 bytes that the reported rate leaves out.
  auto& cos = ts.make<CH>({1, kH, kW, kD / 2}, 9);
  auto& sin = ts.make<CH>({1, kH, kW, kD / 2}, 11);
  auto& rot = word(ts, {static_cast<int32_t>(kD)});
  auto& rec = record(ts);
  for (auto _ : s) {
    benchmark::DoNotOptimize(rope_crouton_impl_u16<CH, CH, 1>(out, in, cos, sin, rot, rot, rec));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kH * kW * kD * 2);
}

void BM_CroutonInterleaved16(benchmark::State& s) {
  Tensors ts;
  auto& out = ts.make<CH>({1, kH, kW, kD}, 0);
  auto& in = ts.make<CH>({1, kH, kW, kD}, 5);
  // Unlike the half-split case, these tables have a single row and the full depth of 256, so the
  // two together hold only 32,768 bytes.
  auto& xr = ts.make<CH>({1, 1, kW, kD}, 9);
  auto& yr = ts.make<CH>({1, 1, kW, kD}, 11);
  auto& rot = word(ts, {static_cast<int32_t>(kD)});
  auto& rec = record(ts);
  // The bias is the record's z_out scaled by the shift passed next to it: 31000 << 14 =
  // 507,904,000, which fits in 32 bits, and shifting right by 14 gives 31000 again.
  auto& bias = word(ts, {31000 << 14});
  auto& sh = word(ts, {14});
  for (auto _ : s) {
    benchmark::DoNotOptimize(rope_crouton_intrl_impl_u16<CH, CH, 1>(out, in, xr, yr, rot, rec, bias, bias, sh));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kH * kW * kD * 2);
}

void BM_ApplyRope(benchmark::State& s) {
  Tensors ts;
  auto& out = ts.make<CH>({1, kH, kW, kD}, 0);
  auto& in = ts.make<CH>({1, kH, kW, kD}, 5);
  auto& cos = ts.make<CH>({1, kH, kW, kD / 2}, 9);
  auto& sin = ts.make<CH>({1, kH, kW, kD / 2}, 11);
  for (auto _ : s) {
    benchmark::DoNotOptimize(apply_rope_impl<CH>(out, in, cos, sin));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kH * kW * kD * 2);
}

void BM_Flat16(benchmark::State& s) {
  Tensors ts;
  auto& out = ts.make<QuantUint16Tensor>({1, kH, kW, kD}, 0);
  auto& in = ts.make<QuantUint16Tensor>({1, kH, kW, kD}, 5);
  // One table row has to serve all 16 input rows here, with half the input depth.
  auto& cos = ts.make<QuantUint16Tensor>({1, 1, kW, kD / 2}, 9);
  auto& sin = ts.make<QuantUint16Tensor>({1, 1, kW, kD / 2}, 11);
  auto& pos = word(ts, {0});
  auto& mode = word(ts, {0});
  auto& rot = word(ts, {static_cast<int32_t>(kD)});
  auto& rec = record(ts);
  for (auto _ : s) {
    benchmark::DoNotOptimize(rope_sarn_impl_u16<QuantUint16Tensor, QuantUint16Tensor, 0>(out, in, cos, sin, pos, mode,
                                                                                          rot, rec));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kH * kW * kD * 2);
}

// The anchor: a copy of the input's bytes.
void BM_Memcpy(benchmark::State& s) {
  std::vector<uint8_t> a(kH * kW * kD * 2, 3), b(a.size());
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * a.size());
}

BENCHMARK(BM_CroutonHalfSplit16);
BENCHMARK(BM_CroutonInterleaved16);
BENCHMARK(BM_ApplyRope);
BENCHMARK(BM_Flat16);
BENCHMARK(BM_Memcpy);

}  // namespace

BENCHMARK_MAIN();
