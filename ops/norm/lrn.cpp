// Local response normalization. The one-op form sums x^2 over its window in
// single precision (fma) and scales by expf(logf(alpha S + bias) (-beta)). The
// pipeline works on code differences d = q - input offset: exact squares,
// 64-bit channel window sums, one float multiplier m per element with
// y_code = d m + output offset, and the apply.
#include "ops/norm/lrn.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/norm/l2norm_opt.h"
#include "ops/common/log_exp_bits.h"
#include "ops/common/norm_rsqrt.h"
#include "ops/common/op_util.h"
#include "ops/common/softmax_fast_kernels.h"
#include "ops/common/requant_code.h"
#include "ops/common/value_tensor.h"

namespace {

constexpr char kLogFile[] = "lrn";

using trisk::ops_int::count_of;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::storage_covers_dims;


bool first_float(Tensor const& t, float& v) { return trisk::softmax_first_value(t, v); }

// v keeps its old value on failure, so the caller has to look at the result before it uses v.
bool first_int(Int32Tensor const& t, int32_t& v) {
  if (count_of(dims_of(t)) == 0 || !storage_covers_dims(t)) return false;
  v = *static_cast<int32_t const*>(const_cast<Int32Tensor&>(t).raw_data());
  return true;
}

// Flat operands of the pipeline hold one word per element of the input.
template <class A, class B>
bool same_elements(A const& a, B const& b, char const* what) {
  // Equal extents are required, not just equal counts: the callers index both tensors with the
  // extents of one of them.
  const dims4 ea = dims_of(a), eb = dims_of(b);
  if (ea == eb && storage_covers_dims(a) && storage_covers_dims(b)) return true;
  OPLOG_ERROR("LRN: %s %ux%ux%ux%u does not match %ux%ux%ux%u", what, ea[0], ea[1], ea[2], ea[3], eb[0], eb[1], eb[2],
              eb[3]);
  return false;
}

// Sets the first four indices and leaves the other four as the caller initialized them. The
// indices are passed to element_ptr with rank 4.
template <class T>
long* at4(long (&idx)[8], unsigned b, unsigned h, unsigned w, unsigned c) {
  idx[0] = b, idx[1] = h, idx[2] = w, idx[3] = c;
  return idx;
}

// Channels run fastest, then w, h and b. With extents 1x2x3x4, element (0, 1, 2, 3) is ((0 * 2 +
// 1) * 3 + 2) * 4 + 3 = 23, the last of 24.
uint64_t flat_index(dims4 const& e, unsigned b, unsigned h, unsigned w, unsigned c) {
  return ((uint64_t{b} * e[1] + h) * e[2] + w) * e[3] + c;
}

}  // namespace

namespace trisk::lrn {

// Moves the bias inside the sum: alpha s_in^2 (S + k) equals alpha s_in^2 S + bias, so alpha and
// the step leave the logarithm as constants. The added 1e-7 keeps S + k above zero when bias and S
// are both 0; next to a large quotient it is lost in the rounding to float.
float k_of(float alpha, float bias, float s_in) {
  const float q = bias / (alpha * (s_in * s_in));
  return static_cast<float>(static_cast<double>(q) + 1e-7);
}

// The split at 2/3 of the softmax logarithm, but the quartic taken in two
// halves, (c2 + c3 f) + f^2 (c4 + c5 f): its own rounding, not Horner's.
float ln_vec(float v) {
  using namespace trisk::ops_int;
  const uint32_t b = float_bits(v);
  // Subtracting the split before masking the mantissa picks the power of two that leaves v / 2^e
  // between 2/3 and 4/3, which keeps f small on both sides of 0. For v = 3, e is 2 and f is 0.75 -
  // 1 = -0.25. v has to be positive and normal for the bit arithmetic to hold.
  const uint32_t e_bits = (b - kLnSplit) & ~0x7FFFFFu;
  // The cast to signed comes before the shift, so values below the split get a negative e.
  const float e = static_cast<float>(static_cast<int32_t>(e_bits) >> 23);
  const float f = bits_float(b - e_bits) - 1.0f;
  const float f2 = f * f;
  const float p = (bits_float(kLnC2) + bits_float(kLnC3) * f) + f2 * (bits_float(kLnC4) + bits_float(kLnC5) * f);
  return e * bits_float(kLn2Bits) + (f + f2 * p);
}

float exp_vec(float t) { return trisk::ops_int::exp_term(trisk::ops_int::exp_e_linear(t)); }

}  // namespace trisk::lrn

