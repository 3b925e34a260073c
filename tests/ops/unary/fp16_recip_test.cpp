// The float16 reciprocals: their registered signatures; the scalar form on
// every code of the divisor against an IEEE quotient modelled here (1 / v in
// double precision, rounded once to half by the test's own rounding: with
// 53 >= 2 x 11 + 2 bits the double rounding cannot differ from one rounding
// of the exact quotient), its warnings and the crouton element at the start
// offsets; the vector form on every code against a model of its fixed-point
// steps (from the half's own bits) and against the exact 1 / x within the
// cubic's bound and the truncation; each signature as a graph.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "engine/graph/ops/op_registry.h"
#include "ops/unary/fp16_recip.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_recip_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch

constexpr char kZero[] = "the scalar divisor is a zero...", kNan[] = "the scalar divisor is a nan...",
               kInf[] = "the division by this scalar divisor is an inf...";

const char* const kSignatures[] = {"q::Scalar_recip.fp16 Scalar_recip.fp16@fe*2",
                                   "q::Scalar_recip.fp16 Scalar_recip.fp16@ce*2",
                                   "q::Scalar_recip.fp16.tcm Scalar_recip.fp16.tcm@ce*2",
                                   "q::Scalar_recip.fp16.tcm Scalar_recip.fp16.tcm@Fe*2",
                                   "q::Scalar_recip.fp16.tcm Scalar_recip.fp16.tcm@Ce*2",
                                   "q::Recip.fp16 Recip.fp16@fe*2",
                                   "q::Recip.fp16.tcm Recip.fp16.tcm@Fe*2",
                                   "q::Recip.fp16 Recip.fp16@ce*2",
                                   "q::Recip.fp16.tcm Recip.fp16.tcm@Ce*2",
                                   "q::Recip.fp16^010 Recip.fp16^010@fe*2",
                                   "q::Recip.fp16.tcm^010 Recip.fp16.tcm^010@Fe*2",
                                   "q::Recip.fp16^010 Recip.fp16^010@ce*2",
                                   "q::Recip.fp16.tcm^010 Recip.fp16.tcm^010@Ce*2"};

bool is_vector(std::string const& sig) { return sig.find("Recip.fp16") == 0 || sig.find(" Recip.fp16") != std::string::npos; }

// ---- the vector reciprocal's model ----

// The fixed-point steps from the half's bits: |v| = 2^E (1 + u / 65536).
uint16_t recip_model(uint16_t v) {
  const uint16_t s = v & 0x8000;
  uint32_t a = v & 0x7FFF;
  if (a <= 0x0100) return s | 0x7BFF;
  if (a >= 0x7C00) return s;  // infinities and NaNs: a zero with their sign
  int E;
  uint32_t frac;
  if ((a >> 10) != 0) {
    E = int(a >> 10) - 15;
    frac = a & 0x3FF;
  } else {  // a subnormal half: 2^-24 a, normalized
    int top = 9;
    while (((a >> top) & 1) == 0) --top;
    E = top - 24;
    frac = (a << (10 - top)) & 0x3FF;
  }
  const int32_t u = int32_t(frac << 6);
  static const int32_t c3[] = {-10589, -4493, -2348, -1306}, c2[] = {31252, 22793, 16481, 11849},
                       c1[] = {32706, 30635, 27505, 24054}, c0[] = {32769, 32590, 32066, 31205};
  auto sat = [](int64_t x, int64_t lo, int64_t hi) { return int32_t(x < lo ? lo : x > hi ? hi : x); };
  const int k = u >> 14;
  int32_t t = c3[k];
  t = sat(c2[k] + ((int64_t(t) * u) >> 15), -32768, 32767);
  t = sat(-c1[k] + ((int64_t(t) * u) >> 16), -32768, 32767);
  const int32_t p = sat(c0[k] + ((int64_t(t) * u) >> 16), 0, 65535);
  // 2^-E p / 32768, truncated to 10 fraction bits.
  int lead = 15;
  while (((p >> lead) & 1) == 0) --lead;
  const int field = -E + (lead - 15) + 15;
  if (field < 1) return s;
  return uint16_t(s | (field << 10) | ((p >> (lead - 10)) & 0x3FF));
}

