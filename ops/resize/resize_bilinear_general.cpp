// Sliced bilinear resize: the float path over element interfaces (any type and
// layout), and the 8- and 16-bit fixed-point paths over tile moves, which fall
// back to the float path for slices wider than their work areas.
#include "ops/resize/resize_bilinear_general.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/conversion_kernels.h"
#include "kernels/sse_forms.h"
#include "ops/common/op_util.h"
#include "ops/common/tile_depth_pad.h"
#include "ops/common/value_tensor.h"
#include "zp/fmaf_inline.h"

namespace {

using trisk::resize_bilinear::lower;
using trisk::resize_bilinear::position;
using trisk::resize_bilinear::upper;
using trisk::resize_bilinear::word64;

constexpr char kLogFile[] = "resize_bilinear_general";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;
using trisk::resize_bilinear::AxisRecord;

constexpr int32_t kBatchRecord[8] = {1, 1, 0, 0, 0, 0, 1, 0};


struct Tap {
  unsigned i0, i1;
  float f;
};

Tap float_tap(int64_t p, unsigned size) {
  if (p < 0) return {0, size > 1 ? 1u : 0u, 0.0f};
  const int64_t i = upper(p);
  const float f = static_cast<float>(lower(p) >> 8) * 0x1p-24f;
  if (i + 1 < int64_t{size}) return {unsigned(i), unsigned(i + 1), f};
  return {size - 1, size - 1, 0.0f};
}

float lerp(float a, float b, float f) { return std::fma(f, b - a, a); }

using Fit = trisk::ops_int::ExtentFit;

// Gives the output the resized extent (trisk::ops_int::fit_extent). Prepared
// tensors keep their shape: a larger output takes the extent at its own
// addressing and keeps its other elements (the tile paths then store their
// tiles clipped to the extent); a smaller one is refused, since it would be
// written past its rows.
Fit set_output(Tensor& out, dims4 const& d) {
  const Fit f = trisk::ops_int::fit_extent(out, d);
  if (f == Fit::refused)
    zeltodsp_log(0, "%s:0::ERROR:resize_bilinear: output cannot take %ux%ux%ux%u\n", kLogFile, d[0], d[1], d[2], d[3]);
  return f;
}

}  // namespace

namespace trisk::resize_bilinear {

void read_words(Tensor const& t, unsigned n, int32_t* w) {
  const dims4 d = dims_of(t);
  for (unsigned i = 0; i < n; ++i) {
    unsigned k = i;
    const unsigned x3 = k % d[3];
    k /= d[3];
    const unsigned x2 = k % d[2];
    k /= d[2];
    const unsigned x1 = k % d[1];
    trisk::InterfaceRef ref;
    std::memcpy(&w[i], trisk::ops_int::element_at(t, k / d[1], x1, x2, x3, &ref), sizeof(int32_t));
  }
}

bool read_record(Tensor const& t, unsigned last, AxisRecord& r) {
  if (!trisk::ops_int::holds_elements(t) || trisk::ops_int::count_of(dims_of(t)) <= last) {
    zeltodsp_log(0, "%s:0::ERROR:resize_bilinear: axis record of %llu words, needs %u\n", kLogFile,
                 static_cast<unsigned long long>(trisk::ops_int::count_of(dims_of(t))), last + 1);
    return false;
  }
  int32_t w[7] = {};
  read_words(t, last + 1, w);
  r.out_size = static_cast<uint32_t>(w[1]);
  r.scale = word64(w, 2);
  r.offset = word64(w, 4);
  r.in_needed = last >= 6 ? w[6] : 0;
  return true;
}

}  // namespace trisk::resize_bilinear

