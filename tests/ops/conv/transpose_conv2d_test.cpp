// Filter rotation and the reference 2-D transposed convolution: signatures,
// rotation bit for bit (flat) and through real values (generic), the
// transposed convolution against the scalar model, its edge cases, the
// warning line and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/conv/transpose_conv2d.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/conv/conv_model.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace transpose_conv2d_test {
namespace {

using namespace conv_model;

// Gathers what is registered for one source path and compares it as a whole map, so a missing
// signature fails just as an additional one does, and so does a path that matches nothing.
TEST(TransposeConv2dSignatures, TheRegisteredSignaturesAndSizeCodesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "conv/transpose_conv2d.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      // Only the low byte of the code is compared; the higher bits are left out of the test.
      got[sig] = rec->impls[i].size_align_code & 0xFF;
      // The name must be "q::" plus the part of the signature before '@': "RotateHW180@ff*2"
      // belongs to "q::RotateHW180".
      EXPECT_EQ("q::" + sig.substr(0, sig.find('@')), std::string(rec->names + rec->impls[i].name_off));
    }
  }
  const std::map<std::string, uint32_t> want = {{"RotateHW180@ff*2", 0x42}, {"RotateHW180@Ff*2", 0x42},
                                                {"RotateHW180@fe*2", 0x42}, {"RotateHW180@Fe*2", 0x42},
                                                {"RotateHW180@t*2", 0x42},  {"TransposeConv2D@t*6", 0x82}};
  EXPECT_EQ(got, want);
}

TEST(RotateHW180, FlatFormsMoveRowsBitForBitAndTheGenericFormMovesValues) {
  OpRunner runner;
  std::mt19937 rng(0x16105);
  for (std::string tag : {"ff", "Ff", "fe", "Fe"}) {
    // The extents include a 1 x 1 filter, which must come out unchanged, and a 5 x 3 one, whose
    // centre (2, 1) maps to itself.
    for (std::vector<uint32_t> dims : {std::vector<uint32_t>{3, 2, 2, 3}, {1, 1, 4, 2}, {5, 3, 1, 1}}) {
      SCOPED_TRACE(tag + " " + std::to_string(dims[0]) + "x" + std::to_string(dims[1]));
      Q in = random_q(tag, dims, rng);
      auto r = runner.run("RotateHW180@" + tag + "*2", {operand(in)}, result(tag, dims));
      ASSERT_EQ(r.status, 0);
      const auto got = codes_of(tag, r.elements);
      // Position (h, w) moves to (H - 1 - h, W - 1 - w) while the two channel indices stay. In the
      // 3 x 2 x 2 x 3 case, (0, 1) goes to (2, 0), so its first element lands at (2 * 2 + 0) * 6 =
      // 24.
      for (uint32_t h = 0; h < dims[0]; ++h)
        for (uint32_t w = 0; w < dims[1]; ++w)
          for (uint32_t a = 0; a < dims[2]; ++a)
            for (uint32_t b = 0; b < dims[3]; ++b)
              ASSERT_EQ(got[((size_t(dims[0] - 1 - h) * dims[1] + (dims[1] - 1 - w)) * dims[2] + a) * dims[3] + b],
                        in.at(h, w, a, b));
    }
  }
  // Generic: (0, 0) of a 3 x 2 filter lands at (2, 1), requantized into the output's own step.
  Q in = random_q("fB", {3, 2, 2, 2}, rng, 100, 0.5f);
  auto r = runner.run("RotateHW180@t*2", {operand(in)}, result("fB", {3, 2, 2, 2}, 90, 0.25f));
  ASSERT_EQ(r.status, 0);
  const auto got = codes_of("fB", r.elements);
  // Input and output have different steps, so codes can't be compared directly as above; the
  // expected code is the input's real value stored in the output's terms. The index a runs over
  // both channel dimensions at once, split by a / 2 and a % 2.
  for (uint32_t h = 0; h < 3; ++h)
    for (uint32_t w = 0; w < 2; ++w)
      for (uint32_t a = 0; a < 4; ++a)
        ASSERT_EQ(got[((2 - h) * 2 + (1 - w)) * 4 + a], store("fB", 90, 0.25f, real(in, h, w, a / 2, a % 2)));
}

