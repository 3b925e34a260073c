// Per-depth fixed point to half precision and the weight-scale conversions:
// the element rules on their edge cases, whole tensors against an element
// reference through the exported interface, and bad operands refused.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "float16.h"
#include "ops/common/crouton_grid.h"
#include "ops/quant/sfxp_convert.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace sfxp_convert_test {
namespace {

using trisk::sfxp::scaled_half;
using trisk::sfxp::weight_scale;
using trisk::sfxp::WeightParams;

// The element rules take a scale as its float bit pattern, because the ops read their scales from
// a 32-bit integer tensor.
uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }
// Widening half to float loses nothing, so comparing the results with == is a comparison of the
// exact half values.
float half_value(uint16_t h) { return static_cast<float>(Float16::from_bits(h)); }

// DERIVED from the bodies' operand types, with each row's alternate flag.
TEST(SfxpConvertSignatures, TheRegisteredRowsAreTheDerivedOnes) {
  // Registration has to run before the file records are walked.
  trisk::register_builtin_ops();
  using Row = std::tuple<std::string, std::string, int>;
  std::set<Row> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "quant/sfxp_convert.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      got.insert({rec->names + e.name_off, rec->sigs + e.sig_off, e.flag});
    }
  }
  const std::set<Row> want = {
      {"q::convert_d_sfxp8_to_fp16", "convert_d_sfxp8_to_fp16@fe.fB.fi", 0},
      {"q::convert_d_sfxp8_to_fp16", "convert_d_sfxp8_to_fp16@Fe.FB.Fi", 0},
      {"q::convert_d_sfxp16_to_fp16", "convert_d_sfxp16_to_fp16@fe.fH.fi", 0},
      {"q::convert_d_sfxp16_to_fp16", "convert_d_sfxp16_to_fp16@Fe.FH.Fi", 0},
      {"q::convert_d_sfxp32_to_fp16", "convert_d_sfxp32_to_fp16@fe.fs.fi", 0},
      {"q::convert_d_sfxp32_to_fp16", "convert_d_sfxp32_to_fp16@Fe.Fs.Fi", 0},
      {"q::convert_w_scale", "convert_w_scale@cH.cB.fi*2", 1},
      {"q::convert_w_scale", "convert_w_scale@CH.CB.Fi*2", 1},
      {"q::convert_w_scale^010", "convert_w_scale^010@cH.cB.fi*2", 0},
      {"q::convert_w_scale^010", "convert_w_scale^010@CH.CB.Fi*2", 0},
      {"q::convert_hw_scale", "convert_hw_scale@cH.cB.fH.fi", 0},
      {"q::convert_hw_scale", "convert_hw_scale@CH.CB.FH.Fi", 0},
  };
  // Comparing whole sets catches a missing row, an extra row and a changed flag alike. Only the
  // two plain convert_w_scale rows carry flag 1.
  EXPECT_EQ(got, want);
}

TEST(SfxpConvertRule, PerDepthEdgeCases) {
  // The first argument is the code with its zero point already taken off, so code 128 arrives here
  // as 0.
  EXPECT_EQ(scaled_half(0, fbits(3.5f)), 0x0000);  // q = 128 on 8 bits: +0.0
  EXPECT_EQ(half_value(scaled_half(0 - 128, fbits(0.5f))), -64.0f);
  EXPECT_EQ(half_value(scaled_half(0 - 32768, fbits(1.0f))), -32768.0f);
  // 16777217 becomes 16777216 as a float first.
  EXPECT_EQ(half_value(scaled_half(16777217, fbits(0x1p-24f))), 1.0f);
  // The largest finite half is 65504, so 70000 overflows to infinity, 0x7C00, and keeps its sign
  // in the next case.
  EXPECT_EQ(scaled_half(70000, fbits(1.0f)), 0x7C00);
  EXPECT_EQ(scaled_half(-70000, fbits(1.0f)), 0xFC00);
  // The product rounds to float32 before the half rounding: 2049 * 1 is a
  // tie in half precision, to even.
  EXPECT_EQ(half_value(scaled_half(2049, fbits(1.0f))), 2048.0f);
  // Halves between 2048 and 4096 are 2 apart, so 2051 lies midway between 2050 and 2052 and goes
  // up to the even one. With 2049 going down, this tells ties to even from truncation and from
  // rounding half up.
  EXPECT_EQ(half_value(scaled_half(2051, fbits(1.0f))), 2052.0f);
}