// ---- the one-op form ----

template <class T>
GraphStatus lrn_impl_v(T& out, T const& in, Int32Tensor const& radius_t, PlainFloatTensor const& bias_t,
                     PlainFloatTensor const& alpha_t, PlainFloatTensor const& beta_t, Tensor const& region_t) {
  int32_t r0 = 0;
  float bias = 0, alpha = 0, beta = 0, region_v = 0;
  // All five parameters are read before anything is written or resized; one without an element
  // ends the op.
  if (!first_int(radius_t, r0) || !first_float(bias_t, bias) || !first_float(alpha_t, alpha) ||
      !first_float(beta_t, beta) || !first_float(region_t, region_v)) {
    OPLOG_ERROR("LRN: a parameter has no element");
    return 255;
  }
  const dims4 e = dims_of(in);
  // The generic tensor takes its extents from the input. For the other types they must match
  // already, or the test below refuses.
  if constexpr (std::is_same_v<T, Tensor>) {
    out.set_dims(in);
  }
  if (dims_of(out) != e || !storage_covers_dims(out) || !trisk::ops_int::holds_elements(in)) {
    OPLOG_ERROR("LRN: the output cannot take the input's %ux%ux%ux%u elements", e[0], e[1], e[2], e[3]);
    return 255;
  }
  // A negative radius makes every window empty (S = 0), as the loops say.
  const int64_t r = static_cast<int64_t>(std::trunc(static_cast<float>(r0)));
  // The region value is truncated first, so 0.5 counts as 0. Region 0 sums across channels and
  // region 1 over a square in h and w. Other values, NaN included, leave both radii at 0, and the
  // window is the element itself.
  const float rt = std::trunc(region_v);
  const int region = rt == 0.0f ? 0 : rt == 1.0f ? 1 : 2;
  const int64_t rc = region == 0 ? r : 0, rs = region == 1 ? r : 0;
  // Reads one real value: through the interface for the generic tensor, from code, offset and step
  // for the quantized types.
  auto x = [&](unsigned b, unsigned h, unsigned w, unsigned c) -> float {
    if constexpr (std::is_same_v<T, Tensor>) {
      trisk::InterfaceRef ri;
      return ri.read_float(trisk::ops_int::element_at(in, b, h, w, c, &ri));
    } else {
      long idx[8] = {};
      const int32_t q = *in.element_ptr(4, at4<T>(idx, b, h, w, c));
      return static_cast<float>(q - in.interface_offset()) * in.interface_scale();
    }
  };
  // Window ends clamped to [0, n]: an empty window gives lo >= hi.
  auto lo = [](int64_t v, int64_t rad, unsigned n) {
    // The signed 64-bit type lets v - rad go below zero instead of wrapping. With n = 10 and
    // radius 2, element 0 sums over [0, 3) and element 9 over [7, 10).
    return static_cast<unsigned>(std::clamp<int64_t>(v - rad, 0, n));
  };
  auto hi = [](int64_t v, int64_t rad, unsigned n) {
    // The end is exclusive, hence the + 1.
    return static_cast<unsigned>(std::clamp<int64_t>(v + rad + 1, 0, n));
  };
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned c = 0; c < e[3]; ++c) {
          // Neighbours are read from the input after earlier outputs have been written, so input
          // and output must not share storage.
          float s = 0.0f;
          for (unsigned h2 = lo(h, rs, e[1]); h2 < hi(h, rs, e[1]); ++h2)
            for (unsigned w2 = lo(w, rs, e[2]); w2 < hi(w, rs, e[2]); ++w2)
              for (unsigned c2 = lo(c, rc, e[3]); c2 < hi(c, rc, e[3]); ++c2) {
                const float v = x(b, h2, w2, c2);
                // fma rounds the square and the addition once, together; a separate product and
                // sum would give other last bits.
                s = std::fma(v, v, s);
              }
          // This is (bias + alpha S)^(-beta), with alpha applied to the plain sum and not divided
          // by the window size. For x = 2 with radius 0, alpha 1, bias 5 and beta 0.5, S is 4, the
          // scale 1/3 and y about 0.667.
          const float scale = expf(logf(std::fma(alpha, s, bias)) * -beta);
          const float y = scale * x(b, h, w, c);
          if constexpr (std::is_same_v<T, Tensor>) {
            trisk::InterfaceRef ro;
            void* p = trisk::ops_int::element_at(out, b, h, w, c, &ro);
            ro.write_float(p, y);
          } else {
            long idx[8] = {};
            *out.element_ptr(4, at4<T>(idx, b, h, w, c)) = trisk::ops_int::quantize_code<uint8_t>(
                y, out.interface_scale_recip(), static_cast<float>(out.interface_offset()));
          }
        }
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class T>
[[gnu::used]] GraphStatus lrn_impl(T& out, T const& in, Int32Tensor const& radius_t, PlainFloatTensor const& bias_t,
                     PlainFloatTensor const& alpha_t, PlainFloatTensor const& beta_t, Tensor const& region_t) {
  return lrn_impl_v<trisk::value_tensor_t<T>>(out, in, radius_t, bias_t, alpha_t, beta_t, region_t);
}

