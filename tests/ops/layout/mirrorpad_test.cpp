// MirrorPad: every body through the exported interface against the index
// mapping written here (requantized for the quantized references, codes
// for the copying bodies), over tables of dims, amounts and modes inside
// each body's preconditions; validation (2) and the refusals (7) with the
// output untouched.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// Declared at global scope so that it names the same template as the operator's own definition;
// inside the test namespaces it would be a different function. The linked code must provide the
// QuantUint8Tensor instantiation used in the last test.
template <class T>
int mirrorpad_ref_impl(T& out, T const& in, Int32Tensor const& table, Tensor const& mode);

namespace ops_int_test {
namespace mirrorpad_test {
namespace {

// Compares multisets, so a signature registered twice fails just as a missing one does. The
// expected table adds up to 12 reference, 9 free and 8 opt entries, 29 in all.
TEST(MirrorPadSignatures, TheRegisteredTable) {
  trisk::register_builtin_ops();
  std::multiset<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is compared through its stored length, not up to a terminator.
    if (std::string(rec->short_path, rec->short_path_len) != "layout/mirrorpad.cpp") continue;
    // Signatures share one character block; sig_off is where an entry's string begins, and it is
    // read up to its null.
    for (uint32_t i = 0; i < rec->n_impls; ++i) got.insert(rec->sigs + rec->impls[i].sig_off);
  }
  std::multiset<std::string> want;
  for (std::string t : {"t*2", "ff*2", "fB*2", "FB*2", "fH*2", "FH*2"}) {
    want.insert("MirrorPad_ref@" + t + ".fi.t");
    want.insert("MirrorPad.ref@" + t + ".fi.t");
  }
  for (std::string t : {"ff", "fe", "Fe", "fg", "Fg", "fB", "FB", "fH", "FH"}) want.insert("MirrorPad_free@" + t + "*2.fi.t");
  for (std::string t : {"fB", "FB", "fH", "FH", "cB", "CB", "cH", "CH"}) want.insert("MirrorPad.opt@" + t + "*2.fi.t");
  EXPECT_EQ(got, want);
}

// Amounts before and after, both indexed batch, height, width, depth, the same order as the table
// rows.
struct Pads {
  uint32_t b[4], a[4];
};

// Columns past the second keep the filler 99. With three columns row r starts at word 3 * r, so a
// body that assumes a stride of two picks up a 99 as an amount and fails.
OpTensor table_of(Pads const& p, uint32_t cols = 2) {
  OpTensor t;
  t.tag = "fi";
  t.dims = {1, 1, 4, cols};
  std::vector<int32_t> v(4 * cols, 99);
  for (unsigned r = 0; r < 4; ++r) {
    v[r * cols] = int32_t(p.b[r]);
    v[r * cols + 1] = int32_t(p.a[r]);
  }
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}

OpTensor mode_of(float m) {
  OpTensor t;
  t.tag = "ff";
  t.dims = {1, 1, 1, 1};
  t.elements = bytes_of(std::vector<float>{m});
  t.constant = true;
  return t;
}

// Maps output index i to an input index for before amount p and length L; m is 1 for reflect and 0
// for symmetric. With p = 2, L = 3, m = 1, i = 0 gives 2 and i = 5 gives 6 + 2 - 1 - 1 - 5 = 1.
// Callers must keep both amounts plus m within L: the last output index maps to L - m - after,
// which would wrap below zero in unsigned arithmetic.
uint32_t mirror(uint32_t i, uint32_t p, uint32_t L, uint32_t m) {
  if (i < p) return p - 1 + m - i;
  if (i < p + L) return i - p;
  return 2 * L + p - 1 - m - i;
}

// The semantics: output (n, y, x, c) from input (f_B(n), f_H(y), f_W(x), f_D(c)),
// requantized when `requant`.
std::vector<uint8_t> expected(OpTensor const& in, OpTensor const& out, Pads const& p, uint32_t m, bool requant) {
  // Elements are taken as dense in batch, height, width, depth order, so leading pads set on the
  // input do not enter the index.
  auto const& d = in.dims;
  const unsigned es = element_bytes(in.tag);
  std::vector<uint8_t> r;
  for (uint32_t n = 0; n < out.dims[0]; ++n)
    for (uint32_t y = 0; y < out.dims[1]; ++y)
      for (uint32_t x = 0; x < out.dims[2]; ++x)
        for (uint32_t c = 0; c < out.dims[3]; ++c) {
          const uint32_t i = ((mirror(n, p.b[0], d[0], m) * d[1] + mirror(y, p.b[1], d[1], m)) * d[2] +
                              mirror(x, p.b[2], d[2], m)) * d[3] + mirror(c, p.b[3], d[3], m);
          uint32_t q = 0;
          // Copies only es bytes into a zeroed word, which gives the code's value on a
          // little-endian host; the loop at the end writes the bytes back low first.
          std::memcpy(&q, &in.elements[i * es], es);
          if (requant && is_quantized(in.tag)) {
            // Dequantizes, rescales and adds the output offset in one fused step, then rounds ties
            // to even in the default rounding mode. With input step 0.5 and offset 30, output step
            // 0.25 and offset 10, code 40 becomes 5 * 4 + 10 = 30.
            const float v = std::nearbyint(std::fmaf(in.step * float(int(q) - in.offset), 1.0f / out.step, float(out.offset)));
            const float hi = es == 1 ? 255.0f : 65535.0f;
            // Clamps to the code range before the cast, because converting a negative or oversized
            // float to an integer is undefined. With the same numbers code 0 gives -50 and becomes
            // 0, and an 8-bit 255 gives 460 and becomes 255.
            q = uint32_t(v < 0 ? 0 : v > hi ? hi : v);
          }
          for (unsigned k = 0; k < es; ++k) r.push_back(uint8_t(q >> (8 * k)));
        }
  return r;
}

// Describes the output only, its tag, shape and quantization; elements stay empty because the body
// under test produces them.
OpTensor padded_out(OpTensor const& in, Pads const& p, int32_t offset, float step) {
  OpTensor t;
  t.tag = in.tag;
  t.offset = offset;
  t.step = step;
  for (unsigned i = 0; i < 4; ++i) t.dims.push_back(in.dims[i] + p.b[i] + p.a[i]);
  return t;
}

TEST(MirrorPad, TheReferenceBodiesRequantizeOverDimsAmountsAndModes) {
  OpRunner runner;
  struct Case {
    std::vector<uint32_t> dims;
    Pads p;
  } cases[] = {
      {{1, 1, 3, 1}, {{0, 0, 2, 0}, {0, 0, 2, 0}}},  // a b c: reflect c b a b c b a, symmetric b a a b c c b
      {{2, 3, 4, 5}, {{0, 0, 0, 0}, {0, 0, 0, 0}}},
      {{2, 3, 4, 5}, {{1, 2, 3, 4}, {1, 2, 0, 4}}},
      {{3, 4, 2, 3}, {{2, 0, 1, 2}, {1, 3, 1, 0}}},
  };
  for (std::string sig : {"MirrorPad_ref", "MirrorPad.ref"}) {
    for (std::string tag : {"fB", "FB", "fH", "FH", "ff"}) {
      for (auto const& c : cases) {
        for (uint32_t m : {0u, 1u}) {
          bool ok = true;
          // Same limit as the mapping needs, on all four dims. The last two cases touch it under
          // reflect, for example 3 + 1 = 4 in the width of the 2x3x4x5 case, so off-by-one limits
          // in a body would show.
          for (unsigned d = 0; d < 4; ++d) ok &= c.p.b[d] + m <= c.dims[d] && c.p.a[d] + m <= c.dims[d];
          if (!ok) continue;
          auto in = tensor_of(tag, c.dims, m + c.dims[3], 30, 0.5f);
          auto out = padded_out(in, c.p, 10, 0.25f);
          // Reflect is requested as 2.0 and not 1.0, so a body that compares the mode with exactly
          // 1 fails.
          auto r = runner.run(sig + "@" + tag + "*2.fi.t", {in, table_of(c.p), mode_of(m ? 2.0f : 0.0f)}, out);
          ASSERT_EQ(r.status, 0) << sig << " " << tag << " m " << m;
          EXPECT_EQ(r.elements, expected(in, out, c.p, m, true)) << sig << " " << tag << " m " << m;
        }
      }
    }
  }
  // The worked row, and the generic form through real values.
  OpTensor row;
  row.tag = "ff";
  row.dims = {1, 1, 3, 1};
  row.elements = bytes_of(std::vector<float>{1, 2, 3});
  Pads two{{0, 0, 2, 0}, {0, 0, 2, 0}};
  auto out = padded_out(row, two, 0, 1.0f);
  EXPECT_EQ(runner.run("MirrorPad_ref@t*2.fi.t", {row, table_of(two), mode_of(1)}, out).elements,
            bytes_of(std::vector<float>{3, 2, 1, 2, 3, 2, 1}));
  // Symmetric on the same row: output 0 reads index 2 - 1 - 0 = 1, the value 2, and output 6 reads
  // 6 + 2 - 1 - 6 = 1, again 2.
  EXPECT_EQ(runner.run("MirrorPad.ref@t*2.fi.t", {row, table_of(two), mode_of(0)}, out).elements,
            bytes_of(std::vector<float>{2, 1, 1, 2, 3, 3, 2}));
  // A table of three columns: the first two of the first four rows count.
  EXPECT_EQ(runner.run("MirrorPad_ref@ff*2.fi.t", {row, table_of(two, 3), mode_of(1)}, out).elements,
            bytes_of(std::vector<float>{3, 2, 1, 2, 3, 2, 1}));
}

TEST(MirrorPad, FlatBodiesCopyCodes) {
  OpRunner runner;
  struct Case {
    std::vector<uint32_t> dims;
    Pads p;
  } cases[] = {
      {{1, 2, 3, 5}, {{0, 0, 0, 2}, {0, 0, 0, 3}}},  // depth only
      {{2, 3, 4, 5}, {{1, 2, 3, 1}, {1, 1, 1, 2}}},
      {{3, 5, 6, 7}, {{2, 4, 1, 0}, {0, 3, 5, 6}}},
      {{1, 1, 1, 1}, {{0, 0, 0, 0}, {0, 0, 0, 0}}},
  };
  for (std::string tag : {"ff", "fe", "Fe", "fg", "Fg", "fB", "FB", "fH", "FH"}) {
    for (auto const& c : cases) {
      for (uint32_t m : {0u, 1u}) {
        bool ok = true;
        for (unsigned d = 0; d < 4; ++d) ok &= c.p.b[d] + m <= c.dims[d] && c.p.a[d] + m <= c.dims[d];
        if (!ok) continue;
        auto in = tensor_of(tag, c.dims, m + 3 * c.dims[1]);
        // Together with the output's offset 100 and step 2.0 this makes a requantizing body
        // visible: code 7 would become (7 - 7) * 0.25 + 100 = 100 instead of staying 7.
        in.offset = 7;
        in.step = 0.5f;
        auto out = padded_out(in, c.p, 100, 2.0f);  // other quantization: codes still copied
        std::vector<std::string> sigs = {"MirrorPad_free@" + tag + "*2.fi.t"};
        // The opt form is registered for the quantized flat tags only, so the float tags run just
        // the free body.
        if (tag.back() == 'B' || tag.back() == 'H') sigs.push_back("MirrorPad.opt@" + tag + "*2.fi.t");
        for (auto const& sig : sigs) {
          auto r = runner.run(sig, {in, table_of(c.p), mode_of(float(m))}, out);
          ASSERT_EQ(r.status, 0) << sig << " m " << m;
          // The expectation is built with requant off, so the raw bytes of each element must come
          // through unchanged.
          EXPECT_EQ(r.elements, expected(in, out, c.p, m, false)) << sig << " m " << m << " " << c.dims[3];
        }
      }
    }
  }
}

TEST(MirrorPad, CroutonBodiesEqualTheMappingUnderTheirPreconditions) {
  OpRunner runner;
  struct Case {
    std::vector<uint32_t> dims;
    uint32_t bh, ah, bw, aw;
    std::vector<uint32_t> pad;  // input leading pads
  } cases[] = {
      {{1, 5, 6, 40}, 0, 0, 1, 0, {}},   {{2, 5, 6, 40}, 1, 0, 1, 1, {}},  {{1, 5, 6, 40}, 2, 1, 1, 2, {}},
      {{1, 9, 8, 32}, 1, 2, 1, 1, {}},   {{1, 9, 16, 64}, 0, 0, 1, 3, {}}, {{1, 10, 7, 70}, 3, 2, 2, 4, {}},
      {{2, 4, 5, 33}, 3, 3, 4, 4, {}},   {{1, 8, 3, 16}, 7, 0, 0, 2, {}},  {{1, 6, 9, 50}, 0, 0, 0, 0, {}},
      {{1, 5, 6, 40}, 2, 1, 3, 2, {0, 3, 2, 0}},
  };
  for (std::string tag : {"cB", "CB", "cH", "CH"}) {
    for (auto const& c : cases) {
      if (!c.pad.empty() && element_bytes(tag) == 1) continue;  // 8-bit: block-aligned pads only
      for (uint32_t m : {0u, 1u}) {
        // Batch and depth amounts stay 0, since the crouton bodies refuse them; the last test
        // covers that refusal.
        Pads p{{0, c.bh, c.bw, 0}, {0, c.ah, c.aw, 0}};
        bool ok = true;
        // Only height and width need the limit. The 8x3 case meets it in both under reflect: 7 + 1
        // = 8 and 2 + 1 = 3.
        for (unsigned d = 1; d < 3; ++d) ok &= p.b[d] + m <= c.dims[d] && p.a[d] + m <= c.dims[d];
        if (!ok) continue;
        auto in = tensor_of(tag, c.dims, m + c.bw * 7 + c.bh);
        // Pads are set on the input alone. The expected bytes come from the dense elements, so a
        // padded input must give the same result as an unpadded one.
        in.pad = c.pad;
        auto out = padded_out(in, p, 0, 1.0f);
        auto r = runner.run("MirrorPad.opt@" + tag + "*2.fi.t", {in, table_of(p), mode_of(float(m))}, out);
        const std::string what = tag + " " + std::to_string(c.dims[1]) + "x" + std::to_string(c.dims[2]) + " h " +
                                 std::to_string(c.bh) + "/" + std::to_string(c.ah) + " w " + std::to_string(c.bw) +
                                 "/" + std::to_string(c.aw) + " m " + std::to_string(m);
        ASSERT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.elements, expected(in, out, p, m, false)) << what;
      }
    }
  }
  // Reflect with pb_H = H - 1 crossing blocks.
  auto in = tensor_of("cB", {1, 12, 5, 32}, 4);
  // Output rows 0 to 11 read input rows 11 down to 0, so the top border walks through the whole
  // height of 12. The width adds two on the right, where x = 5 reads 10 - 1 - 1 - 5 = 3.
  Pads p{{0, 11, 0, 0}, {0, 0, 2, 0}};
  auto out = padded_out(in, p, 0, 1.0f);
  auto r = runner.run("MirrorPad.opt@cB*2.fi.t", {in, table_of(p), mode_of(1)}, out);
  EXPECT_EQ(r.elements, expected(in, out, p, 1, false));
}

TEST(MirrorPad, ValidationAndRefusalsLeaveTheOutputUntouched) {
  OpRunner runner;
  zp_test::LogCapture cap;
  auto in = tensor_of("fB", {1, 3, 4, 2}, 1);
  struct Case {
    Pads p;
    // Kept as a float to test how it is read. At 0.5 a batch amount of 1 on a batch of 1 is legal
    // only as symmetric, so acceptance proves the truncation.
    float mode;
    bool accepted;
  } cases[] = {
      {{{0, 2, 0, 0}, {0, 0, 0, 0}}, 1, true},    // reflect: H - 1
      {{{0, 3, 0, 0}, {0, 0, 0, 0}}, 1, false},   // reflect: H
      {{{0, 0, 0, 0}, {0, 0, 4, 0}}, 0, true},    // symmetric: W
      {{{0, 0, 0, 0}, {0, 0, 5, 0}}, 0, false},   // symmetric: W + 1
      {{{1, 0, 0, 0}, {0, 0, 0, 0}}, 0.5f, true}, // 0.5 truncates to symmetric
      {{{1, 0, 0, 0}, {0, 0, 0, 0}}, 2, false},   // any non-zero is reflect: B - 1 = 0
  };
  for (auto const& c : cases) {
    for (std::string sig : {"MirrorPad_ref@fB*2.fi.t", "MirrorPad_free@fB*2.fi.t", "MirrorPad.opt@fB*2.fi.t"}) {
      // The output has the padded shape even for amounts that must be refused, which leaves the
      // amount as the only reason for status 2.
      auto out = padded_out(in, c.p, 0, 1.0f);
      // One capture serves the whole test, so it is emptied before each run; otherwise lines from
      // an earlier body could fail the silence check.
      cap.clear();
      auto r = runner.run(sig, {in, table_of(c.p), mode_of(c.mode)}, out);
      EXPECT_EQ(c.accepted ? 0u : 2u, low_byte(r.status)) << sig;
      if (!c.accepted) {
        EXPECT_FALSE(cap.contains("mirrorpad")) << sig;  // validation logs nothing
      }
    }
  }
  // Negative amounts count as 0.
  Pads neg{{0, 0, 0, 0}, {0, 0, 0, 0}};
  OpTensor t = table_of(neg);
  std::vector<int32_t> words(8, 0);
  // Word 5 is row 2, column 1: the amount after the width. The output keeps the input's shape,
  // whereas taking -3 at face value would ask for a width of 4 - 3 = 1.
  words[5] = -3;
  t.elements = bytes_of(words);
  EXPECT_EQ(runner.run("MirrorPad_ref@fB*2.fi.t", {in, t, mode_of(0)}, padded_out(in, neg, 0, 1.0f)).elements,
            in.elements);
  // Crouton bodies: batch or depth amounts are refused with 7.
  for (std::string tag : {"cB", "cH"}) {
    // A batch of 2 and a depth of 8 leave room for the amounts 1 and 2 below, so these calls pass
    // the mirror limit and get 7, not 2.
    auto c = tensor_of(tag, {2, 4, 4, 8}, 2);
    for (Pads p : {Pads{{1, 0, 0, 0}, {0, 0, 0, 0}}, Pads{{0, 0, 0, 0}, {0, 0, 0, 2}}}) {
      cap.clear();
      auto r = runner.run("MirrorPad.opt@" + tag + "*2.fi.t", {c, table_of(p), mode_of(0)}, padded_out(c, p, 0, 1.0f));
      EXPECT_EQ(low_byte(r.status), 7u) << tag;
    }
    // The exact log line is checked for the 16-bit body only; for the 8-bit one the status is
    // enough.
    if (tag == "cH") {
      EXPECT_TRUE(cap.contains("mirror_pad_16:304::ERROR:mirror_pad_sarn_16b batch/depth padding not supported"));
    }
  }
  // Directly: a refused call writes nothing.
  Tensors ts;
  auto& x = ts.make<QuantUint8Tensor>({1, 3, 4, 2});
  // Width 8 is 4 + 4, so the shape agrees with the table and only the reflect limit can refuse the
  // call.
  auto& o = ts.make<QuantUint8Tensor>({1, 3, 8, 2});
  auto& tab = ts.make<Int32Tensor>({1, 1, 4, 2});
  // Fills all eight cells, index i being row i / 2 and column i % 2, before single amounts are
  // set.
  for (unsigned i = 0; i < 8; ++i) at(tab, 0, 0, i / 2, i % 2) = 0;
  at(tab, 0, 0, 2, 0) = 4;  // width before 4 = W: refused under reflect
  auto& md = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  at(md, 0, 0, 0, 0) = 1.0f;
  EXPECT_EQ(mirrorpad_ref_impl(o, x, tab, md), 2);
  // Covers the 48 one-byte elements of the output; a body that wrote anything before validating
  // would disturb them.
  for (unsigned k = 0; k < 3 * 8 * 2; ++k) ASSERT_EQ(static_cast<uint8_t const*>(o.raw_data())[k], kCanary);
  // An output not shaped as the padded input is refused too.
  auto& wrong = ts.make<QuantUint8Tensor>({1, 3, 7, 2});
  // Under symmetric an amount of 4 on width 4 is legal, so validation passes and the width of 7
  // against the required 8 is what gives -1.
  at(md, 0, 0, 0, 0) = 0.0f;
  EXPECT_EQ(mirrorpad_ref_impl(wrong, x, tab, md), -1);
  // An empty dimension under reflect: only an amount of 0 passes.
  auto& empty = ts.make<QuantUint8Tensor>({0, 3, 4, 2});
  at(md, 0, 0, 0, 0) = 1.0f;
  // The width amount left over from the calls above must go back to 0, so that the batch amount is
  // the only one in play.
  at(tab, 0, 0, 2, 0) = 0;
  at(tab, 0, 0, 0, 0) = 1;
  // Batch 0 + 1 = 1 matches the padded shape, so the status 2 comes from the amount. A limit
  // computed as unsigned L - 1 would wrap at L = 0 and let it through.
  auto& eo = ts.make<QuantUint8Tensor>({1, 3, 4, 2});
  EXPECT_EQ(mirrorpad_ref_impl(eo, empty, tab, md), 2);
}

}  // namespace
}  // namespace mirrorpad_test
}  // namespace ops_int_test