// The expected values follow one chain: the code times the signed low byte of the multiplier,
// times the per-position factor, plus the addend, halved, then shifted right with half of the last
// place added, and clamped to 0..65535. The signed form takes 128 off the code first.
TEST(SfxpConvertRule, WeightScaleEdgeCases) {
  EXPECT_EQ(weight_scale(200, 3, WeightParams{0, 1, 2}, false), 75);  // p 600, a 300, (300 + 2) >> 2
  EXPECT_EQ(weight_scale(0, 1, WeightParams{0, 1, 1}, true), 0);      // a = -64 saturates
  // 255 * 127 * 65535 is 2122350975, still far above 16 bits after the halving and the shift by 1,
  // so the result is clamped.
  EXPECT_EQ(weight_scale(255, 65535, WeightParams{0, 127, 1}, false), 65535);
  EXPECT_EQ(weight_scale(255, 65535, WeightParams{0xFFFFFFFFu, 127, 1}, false), 65535);  // the sum has no overflow
  // Only B1's low byte counts, signed: 0x1FF is -1; unsigned form takes
  // the product as 16 bits: 2 * -1 = 0xFFFE.
  EXPECT_EQ(weight_scale(2, 1, WeightParams{0, 0x1FF, 1}, false), (0xFFFE / 2 + 1) >> 1);
  // Signed form: (200 - 128) * -2 * 3 = -432, + 1000 = 568, a 284, (284 + 4) >> 3.
  EXPECT_EQ(weight_scale(200, 3, WeightParams{1000, 0xFE, 3}, true), 36);
  // Signed addend: -100 in B0 lowers the sum.
  EXPECT_EQ(weight_scale(228, 10, WeightParams{static_cast<uint32_t>(-100), 1, 1}, true), ((1000 - 100) / 2 + 1) >> 1);
  // Shift words past the type's width.
  EXPECT_EQ(weight_scale(255, 65535, WeightParams{0, 127, 40}, false), 0);
  // A huge shift count has to give 0 and must not be reduced to the word width, which would turn
  // it into a shift by 31.
  EXPECT_EQ(weight_scale(255, 65535, WeightParams{0, 127, 0xFFFFFFFFu}, false), 0);
  // A shift of 0 adds no rounding term: 3 * 5 = 15, halved to 7, and 7 is the result.
  EXPECT_EQ(weight_scale(3, 5, WeightParams{0, 1, 0}, false), 7);
}

// Reference rows of a per-depth conversion through the exported interface,
// bytes after the rows unchanged.
struct PerDepthCase {
  // tag holds the element type letter alone; the test puts f or F in front of it for the two
  // memory forms.
  std::string op, tag;
  unsigned bytes;
  std::vector<uint32_t> dims;
};

// 8-bit and 16-bit codes are unsigned with a fixed zero point at mid-range, so code 0 is -128 or
// -32768. 32-bit values are signed already and have none. A width other than 1 or 2 is read as
// four bytes.
int32_t value_of(std::vector<uint8_t> const& e, unsigned bytes, uint32_t i) {
  if (bytes == 1) return int32_t{e[i]} - 128;
  if (bytes == 2) {
    uint16_t v;
    std::memcpy(&v, &e[2 * i], 2);
    return int32_t{v} - 32768;
  }
  int32_t v;
  std::memcpy(&v, &e[4 * i], 4);
  return v;
}

