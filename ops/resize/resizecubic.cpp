// Bicubic resize of height and width with the cubic-convolution kernel of
// coefficient a: the float reference through the element interfaces (any
// type and layout), and the x2 and x4 routines for 16-bit croutons, which
// requantize in the same pass.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace {

// Each output element is a weighted sum of 4 x 4 input elements, formed as four sums along the
// width and one along the height. The reference path builds a tap table per axis and works in
// floats through the element interfaces. The 16-bit path has two entry points, with and without
// the align and half operands, which meet in special_run; it turns the coefficient and the scale
// ratio into integers held in a Fixed and calls cubic_routine for each batch. Both paths clamp
// taps to the edges, so border samples are read repeatedly instead of reading outside the input.
constexpr char kLogFile[] = "resizecubic";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// Reads element 0 without a check, so callers first test the operand with holds_depth.
float first_value(Tensor const& t) {
  trisk::InterfaceRef r;
  void const* p = trisk::ops_int::element_at(t, 0, 0, 0, 0, &r);
  return r.read_float(p);
}
// A float truncated to an integer; NaN and values past the range count as 1
// (nonzero), whose truncation would be undefined.
int32_t truncated(float v) {
  // The negated comparison is what catches NaN, for which every ordered comparison is false.
  // Fractions truncate toward zero, so a flag of 0.5 reads as 0.
  if (!(std::fabs(v) < 2147483648.0f)) return 1;
  return int32_t(v);
}

// The four weights of fraction t from the six coefficients, by nested
// multiply-adds.
struct Coefficients {
  // c1 to c6 are the polynomial factors that depend on a alone, computed once so that weights
  // needs only t.
  float a, c1, c2, c3, c4, c5, c6;
  explicit Coefficients(float a_) : a(a_), c1(3 + 2 * a_), c2(-(a_ + 2)), c3(-a_), c4(a_ + 2), c5(-2 * a_),
                                    c6(-(a_ + 3)) {}
  // The weights belong to the samples at floor - 1, floor, floor + 1 and floor + 2 and sum to 1
  // for any a, apart from rounding. For a = -0.5 and t = 0.5 they are -0.0625, 0.5625, 0.5625,
  // -0.0625; for t = 0 they are 0, 1, 0, 0.
  void weights(float t, float (&w)[4]) const {
    w[0] = ((a * t + c5) * t + a) * t;
    w[1] = ((c4 * t + c6) * t) * t + 1;
    w[2] = ((c2 * t + c1) * t + c3) * t;
    w[3] = ((c3 * t + a) * t) * t;
  }
};

// The source indices and weights of one output coordinate on one axis.
struct AxisTaps {
  unsigned i[4];
  float w[4];
};

// Needs in >= 1, since in - 1 is unsigned; the caller rejects empty input axes before calling.
std::vector<AxisTaps> axis_taps(unsigned in, unsigned out, bool align, int32_t mode, Coefficients const& k) {
  float scale = float(in) / float(out);
  // Aligned corners map the last output onto the last input: 4 to 7 gives 3 / 6 = 0.5, and output
  // 6 lands on input 3. A single output keeps the plain ratio, as out - 1 would be a zero divisor.
  if (align && out > 1) scale = float(in - 1) / float(out - 1);
  std::vector<AxisTaps> r(out);
  for (unsigned o = 0; o < out; ++o) {
    float p = mode != 0 ? (float(o) + 0.5f) * scale - 0.5f : float(o) * scale;
    // With one input sample, mode 2 pins the position to it, so t is 0 and the weights are exactly
    // 0, 1, 0, 0.
    if (mode == 2 && in == 1) p = 0;
    const float f = std::floor(p);
    const float t = p - f;
    // Taps clamped into the axis (in float first: p may lie far outside).
    const float base = std::clamp(f, -2.0f, float(in));
    // The bounds on base lose nothing: at -2 all four taps already clamp to 0, and at in they all
    // clamp to in - 1.
    for (int k2 = 0; k2 < 4; ++k2)
      r[o].i[k2] = unsigned(std::clamp(base - 1 + float(k2), 0.0f, float(in - 1)));
    k.weights(t, r[o].w);
  }
  return r;
}

}  // namespace

