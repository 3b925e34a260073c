// The float16 transformer pieces called directly (flat matmul with bias, the
// lookup-table generation and lookup, RMS norm, flat and crouton RoPE) beside
// memcpy of the bytes each reads: read the ratio of each rate to the copy's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_types.h"
#include "ops/matmul/fp16_matmul.h"

// These three templates are declared at global scope on purpose: inside the anonymous namespace
// below they would be separate local templates, and the calls would not reach the real
// definitions. The signatures have to match those definitions exactly, or the program does not
// link.
template <class TC, class TW>
GraphStatus rmsnorm_fp16(TC& out, TC const& in, TW const& weight, Tensor const& eps);
template <class TIO, class TTab, int V>
GraphStatus rope_sarn_impl_fp16(TIO& out, TIO const& in, TTab const& cos, TTab const& sin, Int32Tensor const& pos,
                                Int32Tensor const& flags, Int32Tensor const& rot);
// The parameter between sin and rot has no name in this declaration; BM_RopeCrouton passes its rot
// tensor there as well.
template <class TC>
GraphStatus rope_crouton_impl_fp16(TC& out, TC const& x, TC const& cos, TC const& sin, Int32Tensor const&,
                                   Int32Tensor const& rot);

namespace {

using FE = PlainFloat16Tensor;
using FET = PlainFloat16Tensor_TCM;
using CE = F16CroutonTensor;

// Normal halves between 1/8 and 2, both signs (no subnormal slows the loops).
void halves(uint8_t* p, size_t n) {
  // n is in bytes, so n / 2 halves are written. 0x3000 is 1/8 and the largest sum, 0x3FFF, is just
  // below 2; odd positions get the sign bit. For k = 1 the result is 0xB025, about -0.1295.
  auto* h = reinterpret_cast<uint16_t*>(p);
  for (size_t k = 0; k < n / 2; ++k) h[k] = uint16_t(0x3000 + (k * 37) % 0x1000) | uint16_t((k & 1) << 15);
}

template <class T>
T& make(zp_bench::Tensors& ts, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
  const auto def = zp_bench::Tensors::def(T::dtype, b, h, w, d);
  // The layout decides how the data is filled: an indirect tensor block by block, a flat one in a
  // single call. The block index is ignored, so every block holds the same pattern.
  if constexpr (T::layout::is_indirect)
    return ts.blocked<T>(def, [](uint8_t* p, unsigned) { halves(p, zp_bench::kBlockBytes); });
  else
    return ts.flat<T>(def, 2048, halves);
}

template <class T>
T& words(zp_bench::Tensors& ts, std::vector<int32_t> const& v) {
  // Makes a 1x1x1xN tensor from a list of integers. The copy takes 4 bytes per entry, so T must
  // have 4-byte elements.
  auto& t = ts.flat<T>(zp_bench::Tensors::def(T::dtype, 1, 1, 1, uint32_t(v.size())), 64, zp_bench::byte_fill(0));
  std::memcpy(t.raw_data(), v.data(), 4 * v.size());
  return t;
}

constexpr uint32_t kRows = 64, kK = 256, kN = 256;

void BM_MatmulBias(benchmark::State& s) {
  zp_bench::Tensors ts;
  auto& a = make<FE>(ts, 1, 1, kRows, kK);
  // The second matrix has one row per output column, each kK long, so both operands run along the
  // shared dimension in depth.
  auto& b = make<FE>(ts, 1, 1, kN, kK);
  auto& bias = make<FE>(ts, 1, 1, 1, kN);
  auto& out = make<FE>(ts, 1, 1, kRows, kN);
  for (auto _ : s) {
    benchmark::DoNotOptimize(matmul_bias_f16_impl_flat(out, a, b, bias));
    benchmark::ClobberMemory();
  }
  // Both matrices are counted, (64 + 256) * 256 * 2 = 163840 bytes; the 256 bias values are not.
  s.SetBytesProcessed(int64_t(s.iterations()) * (kRows + kN) * kK * 2);
}

constexpr uint32_t kLutK = 4096;

void BM_LutGenerate(benchmark::State& s) {
  zp_bench::Tensors ts;
  auto& x = make<FET>(ts, 1, 1, 1, kLutK);
  // 256 rows of 64 halves make 16384 entries, four for each of the 4096 input values. The row
  // count follows kLutK, so the two have to change together.
  auto& t = make<FET>(ts, 1, 1, kLutK / 16, 64);
  for (auto _ : s) {
    benchmark::DoNotOptimize(matmul_lut_w2_gen_lut_impl(t, x, x, trisk::OsS(1)));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kLutK * 2);
}

void BM_LutLookup(benchmark::State& s) {
  zp_bench::Tensors ts;
  auto& x = make<FET>(ts, 1, 1, 1, kLutK);
  auto& t = make<FET>(ts, 1, 1, kLutK / 16, 64);
  // The table is generated once before the timed loop, so the lookup reads real entries and its
  // rate does not include the generation.
  matmul_lut_w2_gen_lut_impl(t, x, x, trisk::OsS(1));
  auto& w = ts.flat<QuantUint8Tensor_TCM>(zp_bench::Tensors::def(DType::QUInt8, 1, 1, kLutK / 4, 128), 2048,
                                          zp_bench::byte_ramp(29, 3));
  // Scale and offset each have kLutK / 32 = 128 rows of 128 halves, one column per output value.
  auto& sc = make<FET>(ts, 1, 1, kLutK / 32, 128);
  auto& of = make<FET>(ts, 1, 1, kLutK / 32, 128);
  auto& bias = make<FET>(ts, 1, 1, 1, 128);
  auto& out = make<FET>(ts, 1, 1, 1, 128);
  auto& params = ts.flat<PlainFloatTensor>(zp_bench::Tensors::def(DType::Float32, 1, 1, 1, 3), 64, zp_bench::byte_fill(0));
  // The parameter tensor starts as zeros, so the first two of its three floats stay 0 and only the
  // third is set.
  static_cast<float*>(params.raw_data())[2] = 32.0f;
  for (auto _ : s) {
    benchmark::DoNotOptimize(matmul_lut_w2_lookup_impl(out, t, w, sc, of, params, bias, kLutK / 4));
    benchmark::ClobberMemory();
  }
  // The count is the weight bytes alone: 1024 rows of 128, or 131072 bytes per call. Table, scale
  // and offset reads are not included.
  s.SetBytesProcessed(int64_t(s.iterations()) * kLutK / 4 * 128);
}

constexpr uint32_t kH = 16, kW = 32, kD = 256;

void BM_RmsNorm(benchmark::State& s) {
  zp_bench::Tensors ts;
  auto& in = make<CE>(ts, 1, kH, kW, kD);
  auto& out = make<CE>(ts, 1, kH, kW, kD);
  auto& wt = make<FE>(ts, 1, 1, 1, kD * 2);
  // Epsilon is zero here. That still leaves a non-zero divisor, because halves() yields no
  // magnitude below 1/8 and the mean square of a row is then at least 1/64.
  auto& eps = ts.flat<PlainFloatTensor>(zp_bench::Tensors::def(DType::Float32, 1, 1, 1, 1), 64, zp_bench::byte_fill(0));
  for (auto _ : s) {
    benchmark::DoNotOptimize(rmsnorm_fp16(out, in, wt, eps));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kH * kW * kD * 2);
}

void BM_RopeFlat(benchmark::State& s) {
  zp_bench::Tensors ts;
  auto& in = make<FE>(ts, 1, kH, kW, kD);
  auto& out = make<FE>(ts, 1, kH, kW, kD);
  // One row for each of the 32 width positions, with kD / 2 = 128 entries, one per pair of
  // channels. The same rows serve all 16 heights.
  auto& cos = make<FE>(ts, 1, 1, kW, kD / 2);
  auto& sin = make<FE>(ts, 1, 1, kW, kD / 2);
  auto& pos = words<Int32Tensor>(ts, {0});
  auto& flags = words<Int32Tensor>(ts, {0});
  // Set to the full depth, 256, so it has to follow kD.
  auto& rot = words<Int32Tensor>(ts, {int32_t(kD)});
  for (auto _ : s) {
    benchmark::DoNotOptimize(rope_sarn_impl_fp16<FE, FE, 0>(out, in, cos, sin, pos, flags, rot));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kH * kW * kD * 2);
}

void BM_RopeCrouton(benchmark::State& s) {
  zp_bench::Tensors ts;
  auto& in = make<CE>(ts, 1, kH, kW, kD);
  auto& out = make<CE>(ts, 1, kH, kW, kD);
  auto& cos = make<CE>(ts, 1, 1, kW, kD / 2);
  auto& sin = make<CE>(ts, 1, 1, kW, kD / 2);
  auto& rot = words<Int32Tensor>(ts, {int32_t(kD)});
  for (auto _ : s) {
    // The crouton form takes its cosine and sine as croutons too, unlike the flat one, which reads
    // them from flat tensors.
    benchmark::DoNotOptimize(rope_crouton_impl_fp16<CE>(out, in, cos, sin, rot, rot));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kH * kW * kD * 2);
}

// The anchor: a copy of a 256 KiB input.
void BM_Memcpy(benchmark::State& s) {
  // 16 * 32 * 256 * 2 bytes, exactly what the RMS norm and both RoPE cases count. The matmul and
  // table cases count fewer bytes, so compare rates there, not times. b can use a.size() because a
  // is declared first.
  std::vector<uint8_t> a(kH * kW * kD * 2, 3), b(a.size());
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * a.size());
}

BENCHMARK(BM_MatmulBias);
BENCHMARK(BM_LutGenerate);
BENCHMARK(BM_LutLookup);
BENCHMARK(BM_RmsNorm);
BENCHMARK(BM_RopeFlat);
BENCHMARK(BM_RopeCrouton);
BENCHMARK(BM_Memcpy);

}  // namespace

BENCHMARK_MAIN();
