// The signal-to-noise tests: S = Σ ref², N = Σ (ref − dut)², the ratio in
// decibels against a threshold, over the whole tensor (with or without an
// epsilon in both energies) or at every location over the depth.
#include <cmath>
#include <cstdint>

#include "engine/tensor/tensor_copy.h"
#include "ops/test/close.h"

namespace trisk::verify {

namespace {

// Judges a tensor by the energy of its error against a reference: one pass over the elements
// builds two sums, which become a decibel figure that is compared with a threshold. Each of the
// three checks calls check_dims first, then tests the rank, and reads elements after both agree.
// The wrappers at the end supply the threshold, either the default or one read from a tensor, and
// run the check inside guarded, so an exception ends as a failed status. No state outlives a call.
constexpr const char* kLog = kCloseLog;
constexpr float kDefaultThreshold = 40.0f;
// Added to both energies in snr_epsilon_check, so that a zero energy still has a finite logarithm.
// With s = 1 and n = 0 the result is 10 * (0 + 10) = 100 dB instead of infinity.
constexpr float kEpsilon = 1e-10f;

float value_at(Tensor const& t, unsigned rank, long const* idx) {
  InterfaceRef ref{};
  void const* p = t.element_addr(rank, idx, &ref);
  return ref.read_float(p);
}

// A NaN element, in either tensor, makes an energy and so the ratio NaN,
// which is below no threshold: such a tensor (or depth location) passes.
// Prepared test graphs rely on that verdict, so it is kept.
struct Energies {
  float s = 0.0f, n = 0.0f;
  void add(float d, float r) {
    // The argument order matters: the reference alone feeds the signal sum, while the noise sum is
    // the same with the two swapped. The sums are single precision, so a change in visiting order
    // can change the last digits.
    s = std::fmaf(r, r, s);
    n = std::fmaf(r - d, r - d, n);
  }
};

// The walks read rank-4 coordinates (snr_check also rank 5): other ranks are
// refused before anything is read.
bool rank_fits(Tensor const& t, bool five_too) {
  const unsigned r = t.rank();
  if (r == 4 || (five_too && r == 5)) return true;
  zeltodsp_log(0, "%s:470::ERROR:SNR: Unsupported rank %d\n", kLog, static_cast<int>(r));
  return false;
}

// Zero noise is answered before the logarithms, so an exact match gives infinity even when the
// reference is all zeros. Otherwise s = 100 and n = 0.01 give 10 * (2 + 2) = 40 dB, and s = 0 with
// some noise gives minus infinity.
float snr_of(Energies const& e) { return e.n == 0.0f ? INFINITY : 10.0f * (std::log10(e.s) - std::log10(e.n)); }

// Fails below the threshold only: a NaN on either side never fails.
bool fails(float threshold, float snr) { return threshold > snr; }

// Reads the threshold before the check runs: an empty threshold tensor returns kCheckFailed and
// neither compared tensor is looked at.
GraphStatus with_threshold(Tensor const& th, GraphStatus (*core)(Tensor const&, Tensor const&, float),
                           Tensor const& dut, Tensor const& ref) {
  float t = 0.0f;
  if (!read_param(th, t)) return kCheckFailed;
  return core(dut, ref, t);
}

}  // namespace

GraphStatus snr_check(Tensor const& dut, Tensor const& ref, float threshold) {
  if (const int st = check_dims(ref, dut); st != 0) return st;
  // The rank is tested on the reference alone, so check_dims has to come first. The test also
  // keeps the loop below within the five entries of e.
  if (!rank_fits(ref, true)) return 31;
  const unsigned rank = ref.rank();
  unsigned e[5] = {1, 1, 1, 1, 1};
  for (unsigned k = 0; k < rank; ++k) e[k] = dut.dim(k);
  Energies en;
  walk_indices(e, [&](long const* idx) { en.add(value_at(dut, rank, idx), value_at(ref, rank, idx)); });
  const float snr = snr_of(en);
  if (fails(threshold, snr)) {
    ZLOG_DEBUG(kLog, "%s:480:SNR of: %f is less than specified threshold of: %f\n", static_cast<double>(snr),
               static_cast<double>(threshold));
    return 3;
  }
  ZLOG_DEBUG(kLog, "%s:483:SNR of: %f (s=%f, n=%f) is greater than specified threshold of: %f\n",
             static_cast<double>(snr), static_cast<double>(en.s), static_cast<double>(en.n),
             static_cast<double>(threshold));
  return 0;
}

GraphStatus snr_epsilon_check(Tensor const& dut, Tensor const& ref, float threshold) {
  if (const int st = check_dims(ref, dut); st != 0) return st;
  if (!rank_fits(ref, false)) return 31;
  Energies en;
  // The fifth extent of 1 makes the five-level walk visit each rank-4 element once.
  const unsigned e[5] = {dut.dim(0), dut.dim(1), dut.dim(2), dut.dim(3), 1};
  walk_indices(e, [&](long const* idx) { en.add(value_at(dut, 4, idx), value_at(ref, 4, idx)); });
  const float snr = 10.0f * (std::log10(en.s + kEpsilon) - std::log10(en.n + kEpsilon));
  if (fails(threshold, snr)) {
    zeltodsp_log(0, "%s:530::ERROR:SNR Threshold FAILED: SNR_eps of %f is less than specified threshold of %f\n", kLog,
                 static_cast<double>(snr), static_cast<double>(threshold));
    return 3;
  }
  ZLOG_DEBUG(kLog, "%s:533:SNR_eps of %f (s=%f, n=%f) is greater than specified threshold of %f\n",
             static_cast<double>(snr), static_cast<double>(en.s), static_cast<double>(en.n),
             static_cast<double>(threshold));
  return 0;
}

GraphStatus snr_depth_check(Tensor const& dut, Tensor const& ref, float threshold) {
  if (const int st = check_dims(ref, dut); st != 0) return st;
  if (!rank_fits(ref, false)) return 31;
  const unsigned e0 = dut.dim(0), e1 = dut.dim(1), e2 = dut.dim(2), e3 = dut.dim(3);
  for (unsigned b = 0; b < e0; ++b)
    for (unsigned h = 0; h < e1; ++h)
      for (unsigned w = 0; w < e2; ++w) {
        // New sums for each location, so a bad depth vector can't be hidden by good ones
        // elsewhere. The first failing location ends the test, and later ones are not read.
        Energies en;
        for (unsigned d = 0; d < e3; ++d) {
          const long idx[4] = {static_cast<long>(b), static_cast<long>(h), static_cast<long>(w), static_cast<long>(d)};
          en.add(value_at(dut, 4, idx), value_at(ref, 4, idx));
        }
        const float snr = snr_of(en);
        if (fails(threshold, snr)) {
          ZLOG_DEBUG(kLog, "%s:573:Location [%zu, %zu, %zu] SNR of: %f is less than specified threshold of: %f\n",
                     static_cast<size_t>(b), static_cast<size_t>(h), static_cast<size_t>(w), static_cast<double>(snr),
                     static_cast<double>(threshold));
          return 3;
        }
      }
  return 0;
}

GraphStatus snr_threshold_default_wrapper(Tensor const& dut, Tensor const& ref) {
  return guarded("SNR_Threshold", [&] { return snr_check(dut, ref, kDefaultThreshold); });
}
GraphStatus snr_threshold_wrapper(Tensor const& dut, Tensor const& ref, Tensor const& th) {
  return guarded("SNR_Threshold", [&] { return with_threshold(th, &snr_check, dut, ref); });
}
GraphStatus snr_threshold_epsilon_default_wrapper(Tensor const& dut, Tensor const& ref) {
  return guarded("SNR_Threshold_Epsilon", [&] { return snr_epsilon_check(dut, ref, kDefaultThreshold); });
}
GraphStatus snr_threshold_epsilon_wrapper(Tensor const& dut, Tensor const& ref, Tensor const& th) {
  return guarded("SNR_Threshold_Epsilon", [&] { return with_threshold(th, &snr_epsilon_check, dut, ref); });
}
GraphStatus snr_threshold_depth_default_wrapper(Tensor const& dut, Tensor const& ref) {
  return guarded("SNR_Threshold_Depth", [&] { return snr_depth_check(dut, ref, kDefaultThreshold); });
}
GraphStatus snr_threshold_depth_wrapper(Tensor const& dut, Tensor const& ref, Tensor const& th) {
  return guarded("SNR_Threshold_Depth", [&] { return with_threshold(th, &snr_depth_check, dut, ref); });
}

}  // namespace trisk::verify
