// The conversions at the edges of float16 convolutions: the registered rows
// against the derived table, every row as a one-op graph through the exported
// interface against models written here, and the border fills, masked
// extents, crouton blocks and refusals on test-owned tensors with canaries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "ops/conv_prep/fp16_conv_edges.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"

namespace ops_int_test {
namespace fp16_conv_edges_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch

// ---- the derived table ----

struct Row {
  // Text before the '@' of a full signature. The graph test also picks its inputs and model from
  // this name's prefix and suffix, so a renamed op needs a matching branch there.
  const char* op;
  // Operand types, output first and dot-separated; "*n" repeats a type, so "ff.fe*3" is one ff
  // output and three fe inputs.
  const char* sig;
  bool candidate;  // one of several VTCM mixes the damaged row allows
};
// Rebuilt from the implementations' operand types, output first. Rows marked
// candidate: what is left of the row fits more than one DDR/VTCM mix, and
// each mix the types allow is registered (output in VTCM; x in VTCM and the
// scalars in DDR, or x in DDR and the scalars in VTCM).
const Row kRows[] = {
    {"ConvLayer.fp16.fold_offset_scale", "fe.ff*3.s4*3.t", false},
    {"ConvLayer.fp16.fold_offset_scale.tcm", "Fe.Ff.ff*2.s4*3.t", true},
    {"ConvLayer.fp16.fold_offset_scale.tcm", "Fe.ff.Ff*2.s4*3.t", true},
    {"ConvLayer.fp16.fold_offset_scale", "fe.ff*3.s4*3.fi", false},
    {"ConvLayer.fp16.fold_offset_scale.tcm", "Fe.Ff.ff*2.s4*3.fi", true},
    {"ConvLayer.fp16.fold_offset_scale.tcm", "Fe.ff.Ff*2.s4*3.fi", true},
    {"fp16_flat_output_scalar_fma", "ff.fe*3", false},
    {"fp16_flat_output_scalar_fma.tcm", "Ff.Fe.fe*2", true},
    {"fp16_flat_output_scalar_fma.tcm", "Ff.fe.Fe*2", true},
    {"fp16_flat_output_scalar_fam", "ff.fe*2.ff", false},
    {"fp16_flat_output_scalar_fam.tcm", "Ff.Fe.fe.ff", true},
    {"fp16_flat_output_scalar_fam.tcm", "Ff.fe.Fe.Ff", true},
    {"fp16_flat_output_scalar_fmam", "ff.fe*2.ff*2", false},
    {"fp16_flat_output_scalar_fmam.tcm", "Ff.Fe.fe.ff*2", true},
    {"fp16_flat_output_scalar_fmam.tcm", "Ff.fe.Fe.Ff*2", true},
    {"fp16_flat_output_scalar_fm", "ff.fe*2", false},
    {"fp16_flat_output_scalar_fm.tcm", "Ff.Fe.fe", true},
    {"fp16_flat_output_scalar_fm.tcm", "Ff.fe.Fe", true},
    {"fp16_flat_1x1x1xd_input_scalar_fm.tcm", "Ce.ff*2", false},
    {"fp16_flat_1x1x1xd_input_scalar_fm.tcm", "Ce.Ff.ff", false},
    {"fp16_dual_input_1x1x1xd_add", "ce.ff*2", false},
    {"fp16_dual_input_1x1x1xd_add.tcm", "Ce.Ff*2", true},
    {"fp16_dual_input_1x1x1xd_add.tcm", "Ce.ff*2", true},
};

std::string sig_of(Row const& r) { return std::string(r.op) + "@" + r.sig; }

// The set equality works in both directions: a registered row absent from kRows fails, and so does
// a kRows entry that nothing registers.
TEST(Fp16ConvEdgesSignatures, TheRegisteredRowsAreTheDerivedTable) {
  std::set<std::string> want;
  // insert().second is false for a repeated key, so a row pasted twice into kRows fails here
  // instead of vanishing into the set.
  for (auto const& r : kRows) EXPECT_TRUE(want.insert(std::string("q::") + r.op + " " + sig_of(r)).second);
  EXPECT_EQ(registered_in("conv_prep/fp16_conv_edges.cpp"), want);
}

// ---- models ----

float fma_model(uint16_t x, uint16_t m, uint16_t a) {
  // NaN leaves before any rounding. The NaN's payload does not matter, since same() accepts one
  // NaN for another.
  if (nan16(x)) return NAN;
  // Two separate steps: the sum is rounded to half, then multiplied. Folding them into one
  // expression without round16 would change results whenever x + a is not a half value.
  return float(value16(round16(value16(x) + value16(a))) * value16(m));
}
// The product of two halves has at most 22 significant bits, so it is exact in double. The addend
// joins in double and the result is narrowed to single at the end.
float fam_model(uint16_t x, uint16_t m, float a) { return float(value16(x) * value16(m) + double(a)); }
float fmam_model(uint16_t x, uint16_t m, float a, float n) {
  // fam_model has already narrowed its result to single, so this product starts from a rounded
  // value and is rounded a second time. Carrying the double through would give a different last
  // bit for some inputs.
  return float(double(fam_model(x, m, a)) * double(n));
}
// Nothing is rounded here: 22 significant bits and exponents from 2^-48 to below 2^32 all fit in
// single precision.
float fm_model(uint16_t x, uint16_t m) { return float(value16(x) * value16(m)); }

// Compares bit patterns, so +0 and -0 count as different, while two NaNs match whatever their
// payloads.
bool same(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, 4) == 0;
}

