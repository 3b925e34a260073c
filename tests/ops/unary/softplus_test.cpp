// Softplus, both forms. The reference against expf and logf with its
// threshold edges and output rules; the 16-bit form against a model of its
// constants, branches, bit-level exponential and clamped conversion over
// every code, the worked examples, beta 0 and NaN, the flat tail, the rows of
// the crouton blocks, whole wide blocks, and every signature through the
// interface.
//
// Signatures: "Softplus.ref@t*4", "Softplus_16@fH*2.t*2", "Softplus_16@FH*2.t*2",
// "Softplus_16@cH*2.t*2", "Softplus_16@CH*2.t*2", "Softplus_16@w1H*2.t*2",
// "Softplus_16@W1H*2.t*2".
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/unary/softplus.h"
#include "ops/unary/softplus_16.h"
#include "tests/ops/common/op_flags.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"

namespace ops_int_test {
namespace softplus_test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

float from_bits(uint32_t b) { return std::bit_cast<float>(b); }
uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

// The quartic with its coefficients by bit pattern.
float quartic_model(float z) {
  const float c0 = from_bits(0xBA2EB406), c1 = from_bits(0xBB9715BC), c2 = from_bits(0x3DDEE03F),
              c3 = from_bits(0x3F034098), c4 = from_bits(0x3F33FEEB);
  float p = c0 * z;
  p = p + c1;
  p = p * z;
  p = p + c2;
  p = p * z;
  p = p + c3;
  p = p * z;
  return p + c4;
}

// Arithmetic shift right by s of a signed value (floor division by 2^s).
int64_t sar(int64_t v, int s) {
  const int64_t p = int64_t{1} << s;
  return v >= 0 ? v / p : -((-v + p - 1) / p);
}

// e^z from the bits of z, for -87 <= z < -2; 0 below.
float exp_model(float z) {
  if (z < -87.0f) return 0.0f;
  const uint32_t b = bits_of(z);
  const int64_t e8 = (b >> 23) & 0xFF;
  const int64_t mant = (b & 0x7FFFFF) | 0x800000;
  const int64_t tq = sar(mant * 0x5C551D80LL + (int64_t{1} << 30), 31);
  const int64_t sh = std::min<int64_t>(126 - e8, 31);
  const int64_t y = sh >= 0 ? sar(tq, static_cast<int>(sh)) : tq * (int64_t{1} << -sh);
  const int64_t B = 0x3F800000LL - y;
  const int64_t mm = (B / 128) % 65536;
  const int64_t a = 0x1CF480 + mm * 1277 / 128;
  const int64_t c = sar((sar(a * mm, 16) - 0x26F0A0) * mm, 16) - 626;
  return from_bits(static_cast<uint32_t>(B + c));
}

struct Quant {
  int32_t zi;
  float step_in;
  int32_t zo;
  float step_out;
};

// The 16-bit form of one code, from the Part's set-up and element steps.
uint16_t softplus16_model(uint16_t q, float beta, float thr, Quant const& u) {
  const float ci = beta * u.step_in;
  const float inv = 1.0f / u.step_out;
  const float co = (1.0f / beta) * inv;
  const float off = static_cast<float>(double(u.zo) + 0.5);
  const float cut = (thr >= 0.0f && thr < 5.0f) ? thr : 5.0f;
  const float z = static_cast<float>(int64_t{q} - (u.zi & 0xFFFF)) * ci;
  float s;
  if (z < -2.0f)
    s = exp_model(z);
  else if (z > cut)
    s = z;
  else
    s = quartic_model(z);
  const float m = s * co;
  const float v = m + off;
  if (std::isnan(v) || v < 0.0f) return 0;
  if (v > 65535.0f) return 65535;
  return static_cast<uint16_t>(std::trunc(double(v)));
}

TEST(SoftplusSignatures, TheRegisteredSignaturesPackagesAndOpFlags) {
  using Row = RegisteredRow;
  const std::set<Row> got = registered_rows({"unary/softplus.cpp", "unary/softplus_16.cpp"});
  std::set<Row> want = {{"q::Softplus.ref", "Softplus.ref@t*4", "core", 0x62}};
  for (std::string c : {"fH", "FH", "cH", "CH"}) want.insert({"q::Softplus_16", "Softplus_16@" + c + "*2.t*2", "core", 0x62});
  for (std::string c : {"w1H", "W1H"})
    want.insert({"q::Softplus_16", "Softplus_16@" + c + "*2.t*2", "Qu16_h1w32d32", 0x62});
  EXPECT_EQ(got, want);
  EXPECT_EQ(op_flags_of("Softplus.ref@t*4", 3), 0u);
  for (auto const& r : want)
    if (std::get<0>(r) == "q::Softplus_16") {
      EXPECT_EQ(op_flags_of(std::get<1>(r), 3), 0x400004u) << std::get<1>(r);
    }
}

TEST(Softplus16Rule, TheConstantsAndTheirRanges) {
  // The coefficients' decimal values and the quartic's stated points.
  EXPECT_EQ(from_bits(0xBA2EB406), -0.00066643988f);
  EXPECT_EQ(from_bits(0xBB9715BC), -0.0046107452f);
  EXPECT_EQ(from_bits(0x3DDEE03F), 0.10882615f);
  EXPECT_EQ(from_bits(0x3F034098), 0.51270437f);
  EXPECT_EQ(from_bits(0x3F33FEEB), 0.70310849f);
  EXPECT_NEAR(trisk::softplus16::quartic(0.0f), 0.7031, 1e-4);
  EXPECT_NEAR(trisk::softplus16::quartic(-2.0f), 0.1392, 1e-4);
  EXPECT_NEAR(trisk::softplus16::quartic(5.0f), 4.9944, 1e-4);
  // On its range the quartic is within 0.02 of ln(1 + e^z).
  for (float z = -2.0f; z <= 5.0f; z += 1.0f / 64) {
    ASSERT_EQ(bits_of(trisk::softplus16::quartic(z)), bits_of(quartic_model(z))) << z;
    ASSERT_NEAR(trisk::softplus16::quartic(z), std::log1p(std::exp(double(z))), 0.02) << z;
  }
  // The bit-level exponential: bit for bit the model, within about 1 part in
  // 10^4 of e^z from -87 up to -2, and 0 below -87.
  std::mt19937 rng(5);
  for (int i = 0; i < 200000; ++i) {
    const float z = i < 100 ? -2.0f - 0.01f * i : -2.0f - std::ldexp(float(rng() >> 8), -24) * 85.0f;
    if (z >= -2.0f || z < -87.0f) continue;
    const float e = trisk::softplus16::exp_bits(z);
    ASSERT_EQ(bits_of(e), bits_of(exp_model(z))) << z;
    ASSERT_NEAR(e / std::exp(double(z)), 1.0, 1.5e-4) << z;
  }
  EXPECT_NEAR(trisk::softplus16::exp_bits(-87.0f) / std::exp(-87.0), 1.0, 1.5e-4);
  for (float z : {-87.001f, -88.0f, -100.0f, -1e30f, -kInf}) EXPECT_EQ(trisk::softplus16::exp_bits(z), 0.0f) << z;
}

// Runs the flat body over all 65,536 codes with beta and the threshold in
// float tensors of their own.
std::vector<uint16_t> all_codes(float beta, float thr, Quant const& u) {
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 1, 256, 256}, u.zi, u.step_in);
  auto& out = ts.make<QuantUint16Tensor>({1, 1, 256, 256}, u.zo, u.step_out);
  auto& b = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(b.raw_data()) = beta;
  *static_cast<float*>(t.raw_data()) = thr;
  auto* src = static_cast<uint16_t*>(in.raw_data());
  for (uint32_t q = 0; q < 65536; ++q) src[q] = static_cast<uint16_t>(q);
  EXPECT_EQ(softplus_16_impl(out, in, b, t), 0);
  auto const* dst = static_cast<uint16_t const*>(out.raw_data());
  return std::vector<uint16_t>(dst, dst + 65536);
}

