// Float16 layer normalization through the exported interface: the prepared
// graph's chains (one-shot statistics and normalize; Welford statistics of
// channel slices, the reduce and normalize; the hwd chain) in both word
// families, against the test's model of the ops' order (bit for bit) and a
// double-precision reference (within single-precision rounding), with the
// tables built here from their formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_rows.h"
#include "tests/ops/norm/fp16_layernorm_model.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_layernorm_test {
namespace {

using namespace ln_model;
using ln_model::bits;  // hides the same helper of layernorm_model.h in a unity batch
using fp16_values::halves_t;

constexpr uint16_t kFill = 0x5B5B;  // the pad bytes of halves_t constants
constexpr float kEps = 1e-5f;

// The words go in as they are, so the caller picks the encoding: the same helper carries IEEE
// singles and qf32 words, and the tag must name an operand type that the signature under test
// accepts.
OpTensor words_t(std::string tag, std::vector<uint32_t> const& w) {
  return konst(std::move(tag), {1, 1, 1, uint32_t(w.size())}, bytes_of(w));
}
// Without dims the constant is a flat {1, 1, 1, n}. The hwd gamma and beta pass {1, H, W, 64},
// whose product has to equal v.size(); for H = 3 and W = 5 that is 960 values.
OpTensor floats_t(std::string tag, std::vector<float> const& v, std::vector<uint32_t> dims = {}) {
  if (dims.empty()) dims = {1, 1, 1, uint32_t(v.size())};
  return konst(std::move(tag), dims, bytes_of(v));
}
// Packs both statistics rows into one constant, all of r0 and then all of r1, which is the layout
// rows_of takes apart. The width comes from r0 alone, so r1 must have the same length.
OpTensor rows_t(std::string tag, Rows const& r) {
  std::vector<uint32_t> w = r.r0;
  w.insert(w.end(), r.r1.begin(), r.r1.end());
  return konst(std::move(tag), {1, 1, 2, uint32_t(r.r0.size())}, bytes_of(w));
}
// Splits an op's raw output at its middle: a {1, 1, 2, 64} result is 512 bytes, so 128 words, of
// which the first 64 are the means and the other 64 are M2 or the inverse deviation, depending on
// the op. The copy through memcpy avoids reading bytes through a word pointer.
Rows rows_of(std::vector<uint8_t> const& e) {
  std::vector<uint32_t> w(e.size() / 4);
  std::memcpy(w.data(), e.data(), e.size());
  const size_t n = w.size() / 2;
  return {std::vector<uint32_t>(w.begin(), w.begin() + n), std::vector<uint32_t>(w.begin() + n, w.end())};
}
// Keeps the values, their shape and the pad pattern together, so that the op's operand and the
// model's input come from one object.
Image image(Dims d, uint32_t seed, double lo = -2.0, double hi = 2.0) {
  return Image{d, halves(fp16_values::count(d), seed, lo, hi), kFill};
}
// The fill of the Image is not passed on. The model sees im's own fill while the operand gets the
// padding of halves_t, so kFill has to stay equal to that padding or the padded columns stop
// matching bit for bit.
OpTensor crouton_t(std::string tag, Image const& im) { return halves_t(tag, im.d, im.x); }

// DERIVED from the implementations' operand types (outputs first, then
// inputs): statistics "fi"/"ff" (tables and gamma of the same type where the
// rows pair them), input "ce"/"Ce", tables and epsilon "ff", 1/N "t".
const DerivedRow kDerived[] = {
    {"q::layernorm_2d_fp16_moments_sf", "layernorm_2d_fp16_moments_sf@fi.ce.ff*3", 0x72, 0},
    {"q::layernorm_2d_fp16_moments_sf", "layernorm_2d_fp16_moments_sf@ff.ce.ff*3", 0x72, 0},
    {"q::layernorm_2d_fp16_moments_sf.tcm", "layernorm_2d_fp16_moments_sf.tcm@Fi.Ce.Ff*3", 0x72, 0},
    {"q::layernorm_2d_fp16_moments_sf.tcm", "layernorm_2d_fp16_moments_sf.tcm@Ff.Ce.Ff*3", 0x72, 0},
    {"q::layernorm_fp16_moments_hwd_sf", "layernorm_fp16_moments_hwd_sf@ff.ce.ff*3", 0x72, 0},
    {"q::layernorm_fp16_moments_hwd_sf.tcm", "layernorm_fp16_moments_hwd_sf.tcm@Ff.Ce.Ff*3", 0x72, 0},
    {"q::layernorm_2d_fp16_oneshot_moments_sf", "layernorm_2d_fp16_oneshot_moments_sf@fi.ce.ff*3", 0x72, 0},
    {"q::layernorm_2d_fp16_oneshot_moments_sf", "layernorm_2d_fp16_oneshot_moments_sf@ff.ce.ff*3", 0x72, 0},
    {"q::layernorm_2d_fp16_oneshot_moments_sf.tcm", "layernorm_2d_fp16_oneshot_moments_sf.tcm@Fi.Ce.Ff*2.ff", 0x72, 0},
    {"q::layernorm_2d_fp16_oneshot_moments_sf.tcm", "layernorm_2d_fp16_oneshot_moments_sf.tcm@Ff.Ce.Ff*3", 0x72, 0},
    {"q::layernorm_2d_fp16_oneshot_moments_sf.tcm", "layernorm_2d_fp16_oneshot_moments_sf.tcm@Ff.Ce.Ff*2.ff", 0x72, 0},
    {"q::layernorm_2d_fp16_normalize_sf", "layernorm_2d_fp16_normalize_sf@ce*2.fi.ff.fi", 0x72, 0},
    {"q::layernorm_2d_fp16_normalize_sf", "layernorm_2d_fp16_normalize_sf@ce*2.ff*3", 0x72, 0},
    {"q::layernorm_2d_fp16_normalize_sf.tcm", "layernorm_2d_fp16_normalize_sf.tcm@Ce*2.Fi.Ff.Fi", 0x72, 0},
    {"q::layernorm_2d_fp16_normalize_sf.tcm", "layernorm_2d_fp16_normalize_sf.tcm@Ce*2.Ff*3", 0x72, 0},
    {"q::layernorm_fp16_normalize_hwd_sf", "layernorm_fp16_normalize_hwd_sf@ce*2.ff*3", 0x72, 0},
    {"q::layernorm_fp16_normalize_hwd_sf.tcm", "layernorm_fp16_normalize_hwd_sf.tcm@Ce*2.Ff*3", 0x72, 0},
    {"q::layernorm_2d_fp16_preprocess_gamma_sf", "layernorm_2d_fp16_preprocess_gamma_sf@fi.ff", 0x42, 0},
    {"q::layernorm_2d_fp16_moments", "layernorm_2d_fp16_moments@fi.ce.ff*3", 0x72, 0},
    {"q::layernorm_2d_fp16_moments.tcm", "layernorm_2d_fp16_moments.tcm@Fi.Ce.Ff*3", 0x72, 0},
    {"q::layernorm_2d_fp16_oneshot_moments", "layernorm_2d_fp16_oneshot_moments@fi.ce.ff*3", 0x72, 0},
    {"q::layernorm_2d_fp16_oneshot_moments.tcm", "layernorm_2d_fp16_oneshot_moments.tcm@Fi.Ce.Ff*2.ff", 0x72, 0},
    {"q::layernorm_2d_fp16_normalize", "layernorm_2d_fp16_normalize@ce*2.fi.ff.fi", 0x72, 0},
    {"q::layernorm_2d_fp16_normalize.tcm", "layernorm_2d_fp16_normalize.tcm@Ce*2.Fi.Ff.Fi", 0x72, 0},
    {"q::layernorm_2d_fp16_preprocess_gamma", "layernorm_2d_fp16_preprocess_gamma@fi.ff", 0x42, 0},
    {"q::layernorm_2d_fp16_va_reduce_sf", "layernorm_2d_fp16_va_reduce_sf@fi.t.ff.fi*4", 0x52, 0},
    {"q::layernorm_2d_fp16_va_reduce_sf.tcm", "layernorm_2d_fp16_va_reduce_sf.tcm@Fi.t.ff.Fi*4", 0x52, 0},
    {"q::layernorm_2d_fp16_va_reduce_sf", "layernorm_2d_fp16_va_reduce_sf@ff.t.ff*5", 0x52, 0},
    {"q::layernorm_2d_fp16_va_reduce_sf.tcm", "layernorm_2d_fp16_va_reduce_sf.tcm@Ff.t.ff.Ff*4", 0x52, 0},
    {"q::layernorm_2d_fp16_va_reduce", "layernorm_2d_fp16_va_reduce@fi.t.ff.fi*4", 0x52, 0},
    {"q::layernorm_2d_fp16_va_reduce.tcm", "layernorm_2d_fp16_va_reduce.tcm@Fi.t.ff.Fi*4", 0x52, 0},
    {"q::fp16_layernorm_short_depth_4.tcm", "fp16_layernorm_short_depth_4.tcm@Ce*2.Ff*2.t", 0x72, 0},
    {"q::fp16_layernorm_short_depth_8.tcm", "fp16_layernorm_short_depth_8.tcm@Ce*2.Ff*2.t", 0x72, 0},
    {"q::fp16_layernorm_short_depth_16.tcm", "fp16_layernorm_short_depth_16.tcm@Ce*2.Ff*2.t", 0x72, 0},
};

// Ties kDerived to the five op sources: adding, removing or retyping a registration in one of them
// needs the matching row changed in the table as well.
TEST(Fp16LayernormSignatures, TheRegisteredRowsAreTheDerivedTable) {
  expect_registered_rows_are({"norm/fp16_layernorm.cpp", "norm/fp16_layernorm_compat.cpp",
                              "norm/fp16_layernorm_va_reduce.cpp", "norm/fp16_layernorm_va_reduce_compat.cpp",
                              "norm/fp16_layernorm_short_depth.cpp"},
                             kDerived);
}

// Statistics near a double reference: mean within a few single roundings of
// the largest magnitude, M2 relative, the inverse deviation relative.
void expect_near_ref(float mean, float m2, Ref const& r, double scale, std::string const& what) {
  // The mean's bound is absolute and grows with the data: a scale of 2.5 allows 1e-5 and a scale
  // of 9 allows 3.6e-5. A relative bound would fail for means close to zero.
  EXPECT_NEAR(mean, r.mean, 4e-6 * scale) << what;
  // The added 1e-5 leaves some room when M2 is zero or tiny, where the relative part vanishes.
  EXPECT_NEAR(m2, r.m2, 2e-5 * r.m2 + 1e-5) << what;
}
// The caller divides M2 by the sample count first; epsilon is added here under the root. With M2 =
// 0 and eps = 1e-5 the wanted value is about 316.2, so a rel of 2e-6 allows an error near 6.3e-4.
void expect_inv_near(float inv, double m2_over_n, float eps, double rel, std::string const& what) {
  const double want = 1.0 / std::sqrt(m2_over_n + double(eps));
  EXPECT_NEAR(inv, want, rel * want) << what;
}

// The families: the depth chain's statistics and gamma tag, whether qf32, the
// op-name suffix.
struct Family {
  // Used twice: as the type tag of the constants and results, and as text spliced into the
  // signatures.
  std::string stats;
  // Selects the word encoding in the tables and in the model, and how value() reads a result back.
  bool qf32;
  std::string sfx;
};
// The order matters: OneShotStatisticsThenNormalize collects its results in this order and
// compares entry 2 (qf32) with entry 0 (IEEE) by index.
const Family kFamilies[] = {{"fi", false, "_sf"}, {"ff", false, "_sf"}, {"fi", true, ""}};

// One-shot statistics of H = 5, W = 5 (40 positions over the padded width,
// the second vector 8 positions and 24 empty lanes), gamma preprocessed,
// then the normalize.
TEST(Fp16LayernormChains, OneShotStatisticsThenNormalize) {
  OpRunner runner;
  const Image im = image({1, 5, 5, 64}, 3);
  std::vector<float> gamma(64), beta(64);
  for (unsigned c = 0; c < 64; ++c) {
    gamma[c] = 0.5f + 0.01f * float(c);
    beta[c] = -0.25f + 0.03f * float(c % 7);
  }
  std::vector<Rows> inv_by_family;
  for (auto const& f : kFamilies) {
    const std::string st = f.stats;
    std::vector<uint32_t> m2w, meanw;
    // meanw is not an operand of the one-shot op, which takes the image, the reciprocals, the M2
    // table and epsilon. It is built because depth_stats takes it in both modes.
    depth_tables(64, f.qf32, m2w, meanw);
    // The chain addresses these by position: 0 image, 1 reciprocals, 2 M2 table, 3 epsilon, 4
    // gamma, 5 beta. Inserting an input means renumbering the operand lists below.
    std::vector<OpTensor> in = {crouton_t("ce", im), words_t("ff", recip_table(2, f.qf32)), words_t("ff", m2w),
                                floats_t("ff", {kEps}), floats_t("ff", gamma), floats_t("ff", beta)};
    // Op 0 turns the plain gamma into the family's words, op 1 makes the statistics, and op 2
    // normalizes the image with the outputs of both.
    std::vector<ChainOp> ops = {
        {"layernorm_2d_fp16_preprocess_gamma" + f.sfx + "@" + st + ".ff", {4}, result(st, {1, 1, 1, 64})},
        {"layernorm_2d_fp16_oneshot_moments" + f.sfx + "@" + st + ".ce.ff*3", {0, 1, 2, 3}, result(st, {1, 1, 2, 64})},
        {"layernorm_2d_fp16_normalize" + f.sfx + "@ce*2." + st + ".ff." + st, {0, output_of(0), 5, output_of(1)},
         result("ce", im.d)}};
    // The gamma op has no "ff" output row, so in the "ff" family it keeps its "fi" form and the
    // normalize reads the plain gamma, input 4, instead. Op 0 stays in the chain although nothing
    // reads it, because removing it would shift output_of(1) and the op indices given to
    // run_chain.
    if (st == "ff") ops[0].signature = "layernorm_2d_fp16_preprocess_gamma_sf@fi.ff";
    if (st == "ff") ops[0].output = result("fi", {1, 1, 1, 64});
    if (st == "ff") ops[2].signature = "layernorm_2d_fp16_normalize_sf@ce*2.ff*3";
    if (st == "ff") ops[2].operands = {0, 4, 5, output_of(1)};
    // The last argument picks the op whose output comes back: 1 returns the statistics here, and
    // the later call with 2 returns the normalized image.
    auto rs = runner.run_chain(as_constants(in), ops, 1);
    ASSERT_EQ(rs.load, 0) << st;
    ASSERT_EQ(rs.status, 0) << st;
    const Rows got = rows_of(rs.elements);
    // The true asks the model for the one-shot form, whose second row is already the inverse
    // deviation with epsilon applied; 64 is the number of words in a row.
    const Rows want = depth_stats(im, recip_table(2, f.qf32), m2w, meanw, f.qf32, true, kEps, 64);
    EXPECT_EQ(got.r0, want.r0) << st << f.qf32;
    EXPECT_EQ(got.r1, want.r1) << st << f.qf32;
    // Padded columns are checked too, which is why the mean's scale is 256 for data within 2 of
    // zero: the fill 0x5B5B reads as 235.375 in half precision. A column of equal values has M2 =
    // 0, so its inverse deviation is that of epsilon alone.
    for (unsigned p = 0; p < 40; ++p) {
      const Ref r = ref_depth(im, 0, p / 8, p % 8);
      EXPECT_NEAR(value(got.r0[p], f.qf32), r.mean, 4e-6 * 256) << p;
      expect_inv_near(value(got.r1[p], f.qf32), r.m2 / 64, kEps, f.qf32 ? 2e-5 : 2e-6, "position " + std::to_string(p));
    }
    // Lanes past the last position hold no samples, yet the root is still taken over them: the
    // mean word is zero and the second word is the encoded rsqrt(eps), about 316.2, rather than
    // zero.
    for (unsigned p = 40; p < 64; ++p) {
      EXPECT_EQ(got.r0[p], 0u) << p;
      EXPECT_EQ(got.r1[p], word(rsqrt(kEps, !f.qf32), f.qf32)) << p;
    }
    inv_by_family.push_back(got);
    auto rn = runner.run_chain(as_constants(in), ops, 2);
    ASSERT_EQ(rn.status, 0);
    std::vector<uint32_t> gw(64);
    // Encodes gamma as the model's normalize expects it. For the "fi" families this has to equal
    // what the gamma op produced inside the chain, or the image comparison below fails.
    for (unsigned c = 0; c < 64; ++c) gw[c] = word(gamma[c], f.qf32);
    EXPECT_EQ(fp16_values::decode(rn.elements), depth_normalize(im, want, gw, beta, f.qf32)) << st << f.qf32;
  }
  // The compat family agrees with the IEEE one within the two-step root's error.
  for (unsigned p = 0; p < 64; ++p) {
    // Index 2 is the qf32 family and index 0 the IEEE "fi" one, so each side needs its own decoder
    // before the values can be compared.
    EXPECT_NEAR(q_dec(inv_by_family[2].r0[p]), real(inv_by_family[0].r0[p]), 1e-6 * 256) << p;
    const float a = real(inv_by_family[0].r1[p]), b = q_dec(inv_by_family[2].r1[p]);
    EXPECT_NEAR(b, a, 2e-5 * a) << p;
  }
}

// Channel slices of 33, 47 and 32 (the 33's second chunk updates lane 0
// only), W = 5 and 40 positions: three Welford statistics ops, the reduce in
// slice order, the normalize of the whole 112 channels.
TEST(Fp16LayernormChains, SliceStatisticsReduceThenNormalize) {
  OpRunner runner;
  const unsigned H = 5, W = 5;
  const Image whole = image({1, H, W, 112}, 7, -1.5, 2.5);
  // Neighbouring entries bound one slice: 33 - 0 = 33, 80 - 33 = 47 and 112 - 80 = 32 channels.
  const unsigned cuts[4] = {0, 33, 80, 112};
  std::vector<Image> slice;
  for (int s = 0; s < 3; ++s) {
    Image im{{1, H, W, cuts[s + 1] - cuts[s]}, {}, kFill};
    // The values lie position by position with the channels innermost and no padding, so channel c
    // of position p sits at p * 112 + c. Padding is added when the constant is made, for each
    // slice according to its own shape.
    for (unsigned p = 0; p < H * W; ++p)
      for (unsigned c = cuts[s]; c < cuts[s + 1]; ++c) im.x.push_back(whole.x[p * 112 + c]);
    slice.push_back(im);
  }
  // 112 channels round up to 128, the next multiple of 32, so the last 16 entries belong to no
  // real channel.
  std::vector<float> gamma(128), beta(128);
  for (unsigned c = 0; c < 128; ++c) {
    gamma[c] = 1.0f - 0.005f * float(c);
    beta[c] = 0.125f * float(int(c % 5) - 2);
  }
  // The divisor is the channel count of all slices together, because the root is taken once, after
  // the merge.
  const float inv_n = 1.0f / 112.0f;
  for (auto const& f : kFamilies) {
    const std::string st = f.stats, sfx = f.sfx;
    std::vector<OpTensor> in;
    std::vector<ChainOp> ops;
    std::vector<Rows> parts;
    for (int s = 0; s < 3; ++s) {
      std::vector<uint32_t> m2w, meanw;
      depth_tables(slice[s].d[3], f.qf32, m2w, meanw);
      const auto rt = recip_table(2, f.qf32);
      // Every slice appends four inputs, so the bases are 0, 4 and 8 and the shared inputs start
      // at k = 12.
      const int base = int(in.size());
      in.push_back(crouton_t("ce", slice[s]));
      in.push_back(words_t("ff", rt));
      in.push_back(words_t("ff", m2w));
      in.push_back(words_t("ff", meanw));
      ops.push_back({"layernorm_2d_fp16_moments" + sfx + "@" + st + ".ce.ff*3", {base, base + 1, base + 2, base + 3},
                     result(st, {1, 1, 2, 64})});
      // With false and a zero epsilon the model returns plain mean and M2. These rows serve twice:
      // as the expected output of each statistics op and as the partials fed to the model's
      // reduce.
      parts.push_back(depth_stats(slice[s], rt, m2w, meanw, f.qf32, false, 0.0f, 64));
    }
    std::vector<uint32_t> rm2, rmean;
    // The counts are listed in the same order as the partials in the reduce's operand list. Each
    // merge weighs what has been accumulated so far against the next slice, so swapping two slices
    // without swapping their counts gives wrong statistics.
    reduce_tables({33, 47, 32}, f.qf32, rm2, rmean);
    const int k = int(in.size());
    in.push_back(floats_t("ff", {inv_n}));
    in.push_back(floats_t("ff", {kEps}));
    in.push_back(words_t(st, rm2));
    in.push_back(words_t(st, rmean));
    in.push_back(crouton_t("ce", whole));
    std::vector<uint32_t> gw(128);
    for (unsigned c = 0; c < 128; ++c) gw[c] = word(gamma[c], f.qf32);
    // Here gamma is encoded by the test itself and enters as a constant, so this chain needs no
    // gamma op.
    in.push_back(words_t(st, gw));
    in.push_back(floats_t("ff", beta));
    // The signature names six inputs although the op receives seven here: 1/N, epsilon, two tables
    // and three partials. The string does not change with the number of slices; other tests use it
    // with five and six inputs.
    const std::string red = "layernorm_2d_fp16_va_reduce" + sfx + (st == "fi" ? "@fi.t.ff.fi*4" : "@ff.t.ff*5");
    ops.push_back({red, {k, k + 1, k + 2, k + 3, output_of(0), output_of(1), output_of(2)}, result(st, {1, 1, 2, 64}), {},
                   true});
    ops.push_back({"layernorm_2d_fp16_normalize" + sfx + "@ce*2." + st + ".ff." + st, {k + 4, k + 5, k + 6, output_of(3)},
                   result("ce", whole.d)});
    // A run of equal types is written with a count, so the pieces joined above would give
    // "ff.ff.ff" where the registered row says "ff*3".
    if (st == "ff") ops[4].signature = "layernorm_2d_fp16_normalize_sf@ce*2.ff*3";
    for (int s = 0; s < 3; ++s) {
      auto r = runner.run_chain(as_constants(in), ops, s);
      ASSERT_EQ(r.load, 0) << st;
      ASSERT_EQ(r.status, 0) << st;
      const Rows got = rows_of(r.elements);
      EXPECT_EQ(got.r0, parts[s].r0) << st << " slice " << s;
      EXPECT_EQ(got.r1, parts[s].r1) << st << " slice " << s;
      for (unsigned p = 0; p < 40; ++p) {
        // The reference check leaves out padded columns, whose fill of 235.375 is far beyond the
        // scale of 2.5 used here. The word comparison above still covers them.
        if (p % 8 >= W) continue;
        const Ref ref = ref_depth(slice[s], 0, p / 8, p % 8);
        expect_near_ref(value(got.r0[p], f.qf32), value(got.r1[p], f.qf32), ref, 2.5, "slice position");
      }
      // Unlike the one-shot op, the Welford op takes no root, so lanes without samples stay zero
      // in both rows. Joining the two words with OR makes a nonzero bit in either one fail.
      for (unsigned p = 40; p < 64; ++p) EXPECT_EQ(got.r0[p] | got.r1[p], 0u) << p;
    }
    auto r = runner.run_chain(as_constants(in), ops, 3);
    ASSERT_EQ(r.status, 0) << st;
    const Rows got = rows_of(r.elements);
    const Rows want = reduce(parts, rm2, rmean, inv_n, kEps, f.qf32);
    EXPECT_EQ(got.r0, want.r0) << st << f.qf32;
    EXPECT_EQ(got.r1, want.r1) << st << f.qf32;
    for (unsigned p = 0; p < 40; ++p) {
      // Padded columns are skipped again, since the fixed 1e-5 on the mean suits data within a few
      // units of zero.
      if (p % 8 >= W) continue;
      const Ref ref = ref_depth(whole, 0, p / 8, p % 8);
      EXPECT_NEAR(value(got.r0[p], f.qf32), ref.mean, 1e-5) << p;
      expect_inv_near(value(got.r1[p], f.qf32), ref.m2 / 112, kEps, f.qf32 ? 2e-5 : 5e-6, "reduced");
    }
    // The reduce takes the root, so empty lanes now hold rsqrt(eps). The mean is compared by value
    // and not by word, which accepts any encoding of zero that the merge leaves behind.
    for (unsigned p = 40; p < 64; ++p) {
      EXPECT_EQ(value(got.r0[p], f.qf32), 0.0f) << p;
      EXPECT_EQ(got.r1[p], word(rsqrt(kEps, !f.qf32), f.qf32)) << p;
    }
    auto rn = runner.run_chain(as_constants(in), ops, 4);
    ASSERT_EQ(rn.status, 0);
    EXPECT_EQ(fp16_values::decode(rn.elements), depth_normalize(whole, want, gw, beta, f.qf32)) << st << f.qf32;
  }
}

// The hwd chain over two batches: two row slices (rows 0-1 and row 2), each
// batch's statistics at its own words, the reduce of the two slices, the
// normalize with gamma and beta per (row, column, channel); and one slice
// reduced alone.
TEST(Fp16LayernormChains, HwdStatisticsReduceThenNormalizePerBatch) {
  OpRunner runner;
  const unsigned B = 2, H = 3, W = 5;
  Image whole = image({B, H, W, 64}, 11);
  // Batch 1 spread wider and shifted, so that sharing statistics would show.
  const auto b1 = halves(H * W * 64, 12, 1.0, 9.0);
  // One batch is 3 * 5 * 64 = 960 values, so this overwrites exactly the second half of the image.
  std::copy(b1.begin(), b1.end(), whole.x.begin() + H * W * 64);
  std::vector<Image> slice;
  const unsigned rows[3] = {0, 2, 3};
  for (int s = 0; s < 2; ++s) {
    // A slice keeps both batches and takes a range of rows from each. Row h of batch b starts at
    // (b * H + h) * W * 64, so row 2 of batch 1 starts at (3 + 2) * 320 = 1600.
    Image im{{B, rows[s + 1] - rows[s], W, 64}, {}, kFill};
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = rows[s]; h < rows[s + 1]; ++h)
        for (unsigned i = 0; i < W * 64; ++i) im.x.push_back(whole.x[(b * H + h) * W * 64 + i]);
    slice.push_back(im);
  }
  // There is no batch dimension: both batches share these 960 entries and differ in their
  // statistics alone. The periods 97 and 11 do not divide a position's 64 values or a row's 320,
  // so reading a neighbouring row or column gives other numbers.
  std::vector<float> gamma(H * W * 64), beta(H * W * 64);
  for (size_t i = 0; i < gamma.size(); ++i) {
    gamma[i] = 0.75f + 0.001f * float(i % 97);
    beta[i] = 0.01f * float(int(i % 11) - 5);
  }
  std::vector<OpTensor> in;
  std::vector<ChainOp> ops;
  std::vector<Rows> parts;
  for (int s = 0; s < 2; ++s) {
    const unsigned hw = slice[s].d[1] * W;
    const auto rt = recip_table(hw, false);
    // The table is built for B batches, and each batch owns 32 words of a statistics row: batch 0
    // has words 0 to 31 and batch 1 has words 32 to 63. This is why the results are 64 wide and
    // are read at 32 * b.
    const auto m2w = hwd_table(B, hw);
    const int base = int(in.size());
    in.push_back(crouton_t("ce", slice[s]));
    in.push_back(words_t("ff", rt));
    in.push_back(words_t("ff", m2w));
    // The op's fourth input is all zeros and hwd_stats has no parameter for it, so the words are
    // expected to match without any contribution from it.
    in.push_back(words_t("ff", std::vector<uint32_t>(32, 0)));
    ops.push_back({"layernorm_fp16_moments_hwd_sf@ff.ce.ff*3", {base, base + 1, base + 2, base + 3},
                   result("ff", {1, 1, 2, 64})});
    parts.push_back(hwd_stats(slice[s], rt, m2w));
  }
  std::vector<uint32_t> rm2, rmean;
  // The counts are samples, not positions: 2 * 5 * 64 = 640 and 1 * 5 * 64 = 320. Together they
  // make the 960 behind inv_n.
  reduce_tables({2.0 * W * 64, 1.0 * W * 64}, false, rm2, rmean);
  const float inv_n = 1.0f / float(H * W * 64);
  // Two slices of four inputs each put k at 8. From there come 1/N, epsilon, the two merge tables,
  // the whole image, gamma and beta, which the operand lists below reach as k to k + 6.
  const int k = int(in.size());
  in.push_back(floats_t("ff", {inv_n}));
  in.push_back(floats_t("ff", {kEps}));
  in.push_back(words_t("ff", rm2));
  in.push_back(words_t("ff", rmean));
  in.push_back(crouton_t("ce", whole));
  in.push_back(floats_t("ff", gamma, {1, H, W, 64}));
  in.push_back(floats_t("ff", beta, {1, H, W, 64}));
  ops.push_back({"layernorm_2d_fp16_va_reduce_sf@ff.t.ff*5", {k, k + 1, k + 2, k + 3, output_of(0), output_of(1)},
                 result("ff", {1, 1, 2, 64}), {}, true});
  ops.push_back({"layernorm_fp16_normalize_hwd_sf@ce*2.ff*3", {k + 4, k + 5, k + 6, output_of(2)}, result("ce", whole.d)});
  for (int s = 0; s < 2; ++s) {
    auto r = runner.run_chain(as_constants(in), ops, s);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    const Rows got = rows_of(r.elements);
    EXPECT_EQ(got.r0, parts[s].r0) << s;
    EXPECT_EQ(got.r1, parts[s].r1) << s;
    for (unsigned b = 0; b < B; ++b) {
      const Ref ref = ref_hwd(slice[s], b);
      // The scale is 9 because batch 1 holds values up to that size.
      expect_near_ref(real(got.r0[32 * b]), real(got.r1[32 * b]), ref, 9.0, "hwd slice");
    }
  }
  auto r = runner.run_chain(as_constants(in), ops, 2);
  ASSERT_EQ(r.status, 0);
  const Rows got = rows_of(r.elements);
  const Rows want = reduce(parts, rm2, rmean, inv_n, kEps, false);
  EXPECT_EQ(got.r0, want.r0);
  EXPECT_EQ(got.r1, want.r1);
  for (unsigned b = 0; b < B; ++b) {
    const Ref ref = ref_hwd(whole, b);
    EXPECT_NEAR(real(got.r0[32 * b]), ref.mean, 1e-5 * 9) << b;
    expect_inv_near(real(got.r1[32 * b]), ref.m2 / (H * W * 64), kEps, 1e-5, "batch " + std::to_string(b));
  }
  // Batch 0 is drawn around 0 and batch 1 around 5, so the means lie about 5 apart; if the batches
  // shared statistics the difference would be 0.
  EXPECT_GT(real(got.r0[32]), real(got.r0[0]) + 3.0f);  // batch 1's own mean
  auto rn = runner.run_chain(as_constants(in), ops, 3);
  ASSERT_EQ(rn.status, 0);
  EXPECT_EQ(fp16_values::decode(rn.elements), hwd_normalize(whole, want, gamma, beta));