namespace {

// zp::fmaf_inline(a, b, c) on four floats, two double lanes at a time: the
// product exact in double, the sum rounded to odd by its TwoSum error (an
// inexact sum with an even last bit steps one unit toward the exact value),
// then one rounding to float.
inline __m128d fma_odd(__m128d a, __m128d b, __m128d c) {
  const __m128d p = _mm_mul_pd(a, b), s = _mm_add_pd(p, c), bv = _mm_sub_pd(s, p);
  const __m128d err = _mm_add_pd(_mm_sub_pd(p, _mm_sub_pd(s, bv)), _mm_sub_pd(c, bv));
  const __m128i inexact = _mm_castpd_si128(_mm_and_pd(_mm_cmpneq_pd(err, _mm_setzero_pd()), _mm_cmpord_pd(err, err)));
  const __m128i bits = _mm_castpd_si128(s), one = _mm_set_epi32(0, 1, 0, 1);
  const __m128i even = sarn::sse::cmpeq_epi64(_mm_and_si128(bits, one), _mm_setzero_si128());
  // +1 when err and s have one sign, -1 otherwise (s is never zero here).
  const __m128i away = _mm_srli_epi64(_mm_xor_si128(_mm_castpd_si128(err), bits), 63);
  const __m128i step = _mm_sub_epi64(one, _mm_slli_epi64(away, 1));
  return _mm_castsi128_pd(_mm_add_epi64(bits, _mm_and_si128(step, _mm_and_si128(inexact, even))));
}
inline __m128 fmaf4(__m128 a, __m128 b, __m128 c) {
  const __m128d lo = fma_odd(_mm_cvtps_pd(a), _mm_cvtps_pd(b), _mm_cvtps_pd(c));
  const __m128d hi = fma_odd(_mm_cvtps_pd(_mm_movehl_ps(a, a)), _mm_cvtps_pd(_mm_movehl_ps(b, b)),
                             _mm_cvtps_pd(_mm_movehl_ps(c, c)));
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}
// lerp(a, b, f) = fma(f, b - a, a) on four lanes.
inline __m128 lerp4(__m128 a, __m128 b, __m128 f) { return fmaf4(f, _mm_sub_ps(b, a), a); }

// fma(m, d, c) on four lanes when rounding an intermediate once more cannot
// change the result; lanes where it could set bits of `risk`, and the caller
// takes the exact form for them. Multipliers are classed once per tap:
//   kZero: 0 * d is exact, the sum is the float add.
//   kPow2: a normal power of two: m d is exact in float unless it leaves the
//          normal range (d != 0 below 2^-126, or overflow).
//   kAny:  the product is exact in double; the double sum rounds to the same
//          float as the exact value unless it lies on a float midpoint (the
//          low 29 bits 1 << 28) or below the float normal range, zero aside.
enum MulKind : unsigned char { kZero, kPow2, kAny };

inline MulKind mul_kind(float m) {
  const uint32_t b = std::bit_cast<uint32_t>(m) & 0x7FFFFFFFu;
  if (b == 0) return kZero;
  if ((b & 0x7FFFFFu) == 0 && b >= 0x00800000u && b < 0x7F800000u) return kPow2;
  return kAny;
}

inline __m128d sum_near(__m128d m, __m128d d, __m128d c, __m128i& risk) {
  const __m128d s = _mm_add_pd(_mm_mul_pd(m, d), c);
  const __m128i low = _mm_and_si128(_mm_castpd_si128(s), _mm_set1_epi64x(0x1FFFFFFF));
  const __m128i mid = sarn::sse::cmpeq_epi64(low, _mm_set1_epi64x(0x10000000));
  const __m128d a = _mm_andnot_pd(_mm_set1_pd(-0.0), s);
  const __m128d tiny = _mm_and_pd(_mm_cmplt_pd(a, _mm_set1_pd(0x1p-126)), _mm_cmpneq_pd(s, _mm_setzero_pd()));
  risk = _mm_or_si128(risk, _mm_or_si128(mid, _mm_castpd_si128(tiny)));
  return s;
}

inline __m128 fma_fast(MulKind k, __m128 m, __m128 d, __m128 c, __m128i& risk) {
  if (k == kZero) return _mm_add_ps(_mm_mul_ps(m, d), c);
  if (k == kPow2) {
    const __m128 p = _mm_mul_ps(m, d), a = _mm_andnot_ps(_mm_set1_ps(-0.0f), p);
    const __m128 ok = _mm_and_ps(_mm_cmpge_ps(a, _mm_set1_ps(0x1p-126f)),
                                 _mm_cmplt_ps(a, _mm_set1_ps(std::numeric_limits<float>::infinity())));
    risk = _mm_or_si128(risk, _mm_castps_si128(_mm_andnot_ps(ok, _mm_cmpneq_ps(d, _mm_setzero_ps()))));
    return _mm_add_ps(p, c);
  }
  const __m128d lo = sum_near(_mm_cvtps_pd(m), _mm_cvtps_pd(d), _mm_cvtps_pd(c), risk);
  const __m128d hi = sum_near(_mm_cvtps_pd(_mm_movehl_ps(m, m)), _mm_cvtps_pd(_mm_movehl_ps(d, d)),
                              _mm_cvtps_pd(_mm_movehl_ps(c, c)), risk);
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

// Depth runs of a typed tensor: elements (b, h, w, d) of one run sit at one
// pointer plus (d - start) * step. A flat row holds the whole depth; a
// crouton's run ends with its 32-channel chunk (after the leading depth pad).
template <class T>
struct DepthRuns {
  using L = typename T::layout;
  static constexpr unsigned step = [] {
    if constexpr (L::is_indirect) return L::depth_step;
    else return 1u;
  }();
  unsigned pad = 0;
  explicit DepthRuns(T const& t) {
    if constexpr (L::is_indirect) pad = t.shape_ptr()->pad[3];
  }
  // The end of the run holding depth d, at most `depth`.
  unsigned end(unsigned d, unsigned depth) const {
    if constexpr (L::is_indirect) return std::min(depth, d + (32 - (d + pad) % 32));
    else return depth;
  }
};

struct LaneTap {
  Tap t;
  MulKind k;
};

// The typed walk on four channels at a time from the cached rows (the same
// lerps in the same order); codes by convert_from_float's steps on lanes:
// fma(x, 1/step, offset), rounded to nearest even, clamped to the unsigned
// code range (a NaN, which rounds to -1 there, clamps to 0 as max() gives).
// A group takes the fast multiply-adds above and is redone with the exact
// ones when any lane is at risk. The column taps are found once; outputs are
// stored through one element pointer per depth run (flat rows, or a crouton's
// 32-channel chunk). The channels past the last multiple of 4 take the scalar
// form.
template <class T, class RowOf>
void lanes_walk(T& out, typename T::interface_type const* oi, unsigned rout, dims4 const& e, uint32_t ob, uint32_t oh,
                uint32_t ow, int64_t bs, int64_t bo, int64_t hs, int64_t ho, int64_t ws, int64_t wo, RowOf&& row_of) {
  using E = typename T::element_type;
  static_assert(std::is_unsigned_v<E> && sizeof(E) <= 2);
  const unsigned D = e[3], D4 = D / 4 * 4;
  const __m128 recip = _mm_set1_ps(oi->scale_recip), off = _mm_set1_ps(static_cast<float>(oi->offset));
  const MulKind krecip = mul_kind(oi->scale_recip);
  const __m128 top = _mm_set1_ps(float(std::numeric_limits<E>::max()));
  auto lerp1 = [](float a, float b, float f) { return zp::fmaf_inline(f, b - a, a); };
  const DepthRuns<T> runs(out);
  constexpr unsigned dstep = DepthRuns<T>::step;
  std::vector<LaneTap> cols(ow);
  for (unsigned x = 0; x < ow; ++x) {
    const Tap t = float_tap(position(wo, 128, x, ws), e[2]);
    cols[x] = {t, mul_kind(t.f)};
  }
  for (unsigned b = 0; b < ob; ++b) {
    const Tap tb = float_tap(position(bo, 128, b, bs), e[0]);
    const MulKind kb = mul_kind(tb.f);
    for (unsigned y = 0; y < oh; ++y) {
      const Tap th = float_tap(position(ho, 128, y, hs), e[1]);
      const MulKind kh = mul_kind(th.f);
      float const* r00 = row_of(tb.i0, th.i0);
      float const* r01 = row_of(tb.i0, th.i1);
      float const* r10 = row_of(tb.i1, th.i0);
      float const* r11 = row_of(tb.i1, th.i1);
      for (unsigned x = 0; x < ow; ++x) {
        const Tap tw = cols[x].t;
        const MulKind kw = cols[x].k;
        const size_t c0 = size_t{tw.i0} * D, c1 = size_t{tw.i1} * D;
        const __m128 fx = _mm_set1_ps(tw.f), fy = _mm_set1_ps(th.f), fb = _mm_set1_ps(tb.f);
        E* run = nullptr;  // element run_d of the current depth run
        unsigned run_d = 0, run_end = 0;
        // Element d when d to d + n - 1 lie in one run, else null.
        auto place = [&](unsigned d, unsigned n) -> E* {
          if (run == nullptr || d + n > run_end) {
            const long idx[8] = {long(b), long(y), long(x), long(d), 0, 0, 0, 0};
            run = out.element_ptr(rout, idx);
            run_d = d;
            run_end = runs.end(d, D);
          }
          return d + n <= run_end ? run + (d - run_d) * dstep : nullptr;
        };
        alignas(16) int32_t codes[4];
        for (unsigned d = 0; d < D; d += (d < D4 ? 4 : 1)) {
          E q[4];
          unsigned n = 1;
          if (d < D4) {
            auto at = [&](float const* r, size_t c) { return _mm_loadu_ps(r + c + d); };
            __m128i risk = _mm_setzero_si128();
            auto lf = [&](MulKind k, __m128 a, __m128 bb, __m128 f) { return fma_fast(k, f, _mm_sub_ps(bb, a), a, risk); };
            __m128 a = lf(kw, at(r00, c0), at(r00, c1), fx);
            if (th.f != 0.0f) a = lf(kh, a, lf(kw, at(r01, c0), at(r01, c1), fx), fy);
            if (tb.f != 0.0f)
              a = lf(kb, a, lf(kh, lf(kw, at(r10, c0), at(r10, c1), fx), lf(kw, at(r11, c0), at(r11, c1), fx), fy),
                     fb);
            __m128 v = fma_fast(krecip, recip, a, off, risk);
            if (!sarn::sse::testz_si128(risk, risk)) [[unlikely]] {
              a = lerp4(at(r00, c0), at(r00, c1), fx);
              if (th.f != 0.0f) a = lerp4(a, lerp4(at(r01, c0), at(r01, c1), fx), fy);
              if (tb.f != 0.0f)
                a = lerp4(a, lerp4(lerp4(at(r10, c0), at(r10, c1), fx), lerp4(at(r11, c0), at(r11, c1), fx), fy), fb);
              v = fmaf4(a, recip, off);
            }
            const __m128i c = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), top));
            E* p = place(d, 4);
            if constexpr (dstep == 1) {
              // The codes are in range: the packs keep them.
              if (p != nullptr) {
                const __m128i c16 = sarn::sse::packus_epi32(c, c);
                if constexpr (sizeof(E) == 1) {
                  const int32_t w4 = _mm_cvtsi128_si32(_mm_packus_epi16(c16, c16));
                  std::memcpy(p, &w4, 4);
                } else {
                  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), c16);
                }
                continue;
              }
            }
            _mm_store_si128(reinterpret_cast<__m128i*>(codes), c);
            for (unsigned i = 0; i < 4; ++i) q[i] = static_cast<E>(codes[i]);
            if (p != nullptr) {
              for (unsigned i = 0; i < 4; ++i) p[i * dstep] = q[i];
              continue;
            }
            n = 4;
          } else {
            float a = lerp1(r00[c0 + d], r00[c1 + d], tw.f);
            if (th.f != 0.0f) a = lerp1(a, lerp1(r01[c0 + d], r01[c1 + d], tw.f), th.f);
            if (tb.f != 0.0f)
              a = lerp1(a, lerp1(lerp1(r10[c0 + d], r10[c1 + d], tw.f), lerp1(r11[c0 + d], r11[c1 + d], tw.f), th.f),
                        tb.f);
            q[0] = oi->convert_from_float(a);
          }
          if (n == 1) {
            *place(d, 1) = q[0];
            continue;
          }
          for (unsigned i = 0; i < n; ++i) {
            const long idx[8] = {long(b), long(y), long(x), long(d + i), 0, 0, 0, 0};
            *out.element_ptr(rout, idx) = q[i];
          }
        }
      }
    }
  }
}

