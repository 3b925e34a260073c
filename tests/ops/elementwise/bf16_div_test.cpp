// Bfloat16 divide: the registered signatures; the table of named quotients
// and special operands (which go through the method unclassified), directly
// and through every signature as a graph; random operand pairs against the correctly rounded
// quotient (double division, one rounding to bfloat16 here); the flat count
// of 65 writing nothing past it; flat = crouton; each signature as a graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ops/elementwise/bf16_div.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"

namespace ops_int_test {
namespace bf16_div_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch

const char* const kSignatures[] = {"q::Div.bf16 Div.bf16@fg*3", "q::Div.bf16 Div.bf16@Fg*3",
                                   "q::Div.bf16 Div.bf16@cg*3", "q::Div.bf16 Div.bf16@Cg*3"};

double bf(uint16_t h) {
  const uint32_t b = uint32_t{h} << 16;
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
// The exact quotient rounded once to bfloat16 (to nearest, ties even), by
// scaling to an integer significand of 8 bits.
uint16_t round_bf(double q) {
  if (std::isnan(q)) return 0x7FA0;
  const uint16_t s = std::signbit(q) ? 0x8000 : 0;
  q = std::fabs(q);
  if (std::isinf(q)) return s | 0x7F80;
  if (q == 0) return s;
  int e;
  std::frexp(q, &e);  // q in [2^(e-1), 2^e)
  int lsb = e - 8;  // exponent of the last kept bit
  if (lsb < -133) lsb = -133;  // subnormals: the unit 2^-133
  double m = std::nearbyint(std::ldexp(q, -lsb));  // ties to even
  const double v = std::ldexp(m, lsb);
  if (v >= 0x1.ffp127 * (1 + 1.0 / 512)) return s | 0x7F80;
  const float f = static_cast<float>(v);
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return s | uint16_t(b >> 16);
}

TEST(Bf16Div, TheRegisteredSignaturesAreTheDerivedOnes) {
  EXPECT_EQ(registered_in("elementwise/bf16_div.cpp"), row_set(kSignatures));
}

std::vector<uint16_t> divide_flat(std::vector<uint16_t> const& a, std::vector<uint16_t> const& b) {
  Tensors ts;
  const uint32_t n = uint32_t(a.size());
  auto& ta = ts.make<PlainBFloat16Tensor>({1, 1, 1, n});
  auto& tb = ts.make<PlainBFloat16Tensor>({1, 1, 1, n});
  auto& out = ts.make<PlainBFloat16Tensor>({1, 1, 1, n});
  std::memcpy(ta.raw_data(), a.data(), 2 * n);
  std::memcpy(tb.raw_data(), b.data(), 2 * n);
  EXPECT_EQ(bf16_div_flat_impl(out, ta, tb), 0);
  EXPECT_EQ(after_storage(out)[0], kCanary);
  std::vector<uint16_t> r(n);
  std::memcpy(r.data(), out.raw_data(), 2 * n);
  return r;
}

struct Quotient {
  uint16_t a, b, q;
};
// The method's values, operands unclassified: zeros, infinities and NaNs
// take the same steps as numbers.
const Quotient kNamedQuotients[] = {
    {0x3F80, 0x4040, 0x3EAB},  // 1 / 3
    {0x40C0, 0x4040, 0x4000},  // 6 / 3
    {0x0000, 0x0000, 0x3F80},  // 0 / 0: both pre-scaled, significands 0.5 / 0.5
    {0x8000, 0x0000, 0xBF80},  // -0 / 0
    {0x3F80, 0x0000, 0x7FA0},  // 1 / 0: the exponent past the range, the NaN pattern
    {0xBF80, 0x0000, 0x7FA0},  // -1 / 0
    {0x7F62, 0x3A83, 0x7FA0},  // 3.0e38 / 0.001: above the range
    {0x0001, 0x0000, 0x4800},  // smallest subnormal / 0: both pre-scaled
    {0x0000, 0x40A0, 0x0000},  // 0 / 5
    {0x7F80, 0x4000, 0x7F00},  // inf / 2: exponent field 255 read as a number, 2^127
    {0x4000, 0x7F80, 0x0040},  // 2 / inf: the subnormal 2^-127
    // The signs are the XOR of the operands' signs.
    {0x7F80, 0xC000, 0xFF00},  // inf / -2
    {0xC000, 0x7F80, 0x8040},  // -2 / inf
    {0x7F80, 0x7F80, 0x3F80},  // inf / inf: equal significands and exponents
    {0x7FC0, 0x3F80, 0x7FA0},  // NaN / 1: exponent past the range
};

TEST(Bf16Div, NamedQuotientsAndSpecialOperands) {
  std::vector<uint16_t> a, b;
  for (auto const& c : kNamedQuotients) a.push_back(c.a), b.push_back(c.b);
  const auto r = divide_flat(a, b);
  for (size_t i = 0; i < r.size(); ++i)
    EXPECT_EQ(r[i], kNamedQuotients[i].q) << std::hex << kNamedQuotients[i].a << " / " << kNamedQuotients[i].b;
}

// The same table through each signature as a one-op graph.
TEST(Bf16Div, NamedQuotientsThroughEverySignature) {
  OpRunner runner;
  const uint32_t n = uint32_t(std::size(kNamedQuotients));
  std::vector<uint16_t> a, b, want;
  for (auto const& c : kNamedQuotients) a.push_back(c.a), b.push_back(c.b), want.push_back(c.q);
  const Dims d = {1, 1, n, 1};
  for (const char* full : kSignatures) {
    const std::string sig = std::string(full).substr(std::string(full).find(' ') + 1);
    EXPECT_EQ(run_halves(runner, sig, d, {a, b}), want) << sig;
  }
}

// Finite nonzero operands against the exact quotient rounded once; a flat
// count of 65 (one vector and one lane); the crouton form gives the flat bytes.
TEST(Bf16Div, RandomOperandsFlatAndCrouton) {
  const Dims d = {1, 3, 5, 70};
  const uint32_t n = count(d);
  std::vector<uint16_t> a = noise(n, 21), b = noise(n, 22);
  for (auto& h : a)
    if ((h & 0x7F80) == 0x7F80) h &= 0xBFFF;
  for (auto& h : b)
    if ((h & 0x7F80) == 0x7F80 || (h & 0x7FFF) == 0) h = 0x3F81;
  const auto r = divide_flat(a, b);
  for (uint32_t i = 0; i < n; ++i) {
    const double q = bf(a[i]) / bf(b[i]);
    if (std::fabs(q) > 3.0e38 || (q != 0 && std::fabs(q) < 1.2e-38) || (a[i] & 0x7F80) == 0 || (b[i] & 0x7F80) == 0)
      continue;  // outside the normal range: the method's truncations
    ASSERT_EQ(r[i], round_bf(q)) << std::hex << a[i] << " / " << b[i];
  }
  const std::vector<uint16_t> a65(a.begin(), a.begin() + 65), b65(b.begin(), b.begin() + 65);
  EXPECT_EQ(divide_flat(a65, b65), std::vector<uint16_t>(r.begin(), r.begin() + 65));

  Tensors ts;
  auto& ca = ts.make<BFloat16CroutonTensor>({1, 3, 5, 70});
  auto& cb = ts.make<BFloat16CroutonTensor>({1, 3, 5, 70});
  auto& co = ts.make<BFloat16CroutonTensor>({1, 3, 5, 70});
  auto put = [](BFloat16CroutonTensor& t, std::vector<uint16_t> const& v) {
    uint32_t i = 0;
    for (uint32_t h = 0; h < 3; ++h)
      for (uint32_t w = 0; w < 5; ++w)
        for (uint32_t c = 0; c < 70; ++c) at(t, 0, h, w, c) = BFloat16::from_bits(v[i++]);
  };
  put(ca, a);
  put(cb, b);
  ASSERT_EQ(bf16_div_crouton_impl(co, ca, cb), 0);
  std::vector<uint16_t> got;
  for (uint32_t h = 0; h < 3; ++h)
    for (uint32_t w = 0; w < 5; ++w)
      for (uint32_t c = 0; c < 70; ++c) {
        got.push_back(at(co, 0, h, w, c).bits());
      }
  EXPECT_EQ(got, r);
}

TEST(Bf16Div, EverySignatureRunsAsAGraph) {
  OpRunner runner;
  const Dims d = {1, 5, 7, 40};
  std::vector<uint16_t> a = noise(count(d), 4), b = noise(count(d), 5);
  for (auto& h : b)
    if ((h & 0x7FFF) == 0) h = 0x3F80;
  const auto want = divide_flat(a, b);
  for (const char* full : kSignatures) {
    const std::string sig = std::string(full).substr(std::string(full).find(' ') + 1);
    const auto tags = tags_of(sig);
    OpTensor out;
    out.tag = tags[0];
    out.dims = d;
    const auto r = runner.run(sig, {halves_t(tags[1], d, a), halves_t(tags[2], d, b)}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(decode(r.elements), want) << sig;
  }
}

}  // namespace
}  // namespace bf16_div_test
}  // namespace ops_int_test
