// Dequantize: every 16-bit and 8-bit code over tables of steps and offsets
// against the exact product rounded as each path states; the half-precision
// bodies against exact half arithmetic; tails, crouton block coverage and
// the outputs too small for their inputs.
#include <gtest/gtest.h>

#include <cfloat>

#include "ops/quant/dequantize.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/references.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace dequantize_ops_test {
namespace {

using F = PlainFloatTensor;

// The steps reach each branch of the expectations below. 0x1p120f and FLT_MAX have exponent fields
// above 246, 1e-40f is not a normal number, 70000.0f is beyond the largest finite half (65504),
// and 1e-8f is below half the smallest half subnormal.
const float kSteps[] = {1.0f, 0.5f, 1.5f, 0x1p120f /* exponent field 247 */, FLT_MAX, 1e-8f, 70000.0f,
                        1e-40f /* subnormal */, 0.0123f};

// Results are compared as bit patterns because float equality takes +0.0 and -0.0 as equal and a
// NaN as unequal to itself.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

bool normal_positive(float s) { return s > 0 && std::isnormal(s); }

// What the element interfaces compute: the float product of the difference and s.
float interface_product(int64_t d, float s) { return static_cast<float>(static_cast<double>(d) * s); }

// The float32 result of a 16-bit code.
float expect16(int64_t q, int32_t z, float s) {
  // q - z has at most 16 significant bits and s has 24, so the double product is exact and the
  // conversion to float is the one rounding. The cast in interface_product sends a tie to the even
  // neighbour, while normal steps go through to_float_ties_away.
  if (!normal_positive(s)) return interface_product(q - z, s);
  return to_float_ties_away(static_cast<double>(q - z) * s);
}

TEST(Dequantize, EverySixteenBitCodeFlatAndCrouton) {
  for (float s : kSteps)
    for (int32_t z : {0, 1, 32768, 65535}) {
      Tensors ts;
      // 16 x 4096 is 65536 elements, so one tensor holds each 16-bit code once and the element
      // index is the code.
      auto& in = ts.make<QuantUint16Tensor>({1, 1, 16, 4096}, z, s);
      auto& out = ts.make<F>({1, 1, 16, 4096});
      for (unsigned i = 0; i < 65536; ++i) static_cast<uint16_t*>(in.raw_data())[i] = static_cast<uint16_t>(i);
      ASSERT_EQ(trisk::dequantize_f_from_x16_tile(out, in), 0);
      auto const* y = static_cast<float const*>(out.raw_data());
      for (unsigned q = 0; q < 65536; ++q)
        ASSERT_EQ(bits(y[q]), bits(expect16(q, z, s))) << "q " << q << " z " << z << " s " << s;
      // The crouton input through the tile walk.
      auto& cin = ts.make<QUint16CroutonTensor>({1, 16, 16, 256}, z, s);
      // The output is flat although the input lies in blocks. With the input filled in h, w, d
      // order, y[q] is again the result of code q.
      auto& cout = ts.make<F>({1, 16, 16, 256});
      for (unsigned h = 0, q = 0; h < 16; ++h)
        for (unsigned w = 0; w < 16; ++w)
          for (unsigned d = 0; d < 256; ++d, ++q) at(cin, 0, h, w, d) = static_cast<uint16_t>(q);
      ASSERT_EQ(trisk::dequantize_f_from_x16_tile(cout, cin), 0);
      y = static_cast<float const*>(cout.raw_data());
      for (unsigned q = 0; q < 65536; ++q) ASSERT_EQ(bits(y[q]), bits(expect16(q, z, s))) << "crouton q " << q;
    }
}

TEST(Dequantize, TheSixteenBitEdges) {
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 1, 1, 2}, 0, FLT_MAX);
  auto& out = ts.make<F>({1, 1, 1, 2});
  at(in, 0, 0, 0, 0) = 65535, at(in, 0, 0, 0, 1) = 0;
  trisk::dequantize_f_from_x16_tile(out, in);
  EXPECT_EQ(at(out, 0, 0, 0, 0), kInf);
  EXPECT_EQ(bits(at(out, 0, 0, 0, 1)), 0u) << "q = z gives +0.0";
}