// The float path on one concrete quantized type (in and out both T): the
// same taps, lerps and writes as the element-interface walk, through typed
// element pointers and the interfaces' own conversions (8-bit reads from a
// table of the 256 values). While every value and difference is finite (a
// step below 2^90 gives |(q - offset) step| < 2^122), the lerps take the
// inline fused multiply-add, equal to std::fma there.
// The body takes the type's memory-class-free base: one for both classes.
template <class T>
bool general_typed_v(T& out, T const& in, dims4 const& e, uint32_t ob, uint32_t oh, uint32_t ow, int64_t bs,
                     int64_t bo, int64_t hs, int64_t ho, int64_t ws, int64_t wo) {
  using E = typename T::element_type;
  auto const* ii = in.interface_typed();
  auto const* oi = out.interface_typed();
  const float step = ii->scale;
  const bool inline_fma = std::isfinite(step) && std::fabs(step) < 0x1p90f;
  float table[sizeof(E) == 1 ? 256 : 1];
  if constexpr (sizeof(E) == 1)
    for (unsigned q = 0; q < 256; ++q) table[q] = ii->convert_to_float(static_cast<E>(q));
  const unsigned rin = in.rank(), rout = out.rank();
  auto read = [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    const long idx[8] = {long(b), long(h), long(w), long(d), 0, 0, 0, 0};
    const E q = *in.element_ptr(rin, idx);
    if constexpr (sizeof(E) == 1) return table[q];
    else return ii->convert_to_float(q);
  };
  // Input rows (b, h) as floats, read once while output rows reuse them: four
  // slots by the parities of b and h, so the up to four rows of an output row
  // never evict each other. Rows too long for it are read per element.
  const size_t row_len = size_t{e[2]} * e[3];
  const DepthRuns<T> in_runs(in);
  const bool cached = row_len <= (size_t{1} << 18);
  std::vector<float> rows(cached ? 4 * row_len : 0);
  long key[4] = {-1, -1, -1, -1};
  auto row_of = [&](unsigned b, unsigned h) -> float const* {
    const unsigned slot = (b & 1) * 2 + (h & 1);
    float* r = rows.data() + slot * row_len;
    const long k = long(b) * long(e[1]) + long(h);
    if (key[slot] != k) {
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned d = 0; d < e[3];) {
          const long idx[8] = {long(b), long(h), long(w), long(d), 0, 0, 0, 0};
          E const* p = in.element_ptr(rin, idx);
          const unsigned end = in_runs.end(d, e[3]);
          float* dst = r + size_t{w} * e[3];
          for (unsigned k = d; k < end; ++k) {
            const E q = p[(k - d) * DepthRuns<T>::step];
            if constexpr (sizeof(E) == 1) dst[k] = table[q];
            else dst[k] = ii->convert_to_float(q);
          }
          d = end;
        }
      key[slot] = k;
    }
    return r;
  };
  auto walk = [&](auto lerp_of) __attribute__((flatten)) {
    for (unsigned b = 0; b < ob; ++b) {
      const Tap tb = float_tap(position(bo, 128, b, bs), e[0]);
      for (unsigned y = 0; y < oh; ++y) {
        const Tap th = float_tap(position(ho, 128, y, hs), e[1]);
        float const* r00 = cached ? row_of(tb.i0, th.i0) : nullptr;
        float const* r01 = cached ? row_of(tb.i0, th.i1) : nullptr;
        float const* r10 = cached ? row_of(tb.i1, th.i0) : nullptr;
        float const* r11 = cached ? row_of(tb.i1, th.i1) : nullptr;
        auto v = [&](unsigned bi, unsigned hi, unsigned w, unsigned d) {
          if (!cached) return read(bi, hi, w, d);
          float const* r = bi == tb.i0 ? (hi == th.i0 ? r00 : r01) : (hi == th.i0 ? r10 : r11);
          return r[size_t{w} * e[3] + d];
        };
        for (unsigned x = 0; x < ow; ++x) {
          const Tap tw = float_tap(position(wo, 128, x, ws), e[2]);
          for (unsigned d = 0; d < e[3]; ++d) {
            float a = lerp_of(v(tb.i0, th.i0, tw.i0, d), v(tb.i0, th.i0, tw.i1, d), tw.f);
            if (th.f != 0.0f) a = lerp_of(a, lerp_of(v(tb.i0, th.i1, tw.i0, d), v(tb.i0, th.i1, tw.i1, d), tw.f), th.f);
            if (tb.f != 0.0f) {
              const float bb = lerp_of(lerp_of(v(tb.i1, th.i0, tw.i0, d), v(tb.i1, th.i0, tw.i1, d), tw.f),
                                       lerp_of(v(tb.i1, th.i1, tw.i0, d), v(tb.i1, th.i1, tw.i1, d), tw.f), th.f);
              a = lerp_of(a, bb, tb.f);
            }
            const long idx[8] = {long(b), long(y), long(x), long(d), 0, 0, 0, 0};
            *out.element_ptr(rout, idx) = oi->convert_from_float(a);
          }
        }
      }
    }
  };
  if (inline_fma && cached) {
    lanes_walk(out, oi, rout, e, ob, oh, ow, bs, bo, hs, ho, ws, wo, row_of);
    return true;
  }
  if (inline_fma) walk([](float a, float b, float f) { return zp::fmaf_inline(f, b - a, a); });
  else walk([](float a, float b, float f) { return lerp(a, b, f); });
  return true;
}

template <class T>
bool general_typed(Tensor& out_t, Tensor const& in_t, dims4 const& e, uint32_t ob, uint32_t oh, uint32_t ow, int64_t bs,
                   int64_t bo, int64_t hs, int64_t ho, int64_t ws, int64_t wo) {
  if (typeid(in_t) != typeid(T) || typeid(out_t) != typeid(T)) return false;
  using V = trisk::value_tensor_t<T>;
  return general_typed_v(static_cast<V&>(out_t), static_cast<V const&>(in_t), e, ob, oh, ow, bs, bo, hs, ho, ws, wo);
}

}  // namespace

