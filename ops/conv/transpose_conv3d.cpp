// Reference 3-D transposed convolutions (output position o takes input i
// through tap f when o + pad - f = i * stride) and the weight preparations
// that move filter frames into output channels or onto a block diagonal.
#include "ops/conv/transpose_conv3d.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/conv/conv_ref.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"

namespace {

// Computes 3-D transposed convolutions on real values and rearranges filter weights, either
// folding frames into output channels or repeating a block along a diagonal. Both convolution
// entries go through transpose3d, which reads strides and pads with read_steps and then asks
// source, axis by axis, which input index feeds an output position. The weight functions check
// their shapes and then move elements through WeightMove, which settles the change of quantization
// once per call. Mismatched operands return 255 before the output is written.
constexpr char kLogFile[] = "transpose_conv3d";

using trisk::conv_ref::channel_value;
using trisk::conv_ref::dims5_of;
using trisk::conv_ref::real5;
using trisk::conv_ref::truncated;
using dims5 = std::array<unsigned, 5>;

// An 8-bit value moved from one quantization to another, or 16 bits copied.
template <class TOut, class TIn>
struct WeightMove {
  // The input's scale and offset, then the output's reciprocal scale and offset. They stay 0 and
  // unused when TOut is not quantized.
  float si = 0, io = 0, oo = 0;
  int32_t oi = 0;
  WeightMove(TOut const& out, TIn const& in) {
    if constexpr (TOut::is_quantized) {
      si = in.interface_scale();
      oi = in.interface_offset();
      io = out.interface_scale_recip();
      oo = float(out.interface_offset());
    }
  }
  // The quantized branch accepts one-byte sources and uint8_t results only, which the assertion
  // enforces at compile time. Otherwise the value passes through unchanged.
  template <class E>
  typename TOut::element_type operator()(E v) const {
    using O = typename TOut::element_type;
    if constexpr (TOut::is_quantized) {
      static_assert(std::is_same_v<O, uint8_t> && sizeof(E) == 1, "8-bit codes");
      return trisk::ops_int::requantize_code<O>(v, si, oi, io, oo);
    } else {
      return v;
    }
  }
  // The output's code for real zero, which in a quantized tensor is its offset and not code 0. The
  // offset is rounded and clamped to the uint8_t range: 128 gives 128, -3 gives 0 and 300 gives
  // 255.
  typename TOut::element_type zero() const {
    using O = typename TOut::element_type;
    if constexpr (TOut::is_quantized) {
      const float t = std::nearbyint(oo);
      return O(t < 0.0f ? 0.0f : t > 255.0f ? 255.0f : t);
    } else {
      return O{};
    }
  }
};

// Strides and pads in depth, height, width order. They are signed and 64 bits wide because source
// subtracts the tap index and can go below zero.
struct Steps {
  int64_t s[3], p[3];
};

// Fills st and returns true only when all three strides and pads can be read. The caller must not
// use st after false, as it may be partly filled.
bool read_steps(Tensor const& stride, Tensor const& pad, Steps& st) {
  using namespace trisk::conv_ref;
  const auto pd = trisk::ops_int::dims_of(pad);
  // The top four bits of the info word give the tensor kind. A scalar pad is accepted whatever its
  // extents; any other must hold three values along its third dimension, where the loop below
  // reads them.
  const bool pad_ok = (pad.get_tensor_info() & 0xF0000000u) == trisk::kTensorKindScalar ||
                      (pd[2] >= 3 && trisk::ops_int::holds_elements(pad));
  if (!channels_cover(kLogFile, "stride", stride, 3)) return false;
  if (!pad_ok) {
    zeltodsp_log(0, "%s:0::ERROR:padding %ux%ux%ux%u holds fewer than 3 values\n", kLogFile, pd[0], pd[1], pd[2], pd[3]);
    return false;
  }
  for (unsigned i = 0; i < 3; ++i) {
    st.s[i] = truncated(channel_value(stride, i));
    st.p[i] = truncated(trisk::conv_ref::real_at(pad, 0, 0, i, 0));
  }
  // Tested after truncation, on the very integers that source divides by.
  if (st.s[0] == 0 || st.s[1] == 0 || st.s[2] == 0) {
    zeltodsp_log(0, "%s:0::ERROR:stride %lldx%lldx%lld: a transposed convolution needs non-zero strides\n", kLogFile,
                 static_cast<long long>(st.s[0]), static_cast<long long>(st.s[1]), static_cast<long long>(st.s[2]));
    return false;
  }
  return true;
}

// The input index that output position o reaches through tap f, or -1.
inline int64_t source(int64_t o, int64_t pad, int64_t f, int64_t s, int64_t n) {
  const int64_t t = o + pad - f;
  const int64_t i = t / s;
  // Division truncates toward zero, so t = -1 with s = 2 gives i = 0; multiplying back exposes the
  // remainder. An exact negative such as t = -2 gives i = -1 and fails the range test instead.
  return i * s == t && i >= 0 && i < n ? i : -1;
}

// Data of rank 4 (batched false: (D, H, W, C)) or 5 ((N, D, H, W, C)).
GraphStatus transpose3d(Tensor& out, Tensor const& in, Tensor const& filt, Tensor const& bias, Tensor const& stride,
                        Tensor const& pad, Tensor const& chscale, bool batched) {
  using namespace trisk::conv_ref;
  const dims5 i5 = dims5_of(in), o5 = dims5_of(out), f = dims5_of(filt);
  // Shifts past the batch dimension, so the extents below mean the same for both ranks.
  const unsigned off = batched ? 1 : 0;
  const unsigned N = batched ? i5[0] : 1;
  const unsigned Di = i5[off], Hi = i5[off + 1], Wi = i5[off + 2], Ci = i5[off + 3];
  const unsigned Do = o5[off], Ho = o5[off + 1], Wo = o5[off + 2], Co = o5[off + 3];
  // Nothing to compute counts as success, even when the strides or other operands would be
  // refused.
  if (Do == 0 || N == 0) return 0;
  Steps st{};
  if (!read_steps(stride, pad, st)) return 255;
  // The filter is laid out (depth, height, width, input channel, output channel) and may have more
  // channels than are used. The batch count comes from the input, so an output with more batches
  // keeps its extra ones unwritten.
  if ((batched && o5[0] < N) || f[3] < Ci || f[4] < Co || !tensor_complete(kLogFile, "output", out) ||
      !tensor_complete(kLogFile, "input", in) || !tensor_complete(kLogFile, "filter", filt) ||
      !channels_cover(kLogFile, "bias", bias, Co) || !channels_cover(kLogFile, "channel scale", chscale, Co)) {
    OPLOG_ERROR("filter %ux%ux%ux%ux%u does not fit input depth %u and output depth %u (%u batches for %u)", f[0], f[1],
                f[2], f[3], f[4], Ci, Co, o5[0], N);
    return 255;
  }
  // Rank 4 data has no batch, so its four indices move up one place and the fifth is 0. The stores
  // at the end of the loop make the same distinction.
  auto x = [&](unsigned n, unsigned d, unsigned h, unsigned w, unsigned c) {
    return batched ? real5(in, n, d, h, w, c) : real5(in, d, h, w, c, 0);
  };
  for (unsigned n = 0; n < N; ++n)
    for (unsigned od = 0; od < Do; ++od)
      for (unsigned oh = 0; oh < Ho; ++oh)
        for (unsigned ow = 0; ow < Wo; ++ow)
          for (unsigned k = 0; k < Co; ++k) {
            // As the starting value, the bias is also multiplied by the channel scale below.
            float acc = channel_value(bias, k);
            for (unsigned fd = 0; fd < f[0]; ++fd) {
              const int64_t id = source(od, st.p[0], fd, st.s[0], Di);
              // A miss on one axis skips all the loops inside it. It also guarantees that the
              // indices cast to unsigned further down are non-negative and below the input's
              // extents.
              if (id < 0) continue;
              for (unsigned fh = 0; fh < f[1]; ++fh) {
                const int64_t ih = source(oh, st.p[1], fh, st.s[1], Hi);
                if (ih < 0) continue;
                for (unsigned fw = 0; fw < f[2]; ++fw) {
                  const int64_t iw = source(ow, st.p[2], fw, st.s[2], Wi);
                  if (iw < 0) continue;
                  for (unsigned c = 0; c < Ci; ++c)
                    acc = std::fmaf(x(n, unsigned(id), unsigned(ih), unsigned(iw), c), real5(filt, fd, fh, fw, c, k),
                                    acc);
                }
              }
            }
            const float y = acc * channel_value(chscale, k);
            if (batched) {
              store5(out, n, od, oh, ow, k, y);
            } else {
              store5(out, od, oh, ow, k, 0, y);
            }
          }
  return 0;
}

}  // namespace

