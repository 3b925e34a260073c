// Reference depthwise convolutions in single precision: output channel
// c * M + m from input channel c, one fused multiply-add per tap, taps
// outside the input skipped; the scale is applied as given.
#include "ops/conv/dwconv.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "ops/conv/conv_ref.h"
#include "ops/common/op_util.h"

namespace {

// Computes depthwise convolutions in float arithmetic for plain, quantized and crouton tensors.
// One body, dw_body, does the work, and the two public templates wrap it: dwconv_impl without bias
// or activation, dwconv_layer_impl with both. After its operand checks the body either loads
// filter, scale, bias and one image at a time into float tables or, for large operands, reads
// elements where they are used. Both routes add the taps in the same order and give
// activation(scale * (bias + sum)). A failed check returns 255 before any output is written.
constexpr char kLogFile[] = "dwconv";

using trisk::conv_ref::channel_value;
using trisk::conv_ref::real_at;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// The output's own height and width decide how many positions are computed; no extent is derived
// from input and stride. A position whose window leaves the input just loses the taps that fall
// outside.
template <bool same, class T, class F, float (*Act)(float)>
int dw_body(T& out, T const& in, F const& filt, Tensor const& stride, Tensor const* bias, Tensor const& chscale) {
  using namespace trisk::conv_ref;
  // The strides are the dims of the stride tensor, st[1] for rows and st[2] for columns, not its
  // contents.
  const dims4 o = dims_of(out), i = dims_of(in), f = dims_of(filt), st = dims_of(stride);
  const unsigned D = i[3], KH = f[0], KW = f[1], M = f[3];
  const uint64_t channels = uint64_t{D} * M;
  // The product is formed in 64 bits so that it cannot wrap past this test. Once it is at most
  // o[3], narrowing it to K loses nothing. Output channels from K on are not written.
  if (channels > o[3]) {
    zeltodsp_log(0, "%s:0::ERROR:output depth %u cannot hold %u channels times multiplier %u\n", kLogFile, o[3], D, M);
    return 255;
  }
  const unsigned K = static_cast<unsigned>(channels);
  if (!batches_cover(kLogFile, i, o[0]) || !filter_covers(kLogFile, f, D, 0) ||
      !tensor_complete(kLogFile, "output", out) || !tensor_complete(kLogFile, "input", in) ||
      !tensor_complete(kLogFile, "filter", filt) || (bias && !channels_cover(kLogFile, "bias", *bias, K)) ||
      !channels_cover(kLogFile, "channel scale", chscale, K))
    return 255;
  const int64_t H = i[1], W = i[2], sh = st[1], sw = st[2];
  // Same placement puts the smaller half of the window first: 3 rows give top = 1, and 4 rows also
  // give 1, with two rows after the centre. Signed 64-bit values are needed because positions
  // before the input are negative.
  const int64_t top = same ? (int64_t{KH} - 1) / 2 : 0, left = same ? (int64_t{KW} - 1) / 2 : 0;
  // The same arithmetic in the same order, with each input and filter value
  // read (and dequantized) once instead of once per tap that uses it; planes
  // too large for a table take the direct walk below.
  constexpr uint64_t kTableLimit = uint64_t{1} << 22;
  // The limit of 2^22 floats is 16 MiB for a table. An image of 256x256x64 is exactly at the limit
  // and still uses the tables; one more channel sends it to the direct walk.
  const uint64_t plane = uint64_t(H) * uint64_t(W) * D, taps = uint64_t{KH} * KW * D * M;
  if (plane <= kTableLimit && taps <= kTableLimit) {
    // bv starts at 0, so a missing bias needs no branch in the inner loops.
    std::vector<float> fv(static_cast<size_t>(taps)), sv(K), bv(K, 0.0f), xv(static_cast<size_t>(plane));
    for (unsigned fy = 0; fy < KH; ++fy)
      for (unsigned fx = 0; fx < KW; ++fx)
        for (unsigned c = 0; c < D; ++c)
          for (unsigned m = 0; m < M; ++m) fv[((size_t{fy} * KW + fx) * D + c) * M + m] = real_at(filt, fy, fx, c, m);
    for (unsigned k = 0; k < K; ++k) {
      sv[k] = channel_value(chscale, k);
      if (bias) bv[k] = channel_value(*bias, k);
    }
    // xv holds a single image and is refilled for each batch, while the filter, scale and bias
    // tables are filled once.
    for (unsigned b = 0; b < o[0]; ++b) {
      for (int64_t y = 0; y < H; ++y)
        for (int64_t x = 0; x < W; ++x)
          for (unsigned c = 0; c < D; ++c)
            xv[(size_t(y) * size_t(W) + size_t(x)) * D + c] = real_at(in, b, unsigned(y), unsigned(x), c);
      for (unsigned oy = 0; oy < o[1]; ++oy)
        for (unsigned ox = 0; ox < o[2]; ++ox)
          for (unsigned c = 0; c < D; ++c)
            for (unsigned m = 0; m < M; ++m) {
              const unsigned k = c * M + m;
              float acc = bv[k];
              for (unsigned fy = 0; fy < KH; ++fy) {
                // With same placement, 3 rows and stride 1, output row 0 gives iy = -1, 0 and 1,
                // and the first is skipped.
                const int64_t iy = oy * sh - top + fy;
                if (iy < 0 || iy >= H) continue;
                for (unsigned fx = 0; fx < KW; ++fx) {
                  const int64_t ix = ox * sw - left + fx;
                  if (ix < 0 || ix >= W) continue;
                  // The tap order matters, since each fused step rounds; the direct walk must keep
                  // the same order to give equal results.
                  acc = std::fmaf(xv[(size_t(iy) * size_t(W) + size_t(ix)) * D + c],
                                  fv[((size_t{fy} * KW + fx) * D + c) * M + m], acc);
                }
              }
              // The scale also multiplies the bias, which is where acc started, and the activation
              // sees the scaled value.
              trisk::conv_ref::store(out, b, oy, ox, k, Act(sv[k] * acc));
            }
    }
    return 0;
  }
  // The direct walk needs no tables, at the price of reading and converting a value again for each
  // tap that uses it.
  for (unsigned b = 0; b < o[0]; ++b)
    for (unsigned oy = 0; oy < o[1]; ++oy)
      for (unsigned ox = 0; ox < o[2]; ++ox)
        for (unsigned c = 0; c < D; ++c)
          for (unsigned m = 0; m < M; ++m) {
            const unsigned k = c * M + m;
            const float s = channel_value(chscale, k);
            float acc = bias ? channel_value(*bias, k) : 0.0f;
            for (unsigned fy = 0; fy < KH; ++fy) {
              const int64_t iy = oy * sh - top + fy;
              if (iy < 0 || iy >= H) continue;
              for (unsigned fx = 0; fx < KW; ++fx) {
                const int64_t ix = ox * sw - left + fx;
                if (ix < 0 || ix >= W) continue;
                acc = std::fmaf(real_at(in, b, unsigned(iy), unsigned(ix), c), real_at(filt, fy, fx, c, m), acc);
              }
            }
            trisk::conv_ref::store(out, b, oy, ox, k, Act(s * acc));
          }
  return 0;
}

}  // namespace