int resize_bilinear_general(Tensor& out, Tensor const& in, int32_t const* b_params, int32_t const* h_params,
                            int32_t const* w_params) {
  return resize_bilinear_general_walk(out, in, b_params, h_params, w_params, true);
}

int resize_bilinear_general_walk(Tensor& out, Tensor const& in, int32_t const* b_params, int32_t const* h_params,
                                 int32_t const* w_params, bool typed) {
  const dims4 e = dims_of(in);
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:40:resize_bilinear_general execute... input dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]),
                 zd(e[1]), zd(e[2]), zd(e[3]));
  const uint32_t ob = static_cast<uint32_t>(b_params[1]), oh = static_cast<uint32_t>(h_params[1]),
                 ow = static_cast<uint32_t>(w_params[1]);
  const int64_t bs = word64(b_params, 2), bo = word64(b_params, 4), hs = word64(h_params, 2),
                ho = word64(h_params, 4), ws = word64(w_params, 2), wo = word64(w_params, 4);
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:48:output bxhxw: %dx%dx%d , hscale=0x%llX offset=0x%llX , wscale=0x%llX offset=0x%llX\n",
                 kLogFile, int(ob), int(oh), int(ow), static_cast<unsigned long long>(hs),
                 static_cast<unsigned long long>(ho), static_cast<unsigned long long>(ws),
                 static_cast<unsigned long long>(wo));
  if (ob == 0) return 0;  // no batch: nothing to write
  if (set_output(out, {ob, oh, ow, e[3]}) == Fit::refused) return 1;
  if (e[0] == 0 || e[1] == 0 || e[2] == 0) return 0;  // nothing to sample
  if (typed && (general_typed<QUint8CroutonTensor>(out, in, e, ob, oh, ow, bs, bo, hs, ho, ws, wo) ||
                general_typed<QUint8CroutonTensor_TCM>(out, in, e, ob, oh, ow, bs, bo, hs, ho, ws, wo) ||
                general_typed<QUint16CroutonTensor>(out, in, e, ob, oh, ow, bs, bo, hs, ho, ws, wo) ||
                general_typed<QUint16CroutonTensor_TCM>(out, in, e, ob, oh, ow, bs, bo, hs, ho, ws, wo) ||
                general_typed<QuantUint8Tensor>(out, in, e, ob, oh, ow, bs, bo, hs, ho, ws, wo) ||
                general_typed<QuantUint8Tensor_TCM>(out, in, e, ob, oh, ow, bs, bo, hs, ho, ws, wo) ||
                general_typed<QuantUint16Tensor>(out, in, e, ob, oh, ow, bs, bo, hs, ho, ws, wo) ||
                general_typed<QuantUint16Tensor_TCM>(out, in, e, ob, oh, ow, bs, bo, hs, ho, ws, wo)))
    return 0;
  auto v = [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    trisk::InterfaceRef r;
    void const* p = trisk::ops_int::element_at(in, b, h, w, d, &r);
    return r.read_float(p);
  };
  for (unsigned b = 0; b < ob; ++b) {
    const Tap tb = float_tap(position(bo, 128, b, bs), e[0]);
    for (unsigned y = 0; y < oh; ++y) {
      const Tap th = float_tap(position(ho, 128, y, hs), e[1]);
      for (unsigned x = 0; x < ow; ++x) {
        const Tap tw = float_tap(position(wo, 128, x, ws), e[2]);
        for (unsigned d = 0; d < e[3]; ++d) {
          float a = lerp(v(tb.i0, th.i0, tw.i0, d), v(tb.i0, th.i0, tw.i1, d), tw.f);
          if (th.f != 0.0f) a = lerp(a, lerp(v(tb.i0, th.i1, tw.i0, d), v(tb.i0, th.i1, tw.i1, d), tw.f), th.f);
          if (tb.f != 0.0f) {
            const float bb = lerp(lerp(v(tb.i1, th.i0, tw.i0, d), v(tb.i1, th.i0, tw.i1, d), tw.f),
                                  lerp(v(tb.i1, th.i1, tw.i0, d), v(tb.i1, th.i1, tw.i1, d), tw.f), th.f);
            a = lerp(a, bb, tb.f);
          }
          trisk::InterfaceRef r;
          void* p = trisk::ops_int::element_at(out, b, y, x, d, &r);
          r.write_float(p, a);
        }
      }
    }
  }
  return 0;
}

namespace {

// The records as word arrays for the float path.
bool words_of(Tensor const& t, int32_t (&w)[8]) {
  AxisRecord r;
  if (!trisk::resize_bilinear::read_record(t, 5, r)) return false;
  trisk::resize_bilinear::read_words(t, 6, w);
  w[6] = w[7] = 0;
  return true;
}

int general_fallback(Tensor& out, Tensor const& in, Tensor const& h_params, Tensor const& w_params) {
  int32_t h[8], w[8];
  if (!words_of(h_params, h) || !words_of(w_params, w)) return 1;
  return resize_bilinear_general(out, in, kBatchRecord, h, w) != 0 ? 1 : 0;
}

// The band of input rows the vertical pass reads: one tile pointer per input
// tile of columns, rows [start, start + rows).
struct Band {
  uint8_t const* tiles[24];
  int start = 0, rows = 0;
};

uint32_t input_width(AxisRecord const& w, uint32_t in_w) {
  const int64_t last = upper(position(w.offset, 0, w.out_size == 0 ? 0 : w.out_size - 1, w.scale));
  return static_cast<uint32_t>(std::clamp<int64_t>(last + 2, 1, in_w));
}

}  // namespace

// Vertical pass of the 8-bit path: the 16-bit row values r0 * w0 + r1 * w1 of
// every band column and channel for the rows at positions p (and p + step
// when `two`). vbuf: [row of the pair][column][channel].
void resize_bilinear_vertical_u8(uint8_t const* const* tiles, int band_start, int in_h, int64_t p, int64_t step,
                                 bool two, unsigned ncols, uint16_t* vbuf) {
  for (int k = 0; k < (two ? 2 : 1); ++k) {
    const int64_t pk = position(p, 0, uint64_t(k), step);
    const int32_t u = upper(pk);
    const int i = std::clamp<int32_t>(u, 0, in_h - 1);
    const uint32_t lo = (u >= in_h - 1 || u < 0) ? 0 : lower(pk);
    const uint32_t w1 = static_cast<uint32_t>((uint64_t{lo} * 240) >> 32), w0 = 240 - w1;
    const int r0 = i - band_start, r1 = w1 == 0 ? r0 : r0 + 1;
    // 255 * 240 fits in 16 bits: the lane products and sum are exact.
    const __m128i m0 = _mm_set1_epi16(int16_t(w0)), m1 = _mm_set1_epi16(int16_t(w1)), z = _mm_setzero_si128();
    for (unsigned c = 0; c < ncols; ++c) {
      uint8_t const* t = tiles[c / 8] + (c % 8) * 32;
      uint16_t* dst = vbuf + (k * 128 + c) * 32;
      for (unsigned h = 0; h < 32; h += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(t + r0 * 256 + h));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(t + r1 * 256 + h));
        const __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, z), m0),
                                         _mm_mullo_epi16(_mm_unpacklo_epi8(b, z), m1));
        const __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(a, z), m0),
                                         _mm_mullo_epi16(_mm_unpackhi_epi8(b, z), m1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + h), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + h + 8), hi);
      }
    }
  }
}

