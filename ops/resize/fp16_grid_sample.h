#pragma once
// The coordinate steps the float16 grid sample ops share (flat and crouton
// input): the prepared sampling constants, unnormalizing a grid value, the
// three padding modes, the bilinear corners and the nearest pick. The
// vector unit's qf32 chain is held in single precision, step by step in the
// stated order, rounded to float16 once at the end.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/include/float16.h"
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/fp16_lanes.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

namespace trisk::fp16_grid {

constexpr unsigned kGroup = 64;  // points per coordinate pass
constexpr int32_t kZeros = 0, kBorder = 1, kReflection = 2;
// The sampling constants: 128-byte vectors of 32 equal binary32 words.
constexpr unsigned kConstVectors = 9, kWordsPerVector = 32;

struct Consts {
  float span_x, span_y, inv_x, inv_y, origin, scale_x, scale_y;
};

inline float word_float(int32_t const* w, unsigned vec) {
  float f;
  std::memcpy(&f, w + vec * kWordsPerVector, 4);
  return f;
}

// False when the table does not hold the nine vectors.
inline bool read_consts(Int32Tensor const& t, Consts* c) {
  if (ops_int::count_of(ops_int::dims_of(t)) < kConstVectors * kWordsPerVector || !ops_int::storage_covers_dims(t))
    return false;
  auto const* w = static_cast<int32_t const*>(const_cast<Int32Tensor&>(t).raw_data());
  if (w == nullptr) return false;
  *c = {word_float(w, 0), word_float(w, 1), word_float(w, 3), word_float(w, 4),
        word_float(w, 6), word_float(w, 7), word_float(w, 8)};
  return true;
}

// Element 0 of an Int32 operand, through float and back by truncation.
inline bool read_mode(Int32Tensor const& t, int32_t* m) {
  if (!ops_int::holds_depth(t, 1)) return false;
  auto const* w = static_cast<int32_t const*>(ops_int::element_at(t, 0, 0, 0, 0, nullptr));
  *m = ops_int::truncated_int(static_cast<float>(*w));
  return true;
}

inline bool read_align(Tensor const& t, bool* on) {
  float f;
  if (!ops_int::scalar_value(t, &f)) return false;
  *on = f != 0.0f;
  return true;
}

inline float half_value(uint16_t h) { return ops_int::fp16::value(h); }

// scale x g + scale, then - 0.5 without aligned corners.
inline float unnormalize(float scale, uint16_t g, bool align) {
  float v = scale * half_value(g);
  v = v + scale;
  if (!align) v = v - 0.5f;
  return v;
}

// One axis after padding: integer part (16 bits, saturated) and fraction.
struct Axis {
  int32_t i;
  float f;
};

// Floor and the fraction above it. A coordinate outside the range of the
// integer parts (or NaN, held as the largest magnitude of its sign) keeps
// the fraction 0.
struct Split {
  int64_t i;
  float f;
};
inline Split split(float v) {
  constexpr float kFar = 1099511627776.0f;  // 2^40: far past any 16-bit index
  if (std::isnan(v)) return {std::signbit(v) ? -int64_t{1} << 40 : int64_t{1} << 40, 0.0f};
  if (!(v > -kFar && v < kFar)) return {v < 0 ? -int64_t{1} << 40 : int64_t{1} << 40, 0.0f};
  const float fl = std::floor(v);
  return {static_cast<int64_t>(fl), v - fl};
}

// The reflection of a coordinate into [origin, origin + span], then 0 for a
// negative result.
inline float reflect(float v, float span, float inv, float origin) {
  const float u = std::fabs((v - origin) * inv);
  const float n = std::floor(u);
  const float f = u - n;
  const float e = f * span;
  // Floats from 2^24 up are even; NaN takes the even side.
  const bool odd = n < 16777216.0f && (static_cast<int64_t>(n) & 1) != 0;
  float r = (odd ? span - e : e) + origin;
  if (r < 0.0f) r = 0.0f;
  return r;
}

// Padding of one axis of extent s (border and reflection clamp to the image).
inline Axis pad_axis(float v, int32_t mode, unsigned s, float span, float inv, float origin) {
  if (mode == kReflection) v = reflect(v, span, inv, origin);
  Split p = split(v);
  if (mode == kBorder || mode == kReflection) {
    const int64_t top = int64_t{s} - 1;
    if (p.i < 0 || p.i >= top) p.f = 0.0f;
    if (p.i > top) p.i = top;
    if (p.i < 0) p.i = 0;
  }
  return {sarn::saturate<int16_t>(p.i), p.f};
}

struct Point {
  Axis x, y;
};

// The point of grid values (gx, gy) of an image H x W.
inline Point point_of(uint16_t gx, uint16_t gy, Consts const& c, bool align, int32_t mode, unsigned H, unsigned W) {
  return {pad_axis(unnormalize(c.scale_x, gx, align), mode, W, c.span_x, c.inv_x, c.origin),
          pad_axis(unnormalize(c.scale_y, gy, align), mode, H, c.span_y, c.inv_y, c.origin)};
}

inline bool inside(int32_t v, unsigned s) { return v >= 0 && int64_t{v} < int64_t{s}; }

// The nearest index of one axis: the float16 test (p against 1 - p, ties to
// an odd integer part or a grid value of +0.0 rounding up), or with
// `binary32_ties` the test of the fraction against the binary32 bounds.
inline int32_t nearest_of(Axis a, uint16_t g, bool binary32_ties) {
  const bool tie_up = (a.i & 1) != 0 || g == 0x0000;
  bool up;
  if (binary32_ties) {
    const float hi = 0.50006103515625f;  // bits 0x3F000400
    up = a.f > hi || (a.f > 0.49999997f && tie_up);
  } else {
    const uint16_t p = ops_int::fp16::narrow(a.f);
    const uint16_t q = ops_int::fp16::narrow(1.0f - half_value(p));
    up = half_value(p) > half_value(q) || (p == q && tie_up);
  }
  return up ? sarn::saturate<int16_t>(int64_t{a.i} + 1) : a.i;
}

// The bilinear corners of a point: element offsets (negative when the
// corner is outside) and the weights of x and y.
struct Corners {
  int64_t off[4];  // A (x0, y0), B (x1, y0), D (x0, y1), E (x1, y1)
  float fx, fy;
};
inline Corners corners_of(Point const& p, unsigned H, unsigned W, unsigned C) {
  const int32_t xs[2] = {p.x.i, sarn::saturate<int16_t>(int64_t{p.x.i} + 1)}, ys[2] = {p.y.i, sarn::saturate<int16_t>(int64_t{p.y.i} + 1)};
  Corners k{};
  for (unsigned j = 0; j < 4; ++j) {
    const int32_t x = xs[j & 1], y = ys[j >> 1];
    k.off[j] = inside(x, W) && inside(y, H) ? int64_t{C} * x + int64_t{C} * W * y : -1;
  }
  k.fx = p.x.f;
  k.fy = p.y.f;
  return k;
}

// s0 = A g + B fx, s1 = D g + E fx, v = s0 h + s1 fy, one rounding; the
// corner values are float16 (0 for an outside corner).
inline uint16_t blend(float a, float b, float d, float e, float fx, float fy) {
  const float g = 1.0f - fx, h = 1.0f - fy;
  float s0 = a * g;
  s0 = s0 + b * fx;
  float s1 = d * g;
  s1 = s1 + e * fx;
  float v = s0 * h;
  v = v + s1 * fy;
  return ops_int::fp16_lanes::narrow(v);
}

// Rows of n values of the four corners blended into out: one lane loop of
// conversions, the blend and the narrowing, which the compiler vectorizes.
inline void blend_row(uint16_t* out, uint16_t const* a, uint16_t const* b, uint16_t const* d, uint16_t const* e,
                      unsigned n, float fx, float fy) {
  const float g = 1.0f - fx, h = 1.0f - fy;
  for (unsigned c = 0; c < n; ++c) {
    float s0 = ops_int::fp16_lanes::widen(a[c]) * g;
    s0 = s0 + ops_int::fp16_lanes::widen(b[c]) * fx;
    float s1 = ops_int::fp16_lanes::widen(d[c]) * g;
    s1 = s1 + ops_int::fp16_lanes::widen(e[c]) * fx;
    float v = s0 * h;
    v = v + s1 * fy;
    out[c] = ops_int::fp16_lanes::narrow(v);
  }
}

}  // namespace trisk::fp16_grid