TEST(Fp16ScalarRecip, TheRegisteredSignaturesAreTheDerivedOnes) {
  EXPECT_EQ(registered_in("unary/fp16_recip.cpp"), row_set(kSignatures));
}

TEST(Fp16ScalarRecip, EveryCodeGivesTheIeeeQuotientAndItsWarnings) {
  Tensors ts;
  auto& x = ts.make<PlainFloat16Tensor>({1, 1, 1, 1});
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 1, 1});
  for (uint32_t c = 0; c < 65536; ++c) {
    const uint16_t v = uint16_t(c);
    *static_cast<uint16_t*>(x.raw_data()) = v;
    zp_test::LogCapture log(1);
    ASSERT_EQ(scalar_recip_fp16(out, x), 0);
    const uint16_t r = *static_cast<uint16_t const*>(out.raw_data());
    const bool zero = (v & 0x7FFF) == 0, nan = nan16(v);
    if (nan) {
      ASSERT_TRUE(nan16(r)) << std::hex << v;
    } else {
      ASSERT_EQ(r, round16(1.0 / value16(v))) << std::hex << v;
    }
    ASSERT_EQ(log.contains(kZero), zero) << std::hex << v;
    ASSERT_EQ(log.contains(kNan), nan) << std::hex << v;
    ASSERT_EQ(log.contains(kInf), (r & 0x7FFF) == 0x7C00) << std::hex << v;
  }
  // The named cases.
  struct Case {
    uint16_t v, r;
  };
  for (auto c : {Case{0x0000, 0x7C00}, Case{0x8000, 0xFC00}, Case{0x7C00, 0x0000}, Case{0xFC00, 0x8000},
                 Case{0x3800, 0x4000}, Case{0x7BFF, 0x0100}, Case{0x0001, 0x7C00}}) {
    *static_cast<uint16_t*>(x.raw_data()) = c.v;
    ASSERT_EQ(scalar_recip_fp16(out, x), 0);
    EXPECT_EQ(*static_cast<uint16_t const*>(out.raw_data()), c.r) << std::hex << c.v;
  }
}

// A crouton's element is the one at its start offsets, stored at out's.
TEST(Fp16ScalarRecip, CroutonsUseTheElementAtTheirStartOffsets) {
  PaddedCroutons pc;
  auto& x = pc.make<F16CroutonTensor>({1, 1, 1, 1}, {0, 3, 2, 0});
  auto& out = pc.make<F16CroutonTensor>({1, 1, 1, 1}, {0, 5, 1, 0});
  at(x, 0, 0, 0, 0) = Float16::from_bits(0x4400);  // 4.0
  ASSERT_EQ(scalar_recip_fp16(out, x), 0);
  EXPECT_EQ(at(out, 0, 0, 0, 0).bits(), 0x3400);  // 0.25
}

