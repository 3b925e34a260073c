// Filter rotation by 180 degrees (flat forms copy whole rows bit for bit,
// the generic form goes through real values) and the reference transposed
// convolution: output row oh takes input row ih through filter row fh when
// oh = ih * sh + fh.
#include "ops/conv/transpose_conv2d.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/include/float16.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/conv/conv_ref.h"
#include "ops/common/op_util.h"

namespace {

// Turns filters half a turn in the height-width plane and computes a transposed convolution
// straight from its definition. The rotation has a byte-copying form for typed float tensors and a
// generic form that reads and stores one element at a time. The convolution gathers instead of
// scattering: each output element looks up the input positions that reach it, so it is finished
// and stored once. Shapes and storage are checked before the first write, and a mismatch returns
// 255 with the output untouched.
constexpr char kLogFile[] = "transpose_conv2d";

using trisk::conv_ref::channel_value;
using trisk::conv_ref::real_at;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

}  // namespace

// The tap at flat position p = h * W + w lands at H * W - 1 - p, and the depth values inside a tap
// keep their order. In a 2x3 filter, tap (0, 1) is block 1 and goes to (2 - 1 - 0) * 3 + (3 - 1 -
// 1) = 4. E must match the stored element, since the block size comes from it.
template <class T, class E>
GraphStatus rotate_filter_180_flat(T& out, T const& in) {
  const dims4 d = dims_of(in);
  const uint64_t hw = uint64_t{d[0]} * d[1];
  // An empty plane succeeds before the output's shape is compared.
  if (hw < 1) return 0;
  // The rows land by the input's extents: the output must have them.
  if (dims_of(out) != d || !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in)) {
    const dims4 o = dims_of(out);
    OPLOG_ERROR("rotation output %ux%ux%ux%u is not the filter's %ux%ux%ux%u", o[0], o[1], o[2], o[3], d[0], d[1], d[2],
                d[3]);
    return 255;
  }
  const size_t row = size_t{d[2]} * d[3] * sizeof(E);
  auto const* src = static_cast<uint8_t const*>(in.storage_word());
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  if (row == 0) return 0;
  for (unsigned h = 0; h < d[0]; ++h)
    for (unsigned w = 0; w < d[1]; ++w) {
      const size_t from = (size_t{h} * d[1] + w) * row;
      const size_t to = (size_t{d[0] - 1 - h} * d[1] + (d[1] - 1 - w)) * row;
      std::memmove(dst + to, src + from, row);
    }
  return 0;
}

// Works on real values, so the two tensors may encode their elements differently. Target positions
// count back from the input's extents, not the output's.
GraphStatus rotate_filter_180(Tensor& out, Tensor const& in) {
  const dims4 d = dims_of(in);
  if (d[0] == 0) return 0;
  if (!trisk::ops_int::covers(dims_of(out), d) || !trisk::ops_int::holds_elements(in) ||
      !trisk::ops_int::holds_elements(out)) {
    const dims4 o = dims_of(out);
    OPLOG_ERROR("rotation output %ux%ux%ux%u cannot hold the filter's %ux%ux%ux%u", o[0], o[1], o[2], o[3], d[0], d[1],
                d[2], d[3]);
    return 255;
  }
  trisk::ops_int::for_each_element(d, [&](unsigned a, unsigned b, unsigned c, unsigned e) {
    trisk::conv_ref::store(out, d[0] - 1 - a, d[1] - 1 - b, c, e, real_at(in, a, b, c, e));
  });
  return 0;
}

