// The normality and uniformity tests of random outputs. The sample sets are
// deterministic: the normal quantiles of an evenly spaced probability grid,
// quantized (8 and 16 bits) or rounded to half precision. The report values,
// chi², D and the thresholds expected here are computed in this file from the
// rules, in double precision.
// Signatures: Normality_Test@t*3, Normality_Test_u16@t*3, Normality_Test_fp16@t*3,
// RandomUniform_Uniformity_test@t*3.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "float16.h"
#include "ops/test/close.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/test/verify_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace random_tests_test {
namespace {

using namespace trisk::verify;

std::string fmt(char const* f, double v) {
  char b[128];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

unsigned errors(zp_test::LogCapture const& cap) {
  unsigned n = 0;
  for (auto const& m : cap.messages()) n += m.text.find("::ERROR:") != std::string::npos ? 1 : 0;
  return n;
}

// The standard normal quantile, by bisection on erf.
double quantile(double p) {
  double lo = -10, hi = 10;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (0.5 * (1 + std::erf(mid / std::sqrt(2.0))) < p ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// n standard normal values, the quantiles of (i + 0.5) / n.
std::vector<double> normal_grid(unsigned n) {
  std::vector<double> z(n);
  for (unsigned i = 0; i < n; ++i) z[i] = quantile((i + 0.5) / n);
  return z;
}

template <class T>
std::vector<T> quantized(std::vector<double> const& z, double mu_q, double sigma_q, double shift = 0,
                         double widen = 1.0) {
  const double top = static_cast<double>(std::numeric_limits<T>::max());
  std::vector<T> q(z.size());
  for (size_t i = 0; i < z.size(); ++i)
    q[i] = static_cast<T>(std::fmin(top, std::fmax(0.0, std::nearbyint(mu_q + shift + widen * sigma_q * z[i]))));
  return q;
}

// The report's values, from the rules: moments in double, the standardised
// moments against the targets, chi² over 256 bins with tails pooled to an
// expected count of at least 5.
struct Report {
  double mean, variance, chi2;
  float sd, skew, kurt;
  int df;
};
template <class T>
Report report_of(std::vector<T> const& q, float mu_q, float sigma_q, bool wide) {
  Report r{};
  const double n = static_cast<double>(q.size());
  double s = 0, s2 = 0, z3 = 0, z4 = 0;
  for (T v : q) {
    s += v;
    s2 += static_cast<double>(v) * v;
    const double z = (v - double{mu_q}) / double{sigma_q};
    z3 += z * z * z;
    z4 += z * z * z * z;
  }
  r.mean = s / n;
  r.variance = s2 / n - r.mean * r.mean;
  r.sd = static_cast<float>(std::sqrt(r.variance));
  r.skew = static_cast<float>(z3 / n);
  r.kurt = static_cast<float>(z4 / n);
  double obs[256] = {}, exp_[256];
  for (T v : q) obs[wide ? v / 256 : v] += 1;
  const double w = wide ? 256 : 1, sd2 = std::sqrt(2.0) * sigma_q;
  auto Phi2 = [&](double x) { return std::erf((x - mu_q) / sd2); };
  for (int b = 0; b < 256; ++b)
    exp_[b] =
        n / 2 * ((b == 255 ? std::erf(8.0) : Phi2(w * (b + 1) - 0.5)) - (b == 0 ? std::erf(-8.0) : Phi2(w * b - 0.5)));
  // Groups: [0, L], single bins, [R + 1, 255].
  int L = 0;
  double lo = obs[0], le = exp_[0];
  while (le < 5.0 && L < 254) {
    ++L;
    lo += obs[L];
    le += exp_[L];
  }
  int R = 255;
  double ro = 0, re = 0;
  bool right = false;
  if (L < 254) {
    right = true;
    ro = obs[255];
    re = exp_[255];
    R = 254;
    while (re < 5.0 && R > L + 1) {
      ro += obs[R];
      re += exp_[R];
      --R;
    }
  }
  r.chi2 = (lo - le) * (lo - le) / le;
  for (int b = L + 1; b <= R; ++b) r.chi2 += (obs[b] - exp_[b]) * (obs[b] - exp_[b]) / exp_[b];
  if (right) r.chi2 += (ro - re) * (ro - re) / re;
  // df = 1 + the number of middle bins (the groups less one), the right
  // group counted whether or not it holds a bin.
  r.df = 1 + (R - L);
  return r;
}

struct Fixture {
  Tensors ts;
  Tensor& scalar(float v) { return make_filled<PlainFloatTensor>(ts, {1, 1, 1, 1}, std::vector<float>{v}); }
};

TEST(NormalityTest, EightBitSamplesPassWithTheirReport) {
  Fixture f;
  const float step = 0.05f, mean = 0.0f, sd = 1.0f;
  const int32_t off = 128;
  const float mu_q = mean / step + static_cast<float>(off), sigma_q = sd / step;
  const std::vector<double> z = normal_grid(4096);
  const auto q = quantized<uint8_t>(z, mu_q, sigma_q);
  Tensor& s = make_filled<QuantUint8Tensor>(f.ts, {1, 4, 32, 32}, q, off, step);
  zp_test::LogCapture cap(11);
  EXPECT_EQ(normality_test(s, f.scalar(mean), f.scalar(sd)), 0);
  const Report r = report_of(q, mu_q, sigma_q, false);
  const std::vector<std::string> golden = {
      "close:717:Normality Test Results (quantized space):\n",
      "close:718:  Sample Size:           4096\n",
      "close:719:  Mean (quantized):      " + fmt("%f", r.mean) + " (Target 128.000000)\n",
      "close:720:  Variance (quantized):  " + fmt("%f", r.variance) + " (Target 400.000000)\n",
      "close:721:  Std Dev (quantized):   " + fmt("%f", r.sd) + " (Target 20.000000)\n",
      "close:722:  Skewness (3rd Moment): " + fmt("%f", r.skew) + " (Target 0.0)\n",
      "close:723:  Kurtosis (4th Moment): " + fmt("%f", r.kurt) + " (Target ~3.0)\n",
      "close:724:  Chi-Squared:           " + fmt("%f", r.chi2) + " (df=" + std::to_string(r.df) +
          ", chi2/n=" + fmt("%f", r.chi2 / 4096) + ")\n",
      "close:726:Thresholds:\n",
      "close:727:  Mean tolerance (q):    ±2.000000 (1% of std_q)\n",
      "close:728:  Std Dev tolerance (q): ±2.000000 (5% of std_q)\n",
      "close:729:  Skewness threshold:    ±0.150000\n",
      "close:730:  Kurtosis range:        [2.750000, 3.150000]\n",
      "close:731:  Chi-Squared/n threshold: 0.010000 (Cohen's w=0.1)\n",
      "close:764:Normality Test PASSED: All checks within thresholds\n",
  };
  const auto got = cap.messages();
  ASSERT_EQ(got.size(), golden.size());
  for (size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(got[i].text, golden[i]) << i;
}

TEST(NormalityTest, SixteenBitBinsAndReport) {
  Fixture f;
  const float step = 0.001f, mean = 0.0f, sd = 4.0f;
  const int32_t off = 32768;
  const float mu_q = mean / step + static_cast<float>(off), sigma_q = sd / step;
  const std::vector<double> z = normal_grid(4096);
  const auto q = quantized<uint16_t>(z, mu_q, sigma_q);
  Tensor& s = make_filled<QuantUint16Tensor>(f.ts, {1, 1, 64, 64}, q, off, step);
  zp_test::LogCapture cap(11);
  EXPECT_EQ(normality_test_u16(s, f.scalar(mean), f.scalar(sd)), 0);
  const Report r = report_of(q, mu_q, sigma_q, true);
  EXPECT_TRUE(cap.contains("close:1027:  Chi-Squared:           " + fmt("%f", r.chi2) + " (df=" + std::to_string(r.df) +
                           ", chi2/n=" + fmt("%f", r.chi2 / 4096) + ")\n"));
  EXPECT_TRUE(cap.contains("close:1024:  Std Dev (quantized):   " + fmt("%f", r.sd) + " (Target " + fmt("%f", sigma_q) +
                           ")\n"));
  EXPECT_TRUE(cap.contains("close:1061:Normality Test PASSED: All checks within thresholds\n"));
  // Values 0-255 fall in bin 0 and 65280-65535 in bin 255: a narrow set at the
  // two ends is pooled into the two tail groups.
  std::vector<uint16_t> ends(64);
  for (unsigned i = 0; i < 64; ++i) ends[i] = i < 32 ? static_cast<uint16_t>(i * 8) : static_cast<uint16_t>(65280 + i);
  Tensor& e = make_filled<QuantUint16Tensor>(f.ts, {1, 1, 1, 64}, ends, 0, 1.0f);
  cap.clear();
  (void)normality_test_u16(e, f.scalar(32767.5f), f.scalar(32767.5f));
  const Report re = report_of(ends, 32767.5f, 32767.5f, true);
  EXPECT_TRUE(
      cap.contains("close:1027:  Chi-Squared:           " + fmt("%f", re.chi2) + " (df=" + std::to_string(re.df)))
      << re.chi2;
}

TEST(NormalityTest, HalfPrecisionSamplesPassWithTheirKsStatistic) {
  Fixture f;
  const float mean = 5.0f, sd = 0.5f;
  const std::vector<double> z = normal_grid(4096);
  std::vector<uint16_t> h(z.size());
  std::vector<float> x(z.size());
  for (size_t i = 0; i < z.size(); ++i) {
    const Float16 v(static_cast<float>(mean + sd * z[i]));
    h[i] = v.bits();
    x[i] = static_cast<float>(v);
  }
  Tensor& s = make_filled<PlainFloat16Tensor>(f.ts, {1, 1, 64, 64}, h);
  zp_test::LogCapture cap(11);
  EXPECT_EQ(normality_test_fp16(s, f.scalar(mean), f.scalar(sd)), 0);
  // D on both sides of each step of the empirical distribution.
  std::map<float, int> c;
  for (float v : x) ++c[v];
  double D = 0, F = 0;
  for (auto const& [v, k] : c) {
    const double phi = 0.5 * (1 + std::erf((v - 5.0) / (std::sqrt(2.0) * 0.5)));
    D = std::max(D, std::fabs(F - phi));
    F += k / 4096.0;
    D = std::max(D, std::fabs(F - phi));
  }
  const double bound = std::pow(2.0, 2 - 10) / (std::sqrt(2 * M_PI) * 0.5) + 3.0 / 64;
  EXPECT_TRUE(
      cap.contains("close:870:  KS Statistic (D):      " + fmt("%f", D) + " (threshold=" + fmt("%f", bound) + ")\n"));
  EXPECT_TRUE(cap.contains("close:898:Normality_Test_fp16 PASSED: All checks within thresholds\n"));
}

TEST(NormalityTest, TheFirstFailingCheckAlone) {
  Fixture f;
  const std::vector<double> z = normal_grid(4096);
  // 8-bit: step 0.05, offset 128 (tolerance 2 steps).
  auto run8 = [&](double shift, double widen) {
    Tensor& s =
        make_filled<QuantUint8Tensor>(f.ts, {1, 1, 64, 64}, quantized<uint8_t>(z, 128, 20, shift, widen), 128, 0.05f);
    return normality_test(s, f.scalar(0), f.scalar(1));
  };
  auto run16 = [&](double shift, double widen) {
    Tensor& s = make_filled<QuantUint16Tensor>(f.ts, {1, 1, 64, 64}, quantized<uint16_t>(z, 32768, 4000, shift, widen),
                                               32768, 0.001f);
    return normality_test_u16(s, f.scalar(0), f.scalar(4));
  };
  auto run_h = [&](double shift, double widen) {
    std::vector<uint16_t> h(z.size());
    for (size_t i = 0; i < z.size(); ++i) h[i] = Float16(static_cast<float>(5 + shift + widen * 0.5 * z[i])).bits();
    Tensor& s = make_filled<PlainFloat16Tensor>(f.ts, {1, 1, 64, 64}, h);
    return normality_test_fp16(s, f.scalar(5), f.scalar(0.5f));
  };
  struct Case {
    char const* what;
    double shift, widen;
    char const *line8, *line16, *line_h;
  } cases[] = {
      {"shifted", 3, 1, "close:736::ERROR:Normality Test FAILED: Mean ",
       "close:1038::ERROR:Normality Test FAILED: Mean ", "close:874::ERROR:Normality_Test_fp16 FAILED: Mean "},
      {"spread", 0, 1.2, "close:742::ERROR:Normality Test FAILED: Std Dev ",
       "close:1043::ERROR:Normality Test FAILED: Std Dev ", "close:879::ERROR:Normality_Test_fp16 FAILED: Std Dev "},
  };
  for (auto const& c : cases) {
    // The fp16 shift in real units: 3 steps of 0.05 are 0.15 (tolerance 0.01).
    const double hs = c.shift * 0.05;
    {
      zp_test::LogCapture cap(0);
      EXPECT_EQ(run8(c.shift, c.widen), 3) << c.what;
      EXPECT_TRUE(cap.contains(c.line8)) << c.what;
      EXPECT_EQ(errors(cap), 1u) << c.what;
    }
    {
      zp_test::LogCapture cap(0);
      EXPECT_EQ(run16(c.shift * 100, c.widen), 3) << c.what;
      EXPECT_TRUE(cap.contains(c.line16)) << c.what;
      EXPECT_EQ(errors(cap), 1u) << c.what;
    }
    {
      zp_test::LogCapture cap(0);
      EXPECT_EQ(run_h(hs, c.widen), 3) << c.what;
      EXPECT_TRUE(cap.contains(c.line_h)) << c.what;
      EXPECT_EQ(errors(cap), 1u) << c.what;
    }
  }
}

// The moments and D of real samples against (mean, sd), as the fp16 test
// states them: D on both sides of each step of the empirical distribution.
struct RealStats {
  double mean, sd, skew, kurt, D, bound;
};
RealStats real_stats(std::vector<float> const& x, double mean, double sd) {
  const double n = static_cast<double>(x.size());
  double s = 0, s2 = 0, z3 = 0, z4 = 0;
  std::map<float, int> c;
  for (float v : x) {
    s += v;
    s2 += double{v} * v;
    const double zz = (v - mean) / sd;
    z3 += zz * zz * zz;
    z4 += zz * zz * zz * zz;
    ++c[v];
  }
  RealStats r{};
  r.mean = s / n;
  r.sd = std::sqrt(s2 / n - r.mean * r.mean);
  r.skew = z3 / n;
  r.kurt = z4 / n;
  double F = 0;
  for (auto const& [v, k] : c) {
    const double phi = 0.5 * (1 + std::erf((v - mean) / (std::sqrt(2.0) * sd)));
    r.D = std::max(r.D, std::fabs(F - phi));
    F += k / n;
    r.D = std::max(r.D, std::fabs(F - phi));
  }
  r.bound = std::ldexp(1.0, std::ilogb(std::fabs(mean) + 1e-10) - 10) / (std::sqrt(2 * M_PI) * sd) + 3.0 / std::sqrt(n);
  return r;
}

// Samples that pass every check but one, each of the later checks in turn:
// the normal grid skewed (x + a(x² − 1)), with heavier or lighter tails
// (x(1 + b x²), rescaled to unit variance), or put on coarse steps (every
// other 8-bit level, every other 16-bit bin, or real steps of half a sigma:
// the moments hardly move, but the binned counts or the distribution
// function do). The test's model confirms the verdict of every check before
// the op is asked, so each case fails exactly the one it names.
TEST(NormalityTest, EachLaterCheckFailsAlone) {
  Fixture f;
  const std::vector<double> z = normal_grid(4096);
  using Shape = std::function<double(double)>;
  auto skewed = [](double a) -> Shape { return [a](double x) { return x + a * (x * x - 1); }; };
  auto tails = [](double b) -> Shape {
    return [b](double x) { return x * (1 + b * x * x) / std::sqrt(1 + 6 * b + 15 * b * b); };
  };
  const Shape plain = [](double x) { return x; };
  enum Check { kSkew, kKurt, kChi };
  // Quantized: mu_q + sigma_q·shape(z), on steps of `grid` levels.
  auto levels = [&](Shape const& shape, double mu_q, double sigma_q, double grid, double top) {
    std::vector<double> q(z.size());
    for (size_t i = 0; i < z.size(); ++i)
      q[i] = std::fmin(top, std::fmax(0.0, grid * std::nearbyint((mu_q + sigma_q * shape(z[i])) / grid)));
    return q;
  };
  // Which of the five checks the model says fail, in the op's order.
  auto verdicts = [](Report const& r, double mu_q, double sigma_q, double tol) {
    return std::vector<bool>{std::fabs(r.mean - mu_q) > tol, std::fabs(r.sd - sigma_q) > tol,
                             !(std::fabs(r.skew) <= 0.15f), !(r.kurt >= 2.75f && r.kurt <= 3.15f),
                             !(r.chi2 / 4096 <= double{0.01f})};
  };
  struct QuantCase {
    char const* what;
    Shape shape;
    double grid8, grid16;  // in levels
    Check fails;
  } quant_cases[] = {
      {"skewed", skewed(0.03), 1, 1, kSkew},
      {"heavy tails", tails(0.012), 1, 1, kKurt},
      {"light tails", tails(-0.015), 1, 1, kKurt},
      {"every other bin", plain, 2, 512, kChi},
  };
  // One sample width: the levels, the test's tolerance (0.1 / step) and its lines.
  struct Width {
    double mu_q, sigma_q, tol, top;
    int32_t offset;
    float step, sd;
    bool wide;
    GraphStatus (*test)(Tensor const&, Tensor const&, Tensor const&);
    char const* lines[3];
  };
  const Width w8 = {128, 20, 2, 255, 128, 0.05f, 1, false, &normality_test,
                    {"close:748::ERROR:Normality Test FAILED: Skewness ",
                     "close:754::ERROR:Normality Test FAILED: Kurtosis ",
                     "close:760::ERROR:Normality Test FAILED: Chi-Squared/n "}};
  const Width w16 = {32768, 4000, 100, 65535, 32768, 0.001f, 4, true, &normality_test_u16,
                     {"close:1048::ERROR:Normality Test FAILED: Skewness ",
                      "close:1053::ERROR:Normality Test FAILED: Kurtosis ",
                      "close:1058::ERROR:Normality Test FAILED: Chi-Squared/n "}};
  auto run = [&](auto sample, auto tensor, Width const& w, QuantCase const& c, double grid) {
    using T = decltype(sample);
    using TensorT = typename decltype(tensor)::type;
    std::vector<bool> want(5, false);
    want[2 + c.fails] = true;
    const std::vector<double> q = levels(c.shape, w.mu_q, w.sigma_q, grid, w.top);
    const std::vector<T> v(q.begin(), q.end());
    ASSERT_EQ(verdicts(report_of(v, static_cast<float>(w.mu_q), static_cast<float>(w.sigma_q), w.wide), w.mu_q,
                       w.sigma_q, w.tol),
              want)
        << c.what;
    Tensor& s = make_filled<TensorT>(f.ts, {1, 1, 64, 64}, v, w.offset, w.step);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(w.test(s, f.scalar(0), f.scalar(w.sd)), 3) << c.what;
    EXPECT_TRUE(cap.contains(w.lines[c.fails])) << c.what;
    EXPECT_EQ(errors(cap), 1u) << c.what;
  };
  for (auto const& c : quant_cases) {
    run(uint8_t{}, std::type_identity<QuantUint8Tensor>{}, w8, c, c.grid8);
    run(uint16_t{}, std::type_identity<QuantUint16Tensor>{}, w16, c, c.grid16);
  }
  // Half precision: mean 5, sd 0.5 (tolerance 0.01); skewness ±0.05,
  // kurtosis [2.9, 3.1], then D against its bound.
  struct HalfCase {
    char const* what;
    Shape shape;
    char const* line;
    int fails;  // 0 skewness, 1 kurtosis, 2 D
  } half_cases[] = {
      {"skewed", skewed(0.015), "close:884::ERROR:Normality_Test_fp16 FAILED: Skewness ", 0},
      {"heavy tails", tails(0.008), "close:889::ERROR:Normality_Test_fp16 FAILED: Kurtosis ", 1},
      {"light tails", tails(-0.008), "close:889::ERROR:Normality_Test_fp16 FAILED: Kurtosis ", 1},
      {"steps of half a sigma", [](double x) { return 0.5 * std::nearbyint(x / 0.5); },
       "close:894::ERROR:Normality_Test_fp16 FAILED: KS statistic D=", 2},
  };
  for (auto const& c : half_cases) {
    std::vector<uint16_t> h(z.size());
    std::vector<float> x(z.size());
    for (size_t i = 0; i < z.size(); ++i) {
      const Float16 v(static_cast<float>(5 + 0.5 * c.shape(z[i])));
      h[i] = v.bits();
      x[i] = static_cast<float>(v);
    }
    const RealStats r = real_stats(x, 5, 0.5);
    const float tol = 0.02f * 0.5f;
    ASSERT_LE(std::fabs(r.mean - 5), tol) << c.what;
    ASSERT_LE(std::fabs(r.sd - 0.5), tol) << c.what;
    const std::vector<bool> got = {std::fabs(r.skew) > 0.05f, !(r.kurt >= 2.9f && r.kurt <= 3.1f), !(r.D <= r.bound)};
    std::vector<bool> want(3, false);
    want[c.fails] = true;
    ASSERT_EQ(got, want) << c.what;
    Tensor& s = make_filled<PlainFloat16Tensor>(f.ts, {1, 1, 64, 64}, h);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(normality_test_fp16(s, f.scalar(5), f.scalar(0.5f)), 3) << c.what;
    EXPECT_TRUE(cap.contains(c.line)) << c.what;
    EXPECT_EQ(errors(cap), 1u) << c.what;
  }
}

TEST(NormalityTest, EmptyWrongWidthAndNaNStatistics) {
  Fixture f;
  // An empty tensor passes: n = 0 makes the moments and chi²/n 0/0, not a
  // number, and every check is a strict comparison that a NaN never meets;
  // the fp16 test has D = 0 under an infinite bound (3 / sqrt(0)).
  {
    zp_test::LogCapture cap(11);
    Tensor& empty8 = f.ts.make<QuantUint8Tensor>({1, 0, 4, 4}, 128, 0.05f);
    EXPECT_EQ(normality_test(empty8, f.scalar(0), f.scalar(1)), 0);
    EXPECT_TRUE(cap.contains("close:764:Normality Test PASSED: All checks within thresholds\n"));
    Tensor& empty16 = f.ts.make<QuantUint16Tensor>({1, 0, 4, 4}, 0, 1.0f);
    EXPECT_EQ(normality_test_u16(empty16, f.scalar(0), f.scalar(1)), 0);
    EXPECT_TRUE(cap.contains("close:1061:Normality Test PASSED: All checks within thresholds\n"));
    Tensor& emptyh = f.ts.make<PlainFloat16Tensor>({1, 1, 0, 1});
    EXPECT_EQ(normality_test_fp16(emptyh, f.scalar(0), f.scalar(1)), 0);
    EXPECT_TRUE(cap.contains("close:870:  KS Statistic (D):      0.000000 (threshold=inf)\n"));
    EXPECT_TRUE(cap.contains("close:898:Normality_Test_fp16 PASSED: All checks within thresholds\n"));
    EXPECT_FALSE(cap.contains(":ERROR:"));
  }
  zp_test::LogCapture cap(0);
  // An 8-bit tensor under the 16-bit test: refused unread (a 16-bit read of
  // its last element would run past it).
  cap.clear();
  Tensor& b8 = make_filled<QuantUint8Tensor>(f.ts, {1, 1, 1, 3}, std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(normality_test_u16(b8, f.scalar(0), f.scalar(1)), 3);
  EXPECT_TRUE(cap.contains("close:1015::ERROR:Normality_Test_u16: samples of 8-bit elements, expected 16\n"));
  // The element type is not examined otherwise: the 8-bit test reads the
  // byte at each element's address of a 16-bit tensor (low bytes 1, 2, 3:
  // mean 2 against the target 0 / 1 + 0, tolerance 0.1 / 1).
  cap.clear();
  Tensor& b16 = make_filled<QuantUint16Tensor>(f.ts, {1, 1, 1, 3}, std::vector<uint16_t>{0x1701, 0x2502, 0xFF03});
  EXPECT_EQ(normality_test(b16, f.scalar(0), f.scalar(1)), 3);
  EXPECT_TRUE(cap.contains("close:736::ERROR:Normality Test FAILED: Mean 2.000000 deviates from target 0.000000 by "
                           "more than 0.100000 (n=3)\n"));
  EXPECT_EQ(errors(cap), 1u);
  // And the 16-bit test the two bytes at each address of a 32-bit tensor
  // (low halves 1000, 2000, 3000: mean 2000).
  cap.clear();
  Tensor& b32 = make_filled<QuantInt32Tensor>(f.ts, {1, 1, 1, 3},
                                              std::vector<int32_t>{0x7F0003E8, 0x000107D0, -65536 + 3000}, 0, 1.0f);
  EXPECT_EQ(normality_test_u16(b32, f.scalar(0), f.scalar(1)), 3);
  EXPECT_TRUE(cap.contains("close:1038::ERROR:Normality Test FAILED: Mean 2000.000000 deviates from target 0.000000 "
                           "by more than 0.100000 (n=3)\n"));
  EXPECT_EQ(errors(cap), 1u);
  // Three samples: the left group takes bins 0 to 254 and the right one is
  // empty; it adds no term, but the groups less one are still 1 + the one
  // middle bin (255): df = 2.
  {
    const std::vector<uint8_t> few = {120, 128, 136};
    Tensor& t = make_filled<QuantUint8Tensor>(f.ts, {1, 1, 1, 3}, few, 128, 0.05f);
    zp_test::LogCapture report(11);
    (void)normality_test(t, f.scalar(0), f.scalar(1));
    const Report r = report_of(few, 128.0f, 20.0f, false);
    EXPECT_EQ(r.df, 2);
    EXPECT_FALSE(std::isnan(r.chi2));
    EXPECT_TRUE(report.contains("close:724:  Chi-Squared:           " + fmt("%f", r.chi2) +
                                " (df=2, chi2/n=" + fmt("%f", r.chi2 / 3) + ")\n"));
  }
  // The parameters are not validated. A zero step: the targets and the
  // tolerance are infinite, so |2 - inf| = inf is not above the tolerance
  // inf, nor |sd - inf|; the standardised values (x - inf) / inf are NaN, so
  // are skewness, kurtosis and every expected count, hence chi²/n: no check
  // fails.
  cap.clear();
  Tensor& z8 = make_filled<QuantUint8Tensor>(f.ts, {1, 1, 1, 3}, std::vector<uint8_t>{1, 2, 3}, 0, 0.0f);
  EXPECT_EQ(normality_test(z8, f.scalar(1), f.scalar(1)), 0);
  // A zero target deviation in fp16 over two samples of 1.0, target mean 1:
  // mean and deviation match exactly (tolerance 0), skewness and kurtosis
  // are 0/0, the fit bound is infinite: no check fails.
  Tensor& h = make_filled<PlainFloat16Tensor>(f.ts, {1, 1, 1, 2}, std::vector<uint16_t>{0x3C00, 0x3C00});
  EXPECT_EQ(normality_test_fp16(h, f.scalar(1), f.scalar(0)), 0);
  // A deviation off by more than the tolerance still fails, before the NaN
  // kurtosis is looked at: samples 0 and 2 (deviation 1) against target 0.
  Tensor& h2 = make_filled<PlainFloat16Tensor>(f.ts, {1, 1, 1, 2}, std::vector<uint16_t>{0x0000, 0x4000});
  EXPECT_EQ(normality_test_fp16(h2, f.scalar(1), f.scalar(0)), 3);
  EXPECT_TRUE(cap.contains("close:879::ERROR:Normality_Test_fp16 FAILED: Std Dev 1.000000 deviates from target "
                           "0.000000 by more than 0.000000 (n=2)\n"));
  EXPECT_FALSE(cap.contains("close:874::ERROR:"));
}

TEST(NormalityTest, ThroughTheExportedInterface) {
  OpRunner runner;
  const std::vector<double> z = normal_grid(2048);
  auto param = [](float v) { return const_floats({v}); };
  OpTensor s8;
  s8.tag = "fB";
  s8.dims = {1, 1, 32, 64};
  s8.offset = 128;
  s8.step = 0.05f;
  s8.elements = quantized<uint8_t>(z, 128, 20);
  s8.constant = true;
  EXPECT_EQ(runner.run("Normality_Test@t*3", {s8, param(0), param(1)}, OpTensor{}).status, 0);
  EXPECT_EQ(static_cast<uint8_t>(runner.run("Normality_Test@t*3", {s8, param(0.5f), param(1)}, OpTensor{}).status), 3);
  OpTensor s16 = s8;
  s16.tag = "fH";
  s16.offset = 32768;
  s16.step = 0.001f;
  s16.elements = bytes_of(quantized<uint16_t>(z, 32768, 4000));
  EXPECT_EQ(runner.run("Normality_Test_u16@t*3", {s16, param(0), param(4)}, OpTensor{}).status, 0);
  OpTensor sh = s8;
  sh.tag = "fe";
  std::vector<uint16_t> h(z.size());
  for (size_t i = 0; i < z.size(); ++i) h[i] = Float16(static_cast<float>(5 + 0.5 * z[i])).bits();
  sh.elements = bytes_of(h);
  EXPECT_EQ(runner.run("Normality_Test_fp16@t*3", {sh, param(5), param(0.5f)}, OpTensor{}).status, 0);
  // Uniform: one sample per level of [-1, 1) under step 1/128, offset 128.
  OpTensor u;
  u.tag = "fB";
  u.dims = {1, 1, 1, 256};
  u.offset = 128;
  u.step = 1.0f / 128;
  for (unsigned i = 0; i < 256; ++i) u.elements.push_back(static_cast<uint8_t>(i));
  u.constant = true;
  EXPECT_EQ(runner.run("RandomUniform_Uniformity_test@t*3", {u, param(-1), param(1)}, OpTensor{}).status, 0);
  u.elements.pop_back();
  u.dims[3] = 255;
  EXPECT_EQ(static_cast<uint8_t>(
                runner.run("RandomUniform_Uniformity_test@t*3", {u, param(-1), param(1)}, OpTensor{}).status),
            255);
}

TEST(NormalityTest, TheFitBoundIsTheWidenedSinglePrecisionValue) {
  EXPECT_TRUE(normality_chi_fits(0.009999999776482582));
  EXPECT_FALSE(normality_chi_fits(0.01));
  EXPECT_TRUE(normality_chi_fits(std::nan("")));  // NaN is not above the bound
}

// ---- uniformity ----

double wilson_hilferty(int K, double in_range) {
  const double df = K - 1, a = 2 / (9 * df);
  return df * std::pow(1 - a + 3.09 * std::sqrt(a), 3) + 4.0 * K * in_range / 65536;
}

struct UFixture : Fixture {
  Tensor& bytes(std::vector<uint8_t> v, int32_t off, float step) {
    return make_filled<QuantUint8Tensor>(ts, {1, 1, 1, static_cast<uint32_t>(v.size())}, v, off, step);
  }
};

size_t index_of(zp_test::LogCapture const& cap, std::string const& needle) {
  auto m = cap.messages();
  for (size_t i = 0; i < m.size(); ++i)
    if (m[i].text.find(needle) != std::string::npos) return i;
  return SIZE_MAX;
}

TEST(UniformityTest, LevelsRangesAndVerdicts) {
  UFixture f;
  std::vector<uint8_t> all(256);
  for (unsigned i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  {
    zp_test::LogCapture cap(1);
    EXPECT_EQ(random_uniform_uniformity_test(f.bytes(all, 128, 1.0f / 128), f.scalar(-1), f.scalar(1)), 0);
    EXPECT_TRUE(
        cap.contains("close:1157:WARNING:RandomUniform_Uniformity: requested [-1.000000, 1.000000), "
                     "q_range=[0, 255], n=256, K=256, min_byte=0, max_byte=255, out_of_range=0, "
                     "chi_sq=0.000000 (threshold=" +
                     fmt("%f", wilson_hilferty(256, 256)) + ")\n"));
    EXPECT_TRUE(cap.contains("close:1158:WARNING:RandomUniform_Uniformity: expected ~1.000000 per bin\n"));
  }
  {
    zp_test::LogCapture cap(1);
    std::vector<uint8_t> fewer(all.begin(), all.end() - 1);
    EXPECT_EQ(random_uniform_uniformity_test(f.bytes(fewer, 128, 1.0f / 128), f.scalar(-1), f.scalar(1)), 255);
    EXPECT_TRUE(
        cap.contains("close:1136::ERROR:RandomUniform_Uniformity: in_range=255 samples insufficient for "
                     "K=256-bin uniformity test (need >= 256)\n"));
    EXPECT_FALSE(cap.contains("WARNING"));
  }
  {
    // Wholly positive [1, 2) under step 0.01: q_lo = 100, every level up to 255.
    std::vector<uint8_t> v;
    for (unsigned i = 100; i < 256; ++i) v.push_back(static_cast<uint8_t>(i));
    v.push_back(50);
    zp_test::LogCapture cap(1);
    EXPECT_EQ(random_uniform_uniformity_test(f.bytes(v, 0, 0.01f), f.scalar(1), f.scalar(2)), 255);
    const size_t w1 = index_of(cap, "close:1157:WARNING:"), w2 = index_of(cap, "close:1158:WARNING:"),
                 e = index_of(cap,
                              "close:1162::ERROR:RandomUniform_Uniformity: 1/157 values fell outside q_range "
                              "[100, 255]\n");
    ASSERT_NE(e, SIZE_MAX);
    EXPECT_LT(w1, w2);
    EXPECT_LT(w2, e);
    EXPECT_TRUE(cap.contains("q_range=[100, 255], n=157, K=156, min_byte=50, max_byte=255, out_of_range=1,"));
    zp_test::LogCapture quiet(0);
    EXPECT_EQ(random_uniform_uniformity_test(f.bytes(v, 0, 0.01f), f.scalar(1), f.scalar(2)), 255);
    EXPECT_EQ(quiet.messages().size(), 1u) << "no WARNING at level 0";
  }
  {
    // Wholly negative with one level: K = 1, the threshold NaN; only the out-of-range rule decides.
    zp_test::LogCapture cap(0);
    EXPECT_EQ(random_uniform_uniformity_test(f.bytes({0, 0, 0}, 0, 1.0f), f.scalar(-2), f.scalar(-1)), 0);
    EXPECT_EQ(random_uniform_uniformity_test(f.bytes({0, 1, 0}, 0, 1.0f), f.scalar(-2), f.scalar(-1)), 255);
    EXPECT_TRUE(cap.contains("close:1162::ERROR:RandomUniform_Uniformity: 1/3 values fell outside q_range [0, 0]\n"));
  }
  {
    // Refused ranges and steps, whatever the samples.
    zp_test::LogCapture cap(0);
    EXPECT_EQ(random_uniform_uniformity_test(f.bytes(all, 128, 0.0f), f.scalar(-1), f.scalar(1)), 255);
    EXPECT_TRUE(
        cap.contains("close:1080::ERROR:RandomUniform_Uniformity: invalid scale=0.000000 or range [-1.000000, "
                     "1.000000)\n"));
    EXPECT_EQ(random_uniform_uniformity_test(f.bytes(all, 128, -0.0f), f.scalar(-1), f.scalar(1)), 255);
    EXPECT_EQ(random_uniform_uniformity_test(f.bytes(all, 128, 0.01f), f.scalar(1), f.scalar(1)), 255);
    EXPECT_EQ(random_uniform_uniformity_test(f.bytes(all, 128, 0.01f), f.scalar(2), f.scalar(1)), 255);
    EXPECT_EQ(errors(cap), 4u);
  }
  {
    // A NaN bound: low >= high is false, so the range is valid, and neither
    // "wholly positive" nor "wholly negative" holds, so every level 0 to 255
    // counts; the samples alone decide.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::string tail = "q_range=[0, 255], n=256, K=256, min_byte=0, max_byte=255, out_of_range=0, "
                             "chi_sq=0.000000 (threshold=" + fmt("%f", wilson_hilferty(256, 256)) + ")\n";
    struct {
      float low, high;
      const char* shown;
    } const cases[] = {{nan, 1.0f, "[nan, 1.000000)"},  {2.0f, nan, "[2.000000, nan)"},
                       {nan, -1.0f, "[nan, -1.000000)"}, {-2.0f, nan, "[-2.000000, nan)"},
                       {nan, nan, "[nan, nan)"},         {-nan, 5.0f, "[-nan, 5.000000)"}};
    for (auto const& c : cases) {
      zp_test::LogCapture cap(1);
      EXPECT_EQ(random_uniform_uniformity_test(f.bytes(all, 128, 0.01f), f.scalar(c.low), f.scalar(c.high)), 0)
          << c.shown;
      EXPECT_TRUE(cap.contains("close:1157:WARNING:RandomUniform_Uniformity: requested " + std::string(c.shown) +
                               ", " + tail))
          << c.shown;
      EXPECT_EQ(errors(cap), 0u) << c.shown;
    }
    // Too few samples and non-uniform counts still fail under a NaN bound.
    zp_test::LogCapture cap(0);
    std::vector<uint8_t> fewer(all.begin(), all.end() - 1), lumpy(all);
    lumpy.insert(lumpy.end(), 2000, 7);
    EXPECT_EQ(random_uniform_uniformity_test(f.bytes(fewer, 128, 0.01f), f.scalar(nan), f.scalar(1)), 255);
    EXPECT_TRUE(cap.contains("close:1136::ERROR:RandomUniform_Uniformity: in_range=255 samples insufficient"));
    EXPECT_EQ(random_uniform_uniformity_test(f.bytes(lumpy, 128, 0.01f), f.scalar(1), f.scalar(nan)), 255);
    EXPECT_TRUE(cap.contains("close:1166::ERROR:RandomUniform_Uniformity: chi_sq="));
    EXPECT_FALSE(cap.contains("close:1080:"));
  }
  {
    // Non-uniform counts fail against the threshold.
    std::vector<uint8_t> v(all);
    v.insert(v.end(), 2000, 7);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(random_uniform_uniformity_test(f.bytes(v, 128, 1.0f / 128), f.scalar(-1), f.scalar(1)), 255);
    EXPECT_TRUE(cap.contains("close:1166::ERROR:RandomUniform_Uniformity: chi_sq="));
  }
}

// The levels of one-sided ranges, worked out by hand under step 0.5 (every
// quotient exact): a positive range starts at ceil(low / step + offset) and
// runs to 255, a negative one runs from 0 to trunc(high / step + offset),
// that level included although high is exclusive.
TEST(UniformityTest, TheLevelsOfOneSidedRanges) {
  UFixture f;
  auto levels = [](unsigned first, unsigned last) {
    std::vector<uint8_t> v;
    for (unsigned q = first; q <= last; ++q) v.push_back(static_cast<uint8_t>(q));
    return v;
  };
  struct Case {
    float low, high;
    int32_t offset;
    unsigned q_lo, q_hi;
  } const cases[] = {
      {10.25f, 20.0f, 0, 21, 255},       // 20.5 rounds up to 21; levels above high's (40) count
      {10.0f, 20.0f, 0, 20, 255},        // an exact level is its own ceiling
      {200.0f, 300.0f, 0, 255, 255},     // 400 clamped to 255: one level
      {-20.0f, -10.0f, 128, 0, 108},     // -20 + 128
      {-20.0f, -10.25f, 128, 0, 107},    // 107.5 truncated
      {-20.0f, -10.25f, -3, 0, 0},       // -23.5: below level 0, so q_hi = q_lo
  };
  for (Case const& c : cases) {
    const std::string where = std::to_string(c.low) + ", " + std::to_string(c.high);
    const unsigned K = c.q_hi - c.q_lo + 1;
    const std::string range = "q_range=[" + std::to_string(c.q_lo) + ", " + std::to_string(c.q_hi) + "], n=";
    {
      // Every level of the range once: chi_sq 0, a pass.
      zp_test::LogCapture cap(1);
      const std::vector<uint8_t> v = levels(c.q_lo, c.q_hi);
      EXPECT_EQ(random_uniform_uniformity_test(f.bytes(v, c.offset, 0.5f), f.scalar(c.low), f.scalar(c.high)), 0)
          << where;
      EXPECT_TRUE(cap.contains(range + std::to_string(K) + ", K=" + std::to_string(K) + ", min_byte=" +
                               std::to_string(c.q_lo) + ", max_byte=" + std::to_string(c.q_hi) +
                               ", out_of_range=0, chi_sq=0.000000"))
          << where;
      EXPECT_EQ(errors(cap), 0u) << where;
    }
    // One level beyond the range (below q_lo, or above q_hi) fails first.
    const bool below = c.q_lo > 0;
    if (!below && c.q_hi == 255) continue;
    std::vector<uint8_t> v = levels(c.q_lo, c.q_hi);
    v.push_back(static_cast<uint8_t>(below ? c.q_lo - 1 : c.q_hi + 1));
    zp_test::LogCapture cap(0);
    EXPECT_EQ(random_uniform_uniformity_test(f.bytes(v, c.offset, 0.5f), f.scalar(c.low), f.scalar(c.high)), 255)
        << where;
    EXPECT_TRUE(cap.contains("close:1162::ERROR:RandomUniform_Uniformity: 1/" + std::to_string(K + 1) +
                             " values fell outside q_range [" + std::to_string(c.q_lo) + ", " +
                             std::to_string(c.q_hi) + "]\n"))
        << where;
  }
}

// The element type is not examined: the byte at each element's address (the
// low byte of a little-endian wider sample) is the level, under the
// samples' own step and offset.
TEST(UniformityTest, WiderSamplesAreJudgedByTheByteAtTheirAddress) {
  UFixture f;
  // Low bytes 0 ... 255 once each, high bytes all different from them.
  std::vector<uint16_t> wide(256);
  for (unsigned i = 0; i < 256; ++i) wide[i] = static_cast<uint16_t>((((i * 37u) + 11u) & 0xFFu) << 8 | i);
  {
    zp_test::LogCapture cap(1);
    Tensor& w = make_filled<QuantUint16Tensor>(f.ts, {1, 1, 16, 16}, wide, 128, 1.0f / 128);
    EXPECT_EQ(random_uniform_uniformity_test(w, f.scalar(-1), f.scalar(1)), 0);
    EXPECT_TRUE(cap.contains("q_range=[0, 255], n=256, K=256, min_byte=0, max_byte=255, out_of_range=0, "
                             "chi_sq=0.000000 (threshold=" + fmt("%f", wilson_hilferty(256, 256)) + ")\n"));
    EXPECT_EQ(errors(cap), 0u);
  }
  {
    // Distinct 16-bit values sharing one low byte: one level, far from even.
    std::vector<uint16_t> same(512);
    for (unsigned i = 0; i < same.size(); ++i) same[i] = static_cast<uint16_t>(i << 8 | 0x2A);
    zp_test::LogCapture cap(1);
    Tensor& w = make_filled<QuantUint16Tensor>(f.ts, {1, 1, 1, 512}, same, 128, 1.0f / 128);
    EXPECT_EQ(random_uniform_uniformity_test(w, f.scalar(-1), f.scalar(1)), 255);
    // 512 samples in bin 42 of 256, E = 2: chi_sq = (510^2 + 255 * 2^2) / 2.
    EXPECT_TRUE(cap.contains("min_byte=42, max_byte=42, out_of_range=0, chi_sq=130560.000000"));
    EXPECT_TRUE(cap.contains("close:1166::ERROR:RandomUniform_Uniformity: chi_sq=130560.000000 exceeds threshold"));
  }
  {
    // The levels of a wholly positive range come from the wide tensor's own
    // step and offset: [1, 2) under step 0.01 starts at level 100.
    std::vector<int32_t> words;
    for (unsigned i = 100; i < 256; ++i) words.push_back(static_cast<int32_t>(0x7F000000u | (i << 8) | i));
    words.push_back(0x00000063);  // level 99: below q_lo
    zp_test::LogCapture cap(1);
    Tensor& w = make_filled<QuantInt32Tensor>(f.ts, {1, 1, 1, static_cast<uint32_t>(words.size())}, words, 0, 0.01f);
    EXPECT_EQ(random_uniform_uniformity_test(w, f.scalar(1), f.scalar(2)), 255);
    EXPECT_TRUE(cap.contains("q_range=[100, 255], n=157, K=156, min_byte=99, max_byte=255, out_of_range=1,"));
    EXPECT_TRUE(
        cap.contains("close:1162::ERROR:RandomUniform_Uniformity: 1/157 values fell outside q_range [100, 255]\n"));
  }
}

TEST(UniformityTest, TheAllowanceGrowsWithSamplesAndLevels) {
  UFixture f;
  std::vector<uint8_t> v(256000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i % 256);
  Tensor& t = make_filled<QuantUint8Tensor>(f.ts, {1, 1, 1000, 256}, v, 128, 1.0f / 128);
  zp_test::LogCapture cap(1);
  EXPECT_EQ(random_uniform_uniformity_test(t, f.scalar(-1), f.scalar(1)), 0);
  EXPECT_NEAR(wilson_hilferty(256, 256000) - wilson_hilferty(256, 0), 4000.0, 1e-9);
  EXPECT_TRUE(cap.contains("(threshold=" + fmt("%f", wilson_hilferty(256, 256000)) + ")\n"));
  EXPECT_TRUE(cap.contains("expected ~1000.000000 per bin\n"));
}

}  // namespace
}  // namespace random_tests_test
}  // namespace ops_int_test