// ---- squares ----

namespace {

// Squares block by block, stored through the output's tile writes in tiles
// of 8 rows x 2 columns x 32 channels.
template <class TSq, class TIn, class F>
GraphStatus squares_by_tiles(TSq& squares, TIn const& in, F&& square) {
  if (!same_elements(squares, in, "the squares")) return 255;
  const dims4 e = dims_of(in);
  // 8 rows of 64 words, each row holding 32 channels of one column and then 32 of the next.
  int32_t tile[8 * 64];
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h0 = 0; h0 < e[1]; h0 += 8)
      for (unsigned w0 = 0; w0 < e[2]; w0 += 2)
        for (unsigned d0 = 0; d0 < e[3]; d0 += 32) {
          const unsigned rows = std::min(8u, e[1] - h0);
          for (unsigned r = 0; r < rows; ++r)
            for (unsigned col = 0; col < 2; ++col)
              for (unsigned k = 0; k < 32; ++k) {
                int32_t v = 0;
                // Positions past the last column or channel are stored as 0 and not read, since
                // they lie outside the input.
                if (w0 + col < e[2] && d0 + k < e[3]) {
                  long idx[8] = {};
                  v = static_cast<int32_t>(square(*in.element_ptr(4, at4<TIn>(idx, b, h0 + r, w0 + col, d0 + k))));
                }
                // Row 1, second column, channel 5 goes to 64 + 32 + 5 = 101, the layout in which
                // lrn_apply_q8_v reads its tiles back.
                tile[r * 64 + col * 32 + k] = v;
              }
          // A full tile passes 0 as its row count and a short last one 1 to 7. Rows beyond that
          // count still hold data of an earlier tile or were never set.
          squares.write_tile(rows & 7u, tile, b, static_cast<int>(h0), static_cast<int>(w0), static_cast<int>(d0));
        }
  return 0;
}

}  // namespace

template <class TSq, class TIn>
GraphStatus lrn_opt_tile_reduce_v(TSq& squares, TIn const& in) {
  const int32_t zi = static_cast<int16_t>(in.interface_offset());
  return squares_by_tiles(squares, in, [zi](uint8_t q) {
    // With 8-bit codes and an offset from 0 to 255 the difference stays within 255 either way, so
    // the saturation does not act and the square is at most 65025.
    const int32_t d = int32_t{sarn::saturate<int16_t>(int32_t{q} - zi)};  // saturating 16-bit
    return static_cast<uint32_t>(d * d);
  });
}
// The used attribute keeps the instantiated wrapper in the object file even when nothing there
// refers to it.
template <class TSq, class TIn>
[[gnu::used]] GraphStatus lrn_opt_tile_reduce(TSq& squares, TIn const& in) {
  return lrn_opt_tile_reduce_v<trisk::value_tensor_t<TSq>, trisk::value_tensor_t<TIn>>(squares, in);
}

