// Whole-tensor bilinear and trilinear resize: the position table of the flag
// settings, the lower-edge taps, the four-tap sum order, the batch blend, the
// refusals, and both signatures from a serialized graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// Only declared here: the calls below use T = Tensor, so the link needs a definition instantiated
// for that type.
template <class T>
int resize_bilinear_impl(T& out, T const& in, T const& align_corners, T const& half_pixel_centers);
template <class T>
int resize_trilinear_impl(T& out, T const& in, T const& align_corners, T const& half_pixel_centers);

namespace resize_bilinear_whole_test {
namespace {

using ops_int_test::at;

// Every result is a multiple of 0.25 and exact in float. For the small shapes used here no two
// coordinates share a value, so a wrong tap shows up: (1, 2, 3, 1) gives 123 + 0.25 - 7.5 =
// 115.75.
float value(unsigned b, unsigned h, unsigned w, unsigned d) {
  return float(b * 100 + h * 10 + w) + 0.25f * float(d) - 7.5f;
}

struct ResizeWhole : ::testing::Test {
  ops_int_test::Tensors ts;
  PlainFloatTensor& filled(unsigned B, unsigned H, unsigned W, unsigned D) {
    auto& t = ts.make<PlainFloatTensor>({B, H, W, D});
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w)
          for (unsigned d = 0; d < D; ++d) at(t, b, h, w, d) = value(b, h, w, d);
    return t;
  }
  // The ops take their flags as tensors, so each setting is wrapped in a one-element float tensor.
  PlainFloatTensor& flag(float v) {
    auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    at(t, 0, 0, 0, 0) = v;
    return t;
  }
};

// The model: positions from the table, taps and weights in single precision.
struct MTap {
  unsigned i0, i1;
  // Weight of i1, with 1 - f for i0. It is negative when the position lies before element 0.
  float f;
};
MTap mtap(unsigned in, unsigned out, unsigned o, bool align, bool half) {
  // Aligned corners map last to last: 3 rows to 7 gives 2/6, so row 6 lands on 2. A single output
  // has no last step and would divide by zero, so it uses in / out.
  const float s = (align && out > 1) ? float(in - 1) / float(out - 1) : float(in) / float(out);
  const float p = half ? (float(o) + 0.5f) * s - 0.5f : float(o) * s;
  // Clamping comes before the cast because converting a negative float to unsigned is undefined.
  const unsigned i0 = unsigned(std::max(std::floor(p), 0.0f));
  // ceil makes both taps equal at a whole position. The upper limit repeats the last element: 4 to
  // 8 with half pixels puts output 7 at 3.25, where ceil gives 4 and the limit gives 3.
  const unsigned i1 = unsigned(std::max(0.0f, std::min(std::ceil(p), float(in - 1))));
  // The fraction is taken from the clamped i0, so position -0.25 gives f = -0.25 with both taps at
  // 0. The weights 1.25 and -0.25 still sum to 1 and return the edge value.
  return {i0, i1, p - float(i0)};
}

TEST_F(ResizeWhole, BilinearFollowsThePositionTableAndTheSumOrder) {
  struct Case {
    const char* name;
    unsigned H, W, OH, OW;
    float align, half;
  };
  // Sizes grow in one axis and shrink in the other, so scales on both sides of 1 are covered. The
  // last case passes 0.5 as the align flag and expects the plain in / out scale, 4/8 rather than
  // 3/7.
  const Case cases[] = {{"none 3x5 to 7x4", 3, 5, 7, 4, 0, 0},
                        {"align 3x5 to 7x4", 3, 5, 7, 4, 1, 0},
                        {"half 3x5 to 7x4", 3, 5, 7, 4, 0, 1},
                        {"align out 1", 4, 4, 1, 3, 1, 0},
                        {"half 0.5 is no flag", 4, 2, 8, 4, 0.5f, 0}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto& in = filled(2, c.H, c.W, 3);
    auto& out = ts.make<PlainFloatTensor>({2, c.OH, c.OW, 3});
    ASSERT_EQ(resize_bilinear_impl<Tensor>(out, in, flag(c.align), flag(c.half)), 0);
    // A flag counts as set from 1 upward.
    const bool align = c.align >= 1, half = c.half >= 1;
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned y = 0; y < c.OH; ++y)
        for (unsigned x = 0; x < c.OW; ++x)
          for (unsigned d = 0; d < 3; ++d) {
            const MTap th = mtap(c.H, c.OH, y, align, half), tw = mtap(c.W, c.OW, x, align, half);
            const float fh = th.f, fw = tw.f;
            // P and Q are the upper and lower rows at the left column, R and S the same rows at
            // the right column.
            const float P = value(b, th.i0, tw.i0, d), Q = value(b, th.i1, tw.i0, d), R = value(b, th.i0, tw.i1, d),
                        S = value(b, th.i1, tw.i1, d);
            // The comparison below is exact and float addition is not associative, so the model
            // must start with the lower left tap and keep this grouping of the products.
            float s = (1 - fw) * (fh * Q);
            s = s + (1 - fh) * P * (1 - fw);
            s = s + (1 - fh) * R * fw;
            s = s + fh * S * fw;
            ASSERT_EQ(at(out, b, y, x, d), s) << b << " " << y << " " << x << " " << d;
          }
  }
}

