// Bicubic resize of height and width with the cubic-convolution kernel of
// coefficient a: the float reference through the element interfaces (any
// type and layout).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/int/op_util.h"

namespace {

constexpr char kLogFile[] = "resizecubic";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

float first_value(Tensor const& t) {
  trisk::InterfaceRef r;
  void const* p = trisk::ops_int::element_at(t, 0, 0, 0, 0, &r);
  return r.read_float(p);
}
// A float truncated to an integer; NaN and values past the range count as 1
// (nonzero), whose truncation would be undefined.
int32_t truncated(float v) {
  if (!(std::fabs(v) < 2147483648.0f)) return 1;
  return int32_t(v);
}

// The four weights of fraction t from the six coefficients, by nested
// multiply-adds.
struct Coefficients {
  float a, c1, c2, c3, c4, c5, c6;
  explicit Coefficients(float a_) : a(a_), c1(3 + 2 * a_), c2(-(a_ + 2)), c3(-a_), c4(a_ + 2), c5(-2 * a_),
                                    c6(-(a_ + 3)) {}
  void weights(float t, float (&w)[4]) const {
    w[0] = ((a * t + c5) * t + a) * t;
    w[1] = ((c4 * t + c6) * t) * t + 1;
    w[2] = ((c2 * t + c1) * t + c3) * t;
    w[3] = ((c3 * t + a) * t) * t;
  }
};

struct AxisTaps {
  unsigned i[4];
  float w[4];
};

std::vector<AxisTaps> axis_taps(unsigned in, unsigned out, bool align, int32_t mode, Coefficients const& k) {
  float scale = float(in) / float(out);
  if (align && out > 1) scale = float(in - 1) / float(out - 1);
  std::vector<AxisTaps> r(out);
  for (unsigned o = 0; o < out; ++o) {
    float p = mode != 0 ? (float(o) + 0.5f) * scale - 0.5f : float(o) * scale;
    if (mode == 2 && in == 1) p = 0;
    const float f = std::floor(p);
    const float t = p - f;
    // Taps clamped into the axis (in float first: p may lie far outside).
    const float base = std::clamp(f, -2.0f, float(in));
    for (int k2 = 0; k2 < 4; ++k2)
      r[o].i[k2] = unsigned(std::clamp(base - 1 + float(k2), 0.0f, float(in - 1)));
    k.weights(t, r[o].w);
  }
  return r;
}

}  // namespace

template <class T>
int resize_bicubic_impl(T& out, T const& in, T const& a_tensor, T const& align_tensor, T const& half_tensor) {
  if (GetLogPriorityLevel() > 0) zeltodsp_log(1, "%s:73:WARNING:Executing resize bicubic reference ....\n", kLogFile);
  const dims4 e = dims_of(in), o = dims_of(out);
  if (!trisk::ops_int::holds_depth(a_tensor, 1) || !trisk::ops_int::holds_depth(align_tensor, 1) ||
      !trisk::ops_int::holds_depth(half_tensor, 1)) {
    zeltodsp_log(0, "%s:0::ERROR:resize_bicubic: a scalar operand holds no element\n", kLogFile);
    return 1;
  }
  const Coefficients k(first_value(a_tensor));
  const bool align = truncated(first_value(align_tensor)) != 0;
  const int32_t mode = truncated(first_value(half_tensor));
  if (o[0] == 0 || o[1] == 0 || o[2] == 0 || e[3] == 0) return 0;  // nothing to write
  // The output batch is the input batch: every one read must exist.
  if (o[0] > e[0] || e[1] == 0 || e[2] == 0 || o[3] < e[3] || !trisk::ops_int::storage_covers_dims(out) ||
      !trisk::ops_int::storage_covers_dims(in)) {
    zeltodsp_log(0, "%s:0::ERROR:resize_bicubic: cannot resize %ux%ux%ux%u into %ux%ux%ux%u\n", kLogFile, e[0], e[1],
                 e[2], e[3], o[0], o[1], o[2], o[3]);
    return 1;
  }
  const auto th = axis_taps(e[1], o[1], align, mode, k), tw = axis_taps(e[2], o[2], align, mode, k);
  for (unsigned b = 0; b < o[0]; ++b)
    for (unsigned y = 0; y < o[1]; ++y)
      for (unsigned x = 0; x < o[2]; ++x)
        for (unsigned d = 0; d < e[3]; ++d) {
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

template int resize_bicubic_impl<Tensor>(Tensor&, Tensor const&, Tensor const&, Tensor const&, Tensor const&);

ZP_REGISTER_OPS(trisk::op<"q::ResizeCubic", &resize_bicubic_impl<Tensor>>);
