// Bfloat16 PReLU: the registered rows against the rows derived from the
// implementations' types, every row run as a one-op graph through the
// exported interface against a model written here (the product in double
// precision, exact for bfloat16 operands, rounded to single by the C
// conversion and to bfloat16 by the test's own rounding), the zero-sign and
// NaN cases of each lane rule, a per-depth alpha exactly as long as the
// depth, and start offsets inside blocks.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/unary/prelu_bf16.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/common/registered_signatures.h"

namespace ops_int_test {
namespace prelu_bf16_test {
namespace {

using fp16_values::count;
using fp16_values::decode;
using fp16_values::Dims;
using fp16_values::halves_t;
using fp16_values::tags_of;

uint16_t narrow_model(uint32_t f) {
  if ((f & 0x7F800000u) == 0x7F800000u && (f & 0x007FFFFFu) != 0) return 0x7FA0;
  uint32_t hi = f >> 16;
  const uint32_t lo = f & 0xFFFF;
  if (lo > 0x8000 || (lo == 0x8000 && (hi & 1) != 0)) ++hi;
  return uint16_t(hi);
}
double value(uint16_t h) { return double(std::bit_cast<float>(uint32_t{h} << 16)); }
uint16_t product(uint16_t x, uint16_t a) {
  return narrow_model(std::bit_cast<uint32_t>(static_cast<float>(value(x) * value(a))));
}
// The tensor-slope rule: the product below zero. The scalar and depth rule:
// x above zero, else the product.
uint16_t below_rule(uint16_t x, uint16_t a) { return value(x) < 0 ? product(x, a) : x; }
uint16_t above_rule(uint16_t x, uint16_t a) { return value(x) > 0 ? x : product(x, a); }

std::vector<uint16_t> values(uint32_t n, uint32_t seed) {
  static const uint16_t special[] = {0x0000, 0x8000, 0x7FC0, 0xFFC1, 0x7F80, 0xFF80, 0x0001, 0x8001, 0xC000, 0x4040};
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& h : v) {
    const uint32_t k = rng() % 10;
    h = k == 0 ? special[rng() % std::size(special)]
               : uint16_t((rng() & 0x8000) | (0x3C00 + rng() % 0x0800));  // moderate magnitudes
  }
  return v;
}

const std::vector<std::string> kTensor = {"PRelu.bf16@cg*3", "PRelu.bf16.tcm@Cg*3", "PRelu.bf16@fg*3",
                                          "PRelu.bf16.tcm@Fg*3"};
const std::vector<std::string> kScalar = {"prelu_crouton_scalar.bf16@cg*2.fg",
                                          "prelu_crouton_scalar.bf16.tcm@Cg*2.fg"};
const std::vector<std::string> kDepth = {"PRelu_depth_bf16@cg*2.fg", "PRelu_depth_bf16.tcm@Cg*2.Fg"};

// The rows from the types: out, x and alpha of one type for the tensor
// slope (crouton cg, flat fg, VTCM twins in capitals); the scalar form's
// flat DDR alpha in both rows; the depth form's alpha flat in the tensors'
// memory.
TEST(Bf16PreluSignatures, TheRegisteredRowsAreTheDerivedOnes) {
  std::set<std::string> want;
  for (auto const& v : {kTensor, kScalar, kDepth})
    for (auto const& s : v) want.insert("q::" + s.substr(0, s.find('@')) + " " + s);
  EXPECT_EQ(want.size(), 8u);
  EXPECT_EQ(registered_in("unary/prelu_bf16.cpp"), want);
}

struct PreluRun {
  int status = -1;
  std::vector<uint16_t> out;
};

PreluRun run(OpRunner& runner, std::string const& sig, Dims const& dx, std::vector<uint16_t> const& x, Dims const& da,
        std::vector<uint16_t> const& a) {
  const auto tags = tags_of(sig);
  OpTensor out;
  out.tag = tags[0];
  out.dims = dx;
  const auto r = runner.run(sig, {halves_t(tags[1], dx, x), halves_t(tags[2], da, a)}, out);
  EXPECT_EQ(r.load, 0) << sig;
  return {r.status, decode(r.elements)};
}

std::vector<uint16_t> model(Dims const& dx, std::vector<uint16_t> const& x, Dims const& da,
                            std::vector<uint16_t> const& a, uint16_t (*rule)(uint16_t, uint16_t), bool depth) {
  std::vector<uint16_t> r;
  for (uint32_t b = 0; b < dx[0]; ++b)
    for (uint32_t h = 0; h < dx[1]; ++h)
      for (uint32_t w = 0; w < dx[2]; ++w)
        for (uint32_t c = 0; c < dx[3]; ++c) {
          const uint32_t i = ((b * dx[1] + h) * dx[2] + w) * dx[3] + c;
          uint32_t j = 0;
          if (depth)
            j = c;
          else if (a.size() > 1)
            j = (((da[0] == 1 ? 0 : b) * da[1] + (da[1] == 1 ? 0 : h)) * da[2] + (da[2] == 1 ? 0 : w)) * da[3] +
                (da[3] == 1 ? 0 : c);
          r.push_back(rule(x[i], a[j]));
        }
  return r;
}

TEST(Bf16PreluGraphs, TheNamedCasesInEveryForm) {
  OpRunner runner;
  const Dims d = {1, 1, 1, 4};
  // -2 x 0.25 and 3: the same in every form. -0: kept by the tensor slope,
  // the product (-0 x 0.25 = -0) in the others, so -0 either way; with slope
  // -1 the product is +0. A NaN: unchanged by the tensor slope, 0x7FA0 in
  // the others.
  const std::vector<uint16_t> x = {0xC000, 0x4040, 0x8000, 0x7FC1};
  for (auto const& sig : kTensor) {
    EXPECT_EQ(run(runner, sig, d, x, d, {0x3E80, 0x3E80, 0x3E80, 0x3E80}).out,
              (std::vector<uint16_t>{0xBF00, 0x4040, 0x8000, 0x7FC1}))
        << sig;
    EXPECT_EQ(run(runner, sig, {1, 1, 1, 2}, {0x8000, 0x8000}, {1, 1, 1, 2}, {0xBF80, 0xBF80}).out,
              (std::vector<uint16_t>{0x8000, 0x8000}))
        << sig;
  }
  for (auto const& sig : kScalar) {
    EXPECT_EQ(run(runner, sig, d, x, {1, 1, 1, 1}, {0x3E80}).out,
              (std::vector<uint16_t>{0xBF00, 0x4040, 0x8000, 0x7FA0}))
        << sig;
    EXPECT_EQ(run(runner, sig, d, x, {1, 1, 1, 1}, {0xBF80}).out[2], 0x0000) << sig;
  }
  for (auto const& sig : kDepth) {
    EXPECT_EQ(run(runner, sig, d, x, d, {0x3E80, 0x3E80, 0x3E80, 0xBF80}).out,
              (std::vector<uint16_t>{0xBF00, 0x4040, 0x8000, 0x7FA0}))
        << sig;
    EXPECT_EQ(run(runner, sig, d, x, d, {0x3E80, 0x3E80, 0xBF80, 0x3E80}).out[2], 0x0000) << sig;
  }
  EXPECT_EQ(product(0xC000, 0x3E80), 0xBF00);
  // Products of negative x: -1.5 x (1 + 2^-7) = -(1.5 + 2^-7 + 2^-8), a tie
  // with an odd last kept bit (up to 0xBFC2); -1.5 x (1 + 3 2^-7) =
  // -(1.5 + 2^-5 + 2^-8), a tie with an even one (stays 0xBFC4); -(1.5 +
  // 2^-7) x (1 + 2^-7) = -(1.5 + 2^-6 + 2^-8 + 2^-14), just above a half
  // (away from zero, 0xBFC3).
  const std::vector<uint16_t> tx = {0xBFC0, 0xBFC0, 0xBFC1}, ta = {0x3F81, 0x3F83, 0x3F81};
  const std::vector<uint16_t> want = {0xBFC2, 0xBFC4, 0xBFC3};
  const Dims t3 = {1, 1, 1, 3};
  for (auto const& sig : kTensor) EXPECT_EQ(run(runner, sig, t3, tx, t3, ta).out, want) << sig;
  for (auto const& sig : kDepth) EXPECT_EQ(run(runner, sig, t3, tx, t3, ta).out, want) << sig;
  for (unsigned i = 0; i < 3; ++i) {
    for (auto const& sig : kScalar) EXPECT_EQ(run(runner, sig, {1, 1, 1, 1}, {tx[i]}, {1, 1, 1, 1}, {ta[i]}).out[0], want[i]) << sig;
    EXPECT_EQ(product(tx[i], ta[i]), want[i]);
  }
}

TEST(Bf16PreluGraphs, ShapesAndSlopesMatchTheModel) {
  OpRunner runner;
  uint32_t seed = 10;
  struct Case {
    Dims dx, da;
  };
  // Alpha broadcast from 1x1x1xD over 1x5x7xD, of x's shape, a scalar
  // tensor, and per-height slopes.
  const std::vector<Case> cases = {{{1, 5, 7, 40}, {1, 1, 1, 40}}, {{1, 5, 7, 40}, {1, 5, 7, 40}},
                                   {{2, 12, 5, 33}, {1, 1, 1, 1}}, {{1, 9, 3, 64}, {1, 9, 1, 1}},
                                   {{1, 3, 2, 1}, {1, 3, 2, 1}}};
  for (auto const& c : cases) {
    const auto x = values(count(c.dx), seed++), a = values(count(c.da), seed++);
    for (auto const& sig : kTensor) {
      const PreluRun r = run(runner, sig, c.dx, x, c.da, a);
      ASSERT_EQ(r.status, 0) << sig;
      ASSERT_EQ(r.out, model(c.dx, x, c.da, a, below_rule, false)) << sig << " case " << seed;
    }
  }
  for (Dims d : {Dims{1, 5, 7, 40}, Dims{2, 12, 5, 33}, Dims{1, 8, 4, 32}, Dims{1, 3, 9, 100}}) {
    const auto x = values(count(d), seed++);
    const auto s = values(1, seed++), a = values(d[3], seed++);
    for (auto const& sig : kScalar) {
      const PreluRun r = run(runner, sig, d, x, {1, 1, 1, 1}, s);
      ASSERT_EQ(r.status, 0) << sig;
      ASSERT_EQ(r.out, model(d, x, {1, 1, 1, 1}, s, above_rule, false)) << sig;
    }
    // The depth form's alpha holds exactly the depth's slopes (40: the
    // second block reads channels 32 to 39 and no further).
    for (auto const& sig : kDepth) {
      const PreluRun r = run(runner, sig, d, x, {1, 1, 1, d[3]}, a);
      ASSERT_EQ(r.status, 0) << sig;
      ASSERT_EQ(r.out, model(d, x, {1, 1, 1, d[3]}, a, above_rule, true)) << sig << " depth " << d[3];
    }
  }
}

// Depth 40 with a 40-slope alpha on test-owned tensors, x and out starting
// at block origins and 1 to 3 rows, columns and channels into their blocks.
TEST(Bf16PreluDepth, StartOffsetsAndAShortAlpha) {
  const std::array<uint32_t, 4> d = {1, 5, 6, 40};
  using P = std::array<uint8_t, 4>;
  const std::vector<std::pair<P, P>> starts = {{P{0, 0, 0, 0}, P{0, 0, 0, 0}}, {P{0, 1, 2, 3}, P{0, 1, 2, 3}},
                                               {P{0, 0, 0, 0}, P{0, 3, 1, 2}}, {P{0, 2, 3, 1}, P{0, 0, 0, 0}}};
  std::vector<uint16_t> alpha = values(40, 77);
  for (auto const& [po, px] : starts) {
    PaddedCroutons pc;
    auto& o = pc.make<BFloat16CroutonTensor>(d, po);
    auto& x = pc.make<BFloat16CroutonTensor>(d, px);
    Tensors ts;
    auto& a = ts.make<PlainBFloat16Tensor>({1, 1, 1, 40});
    std::memcpy(a.raw_data(), alpha.data(), 80);
    ASSERT_EQ((prelu_crouton_depth_bf16<BFloat16CroutonTensor, PlainBFloat16Tensor, false>(o, x, a)), 0);
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w)
        for (unsigned k = 0; k < d[3]; ++k)
          ASSERT_EQ(at(o, 0, h, w, k).bits(), above_rule(at(x, 0, h, w, k).bits(), alpha[k]))
              << int(po[3]) << int(px[3]) << " at " << h << "," << w << "," << k;
  }
}

}  // namespace
}  // namespace prelu_bf16_test
}  // namespace ops_int_test
