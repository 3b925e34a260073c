// Float16 floor division: every code of a by a table of divisors against an
// exact rational model of floor(a / b) written here (the quotient's floor
// settled by exact products in double precision, then the test's own
// rounding to half), IEEE results for zero divisors and non-finite operands,
// the refusal of operands of other shapes, and each signature as a graph.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ops/elementwise/fp16_recip_div.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_floor_div_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch

// The order of the early returns matters: NaN operands first, then the undefined quotients, then
// infinities and zeros. What is left is finite and nonzero on both sides. A NaN operand comes back
// with its quiet bit set, a's before b's.
uint16_t floor_div_model(uint16_t a, uint16_t b) {
  if (nan16(a)) return a | 0x200;
  if (nan16(b)) return b | 0x200;
  // Taken from the bits, not from the values, so that a zero's sign counts: 1 / -0 is -inf
  // (0xFC00).
  const uint16_t sign = (a ^ b) & 0x8000;
  const double va = value16(a), vb = value16(b);
  if (std::isnan(va / vb)) return 0x7E00;  // 0 / 0, inf / inf
  if (std::isinf(va) || vb == 0) return sign | 0x7C00;
  // Must precede the infinite divisor's line: 0 / -inf is -0, where that line would give -1.
  if (va == 0) return sign;
  if (std::isinf(vb)) return sign ? 0xBC00 : 0x0000;  // a tiny quotient: 0 or -1
  const double q = va / vb;
  // 2^17 is far past 65504, the largest finite half, so the result is already known to be
  // infinite.
  if (q >= 131072.0) return 0x7C00;
  if (q <= -131072.0) return 0xFC00;
  // |f| < 2^17 + 1 and b's 11 bits: f b is exact.
  double f = std::floor(q);
  // Moves f until f <= a / b < f + 1. Multiplying by a negative b turns the inequalities round,
  // hence the two branches. For 7 / -4, q = -1.75 and f = -2: the products 8 and 4 enclose 7, so f
  // stays.
  if (vb > 0) {
    while (f * vb > va) f -= 1;
    while ((f + 1) * vb <= va) f += 1;
  } else {
    while (f * vb < va) f -= 1;
    while ((f + 1) * vb >= va) f += 1;
  }
  // Floors below the cutoff can still overflow here: 65504 / 0.5 = 131008 is under 131072 and
  // rounds to infinity.
  return round16(f);
}

// One lane per half code, so a single call covers all dividends for one divisor, subnormals,
// infinities and NaNs included.
TEST(Fp16FloorDiv, EveryCodeByTheDivisorTableIsTheExactFloor) {
  Tensors ts;
  const Dims d = {1, 8, 64, 128};  // 65536 lanes
  auto& a = ts.make<PlainFloat16Tensor>(d);
  auto& b = ts.make<PlainFloat16Tensor>(d);
  auto& out = ts.make<PlainFloat16Tensor>(d);
  auto* pa = static_cast<uint16_t*>(a.raw_data());
  auto* pb = static_cast<uint16_t*>(b.raw_data());
  for (uint32_t c = 0; c < 65536; ++c) pa[c] = uint16_t(c);
  // 1, 2, 3, 7, -4, 0.5, 2^-20, 65504, 0, inf (and -0, -inf).
  for (uint16_t div : {0x3C00, 0x4000, 0x4200, 0x4700, 0xC400, 0x3800, 0x0010, 0x7BFF, 0x0000, 0x7C00, 0x8000, 0xFC00}) {
    // The divisor fills a whole tensor because the operator refuses operands of differing shapes
    // and would not broadcast a scalar.
    for (uint32_t c = 0; c < 65536; ++c) pb[c] = div;
    ASSERT_EQ(elementwise_floor_div_fp16_sarn(out, a, b), 0);
    auto const* po = static_cast<uint16_t const*>(out.raw_data());
    for (uint32_t c = 0; c < 65536; ++c) {
      const uint16_t want = floor_div_model(uint16_t(c), div);
      // A NaN result is checked only for being NaN; its sign and payload are left open.
      if (nan16(want))
        ASSERT_TRUE(nan16(po[c])) << std::hex << c << " / " << div;
      else
        ASSERT_EQ(po[c], want) << std::hex << c << " / " << div << " got " << po[c];
    }
    ASSERT_EQ(after_storage(out)[0], kCanary);
  }
}

