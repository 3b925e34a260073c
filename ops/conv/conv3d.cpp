// Reference 3-D convolutions through the value interfaces (groups in the
// plain form, a batch loop in the 5-D form) and the frame-to-depth weights.
#include "ops/conv/conv3d.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/conv/conv_ref.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"

namespace {

constexpr char kLogFile[] = "conv3d";

using trisk::conv_ref::channel_value;
using trisk::conv_ref::dims5_of;
using trisk::conv_ref::real5;
using trisk::conv_ref::truncated;
using trisk::ops_int::dims_of;
using dims5 = std::array<unsigned, 5>;

// Index 0 is frames, 1 rows and 2 columns in each array: s is the step between output positions, p
// the leading pad, dl the spacing of taps. The fields are signed 64-bit so that a position before
// the input comes out negative instead of wrapping.
struct Geometry3 {
  int64_t s[3], p[3], dl[3];
};

// Strides and dilations at (0, 0, 0, i), leading pads at (0, 0, i, 0).
bool read_geometry(Tensor const& strides, Tensor const& pads, Tensor const& dilations, Geometry3& g) {
  using namespace trisk::conv_ref;
  const auto pd = dims_of(pads);
  // Pads lie along the third dimension, unlike strides and dilations, so channels_cover cannot
  // check them. A scalar-kind tensor passes without a look at its dims.
  const bool pads_ok = (pads.get_tensor_info() & 0xF0000000u) == trisk::kTensorKindScalar ||
                       (pd[2] >= 3 && trisk::ops_int::holds_elements(pads));
  if (!channels_cover(kLogFile, "strides", strides, 3) || !channels_cover(kLogFile, "dilations", dilations, 3))
    return false;
  if (!pads_ok) {
    zeltodsp_log(0, "%s:0::ERROR:pads %ux%ux%ux%u hold fewer than 3 leading pads\n", kLogFile, pd[0], pd[1], pd[2], pd[3]);
    return false;
  }
  for (unsigned i = 0; i < 3; ++i) {
    g.s[i] = truncated(channel_value(strides, i));
    g.dl[i] = truncated(channel_value(dilations, i));
    g.p[i] = truncated(trisk::conv_ref::real_at(pads, 0, 0, i, 0));
  }
  return true;
}

bool complete(Tensor const& out, Tensor const& in, Tensor const& w) {
  using trisk::conv_ref::tensor_complete;
  return tensor_complete(kLogFile, "output", out) && tensor_complete(kLogFile, "input", in) &&
         tensor_complete(kLogFile, "weights", w);
}

// One output element: the taps of frames d, rows h, columns w inside the input.
float conv3d_point(Tensor const& in, Tensor const& wt, dims5 const& w5, unsigned b, bool batched, int64_t od, int64_t oh,
                   int64_t ow, Geometry3 const& g, unsigned ic0, unsigned cin, unsigned oc, float acc, int64_t D,
                   int64_t H, int64_t W) {
  for (unsigned kd = 0; kd < w5[0]; ++kd) {
    const int64_t d = od * g.s[0] - g.p[0] + kd * g.dl[0];
    if (d < 0 || d >= D) continue;
    for (unsigned kh = 0; kh < w5[1]; ++kh) {
      const int64_t h = oh * g.s[1] - g.p[1] + kh * g.dl[1];
      if (h < 0 || h >= H) continue;
      for (unsigned kw = 0; kw < w5[2]; ++kw) {
        const int64_t w = ow * g.s[2] - g.p[2] + kw * g.dl[2];
        if (w < 0 || w >= W) continue;
        for (unsigned ic = 0; ic < cin; ++ic) {
          // The plain form has no batch dimension, so its frames take index 0 and the unused fifth
          // index is 0.
          const float x = batched ? real5(in, b, unsigned(d), unsigned(h), unsigned(w), ic0 + ic)
                                  : real5(in, unsigned(d), unsigned(h), unsigned(w), ic0 + ic, 0);
          acc = std::fmaf(x, real5(wt, kd, kh, kw, ic, oc), acc);
        }
      }
    }
  }
  return acc;
}

}  // namespace