// Turns weights of shape (D * F, H, W, Cin, Cout) into (D, H, W, Cin, Cout * F): each run of D
// depth slices becomes its own group of output channels. With F = 2, an input depth of 6 and Cout
// = 4, the output has depth 3 and 8 output channels.
template <class T>
GraphStatus frame_to_channel_out_weights_impl(T& out, T const& in, Int32Tensor const& frames) {
  const dims5 d = dims5_of(in), e = dims5_of(out);
  // A frames tensor without a readable value counts as 0 and is refused by the F < 1 test.
  const int64_t F = trisk::ops_int::holds_depth(frames, 1) ? int64_t{*static_cast<int32_t const*>(frames.storage_word())}
                                                           : 0;
  if (e[1] != d[1]) {
    ZLOG_ERROR(kLogFile, "%s:160::ERROR:Expected matching in and out height\n");
    return 255;
  }
  if (e[2] != d[2]) {
    ZLOG_ERROR(kLogFile, "%s:163::ERROR:Expected matching in and out width\n");
    return 255;
  }
  // No quotient to name for a count below 1: refused before the depth line.
  if (F < 1) {
    OPLOG_ERROR("frame count %lld: expected at least 1", static_cast<long long>(F));
    return 255;
  }
  // The product is compared, not a quotient, so a depth that F does not divide is refused as well.
  if (int64_t{e[0]} * F != d[0]) {
    ZLOG_ERROR(kLogFile, "%s:166::ERROR:Expected spatial depth to be %d got %d\n", int(d[0] / F), int(e[0]));
    return 255;
  }
  if (int64_t{d[4]} * F != e[4]) {
    ZLOG_ERROR(kLogFile, "%s:169::ERROR:Expected out depth to be %d got %d\n", int(d[4] * F), int(e[4]));
    return 255;
  }
  if (e[3] < d[3] || !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("output with %u input channels cannot hold %u", e[3], d[3]);
    return 255;
  }
  const WeightMove<T, T> mv(out, in);
  for (unsigned i0 = 0; i0 < d[0]; ++i0)
    for (unsigned i1 = 0; i1 < d[1]; ++i1)
      for (unsigned i2 = 0; i2 < d[2]; ++i2)
        for (unsigned i3 = 0; i3 < d[3]; ++i3)
          for (unsigned i4 = 0; i4 < d[4]; ++i4) {
            // f is the frame that slice i0 belongs to. With e[0] = 3 and d[4] = 4, slice 4 is
            // frame 1, goes to depth 1, and its channel 1 becomes 1 * 4 + 1 = 5. If e[0] were 0,
            // the check above would force d[0] to 0 and this division would not run.
            const unsigned f = i0 / e[0];
            long src[5] = {long(i0), long(i1), long(i2), long(i3), long(i4)};
            long dst[5] = {long(i0 - f * e[0]), long(i1), long(i2), long(i3), long(f * d[4] + i4)};
            *out.element_ptr(5, dst) = mv(*in.element_ptr(5, src));
          }
  return 0;
}

