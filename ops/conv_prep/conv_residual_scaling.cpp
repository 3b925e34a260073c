// Residual scaling of 16-bit crouton results, and the two small bias ops
// beside it.
#include "ops/conv_prep/conv_residual_scaling.h"

#include <cmath>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/conv_opt_helpers.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"

namespace {

// Rescales 16-bit activations with a per-channel scale, a common multiplier and a rounding right
// shift, and converts bias vectors between float and quantized 32-bit form. The three residual ops
// differ only in how they read a source value; each hands a reader to one shared walk, which
// checks the operands, picks the scales for each block of 32 channels and stores the result of
// scale_value. The bias ops are plain loops over the last dimension and do not pad.
constexpr char kLogFile[] = "conv_residual_scaling";

using trisk::conv_opt::bytes_from_origin;
using trisk::conv_opt::origin;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// Zero words pass without a look at the storage, so an op on zero channels succeeds.
bool holds_words(Tensor const& t, uint64_t words) { return words == 0 || bytes_from_origin(t) >= 4 * words; }

// The reference can be written through even though t is const; the shared walk stores its output
// this way.
template <class T>
auto& element(T const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  return *static_cast<typename T::element_type*>(trisk::ops_int::element_at(t, b, h, w, d, nullptr));
}

// The 32 scales of depth block g: the first 32 halfwords of the block at
// table entry g.
template <class Scales>
int16_t const* scales_of(Scales const& s, uint32_t g) {
  trisk::ops_int::CroutonGrid<Scales> grid(s);
  return static_cast<int16_t const*>(*grid.entry_padded(0, 0, 0, 32 * g));
}

struct Residual {
  int8_t m;
  int32_t r;
};

// Reads words 1 and 2 and skips word 0, though all three must be present. Only the low byte of
// word 1 counts and it is signed, so 0xFF means -1.
bool residual_params(Int32Tensor const& p, Residual* r) {
  if (!holds_words(p, 3)) return false;
  auto const* w = reinterpret_cast<int32_t const*>(origin(p));
  r->m = static_cast<int8_t>(static_cast<uint8_t>(w[1] & 0xFF));
  r->r = w[2];
  return true;
}

// The walk shared by the three forms: every output element of the data's
// extents, value(b, h, w, d) from the source reader.
template <class Out, class Scales, class Value>
GraphStatus residual(Out& out, dims4 const& data, Scales const& scales, Int32Tensor const& params, bool sources_ok,
                     Value value) {
  Residual p;
  const dims4 o = dims_of(out), sd = dims_of(scales);
  const uint32_t D = data[3];
  // Zero depth succeeds before any operand is checked, even when the caller passed sources_ok as
  // false.
  if (D == 0) return GraphStatus(0);
  const uint32_t groups = (D + 31) / 32;
  trisk::ops_int::CroutonGrid<Scales> sg(scales);
  // One depth block of scales is needed for each started group of 32 channels, so 40 channels need
  // two.
  const bool scales_ok = trisk::ops_int::storage_covers_dims(scales) && sg.depth_blocks >= groups && sd[0] != 0 &&
                         sd[1] != 0 && sd[2] != 0;
  // This call also fills p, which is read only after the whole condition has passed.
  if (!residual_params(params, &p) || !sources_ok || !scales_ok || !trisk::ops_int::covers(o, data) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("residual scaling of %ux%ux%ux%u: output, scales, parameters or inputs do not hold it", data[0],
                data[1], data[2], data[3]);
    return GraphStatus(255);
  }
  // Depth blocks form the outer loop so that the scale pointer is looked up once per block. With
  // 40 channels the second block covers d = 32 to 39 and uses scales 0 to 7.
  for (uint32_t g = 0; g < groups; ++g) {
    int16_t const* s = scales_of(scales, g);
    for (uint32_t b = 0; b < data[0]; ++b)
      for (uint32_t h = 0; h < data[1]; ++h)
        for (uint32_t w = 0; w < data[2]; ++w)
          for (uint32_t d = 32 * g; d < D && d < 32 * g + 32; ++d)
            element(out, b, h, w, d) = conv_residual::scale_value(value(b, h, w, d), p.m, s[d % 32], p.r);
  }
  return GraphStatus(0);
}

}  // namespace

