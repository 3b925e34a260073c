// The six comparison ops, reference and vector forms, built from their
// signatures into serialized graphs and run through the exported interface,
// against a reference of exact real values written here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "float16.h"
#include "tests/ops/common/op_graph.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace compare_ops_test {
namespace {

// The name doubles as the start of the op's signature, and holds is the exact answer on real
// values that the op's bytes are measured against.
struct OpDef {
  char const* name;
  std::function<bool(double, double)> holds;
};
// With a NaN operand the direct comparisons are false, and NotEqual, written as the negation of
// equality, is true. The float test relies on this.
const OpDef kOps[] = {
    {"Equal", [](double a, double b) { return a == b; }},
    {"NotEqual", [](double a, double b) { return !(a == b); }},
    {"Less", [](double a, double b) { return a < b; }},
    {"LessEqual", [](double a, double b) { return a <= b; }},
    {"Greater", [](double a, double b) { return a > b; }},
    {"GreaterEqual", [](double a, double b) { return a >= b; }},
};

// Keeps only the low eight bits, so a status is compared as an unsigned byte: -1 reads as 255 and
// 2 stays 2.
unsigned low_byte(int status) { return static_cast<uint8_t>(status); }

// One input: its tag, dims, zero offset, step and codes in (b, h, w, d) order.
struct Input {
  // The defaults suit tensors without quantization, so int32 cases can give just a tag and dims.
  Input(std::string t, std::vector<uint32_t> d, int32_t o = 0, float s = 1.0f, std::vector<int64_t> c = {})
      : tag(std::move(t)), dims(std::move(d)), offset(o), step(s), codes(std::move(c)) {}
  std::string tag;
  std::vector<uint32_t> dims;
  int32_t offset;
  float step;
  std::vector<int64_t> codes;  // empty: random
};

// Builds the tensor from a description. Given codes are repeated cyclically until the shape is
// full, in which case the seed has no effect; otherwise the seed fixes the random codes.
OpTensor tensor_of(Input const& in, uint32_t seed) {
  OpTensor t;
  t.tag = in.tag;
  t.dims = in.dims;
  t.offset = in.offset;
  t.step = in.step;
  t.constant = is_crouton(in.tag);
  const unsigned es = element_bytes(in.tag);
  std::mt19937 rng(seed);
  t.elements.resize(t.count() * es);
  for (uint32_t i = 0; i < t.count(); ++i) {
    int64_t c;
    if (!in.codes.empty()) {
      c = in.codes[i % in.codes.size()];
    } else if (es == 4) {
      c = static_cast<int64_t>(rng() % 61) - 30;  // int32: a few values, many ties
    } else {
      // Codes near the offset, so that equal real values occur.
      const int64_t span = es == 1 ? 255 : 65535;
      // The clamp keeps a code near a low offset in range: with offset 3 the draw covers -3 to 9
      // and is cut to 0 to 9.
      c = std::clamp<int64_t>(in.offset + static_cast<int64_t>(rng() % 13) - 6, 0, span);
      // About one code in seven is redrawn from the full range, so distant values are compared
      // too.
      if (rng() % 7 == 0) c = rng() % (span + 1);
    }
    // Copies the low es bytes of the 64-bit code, which on a little-endian machine is the same
    // value in the narrower type, negative int32 values included.
    std::memcpy(&t.elements[i * es], &c, es);
  }
  return t;
}

double real_at(OpTensor const& t, std::vector<uint32_t> const& out_dims, unsigned b, unsigned h, unsigned w,
               unsigned d) {
  const unsigned c[4] = {b, h, w, d};
  uint32_t i = 0;
  // Folds the coordinates into the tensor's own index, using 0 where its extent differs from the
  // output's. For dims {1, 3, 1, 5} in an output {1, 3, 4, 5}, position (0, 2, 3, 4) gives 2 * 5 +
  // 4 = 14.
  for (unsigned k = 0; k < 4; ++k) i = i * t.dims[k] + (t.dims[k] == out_dims[k] ? c[k] : 0);
  const unsigned es = element_bytes(t.tag);
  // The last letter of the tag selects how the bytes are read; the first letter, the layout, does
  // not matter because elements are held in plain coordinate order.
  if (t.tag.back() == 'f') {
    float v;
    std::memcpy(&v, &t.elements[4 * i], 4);
    return v;
  }
  if (t.tag.back() == 'e') {
    uint16_t h16;
    std::memcpy(&h16, &t.elements[2 * i], 2);
    return static_cast<float>(Float16::from_bits(h16));
  }
  int64_t q = 0;
  if (es == 4) {
    int32_t v;
    std::memcpy(&v, &t.elements[4 * i], 4);
    // Offset and step are ignored for int32. EveryVectorSignatureRunsAgainstTheReference gives its
    // int32 tensors offset 40 and step 0.5, which must therefore have no influence on the result.
    return v;  // plain integers
  }
  std::memcpy(&q, &t.elements[i * es], es);
  // The offset is subtracted as a 64-bit integer and the product taken in double, so nothing is
  // rounded: code 11 with offset 10 and step 0.5 is exactly 0.5.
  return static_cast<double>(q - t.offset) * t.step;
}

// Bytes 1 and 0 of the comparison over the output's shape.
std::vector<uint8_t> expected_bytes(OpDef const& op, OpTensor const& a, OpTensor const& b,
                                    std::vector<uint32_t> const& o) {
  // The loops run depth fastest, matching the element order of the runner's result, so the two
  // vectors can be compared directly. The bool from holds is stored as 1 or 0.
  std::vector<uint8_t> r;
  for (unsigned n = 0; n < o[0]; ++n)
    for (unsigned h = 0; h < o[1]; ++h)
      for (unsigned w = 0; w < o[2]; ++w)
        for (unsigned d = 0; d < o[3]; ++d) r.push_back(op.holds(real_at(a, o, n, h, w, d), real_at(b, o, n, h, w, d)));
  return r;
}

// The elements stay empty: the tensor only tells the runner which type, shape and quantization the
// output has.
OpTensor output_of(std::string tag, std::vector<uint32_t> dims, int32_t offset = 0, float step = 1.0f) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.offset = offset;
  t.step = step;
  return t;
}

