// The Quantize bodies on every path against the references: shapes with
// tails and widths not a multiple of 4, steps that are powers of two, 1/3,
// tiny and huge, offsets at both ends and signed, values on exact ties, at
// and beyond the range, infinities and NaN.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ops/quant/quantize.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/references.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace quantize_ops_test {
namespace {

// Runs the float quantizers, and the 8-bit requantizer, over small shapes and compares each output
// with a scalar model of that path's own rounding. The paths disagree on ties by design of these
// references, so a path must be paired with its own model. One helper writes the inputs, scaled by
// the step under test, and others walk the logical elements and compare. Further tests fix single
// codes by hand, check that storage beyond the input stays as it was, that a too small output is
// refused, and that trace text appears at its level.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::vector<std::vector<uint32_t>> kShapes = {{1, 1, 1, 1}, {1, 1, 1, 130}, {1, 3, 5, 7}, {2, 9, 6, 33}};
// The last three steps have no exact float reciprocal, so multiplying by 1 / s and dividing by s
// can differ there; the first three are powers of two and have exact ones.
const float kSteps[] = {1.0f, 0.25f, 4.0f, 1.0f / 3, 1e-6f, 1e6f};

// Values of each kind: multiples of s/2 (exact ties when s is a power of
// two), values near and beyond the range, infinities and NaN.
void fill(PlainFloatTensor& t, float s, uint32_t seed) {
  std::mt19937 rng(seed);
  auto* x = static_cast<float*>(t.raw_data());
  const unsigned n = t.total_storage_elements();
  // The values 0.496 steps from zero lie just below a tie, where rounding to 64ths first (31.744
  // becomes 32) changes the result. Infinities and NaN come in both signs.
  const float specials[] = {0.0f, -0.0f, kInf, -kInf, kNaN, -kNaN, 1e30f, -1e30f, 0.496f * s, -0.496f * s};
  for (unsigned i = 0; i < n; ++i) {
    // Half steps from -35000 to 34999.5, far outside the 8-bit range, and past the top of the
    // 16-bit range when the offset is 65535.
    const int k = static_cast<int>(rng() % 140000) - 70000;
    // Places a special at i = 5, 16, 27 and so on, taking them in turn, so the ten have all
    // appeared by i = 104 and the 130-element shape contains the full set.
    x[i] = i % 11 == 5 ? specials[(i / 11) % 10] : static_cast<float>(k) * 0.5f * s;
    // Replaces some elements by whole steps pushed slightly away from zero, reaching about 70000
    // steps. It runs last and can overwrite a special, first at i = 137.
    if (i % 13 == 7) x[i] = static_cast<float>(k) * 1.0000001f * s;
  }
}

// Reads the input by a running flat index and the output through at, so the output may use another
// layout. Codes are widened to 64 bits to compare signed and unsigned types alike. A failed
// assertion leaves this helper but not the calling test's loops.
template <class T, class F>
void expect_each(T& out, PlainFloatTensor& in, F ref, char const* what) {
  auto const& d = in.dims();
  auto const* x = static_cast<float const*>(in.raw_data());
  for (unsigned b = 0, i = 0; b < d[0]; ++b)
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w)
        for (unsigned k = 0; k < d[3]; ++k, ++i)
          ASSERT_EQ(int64_t(at(out, b, h, w, k)), ref(x[i])) << what << " x " << x[i] << " at " << i;
}

// Here the offset is part of the one rounding, so parity is judged on the sum: 2.5 steps with
// offset 10 is 12.5 and gives 12, while 2.5 steps with offset 0 gives 2.
TEST(QuantizeOps, ReferencePathFusedTiesToEven) {
  for (auto const& dims : kShapes)
    for (float s : kSteps)
      for (int32_t z : {0, 128, 255}) {
        Tensors ts;
        auto& in = ts.make<PlainFloatTensor>(dims);
        auto& out = ts.make<QuantUint8Tensor>(dims, z, s);
        fill(in, s, dims[3]);
        ASSERT_EQ((trisk::quantize_impl(out, in)), 0);
        expect_each(out, in, [&](float x) { return fused_quantize(x, 1.0f / s, z, 0, 255); }, "reference");
      }
}

