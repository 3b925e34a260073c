// Round16: all 65,536 codes against an integer model of the fixed-point steps
// over a table of input steps, exact rounding (ties to even, also below zero)
// where the steps are powers of two, the tie at F = 6 fraction bits,
// saturation, three-row tiles, and the four signatures through the interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/quant/round.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"

namespace ops_int_test {
namespace round_test {
namespace {

using trisk::round16::element;
using trisk::round16::make_params;

// The steps written out: bits + 1, mantissa bits 1 to 22 with bit 22 set,
// exponent field - 126; then the per-element rule, in plain integer arithmetic.
struct Split {
  // f is about M / 2^23 * 2^E, with M from 2^22 to 2^23 - 1. For 1.0f, M is 2^22 and E is 1; for
  // 0.5f, M is the same and E is 0.
  int64_t M;
  int E;
};
Split split(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  // Rounds off the lowest mantissa bit, half up. It has to come before the fields are taken out,
  // since a carry out of the mantissa runs into the exponent field.
  b += 1;
  return {static_cast<int64_t>(((b >> 1) & 0x3FFFFF) | 0x400000), static_cast<int>((b >> 23) & 0xFF) - 126};
}
int64_t floor_div_pow2(int64_t v, int s) {  // floor(v / 2^s)
  // Plain division truncates toward zero, so the magnitude of a negative v is rounded up first: -5
  // with s = 2 gives -((5 + 3) / 4) = -2, where -5 / 4 is -1. s has to be 0 to 62.
  const int64_t d = int64_t{1} << s;
  return v >= 0 ? v / d : -((-v + d - 1) / d);
}
uint16_t model(uint16_t x, int32_t off_in, float step_in, int32_t off_out, float inv_out) {
  const Split si = split(step_in), so = split(inv_out);
  // G is the second right shift and F the number of fraction bits left in v. Step 1.0 has E = 1,
  // so G = 7 and F = 6; 2^-17 has G = 8 and F = 22; 2^13 has G = 0 and F = 0, where v is already
  // whole.
  const int G = si.E >= 0 ? std::max(8 - si.E, 0) : 8;
  const int F = 14 - si.E - G;
  int64_t v = floor_div_pow2((x - off_in) * si.M, 9);
  if (G > 0) v = floor_div_pow2(v + (int64_t{1} << (G - 1)), G);  // half up
  int64_t n = v;
  if (F >= 1) {
    const int64_t one = int64_t{1} << F;
    const int64_t fl = floor_div_pow2(v, F), frac = v - fl * one;
    // fl is a floor, so one rule serves both signs: -2.5 has fl = -3 and frac at exactly half, -3
    // is odd, and n becomes -2.
    n = frac * 2 > one ? fl + 1 : frac * 2 < one ? fl : (fl % 2 == 0 ? fl : fl + 1);
  }
  const int L = std::max(so.E, 0), R = so.E < 0 ? -so.E : 0;
  const int64_t nl = std::clamp<int64_t>(n * (int64_t{1} << L), INT32_MIN, INT32_MAX);
  // The output scaling rounds down, not to nearest. With inv_out = 0.25, M is 2^22 and R is 1, so
  // n = 3 gives p = 1 and then 0 before the offset.
  const int64_t p = std::clamp<int64_t>(floor_div_pow2(nl * so.M, 23), INT32_MIN, INT32_MAX);
  const int64_t r = floor_div_pow2(p, R) + off_out;
  return static_cast<uint16_t>(std::clamp<int64_t>(r, 0, 65535));
}

std::vector<float> step_table() {
  std::vector<float> v = {1.0f, 0.5f, 0.01f, 0.3f, 3.7f, 100.0f, 0.00123f};
  for (int e = -17; e <= 13; ++e) v.push_back(std::ldexp(1.0f, e));
  return v;
}

TEST(Round16Signatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "quant/round.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_STREQ(rec->names + rec->impls[i].name_off, "q::Round16");
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x42u);
      got.insert(rec->sigs + rec->impls[i].sig_off);
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{"Round16@fH*2", "Round16@FH*2", "Round16@cH*2", "Round16@CH*2"}));
}

TEST(Round16Rule, EveryCodeAgainstTheModelAndExactWherePowersOfTwo) {
  for (float s : step_table())
    for (int32_t off_in : {0, 1000, 32768, 65535})
      for (auto [off_out, out_step] : {std::pair{0, 1.0f}, {30000, 1.0f}, {100, 0.3f}, {5, 4.0f}, {32768, 0.01f}}) {
        const auto p = make_params(off_in, s, off_out, 1.0f / out_step);
        // ilogb drops the mantissa, so the first test holds just for powers of two. An output step
        // other than 1 goes through the rounding-down output scaling, so those cases are held to
        // the model alone.
        const bool exact = std::ldexp(1.0f, std::ilogb(s)) == s && out_step == 1.0f;
        for (uint32_t q = 0; q < 65536; ++q) {
          const uint16_t got = element(p, static_cast<uint16_t>(q));
          ASSERT_EQ(got, model(static_cast<uint16_t>(q), off_in, s, off_out, 1.0f / out_step))
              << "step " << s << " off_in " << off_in << " out " << out_step << " q " << q;
          if (exact) {
            // nearbyint takes ties to even in the default rounding mode, and the product is exact
            // in double, so this check does not lean on the model.
            const double r = std::nearbyint((double(q) - off_in) * s) + off_out;
            ASSERT_EQ(got, static_cast<uint16_t>(std::clamp(r, 0.0, 65535.0))) << s << " " << q;
          }
        }
      }
}