// The vector signature's tags for a pair of input tags: output first.
std::string vector_codes(std::string const& a, std::string const& b) {
  // The output takes input 0's layout letter with an 8-bit type. Two "cB" inputs give "cB*3", two
  // "fH" give "fB.fH*2", and "cB" with "fB" gives "cB*2.fB".
  const std::string out = std::string(1, a[0]) + "B";
  // This test has to come before the 8-bit one, or a mixed pair such as "cB" and "fB" would get
  // the "*3" form and lose its second layout.
  if (a != b) return out + "*2." + b;  // the mixed-layout form
  if (a.back() == 'B') return out + "*3";
  return out + "." + a + "*2";
}

// out is written by hand for each case as the broadcast of the two input shapes, and what only
// labels failures.
struct Case {
  char const* what;
  Input a, b;
  std::vector<uint32_t> out;
};

// Both forms of all six ops, equal wherever both apply.
TEST(CompareOps, VectorAndReferenceFormsAgreeWithExactRealValues) {
  // In every case the steps are equal or differ by a factor of two, and there the vector forms are
  // expected to agree with exact real values. Other ratios are handled by
  // VectorFormsCompareInTheCommonFixedPoint.
  const Case cases[] = {
      {"u8 crouton, equal steps", {"cB", {1, 9, 11, 40}, 3, 0.5f}, {"cB", {1, 9, 11, 40}, 5, 0.5f}, {1, 9, 11, 40}},
      {"u8 flat, offsets apart", {"fB", {2, 5, 3, 7}, 130, 1.0f}, {"fB", {2, 5, 3, 7}, 128, 1.0f}, {2, 5, 3, 7}},
      {"1x1x1x1 against 1x8x8x32", {"cB", {1, 1, 1, 1}, 10, 1.0f}, {"cB", {1, 8, 8, 32}, 10, 1.0f}, {1, 8, 8, 32}},
      {"3x1 against 1x4", {"fB", {1, 3, 1, 5}, 7, 0.25f}, {"fB", {1, 1, 4, 5}, 9, 0.25f}, {1, 3, 4, 5}},
      {"H = 3", {"cB", {1, 3, 9, 40}, 100, 0.5f}, {"cB", {1, 3, 9, 40}, 100, 0.25f}, {1, 3, 9, 40}},
      {"steps 0.25 and 0.5 (input 1 the larger)", {"fB", {1, 4, 6, 33}, 50, 0.25f}, {"fB", {1, 4, 6, 33}, 60, 0.5f},
       {1, 4, 6, 33}},
      {"u16 crouton W = 4", {"cH", {1, 5, 4, 33}, 1000, 0.5f}, {"cH", {1, 5, 4, 33}, 1002, 0.5f}, {1, 5, 4, 33}},
      {"u16 flat, steps 0.5 and 0.25", {"fH", {1, 9, 6, 20}, 30000, 0.5f}, {"fH", {1, 9, 6, 20}, 30010, 0.25f},
       {1, 9, 6, 20}},
      {"u16 crouton broadcast depth", {"cH", {1, 6, 7, 1}, 500, 1.0f}, {"cH", {1, 6, 7, 40}, 500, 1.0f}, {1, 6, 7, 40}},
      {"i32 crouton W = 5", {"ci", {1, 9, 5, 35}}, {"ci", {1, 9, 5, 35}}, {1, 9, 5, 35}},
      {"i32 crouton W = 1", {"ci", {2, 3, 1, 7}}, {"ci", {2, 3, 1, 7}}, {2, 3, 1, 7}},
      {"i32 flat W = 5, broadcast", {"fi", {1, 4, 5, 9}}, {"fi", {1, 4, 1, 9}}, {1, 4, 5, 9}},
      {"i32 flat W = 3", {"fi", {1, 10, 3, 3}}, {"fi", {1, 10, 3, 3}}, {1, 10, 3, 3}},
      {"crouton against flat", {"cB", {1, 9, 10, 36}, 20, 1.0f}, {"fB", {1, 9, 10, 36}, 21, 1.0f}, {1, 9, 10, 36}},
      // The worked examples.
      {"130 and 128 with offsets 2 and 0", {"fB", {1, 1, 1, 1}, 2, 1.0f, {130}}, {"fB", {1, 1, 1, 1}, 0, 1.0f, {128}},
       {1, 1, 1, 1}},
      {"0.5 against 0.25", {"fB", {1, 1, 1, 3}, 10, 0.5f, {11, 11, 9}}, {"fB", {1, 1, 1, 3}, 20, 0.25f, {22, 23, 18}},
       {1, 1, 1, 3}},
      {"0.25 against 0.5", {"fB", {1, 1, 1, 2}, 10, 0.25f, {12, 13}}, {"fB", {1, 1, 1, 2}, 20, 0.5f, {21, 21}},
       {1, 1, 1, 2}},
  };
  OpRunner runner;
  uint32_t seed = 1;
  for (auto const& c : cases) {
    // The inputs get different seeds so that their random codes differ. Seeds follow the position
    // in the table, so inserting a case changes the data of those after it.
    const OpTensor a = tensor_of(c.a, seed++), b = tensor_of(c.b, seed++);
    const std::string out_tag = std::string(1, c.a.tag[0]) + "B";
    for (auto const& op : kOps) {
      // The mixed-layout pair is run for Equal only; the other five ops are skipped for it.
      if (c.a.tag != c.b.tag && std::string(op.name) != "Equal") continue;
      const std::vector<uint8_t> want = expected_bytes(op, a, b, c.out);
      const std::string vsig = std::string(op.name) + "@" + vector_codes(c.a.tag, c.b.tag);
      // If the result were quantized with offset 7 and step 3, true and false would both come out
      // as 7; the expected bytes are still 1 and 0.
      auto v = runner.run(vsig, {a, b}, output_of(out_tag, c.out, 7, 3.0f));  // quantization not applied
      ASSERT_EQ(v.load, 0) << vsig;
      EXPECT_EQ(v.status, 0) << c.what << " " << vsig;
      EXPECT_EQ(v.elements, want) << c.what << " " << vsig;
      // The reference form stores 1.0 and 0.0 through an output of step 1, offset 0.
      const std::string rsig = std::string(op.name) + "@t*3";
      // This output keeps the default offset 0 and step 1, with which 1.0 and 0.0 are stored as
      // codes 1 and 0, the same bytes as the vector form.
      auto r = runner.run(rsig, {a, b}, output_of(out_tag, c.out));
      ASSERT_EQ(r.load, 0) << rsig;
      EXPECT_EQ(r.status, 0) << c.what << " " << rsig;
      EXPECT_EQ(r.elements, want) << c.what << " " << rsig;
    }
  }
}

