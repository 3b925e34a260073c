// Nv12ToRgb: a full-resolution luma plane followed by a half-height plane of
// (U, V) pairs per image, to interleaved 8-bit R, G, B. 16-bit fixed point:
// coefficients in Q14, a saturating 32-bit accumulator, no final rounding.
// Rows go in blocks of 64 columns, then the tail.
#include "ops/io/nv12_to_rgb.h"

#include <cmath>
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "kernels/include/sarn_conventions.h"

namespace {

constexpr char kLogFile[] = "nv12_to_rgb";

struct Channel {
  int32_t cu, cv, bias;
};


// (cU, cV, bias) of one channel from its matrix row, single precision,
// nearest with ties to even.
Channel channel_of(float ku, float kv) {
  return {static_cast<int32_t>(std::nearbyintf(ku * 16384.0f)), static_cast<int32_t>(std::nearbyintf(kv * 16384.0f)),
          static_cast<int32_t>(std::nearbyintf((ku + kv) * -2097152.0f))};
}

uint8_t convert(Channel const& c, int32_t y, int32_t u, int32_t v) {
  const int32_t acc = sarn::saturate<int32_t>(int64_t{sarn::saturate<int32_t>(int64_t{c.bias} + int64_t{c.cu} * u)} + int64_t{c.cv} * v);
  const int32_t s = sarn::saturate<int32_t>(int64_t{256} * y + (acc >> 6));
  const int32_t k = sarn::saturate<uint16_t, int32_t>(s);
  return static_cast<uint8_t>(k >> 8);
}

}  // namespace

template <class Tt, InputFormat F>
GraphStatus nv12_to_rgb_sarn_impl(Tt& out, Tt const& in) {
  using trisk::ops_int::zd;
  const trisk::ops_int::dims4 i = trisk::ops_int::dims_of(in), o = trisk::ops_int::dims_of(out);
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:250:nv12_to_rgb convert (Sarn)... indims=%zdx%zdx%zdx%zd\n", kLogFile, zd(i[0]), zd(i[1]),
                 zd(i[2]), zd(i[3]));
    zeltodsp_log(11, "%s:251: ... outdims=%zdx%zdx%zdx%zd\n", kLogFile, zd(o[0]), zd(o[1]), zd(o[2]), zd(o[3]));
  }
  const unsigned B = o[0], H = o[1], W = o[2];
  // The input must hold every plane row and column pair the output reads.
  if (o[3] != 3 || i[0] < B || uint64_t{i[1]} < uint64_t{H} + (H + 1) / 2 || uint64_t{i[2]} < 2 * uint64_t{(W + 1) / 2} ||
      (trisk::ops_int::count_of(o) != 0 && i[3] == 0)) {
    OPLOG_ERROR("nv12_to_rgb: input %ux%ux%ux%u cannot give an output of %ux%ux%ux%u", i[0], i[1], i[2], i[3], o[0],
                o[1], o[2], o[3]);
    return -1;
  }
  if (trisk::ops_int::count_of(o) == 0) return 0;
  if (!trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("nv12_to_rgb: a tensor has no storage for its elements");
    return -1;
  }
  const Channel ch[3] = {channel_of(0.0f, 1.403f), channel_of(-0.344f, -0.714f), channel_of(1.773f, 0.0f)};
  auto const* src = static_cast<uint8_t const*>(const_cast<Tt&>(in).raw_data());
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  const uint64_t Hi = i[1], Wi = i[2], Di = i[3];
  auto at = [&](uint64_t row, uint64_t x) { return src[(row * Wi + x) * Di]; };
  auto columns = [&](unsigned x0, unsigned n) {
    for (unsigned b = 0; b < B; ++b)
      for (unsigned y = 0; y < H; ++y) {
        const uint64_t luma = uint64_t{b} * Hi + y, chroma = uint64_t{b} * Hi + H + y / 2;
        uint8_t* row = dst + ((uint64_t{b} * H + y) * W + x0) * 3;
        for (unsigned x = x0; x < x0 + n; ++x) {
          const int32_t Y = at(luma, x), U = at(chroma, x & ~1u), V = at(chroma, (x & ~1u) + 1);
          for (unsigned c = 0; c < 3; ++c) *row++ = convert(ch[c], Y, U, V);
        }
      }
  };
  unsigned x0 = 0;
  for (; x0 + 64 <= W; x0 += 64) columns(x0, 64);
  if (x0 < W) columns(x0, W - x0);
  return 0;
}

template GraphStatus nv12_to_rgb_sarn_impl<QuantUint8Tensor, InputFormat::Nv12>(QuantUint8Tensor&,
                                                                                 QuantUint8Tensor const&);
template GraphStatus nv12_to_rgb_sarn_impl<QuantUint8Tensor_TCM, InputFormat::Nv12>(QuantUint8Tensor_TCM&,
                                                                                     QuantUint8Tensor_TCM const&);

ZP_REGISTER_OPS(trisk::op<"q::Nv12ToRgb", &nv12_to_rgb_sarn_impl<QuantUint8Tensor, InputFormat::Nv12>, 4>,
                trisk::op<"q::Nv12ToRgb", &nv12_to_rgb_sarn_impl<QuantUint8Tensor_TCM, InputFormat::Nv12>, 4>);
