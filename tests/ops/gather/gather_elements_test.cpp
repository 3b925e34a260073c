// GatherElements: every row from its computed signature through the
// exported interface against an element reference written here; the index
// rules and their lines; requantization; the vector forms against the
// per-element ones with their fills and tails; the divider against plain
// division; the pack op's exact extent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/fast_u32_div.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// Runs the registered gather ops through OpRunner and compares the returned bytes with a scalar
// model that shares no gather code with them. rows() is the single table of variants: signature()
// turns a row into the key used both for the registry check and for running it. reference() walks
// the output element by element, replaces one coordinate by the index and takes the converted
// input element or the fill from zero_of(); some_indices() supplies repeatable indices. Rules on
// bad indices, axes and shapes are checked by status and log text, since the forms differ there.
// The pack op is also called directly through the template declared here, and the divider is
// tested by itself.
template <class TOut, class TIn>
GraphStatus gather_elements_pack(TOut& out, TIn const& in);

namespace ops_int_test {
namespace gather_elements_test {
namespace {

// DERIVED: "a.b.b" -> "a.b*2".
std::string folded(std::string const& sig) {
  // The head keeps the '@'. Without one, find returns npos and npos + 1 wraps to 0, so the head is
  // empty and the whole string is treated as operand tags.
  const std::string head = sig.substr(0, sig.find('@') + 1);
  std::vector<std::string> t;
  std::string rest = sig.substr(sig.find('@') + 1);
  for (size_t p = 0;;) {
    size_t d = rest.find('.', p);
    t.push_back(rest.substr(p, d == std::string::npos ? std::string::npos : d - p));
    if (d == std::string::npos) break;
    p = d + 1;
  }
  std::string out = head;
  // Only neighbouring equal tags are merged, because operand order matters. "Fi.Fi.fi.fi" becomes
  // "Fi*2.fi*2", while "fi.Fi.fi" would stay as it is.
  for (size_t i = 0; i < t.size();) {
    size_t j = i;
    while (j < t.size() && t[j] == t[i]) ++j;
    out += (i ? "." : "") + t[i] + (j - i > 1 ? "*" + std::to_string(j - i) : "");
    i = j;
  }
  return out;
}

// The fields hold tags for the output, the data input and the indices. The axis operand has no
// field because signature() appends its "fi" to each row.
struct Row {
  std::string op, out, in, idx;
  bool vector = false;  // the VTCM vector gather
};

// Yields 33 rows: 12 from the first loop, 3 single ones, 10 non.tcm and 8 of rank 5. A new variant
// belongs here, and the expected total in the signature test must then grow with it.
std::vector<Row> rows() {
  std::vector<Row> r;
  const std::string ge = "GatherElements", nt = "GatherElements.non.tcm", r5 = "GatherElements_5D_ref";
  for (std::string x : {"fi", "Fi"}) {
    r.push_back({ge, "fH", "fB", x});
    r.push_back({ge, "FH", "FB", x, true});
    r.push_back({ge, "fH", "fH", x});
    r.push_back({ge, "FH", "FH", x, true});
    r.push_back({ge, "fe", "fe", x});
    r.push_back({ge, "Fe", "Fe", x, true});
  }
  r.push_back({ge, "Fi", "Fi", "fi"});
  r.push_back({ge, "fi", "fi", "fi"});
  // The tag t stands in the signature only. The tests that run this row have to give its tensors a
  // concrete tag, which the every-row test does by using fH.
  r.push_back({ge, "t", "t", "fi"});
  for (std::string e : {"B", "H", "s", "i", "e"}) {
    r.push_back({nt, "f" + e, "f" + e, "fi"});
    r.push_back({nt, "F" + e, "F" + e, "fi"});
  }
  for (std::string e : {"B", "H", "i", "e"}) {
    r.push_back({r5, "f5" + e, "f5" + e, "f5i"});
    r.push_back({r5, "F5" + e, "F5" + e, "f5i"});
  }
  return r;
}

// Folding runs after the axis tag is appended, so that tag can merge with the indices: three "fi"
// tags plus the axis give "GatherElements@fi*4".
std::string signature(Row const& r) { return folded(r.op + "@" + r.out + "." + r.in + "." + r.idx + ".fi"); }

TEST(GatherElementsSignatures, TheThirtyFiveRows) {
  trisk::register_builtin_ops();
  // Multisets, so that a variant registered twice makes the comparison fail instead of collapsing
  // into one entry.
  std::multiset<std::string> got, want;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "gather/gather_elements.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) got.insert(rec->sigs + rec->impls[i].sig_off);
  }
  for (auto const& r : rows()) want.insert(signature(r));
  want.insert("GatherElements.pack@fB.fH");
  want.insert("GatherElements.pack@FB.FH");
  // The 33 rows and the two pack signatures. The count guards the expected list itself, before it
  // is compared with the registry.
  EXPECT_EQ(want.size(), 35u);
  EXPECT_EQ(got, want);
  // The rows whose printed form was damaged, and a few others, as computed.
  for (std::string s : {"GatherElements@fH.fB.fi*2", "GatherElements@FH.FB.Fi.fi", "GatherElements@fi*4",
                        "GatherElements.non.tcm@Fi*2.fi*2", "GatherElements_5D_ref@f5i*3.fi",
                        "GatherElements_5D_ref@F5B*2.f5i.fi", "GatherElements@t*2.fi*2"})
    EXPECT_TRUE(want.count(s)) << s;
}

OpTensor words(std::string tag, std::vector<int32_t> v, std::vector<uint32_t> dims = {}) {
  // With no dims given, the values lie along the last axis of a rank 4 tensor. Explicit dims are
  // not compared with the number of values, so the caller has to keep their product equal to it.
  OpTensor t;
  t.tag = tag;
  t.dims = dims.empty() ? std::vector<uint32_t>{1, 1, 1, uint32_t(v.size())} : dims;
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}
OpTensor axis_of(int32_t a) { return words("fi", {a}); }

uint64_t product(std::vector<uint32_t> const& d) {
  uint64_t n = 1;
  for (uint32_t v : d) n *= v;
  return n;
}

// Row-major element number of coordinates c in dims d.
uint64_t flat(std::vector<uint32_t> const& d, std::vector<uint32_t> const& c) {
  // Horner form: each step scales by the next extent and adds that coordinate. Coordinates (1, 2,
  // 3, 4) in dims (3, 4, 5, 6) give ((1 * 4 + 2) * 5 + 3) * 6 + 4 = 202.
  uint64_t r = 0;
  for (size_t i = 0; i < d.size(); ++i) r = r * d[i] + c[i];
  return r;
}

// The zero value's bytes of an output tag.
std::vector<uint8_t> zero_of(OpTensor const& out) {
  const unsigned es = element_bytes(out.tag);
  std::vector<uint8_t> r(es, 0);
  if (is_quantized(out.tag)) {
    // The zero value is the output's zero offset, limited to the unsigned range of one- and
    // two-byte codes: 300 becomes 255 in a byte and -5 becomes 0. Four-byte codes keep the offset
    // unchanged. The copy takes the low bytes of a 64-bit value, which relies on a little-endian
    // host. Tags that are not quantized stay all zero.
    int64_t z = out.offset;
    if (es < 4) z = z < 0 ? 0 : z > int64_t((1ull << (8 * es)) - 1) ? int64_t((1ull << (8 * es)) - 1) : z;
    std::memcpy(r.data(), &z, es);
  }
  return r;
}

// The element reference: out[p] = in[p with coordinate `axis` = idx[p]];
// -1 and out-of-range indices give the zero value.
std::vector<uint8_t> reference(OpTensor const& in, std::vector<int32_t> const& idx, OpTensor const& out, int axis) {
  std::vector<uint8_t> r;
  const unsigned es = element_bytes(out.tag);
  const size_t R = out.dims.size();
  std::vector<uint32_t> c(R, 0);
  for (uint64_t p = 0; p < product(out.dims); ++p) {
    // Unravels the output position from the last axis backwards. In dims (1, 2, 3, 4), p = 17
    // gives 1 with 4 left over, then 1 with 1 left over, then 1, so the coordinates are (0, 1, 1,
    // 1).
    uint64_t q = p;
    for (size_t i = R; i-- > 0;) {
      c[i] = uint32_t(q % out.dims[i]);
      q /= out.dims[i];
    }
    const int32_t v = idx[p];
    std::vector<uint8_t> e;
    // The sign is tested before the cast, since -1 as unsigned would be a huge number. The limit
    // is the input's extent on the axis, not the output's.
    if (v >= 0 && uint32_t(v) < in.dims[axis]) {
      auto src = c;
      src[axis] = uint32_t(v);
      // Flattened with the input's dims, because the two shapes may differ along the axis and the
      // strides in front of it differ with them.
      const uint32_t at = uint32_t(flat(in.dims, src));
      // Four-byte elements are copied raw, so this model holds only when input and output have the
      // same quantization. A test that requantizes 32-bit codes has to compute its own
      // expectation.
      if (es == 4) {  // 32-bit rows: equal quantization, codes exact as floats
        e.assign(in.elements.begin() + 4 * at, in.elements.begin() + 4 * at + 4);
      } else {
        e = converted(in, out, at);
      }
    } else {
      e = zero_of(out);
    }
    EXPECT_EQ(e.size(), es);
    r.insert(r.end(), e.begin(), e.end());
  }
  return r;
}

// Indices over the output: in range from the seed, a few -1.
std::vector<int32_t> some_indices(uint64_t n, uint32_t extent, uint32_t seed, bool minus_one = true) {
  // The sequence of mt19937 for a given seed is fixed by the C++ standard, so a failure can be
  // repeated. The extent must not be 0, because it is used as a modulus.
  std::mt19937 rng(seed);
  std::vector<int32_t> v(n);
  for (auto& x : v) x = int32_t(rng() % extent);
  // Positions 3, 10, 17 and so on become -1, overwriting the random value. Callers that place
  // their own bad indices pass false.
  if (minus_one)
    for (uint64_t i = 3; i < n; i += 7) v[i] = -1;
  return v;
}

TEST(GatherElements, EveryRowAgainstTheElementReferenceOnEveryAxis) {
  OpRunner runner;
  for (auto const& row : rows()) {
    const bool five = row.op == "GatherElements_5D_ref";
    const std::string tin = row.in == "t" ? "fH" : row.in, tout = row.out == "t" ? "fH" : row.out;
    // The rank 4 extents all differ, so a mix-up of two axes changes strides and shows in the
    // result.
    const std::vector<uint32_t> in_dims = five ? std::vector<uint32_t>{3, 2, 4, 3, 5} : std::vector<uint32_t>{3, 4, 5, 6};
    for (int axis = 0; axis < int(in_dims.size()); ++axis) {
      if (!five && axis > 3) continue;
      OpTensor in = tensor_of(tin, in_dims, 11 + axis, is_quantized(tin) ? 7 : 0, 0.5f);
      // In a half, bits 2 to 6 of the high byte are the exponent. The mask clears bits 2 and 6 and
      // the sign, so the all-ones exponent of infinities and NaNs cannot occur.
      if (tin.back() == 'e')  // finite halves: the copy is of bits, any pattern does
        for (size_t i = 1; i < in.elements.size(); i += 2) in.elements[i] &= 0x3B;
      // Clearing the top byte and the next bit leaves codes below 2^23. Those, and their
      // difference from the offset 7, are exact in a float, so the raw copy in reference() is the
      // right expectation.
      if (tin.back() == 's')  // codes exact in single precision
        for (size_t i = 0; i < in.elements.size(); i += 4) in.elements[i + 3] = 0, in.elements[i + 2] &= 0x7F;
      auto od = in_dims;
      // In rank 4 this is one less than the input's extent on each axis. In rank 5 it is shorter
      // on axis 0 (2 against 3), equal on axis 2 and longer on the others, for example 5 against 3
      // on axis 3.
      od[axis] = 2 + uint32_t(axis);  // the axis extent may differ
      // Equal quantization except the 8-to-16 rows.
      OpTensor out = out_of(tout, od, is_quantized(tout) ? 7 : 0, 0.5f);
      // The flat rows really requantize: the step ratio is 4, so code 10 becomes (10 - 7) * 4 +
      // 1000 = 1012. The vector rows keep the input's offset and step, because that form returns
      // the codes without converting them.
      if (row.in.back() == 'B' && row.out.back() == 'H') {
        out.offset = row.vector ? 7 : 1000;
        out.step = row.vector ? 0.5f : 0.125f;
      }
      auto idx = some_indices(product(od), in_dims[axis], 100 + axis, true);
      OpTensor ix = words(row.idx, idx, od);
      auto r = runner.run(signature(row), {in, ix, axis_of(axis)}, out);
      ASSERT_EQ(r.load, 0) << signature(row);
      ASSERT_EQ(r.status, 0) << signature(row) << " axis " << axis;
      if (row.vector && row.in.back() == 'B') {
        // Codes in the low bytes; -1 fills both bytes with the offset's.
        auto want = reference(in, idx, out_of("fB", od, 7, 0.5f), axis);
        // The model is computed for a one-byte output, whereas the op writes two bytes per
        // element. Hence the doubled size and the stride of 2 below.
        ASSERT_EQ(r.elements.size(), 2 * want.size());
        // For a gathered code only the low byte is compared here; the high byte is not part of the
        // code. For -1 both bytes have to hold the offset 7.
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(r.elements[2 * i], want[i]) << signature(row) << " axis " << axis << " at " << i;
          if (idx[i] == -1) {
            EXPECT_EQ(r.elements[2 * i + 1], 7u);
          }
        }
      } else {
        EXPECT_EQ(r.elements, reference(in, idx, out, axis)) << signature(row) << " axis " << axis;
      }
    }
  }
}

TEST(GatherElements, MinusOneIsSilentOtherBadIndicesWarnOnceEach) {
  OpRunner runner;
  zp_test::LogCapture cap(1);
  // The offset 9 on both sides makes the fill distinct from plain zero bytes and keeps the
  // gathered codes unchanged.
  OpTensor in = tensor_of("fB", {1, 1, 2, 5}, 3, 9);
  // d extent 5: 4 gathered; -1 silent; -2, 5 and 2^31 - 1 warned.
  std::vector<int32_t> idx = {4, -1, -2, 5, 0, 0x7FFFFFFF, 3, -1, INT32_MIN, 1};
  OpTensor out = out_of("fB", {1, 1, 2, 5}, 9);
  auto r = runner.run("GatherElements.non.tcm@fB*2.fi*2", {in, words("fi", idx, out.dims), axis_of(3)}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, reference(in, idx, out, 3));
  EXPECT_EQ(r.elements[0], in.elements[4]);
  EXPECT_EQ(r.elements[1], 9u);
  unsigned warnings = 0;
  for (auto const& m : cap.messages())
    warnings += m.text == "gather_elements:64:WARNING:\n\n\nWARNING!!! Index of gather_elements is out_of_bounds - set 0 "
                          "for this index!!!\n\n\n\n";
  // The fourth warning comes from INT32_MIN at position 8. Together with the equal total below it
  // shows that the two -1 entries logged nothing at all.
  EXPECT_EQ(warnings, 4u);
  EXPECT_EQ(cap.messages().size(), 4u);
}

TEST(GatherElements, RequantizesAndKeepsCodesUnderEqualQuantization) {
  OpRunner runner;
  std::vector<uint8_t> codes(256);
  for (int i = 0; i < 256; ++i) codes[i] = uint8_t(i);
  OpTensor in = tensor("fB", {1, 1, 1, 256}, codes, 128, 0.25f);
  std::vector<int32_t> idx(256);
  for (int i = 0; i < 256; ++i) idx[i] = 255 - i;
  // The first entry keeps the codes. The second has a step ratio of about 25, so code 0 lands near
  // 26800 and 255 near 33175. The last two push low codes under zero: with offset 5 and step 3,
  // code 0 comes to about -5.7, which tests the lower limit.
  struct Q {
    int32_t offset;
    float step;
  } qs[] = {{128, 0.25f}, {30000, 0.01f}, {5, 3.0f}, {0, 0.0625f}};
  for (auto q : qs) {
    OpTensor out = out_of("fH", {1, 1, 1, 256}, q.offset, q.step);
    auto r = runner.run("GatherElements@fH.fB.fi*2", {in, words("fi", idx, out.dims), axis_of(3)}, out);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, reference(in, idx, out, 3)) << q.offset;
    // Element i reads input 255 - i, whose code is the same number, so under equal quantization
    // the 16-bit output must be 255 - i itself.
    if (q.offset == 128) {
      for (int i = 0; i < 256; ++i) EXPECT_EQ(r.elements[2 * i] | r.elements[2 * i + 1] << 8, 255 - i);
    }
  }
  // 32-bit codes: the code and offset as floats before the difference.
  OpTensor s = words("fs", {INT32_MAX, INT32_MIN, 16777217, -3}, {1, 1, 1, 4});
  // words() marks its tensors constant, which suits indices; here it builds the data input, so the
  // mark is removed.
  s.constant = false;
  s.offset = -100;
  s.step = 1.0f;
  OpTensor so = out_of("fs", {1, 1, 1, 4}, 100, 1.0f);
  auto r = runner.run("GatherElements.non.tcm@fs*2.fi*2", {s, words("fi", {0, 1, 2, 3}), axis_of(3)}, so);
  ASSERT_EQ(r.status, 0);
  std::vector<int32_t> got(4);
  std::memcpy(got.data(), r.elements.data(), 16);
  const int32_t src[4] = {INT32_MAX, INT32_MIN, 16777217, -3};
  for (int i = 0; i < 4; ++i) {
    // Converting to float first is visible in the result: 16777217 becomes 16777216, and the
    // answer is 16777416, where integer arithmetic would give 16777417. INT32_MIN comes out as
    // -2147483392, because floats of that size are 128 apart.
    const float q = std::nearbyint(std::fmaf(float(src[i]) - (-100.0f), 1.0f, 100.0f));
    // The limits are tested before the cast because converting a float outside the int32 range is
    // undefined in C++. INT32_MAX rounds to 2147483648.0f and so takes the first branch.
    const int32_t want = q >= 2147483648.0f ? INT32_MAX : q <= -2147483648.0f ? INT32_MIN : int32_t(q);
    EXPECT_EQ(got[i], want) << i;
  }
}