// Every vector signature, the VTCM twins included, on one shape with partial
// blocks and a broadcast height.
TEST(CompareOps, EveryVectorSignatureRunsAgainstTheReference) {
  struct Pair {
    std::string a, b;
  } pairs[] = {{"cB", "cB"}, {"CB", "CB"}, {"fB", "fB"}, {"FB", "FB"}, {"cH", "cH"}, {"CH", "CH"},
               {"fH", "fH"}, {"FH", "FH"}, {"ci", "ci"}, {"Ci", "Ci"}, {"fi", "fi"}, {"Fi", "Fi"}};
  OpRunner runner;
  uint32_t seed = 100;
  for (auto const& p : pairs) {
    // The 16-bit pairs use offsets near 4000 and the others near 40. The offsets differ by 3 and
    // the steps by a factor of two, so comparing raw codes would give wrong answers.
    const bool wide = element_bytes(p.a) == 2;
    const OpTensor a = tensor_of({p.a, {1, 9, 7, 37}, wide ? 4000 : 40, 0.5f}, seed++);
    // Height 1 is stretched to 9, and 9, 7 and 37 are not multiples of the block extents 8, 8 and
    // 32, so edge blocks are only partly filled.
    const OpTensor b = tensor_of({p.b, {1, 1, 7, 37}, wide ? 4003 : 43, 0.25f}, seed++);
    const std::string out_tag = std::string(1, p.a[0]) + "B";
    for (auto const& op : kOps) {
      const std::string sig = std::string(op.name) + "@" + vector_codes(p.a, p.b);
      auto r = runner.run(sig, {a, b}, output_of(out_tag, {1, 9, 7, 37}));
      ASSERT_EQ(r.load, 0) << sig;
      EXPECT_EQ(r.status, 0) << sig;
      EXPECT_EQ(r.elements, expected_bytes(op, a, b, {1, 9, 7, 37})) << sig;
    }
  }
}

