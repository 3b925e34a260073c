// "q::Power": the reference path and the 16-bit fixed-point vector path.
#include "ops/elementwise/power.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"
#include "ops/common/tile16_walk.h"
#include "kernels/include/multiplier_word.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/value_tensor.h"

namespace trisk {

namespace {

// Computes (a * x + b)^e in two ways. The reference path reads every operand as float, calls the
// math library and quantizes the result, with e, a and b broadcast against the output. The 16-bit
// path first checks that e is a single value below 128, that a is all 1 and b all 0, and otherwise
// falls back to the reference. It then derives fixed-point parameters once, takes this thread's
// share of the tiles and maps every code through element, which works as exp(e * ln|x|) in
// integers.
constexpr char kLogFile[] = "power";


float value_at(Tensor const& t, ops_int::dims4 const& ext, ops_int::dims4 const& out, unsigned n, unsigned h,
               unsigned w, unsigned d) {
  InterfaceRef r;
  // A dim whose size differs from the output's is read at index 0. An operand of 1x1x1x8 against
  // an output of 1x4x4x8 thus varies with d alone.
  void const* p = ops_int::element_at(t, ext[0] == out[0] ? n : 0, ext[1] == out[1] ? h : 0,
                                      ext[2] == out[2] ? w : 0, ext[3] == out[3] ? d : 0, &r);
  return r.read_float(p);
}

// Polynomial coefficients for the logarithm, one column per quarter of the mantissa range. They
// are applied from kC5 down to kC1, and element subtracts kC3 and kC1, so those are stored
// positive.
constexpr int32_t kC5[4] = {-0x1459, -0x0931, -0x04AF, -0x029F};  // 0xEBA7, 0xF6CF, 0xFB51, 0xFD61
constexpr int32_t kC4[4] = {0x50DD, 0x3CA2, 0x2B68, 0x1F59};
constexpr int32_t kC3[4] = {0x7FA2, 0x7864, 0x6BE5, 0x5E9A};
constexpr int32_t kC2[4] = {0xFFFF, 0xFEC8, 0xFAB3, 0xF426};
constexpr int32_t kC1[4] = {0xB171, 0xB15D, 0xB0DB, 0xAFA4};
// The same arrangement for the power of two: one column per quarter of the fraction, from kD3 down
// to kD0, with kD0 subtracted.
constexpr int32_t kD3[4] = {0x03DB, 0x049C, 0x0579, 0x068C};
constexpr int32_t kD2[4] = {0x1EAA, 0x1D88, 0x1AEE, 0x1610};
constexpr int32_t kD1[4] = {0x58BB, 0x5907, 0x5A5A, 0x5E0C};
constexpr int32_t kD0[4] = {0x0001, 0x0008, 0x0042, 0x0133};

}  // namespace

namespace power_fixed {

// Breaks a positive factor into a multiplier and a left and a right shift; element applies M as M
// / 32768.
Split split(float f) {
  const MultiplierShifts s = multiplier_shifts(f, 1, 111);
  return {s.m, s.l, s.r};
}

Params params(float e, float step_in, int32_t off_in, float out_recip, int32_t off_out) {
  Params p{};
  // The exponent is rounded to steps of 1/256: 0.5 gives 128 and 2.2 gives 563. Negative exponents
  // and NaN fall to 0, and huge values are capped before the cast, which would otherwise be
  // undefined.
  const float t = e * 256.0f + 0.5f;
  const uint32_t e8 = !(t > 0.0f) ? 0u : t >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(t);
  p.e8 = static_cast<int16_t>(static_cast<uint16_t>(e8));
  // The factor 32768 makes the scaled input come out in Q15, so a real 1.0 is 32768.
  p.in = split(step_in * 32768.0f);
  p.out = split(out_recip);
  p.off_in = off_in;
  p.off_out = off_out;
  return p;
}

uint16_t element(Params const& p, uint16_t q) {
  // Distance from the zero offset, that is |x| in code steps; the sign is dealt with at the end.
  const int64_t ad = q > p.off_in ? int64_t{q} - p.off_in : int64_t{p.off_in} - q;
  // |x| in Q15; past 32 bits the lane saturates.
  const int64_t v = p.in.L >= 34 ? (ad == 0 ? 0 : int64_t{1} << 34) : ad << p.in.L;
  // From 2^33 on, the product is replaced by the largest 32-bit value.
  const int32_t x0 = v >= (int64_t{1} << 33) ? INT32_MAX : sarn::saturate<int32_t>((v * p.in.M * 2) >> 16);
  const int32_t X = p.in.R >= 31 ? 0 : x0 >> p.in.R;
  const uint32_t ux = static_cast<uint32_t>(X);
  // The count of leading zeros is undefined for 0, so 32 is set by hand, and the shift by 32 below
  // is avoided too.
  const int lz = ux == 0 ? 32 : __builtin_clz(ux);
  // Writes |x| as 2^k times a mantissa in [0.5, 1). For 1.0, X = 32768 has 16 leading zeros and k
  // = 1.
  const int32_t k = 17 - lz;
  const uint32_t xn = lz >= 32 ? 0u : ux << lz;
  // The 16 bits below the leading one; the mask drops the one itself. The top two of them pick the
  // coefficient column.
  const int64_t U = (xn >> 15) & 0xFFFF;
  const unsigned s = static_cast<unsigned>(U >> 14);
  int64_t pl = kC5[s];
  // Horner steps with U as a fraction of 65536. Each step shifts by 16 after scaling the
  // coefficient by 2^15, so coefficients count half, and each result is saturated to 16 bits.
  pl = sarn::saturate<int16_t>((pl * U + int64_t{kC4[s]} * 32768) >> 16);
  pl = sarn::saturate<int16_t>((pl * U - int64_t{kC3[s]} * 32768) >> 16);
  pl = sarn::saturate<int16_t>((pl * U + int64_t{kC2[s]} * 32768) >> 16);
  pl = sarn::saturate<int16_t>((pl * U - int64_t{kC1[s]} * 32768) >> 16);
  // ln|x| in Q15, as k * ln 2 plus the mantissa's logarithm; 22713 is ln 2 * 32768. For 1.0, U = 0
  // leaves pl = -22713, which cancels k * 22713 to exactly 0.
  const int32_t lnx = k * 22713 + static_cast<int32_t>(pl);
  const int32_t prod = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(lnx) * p.e8));
  // Q15 times an exponent in 1/256 steps has 23 fraction bits; the shift leaves 10. Saturation
  // limits y to about +-32.
  const int32_t y = sarn::saturate<int16_t>(prod >> 13);
  // Changes base from e to 2: 23637 is 16384 / ln 2, so z is the size of log2 of the result with
  // 24 fraction bits. Its top byte n is the whole part and f the fraction.
  const uint32_t z = static_cast<uint32_t>(y < 0 ? -y : y) * 23637u;
  const int32_t n = sarn::saturate<int16_t>(z >> 24);
  const int64_t f = (z >> 8) & 0xFFFF;
  // For a negative logarithm, 2^-(n + f) is taken as 2^-(n + 1) * 2^(1 - f), keeping the fraction
  // positive; the -15 - n in t below supplies the extra halving. For f = 0 the fraction is capped
  // at 65535.
  const int64_t fp = y < 0 ? std::min<int64_t>(65535, 65536 - f) : f;
  const unsigned s2 = static_cast<unsigned>(fp >> 14);
  int64_t r = kD3[s2];
  r = sarn::saturate<int16_t>((r * fp + int64_t{kD2[s2]} * 32768) >> 16);
  r = sarn::saturate<int16_t>((r * fp + int64_t{kD1[s2]} * 32768) >> 16);
  r = sarn::saturate<int16_t>((r * fp - int64_t{kD0[s2]} * 32768) >> 16);
  // P is 2^fp in Q14. For fp = 0 the polynomial ends at r = -1, which the added 1 lifts to 0,
  // giving exactly 16384, or 1.0.
  const int64_t P = std::clamp<int64_t>(r + 1 + 16384, 0, 65535);
  const int64_t W = sarn::saturate<int32_t>((P * p.out.M * 2) >> 16);
  // Gathers the output scale's shifts, the 14 fraction bits of P and the whole part n into one
  // shift, so just one is applied to W.
  const int32_t t = sarn::saturate<int16_t>(y >= 0 ? int64_t{p.out.L} - p.out.R - 14 + n : int64_t{p.out.L} - p.out.R - 15 - n);
  int64_t mag;
  // Shifts beyond 16 either way are settled directly as full range or zero, which also bounds the
  // shift counts below.
  if (t > 16) {
    mag = 65535;
  } else if (t < -16) {
    mag = 0;
  } else {
    mag = std::clamp<int64_t>(t >= 0 ? W << t : W >> -t, 0, 65535);
  }
  int64_t out = std::min<int64_t>(65535, mag + p.off_out);
  // With a zero exponent both corrections are skipped, so even x = 0 gives the quantized 1.
  if (p.e8 != 0) {
    if (q == p.off_in) {
      // Zero to a positive power is zero, so the code is the output offset; the logarithm above
      // cannot represent this case.
      out = p.off_out;
    } else if ((p.e8 & 511) == 256 && q < p.off_in) {
      // Only odd whole exponents have e8 & 511 equal to 256: 1 is 256 and 3 is 768, while 2 is
      // 512. A negative x then mirrors the result about the offset, so with offset 1000 a code of
      // 1300 becomes 700, not below 0.
      out = std::max<int64_t>(0, p.off_out - std::max<int64_t>(0, out - p.off_out));
    }
  }
  return static_cast<uint16_t>(out);
}