template <class Ttype, class filt_Ttype>
GraphStatus conv3d_impl(Ttype& out, Ttype const& in, filt_Ttype const& weights, Tensor const& bias,
                        Tensor const& strides, Tensor const& pads, Tensor const& groups, Tensor const& dilations,
                        Tensor const& wscale) {
  const int32_t G = truncated(channel_value(groups, 0));
  // A group count below 1 leaves the output as it is; it must be caught before G divides the
  // channel counts.
  if (G < 1) return 0;
  const auto i = dims_of(in), o = dims_of(out);
  const dims5 w5 = dims5_of(weights);
  // With 8 input channels, 6 weight outputs and 2 groups, Cin_g is 4, Cout_g is 3 and oc_end is 6.
  // Bias and scale must reach oc_end, the end of the channels written below.
  const unsigned Cin_g = i[3] / unsigned(G), Cout_g = w5[4] / unsigned(G);
  const uint64_t oc_end = uint64_t{Cout_g} * unsigned(G);
  Geometry3 g{};
  if (!read_geometry(strides, pads, dilations, g) || !complete(out, in, weights)) return 255;
  if (w5[3] < Cin_g || o[3] < oc_end || !trisk::conv_ref::channels_cover(kLogFile, "bias", bias, unsigned(oc_end)) ||
      !trisk::conv_ref::channels_cover(kLogFile, "weight scale", wscale, unsigned(oc_end))) {
    OPLOG_ERROR("weights %ux%ux%ux%ux%u, groups %d and output depth %u do not fit input depth %u", w5[0], w5[1], w5[2],
                w5[3], w5[4], G, o[3], i[3]);
    return 255;
  }
  // Groups share no channels: in that example group 1 reads input channels 4 to 7 and writes
  // output channels 3 to 5.
  for (unsigned gi = 0; gi < unsigned(G); ++gi)
    for (unsigned od = 0; od < o[0]; ++od)
      for (unsigned oh = 0; oh < o[1]; ++oh)
        for (unsigned ow = 0; ow < o[2]; ++ow)
          for (unsigned j = 0; j < Cout_g; ++j) {
            const unsigned oc = gi * Cout_g + j;
            const float acc = conv3d_point(in, weights, w5, 0, false, od, oh, ow, g, gi * Cin_g, Cin_g, oc,
                                           channel_value(bias, oc), i[0], i[1], i[2]);
            // The bias is already inside acc, so the scale multiplies it too.
            trisk::conv_ref::store5(out, od, oh, ow, oc, 0, channel_value(wscale, oc) * acc);
          }
  return 0;
}

// Dimensions run batch, frames, rows, columns, channels. The unnamed tensor stands where the plain
// form has its groups and is not read, so an output channel sums over all i[4] input channels.
template <class Ttype, class filt_Ttype>
GraphStatus conv3d_5d_impl(Ttype& out, Ttype const& in, filt_Ttype const& weights, Tensor const& bias,
                           Tensor const& strides, Tensor const& pads, Tensor const&, Tensor const& dilations,
                           Tensor const& wscale) {
  const dims5 i = dims5_of(in), o = dims5_of(out), w5 = dims5_of(weights);
  Geometry3 g{};
  if (!read_geometry(strides, pads, dilations, g) || !complete(out, in, weights)) return 255;
  // The loops run over the output's batches and the weights' channels, so a larger input batch or
  // output depth is accepted and the rest is left alone.
  if (i[0] < o[0] || w5[3] < i[4] || o[4] < w5[4] || !trisk::conv_ref::channels_cover(kLogFile, "bias", bias, w5[4]) ||
      !trisk::conv_ref::channels_cover(kLogFile, "weight scale", wscale, w5[4])) {
    OPLOG_ERROR("weights %ux%ux%ux%ux%u and output %u batches x %u channels do not fit input %u batches x %u channels",
                w5[0], w5[1], w5[2], w5[3], w5[4], o[0], o[4], i[0], i[4]);
    return 255;
  }
  for (unsigned b = 0; b < o[0]; ++b)
    for (unsigned od = 0; od < o[1]; ++od)
      for (unsigned oh = 0; oh < o[2]; ++oh)
        for (unsigned ow = 0; ow < o[3]; ++ow)
          for (unsigned oc = 0; oc < w5[4]; ++oc) {
            const float acc = conv3d_point(in, weights, w5, b, true, od, oh, ow, g, 0, i[4], oc,
                                           channel_value(bias, oc), i[1], i[2], i[3]);
            trisk::conv_ref::store5(out, b, od, oh, ow, oc, channel_value(wscale, oc) * acc);
          }
  return 0;
}