template <class TSq, class TIn>
GraphStatus lrn_q16_opt_tile_reduce_v(TSq& squares, TIn const& in) {
  const uint32_t zi = static_cast<uint16_t>(in.interface_offset());
  return squares_by_tiles(squares, in, [zi](uint16_t q) {
    // Working on the unsigned distance keeps the square in range: 65535^2 is 4294836225, which
    // fits 32 unsigned bits but not 31. Large squares therefore look negative in the int32 output,
    // and window_sums reads them back as uint32_t.
    const uint32_t a = q > zi ? q - zi : zi - q;
    return a * a;
  });
}
template <class TSq, class TIn>
[[gnu::used]] GraphStatus lrn_q16_opt_tile_reduce(TSq& squares, TIn const& in) {
  return lrn_q16_opt_tile_reduce_v<trisk::value_tensor_t<TSq>, trisk::value_tensor_t<TIn>>(squares, in);
}

template <class TSq, class TIn>
GraphStatus lrn_ref_tile_reduce_v(TSq& squares, TIn const& in) {
  if (zeltodsp_log_level() > 0) zeltodsp_log(1, "%s:216:WARNING:LRN.SumAndSquares_Tile uses reference codes\n", kLogFile);
  if (!same_elements(squares, in, "the squares")) return 255;
  const dims4 e = dims_of(in);
  // Writes the words in flat order through the raw pointer, where the tiled forms go through
  // write_tile.
  auto* sq = static_cast<uint32_t*>(squares.raw_data());
  const int64_t zi = in.interface_offset();
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned c = 0; c < e[3]; ++c) {
          long idx[8] = {};
          const int64_t d = int64_t{*in.element_ptr(4, at4<TIn>(idx, b, h, w, c))} - zi;
          // The square passes through float, so above 2^24 it can lose low bits: a difference of
          // 4097 gives 16785409 and is stored as 16785408. The tiled forms keep the exact square.
          const float f = std::rint(static_cast<float>(d * d));
          // The comparison comes first because converting a float of 2^32 or more to uint32_t is
          // undefined.
          sq[flat_index(e, b, h, w, c)] = f >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(f);
        }
  return 0;
}
template <class TSq, class TIn>
[[gnu::used]] GraphStatus lrn_ref_tile_reduce(TSq& squares, TIn const& in) {
  return lrn_ref_tile_reduce_v<trisk::value_tensor_t<TSq>, trisk::value_tensor_t<TIn>>(squares, in);
}

// ---- channel window sums ----

namespace {

template <class TSum, class TSq>
GraphStatus window_sums(TSum& sums, TSq const& squares, Int32Tensor const& radius_t, bool vector_conversion) {
  int32_t r = 0;
  if (!first_int(radius_t, r)) {
    OPLOG_ERROR("LRN: the radius has no element");
    return 255;
  }
  if (!same_elements(sums, squares, "the sums")) return 255;
  const dims4 e = dims_of(squares);
  // The window runs along channels only, so b, h and w are folded into one row count.
  const uint64_t rows = uint64_t{e[0]} * e[1] * e[2];
  auto const* sq = static_cast<uint32_t const*>(const_cast<TSq&>(squares).raw_data());
  auto* out = static_cast<float*>(sums.raw_data());
  // Signed 64-bit values keep c - rad and c + rad + 1 from wrapping near the ends or with a large
  // radius.
  const int64_t rad = r, depth = e[3];
  for (uint64_t i = 0; i < rows; ++i)
    for (int64_t c = 0; c < depth; ++c) {
      // Two squares of 16-bit differences can already pass 2^32, so the sum is 64 bits wide and
      // exact.
      uint64_t s = 0;
      // The window is cut at the ends: with depth 8 and radius 2, channel 0 sums channels 0 to 2
      // and channel 7 sums 5 to 7. A negative radius leaves it empty and the sum 0.
      for (int64_t c2 = std::max<int64_t>(0, c - rad); c2 < std::min<int64_t>(depth, c + rad + 1); ++c2)
        s += sq[i * depth + c2];
      // Both forms add the same integers; the flag only selects how the sum becomes a float.
      out[i * depth + c] = vector_conversion ? trisk::l2norm::sum64_to_float(s) : static_cast<float>(s);
    }
  return 0;
}

}  // namespace