  // One slice reduced alone (no further partial): its mean and the root of
  // M2 (1/N) + eps.
  std::vector<OpTensor> in1 = {crouton_t("ce", whole), words_t("ff", recip_table(H * W, false)),
                               words_t("ff", hwd_table(B, H * W)), words_t("ff", std::vector<uint32_t>(32, 0)),
                               floats_t("ff", {inv_n}), floats_t("ff", {kEps}),
                               words_t("ff", std::vector<uint32_t>(32, 0)), words_t("ff", std::vector<uint32_t>(32, 0))};
  // With a single partial there is nothing to merge, so the two merge tables, inputs 6 and 7, can
  // be zeros. That makes five inputs, the smallest number the reduce loads with.
  std::vector<ChainOp> ops1 = {
      {"layernorm_fp16_moments_hwd_sf@ff.ce.ff*3", {0, 1, 2, 3}, result("ff", {1, 1, 2, 64})},
      {"layernorm_2d_fp16_va_reduce_sf@ff.t.ff*5", {4, 5, 6, 7, output_of(0)}, result("ff", {1, 1, 2, 64}), {}, true}};
  auto r1 = runner.run_chain(as_constants(in1), ops1, 1);
  ASSERT_EQ(r1.load, 0);
  ASSERT_EQ(r1.status, 0);
  const Rows one = rows_of(r1.elements);
  const Rows st = hwd_stats(whole, recip_table(H * W, false), hwd_table(B, H * W));
  // The mean passes through with its bits unchanged. The second row is compared exactly, so the
  // order of operations counts: M2 times 1/N, then plus epsilon, then the root.
  for (unsigned p = 0; p < 64; ++p) {
    EXPECT_EQ(one.r0[p], st.r0[p]) << p;
    EXPECT_EQ(real(one.r1[p]), rsqrt(real(st.r1[p]) * inv_n + kEps, true)) << p;
  }
}

