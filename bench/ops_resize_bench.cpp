// The bilinear slice bodies (8- and 16-bit tile paths on croutons, the float
// path, the fixed-factor x2 crouton kernel) beside memcpy of the bytes each
// writes, from the same binary: output bytes per second against BM_Memcpy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zp/fmaf_inline.h"

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_types.h"
#include "ops/resize/resize_bilinear_general.h"

template <class T>
int resize_bilinear_slice_special(T& out, T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params);

namespace {

// x2 of 1 x 16 x 16 x 64 to 1 x 32 x 32 x 64.
constexpr uint32_t kIn = 16, kOut = 32, kDepth = 64;
constexpr int32_t kRecord[8] = {0, int32_t(kOut), int32_t(0x80000000u), 0, 0, 0, int32_t(kIn), 0};

using trisk::resize_bilinear::lower;
using trisk::resize_bilinear::position;
using trisk::resize_bilinear::upper;

// The logical elements of a 1 x h x w x d tensor, d fastest.
template <class T>
std::vector<typename T::element_type> elements(T const& t, uint32_t h, uint32_t w, uint32_t d) {
  std::vector<typename T::element_type> v(size_t(h) * w * d);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < d; ++c) {
        const long idx[8] = {0, long(y), long(x), long(c), 0, 0, 0, 0};
        v[(size_t(y) * w + x) * d + c] = *t.element_ptr(4, idx);
      }
  return v;
}

Int32Tensor& record(zp_bench::Tensors& ts) {
  auto& t = ts.make<Int32Tensor>({1, 1, 1, 8}, 0);
  std::memcpy(t.raw_data(), kRecord, sizeof kRecord);
  return t;
}