// The float32 result of an 8-bit code on the path its body takes.
float expect8(int64_t q, int32_t z, float s, bool flat_unsigned, bool is_signed) {
  // Adding 128 moves a signed offset into the unsigned range, so one test covers both types: -128
  // becomes 0 and 127 becomes 255, while a signed 200 becomes 328 and falls to the interface
  // product, as an unsigned 300 does.
  const int32_t zb = is_signed ? z + 128 : z;
  const uint32_t e = (bits(s) >> 23) & 0xFF;
  if (e > 246 || !normal_positive(s) || zb < 0 || zb > 255) return interface_product(q - z, s);
  // 0.99999994f is the float just below 1. It and larger steps take the exact product; the flat
  // unsigned body also takes it for smaller steps.
  if (flat_unsigned || !(s < 0.99999994f)) return to_float_ties_away(static_cast<double>(q - z) * s);
  // The step is rounded to half first: 0.0123f becomes 1612/131072, so a difference of 100 gives
  // about 1.229858, not 1.23. At most 8 bits of difference times 11 bits of step fit a float, so
  // the last cast is exact.
  return static_cast<float>(static_cast<double>(q - z) * to_half(s));
}

template <class TIn>
void every_8bit_code(bool flat_unsigned) {
  constexpr bool sgn = std::is_signed_v<typename TIn::element_type>;
  for (float s : kSteps)
    for (int32_t z : sgn ? std::vector<int32_t>{0, -128, 127, 5, 200} : std::vector<int32_t>{0, 1, 128, 255, 300}) {
      Tensors ts;
      auto& in = ts.make<TIn>({1, 2, 4, 32}, z, s);
      auto& out = ts.make<F>({1, 2, 4, 32});
      for (unsigned h = 0, i = 0; h < 2; ++h)
        for (unsigned w = 0; w < 4; ++w)
          for (unsigned d = 0; d < 32; ++d, ++i) at(in, 0, h, w, d) = static_cast<typename TIn::element_type>(i);
      zp_test::LogCapture cap(1);
      ASSERT_EQ(trisk::dequantize_f_from_x8_tile(out, in), 0);
      // The warning is counted because one call over 256 elements must log it once. A subnormal
      // step or an offset out of range also takes the interface product but must log nothing.
      size_t warnings = 0;
      for (auto const& m : cap.messages())
        warnings += m.text == "dequantize:61:WARNING:warning, very large scale on dequantize, will use slow path\n";
      EXPECT_EQ(warnings, ((bits(s) >> 23) & 0xFF) > 246 ? 1u : 0u) << s;
      for (unsigned h = 0, i = 0; h < 2; ++h)
        for (unsigned w = 0; w < 4; ++w)
          for (unsigned d = 0; d < 32; ++d, ++i) {
            const int64_t q = static_cast<typename TIn::element_type>(i);
            ASSERT_EQ(bits(at(out, 0, h, w, d)), bits(expect8(q, z, s, flat_unsigned, sgn)))
                << "q " << q << " z " << z << " s " << s;
          }
    }
}

TEST(Dequantize, EveryEightBitCodeOnEveryBody) {
  every_8bit_code<QuantUint8Tensor>(true);
  every_8bit_code<QUint8CroutonTensor>(false);
  every_8bit_code<QuantInt8Tensor>(false);
  every_8bit_code<QInt8CroutonTensor>(false);
}