// Two partials of equal count n = 8: tables 0.5 and n/2, the result the
// statistics of the 16 samples together.
TEST(Fp16LayernormReduce, TwoEqualPartialsGiveTheStatisticsOfTheirUnion) {
  OpRunner runner;
  // A single run has no ChainOp to carry the variadic flag that the chains set on their reduce
  // ops, so the runner itself is told.
  runner.variadic = true;
  std::mt19937 rng(5);
  std::vector<std::vector<float>> sa(64), sb(64);
  Rows pa{std::vector<uint32_t>(64), std::vector<uint32_t>(64)}, pb = pa;
  // Writes the mean to m and the sum of squared deviations, not divided by the count, to q. Both
  // are computed in double and rounded to single once, so the partials carry little error of their
  // own.
  auto stats = [](std::vector<float> const& v, uint32_t& m, uint32_t& q) {
    double s = 0, ss = 0;
    for (float x : v) s += x;
    for (float x : v) ss += (x - s / v.size()) * (x - s / v.size());
    m = bits(float(s / v.size()));
    q = bits(float(ss));
  };
  for (unsigned p = 0; p < 64; ++p) {
    for (int i = 0; i < 8; ++i) {
      // The two sets are centred differently, sa near 0 and sb near 1.95, so the term for the
      // distance between the means contributes to the merged M2.
      sa[p].push_back(float(int(rng() % 2000) - 1000) / 256.0f);
      sb[p].push_back(float(int(rng() % 2000) - 500) / 256.0f);
    }
    stats(sa[p], pa.r0[p], pa.r1[p]);
    stats(sb[p], pb.r0[p], pb.r1[p]);
  }
  // For counts of 8 and 8 the M2 weight is 8 * 8 / 16 = 4 and the mean weight is 8 / 16 = 0.5. If
  // one set were all 0 and the other all 2, the mean would be 0 + 0.5 * 2 = 1 and M2 would gain 4
  // * 2 * 2 = 16, which is what sixteen samples at distance 1 from their mean give.
  std::vector<uint32_t> m2w(32, bits(4.0f)), meanw(32, bits(0.5f));
  for (std::string st : {"fi", "ff"}) {
    const std::string sig = st == "fi" ? "layernorm_2d_fp16_va_reduce_sf@fi.t.ff.fi*4" : "layernorm_2d_fp16_va_reduce_sf@ff.t.ff*5";
    auto r = runner.run(sig, {floats_t("ff", {1.0f / 16}), floats_t("ff", {kEps}), words_t(st, m2w), words_t(st, meanw),
                              rows_t(st, pa), rows_t(st, pb)},
                        result(st, {1, 1, 2, 64}));
    ASSERT_EQ(r.load, 0) << st;
    ASSERT_EQ(r.status, 0) << st;
    const Rows got = rows_of(r.elements);
    const Rows want = reduce({pa, pb}, m2w, meanw, 1.0f / 16, kEps, false);
    EXPECT_EQ(got.r0, want.r0);
    EXPECT_EQ(got.r1, want.r1);
    for (unsigned p = 0; p < 64; ++p) {
      // The reference starts again from the 16 raw samples and not from the partials, so it does
      // not depend on the merge formula or on the tables.
      std::vector<float> u = sa[p];
      u.insert(u.end(), sb[p].begin(), sb[p].end());
      double s = 0, q = 0;
      for (float x : u) s += x;
      for (float x : u) q += (x - s / 16) * (x - s / 16);
      EXPECT_NEAR(real(got.r0[p]), s / 16, 1e-6 * 8) << p;
      expect_inv_near(real(got.r1[p]), q / 16, kEps, 3e-6, "union");
    }
  }
}