TEST(SfxpConvertGraphs, PerDepthRowsAgreeWithTheElementRule) {
  // The depths 384 and 128 are multiples of 64, while 70, 65 and 1 leave a remainder, so whole and
  // partial runs along the depth are both covered.
  const std::vector<PerDepthCase> cases = {
      {"convert_d_sfxp8_to_fp16", "B", 1, {1, 2, 3, 70}},   {"convert_d_sfxp8_to_fp16", "B", 1, {1, 1, 2, 384}},
      {"convert_d_sfxp8_to_fp16", "B", 1, {2, 1, 1, 1}},    {"convert_d_sfxp16_to_fp16", "H", 2, {1, 3, 1, 70}},
      {"convert_d_sfxp16_to_fp16", "H", 2, {1, 1, 2, 384}}, {"convert_d_sfxp32_to_fp16", "s", 4, {1, 2, 2, 65}},
      {"convert_d_sfxp32_to_fp16", "s", 4, {1, 1, 1, 128}},
  };
  OpRunner runner;
  for (auto const& c : cases) {
    const uint32_t d = c.dims[3], n = c.dims[0] * c.dims[1] * c.dims[2] * d;
    std::vector<float> sc(d);
    std::mt19937 rng(d);
    // Scales run from 1 * 2^-11 to 1000. The order of the two draws inside the call is
    // unspecified, so compilers may produce different scales; the check uses the same sc and holds
    // either way.
    for (uint32_t k = 0; k < d; ++k) sc[k] = std::ldexp(static_cast<float>(rng() % 1000 + 1), -int(rng() % 12));
    for (bool tcm : {false, true}) {
      OpTensor in = tensor_of((tcm ? "F" : "f") + c.tag, c.dims, n);
      if (c.bytes == 4) {
        // Values across the whole 32-bit range, and past 2^24.
        for (uint32_t i = 0; i < n; ++i) {
          // The arithmetic shift by 0 to 23 keeps the sign and mixes small and large magnitudes.
          // The generator runs on between the two memory forms, so they get different inputs.
          const int32_t v = static_cast<int32_t>(rng()) >> (rng() % 24);
          std::memcpy(&in.elements[4 * i], &v, 4);
        }
      }
      // Float bytes go into an int32 tensor on purpose: the op takes these words as float bit
      // patterns.
      OpTensor scales = tensor(tcm ? "Fi" : "fi", {1, 1, 1, d}, bytes_of(sc));
      scales.constant = true;
      OpTensor out;
      out.tag = tcm ? "Fe" : "fe";
      out.dims = c.dims;
      // A signature names the output first and then the inputs in order.
      const std::string sig = c.op + "@" + out.tag + "." + in.tag + "." + scales.tag;
      auto r = runner.run(sig, {in, scales}, out);
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      ASSERT_EQ(r.elements.size(), 2u * n);
      for (uint32_t i = 0; i < n; ++i) {
        uint16_t got;
        std::memcpy(&got, &r.elements[2 * i], 2);
        // Depth is the innermost dimension, so i % d is the depth index and picks the scale.
        ASSERT_EQ(got, scaled_half(value_of(in.elements, c.bytes, i), fbits(sc[i % d]))) << sig << " element " << i;
      }
    }
  }
}

