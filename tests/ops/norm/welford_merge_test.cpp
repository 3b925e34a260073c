// The variadic merges of partial statistics records and the qf32 depth
// accumulate: K partials merged with coefficients made here from the sample
// counts against two-pass statistics of the union, the finishing forms
// against a bit model, the raw-qf32 twins, the input counts the graph
// loader refuses, and short operands refused with status 7 and nothing
// written (called on the bodies, with canaries).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ops/norm/welford_merge.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/norm/fp16_layernorm_model.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace welford_merge_test {
namespace {

using namespace ln_model;
using ln_model::bits;  // hides the same helper of layernorm_model.h in a unity batch
using F = PlainFloatTensor;

OpTensor words_t(std::string tag, std::vector<uint32_t> const& w, std::vector<uint32_t> dims = {}) {
  if (dims.empty()) dims = {1, 1, 1, uint32_t(w.size())};
  return konst(std::move(tag), dims, bytes_of(w));
}
OpTensor floats_t(std::string tag, std::vector<float> const& v) {
  return konst(std::move(tag), {1, 1, 1, uint32_t(v.size())}, bytes_of(v));
}
std::vector<uint32_t> words_of(std::vector<uint8_t> const& e) {
  std::vector<uint32_t> w(e.size() / 4);
  if (!w.empty()) std::memcpy(w.data(), e.data(), e.size());
  return w;
}
double ulp(double x) {
  int e = 0;
  std::frexp(std::fabs(x), &e);
  return std::ldexp(1.0, std::max(e - 24, -149));
}

constexpr unsigned kB = 2, kD = 40;  // one full group of 32 channels and one of 8
constexpr float kEps = 1e-4f;

// K partials of kB batches and kD channels: partial i of channel c holds
// n(i, c % 32) samples; their (mean, M2) in double rounded once; the union's
// two-pass statistics; the coefficient vectors of merge steps 1 ... K - 1.
struct Case {
  std::vector<std::vector<uint32_t>> part;  // [B, 1, 2, D] words each
  std::vector<double> mean, m2;             // (b, c) of the union
  std::vector<uint32_t> w0, w1;
  std::vector<double> n_total;              // per lane
};
// Spread counts, or (exact) counts that double the running total at every
// step from 2^(lane % 3), so that every coefficient is dyadic.
unsigned spread_count(unsigned i, unsigned lane) { return 1 + (i * 5 + lane * 3) % 9; }
unsigned doubling_count(unsigned i, unsigned lane) { return (1u << (lane % 3)) << (i == 0 ? 0 : i - 1); }
Case make_case(unsigned K, uint32_t seed, bool exact = false) {
  auto count_of_part = exact ? doubling_count : spread_count;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 3.0);
  std::uniform_int_distribution<int> small(-2, 2);
  Case c;
  c.part.assign(K, std::vector<uint32_t>(kB * 2 * kD));
  c.mean.assign(kB * kD, 0);
  c.m2.assign(kB * kD, 0);
  for (unsigned b = 0; b < kB; ++b)
    for (unsigned ch = 0; ch < kD; ++ch) {
      std::vector<double> all;
      for (unsigned i = 0; i < K; ++i) {
        std::vector<double> s(count_of_part(i, ch % 32));
        for (auto& x : s) x = exact ? double(small(rng) + int(i % 2)) : double(float(u(rng) + 0.5 * i));
        double m = 0, q = 0;
        for (double x : s) m += x;
        m /= double(s.size());
        for (double x : s) q += (x - m) * (x - m);
        c.part[i][(b * 2 + 0) * kD + ch] = bits(float(m));
        c.part[i][(b * 2 + 1) * kD + ch] = bits(float(q));
        all.insert(all.end(), s.begin(), s.end());
      }
      double m = 0, q = 0;
      for (double x : all) m += x;
      m /= double(all.size());
      for (double x : all) q += (x - m) * (x - m);
      c.mean[b * kD + ch] = m;
      c.m2[b * kD + ch] = q;
    }
  for (unsigned i = 1; i < K; ++i)
    for (unsigned lane = 0; lane < 32; ++lane) {
      double na = 0;
      for (unsigned j = 0; j < i; ++j) na += count_of_part(j, lane);
      const double nb = count_of_part(i, lane);
      c.w0.push_back(bits(w2_of(na, nb)));
      c.w1.push_back(bits(wm_of(na, nb)));
    }
  if (c.w0.empty()) c.w0 = c.w1 = std::vector<uint32_t>(32, 0);
  return c;
}
std::vector<OpTensor> parts_t(Case const& c, std::string const& tag, bool qf32 = false) {
  std::vector<OpTensor> v;
  for (auto const& p : c.part) {
    std::vector<uint32_t> w = p;
    if (qf32)
      for (auto& x : w) x = q_enc(real(x));
    v.push_back(words_t(tag, w, {kB, 1, 2, kD}));
  }
  return v;
}
std::vector<uint32_t> qf32_of(std::vector<uint32_t> w) {
  for (auto& x : w) x = q_enc(real(x));
  return w;
}
// Every partial's words passed through the qf32 word and back.
Case through_qf32(Case c) {
  for (auto& p : c.part)
    for (auto& x : p) x = bits(q_dec(q_enc(real(x))));
  for (auto* t : {&c.w0, &c.w1})
    for (auto& x : *t) x = bits(q_dec(q_enc(real(x))));
  return c;
}