TEST(Softplus16Rule, EveryCodeAgainstTheModel) {
  const Quant quants[] = {{0, 1.0f / 256, 0, 1.0f / 256}, {32768, 1.0f / 1024, 100, 1.0f / 2048},
                          {40000, 0.01f, -7, 0.003f},      {1024, 0.5f, 30000, 0.25f},
                          {70000, 0.001f, 5, 0.0001f}};
  for (Quant const& u : quants)
    for (float beta : {1.0f, 0.5f, 3.0f, -1.5f})
      for (float thr : {3.0f, 20.0f, kNaN, 0.0f, -1.0f}) {
        const auto got = all_codes(beta, thr, u);
        for (uint32_t q = 0; q < 65536; ++q)
          ASSERT_EQ(got[q], softplus16_model(static_cast<uint16_t>(q), beta, thr, u))
              << "zi " << u.zi << " step " << u.step_in << " beta " << beta << " thr " << thr << " q " << q;
      }
}

TEST(Softplus16Rule, TheWorkedExamplesAndTheCut) {
  const Quant u{0, 1.0f / 256, 0, 1.0f / 256};
  auto at = [](std::vector<uint16_t> const& v, int64_t q) { return v[static_cast<uint32_t>(q)]; };
  const auto c20 = all_codes(1.0f, 20.0f, u);
  EXPECT_EQ(at(c20, 2560), 2560);  // x = 10, above the cut
  EXPECT_EQ(at(c20, 0), 180);      // P(0) = 0.7031 (ln 2 would give 177)
  // Threshold 20 cuts at 5: z = 5 + 1/256 is z itself, z = 5 the quartic.
  EXPECT_EQ(at(c20, 1281), 1281);
  EXPECT_EQ(at(c20, 1280), static_cast<uint16_t>(std::floor(double(quartic_model(5.0f)) * 256 + 0.5)));
  // Threshold 3 cuts at 3; a NaN threshold at 5.
  const auto c3 = all_codes(1.0f, 3.0f, u);
  EXPECT_EQ(at(c3, 769), 769);
  EXPECT_EQ(at(c3, 768), static_cast<uint16_t>(std::floor(double(quartic_model(3.0f)) * 256 + 0.5)));
  EXPECT_NE(at(c3, 768), 768);
  const auto cn = all_codes(1.0f, kNaN, u);
  EXPECT_EQ(at(cn, 1281), 1281);
  EXPECT_EQ(at(cn, 1000), at(c20, 1000));
  // Input offset 1024: q = 0 is z = -4, E(-4) 256 + 0.5 gives 5; z = -2
  // exactly takes the quartic (36), not the exponential (35).
  const auto lo = all_codes(1.0f, 20.0f, {1024, 1.0f / 256, 0, 1.0f / 256});
  EXPECT_EQ(at(lo, 0), 5);
  EXPECT_EQ(at(lo, 512), 36);
  EXPECT_EQ(static_cast<int>(std::exp(-2.0) * 256 + 0.5), 35);
  EXPECT_EQ(at(lo, 511), static_cast<uint16_t>(exp_model(-2.0f - 1.0f / 256) * 256 + 0.5f));
  // Below z = -87 the exponential is 0: the output is the integer part of
  // z_out + 0.5, raised to 0 for a negative offset.
  const auto far = all_codes(1.0f, 20.0f, {200, 1.0f, 9, 1.0f / 256});
  for (int64_t q = 0; q < 113; ++q) ASSERT_EQ(at(far, q), 9) << q;
  const auto neg = all_codes(1.0f, 20.0f, {200, 1.0f, -3, 1.0f / 256});
  for (int64_t q = 0; q < 113; ++q) ASSERT_EQ(at(neg, q), 0) << q;
}

