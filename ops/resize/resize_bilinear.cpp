// Whole-tensor bilinear and trilinear resize from the align-corners and
// half-pixel-centres flags, in single precision through the element
// interfaces (any type and layout; the output quantizes on write).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "resize_bilinear";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// Element 0 truncated to an integer: set when that is nonzero (NaN counts as
// set; a truncation of it is undefined).
bool flag_of(Tensor const& t) {
  trisk::InterfaceRef r;
  void const* p = trisk::ops_int::element_at(t, 0, 0, 0, 0, &r);
  return !(std::fabs(r.read_float(p)) < 1.0f);
}

struct Tap {
  unsigned i0, i1;
  float f;
};

// The taps of every output index of one axis.
std::vector<Tap> taps(unsigned in, unsigned out, bool align, bool half) {
  float scale = float(in) / float(out);
  if (align && out > 1) scale = float(in - 1) / float(out - 1);
  std::vector<Tap> t(out);
  for (unsigned o = 0; o < out; ++o) {
    const float p = half ? (float(o) + 0.5f) * scale - 0.5f : float(o) * scale;
    // Below 0 both taps are 0 and f is negative: the weights still sum to 1.
    const float lo = std::max(std::floor(p), 0.0f), hi = std::min(std::ceil(p), float(in - 1));
    const unsigned i0 = unsigned(std::min(lo, float(in - 1)));
    t[o] = {i0, unsigned(std::max(hi, 0.0f)), p - float(i0)};
  }
  return t;
}

}  // namespace

template <class T>
int resize_bilinear_impl(T& out, T const& in, T const& align_corners, T const& half_pixel_centers) {
  const dims4 e = dims_of(in), o = dims_of(out);
  if (!trisk::ops_int::holds_depth(align_corners, 1) || !trisk::ops_int::holds_depth(half_pixel_centers, 1)) {
    zeltodsp_log(0, "%s:0::ERROR:resize_bilinear: a flag tensor holds no element\n", kLogFile);
    return 255;
  }
  const bool align = flag_of(align_corners), half = flag_of(half_pixel_centers);
  if (align && half) {
    zeltodsp_log(0, "%s:104::ERROR:Only one of align corners or half pixel centers may be true simultaneously\n",
                 kLogFile);
    return 255;
  }
  if (o[0] == 0 || o[1] == 0 || o[2] == 0 || e[3] == 0) return 0;  // nothing to write
  // Every element written must exist, and every one read.
  if (e[0] == 0 || e[1] == 0 || e[2] == 0 || o[3] < e[3] || !trisk::ops_int::storage_covers_dims(out) ||
      !trisk::ops_int::storage_covers_dims(in)) {
    zeltodsp_log(0, "%s:0::ERROR:resize_bilinear: cannot resize %ux%ux%ux%u into %ux%ux%ux%u\n", kLogFile, e[0],
                 e[1], e[2], e[3], o[0], o[1], o[2], o[3]);
    return 255;
  }
  const auto tb = taps(e[0], o[0], align, half), th = taps(e[1], o[1], align, half),
             tw = taps(e[2], o[2], align, half);
  const bool same_batch = e[0] == o[0];
  auto v = [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    trisk::InterfaceRef r;
    void const* p = trisk::ops_int::element_at(in, b, h, w, d, &r);
    return r.read_float(p);
  };
  for (unsigned b = 0; b < o[0]; ++b)
    for (unsigned y = 0; y < o[1]; ++y)
      for (unsigned x = 0; x < o[2]; ++x) {
        const Tap hb = th[y], wb = tw[x];
        const float fh = hb.f, fw = wb.f;
        for (unsigned d = 0; d < e[3]; ++d) {
          float s;
          if (same_batch) {
            const float P = v(b, hb.i0, wb.i0, d), Q = v(b, hb.i1, wb.i0, d), R = v(b, hb.i0, wb.i1, d),
                        S = v(b, hb.i1, wb.i1, d);
            s = (1 - fw) * (fh * Q);
            s = s + (1 - fh) * P * (1 - fw);
            s = s + (1 - fh) * R * fw;
            s = s + fh * S * fw;
          } else {
            const Tap bt = tb[b];
            const unsigned bi[2] = {bt.i0, bt.i1}, hi[2] = {hb.i0, hb.i1}, wi[2] = {wb.i0, wb.i1};
            const float bw[2] = {1 - bt.f, bt.f}, hw[2] = {1 - fh, fh}, ww[2] = {1 - fw, fw};
            s = 0;
            for (unsigned i = 0; i < 2; ++i)
              for (unsigned j = 0; j < 2; ++j)
                for (unsigned k = 0; k < 2; ++k) s = s + bw[i] * hw[j] * ww[k] * v(bi[i], hi[j], wi[k], d);
          }
          trisk::InterfaceRef r;
          void* p = trisk::ops_int::element_at(out, b, y, x, d, &r);
          r.write_float(p, s);
        }
      }
  return 0;
}

// The same body: with equal batches it is the bilinear resize.
template <class T>
int resize_trilinear_impl(T& out, T const& in, T const& align_corners, T const& half_pixel_centers) {
  return resize_bilinear_impl<T>(out, in, align_corners, half_pixel_centers);
}

template int resize_bilinear_impl<Tensor>(Tensor&, Tensor const&, Tensor const&, Tensor const&);
template int resize_trilinear_impl<Tensor>(Tensor&, Tensor const&, Tensor const&, Tensor const&);

ZP_REGISTER_OPS(trisk::op<"q::ResizeBilinear", &resize_bilinear_impl<Tensor>>,
                trisk::op<"q::ResizeTrilinear", &resize_trilinear_impl<Tensor>>);