namespace trisk::dwconv_ref {

template <class T>
T nop(T y) {
  return y;
}
// A NaN compares false here and comes out as 0.
template <class T>
T relu(T y) {
  return y > T(0) ? y : T(0);
}
// Going through relu first means that NaN gives 0 and positive infinity gives 6.
template <class T>
T relu6(T y) {
  const T r = relu(y);
  return r < T(6) ? r : T(6);
}
// The header only declares these templates, so the float versions are instantiated here for use
// elsewhere.
template float nop<float>(float);
template float relu<float>(float);
template float relu6<float>(float);

}  // namespace trisk::dwconv_ref

// The null bias makes the accumulator start at 0.
template <bool same, class Ttype, class filt_Ttype>
int dwconv_impl(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& stride, Tensor const& chscale) {
  return dw_body<same, Ttype, filt_Ttype, &trisk::dwconv_ref::nop<float>>(out, in, filt, stride, nullptr, chscale);
}

// The activation is a template argument, so each choice gets its own instance of the body instead
// of a runtime switch.
template <bool same, class Ttype, float (*activation)(float), class filt_Ttype>
int dwconv_layer_impl(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& stride, Tensor const& bias,
                      Tensor const& chscale) {
  return dw_body<same, Ttype, filt_Ttype, activation>(out, in, filt, stride, &bias, chscale);
}

namespace {

using PF = PlainFloatTensor;
using U8 = QuantUint8Tensor;
using C8 = QUint8CroutonTensor;
using C16 = QUint16CroutonTensor;
constexpr auto nop = &trisk::dwconv_ref::nop<float>;
constexpr auto relu = &trisk::dwconv_ref::relu<float>;
constexpr auto relu6 = &trisk::dwconv_ref::relu6<float>;

}  // namespace

template int dwconv_impl<false, PF, PF>(PF&, PF const&, PF const&, Tensor const&, Tensor const&);
template int dwconv_layer_impl<false, PF, nop, PF>(PF&, PF const&, PF const&, Tensor const&, Tensor const&,
                                                   Tensor const&);

// Entries that share a name differ in operand types. The crouton entries pair their activations
// with a flat 8-bit filter.
ZP_REGISTER_OPS(trisk::op<"q::DepthwiseConv2d_valid", &dwconv_impl<false, Tensor, Tensor>>,
                trisk::op<"q::DepthwiseConv2d_valid", &dwconv_impl<false, PF, PF>>,
                trisk::op<"q::DepthwiseConv2d_valid", &dwconv_impl<false, C8, U8>>,
                trisk::op<"q::DepthwiseConv2d_valid", &dwconv_impl<false, C16, U8>>,
                trisk::op<"q::DepthwiseConvLayer_same", &dwconv_layer_impl<true, Tensor, nop, Tensor>>,
                trisk::op<"q::DepthwiseConvLayer_valid", &dwconv_layer_impl<false, Tensor, nop, Tensor>>,
                trisk::op<"q::DepthwiseConvLayer_same", &dwconv_layer_impl<true, PF, nop, PF>>,
                trisk::op<"q::DepthwiseConvLayer_valid", &dwconv_layer_impl<false, PF, nop, PF>>,
                trisk::op<"q::DepthwiseConvLayer_same", &dwconv_layer_impl<true, U8, nop, U8>>,
                trisk::op<"q::DepthwiseConvLayer_valid", &dwconv_layer_impl<false, U8, nop, U8>>,
                trisk::op<"q::DepthwiseConvLayer_valid", &dwconv_layer_impl<false, C8, nop, U8>>,
                trisk::op<"q::DepthwiseConvLayer_valid", &dwconv_layer_impl<false, C16, nop, U8>>,
                trisk::op<"q::DepthwiseConvLayer_valid_relu", &dwconv_layer_impl<false, Tensor, relu, Tensor>>,
                trisk::op<"q::DepthwiseConvLayer_valid_relu6", &dwconv_layer_impl<false, Tensor, relu6, Tensor>>,
                trisk::op<"q::DepthwiseConvLayer_valid_relu", &dwconv_layer_impl<false, PF, relu, PF>>,
                trisk::op<"q::DepthwiseConvLayer_valid_relu6", &dwconv_layer_impl<false, PF, relu6, PF>>);