// Splits units into contiguous shares, the first rem of them one larger. Ten units over four
// slices give starts 0, 3, 6, 8 and counts 3, 3, 2, 2. A slice number past the count gets nothing.
Share share_of(unsigned units, OsS oss) {
  const unsigned n = oss.slice_count(), k = oss.slice_number();
  if (n <= 1) return {0, units};
  const unsigned q = units / n, rem = units % n;
  if (k >= n) return {0, 0};
  return {k * q + (k < rem ? k : rem), q + (k < rem ? 1u : 0u)};
}

}  // namespace power_fixed

template <class TD, class TAB, class TE>
GraphStatus power_impl_v(TD& out, TD const& x, TE const& e, TAB const& a, TAB const& b) {
  const ops_int::dims4 eo = ops_int::dims_of(out);
  if (zeltodsp_log_level() > 0)
    zeltodsp_log(1, "%s:120:WARNING:Power using reference code in(b x h x w x d)=%dx%dx%dx%d\n", kLogFile,
                 static_cast<int>(eo[0]), static_cast<int>(eo[1]), static_cast<int>(eo[2]), static_cast<int>(eo[3]));
  // An empty output succeeds before the operands are examined.
  if (eo[0] == 0 || ops_int::count_of(eo) == 0) return 0;
  const ops_int::dims4 ex = ops_int::dims_of(x), ee = ops_int::dims_of(e), ea = ops_int::dims_of(a),
                       eb = ops_int::dims_of(b);
  // The input at the output's coordinates, the others at index 0 where they
  // are smaller: each must hold what is read of it.
  if (!ops_int::covers(ex, eo) || !ops_int::storage_covers_dims(out) || !ops_int::holds_elements(x) ||
      !ops_int::holds_elements(e) || !ops_int::holds_elements(a) || !ops_int::holds_elements(b) ||
      ops_int::count_of(ee) == 0 || ops_int::count_of(ea) == 0 || ops_int::count_of(eb) == 0) {
    OPLOG_ERROR("Power over %ux%ux%ux%u: an operand without the elements it is read at", eo[0], eo[1], eo[2], eo[3]);
    return -1;
  }
  ops_int::for_each_element(eo, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    InterfaceRef rx;
    void const* px = ops_int::element_at(x, n, h, w, d, &rx);
    const float xv = rx.read_float(px);
    const float ev = value_at(e, ee, eo, n, h, w, d), av = value_at(a, ea, eo, n, h, w, d),
                bv = value_at(b, eb, eo, n, h, w, d);
    // The fused multiply-add rounds a * x + b once before the power is taken.
    const float y = std::pow(std::fmaf(av, xv, bv), ev);
    // A generic Tensor quantizes through its interface; a concrete type is written by element
    // pointer, with the code computed here from the output's scale and offset.
    if constexpr (std::is_same_v<TD, Tensor>) {
      InterfaceRef ro;
      ro.write_float(ops_int::element_at(out, n, h, w, d, &ro), y);
    } else {
      long idx[4] = {long(n), long(h), long(w), long(d)};
      *out.element_ptr(4, idx) = ops_int::quantize_code<typename TD::element_type>(
          y, out.interface_scale_recip(), static_cast<float>(out.interface_offset()));
    }
  });
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TD, class TAB, class TE>
[[gnu::used]] GraphStatus power_impl(TD& out, TD const& x, TE const& e, TAB const& a, TAB const& b) {
  return power_impl_v<trisk::value_tensor_t<TD>, trisk::value_tensor_t<TAB>, trisk::value_tensor_t<TE>>(out, x, e, a,
                                                                                                        b);
}