template <class TSum, class TSq>
GraphStatus lrn_sum_opt_v(TSum& sums, TSq const& squares, Int32Tensor const& radius) {
  // If the radius cannot be read, vector is simply false here; window_sums reads it again, logs
  // the error and returns 255.
  int32_t r = 0;
  // Past 31 the sliding form would need more than the neighbouring chunks.
  const bool vector = first_int(radius, r) && r >= 0 && r <= 31;
  return window_sums(sums, squares, radius, vector);
}
template <class TSum, class TSq>
[[gnu::used]] GraphStatus lrn_sum_opt(TSum& sums, TSq const& squares, Int32Tensor const& radius) {
  return lrn_sum_opt_v<trisk::value_tensor_t<TSum>, trisk::value_tensor_t<TSq>>(sums, squares, radius);
}

template <class TSum, class TSq>
GraphStatus lrn_sum_ref_v(TSum& sums, TSq const& squares, Int32Tensor const& radius) {
  // The reference form uses the plain cast for every radius, so it can differ from lrn_sum_opt_v
  // only in the conversion to float.
  return window_sums(sums, squares, radius, false);
}
template <class TSum, class TSq>
[[gnu::used]] GraphStatus lrn_sum_ref(TSum& sums, TSq const& squares, Int32Tensor const& radius) {
  return lrn_sum_ref_v<trisk::value_tensor_t<TSum>, trisk::value_tensor_t<TSq>>(sums, squares, radius);
}

// ---- multipliers ----

namespace {

template <class TM, class TSum, class F>
GraphStatus multipliers_of(TM& m, TSum const& sums, PlainFloatTensor const& alpha_t, PlainFloatTensor const& bias_t,
                           PlainFloatTensor const& beta_t, F&& per_op) {
  float alpha = 0, bias = 0, beta = 0;
  if (!first_float(alpha_t, alpha) || !first_float(bias_t, bias) || !first_float(beta_t, beta)) {
    OPLOG_ERROR("LRN: a parameter has no element");
    return 255;
  }
  if (!same_elements(m, sums, "the multipliers")) return 255;
  const uint64_t n = count_of(dims_of(sums));
  auto const* s = static_cast<float const*>(const_cast<TSum&>(sums).raw_data());
  auto* y = static_cast<float*>(m.raw_data());
  // per_op gets the parameters and a callback that runs the loop. It works out its constants once
  // and then calls the callback with the function for one element; if it did not call it, the
  // multipliers would stay unwritten.
  per_op(alpha, bias, beta, [&](auto&& f) {
    for (uint64_t i = 0; i < n; ++i) y[i] = f(s[i]);
  });
  return 0;
}

}  // namespace

template <class TM, class TSum>
GraphStatus lrn_param_reduce_opt_v(TM& multipliers, TSum const& sums, PlainFloatTensor const& alpha_t,
                                 PlainFloatTensor const& bias_t, PlainFloatTensor const& beta_t,
                                 TensorSclrDT<DType::Float32> const& output_step,
                                 TensorSclrDT<DType::Float32> const& input_step) {
  const float s_in = input_step.value(), s_out = output_step.value();
  return multipliers_of(multipliers, sums, alpha_t, bias_t, beta_t, [&](float alpha, float bias, float beta, auto&& each) {
    const float k = trisk::lrn::k_of(alpha, bias, s_in);
    // The constant part of ln m, where m = (s_in / s_out) (alpha s_in^2 (S + k))^(-beta). Taking
    // logarithms needs alpha and both steps to be positive.
    const float kk = logf(s_in) + logf(1.0f / s_out) - beta * (logf(alpha) + 2.0f * logf(s_in));
    // With both steps, alpha and bias 1 and beta 0.5, k is about 1 and kk is 0; a sum of 3 gives
    // exp(-0.5 ln 4) = 0.5, so a code difference of 10 becomes 5.
    each([&](float s) { return trisk::lrn::exp_vec(-beta * trisk::lrn::ln_vec(s + k) + kk); });
  });
}
template <class TM, class TSum>
[[gnu::used]] GraphStatus lrn_param_reduce_opt(TM& multipliers, TSum const& sums, PlainFloatTensor const& alpha_t,
                                 PlainFloatTensor const& bias_t, PlainFloatTensor const& beta_t,
                                 TensorSclrDT<DType::Float32> const& output_step,
                                 TensorSclrDT<DType::Float32> const& input_step) {
  return lrn_param_reduce_opt_v<trisk::value_tensor_t<TM>, trisk::value_tensor_t<TSum>>(
      multipliers, sums, alpha_t, bias_t, beta_t, output_step, input_step);
}

