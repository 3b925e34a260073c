// The uniformity test of random outputs: 8-bit quantized samples must lie
// among the levels of a real range [low, high) and fill them evenly (a
// chi-squared statistic against the Wilson–Hilferty quantile plus an
// allowance growing with the samples and levels). Every failure is 255.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "ops/test/close.h"

namespace trisk::verify {

namespace {

constexpr const char* kLog = kCloseLog;
constexpr GraphStatus kFail = 255;

// A float level clamped to [0, 255] before it becomes an integer (NaN: 0).
int level_of(float v) { return std::isnan(v) ? 0 : static_cast<int>(std::fmax(0.0f, std::fmin(v, 255.0f))); }

}  // namespace

GraphStatus random_uniform_uniformity_test(Tensor const& samples, Tensor const& low_t, Tensor const& high_t) {
  return guarded("RandomUniform_Uniformity", [&]() -> GraphStatus {
    // The element type is not examined: one byte is read at each element's
    // address (the low byte of a wider sample), always within the tensor.
    const DTypeScaleOff q = samples.get_dtype_intfc();
    unsigned d[5] = {1, 1, 1, 1, 1};
    const Tensor::dims_ref dr = samples.get_dims();
    for (unsigned k = 0; k < dr.second && k < 4; ++k) d[k] = dr.first[k];
    const float step = q.scale;
    float low = 0, high = 0;
    if (!read_param(low_t, low) || !read_param(high_t, high)) return kFail;
    // A NaN bound passes (the comparison is false) and, neither above nor
    // below 0, leaves every level in range.
    if (step == 0.0f || low >= high) {
      zeltodsp_log(0, "%s:1080::ERROR:RandomUniform_Uniformity: invalid scale=%f or range [%f, %f)\n", kLog,
                   double{step}, double{low}, double{high});
      return kFail;
    }
    int q_lo = 0, q_hi = 255;
    if (low > 0.0f && high > 0.0f) q_lo = level_of(std::ceil(low / step + static_cast<float>(q.offset)));
    if (low < 0.0f && high < 0.0f) {
      const int t = level_of(std::trunc(high / step + static_cast<float>(q.offset)));
      q_hi = q_lo > t ? q_lo : t;
    }
    const int levels = q_hi - q_lo + 1;
    const int K = q_hi - q_lo > 254 ? 256 : levels;
    uint32_t hist[256] = {};
    uint64_t n = 0, out_of_range = 0;
    int min_byte = 255, max_byte = 0;
    walk_indices(d, [&](long const* idx) {
      const int v = *static_cast<uint8_t const*>(samples.element_addr(samples.rank(), idx, nullptr));
      ++n;
      if (v < q_lo || v > q_hi) {
        ++out_of_range;
      } else {
        ++hist[((v - q_lo) * K) / levels];
      }
      if (v < min_byte) min_byte = v;
      if (v > max_byte) max_byte = v;
    });
    const uint64_t in_range = n - out_of_range;
    if (in_range < static_cast<uint64_t>(K)) {
      zeltodsp_log(0,
                   "%s:1136::ERROR:RandomUniform_Uniformity: in_range=%zu samples insufficient for K=%d-bin uniformity "
                   "test (need >= %zu)\n",
                   kLog, static_cast<size_t>(in_range), K, static_cast<size_t>(K));
      return kFail;
    }
    const double E = static_cast<double>(in_range) / K;
    double chi_sq = 0;
    for (int b = 0; b < K; ++b) chi_sq += (hist[b] - E) * (hist[b] - E) / E;
    const double df = K - 1;
    const double a = 2.0 / (9.0 * df);
    const double wh = 1.0 - a + 3.09 * std::sqrt(a);
    const double threshold = df * (wh * wh * wh) + 4.0 * K * static_cast<double>(in_range) / 65536.0;
    if (zeltodsp_log_level() > 0) {
      zeltodsp_log(1,
                   "%s:1157:WARNING:RandomUniform_Uniformity: requested [%f, %f), q_range=[%d, %d], n=%zu, K=%d, "
                   "min_byte=%d, max_byte=%d, out_of_range=%d, chi_sq=%f (threshold=%f)\n",
                   kLog, double{low}, double{high}, q_lo, q_hi, static_cast<size_t>(n), K, min_byte, max_byte,
                   static_cast<int>(out_of_range), chi_sq, threshold);
    }
    if (zeltodsp_log_level() > 0)
      zeltodsp_log(1, "%s:1158:WARNING:RandomUniform_Uniformity: expected ~%f per bin\n", kLog, E);
    if (out_of_range > 0) {
      zeltodsp_log(0, "%s:1162::ERROR:RandomUniform_Uniformity: %d/%zu values fell outside q_range [%d, %d]\n", kLog,
                   static_cast<int>(out_of_range), static_cast<size_t>(n), q_lo, q_hi);
      return kFail;
    }
    if (chi_sq > threshold) {
      zeltodsp_log(
          0, "%s:1166::ERROR:RandomUniform_Uniformity: chi_sq=%f exceeds threshold %f - non-uniform distribution\n",
          kLog, chi_sq, threshold);
      return kFail;
    }
    return 0;
  });
}

}  // namespace trisk::verify