template <class TD, class TAB, class TE>
GraphStatus power_16_sarn_impl_v(TD& out, TD const& x, TE const& e, TAB const& a, TAB const& b, OsS oss) {
  const ops_int::dims4 ee = ops_int::dims_of(e);
  // The reference calls in this function take no slice argument, so each computes the whole output
  // rather than a share.
  if (ee != ops_int::dims4{1, 1, 1, 1} || !ops_int::holds_elements(e)) return power_impl(out, x, e, a, b);
  InterfaceRef re;
  const float ev = re.read_float(ops_int::element_at(e, 0, 0, 0, 0, &re));
  // The fixed point computes |x|^e alone, for e < 128 (a negative exponent
  // is E8 = 0, the quantized 1 everywhere): a multiplier other than 1, an
  // addend other than 0, an exponent of 128 or more (past the 16-bit lane)
  // or a NaN take the reference, which computes them.
  auto all_equal = [](Tensor const& t, float v) {
    const ops_int::dims4 d = ops_int::dims_of(t);
    // An empty or unbacked a or b counts as not equal, which sends it to the reference and its
    // error report.
    if (ops_int::count_of(d) == 0 || !ops_int::holds_elements(t)) return false;
    bool same = true;
    ops_int::for_each_element(d, [&](unsigned n, unsigned h, unsigned w, unsigned c) {
      InterfaceRef r;
      same = same && r.read_float(ops_int::element_at(t, n, h, w, c, &r)) == v;
    });
    return same;
  };
  if (!(ev < 128.0f) || !all_equal(a, 1.0f) || !all_equal(b, 0.0f))
    return power_impl(out, x, e, a, b);
  const ops_int::dims4 eo = ops_int::dims_of(out);
  // An x too small for the output also goes to the reference, which rejects it.
  if (!ops_int::covers(ops_int::dims_of(x), eo)) return power_impl(out, x, e, a, b);
  if (zeltodsp_log_level() > 0) zeltodsp_log(1, "%s:335:WARNING:=======Power SARN uint16 kernel fired=======\n", kLogFile);
  const power_fixed::Params p = power_fixed::params(ev, x.interface_scale(), x.interface_offset(),
                                                    out.interface_scale_recip(), out.interface_offset());
  // A thread's share of the plane tiles, every batch and depth chunk of each.
  const power_fixed::Share share = power_fixed::share_of(ops_int::plane_tiles(eo, 4), oss);
  // Limits the walk to this slice's tiles; slices write disjoint ranges of them.
  const ops_int::PlaneRun run{share.first, share.count};
  ops_int::one_input_tiles<uint16_t>(
      out, x, eo, ops_int::TileRows::eight,
      [&p](uint16_t* o, uint16_t const* in, unsigned n) {
        const power_fixed::Params q = p;  // a local copy for the loop
        for (unsigned i = 0; i < n; ++i) o[i] = power_fixed::element(q, in[i]);
      },
      &run);
  return 0;
}
template <class TD, class TAB, class TE>
[[gnu::used]] GraphStatus power_16_sarn_impl(TD& out, TD const& x, TE const& e, TAB const& a, TAB const& b, OsS oss) {
  return power_16_sarn_impl_v<trisk::value_tensor_t<TD>, trisk::value_tensor_t<TAB>, trisk::value_tensor_t<TE>>(
      out, x, e, a, b, oss);
}

}  // namespace trisk