TEST(SfxpConvertBodies, PartialRowsLeaveTheBytesAfterTheOutputUnchanged) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 3, 70});
  auto& sc = ts.make<Int32Tensor>({1, 1, 1, 70});
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 3, 70});
  auto* x = static_cast<uint8_t*>(in.raw_data());
  auto* s = static_cast<float*>(sc.raw_data());
  // 7 is odd, so the 210 codes stay distinct after wrapping at 256, and a misplaced element cannot
  // pass by chance.
  for (unsigned i = 0; i < 210; ++i) x[i] = static_cast<uint8_t>(i * 7);
  // Half of a value from -128 to 127 is exact in half precision, so the expected results need no
  // rounding.
  for (unsigned k = 0; k < 70; ++k) s[k] = 0.5f;
  ASSERT_EQ(per_depth_sfxp8_to_fp16_impl(out, in, sc), 0);
  auto const* y = static_cast<uint8_t const*>(out.raw_data());
  for (unsigned i = 0; i < 210; ++i) {
    uint16_t v;
    std::memcpy(&v, y + 2 * i, 2);
    ASSERT_EQ(half_value(v), (static_cast<int>(x[i]) - 128) * 0.5f) << i;
  }
  // The 210 results take 420 bytes, and the 256 bytes behind them have to keep the fill pattern.
  // This relies on make leaving at least that much filled storage after the elements.
  for (unsigned i = 420; i < 420 + 256; ++i) ASSERT_EQ(y[i], kCanary) << i;
  // No pixels: nothing written.
  auto& none = ts.make<QuantUint8Tensor>({0, 1, 3, 70});
  // The output has room for a full result, so an untouched buffer comes from the empty batch and
  // not from a refusal; the call still returns 0.
  auto& out2 = ts.make<PlainFloat16Tensor>({1, 1, 3, 70});
  ASSERT_EQ(per_depth_sfxp8_to_fp16_impl(out2, none, sc), 0);
  for (unsigned i = 0; i < 420; ++i) ASSERT_EQ(static_cast<uint8_t const*>(out2.raw_data())[i], kCanary);
}

TEST(SfxpConvertBodies, FewScalesOrASmallOutputAreRefusedBeforeAnyWrite) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 2, 2, 70});
  // One value short of the depth, the nearest miss that has to be refused.
  auto& few = ts.make<Int32Tensor>({1, 1, 1, 69});
  auto& out = ts.make<PlainFloat16Tensor>({1, 2, 2, 70});
  EXPECT_EQ((per_depth_sfxpN_to_fp16_impl<PlainFloat16Tensor, QuantUint16Tensor, Int32Tensor,
                                          &trisk::sfxp::sfxp16_scale_to_fp16_x64>(out, in, few)),
            -1);
  EXPECT_TRUE(cap.contains("scales hold 69 values, the depth is 70"));
  auto& sc = ts.make<Int32Tensor>({1, 1, 1, 70});
  auto& small = ts.make<PlainFloat16Tensor>({1, 2, 2, 69});
  EXPECT_EQ((per_depth_sfxpN_to_fp16_impl<PlainFloat16Tensor, QuantUint16Tensor, Int32Tensor,
                                          &trisk::sfxp::sfxp16_scale_to_fp16_x64>(small, in, sc)),
            -1);
  for (unsigned i = 0; i < 2 * 4 * 70; ++i) ASSERT_EQ(static_cast<uint8_t const*>(out.raw_data())[i], kCanary);
  for (unsigned i = 0; i < 2 * 4 * 69; ++i) ASSERT_EQ(static_cast<uint8_t const*>(small.raw_data())[i], kCanary);
}