TEST(GatherElements, AZeroOffsetOutsideTheRangeIsClamped) {
  OpRunner runner;
  OpTensor in = tensor_of("fB", {1, 1, 1, 4}, 1);
  // Each element selects nothing: three indices are -1 and the 9 lies past the extent 4. The whole
  // output is therefore the fill, and both kinds of index have to give the same clamped value.
  for (auto [offset, want] : std::vector<std::pair<int32_t, uint8_t>>{{300, 255}, {-5, 0}, {17, 17}}) {
    OpTensor out = out_of("fB", {1, 1, 1, 4}, offset);
    auto r = runner.run("GatherElements.non.tcm@fB*2.fi*2", {in, words("fi", {-1, -1, 9, -1}), axis_of(3)}, out);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, std::vector<uint8_t>(4, want)) << offset;
  }
}

TEST(GatherElements, AnUnknownAxisFailsAtTheFirstIndexNotMinusOne) {
  OpRunner runner;
  OpTensor in = tensor_of("fH", {1, 2, 2, 2}, 1);
  OpTensor out = like(in);
  for (int32_t axis : {4, -1, 0x7FFFFFFF}) {
    zp_test::LogCapture cap;
    auto r = runner.run("GatherElements.non.tcm@fH*2.fi*2", {in, words("fi", std::vector<int32_t>(8, -1), out.dims), axis_of(axis)}, out);
    EXPECT_EQ(r.status, 0) << axis;
    EXPECT_TRUE(cap.messages().empty());
    // The first run succeeded without a line because an index of -1 needs no axis. A single index
    // of 0 at position 5 is enough to make the same axis fail.
    std::vector<int32_t> idx(8, -1);
    idx[5] = 0;
    r = runner.run("GatherElements.non.tcm@fH*2.fi*2", {in, words("fi", idx, out.dims), axis_of(axis)}, out);
    EXPECT_EQ(low_byte(r.status), 255u) << axis;
    EXPECT_TRUE(cap.contains("gather_elements:77::ERROR:[ERROR]: unexpected axis\n"));
  }
}