TEST(QuantizeOps, EightBitVectorPathHalfProductSixtyFourthsThenHalvesUp) {
  for (auto const& dims : kShapes)
    for (float s : kSteps)
      for (int32_t z : {0, 128, 65535, -3}) {
        Tensors ts;
        auto& in = ts.make<PlainFloatTensor>(dims);
        auto& out = ts.make<QuantUint8Tensor_TCM>(dims, z, s);
        fill(in, s, dims[2]);
        ASSERT_EQ((trisk::quantize_sarn_impl(out, in)), 0);
        expect_each(out, in, [&](float x) { return int64_t{vector_u8(x, 1.0f / s, z)}; }, "vector u8");
      }
}

TEST(QuantizeOps, SixteenBitVectorPathHalvesAwayFromZero) {
  for (auto const& dims : kShapes)
    for (float s : kSteps)
      for (int32_t z : {0, 128, 65535, -7}) {
        Tensors ts;
        auto& in = ts.make<PlainFloatTensor>(dims);
        auto& out = ts.make<QuantUint16Tensor>(dims, z, s);
        fill(in, s, dims[1]);
        ASSERT_EQ((trisk::quantize_sarn_impl(out, in)), 0);
        expect_each(out, in, [&](float x) { return int64_t{vector_u16(x, 1.0f / s, z)}; }, "vector u16");
      }
}

// The tile converter: exact for steps that are powers of two; for others
// within its multiplier's precision (about 22 bits), which shows only next to
// a rounding point of the 64ths of x / s.
template <class T>
void tile_case(float s, int32_t z, std::vector<uint32_t> const& dims) {
  Tensors ts;
  auto& in = ts.make<PlainFloatTensor>(dims);
  auto& out = ts.make<T>(dims, z, s);
  fill(in, s, dims[3] + 1);
  ASSERT_EQ((trisk::quantize_f_to_x16_tile(out, in)), 0);
  // The element type's signedness selects the clamp range given to the reference, -32768 to 32767
  // or 0 to 65535.
  constexpr bool sgn = std::is_signed_v<typename T::element_type>;
  // A float is a power of two when its mantissa field is zero: 0.25 has none of those 23 bits set,
  // 1/3 has several.
  const bool pow2 = (std::bit_cast<uint32_t>(s) & 0x7FFFFF) == 0;
  auto const* x = static_cast<float const*>(in.raw_data());
  for (unsigned b = 0, i = 0; b < dims[0]; ++b)
    for (unsigned h = 0; h < dims[1]; ++h)
      for (unsigned w = 0; w < dims[2]; ++w)
        for (unsigned k = 0; k < dims[3]; ++k, ++i) {
          const int64_t want = tile_quantize(x[i], s, z, sgn ? -32768 : 0, sgn ? 32767 : 65535);
          const int64_t got = at(out, b, h, w, k);
          if (got == want) continue;
          // Reached on a mismatch alone. The allowed distance grows with the size of the quotient:
          // for a step such as 1/3 and x / s = 1000, v is 64000 and the tolerance 64000 / 2^20,
          // about 0.06. Beyond that a difference fails, and even within it the codes may be just
          // one apart.
          const double v = std::fabs(64.0 * static_cast<double>(x[i]) / s);
          const double tol = pow2 ? 1.0 / 128 : std::max(1.0, v) * 0x1p-20;
          ASSERT_LT(tile_boundary_distance(x[i], s), tol) << "x " << x[i] << " s " << s << " z " << z;
          ASSERT_LE(std::abs(got - want), 1);
        }
}

TEST(QuantizeOps, TilePathHalvesUpwardOnEveryOutputKind) {
  for (auto const& dims : kShapes)
    for (float s : kSteps) {
      for (int32_t z : {0, 128, 65535}) {
        tile_case<QuantUint16Tensor>(s, z, dims);
        tile_case<QUint16CroutonTensor>(s, z, dims);
      }
      // The signed output gets a negative offset in place of 65535, which does not fit its element
      // type.
      for (int32_t z : {0, -5, 100}) tile_case<QuantInt16Tensor>(s, z, dims);
    }
}