// Integer samples with counts that double the running total: every partial
// statistic, coefficient and merge step is exact, and the merged moments of
// K = 1 ... 8 partials are the union's two-pass statistics bit for bit.
TEST(WelfordMerge, ExactCoefficientsGiveTheTwoPassStatisticsExactly) {
  OpRunner runner;
  runner.variadic = true;
  for (unsigned K = 1; K <= 8; ++K) {
    const Case c = make_case(K, 300 + K, true);
    std::vector<OpTensor> in = {words_t("ff", c.w0), words_t("ff", c.w1)};
    for (auto& p : parts_t(c, "ff")) in.push_back(p);
    auto r = runner.run("va_qf32_parallel_welford_no_moments_sf@ff*5", in, result("ff", {kB, 1, 2, kD}));
    ASSERT_EQ(r.status, 0);
    const auto w = words_of(r.elements);
    for (unsigned b = 0; b < kB; ++b)
      for (unsigned ch = 0; ch < kD; ++ch) {
        EXPECT_EQ(double(real(w[(b * 2) * kD + ch])), c.mean[b * kD + ch]) << K << " " << b << " " << ch;
        EXPECT_EQ(double(real(w[(b * 2 + 1) * kD + ch])), c.m2[b * kD + ch]) << K << " " << b << " " << ch;
      }
  }
}

// Spread counts and real samples: each partial arrives rounded to single
// precision and each step rounds, so the merged moments are within two units
// (mean) and four units (M2) of the union's two-pass statistics.
TEST(WelfordMerge, OneToEightPartialsAreNearTwoPassStatistics) {
  OpRunner runner;
  runner.variadic = true;
  double worst_mean = 0, worst_m2 = 0;
  for (unsigned K = 1; K <= 8; ++K) {
    const Case c = make_case(K, 100 + K);
    for (std::string tag : {"ff", "Ff"}) {
      std::vector<OpTensor> in = {words_t(tag, c.w0), words_t(tag, c.w1)};
      for (auto& p : parts_t(c, tag)) in.push_back(p);
      const std::string sig = "va_qf32_parallel_welford_no_moments_sf" + std::string(tag == "Ff" ? ".tcm@Ff*5" : "@ff*5");
      auto r = runner.run(sig, in, result(tag, {kB, 1, 2, kD}));
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      const auto w = words_of(r.elements);
      for (unsigned b = 0; b < kB; ++b)
        for (unsigned ch = 0; ch < kD; ++ch) {
          const double m = real(w[(b * 2) * kD + ch]), q = real(w[(b * 2 + 1) * kD + ch]);
          const double wm = c.mean[b * kD + ch], wq = c.m2[b * kD + ch];
          worst_mean = std::max(worst_mean, std::fabs(m - wm) / ulp(wm));
          worst_m2 = std::max(worst_m2, std::fabs(q - wq) / ulp(wq));
          EXPECT_LE(std::fabs(m - wm), 2 * ulp(wm)) << K << " " << b << " " << ch;
          EXPECT_LE(std::fabs(q - wq), 4 * ulp(wq)) << K << " " << b << " " << ch;
        }
    }
  }
  RecordProperty("worst_mean_ulps", std::to_string(worst_mean));
  RecordProperty("worst_m2_ulps", std::to_string(worst_m2));
}

