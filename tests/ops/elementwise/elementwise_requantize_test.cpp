// The reference elementwise template (functors, broadcasting, output kinds,
// division by zero) and the Requantize and Cast bodies.
#include <gtest/gtest.h>

#include <cmath>

#include "ops/elementwise/elementwise.h"
#include "ops/quant/requantize.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/references.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace elementwise_requantize_test {
namespace {

using trisk::elementwise_impl;
using F = PlainFloatTensor;

// Comparing bits tells apart values that float equality cannot, and shows whether storage still
// holds its 0xA5 fill.
uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

// Runs one functor on single-element tensors through the full template, so the result includes its
// zero-divisor handling. The status uses EXPECT because ASSERT returns without a value and cannot
// stand in a function that returns a float.
template <template <class> class Op>
float one(float x, float y) {
  Tensors ts;
  auto& a = ts.make<F>({1, 1, 1, 1});
  auto& b = ts.make<F>({1, 1, 1, 1});
  auto& o = ts.make<F>({1, 1, 1, 1});
  at(a, 0, 0, 0, 0) = x;
  at(b, 0, 0, 0, 0) = y;
  EXPECT_EQ((elementwise_impl<F, Op<float>, F, F>(o, a, b)), 0);
  return at(o, 0, 0, 0, 0);
}

TEST(Elementwise, ModuloAndFloorDivCases) {
  // The remainder takes the divisor's sign: -7 is -3 * 3 + 2, and 7 is -3 * -3 - 2. The results
  // are whole numbers: 7.5 mod 2 gives 1 and -7.5 mod 2 gives 0, where a fractional remainder
  // would be 1.5 and 0.5.
  struct {
    float x, y, mod;
  } mods[] = {{7, 3, 1}, {-7, 3, 2}, {7, -3, -2}, {7.5f, 2, 1}, {-7.5f, 2, 0}};
  for (auto const& c : mods) EXPECT_EQ((one<trisk::modulo_operation>(c.x, c.y)), c.mod) << c.x << " mod " << c.y;
  // -3.5 goes down to -4; truncation would give -3.
  EXPECT_EQ((one<trisk::floordiv_operation>(-7, 2)), -4);
  // An exact quotient must stay 1. A quotient computed slightly low would be floored to 0.
  EXPECT_EQ((one<trisk::floordiv_operation>(19, 19)), 1);
  zp_test::LogCapture cap;
  EXPECT_EQ((one<trisk::floordiv_operation>(7, 0)), 255);
  EXPECT_TRUE(cap.contains("elementwise:208::ERROR:You shouldn't be dividing by 0... returning 255\n"));
  EXPECT_EQ((one<trisk::modulo_operation>(7, 0)), 255);
  EXPECT_TRUE(cap.contains("elementwise:59::ERROR:You shouldn't be dividing by 0... returning 255\n"));
  // A NaN divisor is not zero.
  EXPECT_TRUE(std::isnan((one<trisk::div_operation>(1, std::nanf("")))));
}

TEST(Elementwise, ANegativeZeroDivisorGives255AndOneLinePerElement) {
  Tensors ts;
  auto& a = ts.make<F>({1, 1, 1, 3});
  auto& b = ts.make<F>({1, 1, 1, 3});
  auto& o = ts.make<F>({1, 1, 1, 3});
  for (unsigned i = 0; i < 3; ++i) at(a, 0, 0, 0, i) = 6.0f;
  // -0.0 compares equal to 0.0, so elements 0 and 2 both count as divisions by zero, while element
  // 1 gives 6 / 3 = 2.
  at(b, 0, 0, 0, 0) = -0.0f, at(b, 0, 0, 0, 1) = 3.0f, at(b, 0, 0, 0, 2) = 0.0f;
  zp_test::LogCapture cap;
  EXPECT_EQ((elementwise_impl<F, trisk::div_operation<float>, F, F>(o, a, b)), 0);
  EXPECT_EQ(at(o, 0, 0, 0, 0), 255.0f);
  EXPECT_EQ(at(o, 0, 0, 0, 1), 2.0f);
  EXPECT_EQ(at(o, 0, 0, 0, 2), 255.0f);
  size_t lines = 0;
  // The whole text is compared and each match adds one, so the count shows one line for each zero
  // divisor and none for the element between them.
  for (auto const& m : cap.messages())
    lines += m.text == "elementwise:195::ERROR:You shouldn't be dividing by 0... returning 255\n";
  EXPECT_EQ(lines, 2u);
}

TEST(Elementwise, BroadcastingReadsIndexZeroOfEveryOtherExtent) {
  Tensors ts;
  auto& a = ts.make<F>({1, 1, 1, 8});
  auto& b = ts.make<F>({2, 3, 4, 8});
  auto& o = ts.make<F>({2, 3, 4, 8});
  for (unsigned d = 0; d < 8; ++d) at(a, 0, 0, 0, d) = 100.0f * d;
  // Each element of b holds its own flat index, so a read from the wrong place changes the sum.
  for (unsigned i = 0; i < b.total_storage_elements(); ++i) static_cast<float*>(b.raw_data())[i] = float(i);
  // Through the any-type instance.
  EXPECT_EQ((elementwise_impl<Tensor, trisk::add_operation<float>, Tensor, Tensor>(o, a, b)), 0);
  for (unsigned n = 0; n < 2; ++n)
    for (unsigned h = 0; h < 3; ++h)
      for (unsigned w = 0; w < 4; ++w)
        for (unsigned d = 0; d < 8; ++d) ASSERT_EQ(at(o, n, h, w, d), at(b, n, h, w, d) + 100.0f * d);
  // An extent of 3 against the output's 5 reads its index-0 slice everywhere.
  auto& c = ts.make<F>({1, 3, 1, 1});
  auto& e = ts.make<F>({1, 5, 1, 1});
  auto& y = ts.make<F>({1, 5, 1, 1});
  // The three rows hold 10, 20 and 30. The result 10 - h shows that 20 and 30 are not read, even
  // for h = 1 and 2, where the input does have those rows.
  for (unsigned h = 0; h < 3; ++h) at(c, 0, h, 0, 0) = 10.0f * (h + 1);
  for (unsigned h = 0; h < 5; ++h) at(e, 0, h, 0, 0) = float(h);
  EXPECT_EQ((elementwise_impl<F, trisk::sub_operation<float>, F, F>(y, c, e)), 0);
  for (unsigned h = 0; h < 5; ++h) EXPECT_EQ(at(y, 0, h, 0, 0), 10.0f - h);
}

TEST(Elementwise, SixteenBitOutputsSaturateAndAnEmptyOutputIsLeftAlone) {
  Tensors ts;
  // Output step 1, offset 0: sums map to codes directly.
  auto& a = ts.make<QuantUint16Tensor>({1, 1, 1, 3}, 0, 0.5f);
  auto& b = ts.make<QuantUint16Tensor>({1, 1, 1, 3}, 0, 0.25f);
  auto& o = ts.make<QuantUint16Tensor>({1, 1, 1, 3}, 10, 1.0f);
  at(a, 0, 0, 0, 0) = 65535, at(b, 0, 0, 0, 0) = 4;      // 32767.5 + 1 + 10 = 32778.5 -> 32778 (ties even)
  // The sum is 49161.25 in output codes and rounds to 49161.
  at(a, 0, 0, 0, 1) = 65535, at(b, 0, 0, 0, 1) = 65535;  // 32767.5 + 16383.75 + 10
  at(a, 0, 0, 0, 2) = 0, at(b, 0, 0, 0, 2) = 0;          // 10
  EXPECT_EQ((elementwise_impl<QuantUint16Tensor, trisk::add_operation<float>, QuantUint16Tensor, QuantUint16Tensor>(
                o, a, b)),
            0);
  EXPECT_EQ(at(o, 0, 0, 0, 0), 32778);
  EXPECT_EQ(at(o, 0, 0, 0, 1), 49161);
  EXPECT_EQ(at(o, 0, 0, 0, 2), 10);
  // A sum mapping to 65535.6 stores 65535, below 0 stores 0.
  auto& p = ts.make<F>({1, 1, 1, 2});
  auto& q = ts.make<F>({1, 1, 1, 2});
  auto& r = ts.make<QuantUint16Tensor>({1, 1, 1, 2}, 0, 1.0f);
  // The first sum rounds to 65536, one above the largest code, and must be held at 65535 instead
  // of wrapping to 0. The second is -2 and must give 0.
  at(p, 0, 0, 0, 0) = 65535.0f, at(q, 0, 0, 0, 0) = 0.6f;
  at(p, 0, 0, 0, 1) = -3.0f, at(q, 0, 0, 0, 1) = 1.0f;
  EXPECT_EQ((elementwise_impl<QuantUint16Tensor, trisk::add_operation<float>, F, F>(r, p, q)), 0);
  EXPECT_EQ(at(r, 0, 0, 0, 0), 65535);
  EXPECT_EQ(at(r, 0, 0, 0, 1), 0);
  // Extent 0: nothing written, status 0.
  auto& z = ts.make<F>({1, 0, 4, 4});
  // The inputs' shape does not match the output's here, yet the status is 0: an output without
  // elements needs nothing from them.
  EXPECT_EQ((elementwise_impl<F, trisk::add_operation<float>, F, F>(z, p, q)), 0);
  // An empty input has no index 0 to broadcast: refused, the output left alone.
  {
    zp_test::LogCapture cap;
    auto& y = ts.make<F>({1, 1, 1, 2});
    EXPECT_EQ((elementwise_impl<F, trisk::add_operation<float>, F, F>(y, z, q)), -1);
    EXPECT_TRUE(cap.contains("::ERROR:an input without elements cannot fill a 1x1x1x2 output\n"));
    // The storage starts filled with 0xA5 bytes, so these bits show that the refusal came before
    // the first write.
    EXPECT_EQ(bits_of(at(y, 0, 0, 0, 0)), 0xA5A5A5A5u);
  }
  // Crouton output kinds store at the element's crouton address.
  auto& c16 = ts.make<QUint16CroutonTensor>({1, 9, 5, 33}, 100, 0.5f);
  auto& c8 = ts.make<QUint8CroutonTensor>({1, 9, 5, 33}, 100, 0.5f);
  auto& fa = ts.make<F>({1, 9, 5, 33});
  auto& fb = ts.make<F>({1, 1, 1, 1});
  // The values run from -300 to 71. In c16 and c8 the lowest ones map below code 0, so the clamp
  // is exercised.
  for (unsigned i = 0; i < fa.total_storage_elements(); ++i) static_cast<float*>(fa.raw_data())[i] = 0.25f * i - 300;
  at(fb, 0, 0, 0, 0) = 1.5f;
  // The operand fb has one element and is broadcast over the whole output.
  elementwise_impl<QUint16CroutonTensor, trisk::mul_operation<float>, F, F>(c16, fa, fb);
  elementwise_impl<QUint8CroutonTensor, trisk::add_operation<float>, F, F>(c8, fa, fb);
  // i follows the flat order in which fa was filled, while at() goes to the crouton address. In c8
  // the values step by half a code, so each odd i is a tie.
  for (unsigned h = 0, i = 0; h < 9; ++h)
    for (unsigned w = 0; w < 5; ++w)
      for (unsigned d = 0; d < 33; ++d, ++i) {
        const float x = 0.25f * i - 300;
        ASSERT_EQ(at(c16, 0, h, w, d), fused_quantize(x * 1.5f, 2.0f, 100, 0, 65535));
        // 2.0 is the reciprocal of the output step 0.5. For i = 0 the value is (-300 + 1.5) * 2 +
        // 100 = -497, which gives code 0.
        ASSERT_EQ(at(c8, 0, h, w, d), fused_quantize(x + 1.5f, 2.0f, 100, 0, 255));
      }
}

// A serialized graph may leave a tensor without storage (pool 0): no operand
// is touched then, whichever it is.
TEST(Elementwise, ATensorWithoutStorageIsRefusedInEveryPosition) {
  // 0 takes the storage from the output, 1 and 2 from the inputs, and 3 takes one block from a
  // crouton output.
  for (int missing = 0; missing < 4; ++missing) {
    SCOPED_TRACE(missing);
    Tensors ts;
    auto& o = ts.make<F>({1, 2, 3, 4});
    auto& a = ts.make<F>({1, 2, 3, 4});
    auto& b = ts.make<F>({1, 2, 3, 4});
    auto& c8 = ts.make<QUint8CroutonTensor>({1, 2, 3, 4});
    if (missing == 0) o.set_raw_data_despite_danger(nullptr);
    if (missing == 1) a.set_raw_data_despite_danger(nullptr);
    if (missing == 2) b.set_raw_data_despite_danger(nullptr);
    // Just the last entry of the block table is cleared, so looking at the first block is not
    // enough to find it.
    if (missing == 3) *c8.blocktab_at(c8.blocktab_len() - 1) = nullptr;
    zp_test::LogCapture cap;
    const int r = missing == 3 ? elementwise_impl<QUint8CroutonTensor, trisk::add_operation<float>, F, F>(c8, a, b)
                               : elementwise_impl<F, trisk::add_operation<float>, F, F>(o, a, b);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(cap.contains("has no storage for its elements\n"));
    // With missing = 0 the output has no storage, and reading it here would follow a null pointer.
    if (missing != 0) {
      EXPECT_EQ(bits_of(at(o, 0, 0, 0, 0)), 0xA5A5A5A5u);
    }
  }
}

TEST(Elementwise, TraceLines) {
  Tensors ts;
  auto& a = ts.make<F>({1, 2, 3, 4});
  auto& b = ts.make<F>({1, 1, 1, 4});
  auto& o = ts.make<F>({1, 2, 3, 4});
  // The trace lines appear at level 11, so the capture is opened at it before the call.
  zp_test::LogCapture cap(11);
  elementwise_impl<F, trisk::squared_difference_operation<float>, F, F>(o, a, b);
  // Both inputs' extents are in the line, each in its own shape and not the broadcast one.
  EXPECT_TRUE(cap.contains("elementwise:131:squared_difference execute... dims=1x2x3x4, 1x1x1x4 \n"));
  EXPECT_TRUE(cap.contains("elementwise:133:ins="));
}

TEST(Requantize, SameStepAndOffsetCopiesEveryCode) {
  Tensors ts;
  // 4 * 4 * 4096 = 65536 elements, one for each 16-bit code. The step 0.0371 has no exact binary
  // form, so a trip through real values could move a code, which the comparison of all bytes would
  // show.
  auto& in = ts.make<QuantUint16Tensor>({1, 4, 4, 4096}, 1234, 0.0371f);
  auto& out = ts.make<QuantUint16Tensor>({1, 4, 4, 4096}, 1234, 0.0371f);
  for (unsigned i = 0; i < 65536; ++i) static_cast<uint16_t*>(in.raw_data())[i] = static_cast<uint16_t>(i);
  ASSERT_EQ(trisk::requantize_impl(out, in), 0);
  EXPECT_EQ(std::memcmp(in.raw_data(), out.raw_data(), 2 * 65536), 0);
  auto& cin = ts.make<QUint16CroutonTensor>({1, 9, 5, 40}, 7, 3.0f);
  auto& cout = ts.make<QUint16CroutonTensor>({1, 9, 5, 40}, 7, 3.0f);
  // The largest code is 8 * 7919 + 4 * 101 + 39 * 13 = 64263, so the pattern fits in 16 bits.
  for (unsigned h = 0; h < 9; ++h)
    for (unsigned w = 0; w < 5; ++w)
      for (unsigned d = 0; d < 40; ++d) at(cin, 0, h, w, d) = static_cast<uint16_t>(h * 7919 + w * 101 + d * 13);
  ASSERT_EQ(trisk::requantize_impl(cout, cin), 0);
  for (unsigned h = 0; h < 9; ++h)
    for (unsigned w = 0; w < 5; ++w)
      for (unsigned d = 0; d < 40; ++d) ASSERT_EQ(at(cout, 0, h, w, d), at(cin, 0, h, w, d));
}

TEST(Requantize, TraceLines) {
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({2, 3, 4, 5});
  auto& out = ts.make<QuantUint16Tensor>({2, 3, 4, 5});
  zp_test::LogCapture cap(11);
  trisk::requantize_impl(out, in);
  EXPECT_TRUE(cap.contains("requantize:25:requantize execute... dims=(2x3x4x5)\n"));
  EXPECT_TRUE(cap.contains("requantize:26:in="));
}

TEST(Requantize, CastsBetweenEightAndSixteenBits) {
  Tensors ts;
  // 8 to 16 bits with s_out = s_in / 256: codes times 256 about the offsets, saturated.
  auto& b = ts.make<QuantUint8Tensor>({1, 1, 1, 256}, 100, 1.0f);
  // One 8-bit code spans 256 output codes. Code 100 goes to 32768, 227 to 65280, and 228 would be
  // 65536 and is held at 65535. Code 0 gives 7168, so the lower end is not reached.
  auto& h = ts.make<QuantUint16Tensor>({1, 1, 1, 256}, 32768, 1.0f / 256);
  for (unsigned i = 0; i < 256; ++i) at(b, 0, 0, 0, i) = static_cast<uint8_t>(i);
  ASSERT_EQ(trisk::requantize_impl(h, b), 0);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(at(h, 0, 0, 0, i), std::clamp(32768 + (i - 100) * 256, 0, 65535));
  // 16 to 8 bits with s_out = 256 s_in: (q - z_in) / 256, ties to even, and saturation.
  auto& ch = ts.make<QUint16CroutonTensor>({1, 1, 4, 1024}, 1000, 0.5f);
  auto& cb = ts.make<QUint8CroutonTensor>({1, 1, 4, 1024}, 3, 128.0f);
  // The codes are kept in filling order, so the check below can compute from them without reading
  // the input tensor back.
  std::vector<int> codes;
  for (unsigned w = 0; w < 4; ++w)
    for (unsigned d = 0; d < 1024; ++d) {
      // The codes rise in steps of 16 up to 65520. The last element is set to 65535 so that the
      // top of the range is covered too.
      const int q = w == 3 && d == 1023 ? 65535 : static_cast<int>((w * 1024 + d) * 16 % 65536);
      at(ch, 0, 0, w, d) = static_cast<uint16_t>(q);
      codes.push_back(q);
    }
  ASSERT_EQ(trisk::requantize_impl(cb, ch), 0);
  for (unsigned w = 0, i = 0; w < 4; ++w)
    for (unsigned d = 0; d < 1024; ++d, ++i) {
      // Dividing by 256 is exact in double, so the rounding in the next line is the first one.
      // Code 2000 gives 6.90625 and so 7, and code 0 gives about -0.9 and is held at 0.
      const double v = 3 + (codes[i] - 1000) / 256.0;
      ASSERT_EQ(at(cb, 0, 0, w, d), std::clamp(std::nearbyint(v), 0.0, 255.0)) << codes[i];
    }
  // 3 + 64535 / 256 is about 255.09, so the largest input code lands exactly on the largest output
  // code.
  EXPECT_EQ(at(cb, 0, 0, 3, 1023), 255);
}

TEST(Requantize, ALargerOutputKeepsItsOtherElementsAndASmallerOneIsRefused) {
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 2, 2, 3}, 0, 1.0f);
  auto& big = ts.make<QuantUint16Tensor>({1, 3, 3, 4}, 0, 1.0f);
  for (unsigned i = 0; i < 12; ++i) static_cast<uint16_t*>(in.raw_data())[i] = static_cast<uint16_t>(i + 1);
  ASSERT_EQ(trisk::requantize_impl(big, in), 0);
  // The two tensors have different strides: the input's fourth code belongs to w = 1, d = 0, which
  // is the fifth place in the larger output. Copying the codes in one run would fail here.
  for (unsigned h = 0; h < 3; ++h)
    for (unsigned w = 0; w < 3; ++w)
      for (unsigned d = 0; d < 4; ++d) {
        if (h < 2 && w < 2 && d < 3) {
          ASSERT_EQ(at(big, 0, h, w, d), at(in, 0, h, w, d));
        } else {
          // Elements outside the input's extents keep the 0xA5 fill, so they are not set to zero
          // or to the offset.
          ASSERT_EQ(at(big, 0, h, w, d), 0xA5A5);
        }
      }
  auto& small = ts.make<QuantUint16Tensor>({1, 2, 2, 2}, 0, 1.0f);
  zp_test::LogCapture cap;
  EXPECT_EQ(trisk::requantize_impl(small, in), -1);
  // The casts select the any-type instance, which must refuse the same shapes as the typed one.
  EXPECT_EQ(trisk::requantize_impl(static_cast<Tensor&>(small), static_cast<Tensor const&>(in)), -1);
  EXPECT_TRUE(cap.contains("requantize:"));
  EXPECT_TRUE(cap.contains("::ERROR:output 1x2x2x2 cannot hold the input's 1x2x2x3 elements\n"));
  // Depth 2 could hold part of the input, but a refusal writes none of its 8 codes.
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(static_cast<uint16_t*>(small.raw_data())[i], 0xA5A5);
  // The generic instance on mixed types computes what the typed ones do.
  auto& gb = ts.make<QUint8CroutonTensor>({1, 2, 2, 3}, 0, 0.25f);
  // This goes from flat 16-bit to crouton 8-bit. A step of 1 against 0.25 multiplies each code by
  // 4, so 1 to 12 become 4 to 48.
  ASSERT_EQ(trisk::requantize_impl(static_cast<Tensor&>(gb), static_cast<Tensor const&>(in)), 0);
  for (unsigned h = 0; h < 2; ++h)
    for (unsigned w = 0; w < 2; ++w)
      for (unsigned d = 0; d < 3; ++d) ASSERT_EQ(at(gb, 0, h, w, d), std::min(255, 4 * at(in, 0, h, w, d)));
}

}  // namespace
}  // namespace elementwise_requantize_test
}  // namespace ops_int_test
