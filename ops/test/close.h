#pragma once
// The verification ops: a test graph's judges of what it computed. Each takes
// a tensor under test (the DUT, input 0) and a reference (input 1), or samples
// and their distribution's parameters, and has no outputs: the verdict is the
// returned status (0 pass) with the log lines that explain a failure. The
// registrations of the whole family are in close.cpp.
#include <cstdint>
#include <exception>
#include <new>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor.h"
#include "zeltodsp_log.h"

namespace trisk::verify {

// The log unit of the family's lines.
inline constexpr char kCloseLog[] = "close";

// What a failed check returns; the frame's status for a test that threw.
inline constexpr int kCheckFailed = 3;

// Reads a parameter: the value at [0,0,0,0] (rank argument 4) through the
// tensor's value interface. False, after an error line, for an empty tensor
// (nothing read).
bool read_param(Tensor const& t, float& value);

// Runs a test body, turning an exception that leaves it (a working array that
// cannot be had) into an error line naming `what` and status 3: the exec list
// must see a failed check, never an exception.
template <class F>
int guarded(char const* what, F&& body) noexcept {
  try {
    return body();
  } catch (std::exception const& e) {
    zeltodsp_log(0, "%s:32::ERROR:%s stopped: %s\n", kCloseLog, what, e.what());
  } catch (...) {
    zeltodsp_log(0, "%s:32::ERROR:%s stopped: %s\n", kCloseLog, what, "unknown exception");
  }
  return kCheckFailed;
}

// Visits every index of extents e[0..4] in row-major order, the last fastest,
// calling f with the five indices (an unused extent is 1, its index 0).
template <class F>
void walk_indices(unsigned const (&e)[5], F&& f) {
  long idx[5] = {0, 0, 0, 0, 0};
  for (unsigned i0 = 0; i0 < e[0]; ++i0)
    for (unsigned i1 = 0; i1 < e[1]; ++i1)
      for (unsigned i2 = 0; i2 < e[2]; ++i2)
        for (unsigned i3 = 0; i3 < e[3]; ++i3)
          for (unsigned i4 = 0; i4 < e[4]; ++i4) {
            idx[0] = static_cast<long>(i0);
            idx[1] = static_cast<long>(i1);
            idx[2] = static_cast<long>(i2);
            idx[3] = static_cast<long>(i3);
            idx[4] = static_cast<long>(i4);
            f(static_cast<long const*>(idx));
          }
}

// ---- tolerance tests ----

struct CloseStats {
  int32_t worst[5];  // coordinates of the largest difference; the fifth 0 at rank 4
  uint64_t mismatches;
  float largest_diff;
  float worst_dut;
  float worst_ref;
  float worst_allowed;
  bool nan_mismatch;
  bool quantized;
  float allowed_steps;
  float step;
};

// The real range a quantized DUT can represent, and its allowed steps; for a
// DUT that is not quantized, quantized = false and the rest as given.
void quant_tolerance_range(Tensor const& dut, float& low, float& high, float& step, bool& quantized,
                           float& allowed_steps);
void record_close_mismatch(CloseStats& s, int32_t const* coords, float d, float r, float abs_tol, float rel_tol);
void update_close_stats(CloseStats& s, Tensor const& dut, Tensor const& ref, float abs_tol, float rel_tol, bool cap_ref,
                        bool nan_ok);
int close_check(Tensor const& dut, Tensor const& ref, float abs_tol, float rel_tol, bool cap_ref, bool nan_ok);

int close_default_epsilon_wrapper(Tensor const& dut, Tensor const& ref);
int close_with_epsilon_wrapper(Tensor const& dut, Tensor const& ref, Tensor const& eps);
int close_with_epsilon_fraction_wrapper(Tensor const& dut, Tensor const& ref, Tensor const& eps, Tensor const& frac);
int close_with_abs_rel_tolerance(Tensor const& dut, Tensor const& ref, Tensor const& abs_tol, Tensor const& rel_tol,
                                 Tensor const& cap);
int close_with_nan_allowed(Tensor const& dut, Tensor const& ref);
int close_with_epsilon_capref(Tensor const& dut, Tensor const& ref, Tensor const& eps);
int close_mse_imp(Tensor const& dut, Tensor const& ref);

// ---- signal-to-noise tests ----

GraphStatus snr_check(Tensor const& dut, Tensor const& ref, float threshold);
GraphStatus snr_epsilon_check(Tensor const& dut, Tensor const& ref, float threshold);
GraphStatus snr_depth_check(Tensor const& dut, Tensor const& ref, float threshold);
GraphStatus snr_threshold_default_wrapper(Tensor const& dut, Tensor const& ref);
GraphStatus snr_threshold_wrapper(Tensor const& dut, Tensor const& ref, Tensor const& th);
GraphStatus snr_threshold_epsilon_default_wrapper(Tensor const& dut, Tensor const& ref);
GraphStatus snr_threshold_epsilon_wrapper(Tensor const& dut, Tensor const& ref, Tensor const& th);
GraphStatus snr_threshold_depth_default_wrapper(Tensor const& dut, Tensor const& ref);
GraphStatus snr_threshold_depth_wrapper(Tensor const& dut, Tensor const& ref, Tensor const& th);

// ---- statistical tests of random outputs ----

GraphStatus normality_test(Tensor const& samples, Tensor const& mean, Tensor const& std_dev);
GraphStatus normality_test_u16(Tensor const& samples, Tensor const& mean, Tensor const& std_dev);
GraphStatus normality_test_fp16(Tensor const& samples, Tensor const& mean, Tensor const& std_dev);
// The normality tests' fit decision: chi²/n not above the widened 0.01 (a
// NaN is not above it).
bool normality_chi_fits(double chi_over_n);
GraphStatus random_uniform_uniformity_test(Tensor const& samples, Tensor const& low, Tensor const& high);

// ---- bit-exactness ----

GraphStatus bit_exact(Tensor const& first, Tensor const& second, float threshold, bool nan_equal);
GraphStatus bit_exact_default_wrapper(Tensor const& a, Tensor const& b);
GraphStatus bit_exact_wrapper(Tensor const& a, Tensor const& b, Tensor const& th);
GraphStatus bit_exact_default_nan_wrapper(Tensor const& a, Tensor const& b);
GraphStatus bit_exact_nan_wrapper(Tensor const& a, Tensor const& b, Tensor const& th);

}  // namespace trisk::verify
