// The bfloat16 exponential, sigmoid and GELU: their registered signatures;
// every code against models of their steps written here (the exponent-field
// exponential with its cubic, the Newton reciprocal, the narrowing); the edge
// values; the odd-width padding of the exponential; the error-function
// fallback; each signature as a graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "engine/graph/ops/op_registry.h"
#include "ops/unary/bf16_activations.h"
#include "tests/ops/common/float_bits.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace bf16_activations_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch
using namespace float_bits;

// Each row is the op name, a space and the signature; the graph test cuts at that space. The t
// rows name no concrete type and lead to the error-function fallback.
const char* const kSignatures[] = {
    "q::ElementWiseExp.bf16 ElementWiseExp.bf16@cg*2", "q::ElementWiseExp.bf16.tcm ElementWiseExp.bf16.tcm@Cg*2",
    "q::Sigmoid.bf16 Sigmoid.bf16@fg*2",               "q::Sigmoid.bf16.tcm Sigmoid.bf16.tcm@Fg*2",
    "q::Sigmoid.bf16 Sigmoid.bf16@cg*2",               "q::Sigmoid.bf16.tcm Sigmoid.bf16.tcm@Cg*2",
    "q::Gelu.bf16 Gelu.bf16@cg*2",                     "q::Gelu.bf16.tcm Gelu.bf16.tcm@Cg*2",
    "q::Gelu.bf16 Gelu.bf16@t*2",                      "q::Gelu.bf16.tcm Gelu.bf16.tcm@t*2",
};

// The exponent-field exponential, saturated outside the single range.
float exp_model(float z) {
  if (std::isnan(z)) return NAN;
  const uint32_t Bz = B(z);
  const int e = int((Bz >> 23) & 0xFF);
  const uint64_t sig = (Bz & 0x7FFFFF) | 0x800000;
  const int64_t P = int64_t((sig * 0x5C551D80ull + (1ull << 30)) >> 31);
  // The shift aligns the scaled significand with the exponent field of a float. It is capped at
  // 31, which already clears P since P stays below 2^24, so tiny inputs and zero add nothing; a
  // negative k scales up in double instead.
  const int k = std::min(126 - e, 31);
  const double t = k >= 0 ? double(P >> k) : std::ldexp(double(P), -k);
  // 1065353216 is the bit pattern of 1.0f, so the scaled input is added to or taken from the bits
  // of 1. For z = 0 the sum is that pattern, the fraction g is 0, and r ends 626 below it, which
  // narrows to 0x3F80.
  const double E = int32_t(Bz) >= 0 ? 1065353216.0 + t : 1065353216.0 - t;
  // Both range checks must precede the conversion to int64, since an infinite z makes E far larger
  // than an int64 holds. For z = -100 the sum is negative and the result is 0.
  if (E < 0) return 0.0f;
  if (E >= 2139095040.0) return INFINITY;
  const int64_t Ei = int64_t(E);
  // g is the upper 16 of the 23 fraction bits. The steps below evaluate a polynomial in g with
  // truncating shifts, so their order and widths decide the last bits.
  const int64_t g = (Ei >> 7) & 0xFFFF;
  const int64_t a = 1897600 + ((g * 1277) >> 7);
  const int64_t b = (a * g) >> 16;
  const int64_t c = b - 2551968;
  const int64_t d = (c * g) >> 16;
  const int64_t r = Ei + d - 626;
  // The correction can push a very small sum below zero: Ei = 0 gives r = -626, which must become
  // 0 and not be read as float bits.
  return r < 0 ? 0.0f : F(uint32_t(r));
}
// 1 / d for d >= 1 by the Newton reciprocal (d's exponent field at least 127).
float recip_model(float d) {
  const uint32_t D = B(d);
  // The significand is given the exponent of 0.5, so Dm lies in [0.5, 1) whatever the size of d,
  // and one linear seed serves all of them.
  const float Dm = F((D & 0x7FFFFF) | 0x3F000000);
  float R = F(0x4034B4B5) + F(0xBFF0F0F1) * Dm;
  for (int i = 0; i < 3; ++i) {
    const float p = R * (-Dm);
    // This is R (2 - Dm R), which roughly squares the relative error in each pass until float
    // rounding limits it.
    R = R * (p + 2.0f);
  }
  const uint32_t q = B(0.5f * R);
  // The exponent of d is negated and joined with that of R / 2. For d = 1, Dm is 0.5; with R at 2,
  // q is the pattern of 1.0, and E is 0.
  const int E = 0 - (int((D >> 23) & 0xFF) - 127) - 127 + int((q >> 23) & 0xFF);
  // Below 2^-126 the result is subnormal, so the leading one is made explicit and shifted into the
  // fraction. The sigmoid at -88.5 needs this: d is about 2.7e38, E is -128, and the shift by 2
  // narrows to 0x0028.
  if (E < -126) {
    const int sh = std::min(-(E + 126), 24);
    return F(sh >= 24 ? 0u : (0x800000u | (q & 0x7FFFFF)) >> sh);
  }
  return F((uint32_t(E + 127) << 23) | (q & 0x7FFFFF));
}
uint16_t exp_ref(uint16_t x) { return to_bf16(exp_model(wide(x))); }
// The clamp by compares: a NaN fails x > -88.5 and is taken as -88.5.
uint16_t sigmoid_ref(uint16_t x) {
  float v = wide(x);
  if (!(v > -88.5f)) v = -88.5f;
  if (v > 88.0f) v = 88.0f;
  // The exponential is never negative, so the sum is at least 1, as recip_model requires. The
  // clamp keeps it finite, since the exponential of 88.5 still fits a float.
  return to_bf16(recip_model(1.0f + exp_model(-v)));
}
uint16_t gelu_ref(uint16_t x) {
  const float v = wide(x);
  // This is x times sigmoid(2y), which equals x (1 + tanh y) / 2, with y a cubic in x. Each
  // product rounds to float, so regrouping the factors could change the code compared.
  const float c = F(0x3D372713) * v, sq = v * v, u = v + c * sq;
  const float k = u * F(0x3F4C422A), t = k + k;
  // Unlike the clamp in sigmoid_ref, this one lets a NaN through; the tests compare GELU only for
  // codes that are not NaN.
  const float tc = t < -88.5f ? -88.5f : t > 88.0f ? 88.0f : t;
  const float s = recip_model(1.0f + exp_model(-tc));
  return to_bf16(((s + s) * v) * 0.5f);
}