// The finishing forms: the single-precision and bfloat16 ops agree bit for
// bit (DDR and VTCM); row 0 is the merged mean times g, row 1 the two-step
// inverse root of M2 s + eps (the test's bit model); the raw-qf32 op on the
// qf32 words of the same partials gives the qf32 words of the same chain.
TEST(WelfordMerge, FinishingFormsAgreeAndFollowTheBitModel) {
  OpRunner runner;
  runner.variadic = true;
  for (unsigned K : {1u, 3u, 6u}) {
    const Case c = make_case(K, 7 * K);
    std::vector<float> g(kD);
    for (unsigned ch = 0; ch < kD; ++ch) g[ch] = 0.5f + 0.0625f * float(ch % 11);
    const float s = 1.0f / 24.0f;
    auto run = [&](std::string const& sig, std::string const& tag, Case const& cc, bool qf32) {
      std::vector<OpTensor> in = {words_t(tag, qf32 ? qf32_of(cc.w0) : cc.w0),
                                  words_t(tag, qf32 ? qf32_of(cc.w1) : cc.w1), floats_t("ff", {s}),
                                  floats_t("ff", {kEps}), floats_t(tag, g)};
      for (auto& p : parts_t(cc, tag, qf32)) in.push_back(p);
      auto r = runner.run(sig, in, result(tag, {kB, 1, 2, kD}));
      EXPECT_EQ(r.load, 0) << sig;
      EXPECT_EQ(r.status, 0) << sig;
      return words_of(r.elements);
    };
    const auto sf = run("va_qf32_parallel_welford_sf@ff*3.t.ff*4", "ff", c, false);
    EXPECT_EQ(run("va_parallel_welford_reduce.bf16@ff*3.t.ff*4", "ff", c, false), sf) << K;
    EXPECT_EQ(run("va_qf32_parallel_welford_sf.tcm@Ff*3.t.ff.Ff*3", "Ff", c, false), sf) << K;
    EXPECT_EQ(run("va_parallel_welford_reduce.bf16.tcm@Ff*3.t.ff.Ff*3", "Ff", c, false), sf) << K;
    // The merged moments of the same partials, finished here.
    std::vector<OpTensor> in = {words_t("ff", c.w0), words_t("ff", c.w1)};
    for (auto& p : parts_t(c, "ff")) in.push_back(p);
    const auto mom = words_of(runner.run("va_qf32_parallel_welford_no_moments_sf@ff*5", in, result("ff", {kB, 1, 2, kD})).elements);
    ASSERT_EQ(mom.size(), sf.size());
    for (unsigned b = 0; b < kB; ++b)
      for (unsigned ch = 0; ch < kD; ++ch) {
        const unsigned i0 = (b * 2) * kD + ch, i1 = i0 + kD;
        EXPECT_EQ(sf[i0], bits(real(mom[i0]) * g[ch])) << K << " " << i0;
        EXPECT_EQ(sf[i1], bits(rsqrt(real(mom[i1]) * s + kEps, false))) << K << " " << i1;
        const double want = 1.0 / std::sqrt(c.m2[b * kD + ch] * s + kEps);
        EXPECT_NEAR(real(sf[i1]), want, 1e-5 * want);
      }
    // Raw qf32: words of the chain run on the values the words carry.
    const Case cq = through_qf32(c);
    const auto sfq = run("va_qf32_parallel_welford_sf@ff*3.t.ff*4", "ff", cq, false);
    const auto q = run("va_qf32_parallel_welford@ff*3.t.ff*4", "ff", c, true);
    ASSERT_EQ(q.size(), sfq.size());
    for (size_t i = 0; i < q.size(); ++i) EXPECT_EQ(q[i], q_enc(real(sfq[i]))) << K << " " << i;
    // The qf32 no-moments op reads qf32 words and writes singles.
    std::vector<OpTensor> inq = {words_t("ff", qf32_of(c.w0)), words_t("ff", qf32_of(c.w1))};
    for (auto& p : parts_t(c, "ff", true)) inq.push_back(p);
    std::vector<OpTensor> ins = {words_t("ff", cq.w0), words_t("ff", cq.w1)};
    for (auto& p : parts_t(cq, "ff")) ins.push_back(p);
    EXPECT_EQ(words_of(runner.run("va_qf32_parallel_welford_no_moments@ff*5", inq, result("ff", {kB, 1, 2, kD})).elements),
              words_of(runner.run("va_qf32_parallel_welford_no_moments_sf@ff*5", ins, result("ff", {kB, 1, 2, kD})).elements))
        << K;
  }
}