TEST(CompareOps, TheWorkedExamplesGiveTheirBytes) {
  OpRunner runner;
  // 0.5 against 0.25: q - z of 1/2, 1/3, -1/-2: equal, less, equal.
  const OpTensor a = tensor_of({"fB", {1, 1, 1, 3}, 10, 0.5f, {11, 11, 9}}, 0);
  const OpTensor b = tensor_of({"fB", {1, 1, 1, 3}, 20, 0.25f, {22, 23, 18}}, 0);
  EXPECT_EQ(runner.run("Equal@fB*3", {a, b}, output_of("fB", {1, 1, 1, 3})).elements, (std::vector<uint8_t>{1, 0, 1}));
  // Only the middle pair is ordered: code 23 stands for 3 * 0.25 = 0.75, above 0.5, while the
  // outer pairs are ties and give 0.
  EXPECT_EQ(runner.run("Less@fB*3", {a, b}, output_of("fB", {1, 1, 1, 3})).elements, (std::vector<uint8_t>{0, 1, 0}));
  // 0.25 against 0.5 (q - z of 2 and 1): both 0.5, equal.
  const OpTensor c = tensor_of({"fB", {1, 1, 1, 1}, 10, 0.25f, {12}}, 0);
  const OpTensor d = tensor_of({"fB", {1, 1, 1, 1}, 20, 0.5f, {21}}, 0);
  EXPECT_EQ(runner.run("Equal@fB*3", {c, d}, output_of("fB", {1, 1, 1, 1})).elements, (std::vector<uint8_t>{1}));
  // The same tie again in the crouton layout, with input 1 having the larger step; GreaterEqual
  // must hold on equality.
  const OpTensor e = tensor_of({"cB", {1, 1, 1, 1}, 10, 0.25f, {12}}, 0);
  const OpTensor g = tensor_of({"cB", {1, 1, 1, 1}, 20, 0.5f, {21}}, 0);
  EXPECT_EQ(runner.run("GreaterEqual@cB*3", {e, g}, output_of("cB", {1, 1, 1, 1})).elements,
            (std::vector<uint8_t>{1}));
}