namespace {

// The 8-bit path's column blend of 32 channels on lanes: v0 wl + v1 wr (at
// most 61,200 * 34,952 < 2^31), rounded to Q15 and clamped to 32,767, then
// (t + 64) >> 7 clamped to the code range.
inline void blend_columns_u8(uint16_t const* v0, uint16_t const* v1, uint32_t wl, uint32_t wr, uint8_t* dst) {
  const __m128i ml = _mm_set1_epi32(int32_t(wl)), mr = _mm_set1_epi32(int32_t(wr));
  const __m128i half = _mm_set1_epi32(32768), q15 = _mm_set1_epi32(32767), r7 = _mm_set1_epi32(64);
  const __m128i top = _mm_set1_epi32(255), z = _mm_setzero_si128();
  for (unsigned h = 0; h < 32; h += 16) {
    __m128i o[4];
    for (unsigned q = 0; q < 4; ++q) {
      const __m128i a = sarn::sse::cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(v0 + h + 4 * q)));
      const __m128i b = sarn::sse::cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(v1 + h + 4 * q)));
      const __m128i sum = _mm_add_epi32(sarn::sse::mullo_epi32(a, ml), sarn::sse::mullo_epi32(b, mr));
      const __m128i t = sarn::sse::min_epi32(_mm_srli_epi32(_mm_add_epi32(sum, half), 16), q15);
      o[q] = sarn::sse::min_epi32(sarn::sse::max_epi32(_mm_srai_epi32(_mm_add_epi32(t, r7), 7), z), top);
    }
    const __m128i codes = _mm_packus_epi16(sarn::sse::packus_epi32(o[0], o[1]), sarn::sse::packus_epi32(o[2], o[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + h), codes);
  }
}

// The 16-bit path's row blend of 32 channels: a w0 + b w1 with w0 + w1 =
// 32,768, at most 65,535 * 32,768 < 2^31 (32-bit lanes exact).
inline void blend_rows_u16(uint8_t const* r0, uint8_t const* r1, uint32_t w0, uint32_t w1, uint32_t* dst) {
  const __m128i m0 = _mm_set1_epi32(int32_t(w0)), m1 = _mm_set1_epi32(int32_t(w1));
  for (unsigned ch = 0; ch < 32; ch += 4) {
    const __m128i a = sarn::sse::cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(r0 + 2 * ch)));
    const __m128i b = sarn::sse::cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(r1 + 2 * ch)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + ch),
                     _mm_add_epi32(sarn::sse::mullo_epi32(a, m0), sarn::sse::mullo_epi32(b, m1)));
  }
}

// The 16-bit path's column blend of 32 channels on lanes. Row values are
// below 2^31, so d = v1 - v0 fits 32 bits and d q (q < 2^15) 47: the
// products are taken in 64-bit lanes, and (d q + 2^14) >> 15 fits 32 bits
// (the clamp to them never binds), so its low word is the shifted value.
// v0 + t stays between the two values (+-1): the halving and the code
// rounding are 32-bit.
inline void blend_columns_u16(uint32_t const* v0, uint32_t const* v1, uint32_t q, uint8_t* dst) {
  const __m128i mq = _mm_set1_epi32(int32_t(q)), r15 = _mm_set1_epi64x(16384), one = _mm_set1_epi32(1);
  const __m128i r14 = _mm_set1_epi32(8192), top = _mm_set1_epi32(65535), z = _mm_setzero_si128();
  for (unsigned ch = 0; ch < 32; ch += 8) {
    __m128i o[2];
    for (unsigned h = 0; h < 2; ++h) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(v0 + ch + 4 * h));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(v1 + ch + 4 * h));
      const __m128i d = _mm_sub_epi32(b, a);
      const __m128i pe = _mm_add_epi64(sarn::sse::mul_epi32(d, mq), r15);
      const __m128i po = _mm_add_epi64(sarn::sse::mul_epi32(_mm_srli_epi64(d, 32), mq), r15);
      const __m128i t =
          sarn::sse::blend_epi16<0xCC>(_mm_srli_epi64(pe, 15), _mm_slli_epi64(_mm_srli_epi64(po, 15), 32));
      const __m128i m = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(a, t), one), 1);
      o[h] = sarn::sse::min_epi32(sarn::sse::max_epi32(_mm_srai_epi32(_mm_add_epi32(m, r14), 14), z), top);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * ch), sarn::sse::packus_epi32(o[0], o[1]));
  }
}

constexpr unsigned kMaxIn8 = 128, kMaxOut8 = 32, kMaxIn16 = 96, kMaxOut16 = 96;

