// The step closeness tests. The quantized forms read raw stored integers by
// each layout's own element addressing (flat, 5-D, crouton with its start
// offsets and padded extents) and compare them in steps; the plain form
// compares real values read through the value interfaces.
#include "ops/test/close_steps.h"

#include <sys/types.h>

#include <cmath>
#include <cstdint>

#include "engine/tensor/tensor_copy.h"
#include "kernels/include/sarn_conventions.h"

namespace trisk::verify {

namespace {

// Counts the elements whose distance from the reference exceeds a limit and fails the test if
// there is at least one. The three tests share a course: check_dims, the limit parameter, one walk
// over all elements that updates a failure count, then the verdict. The two quantized ones also
// demand matching quantization before they read the limit, because steps of different sizes can't
// be compared. The log level decides what is printed but has no effect on the verdict.
constexpr char kImpl[] = "close_impl";
// Bounds the lines for single elements in one test run. Failures past the bound are still counted,
// so the verdict does not depend on it.
constexpr uint32_t kMaxLines = 20000;

bool debug() { return zeltodsp_log_level() > 10; }

// 64-bit counts and differences printed through "%d" formats: saturated.
int shown(int64_t v) { return sarn::saturate<int32_t>(v); }

// The steps limit: the parameter truncated toward zero, clamped to the 32-bit
// range first; false (after an error line) for a NaN or an empty parameter.
bool steps_limit(Tensor const& steps, char const* unit, int64_t& limit) {
  float v = 0.0f;
  if (!read_param(steps, v)) return false;
  // This has to precede the clamp: fmin returns its other argument for a NaN, so the limit would
  // become 2147483520 and nearly any difference would pass.
  if (std::isnan(v)) {
    zeltodsp_log(0, "%s:44::ERROR:steps limit is not a number\n", unit);
    return false;
  }
  // 2147483520 is the largest float below 2^31; 2147483647 would round up to 2^31 as a float. So
  // 2.9 becomes 2, -0.5 becomes 0 and plus infinity becomes 2147483520. A limit of -1 fails every
  // element, even an equal one, because differences start at 0.
  limit = static_cast<int64_t>(std::fmax(-2147483648.0f, std::fmin(v, 2147483520.0f)));
  return true;
}

// The raw element widened to 32 bits (zero- or sign-extended by its type).
template <class T>
int32_t raw(T const& t, unsigned rank, long const* idx) {
  return static_cast<int32_t>(*t.element_ptr(rank, idx));
}

// The real value of a raw element.
template <class T>
float real_of(T const& t, int32_t q) {
  if constexpr (!T::is_quantized) {
    return static_cast<float>(q);
  } else if constexpr (sizeof(typename T::element_type) == 4) {
    // The subtraction is done in floats because the difference of two 32-bit integers can
    // overflow.
    return (static_cast<float>(q) - static_cast<float>(t.interface_offset())) * t.interface_scale();
  } else {
    // Narrower elements are subtracted as integers first: a raw 130 with offset 128 and scale 0.5
    // gives 2 * 0.5 = 1.0.
    return static_cast<float>(q - t.interface_offset()) * t.interface_scale();
  }
}

template <class TType, class RType>
bool quantization_matches(TType const& dut, RType const& ref) {
  if constexpr (TType::is_quantized && RType::is_quantized) {
    // Scale and offset must both agree, since the tests compare raw numbers: with offset 0, a raw
    // 10 is 5.0 at scale 0.5 but 2.5 at scale 0.25.
    return static_cast<float>(dut.interface_offset()) == static_cast<float>(ref.interface_offset()) &&
           dut.interface_scale() == ref.interface_scale();
  } else if constexpr (TType::is_quantized) {
    // The reference holds plain integers here, so the DUT's raw values are comparable only when
    // its quantization is the identity, where raw 7 means 7.0.
    return dut.interface_offset() == 0 && dut.interface_scale() == 1.0f;
  } else {
    return true;
  }
}

// The "%zd" formats read a ssize_t from the variable arguments, so an unsigned must be converted
// before it is passed.
ssize_t zd(unsigned v) { return static_cast<ssize_t>(v); }

}  // namespace

template <class TType, class RType>
GraphStatus close_steps_quant(TType const& dut, RType const& ref, Tensor const& steps) {
  return guarded("Close_Steps_Quant", [&]() -> GraphStatus {
    // The low byte of the status decides: 0x100 would let the test go on, while 0x103 returns at
    // once with the whole value.
    if (const int st = check_dims(ref, dut); (st & 0xFF) != 0) return st;
    if (!quantization_matches(dut, ref)) {
      if (debug()) zeltodsp_log(11, "%s:24:quantized tensors have scale or offset mismatch\n", kImpl);
      // The offsets print as the floats they were compared as.
      if (debug())
        zeltodsp_log(11, "%s:25:dut offset and scale: %f, %f\n", kImpl,
                     static_cast<double>(static_cast<float>(dut.interface_offset())),
                     static_cast<double>(dut.interface_scale()));
      if (debug())
        zeltodsp_log(11, "%s:26:ref offset and scale: %f, %f\n", kImpl,
                     static_cast<double>(static_cast<float>(ref.interface_offset())),
                     static_cast<double>(ref.interface_scale()));
      return 3;
    }
    constexpr char const* text = close_steps_text<false, TType, RType>();
    const unsigned B = dut.dim(0), H = dut.dim(1), W = dut.dim(2), D = dut.dim(3);
    if (debug())
      zeltodsp_log(11, "%s:30:%s, dut rank=%zd dims=%zdx%zdx%zdx%zd\n", kImpl, text, zd(4), zd(B), zd(H), zd(W), zd(D));
    if (debug())
      zeltodsp_log(11, "%s:32:%s, ref rank=%zd dims=%zdx%zdx%zdx%zd\n", kImpl, text, zd(4), zd(ref.dim(0)),
                   zd(ref.dim(1)), zd(ref.dim(2)), zd(ref.dim(3)));
    int64_t limit = 0;
    if (!steps_limit(steps, kImpl, limit)) return 3;
    uint64_t failures = 0;
    uint32_t logged = 0;
    int64_t max_diff = 0;
    // These sums of real values feed just the SNR line in the log; the verdict comes from the
    // integer differences.
    float signal = 0.0f, noise = 0.0f;
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w)
          for (unsigned d = 0; d < D; ++d) {
            const long idx[4] = {static_cast<long>(b), static_cast<long>(h), static_cast<long>(w),
                                 static_cast<long>(d)};
            // The same logical index goes to both tensors and each resolves it by its own layout,
            // so a crouton DUT can be set against a flat reference element by element.
            const int32_t u = raw(dut, 4, idx), r = raw(ref, 4, idx);
            // In 64 bits: two 32-bit raw values can lie 2^32 - 1 apart.
            const int64_t diff = u > r ? int64_t{u} - r : int64_t{r} - u;
            const float ur = real_of(dut, u), rr = real_of(ref, r);
            signal += rr * rr;
            noise += (ur - rr) * (ur - rr);
            // With a limit of 1, raw values 131 and 130 pass, while 132 and 130 differ by 2 and
            // count as a failure.
            if (diff > limit) {
              if (logged < kMaxLines) {
                if (debug())
                  zeltodsp_log(11,
                               "%s:57:difference=%d, steps allowed=%d, at index [%zd,%zd,%zd,%zd], dut val: %x, ref "
                               "val: %x\n",
                               kImpl, shown(diff), shown(limit), zd(b), zd(h), zd(w), zd(d), static_cast<unsigned>(u),
                               static_cast<unsigned>(r));
                ++logged;
              }
              ++failures;
            }
            if (diff > max_diff) max_diff = diff;
          }
    if (debug())
      zeltodsp_log(11, "%s:66:total number of elements that are further than %d steps: %d\n", kImpl, shown(limit),
                   shown(static_cast<int64_t>(failures)));
    if (debug()) zeltodsp_log(11, "%s:67:maximum step difference: %d\n", kImpl, shown(max_diff));
    if (debug()) {
      // Equal tensors have zero noise, so the quotient is infinite, or NaN if the signal is zero
      // as well. Neither matters beyond the printed text.
      const double snr = 10.0 * static_cast<double>(std::log10(signal / noise));
      zeltodsp_log(11, "%s:68:SNR=%f maximum step difference: %d\n", kImpl, snr, shown(max_diff));
    }
    return failures != 0 ? 3 : 0;
  });
}