// The op bodies (outputs first, as registered), for direct calls.
template <class TO, class TI, class TG>
GraphStatus gridsample_opt_impl_hf(TO& out, TI const& in, TG const& grid, Tensor const& align, Int32Tensor const& mode,
                                   Int32Tensor const& padding, Int32Tensor const& lanes, Int32Tensor const& consts);
template <class TO, class TI, class TG>
GraphStatus gridsample_shortd_hf_impl(TO& out, TI const& in, TG const& grid, Tensor const& align,
                                      Int32Tensor const& mode, Int32Tensor const& padding, Int32Tensor const& lanes,
                                      Int32Tensor const& consts);
template <class TO, class TI, class TG>
GraphStatus gridsample_opt_impl_hf_d16to32(TO& out, TI const& in, TG const& grid, Tensor const& align,
                                           Int32Tensor const& mode, Int32Tensor const& padding,
                                           Int32Tensor const& lanes, Int32Tensor const& consts);
template <class TO, class TI, class TG>
GraphStatus gridsample_nearest_idx_hf(TO& out, TI const& in, TG const& grid, Tensor const& align,
                                      Int32Tensor const& padding, Int32Tensor const& lanes, Int32Tensor const& consts);
template <class TO, class TI, class TG>
GraphStatus gridsample_shortd_nearest_hf(TO& out, TI const& in, TG const& grid, Tensor const& align,
                                         Int32Tensor const& padding, Int32Tensor const& lanes,
                                         Int32Tensor const& consts);
template <class TO, class TI, class TG>
GraphStatus gridsample_d32align_hf_crt2flat_impl(TO& out, TI const& in, TG const& grid, Tensor const& align,
                                                 Int32Tensor const& padding, Int32Tensor const& unused,
                                                 Int32Tensor const& consts);
template <class TO, class TI, class TG, int Flag>
GraphStatus gridsample_nearest_hf_crt2flat(TO& out, TI const& in, TG const& grid, Tensor const& align,
                                           Int32Tensor const& padding, Int32Tensor const& unused,
                                           Int32Tensor const& consts);
// Modes 0 sum, 1 mean, 2 max, 3 min.
template <int M>
GraphStatus fused_deform_attn_ci_impl_fp16(PlainFloat16Tensor_TCM& out, PlainFloat16Tensor_TCM& scratch,
                                           PlainFloat16Tensor_TCM const& value,
                                           PlainFloat16Tensor_TCM const& locations,
                                           PlainFloat16Tensor_TCM const& weights, Tensor const& align);