TEST(Softplus16Rule, BetaZeroOrNaNGiveClampedCodes) {
  const Quant u{1000, 0.01f, 12, 0.02f};
  // Beta 0: z = 0 everywhere and co infinite: every code saturates.
  for (uint16_t v : all_codes(0.0f, 3.0f, u)) ASSERT_EQ(v, 65535);
  // A NaN beta: every result NaN, taken as 0.
  for (uint16_t v : all_codes(kNaN, 3.0f, u)) ASSERT_EQ(v, 0);
  // An infinite beta: z infinite (NaN at the offset), co 0 where finite.
  const auto inf = all_codes(kInf, 3.0f, u);
  EXPECT_EQ(inf[1000], 0);     // 0 x inf
  EXPECT_EQ(inf[999], 12);     // z = -inf: e^z = 0, then 0 x 0 + 12.5
  EXPECT_EQ(inf[1001], 0);     // z = inf x co = inf x 0
  // An infinite input step with beta 1: below the offset z_out, above it 65535.
  const auto big = all_codes(1.0f, 3.0f, {1000, kInf, 12, 0.02f});
  EXPECT_EQ(big[999], 12);
  EXPECT_EQ(big[1000], 0);
  EXPECT_EQ(big[1001], 65535);
  // A zero output step: co infinite, every positive result saturates.
  const auto zs = all_codes(1.0f, 3.0f, {1000, 0.01f, 12, 0.0f});
  EXPECT_EQ(zs[1000], 65535);
  for (uint32_t q = 0; q < 65536; ++q)
    ASSERT_EQ(zs[q], softplus16_model(static_cast<uint16_t>(q), 1.0f, 3.0f, {1000, 0.01f, 12, 0.0f})) << q;
}