void fill_bf(BFloat16CroutonTensor& t, std::vector<uint16_t> const& v) {
  // v is read row-major over the dims and must hold at least as many codes as the tensor has
  // elements.
  auto const* s = t.shape_ptr();
  uint32_t i = 0;
  for (uint32_t n = 0; n < s->dims[0]; ++n)
    for (uint32_t h = 0; h < s->dims[1]; ++h)
      for (uint32_t w = 0; w < s->dims[2]; ++w)
        for (uint32_t c = 0; c < s->dims[3]; ++c) at(t, n, h, w, c) = BFloat16::from_bits(v[i++]);
}

TEST(Bf16Activations, TheRegisteredSignaturesAreTheDerivedOnes) {
  EXPECT_EQ(registered_in("unary/bf16_activations.cpp"), row_set(kSignatures));
}

TEST(Bf16Activations, EveryCodeFollowsTheModels) {
  for (uint32_t c = 0; c < 65536; ++c) {
    const uint16_t v = uint16_t(c);
    ASSERT_EQ(trisk::bf16_act::exp_lane(v), exp_ref(v)) << std::hex << v;
    ASSERT_EQ(trisk::bf16_act::sigmoid_lane(v), sigmoid_ref(v)) << std::hex << v;
    if ((v & 0x7FFF) <= 0x7F80) {
      ASSERT_EQ(trisk::bf16_act::gelu_lane(v), gelu_ref(v)) << std::hex << v;
    }
  }
  Tensors ts;
  auto& x = ts.make<PlainBFloat16Tensor>({1, 4, 128, 128});
  auto& out = ts.make<PlainBFloat16Tensor>({1, 4, 128, 128});
  auto* px = static_cast<uint16_t*>(x.raw_data());
  // The shape holds 4 x 128 x 128 = 65536 elements, so each code is stored at its own index and
  // the check below needs no input lookup.
  for (uint32_t c = 0; c < 65536; ++c) px[c] = uint16_t(c);
  ASSERT_EQ(sigmoid_bf16_impl(out, x), 0);
  auto const* po = static_cast<uint16_t const*>(out.raw_data());
  for (uint32_t c = 0; c < 65536; ++c) ASSERT_EQ(po[c], sigmoid_ref(uint16_t(c))) << std::hex << c;
  // The canary after the storage shows that the flat loop did not write past the last element.
  ASSERT_EQ(after_storage(out)[0], kCanary);
}