TEST(Dequantize, TheEightBitEdges) {
  Tensors ts;
  // s = 0.5 on the crouton body: the half path, exactly (q - z) x 0.5.
  auto& c = ts.make<QUint8CroutonTensor>({1, 1, 1, 2}, 3, 0.5f);
  auto& o = ts.make<F>({1, 1, 1, 2});
  at(c, 0, 0, 0, 0) = 255, at(c, 0, 0, 0, 1) = 3;
  trisk::dequantize_f_from_x8_tile(o, c);
  EXPECT_EQ(at(o, 0, 0, 0, 0), 126.0f);
  EXPECT_EQ(bits(at(o, 0, 0, 0, 1)), 0u);
  // Signed: q = -128, z = 0, s = 0.25 gives -32 on both the half and the exact path.
  for (float s : {0.25f, 1.0f}) {
    auto& i8 = ts.make<QuantInt8Tensor>({1, 1, 1, 1}, 0, s);
    auto& y = ts.make<F>({1, 1, 1, 1});
    at(i8, 0, 0, 0, 0) = -128;
    trisk::dequantize_f_from_x8_tile(y, i8);
    // 0.25f takes the half path and 1.0f the exact one. Both are powers of two, so no rounding
    // occurs and one formula gives -32 and -128.
    EXPECT_EQ(at(y, 0, 0, 0, 0), -128.0f * s);
  }
}

TEST(Dequantize, HalfPrecisionBodiesAgainstExactHalfArithmetic) {
  const float steps[] = {1.0f, 0.5f, 1.5f, 0.01f, 1e-8f, 70000.0f, 0x1p120f, 1e-40f};
  for (float s : steps)
    for (int32_t z : {0, 1, 32768, 65535}) {
      Tensors ts;
      auto& in = ts.make<QuantUint16Tensor>({1, 1, 16, 4096}, z, s);
      auto& out = ts.make<PlainFloat16Tensor>({1, 1, 16, 4096});
      for (unsigned i = 0; i < 65536; ++i) static_cast<uint16_t*>(in.raw_data())[i] = static_cast<uint16_t>(i);
      ASSERT_EQ(trisk::dequant_uint16_fp16_op(out, in), 0);
      auto& f32 = ts.make<F>({1, 1, 16, 4096});
      ASSERT_EQ(trisk::dequant_uint16_fp32_flat_op(f32, in), 0);
      auto const* y = static_cast<uint16_t const*>(out.raw_data());
      auto const* y32 = static_cast<float const*>(f32.raw_data());
      for (int64_t q = 0; q < 65536; ++q) {
        // The exact product is rounded once, straight to the output type. With the step 70000.0f a
        // difference of 1 is already infinite as a half, while q = z still gives zero.
        const double exact = static_cast<double>(q - z) * s;
        ASSERT_EQ(y[q], half_bits(to_half(exact))) << "q " << q << " z " << z << " s " << s;
        ASSERT_EQ(bits(y32[q]), bits(static_cast<float>(exact))) << "fp32 q " << q;
      }
    }
  for (float s : steps)
    for (int32_t z : {0, 1, 128, 255, 70000}) {
      Tensors ts;
      auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 256}, z, s);
      auto& out = ts.make<PlainFloat16Tensor>({1, 1, 1, 256});
      for (unsigned i = 0; i < 256; ++i) static_cast<uint8_t*>(in.raw_data())[i] = static_cast<uint8_t>(i);
      ASSERT_EQ(trisk::dequantize_u8_to_hf_flat(out, in), 0);
      auto const* y = static_cast<uint16_t const*>(out.raw_data());
      const double sh = to_half(s);
      for (int64_t q = 0; q < 256; ++q) {
        // The offset is cut to 16 bits before the subtraction: 70000 becomes 4464. Halves of that
        // size are 4 apart, so the difference is rounded too: q = 1 gives -4463, which becomes
        // -4464.
        const double d = to_half(static_cast<double>(q - static_cast<int16_t>(z)));
        const uint16_t want = half_bits(to_half(d * sh));
        // This body rounds the step to half before multiplying, so 70000.0f and 0x1p120f become
        // infinite, and zero times infinity at q = z is a NaN. Its payload is left open: the
        // checks ask for a full exponent field and a nonzero fraction.
        if (std::isnan(d * sh)) {
          ASSERT_EQ(y[q] & 0x7C00, 0x7C00) << "not a number where q = z";
          ASSERT_NE(y[q] & 0x3FF, 0);
        } else {
          ASSERT_EQ(y[q], want) << "q " << q << " z " << z << " s " << s;
        }
      }
    }
}

