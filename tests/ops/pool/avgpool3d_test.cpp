// Average pooling 3-D: valid and padded placement, the quantized and
// half-precision forms, refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/tensor/shape_tensor.h"
#include "float16.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// Calls two average-pooling reference templates directly, without running a graph, and checks the
// elements they store. One takes only a window and a stride; the other also takes leading padding,
// a start and a padded total. Each test fills tensors from the fixture's store, passes the
// geometry as rank-4 shape tensors and expects 0 for success or -1 for a refusal. Expected values
// are worked by hand or recomputed in the test, with windows divided by the number of input
// positions they really cover.
template <bool Padded, class T>
GraphStatus avgpool3d_ref_impl(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                               Tensor const&);
template <class T>
GraphStatus avgpool3d_pad_ref_impl(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                                   TensorShape<4> const& before_pad, TensorShape<4> const& start,
                                   TensorShape<4> const& total);

namespace avgpool3d_test {
namespace {

using ops_int_test::at;

struct Pool3 : ::testing::Test {
  ops_int_test::Tensors ts;
  std::unique_ptr<Graph> g = std::make_unique<Graph>(3);
  // Holding pointers keeps each shape at a fixed address while the vector grows, so references
  // returned by several shape() calls in one argument list all stay valid.
  std::vector<std::unique_ptr<Tensor>> owned;
  // The four numbers travel as the tensor's dimensions, not as elements, so shape(0, 0, 0, 0)
  // expresses zero padding or a zero start.
  TensorShape<4>& shape(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    OutputDef def{};
    def.rank = 4;
    def.dtype = DType::Int32;
    def.max_sizes[0] = a, def.max_sizes[1] = b, def.max_sizes[2] = c, def.max_sizes[3] = d;
    auto s = std::make_unique<TensorShape<4>>(nullptr, def, *g);
    TensorShape<4>& r = *s;
    owned.push_back(std::move(s));
    return r;
  }
  // The shapes were constructed against the graph, so they are destroyed before it, whatever order
  // the members are declared in.
  ~Pool3() override {
    owned.clear();
    g.reset();
  }
};

TEST_F(Pool3, ValidTwoByTwoByTwoOnThreeCubedAveragesEightFourTwoOrOne) {
  auto& in = ts.make<PlainFloatTensor>({3, 3, 3, 1});
  auto& out = ts.make<PlainFloatTensor>({2, 2, 2, 1});
  // Splits i into base-3 digits: 14 gives (1, 1, 2).
  for (unsigned i = 0; i < 27; ++i) at(in, i / 9, i / 3 % 3, i % 3, 0) = 1.0f;
  at(in, 2, 2, 2, 0) = 9.0f;
  // The extra parentheses stop the macro from splitting its arguments at the comma in the template
  // list.
  ASSERT_EQ((avgpool3d_ref_impl<false, Tensor>(out, in, shape(2, 2, 2, 1), shape(2, 2, 2, 1), in)), 0);
  EXPECT_FLOAT_EQ(at(out, 0, 0, 0, 0), 1.0f);
  // With stride 2 this window starts at (2, 2, 2) and is cut to that corner, so 9 is divided by 1;
  // a fixed divisor of 8 would give 1.125.
  EXPECT_FLOAT_EQ(at(out, 1, 1, 1, 0), 9.0f);  // one position
  at(in, 0, 0, 2, 0) = 5.0f;
  ASSERT_EQ((avgpool3d_ref_impl<false, Tensor>(out, in, shape(2, 2, 2, 1), shape(2, 2, 2, 1), in)), 0);
  EXPECT_FLOAT_EQ(at(out, 0, 0, 1, 0), (5.0f + 3.0f) / 4.0f);  // four positions
  at(in, 0, 2, 2, 0) = 3.0f;
  ASSERT_EQ((avgpool3d_ref_impl<false, Tensor>(out, in, shape(2, 2, 2, 1), shape(2, 2, 2, 1), in)), 0);
  EXPECT_FLOAT_EQ(at(out, 0, 1, 1, 0), (3.0f + 1.0f) / 2.0f);  // two positions
}

TEST_F(Pool3, PaddedTotalFourWindowThreeStrideOneGivesTwoCubed) {
  auto& in = ts.make<QuantUint8Tensor>({4, 4, 4, 8}, 10, 0.5f);
  auto& out = ts.make<QuantUint8Tensor>({2, 2, 2, 8}, 20, 0.25f);
  auto& generic = ts.make<PlainFloatTensor>({2, 2, 2, 8});
  auto& fin = ts.make<PlainFloatTensor>({4, 4, 4, 8});
  uint32_t s = 7;
  for (unsigned a = 0; a < 4; ++a)
    for (unsigned b = 0; b < 4; ++b)
      for (unsigned c = 0; c < 4; ++c)
        for (unsigned d = 0; d < 8; ++d) {
          // Unsigned wraparound is well defined and the seed is fixed, so every run sees the same
          // data. The top byte is used because the low bits of such a generator repeat quickly.
          s = s * 1103515245u + 12345u;
          at(in, a, b, c, d) = uint8_t(s >> 24);
          // The float twin holds the real values of the quantized input: byte 30 becomes (30 - 10)
          // * 0.5 = 10.
          at(fin, a, b, c, d) = (float(at(in, a, b, c, d)) - 10.0f) * 0.5f;
        }
  ASSERT_EQ(avgpool3d_pad_ref_impl<QuantUint8Tensor>(out, in, shape(3, 3, 3, 1), shape(1, 1, 1, 1), shape(0, 0, 0, 0),
                                                     shape(0, 0, 0, 0), shape(4, 4, 4, 8)),
            0);
  ASSERT_EQ(avgpool3d_pad_ref_impl<Tensor>(generic, fin, shape(3, 3, 3, 1), shape(1, 1, 1, 1), shape(0, 0, 0, 0),
                                           shape(0, 0, 0, 0), shape(4, 4, 4, 8)),
            0);
  for (unsigned i = 0; i < 64; ++i) {
    // Unpacks a flat index over 2x2x2x8: 45 gives (1, 0, 1, 5).
    const unsigned a = i / 32, b = i / 16 % 2, c = i / 8 % 2, d = i % 8;
    float sum = 0;
    // Starts are at most 1 and offsets at most 2, so index 3 is never passed and all 27 positions
    // count.
    for (unsigned k = 0; k < 27; ++k) sum += at(fin, a + k / 9, b + k / 3 % 3, c + k % 3, d);
    const float avg = sum / 27.0f;
    EXPECT_FLOAT_EQ(at(generic, a, b, c, d), avg);
    // Dividing by the output scale 0.25 is multiplying by 4: a real 10 is stored as 60. Averages
    // above 58.75 pass 255, so the clamp must come before the cast, which is undefined for
    // out-of-range floats.
    float q = std::nearbyint(avg * 4.0f + 20.0f);
    q = std::min(std::max(q, 0.0f), 255.0f);
    EXPECT_EQ(at(out, a, b, c, d), uint8_t(q)) << i;
  }
}

TEST_F(Pool3, HalfPrecisionOverflowsToInfinityAndQuietsNaNs) {
  // Each of the three channels is a separate case, pooled over the two rows of dimension 0.
  auto& in = ts.make<PlainFloat16Tensor>({2, 1, 1, 3});
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 1, 3});
  at(in, 0, 0, 0, 0) = Float16::from_bits(0x7BFF);  // 65504
  at(in, 1, 0, 0, 0) = Float16::from_bits(0x7BFF);
  at(in, 0, 0, 0, 1) = Float16::from_bits(0xFD01);  // signalling NaN, sign set
  at(in, 1, 0, 0, 1) = Float16::from_bits(0x3C00);
  at(in, 0, 0, 0, 2) = Float16::from_bits(0x3C00);  // 1 and 2 -> 1.5
  at(in, 1, 0, 0, 2) = Float16::from_bits(0x4000);
  // Padding before dimension 0 makes the first window reach only... none: window 2 over both.
  ASSERT_EQ(avgpool3d_pad_ref_impl<PlainFloat16Tensor>(out, in, shape(2, 1, 1, 1), shape(1, 1, 1, 1),
                                                       shape(0, 0, 0, 0), shape(0, 0, 0, 0), shape(2, 1, 1, 3)),
            0);
  // The sum, 131008, is beyond half precision, so this holds only if it is accumulated in a wider
  // type.
  EXPECT_EQ(at(out, 0, 0, 0, 0).bits(), 0x7BFF);  // the average of two 65504s is 65504
  // Only the quiet bit 0x0200 is added to 0xFD01; sign and payload survive.
  EXPECT_EQ(at(out, 0, 0, 0, 1).bits(), 0xFF01);
  EXPECT_EQ(at(out, 0, 0, 0, 2).bits(), 0x3E00);
  // 65504 and 65504 + ... : one value at 65504 and one at infinity-bound 65519 rounds beyond.
  auto& one = ts.make<PlainFloat16Tensor>({1, 1, 1, 1});
  auto& big = ts.make<PlainFloat16Tensor>({2, 1, 1, 1});
  at(big, 0, 0, 0, 0) = Float16::from_bits(0x7BFF);
  at(big, 1, 0, 0, 0) = Float16::from_bits(0x7C00);  // infinity
  ASSERT_EQ(avgpool3d_pad_ref_impl<PlainFloat16Tensor>(one, big, shape(2, 1, 1, 1), shape(1, 1, 1, 1),
                                                       shape(0, 0, 0, 0), shape(0, 0, 0, 0), shape(2, 1, 1, 1)),
            0);
  EXPECT_EQ(at(one, 0, 0, 0, 0).bits(), 0x7C00);
  // 65520 lies halfway between 65504 and 65536, and the tie goes to the even side, which
  // overflows.
  EXPECT_EQ(Float16(65520.0f).bits(), 0x7C00) << "beyond 65504 after rounding is infinity";
}

