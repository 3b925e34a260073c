// Hard swish on 16-bit tensors: the kernels of the layout when the step
// ratio suits their scale words, the float reference otherwise.
#include "ops/unary/hardswish.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/quant_activation.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"
#include "kernels/include/multiplier_word.h"

namespace {

// Requantizes hard swish on 16-bit codes, choosing the path by the ratio of input to output step.
// hardswish_16_impl first checks that both tensors have storage for the input's dims. A ratio
// outside the kernels' range sends each element through the float rule in reference; otherwise two
// scale words and the offsets go to the block or flat kernel. Signed codes exist only in flat form
// here and are shifted into the unsigned range around the kernel call.
constexpr char kLogFile[] = "hardswish";

template <class T>
constexpr bool is_crouton_v = requires { T::layout::block_rows; };

}  // namespace

namespace trisk::hardswish16 {

uint32_t scale_word(float v, int l_max, int r_max) { return encode_signed_q15_word(v, l_max, r_max); }

// The bounds are 2^−15 and 2^6, matching the shift limits 15 and 6 given to scale_word for this
// ratio; change them together. Zero and negative ratios fail as well.
bool kernel_ratio(float r) { return r >= 3.0517578e-05f && r < 64.0f; }  // false for a NaN

int32_t reference(int32_t x, int32_t z_in, float s_in, int32_t z_out, float s_out_inv, bool is_signed) {
  // The difference is taken in 64 bits, so an extreme offset cannot overflow before the conversion
  // to float.
  const float v = static_cast<float>(int64_t{x} - z_in) * s_in;
  // For v = 1 this gives 1 · 4 / 6 ≈ 0.667; from v = 3 up it returns v, and from −3 down it
  // returns zero.
  const float w = v * std::min(std::max(v + 3.0f, 0.0f), 6.0f) / 6.0f;
  // A NaN converts to -1 before the saturation, as every code store does
  // (0 for unsigned codes); this copy stored the output offset.
  const float zo = static_cast<float>(z_out);
  return is_signed ? int32_t{ops_int::quantize_code<int16_t>(w, s_out_inv, zo)}
                   : int32_t{ops_int::quantize_code<uint16_t>(w, s_out_inv, zo)};
}

}  // namespace trisk::hardswish16

template <class T>
GraphStatus hardswish_16_impl(T& out, T const& in) {
  using trisk::hardswish16::reference;
  constexpr bool is_signed = std::is_same_v<typename T::element_type, int16_t>;
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  const int32_t z_in = in.interface_offset(), z_out = out.interface_offset();
  const float s_in = in.interface_scale(), inv = out.interface_scale_recip();
  const float r = s_in * inv;
  if (!trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("HardSwish: the input has no storage for its elements");
    return -1;
  }
  // The output may be larger than the input but must cover it in every dimension, since both paths
  // write at the input's extent.
  if (!trisk::ops_int::covers(trisk::ops_int::dims_of(out), e) || !trisk::ops_int::storage_covers_dims(out)) {
    ZP_OPINT_SMALL_OUTPUT(trisk::ops_int::dims_of(out), e);
    return -1;
  }
  if (!trisk::hardswish16::kernel_ratio(r)) {
    if (zeltodsp_log_level() > 0) zeltodsp_log(1, "%s:100:WARNING:Hardswish u16 using reference code\n", kLogFile);
    // Going by coordinates makes this loop independent of layout, so it serves flat and block
    // tensors alike and writes no padding. The offsets are used here unclamped.
    trisk::ops_int::for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      long idx[4] = {long(b), long(h), long(w), long(d)};
      const int32_t x = *const_cast<T&>(in).element_ptr(4, idx);
      *out.element_ptr(4, idx) = static_cast<typename T::element_type>(reference(x, z_in, s_in, z_out, inv, is_signed));
    });
    return 0;
  }
  const uint32_t sw1 = trisk::hardswish16::scale_word(r, 6, 15);
  // Measures the input step in units of 3 / 32768, so a real value of 3, where the curve's bend
  // ends, corresponds to 32768.
  const uint32_t sw2 = trisk::hardswish16::scale_word(s_in / (3.0f / 32768.0f), 14, 31);
  // The kernels' 32-bit lanes: offsets far outside the codes saturate
  // anyway; keep them where the lanes hold the difference.
  const int32_t zi = std::clamp(z_in, -(1 << 20), 1 << 20), zo = std::clamp(z_out, -(1 << 20), 1 << 20);
  if constexpr (is_crouton_v<T>) {
    const unsigned n = in.blocktab_len();
    if (out.blocktab_len() < n) {
      OPLOG_ERROR("HardSwish: the output holds %u blocks, the input %u", out.blocktab_len(), n);
      return -1;
    }
    // Two vectors per row, at most the 16 of an 8-row block: height 3 gives 6.
    const int32_t nvec = static_cast<int32_t>(std::min(16u, 2 * trisk::ops_int::dims_of(out)[1]));
    sarn_hardswish_crouton_u16(reinterpret_cast<uint16_t const* const*>(in.blocktab_ptr()),
                               reinterpret_cast<uint16_t* const*>(out.blocktab_ptr()), static_cast<int32_t>(n), zi, zo,
                               sw1, sw2, nvec);
  } else {
    const uint64_t cnt = trisk::ops_int::count_of(e);
    if (cnt == 0) return 0;
    auto const* src = static_cast<uint16_t const*>(const_cast<T&>(in).raw_data());
    auto* dst = static_cast<uint16_t*>(out.raw_data());
    if constexpr (is_signed) {
      // Signed codes as the unsigned kernel's: both offsets and every code
      // moved by 32768 (the top bit flipped), in the output's storage.
      for (uint64_t i = 0; i < cnt; ++i) dst[i] = static_cast<uint16_t>(src[i] ^ 0x8000u);
      // Runs in place on the output, which already holds the shifted codes; the input is not read
      // again.
      sarn_hardswish_flat_u16(dst, dst, static_cast<int32_t>(cnt), zi + 32768, zo + 32768, sw1, sw2);
      // Undoes the shift, as the kernel's results are still relative to the moved output offset.
      for (uint64_t i = 0; i < cnt; ++i) dst[i] = static_cast<uint16_t>(dst[i] ^ 0x8000u);
    } else {
      sarn_hardswish_flat_u16(src, dst, static_cast<int32_t>(cnt), zi, zo, sw1, sw2);
    }
  }
  return 0;
}

template GraphStatus hardswish_16_impl(QuantInt16Tensor&, QuantInt16Tensor const&);
template GraphStatus hardswish_16_impl(QuantUint16Tensor&, QuantUint16Tensor const&);
template GraphStatus hardswish_16_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&);

// One operator name covers all six tensor types; the element type and layout select the branches
// inside the template.
ZP_REGISTER_OPS(trisk::op<"q::HardSwish", &hardswish_16_impl<QuantInt16Tensor>, 4>,
                trisk::op<"q::HardSwish", &hardswish_16_impl<QuantInt16Tensor_TCM>, 4>,
                trisk::op<"q::HardSwish", &hardswish_16_impl<QuantUint16Tensor>, 4>,
                trisk::op<"q::HardSwish", &hardswish_16_impl<QuantUint16Tensor_TCM>, 4>,
                trisk::op<"q::HardSwish", &hardswish_16_impl<QUint16CroutonTensor>, 4>,
                trisk::op<"q::HardSwish", &hardswish_16_impl<QUint16CroutonTensor_TCM>, 4>);
