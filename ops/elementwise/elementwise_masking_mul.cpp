// The masking multiply: every channel of a pixel times the pixel's channel K.
// Four-channel 8-bit and 16-bit flat tensors with K = 3 take a fixed-point
// path (both factors halved, the factor 4 folded into the multiplier); every
// other case, and ratios that path cannot express, the float reference.
#include "ops/elementwise/elementwise_masking_mul.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "ops/common/op_util.h"
#include "kernels/include/multiplier_word.h"
#include "ops/common/requant_code.h"

namespace {

// Multiplies each output channel by channel K of the same input pixel, where K is the extent of
// the shape argument's last dimension. fancymul_impl first checks that the input covers the
// output's pixels and channel K, then chooses a path. The integer path takes its multiplier and
// shift from fast_scale; 8-bit codes run an inline 32-bit loop and 16-bit codes go through
// fast_element. Otherwise a float loop dequantizes, multiplies and requantizes, or, for the
// generic Tensor, reads and writes through the value interfaces.
constexpr char kLogFile[] = "elementwise";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// The text depends on the element size alone, so a TCM class logs the same line as its plain
// counterpart. Tensor is tested first because the later branch names element_type, and a discarded
// branch is not instantiated.
template <class T>
constexpr char const* instance_text() {
  if constexpr (std::is_same_v<T, Tensor>) {
    return "GraphStatus fancymul_impl(TType &, const TType &, const TensorShape<4> &) [TType = Tensor]";
  } else if constexpr (sizeof(typename T::element_type) == 1) {
    return "GraphStatus fancymul_impl(TType &, const TType &, const TensorShape<4> &) [TType = "
           "ConcreteTensor<Tdefs::QuantUint8>]";
  } else {
    return "GraphStatus fancymul_impl(TType &, const TType &, const TensorShape<4> &) [TType = "
           "ConcreteTensor<Tdefs::QuantUint16>]";
  }
}

}  // namespace

namespace trisk::masking_mul {

// Splits 4r rather than r because the path multiplies two halved factors, whose product is a
// quarter of the real one. A zero or negative exponent shift becomes s, so callers must test
// usable before they use M and s.
FastScale fast_scale(float r) {
  const float r4 = 4.0f * r;
  const MantissaSplit sp = split_mantissa(r4);
  const uint32_t s = sp.e < 0 ? static_cast<uint32_t>(-sp.e) : 0;
  // 4r at or above 0.5 (and 0, NaN or infinity) the multiplier cannot hold.
  const bool usable = r4 > 0.0f && sp.e < 0;
  return {sp.m, s, usable};
}

// Computes 4r * hx * hm plus the output offset, in codes. With M = 16384 and s = 1 (r = 1/16),
// zero offsets, x = 41 and mask = 21, the halves are 20 and 10, t is 100 and the result is (100 +
// 1) >> 1 = 50. The exact product is about 53.8; the difference is the low bits dropped by
// halving.
template <unsigned Bits>
int32_t fast_element(int32_t x, int32_t mask, int32_t off_in, int32_t off_out, FastScale const& f) {
  constexpr int64_t lo = Bits == 8 ? -32768 : INT32_MIN, hi = Bits == 8 ? 32767 : INT32_MAX;
  constexpr int32_t top = Bits == 8 ? 255 : 65535;
  auto sat = [&](int64_t v) { return v < lo ? lo : v > hi ? hi : v; };
  const int64_t hx = (x - off_in) >> 1, hm = (mask - off_in) >> 1;  // floor halves
  const int64_t p = hx * hm;
  const int64_t t = sat((p * f.M * 2 + 32768) >> 16);
  // offOut * 2^s, with a shift this wide already past every limit.
  const int64_t os = f.s >= 40 ? (off_out > 0 ? int64_t{1} << 40 : off_out < 0 ? -(int64_t{1} << 40) : 0)
                               : int64_t{off_out} * (int64_t{1} << f.s);
  // The offset is added while still scaled by 2^s, so product and offset share the one rounding of
  // the final shift.
  const int64_t v = sat(t + os);
  // Adding half of 2^s rounds to nearest with ties upward; s = 0 is split off because its half
  // would need a shift by -1.
  const int64_t o = f.s == 0 ? v : (v + (int64_t{1} << (f.s - 1))) >> f.s;
  return static_cast<int32_t>(o < 0 ? 0 : o > top ? top : o);
}

template int32_t fast_element<8>(int32_t, int32_t, int32_t, int32_t, FastScale const&);
template int32_t fast_element<16>(int32_t, int32_t, int32_t, int32_t, FastScale const&);

}  // namespace trisk::masking_mul

