// Whole-tensor nearest-neighbour resize from the align-corners and
// half-pixel-centres flags; any element type and layout, values moved through
// the element interfaces (the output quantizes on write).
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "resizenear";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// A flag is set unless element 0 reads as 0.0 (NaN counts as set).
bool flag_of(Tensor const& t) {
  trisk::InterfaceRef r;
  void const* p = trisk::ops_int::element_at(t, 0, 0, 0, 0, &r);
  return !(r.read_float(p) == 0.0f);
}

// Input index of every output index of one axis.
std::vector<unsigned> index_table(unsigned in, unsigned out, bool align, bool half) {
  const float scale = (align && out > 1) ? float(in - 1) / float(out - 1) : float(in) / float(out);
  const float last = float(in - 1);
  std::vector<unsigned> t(out);
  for (unsigned o = 0; o < out; ++o) {
    float v;
    if (half) v = std::floor((float(o) + 0.5f) * scale);
    else if (align) v = std::round(float(o) * scale);
    else v = std::floor(float(o) * scale);
    // Limited in float first: a truncation past the integer range is undefined.
    t[o] = (v >= last || std::isnan(v)) ? in - 1 : v <= 0.0f ? 0u : unsigned(v);
  }
  return t;
}

}  // namespace

template <class T>
int resizenear_shape(T& out, T const& in, T const& align_corners, T const& half_pixel_centers) {
  if (!trisk::ops_int::holds_depth(align_corners, 1) || !trisk::ops_int::holds_depth(half_pixel_centers, 1)) {
    zeltodsp_log(0, "%s:0::ERROR:resizenear: a flag tensor holds no element\n", kLogFile);
    return -1;
  }
  const bool align = flag_of(align_corners), half = flag_of(half_pixel_centers);
  if (align && half) {
    zeltodsp_log(0, "%s:59::ERROR:Only one of align corners or half pixel centers may be true simultaneously\n",
                 kLogFile);
    return -1;
  }
  const dims4 e = dims_of(in), o = dims_of(out);
  if (o[0] == 0) return 0;
  if (o[1] == 0 || o[2] == 0 || e[3] == 0) return 0;  // nothing to write
  // Every output element written must exist, and every input index read.
  if (e[0] == 0 || e[1] == 0 || e[2] == 0 || o[3] < e[3] || !trisk::ops_int::storage_covers_dims(out) ||
      !trisk::ops_int::storage_covers_dims(in)) {
    zeltodsp_log(0, "%s:0::ERROR:resizenear: cannot resize %ux%ux%ux%u into %ux%ux%ux%u\n", kLogFile, e[0], e[1],
                 e[2], e[3], o[0], o[1], o[2], o[3]);
    return -1;
  }
  const auto tb = index_table(e[0], o[0], align, half), th = index_table(e[1], o[1], align, half),
             tw = index_table(e[2], o[2], align, half);
  for (unsigned b = 0; b < o[0]; ++b)
    for (unsigned y = 0; y < o[1]; ++y)
      for (unsigned x = 0; x < o[2]; ++x)
        for (unsigned d = 0; d < e[3]; ++d) {
          trisk::InterfaceRef ri, ro;
          void const* src = trisk::ops_int::element_at(in, tb[b], th[y], tw[x], d, &ri);
          void* dst = trisk::ops_int::element_at(out, b, y, x, d, &ro);
          ro.write_float(dst, ri.read_float(src));
        }
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::ResizeNearestNeighbor", &resizenear_shape<Tensor>>);