namespace {

using fB = QuantUint8Tensor;
using FB = QuantUint8Tensor_TCM;
using cB = QUint8CroutonTensor;
using CB = QUint8CroutonTensor_TCM;
using fH = QuantUint16Tensor;
using FH = QuantUint16Tensor_TCM;
using cH = QUint16CroutonTensor;
using CH = QUint16CroutonTensor_TCM;
using ff = PlainFloatTensor;
using trisk::power_16_sarn_impl;
using trisk::power_impl;

}  // namespace

#define ZP_POWER_INST(D, AB, E)                                                                         \
  template GraphStatus trisk::power_impl<D, AB, E>(D&, D const&, E const&, AB const&, AB const&);
ZP_POWER_INST(fH, ff, ff)
ZP_POWER_INST(fB, ff, ff)
ZP_POWER_INST(Tensor, Tensor, Tensor)
#undef ZP_POWER_INST
template GraphStatus trisk::power_16_sarn_impl<fH, ff, fH>(fH&, fH const&, fH const&, ff const&, ff const&, trisk::OsS);
template GraphStatus trisk::power_16_sarn_impl<cH, ff, cH>(cH&, cH const&, cH const&, ff const&, ff const&, trisk::OsS);
// Forms the tests call whose registered ops take other types.
template GraphStatus trisk::power_16_sarn_impl<cH, ff, fH>(cH&, cH const&, fH const&, ff const&, ff const&, trisk::OsS);
template GraphStatus trisk::power_impl<fH, ff, fH>(fH&, fH const&, fH const&, ff const&, ff const&);