template <class Ttype, class filt_Ttype>
GraphStatus transpose_conv2d_ref_impl(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& bias,
                                      Tensor const& stride, Tensor const& chscale) {
  using namespace trisk::conv_ref;
  const dims4 i = dims_of(in), f = dims_of(filt), o = dims_of(out), st = dims_of(stride);
  // The strides are the extents of the stride tensor, its second and third dimensions; its
  // contents are not read.
  const unsigned sh = st[1], sw = st[2];
  if (zeltodsp_log_level() > 0)
    ZLOG_WARN(kLogFile,
              "%s:81:WARNING:TransposeConv2d_valid using reference code! in(h x w x d)=%zdx%zdx%zd filt(h x w)=%zdx%zd "
              "stride(h x w)=%zdx%zd, (%s)\n",
              zd(i[1]), zd(i[2]), zd(i[3]), zd(f[0]), zd(f[1]), zd(sh), zd(sw),
              "GraphStatus transpose_conv2d_ref_impl(Ttype &, const Ttype &, const filt_Ttype &, const Tensor &, const "
              "Tensor &, const Tensor &) [Ttype = Tensor, filt_Ttype = Tensor]");
  // Both strides divide in the loops below, so zero has to stop here.
  if (sh == 0 || sw == 0) {
    OPLOG_ERROR("stride %ux%u: a transposed convolution needs a positive stride", sh, sw);
    return 255;
  }
  if (!batches_cover(kLogFile, i, o[0]) || !filter_covers(kLogFile, f, i[3], o[3]) ||
      !tensor_complete(kLogFile, "output", out) || !tensor_complete(kLogFile, "input", in) ||
      !tensor_complete(kLogFile, "filter", filt) || !channels_cover(kLogFile, "bias", bias, o[3]) ||
      !channels_cover(kLogFile, "channel scale", chscale, o[3]))
    return 255;
  const unsigned Hi = i[1], Wi = i[2], Ci = i[3], Hf = f[0], Wf = f[1];
  for (unsigned n = 0; n < o[0]; ++n)
    for (unsigned oh = 0; oh < o[1]; ++oh)
      for (unsigned ow = 0; ow < o[2]; ++ow)
        for (unsigned k = 0; k < o[3]; ++k) {
          // The sum starts at the bias, so the channel scale applied at the end multiplies the
          // bias too. An output position that no input reaches holds just bias times scale.
          float acc = channel_value(bias, k);
          // The bound fh <= oh keeps the unsigned oh - fh from wrapping. With sh = 2, oh = 3 and
          // Hf = 3, taps 0 and 2 leave odd remainders and are skipped, while tap 1 gives ih = (3 -
          // 1) / 2 = 1.
          for (unsigned fh = 0; fh < Hf && fh <= oh; ++fh) {
            if ((oh - fh) % sh != 0 || (oh - fh) / sh >= Hi) continue;
            const unsigned ih = (oh - fh) / sh;
            for (unsigned fw = 0; fw < Wf && fw <= ow; ++fw) {
              if ((ow - fw) % sw != 0 || (ow - fw) / sw >= Wi) continue;
              const unsigned iw = (ow - fw) / sw;
              // The filter is indexed (height, width, input channel, output channel).
              for (unsigned c = 0; c < Ci; ++c)
                acc = std::fmaf(real_at(in, n, ih, iw, c), real_at(filt, fh, fw, c, k), acc);
            }
          }
          store(out, n, oh, ow, k, acc * channel_value(chscale, k));
        }
  return 0;
}

template GraphStatus rotate_filter_180_flat<PlainFloatTensor, float>(PlainFloatTensor&, PlainFloatTensor const&);
template GraphStatus transpose_conv2d_ref_impl<Tensor, Tensor>(Tensor&, Tensor const&, Tensor const&, Tensor const&,
                                                               Tensor const&, Tensor const&);

// The typed entries and the generic Tensor entry share one op name.
ZP_REGISTER_OPS(trisk::op<"q::RotateHW180", &rotate_filter_180_flat<PlainFloatTensor, float>>,
                trisk::op<"q::RotateHW180", &rotate_filter_180_flat<PlainFloatTensor_TCM, float>>,
                trisk::op<"q::RotateHW180", &rotate_filter_180_flat<PlainFloat16Tensor, Float16>>,
                trisk::op<"q::RotateHW180", &rotate_filter_180_flat<PlainFloat16Tensor_TCM, Float16>>,
                trisk::op<"q::RotateHW180", &rotate_filter_180>,
                trisk::op<"q::TransposeConv2D", &transpose_conv2d_ref_impl<Tensor, Tensor>>);