// The sum of three addends (the second wider) times k: qf32 words for a
// flag of 0.7 (truncated to 0), singles for -1.
TEST(WelfordMerge, DepthAccumulateWritesQf32OrSinglesByTheFlag) {
  OpRunner runner;
  runner.variadic = true;
  const std::vector<uint32_t> d = {1, 2, 3, 33}, dw = {1, 2, 4, 40};
  const unsigned n = 2 * 3 * 33;
  std::vector<float> a(n), c(n), bw(2 * 4 * 40);
  for (unsigned i = 0; i < n; ++i) {
    a[i] = 0.25f * float(int(i % 17) - 8);
    c[i] = 1.0f / float(1 + i % 5);
  }
  for (unsigned i = 0; i < bw.size(); ++i) bw[i] = 0.125f * float(i % 23);
  auto q = [](std::vector<float> const& v) {
    std::vector<uint32_t> w(v.size());
    for (size_t i = 0; i < v.size(); ++i) w[i] = q_enc(v[i]);
    return w;
  };
  const float k = 1.0f / 3.0f;
  for (float flag : {0.7f, -1.0f}) {
    auto r = runner.run("va_accumulate_qf32_depth@ff.t*2.ff*2",
                        {floats_t("ff", {flag}), floats_t("ff", {k}), words_t("ff", q(a), d), words_t("ff", q(bw), dw),
                         words_t("ff", q(c), d)},
                        result("ff", d));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    const auto w = words_of(r.elements);
    ASSERT_EQ(w.size(), n);
    for (unsigned h = 0; h < 2; ++h)
      for (unsigned x = 0; x < 3; ++x)
        for (unsigned ch = 0; ch < 33; ++ch) {
          const unsigned i = (h * 3 + x) * 33 + ch;
          const float sum = ((0.0f + q_dec(q_enc(a[i]))) + q_dec(q_enc(bw[(h * 4 + x) * 40 + ch]))) + q_dec(q_enc(c[i]));
          const float want = sum * k;
          EXPECT_EQ(w[i], flag == 0.7f ? q_enc(want) : bits(want)) << flag << " " << i;
        }
  }
}

// Records with fewer inputs than the fixed ones do not load.
TEST(WelfordMerge, TooFewInputsFailTheLoad) {
  OpRunner runner;
  runner.variadic = true;
  const OpTensor rec = words_t("ff", std::vector<uint32_t>(64), {1, 1, 2, 32});
  const OpTensor tab = words_t("ff", std::vector<uint32_t>(32));
  const OpTensor sc = floats_t("ff", {1.0f});
  struct Row {
    std::string sig;
    std::vector<OpTensor> all;
  };
  const Row rows[] = {
      {"layernorm_2d_bf16_va_reduce@ff.t.ff*5", {sc, sc, tab, tab, rec}},
      {"va_qf32_parallel_welford_sf@ff*3.t.ff*4", {tab, tab, sc, sc, words_t("ff", std::vector<uint32_t>(32)), rec}},
      {"va_qf32_parallel_welford_no_moments@ff*5", {tab, tab, rec}},
      {"va_accumulate_qf32_depth@ff.t*2.ff*2", {sc, sc, rec}},
  };
  for (auto const& row : rows) {
    for (size_t n = 1; n < row.all.size(); ++n) {
      zp_test::LogCapture cap(0);
      auto r = runner.run(row.sig, std::vector<OpTensor>(row.all.begin(), row.all.begin() + n), result("ff", {1, 1, 2, 32}));
      EXPECT_NE(r.load, 0) << row.sig << " " << n;
      EXPECT_TRUE(cap.contains("VariadicOp inputs/outputs mismatch")) << row.sig << " " << n;
    }
    auto r = runner.run(row.sig, row.all, result("ff", {1, 1, 2, 32}));
    EXPECT_EQ(r.load, 0) << row.sig;
    EXPECT_EQ(r.status, 0) << row.sig;
  }
}

// ---- the bodies on tensors with canaries ----

constexpr uint32_t kCanary = 0xA5A5A5A5u;
F& filled(Tensors& ts, std::vector<uint32_t> dims, std::vector<uint32_t> const& w) {
  F& t = ts.make<F>(dims);
  std::memcpy(t.raw_data(), w.data(), 4 * w.size());
  return t;
}
F& canaried(Tensors& ts, std::vector<uint32_t> dims) {
  F& t = ts.make<F>(dims);
  const size_t n = t.total_storage_bytes() / 4;
  std::vector<uint32_t> w(n, kCanary);
  std::memcpy(t.raw_data(), w.data(), 4 * n);
  return t;
}
bool untouched(F& t) {
  auto const* w = static_cast<uint32_t const*>(t.raw_data());
  for (size_t i = 0; i < t.total_storage_bytes() / 4; ++i)
    if (w[i] != kCanary) return false;
  return true;
}

