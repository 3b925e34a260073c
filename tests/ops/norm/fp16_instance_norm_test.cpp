// Float16 group and instance normalization: the registered signatures (the
// partial sums' lost ones as their derived candidates); the Welford partial
// sums (odd widths, partial chunks, leading pads) against the recurrence
// written here and exact statistics; the grouped moments for g = 1 and 4
// (D' = 10 leaves channels 8 and 9), the tiny-variance floor, refusals and
// debug lines; the gamma pairs; the apply and its ReLU; whole chains against
// a double group norm; the compat ops' qf32 words and their chain against
// the IEEE one.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_instance_norm_test {
namespace {

using namespace fp16_values;

template <class T>
OpTensor const_t(std::string tag, Dims dims, std::vector<T> const& v) {
  OpTensor t;
  t.tag = std::move(tag);
  t.dims = std::move(dims);
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}
OpTensor ni_t(int32_t g) { return const_t("ni", {1, 1, 1, 1}, std::vector<int32_t>{g}); }

template <class T>
std::vector<T> as(std::vector<uint8_t> const& b) {
  std::vector<T> v(b.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

// A qf32 word's value, m 2^(e - 149), and the word of a float of at most 23
// significant bits (a 24-bit two's-complement mantissa, |m| in [2^22, 2^23)).
double qf32_value(uint32_t w) { return std::ldexp(double(int32_t(w) >> 8), int(w & 0xFF) - 149); }
uint32_t qf32_word(float r) {
  if (r == 0) return 0;
  int e;
  std::frexp(double(r), &e);  // r = f 2^e, f in [0.5, 1)
  const int be = e + 149 - 23;
  const int32_t m = int32_t(std::ldexp(double(r), 149 - be));
  return (uint32_t(m) << 8) | uint32_t(be);
}
// x rounded to 23 significant bits, ties to even.
float q23(float x) {
  if (x == 0) return x;
  int e;
  std::frexp(double(x), &e);
  const double u = std::ldexp(1.0, e - 23);
  return float(std::nearbyint(double(x) / u) * u);
}

// Halves that are multiples of 1/64 in [-4, 4].
std::vector<uint16_t> sixtyfourths(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = round16((int(rng() % 513) - 256) / 64.0);
  return v;
}
uint32_t chunks(uint32_t d) { return (d + 31) / 32; }

// The reciprocal table of n samples: vector k holds 1/(k + 1), optionally
// rounded to the 23 bits a qf32 word carries.
std::vector<float> recip_values(uint32_t n, bool q) {
  std::vector<float> t;
  for (uint32_t k = 0; k < n; ++k) {
    const float r = q ? q23(1.0f / float(k + 1)) : 1.0f / float(k + 1);
    t.insert(t.end(), 32, r);
  }
  return t;
}
OpTensor recip_t(uint32_t n, bool qf32) {
  const auto r = recip_values(n, qf32);
  if (!qf32) return const_t("ff", {1, 1, n, 32}, r);
  std::vector<uint32_t> w;
  for (float x : r) w.push_back(qf32_word(x));
  return const_t("ff", {1, 1, n, 32}, w);
}

// Per batch and channel, the Welford recurrence in single precision over
// the positions in row order: delta = x - mean, mean += delta r, M2 +=
// delta (x - mean).
struct Moments {
  std::vector<float> mean, m2;  // [B][D]
};
Moments welford_model(Dims const& e, std::vector<uint16_t> const& v, std::vector<float> const& recip) {
  Moments m;
  for (uint32_t b = 0; b < e[0]; ++b)
    for (uint32_t c = 0; c < e[3]; ++c) {
      float mean = 0, m2 = 0;
      uint32_t k = 0;
      for (uint32_t h = 0; h < e[1]; ++h)
        for (uint32_t w = 0; w < e[2]; ++w, ++k) {
          const float x = float(value16(v[((b * e[1] + h) * e[2] + w) * e[3] + c]));
          const float d = x - mean;
          mean = mean + d * recip[32 * k];
          m2 = m2 + d * (x - mean);
        }
      m.mean.push_back(mean);
      m.m2.push_back(m2);
    }
  return m;
}

const std::string kPs = "InstanceNorm.fp16.compute_welford_partial_sums";
const std::string kGm = "va_parallel_welford_reduce_grouped_moments";

TEST(Fp16InstanceNormSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  for (std::string sf : {"_sf", ""}) {
    std::set<std::string> want;
    const std::string ps = kPs + sf;
    want.insert("q::" + ps + " " + ps + "@ff.ce.ff");
    // Candidates: every placement with an operand in VTCM under ".tcm".
    for (unsigned m = 1; m < 8; ++m)
      want.insert("q::" + ps + ".tcm " + ps + ".tcm@" + (m & 4 ? "Ff." : "ff.") + (m & 2 ? "Ce." : "ce.") +
                  (m & 1 ? "Ff" : "ff"));
    want.insert("q::" + kGm + sf + " " + kGm + sf + "@ff*3.t.ff*2.ni.ff");
    const std::string ap = sf.empty() ? "InstanceNorm.fp16" : "InstanceNorm_sf.fp16";
    want.insert("q::" + ap + " " + ap + "@ce*2.ff.fe.ff");
    want.insert("q::" + ap + ".tcm " + ap + ".tcm@Ce*2.Ff.Fe.Ff");
    if (!sf.empty()) {
      want.insert("q::InstanceNorm_sf.fp16.tcm.relu InstanceNorm_sf.fp16.tcm.relu@Ce*2.Ff.Fe.Ff");
      want.insert("q::preprocess_gamma.fp16 preprocess_gamma.fp16@fe*2");
    }
    EXPECT_EQ(registered_in(sf.empty() ? "norm/fp16_instance_norm_compat.cpp" : "norm/fp16_instance_norm.cpp"), want);
  }
}

// The partial sums: the recurrence bit for bit (IEEE), or its 23-bit words
// over a 23-bit table (compat); close to the exact mean and M2.
TEST(Fp16InstanceNormGraphs, ThePartialSumsFollowTheWelfordRecurrence) {
  OpRunner runner;
  struct Shape {
    Dims e;
    std::vector<uint32_t> pad;
  } shapes[] = {{{1, 3, 5, 40}, {}}, {{2, 9, 3, 33}, {0, 1, 1, 0}}, {{1, 2, 7, 64}, {}}, {{2, 1, 1, 5}, {0, 3, 2, 0}}};
  uint32_t seed = 3;
  for (auto const& sh : shapes) {
    const auto v = sixtyfourths(count(sh.e), seed++);
    const uint32_t n = sh.e[1] * sh.e[2], C = chunks(sh.e[3]), P = 32 * C;
    // Every registered placement of both families.
    std::vector<std::string> sigs;
    for (std::string sf : {"_sf", ""})
      for (unsigned m = 0; m < 8; ++m)
        sigs.push_back(kPs + sf + (m ? ".tcm@" : "@") + (m & 4 ? "Ff." : "ff.") + (m & 2 ? "Ce." : "ce.") +
                       (m & 1 ? "Ff" : "ff"));
    for (std::string const& sig : sigs) {
      const bool compat = sig.find("_sf") == std::string::npos;
      const auto tags = tags_of(sig);
      OpTensor rt = recip_t(n, compat);
      rt.tag = tags[2];
      OpTensor out = out_t(tags[0], {sh.e[0], 1, 2, P});
      const auto r = runner.run(sig, {halves_t(tags[1], sh.e, v, sh.pad), rt}, out);
      ASSERT_EQ(r.status, 0) << sig;
      const auto got = as<uint32_t>(r.elements);
      const Moments m = welford_model(sh.e, v, recip_values(n, compat));
      for (uint32_t b = 0; b < sh.e[0]; ++b)
        for (uint32_t c = 0; c < sh.e[3]; ++c) {
          const uint32_t w0 = got[2 * b * P + c], w1 = got[(2 * b + 1) * P + c];
          const float mean = m.mean[b * sh.e[3] + c], m2 = m.m2[b * sh.e[3] + c];
          if (compat) {
            ASSERT_EQ(qf32_value(w0), double(q23(mean))) << sig << " b " << b << " c " << c;
            ASSERT_EQ(qf32_value(w1), double(q23(m2))) << sig << " b " << b << " c " << c;
          } else {
            ASSERT_EQ(std::bit_cast<float>(w0), mean) << sig << " b " << b << " c " << c;
            ASSERT_EQ(std::bit_cast<float>(w1), m2) << sig << " b " << b << " c " << c;
          }
          // The exact statistics of the channel.
          double s = 0, s2 = 0;
          for (uint32_t k = 0; k < n; ++k) s += value16(v[(b * n + k) * sh.e[3] + c]);
          const double mu = s / n;
          for (uint32_t k = 0; k < n; ++k) s2 += std::pow(value16(v[(b * n + k) * sh.e[3] + c]) - mu, 2);
          EXPECT_NEAR(mean, mu, 1e-5 * (1 + std::fabs(mu)));
          EXPECT_NEAR(m2, s2, 1e-5 * (1 + s2));
        }
    }
  }
  // Statistics without the 32-channel padding, or a short table: refused.
  const Dims e = {1, 2, 3, 40};
  const auto v = sixtyfourths(count(e), 1);
  EXPECT_EQ(runner.run(kPs + "_sf@ff.ce.ff", {halves_t("ce", e, v), recip_t(6, false)}, out_t("ff", {1, 1, 2, 40}))
                .status,
            2);
  EXPECT_EQ(runner.run(kPs + "_sf@ff.ce.ff", {halves_t("ce", e, v), recip_t(5, false)}, out_t("ff", {1, 1, 2, 64}))
                .status,
            2);
  EXPECT_EQ(runner.run(kPs + "_sf@ff.ce.ff", {halves_t("ce", e, v), recip_t(6, false)}, out_t("ff", {1, 1, 1, 64}))
                .status,
            2);
}

// The grouped moments of statistics [B, 1, 2, P]: mean and M2 merged per
// group with the weights from entry 1 (nA = i n, nB = n), x = eps + M2 / N.
struct Grouped {
  std::vector<float> row0, inv;  // [B][used]
  std::vector<double> x;
};
Grouped grouped_model(std::vector<float> const& st, uint32_t B, uint32_t P, uint32_t Dp, uint32_t g, uint32_t n,
                      float eps, std::vector<float> const& gamma) {
  Grouped r;
  const uint32_t used = Dp < g ? 0 : Dp - Dp % g;
  const float inv_n = 1.0f / float(g * n);
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t c0 = 0; c0 < used; c0 += g) {
      float mean = st[2 * b * P + c0], m2 = st[(2 * b + 1) * P + c0];
      for (uint32_t i = 1; i < g; ++i) {
        const float wm = 1.0f / float(i + 1), w2 = float(i) * float(n) / float(i + 1);
        const float d = st[2 * b * P + c0 + i] - mean;
        mean = mean + d * wm;
        m2 = m2 + (st[(2 * b + 1) * P + c0 + i] + (d * d) * w2);
      }
      const float x = eps + m2 * inv_n;
      for (uint32_t c = c0; c < c0 + g; ++c) {
        r.row0.push_back(mean * gamma[c]);
        // At most 1e-9 in magnitude, x itself is the inverse deviation.
        r.inv.push_back(std::fabs(x) <= 1e-9f ? double(x) : 1.0 / std::sqrt(double(x)));
        r.x.push_back(x);
      }
    }
  return r;
}
std::vector<float> weights(uint32_t g, uint32_t n, bool m2) {
  std::vector<float> w(std::max(g, 1u));
  for (uint32_t i = 1; i < g; ++i) w[i] = m2 ? float(i) * float(n) / float(i + 1) : 1.0f / float(i + 1);
  return w;
}

// Channel statistics of random halves, as the partial sums give them.
std::vector<float> channel_stats(uint32_t B, uint32_t P, uint32_t D, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> st(2 * B * P, 0.0f);
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t c = 0; c < D; ++c) {
      st[2 * b * P + c] = float(int(rng() % 2001) - 1000) / 256.0f;
      st[(2 * b + 1) * P + c] = float(rng() % 4001) / 16.0f;
    }
  return st;
}

std::vector<OpTensor> grouped_inputs(std::vector<float> const& st, uint32_t B, uint32_t P, uint32_t g, uint32_t n,
                                     float eps, std::vector<float> const& gamma, int32_t g_word,
                                     uint32_t list_len = 0) {
  auto w2 = weights(g, n, true), wm = weights(g, n, false);
  if (list_len) w2.resize(list_len), wm.resize(list_len);
  return {const_t("ff", {1, 1, 1, uint32_t(w2.size())}, w2),
          const_t("ff", {1, 1, 1, uint32_t(wm.size())}, wm),
          float_t(1.0f / float(g * n)),
          float_t(eps),
          const_t("ff", {1, 1, 1, uint32_t(gamma.size())}, gamma),
          ni_t(g_word),
          const_t("ff", {B, 1, 2, P}, st)};
}

TEST(Fp16InstanceNormGraphs, TheGroupedMomentsMergeEachGroup) {
  OpRunner runner;
  struct Case {
    uint32_t B, D, Dp, g, n;
    float eps;
  } cases[] = {{1, 40, 40, 1, 15, 1e-5f}, {2, 64, 64, 4, 6, 1e-3f}, {1, 40, 40, 8, 9, 0.0f}, {2, 33, 33, 33, 2, 1e-2f},
               {1, 10, 10, 4, 7, 1e-4f}};
  uint32_t seed = 20;
  for (auto const& k : cases) {
    const uint32_t P = 32 * chunks(k.D);
    const auto st = channel_stats(k.B, P, k.D, seed++);
    std::vector<float> gamma(k.Dp);
    for (uint32_t c = 0; c < k.Dp; ++c) gamma[c] = 0.25f + 0.125f * float(c % 11);
    for (std::string sf : {"_sf", ""}) {
      const auto r = runner.run(kGm + sf + "@ff*3.t.ff*2.ni.ff", grouped_inputs(st, k.B, P, k.g, k.n, k.eps, gamma, int32_t(k.g)),
                                out_t("ff", {k.B, 1, 2, k.Dp}));
      ASSERT_EQ(r.status, 0) << sf << " g " << k.g;
      const auto got = as<uint32_t>(r.elements);
      const auto m = grouped_model(st, k.B, P, k.Dp, k.g, k.n, k.eps, gamma);
      const uint32_t used = k.Dp - k.Dp % k.g;
      for (uint32_t b = 0; b < k.B; ++b)
        for (uint32_t c = 0; c < used; ++c) {
          const uint32_t w0 = got[2 * b * k.Dp + c], w1 = got[(2 * b + 1) * k.Dp + c];
          const double r0 = sf.empty() ? qf32_value(w0) : double(std::bit_cast<float>(w0));
          const double r1 = sf.empty() ? qf32_value(w1) : double(std::bit_cast<float>(w1));
          const float want0 = m.row0[b * used + c];
          EXPECT_EQ(r0, double(sf.empty() ? q23(want0) : want0)) << sf << " g " << k.g << " c " << c;
          EXPECT_NEAR(r1, m.inv[b * used + c], 1e-6 * m.inv[b * used + c]) << sf << " g " << k.g << " c " << c;
        }
    }
  }
}

// D' = 10 with g = 4: channels 8 and 9 keep what an earlier op wrote there.
TEST(Fp16InstanceNormGraphs, ChannelsPastTheLastWholeGroupAreLeftAsTheyWere) {
  OpRunner runner;
  const uint32_t P = 32, n = 5;
  const auto st = channel_stats(1, P, 10, 7);
  const std::vector<float> gamma(10, 1.5f);
  auto in2 = grouped_inputs(st, 1, P, 2, n, 1e-3f, gamma, 2);
  auto in4 = grouped_inputs(st, 1, P, 4, n, 1e-3f, gamma, 4);
  std::vector<OpTensor> inputs = in2;
  inputs.insert(inputs.end(), in4.begin(), in4.end());
  const std::string sig = kGm + "_sf@ff*3.t.ff*2.ni.ff";
  ChainOp first{sig, {0, 1, 2, 3, 4, 5, 6}, out_t("ff", {1, 1, 2, 10})};
  ChainOp second{sig, {7, 8, 9, 10, 11, 12, 13}, out_t("ff", {1, 1, 2, 10})};
  second.area_of = 0;
  const auto r = runner.run_chain(inputs, {first, second});
  ASSERT_EQ(r.status, 0);
  const auto got = as<float>(r.elements);
  const auto m2 = grouped_model(st, 1, P, 10, 2, n, 1e-3f, gamma), m4 = grouped_model(st, 1, P, 10, 4, n, 1e-3f, gamma);
  for (uint32_t c = 0; c < 10; ++c) {
    EXPECT_EQ(got[c], c < 8 ? m4.row0[c] : m2.row0[c]) << c;
    const double inv = c < 8 ? m4.inv[c] : m2.inv[c];
    EXPECT_NEAR(got[10 + c], inv, 1e-6 * inv) << c;
  }
}

// eps + M2 / N at or below 1e-9: the IEEE op stores x itself as the inverse
// deviation; the compat op takes the bare root.
TEST(Fp16InstanceNormGraphs, ATinyVarianceIsStoredAsItIs) {
  OpRunner runner;
  const uint32_t P = 32;
  std::vector<float> st(2 * P, 0.0f);
  st[0] = 0.5f, st[P] = 8e-10f;      // x = 2e-10 (n = 4, g = 1, eps 0)
  st[1] = -1.0f, st[P + 1] = 0.0f;   // x = 0
  st[2] = 2.0f, st[P + 2] = 4.0f;    // x = 1
  const std::vector<float> gamma(3, 1.0f);
  auto r = runner.run(kGm + "_sf@ff*3.t.ff*2.ni.ff", grouped_inputs(st, 1, P, 1, 4, 0.0f, gamma, 1),
                      out_t("ff", {1, 1, 2, 3}));
  ASSERT_EQ(r.status, 0);
  auto got = as<float>(r.elements);
  EXPECT_EQ(got[3], 0.0f + 8e-10f * 0.25f);
  EXPECT_EQ(got[4], 0.0f);
  EXPECT_NEAR(got[5], 1.0, 1e-6);
  EXPECT_EQ(got[0], 0.5f);
  r = runner.run(kGm + "@ff*3.t.ff*2.ni.ff", grouped_inputs(st, 1, P, 1, 4, 0.0f, gamma, 1), out_t("ff", {1, 1, 2, 3}));
  ASSERT_EQ(r.status, 0);
  const auto w = as<uint32_t>(r.elements);
  EXPECT_NEAR(qf32_value(w[3]), 1.0 / std::sqrt(2e-10), 1e-5 / std::sqrt(2e-10));
  EXPECT_NEAR(qf32_value(w[5]), 1.0, 1e-6);
}

// The grouped op's scalar inverse root, bit by bit: y0 = 0x5f375a86 minus
// the word of x shifted right arithmetically (a negative x keeps its sign
// bit), then three steps of a multiply (-0.5 x) y, a multiply-add
// 1.5 + a y rounded once, and a multiply. The multiply-add is formed here in
// long double, where a y (48 bits) plus 1.5 is exact, and rounded once.
float grouped_inv_model(float x) {
  const float h = -0.5f * x;
  float y = std::bit_cast<float>(0x5f375a86u - uint32_t(std::bit_cast<int32_t>(x) >> 1));
  for (int i = 0; i < 3; ++i) {
    const float a = h * y;
    const float b = float(1.5L + static_cast<long double>(a) * static_cast<long double>(y));
    y = y * b;
  }
  return y;
}

// g = 1 so that x = eps + M2 (1/N) alone; both families store the model's
// word (the compat one as its qf32 word). Negative epsilons give negative x.
TEST(Fp16InstanceNormGraphs, TheInverseDeviationIsTheScalarThreeStepRoot) {
  OpRunner runner;
  const uint32_t P = 64, D = 40;
  std::mt19937 rng(77);
  std::vector<float> st(2 * P, 0.0f);
  for (uint32_t c = 0; c < D; ++c) {
    st[c] = float(c);
    // M2 values of 24 random bits across many binades.
    st[P + c] = std::ldexp(float(rng() % (1u << 24)), int(rng() % 40) - 30);
  }
  const std::vector<float> gamma(D, 1.0f);
  const float inv_n = 1.0f / 7.0f;
  for (float eps : {1e-5f, 0.0f, 3.0f, -1e6f, -2.5f}) {
    for (std::string sf : {"_sf", ""}) {
      auto in = grouped_inputs(st, 1, P, 1, 7, eps, gamma, 1);
      const auto r = runner.run(kGm + sf + "@ff*3.t.ff*2.ni.ff", in, out_t("ff", {1, 1, 2, D}));
      ASSERT_EQ(r.status, 0) << sf;
      const auto got = as<uint32_t>(r.elements);
      for (uint32_t c = 0; c < D; ++c) {
        const float x = eps + st[P + c] * inv_n;
        if (!sf.empty() && std::fabs(x) <= 1e-9f) continue;  // stored as it is (tested above)
        const float want = grouped_inv_model(x);
        // A qf32 word holds no infinity or NaN: those are pinned in IEEE words.
        if (!sf.empty()) {
          EXPECT_EQ(got[D + c], std::bit_cast<uint32_t>(want)) << "eps " << eps << " c " << c << " x " << x;
        } else if (std::isfinite(want)) {
          EXPECT_EQ(qf32_value(got[D + c]), double(q23(want))) << "eps " << eps << " c " << c << " x " << x;
        }
      }
    }
  }
}

TEST(Fp16InstanceNormGraphs, BadGroupsListsAndStatisticsAreRefusedWithDebugLines) {
  OpRunner runner;
  const uint32_t P = 64;
  const auto st = channel_stats(1, P, 40, 9);
  const std::vector<float> gamma(40, 1.0f);
  const OpTensor out = out_t("ff", {1, 1, 2, 40});
  for (std::string sf : {"_sf", ""}) {
    const std::string sig = kGm + sf + "@ff*3.t.ff*2.ni.ff";
    EXPECT_EQ(runner.run(sig, grouped_inputs(st, 1, P, 4, 5, 1e-3f, gamma, 0), out).status, 2) << sf;
    EXPECT_EQ(runner.run(sig, grouped_inputs(st, 1, P, 4, 5, 1e-3f, gamma, -3), out).status, 2) << sf;
    EXPECT_EQ(runner.run(sig, grouped_inputs(st, 1, P, 8, 5, 1e-3f, gamma, 8, 5), out).status, 2) << sf;
    EXPECT_EQ(runner.run(sig, grouped_inputs(st, 1, P, 8, 5, 1e-3f, std::vector<float>(20, 1.0f), 8), out).status, 2);
    // Statistics narrower than the channels read.
    auto in = grouped_inputs(st, 1, P, 4, 5, 1e-3f, gamma, 4);
    in[6] = const_t("ff", {1, 1, 2, 20}, std::vector<float>(st.begin(), st.begin() + 40));
    EXPECT_EQ(runner.run(sig, in, out).status, 2) << sf;
    // Debug lines above level 10.
    zp_test::LogCapture cap(11);
    ASSERT_EQ(runner.run(sig, grouped_inputs(st, 1, P, 36, 5, 1e-3f, gamma, 36), out).status, 0);
    const std::string f = sf.empty() ? "fp16_groupnorm_compat:" : "fp16_groupnorm:";
    const unsigned l = sf.empty() ? 43 : 41;
    EXPECT_TRUE(cap.contains(f + std::to_string(l) + ":GroupNorm_group_collect (fp16), depths per group: 36"));
    EXPECT_TRUE(cap.contains(f + std::to_string(l + 1) + ":GroupNorm_group_collect (fp16), in dims: 1,1,2,64"));
    EXPECT_TRUE(cap.contains(f + std::to_string(l + 2) + ":GroupNorm_group_collect (fp16), out dims: 1,1,2,40"));
    EXPECT_TRUE(cap.contains(f + std::to_string(l + 3) + ":GroupNorm_group_collect (fp16), full_stores: 1, leftovers: 4"));
  }
}

TEST(Fp16InstanceNormGraphs, GammaIsWrittenInPairs) {
  OpRunner runner;
  struct Case {
    Dims in, out;
  } cases[] = {{{1, 1, 1, 40}, {1, 1, 1, 80}}, {{2, 1, 1, 5}, {2, 1, 1, 10}}, {{2, 1, 2, 3}, {2, 2, 2, 7}}};
  uint32_t seed = 50;
  for (auto const& k : cases) {
    const auto g = sixtyfourths(count(k.in), seed++);
    auto r = runner.run("preprocess_gamma.fp16@fe*2", {halves_t("fe", k.in, g)}, out_t("fe", k.out));
    ASSERT_EQ(r.status, 0);
    const auto got = decode(r.elements);
    for (uint32_t b = 0; b < k.in[0]; ++b)
      for (uint32_t h = 0; h < k.in[1]; ++h)
        for (uint32_t w = 0; w < k.in[2]; ++w)
          for (uint32_t c = 0; c < k.in[3]; ++c) {
            const uint16_t want = g[((b * k.in[1] + h) * k.in[2] + w) * k.in[3] + c];
            const uint32_t row = (h + k.out[1] * b) * k.out[2] + w;
            EXPECT_EQ(got[row * k.out[3] + 2 * c], want);
            EXPECT_EQ(got[row * k.out[3] + 2 * c + 1], want);
          }
  }
  EXPECT_EQ(runner.run("preprocess_gamma.fp16@fe*2", {halves_t("fe", {1, 1, 1, 40}, sixtyfourths(40, 1))},
                       out_t("fe", {1, 1, 1, 79}))
                .status,
            2);
}

// The apply: per element (x gp - row 0) row 1 + beta in single precision,
// rounded once; the ReLU form clears what is negative.
TEST(Fp16InstanceNormGraphs, TheApplyMatchesTheModel) {
  OpRunner runner;
  const std::vector<Dims> shapes = {{1, 3, 5, 40}, {2, 9, 3, 33}, {1, 2, 7, 64}};
  uint32_t seed = 60;
  for (auto const& e : shapes) {
    const uint32_t B = e[0], D = e[3], C = chunks(D), P = 32 * C;
    const auto x = sixtyfourths(count(e), seed++);
    std::vector<uint16_t> gp(B * 2 * P);
    std::vector<float> beta(B * P), st(2 * B * P);
    std::mt19937 rng(seed);
    for (uint32_t b = 0; b < B; ++b)
      for (uint32_t c = 0; c < P; ++c) {
        gp[b * 2 * P + 2 * c] = gp[b * 2 * P + 2 * c + 1] = round16((int(rng() % 129) - 32) / 32.0);
        beta[b * P + c] = float(int(rng() % 201) - 100) / 64.0f;
        st[2 * b * P + c] = float(int(rng() % 201) - 100) / 128.0f;
        st[(2 * b + 1) * P + c] = 0.5f + float(rng() % 100) / 37.0f;
      }
    std::vector<uint32_t> qst;
    for (float f : st) qst.push_back(qf32_word(q23(f)));
    for (std::string sig : {"InstanceNorm_sf.fp16@ce*2.ff.fe.ff", "InstanceNorm_sf.fp16.tcm@Ce*2.Ff.Fe.Ff",
                            "InstanceNorm_sf.fp16.tcm.relu@Ce*2.Ff.Fe.Ff", "InstanceNorm.fp16@ce*2.ff.fe.ff",
                            "InstanceNorm.fp16.tcm@Ce*2.Ff.Fe.Ff"}) {
      const auto t = tags_of(sig);
      const bool compat = sig.find("_sf") == std::string::npos, relu = sig.find("relu") != std::string::npos;
      OpTensor s = compat ? const_t(t[2], {B, 1, 2, P}, qst) : const_t(t[2], {B, 1, 2, P}, st);
      const auto r = runner.run(sig, {halves_t(t[1], e, x), s, const_t(t[3], {B, 1, 1, 2 * P}, gp),
                                      const_t(t[4], {B, 1, 1, P}, beta)},
                                out_t(t[0], e));
      ASSERT_EQ(r.status, 0) << sig;
      const auto got = decode(r.elements);
      for (uint32_t i = 0; i < count(e); ++i) {
        const uint32_t c = i % D, b = i / (count(e) / B);
        const float p = float(value16(x[i])) * float(value16(gp[b * 2 * P + 2 * c]));
        const float m = compat ? q23(st[2 * b * P + c]) : st[2 * b * P + c];
        const float v = compat ? q23(st[(2 * b + 1) * P + c]) : st[(2 * b + 1) * P + c];
        uint16_t want = round16(double((p - m) * v + beta[b * P + c]));
        if (relu && (want & 0x8000)) want = 0;
        ASSERT_EQ(got[i], want) << sig << " at " << i;
      }
    }
  }
  // Statistics without the padding of the last chunk: refused.
  const Dims e = {1, 2, 2, 40};
  const auto x = sixtyfourths(count(e), 1);
  EXPECT_EQ(runner.run("InstanceNorm_sf.fp16@ce*2.ff.fe.ff",
                       {halves_t("ce", e, x), const_t("ff", {1, 1, 2, 40}, std::vector<float>(80, 1.0f)),
                        const_t("fe", {1, 1, 1, 128}, std::vector<uint16_t>(128, 0x3C00)),
                        const_t("ff", {1, 1, 1, 64}, std::vector<float>(64, 0.0f))},
                       out_t("ce", e))
                .status,
            2);
}

// The four ops chained: partial sums, grouped moments, gamma pairs, apply.
// Operands: 0 input, 1 table, 2 M2 weights, 3 mean weights, 4 1/N, 5 eps,
// 6 float gamma, 7 g, 8 float16 gamma, 9 beta.
struct Chain {
  Dims e;
  uint32_t g;
  float eps;
  std::vector<uint16_t> x, gamma16;
  std::vector<float> beta;
};
OpRunner::Result run_group_norm(OpRunner& runner, Chain const& k, bool compat_tail) {
  const uint32_t B = k.e[0], n = k.e[1] * k.e[2], D = k.e[3], P = 32 * chunks(D);
  // The grouped moments run over the padded depth (the apply reads whole
  // chunks of them): gamma is zero past D.
  std::vector<float> gamma(P, 0.0f);
  for (uint32_t c = 0; c < D; ++c) gamma[c] = float(value16(k.gamma16[c]));
  std::vector<uint16_t> g16(P, 0);
  std::copy(k.gamma16.begin(), k.gamma16.end(), g16.begin());
  std::vector<uint16_t> gb;
  for (uint32_t b = 0; b < B; ++b) gb.insert(gb.end(), g16.begin(), g16.end());
  std::vector<float> beta(B * P, 0.0f);
  for (uint32_t b = 0; b < B; ++b) std::copy(k.beta.begin(), k.beta.end(), beta.begin() + b * P);
  const auto w2 = weights(k.g, n, true), wm = weights(k.g, n, false);
  const std::vector<OpTensor> in = {halves_t("ce", k.e, k.x),
                                    recip_t(n, false),
                                    const_t("ff", {1, 1, 1, uint32_t(w2.size())}, w2),
                                    const_t("ff", {1, 1, 1, uint32_t(wm.size())}, wm),
                                    float_t(1.0f / float(k.g * n)),
                                    float_t(k.eps),
                                    const_t("ff", {1, 1, 1, P}, gamma),
                                    ni_t(int32_t(k.g)),
                                    halves_t("fe", {B, 1, 1, P}, gb),
                                    const_t("ff", {B, 1, 1, P}, beta)};
  const std::string gm = kGm + (compat_tail ? "" : "_sf") + "@ff*3.t.ff*2.ni.ff";
  const std::string ap = compat_tail ? "InstanceNorm.fp16@ce*2.ff.fe.ff" : "InstanceNorm_sf.fp16@ce*2.ff.fe.ff";
  const std::vector<ChainOp> ops = {{kPs + "_sf@ff.ce.ff", {0, 1}, out_t("ff", {B, 1, 2, P})},
                                    {gm, {2, 3, 4, 5, 6, 7, output_of(0)}, out_t("ff", {B, 1, 2, P})},
                                    {"preprocess_gamma.fp16@fe*2", {8}, out_t("fe", {B, 1, 1, 2 * P})},
                                    {ap, {0, output_of(1), output_of(2), 9}, out_t("ce", k.e)}};
  return runner.run_chain(in, ops);
}

// y = gamma (x - mu) / sqrt(var + eps) + beta over each group, in double.
std::vector<double> group_norm_model(Chain const& k) {
  const uint32_t B = k.e[0], n = k.e[1] * k.e[2], D = k.e[3];
  std::vector<double> y(k.x.size());
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t c0 = 0; c0 < D; c0 += k.g) {
      double s = 0, s2 = 0;
      for (uint32_t p = 0; p < n; ++p)
        for (uint32_t c = c0; c < c0 + k.g; ++c) s += value16(k.x[(b * n + p) * D + c]);
      const double mu = s / (n * k.g);
      for (uint32_t p = 0; p < n; ++p)
        for (uint32_t c = c0; c < c0 + k.g; ++c) s2 += std::pow(value16(k.x[(b * n + p) * D + c]) - mu, 2);
      const double v = s2 / (n * k.g) + k.eps;
      const double inv = v <= 1e-9 ? v : 1.0 / std::sqrt(v);  // a tiny v is stored as it is
      for (uint32_t p = 0; p < n; ++p)
        for (uint32_t c = c0; c < c0 + k.g; ++c) {
          const uint32_t i = (b * n + p) * D + c;
          y[i] = value16(k.gamma16[c]) * (value16(k.x[i]) - mu) * inv + k.beta[c];
        }
    }
  return y;
}