template <class T>
int resize_bicubic_impl(T& out, T const& in, T const& a_tensor, T const& align_tensor, T const& half_tensor) {
  if (zeltodsp_log_level() > 0) zeltodsp_log(1, "%s:73:WARNING:Executing resize bicubic reference ....\n", kLogFile);
  const dims4 e = dims_of(in), o = dims_of(out);
  if (!trisk::ops_int::holds_depth(a_tensor, 1) || !trisk::ops_int::holds_depth(align_tensor, 1) ||
      !trisk::ops_int::holds_depth(half_tensor, 1)) {
    zeltodsp_log(0, "%s:0::ERROR:resize_bicubic: a scalar operand holds no element\n", kLogFile);
    return 1;
  }
  const Coefficients k(first_value(a_tensor));
  const bool align = truncated(first_value(align_tensor)) != 0;
  const int32_t mode = truncated(first_value(half_tensor));
  // This comes before the extent checks, so an empty output succeeds even when the input is empty.
  if (o[0] == 0 || o[1] == 0 || o[2] == 0 || e[3] == 0) return 0;  // nothing to write
  // The output batch is the input batch: every one read must exist.
  if (o[0] > e[0] || e[1] == 0 || e[2] == 0 || o[3] < e[3] || !trisk::ops_int::storage_covers_dims(out) ||
      !trisk::ops_int::storage_covers_dims(in)) {
    zeltodsp_log(0, "%s:0::ERROR:resize_bicubic: cannot resize %ux%ux%ux%u into %ux%ux%ux%u\n", kLogFile, e[0], e[1],
                 e[2], e[3], o[0], o[1], o[2], o[3]);
    return 1;
  }
  // Taps depend only on the coordinate along their own axis, so one table per axis serves all
  // batches and channels.
  const auto th = axis_taps(e[1], o[1], align, mode, k), tw = axis_taps(e[2], o[2], align, mode, k);
  for (unsigned b = 0; b < o[0]; ++b)
    for (unsigned y = 0; y < o[1]; ++y)
      for (unsigned x = 0; x < o[2]; ++x)
        for (unsigned d = 0; d < e[3]; ++d) {
          // rows[j] is the width-wise sum on source row th[y].i[j]; the height weights then
          // combine the four. Only the input's e[3] channels are written, so a deeper output keeps
          // the rest as they were.
          float rows[4];
          for (unsigned j = 0; j < 4; ++j) {
            float s = 0;
            for (unsigned i = 0; i < 4; ++i) {
              trisk::InterfaceRef r;
              void const* p = trisk::ops_int::element_at(in, b, th[y].i[j], tw[x].i[i], d, &r);
              s = s + tw[x].w[i] * r.read_float(p);
            }
            rows[j] = s;
          }
          float v = 0;
          for (unsigned j = 0; j < 4; ++j) v = v + th[y].w[j] * rows[j];
          trisk::InterfaceRef r;
          void* p = trisk::ops_int::element_at(out, b, y, x, d, &r);
          r.write_float(p, v);
        }
  return 0;
}