// A constant operand holding v as raw bytes. The element count of dims is not checked against v,
// so the caller must keep the two equal.
OpTensor floats_t(std::string const& tag, Dims const& dims, std::vector<float> const& v) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}
// A shape operand is described by its extents alone, so no elements are filled in.
OpTensor shape_t(Dims const& dims) {
  OpTensor t;
  t.tag = "s4";
  t.dims = dims;
  t.constant = true;
  return t;
}
// The copy length is b.size(), so the byte count must be a multiple of 4. The empty case skips
// memcpy, because data() may then be null.
std::vector<float> as_floats(std::vector<uint8_t> const& b) {
  std::vector<float> v(b.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), b.data(), b.size());
  return v;
}

// ---- every row through the exported interface ----

TEST(Fp16ConvEdgesGraphs, EveryRowRunsAndMatchesTheModel) {
  OpRunner runner;
  const Dims dx = {1, 2, 5, 10};  // 100 elements
  const auto x = noise(count(dx), 11);
  // One multiplier and one half addend serve all the flat-output rows, so their results differ by
  // formula and operand placement rather than by data.
  const uint16_t m = 0x3E00, ah = 0x3555;  // 1.5, about 1/3
  const float af = 0.3f, nf = -2.5f;
  for (auto const& row : kRows) {
    const std::string sig = sig_of(row), op = row.op;
    // Splits the signature into one tag per operand with repeats expanded. "Fe.Ff.ff*2.s4*3.t"
    // puts Fe at 0, Ff at 1, ff at 2 and 3, s4 at 4 to 6 and t last.
    const auto tags = tags_of(sig);
    SCOPED_TRACE(sig);
    OpTensor out;
    out.tag = tags[0];
    // rfind with position 0 can match at the start alone, which makes it a prefix test. A name
    // that fits none of the three tested prefixes lands in the final else, the channel add.
    if (op.rfind("ConvLayer", 0) == 0) {
      // x [1, 3, 4, 2] of k / 8, scale 0.5, offset 0.25; P.h - S.h = 1.
      const Dims d = {1, 3, 4, 2};
      std::vector<float> xv(count(d));
      for (size_t i = 0; i < xv.size(); ++i) xv[i] = float(int(i) - 7) / 8.0f;
      // The last tag chooses how the fill is passed. Both forms carry the number 15360, which is
      // 0x3C00 as an integer and so reads as 1.0 when the border holds it as a half pattern.
      OpTensor fill = tags.back() == "t" ? floats_t("nf", {1, 1, 1, 1}, {15360.0f}) : mask_t(15360);
      out.dims = d;
      const auto r = runner.run(sig,
                                {floats_t(tags[1], d, xv), floats_t(tags[2], {1, 1, 1, 1}, {0.5f}),
                                 floats_t(tags[3], {1, 1, 1, 1}, {0.25f}), shape_t({1, 1, 1, 2}),
                                 shape_t({1, 0, 1, 2}), shape_t(d), fill},
                                out);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      const auto got = decode(r.elements);
      ASSERT_EQ(got.size(), xv.size());
      // With P.h - S.h = 1 the top row is border: 4 columns of 2 channels are elements 0 to 7.
      // Element 8 is the first computed one: (8 - 7) / 8 = 0.125, times 0.5 plus 0.25 gives
      // 0.3125.
      for (size_t i = 0; i < xv.size(); ++i)
        EXPECT_EQ(got[i], i < 8 ? 0x3C00 : round16(double(xv[i]) * 0.5 + 0.25)) << i;
    } else if (op.rfind("fp16_flat_output", 0) == 0) {
      out.dims = dx;
      // Takes the text between the last underscore and the dot, or up to the end when there is no
      // dot: "fp16_flat_output_scalar_fam.tcm" gives "fam".
      const std::string kind = op.substr(op.rfind('_') + 1, op.find('.') == std::string::npos ? std::string::npos
                                                                                                : op.find('.') - op.rfind('_') - 1);
      std::vector<OpTensor> in = {halves_t(tags[1], dx, x), halves_t(tags[2], {1, 1, 1, 1}, {m})};
      // The addend's type depends on the form: a half for fma, a single-precision value for fam
      // and fmam. Inputs are positional, so the order x, multiplier, addend, final factor has to
      // hold.
      if (kind == "fma") in.push_back(halves_t(tags[3], {1, 1, 1, 1}, {ah}));
      if (kind == "fam") in.push_back(floats_t(tags[3], {1, 1, 1, 1}, {af}));
      if (kind == "fmam") {
        in.push_back(floats_t(tags[3], {1, 1, 1, 1}, {af}));
        in.push_back(floats_t(tags[4], {1, 1, 1, 1}, {nf}));
      }
      const auto r = runner.run(sig, in, out);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      const auto got = as_floats(r.elements);
      ASSERT_EQ(got.size(), x.size());
      for (size_t i = 0; i < x.size(); ++i) {
        float want;
        if (kind == "fmam")
          want = fmam_model(x[i], m, af, nf);
        else if (kind == "fma")
          want = fma_model(x[i], m, ah);
        else if (kind == "fam")
          want = fam_model(x[i], m, af);
        else
          want = fm_model(x[i], m);
        EXPECT_TRUE(same(got[i], want)) << i << " x " << std::hex << x[i] << std::dec << ": " << got[i] << " vs " << want;
      }
    } else if (op.rfind("fp16_flat_1x1x1xd", 0) == 0) {
      // Forty channels are not a multiple of 32, so the result spans one full block of channels
      // and part of a second.
      std::vector<float> xv(40);
      for (int c = 0; c < 40; ++c) xv[c] = float(c - 20) / 4.0f;
      out.dims = {1, 1, 1, 40};
      const auto r = runner.run(sig, {floats_t(tags[1], {1, 1, 1, 40}, xv), floats_t(tags[2], {1, 1, 1, 1}, {-3.0f})},
                                out);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      const auto got = decode(r.elements);
      ASSERT_EQ(got.size(), 40u);
      for (int c = 0; c < 40; ++c) EXPECT_EQ(got[c], round16(double(xv[c]) * -3.0)) << c;
    } else {
      // The depth stays at 32 because this op refuses a depth off the 32 grid, as the refusal test
      // shows.
      const Dims d = {1, 2, 3, 32};
      std::vector<float> xv(count(d)), vv(32);
      // The period 97 shares no factor with the depth 32, so one channel sees different values at
      // different positions and a misplaced element is likely to show.
      for (size_t i = 0; i < xv.size(); ++i) xv[i] = float(int(i % 97) - 40) / 16.0f;
      for (int c = 0; c < 32; ++c) vv[c] = float(c) / 8.0f;
      out.dims = d;
      const auto r = runner.run(sig, {floats_t(tags[1], d, xv), floats_t(tags[2], {1, 1, 1, 32}, vv)}, out);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      const auto got = decode(r.elements);
      ASSERT_EQ(got.size(), xv.size());
      // Depth is the innermost axis, so i % 32 is the channel whose vector entry is added.
      for (size_t i = 0; i < xv.size(); ++i) EXPECT_EQ(got[i], round16(double(xv[i]) + vv[i % 32])) << i;
    }
  }
}

