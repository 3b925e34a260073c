// The float16 swish and square roots: their registered signatures; every
// code against models written here (the Q15 tanh from its coefficient table,
// the sigmoid and swish around it, the seeded Newton square roots); the edge
// values; the crouton vector path and its fallback at a depth offset; each
// signature as a graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "engine/graph/ops/op_registry.h"
#include "ops/unary/fp16_swish_sqrt.h"
#include "tests/ops/common/fp16_tanh_model.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_swish_sqrt_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch
using namespace fp16_tanh;

// Expected float16 bits are computed by small scalar models and compared with the lane routines,
// with whole tensors and with one-op graphs, so a mismatch shows which layer broke. Square roots
// have two sets of expected values: the Newton model holds on the vector path, while a tensor that
// starts inside a block gets plain single-precision roots of |x|. The tests tell the two paths
// apart by captured log text as well as by values. This table feeds both the registration check
// and the graph runs, so a row added here is also executed.
const char* const kSignatures[] = {
    "q::Swish_fp16 Swish_fp16@ce*2",
    "q::Swish_fp16 Swish_fp16@Ce*2",
    "q::Swish_fp16 Swish_fp16@fe*2",
    "q::Swish_fp16 Swish_fp16@Fe*2",
    "q::Swish_with_beta.fp16 Swish_with_beta.fp16@ce*2.t",
    "q::Swish_with_beta.fp16 Swish_with_beta.fp16@Ce*2.t",
    "q::Swish_with_beta.fp16 Swish_with_beta.fp16@fe*2.t",
    "q::Swish_with_beta.fp16 Swish_with_beta.fp16@Fe*2.t",
    "q::Sqrt.fp16 Sqrt.fp16@fe*2",
    "q::Sqrt.fp16.tcm Sqrt.fp16.tcm@Fe*2",
    "q::RSqrt.fp16 RSqrt.fp16@fe*2",
    "q::RSqrt.fp16.tcm RSqrt.fp16.tcm@Fe*2",
    "q::Sqrt.fp16 Sqrt.fp16@ce*2",
    "q::Sqrt.fp16.tcm Sqrt.fp16.tcm@Ce*2",
    "q::RSqrt.fp16 RSqrt.fp16@ce*2",
    "q::RSqrt.fp16.tcm RSqrt.fp16.tcm@Ce*2",
};

// ---- models ----