template <class TM, class TSum>
GraphStatus lrn_param_reduce_ref_v(TM& multipliers, TSum const& sums, PlainFloatTensor const& alpha_t,
                                 PlainFloatTensor const& bias_t, PlainFloatTensor const& beta_t,
                                 TensorSclrDT<DType::Float32> const& output_step,
                                 TensorSclrDT<DType::Float32> const& input_step) {
  const float s_in = input_step.value(), s_out = output_step.value();
  return multipliers_of(multipliers, sums, alpha_t, bias_t, beta_t, [&](float alpha, float bias, float beta, auto&& each) {
    const float k = trisk::lrn::k_of(alpha, bias, s_in);
    // The same constant in base 2, to go with log2f and exp2f below; the base of all the terms
    // must agree. Steps 0.5 and 0.25 with alpha 1 and beta 0.5 give -1 + 2 + 1 = 2.
    const float kk = log2f(s_in) + log2f(1.0f / s_out) - beta * (log2f(alpha) + 2.0f * log2f(s_in));
    each([&](float s) { return exp2f(kk - beta * log2f(s + k)); });
  });
}
template <class TM, class TSum>
[[gnu::used]] GraphStatus lrn_param_reduce_ref(TM& multipliers, TSum const& sums, PlainFloatTensor const& alpha_t,
                                 PlainFloatTensor const& bias_t, PlainFloatTensor const& beta_t,
                                 TensorSclrDT<DType::Float32> const& output_step,
                                 TensorSclrDT<DType::Float32> const& input_step) {
  return lrn_param_reduce_ref_v<trisk::value_tensor_t<TM>, trisk::value_tensor_t<TSum>>(
      multipliers, sums, alpha_t, bias_t, beta_t, output_step, input_step);
}

// ---- apply ----

template <class T>
GraphStatus lrn_apply_v(T& out, T const& in, PlainFloatTensor const& multipliers) {
  if (zeltodsp_log_level() > 0) zeltodsp_log(1, "%s:752:WARNING:LRN.Apply using reference codes\n", kLogFile);
  if (!same_elements(multipliers, in, "the multipliers") || !same_elements(out, in, "the output")) return 255;
  using E = typename T::element_type;
  // The largest output code follows from the element size, so one body serves 8-bit and 16-bit
  // tensors.
  constexpr float top = sizeof(E) == 1 ? 255.0f : 65535.0f;
  const dims4 e = dims_of(in);
  auto const* m = static_cast<float const*>(const_cast<PlainFloatTensor&>(multipliers).raw_data());
  const double zi = in.interface_offset(), zo = out.interface_offset();
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned c = 0; c < e[3]; ++c) {
          long idx[8] = {};
          const double q = *in.element_ptr(4, at4<T>(idx, b, h, w, c));
          // The difference, product and offset are computed in double and rounded to float once,
          // at the end.
          const float y = static_cast<float>((q - zi) * m[flat_index(e, b, h, w, c)] + zo);
          // Rounding acts on the value with the offset already added. The test written as !(r > 0)
          // in the store below sends NaN to 0 along with negative results.
          const float r = std::trunc(y + std::copysign(0.5f, y));  // half away from zero
          *out.element_ptr(4, at4<T>(idx, b, h, w, c)) = static_cast<E>(!(r > 0.0f) ? 0.0f : r > top ? top : r);
        }
  return 0;
}
template <class T>
[[gnu::used]] GraphStatus lrn_apply(T& out, T const& in, PlainFloatTensor const& multipliers) {
  return lrn_apply_v<trisk::value_tensor_t<T>>(out, in, multipliers);
}