// Four or fewer inputs do not load; five do.
TEST(Fp16LayernormReduce, FourInputsOrFewerFailTheLoad) {
  OpRunner runner;
  runner.variadic = true;
  Rows part{std::vector<uint32_t>(32, bits(1.0f)), std::vector<uint32_t>(32, bits(2.0f))};
  // The order is that of the reduce's inputs: 1/N, epsilon, two tables, one partial. The first
  // four entries thus make a complete call that lacks just the partial.
  std::vector<OpTensor> all = {floats_t("ff", {1.0f}), floats_t("ff", {kEps}), words_t("fi", std::vector<uint32_t>(32)),
                               words_t("fi", std::vector<uint32_t>(32)), rows_t("fi", part)};
  for (const char* sig : {"layernorm_2d_fp16_va_reduce_sf@fi.t.ff.fi*4", "layernorm_2d_fp16_va_reduce@fi.t.ff.fi*4"}) {
    for (size_t n = 2; n <= 4; ++n) {
      // A new capture for each count, so that the message found belongs to this load and not to an
      // earlier one.
      zp_test::LogCapture cap(0);
      auto r = runner.run(sig, std::vector<OpTensor>(all.begin(), all.begin() + n), result("fi", {1, 1, 2, 32}));
      EXPECT_NE(r.load, 0) << sig << " " << n;
      EXPECT_TRUE(cap.contains("VariadicOp inputs/outputs mismatch")) << sig << " " << n;
    }
    // The same list with its fifth entry loads and runs, which shows that the failures above come
    // from the count and not from the types or shapes.
    auto r = runner.run(sig, all, result("fi", {1, 1, 2, 32}));
    EXPECT_EQ(r.load, 0) << sig;
    EXPECT_EQ(r.status, 0) << sig;
  }
}