// The rank-5 twin of close_steps_quant, with the same order of checks and the same verdict rule.
// It differs in visiting elements through walk_indices, in logging under kCloseLog and in
// computing no real values, so it has no SNR line.
template <class TType, class RType>
GraphStatus close_steps_5D_quant(TType const& dut, RType const& ref, Tensor const& steps) {
  return guarded("Close_Steps_Quant", [&]() -> GraphStatus {
    if (const int st = check_dims(ref, dut); (st & 0xFF) != 0) return st;
    if (!quantization_matches(dut, ref)) {
      if (debug()) zeltodsp_log(11, "%s:394:quantized tensors have scale or offset mismatch\n", kCloseLog);
      return 3;
    }
    constexpr char const* text = close_steps_text<true, TType, RType>();
    unsigned e[5];
    for (unsigned k = 0; k < 5; ++k) e[k] = dut.dim(k);
    if (debug())
      zeltodsp_log(11, "%s:398:%s, dut rank=%zd dims=%zdx%zdx%zdx%zdx%zd\n", kCloseLog, text, zd(5), zd(e[0]), zd(e[1]),
                   zd(e[2]), zd(e[3]), zd(e[4]));
    if (debug())
      zeltodsp_log(11, "%s:400:%s, ref rank=%zd dims=%zdx%zdx%zdx%zdx%zd\n", kCloseLog, text, zd(5), zd(ref.dim(0)),
                   zd(ref.dim(1)), zd(ref.dim(2)), zd(ref.dim(3)), zd(ref.dim(4)));
    int64_t limit = 0;
    if (!steps_limit(steps, kCloseLog, limit)) return 3;
    uint64_t failures = 0;
    uint32_t logged = 0;
    int64_t max_diff = 0;
    // The body changes the counters by reference. It must not keep idx, which points into an array
    // that the walk overwrites at each step.
    walk_indices(e, [&](long const* idx) {
      const ssize_t i0 = idx[0], i1 = idx[1], i2 = idx[2], i3 = idx[3], i4 = idx[4];
      const int32_t u = raw(dut, 5, idx), r = raw(ref, 5, idx);
      const int64_t diff = u > r ? int64_t{u} - r : int64_t{r} - u;
      if (diff > limit) {
        if (logged < kMaxLines) {
          if (debug())
            zeltodsp_log(11,
                         "%s:420:difference=%d, steps allowed=%d, at index [%zd,%zd,%zd,%zd,%zd], dut val: "
                         "%d, ref val: %d\n",
                         kCloseLog, shown(diff), shown(limit), i0, i1, i2, i3, i4, u, r);
          ++logged;
        }
        ++failures;
      }
      if (diff > max_diff) max_diff = diff;
    });
    // The 64-bit count is saturated to fit "%d": 3000000000 failures would print as 2147483647.
    if (debug())
      zeltodsp_log(11, "%s:430:total number of elements that are further than %d steps: %d\n", kCloseLog, shown(limit),
                   shown(static_cast<int64_t>(failures)));
    if (debug()) zeltodsp_log(11, "%s:431:maximum step difference: %d\n", kCloseLog, shown(max_diff));
    return failures != 0 ? 3 : 0;
  });
}