TEST(TransposeConv2d, EqualsTheModelBitForBitOverTypesAndStrides) {
  OpRunner runner;
  std::mt19937 rng(0x2105);
  struct C {
    std::string io, filt;
    uint32_t N, Hi, Wi, Ci, Hf, Wf, Co, sh, sw, Ho, Wo;
    std::vector<uint32_t> pad;
  };
  // Inputs reach (in - 1) * stride + filter positions along an axis: 7 x 9 in the first case,
  // which is its whole output, but 4 x 7 in the second. That one asks for 5 x 8, so its last row
  // and column get no input.
  for (C const& c : {C{"ff", "ff", 1, 3, 4, 2, 3, 3, 3, 2, 2, 7, 9, {}},
                     C{"fB", "fB", 2, 3, 3, 3, 2, 3, 2, 1, 2, 5, 8, {}},
                     C{"cB", "fB", 1, 4, 3, 33, 3, 2, 2, 2, 3, 10, 9, {0, 1, 2, 0}},  // extra rows: bias x scale
                     C{"ce", "fe", 1, 3, 3, 2, 2, 2, 3, 3, 3, 8, 8, {}},
                     C{"fH", "fB", 1, 2, 5, 2, 4, 1, 2, 1, 1, 5, 5, {}}}) {
    SCOPED_TRACE(c.io);
    const bool q = kind(c.io) == 'B' || kind(c.io) == 'H';
    Q in = random_q(c.io, {c.N, c.Hi, c.Wi, c.Ci}, rng, q ? 110 : 0, q ? 0.05f : 1.0f);
    in.pad = c.pad;
    Q f = random_q(c.filt, {c.Hf, c.Wf, c.Ci, c.Co}, rng, kind(c.filt) == 'B' ? 128 : 0, kind(c.filt) == 'B' ? 0.02f : 1);
    std::vector<float> bias(c.Co), scale(c.Co);
    for (uint32_t k = 0; k < c.Co; ++k) {
      // The cast to int comes before the subtraction, so the value can go below zero instead of
      // wrapping round as unsigned. Biases run from -5 to 5 in quarters, which floats hold
      // exactly.
      bias[k] = float(int(rng() % 41) - 20) / 4.0f;
      scale[k] = k == 1 ? 0.0f : 0.5f + float(rng() % 8) / 4.0f;  // a zero scale gives zero
    }
    const int32_t oo = q ? 120 : 0;
    const float os = q ? 0.07f : 1.0f;
    // The count in the signature includes the output: "t*6" is one result and the five operands
    // given here.
    auto r = runner.run("TransposeConv2D@t*6",
                        {operand(in), operand(f), floats(bias), konst("s4", {1, c.sh, c.sw, 1}), floats(scale)},
                        result(c.io, {c.N, c.Ho, c.Wo, c.Co}, oo, os));
    ASSERT_EQ(r.status, 0);
    // Codes are compared without a tolerance, so a change in how the op or the model rounds or
    // orders its sums can show up here.
    EXPECT_EQ(codes_of(c.io, r.elements),
              stored(c.io, oo, os, transpose_conv(in, f, bias, scale, {c.N, c.Ho, c.Wo, c.Co, c.sh, c.sw})));
  }
}