template <bool B8>
int tile_path(Tensor& out, Tensor const& in, Tensor const& h_params, Tensor const& w_params, bool need,
              uint32_t scale_word, uint32_t offsets_word) {
  constexpr unsigned kMaxIn = B8 ? kMaxIn8 : kMaxIn16, kMaxOut = B8 ? kMaxOut8 : kMaxOut16;
  constexpr unsigned tcols = B8 ? 8 : 4;        // columns per tile
  constexpr unsigned tile_flags = B8 ? 0 : 0x40;  // 16-bit tiles in the plain order
  AxisRecord hr, wr;
  if (!trisk::resize_bilinear::read_record(h_params, 5, hr) || !trisk::resize_bilinear::read_record(w_params, 6, wr))
    return 1;
  if (wr.in_needed > int32_t(kMaxIn)) {
    if (zeltodsp_log_level() > 10)
      zeltodsp_log(11, B8 ? "%s:1146:use slow implementation, since w_in_needed = %d\n\n"
                          : "%s:1300:use slow implementation, since w_in_needed = %d\n\n",
                   kLogFile, wr.in_needed);
    return general_fallback(out, in, h_params, w_params);
  }
  const dims4 e = dims_of(in);
  if (zeltodsp_log_level() > 10) {
    if (B8) {
      zeltodsp_log(11, "%s:1154:qu8 resize_bilinear_slice: execute... input dims=%zdx%zdx%zdx%zd out_dims=%zdx%ux%ux%zd\n",
                   kLogFile, zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]), zd(e[0]), hr.out_size, wr.out_size, zd(e[3]));
      zeltodsp_log(11, "%s:1157:qu8 resize_bilinear_slice: hscale = 0x%llX offset 0x%llX , wscale = 0x%llX offset 0x%llX\n",
                   kLogFile, static_cast<unsigned long long>(hr.scale), static_cast<unsigned long long>(hr.offset),
                   static_cast<unsigned long long>(wr.scale), static_cast<unsigned long long>(wr.offset));
    } else {
      zeltodsp_log(11, "%s:1315:qu16 resize_bilinear_slice: execute... input dims=%zdx%zdx%zdx%zd out_dims=%zdx%ux%ux%zd\n",
                   kLogFile, zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]), zd(e[0]), hr.out_size, wr.out_size, zd(e[3]));
      zeltodsp_log(11,
                   "%s:1319:qu16 resize_bilinear_slice: output h,w: %d,%d ; hscale = 0x%llX @offset 0x%llX, wscale = "
                   "0x%llX @offset 0x%llX\n",
                   kLogFile, int(hr.out_size), int(wr.out_size), static_cast<unsigned long long>(hr.scale),
                   static_cast<unsigned long long>(hr.offset), static_cast<unsigned long long>(wr.scale),
                   static_cast<unsigned long long>(wr.offset));
    }
  }
  if (e[1] == 0 || e[2] == 0) return general_fallback(out, in, h_params, w_params);
  const uint32_t w_in = input_width(wr, e[2]);
  // Past the band or the staging area the fixed path would read or write the
  // wrong columns: the float path serves such slices.
  if (w_in > kMaxIn || wr.out_size > kMaxOut) {
    if (w_in > kMaxIn)
      zeltodsp_log(0, B8 ? "%s:1168::ERROR:!! unsupported resize_bilinear- input slice width is > %d columns\n"
                         : "%s:1325::ERROR:!! unsupported resize_bilinear- input slice width is > %d columns\n",
                   kLogFile, int(kMaxIn));
    return general_fallback(out, in, h_params, w_params);
  }
  const dims4 extent = {e[0], hr.out_size, wr.out_size, e[3]};
  const Fit fit = set_output(out, extent);
  if (fit == Fit::refused) return 1;
  const unsigned in_tiles = (w_in + tcols - 1) / tcols, out_tiles = (wr.out_size + tcols - 1) / tcols;

  // Column positions, clamped to the band's columns.
  struct Col {
    uint16_t c0, c1;
    uint32_t w;  // 8-bit: wr in 1/34,952; 16-bit: Q15 weight
  } cols[kMaxOut];
  for (uint32_t j = 0; j < wr.out_size; ++j) {
    const int64_t q = position(wr.offset, B8 ? 0xF000 : 0x10000, j, wr.scale);
    const int32_t u = upper(q);
    const uint32_t frac = (u >= int32_t(e[2]) - 1 || u < 0) ? 0 : lower(q);
    const uint32_t c = uint32_t(std::clamp<int32_t>(u, 0, int32_t(e[2]) - 1));
    const uint32_t w = B8 ? static_cast<uint32_t>((uint64_t{frac} * 34952) >> 32) : (frac >> 1) >> 16;
    cols[j] = {uint16_t(std::min(c, w_in - 1)), uint16_t(std::min(w == 0 ? c : c + 1, w_in - 1)), w};
  }

  alignas(128) uint8_t band_buf[B8 ? 16 : 24][2048];
  alignas(128) uint8_t stage[B8 ? 4 : 24][2048];
  alignas(128) uint16_t vbuf8[B8 ? 2 * 128 * 32 : 1];
  alignas(128) uint32_t vbuf16[B8 ? 1 : 2 * 96 * 32];
  void* stage_ptrs[24];
  for (unsigned t = 0; t < out_tiles; ++t) stage_ptrs[t] = stage[t];
  const int in_h = int(e[1]);
  // Tiles take the depth as stored: each side's depth pad is added, and an
  // output starting inside a 32-channel chunk is stored element by element.
  const unsigned pad_in = trisk::ops_int::tile_depth_pad(in), pad_out = trisk::ops_int::tile_depth_pad(out);
  const bool masked = pad_out % 32 != 0 || fit == Fit::covers;
  const int64_t hbias = B8 ? 0x888888 : 0x10000;
  const uint32_t nchunks = (hr.out_size + 7) / 8;
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned d0 = 0; d0 < e[3]; d0 += 32) {
      Band band;
      band.rows = 0;
      for (uint32_t y0 = 0, chunk = 0; y0 < hr.out_size; y0 += 8, ++chunk) {
        const uint32_t rows = std::min<uint32_t>(8, hr.out_size - y0);
        int first_in = -1;
        for (uint32_t k = 0; k < rows;) {
          const int64_t p = position(hr.offset, hbias, y0 + k, hr.scale);
          const int32_t u = upper(p);
          const int i = std::clamp<int32_t>(u, 0, in_h - 1);
          const int end = std::min(in_h, i + 2);
          if (first_in < 0) first_in = i;
          if (band.rows == 0 || i < band.start || end > band.start + band.rows) {
            band.start = i;
            band.rows = std::min(in_h - i, 4);
            for (unsigned t = 0; t < in_tiles; ++t)
              band.tiles[t] = static_cast<uint8_t const*>(
                  in.read_tile(tile_flags | unsigned(band.rows), band_buf[t], b, i, int(t * tcols), int(d0 + pad_in)));
          }
          // A further row at an even offset sharing the same input rows joins the pass.
          const bool two = k % 2 == 0 && k + 1 < rows &&
                           upper(position(hr.offset, hbias, y0 + k + 1, hr.scale)) == u;
          const unsigned nr = two ? 2 : 1;
          if constexpr (B8) {
            resize_bilinear_vertical_u8(band.tiles, band.start, in_h, p, hr.scale, two, w_in, vbuf8);
            for (unsigned r = 0; r < nr; ++r)
              for (uint32_t j = 0; j < wr.out_size; ++j) {
                uint16_t const* v0 = vbuf8 + (r * 128 + cols[j].c0) * 32;
                uint16_t const* v1 = vbuf8 + (r * 128 + cols[j].c1) * 32;
                const uint32_t wgt = cols[j].w;
                blend_columns_u8(v0, v1, 34952 - wgt, wgt, stage[j / 8] + (k + r) * 256 + (j % 8) * 32);
              }
          } else {
            for (unsigned r = 0; r < nr; ++r) {
              const int64_t pk = position(p, 0, r, hr.scale);
              const int32_t uk = upper(pk);
              const int ik = std::clamp<int32_t>(uk, 0, in_h - 1);
              const uint32_t lo = (uk >= in_h - 1 || uk < 0) ? 0 : lower(pk);
              const uint32_t w1 = lo >> 17, w0 = 32768 - w1;
              const int r0 = ik - band.start, r1 = w1 == 0 ? r0 : r0 + 1;
              for (unsigned c = 0; c < w_in; ++c)
                blend_rows_u16(band.tiles[c / 4] + (c % 4) * 64 + r0 * 256, band.tiles[c / 4] + (c % 4) * 64 + r1 * 256,
                               w0, w1, vbuf16 + (r * 96 + c) * 32);
              for (uint32_t j = 0; j < wr.out_size; ++j)
                blend_columns_u16(vbuf16 + (r * 96 + cols[j].c0) * 32, vbuf16 + (r * 96 + cols[j].c1) * 32,
                                  cols[j].w, stage[j / 4] + (k + r) * 256 + (j % 4) * 64);
            }
          }
          k += nr;
        }
        if (need) {
          if constexpr (B8) requantize_crouton_u8(stage_ptrs, stage_ptrs, int32_t(out_tiles), scale_word, offsets_word);
          else requantize_crouton_u16(stage_ptrs, stage_ptrs, int32_t(out_tiles), scale_word, offsets_word, 1);
        }
        for (unsigned t = 0; t < out_tiles; ++t) {
          if (masked)
            trisk::ops_int::store_plain_tile_masked(out, stage[t], B8 ? 1 : 2, b, y0, t * tcols, d0, 8, extent);
          else
            out.write_tile(tile_flags, stage[t], b, int(y0), int(t * tcols), int(d0 + pad_out));
        }
        if (zeltodsp_log_level() > 10) {
          const int next = y0 + 8 < hr.out_size ? upper(position(hr.offset, hbias, y0 + 8, hr.scale)) : -1;
          zeltodsp_log(11,
                       B8 ? "%s:1241:qu8 resize_bilinear_slice: output row %u of %u (chunk %u of %u), offs=0x%llx; "
                            "starting input row=%u next input row=%d; nwide=%u input tiles have h [%d,%d)\n"
                          : "%s:1403:qu16 resize_bilinear_slice: output row %u of %u (chunk %u of %u), offs=0x%llx; "
                            "starting input row = %u, next input row %d; nwide=%u input tiles have h [%d,%d)\n",
                       kLogFile, unsigned(y0), unsigned(hr.out_size), unsigned(chunk), unsigned(nchunks),
                       static_cast<unsigned long long>(position(hr.offset, hbias, y0, hr.scale)), unsigned(first_in),
                       next, in_tiles, band.start, band.start + band.rows);
        }
      }
    }
  return 0;
}

}  // namespace