// The weight-scale ops against the element rule through the exported
// interface: per-column (both forms, both zero offsets) and per-position.
TEST(SfxpConvertGraphs, WeightScaleAgreesWithTheElementRule) {
  OpRunner runner;
  struct Case {
    std::string op;
    int32_t in_off;
    // Whether the element rule takes 128 off the code. The plain convert_w_scale stays unsigned at
    // offset 128, while the other two ops turn signed in the cases with a nonzero offset. Offset
    // 77 still expects 128 to come off, as the rule is not given the offset.
    bool is_signed;
    std::vector<uint32_t> dims;
  };
  const std::vector<Case> cases = {
      {"convert_w_scale", 0, false, {1, 5, 6, 40}},      {"convert_w_scale", 128, false, {2, 9, 4, 32}},
      {"convert_w_scale^010", 128, true, {1, 5, 7, 33}}, {"convert_w_scale^010", 0, false, {1, 3, 9, 8}},
      {"convert_hw_scale", 0, false, {1, 10, 6, 33}},    {"convert_hw_scale", 77, true, {2, 3, 5, 40}},
  };
  for (auto const& c : cases) {
    const bool hw = c.op == "convert_hw_scale";
    const uint32_t H = c.dims[1], W = c.dims[2], n = c.dims[0] * H * W * c.dims[3];
    std::mt19937 rng(n);
    // The addend runs from -1000 to 3999, stored wrapped. Bit 8 of the multiplier is set so that a
    // body reading more than the low byte fails; a low byte of 199 counts as -57. The shift stays
    // within 1 to 15.
    const WeightParams p{static_cast<uint32_t>(rng() % 5000) - 1000u, 0x100u | (rng() % 200), 1 + rng() % 15};
    // The per-column ops read multipliers in groups of four columns, so the width is rounded up: 6
    // columns need 8 entries and 9 need 12. The per-position op needs exactly H * W.
    std::vector<uint32_t> m(hw ? H * W : (W + 3) / 4 * 4);
    for (auto& v : m) v = rng();  // the upper bits are not read
    std::vector<uint16_t> m16(m.begin(), m.end());
    for (bool tcm : {false, true}) {
      const std::string C = tcm ? "C" : "c", F = tcm ? "F" : "f";
      OpTensor in = tensor_of(C + "B", c.dims, n, c.in_off, 0.5f);
      OpTensor mult = hw ? tensor(F + "H", {1, 1, H, W}, bytes_of(m16)) : tensor(F + "i", {1, 1, 1, uint32_t(m.size())}, bytes_of(m));
      mult.constant = true;
      // The order of the three words is fixed: addend, multiplier, shift.
      OpTensor par = tensor(F + "i", {1, 1, 1, 3}, bytes_of(std::vector<uint32_t>{p.addend, p.multiplier, p.shift}));
      par.constant = true;
      OpTensor out;
      out.tag = C + "H";
      out.dims = c.dims;
      // Two operands of one type in a row are written "*2".
      const std::string sig =
          c.op + "@" + out.tag + "." + in.tag + "." + (hw ? mult.tag + "." + par.tag : par.tag + "*2");
      auto r = runner.run(sig, {in, mult, par}, out);
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      for (uint32_t i = 0; i < n; ++i) {
        // Elements run batch, row, column, depth. The batch is dropped from the index, so the
        // batches share one set of multipliers.
        const uint32_t w = (i / c.dims[3]) % W, h = (i / c.dims[3] / W) % H;
        const uint16_t mm = hw ? m16[h * W + w] : static_cast<uint16_t>(m[w]);
        uint16_t got;
        std::memcpy(&got, &r.elements[2 * i], 2);
        ASSERT_EQ(got, weight_scale(in.elements[i], mm, p, c.is_signed)) << sig << " element " << i;
      }
    }
  }
}