// A coefficient table shorter than the list (two partials after the first,
// one vector), or a partial too small: status 7, an error line, the output
// as it was.
TEST(WelfordMerge, ShortOperandsAreRefusedWithNothingWritten) {
  struct Refusal {
    std::string what;
    unsigned short_table;  // words of the short table
    std::vector<uint32_t> second_dims;
  };
  const Refusal cases[] = {{"w0 of one vector", 1, {1, 1, 2, 32}},
                           {"w1 of one vector", 2, {1, 1, 2, 32}},
                           {"a partial of 16 channels", 0, {1, 1, 2, 16}}};
  for (auto const& c : cases) {
    for (int op = 0; op < 5; ++op) {
      Tensors ts;
      zp_test::LogCapture cap(0);
      F& out = canaried(ts, {1, 1, 2, 32});
      F& w0 = filled(ts, {1, 1, 1, c.short_table == 1 ? 32u : 64u}, std::vector<uint32_t>(64, bits(0.5f)));
      F& w1 = filled(ts, {1, 1, 1, c.short_table == 2 ? 32u : 64u}, std::vector<uint32_t>(64, bits(0.5f)));
      F& sc = filled(ts, {1, 1, 1, 1}, {bits(1.0f)});
      F& g = filled(ts, {1, 1, 1, 32}, std::vector<uint32_t>(32, bits(1.0f)));
      F& p0 = filled(ts, {1, 1, 2, 32}, std::vector<uint32_t>(64, bits(1.0f)));
      F& p1 = filled(ts, c.second_dims, std::vector<uint32_t>(64, bits(2.0f)));
      F& p2 = filled(ts, {1, 1, 2, 32}, std::vector<uint32_t>(64, bits(3.0f)));
      std::vector<Tensor const*> list = {&p1, &p2};
      Vector<F const*> more(list.data(), list.size());
      GraphStatus r = 0;
      switch (op) {
        case 0: r = va_parallel_welford_reduce_hw<F, false>(out, w0, w1, sc, sc, g, p0, more); break;
        case 1: r = va_parallel_welford_reduce_hw<F, true>(out, w0, w1, sc, sc, g, p0, more); break;
        case 2: r = qf32_va_parallel_welford_reduce<F>(out, w0, w1, sc, sc, g, p0, more); break;
        case 3: r = qf32_va_parallel_welford_reduce_no_moments_sf<F>(out, w0, w1, p0, more); break;
        default: r = qf32_va_parallel_welford_reduce_sf<F, true>(out, sc, sc, w0, w1, p0, more); break;
      }
      EXPECT_EQ(r, 7) << c.what << " " << op;
      EXPECT_TRUE(untouched(out)) << c.what << " " << op;
      EXPECT_TRUE(cap.contains("ERROR")) << c.what << " " << op;
    }
  }
}

// The bfloat16 layer-norm reduce: a variance below zero counts as zero (the
// deviation of eps), zero with eps 0 gives +inf, a subnormal M2 s + eps is
// rescued, not taken for zero.
TEST(WelfordMerge, LayernormReduceClampsAndRescues) {
  struct Row {
    float m2, eps;
    double want;  // 0: +inf
  };
  const Row rows[] = {{-3.0f, 0.25f, 2.0}, {-1e-30f, 1e-4f, 100.0}, {0.0f, 0.0f, 0.0},
                      {-2.0f, 0.0f, 0.0},  {0x1p-140f, 0.0f, std::pow(2.0, 70)}};
  for (auto const& row : rows) {
    Tensors ts;
    F& out = canaried(ts, {1, 1, 2, 32});
    F& s = filled(ts, {1, 1, 1, 1}, {bits(1.0f)});
    F& e = filled(ts, {1, 1, 1, 1}, {bits(row.eps)});
    F& tab = filled(ts, {1, 1, 1, 32}, std::vector<uint32_t>(32));
    std::vector<uint32_t> p(64, bits(row.m2));
    for (unsigned i = 0; i < 32; ++i) p[i] = bits(0.5f);
    F& p0 = filled(ts, {1, 1, 2, 32}, p);
    Vector<F const*> none(nullptr, 0);
    ASSERT_EQ((qf32_va_parallel_welford_reduce_sf<F, true>(out, s, e, tab, tab, p0, none)), 0);
    auto const* w = static_cast<uint32_t const*>(out.raw_data());
    for (unsigned l = 0; l < 32; ++l) {
      EXPECT_EQ(w[l], bits(0.5f));
      const float y = real(w[32 + l]);
      if (row.want == 0) {
        EXPECT_TRUE(std::isinf(y) && y > 0) << row.m2 << " " << row.eps << " " << y;
      } else {
        EXPECT_NEAR(y, row.want, 1e-6 * row.want) << row.m2 << " " << row.eps;
      }
    }
  }
}