TEST(Dequantize, CroutonHalfBodiesGoodFallbackAndEightBit) {
  Tensors ts;
  // 9, 6 and 40 are not multiples of the 16-bit block's 8 x 4 x 32, so blocks are partly filled in
  // each dimension. The codes i * 31 run past 65535 and wrap, giving differences of both signs
  // from 30000.
  auto& in = ts.make<QUint16CroutonTensor>({1, 9, 6, 40}, 30000, 0.01f);
  for (unsigned h = 0, i = 0; h < 9; ++h)
    for (unsigned w = 0; w < 6; ++w)
      for (unsigned d = 0; d < 40; ++d, ++i) at(in, 0, h, w, d) = static_cast<uint16_t>(i * 31);
  auto& good = ts.make<F16CroutonTensor>({1, 9, 6, 40});
  auto& fallback = ts.make<F16CroutonTensor>({1, 9, 6, 40});
  ASSERT_EQ(trisk::dequant_uint16_fp16_op(good, in), 0);
  ASSERT_EQ(trisk::dequant_uint16_fp16_op_fallback(fallback, in), 0);
  for (unsigned h = 0; h < 9; ++h)
    for (unsigned w = 0; w < 6; ++w)
      for (unsigned d = 0; d < 40; ++d) {
        const uint16_t want = half_bits(to_half(static_cast<double>(int64_t{at(in, 0, h, w, d)} - 30000) * 0.01f));
        ASSERT_EQ(at(good, 0, h, w, d).bits(), want);
        ASSERT_EQ(at(fallback, 0, h, w, d).bits(), want);
      }
  // Two batches of 16 rows: every block row of both batches.
  auto& b8 = ts.make<QUint8CroutonTensor>({2, 16, 8, 32}, 100, 0.37f);
  auto& h16 = ts.make<F16CroutonTensor>({2, 16, 8, 32});
  for (unsigned b = 0; b < 2; ++b)
    for (unsigned h = 0; h < 16; ++h)
      for (unsigned w = 0; w < 8; ++w)
        for (unsigned d = 0; d < 32; ++d) at(b8, b, h, w, d) = static_cast<uint8_t>(b * 97 + h * 13 + w * 7 + d);
  ASSERT_EQ(trisk::dequantize_u8_to_hf_crouton(h16, b8), 0);
  const double sh = to_half(0.37f);
  for (unsigned b = 0; b < 2; ++b)
    for (unsigned h = 0; h < 16; ++h)
      for (unsigned w = 0; w < 8; ++w)
        for (unsigned d = 0; d < 32; ++d)
          ASSERT_EQ(at(h16, b, h, w, d).bits(), half_bits(to_half((int64_t{at(b8, b, h, w, d)} - 100) * sh)));
}

TEST(Dequantize, CroutonWidthsTwelveAndThirteenWriteThreeAndFourBlocks) {
  // The output has four blocks of 4 columns. Twelve input columns fill three of them, so the last
  // must keep its canary bytes; the thirteenth column brings it into use.
  for (unsigned width : {12u, 13u}) {
    Tensors ts;
    auto& in = ts.make<QUint8CroutonTensor>({1, 8, width, 32}, 0, 1.0f);
    auto& out = ts.make<F16CroutonTensor>({1, 8, 16, 32});
    ASSERT_EQ(out.blocktab_len(), 4u);
    ASSERT_EQ(trisk::dequantize_u8_to_hf_crouton(out, in), 0);
    unsigned written = 0;
    for (unsigned blk = 0; blk < 4; ++blk) {
      auto const* p = static_cast<uint8_t const*>(*out.blocktab_at(blk));
      bool changed = false;
      for (unsigned i = 0; i < 2048; ++i) changed |= p[i] != kCanary;
      written += changed;
      EXPECT_EQ(changed, blk < (width == 12 ? 3u : 4u)) << "width " << width << " block " << blk;
    }
    EXPECT_EQ(written, width == 12 ? 3u : 4u);
  }
}