// The last, partial column group: the output block's columns beyond the
// width come from the input block's columns beyond it.
TEST(SfxpConvertBodies, APartialColumnGroupConvertsAllFourColumns) {
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({1, 8, 5, 32});
  auto& out = ts.make<QUint16CroutonTensor>({1, 8, 5, 32});
  auto& mult = ts.make<Int32Tensor>({1, 1, 1, 8});
  auto& par = ts.make<Int32Tensor>({1, 1, 1, 3});
  const trisk::ops_int::CroutonGrid<QUint8CroutonTensor> gi(in);
  const trisk::ops_int::CroutonGrid<QUint16CroutonTensor> go(out);
  // The columns are written through the block table up to 8, since raw element access by shape
  // would stop at the width of 5.
  for (unsigned h = 0; h < 8; ++h)
    for (unsigned w = 0; w < 8; ++w)
      for (unsigned k = 0; k < 32; ++k)
        static_cast<uint8_t*>(*gi.entry(0, h, w, k))[QUint8CroutonTensor::layout::offset_in_block(h, w, k)] =
            static_cast<uint8_t>(h * 31 + w * 7 + k);
  auto* mw = static_cast<uint32_t*>(mult.raw_data());
  for (unsigned w = 0; w < 8; ++w) mw[w] = 10 + w;
  auto* pw = static_cast<uint32_t*>(par.raw_data());
  pw[0] = 4;
  pw[1] = 1;
  pw[2] = 2;
  // The last template argument 0 selects the unsigned form, which is why the check below passes
  // false to the element rule.
  ASSERT_EQ((per_channel_quant_convert_impl<QUint16CroutonTensor, QUint8CroutonTensor, Int32Tensor, 0>(out, in, mult,
                                                                                                       par)),
            0);
  const WeightParams p{4, 1, 2};
  for (unsigned h = 0; h < 8; ++h)
    for (unsigned w = 0; w < 8; ++w)  // columns 5-7 past the width of 5
      for (unsigned k = 0; k < 32; ++k) {
        // The code repeats the fill formula, wrapped at 256. For h = 1, w = 5, k = 0 it is 66;
        // times 15 plus 4 is 994, halved 497, and (497 + 2) >> 2 gives 124.
        const uint8_t q = static_cast<uint8_t>(h * 31 + w * 7 + k);
        uint16_t got;
        // offset_in_block counts elements, so the 16-bit output needs it doubled to reach the
        // byte.
        std::memcpy(&got,
                    static_cast<uint8_t const*>(*go.entry(0, h, w, k)) +
                        2 * QUint16CroutonTensor::layout::offset_in_block(h, w, k),
                    2);
        ASSERT_EQ(got, weight_scale(q, static_cast<uint16_t>(10 + w), p, false)) << h << " " << w << " " << k;
      }
}

TEST(SfxpConvertBodies, ShortMultipliersOrParametersAreRefusedBeforeAnyWrite) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({1, 8, 5, 32}, 128);
  auto& out = ts.make<QUint16CroutonTensor>({1, 8, 5, 32});
  auto& seven = ts.make<Int32Tensor>({1, 1, 1, 7});
  auto& eight = ts.make<Int32Tensor>({1, 1, 1, 8});
  auto& two = ts.make<Int32Tensor>({1, 1, 1, 2});
  auto& three = ts.make<Int32Tensor>({1, 1, 1, 3});
  // The contents do not matter to the refusals, but they should be defined in case a body reads
  // them.
  std::memset(three.raw_data(), 0, 12);
  auto body = &per_channel_quant_convert_impl<QUint16CroutonTensor, QUint8CroutonTensor, Int32Tensor, 1>;
  EXPECT_EQ(body(out, in, seven, three), -1);
  EXPECT_TRUE(cap.contains("multipliers hold 7 entries, 8 columns are read"));
  EXPECT_EQ(body(out, in, eight, two), -1);
  EXPECT_TRUE(cap.contains("parameter record holds 2 words, 3 are read"));
  // One short of 8 * 5. The per-position form counts the true width of 5 here, unlike the
  // per-column form, which asks for 8.
  auto& hw_few = ts.make<QuantUint16Tensor>({1, 1, 1, 39});
  EXPECT_EQ(per_channel_quant_convert_hw_impl(out, in, hw_few, three), -1);
  EXPECT_TRUE(cap.contains("multipliers hold 39 entries, 8 x 5 positions are read"));
  // Multipliers and parameters are both long enough here, so the refusal can only come from the
  // output being one column narrower than the input.
  auto& narrow = ts.make<QUint16CroutonTensor>({1, 8, 4, 32});
  EXPECT_EQ(body(narrow, in, eight, three), -1);
  // Checked once after the refused calls, over whole blocks of 2048 bytes, so a write to the
  // unused columns would show as well.
  for (unsigned i = 0; i < out.blocktab_len(); ++i)
    for (unsigned j = 0; j < 2048; ++j) ASSERT_EQ(static_cast<uint8_t const*>(*out.blocktab_at(i))[j], kCanary);
}

}  // namespace
}  // namespace sfxp_convert_test
}  // namespace ops_int_test