int resize_bilinear_slice_qu8_impl(Tensor& out, Tensor const& in, Tensor const& h_params, Tensor const& w_params,
                                   bool need, uint32_t scale_word, uint32_t offsets_word) {
  return tile_path<true>(out, in, h_params, w_params, need, scale_word, offsets_word);
}

int resize_bilinear_slice_qu16_impl(Tensor& out, Tensor const& in, Tensor const& h_params, Tensor const& w_params,
                                    bool need, uint32_t scale_word, uint32_t offsets_word) {
  return tile_path<false>(out, in, h_params, w_params, need, scale_word, offsets_word);
}

namespace {

// The float path with a batch record too.
int general_fallback3(Tensor& out, Tensor const& in, Tensor const& b_params, Tensor const& h_params,
                      Tensor const& w_params) {
  int32_t b[8], h[8], w[8];
  if (!words_of(b_params, b) || !words_of(h_params, h) || !words_of(w_params, w)) return 1;
  return resize_bilinear_general(out, in, b, h, w) != 0 ? 1 : 0;
}

}  // namespace

int resize_trilinear_slice_qu8_impl(Tensor& out, Tensor const& in, Tensor const& b_params, Tensor const& h_params,
                                    Tensor const& w_params, bool need, uint32_t scale_word, uint32_t offsets_word) {
  constexpr unsigned kMaxIn = 64, kMaxOut = 32;
  AxisRecord br, hr, wr;
  if (!trisk::resize_bilinear::read_record(b_params, 5, br) || !trisk::resize_bilinear::read_record(h_params, 5, hr) ||
      !trisk::resize_bilinear::read_record(w_params, 6, wr))
    return 1;
  if (wr.in_needed > int32_t(kMaxIn)) {
    if (zeltodsp_log_level() > 10)
      zeltodsp_log(11, "%s:1547:use slow resize_trilinear_slice_ref implementation, since w_in_needed = %d\n\n",
                   kLogFile, wr.in_needed);
    return general_fallback3(out, in, b_params, h_params, w_params);
  }
  const dims4 e = dims_of(in);
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:1555:qu8 resize_trilinear_slice: execute... input dims=%zdx%zdx%zdx%zd out_dims=%ux%ux%ux%zd\n",
                 kLogFile, zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]), br.out_size, hr.out_size, wr.out_size, zd(e[3]));
    zeltodsp_log(11,
                 "%s:1559:qu8 resize_trilinear_slice: bscale = 0x%llX offset 0x%llX , hscale = 0x%llX offset 0x%llX , "
                 "wscale = 0x%llX offset 0x%llX\n",
                 kLogFile, static_cast<unsigned long long>(br.scale), static_cast<unsigned long long>(br.offset),
                 static_cast<unsigned long long>(hr.scale), static_cast<unsigned long long>(hr.offset),
                 static_cast<unsigned long long>(wr.scale), static_cast<unsigned long long>(wr.offset));
  }
  if (e[0] == 0 || e[1] == 0 || e[2] == 0) return general_fallback3(out, in, b_params, h_params, w_params);
  const uint32_t w_in = input_width(wr, e[2]);
  // Past the band or the staging area the fixed path would read or write the
  // wrong columns: the float path serves such slices.
  if (w_in > kMaxIn || wr.out_size > kMaxOut) {
    if (w_in > kMaxIn)
      zeltodsp_log(0, "%s:1569::ERROR:!! unsupported resize_trilinear- input slice width is > %d columns\n", kLogFile,
                   int(kMaxIn));
    return general_fallback3(out, in, b_params, h_params, w_params);
  }
  const dims4 extent = {br.out_size, hr.out_size, wr.out_size, e[3]};
  const Fit fit = set_output(out, extent);
  if (fit == Fit::refused) return 1;
  const unsigned in_tiles = (w_in + 7) / 8, out_tiles = (wr.out_size + 7) / 8;
  struct Col {
    uint16_t c0, c1;
    uint32_t w;
  } cols[kMaxOut];
  for (uint32_t j = 0; j < wr.out_size; ++j) {
    const int64_t q = position(wr.offset, 0xF000, j, wr.scale);
    const int32_t u = upper(q);
    const uint32_t frac = (u >= int32_t(e[2]) - 1 || u < 0) ? 0 : lower(q);
    const uint32_t c = uint32_t(std::clamp<int32_t>(u, 0, int32_t(e[2]) - 1));
    const uint32_t w = static_cast<uint32_t>((uint64_t{frac} * 34952) >> 32);
    cols[j] = {uint16_t(std::min(c, w_in - 1)), uint16_t(std::min(w == 0 ? c : c + 1, w_in - 1)), w};
  }
  alignas(128) uint8_t band_buf[2][8][2048];
  alignas(128) uint8_t stage[2][4][2048];
  alignas(128) uint16_t vbuf[2 * 128 * 32];
  void* stage_ptrs[4];
  for (unsigned t = 0; t < out_tiles; ++t) stage_ptrs[t] = stage[0][t];
  const int in_h = int(e[1]);
  // Stored depths and masked stores, as in the bilinear tile path.
  const unsigned pad_in = trisk::ops_int::tile_depth_pad(in), pad_out = trisk::ops_int::tile_depth_pad(out);
  const bool masked = pad_out % 32 != 0 || fit == Fit::covers;
  constexpr int64_t hbias = 0x888888;
  // Rows [y0, y0 + rows) of batch b into stage[plane], the band kept across chunks.
  auto plane = [&](unsigned b, unsigned d0, uint32_t y0, uint32_t rows, Band& band, unsigned pl) {
    for (uint32_t k = 0; k < rows;) {
      const int64_t p = position(hr.offset, hbias, y0 + k, hr.scale);
      const int32_t u = upper(p);
      const int i = std::clamp<int32_t>(u, 0, in_h - 1);
      const int end = std::min(in_h, i + 2);
      if (band.rows == 0 || i < band.start || end > band.start + band.rows) {
        band.start = i;
        band.rows = std::min(in_h - i, 4);
        for (unsigned t = 0; t < in_tiles; ++t)
          band.tiles[t] = static_cast<uint8_t const*>(
              in.read_tile(unsigned(band.rows), band_buf[pl][t], b, i, int(t * 8), int(d0 + pad_in)));
      }
      const bool two =
          k % 2 == 0 && k + 1 < rows && upper(position(hr.offset, hbias, y0 + k + 1, hr.scale)) == u;
      const unsigned nr = two ? 2 : 1;
      resize_bilinear_vertical_u8(band.tiles, band.start, in_h, p, hr.scale, two, w_in, vbuf);
      for (unsigned r = 0; r < nr; ++r)
        for (uint32_t j = 0; j < wr.out_size; ++j) {
          uint16_t const* v0 = vbuf + (r * 128 + cols[j].c0) * 32;
          uint16_t const* v1 = vbuf + (r * 128 + cols[j].c1) * 32;
          const uint32_t wgt = cols[j].w, wl = 34952 - wgt;
          uint8_t* dst = stage[pl][j / 8] + (k + r) * 256 + (j % 8) * 32;
          for (unsigned ch = 0; ch < 32; ++ch) {
            const uint32_t s = uint32_t(v0[ch]) * wl + uint32_t(v1[ch]) * wgt;
            const int32_t t = std::min<int32_t>(int32_t((uint64_t{s} + 32768) >> 16), 32767);
            dst[ch] = static_cast<uint8_t>(std::clamp((t + 64) >> 7, 0, 255));
          }
        }
      k += nr;
    }
  };
  for (uint32_t ko = 0; ko < br.out_size; ++ko) {
    const int64_t pb = position(br.offset, 128, ko, br.scale);
    int64_t b0 = pb >= 0 ? upper(pb) : 0, b1;
    const bool second = pb >= 0 && b0 + 1 < int64_t(e[0]) && (lower(pb) >> 8) != 0;
    if (b0 + 1 < int64_t(e[0])) b1 = b0 + 1;
    else b0 = b1 = int64_t(e[0]) - 1;
    const uint32_t bw = static_cast<uint32_t>(((uint64_t{lower(pb)} + 0x888888) * 240) >> 32);
    const uint32_t bw1 = std::min<uint32_t>(bw, 240), bw0 = 240 - bw1;
    for (unsigned d0 = 0; d0 < e[3]; d0 += 32) {
      Band bands[2];
      for (uint32_t y0 = 0; y0 < hr.out_size; y0 += 8) {
        const uint32_t rows = std::min<uint32_t>(8, hr.out_size - y0);
        plane(unsigned(b0), d0, y0, rows, bands[0], 0);
        if (second) {
          plane(unsigned(b1), d0, y0, rows, bands[1], 1);
          for (unsigned t = 0; t < out_tiles; ++t)
            for (unsigned i = 0; i < 2048; ++i) {
              const uint32_t x = uint32_t(stage[0][t][i]) * bw0 + uint32_t(stage[1][t][i]) * bw1;
              const int32_t v = std::min<int32_t>(int32_t((uint64_t{x} * 34952 + 32768) >> 16), 32767);
              stage[0][t][i] = static_cast<uint8_t>(std::clamp((v + 64) >> 7, 0, 255));
            }
        }
        if (need) requantize_crouton_u8(stage_ptrs, stage_ptrs, int32_t(out_tiles), scale_word, offsets_word);
        for (unsigned t = 0; t < out_tiles; ++t) {
          if (masked)
            trisk::ops_int::store_plain_tile_masked(out, stage[0][t], 1, ko, y0, t * 8, d0, 8, extent);
          else
            out.write_tile(0, stage[0][t], ko, int(y0), int(t * 8), int(d0 + pad_out));
        }
      }
    }
  }
  return 0;
}