// Short depth 4, 8 and 16 with W = 5 (the padded columns normalized too),
// and channels all equal giving beta.
TEST(Fp16LayernormShortDepth, DepthsFourEightSixteenMatchTheModel) {
  OpRunner runner;
  for (unsigned k = 2; k <= 4; ++k) {
    const unsigned D = 1u << k;
    Image im = image({2, 3, 5, D}, 20 + k);
    // Position (1, 2, 4): every channel equal.
    for (unsigned c = 0; c < D; ++c) im.x[((1 * 3 + 2) * 5 + 4) * D + c] = 0x3E00;
    // The tables are 32 entries long at every depth, although at most the first 16 have a matching
    // channel.
    std::vector<float> gamma(32), beta(32);
    for (unsigned c = 0; c < 32; ++c) {
      gamma[c] = 1.5f - 0.0625f * float(c);
      beta[c] = 0.1f * float(c) - 0.7f;
    }
    const std::string sig = "fp16_layernorm_short_depth_" + std::to_string(D) + ".tcm@Ce*2.Ff*2.t";
    auto r = runner.run(sig, {crouton_t("Ce", im), floats_t("Ff", gamma), floats_t("Ff", beta), floats_t("ff", {kEps})},
                        result("Ce", im.d));
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    const auto got = fp16_values::decode(r.elements);
    EXPECT_EQ(got, short_depth(im, gamma, beta, kEps)) << sig;
    // A zero deviation stays zero under any finite gamma, and epsilon keeps the root finite, so
    // what remains is beta rounded to half precision.
    for (unsigned c = 0; c < D; ++c)
      EXPECT_EQ(got[((1 * 3 + 2) * 5 + 4) * D + c], fp16_values::round16(beta[c])) << sig << " " << c;
  }
}