TEST(Round16Rule, TiesToEvenOnBothSidesAndTheTieAtSixFractionBits) {
  auto p = make_params(0, 1.0f, 0, 1.0f);
  for (uint16_t q : {0, 1, 2, 777, 65535}) EXPECT_EQ(element(p, q), q);
  p = make_params(0, 0.5f, 0, 1.0f);
  EXPECT_EQ(element(p, 5), 2);  // 2.5
  EXPECT_EQ(element(p, 7), 4);  // 3.5
  // The output offset of 100 keeps negative results above the clamp at 0; without it they would
  // all read 0.
  p = make_params(10, 0.5f, 100, 1.0f);
  EXPECT_EQ(element(p, 5), 98);  // -2.5 -> -2
  EXPECT_EQ(element(p, 3), 96);  // -3.5 -> -4
  EXPECT_EQ(element(p, 9), 100);  // -0.5 -> 0
  EXPECT_EQ(element(p, 7), 98);   // -1.5 -> -2
  // 2.5 + 2^-12 with six fraction bits is the tie 2.5: 2, not 3.
  p = make_params(0, 0.625f + 0x1p-14f, 0, 1.0f);
  // E is 0, so G is 8: 4 * M >> 9 is 40964, and (40964 + 128) >> 8 is 160, which is 2.5 * 64. The
  // small excess is gone before the tie is decided.
  EXPECT_EQ(p.F, 6);
  EXPECT_EQ(element(p, 4), 2);
  // Saturation at both ends.
  p = make_params(100, 1.0f, 0, 1.0f);
  EXPECT_EQ(element(p, 50), 0);
  p = make_params(0, 4.0f, 1000, 1.0f);
  EXPECT_EQ(element(p, 60000), 65535);
}

TEST(Round16Graphs, FlatCroutonAndVtcmFromTheirSignaturesThreeRowTiles) {
  OpRunner runner;
  for (std::vector<uint32_t> dims : {std::vector<uint32_t>{1, 3, 7, 40}, {2, 11, 5, 33}}) {
    OpTensor in = tensor_of("fH", dims, 7, 20000, 0.37f);
    OpTensor out = out_of("fH", dims, 3000, 0.5f);
    const auto p = make_params(in.offset, in.step, out.offset, 1.0f / out.step);
    for (std::string tag : {"fH", "FH", "cH", "CH"}) {
      in.tag = out.tag = tag;
      in.constant = is_crouton(tag);
      auto r = runner.run("Round16@" + tag + "*2", {in}, out);
      ASSERT_EQ(r.load, 0) << tag;
      ASSERT_EQ(r.status, 0);
      for (uint32_t k = 0; k < in.count(); ++k) {
        uint16_t x, y;
        std::memcpy(&x, &in.elements[2 * k], 2);
        std::memcpy(&y, &r.elements[2 * k], 2);
        ASSERT_EQ(y, element(p, x)) << tag << " " << k;
        ASSERT_EQ(y, model(x, in.offset, in.step, out.offset, 1.0f / out.step));
      }
    }
  }
}

TEST(Round16Bodies, ThreeRowsAndAnOutputTooSmall) {
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 3, 5, 7}, 0, 0.5f);
  for (unsigned k = 0; k < 105; ++k) static_cast<uint16_t*>(in.raw_data())[k] = static_cast<uint16_t>(k);
  auto& out = ts.make<QuantUint16Tensor>({1, 3, 5, 7}, 0, 1.0f);
  ASSERT_EQ(round_impl(out, in), 0);
  for (unsigned k = 0; k < 105; ++k) {
    // k * 0.5 with ties to even: an odd k is a tie and moves up only from an odd half. k = 5 gives
    // 2, k = 7 gives 4.
    const unsigned want = (k / 2) + ((k % 2 == 1) && ((k / 2) % 2 == 1));
    ASSERT_EQ(static_cast<uint16_t const*>(out.raw_data())[k], want) << k;
  }
  auto& small = ts.make<QuantUint16Tensor>({1, 2, 5, 7}, 0, 1.0f);
  EXPECT_EQ(round_impl(small, in), -1);
  // The untouched first byte shows that the size check comes before the first write.
  EXPECT_EQ(static_cast<uint8_t const*>(small.raw_data())[0], kCanary);
}

}  // namespace
}  // namespace round_test
}  // namespace ops_int_test