template <class TOut, class TIn>
int resize_trilinear_slice_ref(TOut& out, TIn const& in, Int32Tensor const& b_params, Int32Tensor const& h_params,
                               Int32Tensor const& w_params) {
  return general_fallback3(out, in, b_params, h_params, w_params);
}

template <class TOut, class TIn>
int resize_trilinear_slice_qu8(TOut& out, TIn const& in, Int32Tensor const& b_params, Int32Tensor const& h_params,
                               Int32Tensor const& w_params) {
  const auto q = trisk::resize_bilinear::requant_params(in.interface_offset(), in.interface_scale(),
                                                        out.interface_offset(), out.interface_scale_recip());
  // Decided on the slice's own width (the output's is only set by the path).
  AxisRecord wr;
  if (!trisk::resize_bilinear::read_record(w_params, 5, wr)) return 1;
  if (wr.out_size > 32) {
    if (zeltodsp_log_level() > 10)
      zeltodsp_log(11, "%s:1758:resize_trilinear_slice_qu8 :: Fallback to reference!\n", kLogFile);
    return general_fallback3(out, in, b_params, h_params, w_params);
  }
  return resize_trilinear_slice_qu8_impl(out, in, b_params, h_params, w_params, q.need, q.scale_word, q.offsets_word);
}

int resize_bilinear_slice_ref(Tensor& out, Tensor const& in, Int32Tensor const& h_params, Int32Tensor const& w_params) {
  return general_fallback(out, in, h_params, w_params);
}

template <class TOut, class TIn>
int resize_bilinear_slice_qu8(TOut& out, TIn const& in, Int32Tensor const& h_params, Int32Tensor const& w_params) {
  const auto q = trisk::resize_bilinear::requant_params(in.interface_offset(), in.interface_scale(),
                                                        out.interface_offset(), out.interface_scale_recip());
  return resize_bilinear_slice_qu8_impl(out, in, h_params, w_params, q.need, q.scale_word, q.offsets_word);
}

template <class TOut, class TIn>
int resize_bilinear_slice_qu16(TOut& out, TIn const& in, Int32Tensor const& h_params, Int32Tensor const& w_params) {
  const auto q = trisk::resize_bilinear::requant_params(in.interface_offset(), in.interface_scale(),
                                                        out.interface_offset(), out.interface_scale_recip());
  return resize_bilinear_slice_qu16_impl(out, in, h_params, w_params, q.need, q.scale_word, q.offsets_word);
}

ZP_REGISTER_OPS(
    trisk::op<"q::ResizeBilinear_slice", &resize_bilinear_slice_ref>,
    trisk::op<"q::ResizeBilinear_slice", &resize_bilinear_slice_qu8<QuantUint8Tensor, QuantUint8Tensor>>,
    trisk::op<"q::ResizeBilinear_slice.tcm", &resize_bilinear_slice_qu8<QuantUint8Tensor_TCM, QuantUint8Tensor_TCM>>,
    trisk::op<"q::ResizeBilinear_slice", &resize_bilinear_slice_qu8<QUint8CroutonTensor, QUint8CroutonTensor>>,
    trisk::op<"q::ResizeBilinear_slice.tcm",
              &resize_bilinear_slice_qu8<QUint8CroutonTensor_TCM, QUint8CroutonTensor_TCM>>,
    trisk::op<"q::ResizeBilinear_slice", &resize_bilinear_slice_qu16<QuantUint16Tensor, QuantUint16Tensor>>,
    trisk::op<"q::ResizeBilinear_slice.tcm", &resize_bilinear_slice_qu16<QuantUint16Tensor_TCM, QuantUint16Tensor_TCM>>,
    trisk::op<"q::ResizeBilinear_slice", &resize_bilinear_slice_qu16<QUint16CroutonTensor, QUint16CroutonTensor>>,
    trisk::op<"q::ResizeBilinear_slice.tcm",
              &resize_bilinear_slice_qu16<QUint16CroutonTensor_TCM, QUint16CroutonTensor_TCM>>,
    trisk::op<"q::ResizeTrilinear_slice", &resize_trilinear_slice_ref<Tensor, Tensor>>,
    trisk::op<"q::ResizeTrilinear_slice", &resize_trilinear_slice_qu8<QuantUint8Tensor, QuantUint8Tensor>>,
    trisk::op<"q::ResizeTrilinear_slice", &resize_trilinear_slice_qu8<QuantUint8Tensor_TCM, QuantUint8Tensor_TCM>>,
    trisk::op<"q::ResizeTrilinear_slice", &resize_trilinear_slice_qu8<QUint8CroutonTensor, QUint8CroutonTensor>>,
    trisk::op<"q::ResizeTrilinear_slice",
              &resize_trilinear_slice_qu8<QUint8CroutonTensor_TCM, QUint8CroutonTensor_TCM>>,
    trisk::op<"q::ResizeTrilinear_slice", &resize_trilinear_slice_ref<QUint16CroutonTensor, QUint16CroutonTensor>>,
    trisk::op<"q::ResizeTrilinear_slice",
              &resize_trilinear_slice_ref<QUint16CroutonTensor_TCM, QUint16CroutonTensor_TCM>>);