TEST(GatherElements, ShapesThatWouldReadOutsideTheTensorsAreRefused) {
  OpRunner runner;
  OpTensor in = tensor_of("fB", {1, 2, 3, 4}, 1);
  struct Bad {
    std::vector<uint32_t> out, idx;
    int axis;
  } bad[] = {{{1, 3, 3, 4}, {1, 3, 3, 4}, 3},   // h beyond the input off the axis
             {{2, 2, 3, 4}, {2, 2, 3, 4}, 1},   // b beyond
             {{1, 2, 3, 4}, {1, 2, 3, 3}, 3}};  // indices shorter than the output
  // The indices are all 0 and so in range on the axis. Only the shapes can cause the refusal; in
  // the last case there are 18 indices for 24 output elements.
  for (auto const& b : bad) {
    zp_test::LogCapture cap;
    OpTensor out = out_of("fB", b.out);
    auto r = runner.run("GatherElements.non.tcm@fB*2.fi*2",
                        {in, words("fi", std::vector<int32_t>(product(b.idx), 0), b.idx), axis_of(b.axis)}, out);
    EXPECT_EQ(low_byte(r.status), 255u);
    EXPECT_TRUE(cap.contains("gather_elements:")) << "a line";
  }
  // Along the axis the output may be longer than the input.
  OpTensor out = out_of("fB", {1, 2, 9, 4});
  // 72 is 1 * 2 * 9 * 4, one index per output element, and the values stay below the input's
  // extent 3 on axis 2.
  auto idx = some_indices(72, 3, 4);
  auto r = runner.run("GatherElements.non.tcm@fB*2.fi*2", {in, words("fi", idx, out.dims), axis_of(2)}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, reference(in, idx, out, 2));
}