TEST(Bf16Activations, EdgeValues) {
  using namespace trisk::bf16_act;
  struct Case {
    uint16_t x, r;
  };
  // 0x42B0 is 88 and still finite, 0x42C8 is 100 and gives infinity, and 0xC2C8 is -100 and gives
  // zero. A NaN comes out as 0x7FA0, not with its own bits.
  for (auto c : {Case{0x0000, 0x3F80}, Case{0x3F80, 0x402E}, Case{0xBF80, 0x3EBC}, Case{0x4120, 0x46AC},
                 Case{0x42B0, 0x7EF9}, Case{0x42C8, 0x7F80}, Case{0x7F80, 0x7F80}, Case{0xC2C8, 0x0000},
                 Case{0xFF80, 0x0000}, Case{0x7FC0, 0x7FA0}})
    EXPECT_EQ(exp_lane(c.x), c.r) << std::hex << c.x;
  for (auto c : {Case{0x0000, 0x3F00}, Case{0x3F80, 0x3F3B}, Case{0xBF80, 0x3E8A}, Case{0x42B0, 0x3F80},
                 Case{0x7F80, 0x3F80}, Case{0xC2B1, 0x0028}, Case{0xFF80, 0x0028}, Case{0x7FC0, 0x0028},
                 Case{0xFFC1, 0x0028}, Case{0x7F81, 0x0028}})
    EXPECT_EQ(sigmoid_lane(c.x), c.r) << std::hex << c.x;
  for (auto c : {Case{0x0000, 0x0000}, Case{0x3F80, 0x3F57}, Case{0xBF80, 0xBE23}, Case{0x42C8, 0x42C8}})
    EXPECT_EQ(gelu_lane(c.x), c.r) << std::hex << c.x;
  // The tolerance is narrow enough to tell the tanh form's -0.00364 from the exact -0.00405, which
  // the fallback test expects for the same input.
  EXPECT_NEAR(wide(gelu_lane(0xC040)), -0.00364, 0.00003);  // -3, the tanh form
}

// The sigmoid's stated rows through each of its signatures as a graph: the
// clamp's compares send a NaN of either sign to -88.5, 0x0028.
TEST(Bf16Activations, SigmoidEdgeRowsThroughEverySignature) {
  OpRunner runner;
  const std::vector<uint16_t> x = {0x0000, 0x3F80, 0xBF80, 0x42B0, 0x7F80, 0xC2B1, 0xFF80, 0x7FC0, 0xFFC1, 0x7F81};
  const std::vector<uint16_t> want = {0x3F00, 0x3F3B, 0x3E8A, 0x3F80, 0x3F80, 0x0028, 0x0028, 0x0028, 0x0028, 0x0028};
  // The ten codes lie along the width with one channel each, so in the crouton forms they spread
  // over several column groups.
  const Dims d = {1, 1, uint32_t(x.size()), 1};
  for (const char* sig : {"Sigmoid.bf16@fg*2", "Sigmoid.bf16.tcm@Fg*2", "Sigmoid.bf16@cg*2", "Sigmoid.bf16.tcm@Cg*2"})
    EXPECT_EQ(run_halves(runner, sig, d, {x}), want) << sig;
}