// Within two float16 units of the double result, and 2^-12 near zero.
void expect_close(std::vector<uint16_t> const& got, std::vector<double> const& want, std::string const& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    const double a = std::fabs(want[i]);
    const double ulp = a < 0x1p-14 ? 0x1p-24 : std::ldexp(1.0, int(std::floor(std::log2(a))) - 10);
    ASSERT_NEAR(value16(got[i]), want[i], 2 * ulp + 0x1p-12) << what << " at " << i;
  }
}

Chain make_chain(Dims e, uint32_t g, float eps, uint32_t seed) {
  Chain k{e, g, eps, sixtyfourths(count(e), seed), {}, {}};
  std::mt19937 rng(seed);
  for (uint32_t c = 0; c < e[3]; ++c) {
    k.gamma16.push_back(round16((int(rng() % 65) + 16) / 32.0));
    k.beta.push_back(float(int(rng() % 65) - 32) / 16.0f);
  }
  return k;
}

TEST(Fp16InstanceNormGraphs, TheChainNormalizesEachGroup) {
  OpRunner runner;
  struct Case {
    Dims e;
    uint32_t g;
  } cases[] = {{{1, 3, 5, 40}, 1}, {{2, 4, 3, 64}, 4}, {{1, 5, 5, 32}, 8}, {{2, 2, 7, 33}, 1}, {{1, 2, 2, 40}, 4}};
  uint32_t seed = 70;
  for (auto const& c : cases) {
    const Chain k = make_chain(c.e, c.g, 1e-3f, seed++);
    const auto r = run_group_norm(runner, k, false);
    ASSERT_EQ(r.status, 0) << "g " << c.g;
    const auto got = decode(r.elements);
    expect_close(got, group_norm_model(k), "g " + std::to_string(c.g));
    // The compat grouped moments and apply over the same statistics: the
    // qf32 words' last bit and the root's error apart.
    const auto rc = run_group_norm(runner, k, true);
    ASSERT_EQ(rc.status, 0);
    const auto gc = decode(rc.elements);
    for (size_t i = 0; i < got.size(); ++i) {
      const double a = value16(got[i]), b = value16(gc[i]);
      const double m = std::max({std::fabs(a), std::fabs(b), 0x1p-14});
      ASSERT_LE(std::fabs(a - b), std::ldexp(1.0, int(std::floor(std::log2(m))) - 10))
          << "g " << c.g << " at " << i << std::hex << " " << got[i] << " " << gc[i];
    }
  }
}

// A variance far below 1e-9 (halves of +-2^-16, eps 0): the inverse
// deviation is that variance itself, so the output collapses to beta.
TEST(Fp16InstanceNormGraphs, ATinyVarianceCollapsesToBeta) {
  OpRunner runner;
  Chain k = make_chain({1, 4, 4, 32}, 1, 0.0f, 5);
  for (uint32_t i = 0; i < k.x.size(); ++i) k.x[i] = (i / 32) % 2 ? 0x0100 : 0x8100;  // +-2^-16
  const auto r = run_group_norm(runner, k, false);
  ASSERT_EQ(r.status, 0);
  const auto got = decode(r.elements);
  ASSERT_EQ(got.size(), 4u * 4u * 32u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(value16(got[i]), double(k.beta[i % 32])) << i;
}

}  // namespace
}  // namespace fp16_instance_norm_test
}  // namespace ops_int_test