TEST(GatherElements, DebugLineAndARankTwoGenericInput) {
  OpRunner runner;
  zp_test::LogCapture cap(11);
  OpTensor in = tensor_of("fH", {3, 4}, 5, 2, 1.0f);
  in.constant = true;  // of its own rank in the weights pool
  // The output and indices of rank 4: (3, 2, 1, 1).
  OpTensor out = out_of("fH", {3, 2, 1, 1}, 2, 1.0f);
  // Two indices for each of the three rows. The fourth element has index -1 and becomes the offset
  // 2; the first is column 3 of row 0.
  std::vector<int32_t> idx = {3, 0, 1, -1, 2, 2};
  auto r = runner.run("GatherElements@t*2.fi*2", {in, words("fi", idx, {3, 2, 1, 1}), axis_of(1)}, out);
  ASSERT_EQ(r.status, 0);
  // The model needs an input rank equal to the output's. Appending extents of 1 leaves the element
  // order unchanged, so (3, 4) and (3, 4, 1, 1) describe the same bytes.
  OpTensor in4 = in;
  in4.dims = {3, 4, 1, 1};
  EXPECT_EQ(r.elements, reference(in4, idx, out, 1));
  EXPECT_TRUE(cap.contains("gather_elements:50:[DEBUG]: in_dims=(3x4x1x1) axis=1 elsize=2\n\n"));
  cap.clear();
  OpTensor i5 = tensor_of("f5B", {2, 1, 1, 1, 3}, 5);
  OpTensor o5 = like(i5);
  r = runner.run("GatherElements_5D_ref@f5B*2.f5i.fi", {i5, words("f5i", {0, 1, 2, 2, 1, 0}, {2, 1, 1, 1, 3}), axis_of(4)}, o5);
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(cap.contains("gather_elements:110:[DEBUG]: in_dims=(2x1x1x1x3) axis=4 elsize=1\n\n"));
  // An empty output: the debug line alone.
  cap.clear();
  // With no output elements, neither the axis 9 nor the single index for a differently shaped
  // input matters, and the status stays 0.
  OpTensor empty = out_of("fH", {1, 0, 2, 2});
  r = runner.run("GatherElements.non.tcm@fH*2.fi*2", {tensor_of("fH", {1, 2, 2, 2}, 1), words("fi", {0}, {1, 1, 1, 1}), axis_of(9)}, empty);
  EXPECT_EQ(r.status, 0);
  // Lines with other prefixes are ignored. The divider's prefix is included to show that the
  // per-element form logs no divisor error for a zero extent, unlike the vector form.
  std::vector<std::string> ours;
  for (auto const& m : cap.messages())
    if (m.text.rfind("gather_elements:", 0) == 0 || m.text.rfind("fast_u32_div:", 0) == 0) ours.push_back(m.text);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_NE(ours[0].find("gather_elements:50:[DEBUG]:"), std::string::npos);
}