// ---- test-owned tensors ----

struct Shapes {
  // Declared ahead of v so that it is destroyed after it; the shapes are constructed with a
  // reference to this graph.
  Graph g{7};
  // Each shape sits in its own allocation, so references returned by make() stay valid as the
  // vector grows. The fold calls rely on this by making three shapes within one argument list.
  std::vector<std::unique_ptr<TensorShape<4>>> v;
  TensorShape<4>& make(Dims const& d) {
    OutputDef def{};
    def.rank = 4;
    for (int i = 0; i < 4; ++i) def.max_sizes[i] = d[i];
    v.push_back(std::make_unique<TensorShape<4>>(nullptr, def, g));
    return *v.back();
  }
};

// Writes v to the start of the tensor's storage without a bounds check: T must hold
// single-precision values in plain order and have room for all of v.
template <class T>
void put(T& t, std::vector<float> const& v) {
  std::memcpy(t.raw_data(), v.data(), v.size() * 4);
}
uint16_t const* halves(Tensor& t) { return static_cast<uint16_t const*>(t.raw_data()); }
// Checks the half-open byte range [from_byte, to_byte). Callers pass ends 256 bytes past the
// tensor's own storage, so they depend on the test allocator's guard area being at least that
// long.
bool canaries_after(Tensor& t, size_t from_byte, size_t to_byte) {
  auto const* p = static_cast<uint8_t const*>(t.raw_data());
  for (size_t k = from_byte; k < to_byte; ++k)
    if (p[k] != kCanary) return false;
  return true;
}