float f32(uint32_t b) {
  // Copying the bytes reinterprets the bits without breaking the aliasing rules that a pointer
  // cast would.
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
// Narrows to float16 and folds NaN into the single code 0x7E00, so sign and payload are lost here.
// Values too large for float16 become infinity: a beta of 100000 turns into 0x7C00.
uint16_t h(double v) { return std::isnan(v) ? uint16_t(0x7E00) : round16(v); }
// Equal codes, or both NaN.
bool same16(uint16_t a, uint16_t b) { return a == b || (nan16(a) && nan16(b)); }

uint16_t swish_model(uint16_t x, uint16_t bh) {
  // The product is rounded to float16 before the sigmoid sees it. Keeping it in double would
  // change the last bits, and a large x times beta would no longer saturate to infinity.
  const uint16_t p = h(value16(x) * value16(bh));
  // Minus infinity with beta 1 gives a sigmoid of 0 and then -inf x 0, a NaN. That is why results
  // are compared through same16.
  return h(value16(x) * value16(sigmoid_model(p)));
}

// y2 and the scale; each single-precision step rounded.
void newton_model(uint16_t x, float& y, float& g) {
  uint16_t xs = x;
  g = 1.0f;
  // A zero exponent field means zero or a subnormal, where the seed's bit trick fails. Scaling by
  // 1024 is exact and makes any nonzero one normal, and g = sqrt(1024) = 32 undoes it on the
  // result. For code 0x0001, 2^-24 becomes 2^-14, whose inverse root 128 times 32 is 4096, 0x6C00.
  // Zero stays zero, so both corrections are 1.5 and the result is 178.5 x 1.5 x 1.5 x 32 = 12852,
  // which rounds to 0x7246.
  if ((x & 0x7C00) == 0) {
    xs = h(value16(x) * 1024.0);
    g = 32.0f;
  }
  // Halving the code roughly halves the exponent, and subtracting it negates that, which gives a
  // first guess at 1/sqrt. For 4.0, 0x5994 - 0x2200 = 0x3794, about 0.4736; the two steps below
  // bring it to about 0.498 and then 0.49999, which rounds to 0.5. The shift is arithmetic, so xs
  // must not be negative; root_model returns for those codes first.
  const float y0 = float(value16(uint16_t(0x5994 - (int16_t(xs) >> 1))));
  const float hh = float(value16(xs)) * 0.5f;
  // Keep these as separate float operations in this order. Fusing or regrouping them changes the
  // rounding, and the tests compare exact bits.
  float a = y0 * y0, b = hh * a, c = 1.5f - b;
  const float y1 = y0 * c;
  a = y1 * y1, b = hh * a, c = 1.5f - b;
  y = y1 * c;
}
// The lanes: +0 through the steps (1/sqrt(0) the finite 0x7246); what the
// seed does not treat as sqrt gives it: below zero NaN, 1/sqrt(-0) infinite,
// infinities and NaN.
uint16_t root_model(uint16_t x, bool sq) {
  const uint16_t a = x & 0x7FFF;
  // NaN must be handled before the sign tests, or a negative NaN would come out as 0x7E00. Setting
  // the quiet bit keeps its sign and payload.
  if (a > 0x7C00) return x | 0x0200;
  if (x == 0x8000) return sq ? 0 : 0x7C00;
  // Minus infinity is caught here too, so the infinity test after it sees only the positive one.
  if (x & 0x8000) return 0x7E00;
  if (a == 0x7C00) return sq ? 0x7C00 : 0;
  float y, g;
  newton_model(x, y, g);
  if (!sq) return h(double(y * g));
  // sqrt(x) is formed as x times 1/sqrt(x), using the unscaled x with g as the correction.
  // Multiplying by g is exact, since g is 1 or 32. Zero gives a finite factor times 0, hence 0.
  const float gx = g * float(value16(x));
  return h(double(y * gx));
}

// ---- tests ----

TEST(Fp16SwishSqrt, TheRegisteredSignaturesAreTheDerivedOnes) {
  EXPECT_EQ(registered_in("unary/fp16_swish_sqrt.cpp"), row_set(kSignatures));
}

// Pins the shared models to fixed codes, since the other tests take them as the reference. A NaN
// input goes to 1 or -1 by its sign.
TEST(Fp16SwishSqrt, TheModelsHoldTheWorkedValues) {
  struct Case {
    uint16_t x, r;
  };
  for (auto c : {Case{0x0000, 0x0000}, Case{0x8000, 0x8000}, Case{0x3400, 0x33D6}, Case{0x3C00, 0x3A18},
                 Case{0x4000, 0x3BB6}, Case{0x4400, 0x3BFF}, Case{0x4500, 0x3C00}, Case{0x7C00, 0x3C00},
                 Case{0x7E00, 0x3C00}, Case{0xFC00, 0xBC00}, Case{0xFE00, 0xBC00}})
    EXPECT_EQ(tanh_model(c.x), c.r) << std::hex << c.x;
  EXPECT_EQ(sigmoid_model(0), 0x3800);
  // The result is 2^-12, not the logistic's 3.35e-4: tanh(4) rounds to 1 - 2^-11, and (1 -
  // tanh(4)) / 2 leaves 2^-12. At -12, tanh(6) has already rounded to 1, so nothing is left.
  EXPECT_EQ(sigmoid_model(0xC800), 0x0C00);  // -8
  EXPECT_EQ(sigmoid_model(0xCA00), 0x0000);  // -12
}

TEST(Fp16SwishSqrt, EveryCodeFollowsTheModels) {
  // The counter is wider than the code; a uint16_t would wrap at 65535 and the loop would not end.
  for (uint32_t c = 0; c < 65536; ++c) {
    const uint16_t v = uint16_t(c);
    ASSERT_EQ(trisk::fp16_swish_sqrt::sigmoid_lane(v), sigmoid_model(v)) << std::hex << v;
    ASSERT_EQ(trisk::fp16_swish_sqrt::sqrt_lane(v), root_model(v, true)) << std::hex << v;
    ASSERT_EQ(trisk::fp16_swish_sqrt::rsqrt_lane(v), root_model(v, false)) << std::hex << v;
  }
  Tensors ts;
  // 4 x 128 x 128 is 65536, one element for each code, so an element's index is also its input.
  auto& x = ts.make<PlainFloat16Tensor>({1, 4, 128, 128});
  auto& out = ts.make<PlainFloat16Tensor>({1, 4, 128, 128});
  auto* px = static_cast<uint16_t*>(x.raw_data());
  for (uint32_t c = 0; c < 65536; ++c) px[c] = uint16_t(c);
  auto const* po = static_cast<uint16_t const*>(out.raw_data());
  for (float beta : {1.0f, 2.0f, -0.5f, 0.0f, 100000.0f}) {
    ASSERT_EQ(Swish_fp16_with_beta_impl(out, x, beta), 0);
    const uint16_t bh = h(beta);
    for (uint32_t c = 0; c < 65536; ++c) {
      const uint16_t v = uint16_t(c);
      // beta x of no value (0 x inf) is left to the lane arithmetic.
      if (nan16(v) || std::isnan(value16(v) * value16(bh))) continue;
      ASSERT_TRUE(same16(po[c], swish_model(v, bh))) << beta << " " << std::hex << v;
    }
  }
  for (bool sq : {true, false}) {
    ASSERT_EQ((sq ? fp16_sqrt_rsqrt<PlainFloat16Tensor, true>(out, x) : fp16_sqrt_rsqrt<PlainFloat16Tensor, false>(out, x)), 0);
    // Bits are compared directly here, NaN included, because root_model fixes the exact NaN code.
    for (uint32_t c = 0; c < 65536; ++c) ASSERT_EQ(po[c], root_model(uint16_t(c), sq)) << std::hex << c;
  }
  // Read once after the five swish and two root calls, so a write past the output by one of them
  // shows up here.
  ASSERT_EQ(after_storage(out)[0], kCanary);
}

TEST(Fp16SwishSqrt, EdgeValues) {
  using trisk::fp16_swish_sqrt::swish_lane;
  using trisk::fp16_swish_sqrt::sqrt_lane;
  using trisk::fp16_swish_sqrt::rsqrt_lane;
  EXPECT_EQ(swish_lane(0x0000, 0x3C00), 0x0000);
  EXPECT_EQ(swish_lane(0x3C00, 0x3C00), 0x39D9);
  EXPECT_EQ(swish_lane(0x4A00, 0x3C00), 0x4A00);  // 12
  // The product is -12 x 0, a negative zero, so the sign bit is masked off before comparing.
  EXPECT_EQ(swish_lane(0xCA00, 0x3C00) & 0x7FFF, 0);
  EXPECT_EQ(swish_lane(0x4000, 0x0000), 0x3C00);  // beta 0: x / 2
  EXPECT_EQ(swish_lane(0x4000, 0x7C00), 0x4000);  // beta inf: x or 0
  EXPECT_EQ(swish_lane(0xC000, 0x7C00) & 0x7FFF, 0);
  struct Case {
    uint16_t x, s, r;
  };
  for (auto c : {Case{0x0000, 0x0000, 0x7246}, Case{0x8000, 0x0000, 0x7C00}, Case{0x3C00, 0x3C00, 0x3C00}, Case{0x4000, 0x3DA8, 0x39A8},
                 Case{0x4400, 0x4000, 0x3800}, Case{0x7BFF, 0x5BFF, 0x1C00 /*unused*/}, Case{0x0001, 0x0C00, 0x6C00},
                 Case{0xC400, 0x7E00, 0x7E00}, Case{0x7C00, 0x7C00, 0x0000}}) {
    EXPECT_EQ(sqrt_lane(c.x), c.s) << std::hex << c.x;
    if (c.x != 0x7BFF) {
      EXPECT_EQ(rsqrt_lane(c.x), c.r) << std::hex << c.x;
    }
  }
}

TEST(Fp16SwishSqrt, BetaComesFromAnyElementType) {
  Tensors ts;
  auto& x = ts.make<PlainFloat16Tensor>({1, 1, 1, 3});
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 1, 3});
  // The integer 2 has to be converted by value. Taken as float bits it would be about 2.8e-45, and
  // x = 1 would give about 0.5 instead of about 0.88.
  auto& beta = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(beta.raw_data()) = 2;
  const uint16_t v[3] = {0x3C00, 0xBC00, 0x3800};
  std::memcpy(x.raw_data(), v, sizeof v);
  ASSERT_EQ(Swish_fp16_with_beta_wrapper(out, x, beta), 0);
  auto const* po = static_cast<uint16_t const*>(out.raw_data());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(po[i], swish_model(v[i], 0x4000)) << i;
}