TEST(QuantizeOps, TheTiesAndEdgesOfEachPath) {
  Tensors ts;
  auto& in = ts.make<PlainFloatTensor>({1, 1, 1, 4});
  auto* x = static_cast<float*>(in.raw_data());
  x[0] = 2.5f, x[1] = -2.5f, x[2] = 0.496f, x[3] = 0.0f;
  auto& a1 = ts.make<QuantUint8Tensor>({1, 1, 1, 4}, 10, 1.0f);
  auto& u8 = ts.make<QuantUint8Tensor>({1, 1, 1, 4}, 10, 1.0f);
  auto& u16 = ts.make<QuantUint16Tensor>({1, 1, 1, 4}, 10, 1.0f);
  auto& tile = ts.make<QuantUint16Tensor>({1, 1, 1, 4}, 10, 1.0f);
  // The four paths read the same input and write separate outputs, so the input can be refilled
  // further down without disturbing the checks in between.
  trisk::quantize_impl(a1, in);
  trisk::quantize_sarn_impl(u8, in);
  trisk::quantize_sarn_impl(u16, in);
  trisk::quantize_f_to_x16_tile(tile, in);
  // 2.5: 2 (ties even), 3, 3, 3; -2.5 with z = 10: 8, 8 (halves up), 7 (away), 8.
  EXPECT_EQ(at(a1, 0, 0, 0, 0), 12);
  EXPECT_EQ(at(u8, 0, 0, 0, 0), 13);
  EXPECT_EQ(at(u16, 0, 0, 0, 0), 13);
  EXPECT_EQ(at(tile, 0, 0, 0, 0), 13);
  EXPECT_EQ(at(a1, 0, 0, 0, 1), 8);
  EXPECT_EQ(at(u8, 0, 0, 0, 1), 8);
  EXPECT_EQ(at(u16, 0, 0, 0, 1), 7);
  EXPECT_EQ(at(tile, 0, 0, 0, 1), 8);
  // 0.496 is first rounded to 32/64 on the 8-bit vector path.
  EXPECT_EQ(at(u8, 0, 0, 0, 2), 11);
  EXPECT_EQ(at(a1, 0, 0, 0, 2), 10);
  // Zero is z everywhere.
  EXPECT_EQ(at(a1, 0, 0, 0, 3), 10);
  EXPECT_EQ(at(u8, 0, 0, 0, 3), 10);
  EXPECT_EQ(at(u16, 0, 0, 0, 3), 10);
  EXPECT_EQ(at(tile, 0, 0, 0, 3), 10);
  // Signed tile output with z = 0: -s is -1 (0xFFFF), 0 is 0; saturation at both ends.
  auto& s16 = ts.make<QuantInt16Tensor>({1, 1, 1, 4}, 0, 0.5f);
  // In steps of 0.5 these are -1, 0 and plus or minus 2e9, the last two far past the 16-bit
  // limits.
  x[0] = -0.5f, x[1] = 0.0f, x[2] = 1e9f, x[3] = -1e9f;
  trisk::quantize_f_to_x16_tile(s16, in);
  // The cast shows the stored bits: a signed -1 converts to 0xFFFF.
  EXPECT_EQ(uint16_t(at(s16, 0, 0, 0, 0)), 0xFFFF);
  EXPECT_EQ(at(s16, 0, 0, 0, 1), 0);
  EXPECT_EQ(at(s16, 0, 0, 0, 2), 32767);
  EXPECT_EQ(at(s16, 0, 0, 0, 3), -32768);
}

TEST(QuantizeOps, TheVtcmRequantizationEqualsTheDdrOne) {
  Tensors ts;
  const std::vector<uint32_t> dims = {1, 5, 7, 33};
  auto& a = ts.make<QuantUint8Tensor>(dims, 131, 0.37f);
  auto& b = ts.make<QuantUint8Tensor_TCM>(dims, 131, 0.37f);
  // Multiples of 7 wrap modulo 256 and, 7 being odd, 256 consecutive elements take each code once;
  // the 1155 elements therefore cover all input codes in both memories.
  for (unsigned i = 0; i < a.total_storage_elements(); ++i)
    static_cast<uint8_t*>(a.raw_data())[i] = static_cast<uint8_t*>(b.raw_data())[i] = static_cast<uint8_t>(i * 7);
  auto& ya = ts.make<QuantUint8Tensor>(dims, 20, 0.61f);
  auto& yb = ts.make<QuantUint8Tensor_TCM>(dims, 20, 0.61f);
  ASSERT_EQ(trisk::quantize_impl(ya, a), 0);
  ASSERT_EQ(trisk::quantize_impl(yb, b), 0);
  for (unsigned i = 0; i < a.total_storage_elements(); ++i) {
    const uint8_t q = static_cast<uint8_t*>(a.raw_data())[i];
    // The reference dequantizes and quantizes again. Code 255 is 124 x 0.37 = 45.88, or 75.2
    // output steps, giving 95 with offset 20; code 0 lands near -59 and clamps to 0.
    const float v = 0.37f * static_cast<float>(int32_t{q} - 131);
    ASSERT_EQ(static_cast<uint8_t*>(ya.raw_data())[i], fused_quantize(v, 1.0f / 0.61f, 20, 0, 255)) << i;
    ASSERT_EQ(static_cast<uint8_t*>(ya.raw_data())[i], static_cast<uint8_t*>(yb.raw_data())[i]) << i;
  }
}