template <class TType>
GraphStatus fancymul_impl(TType& out, TType const& in, TensorShape<4> const& shape) {
  const unsigned K = shape.dim(3);
  const dims4 e = dims_of(out), ei = dims_of(in);
  // The input is read at the output's pixels, each channel below D and K.
  const uint64_t need = e[3] > uint64_t{K} + 1 ? e[3] : uint64_t{K} + 1;
  // An output without elements skips the checks, since no loop below would touch storage. Pixel
  // extents must match exactly, but the input may have more channels than the output: K = 3 with
  // two output channels needs four input channels.
  if (trisk::ops_int::count_of(e) != 0 &&
      (ei[0] != e[0] || ei[1] != e[1] || ei[2] != e[2] || ei[3] < need || !trisk::ops_int::storage_covers_dims(in) ||
       !trisk::ops_int::storage_covers_dims(out))) {
    OPLOG_ERROR("MaskingMul: input %ux%ux%ux%u cannot mask an output of %ux%ux%ux%u by channel %u", ei[0], ei[1],
                ei[2], ei[3], e[0], e[1], e[2], e[3], K);
    return -1;
  }
  if constexpr (!std::is_same_v<TType, Tensor>) {
    using E = typename TType::element_type;
    // Both factors come from the same input, so its scale enters twice.
    const float r = in.interface_scale() * in.interface_scale() * out.interface_scale_recip();
    const auto f = trisk::masking_mul::fast_scale(r);
    // Halved codes fit the element's signed lanes only for an offset inside
    // the code range.
    const int32_t zin = in.interface_offset();
    // For 8 bits the extreme differences are 255 - 0 and 0 - 255, whose floor halves are 127 and
    // -128, just inside a signed byte.
    const bool in_range = zin >= 0 && zin <= (sizeof(E) == 1 ? 255 : 65535);
    // With four channels on both sides and equal pixel extents the two tensors have the same
    // strides, so one index px serves input and output.
    if (K == 3 && e[3] == 4 && ei[3] == 4 && f.usable && in_range) {
      const uint64_t n = trisk::ops_int::count_of(e);
      auto const* x = static_cast<E const*>(*in.data_ptr());
      auto* o = static_cast<E*>(*out.data_ptr());
      const int32_t zi = in.interface_offset(), zo = out.interface_offset();
      if constexpr (sizeof(E) == 1) {
        // In 32-bit lanes: |p M 2| stays below 2^31, and a shift of 16 or
        // more leaves nothing of a 16-bit value, so it counts as 16.
        const int32_t M2 = 2 * f.M, sc = f.s > 16 ? 16 : static_cast<int32_t>(f.s);
        const int64_t os64 = int64_t{zo} * (int64_t{1} << sc);
        // t lies within 16 bits, so an offset of 2^17 in either direction already drives the sum
        // past the saturation limits; clamping there changes no result and keeps t + os inside 32
        // bits.
        const int32_t os = static_cast<int32_t>(os64 < -(1 << 17) ? -(1 << 17) : os64 > (1 << 17) ? (1 << 17) : os64);
        const int32_t half = sc == 0 ? 0 : 1 << (sc - 1);
        for (uint64_t px = 0; px < n; px += 4) {
          // The mask is read once per pixel, before channel 3 of the output is stored.
          const int32_t hm = (int32_t{x[px + 3]} - zi) >> 1;
          for (unsigned c = 0; c < 4; ++c) {
            const int32_t hx = (int32_t{x[px + c]} - zi) >> 1;
            int32_t t = (hx * hm * M2 + 32768) >> 16;
            t = t < -32768 ? -32768 : t > 32767 ? 32767 : t;
            int32_t v = t + os;
            v = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
            const int32_t q = (v + half) >> sc;
            o[px + c] = static_cast<E>(q < 0 ? 0 : q > 255 ? 255 : q);
          }
        }
      } else {
        for (uint64_t px = 0; px < n; px += 4) {
          const int32_t m = x[px + 3];
          for (unsigned c = 0; c < 4; ++c)
            o[px + c] = static_cast<E>(trisk::masking_mul::fast_element<16>(x[px + c], m, zi, zo, f));
        }
      }
      return 0;
    }
  }
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:1040:Masking Multiplication reference Code. %s\n", kLogFile, instance_text<TType>());
  if constexpr (std::is_same_v<TType, Tensor>) {
    trisk::ops_int::for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      trisk::InterfaceRef rx, ry, ro;
      void const* px = trisk::ops_int::element_at(in, b, h, w, d, &rx);
      const float xv = rx.read_float(px);
      void const* py = trisk::ops_int::element_at(in, b, h, w, K, &ry);
      const float yv = ry.read_float(py);
      void* po = trisk::ops_int::element_at(out, b, h, w, d, &ro);
      ro.write_float(po, xv * yv);
    });
  } else {
    using E = typename TType::element_type;
    auto const* x = static_cast<E const*>(*in.data_ptr());
    auto* o = static_cast<E*>(*out.data_ptr());
    const int32_t zi = in.interface_offset();
    const float si = in.interface_scale(), ro = out.interface_scale_recip(), zo = float(out.interface_offset());
    trisk::ops_int::for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      // Input and output positions are computed separately because their channel counts may differ
      // here.
      const uint64_t base = (uint64_t{b} * ei[1] + h) * ei[2] + w;
      // The subtraction is done in 64 bits so that no offset can overflow it. With offset 10 and
      // scale 0.5, codes 14 and 16 become 2.0 and 3.0, and 6.0 is requantized.
      const float xv = float(int64_t{x[base * ei[3] + d]} - zi) * si;
      const float yv = float(int64_t{x[base * ei[3] + K]} - zi) * si;
      o[((uint64_t{b} * e[1] + h) * e[2] + w) * e[3] + d] = trisk::ops_int::quantize_code<E>(xv * yv, ro, zo);
    });
  }
  return 0;
}

// The TCM versions are instantiated by the registration below, which takes their addresses.
template GraphStatus fancymul_impl(QuantUint8Tensor&, QuantUint8Tensor const&, TensorShape<4> const&);
template GraphStatus fancymul_impl(QuantUint16Tensor&, QuantUint16Tensor const&, TensorShape<4> const&);
template GraphStatus fancymul_impl(Tensor&, Tensor const&, TensorShape<4> const&);

ZP_REGISTER_OPS(trisk::op<"q::MaskingMul", &fancymul_impl<QuantUint8Tensor>>,
                trisk::op<"q::MaskingMul", &fancymul_impl<QuantUint8Tensor_TCM>>,
                trisk::op<"q::MaskingMul", &fancymul_impl<QuantUint16Tensor>>,
                trisk::op<"q::MaskingMul", &fancymul_impl<QuantUint16Tensor_TCM>>,
                trisk::op<"q::MaskingMul", &fancymul_impl<Tensor>>);