// The fixed-point form is registered for 16-bit data with a 16-bit quantized exponent. A float
// exponent, 8-bit data or generic tensors select the reference form under the same op name.
ZP_REGISTER_OPS(trisk::op<"q::Power", &power_impl<fB, ff, ff>>, trisk::op<"q::Power", &power_impl<fB, ff, fB>>,
                trisk::op<"q::Power", &power_impl<FB, ff, ff>>, trisk::op<"q::Power", &power_impl<FB, ff, FB>>,
                trisk::op<"q::Power", &power_impl<cB, ff, ff>>, trisk::op<"q::Power", &power_impl<cB, ff, cB>>,
                trisk::op<"q::Power", &power_impl<CB, ff, ff>>, trisk::op<"q::Power", &power_impl<CB, ff, CB>>,
                trisk::op<"q::Power", &power_impl<fH, ff, ff>>, trisk::op<"q::Power", &power_impl<FH, ff, ff>>,
                trisk::op<"q::Power", &power_impl<cH, ff, ff>>, trisk::op<"q::Power", &power_impl<CH, ff, ff>>,
                trisk::op<"q::Power", &power_impl<CH, Tensor, Tensor>>,
                trisk::op<"q::Power", &power_impl<FH, ff, Tensor>>,
                trisk::op<"q::Power", &power_impl<FH, Tensor, Tensor>>,
                trisk::op<"q::Power", &power_impl<Tensor, Tensor, Tensor>>,
                trisk::op<"q::Power", &power_16_sarn_impl<fH, ff, CH>>,
                trisk::op<"q::Power", &power_16_sarn_impl<fH, ff, FH>>,
                trisk::op<"q::Power", &power_16_sarn_impl<FH, ff, CH>>,
                trisk::op<"q::Power", &power_16_sarn_impl<FH, ff, FH>>,
                trisk::op<"q::Power", &power_16_sarn_impl<cH, ff, CH>>,
                trisk::op<"q::Power", &power_16_sarn_impl<cH, ff, FH>>,
                trisk::op<"q::Power", &power_16_sarn_impl<CH, ff, CH>>,
                trisk::op<"q::Power", &power_16_sarn_impl<CH, ff, FH>>,
                trisk::op<"q::Power", &power_16_sarn_impl<fH, ff, fH>>,
                trisk::op<"q::Power", &power_16_sarn_impl<FH, ff, fH>>,
                trisk::op<"q::Power", &power_16_sarn_impl<cH, ff, fH>>,
                trisk::op<"q::Power", &power_16_sarn_impl<CH, ff, fH>>);