template <class T, class TM>
GraphStatus lrn_apply_q8_v(T& out, T const& in, TM const& multipliers) {
  if (!same_elements(multipliers, in, "the multipliers") || !same_elements(out, in, "the output")) return 255;
  const dims4 e = dims_of(in);
  const float zi = static_cast<float>(in.interface_offset());
  const int32_t zo = out.interface_offset();
  // Four tiles of 8 rows by 2 columns by 32 channels side by side make up one block of 8 columns.
  alignas(128) float tiles[4][8 * 64];
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned d0 = 0; d0 < e[3]; d0 += 32)
      for (unsigned h0 = 0; h0 < e[1]; h0 += 8)
        for (unsigned w0 = 0; w0 < e[2]; w0 += 8) {
          const unsigned rows = std::min(8u, e[1] - h0);
          float const* m[4];
          for (unsigned j = 0; j < 4; ++j) {
            // Near the right edge the start column is held inside the tensor. With width 3, tiles
            // 2 and 3 both start at column 2, but the column loop stops at the width and does not
            // use them.
            const unsigned wc = std::min(w0 + 2 * j, e[2] - 1);
            // The data are taken from the returned pointer, so code below must use m[j] and not
            // tiles[j].
            m[j] = static_cast<float const*>(multipliers.read_tile(rows & 7u, tiles[j], b, static_cast<int>(h0),
                                                                   static_cast<int>(wc), static_cast<int>(d0)));
          }
          for (unsigned r = 0; r < rows; ++r)
            for (unsigned col = 0; col < 8 && w0 + col < e[2]; ++col)
              for (unsigned k = 0; k < 32 && d0 + k < e[3]; ++k) {
                long idx[8] = {};
                at4<T>(idx, b, h0 + r, w0 + col, d0 + k);
                // Column 5 of the block lies in tile 2, as its second column, hence the offset 32.
                const float mv = m[col / 2][r * 64 + (col % 2) * 32 + k];
                // Subtracts two products instead of multiplying the difference, so it can round
                // differently from lrn_apply_v.
                const float t = static_cast<float>(*in.element_ptr(4, idx)) * mv - zi * mv;
                // The product is truncated toward zero before the integer offset is added. A
                // difference of 2 with multiplier 1.25 and offset 10 gives 2 + 10 = 12, where
                // lrn_apply_v rounds 12.5 to 13. The 64-bit sum is saturated in steps down to the
                // 8-bit code.
                const int64_t v = sarn::saturate<int32_t>(int64_t{trisk::ops_int::trunc_sat_i32(t)} + zo);
                *out.element_ptr(4, idx) = sarn::saturate<uint8_t>(sarn::saturate<int16_t>(v));
              }
        }
  return 0;
}
template <class T, class TM>
[[gnu::used]] GraphStatus lrn_apply_q8(T& out, T const& in, TM const& multipliers) {
  return lrn_apply_q8_v<trisk::value_tensor_t<T>, trisk::value_tensor_t<TM>>(out, in, multipliers);
}

template <class T, class TM>
GraphStatus lrn_apply_q16_v(T& out, T const& in, TM const& multipliers) {
  if (!same_elements(multipliers, in, "the multipliers") || !same_elements(out, in, "the output")) return 255;
  const dims4 e = dims_of(in);
  auto const* m = static_cast<float const*>(const_cast<TM&>(multipliers).raw_data());
  const float zi = static_cast<float>(in.interface_offset()), zo = static_cast<float>(out.interface_offset());
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned c = 0; c < e[3]; ++c) {
          long idx[8] = {};
          at4<T>(idx, b, h, w, c);
          const float mv = m[flat_index(e, b, h, w, c)];
          // Here the offset is added in float before the truncation, unlike the 8-bit form: -2.5
          // with offset 10 gives 7.5 and code 7, where that form gives -2 + 10 = 8. Negative
          // results are raised to 0 before the conversion, and the cap at 65535 follows it.
          const float t = std::max(static_cast<float>(*in.element_ptr(4, idx)) * mv - zi * mv + zo, 0.0f);
          *out.element_ptr(4, idx) = static_cast<uint16_t>(std::min<int64_t>(trisk::ops_int::trunc_sat_i32(t), 65535));
        }
  return 0;
}
template <class T, class TM>
[[gnu::used]] GraphStatus lrn_apply_q16(T& out, T const& in, TM const& multipliers) {
  return lrn_apply_q16_v<trisk::value_tensor_t<T>, trisk::value_tensor_t<TM>>(out, in, multipliers);
}

// ---- instances and registrations ----

