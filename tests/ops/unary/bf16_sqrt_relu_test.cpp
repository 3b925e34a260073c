// The bfloat16 square roots and ReLU with bounds: their registered
// signatures; every code against a model of the rescaling, seed and Newton
// steps written here; the edge values; the crouton element walk at width 3;
// the bounds in either order; each signature as a graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "engine/graph/ops/op_registry.h"
#include "ops/unary/bf16_sqrt_relu.h"
#include "tests/ops/common/float_bits.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"

namespace ops_int_test {
namespace bf16_sqrt_relu_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch
using namespace float_bits;

// The order matters: the edge-row tests take indices 0 to 7 as the roots and 8 to 11 as ReLU, so a
// new row must go into its own group and those loops must follow.
const char* const kSignatures[] = {
    "q::Sqrt.bf16 Sqrt.bf16@fg*2",
    "q::Sqrt.bf16.tcm Sqrt.bf16.tcm@Fg*2",
    "q::RSqrt.bf16 RSqrt.bf16@fg*2",
    "q::RSqrt.bf16.tcm RSqrt.bf16.tcm@Fg*2",
    "q::Sqrt.bf16 Sqrt.bf16@cg*2",
    "q::Sqrt.bf16.tcm Sqrt.bf16.tcm@Cg*2",
    "q::RSqrt.bf16 RSqrt.bf16@cg*2",
    "q::RSqrt.bf16.tcm RSqrt.bf16.tcm@Cg*2",
    "q::ReluMinMax.bf16 ReluMinMax.bf16@cg*2.t*2",
    "q::ReluMinMax.bf16.tcm ReluMinMax.bf16.tcm@Cg*2.t*2",
    "q::ReluMinMax.bf16 ReluMinMax.bf16@fg*2.t*2",
    "q::ReluMinMax.bf16.tcm ReluMinMax.bf16.tcm@Fg*2.t*2",
};

// The integer rescaling below 2^-126, the seed, the steps.
float rsqrt_model(float x, int steps) {
  uint32_t xb = B(x);
  float g = 1.0f;
  // Zero and subnormals cannot use the seed directly, so they are rebuilt as normal numbers 2^24
  // times larger, and the root is multiplied by 2^12 = 4096 at the end. Callers pass no negative
  // or NaN values here.
  if (x < F(0x00800000)) {
    int n = 0;  // bits equal to the sign bit after it
    for (int bit = 30; bit >= 0 && ((xb >> bit) & 1) == (xb >> 31); --bit) ++n;
    // For 0x0001, which is 2^-133, n is 14, so E is 18 and S is 7; the fraction becomes 0 and the
    // rebuilt value is 2^-109. For zero n is 31, which gives E = 1 and the value 2^-126.
    const int E = std::max(32 - n, 0), S = std::max(25 - E, 0);
    xb = (uint32_t(E) << 23) | ((xb << S) & 0x7FFFFF);
    g = 4096.0f;
  }
  const float xs = F(xb), h = xs * 0.5f;
  // Halving the bit pattern and subtracting it from a constant halves and negates the exponent,
  // which is close enough to 1 / sqrt(x) for Newton steps to converge.
  float y = F(0x5F375A86u - uint32_t(int32_t(xb) >> 1));
  for (int i = 0; i < steps; ++i) {
    // One step is y (1.5 - (x / 2) y y). The products keep this grouping because the results are
    // compared bit for bit.
    const float a = h * y, b = a * y, c = 1.5f - b;
    y = y * c;
  }
  return y * g;
}
// +0 runs the steps (rebuilt as 2^-126); -0, negatives, infinities and NaNs,
// which the seed does not treat, take what sqrt gives.
uint16_t root_ref(uint16_t x, bool sq) {
  const uint16_t a = x & 0x7FFF;
  // The first test catches NaNs, the second negative numbers including -infinity; -0 passes both
  // and is answered on the next line.
  if (a > 0x7F80 || (a != 0 && (x & 0x8000))) return 0x7FA0;
  if (x == 0x8000) return sq ? 0 : 0x7F80;
  if (a == 0x7F80) return sq ? 0x7F80 : 0;
  const float v = wide(x);
  // The square root is v times its reciprocal root and takes three steps, while the reciprocal
  // alone takes two. For +0 the reciprocal is the finite 2^75, so the product is 0; an infinite
  // one would make it NaN.
  return sq ? to_bf16(rsqrt_model(v, 3) * v) : to_bf16(rsqrt_model(v, 2));
}

TEST(Bf16SqrtRelu, TheRegisteredSignaturesAreTheDerivedOnes) {
  EXPECT_EQ(registered_in("unary/bf16_sqrt_relu.cpp"), row_set(kSignatures));
}

TEST(Bf16SqrtRelu, EveryCodeFollowsTheModelAndTheEdgeValues) {
  Tensors ts;
  auto& x = ts.make<PlainBFloat16Tensor>({1, 4, 128, 128});
  auto& out = ts.make<PlainBFloat16Tensor>({1, 4, 128, 128});
  auto* px = static_cast<uint16_t*>(x.raw_data());
  // The tensor has exactly 65536 elements, so the index of an element is also its input code, and
  // the same input serves both roots.
  for (uint32_t c = 0; c < 65536; ++c) px[c] = uint16_t(c);
  auto const* po = static_cast<uint16_t const*>(out.raw_data());
  for (bool sq : {true, false}) {
    // The extra parentheses are needed because the commas between template arguments would
    // otherwise split the macro's arguments.
    ASSERT_EQ((sq ? bf16_sqrt_rsqrt<PlainBFloat16Tensor, true>(out, x) : bf16_sqrt_rsqrt<PlainBFloat16Tensor, false>(out, x)), 0);
    for (uint32_t c = 0; c < 65536; ++c) ASSERT_EQ(po[c], root_ref(uint16_t(c), sq)) << sq << std::hex << c;
  }
  ASSERT_EQ(after_storage(out)[0], kCanary);
  struct Case {
    uint16_t x, s, r;
  };
  using namespace trisk::bf16_sqrt_relu;
  // Each case lists the input, its square root and its reciprocal root. 0x4080 is 4, giving 2 and
  // 0.5; 0x0001 is 2^-133 and passes through the rescaling.
  for (auto c : {Case{0x0000, 0x0000, 0x6500}, Case{0x8000, 0x0000, 0x7F80}, Case{0x3F80, 0x3F80, 0x3F80}, Case{0x4000, 0x3FB5, 0x3F35},
                 Case{0x4080, 0x4000, 0x3F00}, Case{0x4120, 0x404A, 0x3EA2}, Case{0x0001, 0x1E35, 0x60B5},
                 Case{0xC080, 0x7FA0, 0x7FA0}, Case{0x7FC0, 0x7FA0, 0x7FA0}}) {
    EXPECT_EQ(sqrt_lane(c.x), c.s) << std::hex << c.x;
    EXPECT_EQ(rsqrt_lane(c.x), c.r) << std::hex << c.x;
  }
}

TEST(Bf16SqrtRelu, CroutonOfWidthThree) {
  Tensors ts;
  // Three columns and 40 channels fill neither a group of four columns nor a second block of 32
  // channels, so the walk must pick out the real elements among padding.
  auto& x = ts.make<BFloat16CroutonTensor>({1, 2, 3, 40});
  auto& o = ts.make<BFloat16CroutonTensor>({1, 2, 3, 40});
  const auto v = noise(2 * 3 * 40, 41);
  unsigned i = 0;
  for (unsigned h = 0; h < 2; ++h)
    for (unsigned w = 0; w < 3; ++w)
      for (unsigned d = 0; d < 40; ++d) at(x, 0, h, w, d) = BFloat16::from_bits(v[i++]);
  for (bool sq : {true, false}) {
    ASSERT_EQ((sq ? bf16_sqrt_rsqrt<BFloat16CroutonTensor, true>(o, x) : bf16_sqrt_rsqrt<BFloat16CroutonTensor, false>(o, x)), 0);
    i = 0;
    // The elements are read back in the order they were written, so i has to restart at 0 for each
    // root.
    for (unsigned h = 0; h < 2; ++h)
      for (unsigned w = 0; w < 3; ++w)
        for (unsigned d = 0; d < 40; ++d) ASSERT_EQ(at(o, 0, h, w, d).bits(), root_ref(v[i++], sq)) << i;
  }
}

TEST(Bf16SqrtRelu, BoundsInEitherOrder) {
  using trisk::bf16_sqrt_relu::clamp_lane;
  EXPECT_EQ(clamp_lane(0xBF80, 0.0f, 6.0f), 0x0000);
  EXPECT_EQ(clamp_lane(0x4060, 0.0f, 6.0f), 0x4060);
  EXPECT_EQ(clamp_lane(0x40E0, 0.0f, 6.0f), 0x40C0);
  // The bound is narrowed to bfloat16 as well: codes near 6 are 1/32 apart, so 6.01 becomes 6,
  // 0x40C0.
  EXPECT_EQ(clamp_lane(0x40E0, 0.0f, 6.01f), 0x40C0);
  EXPECT_EQ(clamp_lane(0xFF80, -2.0f, 6.0f), 0xC000);
  EXPECT_EQ(clamp_lane(0x7F80, -2.0f, 6.0f), 0x40C0);
  // The lower bound is applied first and the upper one last, so with 5 and 1.5 crossed each input
  // ends at 1.5, 0x3FC0.
  for (uint16_t v : {uint16_t(0x0000), uint16_t(0xC2C8), uint16_t(0x42C8), uint16_t(0x3F80)})
    EXPECT_EQ(clamp_lane(v, 5.0f, 1.5f), 0x3FC0) << std::hex << v;  // lo > hi: hi
  Tensors ts;
  auto& x = ts.make<PlainBFloat16Tensor>({1, 1, 1, 63});
  auto& out = ts.make<PlainBFloat16Tensor>({1, 1, 1, 63});
  auto& lo = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  // The upper bound is an int32 tensor beside a float lower one, so the body has to read each
  // bound by its own type and not as raw float bits.
  auto& hi = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<float*>(lo.raw_data()) = 0.0f;
  *static_cast<int32_t*>(hi.raw_data()) = 6;
  auto* px = static_cast<uint16_t*>(x.raw_data());
  for (unsigned k = 0; k < 63; ++k) px[k] = uint16_t(0xC100 + 0x40 * k);
  ASSERT_EQ(relu_minmax_bf16_flat(out, x, lo, hi), 0);
  auto const* po = static_cast<uint16_t const*>(out.raw_data());
  for (unsigned k = 0; k < 63; ++k) {
    const float f = wide(px[k]);
    ASSERT_EQ(po[k], to_bf16(f < 0 ? 0.0f : f > 6 ? 6.0f : f)) << k;
  }
  // The 63 elements take 126 bytes, and the canary after them catches a loop that rounds the
  // length up to a whole vector.
  EXPECT_EQ(after_storage(out)[0], kCanary);
}

// The stated rows of both roots through each signature as a graph: 0 gives
// 0 and the finite 0x6500 (2^75).
TEST(Bf16SqrtRelu, RootEdgeRowsThroughEverySignature) {
  OpRunner runner;
  const std::vector<uint16_t> x = {0x0000, 0x3F80, 0x4000, 0x4080, 0x4120, 0x0001};
  const std::vector<uint16_t> sq = {0x0000, 0x3F80, 0x3FB5, 0x4000, 0x404A, 0x1E35};
  const std::vector<uint16_t> rs = {0x6500, 0x3F80, 0x3F35, 0x3F00, 0x3EA2, 0x60B5};
  const Dims d = {1, 1, uint32_t(x.size()), 1};
  // The first eight rows are the root signatures, four for plain tensors and four for croutons.
  for (int i = 0; i < 8; ++i) {
    const std::string full = kSignatures[i];
    const std::string sig = full.substr(full.find(' ') + 1);
    // Testing for position 0 separates the two roots, since "RSqrt" also contains "Sqrt", but at
    // position 1.
    EXPECT_EQ(run_halves(runner, sig, d, {x}), sig.find("Sqrt") == 0 ? sq : rs) << sig;
  }
}

// Signed zeros as the unit's maximum and minimum order them, -0 below +0:
// max(-0, +0) = +0 and min(+0, -0) = -0, the same bits in every build.
TEST(Bf16SqrtRelu, SignedZerosAreOrderedThroughEverySignature) {
  OpRunner runner;
  struct Row {
    float lo, hi;
    std::vector<uint16_t> x, want;
  };
  // Each row holds the bounds, the inputs and the expected codes. In the second, -1 is raised to
  // -0 and +0 stays +0; in the third, +0 and 1 are both lowered to -0.
  const Row rows[] = {
      {0.0f, 6.0f, {0x8000, 0x0000, 0xBF80}, {0x0000, 0x0000, 0x0000}},     // max(x, +0)
      {-0.0f, 6.0f, {0x8000, 0x0000, 0xBF80}, {0x8000, 0x0000, 0x8000}},    // max(x, -0)
      {-1.0f, -0.0f, {0x0000, 0x8000, 0x3F80}, {0x8000, 0x8000, 0x8000}},   // min(x, -0)
      {-1.0f, 0.0f, {0x0000, 0x8000, 0x3F80}, {0x0000, 0x8000, 0x0000}},    // min(x, +0)
  };
  for (int i = 8; i < 12; ++i) {
    const std::string full = kSignatures[i];
    const std::string sig = full.substr(full.find(' ') + 1);
    for (auto const& row : rows) {
      const Dims d = {1, 1, uint32_t(row.x.size()), 1};
      // The comparison is on 16-bit codes, so 0x8000 and 0x0000 count as different; as floats the
      // two zeros would compare equal and the test would prove nothing.
      EXPECT_EQ(run_halves(runner, sig, d, {row.x}, {float_t(row.lo), float_t(row.hi)}), row.want)
          << sig << " lo " << row.lo << " hi " << row.hi;
    }
  }
}

TEST(Bf16SqrtRelu, EverySignatureRunsAsAGraph) {
  OpRunner runner;
  const Dims d = {1, 5, 7, 40};
  const auto v = noise(count(d), 43);
  for (const char* full : kSignatures) {
    const std::string sig = std::string(full).substr(std::string(full).find(' ') + 1);
    const auto tags = tags_of(sig);
    OpTensor out;
    out.tag = tags[0];
    out.dims = d;
    std::vector<OpTensor> in = {halves_t(tags[1], d, v)};
    const bool relu = sig.find("Relu") == 0;
    if (relu) {
      // The bounds follow the data input in the order lower, upper, matching the two t operands at
      // the end of the signature.
      in.push_back(float_t(-1.0f));
      in.push_back(float_t(2.5f));
    }
    const auto r = runner.run(sig, in, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    const auto got = decode(r.elements);
    ASSERT_EQ(got.size(), v.size()) << sig;
    for (size_t i = 0; i < v.size(); ++i) {
      if (relu) {
        const float f = wide(v[i]);
        // A NaN input is left out for ReLU only; for the roots root_ref gives the fixed code
        // 0x7FA0, which is compared.
        if (std::isnan(f)) continue;
        ASSERT_EQ(got[i], to_bf16(f < -1 ? -1.0f : f > 2.5f ? 2.5f : f)) << sig << i;
      } else {
        ASSERT_EQ(got[i], root_ref(v[i], sig.find("Sqrt") == 0)) << sig << i;
      }
    }
  }
}

}  // namespace
}  // namespace bf16_sqrt_relu_test
}  // namespace ops_int_test