// Half-pixel x2 of 4 rows: row 0 at -0.25 is input row 0, row 7 at 3.25 row 3.
TEST_F(ResizeWhole, HalfPixelEdgesRepeatTheOuterRows) {
  auto& in = filled(1, 4, 1, 1);
  auto& out = ts.make<PlainFloatTensor>({1, 8, 1, 1});
  ASSERT_EQ(resize_bilinear_impl<Tensor>(out, in, flag(0), flag(1)), 0);
  EXPECT_EQ(at(out, 0, 0, 0, 0), value(0, 0, 0, 0));
  EXPECT_EQ(at(out, 0, 7, 0, 0), value(0, 3, 0, 0));
  // Row 1 sits at 1.5 * 0.5 - 0.5 = 0.25, hence weights 0.75 and 0.25: -5.625 + 0.625 = -5.
  EXPECT_FLOAT_EQ(at(out, 0, 1, 0, 0), 0.75f * value(0, 0, 0, 0) + 0.25f * value(0, 1, 0, 0));
}

// Batch 2 -> 4 without flags: batch 1 sits at 0.5, the mean of 0 and 1.
TEST_F(ResizeWhole, TrilinearBlendsTheBatch) {
  auto& in = filled(2, 2, 3, 2);
  auto& out = ts.make<PlainFloatTensor>({4, 2, 3, 2});
  ASSERT_EQ(resize_trilinear_impl<Tensor>(out, in, flag(0), flag(0)), 0);
  for (unsigned y = 0; y < 2; ++y)
    for (unsigned x = 0; x < 3; ++x)
      for (unsigned d = 0; d < 2; ++d) {
        EXPECT_EQ(at(out, 0, y, x, d), value(0, y, x, d));
        EXPECT_FLOAT_EQ(at(out, 1, y, x, d), (value(0, y, x, d) + value(1, y, x, d)) / 2);
        EXPECT_EQ(at(out, 2, y, x, d), value(1, y, x, d));
        // Batch 3 sits at 1.5, past the last input batch, so batch 1 is repeated without a blend.
        EXPECT_EQ(at(out, 3, y, x, d), value(1, y, x, d));
      }
  // Equal batches: the bilinear result.
  auto& same = ts.make<PlainFloatTensor>({2, 3, 5, 2});
  auto& bil = ts.make<PlainFloatTensor>({2, 3, 5, 2});
  // With 2 batches in and out, the half-pixel position (b + 0.5) * 1 - 0.5 is b itself, so the
  // batch weight is 0.
  ASSERT_EQ(resize_trilinear_impl<Tensor>(same, in, flag(0), flag(1)), 0);
  ASSERT_EQ(resize_bilinear_impl<Tensor>(bil, in, flag(0), flag(1)), 0);
  // Comparing bytes demands the same rounding from both ops, not just close values. The final 4 is
  // the size of a float.
  EXPECT_EQ(std::memcmp(same.raw_data(), bil.raw_data(), 2 * 3 * 5 * 2 * 4), 0);
}

TEST_F(ResizeWhole, QuantizedTensorsDequantizeAndRequantize) {
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 2, 1}, 10, 0.5f);
  at(in, 0, 0, 0, 0) = 10;  // 0.0
  at(in, 0, 0, 1, 0) = 30;  // 10.0
  // Offset and step differ from the input's, so copying codes would fail: code 30 is (30 - 10) *
  // 0.5 = 10.0, which becomes 10 / 0.25 = 40.
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 4, 1}, 0, 0.25f);
  ASSERT_EQ(resize_bilinear_impl<Tensor>(out, in, flag(0), flag(0)), 0);
  // Positions are 0, 0.5, 1 and 1.5, and the last one repeats the right pixel.
  const uint8_t want[4] = {0, 20, 40, 40};  // 0, 5, 10, 10
  for (unsigned x = 0; x < 4; ++x) EXPECT_EQ(at(out, 0, 0, x, 0), want[x]);
}