// Works on converted values, so the limit is real and is not truncated: 2.5 allows a difference of
// 2.4. No quantization is compared, so the two tensors may differ in scale and offset.
GraphStatus close_steps_plain(Tensor const& dut, Tensor const& ref, Tensor const& steps) {
  return guarded("Close_Steps_Plain", [&]() -> GraphStatus {
    if (const int st = check_dims(ref, dut); (st & 0xFF) != 0) return st;
    float limit = 0.0f;
    if (!read_param(steps, limit)) return 3;
    const unsigned rank = dut.rank();
    // Must come before the loop that fills e: a rank above 5 would write past its end.
    if (rank != 4 && rank != 5) return 31;
    unsigned e[5] = {1, 1, 1, 1, 1};
    for (unsigned k = 0; k < rank; ++k) e[k] = dut.dim(k);
    uint64_t failures = 0;
    uint32_t logged = 0;
    walk_indices(e, [&](long const* idx) {
      const ssize_t i0 = idx[0], i1 = idx[1], i2 = idx[2], i3 = idx[3], i4 = idx[4];
      InterfaceRef dr{}, rr{};
      void const* dp = dut.element_addr(rank, idx, &dr);
      void const* rp = ref.element_addr(rank, idx, &rr);
      const float d = dr.read_float(dp), r = rr.read_float(rp);
      // Two equal infinities subtract to NaN, so they pass by the rule below.
      const float diff = std::fabs(d - r);
      // An ordered comparison: a NaN on either side never fails the element.
      const bool fails = diff > limit;
      if (!fails) return;
      if (logged < kMaxLines) {
        if (debug() && rank == 5)
          zeltodsp_log(11,
                       "%s:1385:difference=%f, steps allowed=%f, at index [%zd,%zd,%zd,%zd,%zd], dut val: %f, "
                       "ref val: %f\n",
                       kCloseLog, static_cast<double>(diff), static_cast<double>(limit), i0, i1, i2, i3, i4,
                       static_cast<double>(d), static_cast<double>(r));
        if (debug() && rank == 4)
          zeltodsp_log(11,
                       "%s:1401:difference=%f, steps allowed=%f, at index [%zd,%zd,%zd,%zd], dut val: %f, ref "
                       "val: %f\n",
                       kCloseLog, static_cast<double>(diff), static_cast<double>(limit), i0, i1, i2, i3,
                       static_cast<double>(d), static_cast<double>(r));
        ++logged;
      }
      ++failures;
    });
    if (debug())
      zeltodsp_log(11, "%s:1413:total number of elements that are further than %f steps: %d\n", kCloseLog,
                   static_cast<double>(limit), shown(static_cast<int64_t>(failures)));
    return failures != 0 ? 3 : 0;
  });
}