TEST_F(Pool3, EmptyWindowsStoreRealZeroAndRefusalsWriteNothing) {
  auto& in = ts.make<QuantUint16Tensor>({2, 2, 2, 4}, 100, 1.0f);
  auto& out = ts.make<QuantUint16Tensor>({2, 2, 2, 4}, 500, 1.0f);
  for (unsigned i = 0; i < 32; ++i) at(in, i / 16, i / 8 % 2, i / 4 % 2, i % 4) = 110;
  // Two rows of padding before dimension 0, window 1: output 0 and 1 see nothing... output 0 only.
  ASSERT_EQ(avgpool3d_pad_ref_impl<QuantUint16Tensor>(out, in, shape(1, 1, 1, 1), shape(2, 1, 1, 1),
                                                      shape(2, 0, 0, 0), shape(0, 0, 0, 0), shape(4, 2, 2, 4)),
            0);
  // Stride 2 after two padding rows puts output row 0 at input row -2, where nothing is covered;
  // real zero is stored as the zero point 500.
  EXPECT_EQ(at(out, 0, 0, 0, 0), 500);
  // Output row 1 lands on input row 0: 110 is a real 10, stored as 500 + 10.
  EXPECT_EQ(at(out, 1, 1, 1, 3), 510);
  // Snapshot of the successful result, compared once after all the refused calls below.
  std::vector<uint8_t> before(static_cast<uint8_t*>(out.raw_data()),
                              static_cast<uint8_t*>(out.raw_data()) + out.total_storage_bytes());
  zp_test::LogCapture log(0);
  auto& z = shape(0, 0, 0, 0);
  // Stride 0 in dimension 1.
  EXPECT_EQ(avgpool3d_pad_ref_impl<QuantUint16Tensor>(out, in, shape(1, 1, 1, 1), shape(1, 0, 1, 1), z, z,
                                                      shape(2, 2, 2, 4)),
            -1);
  // A window of 3 does not fit a total of 2.
  EXPECT_EQ(avgpool3d_pad_ref_impl<QuantUint16Tensor>(out, in, shape(3, 1, 1, 1), shape(1, 1, 1, 1), z, z,
                                                      shape(2, 2, 2, 4)),
            -1);
  // A total depth of 5 disagrees with the output's 4.
  EXPECT_EQ(avgpool3d_pad_ref_impl<QuantUint16Tensor>(out, in, shape(1, 1, 1, 1), shape(1, 1, 1, 1), z, z,
                                                      shape(2, 2, 2, 5)),
            -1);
  EXPECT_EQ(avgpool3d_pad_ref_impl<QuantUint16Tensor>(out, in, shape(1, 1, 1, 1), shape(1, 1, 1, 1), z, z,
                                                      shape(3, 2, 2, 4)),
            -1)
      << "the output holds two rows of dimension 0";
  EXPECT_EQ((avgpool3d_ref_impl<false, Tensor>(out, in, shape(1, 1, 1, 1), shape(1, 1, 0, 1), in)), -1);
  EXPECT_EQ(std::memcmp(before.data(), out.raw_data(), before.size()), 0);
}

}  // namespace
}  // namespace avgpool3d_test