TEST(QuantizeOps, TailsLeaveTheFollowingElementsAlone) {
  Tensors ts;
  auto& in = ts.make<PlainFloatTensor>({1, 1, 1, 130});
  fill(in, 1.0f, 3);
  // The outputs are larger than the input on purpose: elements 130 to 255 are inside their own
  // storage, so a tail written as a full vector would show up as a changed canary.
  auto& u8 = ts.make<QuantUint8Tensor>({1, 1, 1, 256}, 0, 1.0f);
  auto& u16 = ts.make<QuantUint16Tensor>({1, 1, 1, 256}, 0, 1.0f);
  auto& ref = ts.make<QuantUint8Tensor>({1, 1, 1, 256}, 0, 1.0f);
  ASSERT_EQ(trisk::quantize_sarn_impl(u8, in), 0);
  ASSERT_EQ(trisk::quantize_sarn_impl(u16, in), 0);
  ASSERT_EQ(trisk::quantize_impl(ref, in), 0);
  auto const* b8 = static_cast<uint8_t const*>(u8.raw_data());
  auto const* b16 = static_cast<uint8_t const*>(u16.raw_data());
  auto const* br = static_cast<uint8_t const*>(ref.raw_data());
  for (unsigned i = 130; i < 256; ++i) {
    ASSERT_EQ(b8[i], kCanary) << i;
    ASSERT_EQ(br[i], kCanary) << i;
    // This view is in bytes, so 2 * i is the first byte of 16-bit element i.
    ASSERT_EQ(b16[2 * i], kCanary) << i;
  }
  // Proves that the last element was written. It depends on the value the seed puts there, as a
  // code equal to the canary would fail, so recheck it when changing the seed or fill.
  EXPECT_NE(b8[129], kCanary);
}

// The reference loop walks the input's extents and addresses each tensor by
// its own: element (b, h, w, d) is ((b H + h) W + w) D + d of that tensor's
// dimensions, so a larger output keeps every other element. The 8-bit
// requantizing form reads codes the same way.
TEST(QuantizeOps, TheReferenceLoopAddressesEachTensorByItsOwnExtents) {
  Tensors ts;
  const unsigned I[4] = {2, 2, 3, 5}, O[4] = {2, 3, 4, 8};
  auto& in = ts.make<PlainFloatTensor>({I[0], I[1], I[2], I[3]});
  auto* x = static_cast<float*>(in.raw_data());
  // Runs from -9 to 35.25 in steps of 0.75, so the lowest sums fall below zero and clamp, while
  // the highest, 73.5, stays well under 255.
  for (unsigned i = 0; i < 60; ++i) x[i] = static_cast<float>(i) * 0.75f - 9.0f;
  auto& out = ts.make<QuantUint8Tensor>({O[0], O[1], O[2], O[3]}, 3, 0.5f);
  ASSERT_EQ(trisk::quantize_impl(out, in), 0);
  auto& q8 = ts.make<QuantUint8Tensor>({O[0], O[1], O[2], O[3]}, 200, 2.0f);
  // Must follow the first call, whose output is its input. It walks the full extents of that
  // tensor, untouched elements included, which is why the canary check at the end looks at the
  // first output and not this one.
  ASSERT_EQ(trisk::quantize_impl(q8, out), 0);
  auto const* y = static_cast<uint8_t const*>(out.raw_data());
  auto const* y8 = static_cast<uint8_t const*>(q8.raw_data());
  std::vector<bool> written(O[0] * O[1] * O[2] * O[3], false);
  for (unsigned b = 0; b < I[0]; ++b)
    for (unsigned h = 0; h < I[1]; ++h)
      for (unsigned w = 0; w < I[2]; ++w)
        for (unsigned d = 0; d < I[3]; ++d) {
          // For (1, 0, 2, 4) the input index is 44 and the output index 116. There x is 24, the
          // first code 51 and the requantized code 212.
          const unsigned ii = ((b * I[1] + h) * I[2] + w) * I[3] + d;
          const unsigned oi = ((b * O[1] + h) * O[2] + w) * O[3] + d;
          written[oi] = true;
          // x / 0.5 + 3 is exact: x is a multiple of 0.25, ties (x = k + 0.25) go to even.
          const double t = std::nearbyint(static_cast<double>(x[ii]) * 2 + 3);
          // The clamp follows the rounding, and the clamped code feeds the second stage: x = -9
          // gives -15, stored as 0, which requantizes to 199.25 and so 199.
          const int code = static_cast<int>(std::clamp(t, 0.0, 255.0));
          ASSERT_EQ(y[oi], code) << ii;
          // Requantized: 0.5 (code - 3) / 2 + 200, ties to even.
          const double t8 = std::nearbyint((code - 3) * 0.25 + 200);
          ASSERT_EQ(y8[oi], static_cast<int>(std::clamp(t8, 0.0, 255.0))) << ii;
        }
  for (unsigned k = 0; k < written.size(); ++k) {
    if (!written[k]) {
      ASSERT_EQ(y[k], kCanary) << k;
    }
  }
}

