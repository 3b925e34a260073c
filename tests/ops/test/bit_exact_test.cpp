// Bit-exactness on raw element patterns, with the NaN-equal forms, on the
// engine's tensors of every compared width and layout.
// Signatures: Bit_Exact@t*2, Bit_Exact@t*3, Bit_Exact_NaN@t*2, Bit_Exact_NaN@t*3.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/test/close.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/test/verify_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace bit_exact_test {
namespace {

using namespace trisk::verify;

// Builds pairs of tensors from literal elements, runs them through the bit-exact wrappers and
// checks the returned status. Status 0 means that the share of differing elements does not exceed
// the threshold and 3 that it does; 2, 7, 31 and 255 are refusals. The default wrappers take two
// tensors and use a threshold of zero, the others read it from a third tensor, and the nan forms
// count two NaNs as equal whatever their bits. Elements that need an exact pattern are given as
// integers, and the last test repeats the comparison by signature through OpRunner.
float bits_to_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// a and b hold raw 16-bit patterns and must have the same length. plain and nan_equal are the
// statuses expected without and with NaNs counted as equal.
struct PatternCase {
  char const* what;
  std::vector<uint16_t> a, b;
  int plain, nan_equal;
};

template <class T>
void run_patterns(std::vector<PatternCase> const& cases) {
  for (auto const& c : cases) {
    Tensors ts;
    // Both tensors take their depth from a.
    const std::vector<uint32_t> d = {1, 1, 1, static_cast<uint32_t>(c.a.size())};
    T& a = make_filled<T>(ts, d, c.a);
    T& b = make_filled<T>(ts, d, c.b);
    EXPECT_EQ(bit_exact_default_wrapper(a, b), c.plain) << c.what;
    EXPECT_EQ(bit_exact_default_nan_wrapper(a, b), c.nan_equal) << c.what;
  }
}

// An all-ones exponent with a zero fraction is an infinity, and one more bit in the fraction makes
// it a NaN: 0x7C00 against 0x7C01. The nan form must therefore look at the fraction too. With one
// element per tensor, a single difference is a share of 1.
TEST(BitExact, HalfPrecisionPatterns) {
  run_patterns<PlainFloat16Tensor>({
      {"equal infinities", {0x7C00, 0xFC00}, {0x7C00, 0xFC00}, 0, 0},
      {"infinity is no NaN", {0x7C00}, {0x7C01}, 3, 3},
      {"two NaN patterns", {0x7C01}, {0xFC01}, 3, 0},
      {"NaN against a number", {0x7E00}, {0x3C00}, 3, 3},
      {"+0 and -0", {0x0000}, {0x8000}, 3, 3},
  });
  // The same edges for the format with an eight-bit exponent, where infinity is 0x7F80.
  run_patterns<PlainBFloat16Tensor>({
      {"bf16 infinity is no NaN", {0x7F80}, {0x7F81}, 3, 3},
      {"bf16 NaN patterns", {0x7F81}, {0xFFC0}, 3, 0},
      {"bf16 -inf", {0xFF80}, {0xFF80}, 0, 0},
  });
}

TEST(BitExact, SinglePrecisionAndTheFailureLines) {
  Tensors ts;
  const std::vector<uint32_t> d = {1, 1, 1, 2};
  auto& pz = make_filled<PlainFloatTensor>(ts, d, std::vector<float>{0.0f, 1.0f});
  // -0.0f equals 0.0f as a number but differs in the sign bit, so one element of two counts as
  // different: the 0.500000 of the message.
  auto& nz = make_filled<PlainFloatTensor>(ts, d, std::vector<float>{-0.0f, 1.0f});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(bit_exact_default_wrapper(pz, nz), 3);
  EXPECT_TRUE(cap.contains("close:1320::ERROR:There are 1 non exact elements out of a total of 2\n"));
  EXPECT_TRUE(
      cap.contains("close:1322::ERROR:Fraction of non exact elements is: 0.500000 which is greater than the "
                   "specified threshold of: 0.000000\n"));
  EXPECT_EQ(bit_exact_default_nan_wrapper(pz, nz), 3);
  // The two NaNs are given by their bits, since they have to differ in sign and payload.
  auto& n1 = make_filled<PlainFloatTensor>(ts, d, std::vector<float>{bits_to_float(0x7FC00000u), 1.0f});
  auto& n2 = make_filled<PlainFloatTensor>(ts, d, std::vector<float>{bits_to_float(0xFFC00001u), 1.0f});
  // A NaN is unequal to itself as a float, so a pass here shows that the bits are compared.
  EXPECT_EQ(bit_exact_default_wrapper(n1, n1), 0) << "one NaN pattern";
  EXPECT_EQ(bit_exact_default_wrapper(n1, n2), 3);
  EXPECT_EQ(bit_exact_default_nan_wrapper(n1, n2), 0);
  // One NaN against a number stays a difference; the nan form needs a NaN on both sides.
  EXPECT_EQ(bit_exact_default_nan_wrapper(n1, pz), 3);
}

TEST(BitExact, Thresholds) {
  Tensors ts;
  const std::vector<uint32_t> d = {1, 1, 2, 2};
  auto& a = make_filled<QuantUint8Tensor>(ts, d, std::vector<uint8_t>{1, 2, 3, 4});
  auto& b = make_filled<QuantUint8Tensor>(ts, d, std::vector<uint8_t>{1, 2, 3, 5});
  auto th = [&](float v) -> Tensor& { return make_filled<PlainFloatTensor>(ts, {1, 1, 1, 1}, std::vector<float>{v}); };
  // One element of four differs, a share of 0.25, and only a share above the threshold fails.
  EXPECT_EQ(bit_exact_wrapper(a, b, th(0.25f)), 0) << "equal to the threshold";
  EXPECT_EQ(bit_exact_wrapper(a, b, th(0.2499f)), 3);
  EXPECT_EQ(bit_exact_nan_wrapper(a, b, th(0.25f)), 0);
  // No share is greater than NaN, so such a threshold lets the tensors pass.
  EXPECT_EQ(bit_exact_wrapper(a, b, th(std::numeric_limits<float>::quiet_NaN())), 0);
  zp_test::LogCapture cap(0);
  // Even identical tensors fail here, because a share of 0 is greater than -0.5.
  EXPECT_EQ(bit_exact_wrapper(a, a, th(-0.5f)), 3);
  EXPECT_TRUE(cap.contains("close:1320::ERROR:There are 0 non exact elements out of a total of 4\n"));
  // A quantized threshold reads as its real value: (q - offset) × step.
  auto& q = make_filled<QuantUint8Tensor>(ts, {1, 1, 1, 1}, std::vector<uint8_t>{7}, 2, 0.05f);
  // The threshold comes out as (7 - 2) × 0.05 = 0.25, the same share as above.
  EXPECT_EQ(bit_exact_wrapper(a, b, q), 0);
  // An empty threshold is not read.
  EXPECT_EQ(bit_exact_wrapper(a, b, ts.make<PlainFloatTensor>({1, 1, 1, 0})), 3);
  EXPECT_TRUE(cap.contains("close:35::ERROR:parameter tensor is empty\n"));
}

TEST(BitExact, QuantizationLayoutsAndRanks) {
  Tensors ts;
  const std::vector<uint32_t> d = {1, 3, 5, 40};
  std::vector<uint8_t> v(3 * 5 * 40);
  // The multiplier 7 is odd, so positions less than 256 apart hold different bytes and an element
  // read from a wrong nearby place would be noticed.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  auto& flat = make_filled<QuantUint8Tensor>(ts, d, v, 0, 1.0f);
  auto& other_q = make_filled<QuantUint8Tensor>(ts, d, v, 17, 0.003f);
  auto& crouton = make_filled<QUint8CroutonTensor>(ts, d, v, 5, 2.0f);
  EXPECT_EQ(bit_exact_default_wrapper(flat, other_q), 0) << "quantization is not compared";
  EXPECT_EQ(bit_exact_default_wrapper(crouton, flat), 0) << "layouts differ, elements equal";
  std::vector<uint8_t> w = v;
  // A position is h × 200 + w × 40 + d, so this is element 599, the last one; flipping its lowest
  // bit is the smallest possible change.
  w[2 * 200 + 4 * 40 + 39] ^= 1;
  auto& changed = make_filled<QUint8CroutonTensor>(ts, d, w);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(bit_exact_default_wrapper(changed, flat), 3);
  EXPECT_TRUE(cap.contains("There are 1 non exact elements out of a total of 600\n"));

  // 16- and 32-bit quantized, 5-D.
  auto& h1 = make_filled<QuantUint16Tensor_5D>(ts, {1, 2, 1, 2, 3},
                                               std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  auto& h2 = make_filled<QuantUint16Tensor_5D>(ts, {1, 2, 1, 2, 3},
                                               std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x10C});
  EXPECT_EQ(bit_exact_default_wrapper(h1, h1), 0);
  // 12 and 0x10C share their low byte, so the high byte has to be compared too.
  EXPECT_EQ(bit_exact_default_wrapper(h1, h2), 3);
  auto& s1 = make_filled<QuantInt32Tensor>(ts, {1, 1, 1, 2}, std::vector<int32_t>{-1, 1 << 30});
  // 2^30 + 1 rounds to 2^30 as a float, so a comparison by converted values would miss this
  // difference.
  auto& s2 = make_filled<QuantInt32Tensor>(ts, {1, 1, 1, 2}, std::vector<int32_t>{-1, (1 << 30) | 1});
  EXPECT_EQ(bit_exact_default_wrapper(s1, s2), 3);

  // Rank 0 is one element; a zero dim leaves nothing to compare.
  RankFloats r0a({}, {2.0f}), r0b({}, {-2.0f});
  EXPECT_EQ(bit_exact_default_wrapper(r0a, r0a), 0);
  EXPECT_EQ(bit_exact_default_wrapper(r0a, r0b), 3);
  RankFloats r2a({2, 3}, {1, 2, 3, 4, 5, 6}), r2b({2, 3}, {1, 2, 3, 4, 5, 7});
  EXPECT_EQ(bit_exact_default_wrapper(r2a, r2b), 3);
  auto& e = ts.make<PlainFloatTensor>({1, 2, 0, 3});
  // With no elements there is no share to exceed the threshold, and the result is a pass.
  EXPECT_EQ(bit_exact_default_wrapper(e, e), 0);
  RankFloats r6({1, 1, 1, 1, 1, 1}, {0.0f});
  // Rank 6 is refused even for a tensor compared with itself.
  EXPECT_EQ(bit_exact_default_wrapper(r6, r6), 7);
}

TEST(BitExact, RefusalsInTheirOrder) {
  Tensors ts;
  auto& i64 = make_filled<Int64Tensor>(ts, {1, 1, 1, 2}, std::vector<int64_t>{1, 2});
  auto& f32 = make_filled<PlainFloatTensor>(ts, {1, 1, 1, 2}, std::vector<float>{1, 2});
  auto& i32 = make_filled<Int32Tensor>(ts, {1, 1, 1, 2}, std::vector<int32_t>{1, 2});
  auto& f32b = make_filled<PlainFloatTensor>(ts, {1, 1, 2, 1}, std::vector<float>{1, 2});
  RankFloats r3({1, 1, 2}, {1, 2});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(bit_exact_default_wrapper(i64, i64), 7);
  EXPECT_TRUE(cap.contains("close:1191::ERROR:unsupported number of bits used in tensor in bit_exact.\n"));
  // Both types are 32 bits wide, so the width alone does not make them comparable.
  EXPECT_EQ(bit_exact_default_wrapper(f32, i32), 255);
  EXPECT_TRUE(cap.contains("close:1182::ERROR:non matching tensor types in bit_exact.\n"));
  // Clearing the log keeps the earlier messages from satisfying the checks that follow.
  cap.clear();
  EXPECT_EQ(bit_exact_default_wrapper(i32, f32b), 2) << "dims before types";
  EXPECT_TRUE(cap.contains("::ERROR:dim=2 lhs[dim]=2 rhs[dim=1]\n")) << "the second tensor is the left one";
  // This pair also has a 64-bit operand, yet the rank is reported, so that check comes before the
  // one on width. As above, lhs is the second tensor.
  EXPECT_EQ(bit_exact_default_wrapper(r3, i64), 31);
  EXPECT_TRUE(cap.contains("::ERROR:rank don't match lhs=4 rhs=3\n"));
}

TEST(BitExact, ThroughTheExportedInterface) {
  OpRunner runner;
  auto halves = [](std::vector<uint16_t> v) {
    OpTensor t;
    t.tag = "fe";
    t.dims = {1, 1, 1, static_cast<uint32_t>(v.size())};
    t.elements = bytes_of(v);
    t.constant = true;
    return t;
  };
  const OpTensor th = const_floats({0.5f});
  // a and b differ only in their NaN pattern. b and c differ in the NaN pattern and in the second
  // number.
  const OpTensor a = halves({0x7C01, 0x3C00}), b = halves({0xFC01, 0x3C00}), c = halves({0x7C01, 0x4000});
  EXPECT_EQ(static_cast<uint8_t>(runner.run("Bit_Exact@t*2", {a, b}, OpTensor{}).status), 3);
  EXPECT_EQ(runner.run("Bit_Exact_NaN@t*2", {a, b}, OpTensor{}).status, 0);
  EXPECT_EQ(runner.run("Bit_Exact@t*3", {a, b, th}, OpTensor{}).status, 0);
  // The NaNs count as equal, which leaves one difference in two: 0.5, not above the threshold.
  EXPECT_EQ(static_cast<uint8_t>(runner.run("Bit_Exact_NaN@t*3", {b, c, th}, OpTensor{}).status), 0);
  OpTensor q = a;
  // The bits stay those of a; only the tag changes, so the refusal comes from the type.
  q.tag = "fH";
  EXPECT_EQ(static_cast<uint8_t>(runner.run("Bit_Exact_NaN@t*2", {q, a}, OpTensor{}).status), 255);
}

}  // namespace
}  // namespace bit_exact_test
}  // namespace ops_int_test
