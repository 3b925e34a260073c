// Quantized two-input arithmetic on croutons of 1x64x64x128: add/subtract and
// multiply by the tile walker and by the crouton fast paths, Div by tiles and
// the 16-bit Power vector path; the float16 add by its block path and its
// tile walk, beside memcpy of the output's bytes (the
// anchor, same binary): read each case's bytes per second against BM_Memcpy.
// The crouton adds and multiplies also have a plain scalar loop of the same
// result over the blocks, checked once against the op before it is timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/elementwise_add.h"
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
  // The same row for a multiply, with K = za zb as a prepared graph sets it
  // (the add's fields put its shift byte where the multiply keeps K).
  Int32Tensor& mul_params(unsigned flags, bool wide) {
    Int32Tensor& p = params(flags, wide);
    auto* r = static_cast<uint8_t*>(p.raw_data());
    if (wide) {
      const uint32_t k = uint32_t(r[12] | r[13] << 8) * uint32_t(r[14] | r[15] << 8);
      for (unsigned i = 0; i < 4; ++i) r[16 + i] = uint8_t(k >> (8 * i));
    } else {
      const uint32_t k = uint32_t(r[8]) * r[9];
      r[12] = uint8_t(k), r[13] = uint8_t(k >> 8);
    }
    return p;
  }
};

constexpr uint32_t kH = 64, kW = 64, kD = 128;