namespace {

using trisk::op;
using trisk::op_as;
using U8 = QuantUint8Tensor;
using U8T = QuantUint8Tensor_TCM;
using C8 = QUint8CroutonTensor;
using C8T = QUint8CroutonTensor_TCM;
using U16 = QuantUint16Tensor;
using U16T = QuantUint16Tensor_TCM;
using C16 = QUint16CroutonTensor;
using C16T = QUint16CroutonTensor_TCM;
using I = Int32Tensor;
using IT = Int32Tensor_TCM;
using F = PlainFloatTensor;
using FT = PlainFloatTensor_TCM;

}  // namespace

// Forms the tests call whose registered ops take other types.
template GraphStatus lrn_apply<QuantUint8Tensor>(QuantUint8Tensor&, QuantUint8Tensor const&, PlainFloatTensor const&);
// This pair of types is also registered below; the explicit instance makes it available to callers
// in other translation units.
template GraphStatus lrn_ref_tile_reduce<Int32Tensor, QuantUint8Tensor>(Int32Tensor&, QuantUint8Tensor const&);

ZP_REGISTER_OPS(op<"q::LRN", &lrn_impl<Tensor>>, op<"q::LRN", &lrn_impl<C8>>, op<"q::LRN", &lrn_impl<C8T>>,
                op<"q::LRN.Square", &lrn_opt_tile_reduce<I, C8>>, op<"q::LRN.Square", &lrn_opt_tile_reduce<IT, C8T>>,
                op<"q::LRN.Square", &lrn_q16_opt_tile_reduce<I, C16>>,
                op<"q::LRN.Square", &lrn_q16_opt_tile_reduce<IT, C16T>>,
                op_as<"q::LRN.Square", "LRN.Square_ref", &lrn_ref_tile_reduce<I, U8>>,
                op_as<"q::LRN.Square", "LRN.Square_ref", &lrn_ref_tile_reduce<IT, U8T>>,
                op_as<"q::LRN.Square", "LRN.Square_ref", &lrn_ref_tile_reduce<I, C8>>,
                op_as<"q::LRN.Square", "LRN.Square_ref", &lrn_ref_tile_reduce<IT, C8T>>,
                op_as<"q::LRN.Square", "LRN.Square_ref", &lrn_ref_tile_reduce<I, U16>>,
                op_as<"q::LRN.Square", "LRN.Square_ref", &lrn_ref_tile_reduce<IT, U16T>>,
                op_as<"q::LRN.Square", "LRN.Square_ref", &lrn_ref_tile_reduce<I, C16>>,
                op_as<"q::LRN.Square", "LRN.Square_ref", &lrn_ref_tile_reduce<IT, C16T>>,
                op<"q::LRN.Sum", &lrn_sum_opt<F, I>>, op<"q::LRN.Sum", &lrn_sum_opt<FT, IT>>,
                op_as<"q::LRN.Sum", "LRN.Sum_ref", &lrn_sum_ref<F, I>>,
                op_as<"q::LRN.Sum", "LRN.Sum_ref", &lrn_sum_ref<FT, IT>>,
                op<"q::LRN.ReduceParams", &lrn_param_reduce_opt<F, F>>,
                op<"q::LRN.ReduceParams", &lrn_param_reduce_opt<FT, FT>>,
                op_as<"q::LRN.ReduceParams", "LRN.ReduceParams_ref", &lrn_param_reduce_ref<F, F>>,
                op<"q::LRN.Apply", &lrn_apply<U8>>, op<"q::LRN.Apply", &lrn_apply<U8T>>,
                op<"q::LRN.Apply", &lrn_apply<C8T>>, op<"q::LRN.Apply", &lrn_apply<C8>>,
                op<"q::LRN.Apply", &lrn_apply<U16>>, op<"q::LRN.Apply", &lrn_apply<U16T>>,
                op<"q::LRN.Apply", &lrn_apply<C16T>>, op<"q::LRN.Apply", &lrn_apply<C16>>,
                op_as<"q::LRN.Apply", "LRN.Apply_q8", &lrn_apply_q8<C8T, FT>>,
                op_as<"q::LRN.Apply", "LRN.Apply_q8", &lrn_apply_q8<C8, F>>,
                op_as<"q::LRN.Apply", "LRN.Apply_q16", &lrn_apply_q16<C16T, FT>>,
                op_as<"q::LRN.Apply", "LRN.Apply_q16", &lrn_apply_q16<C16, F>>);