TEST(Bf16Activations, ExpOfAnOddWidthWritesZeroPaddingAndGeluFallsBack) {
  Tensors ts;
  auto& x = ts.make<BFloat16CroutonTensor>({1, 3, 5, 40});
  auto& o = ts.make<BFloat16CroutonTensor>({1, 3, 5, 40});
  const auto v = noise(3 * 5 * 40, 31);
  fill_bf(x, v);
  ASSERT_EQ(bf16_exp(o, x), 0);
  const auto got = read_blocks(o);
  for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(got[i], exp_ref(v[i])) << i;
  // Column 5 (padding next to the last column 4), channels 0-63 of each row.
  auto* const* tab = reinterpret_cast<uint16_t* const*>(o.storage_word());
  // 40 channels need two blocks of 32, so each column group owns two consecutive entries of the
  // block table.
  const unsigned P3 = 2;
  for (unsigned h = 0; h < 3; ++h)
    for (unsigned d = 0; d < 64; ++d) {
      const unsigned blk = (0 * 1 + 1) * P3 + d / 32;  // column group 1 of row block 0
      // Columns are interleaved in pairs, and the trailing 1 picks the odd one of columns 4 and 5.
      // Row 1, channel 40 is block 3, index 128 + 16 + 1 = 145. Channels 40 to 63 are padding in
      // depth as well and must be zero too.
      EXPECT_EQ(tab[blk][128 * h + 64 * 0 + 2 * (d % 32) + 1], 0) << h << " " << d;
    }
  ASSERT_EQ(sigmoid_bf16_impl(o, x), 0);
  for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(read_blocks(o)[i], sigmoid_ref(v[i])) << i;
  ASSERT_EQ(bf16_gelu(o, x), 0);
  const auto gg = read_blocks(o);
  for (size_t i = 0; i < v.size(); ++i)
    if ((v[i] & 0x7FFF) <= 0x7F80) {
      ASSERT_EQ(gg[i], gelu_ref(v[i])) << i;
    }

  // The fallback: x (1 + erf(x / sqrt 2)) / 2 in double precision.
  auto& fx = ts.make<PlainBFloat16Tensor>({1, 1, 1, 3});
  auto& fo = ts.make<PlainBFloat16Tensor>({1, 1, 1, 3});
  const uint16_t in[3] = {0xC040, 0x3F80, 0x0000};
  std::memcpy(fx.raw_data(), in, sizeof in);
  // The capture has to exist before the call, because the slow-path message is the evidence that
  // the fallback ran.
  zp_test::LogCapture log(1);
  ASSERT_EQ(bf16_gelu_fallback<Tensor>(fo, fx), 0);
  EXPECT_TRUE(log.contains("BF16 gelu using slow path!!"));
  auto const* r = static_cast<uint16_t const*>(fo.raw_data());
  EXPECT_NEAR(wide(r[0]), -0.00405, 0.00003);
  // bfloat16 codes between 0.5 and 1 are 2^-8 apart, about 0.0039, so the tolerance allows for one
  // such step.
  EXPECT_NEAR(wide(r[1]), 0.8413, 0.004);
  EXPECT_EQ(r[2], 0);
}

TEST(Bf16Activations, EverySignatureRunsAsAGraph) {
  OpRunner runner;
  const Dims d = {1, 5, 7, 40};
  const auto v = noise(count(d), 33);
  for (const char* full : kSignatures) {
    const std::string sig = std::string(full).substr(std::string(full).find(' ') + 1);
    auto tags = tags_of(sig);
    const bool any = tags[0] == "t";
    // A t operand accepts any type, so the graph has to supply a concrete one; plain croutons are
    // used, and the result is held to the error-function formula, not to gelu_ref.
    if (any) tags = {"cg", "cg"};
    OpTensor out;
    out.tag = tags[0];
    out.dims = d;
    const auto r = runner.run(sig, {halves_t(tags[1], d, v)}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    const auto got = decode(r.elements);
    ASSERT_EQ(got.size(), v.size()) << sig;
    for (size_t i = 0; i < v.size(); ++i) {
      if (sig.find("ElementWiseExp") == 0) {
        ASSERT_EQ(got[i], exp_ref(v[i])) << sig << i;
      } else if (sig.find("Sigmoid") == 0) {
        ASSERT_EQ(got[i], sigmoid_ref(v[i])) << sig << i;
      } else if ((v[i] & 0x7FFF) > 0x7F80) {
        // NaN inputs are passed over for GELU alone; the exponential and the sigmoid above are
        // compared for NaN inputs too.
        continue;
      } else if (any) {
        const double a = wide(v[i]);
        ASSERT_EQ(got[i], to_bf16(float(a * 0.5 * (std::erf(a / 1.4142135623730951) + 1.0)))) << sig << i;
      } else {
        ASSERT_EQ(got[i], gelu_ref(v[i])) << sig << i;
      }
    }
  }
}

}  // namespace
}  // namespace bf16_activations_test
}  // namespace ops_int_test