template <class T>
GraphStatus frame_to_depth_weights_impl(T& out, T const& in, Int32Tensor const& factor) {
  const dims5 o = dims5_of(out), i = dims5_of(in);
  // A factor without an element becomes 0 and is refused with the values below 1.
  const int64_t F = trisk::ops_int::holds_depth(factor, 1) ? int64_t{*static_cast<int32_t const*>(factor.storage_word())} : 0;
  if (o[1] != i[1]) {
    ZLOG_ERROR(kLogFile, "%s:182::ERROR:Expected matching in and out height\n");
    return 255;
  }
  if (o[2] != i[2]) {
    ZLOG_ERROR(kLogFile, "%s:185::ERROR:Expected matching in and out width\n");
    return 255;
  }
  // A factor below 1 has no spatial depth to name: refused before the quotient.
  if (F < 1) {
    OPLOG_ERROR("frame factor %lld: expected at least 1", static_cast<long long>(F));
    return 255;
  }
  // The product is compared, not the quotient: 7 frames with factor 3 and 2 output frames give 6,
  // not 7, and are refused, while 7 / 3 = 2 would have let them pass.
  if (int64_t{o[0]} * F != i[0]) {
    ZLOG_ERROR(kLogFile, "%s:188::ERROR:Expected spatial depth to be %d got %d\n", int(i[0] / F), int(o[0]));
    return 255;
  }
  if (int64_t{i[3]} * F != o[3]) {
    ZLOG_ERROR(kLogFile, "%s:191::ERROR:Expected out depth to be %d got %d\n", int(i[3] * F), int(o[3]));
    return 255;
  }
  if (o[4] < i[4] || !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("weights output %u output channels cannot hold %u", o[4], i[4]);
    return 255;
  }
  using E = typename T::element_type;
  [[maybe_unused]] float s_in = 0, r_out = 0, z_out = 0;
  [[maybe_unused]] int32_t z_in = 0;
  if constexpr (T::is_quantized) {
    s_in = in.interface_scale();
    z_in = in.interface_offset();
    r_out = out.interface_scale_recip();
    z_out = float(out.interface_offset());
  }
  // The check above makes i[0] equal to kd_out times F, so kd_out is not zero when the frame loop
  // has any work, and the division and remainder by it are defined.
  const unsigned kd_out = o[0];
  for (unsigned d = 0; d < i[0]; ++d)
    for (unsigned h = 0; h < i[1]; ++h)
      for (unsigned w = 0; w < i[2]; ++w)
        for (unsigned c = 0; c < i[3]; ++c)
          for (unsigned k = 0; k < i[4]; ++k) {
            // Frames are dealt out in runs of kd_out, each run filling the next block of i[3]
            // channels. With 6 frames of 4 channels and factor 3, kd_out is 2, so frame 5, channel
            // 1 goes to frame 5 % 2 = 1, channel 2 * 4 + 1 = 9.
            long src[5] = {long(d), long(h), long(w), long(c), long(k)};
            long dst[5] = {long(d % kd_out), long(h), long(w), long((d / kd_out) * i[3] + c), long(k)};
            const E v = *in.element_ptr(5, src);
            // Input and output may have different scales and offsets, so a quantized code is
            // converted between them; copying it would change the value it stands for.
            if constexpr (T::is_quantized) {
              *out.element_ptr(5, dst) = trisk::ops_int::requantize_code<E>(v, s_in, z_in, r_out, z_out);
            } else {
              *out.element_ptr(5, dst) = v;
            }
          }
  return 0;
}

template GraphStatus frame_to_depth_weights_impl<QuantUint8Tensor_5D>(QuantUint8Tensor_5D&, QuantUint8Tensor_5D const&,
                                                                      Int32Tensor const&);
template GraphStatus conv3d_impl<Tensor, Tensor>(Tensor&, Tensor const&, Tensor const&, Tensor const&, Tensor const&,
                                                 Tensor const&, Tensor const&, Tensor const&, Tensor const&);

// The two weightsF2D entries share a name and differ in tensor type alone.
ZP_REGISTER_OPS(trisk::op<"q::Conv3D.weightsF2D", &frame_to_depth_weights_impl<QuantUint8Tensor_5D>>,
                trisk::op<"q::Conv3D.weightsF2D", &frame_to_depth_weights_impl<PlainFloat16Tensor_5D>>,
                trisk::op_as<"q::ZELTO_Conv3d_w_scale", "ZELTO_Conv3d_w_scale_batch", &conv3d_5d_impl<Tensor, Tensor>>,
                trisk::op<"q::ZELTO_Conv3d_w_scale", &conv3d_impl<Tensor, Tensor>>);