struct FoldCase {
  const char* what;
  // The operands P, S and E by axis. Indices 1 and 2, height and width, are the ones that enter
  // the border model.
  Dims p, s, e;
  int fill_kind;  // 0: a Tensor fill, 1: an Int32 fill
  // Held as a float for both kinds. The Int32 fills go up to 0xC000 = 49152, which a float
  // represents exactly, so the later conversion back loses nothing.
  float fill;
  // The half pattern expected in the border. A Tensor fill is truncated to an integer and its low
  // bits are used, so 1.0 gives 0x0001 and not the half 1.0.
  uint16_t pattern;
};

// Out [2, 4, 5, 3] from x of the same shape, x = k / 4 - 3, scale 0.5, offset
// -0.25; the border of the model: rows and columns whose input position
// (r + S.h - P.h, c + S.w - P.w) lies outside E.
TEST(Fp16ConvEdgesFold, BorderAndValuesMatchTheModel) {
  // Two cases traced. Short extents: the input row is r + 1 and E.h = 3, so rows 2 and 3 are
  // border, and likewise columns 2 to 4. Both sides: the input row is r - 1 and E.h = 2, so rows 0
  // and 3 are border; the column is q - 1 with E.w = 3, so columns 0 and 4 are, which leaves rows
  // 1-2 by columns 1-3 computed.
  const FoldCase cases[] = {
      {"P = S, E covers: no fill", {0, 2, 1, 0}, {0, 2, 1, 0}, {2, 4, 5, 3}, 0, 1.0f, 0x0001},
      {"P.h - S.h = 1, Tensor 1.0 fills 0x0001", {0, 1, 0, 0}, {0, 0, 0, 0}, {2, 4, 5, 3}, 0, 1.0f, 0x0001},
      {"P.w - S.w = 2, Int32 15360 fills 1.0", {0, 0, 3, 0}, {0, 0, 1, 0}, {2, 4, 5, 3}, 1, 15360, 0x3C00},
      {"Tensor -0.5 truncates to 0", {0, 1, 2, 0}, {0, 0, 0, 0}, {2, 4, 5, 3}, 0, -0.5f, 0x0000},
      {"short extents: bottom rows and right columns", {0, 0, 0, 0}, {0, 1, 1, 0}, {2, 3, 3, 3}, 1, 0x7BFF, 0x7BFF},
      {"both sides", {0, 1, 1, 0}, {0, 0, 0, 0}, {2, 2, 3, 3}, 1, 0xC000, 0xC000},
      // Fills that the literal sizes would run past the output: clamped.
      {"P.h - S.h past the output", {0, 100, 0, 0}, {0, 0, 0, 0}, {2, 4, 5, 3}, 1, 0x1234, 0x1234},
      {"P.w - S.w past the output", {0, 0, 100, 0}, {0, 0, 0, 0}, {2, 4, 5, 3}, 1, 0x1234, 0x1234},
      {"S.h far past E", {0, 0, 0, 0}, {0, 50, 0, 0}, {2, 3, 5, 3}, 1, 0x4321, 0x4321},
      {"S.w far past E", {0, 0, 0, 0}, {0, 0, 60, 0}, {2, 4, 3, 3}, 1, 0x4321, 0x4321},
  };
  const Dims d = {2, 4, 5, 3};
  // The same extents as d, spelled out for the index arithmetic below; the two must change
  // together.
  const int B = 2, H = 4, W = 5, D = 3;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Tensors ts;
    Shapes sh;
    auto& out = ts.make<PlainFloat16Tensor>(d);
    auto& x = ts.make<PlainFloatTensor>(d);
    auto& sc = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    auto& of = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    std::vector<float> xv(count(d));
    for (size_t i = 0; i < xv.size(); ++i) xv[i] = float(i) / 4.0f - 3.0f;
    put(x, xv);
    put(sc, {0.5f});
    put(of, {-0.25f});
    GraphStatus st;
    if (c.fill_kind == 0) {
      auto& f = ts.make<PlainFloatTensor>({1, 1, 1, 1});
      put(f, {c.fill});
      // The static type of the last argument decides which form is called: the general Tensor
      // here, the Int32Tensor in the other branch.
      st = fp16_flat_input_scalar_fma(out, x, sc, of, sh.make(c.p), sh.make(c.s), sh.make(c.e),
                                      static_cast<Tensor const&>(f));
    } else {
      auto& f = ts.make<Int32Tensor>({1, 1, 1, 1});
      const int32_t w = int32_t(c.fill);
      std::memcpy(f.raw_data(), &w, 4);
      st = fp16_flat_input_scalar_fma(out, x, sc, of, sh.make(c.p), sh.make(c.s), sh.make(c.e),
                                      static_cast<Int32Tensor const&>(f));
    }
    ASSERT_EQ(st, 0);
    const uint16_t* o = halves(out);
    for (int b = 0; b < B; ++b)
      for (int r = 0; r < H; ++r)
        for (int q = 0; q < W; ++q)
          for (int k = 0; k < D; ++k) {
            // Signed arithmetic matters here: r = 0 with P.h = 1 and S.h = 0 gives -1, which the
            // test for a negative position has to see.
            const long ir = long(r) + long(c.s[1]) - long(c.p[1]), iq = long(q) + long(c.s[2]) - long(c.p[2]);
            const bool border = ir < 0 || ir >= long(c.e[1]) || iq < 0 || iq >= long(c.e[2]);
            // Flat index with depth innermost; the second batch starts at 4 * 5 * 3 = 60.
            const size_t i = ((size_t(b) * H + r) * W + q) * D + k;
            // The computed elements come from x at the same index as the output. S and P move the
            // border but do not shift the data.
            const uint16_t want = border ? c.pattern : round16(double(xv[i]) * 0.5 - 0.25);
            ASSERT_EQ(o[i], want) << b << " " << r << " " << q << " " << k;
          }
    // The guard bytes behind the output show that the fills larger than the tensor were cut to its
    // size.
    EXPECT_TRUE(canaries_after(out, out.total_storage_bytes(), out.total_storage_bytes() + 256));
  }
}