// A first partial of batch 0 or of no channels: status 0, nothing written.
TEST(WelfordMerge, AnEmptyFirstPartialWritesNothing) {
  for (std::vector<uint32_t> d : {std::vector<uint32_t>{0, 1, 2, 32}, std::vector<uint32_t>{1, 1, 2, 0}}) {
    Tensors ts;
    F& out = canaried(ts, {1, 1, 2, 32});
    F& tab = filled(ts, {1, 1, 1, 32}, std::vector<uint32_t>(32, bits(0.5f)));
    F& sc = filled(ts, {1, 1, 1, 1}, {bits(1.0f)});
    F& g = filled(ts, {1, 1, 1, 32}, std::vector<uint32_t>(32, bits(1.0f)));
    F& p0 = ts.make<F>(d);
    Vector<F const*> none(nullptr, 0);
    EXPECT_EQ((va_parallel_welford_reduce_hw<F, false>(out, tab, tab, sc, sc, g, p0, none)), 0);
    EXPECT_EQ(qf32_va_parallel_welford_reduce_no_moments<F>(out, tab, tab, p0, none), 0);
    EXPECT_EQ(qf32_va_depth_accumulate_and_mean<F>(out, sc, sc, p0, none), 0);
    EXPECT_TRUE(untouched(out)) << d[0] << " " << d[3];
  }
}

// The finishing forms' inverse deviation of x = M2 s + eps: the seed
// 0x5F375A86 minus the word of x shifted right arithmetically (a negative x
// keeps its sign bit), then two Newton steps y (1.5 - (0.5 x y) y), each
// product and difference rounded to single; no rescue of small values.
uint32_t two_step_model(float x) {
  const uint32_t xw = bits(x);
  const uint32_t half = uint32_t(int32_t(xw) >> 1);  // arithmetic in C++20
  float y;
  const uint32_t yw = 0x5F375A86u - half;
  std::memcpy(&y, &yw, 4);
  const float h = 0.5f * x;
  for (int i = 0; i < 2; ++i) {
    const float t = h * y;
    const float u = t * y;
    y = y * (1.5f - u);
  }
  return bits(y);
}

TEST(WelfordMerge, FinishingSeedShiftsTheWordArithmetically) {
  // Below zero (M2 of the wrong sign): the sign bit stays in the seed (-0
  // plus an epsilon of +0 is +0).
  for (float m2 : {-1.0f, -1e-30f, -0.0f, -4.0f, 0.0f, 2.5f, 1e-30f}) {
    Tensors ts;
    F& out = canaried(ts, {1, 1, 2, 32});
    F& tab = filled(ts, {1, 1, 1, 32}, std::vector<uint32_t>(32, bits(0.5f)));
    F& one = filled(ts, {1, 1, 1, 1}, {bits(1.0f)});
    F& zero = filled(ts, {1, 1, 1, 1}, {bits(0.0f)});
    F& g = filled(ts, {1, 1, 1, 32}, std::vector<uint32_t>(32, bits(1.0f)));
    std::vector<uint32_t> p(64, bits(m2));
    for (unsigned i = 0; i < 32; ++i) p[i] = bits(0.75f);
    F& p0 = filled(ts, {1, 1, 2, 32}, p);
    Vector<F const*> none(nullptr, 0);
    for (bool bf : {false, true}) {
      const GraphStatus st = bf ? va_parallel_welford_reduce_hw<F, true>(out, tab, tab, one, zero, g, p0, none)
                                : va_parallel_welford_reduce_hw<F, false>(out, tab, tab, one, zero, g, p0, none);
      ASSERT_EQ(st, 0);
      auto const* w = static_cast<uint32_t const*>(out.raw_data());
      for (unsigned l = 0; l < 32; ++l) {
        EXPECT_EQ(w[l], bits(0.75f));
        EXPECT_EQ(w[32 + l], two_step_model(m2 * 1.0f + 0.0f)) << m2 << " lane " << l;
      }
    }
  }
}

}  // namespace
}  // namespace welford_merge_test
}  // namespace ops_int_test