// Beta and threshold operands of the bodies.
struct Operands {
  Tensors ts;
  PlainFloatTensor& b = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  PlainFloatTensor& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  Operands(float beta, float thr) {
    *static_cast<float*>(b.raw_data()) = beta;
    *static_cast<float*>(t.raw_data()) = thr;
  }
};

TEST(Softplus16Bodies, TheFlatTailTheCroutonRowsAndWholeWideBlocks) {
  Tensors ts;
  Operands ops(0.8f, 2.0f);
  const Quant u{500, 0.01f, 40, 0.005f};
  std::mt19937 rng(8);
  // Flat, 100 elements: one vector and 36; nothing behind them.
  auto& in = ts.make<QuantUint16Tensor>({1, 1, 1, 100}, u.zi, u.step_in);
  auto& out = ts.make<QuantUint16Tensor>({1, 1, 1, 100}, u.zo, u.step_out);
  auto* src = static_cast<uint16_t*>(in.raw_data());
  for (unsigned i = 0; i < 100; ++i) src[i] = static_cast<uint16_t>(rng() % 1200);
  ASSERT_EQ(softplus_16_impl(out, in, ops.b, ops.t), 0);
  for (unsigned i = 0; i < 100; ++i) ASSERT_EQ(at(out, 0, 0, 0, i), softplus16_model(src[i], 0.8f, 2.0f, u)) << i;
  for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(after_storage(out)[k], kCanary) << k;
  // Croutons: the first min(h, 8) rows of every block (128 codes a row),
  // padding rows included; a height of 1 computes row 0 alone.
  for (unsigned h : {1u, 3u, 8u, 9u}) {
    auto& ci = ts.make<QUint16CroutonTensor>({2, h, 5, 33}, u.zi, u.step_in);
    auto& co = ts.make<QUint16CroutonTensor>({2, h, 5, 33}, u.zo, u.step_out);
    for (unsigned b = 0; b < ci.blocktab_len(); ++b)
      for (unsigned k = 0; k < 1024; ++k) static_cast<uint16_t*>(ci.blocktab_ptr()[b])[k] = static_cast<uint16_t>(rng());
    ASSERT_EQ(softplus_16_impl(co, ci, ops.b, ops.t), 0);
    const unsigned rows = h < 8 ? h : 8;
    for (unsigned b = 0; b < ci.blocktab_len(); ++b) {
      auto const* s = static_cast<uint16_t const*>(ci.blocktab_ptr()[b]);
      auto const* d = static_cast<uint16_t const*>(co.blocktab_ptr()[b]);
      for (unsigned k = 0; k < 128 * rows; ++k) ASSERT_EQ(d[k], softplus16_model(s[k], 0.8f, 2.0f, u)) << h << " " << b;
      auto const* bytes = static_cast<uint8_t const*>(co.blocktab_ptr()[b]);
      for (unsigned k = 256 * rows; k < 2048; ++k) ASSERT_EQ(bytes[k], kCanary) << "height " << h << " byte " << k;
    }
  }
  // Wide croutons: all eight 256-byte parts of every block.
  auto& wi = ts.make<QUint16H1WideCroutonTensor>({1, 2, 40, 33}, u.zi, u.step_in);
  auto& wo = ts.make<QUint16H1WideCroutonTensor>({1, 2, 40, 33}, u.zo, u.step_out);
  ASSERT_EQ(wi.blocktab_len(), 8u);
  for (unsigned b = 0; b < 8; ++b)
    for (unsigned k = 0; k < 1024; ++k) static_cast<uint16_t*>(wi.blocktab_ptr()[b])[k] = static_cast<uint16_t>(rng());
  ASSERT_EQ(softplus_16_impl(wo, wi, ops.b, ops.t), 0);
  for (unsigned b = 0; b < 8; ++b)
    for (unsigned k = 0; k < 1024; ++k)
      ASSERT_EQ(static_cast<uint16_t const*>(wo.blocktab_ptr()[b])[k],
                softplus16_model(static_cast<uint16_t const*>(wi.blocktab_ptr()[b])[k], 0.8f, 2.0f, u));
}