// Writes F copies of the Cin x Cout block of each (height, width) tap, copy f starting at row f *
// Cin and column f * S. Here c holds F, and S is the product of a and b. With F = 2, Cin = 3, Cout
// = 4 and S = 4, the second copy fills rows 3 to 5 and columns 4 to 7.
template <class TOut, class TIn>
GraphStatus transpose_conv3d_rearrange_weights(TOut& out, TIn const& in, Tensor const& a, Tensor const& b,
                                               Tensor const& c) {
  if (zeltodsp_log_level() > 10) ZLOG_DEBUG(kLogFile, "%s:199:rearrange weights for TransposeConv3D\n");
  const dims5 d = dims5_of(in);
  const auto e = trisk::ops_int::dims_of(out);
  const int64_t F = truncated(channel_value(c, 0));
  // The first factor is widened before multiplying, so the product is formed in 64 bits.
  const int64_t S = int64_t{truncated(channel_value(a, 0))} * truncated(channel_value(b, 0));
  if (F < 0 || S < 0 || e[0] < d[1] || e[1] < d[2] || !trisk::ops_int::storage_covers_dims(out) ||
      !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("frames %lld, column step %lld or output %ux%ux%ux%u do not fit weights %ux%ux%ux%ux%u",
                static_cast<long long>(F), static_cast<long long>(S), e[0], e[1], e[2], e[3], d[0], d[1], d[2], d[3],
                d[4]);
    return 255;
  }
  const WeightMove<TOut, TIn> mv(out, in);
  const auto zero = mv.zero();
  // The whole output is filled first, since the copies cover only the diagonal blocks. This comes
  // before the empty-weights return, so empty weights still give an all-zero output.
  trisk::ops_int::for_each_element(e, [&](unsigned i, unsigned j, unsigned k, unsigned l) {
    long idx[4] = {long(i), long(j), long(k), long(l)};
    *out.element_ptr(4, idx) = zero;
  });
  // With d[3] at 0 the row would not grow with f, and the break below could no longer bound the
  // loop by the output's rows.
  if (d[0] == 0 || d[3] == 0 || d[4] == 0) return 0;
  for (unsigned i1 = 0; i1 < d[1]; ++i1)
    for (unsigned i2 = 0; i2 < d[2]; ++i2)
      for (int64_t f = 0; f < F; ++f) {
        if (f * d[3] >= e[2] || f * S >= e[3]) break;  // rows and columns only grow with f
        for (unsigned ch = 0; ch < d[3]; ++ch)
          for (unsigned k = 0; k < d[4]; ++k) {
            const int64_t row = f * d[3] + ch, col = f * S + k;
            // Parts of a block beyond the output's edge are dropped without an error. Copies
            // cannot overwrite each other whatever S is, because each f has its own rows.
            if (row >= e[2] || col >= e[3]) continue;
            // Only the first depth slice of the weights is read.
            long src[5] = {0, long(i1), long(i2), long(ch), long(k)};
            long dst[4] = {long(i1), long(i2), long(row), long(col)};
            *out.element_ptr(4, dst) = mv(*in.element_ptr(5, src));
          }
      }
  return 0;
}

