// Max pooling over the first three dimensions of a 4-D flat tensor, channels
// in the fourth, valid placement.
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "float16.h"
#include "ops/common/op_util.h"
#include "ops/pool/pool_values.h"

namespace {

// Slides a window over the first three axes of the input and writes the largest real value found
// for each output element. The output's extents drive the walk: each output index maps to an input
// span, a running maximum takes the values in that box, and the result is stored through the
// output's own scale and offset. Comparing real values rather than codes lets input and output be
// quantized differently.
constexpr char kLogFile[] = "maxpool3d";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;
namespace pool = trisk::ops_int::pool;

}  // namespace

template <bool same_shape, class T>
int maxpool3d_impl(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride) {
  // Only the false form compiles; the flag changes nothing in the walk.
  static_assert(!same_shape);
  const dims4 e = dims_of(in), o = dims_of(out);
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:66:maxpool3d execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]), zd(e[2]),
                 zd(e[3]));
    zeltodsp_log(11, "%s:67:maxpool3d execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(window.dim(0)),
                 zd(window.dim(1)), zd(window.dim(2)), zd(window.dim(3)));
  }
  if (o[0] == 0) return 0;
  uint64_t win[3], str[3];
  // The fourth window and stride entries are logged but never applied, so channels are not pooled
  // together.
  for (unsigned k = 0; k < 3; ++k) win[k] = window.dim(k), str[k] = stride.dim(k);
  for (unsigned i0 = 0; i0 < o[0]; ++i0)
    for (unsigned i1 = 0; i1 < o[1]; ++i1)
      for (unsigned i2 = 0; i2 < o[2]; ++i2)
        for (unsigned c = 0; c < o[3]; ++c) {
          // Spans are cut at the input's end: stride 2, window 3 and extent 6 give index 2 the
          // span [4, 6), two positions instead of three.
          const pool::Span sa = pool::window_span(i0, str[0], win[0], e[0]);
          const pool::Span sb = pool::window_span(i1, str[1], win[1], e[1]);
          const pool::Span sc = pool::window_span(i2, str[2], win[2], e[2]);
          // Starts afresh per output element; if nothing is taken, its value stays the lowest
          // float.
          pool::RunningMax m;
          // Channels past the input's have nothing to read.
          if (c < e[3])
            for (uint64_t a = sa.lo; a < sa.hi; ++a)
              for (uint64_t b = sb.lo; b < sb.hi; ++b)
                for (uint64_t cc = sc.lo; cc < sc.hi; ++cc)
                  m.take(pool::flat_real(in, e, unsigned(a), unsigned(b), unsigned(cc), c));
          // The true argument selects the fused conversion for quantized outputs, which rounds
          // once.
          pool::flat_store<true>(out, o, i0, i1, i2, c, m.value());
        }
  return 0;
}

// One op name covers four tensor types; the generic Tensor goes through the value interface, the
// others by flat index.
ZP_REGISTER_OPS(trisk::op<"q::MaxPool3d_valid", &maxpool3d_impl<false, Tensor>>,
                trisk::op<"q::MaxPool3d_valid", &maxpool3d_impl<false, QuantUint8Tensor>>,
                trisk::op<"q::MaxPool3d_valid", &maxpool3d_impl<false, QuantUint16Tensor>>,
                trisk::op<"q::MaxPool3d_valid", &maxpool3d_impl<false, PlainFloat16Tensor>>);

template int maxpool3d_impl<false, Tensor>(Tensor&, Tensor const&, TensorShape<4> const&, TensorShape<4> const&);
template int maxpool3d_impl<false, QuantUint8Tensor>(QuantUint8Tensor&, QuantUint8Tensor const&,
                                                     TensorShape<4> const&, TensorShape<4> const&);
template int maxpool3d_impl<false, QuantUint16Tensor>(QuantUint16Tensor&, QuantUint16Tensor const&,
                                                      TensorShape<4> const&, TensorShape<4> const&);
template int maxpool3d_impl<false, PlainFloat16Tensor>(PlainFloat16Tensor&, PlainFloat16Tensor const&,
                                                       TensorShape<4> const&, TensorShape<4> const&);
