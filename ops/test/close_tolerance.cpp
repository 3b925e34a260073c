// The tolerance tests: every element within an absolute tolerance plus a
// relative tolerance of the DUT value's magnitude (a quantized DUT in units
// of its step instead), and the mean-squared-error test. Elements are read as
// floats through each tensor's value interface, so the two tensors may differ
// in element type, quantization and layout.
#include <sys/types.h>

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "engine/tensor/tensor_copy.h"
#include "ops/test/close.h"

namespace trisk::verify {

namespace {

constexpr const char* kLog = kCloseLog;
constexpr float kDefaultAbs = 0.05f, kDefaultRel = 0.015f;
constexpr uint64_t kMaxMismatchLines = 20000;

// The element_addr call fills ref with the interface that read_float then uses to decode the
// address, so the two calls must stay in this order. idx needs at least rank entries.
float value_at(Tensor const& t, unsigned rank, long const* idx) {
  InterfaceRef ref{};
  void const* p = t.element_addr(rank, idx, &ref);
  return ref.read_float(p);
}

// Dims 0 to 3 for the debug lines; 0 past the rank (dim() means nothing there).
ssize_t dim_shown(Tensor const& t, unsigned i) { return i < t.rank() ? static_cast<ssize_t>(t.dim(i)) : 0; }

// The format arrives as a plain pointer and must take exactly two strings and then five %zd
// values: log name, function name, rank and four dims. The casts to ssize_t exist to match those
// %zd conversions.
void shape_line(char const* fmt, char const* fn, Tensor const& t) {
  zeltodsp_log(ZLOG_LEVEL_DEBUG, fmt, kLog, fn, static_cast<ssize_t>(t.rank()), dim_shown(t, 0), dim_shown(t, 1),
               dim_shown(t, 2), dim_shown(t, 3));
}

// A quantized type's q range, allowed steps and the line of a non-zero offset (0: none).
struct QuantRange {
  // Inclusive stored codes before the offset is removed. QInt32 leaves both at 0 because its
  // bounds are computed separately in float.
  int64_t lowest, highest;
  float steps;
  // Besides marking types that warn about an offset, this number selects which of the fixed
  // messages is printed.
  int warn_line;
  char const* name;
};

}  // namespace

// Yields the real values a quantized DUT can represent, its step and its tolerance in steps. For
// any other type only quantized is written, so the caller must initialise the remaining outputs
// with the values it wants to keep.
void quant_tolerance_range(Tensor const& dut, float& low, float& high, float& step, bool& quantized,
                           float& allowed_steps) {
  const DTypeScaleOff q = dut.get_dtype_intfc();
  QuantRange r{};
  switch (q.dtype) {
    case DType::QUInt8:
      r = {0, 255, 2.5f, 0, ""};
      break;
    case DType::QUInt16:
      r = {0, 65535, 64.5f, 0, ""};
      break;
    case DType::QInt16:
      r = {-32768, 32767, 64.5f, 73, "QInt16"};
      break;
    case DType::QInt32:
      r = {0, 0, 256.5f, 80, "QInt32"};
      break;
    case DType::QInt8:
      r = {-128, 127, 2.5f, 60, "QInt8"};
      break;
    default:
      quantized = false;
      return;
  }
  // The warning is informational: the offset still enters the range below. The unsigned types
  // carry 0 here and never warn.
  if (r.warn_line != 0 && q.offset != 0 && zeltodsp_log_level() > 0) {
    if (r.warn_line == 73) zeltodsp_log(1, "%s:73:WARNING:QInt16 with offset = %d\n", kLog, q.offset);
    if (r.warn_line == 80) zeltodsp_log(1, "%s:80:WARNING:QInt32 with offset = %d\n", kLog, q.offset);
    if (r.warn_line == 60) zeltodsp_log(1, "%s:60:WARNING:QInt8 with offset = %d\n", kLog, q.offset);
  }
  if (q.dtype == DType::QInt32) {
    // Single precision, as the 32-bit range is held.
    const float lo = -2147483648.0f - static_cast<float>(q.offset);
    low = lo * q.scale;
    // Adding 2^32 to the low end gives the high end: with offset 0, lo is -2147483648 and the sum
    // 2147483648, the nearest float to the top code 2147483647.
    high = (lo + 4294967296.0f) * q.scale;
  } else {
    // The offset is subtracted as an integer before scaling. A QUInt8 with scale 0.1 and offset 10
    // spans 0.1 * (0 - 10) = -1.0 to 0.1 * (255 - 10) = 24.5.
    low = q.scale * static_cast<float>(r.lowest - q.offset);
    high = q.scale * static_cast<float>(r.highest - q.offset);
  }
  step = q.scale;
  quantized = true;
  allowed_steps = r.steps;
}

void record_close_mismatch(CloseStats& s, int32_t const* coords, float d, float r, float abs_tol, float rel_tol) {
  const float diff = d - r;
  const float a = std::fabs(diff);
  // The relative tolerance scales with the DUT value.
  const float allowed = std::fmaf(rel_tol, std::fabs(d), abs_tol);
  // Infinities of the same sign also subtract to NaN, but they agree and must not raise the flag.
  if (std::isnan(diff) && !(std::isinf(d) && std::isinf(r))) s.nan_mismatch = true;
  // Written as a negation so that a NaN difference leaves here too: it is recorded only through
  // nan_mismatch, never in the count or the worst element.
  if (!(a >= allowed)) return;
  // Strictly greater, so among equal differences the first one visited stays the worst.
  if (a > s.largest_diff) {
    s.largest_diff = a;
    s.worst_dut = d;
    s.worst_ref = r;
    s.worst_allowed = allowed;
    for (int k = 0; k < 5; ++k) s.worst[k] = coords[k];
  }
  if (s.mismatches < kMaxMismatchLines && zeltodsp_log_level() > 0) {
    const ssize_t c0 = coords[0], c1 = coords[1], c2 = coords[2], c3 = coords[3], c4 = coords[4];
    // The four-index form serves whenever the fifth index is 0, which includes every element of a
    // rank-4 tensor.
    if (c4 != 0) {
      zeltodsp_log(1, "%s:140:WARNING:[%zd,%zd,%zd,%zd,%zd])\tActual: %f\tExpected: %f\tDiff: %f\tAllowed diff: %f\n",
                   kLog, c0, c1, c2, c3, c4, static_cast<double>(d), static_cast<double>(r), static_cast<double>(a),
                   static_cast<double>(allowed));
    } else {
      zeltodsp_log(1, "%s:137:WARNING:[%zd,%zd,%zd,%zd])\tActual: %f\tExpected: %f\tDiff: %f\tAllowed diff: %f\n", kLog,
                   c0, c1, c2, c3, static_cast<double>(d), static_cast<double>(r), static_cast<double>(a),
                   static_cast<double>(allowed));
    }
  }
  ++s.mismatches;  // also past the lines' cap
}

// Adds to s without resetting it, so the caller supplies a fresh CloseStats. The extents come from
// the DUT but the rank from the reference; close_check compares the dims first, and a direct
// caller needs the same agreement.
void update_close_stats(CloseStats& s, Tensor const& dut, Tensor const& ref, float abs_tol, float rel_tol, bool cap_ref,
                        bool nan_ok) {
  // These bounds survive for a DUT that is not quantized, where capping therefore only replaces
  // infinities and NaN by finite limits.
  float low = -FLT_MAX, high = FLT_MAX, step = 0.0f, allowed_steps = 0.0f;
  bool quantized = false;
  quant_tolerance_range(dut, low, high, step, quantized, allowed_steps);
  const unsigned rank = ref.rank();
  if (quantized) {
    ZLOG_WARN(kLog,
              "%s:161:WARNING:Modifying default tolerance values for a quant comparison. Consider using "
              "close_steps_quant instead.\n");
    // The caller's tolerances are discarded for a flat allowance. With step 0.1 and 2.5 steps it
    // is 0.25, so two whole steps apart passes and three fails.
    rel_tol = 0.0f;
    abs_tol = step * allowed_steps;
    s.quantized = true;
    s.allowed_steps = allowed_steps;
    s.step = step;
  }
  if (rank != 4 && rank != 5) {
    ZLOG_ERROR(kLog, "%s:220::ERROR:Close: Can't update stats for tensor of rank %d\n", static_cast<int>(rank));
    return;
  }
  // Unused trailing extents stay 1, so a rank-4 tensor is walked with a fifth index of 0.
  unsigned e[5] = {1, 1, 1, 1, 1};
  for (unsigned k = 0; k < rank; ++k) e[k] = dut.dim(k);
  walk_indices(e, [&](long const* idx) {
    int32_t coords[5];
    for (int k = 0; k < 5; ++k) coords[k] = static_cast<int32_t>(idx[k]);
    const float d = value_at(dut, rank, idx);
    float r = value_at(ref, rank, idx);
    // Leaves only this element's visit, and must precede the capping, which would turn the
    // reference NaN into a number and hide the match.
    if (nan_ok && std::isnan(d) && std::isnan(r)) return;
    // Every reference is capped, with the minNum/maxNum rule: an infinity
    // becomes the bound on its side (an infinite DUT against it is then a
    // mismatch) and a NaN becomes the upper bound.
    if (cap_ref) r = std::fmax(low, std::fmin(r, high));
    record_close_mismatch(s, coords, d, r, abs_tol, rel_tol);
  });
}

// Returns 0 when close, 1 for differing dims, 7 for an unsupported rank, 3 for a mismatch and 4
// when the only disagreement is a NaN.
int close_check(Tensor const& dut, Tensor const& ref, float abs_tol, float rel_tol, bool cap_ref, bool nan_ok) {
  if (check_dims(ref, dut) != 0) return 1;
  // Exact float comparison works because the wrappers pass these same constants. Explicit
  // tolerances of the same values also warn; the result is unaffected.
  if (abs_tol == kDefaultAbs && rel_tol == kDefaultRel) {
    ZLOG_WARN(kLog,
              "%s:231:WARNING:Close is using default parameters, which may not be a valid check for your use "
              "case. If this was intentional, ignore this message.\n");
  }
  const unsigned rank = ref.rank();
  if (rank != 4 && rank != 5) {
    ZLOG_ERROR(kLog, "%s:242::ERROR:Close: Unsupported rank %d\n", static_cast<int>(rank));
    return 7;
  }
  CloseStats s{};
  update_close_stats(s, dut, ref, abs_tol, rel_tol, cap_ref, nan_ok);
  // Tested before the NaN flag, so a tensor with both kinds of disagreement reports 3.
  if (s.mismatches != 0) {
    if (s.quantized) {
      ZLOG_DEBUG(kLog,
                 "%s:251:Close: Data not close. Dut: %f\tRef:\t%f\tDiff: %f\tAllowed Diff: %f\tQuant Scale: %f\t "
                 "Allowed Steps: %f\n",
                 static_cast<double>(s.worst_dut), static_cast<double>(s.worst_ref),
                 static_cast<double>(s.largest_diff), static_cast<double>(s.worst_allowed), static_cast<double>(s.step),
                 static_cast<double>(s.allowed_steps));
    } else {
      ZLOG_DEBUG(kLog, "%s:255:Close: Data not close. Dut: %f\tRef:\t%f\tDiff: %f\tAllowed Diff: %f\n",
                 static_cast<double>(s.worst_dut), static_cast<double>(s.worst_ref),
                 static_cast<double>(s.largest_diff), static_cast<double>(s.worst_allowed));
    }
    return 3;
  }
  return s.nan_mismatch ? 4 : 0;
}

int close_default_epsilon_wrapper(Tensor const& dut, Tensor const& ref) {
  return guarded("Close", [&] {
    constexpr char kFn[] = "int close_default_epsilon_wrapper(const Tensor &, const Tensor &)";
    if (zeltodsp_log_level() > 10) {
      zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:320:dut %p\n", kLog, static_cast<void const*>(&dut));
      shape_line("%s:322:%s, dut rank=%zd dims=%zdx%zdx%zdx%zd\n", kFn, dut);
      shape_line("%s:324:%s, ref rank=%zd dims=%zdx%zdx%zdx%zd\n", kFn, ref);
    }
    return close_check(dut, ref, kDefaultAbs, kDefaultRel, false, false);
  });
}

// The further inputs of these forms carry no meaning: the defaults hold.
int close_with_epsilon_wrapper(Tensor const& dut, Tensor const& ref, Tensor const&) {
  return guarded("Close", [&] { return close_check(dut, ref, kDefaultAbs, kDefaultRel, false, false); });
}

int close_with_epsilon_fraction_wrapper(Tensor const& dut, Tensor const& ref, Tensor const&, Tensor const&) {
  return guarded("Close", [&] { return close_check(dut, ref, kDefaultAbs, kDefaultRel, false, false); });
}

// The tolerances and the cap flag come from tensors here; if any of them cannot be read, the check
// fails before an element is compared. A quantized DUT still replaces both tolerances by its step
// allowance.
int close_with_abs_rel_tolerance(Tensor const& dut, Tensor const& ref, Tensor const& abs_tol, Tensor const& rel_tol,
                                 Tensor const& cap) {
  return guarded("Close", [&] {
    float a = 0.0f, r = 0.0f, c = 0.0f;
    if (!read_param(abs_tol, a) || !read_param(rel_tol, r) || !read_param(cap, c)) return kCheckFailed;
    // The flag is the value truncated to a 32-bit integer: clamped first, NaN no cap.
    const float cc = std::isnan(c) ? 0.0f : std::fmax(-2147483648.0f, std::fmin(c, 2147483520.0f));
    // Truncation makes a cap of 0.9 mean no cap, while 1 or -1 enables it. The upper clamp is the
    // largest float below 2^31, since 2^31 itself would not fit the integer.
    return close_check(dut, ref, a, r, static_cast<int32_t>(cc) != 0, false);
  });
}

// Only NaN on both sides is accepted; a NaN on one side still gives status 4.
int close_with_nan_allowed(Tensor const& dut, Tensor const& ref) {
  return guarded("Close_NaN", [&] { return close_check(dut, ref, kDefaultAbs, kDefaultRel, false, true); });
}

// Capping lets a saturated DUT match: for a QUInt8 with scale 0.1 and offset 0, a reference of
// 30.0 becomes 25.5, the largest value the DUT can hold.
int close_with_epsilon_capref(Tensor const& dut, Tensor const& ref, Tensor const&) {
  return guarded("Close_cap", [&] { return close_check(dut, ref, kDefaultAbs, kDefaultRel, true, false); });
}

int close_mse_imp(Tensor const& dut, Tensor const& ref) {
  return guarded("Close_mse", [&] {
    constexpr char kFn[] = "int close_mse_imp(const Tensor &, const Tensor &)";
    if (zeltodsp_log_level() > 10) {
      shape_line("%s:337:%s, dut rank=%zd dims=%zdx%zdx%zdx%zd\n", kFn, dut);
      shape_line("%s:339:%s, ref rank=%zd dims=%zdx%zdx%zdx%zd\n", kFn, ref);
    }
    // The walk reads both tensors at the DUT's rank-4 coordinates: the shapes
    // must agree and be of rank 4 before anything is read.
    if (const int st = check_dims(ref, dut); st != 0) return st;
    if (ref.rank() != 4) {
      ZLOG_ERROR(kLog, "%s:342::ERROR:Close_mse: Unsupported rank %d\n", static_cast<int>(ref.rank()));
      return 7;
    }
    // Counts every element, including the pairs skipped below, which thus contribute a zero error.
    // The product is taken in 64 bits and only then rounded to float.
    uint64_t n64 = 1;
    for (unsigned k = 0; k < 4; ++k) n64 *= ref.dim(k);
    const float n = static_cast<float>(n64);
    float sum = 0.0f;
    unsigned e[5] = {dut.dim(0), dut.dim(1), dut.dim(2), dut.dim(3), 1};
    int status = 0;
    walk_indices(e, [&](long const* idx) {
      // Returning from the lambda does not end the walk, so later visits do nothing once a status
      // is set and the first disagreement decides the result.
      if (status != 0) return;
      const float d = value_at(dut, 4, idx), r = value_at(ref, 4, idx);
      const bool dn = std::isnan(d), rn = std::isnan(r);
      if (dn && rn) return;
      const ssize_t b = idx[0], h = idx[1], w = idx[2], c = idx[3];
      if (dn || rn) {
        ZLOG_DEBUG(kLog, "%s:355:Mismatched NaN at (%zd,%zd,%zd,%zd): dut=%f, ref=%f\n", b, h, w, c,
                   static_cast<double>(d), static_cast<double>(r));
        status = 4;
        return;
      }
      // Infinities are settled before the subtraction, since equal ones would give NaN and spoil
      // the whole sum.
      if (std::isinf(d) || std::isinf(r)) {
        if (d == r) return;
        ZLOG_DEBUG(kLog, "%s:364:Mismatched infinity at (%zd,%zd,%zd,%zd): dut=%f, ref=%f\n", b, h, w, c,
                   static_cast<double>(d), static_cast<double>(r));
        status = 3;
        return;
      }
      const float diff = d - r;
      sum = std::fmaf(diff, diff, sum);
    });
    if (status != 0) return status;
    const float mse = sum / n;
    // A mean of exactly 0.5 passes: over four elements, differences of 1, 1, 0 and 0 sum to 2, and
    // 2 / 4 is not above the limit.
    if (mse > 0.5f) {
      ZLOG_DEBUG(kLog, "%s:378:mse %f, expected no more than %f\n", static_cast<double>(mse), 0.5);
      return 3;
    }
    return 0;
  });
}

}  // namespace trisk::verify