TEST(Fp16Recip, EveryCodeFollowsTheFixedPointStepsAndTheBound) {
  Tensors ts;
  auto& x = ts.make<PlainFloat16Tensor>({1, 4, 128, 128});
  auto& out = ts.make<PlainFloat16Tensor>({1, 4, 128, 128});
  auto* px = static_cast<uint16_t*>(x.raw_data());
  for (uint32_t c = 0; c < 65536; ++c) px[c] = uint16_t(c);
  for (int variant : {0, 1}) {
    ASSERT_EQ((variant == 0 ? elementwise_recip_by_tiles_fp16<PlainFloat16Tensor, PlainFloat16Tensor, 0>(out, x)
                            : elementwise_recip_by_tiles_fp16<PlainFloat16Tensor, PlainFloat16Tensor, 1>(out, x)),
              0);
    auto const* po = static_cast<uint16_t const*>(out.raw_data());
    for (uint32_t c = 0; c < 65536; ++c) {
      const uint16_t v = uint16_t(c), r = po[c];
      ASSERT_EQ(r, recip_model(v)) << std::hex << v;
      // The exact reciprocal: the cubic's relative error below 2.5e-4, then
      // the truncation of less than one unit in the last place.
      const uint16_t a = v & 0x7FFF;
      if (a > 0x0100 && a < 0x7C00 && (r & 0x7C00) != 0) {
        const double want = 1.0 / std::fabs(value16(v)), got = std::fabs(value16(r));
        const double ulp = std::ldexp(1.0, ((r >> 10) & 0x1F) - 25);
        ASSERT_LT(got, want * (1 + 2.5e-4) + 1e-12) << std::hex << v;
        ASSERT_GT(got + ulp, want * (1 - 2.5e-4)) << std::hex << v;
        ASSERT_EQ(r & 0x8000, v & 0x8000);
      }
    }
    ASSERT_EQ(after_storage(out)[0], kCanary);
  }
  // The named cases, on the model the op matched code for code.
  struct Case {
    uint16_t v, r;
  };
  for (auto c : {Case{0x3C00, 0x3C00}, Case{0x4000, 0x3800}, Case{0x3800, 0x4000}, Case{0x4200, 0x3555},
                 Case{0x0000, 0x7BFF}, Case{0x8000, 0xFBFF}, Case{0x0100, 0x7BFF}, Case{0x7800, 0x0000},
                 Case{0x7BFF, 0x0000}, Case{0xF800, 0x8000}, Case{0x7C00, 0x0000}, Case{0xFC00, 0x8000},
                 Case{0x7E00, 0x0000}, Case{0x7C01, 0x0000}, Case{0xFD00, 0x8000}})
    EXPECT_EQ(recip_model(c.v), c.r) << std::hex << c.v;
  EXPECT_NEAR(value16(recip_model(0x0101)), 65280.0, 32.0);
}

// An x with no batches or no rows writes nothing; crouton tiles of a short
// tensor are read and written with its rows.
TEST(Fp16Recip, EmptyAndShortCroutons) {
  Tensors ts;
  auto& none = ts.make<F16CroutonTensor>({0, 3, 4, 32});
  auto& out = ts.make<F16CroutonTensor>({1, 3, 4, 32});
  EXPECT_EQ((elementwise_recip_by_tiles_fp16<F16CroutonTensor, F16CroutonTensor, 0>(out, none)), 0);
  EXPECT_TRUE(blocks_untouched(out));
  auto& x = ts.make<F16CroutonTensor>({1, 3, 5, 40});
  auto& o = ts.make<F16CroutonTensor>({1, 3, 5, 40});
  const auto v = noise(3 * 5 * 40, 9);
  fill_blocks(x, v);
  ASSERT_EQ((elementwise_recip_by_tiles_fp16<F16CroutonTensor, F16CroutonTensor, 0>(o, x)), 0);
  const auto got = read_blocks(o);
  for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(got[i], recip_model(v[i])) << i;
}

TEST(Fp16ScalarRecip, EverySignatureRunsAsAGraph) {
  OpRunner runner;
  for (const char* full : kSignatures) {
    const std::string sig = std::string(full).substr(std::string(full).find(' ') + 1);
    const auto tags = tags_of(sig);
    OpTensor out;
    out.tag = tags[0];
    out.dims = {1, 1, 1, 1};
    if (is_vector(full)) {
      const Dims d = {1, 5, 7, 40};
      const auto v = noise(count(d), 3);
      out.dims = d;
      const auto r = runner.run(sig, {halves_t(tags[1], d, v)}, out);
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      std::vector<uint16_t> want;
      for (uint16_t h : v) want.push_back(recip_model(h));
      EXPECT_EQ(decode(r.elements), want) << sig;
      continue;
    }
    const auto r = runner.run(sig, {halves_t(tags[1], {1, 1, 1, 1}, {0xC000})}, out);  // -2.0
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(decode(r.elements), std::vector<uint16_t>{0xB800}) << sig;
  }
}

}  // namespace
}  // namespace fp16_recip_test
}  // namespace ops_int_test
