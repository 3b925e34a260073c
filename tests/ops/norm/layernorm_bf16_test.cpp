// Bfloat16 layer normalization and the variadic statistics merges through
// the exported interface: the depth chain (statistics, reduce, normalize)
// and the hwd chain against a double layer norm, one-shot against the two
// stages, and the merges of K partials against two-pass statistics, with the
// tables built here from the sample counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/float_bits.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_rows.h"
#include "tests/ops/norm/fp16_layernorm_model.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace layernorm_bf16_test {
namespace {

using namespace ln_model;
using ln_model::bits;  // hides the same helper of layernorm_model.h in a unity batch
using fp16_values::halves_t;
using float_bits::bf;
using float_bits::bf16_values;
using float_bits::bf_ulp;

// Runs bfloat16 layer normalization as chains of ops and checks the output against a layer norm
// computed in double. A statistics op writes a partial record, a reduce op finishes it, and a
// normalize op applies it with gamma and beta; the one-shot op replaces the first two. Operand
// lists are indices into the vector `in`, while output_of(n) stands for the result of step n, so
// the order of `in` and of the steps matters. A depth record is two vectors of 32 lanes, with the
// mean first and the spread second.
constexpr float kEps = 1e-5f;

// Carries raw 32-bit patterns, used for tables and records. Without dims the tensor becomes one
// row as long as the data.
OpTensor words_t(std::string tag, std::vector<uint32_t> const& w, std::vector<uint32_t> dims = {}) {
  if (dims.empty()) dims = {1, 1, 1, uint32_t(w.size())};
  return konst(std::move(tag), dims, bytes_of(w));
}
OpTensor floats_t(std::string tag, std::vector<float> const& v, std::vector<uint32_t> dims = {}) {
  if (dims.empty()) dims = {1, 1, 1, uint32_t(v.size())};
  return konst(std::move(tag), dims, bytes_of(v));
}
// Copies bytes instead of casting the pointer, which avoids misaligned reads. The byte count must
// be a multiple of four because the copy uses e.size(), and the empty check keeps possibly null
// pointers away from memcpy.
std::vector<uint32_t> words_of(std::vector<uint8_t> const& e) {
  std::vector<uint32_t> w(e.size() / 4);
  if (!w.empty()) std::memcpy(w.data(), e.data(), e.size());
  return w;
}


// DERIVED from the execute functions' operand types (outputs first): crouton
// "cg"/"Cg", records, tables, gamma and beta "ff"/"Ff", epsilon "ff" in DDR,
// scalars "t".
const DerivedRow kDerived[] = {
    {"q::layernorm_2d_bf16_moments", "layernorm_2d_bf16_moments@ff.cg.ff*3", 0x72, 0},
    {"q::layernorm_2d_bf16_moments.tcm", "layernorm_2d_bf16_moments.tcm@Ff.Cg.Ff*3", 0x72, 0},
    {"q::layernorm_2d_bf16_oneshot_moments", "layernorm_2d_bf16_oneshot_moments@ff.cg.ff*3", 0x72, 0},
    {"q::layernorm_2d_bf16_oneshot_moments.tcm", "layernorm_2d_bf16_oneshot_moments.tcm@Ff.Cg.Ff*2.ff", 0x72, 0},
    {"q::layernorm_bf16_moments_hwd", "layernorm_bf16_moments_hwd@ff.cg.ff*3", 0x72, 0},
    {"q::layernorm_bf16_moments_hwd.tcm", "layernorm_bf16_moments_hwd.tcm@Ff.Cg.Ff*3", 0x72, 0},
    {"q::layernorm_2d_bf16_normalize", "layernorm_2d_bf16_normalize@cg*2.ff*3", 0x72, 0},
    {"q::layernorm_2d_bf16_normalize.tcm", "layernorm_2d_bf16_normalize.tcm@Cg*2.Ff*3", 0x72, 0},
    {"q::layernorm_bf16_normalize_hwd", "layernorm_bf16_normalize_hwd@cg*2.ff*3", 0x72, 0},
    {"q::layernorm_bf16_normalize_hwd.tcm", "layernorm_bf16_normalize_hwd.tcm@Cg*2.Ff*3", 0x72, 0},
    {"q::va_qf32_parallel_welford_sf", "va_qf32_parallel_welford_sf@ff*3.t.ff*4", 0x52, 0},
    {"q::va_qf32_parallel_welford_sf.tcm", "va_qf32_parallel_welford_sf.tcm@Ff*3.t.ff.Ff*3", 0x52, 0},
    {"q::va_parallel_welford_reduce.bf16", "va_parallel_welford_reduce.bf16@ff*3.t.ff*4", 0x52, 0},
    {"q::va_parallel_welford_reduce.bf16.tcm", "va_parallel_welford_reduce.bf16.tcm@Ff*3.t.ff.Ff*3", 0x52, 0},
    {"q::va_qf32_parallel_welford", "va_qf32_parallel_welford@ff*3.t.ff*4", 0x52, 0},
    {"q::va_qf32_parallel_welford.tcm", "va_qf32_parallel_welford.tcm@Ff*3.t.ff.Ff*3", 0x52, 0},
    {"q::va_qf32_parallel_welford_no_moments_sf", "va_qf32_parallel_welford_no_moments_sf@ff*5", 0x52, 0},
    {"q::va_qf32_parallel_welford_no_moments_sf.tcm", "va_qf32_parallel_welford_no_moments_sf.tcm@Ff*5", 0x52, 0},
    {"q::va_qf32_parallel_welford_no_moments", "va_qf32_parallel_welford_no_moments@ff*5", 0x52, 0},
    {"q::va_qf32_parallel_welford_no_moments.tcm", "va_qf32_parallel_welford_no_moments.tcm@Ff*5", 0x52, 0},
    {"q::layernorm_2d_bf16_va_reduce", "layernorm_2d_bf16_va_reduce@ff.t.ff*5", 0x52, 0},
    {"q::layernorm_2d_bf16_va_reduce.tcm", "layernorm_2d_bf16_va_reduce.tcm@Ff.t.ff.Ff*4", 0x52, 0},
    {"q::va_accumulate_qf32_depth", "va_accumulate_qf32_depth@ff.t*2.ff*2", 0x52, 0},
    {"q::va_accumulate_qf32_depth", "va_accumulate_qf32_depth@Ff.t*2.Ff*2", 0x52, 0},
};

// The rows of both source files form one table. The name va_accumulate_qf32_depth stands in it
// twice, with ff and with Ff operands, so rows differ by signature and not always by name.
TEST(Bf16LayernormSignatures, TheRegisteredRowsAreTheDerivedTable) {
  expect_registered_rows_are({"norm/layernorm_bf16.cpp", "norm/welford_merge.cpp"}, kDerived);
}

// Double layer norm of position (b, h, w) over D channels of a [B, H, W, D] image.
struct Stat {
  double mean, var;
};
// Two passes: the mean first, then the squared deviations from it, divided by the count and not by
// the count minus one. D is simply the number of consecutive values from base on, so the hwd test
// passes a whole batch as D.
Stat stat_of(std::vector<uint16_t> const& x, unsigned D, size_t base) {
  double s = 0, q = 0;
  for (unsigned c = 0; c < D; ++c) s += bf(x[base + c]);
  const double m = s / D;
  for (unsigned c = 0; c < D; ++c) q += (bf(x[base + c]) - m) * (bf(x[base + c]) - m);
  return {m, q / D};
}
// Spacing of single-precision floats at x. frexp gives a fraction in [0.5, 1), so x = 1 has e = 1
// and the result is 2^-23. The floor of -149 is the exponent of the smallest subnormal.
double ulp_of(double x) {
  int e = 0;
  std::frexp(std::fabs(x), &e);
  return std::ldexp(1.0, std::max(e - 24, -149));
}
// The allowance is taken at the wanted value, so a wrong result cannot widen its own tolerance. A
// NaN result fails too, since comparing it gives false.
void expect_within_ulp(uint16_t got, double want, std::string const& what) {
  EXPECT_LE(std::fabs(bf(got) - want), bf_ulp(want)) << what << " got " << bf(got) << " want " << want;
}

// Statistics of D = 40, W = 5, H = 3 (lanes 0-7 two samples, the rest one;
// eight positions a row, three of padding), the reduce of that one partial,
// then the normalize: within one bfloat16 unit of a double layer norm.
TEST(Bf16LayernormChains, DepthStatisticsReduceNormalize) {
  OpRunner runner;
  const unsigned H = 3, W = 5, D = 40;
  const std::vector<uint16_t> x = bf16_values(H * W * D, 11);
  // 64 entries for 40 channels: the tables are filled up to two whole vectors of 32 floats, and
  // the unused tail stays zero.
  std::vector<float> gamma(64, 0.0f), beta(64, 0.0f);
  for (unsigned c = 0; c < D; ++c) {
    // The increments 2^-6 and 2^-4 are exact in binary, so these tables add no rounding of their
    // own to the expected values.
    gamma[c] = 0.75f + 0.015625f * float(c);
    // The cast to int must come before the subtraction: for c = 0 the unsigned expression c % 9 -
    // 4 would wrap to 4294967292.
    beta[c] = 0.0625f * float(int(c % 9) - 4);
  }
  std::vector<uint32_t> m2w, meanw;
  depth_tables(D, false, m2w, meanw);
  // recip_table(2) supplies a weight vector for each of the two 32-channel blocks that 40 channels
  // touch. Entries 2 and 3 are the M2 and mean trees, 4 and 5 gamma and beta, 6 is 1 / D and 7
  // epsilon.
  const std::vector<OpTensor> in = {halves_t("cg", {1, H, W, D}, x), words_t("ff", recip_table(2, false)),
                                    words_t("ff", m2w), words_t("ff", meanw), floats_t("ff", gamma),
                                    floats_t("ff", beta), floats_t("ff", {1.0f / float(D)}), floats_t("ff", {kEps})};
  // The reduce reads the same two trees as the statistics op, along with 1 / D, epsilon and the
  // partial record. The normalize goes back to the original image, entry 0, and takes only the
  // finished record from the chain.
  const std::vector<ChainOp> ops = {
      {"layernorm_2d_bf16_moments@ff.cg.ff*3", {0, 1, 2, 3}, result("ff", {1, 1, 2, 32})},
      {"layernorm_2d_bf16_va_reduce@ff.t.ff*5", {6, 7, 2, 3, output_of(0)}, result("ff", {1, 1, 2, 32}), {}, true},
      {"layernorm_2d_bf16_normalize@cg*2.ff*3", {0, 4, 5, output_of(1)}, result("cg", {1, H, W, D})}};
  auto r = runner.run_chain(as_constants(in), ops);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  const auto got = fp16_values::decode(r.elements);
  ASSERT_EQ(got.size(), size_t(H) * W * D);
  for (unsigned p = 0; p < H * W; ++p) {
    // Decoded output is indexed by position times D plus channel, like the input, so the padding
    // positions play no part in this comparison.
    const Stat s = stat_of(x, D, size_t(p) * D);
    for (unsigned c = 0; c < D; ++c) {
      const double want = (bf(x[p * D + c]) - s.mean) / std::sqrt(s.var + kEps) * gamma[c] + beta[c];
      expect_within_ulp(got[p * D + c], want, "position " + std::to_string(p) + " channel " + std::to_string(c));
    }
  }
}

// One-shot statistics equal moments then reduce bit for bit (D = 64, every
// lane two samples, W = 5 with padding positions).
TEST(Bf16LayernormChains, OneShotEqualsTwoStages) {
  OpRunner runner;
  const unsigned H = 3, W = 5, D = 64;
  const std::vector<uint16_t> x = bf16_values(H * W * D, 5, -3.0, 1.0);
  std::vector<uint32_t> m2w, meanw;
  depth_tables(D, false, m2w, meanw);
  // Here epsilon is entry 4 and 1 / D entry 5, unlike in the previous test, and the operand lists
  // below follow that order.
  const std::vector<OpTensor> in = {halves_t("cg", {1, H, W, D}, x), words_t("ff", recip_table(2, false)),
                                    words_t("ff", m2w), words_t("ff", meanw), floats_t("ff", {kEps}),
                                    floats_t("ff", {1.0f / float(D)})};
  // The one-shot op takes neither the mean tree nor 1 / D. It needs the image, the weights, the M2
  // tree and epsilon.
  auto one = runner.run("layernorm_2d_bf16_oneshot_moments@ff.cg.ff*3", {in[0], in[1], in[2], in[4]},
                        result("ff", {1, 1, 2, 32}));
  ASSERT_EQ(one.status, 0);
  const std::vector<ChainOp> ops = {
      {"layernorm_2d_bf16_moments@ff.cg.ff*3", {0, 1, 2, 3}, result("ff", {1, 1, 2, 32})},
      {"layernorm_2d_bf16_va_reduce@ff.t.ff*5", {5, 4, 2, 3, output_of(0)}, result("ff", {1, 1, 2, 32}), {}, true}};
  auto two = runner.run_chain(as_constants(in), ops);
  ASSERT_EQ(two.status, 0);
  // Compares raw words, so a mere difference in representation between the two paths would fail as
  // well.
  EXPECT_EQ(words_of(one.elements), words_of(two.elements));
  // Padding lanes (positions 24-31): mean 0, the deviation of epsilon alone.
  const auto w = words_of(one.elements);
  // Three rows of eight positions fill lanes 0 to 23, so the rest hold no data. With variance 0
  // the second vector becomes 1 / sqrt(1e-5), about 316.23. It is therefore a reciprocal deviation
  // here, not the M2 that the moments op leaves.
  for (unsigned p = 24; p < 32; ++p) {
    EXPECT_EQ(w[p], 0u) << p;
    EXPECT_NEAR(real(w[32 + p]), 1.0 / std::sqrt(double(kEps)), 1e-3) << p;
  }
}

// The hwd chain at D = 64 with one and three batches: statistics, the
// bfloat16 finishing merge (g of ones, s = 1 / (H W D)), normalize; each
// batch against its own double statistics.
TEST(Bf16LayernormChains, HwdChainOneAndThreeBatches) {
  OpRunner runner;
  const unsigned H = 3, W = 5, D = 64;
  // One batch is the plain case. Three batches widen the record to 32 * B lanes per vector and
  // show whether the batches stay apart.
  for (unsigned B : {1u, 3u}) {
    std::vector<uint16_t> x = bf16_values(size_t(B) * H * W * D, 40 + B);
    // Batches after the first are scaled by 3 and shifted by 1, so using another batch's
    // statistics would show. The shift by 16 keeps the upper half of the float, which is its
    // bfloat16 form, cut and not rounded. With one batch the loop does not run.
    for (size_t i = size_t(H) * W * D; i < x.size(); ++i) x[i] = uint16_t(bits(float(bf(x[i]) * 3.0 + 1.0)) >> 16);
    // Gamma and beta have one entry per element of a batch, 3 * 5 * 64 = 960, and not one per
    // channel as in the depth chain.
    std::vector<float> gamma(H * W * D), beta(H * W * D);
    for (unsigned i = 0; i < H * W * D; ++i) {
      // The periods 97 and 13 divide neither the 64 channels nor the 960 elements, so reading the
      // tables in a wrong order changes the expected values. The factors 2^-9 and 2^-5 are exact
      // in binary.
      gamma[i] = 1.0f + 0.001953125f * float(i % 97);
      beta[i] = 0.03125f * float(int(i % 13) - 6);
    }
    const std::vector<OpTensor> in = {
        halves_t("cg", {B, H, W, D}, x), words_t("ff", recip_table(H * W, false)), words_t("ff", hwd_table(B, H * W)),
        words_t("ff", std::vector<uint32_t>(32)), floats_t("ff", std::vector<float>(32 * B, 1.0f)),
        floats_t("ff", {1.0f / float(H * W * D)}), floats_t("ff", {kEps}), words_t("ff", std::vector<uint32_t>(32)),
        floats_t("ff", gamma, {1, H, W, D}), floats_t("ff", beta, {1, H, W, D})};
    // The merge reads entries 3, 7, 5, 6 and 4 in that order before the partial record, so entries
    // of `in` cannot be moved without changing this list.
    const std::vector<ChainOp> ops = {
        {"layernorm_bf16_moments_hwd@ff.cg.ff*3", {0, 1, 2, 3}, result("ff", {1, 1, 2, 32 * B})},
        {"va_parallel_welford_reduce.bf16@ff*3.t.ff*4", {3, 7, 5, 6, 4, output_of(0)},
         result("ff", {1, 1, 2, 32 * B}), {}, true},
        {"layernorm_bf16_normalize_hwd@cg*2.ff*3", {0, 8, 9, output_of(1)}, result("cg", {B, H, W, D})}};
    auto r = runner.run_chain(as_constants(in), ops);
    ASSERT_EQ(r.load, 0) << B;
    ASSERT_EQ(r.status, 0) << B;
    const auto got = fp16_values::decode(r.elements);
    ASSERT_EQ(got.size(), x.size());
    const size_t n = size_t(H) * W * D;
    for (unsigned b = 0; b < B; ++b) {
      // The whole batch of 960 values shares one mean and one variance, taken from where that
      // batch starts. Gamma and beta are indexed by i alone and so serve the batches in common.
      const Stat s = stat_of(x, unsigned(n), b * n);
      for (size_t i = 0; i < n; ++i) {
        const double want = (bf(x[b * n + i]) - s.mean) / std::sqrt(s.var + kEps) * gamma[i] + beta[i];
        expect_within_ulp(got[b * n + i], want, "batch " + std::to_string(b) + " element " + std::to_string(i));
      }
    }
  }
}

// The VTCM twins of the depth chain give the DDR chain's bytes; a NaN
// channel comes out as 0x7FA0 in its position only.
TEST(Bf16LayernormChains, VtcmTwinsMatchAndNaNIsTheQuietPattern) {
  OpRunner runner;
  const unsigned H = 2, W = 3, D = 64;
  std::vector<uint16_t> x = bf16_values(H * W * D, 9);
  x[(1 * W + 2) * D + 5] = 0x7FC1;  // a NaN at position (1, 2), channel 5
  std::vector<float> gamma(D, 1.25f), beta(D, -0.5f);
  std::vector<uint32_t> m2w, meanw;
  depth_tables(D, false, m2w, meanw);
  // Holds the bytes of the first run, DDR with two stages. The three later runs, one-shot or VTCM
  // or both, must reproduce them.
  std::string out;
  for (bool tcm : {false, true}) {
    // Only the tag letters and the name suffix change with placement. The values stay the same,
    // and the entries for 1 / D and epsilon remain in DDR, as the signatures demand.
    const std::string c = tcm ? "Cg" : "cg", f = tcm ? "Ff" : "ff", sfx = tcm ? ".tcm" : "";
    const std::vector<OpTensor> in = {halves_t(c, {1, H, W, D}, x), words_t(f, recip_table(2, false)),
                                      words_t(f, m2w), words_t(f, meanw), floats_t(f, gamma), floats_t(f, beta),
                                      floats_t("ff", {1.0f / float(D)}), floats_t("ff", {kEps})};
    for (int oneshot = 0; oneshot < 2; ++oneshot) {
      std::vector<ChainOp> ops;
      if (oneshot) {
        // The one-shot record is the output of step 0, while the two-stage branch normalizes with
        // the output of step 1.
        ops = {{"layernorm_2d_bf16_oneshot_moments" + sfx + (tcm ? "@Ff.Cg.Ff*2.ff" : "@ff.cg.ff*3"), {0, 1, 2, 7},
                result(f, {1, 1, 2, 32})},
               {"layernorm_2d_bf16_normalize" + sfx + "@" + c + "*2." + f + "*3", {0, 4, 5, output_of(0)},
                result(c, {1, H, W, D})}};
      } else {
        ops = {{"layernorm_2d_bf16_moments" + sfx + "@" + f + "." + c + "." + f + "*3", {0, 1, 2, 3},
                result(f, {1, 1, 2, 32})},
               {"layernorm_2d_bf16_va_reduce" + sfx + (tcm ? "@Ff.t.ff.Ff*4" : "@ff.t.ff*5"), {6, 7, 2, 3, output_of(0)},
                result(f, {1, 1, 2, 32}), {}, true},
               {"layernorm_2d_bf16_normalize" + sfx + "@" + c + "*2." + f + "*3", {0, 4, 5, output_of(1)},
                result(c, {1, H, W, D})}};
      }
      auto r = runner.run_chain(as_constants(in), ops);
      ASSERT_EQ(r.load, 0) << tcm << oneshot;
      ASSERT_EQ(r.status, 0) << tcm << oneshot;
      const std::string bytes(r.elements.begin(), r.elements.end());
      if (out.empty()) out = bytes;
      EXPECT_EQ(bytes, out) << tcm << oneshot;
      const auto y = fp16_values::decode(r.elements);
      for (unsigned p = 0; p < H * W; ++p)
        for (unsigned ch = 0; ch < D; ++ch) {
          const bool nan_pos = p == 1 * W + 2;
          // With the sign masked off, 0x7F80 is infinity, so anything above it is a NaN. One NaN
          // channel makes the mean of its position NaN and through it all 64 channels there, while
          // the other positions must stay numbers.
          const bool is_nan = (y[p * D + ch] & 0x7FFF) > 0x7F80;
          EXPECT_EQ(is_nan, nan_pos) << p << " " << ch;
          if (nan_pos) {
            // The input NaN was 0x7FC1, so this pins one fixed pattern, sign included, and not a
            // payload carried through.
            EXPECT_EQ(y[p * D + ch], 0x7FA0) << ch;
          }
        }
    }
  }
}

// A tree table of four vectors, a weight table without vector 1, or gamma
// of one vector for 64 channels: status 7.
TEST(Bf16LayernormChains, ShortTablesFailWithStatusSeven) {
  OpRunner runner;
  const unsigned H = 1, W = 4, D = 64;
  const std::vector<uint16_t> x = bf16_values(H * W * D, 2);
  std::vector<uint32_t> m2w, meanw;
  depth_tables(D, false, m2w, meanw);
  // 128 words are four vectors of 32. The table is cut from a valid one, so length is the only
  // thing wrong with it.
  const std::vector<uint32_t> short_tree(m2w.begin(), m2w.begin() + 128);
  const OpTensor im = halves_t("cg", {1, H, W, D}, x);
  const OpTensor out = result("ff", {1, 1, 2, 32});
  struct Row {
    std::string what, sig;
    std::vector<OpTensor> in;
    OpTensor out;
  };
  // A well-formed record of ones for the normalize row, so that the short gamma is the only reason
  // for its failure.
  std::vector<uint32_t> rec(64, bits(1.0f));
  // Each row shortens one operand and keeps the others at the lengths the passing tests use. The
  // single weight vector fails because 64 channels make two blocks, and the hwd table of 160 words
  // shows that five vectors are too few there.
  const Row rows[] = {
      {"M2 tree of four vectors", "layernorm_2d_bf16_moments@ff.cg.ff*3",
       {im, words_t("ff", recip_table(2, false)), words_t("ff", short_tree), words_t("ff", meanw)}, out},
      {"mean tree of four vectors", "layernorm_2d_bf16_moments@ff.cg.ff*3",
       {im, words_t("ff", recip_table(2, false)), words_t("ff", m2w), words_t("ff", short_tree)}, out},
      {"one weight vector for two blocks", "layernorm_2d_bf16_oneshot_moments@ff.cg.ff*3",
       {im, words_t("ff", recip_table(1, false)), words_t("ff", m2w), floats_t("ff", {kEps})}, out},
      {"gamma of one vector", "layernorm_2d_bf16_normalize@cg*2.ff*3",
       {im, floats_t("ff", std::vector<float>(32, 1.0f)), floats_t("ff", std::vector<float>(64, 0.0f)),
        words_t("ff", rec, {1, 1, 2, 32})},
       result("cg", {1, H, W, D})},
      {"hwd M2 table of five vectors", "layernorm_bf16_moments_hwd@ff.cg.ff*3",
       {im, words_t("ff", recip_table(H * W, false)), words_t("ff", std::vector<uint32_t>(160)),
        words_t("ff", std::vector<uint32_t>(32))},
       out},
  };
  for (auto const& row : rows) {
    zp_test::LogCapture cap(0);
    auto r = runner.run(row.sig, row.in, row.out);
    // Loading must succeed, because the lengths are to be refused when the op runs and not when
    // the graph is built.
    ASSERT_EQ(r.load, 0) << row.what;
    EXPECT_EQ(r.status, 7) << row.what;
    EXPECT_TRUE(cap.contains("ERROR")) << row.what;
  }
}

// D = 1 (every lane but lane 0 starts from zero) and D = 32 (no partial
// block): with the lane-count tables, each position's mean is its two-pass
// mean and M2 its two-pass M2 (exact for D = 1: the channel and 0).
TEST(Bf16LayernormChains, DepthOneAndThirtyTwoStatistics) {
  OpRunner runner;
  // Both depths fit in one 32-channel block, so recip_table(1) is enough for either.
  for (unsigned D : {1u, 32u}) {
    const unsigned H = 2, W = 5;
    const std::vector<uint16_t> x = bf16_values(H * W * D, 70 + D);
    std::vector<uint32_t> m2w, meanw;
    depth_tables(D, false, m2w, meanw);
    auto r = runner.run("layernorm_2d_bf16_moments@ff.cg.ff*3",
                        {halves_t("cg", {1, H, W, D}, x), words_t("ff", recip_table(1, false)), words_t("ff", m2w),
                         words_t("ff", meanw)},
                        result("ff", {1, 1, 2, 32}));
    ASSERT_EQ(r.status, 0) << D;
    const auto w = words_of(r.elements);
    for (unsigned h = 0; h < H; ++h)
      for (unsigned c = 0; c < W; ++c) {
        // The record has eight positions a row while the image has W = 5, so the two indices
        // differ: h = 1, c = 2 is lane 10 of the record but position 7 of the image.
        const unsigned p = h * 8 + c;
        const Stat s = stat_of(x, D, size_t(h * W + c) * D);
        if (D == 1) {
          // The mean of one value is that value, with no tolerance, and its M2 must be the zero
          // word.
          EXPECT_EQ(double(real(w[p])), bf(x[h * W + c])) << p;
          EXPECT_EQ(w[32 + p], 0u) << p;
        } else {
          // The absolute 1e-7 matters when the mean is near zero, where four float units would be
          // far smaller than the rounding left by the summed channels.
          EXPECT_NEAR(real(w[p]), s.mean, 4 * ulp_of(s.mean) + 1e-7) << p;
          // The second vector holds M2, the sum of squared deviations before any division, so the
          // variance is multiplied back by D.
          EXPECT_NEAR(real(w[32 + p]), s.var * D, 4 * ulp_of(s.var * D)) << p;
        }
      }
  }
}

}  // namespace
}  // namespace layernorm_bf16_test
}  // namespace ops_int_test