// Float inputs: NaN true only for NotEqual, +0 equal to -0.
TEST(CompareOps, FloatFormsTreatNaNAndSignedZeros) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Positions 0, 1 and 6 put NaN on the left, on the right and on both sides; 2 and 3 pair the two
  // zeros in both orders; 5 compares equal infinities.
  const std::vector<float> va = {nan, 1.0f, 0.0f, -0.0f, 2.5f, -inf, nan, 3.0f};
  const std::vector<float> vb = {1.0f, nan, -0.0f, 0.0f, 2.5f, -inf, nan, -3.0f};
  OpTensor a, b;
  a.tag = b.tag = "ff";
  a.dims = b.dims = {1, 2, 2, 2};
  a.elements = bytes_of(va);
  b.elements = bytes_of(vb);
  OpRunner runner;
  for (auto const& op : kOps) {
    const std::vector<uint8_t> want = expected_bytes(op, a, b, a.dims);
    // The same inputs go through the generic signature and the one that names the float type, and
    // both must give identical bytes.
    for (std::string form : {"@t*3", "@t.ff*2"}) {
      auto r = runner.run(op.name + form, {a, b}, output_of("fB", a.dims));
      EXPECT_EQ(r.status, 0) << op.name << form;
      EXPECT_EQ(r.elements, want) << op.name << form;
    }
    // Checks the reference itself rather than the op, so that a slip in the table of predicates
    // cannot hide behind a matching result.
    EXPECT_EQ(want[0], std::string(op.name) == "NotEqual") << op.name;
    // Searching for "Equal" also finds it inside LessEqual and GreaterEqual, which hold on a tie,
    // and inside NotEqual, which does not and is excluded by name.
    EXPECT_EQ(want[2], std::string(op.name).find("Equal") != std::string::npos &&
                           std::string(op.name) != "NotEqual")
        << op.name << ": +0 against -0";
  }
}

// The half-precision crouton Equal quantizes its own output byte.
TEST(CompareOps, HalfCroutonEqualQuantizesItsOutput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 65504 is the largest finite half-precision value and 6e-8 rounds to the smallest subnormal
  // one, so both ends of the format are compared for equality. A flush of subnormals to zero would
  // not show here, since both sides would become zero.
  const std::vector<float> va = {1.0f, 0.0f, nan, 65504.0f, 6e-8f, 2.0f};
  const std::vector<float> vb = {1.0f, -0.0f, nan, 65504.0f, 6e-8f, 3.0f};
  // Converts each float to its half-precision bit pattern, since the tensor holds raw 16-bit
  // elements.
  auto halves = [](std::vector<float> const& v) {
    std::vector<uint16_t> h;
    for (float x : v) h.push_back(Float16(x).bits());
    return h;
  };
  OpTensor a, b;
  a.tag = b.tag = "ce";
  a.dims = b.dims = {1, 1, 2, 3};
  a.constant = b.constant = true;
  a.elements = bytes_of(halves(va));
  b.elements = bytes_of(halves(vb));
  OpRunner runner;
  for (std::string sig : {"Equal@cB.ce*2", "Equal@CB.Ce*2"}) {
    OpTensor ta = a, tb = b;
    // "Equal@" is six characters long, so index 6 is the layout letter of the output tag, and
    // inputs and output are switched to the upper-case layout together.
    if (sig[6] == 'C') ta.tag = tb.tag = "Ce";
    const std::string out_tag = sig[6] == 'C' ? "CB" : "cB";
    auto one = runner.run(sig, {ta, tb}, output_of(out_tag, a.dims));
    EXPECT_EQ(one.status, 0) << sig;
    // With the default offset 0 and step 1 the quantized output is plain 1 and 0. The NaN pair is
    // unequal and the two zeros are equal.
    EXPECT_EQ(one.elements, (std::vector<uint8_t>{1, 1, 0, 1, 1, 0})) << sig;
    // Offset 250 and step 1/10: true is 260, saturated to 255; false is 250.
    auto sat = runner.run(sig, {ta, tb}, output_of(out_tag, a.dims, 250, 0.1f));
    EXPECT_EQ(sat.elements, (std::vector<uint8_t>{255, 255, 250, 255, 255, 250})) << sig;
  }
}