TEST(QuantizeOps, AnOutputTooSmallForTheInputIsRefusedAndNothingIsWritten) {
  Tensors ts;
  auto& in = ts.make<PlainFloatTensor>({1, 2, 3, 40});
  fill(in, 1.0f, 1);
  // Each output is short in a single extent. This one lacks one channel and holds 234 elements
  // against 240; small16 lacks a column and holds 160, the count in the second message.
  auto& small8 = ts.make<QuantUint8Tensor>({1, 2, 3, 39}, 0, 1.0f);
  auto& small16 = ts.make<QuantUint16Tensor>({1, 2, 2, 40}, 0, 1.0f);
  auto& q8 = ts.make<QuantUint8Tensor>({1, 2, 3, 40}, 0, 1.0f);
  auto& small_q8 = ts.make<QuantUint8Tensor>({1, 1, 3, 40}, 0, 1.0f);
  // The capture is created before the calls it has to observe.
  zp_test::LogCapture cap;
  EXPECT_EQ(trisk::quantize_impl(small8, in), -1);
  EXPECT_TRUE(cap.contains("::ERROR:output 1x2x3x39 cannot hold the input's 1x2x3x40 elements\n"));
  EXPECT_EQ(trisk::quantize_sarn_impl(small8, in), -1);
  EXPECT_EQ(trisk::quantize_sarn_impl(small16, in), -1);
  EXPECT_TRUE(cap.contains("::ERROR:output holds 160 elements, the input has 240\n"));
  // Looked at after both entry points have refused this tensor, so it covers the two of them.
  EXPECT_TRUE(untouched(small8));
  EXPECT_TRUE(untouched(small16));
  // Fills the codes that the requantizing form then reads; this output has the input's exact dims,
  // so the refusal that follows comes from small_q8 alone.
  trisk::quantize_impl(q8, in);
  EXPECT_EQ(trisk::quantize_impl(small_q8, q8), -1);
  EXPECT_TRUE(untouched(small_q8));
  EXPECT_TRUE(cap.contains("quantize:"));
}

TEST(QuantizeOps, TraceLinesAtLevelEleven) {
  Tensors ts;
  // The operands are left unfilled because just the log text is examined. That text is matched
  // literally, numbers included, so a change to a trace message has to be repeated here.
  auto& in = ts.make<PlainFloatTensor>({2, 3, 4, 5});
  auto& o8 = ts.make<QuantUint8Tensor>({2, 3, 4, 5});
  auto& o16 = ts.make<QuantUint16Tensor>({2, 3, 4, 5});
  zp_test::LogCapture cap(11);
  trisk::quantize_impl(o8, in);
  trisk::quantize_sarn_impl(o8, in);
  trisk::quantize_f_to_x16_tile(o16, in);
  EXPECT_TRUE(cap.contains("quantize:27:quantize execute... dims=2x3x4x5\n"));
  EXPECT_TRUE(cap.contains("quantize:28:in="));
  EXPECT_TRUE(cap.contains("quantize:48:quantize execute... dims=2x3x4x5\n"));
  EXPECT_TRUE(cap.contains("quantize:49:in="));
  EXPECT_TRUE(cap.contains("quantize:182:quant_to_16_by_tile execute... dims=2x3x4x5\n"));
  // One level lower the same call must log nothing, which places the trace exactly at level 11.
  zp_test::LogCapture quiet(10);
  trisk::quantize_impl(o8, in);
  EXPECT_TRUE(quiet.messages().empty());
}

}  // namespace
}  // namespace quantize_ops_test
}  // namespace ops_int_test