namespace {

int biased_exponent(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return int(bits >> 23 & 0xFF);
}
// Rounded halves away from zero, saturated to 16 bits.
int32_t round16(double v) { return std::isnan(v) ? 0 : int32_t(std::clamp(std::round(v), -32768.0, 32767.0)); }

// Rounded (halves away from zero) v * r / 2^n, exact in 64 bits where it fits.
int64_t scaled(int64_t v, int32_t r, int n) {
  // Working on the magnitude makes halves round away from zero: -3 * 1 / 2^1 becomes (3 + 1) >> 1
  // = 2, returned as -2. With r at most 32767, as round16 leaves it, the product stays below 2^62
  // and the added half cannot overflow.
  const uint64_t m = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  if (n >= 1 && n <= 62 && m < (uint64_t{1} << 47) && r >= 0) {
    const uint64_t q = (m * uint64_t(r) + (uint64_t{1} << (n - 1))) >> n;
    return v < 0 ? -int64_t(q) : int64_t(q);
  }
  // Larger values and other shifts go through double; the clamp keeps the cast to int64_t defined
  // and leaves room for the caller to add the output offset.
  return int64_t(std::clamp(std::round(std::ldexp(double(v) * double(r), -n)), -1e18, 1e18));
}

// a_q is the cubic coefficient times 2^s and r_q the input-to-output scale ratio times 2^k; the
// offsets are the zero codes of both tensors.
struct Fixed {
  int32_t a_q, s, r_q, k, in_off, out_off, param;
};

// The weights of fraction t in units of 2^s from a_q, each rounded once.
void fixed_weights(Fixed const& f, double t, int64_t (&w)[4]) {
  // The same polynomials as Coefficients::weights, multiplied out and scaled by one = 2^s. For a_q
  // = -2048, s = 12 and t = 0.5 they give -256, 2304, 2304, -256, which sum to 4096.
  const double a = f.a_q, one = std::ldexp(1.0, f.s);
  const double t2 = t * t, t3 = t2 * t;
  const double v[4] = {a * t3 - 2 * a * t2 + a * t, (a + 2 * one) * t3 - (a + 3 * one) * t2 + one,
                       -(a + 2 * one) * t3 + (2 * a + 3 * one) * t2 - a * t, -a * t3 + a * t2};
  for (int i = 0; i < 4; ++i) w[i] = int64_t(std::round(v[i]));
}

// The raw 16-bit code, bypassing the interface's float conversion; valid only for tensors with
// 16-bit elements. The pointer is writable even for a const tensor.
uint16_t* code_at(Tensor const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  trisk::InterfaceRef r;
  return static_cast<uint16_t*>(trisk::ops_int::element_at(t, b, h, w, d, &r));
}

// One batch at factor n (half-pixel positions when hpc): taps clamped at the
// edges, codes less the input offset, one rounding into the output's codes.
void cubic_routine(Tensor& out, Tensor const& in, unsigned b, unsigned n, bool hpc, Fixed const& f) {
  const dims4 e = dims_of(in), o = dims_of(out);
  struct Taps {
    unsigned i[4];
    int64_t w[4];
  };
  // For n = 2 with half-pixel positions, index 0 lies at 0.5 / 2 - 0.5 = -0.25: the floor is -1, t
  // is 0.75 and the taps -2, -1, 0, 1 clamp to 0, 0, 0, 1.
  auto taps = [&](unsigned idx, unsigned size) {
    Taps t;
    const double p = hpc ? (double(idx) + 0.5) / n - 0.5 : double(idx) / n;
    const double fl = std::floor(p);
    for (int k2 = 0; k2 < 4; ++k2) t.i[k2] = unsigned(std::clamp(fl - 1 + k2, 0.0, double(size - 1)));
    fixed_weights(f, p - fl, t.w);
    return t;
  };
  // The weights carry 2^s each and r_q 2^k: the matching power, whatever k is.
  const int shift = 2 * f.s + f.k;
  for (unsigned y = 0; y < o[1]; ++y) {
    const Taps th = taps(y, e[1]);
    for (unsigned x = 0; x < o[2]; ++x) {
      const Taps tw = taps(x, e[2]);
      for (unsigned d = 0; d < e[3]; ++d) {
        // On a flat area 100 codes above the input offset, with s = 12, the sum is 100 * 2^24. A
        // ratio of 0.5 gives r_q = 16384 and k = 15, so dividing by 2^39 yields 50 before the
        // output offset is added.
        int64_t v = 0;
        for (unsigned j = 0; j < 4; ++j) {
          int64_t r = 0;
          for (unsigned i = 0; i < 4; ++i) r += tw.w[i] * (int64_t(*code_at(in, b, th.i[j], tw.i[i], d)) - f.in_off);
          v += th.w[j] * r;
        }
        *code_at(out, b, y, x, d) = uint16_t(std::clamp<int64_t>(scaled(v, f.r_q, shift) + f.out_off, 0, 65535));
      }
    }
  }
}

template <class T>
int special_run(T& out, T const& in, Tensor const& a_tensor, bool half, Tensor const& scale_1,
                Tensor const& int_param, Tensor const& scale_2) {
  if (!trisk::ops_int::holds_depth(a_tensor, 1) || !trisk::ops_int::holds_depth(scale_1, 1) ||
      !trisk::ops_int::holds_depth(int_param, 1) || !trisk::ops_int::holds_depth(scale_2, 1)) {
    zeltodsp_log(0, "%s:0::ERROR:resize_bicubic: a scalar operand holds no element\n", kLogFile);
    return 1;
  }
  const float s1 = first_value(scale_1), s2 = first_value(scale_2), a = first_value(a_tensor);
  unsigned n = 0;
  // The scales are input over output, so 0.5 means twice the size. Both axes must agree, because
  // cubic_routine takes a single factor.
  if (s1 == 0.5f && s2 == 0.5f) n = 2;
  else if (s1 == 0.25f && s2 == 0.25f) n = 4;
  if (n == 0) return 0;  // the routines serve two factors only
  const dims4 e = dims_of(in), o = dims_of(out);
  if (e[0] == 0 || e[1] == 0 || e[2] == 0 || o[1] == 0 || o[2] == 0) return 0;
  // Batches are counted from the input here, so the output may hold more of them, while the
  // reference path counts them from the output.
  if (o[0] < e[0] || o[3] < e[3] || !trisk::ops_int::storage_covers_dims(out) ||
      !trisk::ops_int::storage_covers_dims(in)) {
    zeltodsp_log(0, "%s:0::ERROR:resize_bicubic: cannot resize %ux%ux%ux%u into %ux%ux%ux%u\n", kLogFile, e[0],
                 e[1], e[2], e[3], o[0], o[1], o[2], o[3]);
    return 1;
  }
  Fixed f;
  // Keeps a_q within 16 bits with useful precision: a = -0.5 gives s = 12 and a_q = -2048, while a
  // magnitude of 1.5 has exponent 127, hence s = 11 and 3072.
  f.s = std::fabs(a) <= 1.0f ? 12 : 138 - biased_exponent(std::fabs(a));
  f.a_q = round16(std::ldexp(double(a), f.s));
  const float r = in.interface_scale() * out.interface_scale_recip();
  // The same idea for the ratio: 0.5 gives k = 15 and 16384, 1.5 gives k = 14 and 24576. A ratio
  // of 1 reaches 32768 and saturates to 32767.
  f.k = r <= 1.0f ? 15 : 141 - biased_exponent(r);
  f.r_q = round16(std::ldexp(double(r), f.k));
  f.in_off = in.interface_offset();
  f.out_off = out.interface_offset();
  f.param = truncated(first_value(int_param));  // handed on; the routines use none
  for (unsigned b = 0; b < e[0]; ++b) cubic_routine(out, in, b, n, half, f);
  return 0;
}

}  // namespace