TEST(CompareOps, IncompatibleShapesGiveStatus2) {
  OpRunner runner;
  // Heights 2 and 3 do not broadcast because neither is 1; the output takes input 1's shape, so
  // the inputs alone cause the refusal.
  const OpTensor a = tensor_of({"fB", {1, 2, 3, 4}, 0, 1.0f}, 1), b = tensor_of({"fB", {1, 3, 3, 4}, 0, 1.0f}, 2);
  for (std::string sig : {"Less@t*3", "Less@fB*3"}) {
    zp_test::LogCapture cap(0);
    auto r = runner.run(sig, {a, b}, output_of("fB", {1, 3, 3, 4}));
    EXPECT_EQ(low_byte(r.status), 2u) << sig;
    // Both forms must return 2, but the message, which names dimension 1, the height, is checked
    // only for the generic one.
    if (sig == "Less@t*3") {
      EXPECT_TRUE(cap.contains("compare:46::ERROR:incompatible on dim 1")) << sig;
    }
  }
  // An output that is not the broadcast shape: every form refuses it.
  const OpTensor c = tensor_of({"cB", {1, 4, 4, 8}, 0, 1.0f}, 3), d = tensor_of({"cB", {1, 4, 4, 8}, 0, 1.0f}, 4);
  for (std::string sig : {"Equal@t*3", "Equal@cB*3"}) {
    // The inputs agree with each other here; only the output's depth of 6 instead of 8 is wrong.
    auto r = runner.run(sig, {c, d}, output_of("cB", {1, 4, 4, 6}));
    EXPECT_EQ(low_byte(r.status), 2u) << sig;
  }
  OpTensor h;
  h.tag = "ce";
  h.dims = {1, 2, 2, 3};
  h.constant = true;
  // Twelve elements of two bytes. Their values do not matter, as the call is refused for its
  // output depth of 2 against 3.
  h.elements.assign(2 * 12, 0);
  auto r = runner.run("Equal@cB.ce*2", {h, h}, output_of("cB", {1, 2, 2, 2}));
  EXPECT_EQ(low_byte(r.status), 2u) << "the half crouton form checks its output's shape";
}