template <class T, bool Walker, uint32_t H = kH, uint32_t W = kW, uint32_t D = kD>
void BM_SameShape(benchmark::State& st) {
  Owned o;
  auto& a = o.make<T>(1, H, W, D);
  auto& b = o.make<T>(1, H, W, D);
  auto& out = o.make<T>(1, H, W, D);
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

template <class T, bool Walker, uint32_t H = kH, uint32_t W = kW, uint32_t D = kD>
void BM_MulSameShape(benchmark::State& st) {
  Owned o;
  auto& a = o.make<T>(1, H, W, D);
  auto& b = o.make<T>(1, H, W, D);
  auto& out = o.make<T>(1, H, W, D);
  auto& p = o.mul_params(0, T::element_size == 2);
  for (auto _ : st) {
    if constexpr (Walker) {
      benchmark::DoNotOptimize(trisk::elementwise_tile_impl<3>(out, a, b, p));
    } else {
      benchmark::DoNotOptimize(trisk::elementwise_mul_crouton_impl<T, T, T>(out, a, b, p));
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * out.blocktab_len() * 2048);
}

// The 8-bit crouton add and multiply also run on 1x56x56x64 (BM_SameShape
// and BM_MulSameShape with that shape), beside BM_Memcpy56 of the bytes they
// touch (two inputs and the output).
constexpr uint32_t kH56 = 56, kW56 = 56, kD56 = 64;

void BM_Memcpy56(benchmark::State& st) {
  const size_t n = size_t{3} * kH56 * kW56 * kD56;
  std::vector<uint8_t> src(n, 1), dst(n);
  for (auto _ : st) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

// ---- plain scalar loops of the crouton adds and multiplies ----

// A little-endian field of the params row.
struct Fields {
  const uint8_t* p;
  explicit Fields(Int32Tensor& t) : p(static_cast<const uint8_t*>(t.raw_data())) {}
  uint32_t u16(unsigned at) const { return uint32_t{p[at]} | uint32_t{p[at + 1]} << 8; }
  int32_t i16(unsigned at) const { return static_cast<int16_t>(u16(at)); }
  int32_t i32(unsigned at) const { return static_cast<int32_t>(u16(at) | u16(at + 2) << 16); }
};

template <class T>
uint8_t* block(T& t, unsigned i) {
  return static_cast<uint8_t*>(*t.blocktab_at(i));
}
template <class E>
E* elems(uint8_t* p) {
  return reinterpret_cast<E*>(p);
}

// Runs the op once and the loop once into out: false (and the case skipped)
// unless they leave the same bytes.
template <class T, class Op, class Loop>
bool same_bytes(benchmark::State& st, T& out, Op&& op, Loop&& loop) {
  const unsigned n = out.blocktab_len();
  std::vector<uint8_t> want(size_t{n} * 2048);
  op();
  for (unsigned i = 0; i < n; ++i) std::memcpy(&want[size_t{i} * 2048], block(out, i), 2048);
  for (unsigned i = 0; i < n; ++i) std::memset(block(out, i), 0x5A, 2048);
  loop();
  for (unsigned i = 0; i < n; ++i) {
    if (std::memcmp(&want[size_t{i} * 2048], block(out, i), 2048) != 0) {
      st.SkipWithError("the scalar loop's bytes differ from the op's");
      return false;
    }
  }
  return true;
}

// Times the scalar loop once it is known to leave the op's bytes.
template <class T, class Op, class Loop>
void time_scalar_loop(benchmark::State& st, T& out, Op&& op, Loop&& loop) {
  if (!same_bytes(st, out, op, loop)) return;
  for (auto _ : st) {
    loop();
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * out.blocktab_len() * 2048);
}

// 8-bit add: (a A + b B) / 256 rounded down, plus the bias in 16 bits, then a
// rounding shift into 0..255.
uint8_t add_u8(int32_t a, int32_t b, int32_t A, int32_t B, int32_t bias, int32_t s) {
  int32_t x = std::clamp(((a * A + b * B) >> 8) + bias, -32768, 32767);
  if (s > 0) x = (x + (1 << (s - 1))) >> s;
  return static_cast<uint8_t>(std::clamp(x, 0, 255));
}
// 16-bit add: the 32-bit weighted sum halved, plus the bias in 32 bits, then a
// rounding shift into 0..65535.
uint16_t add_u16(uint32_t a, uint32_t b, uint32_t A, uint32_t B, int32_t bias, int32_t s) {
  int64_t x = std::clamp<int64_t>(int64_t{(a * A + b * B) >> 1} + bias, INT32_MIN, INT32_MAX);
  if (s > 0) x = (x + (int64_t{1} << (s - 1))) >> s;
  return static_cast<uint16_t>(std::clamp<int64_t>(x, 0, 65535));
}
// 8-bit multiply: K + a b - a zb - b za in the 16-bit lane times M in Q15,
// rounded to nearest when there is no shift, plus the offset in 16 bits, then
// shifted.
uint8_t mul_u8(int32_t a, int32_t b, int32_t za, int32_t zb, int32_t K, int32_t M, int32_t off, int32_t s) {
  const int64_t p = 2 * int64_t{int16_t(uint16_t(K + a * b - a * zb - b * za))} * M;
  const int32_t y = static_cast<int32_t>(std::clamp<int64_t>(s <= 0 ? (p + 0x8000) >> 16 : p >> 16, -32768, 32767));
  int32_t x = std::clamp(y + off, -32768, 32767);
  if (s > 0) x = (x + (1 << (s - 1))) >> s;
  return static_cast<uint8_t>(std::clamp(x, 0, 255));
}
// 16-bit multiply: a b + K - b za - a zb in 32 bits times M in Q31, plus
// the offset in 32 bits, then divided by 8 with rounding.
uint16_t mul_u16(int32_t a, int32_t b, int32_t za, int32_t zb, int32_t K, int32_t M, int32_t off) {
  const int64_t t = int32_t(uint32_t(a) * uint32_t(b) + uint32_t(K) - uint32_t(b) * uint32_t(za) -
                            uint32_t(a) * uint32_t(zb));
  const int64_t y = std::clamp<int64_t>((t * M) >> 31, INT32_MIN, INT32_MAX);
  const int64_t x = std::clamp<int64_t>(y + off, INT32_MIN, INT32_MAX);
  return static_cast<uint16_t>(std::clamp<int64_t>((x + 4) >> 3, 0, 65535));
}

template <class T>
void BM_SameShapeScalarLoop(benchmark::State& st) {
  Owned o;
  auto& a = o.make<T>(1, kH, kW, kD);
  auto& b = o.make<T>(1, kH, kW, kD);
  auto& out = o.make<T>(1, kH, kW, kD);
  auto& p = o.params(0, T::element_size == 2);
  const Fields r(p);
  const unsigned n = out.blocktab_len();
  auto loop = [&] {
    if constexpr (T::element_size == 1) {
      const int32_t A = r.i16(6), B = r.i16(8), bias = r.i16(10), s = r.i16(12);
      for (unsigned k = 0; k < n; ++k) {
        const uint8_t *x = block(a, k), *y = block(b, k);
        uint8_t* z = block(out, k);
        for (unsigned i = 0; i < 2048; ++i) z[i] = add_u8(x[i], y[i], A, B, bias, s);
      }
    } else {
      const uint32_t A = r.u16(6), B = r.u16(8), mask = r.u16(16);
      const int32_t bias = r.i32(12), s = r.i16(18);
      for (unsigned k = 0; k < n; ++k) {
        const uint16_t *x = elems<uint16_t>(block(a, k)), *y = elems<uint16_t>(block(b, k));
        uint16_t* z = elems<uint16_t>(block(out, k));
        for (unsigned i = 0; i < 1024; ++i) z[i] = add_u16(x[i], y[i] ^ mask, A, B, bias, s);
      }
    }
  };
  time_scalar_loop(st, out, [&] { trisk::elementwise_add_crouton_impl<T, T, T, false>(out, a, b, p); }, loop);
}

// The depth vector: channel c of block k's chunk is byte c of the vector's
// block k % 4 (in 16 bits, halfword 2c of it).
template <class T>
void BM_DepthVectorScalarLoop(benchmark::State& st) {
  Owned o;
  auto& a = o.make<T>(1, kH, kW, kD);
  auto& b = o.make<T>(1, 1, 1, kD);
  auto& out = o.make<T>(1, kH, kW, kD);
  auto& p = o.params(2 | 8, T::element_size == 2);
  const Fields r(p);
  const unsigned n = out.blocktab_len(), nd32 = kD / 32;
  auto loop = [&] {
    if constexpr (T::element_size == 1) {
      const int32_t A = r.i16(6), B = r.i16(8), bias = r.i16(10), s = r.i16(12);
      for (unsigned k = 0; k < n; ++k) {
        const uint8_t *x = block(a, k), *v = block(b, k % nd32);
        uint8_t* z = block(out, k);
        for (unsigned i = 0; i < 2048; ++i) z[i] = add_u8(x[i], v[i % 32], A, B, bias, s);
      }
    } else {
      const uint32_t A = r.u16(6), B = r.u16(8), mask = r.u16(16);
      const int32_t bias = r.i32(12), s = r.i16(18);
      for (unsigned k = 0; k < n; ++k) {
        const uint16_t *x = elems<uint16_t>(block(a, k)), *v = elems<uint16_t>(block(b, k % nd32));
        uint16_t* z = elems<uint16_t>(block(out, k));
        for (unsigned i = 0; i < 1024; ++i) z[i] = add_u16(x[i], v[i % 64 / 2 * 2] ^ mask, A, B, bias, s);
      }
    }
  };
  time_scalar_loop(st, out, [&] { trisk::elementwise_add_crouton_impl<T, T, T, false>(out, a, b, p); }, loop);
}

template <class T>
void BM_MulSameShapeScalarLoop(benchmark::State& st) {
  Owned o;
  auto& a = o.make<T>(1, kH, kW, kD);
  auto& b = o.make<T>(1, kH, kW, kD);
  auto& out = o.make<T>(1, kH, kW, kD);
  auto& p = o.mul_params(0, T::element_size == 2);
  const Fields r(p);
  const unsigned n = out.blocktab_len();
  auto loop = [&] {
    if constexpr (T::element_size == 1) {
      const int32_t M = r.i16(6), za = r.p[8], zb = r.p[9], K = r.i16(12), off = r.i16(14), s = r.i16(16);
      for (unsigned k = 0; k < n; ++k) {
        const uint8_t *x = block(a, k), *y = block(b, k);
        uint8_t* z = block(out, k);
        for (unsigned i = 0; i < 2048; ++i) z[i] = mul_u8(x[i], y[i], za, zb, K, M, off, s);
      }
    } else {
      const int32_t M = r.i32(8), za = int32_t(r.u16(12)), zb = int32_t(r.u16(14)), K = r.i32(16), off = r.i32(20);
      for (unsigned k = 0; k < n; ++k) {
        const uint16_t *x = elems<uint16_t>(block(a, k)), *y = elems<uint16_t>(block(b, k));
        uint16_t* z = elems<uint16_t>(block(out, k));
        for (unsigned i = 0; i < 1024; ++i) z[i] = mul_u16(x[i], y[i], za, zb, K, M, off);
      }
    }
  };
  time_scalar_loop(st, out, [&] { trisk::elementwise_mul_crouton_impl<T, T, T>(out, a, b, p); }, loop);
}

// The 8-bit depth vector and the 16-bit multiply at other multipliers: the
// record's fields set as a prepared graph sets them, the op's bytes checked
// once against the scalar loop before the op is timed.
void put16(Int32Tensor& p, unsigned at, int32_t v) {
  auto* r = static_cast<uint8_t*>(p.raw_data());
  r[at] = uint8_t(v), r[at + 1] = uint8_t(v >> 8);
}

template <class T, class Op, class Loop>
void time_checked_op(benchmark::State& st, T& out, Op&& op, Loop&& loop) {
  if (!same_bytes(st, out, op, loop)) return;
  for (auto _ : st) benchmark::DoNotOptimize(op());
  st.SetBytesProcessed(int64_t(st.iterations()) * out.blocktab_len() * 2048);
}

// The 8-bit add by its record's multiplier bytes: low seven bits and the
// signed byte above them, each sum wrapping in 16 bits; no bias.
uint8_t add_u8_parts(int32_t a, int32_t b, int32_t A, int32_t B, int32_t s) {
  const int32_t lo = ((a * (A & 0x7F) + b * (B & 0x7F)) & 0xFFFF) >> 7;
  const int32_t hi = int16_t(uint16_t(a * int8_t(A >> 7) + b * int8_t(B >> 7)));
  int32_t x = (hi + lo) >> 1;
  if (s > 0) x = (x + (1 << (s - 1))) >> s;
  return static_cast<uint8_t>(std::clamp(x, 0, 255));
}

template <int Ma, int Mb, int Shift>
void BM_DepthVectorMultipliers(benchmark::State& st) {
  using T = QUint8CroutonTensor;
  Owned o;
  auto& a = o.make<T>(1, kH, kW, kD);
  auto& b = o.make<T>(1, 1, 1, kD);
  auto& out = o.make<T>(1, kH, kW, kD);
  auto& p = o.params(2 | 8, false);
  put16(p, 6, Ma), put16(p, 8, Mb), put16(p, 12, Shift);
  put16(p, 14, (Ma & 0x7F) | (Mb & 0x7F) << 8), put16(p, 16, ((Ma >> 7) & 0xFF) | ((Mb >> 7) & 0xFF) << 8);
  const unsigned n = out.blocktab_len(), nd32 = kD / 32;
  auto loop = [&] {
    for (unsigned k = 0; k < n; ++k) {
      const uint8_t *x = block(a, k), *v = block(b, k % nd32);
      uint8_t* z = block(out, k);
      for (unsigned i = 0; i < 2048; ++i) z[i] = add_u8_parts(x[i], v[i % 32], Ma, Mb, Shift);
    }
  };
  time_checked_op(st, out, [&] { return trisk::elementwise_add_crouton_impl<T, T, T, false>(out, a, b, p); }, loop);
}

// The 8-bit depth vector with the fields a prepared graph derives for inputs
// whose steps differ by Ratio (the full operand's Ratio times the vector's,
// their sum the output's step) and zero points 128, 120 and 110: both
// multipliers above 127, so both have a high byte, and a bias.
template <int Ratio>
void BM_DepthVectorScales(benchmark::State& st) {
  using T = QUint8CroutonTensor;
  Owned o;
  auto& a = o.make<T>(1, kH, kW, kD);
  auto& b = o.make<T>(1, 1, 1, kD);
  auto& out = o.make<T>(1, kH, kW, kD);
  auto& p = o.params(2 | 8, false);
  trisk::AddFixedPoint f;
  if (!trisk::add_params_u8(float(Ratio) / float(Ratio + 1), 1.0f / float(Ratio + 1), 128, 120, 110, f)) {
    st.SkipWithError("no fixed-point form");
    return;
  }
  const int32_t Ma = f.mA, Mb = f.mB;
  put16(p, 6, Ma), put16(p, 8, Mb), put16(p, 10, f.bias), put16(p, 12, f.shift);
  put16(p, 14, (Ma & 0x7F) | (Mb & 0x7F) << 8), put16(p, 16, ((Ma >> 7) & 0xFF) | ((Mb >> 7) & 0xFF) << 8);
  const unsigned n = out.blocktab_len(), nd32 = kD / 32;
  auto loop = [&] {
    for (unsigned k = 0; k < n; ++k) {
      const uint8_t *x = block(a, k), *v = block(b, k % nd32);
      uint8_t* z = block(out, k);
      for (unsigned i = 0; i < 2048; ++i) z[i] = add_u8(x[i], v[i % 32], Ma, Mb, f.bias, f.shift);
    }
  };
  time_checked_op(st, out, [&] { return trisk::elementwise_add_crouton_impl<T, T, T, false>(out, a, b, p); }, loop);
}

template <int M>
void BM_MulSameShapeMultiplier(benchmark::State& st) {
  using T = QUint16CroutonTensor;
  Owned o;
  auto& a = o.make<T>(1, kH, kW, kD);
  auto& b = o.make<T>(1, kH, kW, kD);
  auto& out = o.make<T>(1, kH, kW, kD);
  auto& p = o.mul_params(0, true);
  put16(p, 8, M & 0xFFFF), put16(p, 10, M >> 16);
  const unsigned n = out.blocktab_len();
  auto loop = [&] {
    for (unsigned k = 0; k < n; ++k) {
      const uint16_t *x = elems<uint16_t>(block(a, k)), *y = elems<uint16_t>(block(b, k));
      uint16_t* z = elems<uint16_t>(block(out, k));
      for (unsigned i = 0; i < 1024; ++i) z[i] = mul_u16(x[i], y[i], 0, 0, 0, M, 0);
    }
  };
  time_checked_op(st, out, [&] { return trisk::elementwise_mul_crouton_impl<T, T, T>(out, a, b, p); }, loop);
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
// Times the float16 add's tile walk of a and b, b broadcast as a depth vector
// when DepthVector.
template <bool DepthVector>
void time_fp16_walk(benchmark::State& st, Owned& o, F16CroutonTensor& a, F16CroutonTensor& b) {
  auto& out = o.make<F16CroutonTensor>(1, kH, kW, kD);
  auto& m = o.params(0, false);
  *static_cast<int32_t*>(m.raw_data()) = DepthVector ? 2 : 0;
  for (auto _ : st)
    benchmark::DoNotOptimize(
        elementwise_addsub_by_tiles_fp16<F16CroutonTensor, F16CroutonTensor, F16CroutonTensor, true>(out, a, b, m));
  st.SetBytesProcessed(int64_t(st.iterations()) * out.blocktab_len() * 2048);
}
template <bool DepthVector>
void BM_Fp16Walk(benchmark::State& st) {
  Owned o;
  auto& a = o.make<F16CroutonTensor>(1, kH, kW, kD);
  auto& b = DepthVector ? o.make<F16CroutonTensor>(1, 1, 1, kD) : o.make<F16CroutonTensor>(1, kH, kW, kD);
  time_fp16_walk<DepthVector>(st, o, a, b);
}

// The same walks on activation-like data. The block-index fill above gives
// whole blocks of negative, infinite and NaN halves; a network's activations
// are finite: here a quarter zeros (after a ReLU), the rest magnitudes 2^-8 to
// 8 of either sign, from a fixed generator.
template <bool DepthVector>
void BM_Fp16WalkFinite(benchmark::State& st) {
  Owned o;
  uint32_t x = 12345;
  auto fill = [&x](uint8_t* p, unsigned) {
    for (unsigned e = 0; e < zp_bench::kBlockBytes; e += 2) {
      x = x * 1664525u + 1013904223u;
      const uint16_t h =
          (x >> 30) == 0 ? 0 : uint16_t((x >> 13 & 0x8000) | (7 + (x >> 16) % 11) << 10 | (x >> 4 & 0x3FF));
      std::memcpy(p + e, &h, 2);
    }
  };
  auto def = [&o](uint32_t h, uint32_t w) { return o.def(F16CroutonTensor::dtype, 1, h, w, kD); };
  auto& a = o.blocked<F16CroutonTensor>(def(kH, kW), fill);
  auto& b = o.blocked<F16CroutonTensor>(DepthVector ? def(1, 1) : def(kH, kW), fill);
  time_fp16_walk<DepthVector>(st, o, a, b);
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Memcpy56);
BENCHMARK(BM_SameShape<QUint8CroutonTensor, false, kH56, kW56, kD56>);
BENCHMARK(BM_MulSameShape<QUint8CroutonTensor, false, kH56, kW56, kD56>);
BENCHMARK(BM_Fp16NoBroadcast);
BENCHMARK(BM_Fp16Walk<false>);
BENCHMARK(BM_Fp16Walk<true>);
BENCHMARK(BM_Fp16WalkFinite<false>);
BENCHMARK(BM_Fp16WalkFinite<true>);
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
BENCHMARK(BM_DepthVectorMultipliers<200, 300, 1>);
BENCHMARK(BM_DepthVectorMultipliers<4128, 4128, 5>);
BENCHMARK(BM_DepthVectorMultipliers<12000, -7000, 6>);
BENCHMARK(BM_DepthVectorMultipliers<16383, 16383, 7>);
BENCHMARK(BM_DepthVectorMultipliers<-16384, -16384, 7>);
BENCHMARK(BM_DepthVectorScales<2>);
BENCHMARK(BM_DepthVectorScales<4>);
BENCHMARK(BM_MulSameShapeMultiplier<20000>);
BENCHMARK(BM_MulSameShapeMultiplier<300000>);
BENCHMARK(BM_SameShapeScalarLoop<QUint8CroutonTensor>);
BENCHMARK(BM_SameShapeScalarLoop<QUint16CroutonTensor>);
BENCHMARK(BM_DepthVectorScalarLoop<QUint8CroutonTensor>);
BENCHMARK(BM_DepthVectorScalarLoop<QUint16CroutonTensor>);
BENCHMARK(BM_MulSameShapeScalarLoop<QUint8CroutonTensor>);
BENCHMARK(BM_MulSameShapeScalarLoop<QUint16CroutonTensor>);

}  // namespace

BENCHMARK_MAIN();