TEST(GatherElements5D, AnIndexOutsideTheAxisEndsWithStatusTen) {
  OpRunner runner;
  OpTensor in = tensor_of("f5H", {2, 2, 1, 1, 3}, 1);
  // In rank 5 an index of -1 still gives the zero value, but other bad indices end the run instead
  // of being filled. The line prints the output position with the axis coordinate replaced by the
  // bad index.
  struct Case {
    int axis;
    int32_t bad;
    std::string line;
  } cases[] = {
      {0, 2, "gather_elements:128::ERROR:Index set at b: 2, h: 1, w: 0, d: 0, c: 1 access data out-of-bound of input! in_shape: [2, 2, 1, 1, 3]\n"},
      {0, -2, "Index set at b: -2, h: 1, w: 0, d: 0, c: 1 access"},
      {4, 3, "Index set at b: 0, h: 1, w: 0, d: 0, c: 3 access"},
      {1, 2, "Index set at b: 0, h: 2, w: 0, d: 0, c: 1 access"},
  };
  for (auto const& c : cases) {
    zp_test::LogCapture cap;
    std::vector<int32_t> idx(12, 0);
    idx[4] = c.bad;  // (0, 1, 0, 0, 1)
    auto r = runner.run("GatherElements_5D_ref@f5H*2.f5i.fi", {in, words("f5i", idx, in.dims), axis_of(c.axis)}, like(in));
    EXPECT_EQ(low_byte(r.status), 10u) << c.axis;
    EXPECT_TRUE(cap.contains(c.line)) << c.line;
  }
  zp_test::LogCapture cap;
  // A bad axis has a status of its own, 255 rather than 10, although the indices are all valid.
  auto r = runner.run("GatherElements_5D_ref@f5H*2.f5i.fi", {in, words("f5i", std::vector<int32_t>(12, 0), in.dims), axis_of(5)}, like(in));
  EXPECT_EQ(low_byte(r.status), 255u);
  EXPECT_TRUE(cap.contains("gather_elements:"));
}