// Steps whose quotient is not a power of two: the vector forms compare the
// two operands in their common fixed point, not as exact reals. Model: v =
// 127 (q - z); mA = 2147451392 and mB = the single-precision sB / sA widened,
// times 2147451392, truncated; each side (v m) >> 31 (floor). Many pairs of
// codes whose exact real values are equal (or ordered) compare otherwise here.
TEST(CompareOps, VectorFormsCompareInTheCommonFixedPoint) {
  // Input 0 has the larger step in each row, which keeps the ratio sb / sa below 1 and the second
  // multiplier within 31 bits, as the assertion below requires.
  struct Steps {
    float sa, sb;
    int32_t za, zb;
  } const steps[] = {{0.3f, 0.1f, 5, 9}, {0.7f, 0.1f, 0, 3}, {0.1f, 0.07f, 128, 120}, {1.0f, 0.3f, 17, 2}};
  OpRunner runner;
  for (auto const& st : steps) {
    // The division is done in single precision and only then widened. Dividing in double could
    // give a slightly different multiplier and so different bytes near a tie.
    const double prod = static_cast<double>(st.sb / st.sa) * 2147451392.0;
    ASSERT_LT(prod, 2147483647.0) << "input 0's step the larger: the multiplier as the text has it";
    const int64_t m_a = 2147451392, m_b = static_cast<int64_t>(prod);
    for (unsigned bytes : {1u, 2u}) {
      // Every pair (qa, qb) of 0..255 (8 bits), or of 64 codes around the offsets (16 bits).
      const unsigned n = bytes == 1 ? 256 : 64;
      // The 16-bit codes run from 29968 to 30031. The zero points are moved up by 30000 as well,
      // so the differences from them stay small.
      const int64_t base_a = bytes == 1 ? 0 : 30000 - 32, base_b = bytes == 1 ? 0 : 30000 - 32;
      const int32_t za = bytes == 1 ? st.za : 30000 + st.za, zb = bytes == 1 ? st.zb : 30000 + st.zb;
      std::vector<int64_t> ca, cb;
      // Input 0's code is constant along a row and input 1's varies, so the n by n output holds
      // every pair once. The code lists have exactly n * n entries, so tensor_of does not have to
      // repeat them.
      for (unsigned i = 0; i < n; ++i)
        for (unsigned j = 0; j < n; ++j) {
          ca.push_back(base_a + i);
          cb.push_back(base_b + j);
        }
      const std::string tag = bytes == 1 ? "fB" : "fH";
      const std::vector<uint32_t> dims = {1, 1, n, n};
      const OpTensor a = tensor_of({tag, dims, za, st.sa, ca}, 0), b = tensor_of({tag, dims, zb, st.sb, cb}, 0);
      for (auto const& op : kOps) {
        std::vector<uint8_t> want;
        unsigned apart = 0;  // pairs where exact reals would answer otherwise
        for (size_t k = 0; k < ca.size(); ++k) {
          // The shift rounds towards minus infinity, so negative sides are floored too. With steps
          // 0.3 and 0.1 and offsets 5 and 9, codes 6 and 12 give 126 on both sides, so Equal
          // holds.
          const int64_t A = (127 * (ca[k] - za) * m_a) >> 31, B = (127 * (cb[k] - zb) * m_b) >> 31;
          const bool fixed = op.holds(double(A), double(B));
          want.push_back(fixed);
          // The same codes 6 and 12 compare as 0.3f against 3 * 0.1f in double, which differ in
          // the last digits, so that pair is counted as one where the two models disagree.
          apart += fixed != op.holds(double(ca[k] - za) * st.sa, double(cb[k] - zb) * st.sb);
        }
        const std::string sig = std::string(op.name) + "@" + vector_codes(tag, tag);
        auto r = runner.run(sig, {a, b}, output_of("fB", dims));
        ASSERT_EQ(r.load, 0) << sig;
        EXPECT_EQ(r.status, 0) << sig;
        EXPECT_EQ(r.elements, want) << sig << " steps " << st.sa << " " << st.sb;
        // Required only for Equal on the full 8-bit grid: it shows that the chosen steps really
        // separate the fixed-point answer from the exact one, without which the test would prove
        // little.
        if (bytes == 1 && std::string(op.name) == "Equal") {
          EXPECT_GT(apart, 0u) << st.sa << " " << st.sb;
        }
      }
    }
  }
}

TEST(CompareOps, AnEmptyExtentAgainstOneGivesAnEmptyOutput) {
  OpRunner runner;
  OpTensor a, b;
  a.tag = b.tag = "ff";
  // An extent of 0 against 1 broadcasts to 0, not to 1, so the output has no elements even though
  // input 1 holds a value. The run must still succeed.
  a.dims = {1, 1, 1, 0};
  b.dims = {1, 1, 1, 1};
  b.elements = bytes_of(std::vector<float>{1.0f});
  auto r = runner.run("Equal@t.ff*2", {a, b}, output_of("fB", {1, 1, 1, 0}));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.elements.empty());
  // An output extent 1 where the broadcast gives 0 is refused.
  r = runner.run("Equal@t.ff*2", {a, b}, output_of("fB", {1, 1, 1, 1}));
  EXPECT_EQ(low_byte(r.status), 2u);
}

}  // namespace
}  // namespace compare_ops_test
}  // namespace ops_int_test