// Stride 2, a 3 x 3 filter, a 2 x 2 input, a 5 x 5 output: (4, 4) takes only
// input (1, 1) through tap (2, 2); (1, 1) only input (0, 0) through (1, 1).
TEST(TransposeConv2d, TheTapsOfTheStrideTwoCase) {
  OpRunner runner;
  // Inputs are powers of ten and weights powers of two, so a product tells which input met which
  // tap.
  std::vector<float> x = {1, 10, 100, 1000}, w(9);
  for (unsigned i = 0; i < 9; ++i) w[i] = float(1u << i);
  zp_test::LogCapture log(1);
  auto r = runner.run("TransposeConv2D@t*6",
                      {konst("ff", {1, 2, 2, 1}, bytes_of(x)), konst("ff", {3, 3, 1, 1}, bytes_of(w)), floats({0}),
                       konst("s4", {1, 2, 2, 1}), floats({1})},
                      result("ff", {1, 5, 5, 1}));
  ASSERT_EQ(r.status, 0);
  std::vector<float> y(25);
  std::memcpy(y.data(), r.elements.data(), 100);
  // Element 24 is (4, 4), and tap (2, 2) is weight 8, 2^8 = 256. Element 6 is (1, 1), with tap (1,
  // 1) as weight 4, 2^4 = 16.
  EXPECT_EQ(y[24], 1000.0f * 256.0f);
  EXPECT_EQ(y[6], 1.0f * 16.0f);
  EXPECT_EQ(y[0], 1.0f);
  EXPECT_TRUE(log.contains(
      "transpose_conv2d:81:WARNING:TransposeConv2d_valid using reference code! in(h x w x d)=2x2x1 filt(h x w)=3x3 "
      "stride(h x w)=2x2, (GraphStatus transpose_conv2d_ref_impl(Ttype &, const Ttype &, const filt_Ttype &, const "
      "Tensor &, const Tensor &, const Tensor &) [Ttype = Tensor, filt_Ttype = Tensor])\n"));
}

TEST(TransposeConv2dRefusals, StrideZeroAndShortOperandsAreRefusedWithTheOutputUntouched) {
  using PF = PlainFloatTensor;
  Tensors ts;
  auto& out = ts.make<PF>({1, 5, 5, 2});
  auto& in = ts.make<PF>({1, 2, 2, 3});
  auto& f = ts.make<PF>({3, 3, 3, 2});
  auto& f_narrow = ts.make<PF>({3, 3, 2, 2});
  // The stride is carried by the middle two extents, so a zero height stride is a tensor with a
  // zero extent.
  auto& s0 = ts.make<PF>({1, 0, 2, 1});
  auto& s2 = ts.make<PF>({1, 2, 2, 1});
  auto& ch2 = ts.make<PF>({1, 1, 1, 2});
  auto& ch1 = ts.make<PF>({1, 1, 1, 1});
  auto& rot_out = ts.make<PF>({3, 3, 2, 3});
  // The two outputs are left out of the clearing, since the test later asks whether they are still
  // untouched.
  for (auto* t : {&in, &f, &f_narrow, &ch2, &ch1}) std::memset(t->raw_data(), 0, t->total_storage_bytes());
  zp_test::LogCapture log(0);
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_EQ((transpose_conv2d_ref_impl<Tensor, Tensor>(out, in, f, ch2, s0, ch2)), 255);
  EXPECT_TRUE(log.contains("::ERROR:stride 0x2"));
  // Each of these three calls spoils one operand: a filter with 2 input channels against the
  // input's 3, then one bias and then one scale for 2 output channels.
  EXPECT_EQ((transpose_conv2d_ref_impl<Tensor, Tensor>(out, in, f_narrow, ch2, s2, ch2)), 255);
  EXPECT_EQ((transpose_conv2d_ref_impl<Tensor, Tensor>(out, in, f, ch1, s2, ch2)), 255);
  EXPECT_EQ((transpose_conv2d_ref_impl<Tensor, Tensor>(out, in, f, ch2, s2, ch1)), 255);
  EXPECT_TRUE(untouched(out));
  // Both tensors hold 54 elements, so the refusal has to rest on the extents and not on the total
  // size.
  EXPECT_EQ((rotate_filter_180_flat<PF, float>(rot_out, f)), 255);  // other extents
  EXPECT_EQ(rotate_filter_180(rot_out, f), 255);
  EXPECT_TRUE(untouched(rot_out));
  // The same operands without a spoiled one are accepted, so the refusals above come from the
  // spoiled one. This call writes out and must stay after the untouched check.
  EXPECT_EQ((transpose_conv2d_ref_impl<Tensor, Tensor>(out, in, f, ch2, s2, ch2)), 0);
}

}  // namespace
}  // namespace transpose_conv2d_test
}  // namespace ops_int_test