TEST(Softplus16Bodies, OperandsWithoutElementsAndBlocksWithoutStorageAreRefused) {
  Tensors ts;
  Operands ops(1.0f, 3.0f);
  auto& empty = ts.make<PlainFloatTensor>({1, 1, 1, 0});
  auto& in = ts.make<QuantUint16Tensor>({1, 1, 1, 8}, 0, 0.1f);
  auto& out = ts.make<QuantUint16Tensor>({1, 1, 1, 8}, 0, 0.1f);
  EXPECT_NE(softplus_16_impl(out, in, empty, ops.t), 0);
  EXPECT_NE(softplus_16_impl(out, in, ops.b, empty), 0);
  EXPECT_NE(softplus_ref_impl<Tensor>(out, in, empty, ops.t), 0);
  EXPECT_TRUE(untouched(out));
  auto& ci = ts.make<QUint16CroutonTensor>({1, 8, 8, 32}, 0, 0.1f);
  auto& co = ts.make<QUint16CroutonTensor>({1, 8, 8, 32}, 0, 0.1f);
  void* keep = co.blocktab_ptr()[1];
  co.blocktab_ptr()[1] = nullptr;
  EXPECT_NE(softplus_16_impl(co, ci, ops.b, ops.t), 0);
  co.blocktab_ptr()[1] = keep;
  EXPECT_TRUE(blocks_untouched(co));
}

// The reference of one value.
float ref_model(float v, float beta, float thr) {
  const float p = beta * v;
  if (thr >= 0.0f && p > thr) return v;
  return std::log(std::exp(p) + 1.0f) / beta;
}