// A channel walk below 32 channels: one masked chunk, the spread across the
// lanes only; and the channel statistics of D = 33 one op alone.
TEST(Fp16LayernormMoments, DepthsBelowThirtyTwoAndThirtyThree) {
  OpRunner runner;
  for (unsigned D : {20u, 33u, 7u}) {
    for (bool q : {false, true}) {
      const Image im = image({1, 2, 5, D}, 30 + D);
      std::vector<uint32_t> m2w, meanw;
      depth_tables(D, q, m2w, meanw);
      // The same reciprocal table serves all three depths: 33 channels take two chunks of 32,
      // while 20 and 7 take one.
      const auto rt = recip_table(2, q);
      const std::string sig = q ? "layernorm_2d_fp16_moments@fi.ce.ff*3" : "layernorm_2d_fp16_moments_sf@fi.ce.ff*3";
      auto r = runner.run(sig, {crouton_t("ce", im), words_t("ff", rt), words_t("ff", m2w), words_t("ff", meanw)},
                          result("fi", {1, 1, 2, 32}));
      ASSERT_EQ(r.status, 0) << sig;
      const Rows got = rows_of(r.elements);
      // The rows are 32 words wide here, matching the requested {1, 1, 2, 32} result. The two
      // image rows fill 2 * 8 = 16 of them.
      const Rows want = depth_stats(im, rt, m2w, meanw, q, false, 0.0f, 32);
      EXPECT_EQ(got.r0, want.r0) << sig << " " << D;
      EXPECT_EQ(got.r1, want.r1) << sig << " " << D;
      for (unsigned p = 0; p < 16; ++p) {
        if (p % 8 >= 5) continue;
        expect_near_ref(value(got.r0[p], q), value(got.r1[p], q), ref_depth(im, 0, p / 8, p % 8), 2.0, "D " + std::to_string(D));
      }
    }
  }
}

