// Average pooling over the first three dimensions of a 4-D tensor, channels
// in the fourth: valid placement for any tensor, and a padded pooling over a
// region of a virtually padded input (any tensor, and flat 8-bit, 16-bit
// quantized and half-precision tensors addressed directly).
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "float16.h"
#include "ops/common/op_util.h"
#include "ops/pool/pool_values.h"

namespace {

constexpr char kLogFile[] = "avgpool3d";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;
namespace pool = trisk::ops_int::pool;

// The pooling walk: out extent o, window origin of output i in dimension k
// at i * stride[k] + base[k]; channels at c * cstride + cbase.
template <class TOut, class TIn>
void pool3d(TOut& out, TIn const& in, dims4 const& o, unsigned const* win, unsigned const* str, int64_t const* base,
            int64_t cstride, int64_t cbase) {
  const dims4 e = dims_of(in), oo = dims_of(out);
  for (unsigned i0 = 0; i0 < o[0]; ++i0)
    for (unsigned i1 = 0; i1 < o[1]; ++i1)
      for (unsigned i2 = 0; i2 < o[2]; ++i2)
        for (unsigned c = 0; c < o[3]; ++c) {
          const unsigned ic = static_cast<unsigned>(c * cstride + cbase);
          float sum = 0.0f;
          unsigned count = 0;
          for (unsigned k0 = 0; k0 < win[0]; ++k0) {
            const int64_t a = int64_t{i0} * str[0] + base[0] + k0;
            if (a < 0 || a >= int64_t{e[0]}) continue;
            for (unsigned k1 = 0; k1 < win[1]; ++k1) {
              const int64_t b = int64_t{i1} * str[1] + base[1] + k1;
              if (b < 0 || b >= int64_t{e[1]}) continue;
              for (unsigned k2 = 0; k2 < win[2]; ++k2) {
                const int64_t cc = int64_t{i2} * str[2] + base[2] + k2;
                if (cc < 0 || cc >= int64_t{e[2]}) continue;
                sum += pool::flat_real(in, e, unsigned(a), unsigned(b), unsigned(cc), ic);
                ++count;
              }
            }
          }
          // A window with no input position is real 0.
          pool::flat_store<false>(out, oo, i0, i1, i2, c, count == 0 ? 0.0f : sum / static_cast<float>(count));
        }
}

bool fits(dims4 const& have, dims4 const& need) {
  if (trisk::ops_int::covers(have, need)) return true;
  zeltodsp_log(0, "%s:0::ERROR:avgpool3d: output %ux%ux%ux%u cannot hold %ux%ux%ux%u\n", kLogFile, have[0], have[1],
               have[2], have[3], need[0], need[1], need[2], need[3]);
  return false;
}

}  // namespace

template <bool Padded, class T>
GraphStatus avgpool3d_ref_impl(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                               Tensor const&) {
  static_assert(!Padded);
  const dims4 e = dims_of(in), o = dims_of(out);
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:38:avgpool execute... dims= %zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]), zd(e[2]),
                 zd(e[3]));
  unsigned win[3], str[3];
  for (unsigned k = 0; k < 3; ++k) win[k] = window.dim(k), str[k] = stride.dim(k);
  if (str[0] == 0 || str[1] == 0 || str[2] == 0 || o[3] > e[3]) {
    zeltodsp_log(0, "%s:0::ERROR:avgpool3d: stride %ux%ux%u or %u channels of %u\n", kLogFile, str[0], str[1], str[2],
                 o[3], e[3]);
    return -1;
  }
  const int64_t base[3] = {0, 0, 0};
  pool3d(out, in, o, win, str, base, 1, 0);
  return 0;
}

template <class T>
GraphStatus avgpool3d_pad_ref_impl(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                                   TensorShape<4> const& before_pad, TensorShape<4> const& start,
                                   TensorShape<4> const& total) {
  const dims4 e = dims_of(in);
  unsigned win[3], str[3];
  int64_t base[3];
  dims4 o;
  for (unsigned k = 0; k < 3; ++k) {
    win[k] = window.dim(k), str[k] = stride.dim(k);
    if (str[k] == 0 || win[k] == 0 || total.dim(k) < win[k]) {
      zeltodsp_log(0, "%s:0::ERROR:avgpool3d: window %u stride %u does not fit the region %u (dimension %u)\n",
                   kLogFile, win[k], str[k], total.dim(k), k);
      return -1;
    }
    o[k] = (total.dim(k) - win[k]) / str[k] + 1;
    base[k] = int64_t{start.dim(k)} - before_pad.dim(k);
  }
  o[3] = total.dim(3);
  const int64_t cbase = int64_t{start.dim(3)} - before_pad.dim(3), cstride = stride.dim(3);
  if (o[3] != 0 && (cbase < 0 || cbase + cstride * (o[3] - 1) >= int64_t{e[3]})) {
    zeltodsp_log(0, "%s:0::ERROR:avgpool3d: channels from %lld by %lld (%u) outside the input's %u\n", kLogFile,
                 static_cast<long long>(cbase), static_cast<long long>(cstride), o[3], e[3]);
    return -1;
  }
  if constexpr (std::is_same_v<T, Tensor>) out.set_dims(o.data());
  // A layout tensor keeps its own dims: they must hold what is written.
  if (!fits(dims_of(out), o)) return -1;
  pool3d(out, in, o, win, str, base, cstride, cbase);
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::AvgPool3d_valid", &avgpool3d_ref_impl<false, Tensor>, 4>,
                trisk::op<"q::AvgPool3d_with_pad", &avgpool3d_pad_ref_impl<Tensor>, 4>,
                trisk::op<"q::AvgPool3d_with_pad", &avgpool3d_pad_ref_impl<QuantUint8Tensor>, 4>,
                trisk::op<"q::AvgPool3d_with_pad", &avgpool3d_pad_ref_impl<QuantUint16Tensor>, 4>,
                trisk::op<"q::AvgPool3d_with_pad", &avgpool3d_pad_ref_impl<PlainFloat16Tensor>, 4>);

template GraphStatus avgpool3d_ref_impl<false, Tensor>(Tensor&, Tensor const&, TensorShape<4> const&,
                                                       TensorShape<4> const&, Tensor const&);