TEST(Fp16SwishSqrt, CroutonsOnTheVectorPathAndTheFallback) {
  Tensors ts;
  // Blocks are 8 high, 4 wide and 32 deep, so this shape needs two across the width and two in
  // depth, with the last ones only partly filled.
  auto& x = ts.make<F16CroutonTensor>({1, 3, 5, 40});
  auto& o = ts.make<F16CroutonTensor>({1, 3, 5, 40});
  const auto v = noise(3 * 5 * 40, 21);
  fill_blocks(x, v);
  for (bool sq : {true, false}) {
    ASSERT_EQ((sq ? fp16_sqrt_rsqrt<F16CroutonTensor, true>(o, x) : fp16_sqrt_rsqrt<F16CroutonTensor, false>(o, x)), 0);
    const auto got = read_blocks(o);
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(got[i], root_model(v[i], sq)) << i;
  }
  ASSERT_EQ(Swish_fp16_impl(o, x), 0);
  const auto got = read_blocks(o);
  for (size_t i = 0; i < v.size(); ++i)
    if (!nan16(v[i])) {
      ASSERT_TRUE(same16(got[i], swish_model(v[i], 0x3C00))) << i;
    }

  // Output at depth offset 3: the element-by-element path, sqrtf of x.
  PaddedCroutons pc;
  auto& px = pc.make<F16CroutonTensor>({1, 2, 3, 5});
  // Only the output is shifted; one tensor starting inside a block is enough to force the slow
  // path.
  auto& po = pc.make<F16CroutonTensor>({1, 2, 3, 5}, {0, 0, 0, 3});
  const uint16_t vals[] = {0x4400, 0x4000, 0x3C00, 0x4880, 0x0000, 0xC400, 0x3400, 0x5140, 0x7BFF, 0x0001};
  for (bool sq : {true, false}) {
    unsigned k = 0;
    for (unsigned hh = 0; hh < 2; ++hh)
      for (unsigned w = 0; w < 3; ++w)
        for (unsigned d = 0; d < 5; ++d) at(px, 0, hh, w, d) = Float16::from_bits(vals[k++ % 10]);
    zp_test::LogCapture log(1);
    ASSERT_EQ((sq ? fp16_sqrt_rsqrt<F16CroutonTensor, true>(po, px) : fp16_sqrt_rsqrt<F16CroutonTensor, false>(po, px)), 0);
    EXPECT_TRUE(log.contains("fp16_sqrt_rsqrt is falling back due to crouton padding!"));
    EXPECT_TRUE(log.contains("FP16 sqrt_rsqrt using slow path!!"));
    // Restarting k pairs each output with the input written at the same position; the ten values
    // repeat three times over the 30 elements.
    k = 0;
    for (unsigned hh = 0; hh < 2; ++hh)
      for (unsigned w = 0; w < 3; ++w)
        for (unsigned d = 0; d < 5; ++d) {
          const uint16_t in = vals[k++ % 10];
          // The root of |x|: -4 gives 2.
          const double a = std::fabs(value16(in));
          // The small constant, about 1e-16, matters only for zero: 1/1e-16 overflows float16 to
          // infinity. Even the smallest nonzero root here, 2^-12, is too large for the addition to
          // change it in single precision.
          const uint16_t want =
              sq ? h(double(std::sqrt(float(a)))) : h(double(1.0f / (std::sqrt(float(a)) + f32(0x24E69595u))));
          EXPECT_EQ(at(po, 0, hh, w, d).bits(), want) << std::hex << in;
        }
    // The exact roots agree with the vector path.
    for (uint16_t e : {uint16_t(0x4400), uint16_t(0x4000), uint16_t(0x3C00), uint16_t(0x4880), uint16_t(0x5140)})
      if (sq) {
        EXPECT_EQ(root_model(e, true), h(std::sqrt(value16(e)))) << std::hex << e;
      }
  }
}