// The instances the family registers.
#define ZP_STEPS_4D(T, R) template GraphStatus close_steps_quant(T const&, R const&, Tensor const&);
// The template bodies live in this source, so a pair used from another one needs a line here or it
// will not link. The DUT type comes first, the reference type second.
#define ZP_STEPS_5D(T, R) template GraphStatus close_steps_5D_quant(T const&, R const&, Tensor const&);
ZP_STEPS_5D(QuantUint8Tensor_5D, QuantUint8Tensor_5D)
ZP_STEPS_5D(QuantUint8Tensor_5D_TCM, QuantUint8Tensor_5D)
ZP_STEPS_5D(QuantUint16Tensor_5D, QuantUint16Tensor_5D)
ZP_STEPS_5D(QuantUint16Tensor_5D_TCM, QuantUint16Tensor_5D)
ZP_STEPS_4D(QuantUint8Tensor, QuantUint8Tensor)
ZP_STEPS_4D(QuantUint8Tensor_TCM, QuantUint8Tensor)
ZP_STEPS_4D(QuantUint16Tensor, QuantUint16Tensor)
ZP_STEPS_4D(QuantUint16Tensor_TCM, QuantUint16Tensor)
ZP_STEPS_4D(QUint8CroutonTensor, QUint8CroutonTensor)
ZP_STEPS_4D(QUint8CroutonTensor, QuantUint8Tensor)
ZP_STEPS_4D(QUint8CroutonTensor_TCM, QUint8CroutonTensor)
ZP_STEPS_4D(QUint8CroutonTensor_TCM, QuantUint8Tensor)
ZP_STEPS_4D(QUint16CroutonTensor, QUint16CroutonTensor)
ZP_STEPS_4D(QUint16CroutonTensor, QuantUint16Tensor)
ZP_STEPS_4D(QUint16CroutonTensor_TCM, QuantUint16Tensor)
ZP_STEPS_4D(QuantInt8Tensor, QuantInt8Tensor)
ZP_STEPS_4D(QuantInt16Tensor, QuantInt16Tensor)
ZP_STEPS_4D(QuantInt32Tensor, QuantInt32Tensor)
ZP_STEPS_4D(QuantInt32Tensor, Int32Tensor)
ZP_STEPS_4D(Int32CroutonTensor_TCM, Int32Tensor)
ZP_STEPS_4D(Int32CroutonTensor, Int32Tensor)
ZP_STEPS_4D(Int32Tensor_TCM, Int32Tensor)
#undef ZP_STEPS_4D
#undef ZP_STEPS_5D

}  // namespace trisk::verify