// The vector forms against the per-element forms: in-range indices and equal
// quantization, the fill wherever an index selects nothing, tails of
// 64 k + 37 and 64 k + 40 elements, and lanes past the input's region.
TEST(GatherElementsVector, EqualsThePerElementFormWithTheFillsInTheTails) {
  OpRunner runner;
  // The output lengths are 229 and 232: three full blocks of 64 and a remainder.
  for (uint32_t tail : {37u, 40u}) {
    const uint32_t n = 64 * 3 + tail;
    for (std::string e : {"H", "e", "B"}) {
      OpTensor in = tensor_of("F" + e, {1, 1, 1, 300}, tail);
      if (e == "e")
        for (size_t i = 1; i < in.elements.size(); i += 2) in.elements[i] &= 0x3B;
      const int32_t offset = e == "e" ? 0 : 0x1234;
      if (e != "e") in.offset = offset;
      OpTensor out = out_of("FH", {1, 1, 1, n}, offset, 1.0f);
      if (e == "e") out.tag = "Fe";
      // No -1 is scattered here; the bad indices are placed by hand. For a tail of 37 the places
      // 0, 18 and 36 are even and get -5. For 40 the last place, 39, is odd and gets 300, the
      // first index past the input.
      auto idx = some_indices(n, 300, tail, false);
      // In the tail: out of range at its start, middle and end.
      for (uint32_t k : {0u, tail / 2, tail - 1}) idx[64 * 3 + k] = k % 2 ? 300 : -5;
      idx[10] = -1;
      std::string sig = "GatherElements@" + out.tag + (e == "B" ? ".FB" : ".F" + e) + ".fi*2";
      zp_test::LogCapture cap(1);
      auto r = runner.run(folded(sig), {in, words("fi", idx, out.dims), axis_of(3)}, out);
      ASSERT_EQ(r.status, 0) << sig;
      // The same indices make the per-element form warn. The vector form fills without a line.
      EXPECT_TRUE(cap.messages().empty()) << "no warnings";
      // The byte form fills both halves of the element with the offset's low byte, so 0x1234 gives
      // 0x3434.
      const uint16_t fill = e == "e" ? 0 : e == "B" ? 0x3434 : 0x1234;
      // The per-element run gets the same bytes and indices, only under the flat tags. Its own
      // fill may differ, so places that select nothing are checked against the constant above and
      // not against this run.
      OpTensor pin = in;
      pin.tag = "f" + e;
      OpTensor pout = out;
      pout.tag = e == "B" ? "fB" : "f" + e;
      auto per = runner.run("GatherElements.non.tcm@" + pout.tag + "*2.fi*2", {pin, words("fi", idx, out.dims), axis_of(3)}, pout);
      ASSERT_EQ(per.status, 0);
      ASSERT_EQ(r.elements.size(), 2 * n);
      for (uint32_t i = 0; i < n; ++i) {
        uint16_t v;
        std::memcpy(&v, &r.elements[2 * i], 2);
        const bool in_range = idx[i] >= 0 && idx[i] < 300;
        if (!in_range) {
          EXPECT_EQ(v, fill) << sig << " at " << i;
        } else if (e == "B") {
          EXPECT_EQ(v & 0xFF, per.elements[i]) << sig << " at " << i;
          // The byte form returns two bytes starting at the code. For index 299, the last of the
          // input, the second byte is expected to be 0.
          EXPECT_EQ(v >> 8, idx[i] + 1 < 300 ? in.elements[idx[i] + 1] : 0) << "the byte after the code";
        } else {
          uint16_t p;
          std::memcpy(&p, &per.elements[2 * i], 2);
          EXPECT_EQ(v, p) << sig << " at " << i;
        }
      }
    }
  }
  // Off the axis the output longer than the input: lanes past the region
  // keep the fill; an unknown axis fills everything without a line.
  OpTensor in = tensor_of("FH", {1, 2, 3, 4}, 9);
  // The per-element form refuses such a shape. Here h = 2 has no input behind it, so elements 24
  // to 35 have to keep the fill 0x55.
  OpTensor out = out_of("FH", {1, 3, 3, 4}, 0x55);
  auto r = runner.run("GatherElements@FH*2.fi*2", {in, words("fi", std::vector<int32_t>(36, 1), out.dims), axis_of(3)}, out);
  ASSERT_EQ(r.status, 0);
  for (uint32_t i = 0; i < 36; ++i) {
    uint16_t v, want = 0x55;
    std::memcpy(&v, &r.elements[2 * i], 2);
    // Each group of four reads column 1 of its own row: element 10 belongs to the row starting at
    // 8 and takes input element 9.
    if (i < 24) std::memcpy(&want, &in.elements[2 * (i / 4 * 4 + 1)], 2);
    EXPECT_EQ(v, want) << i;
  }
  zp_test::LogCapture cap;
  r = runner.run("GatherElements@FH*2.fi*2", {in, words("fi", std::vector<int32_t>(36, 1), out.dims), axis_of(4)}, out);
  ASSERT_EQ(r.status, 0);
  for (uint32_t i = 0; i < 36; ++i) EXPECT_EQ(r.elements[2 * i] | r.elements[2 * i + 1] << 8, 0x55);
  EXPECT_TRUE(cap.messages().empty());
}