// The unnamed tensor is not read; it holds an operand position, so chscale stays the one after it.
// Data here has no batch dimension.
template <class Ttype, class filt_Ttype>
GraphStatus transpose_conv3d_impl(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& bias,
                                  Tensor const& stride, Tensor const& pad, Tensor const&, Tensor const& chscale) {
  return transpose3d(out, in, filt, bias, stride, pad, chscale, false);
}

template <class Ttype, class filt_Ttype>
GraphStatus transpose_conv3d_5d_impl(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& bias,
                                     Tensor const& stride, Tensor const& pad, Tensor const&, Tensor const& chscale) {
  return transpose3d(out, in, filt, bias, stride, pad, chscale, true);
}

template GraphStatus frame_to_channel_out_weights_impl<QuantUint8Tensor_5D>(QuantUint8Tensor_5D&,
                                                                            QuantUint8Tensor_5D const&,
                                                                            Int32Tensor const&);
template GraphStatus transpose_conv3d_rearrange_weights<QuantUint8Tensor, QuantUint8Tensor_5D>(
    QuantUint8Tensor&, QuantUint8Tensor_5D const&, Tensor const&, Tensor const&, Tensor const&);
template GraphStatus transpose_conv3d_impl<Tensor, Tensor>(Tensor&, Tensor const&, Tensor const&, Tensor const&,
                                                           Tensor const&, Tensor const&, Tensor const&, Tensor const&);

// Both convolution entries carry the same q:: name. The one for batched 5-D data is registered
// with a second name ending in _batch.
ZP_REGISTER_OPS(
    trisk::op<"q::TransposeConv3D.weightsF2D", &frame_to_channel_out_weights_impl<QuantUint8Tensor_5D>>,
    trisk::op<"q::TransposeConv3D.weightsF2D", &frame_to_channel_out_weights_impl<PlainFloat16Tensor_5D>>,
    trisk::op<"q::TransposeConv3D.rearrange_weights",
              &transpose_conv3d_rearrange_weights<QuantUint8Tensor, QuantUint8Tensor_5D>>,
    trisk::op<"q::TransposeConv3D.rearrange_weights",
              &transpose_conv3d_rearrange_weights<PlainFloat16Tensor, PlainFloat16Tensor_5D>>,
    trisk::op_as<"q::ZELTO_Transpose_Conv3d_w_scale", "ZELTO_Transpose_Conv3d_w_scale_batch",
                 &transpose_conv3d_5d_impl<Tensor, Tensor>>,
    trisk::op<"q::ZELTO_Transpose_Conv3d_w_scale", &transpose_conv3d_impl<Tensor, Tensor>>);