namespace conv_residual {

// Multiplies by m and by s as a fraction of 32768, then divides by 2^r, rounding half up at both
// steps. For x = 1000, m = 64, s = 16384 and r = 5, the first step gives 32000 and the shift gives
// 1000.
uint16_t scale_value(uint16_t x, int8_t m, int16_t s, int32_t r) {
  // Widened before multiplying: the largest magnitude, 65535 x 128 x 32768 x 2, is about 5.5 x
  // 10^11 and does not fit 32 bits.
  const int64_t prod = int64_t{x} * m * s * 2;
  int64_t t = (prod + 32768) >> 16;
  t = t > INT32_MAX ? INT32_MAX : t < INT32_MIN ? INT32_MIN : t;
  // A zero or negative r leaves the value unshifted.
  int64_t y = t;
  // Shifts past 62 leave the sign.
  if (r > 0) y = (t + (int64_t{1} << (r > 62 ? 62 : r - 1))) >> (r > 63 ? 63 : r);
  // Clamps rather than wraps: a negative multiplier or scale, which makes the product negative,
  // ends at 0.
  return static_cast<uint16_t>(y < 0 ? 0 : y > 65535 ? 65535 : y);
}

}  // namespace conv_residual

// Computes value / scale + offset with the output's own quantization parameters; the third operand
// is not read.
GraphStatus requantize_bias(QuantInt32Tensor& out, PlainFloatTensor const& in, PlainFloatTensor const&) {
  const uint32_t n = dims_of(in)[3];
  if (!holds_words(out, n) || !holds_words(in, n)) {
    OPLOG_ERROR("requantized bias of %u channels: output or input holds too few values", n);
    return GraphStatus(255);
  }
  auto const* src = reinterpret_cast<float const*>(origin(in));
  auto* dst = reinterpret_cast<int32_t*>(origin(out));
  const float inv = out.interface_scale_recip(), off = static_cast<float>(out.interface_offset());
  for (uint32_t i = 0; i < n; ++i) {
    // The fused multiply-add rounds once, and nearbyint follows the current rounding mode, by
    // default ties to even: 0.3125 with a reciprocal of 8 and offset 0 is 2.5 and becomes 2.
    const float q = std::nearbyint(std::fmaf(src[i], inv, off));
    // NaN and out-of-range values are handled before the cast, which is undefined for them. As a
    // float, 2147483647 is 2^31, so the test catches exactly the values that do not fit.
    dst[i] = std::isnan(q) ? 0 : q >= 2147483647.0f ? INT32_MAX : q <= -2147483648.0f ? INT32_MIN : static_cast<int32_t>(q);
  }
  return GraphStatus(0);
}

GraphStatus dequantize_bias_dynamic(PlainFloatTensor& out, QuantInt32Tensor const& bias, PlainFloatTensor const& a,
                                    PlainFloatTensor const& b) {
  const uint32_t n = dims_of(bias)[3];
  if (!holds_words(out, n) || !holds_words(bias, n) || !holds_words(a, 1) || !holds_words(b, 1)) {
    OPLOG_ERROR("dequantized bias of %u channels: output or inputs hold too few values", n);
    return GraphStatus(255);
  }
  // Only the first element of each is used: their product is one common factor for all channels.
  const float fa = *reinterpret_cast<float const*>(origin(a)), fb = *reinterpret_cast<float const*>(origin(b));
  const float step = bias.interface_scale(), off = static_cast<float>(bias.interface_offset());
  auto const* q = reinterpret_cast<int32_t const*>(origin(bias));
  auto* dst = reinterpret_cast<float*>(origin(out));
  // With factors 0.5 and 0.5, scale 2, offset 2 and a stored 10, the result is 0.25 x (2 x 8) = 4.
  // The grouping fixes where single-precision rounding happens.
  for (uint32_t i = 0; i < n; ++i) dst[i] = (fa * fb) * (step * (static_cast<float>(q[i]) - off));
  return GraphStatus(0);
}