// 100 elements into an output of 128: exactly 100 written.
TEST(Fp16ConvEdgesOutput, AHundredElementsWriteExactlyAHundred) {
  Tensors ts;
  auto& out = ts.make<PlainFloatTensor>({1, 1, 1, 128});
  auto& x = ts.make<PlainFloat16Tensor>({1, 1, 1, 100});
  auto& m = ts.make<PlainFloat16Tensor>({1, 1, 1, 1});
  const auto xv = noise(100, 5);
  std::memcpy(x.raw_data(), xv.data(), 200);
  const uint16_t two = 0x4000;
  std::memcpy(m.raw_data(), &two, 2);
  ASSERT_EQ(fp16_flat_output_scalar_fm(out, x, m), 0);
  auto const* o = static_cast<float const*>(out.raw_data());
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(same(o[i], float(value16(xv[i]) * 2.0))) << i;
  // Byte 400 is the end of 100 floats. The range covers the 28 unused output elements as well as
  // the guard behind the tensor.
  EXPECT_TRUE(canaries_after(out, 400, out.total_storage_bytes() + 256));
}

// The sum rounds to half before the product: (1 + 2^-11) is 1.0 in half.
TEST(Fp16ConvEdgesOutput, FmaRoundsTheSumToHalfFirst) {
  Tensors ts;
  auto& out = ts.make<PlainFloatTensor>({1, 1, 1, 2});
  auto& x = ts.make<PlainFloat16Tensor>({1, 1, 1, 2});
  auto& m = ts.make<PlainFloat16Tensor>({1, 1, 1, 1});
  auto& a = ts.make<PlainFloat16Tensor>({1, 1, 1, 1});
  // 1 + 2^-11 lies midway between 0x3C00 and 0x3C01 and goes to the even 0x3C00. 1 + 2^-10 + 2^-11
  // lies midway between 0x3C01 and 0x3C02 and goes up to 0x3C02, which is 1 + 2^-9. Multiplied by
  // 3 these give 3 and 3.005859375.
  const uint16_t xs[2] = {0x3C00, 0x3C01}, mv = 0x4200, av = 0x1000;  // 1, 1 + 2^-10; 3; 2^-11
  std::memcpy(x.raw_data(), xs, 4);
  std::memcpy(m.raw_data(), &mv, 2);
  std::memcpy(a.raw_data(), &av, 2);
  ASSERT_EQ(fp16_flat_output_scalar_fma(out, x, m, a), 0);
  auto const* o = static_cast<float const*>(out.raw_data());
  EXPECT_EQ(o[0], 3.0f);                           // the tie goes to even
  EXPECT_NE(o[0], (1.0f + 0x1p-11f) * 3.0f);       // what single precision gives
  EXPECT_EQ(o[1], float((1.0 + 0x1p-9) * 3.0));  // the tie to even goes up
}