void BM_Memcpy(benchmark::State& s) {
  const size_t n = size_t(kOut) * kOut * kDepth * s.range(0);
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(2);

template <class T, bool B8>
void BM_TilePath(benchmark::State& s) {
  zp_bench::Tensors ts(7, 13);
  auto& in = ts.make<T>({1, kIn, kIn, kDepth}, 3);
  auto& out = ts.make<T>({1, kOut, kOut, kDepth}, 0);
  auto& h = record(ts);
  auto& w = record(ts);
  for (auto _ : s) {
    const int r = B8 ? resize_bilinear_slice_qu8_impl(out, in, h, w, false, 0, 0)
                     : resize_bilinear_slice_qu16_impl(out, in, h, w, false, 0, 0);
    benchmark::DoNotOptimize(r);
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kOut * kOut * kDepth * (B8 ? 1 : 2));
}
BENCHMARK(BM_TilePath<QUint8CroutonTensor, true>);
BENCHMARK(BM_TilePath<QUint16CroutonTensor, false>);

// The 8-bit tile path's arithmetic as a plain loop over the output elements
// of flat rows: the row taps in 1/240 (bias 0x888888), the column taps in
// 1/34,952 (bias 0xF000) clamped to the columns the slice reads, the row
// blends as 16-bit values, the column blend rounded to Q15 and then to the
// code. Checked in the setup against the tile path's output.
void BM_TilePath8ScalarLoop(benchmark::State& s) {
  zp_bench::Tensors ts(7, 13);
  auto& in_t = ts.make<QUint8CroutonTensor>({1, kIn, kIn, kDepth}, 3);
  auto& out_t = ts.make<QUint8CroutonTensor>({1, kOut, kOut, kDepth}, 0);
  resize_bilinear_slice_qu8_impl(out_t, in_t, record(ts), record(ts), false, 0, 0);
  const std::vector<uint8_t> in = elements(in_t, kIn, kIn, kDepth), want = elements(out_t, kOut, kOut, kDepth);
  std::vector<uint8_t> out(want.size());
  const int64_t hs = trisk::resize_bilinear::word64(kRecord, 2), ho = trisk::resize_bilinear::word64(kRecord, 4);
  const int64_t ws = hs, wo = ho;
  const int32_t in_h = int32_t(kIn), in_w = int32_t(kIn);
  const int32_t w_in = std::clamp<int32_t>(upper(position(wo, 0, kOut - 1, ws)) + 2, 1, in_w);
  for (auto _ : s) {
    for (uint32_t y = 0; y < kOut; ++y) {
      const int64_t p = position(ho, 0x888888, y, hs);
      const int32_t u = upper(p), i = std::clamp<int32_t>(u, 0, in_h - 1);
      const uint32_t lo = (u >= in_h - 1 || u < 0) ? 0 : lower(p);
      const uint32_t w1 = uint32_t((uint64_t{lo} * 240) >> 32), w0 = 240 - w1;
      const int32_t i1 = w1 == 0 ? i : i + 1;
      for (uint32_t x = 0; x < kOut; ++x) {
        const int64_t q = position(wo, 0xF000, x, ws);
        const int32_t uc = upper(q), c = std::clamp<int32_t>(uc, 0, in_w - 1);
        const uint32_t frac = (uc >= in_w - 1 || uc < 0) ? 0 : lower(q);
        const uint32_t wc = uint32_t((uint64_t{frac} * 34952) >> 32), wl = 34952 - wc;
        const int32_t c0 = std::min(c, w_in - 1), c1 = std::min(wc == 0 ? c : c + 1, w_in - 1);
        for (uint32_t d = 0; d < kDepth; ++d) {
          auto at = [&](int32_t r, int32_t cc) { return uint32_t(in[(size_t(r) * kIn + cc) * kDepth + d]); };
          const uint32_t v0 = at(i, c0) * w0 + at(i1, c0) * w1, v1 = at(i, c1) * w0 + at(i1, c1) * w1;
          const int32_t t = std::min<int32_t>(int32_t((uint64_t{v0 * wl + v1 * wc} + 32768) >> 16), 32767);
          out[(size_t(y) * kOut + x) * kDepth + d] = uint8_t(std::clamp((t + 64) >> 7, 0, 255));
        }
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (out != want) s.SkipWithError("the scalar loop differs from the tile path");
  s.SetBytesProcessed(int64_t(s.iterations()) * kOut * kOut * kDepth);
}
BENCHMARK(BM_TilePath8ScalarLoop);

// The 16-bit tile path's arithmetic as a plain loop over the output elements
// of flat rows: row and column taps in Q15 (bias 0x10000), the column taps
// clamped to the columns the slice reads, the row blends as 32-bit values,
// the column blend of their difference rounded to Q15, halved with the
// first row value and rounded to the code. Checked in the setup against the
// tile path's output.
void BM_TilePath16ScalarLoop(benchmark::State& s) {
  zp_bench::Tensors ts(7, 13);
  auto& in_t = ts.make<QUint16CroutonTensor>({1, kIn, kIn, kDepth}, 3);
  auto& out_t = ts.make<QUint16CroutonTensor>({1, kOut, kOut, kDepth}, 0);
  resize_bilinear_slice_qu16_impl(out_t, in_t, record(ts), record(ts), false, 0, 0);
  const std::vector<uint16_t> in = elements(in_t, kIn, kIn, kDepth), want = elements(out_t, kOut, kOut, kDepth);
  std::vector<uint16_t> out(want.size());
  const int64_t hs = trisk::resize_bilinear::word64(kRecord, 2), ho = trisk::resize_bilinear::word64(kRecord, 4);
  const int64_t ws = hs, wo = ho;
  const int32_t in_h = int32_t(kIn), in_w = int32_t(kIn);
  const int32_t w_in = std::clamp<int32_t>(upper(position(wo, 0, kOut - 1, ws)) + 2, 1, in_w);
  for (auto _ : s) {
    for (uint32_t y = 0; y < kOut; ++y) {
      const int64_t p = position(ho, 0x10000, y, hs);
      const int32_t u = upper(p), i = std::clamp<int32_t>(u, 0, in_h - 1);
      const uint32_t lo = (u >= in_h - 1 || u < 0) ? 0 : lower(p);
      const uint32_t w1 = lo >> 17, w0 = 32768 - w1;
      const int32_t i1 = w1 == 0 ? i : i + 1;
      for (uint32_t x = 0; x < kOut; ++x) {
        const int64_t q = position(wo, 0x10000, x, ws);
        const int32_t uc = upper(q), c = std::clamp<int32_t>(uc, 0, in_w - 1);
        const uint32_t frac = (uc >= in_w - 1 || uc < 0) ? 0 : lower(q);
        const int64_t wc = frac >> 17;
        const int32_t c0 = std::min(c, w_in - 1), c1 = std::min(wc == 0 ? c : c + 1, w_in - 1);
        for (uint32_t d = 0; d < kDepth; ++d) {
          auto at = [&](int32_t r, int32_t cc) { return uint32_t(in[(size_t(r) * kIn + cc) * kDepth + d]); };
          const int64_t v0 = int64_t(at(i, c0) * w0 + at(i1, c0) * w1), v1 = int64_t(at(i, c1) * w0 + at(i1, c1) * w1);
          const int64_t t = std::clamp<int64_t>(((v1 - v0) * wc + 16384) >> 15, INT32_MIN, INT32_MAX);
          const int64_t m = (v0 + t + 1) >> 1;
          out[(size_t(y) * kOut + x) * kDepth + d] = uint16_t(std::clamp<int64_t>((m + 8192) >> 14, 0, 65535));
        }
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (out != want) s.SkipWithError("the scalar loop differs from the tile path");
  s.SetBytesProcessed(int64_t(s.iterations()) * kOut * kOut * kDepth * 2);
}
BENCHMARK(BM_TilePath16ScalarLoop);

void BM_FloatPath(benchmark::State& s) {
  zp_bench::Tensors ts(7, 13);
  auto& in = ts.make<QUint8CroutonTensor>({1, kIn, kIn, kDepth}, 3);
  auto& out = ts.make<QUint8CroutonTensor>({1, kOut, kOut, kDepth}, 0);
  const int32_t b[8] = {1, 1, 0, 0, 0, 0, 1, 0};
  for (auto _ : s) benchmark::DoNotOptimize(resize_bilinear_general(out, in, b, kRecord, kRecord));
  s.SetBytesProcessed(int64_t(s.iterations()) * kOut * kOut * kDepth);
}
BENCHMARK(BM_FloatPath);

// The float path's arithmetic as a plain loop over the output elements of
// flat rows: each tap's code to (q - offset) * step, the column lerp and (off
// the input rows) the row lerp as fused multiply-adds fma(f, b - a, a), the
// code by fma(x, 1 / step, offset) rounded to even and clamped. Checked in
// the setup against the float path's output.
void BM_FloatPathScalarLoop(benchmark::State& s) {
  zp_bench::Tensors ts(7, 13);
  auto& in_t = ts.make<QUint8CroutonTensor>({1, kIn, kIn, kDepth}, 3);
  auto& out_t = ts.make<QUint8CroutonTensor>({1, kOut, kOut, kDepth}, 0);
  const int32_t b[8] = {1, 1, 0, 0, 0, 0, 1, 0};
  resize_bilinear_general(out_t, in_t, b, kRecord, kRecord);
  const std::vector<uint8_t> in = elements(in_t, kIn, kIn, kDepth), want = elements(out_t, kOut, kOut, kDepth);
  std::vector<uint8_t> out(want.size());
  const float in_step = in_t.interface_scale(), recip = out_t.interface_scale_recip();
  const int32_t in_off = in_t.interface_offset();
  const float out_off = float(out_t.interface_offset());
  const int64_t hs = trisk::resize_bilinear::word64(kRecord, 2), ho = trisk::resize_bilinear::word64(kRecord, 4);
  struct Tap {
    uint32_t i0, i1;
    float f;
  };
  auto tap = [](int64_t p, uint32_t n) -> Tap {
    if (p < 0) return {0, n > 1 ? 1u : 0u, 0.0f};
    const int64_t i = upper(p);
    if (i + 1 < int64_t{n}) return {uint32_t(i), uint32_t(i + 1), float(lower(p) >> 8) * 0x1p-24f};
    return {n - 1, n - 1, 0.0f};
  };
  auto lerp = [](float a, float bb, float f) { return zp::fmaf_inline(f, bb - a, a); };
  for (auto _ : s) {
    for (uint32_t y = 0; y < kOut; ++y) {
      const Tap th = tap(position(ho, 128, y, hs), kIn);
      for (uint32_t x = 0; x < kOut; ++x) {
        const Tap tw = tap(position(ho, 128, x, hs), kIn);
        for (uint32_t d = 0; d < kDepth; ++d) {
          auto v = [&](uint32_t r, uint32_t c) {
            return float(int32_t(in[(size_t(r) * kIn + c) * kDepth + d]) - in_off) * in_step;
          };
          float a = lerp(v(th.i0, tw.i0), v(th.i0, tw.i1), tw.f);
          if (th.f != 0.0f) a = lerp(a, lerp(v(th.i1, tw.i0), v(th.i1, tw.i1), tw.f), th.f);
          const int32_t q = trisk::round_sat_i32(zp::fmaf_inline(a, recip, out_off));
          out[(size_t(y) * kOut + x) * kDepth + d] = uint8_t(std::clamp(q, 0, 255));
        }
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (out != want) s.SkipWithError("the scalar loop differs from the float path");
  s.SetBytesProcessed(int64_t(s.iterations()) * kOut * kOut * kDepth);
}
BENCHMARK(BM_FloatPathScalarLoop);

void BM_FixedFactorX2(benchmark::State& s) {
  zp_bench::Tensors ts(7, 13);
  auto& in = ts.make<QUint8CroutonTensor_TCM>({1, kIn, kIn, kDepth}, 3);
  auto& out = ts.make<QUint8CroutonTensor_TCM>({1, kOut, kOut, kDepth}, 0);
  auto& h = record(ts);
  auto& w = record(ts);
  for (auto _ : s) benchmark::DoNotOptimize(resize_bilinear_slice_special(out, in, h, w));
  s.SetBytesProcessed(int64_t(s.iterations()) * kOut * kOut * kDepth);
}
BENCHMARK(BM_FixedFactorX2);

// The plain scalar loop of the x2 kernel's arithmetic over flat rows (the
// other anchor): asymmetric phases, weights 2 - j and j per axis, the edge
// as clamps, (v + 2) >> 2.
void BM_X2ScalarLoop(benchmark::State& s) {
  std::vector<uint8_t> in(size_t(kIn) * kIn * kDepth), out(size_t(kOut) * kOut * kDepth);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 37 + 11);
  auto at = [&](uint32_t r, uint32_t c, uint32_t d) {
    return int32_t(in[(size_t(std::min(r, kIn - 1)) * kIn + std::min(c, kIn - 1)) * kDepth + d]);
  };
  for (auto _ : s) {
    for (uint32_t y = 0; y < kOut; ++y)
      for (uint32_t x = 0; x < kOut; ++x) {
        const uint32_t r = y / 2, c = x / 2;
        const int32_t by = int32_t(y % 2), bx = int32_t(x % 2), ay = 2 - by, ax = 2 - bx;
        for (uint32_t d = 0; d < kDepth; ++d) {
          const int32_t v = ay * (ax * at(r, c, d) + bx * at(r, c + 1, d)) + by * (ax * at(r + 1, c, d) + bx * at(r + 1, c + 1, d));
          out[(size_t(y) * kOut + x) * kDepth + d] = uint8_t(std::min((v + 2) >> 2, 255));
        }
      }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kOut * kOut * kDepth);
}
BENCHMARK(BM_X2ScalarLoop);

}  // namespace

BENCHMARK_MAIN();