TEST_F(ResizeWhole, RefusalsLeaveTheOutput) {
  struct Case {
    const char* name;
    float align, half;
    unsigned out_d;
    const char* line;
  };
  // Each case breaks one rule only: the first keeps the full depth of 2, the second leaves both
  // flags at 0.
  const Case cases[] = {
      {"both flags", 1, 1, 2,
       "resize_bilinear:104::ERROR:Only one of align corners or half pixel centers may be true simultaneously"},
      {"shallow output", 0, 0, 1, "resize_bilinear:0::ERROR:resize_bilinear: cannot resize 1x2x2x2 into 1x4x4x1"}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto& in = filled(1, 2, 2, 2);
    auto& out = ts.make<PlainFloatTensor>({1, 4, 4, c.out_d});
    // The pattern fills the whole storage before the call, so a write made ahead of the refusal is
    // caught by the byte loop below.
    std::memset(out.raw_data(), 0x5A, out.total_storage_bytes());
    zp_test::LogCapture log(1);
    EXPECT_EQ(resize_bilinear_impl<Tensor>(out, in, flag(c.align), flag(c.half)), 255);
    EXPECT_TRUE(log.contains(c.line));
    auto const* p = static_cast<uint8_t const*>(out.raw_data());
    for (size_t i = 0; i < out.total_storage_bytes(); ++i) ASSERT_EQ(p[i], 0x5A) << i;
  }
}

TEST(ResizeWholeInterface, BothSignaturesFromASerializedGraph) {
  // Registration has to precede the map lookup and the runs below.
  trisk::register_builtin_ops();
  ops_int_test::OpRunner runner;
  auto flag = [](float v) {
    ops_int_test::OpTensor t = ops_int_test::tensor("ff", {1, 1, 1, 1}, ops_int_test::bytes_of(std::vector<float>{v}));
    t.constant = true;
    return t;
  };
  for (std::string sig : {"ResizeBilinear@t*4", "ResizeTrilinear@t*4"})
    for (std::string tag : {"fB", "cB", "FB", "CB"}) {
      SCOPED_TRACE(sig + " " + tag);
      ASSERT_NE(trisk::op_deserializer_map().find(sig), trisk::op_deserializer_map().end());
      // Codes of real value code / 2 (offset 0, step 0.5); half-pixel 2x2 -> 4x4, batch 2.
      std::vector<uint8_t> in_bytes, want;
      // The largest code is 80 + 40 + 8 + 31 = 159, so nothing wraps in uint8_t.
      auto code = [](unsigned b, unsigned h, unsigned w, unsigned d) { return uint8_t(b * 80 + h * 40 + w * 8 + d); };
      for (unsigned b = 0; b < 2; ++b)
        for (unsigned y = 0; y < 2; ++y)
          for (unsigned x = 0; x < 2; ++x)
            for (unsigned d = 0; d < 32; ++d) in_bytes.push_back(code(b, y, x, d));
      // The batch is not blended: at equal batch counts trilinear matches bilinear, so one
      // expected list serves both signatures.
      for (unsigned b = 0; b < 2; ++b)
        for (unsigned y = 0; y < 4; ++y)
          for (unsigned x = 0; x < 4; ++x) {
            const MTap th = mtap(2, 4, y, false, true), tw = mtap(2, 4, x, false, true);
            for (unsigned d = 0; d < 32; ++d) {
              auto v = [&](unsigned h, unsigned w) { return float(code(b, h, w, d)) * 0.5f; };
              const float fh = th.f, fw = tw.f;
              float s = (1 - fw) * (fh * v(th.i1, tw.i0));
              s = s + (1 - fh) * v(th.i0, tw.i0) * (1 - fw);
              s = s + (1 - fh) * v(th.i0, tw.i1) * fw;
              s = s + fh * v(th.i1, tw.i1) * fw;
              // Multiplying by 2 divides by the 0.5 step. The weights are quarters and the code
              // steps 40 and 8 divide by 4, so results are whole: y = 1, x = 1, d = 0 in batch 0
              // gives 10 + 2 = 12.
              want.push_back(uint8_t(std::clamp(std::nearbyint(s * 2.0f), 0.0f, 255.0f)));
            }
          }
      auto in = ops_int_test::tensor(tag, {2, 2, 2, 32}, in_bytes, 0, 0.5f);
      // Inputs follow the order of the direct calls: data, align corners, half pixel centers.
      auto r = runner.run(sig, {in, flag(0), flag(1)}, ops_int_test::out_of(tag, {2, 4, 4, 32}, 0, 0.5f));
      EXPECT_EQ(r.load, 0);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.elements, want);
    }
}

}  // namespace
}  // namespace resize_bilinear_whole_test