// Start offsets on the block grid (a later batch, block row, block column
// and depth block): element 0 is a block's first element, so the vector path
// runs, without the fallback warning, each vector located with its tensor's
// offsets; 1/sqrt(0) is the finite 0x7246 there, not the slow path's infinity.
TEST(Fp16SwishSqrt, BlockAlignedOffsetsTakeTheVectorPath) {
  PaddedCroutons pc;
  // Input and output start in different blocks, so using one tensor's offsets to locate the
  // other's vectors would read or write the wrong block.
  auto& px = pc.make<F16CroutonTensor>({1, 3, 5, 40}, {1, 8, 4, 32});
  auto& po = pc.make<F16CroutonTensor>({1, 3, 5, 40}, {0, 8, 0, 0});
  auto v = noise(3 * 5 * 40, 33);
  // Overwrites two noise values so that elements 0 and 7 have known inputs, 0 and 2.0, for the
  // literal checks at the end.
  v[0] = 0x0000;
  v[7] = 0x4000;
  for (bool sq : {true, false}) {
    unsigned k = 0;
    for (unsigned hh = 0; hh < 3; ++hh)
      for (unsigned w = 0; w < 5; ++w)
        for (unsigned d = 0; d < 40; ++d) at(px, 0, hh, w, d) = Float16::from_bits(v[k++]);
    zp_test::LogCapture log(1);
    ASSERT_EQ((sq ? fp16_sqrt_rsqrt<F16CroutonTensor, true>(po, px) : fp16_sqrt_rsqrt<F16CroutonTensor, false>(po, px)), 0);
    EXPECT_FALSE(log.contains("falling back")) << sq;
    EXPECT_FALSE(log.contains("slow path")) << sq;
    k = 0;
    for (unsigned hh = 0; hh < 3; ++hh)
      for (unsigned w = 0; w < 5; ++w)
        for (unsigned d = 0; d < 40; ++d, ++k) ASSERT_EQ(at(po, 0, hh, w, d).bits(), root_model(v[k], sq)) << k;
    if (!sq) {
      EXPECT_EQ(at(po, 0, 0, 0, 0).bits(), 0x7246);
      EXPECT_EQ(at(po, 0, 0, 0, 7).bits(), 0x39A8);
    }
  }
}