TEST(Dequantize, FlatTailsOf130ElementsLeaveTheNextBytesAlone) {
  Tensors ts;
  auto& h = ts.make<QuantUint16Tensor>({1, 1, 1, 130}, 5, 0.5f);
  auto& b = ts.make<QuantUint8Tensor>({1, 1, 1, 130}, 5, 0.5f);
  auto& oh = ts.make<PlainFloat16Tensor>({1, 1, 1, 256});
  auto& ob = ts.make<PlainFloat16Tensor>({1, 1, 1, 256});
  auto& of = ts.make<F>({1, 1, 1, 256});
  for (unsigned i = 0; i < 130; ++i) at(h, 0, 0, 0, i) = static_cast<uint16_t>(i), at(b, 0, 0, 0, i) = static_cast<uint8_t>(i);
  ASSERT_EQ(trisk::dequant_uint16_fp16_op(oh, h), 0);
  ASSERT_EQ(trisk::dequantize_u8_to_hf_flat(ob, b), 0);
  ASSERT_EQ(trisk::dequant_uint16_fp32_flat_op(of, h), 0);
  // A written element cannot be mistaken for the fill: the results are multiples of 0.5, while
  // 0xA5A5 read as a half is about -0.022 and 0xA5A5A5A5 read as a float is a tiny negative
  // number.
  for (unsigned i = 0; i < 256; ++i) {
    const bool data = i < 130;
    EXPECT_EQ(at(oh, 0, 0, 0, i).bits() != 0xA5A5, data) << i;
    EXPECT_EQ(at(ob, 0, 0, 0, i).bits() != 0xA5A5, data) << i;
    EXPECT_EQ(bits(at(of, 0, 0, 0, i)) != 0xA5A5A5A5u, data) << i;
  }
}

TEST(Dequantize, OutputsTooSmallAreRefusedAndLeftAlone) {
  Tensors ts;
  auto& h = ts.make<QuantUint16Tensor>({1, 2, 3, 40}, 5, 0.5f);
  auto& b = ts.make<QuantUint8Tensor>({1, 2, 3, 40}, 5, 0.5f);
  auto& small_f = ts.make<F>({1, 2, 3, 39});
  auto& small_h = ts.make<PlainFloat16Tensor>({1, 2, 3, 39});
  zp_test::LogCapture cap;
  EXPECT_EQ(trisk::dequantize_f_from_x8_tile(small_f, b), -1);     // the flat one-pass body
  EXPECT_EQ(trisk::dequantize_impl(small_f, static_cast<Tensor const&>(h)), -1);
  EXPECT_EQ(trisk::dequant_uint16_fp32_flat_op(small_f, h), -1);
  EXPECT_EQ(trisk::dequant_uint16_fp16_op(small_h, h), -1);
  EXPECT_EQ(trisk::dequantize_u8_to_hf_flat(small_h, b), -1);
  EXPECT_TRUE(untouched(small_f));
  EXPECT_TRUE(untouched(small_h));
  // The message is matched in two pieces, so the source line number between them may change.
  EXPECT_TRUE(cap.contains("dequantize:"));
  EXPECT_TRUE(cap.contains("::ERROR:output holds 234 elements, the input has 240\n"));
  // A crouton output with fewer blocks than the input, and one too narrow for the 8-bit blocks.
  auto& c16 = ts.make<QUint16CroutonTensor>({1, 9, 4, 32}, 0, 1.0f);
  // Nine input rows need two rows of blocks and this output has one. For the 8-bit input below,
  // eight columns need two half blocks where it has one.
  auto& ce = ts.make<F16CroutonTensor>({1, 8, 4, 32});
  EXPECT_EQ(trisk::dequant_uint16_fp16_op(ce, c16), -1);
  auto& c8 = ts.make<QUint8CroutonTensor>({1, 8, 8, 32}, 0, 1.0f);
  EXPECT_EQ(trisk::dequantize_u8_to_hf_crouton(ce, c8), -1);
  for (unsigned i = 0; i < 2048; ++i) ASSERT_EQ(static_cast<uint8_t const*>(*ce.blocktab_at(0))[i], kCanary);
  // The tile bodies keep to the output's extents.
  auto& narrow = ts.make<F>({1, 2, 2, 40});
  // Unlike the bodies above, the 16-bit tile walk accepts the smaller output and returns 0: it
  // clips to two of the three columns, and the bytes behind the storage must stay as they were.
  EXPECT_EQ(trisk::dequantize_f_from_x16_tile(narrow, h), 0);
  EXPECT_TRUE(std::all_of(after_storage(narrow), after_storage(narrow) + 256, [](uint8_t v) { return v == kCanary; }));
}