// Forty channels: block 0 channels 0-31, block 1 channels 32-39 and +0
// beyond; column 1 +0; the rest of the blocks not written.
TEST(Fp16ConvEdgesCrouton, ScaleIntoTheFirstRowOfEachBlock) {
  Tensors ts;
  auto& out = ts.make<F16CroutonTensor_TCM>({1, 1, 1, 40});
  auto& x = ts.make<PlainFloatTensor>({1, 1, 1, 40});
  auto& s = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  std::vector<float> xv(40);
  for (int c = 0; c < 40; ++c) xv[c] = float(c) * 0.75f - 9.0f;
  put(x, xv);
  put(s, {0.5f});
  // The loop below reads two block pointers, so the block count is asserted first: 40 channels at
  // 32 per block need 2.
  ASSERT_EQ(out.blocktab_len(), 2u);
  ASSERT_EQ(fp16_flat_1x1x1xd_input_scalar_fm(out, x, s), 0);
  for (unsigned k = 0; k < 2; ++k) {
    auto const* blk = static_cast<uint16_t const*>(*out.blocktab_at(k));
    for (unsigned i = 0; i < 32; ++i) {
      const unsigned c = 32 * k + i;
      // Columns are interleaved in pairs within a row: even halves belong to column 0 and odd ones
      // to column 1. In block 1, i = 8 is channel 40, the first one beyond the data.
      EXPECT_EQ(blk[2 * i], c < 40 ? round16(double(xv[c]) * 0.5) : 0) << c;
      EXPECT_EQ(blk[2 * i + 1], 0) << c;
    }
    // One block is 1024 halves, and the first 64 are the column pair just checked. The remainder
    // must still hold the canary bytes.
    for (unsigned j = 64; j < 1024; ++j) ASSERT_EQ(blk[j], 0xA5A5) << k << " " << j;
  }
}