TEST(GatherElementsVector, GatherThenPackReturnsTheCodes) {
  OpRunner runner;
  std::vector<uint8_t> codes = {1, 2, 3, 1, 2, 3, 3, 2, 1};
  OpTensor in = tensor("FB", {1, 1, 1, 9}, codes, 0);
  std::vector<int32_t> idx = {0, 1, 2, 3, 5, 7, 8, 4, 6, 1, 3};
  OpTensor ix = words("fi", idx);
  // The gathered elements still carry a neighbouring byte in their upper half. Packing has to drop
  // it, which is why the chain must return exactly the selected codes.
  ChainOp gather{"GatherElements@FH.FB.fi*2", {0, 1, 2}, out_of("FH", {1, 1, 1, 11})};
  ChainOp pack{"GatherElements.pack@FB.FH", {output_of(0)}, out_of("FB", {1, 1, 1, 11})};
  auto r = runner.run_chain({in, ix, axis_of(3)}, {gather, pack});
  ASSERT_EQ(r.status, 0);
  std::vector<uint8_t> want;
  for (int32_t i : idx) want.push_back(codes[i]);
  EXPECT_EQ(r.elements, want);
}

TEST(GatherElementsPack, WritesExactlyNBytes) {
  // The lengths lie on both sides of 64 and 128 elements, where a vector loop and its tail meet.
  for (uint32_t n : {1u, 64u, 127u, 128u, 129u, 300u}) {
    Tensors t;
    auto& in = t.make<QuantUint16Tensor>({1, 1, 1, n});
    auto& out = t.make<QuantUint8Tensor>({1, 1, 1, 512});
    auto* src = static_cast<uint16_t*>(in.raw_data());
    // The upper byte is nonzero throughout (0xAB00 + 299 * 7 is 0xB32D), so saturating, or taking
    // the wrong half, would show. The low byte is i * 7 modulo 256.
    for (uint32_t i = 0; i < n; ++i) src[i] = uint16_t(0xAB00 + i * 7);
    auto* dst = static_cast<uint8_t*>(out.raw_data());
    std::memset(dst, 0xEE, 512);
    ASSERT_EQ(gather_elements_pack(out, in), 0);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(dst[i], uint8_t(i * 7)) << n;
    // The output has room for 512 bytes, so the count has to follow the input. A tail store of a
    // full vector would overwrite the 0xEE pattern.
    for (uint32_t i = n; i < 512; ++i) ASSERT_EQ(dst[i], 0xEE) << n << " at " << i;
  }
  OpRunner runner;
  OpTensor in = tensor_of("fH", {1, 2, 3, 5}, 4);
  auto r = runner.run("GatherElements.pack@fB.fH", {in}, out_of("fB", in.dims));
  ASSERT_EQ(r.status, 0);
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ(r.elements[i], in.elements[2 * i]);
}