// The stated rows as one-op graphs: on the vector path 1/sqrt(0) is the
// finite 0x7246 on every RSqrt signature; an input off its block origin takes
// the slow path, where sqrt(-4) is 2 and 1/sqrt(0) 1e16, infinite in float16.
TEST(Fp16SwishSqrt, RootEdgeRowsAsGraphs) {
  OpRunner runner;
  const std::vector<uint16_t> x = {0x0000, 0x4400, 0x4000, 0x0001};
  const std::vector<uint16_t> rs = {0x7246, 0x3800, 0x39A8, 0x6C00};
  const std::vector<uint16_t> sq = {0x0000, 0x4000, 0x3DA8, 0x0C00};
  const Dims d = {1, 1, uint32_t(x.size()), 1};
  for (const char* sig : {"RSqrt.fp16@fe*2", "RSqrt.fp16.tcm@Fe*2", "RSqrt.fp16@ce*2", "RSqrt.fp16.tcm@Ce*2",
                          "Sqrt.fp16@fe*2", "Sqrt.fp16.tcm@Fe*2", "Sqrt.fp16@ce*2", "Sqrt.fp16.tcm@Ce*2"})
    EXPECT_EQ(run_halves(runner, sig, d, {x}), std::string(sig).find("RSqrt") == 0 ? rs : sq) << sig;
  const std::vector<uint16_t> neg = {0xC400, 0x0000, 0x4400};
  // The values lie along depth because the input is offset by 3 in depth; the output keeps its
  // block origin.
  const Dims dn = {1, 1, 1, uint32_t(neg.size())};
  for (const char* sig : {"Sqrt.fp16@ce*2", "RSqrt.fp16@ce*2"}) {
    OpTensor out;
    out.tag = "ce";
    out.dims = dn;
    zp_test::LogCapture log(1);
    const auto r = runner.run(sig, {halves_t("ce", dn, neg, {0, 0, 0, 3})}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_TRUE(log.contains("FP16 sqrt_rsqrt using slow path!!")) << sig;
    const std::vector<uint16_t> want =
        std::string(sig).find("RSqrt") == 0 ? std::vector<uint16_t>{0x3800, 0x7C00, 0x3800}  // 1/(2 + 1e-16)
                                            : std::vector<uint16_t>{0x4000, 0x0000, 0x4000};
    EXPECT_EQ(decode(r.elements), want) << sig;
  }
}

TEST(Fp16SwishSqrt, EverySignatureRunsAsAGraph) {
  OpRunner runner;
  const Dims d = {1, 5, 7, 40};
  const auto v = noise(count(d), 23);
  for (const char* full : kSignatures) {
    // Drops the registered name and the space, leaving the part from the operator name on, which
    // is what the runner takes.
    const std::string sig = std::string(full).substr(std::string(full).find(' ') + 1);
    const auto tags = tags_of(sig);
    OpTensor out;
    out.tag = tags[0];
    out.dims = d;
    std::vector<OpTensor> in = {halves_t(tags[1], d, v)};
    // Only the Swish_with_beta rows contain this text, and they take a scalar as second input. The
    // value -0.5 is 0xB800 in the model; the other swish rows use 1.0, 0x3C00.
    const bool beta = sig.find("beta") != std::string::npos;
    if (beta) in.push_back(float_t(-0.5f));
    const auto r = runner.run(sig, in, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    const auto got = decode(r.elements);
    // Checked before the loop, which indexes both vectors by the input's size.
    ASSERT_EQ(got.size(), v.size()) << sig;
    for (size_t i = 0; i < v.size(); ++i) {
      uint16_t want;
      if (sig.find("Swish") == 0) {
        if (nan16(v[i])) continue;
        want = swish_model(v[i], beta ? 0xB800 : 0x3C00);
      } else {
        // The match must be at position 0: "RSqrt" also contains "Sqrt", but at position 1, so it
        // selects the inverse root.
        want = root_model(v[i], sig.find("Sqrt") == 0);
      }
      ASSERT_TRUE(same16(got[i], want)) << sig << " " << i;
    }
  }
}

}  // namespace
}  // namespace fp16_swish_sqrt_test
}  // namespace ops_int_test