// The VTCM registrations run the same bodies: one-shot and Welford
// statistics, the hwd statistics and both normalizes on VTCM operands give
// what the model gives.
TEST(Fp16LayernormPlacements, TheVtcmSignaturesMatchTheModel) {
  OpRunner runner;
  const Image im = image({1, 2, 5, 64}, 41);
  std::vector<uint32_t> m2w, meanw;
  for (bool q : {false, true}) {
    depth_tables(64, q, m2w, meanw);
    const auto rt = recip_table(2, q);
    const Rows one = depth_stats(im, rt, m2w, meanw, q, true, kEps, 32);
    const Rows wel = depth_stats(im, rt, m2w, meanw, q, false, 0.0f, 32);
    const std::string sfx = q ? "" : "_sf";
    struct Run {
      std::string sig;
      std::vector<OpTensor> in;
      // Points at the loop's own model rows, one or wel, which are declared before the list of
      // runs and outlive it.
      Rows const* want;
    };
    std::vector<Run> runs = {
        {"layernorm_2d_fp16_oneshot_moments" + sfx + ".tcm@Fi.Ce.Ff*2.ff",
         {crouton_t("Ce", im), words_t("Ff", rt), words_t("Ff", m2w), floats_t("ff", {kEps})}, &one},
        {"layernorm_2d_fp16_moments" + sfx + ".tcm@Fi.Ce.Ff*3",
         {crouton_t("Ce", im), words_t("Ff", rt), words_t("Ff", m2w), words_t("Ff", meanw)}, &wel}};
    // Rows with "ff" statistics exist in the "_sf" family alone. The one-shot op has two of them,
    // which differ in whether epsilon carries the "Ff" or the "ff" tag.
    if (!q) {
      runs.push_back({"layernorm_2d_fp16_oneshot_moments_sf.tcm@Ff.Ce.Ff*3",
                      {crouton_t("Ce", im), words_t("Ff", rt), words_t("Ff", m2w), floats_t("Ff", {kEps})}, &one});
      runs.push_back({"layernorm_2d_fp16_oneshot_moments_sf.tcm@Ff.Ce.Ff*2.ff",
                      {crouton_t("Ce", im), words_t("Ff", rt), words_t("Ff", m2w), floats_t("ff", {kEps})}, &one});
      runs.push_back({"layernorm_2d_fp16_moments_sf.tcm@Ff.Ce.Ff*3",
                      {crouton_t("Ce", im), words_t("Ff", rt), words_t("Ff", m2w), words_t("Ff", meanw)}, &wel});
    }
    for (auto const& r : runs) {
      // The output tag comes first in a signature, so the result type follows each run's own
      // string.
      const std::string st = fp16_values::tags_of(r.sig)[0];
      auto got = runner.run(r.sig, r.in, result(st, {1, 1, 2, 32}));
      ASSERT_EQ(got.load, 0) << r.sig;
      ASSERT_EQ(got.status, 0) << r.sig;
      const Rows g = rows_of(got.elements);
      EXPECT_EQ(g.r0, r.want->r0) << r.sig;
      EXPECT_EQ(g.r1, r.want->r1) << r.sig;
    }
    std::vector<float> beta(64, 0.5f);
    std::vector<uint32_t> gw(64, word(1.25f, q));
    // The statistics given to the normalize are the model's and not an op's output, so an error in
    // a statistics op does not show up here.
    auto n = runner.run("layernorm_2d_fp16_normalize" + sfx + ".tcm@Ce*2.Fi.Ff.Fi",
                        {crouton_t("Ce", im), words_t("Fi", gw), floats_t("Ff", beta), rows_t("Fi", one)},
                        result("Ce", im.d));
    ASSERT_EQ(n.status, 0) << q;
    EXPECT_EQ(fp16_values::decode(n.elements), depth_normalize(im, one, gw, beta, q)) << q;
  }
  // The hwd pair on VTCM.
  const auto rt = recip_table(10, false);
  // Ten is 2 rows times 5 columns, for a single batch.
  const auto m2 = hwd_table(1, 10);
  auto st = runner.run("layernorm_fp16_moments_hwd_sf.tcm@Ff.Ce.Ff*3",
                       {crouton_t("Ce", im), words_t("Ff", rt), words_t("Ff", m2), words_t("Ff", std::vector<uint32_t>(32))},
                       result("Ff", {1, 1, 2, 32}));
  ASSERT_EQ(st.status, 0);
  const Rows hs = rows_of(st.elements);
  const Rows hw = hwd_stats(im, rt, m2);
  EXPECT_EQ(hs.r0, hw.r0);
  EXPECT_EQ(hs.r1, hw.r1);
  // 640 values cover 2 * 5 positions of 64 channels.
  std::vector<float> g(640, 0.75f), b(640, -0.125f);
  auto n = runner.run("layernorm_fp16_normalize_hwd_sf.tcm@Ce*2.Ff*3",
                      {crouton_t("Ce", im), floats_t("Ff", g, {1, 2, 5, 64}), floats_t("Ff", b, {1, 2, 5, 64}),
                       rows_t("Ff", hw)},
                      result("Ce", im.d));
  ASSERT_EQ(n.status, 0);
  EXPECT_EQ(fp16_values::decode(n.elements), hwd_normalize(im, hw, g, b));
}

}  // namespace
}  // namespace fp16_layernorm_test
}  // namespace ops_int_test