TEST(Dequantize, ElementwisePathAndTraceLines) {
  Tensors ts;
  auto& c = ts.make<QUint8CroutonTensor>({1, 3, 5, 7}, 9, 0.3f);
  for (unsigned h = 0, i = 0; h < 3; ++h)
    for (unsigned w = 0; w < 5; ++w)
      for (unsigned d = 0; d < 7; ++d, ++i) at(c, 0, h, w, d) = static_cast<uint8_t>(i * 3);
  auto& big = ts.make<F>({1, 4, 6, 8});
  ASSERT_EQ(trisk::dequantize_impl(big, static_cast<Tensor const&>(c)), 0);
  for (unsigned h = 0; h < 4; ++h)
    for (unsigned w = 0; w < 6; ++w)
      for (unsigned d = 0; d < 8; ++d) {
        // The generic body accepts an output larger than the input and writes just the positions
        // both have; the rest keeps the fill pattern.
        if (h < 3 && w < 5 && d < 7) {
          ASSERT_EQ(at(big, 0, h, w, d), interface_product(int64_t{at(c, 0, h, w, d)} - 9, 0.3f));
        } else {
          ASSERT_EQ(bits(at(big, 0, h, w, d)), 0xA5A5A5A5u) << "the output's own positions";
        }
      }
  auto& h16 = ts.make<QuantUint16Tensor>({1, 2, 3, 4}, 0, 1.0f);
  auto& u8 = ts.make<QUint8CroutonTensor>({1, 2, 3, 4}, 0, 0.5f);
  auto& u8x = ts.make<QUint8CroutonTensor>({1, 2, 3, 4}, 0, 2.0f);
  auto& o = ts.make<F>({1, 2, 3, 4});
  // The steps 0.5f and 2.0f log the same text, so the number after "dequantize:" is what tells the
  // half body (262) from the exact one (151).
  zp_test::LogCapture cap(11);
  trisk::dequantize_f_from_x16_tile(o, h16);
  trisk::dequantize_f_from_x8_tile(o, u8);
  trisk::dequantize_f_from_x8_tile(o, u8x);
  EXPECT_TRUE(cap.contains("dequantize:584:dequant_from_16_by_tile execute... dims=1x2x3x4\n"));
  EXPECT_TRUE(cap.contains("dequantize:262:dequant_from_8_by_tile execute... dims=1x2x3x4\n"));
  EXPECT_TRUE(cap.contains("dequantize:151:dequant_from_8_by_tile execute... dims=1x2x3x4\n"));
}

TEST(Dequantize, HalfFromFloatRoundsToNearestEven) {
  // The pairs sit on rounding borders. 0x33000000 is 2^-25, halfway between 0 and the smallest
  // subnormal, and goes to the even 0; one bit more gives 1. 65520 is halfway between 65504 and
  // 65536 and becomes infinity. 1 + 2^-11 ties down to 0x3C00, 1 + 3 x 2^-11 ties up to 0x3C02.
  struct {
    uint32_t in;
    uint16_t out;
  } cases[] = {{bits(1.0f), 0x3C00}, {0x33000000, 0}, {0x33000001, 1}, {bits(-0.0f), 0x8000},
               {bits(65519.0f), 0x7BFF}, {bits(65520.0f), 0x7C00}, {0x7F800000, 0x7C00},
               {bits(1.0f + 0x1p-11f), 0x3C00}, {bits(1.0f + 3 * 0x1p-11f), 0x3C02}, {0x7FC00000, 0x7E00},
               {bits(0x1p-14f), 0x0400}, {bits(0x1p-15f), 0x0200}};
  for (auto const& c : cases) EXPECT_EQ(trisk::half_from_float_rne(c.in), c.out) << std::hex << c.in;
}

}  // namespace
}  // namespace dequantize_ops_test
}  // namespace ops_int_test