TEST(SoftplusRef, ThresholdEdgesAndTheOutputsRules) {
  Tensors ts;
  const std::vector<float> xs = {-30.0f, -2.0f, -0.5f, 0.0f, 0.25f, 1.0f, 3.0f, 10.25f, 19.5f, 20.5f, 41.0f, 100.0f};
  auto& x = ts.make<PlainFloatTensor>({1, 1, 2, 6});
  std::memcpy(x.raw_data(), xs.data(), 48);
  auto& y = ts.make<PlainFloatTensor>({1, 1, 2, 6});
  auto run = [&](float beta, float thr) {
    Operands ops(beta, thr);
    EXPECT_EQ(softplus_ref_impl<Tensor>(y, x, ops.b, ops.t), 0);
    return std::vector<float>(static_cast<float*>(y.raw_data()), static_cast<float*>(y.raw_data()) + 12);
  };
  // Threshold 20: b v = 20.5 is v itself; threshold -1 (or NaN) never cuts.
  auto r = run(1.0f, 20.0f);
  EXPECT_EQ(r[9], 20.5f);
  EXPECT_EQ(r[11], 100.0f);
  r = run(2.0f, 20.0f);
  EXPECT_EQ(r[7], 10.25f);
  for (float thr : {-1.0f, kNaN}) {
    r = run(1.0f, thr);
    EXPECT_NEAR(r[5], std::log1p(std::exp(1.0)), 1e-6);  // 1.3133, not 1
    EXPECT_TRUE(std::isinf(r[11]));                      // expf(100) overflows: no cut saves it
  }
  // A small threshold: 1 > 0.5 takes the line, 0.25 the formula.
  r = run(1.0f, 0.5f);
  EXPECT_EQ(r[5], 1.0f);
  EXPECT_NEAR(r[4], std::log1p(std::exp(0.25)), 1e-6);
  for (float beta : {1.0f, 0.5f, 3.0f, -2.0f})
    for (float thr : {-1.0f, 0.0f, 3.0f, 20.0f}) {
      r = run(beta, thr);
      for (unsigned i = 0; i < 12; ++i) ASSERT_EQ(bits_of(r[i]), bits_of(ref_model(xs[i], beta, thr))) << beta << " " << thr << " " << i;
    }
  // Beta 0 keeps its float results: ln 2 / 0.
  r = run(0.0f, 3.0f);
  for (float v : r) EXPECT_EQ(v, kInf);
  // A quantized output: rounded to nearest, clamped; infinity saturates.
  auto& q = ts.make<QuantUint16Tensor>({1, 1, 2, 6}, 100, 0.05f);
  Operands ops(1.0f, 20.0f);
  ASSERT_EQ(softplus_ref_impl<Tensor>(q, x, ops.b, ops.t), 0);
  for (unsigned i = 0; i < 12; ++i) {
    const double want = std::nearbyint(double(ref_model(xs[i], 1.0f, 20.0f)) / 0.05 + 100);
    EXPECT_NEAR(at(q, 0, 0, i / 6, i % 6), std::min(want, 65535.0), 1.0) << i;
  }
  Operands zero(0.0f, 3.0f);
  ASSERT_EQ(softplus_ref_impl<Tensor>(q, x, zero.b, zero.t), 0);
  for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(at(q, 0, 0, i / 6, i % 6), 65535) << i;
  // The output's dims stay; one too small for x is refused.
  auto& small = ts.make<PlainFloatTensor>({1, 1, 2, 5});
  EXPECT_NE(softplus_ref_impl<Tensor>(small, x, ops.b, ops.t), 0);
  EXPECT_TRUE(untouched(small));
}

OpTensor scalar(float v) {
  OpTensor t = tensor("nf", {1, 1, 1, 1}, std::vector<uint8_t>(4));
  std::memcpy(t.elements.data(), &v, 4);
  t.constant = true;
  return t;
}

TEST(SoftplusGraphs, EverySignatureFromItsSignatureThroughTheInterface) {
  OpRunner runner;
  const Quant u{30000, 1.0f / 1024, 200, 1.0f / 512};
  for (std::string tag : {"fH", "FH", "cH", "CH", "w1H", "W1H"})
    for (auto const& dims : std::vector<std::vector<uint32_t>>{{1, 3, 40, 70}, {2, 9, 5, 33}}) {
      OpTensor in = tensor_of(tag, dims, 4, u.zi, u.step_in);
      auto r = runner.run("Softplus_16@" + tag + "*2.t*2", {in, scalar(1.25f), scalar(2.5f)},
                          out_of(tag, dims, u.zo, u.step_out));
      ASSERT_EQ(r.load, 0) << tag;
      ASSERT_EQ(r.status, 0) << tag;
      ASSERT_EQ(r.elements.size(), in.elements.size());
      for (uint32_t k = 0; k < in.count(); ++k) {
        uint16_t x, y;
        std::memcpy(&x, &in.elements[2 * k], 2);
        std::memcpy(&y, &r.elements[2 * k], 2);
        ASSERT_EQ(y, softplus16_model(x, 1.25f, 2.5f, u)) << tag << " " << k;
      }
    }
  // The reference over float tensors, beta and threshold from a float and a
  // quantized tensor.
  OpTensor in = tensor_of("ff", {1, 2, 3, 50}, 6);
  OpTensor thr = tensor("fB", {1, 1, 1, 1}, {140}, 100, 0.5f);  // 20
  auto r = runner.run("Softplus.ref@t*4", {in, scalar(0.5f), thr}, out_of("ff", in.dims));
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  for (uint32_t k = 0; k < in.count(); ++k) {
    float x, y;
    std::memcpy(&x, &in.elements[4 * k], 4);
    std::memcpy(&y, &r.elements[4 * k], 4);
    ASSERT_EQ(bits_of(y), bits_of(ref_model(x, 0.5f, 20.0f))) << k;
  }
}

}  // namespace
}  // namespace softplus_test
}  // namespace ops_int_test
