// The bfloat16 vector reductions' rounding order, against a lane model
// written here: the flat contiguous form sums element t of each 64-element
// vector into lane t / 2 of an even or odd accumulator, adds the two (each
// times 1/N first for a mean) and folds the 32 lanes by shifts of 1, 2, 4, 8
// and 16 lanes with single rounding at every step; the crouton form keeps an
// even- and an odd-column accumulator per channel lane, scales each for a
// mean, adds the two when width is reduced and folds the lanes when depth is.
// Values spread over many binades so that the order shows in the result.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"

namespace ops_int_test {
namespace reduce_bf16_lanes_test {
namespace {

using fp16_values::halves_t;

float bf(uint16_t h) { return std::bit_cast<float>(uint32_t(h) << 16); }
// Nearest even on the single's pattern (no NaN reaches it here).
uint16_t rne(float f) {
  const uint32_t b = std::bit_cast<uint32_t>(f);
  const uint32_t lo = b & 0xFFFFu, hi = b >> 16;
  return uint16_t(lo > 0x8000u || (lo == 0x8000u && (hi & 1)) ? hi + 1 : hi);
}
// Lane l of v plus lane l + s (0 past lane 31), all lanes at once.
void fold(float (&v)[32]) {
  for (unsigned s = 1; s < 32; s <<= 1) {
    float w[32];
    for (unsigned l = 0; l < 32; ++l) w[l] = v[l] + (l + s < 32 ? v[l + s] : 0.0f);
    for (unsigned l = 0; l < 32; ++l) v[l] = w[l];
  }
}
// Random bfloat16 values of both signs with exponents over [-30, 10].
std::vector<uint16_t> spread(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& x : v) {
    const uint32_t sign = rng() & 1u, exp = 127 - 30 + rng() % 41, frac = rng() & 0x7Fu;
    x = uint16_t((sign << 15) | (exp << 7) | frac);
  }
  return v;
}
// [p0][p1][p2][p3] with each sum's first row starting 1, 2^-8 (the sum on
// a bfloat16 tie), every other element positive below 2^-24: added one at a
// time to 1 + 2^-8 each is lost, in the lanes they add up first.
std::vector<uint16_t> near_ties(std::vector<int> const& p, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v;
  for (int i = 0; i < p[0]; ++i)
    for (int j = 0; j < p[1]; ++j)
      for (int k = 0; k < p[2]; ++k)
        for (int l = 0; l < p[3]; ++l) {
          const uint32_t exp = 127 - 32 + rng() % 8, frac = rng() & 0x7Fu;
          v.push_back(j == 0 && l == 0 ? 0x3F80 : j == 0 && l == 1 ? 0x3B80 : uint16_t((exp << 7) | frac));
        }
  return v;
}
OpTensor ints_t(std::vector<int32_t> const& v) { return konst("fi", {1, 1, 1, uint32_t(v.size())}, bytes_of(v)); }

// The flat contiguous form (p4 = 1): out[i p2 + k] over j < p1, l < p3.
std::vector<uint16_t> flat_model(std::vector<uint16_t> const& x, int p0, int p1, int p2, int p3, bool mean) {
  const float r = 1.0f / float(p1 * p3);
  std::vector<uint16_t> out;
  for (int i = 0; i < p0; ++i)
    for (int k = 0; k < p2; ++k) {
      float acc[2][32] = {};
      for (int j = 0; j < p1; ++j)
        for (int l = 0; l < p3; ++l) {
          const int t = l % 64;
          acc[t % 2][t / 2] += bf(x[((i * p1 + j) * p2 + k) * p3 + l]);
        }
      float v[32];
      for (unsigned l = 0; l < 32; ++l)
        v[l] = mean ? acc[0][l] * r + acc[1][l] * r : acc[0][l] + acc[1][l];
      fold(v);
      out.push_back(rne(v[0]));
    }
  return out;
}

// The crouton form over dims e and reduced axes mask (bit 0 batch ... bit 3
// depth), outputs in (b, h, w, d) order.
std::vector<uint16_t> crouton_model(std::vector<uint16_t> const& x, std::vector<uint32_t> const& e, unsigned mask,
                                    bool mean) {
  const bool rb = mask & 1, rh = mask & 2, rw = mask & 4, rd = mask & 8;
  float N = 1;
  for (unsigned i = 0; i < 4; ++i)
    if ((mask >> i) & 1) N *= float(e[i]);
  const float r = 1.0f / N;
  auto at = [&](uint32_t b, uint32_t h, uint32_t w, uint32_t d) { return ((b * e[1] + h) * e[2] + w) * e[3] + d; };
  const uint32_t ob = rb ? 1 : e[0], oh = rh ? 1 : e[1], ow = rw ? 1 : e[2], od = rd ? 1 : e[3];
  const uint32_t pairs = rw ? (e[2] + 1) / 2 : 1, blocks = rd ? (e[3] + 31) / 32 : 1;
  std::vector<uint16_t> out;
  for (uint32_t b = 0; b < ob; ++b)
    for (uint32_t h = 0; h < oh; ++h)
      for (uint32_t w = 0; w < ow; ++w)
        for (uint32_t d = 0; d < od; ++d) {
          float v[32] = {};
          for (uint32_t l = 0; l < (rd ? 32u : 1u); ++l) {
            float acc[2] = {};
            for (uint32_t par = 0; par < (rw ? 2u : 1u); ++par) {
              for (uint32_t ib = 0; ib < (rb ? e[0] : 1u); ++ib)
                for (uint32_t ih = 0; ih < (rh ? e[1] : 1u); ++ih)
                  for (uint32_t p = 0; p < pairs; ++p)
                    for (uint32_t k = 0; k < blocks; ++k) {
                      const uint32_t col = rw ? 2 * p + par : w, ch = rd ? 32 * k + l : d;
                      if (col < e[2] && ch < e[3]) acc[par] += bf(x[at(rb ? ib : b, rh ? ih : h, col, ch)]);
                    }
              if (mean) acc[par] *= r;
            }
            v[l] = rw ? acc[0] + acc[1] : acc[0];
          }
          if (rd) fold(v);
          out.push_back(rne(v[0]));
        }
  return out;
}

// 1 + 2^-8, then two 2^-24: one after the other each is lost (ties to even),
// the lanes add them first: 1 + 2^-8 + 2^-23, which narrows up.
const std::vector<uint16_t> kTie = {0x3F80, 0x3B80, 0x3380, 0x3380};

TEST(Bf16ReduceLanes, FlatContiguousSumFoldsTheLanes) {
  OpRunner runner;
  auto r = runner.run("reduce_sum.bf16.flat@fg*2.fi", {halves_t("fg", {1, 1, 1, 4}, kTie), ints_t({1, 1, 1, 4, 1})},
                      result("fg", {1, 1, 1, 1}));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(fp16_values::decode(r.elements), std::vector<uint16_t>{0x3F81});
}

TEST(Bf16ReduceLanes, CroutonDepthSumFoldsTheLanes) {
  OpRunner runner;
  auto r = runner.run("reduce_sum.bf16.crouton@cg*2.fi", {halves_t("cg", {1, 1, 1, 4}, kTie), ints_t({3})},
                      result("cg", {1, 1, 1, 1}));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(fp16_values::decode(r.elements), std::vector<uint16_t>{0x3F81});
}

// Columns 1, 2^-24, 2^-8, 2^-24: the even columns give 1 + 2^-8, the odd
// 2^-23, together above the tie.
TEST(Bf16ReduceLanes, CroutonWidthSumAddsTheColumnAccumulators) {
  OpRunner runner;
  auto r = runner.run("reduce_sum.bf16.crouton@cg*2.fi",
                      {halves_t("cg", {1, 1, 4, 1}, {0x3F80, 0x3380, 0x3B80, 0x3380}), ints_t({2})},
                      result("cg", {1, 1, 1, 1}));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(fp16_values::decode(r.elements), std::vector<uint16_t>{0x3F81});
}

TEST(Bf16ReduceLanes, FlatContiguousFormsAgainstTheModel) {
  OpRunner runner;
  // p3 past one vector with a partial one, p1 > 1, p0 and p2 > 1.
  const std::vector<std::vector<int>> groups = {{1, 1, 1, 300, 1}, {2, 3, 2, 100, 1}, {3, 5, 1, 64, 1},
                                                {1, 40, 3, 7, 1}};
  for (auto const& p : groups) {
    const uint32_t n = uint32_t(p[0] * p[1] * p[2] * p[3]);
    const auto x = near_ties(p, n);
    for (bool mean : {false, true}) {
      const std::string sig = mean ? "reduce_mean.bf16.flat@fg*2.fi" : "reduce_sum.bf16.flat@fg*2.fi";
      const auto want = flat_model(x, p[0], p[1], p[2], p[3], mean);
      auto r = runner.run(sig, {halves_t("fg", {1, 1, 1, n}, x), ints_t({p[0], p[1], p[2], p[3], 1})},
                          result("fg", {1, 1, 1, uint32_t(want.size())}));
      ASSERT_EQ(r.status, 0) << sig << " p3 " << p[3];
      EXPECT_EQ(fp16_values::decode(r.elements), want) << sig << " p1 " << p[1] << " p3 " << p[3];
    }
  }
}

TEST(Bf16ReduceLanes, CroutonEveryAxisSubsetAgainstTheModel) {
  OpRunner runner;
  // Odd width, a partial last depth block.
  const std::vector<uint32_t> e = {2, 3, 5, 40};
  const auto x = spread(2 * 3 * 5 * 40, 17);
  for (unsigned mask = 0; mask < 16; ++mask) {
    std::vector<uint32_t> od(4);
    std::vector<int32_t> axes = {7};
    for (unsigned i = 0; i < 4; ++i) {
      od[i] = (mask >> i) & 1 ? 1 : e[i];
      if ((mask >> i) & 1) axes.push_back(int32_t(i));
    }
    for (bool mean : {false, true}) {
      const std::string sig = mean ? "reduce_mean.bf16.crouton@cg*2.fi" : "reduce_sum.bf16.crouton@cg*2.fi";
      auto r = runner.run(sig, {halves_t("cg", e, x), ints_t(axes)}, result("cg", od));
      ASSERT_EQ(r.status, 0) << sig << " mask " << mask;
      EXPECT_EQ(fp16_values::decode(r.elements), crouton_model(x, e, mask, mean)) << sig << " mask " << mask;
    }
  }
}

}  // namespace
}  // namespace reduce_bf16_lanes_test
}  // namespace ops_int_test