// An odd width: the partner of the last column is +0; other rows untouched.
TEST(Fp16ConvEdgesCrouton, ChannelAddWritesThePaddingPartnerAsZero) {
  Tensors ts;
  auto& out = ts.make<F16CroutonTensor>({1, 2, 3, 64});
  auto& x = ts.make<PlainFloatTensor>({1, 2, 3, 64});
  auto& v = ts.make<PlainFloatTensor>({1, 1, 1, 64});
  std::vector<float> xv(2 * 3 * 64), vv(64);
  for (size_t i = 0; i < xv.size(); ++i) xv[i] = float(int(i % 61) - 30) / 8.0f;
  for (int c = 0; c < 64; ++c) vv[c] = float(c) - 20.0f;
  put(x, xv);
  put(v, vv);
  ASSERT_EQ(fp16_dual_input_1x1x1xd_add(out, x, v), 0);
  for (unsigned h = 0; h < 2; ++h)
    for (unsigned w = 0; w < 3; ++w)
      for (unsigned c = 0; c < 64; ++c)
        EXPECT_EQ(at(out, 0, h, w, c).bits(), round16(double(xv[(h * 3 + w) * 64 + c]) + vv[c])) << h << w << c;
  // Depth 64 makes two blocks, one for each group of 32 channels, and both carry the same padding
  // column.
  for (unsigned g = 0; g < 2; ++g) {
    auto const* blk = static_cast<uint16_t const*>(*out.blocktab_at(g));
    for (unsigned h = 0; h < 8; ++h)
      for (unsigned i = 0; i < 32; ++i) {
        // A row is 128 halves: 4 columns of 32 channels stored as two interleaved pairs. Adding 64
        // skips columns 0 and 1, and the odd offset selects column 3, so h = 1, i = 0 reads half
        // 193.
        const uint16_t col3 = blk[h * 128 + 64 + 2 * i + 1];
        // The output has two rows, so the zero partner is expected in rows 0 and 1, while rows 2
        // to 7 of the block must keep the canary.
        if (h < 2)
          EXPECT_EQ(col3, 0) << g << " " << h << " " << i;
        else
          EXPECT_EQ(col3, 0xA5A5) << g << " " << h << " " << i;
      }
  }
}

// Operands that hold too little, or a depth off the 32 grid: status 2,
// nothing written.
TEST(Fp16ConvEdgesRefusals, ShortOperandsAreRefusedUntouched) {
  Tensors ts;
  Shapes sh;
  auto& m = ts.make<PlainFloat16Tensor>({1, 1, 1, 1});
  auto& a = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& x100 = ts.make<PlainFloat16Tensor>({1, 1, 1, 100});
  auto& out64 = ts.make<PlainFloatTensor>({1, 1, 1, 64});
  // 100 inputs against 64 outputs. The four forms share one output tensor, so the single check
  // after them covers all four.
  EXPECT_EQ(fp16_flat_output_scalar_fm(out64, x100, m), 2);
  EXPECT_EQ(fp16_flat_output_scalar_fma(out64, x100, m, m), 2);
  EXPECT_EQ(fp16_flat_output_scalar_fam(out64, x100, m, a), 2);
  EXPECT_EQ(fp16_flat_output_scalar_fmam(out64, x100, m, a, a), 2);
  EXPECT_TRUE(untouched(out64));
  auto& xf = ts.make<PlainFloatTensor>({1, 2, 2, 8});
  // 16 elements against the 32 of xf. The shapes ask for no border, which leaves the output's size
  // as the reason for the refusal.
  auto& o16 = ts.make<PlainFloat16Tensor>({1, 1, 2, 8});
  auto& fill = ts.make<Int32Tensor>({1, 1, 1, 1});
  EXPECT_EQ(fp16_flat_input_scalar_fma(o16, xf, a, a, sh.make({0, 0, 0, 0}), sh.make({0, 0, 0, 0}),
                                       sh.make({1, 2, 2, 8}), fill),
            2);
  EXPECT_TRUE(untouched(o16));
  // Input, vector and output agree on depth 40, so what is refused here is the depth itself and
  // not a mismatch.
  auto& c40 = ts.make<F16CroutonTensor>({1, 1, 2, 40});
  auto& x40 = ts.make<PlainFloatTensor>({1, 1, 2, 40});
  auto& v40 = ts.make<PlainFloatTensor>({1, 1, 1, 40});
  EXPECT_EQ(fp16_dual_input_1x1x1xd_add(c40, x40, v40), 2);
  // Crouton elements are reached through the block table, so the blocks are checked rather than
  // one flat buffer.
  EXPECT_TRUE(blocks_untouched(c40));
  auto& c32 = ts.make<F16CroutonTensor>({1, 1, 2, 32});
  // Six columns against the output's two, with a valid depth of 32, so this case tests the size
  // check alone.
  auto& x_wide = ts.make<PlainFloatTensor>({1, 1, 6, 32});
  auto& v32 = ts.make<PlainFloatTensor>({1, 1, 1, 32});
  EXPECT_EQ(fp16_dual_input_1x1x1xd_add(c32, x_wide, v32), 2);
  EXPECT_TRUE(blocks_untouched(c32));
}

}  // namespace
}  // namespace fp16_conv_edges_test
}  // namespace ops_int_test