// Hand-worked results checked against both the operator and the model, which ties down the model
// the other tests rely on. Here 0 / 0 must match 0x7E00 bit for bit.
TEST(Fp16FloorDiv, TheNamedCases) {
  struct Case {
    uint16_t a, b, r;
  };
  // 7/2 = 3, -7/2 = -4, -1/4 = -1, 1/4 = 0, 6/3 = 2, -6/3 = -2, 100/7 = 14,
  // -100/7 = -15, -0/5 = -0, -5.5/1 = -6, -subnormal/1 = -1; 1/0 = inf,
  // -1/0 = -inf, 0/0 NaN, inf/2 = inf, 3/inf = 0, -3/inf = -1, 65504/0.5 = inf.
  const Case cases[] = {{0x4700, 0x4000, 0x4200}, {0xC700, 0x4000, 0xC400}, {0xBC00, 0x4400, 0xBC00},
                        {0x3C00, 0x4400, 0x0000}, {0x4600, 0x4200, 0x4000}, {0xC600, 0x4200, 0xC000},
                        {0x5640, 0x4700, 0x4B00}, {0xD640, 0x4700, 0xCB80}, {0x8000, 0x4500, 0x8000},
                        {0xC580, 0x3C00, 0xC600}, {0x8001, 0x3C00, 0xBC00}, {0x3C00, 0x0000, 0x7C00},
                        {0xBC00, 0x0000, 0xFC00}, {0x0000, 0x0000, 0x7E00}, {0x7C00, 0x4000, 0x7C00},
                        {0x4200, 0x7C00, 0x0000}, {0xC200, 0x7C00, 0xBC00}, {0x7BFF, 0x3800, 0x7C00}};
  Tensors ts;
  const uint32_t n = sizeof(cases) / sizeof(cases[0]);
  auto& a = ts.make<F16CroutonTensor>({1, 1, 1, n});
  auto& b = ts.make<F16CroutonTensor>({1, 1, 1, n});
  auto& out = ts.make<F16CroutonTensor>({1, 1, 1, n});
  for (uint32_t i = 0; i < n; ++i) {
    // Crouton storage is split into blocks, so lanes are set by coordinate, not through a flat
    // pointer as in the sweep.
    at(a, 0, 0, 0, i) = Float16::from_bits(cases[i].a);
    at(b, 0, 0, 0, i) = Float16::from_bits(cases[i].b);
  }
  ASSERT_EQ(elementwise_floor_div_fp16_sarn(out, a, b), 0);
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(at(out, 0, 0, 0, i).bits(), cases[i].r) << std::hex << cases[i].a << " / " << cases[i].b;
    EXPECT_EQ(floor_div_model(cases[i].a, cases[i].b), cases[i].r) << std::hex << cases[i].a << " / " << cases[i].b;
  }
}

// A depth of 1 against 40 would be a valid broadcast elsewhere; here it gives status 2 and no
// write.
TEST(Fp16FloorDiv, OperandsOfAnotherShapeAreRefused) {
  Tensors ts;
  auto& a = ts.make<PlainFloat16Tensor>({1, 3, 5, 40});
  auto& b = ts.make<PlainFloat16Tensor>({1, 3, 5, 1});
  auto& out = ts.make<PlainFloat16Tensor>({1, 3, 5, 40});
  zp_test::LogCapture log(1);
  EXPECT_EQ(elementwise_floor_div_fp16_sarn(out, a, b), 2);
  EXPECT_TRUE(log.contains("ElementwiseFloorDiv.fp16: the operands are not of one shape"));
  EXPECT_TRUE(untouched(out));
  // The operands now agree with each other and only the output is a channel short, so this covers
  // the check of the output's shape.
  auto& small = ts.make<PlainFloat16Tensor>({1, 3, 5, 39});
  EXPECT_EQ(elementwise_floor_div_fp16_sarn(small, a, a), 2);
  EXPECT_TRUE(untouched(small));
}

TEST(Fp16FloorDiv, EverySignatureRunsAsAGraph) {
  OpRunner runner;
  // Height, width and depth are no multiples of the crouton's 8, 4 and 32, so its edge blocks are
  // partly filled.
  const Dims d = {1, 5, 7, 40};
  const auto a = noise(count(d), 5), b = noise(count(d), 6);
  for (std::string sig : {"ElementwiseFloorDiv.fp16@fe*3", "ElementwiseFloorDiv.fp16.tcm@Fe*3",
                          "ElementwiseFloorDiv.fp16@ce*3", "ElementwiseFloorDiv.fp16.tcm@Ce*3"}) {
    // The first tag is the output's, the next two the operands'; this operator takes no broadcast
    // word.
    const auto tags = tags_of(sig);
    OpTensor out;
    out.tag = tags[0];
    out.dims = d;
    const auto r = runner.run(sig, {halves_t(tags[1], d, a), halves_t(tags[2], d, b)}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    const auto got = decode(r.elements);
    for (size_t i = 0; i < got.size(); ++i) {
      const uint16_t want = floor_div_model(a[i], b[i]);
      if (nan16(want))
        ASSERT_TRUE(nan16(got[i])) << sig << " " << i;
      else
        ASSERT_EQ(got[i], want) << sig << " " << std::hex << a[i] << " / " << b[i];
    }
  }
}

}  // namespace
}  // namespace fp16_floor_div_test
}  // namespace ops_int_test
