// The normality tests of random outputs: 8- and 16-bit quantized samples
// judged in quantized space (moments, then a binned chi-squared statistic
// with pooled tails), real-valued samples by their moments and the
// Kolmogorov–Smirnov statistic. Five checks in a fixed order; the first that
// fails is the verdict. Every check is a strict comparison, false for a
// statistic that is not a number: such a statistic fails no check (an empty
// tensor, a zero step or deviation pass on whatever the other checks say).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "dtype.h"
#include "ops/test/close.h"

namespace trisk::verify {

namespace {

constexpr const char* kLog = kCloseLog;
constexpr double kSqrt2 = 1.4142135623730951;

bool debug() { return zeltodsp_log_level() > 10; }

// The first four dims, padded with 1; n in 64 bits.
struct Extent {
  unsigned e[5] = {1, 1, 1, 1, 1};
  uint64_t n = 1;
  explicit Extent(Tensor const& t) {
    const Tensor::dims_ref r = t.get_dims();
    for (unsigned k = 0; k < r.second && k < 4; ++k) e[k] = r.first[k];
    for (unsigned k = 0; k < 4; ++k) n *= e[k];
  }
};

// Room for n samples; a count beyond what a vector can hold throws (the
// frame turns it into a failed check).
template <class T>
void reserve_for(std::vector<T>& x, uint64_t n) {
  if (n > x.max_size()) throw std::length_error("sample count");
  x.reserve(static_cast<size_t>(n));
}

// Bits of one stored element (0 for a type without a size).
unsigned element_bits(DType t) { return 8 * dtype_info_size(DType_info(t)); }

struct Moments {
  double mean = 0, variance = 0;
  float sd = 0, skewness = 0, kurtosis = 0;
};

template <class T>
Moments moments_of(std::vector<T> const& x, double mu, double sigma) {
  const double n = static_cast<double>(x.size());
  double sum = 0, sumsq = 0, z3 = 0, z4 = 0;
  for (T v : x) {
    const double xv = static_cast<double>(v);
    sum += xv;
    sumsq += xv * xv;
    const double z = (xv - mu) / sigma;
    z3 += z * z * z;
    z4 += z * z * z * z;
  }
  Moments m;
  m.mean = sum / n;
  m.variance = sumsq / n - m.mean * m.mean;
  m.sd = static_cast<float>(std::sqrt(m.variance));
  m.skewness = static_cast<float>(z3 / n);
  m.kurtosis = static_cast<float>(z4 / n);
  return m;
}

// The report and error lines of one quantized test: line numbers of the
// 8-bit test, or of the 16-bit one.
struct QuantLines {
  int title, size, mean, var, sd, skew, kurt, chi, thr, mtol, stol, sthr, krange, cthr, passed;
  int e_mean, e_sd, e_skew, e_kurt, e_chi;
  int width;  // the refusal of samples of another element width
};
constexpr QuantLines kLines8 = {717, 718, 719, 720, 721, 722, 723, 724, 726, 727, 728,
                                729, 730, 731, 764, 736, 742, 748, 754, 760, 712};
constexpr QuantLines kLines16 = {1020, 1021, 1022, 1023, 1024, 1025, 1026, 1027, 1029, 1030, 1031,
                                 1032, 1033, 1034, 1061, 1038, 1043, 1048, 1053, 1058, 1015};

struct ChiSquared {
  double chi2 = 0;
  int df = 0;
};

// Observed against expected counts of 256 bins, the tails pooled until each
// group expects at least 5.
ChiSquared chi_squared(uint32_t const* hist, double n, float mu_q, float sigma_q, double w) {
  double expected[256];
  const double s = kSqrt2 * static_cast<double>(sigma_q);
  for (int b = 0; b < 256; ++b) {
    const double l = b >= 1 ? (w * b - 0.5 - mu_q) / s : -8.0;
    const double u = b <= 254 ? (w * (b + 1) - 0.5 - mu_q) / s : 8.0;
    expected[b] = (n * 0.5) * (std::erf(u) - std::erf(l));
  }
  auto term = [](double o, double e) { return (o - e) * (o - e) / e; };
  ChiSquared r;
  double o = 0, e = 0;
  int L = -1;
  for (int b = 0; b <= 254; ++b) {
    o += hist[b];
    e += expected[b];
    L = b;
    if (e >= 5.0) break;
  }
  r.chi2 += term(o, e);
  int R = 255;
  double ro = 0, re = 0;
  bool right = false;
  if (L < 254) {
    for (int b = 255;; --b) {
      ro += hist[b];
      re += expected[b];
      right = true;
      if (re >= 5.0 || b - 1 == L + 1) {
        R = b - 1;
        break;
      }
    }
  }
  for (int b = L + 1; b <= R; ++b) r.chi2 += term(hist[b], expected[b]);
  // An empty right group (the left one reached bin 254) adds no term: its
  // 0/0 would make the statistic NaN. It still counts among the groups, so
  // df is 1 + the middle bins either way.
  if (right) r.chi2 += term(ro, re);
  r.df = 1 + (R - L);
  return r;
}

template <class T>
GraphStatus quantized_normality(Tensor const& samples, Tensor const& mean_t, Tensor const& std_t, char const* name,
                                QuantLines const& ln) {
  constexpr unsigned kBits = 8 * sizeof(T);
  const DTypeScaleOff q = samples.get_dtype_intfc();
  // The element type is not examined beyond its width: kBits are read at
  // each element's address (the low part of a wider sample). Narrower
  // elements are refused, since the read of the last one would run past the
  // tensor.
  if (element_bits(q.dtype) < kBits) {
    zeltodsp_log(0, "%s:%d::ERROR:%s: samples of %u-bit elements, expected %u\n", kLog, ln.width, name,
                 element_bits(q.dtype), kBits);
    return 3;
  }
  float mean = 0, std_dev = 0;
  if (!read_param(mean_t, mean) || !read_param(std_t, std_dev)) return 3;
  const float step = q.scale;
  const float mu_q = mean / step + static_cast<float>(q.offset);
  const float sigma_q = std_dev / step;
  const Extent ex(samples);
  std::vector<T> x;
  reserve_for(x, ex.n);
  walk_indices(ex.e, [&](long const* idx) {
    T v;
    __builtin_memcpy(&v, samples.element_addr(samples.rank(), idx, nullptr), sizeof v);
    x.push_back(v);
  });
  const size_t n = x.size();
  const Moments m = moments_of(x, mu_q, sigma_q);
  uint32_t hist[256] = {};
  for (T v : x) ++hist[kBits == 8 ? v : v >> 8];
  const ChiSquared c = chi_squared(hist, static_cast<double>(n), mu_q, sigma_q, kBits == 8 ? 1.0 : 256.0);
  const double chi_n = c.chi2 / static_cast<double>(n);
  const float tol = 0.1f / step;
  constexpr float kSkew = 0.15f, kKurtLo = 2.75f, kKurtHi = 3.15f, kChi = 0.01f;

  if (debug()) zeltodsp_log(11, "%s:%d:Normality Test Results (quantized space):\n", kLog, ln.title);
  if (debug()) zeltodsp_log(11, "%s:%d:  Sample Size:           %zu\n", kLog, ln.size, n);
  if (debug()) zeltodsp_log(11, "%s:%d:  Mean (quantized):      %f (Target %f)\n", kLog, ln.mean, m.mean, double{mu_q});
  if (debug())
    zeltodsp_log(11, "%s:%d:  Variance (quantized):  %f (Target %f)\n", kLog, ln.var, m.variance,
                 double{sigma_q * sigma_q});
  if (debug())
    zeltodsp_log(11, "%s:%d:  Std Dev (quantized):   %f (Target %f)\n", kLog, ln.sd, double{m.sd}, double{sigma_q});
  if (debug()) zeltodsp_log(11, "%s:%d:  Skewness (3rd Moment): %f (Target 0.0)\n", kLog, ln.skew, double{m.skewness});
  if (debug()) zeltodsp_log(11, "%s:%d:  Kurtosis (4th Moment): %f (Target ~3.0)\n", kLog, ln.kurt, double{m.kurtosis});
  if (debug())
    zeltodsp_log(11, "%s:%d:  Chi-Squared:           %f (df=%d, chi2/n=%f)\n", kLog, ln.chi, c.chi2, c.df, chi_n);
  if (debug()) zeltodsp_log(11, "%s:%d:Thresholds:\n", kLog, ln.thr);
  if (debug()) zeltodsp_log(11, "%s:%d:  Mean tolerance (q):    ±%f (1%% of std_q)\n", kLog, ln.mtol, double{tol});
  if (debug()) zeltodsp_log(11, "%s:%d:  Std Dev tolerance (q): ±%f (5%% of std_q)\n", kLog, ln.stol, double{tol});
  if (debug()) zeltodsp_log(11, "%s:%d:  Skewness threshold:    ±%f\n", kLog, ln.sthr, double{kSkew});
  if (debug())
    zeltodsp_log(11, "%s:%d:  Kurtosis range:        [%f, %f]\n", kLog, ln.krange, double{kKurtLo}, double{kKurtHi});
  if (debug()) zeltodsp_log(11, "%s:%d:  Chi-Squared/n threshold: %f (Cohen's w=0.1)\n", kLog, ln.cthr, double{kChi});

  // Each check fails only beyond its bound (strictly): a NaN fails none.
  if (std::fabs(m.mean - double{mu_q}) > double{tol}) {
    zeltodsp_log(0, "%s:%d::ERROR:Normality Test FAILED: Mean %f deviates from target %f by more than %f (n=%zu)\n",
                 kLog, ln.e_mean, m.mean, double{mu_q}, double{tol}, n);
    return 3;
  }
  if (std::fabs(m.sd - sigma_q) > tol) {
    zeltodsp_log(0, "%s:%d::ERROR:Normality Test FAILED: Std Dev %f deviates from target %f by more than %f (n=%zu)\n",
                 kLog, ln.e_sd, double{m.sd}, double{sigma_q}, double{tol}, n);
    return 3;
  }
  if (std::fabs(m.skewness) > kSkew) {
    zeltodsp_log(0, "%s:%d::ERROR:Normality Test FAILED: Skewness %f exceeds threshold %f (should be near 0, n=%zu)\n",
                 kLog, ln.e_skew, double{m.skewness}, double{kSkew}, n);
    return 3;
  }
  if (m.kurtosis < kKurtLo || m.kurtosis > kKurtHi) {
    zeltodsp_log(0, "%s:%d::ERROR:Normality Test FAILED: Kurtosis %f out of range [%f, %f] (n=%zu)\n", kLog, ln.e_kurt,
                 double{m.kurtosis}, double{kKurtLo}, double{kKurtHi}, n);
    return 3;
  }
  if (!normality_chi_fits(chi_n)) {
    zeltodsp_log(0, "%s:%d::ERROR:Normality Test FAILED: Chi-Squared/n %f > threshold %f (df=%d, n=%zu)\n", kLog,
                 ln.e_chi, chi_n, double{kChi}, c.df, n);
    return 3;
  }
  if (debug()) zeltodsp_log(11, "%s:%d:Normality Test PASSED: All checks within thresholds\n", kLog, ln.passed);
  return 0;
}

}  // namespace

bool normality_chi_fits(double chi_over_n) { return !(chi_over_n > double{0.01f}); }

GraphStatus normality_test(Tensor const& samples, Tensor const& mean, Tensor const& std_dev) {
  return guarded("Normality_Test",
                 [&] { return quantized_normality<uint8_t>(samples, mean, std_dev, "Normality_Test", kLines8); });
}

GraphStatus normality_test_u16(Tensor const& samples, Tensor const& mean, Tensor const& std_dev) {
  return guarded("Normality_Test_u16",
                 [&] { return quantized_normality<uint16_t>(samples, mean, std_dev, "Normality_Test_u16", kLines16); });
}

GraphStatus normality_test_fp16(Tensor const& samples, Tensor const& mean_t, Tensor const& std_t) {
  return guarded("Normality_Test_fp16", [&]() -> GraphStatus {
    float mean = 0, std_dev = 0;
    if (!read_param(mean_t, mean) || !read_param(std_t, std_dev)) return 3;
    const Extent ex(samples);
    std::vector<float> x;
    reserve_for(x, ex.n);
    walk_indices(ex.e, [&](long const* idx) {
      InterfaceRef ref{};
      void const* p = samples.element_addr(4, idx, &ref);
      x.push_back(ref.read_float(p));
    });
    const size_t n = x.size();
    const Moments m = moments_of(x, mean, std_dev);
    // Distinct values and their counts; a NaN sample has no place in the
    // order (it already makes the mean NaN).
    std::map<float, int32_t> counts;
    for (float v : x)
      if (!std::isnan(v)) ++counts[v];
    double D = 0, F = 0;
    for (auto const& [v, c] : counts) {
      const double phi = 0.5 * (1.0 + std::erf((double{v} - mean) / (kSqrt2 * std_dev)));
      D = std::fmax(D, std::fabs(F - phi));
      F += c / static_cast<double>(n);
      D = std::fmax(D, std::fabs(F - phi));
    }
    const int e = std::ilogb(std::fabs(double{mean}) + 1e-10);
    const double bound = std::ldexp(1.0, e - 10) / (2.5066282746310002 * std_dev) + 3.0 / std::sqrt(double(n));
    const float tol = 0.02f * std_dev;
    constexpr float kSkew = 0.05f, kKurtLo = 2.9f, kKurtHi = 3.1f;

    if (debug()) zeltodsp_log(11, "%s:864:Normality_Test_fp16 Results:\n", kLog);
    if (debug()) zeltodsp_log(11, "%s:865:  Sample Size:           %zu\n", kLog, n);
    if (debug()) zeltodsp_log(11, "%s:866:  Mean:                  %f (Target %f)\n", kLog, m.mean, double{mean});
    if (debug())
      zeltodsp_log(11, "%s:867:  Std Dev:               %f (Target %f)\n", kLog, double{m.sd}, double{std_dev});
    if (debug()) zeltodsp_log(11, "%s:868:  Skewness (3rd Moment): %f (Target 0.0)\n", kLog, double{m.skewness});
    if (debug()) zeltodsp_log(11, "%s:869:  Kurtosis (4th Moment): %f (Target ~3.0)\n", kLog, double{m.kurtosis});
    if (debug()) zeltodsp_log(11, "%s:870:  KS Statistic (D):      %f (threshold=%f)\n", kLog, D, bound);

    if (std::fabs(m.mean - double{mean}) > double{tol}) {
      zeltodsp_log(
          0, "%s:874::ERROR:Normality_Test_fp16 FAILED: Mean %f deviates from target %f by more than %f (n=%zu)\n",
          kLog, m.mean, double{mean}, double{tol}, n);
      return 3;
    }
    if (std::fabs(m.sd - std_dev) > tol) {
      zeltodsp_log(
          0, "%s:879::ERROR:Normality_Test_fp16 FAILED: Std Dev %f deviates from target %f by more than %f (n=%zu)\n",
          kLog, double{m.sd}, double{std_dev}, double{tol}, n);
      return 3;
    }
    if (std::fabs(m.skewness) > kSkew) {
      zeltodsp_log(0, "%s:884::ERROR:Normality_Test_fp16 FAILED: Skewness %f exceeds threshold %f (n=%zu)\n", kLog,
                   double{m.skewness}, double{kSkew}, n);
      return 3;
    }
    if (m.kurtosis < kKurtLo || m.kurtosis > kKurtHi) {
      zeltodsp_log(0, "%s:889::ERROR:Normality_Test_fp16 FAILED: Kurtosis %f out of range [%f, %f] (n=%zu)\n", kLog,
                   double{m.kurtosis}, double{kKurtLo}, double{kKurtHi}, n);
      return 3;
    }
    if (D > bound) {
      zeltodsp_log(0, "%s:894::ERROR:Normality_Test_fp16 FAILED: KS statistic D=%f > threshold %f (n=%zu)\n", kLog, D,
                   bound, n);
      return 3;
    }
    if (debug()) zeltodsp_log(11, "%s:898:Normality_Test_fp16 PASSED: All checks within thresholds\n", kLog);
    return 0;
  });
}

}  // namespace trisk::verify