// Returns 7 when both flags are set and 1 for operands or extents that do not fit.
template <class T>
int resize_bicubic_special(T& out, T const& in, Tensor const& a_tensor, Tensor const& align, Tensor const& half,
                           Tensor const& scale_1, Tensor const& int_param, Tensor const& scale_2, Tensor const&) {
  if (!trisk::ops_int::holds_depth(align, 1) || !trisk::ops_int::holds_depth(half, 1)) {
    zeltodsp_log(0, "%s:0::ERROR:resize_bicubic: a scalar operand holds no element\n", kLogFile);
    return 1;
  }
  const bool al = truncated(first_value(align)) != 0, hp = truncated(first_value(half)) != 0;
  if (al && hp) {
    zeltodsp_log(0, "%s:1241::ERROR:Can not set both align_corners and half_pixels_centers for ResizeCubic!\n",
                 kLogFile);
    return 7;
  }
  return special_run(out, in, a_tensor, hp, scale_1, int_param, scale_2);
}

// The form without flag operands; positions are the plain index / n.
template <class T>
int resize_bicubic_special_wrapper(T& out, T const& in, Tensor const& a_tensor, Tensor const& scale_1,
                                   Tensor const& int_param, Tensor const& scale_2, Tensor const&) {
  return special_run(out, in, a_tensor, false, scale_1, int_param, scale_2);
}

// Explicit instantiations give these forms definitions that other translation units can link
// against.
template int resize_bicubic_special<QUint16CroutonTensor>(QUint16CroutonTensor&, QUint16CroutonTensor const&,
                                                          Tensor const&, Tensor const&, Tensor const&, Tensor const&,
                                                          Tensor const&, Tensor const&, Tensor const&);
template int resize_bicubic_special_wrapper<QUint16CroutonTensor>(QUint16CroutonTensor&, QUint16CroutonTensor const&,
                                                                  Tensor const&, Tensor const&, Tensor const&,
                                                                  Tensor const&, Tensor const&);

template int resize_bicubic_impl<Tensor>(Tensor&, Tensor const&, Tensor const&, Tensor const&, Tensor const&);

// The flag and wrapper forms share their op names and differ in operand count: seven inputs after
// the output, including the unnamed last one, against five after the output and input.
ZP_REGISTER_OPS(
    trisk::op<"q::ResizeCubic", &resize_bicubic_impl<Tensor>>,
    trisk::op<"q::ResizeCubic_special", &resize_bicubic_special<QUint16CroutonTensor>>,
    trisk::op<"q::ResizeCubic_special.tcm", &resize_bicubic_special<QUint16CroutonTensor_TCM>>,
    trisk::op<"q::ResizeCubic_special", &resize_bicubic_special_wrapper<QUint16CroutonTensor>>,
    trisk::op<"q::ResizeCubic_special.tcm", &resize_bicubic_special_wrapper<QUint16CroutonTensor_TCM>>);