TEST(FastU32Div, EqualsPlainDivision) {
  // The seed can be set from the environment to repeat or vary a run. Base 0 accepts decimal,
  // hexadecimal and octal.
  std::mt19937_64 rng(std::getenv("ZP_SEED") ? std::strtoull(std::getenv("ZP_SEED"), nullptr, 0) : 77);
  std::vector<uint32_t> ds = {1, 2, 3, 5, 7, 10, 641, 65535, 65536, 65537, 0x7FFFFFFF, 0x40000000, 0x40000001, 0x3FFFFFFF};
  // The random shift spreads the divisors over all magnitudes instead of leaving most near 2^31.
  // It can also shift a value down to 0, which the loop below skips.
  for (int i = 0; i < 2000; ++i) ds.push_back(uint32_t(1 + rng() % 0x7FFFFFFF) >> (rng() % 31));
  // Dividends stay below 2^31, here and in the random draws.
  std::vector<uint32_t> es = {0, 1, 2, 0x7FFFFFFF, 0x7FFFFFFE, 0x40000000, 65535, 65536};
  for (uint32_t D : ds) {
    if (D == 0) continue;
    const trisk::ops_int::FastU32Div div(D);
    ASSERT_TRUE(div.valid);
    for (uint32_t e : es) ASSERT_EQ(div(e), e / D) << e << " / " << D;
    for (int k = 0; k < 200; ++k) {
      const uint32_t e = uint32_t(rng() % 0x80000000u);
      ASSERT_EQ(div(e), e / D) << e << " / " << D;
    }
    for (uint32_t m : {1u, 2u, 1000u}) {
      // A multiple and the number just before it are where a rounding error in the quotient shows:
      // for D = 7 and m = 1000, 7000 must give 1000 and 6999 must give 999. The product is formed
      // in 64 bits so the range test can see it before narrowing.
      const uint64_t e = uint64_t{D} * m;
      if (e < 0x80000000u) {
        ASSERT_EQ(div(uint32_t(e)), m);
        ASSERT_EQ(div(uint32_t(e - 1)), m - 1);
      }
    }
  }
  // The last value would become 0 if cut to 32 bits; the message has to print it in full.
  for (uint64_t D : {uint64_t{0}, uint64_t{0x80000000u}, uint64_t{1} << 40}) {
    zp_test::LogCapture cap;
    EXPECT_FALSE(trisk::ops_int::FastU32Div(D).valid);
    EXPECT_TRUE(cap.contains("fast_u32_div:40::ERROR:Divisor must be 0 < D <= 0x7FFFFFFF! Value: " + std::to_string(D) + "\n"));
  }
}

TEST(GatherElementsVector, AZeroOutputDimensionLogsTheDividerAndSucceeds) {
  OpRunner runner;
  zp_test::LogCapture cap;
  // The zero extent reaches the divider as its divisor. That logs an error, yet with nothing to
  // write the op still reports success.
  OpTensor in = tensor_of("FH", {1, 2, 2, 2}, 1);
  auto r = runner.run("GatherElements@FH*2.fi*2", {in, words("fi", {0}), axis_of(1)}, out_of("FH", {1, 2, 2, 0}));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(cap.contains("fast_u32_div:40::ERROR:Divisor must be 0 < D <= 0x7FFFFFFF! Value: 0\n"));
}

}  // namespace
}  // namespace gather_elements_test
}  // namespace ops_int_test