// The plain form: the reader returns the input element unchanged and the input's own extents drive
// the walk.
template <class Out, class In, class Scales>
GraphStatus apply_residual_conv_scale(Out& out, In const& in, Scales const& scales, Int32Tensor const& params) {
  return residual(out, dims_of(in), scales, params, trisk::ops_int::storage_covers_dims(in),
                  [&](unsigned b, unsigned h, unsigned w, unsigned d) { return element(in, b, h, w, d); });
}

// Image 2n of the batched input holds the low bytes of image n, 2n + 1 the high bytes.
template <class Out, class In, class Scales>
GraphStatus apply_residual_conv_scale_u16_from_batch(Out& out, In const& in, Scales const& scales,
                                                     Int32Tensor const& params) {
  dims4 d = dims_of(in);
  // Parity is tested before the batch is halved. An odd batch is not refused here but through the
  // shared walk, which logs it and returns 255.
  const bool ok = d[0] % 2 == 0 && trisk::ops_int::storage_covers_dims(in);
  d[0] /= 2;
  return residual(out, d, scales, params, ok, [&](unsigned b, unsigned h, unsigned w, unsigned c) {
    // Low byte 0x34 and high byte 0x12 give 52 + 256 x 18 = 4660, which is 0x1234.
    return static_cast<uint16_t>(element(in, 2 * b, h, w, c) + 256 * element(in, 2 * b + 1, h, w, c));
  });
}

template <class Out, class In, class Scales, class Mask>
GraphStatus apply_residual_conv_scale_u16_from_batch_mask(Out& out, In const& in, Scales const& scales,
                                                          Mask const& mask, Int32Tensor const& params) {
  dims4 d = dims_of(in);
  d[0] /= 2;
  // Reads the batch size from the input again because d[0] is already halved. The mask is checked
  // against the halved extents, as it has one image per output image.
  const bool ok = dims_of(in)[0] % 2 == 0 && trisk::ops_int::storage_covers_dims(in) &&
                  trisk::ops_int::covers(dims_of(mask), d) && trisk::ops_int::storage_covers_dims(mask);
  return residual(out, d, scales, params, ok, [&](unsigned b, unsigned h, unsigned w, unsigned c) {
    // A masked element enters scale_value as 0 and comes out as 0 for any multiplier, scale or
    // shift, because the rounding terms alone never reach 1.
    if (element(mask, b, h, w, c) == 0) return uint16_t{0};
    return static_cast<uint16_t>(element(in, 2 * b, h, w, c) + 256 * element(in, 2 * b + 1, h, w, c));
  });
}

namespace {
using H = QUint16CroutonTensor;
using HT = QUint16CroutonTensor_TCM;
using HB = BatchedQUint16CroutonTensor;
using HBT = BatchedQUint16CroutonTensor_TCM;
}  // namespace

template GraphStatus apply_residual_conv_scale<H, H, H>(H&, H const&, H const&, Int32Tensor const&);
template GraphStatus apply_residual_conv_scale_u16_from_batch<H, HB, H>(H&, HB const&, H const&, Int32Tensor const&);

// Taking the functions' addresses here instantiates the remaining type combinations, among them
// both mask forms.
ZP_REGISTER_OPS(trisk::op<"q::requant_bias", &requantize_bias>,
                trisk::op<"q::dequantize_bias_dynamic", &dequantize_bias_dynamic>,
                trisk::op<"q::ConvLayer.opt.apply_residual_scaling", &apply_residual_conv_scale<HT, HT, HT>>,
                trisk::op<"q::ConvLayer.opt.apply_residual_scaling", &apply_residual_conv_scale<H, H, H>>,
                trisk::op<"q::ConvLayer.opt.convert_from_batch_and_scale",
                          &apply_residual_conv_scale_u16_from_batch<H, HB, H>>,
                trisk::op<"q::ConvLayer.opt.convert_from_batch_and_scale",
                          &apply_residual_conv_scale_u16_from_batch<H, HBT, H>>,
                trisk::op<"q::ConvLayer.opt.convert_from_batch_and_scale.mask",
                          &apply_residual_conv_scale_u16_from_batch_mask<H, HB, H, QUint8CroutonTensor>>,
                trisk::op<"q::ConvLayer.opt.convert_from_batch_and_scale.mask",
                          &apply_residual_conv_scale_u16_from_batch_mask<H, HBT, H, QUint8CroutonTensor>>);
