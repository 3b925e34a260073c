// Strided slices: the registered table, flat 4-D and 5-D windows against an
// index-map model (negative, zero and unit strides, zero extents), the copy
// route of each window, the end operand ignored, the generic form's value
// conversion, the crouton form by block rows, and the windows refused.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/layout/stridedslice.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace stridedslice_test {
namespace {

using trisk::ops_int::SliceRoute;
using trisk::ops_int::StridedWindow;

// The expected set is derived from the operand types: five rows written out, 2 x 5 from the first
// loop and 4 x 4 from the second, which gives the 31 counted at the end. A newly registered
// element type or form has to be added here too, or the set comparison fails.
TEST(StridedSliceSignatures, TheRegisteredTable) {
  std::set<std::string> want = {"StridedSlice@fi*5", "StridedSlice@Fi*2.fi*3", "StridedSlice@t*2.fi*3",
                                "StridedSlice@f5f*2.fi*3", "StridedSlice@f5i*2.fi*3"};
  for (std::string e : {"e", "g", "B", "H", "f"}) {
    want.insert("StridedSlice@f" + e + "*2.fi*3");
    want.insert("StridedSlice@F" + e + "*2.fi*3");
  }
  // Tag f is absent from this loop because the expected table gives float32 one 5-D row, the
  // lower-case one written out above, and no crouton row.
  for (std::string e : {"e", "g", "B", "H"}) {
    want.insert("StridedSlice@f5" + e + "*2.fi*3");
    want.insert("StridedSlice@F5" + e + "*2.fi*3");
    want.insert("StridedSlice_bh_crt@c" + e + "*2.fi*3");
    want.insert("StridedSlice_bh_crt@C" + e + "*2.fi*3");
  }
  trisk::register_builtin_ops();
  std::set<std::string> got;
  unsigned n = 0;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // Rows that belong to other source files are skipped by path. The string is built from pointer
    // and length, so the comparison does not depend on a terminating zero.
    if (std::string(rec->short_path, rec->short_path_len) != "layout/stridedslice.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i, ++n) {
      auto const& e = rec->impls[i];
      const std::string sig = rec->sigs + e.sig_off, name = rec->names + e.name_off;
      got.insert(sig);
      EXPECT_EQ(e.size_align_code & 0xFF, 0x72u) << sig;
      // The name must be the part of the signature before the @ with q:: in front:
      // StridedSlice_bh_crt@cB*2.fi*3 goes with q::StridedSlice_bh_crt.
      EXPECT_EQ(name, "q::" + sig.substr(0, sig.find('@'))) << sig;
      EXPECT_EQ(std::string(e.tag, e.tag_len), "core") << sig;
    }
  }
  // n counts rows while the set drops repeats, so a signature registered twice would still pass
  // the set comparison and is caught here.
  EXPECT_EQ(n, 31u);
  EXPECT_EQ(got, want);
}

// ---- The index-map model -----------------------------------------------

struct Window {
  // All four vectors need the same length: model takes the rank from this one and indexes the
  // others with it. An output extent may be larger than the input extent when the stride is 0.
  std::vector<uint32_t> in;   // input extents (4 or 5)
  std::vector<uint32_t> out;  // output extents
  std::vector<int32_t> begin, strides;
};

// Output element i (row-major over `out`) is input element (begin + i*stride).
std::vector<uint8_t> model(Window const& w, std::vector<uint8_t> const& in, unsigned es) {
  // Worked case: input 2x3x4x5, begin {1,2,3,4}, strides -1. The first output element reads
  // ((1*3+2)*4+3)*5+4 = 119, the last of the 120 elements; the second has i = {0,0,0,1} and reads
  // 118.
  const size_t r = w.in.size();
  std::vector<uint8_t> out;
  std::vector<uint32_t> i(r, 0);
  uint64_t total = 1;
  // One zero extent makes total 0, so the loop is skipped and the result is empty.
  for (uint32_t e : w.out) total *= e;
  for (uint64_t k = 0; k < total; ++k) {
    uint64_t src = 0;
    // Begin and stride are signed, so the index is formed in 64 bits and cast afterwards. For a
    // window inside the input each per-axis index is at least 0 and the cast changes nothing; the
    // model does no range check of its own.
    for (size_t j = 0; j < r; ++j) src = src * w.in[j] + static_cast<uint64_t>(w.begin[j] + int64_t(i[j]) * w.strides[j]);
    out.insert(out.end(), in.begin() + src * es, in.begin() + (src + 1) * es);
    // Steps the index like an odometer with the last axis fastest: an axis that reaches its extent
    // goes back to 0 and carries into the axis before it.
    for (size_t j = r; j-- > 0;) {
      if (++i[j] < w.out[j]) break;
      i[j] = 0;
    }
  }
  return out;
}

// Begin, end and strides all reach the op in this shape, a constant 1x1x1xN int32 tensor with one
// value per axis.
OpTensor words(std::vector<int32_t> v) { return konst("fi", {1, 1, 1, static_cast<uint32_t>(v.size())}, bytes_of(v)); }

// Equal neighbouring operand types fold into one count. With int32 data the output, the input and
// the three index operands are all fi, hence fi*5; other tags keep data and index operands apart.
std::string sig(std::string const& tag) { return "StridedSlice@" + (tag == "fi" ? std::string("fi*5") : tag + "*2.fi*3"); }

// The first four entries vary one property at a time and the later ones mix them. In the
// zero-stride entry, batch 1 is read three times although the input has only two batches, and the
// depths read are 0, 2 and 4. The last entry ends exactly on the edge: 1 + 5*3 = 16 of 17.
const std::vector<Window> kWindows4 = {
    {{2, 3, 4, 5}, {2, 3, 4, 5}, {0, 0, 0, 0}, {1, 1, 1, 1}},   // the whole input
    {{2, 3, 4, 5}, {1, 2, 4, 5}, {1, 1, 0, 0}, {1, 1, 1, 1}},   // full rows: one run per (b, h)
    {{2, 3, 6, 5}, {2, 3, 3, 5}, {0, 0, 1, 0}, {1, 1, 2, 1}},   // width stride 2
    {{2, 3, 4, 5}, {2, 3, 4, 5}, {0, 0, 0, 4}, {1, 1, 1, -1}},  // depth reversed from the last index
    {{2, 3, 4, 5}, {2, 2, 3, 4}, {1, 2, 3, 4}, {-1, -1, -1, -1}},
    {{2, 3, 4, 5}, {3, 2, 2, 3}, {1, 0, 2, 0}, {0, 2, 0, 2}},   // zero strides repeat an index
    {{2, 3, 4, 5}, {2, 3, 4, 1}, {0, 2, 1, 3}, {1, -1, 0, 0}},  // one depth element per row
    {{1, 4, 7, 9}, {1, 2, 3, 3}, {0, 3, 6, 8}, {1, -2, -3, -3}},
    {{3, 1, 1, 17}, {2, 1, 1, 6}, {2, 0, 0, 1}, {-2, 1, 1, 3}},
};

TEST(StridedSlice, FlatWindowsAreTheIndexMapByteForByte) {
  OpRunner runner;
  uint32_t seed = 3;
  for (char const* tag : {"fB", "FB", "fH", "FH", "fe", "Fe", "fg", "Fg", "ff", "Ff", "fi", "Fi"}) {
    for (auto const& w : kWindows4) {
      // Input and output share offset 7 and step 0.25, so no value needs converting and the bytes
      // can be compared as they are. The seed moves on with each case, so every run gets its own
      // data.
      OpTensor in = tensor_of(tag, w.in, seed++, 7, 0.25f);
      auto r = runner.run(sig(tag), {in, words(w.begin), words({9, 9, 9, 9}), words(w.strides)},
                          out_of(tag, w.out, 7, 0.25f));
      const std::string what = std::string(tag) + " begin " + std::to_string(w.begin[3]) + " out " +
                               std::to_string(w.out[1]) + "x" + std::to_string(w.out[2]);
      ASSERT_EQ(r.load, 0) << what;
      ASSERT_EQ(r.status, 0) << what;
      EXPECT_EQ(r.elements, model(w, in.elements, element_bytes(tag))) << what;
    }
  }
}

TEST(StridedSlice, TheEndOperandHasNoEffect) {
  OpRunner runner;
  // This window runs backwards on every axis, so an op that did consult the end values would most
  // likely clip it or find it empty.
  Window const& w = kWindows4[4];
  OpTensor in = tensor_of("fH", w.in, 41);
  const auto want = model(w, in.elements, 2);
  for (std::vector<int32_t> end : std::vector<std::vector<int32_t>>{{0, 0, 0, 0}, {-7, 100, 3, 2}, {2147483647, -1, 0, 1}}) {
    auto r = runner.run(sig("fH"), {in, words(w.begin), words(end), words(w.strides)}, out_of("fH", w.out));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, want);
  }
}

TEST(StridedSlice, FiveDimensionalWindows) {
  OpRunner runner;
  // Besides negative strides, these put stride 0 on axes of output extent 1, where the stride is
  // multiplied by 0 alone. In the last window the width indexes are 5 and 2 and the depth index
  // stays at 2.
  const std::vector<Window> windows = {
      {{2, 2, 3, 4, 5}, {2, 2, 3, 4, 5}, {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}},
      {{2, 2, 3, 4, 5}, {1, 2, 2, 4, 2}, {1, 1, 2, 0, 4}, {1, -1, -1, 1, -3}},
      {{3, 2, 3, 4, 5}, {2, 1, 3, 2, 5}, {2, 1, 0, 3, 0}, {-2, 0, 1, -2, 1}},
      {{2, 3, 2, 6, 3}, {2, 3, 1, 2, 1}, {1, 0, 1, 5, 2}, {-1, 1, 0, -3, 0}},
  };
  uint32_t seed = 100;
  // Float32 and int32 appear in lower case only, because the registered table has no F5f or F5i
  // form.
  for (char const* tag : {"f5B", "F5B", "f5H", "F5H", "f5e", "F5e", "f5g", "F5g", "f5f", "f5i"}) {
    for (auto const& w : windows) {
      OpTensor in = tensor_of(tag, w.in, seed++);
      auto r = runner.run(std::string("StridedSlice@") + tag + "*2.fi*3",
                          {in, words(w.begin), words({0, 0, 0, 0, 0}), words(w.strides)}, out_of(tag, w.out));
      ASSERT_EQ(r.load, 0) << tag;
      ASSERT_EQ(r.status, 0) << tag;
      EXPECT_EQ(r.elements, model(w, in.elements, element_bytes(tag))) << tag << " " << w.begin[4];
    }
  }
}

TEST(StridedSlice, ZeroExtentsWriteNothingAndSucceed) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({2, 3, 4, 5});
  auto& begin = ts.make<Int32Tensor>({1, 1, 1, 4});
  auto& strides = ts.make<Int32Tensor>({1, 1, 1, 4});
  for (unsigned i = 0; i < 4; ++i) {
    at(begin, 0, 0, 0, i) = 50;  // far outside: a window with no element reads nothing
    at(strides, 0, 0, 0, i) = 1;
  }
  // Each axis takes its turn at 0, since one empty axis anywhere must be enough to empty the
  // window. The other extents stay at the input's size, so with begin 50 any read at all would
  // fall outside.
  for (unsigned axis = 0; axis < 4; ++axis) {
    std::vector<uint32_t> od = {2, 3, 4, 5};
    od[axis] = 0;
    auto& out = ts.make<QuantUint8Tensor>(od);
    EXPECT_EQ(stridedslice_4D_impl(out, in, begin, begin, strides), 0) << axis;
    EXPECT_TRUE(untouched(out)) << axis;
    // An output with a zero extent holds no elements, so the first byte behind its storage is
    // looked at as well.
    EXPECT_EQ(after_storage(out)[0], kCanary);
  }
}

// ---- Copy routes ---------------------------------------------------------

struct RouteCase {
  // The members are listed output extents first, then input extents, begin and stride, the reverse
  // of Window above for the first two. The loop below copies them across by name.
  StridedWindow w;
  SliceRoute route;
};

TEST(StridedSliceRoutes, EachRouteIsTakenAndGivesTheModel) {
  // Route a covers whole depth rows with unit width and depth strides, b a depth stride of 1 with
  // a width stride or only part of the depth, and c the negative depth strides. Both d cases have
  // depth stride 0, either with one element a row or with a single row that repeats one element
  // five times.
  const std::vector<RouteCase> cases = {
      {{{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}}, SliceRoute::a},
      {{{1, 1, 2, 2, 5}, {1, 2, 3, 4, 5}, {0, 1, 1, 2, 0}, {1, 1, 1, 1, 1}}, SliceRoute::a},
      {{{1, 2, 3, 2, 5}, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}, {1, 1, 1, 2, 1}}, SliceRoute::b},  // width stride 2
      {{{1, 2, 3, 4, 3}, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 1}, {1, 1, 1, 1, 1}}, SliceRoute::b},  // part of the depth
      {{{1, 2, 3, 3, 5}, {1, 2, 3, 4, 5}, {0, 0, 0, 3, 4}, {1, 1, 1, -1, -1}}, SliceRoute::c},  // odd row count
      {{{1, 2, 3, 4, 2}, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 4}, {1, 1, 1, 1, -3}}, SliceRoute::c},
      {{{1, 2, 3, 4, 1}, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 2}, {1, 1, 1, 1, 0}}, SliceRoute::d},  // one element a row
      {{{1, 2, 3, 1, 5}, {1, 2, 3, 4, 5}, {0, 0, 0, 2, 0}, {1, 1, 1, 1, 0}}, SliceRoute::d},  // one row
      {{{2, 1, 1, 1, 0}, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}}, SliceRoute::none},
  };
  for (unsigned es : {1u, 2u, 4u}) {
    for (auto const& c : cases) {
      Window w;
      uint64_t nin = 1, nout = 1;
      for (unsigned j = 0; j < 5; ++j) {
        w.in.push_back(c.w.m[j]);
        w.out.push_back(c.w.n[j]);
        w.begin.push_back(c.w.begin[j]);
        w.strides.push_back(c.w.stride[j]);
        nin *= c.w.m[j];
        nout *= c.w.n[j];
      }
      // This must hold for the empty window too. Its batch extent 2 would pass the input's single
      // batch, but with a depth extent of 0 no element is read, so it counts as inside.
      ASSERT_TRUE(trisk::ops_int::strided_window_inside(c.w));
      const std::vector<uint8_t> in = noise(nin * es, es * 7 + unsigned(c.route));
      // Sixteen canary bytes follow the output, so that a copy running a few elements too far
      // shows up in the last loop.
      std::vector<uint8_t> out(nout * es + 16, kCanary);
      // The element sizes listed above are 1, 2 and 4, and the three branches below cover exactly
      // these, so got is set before it is compared. A new size needs its own branch.
      SliceRoute got;
      if (es == 1) got = trisk::ops_int::stridedslice_copy_5d(out.data(), in.data(), c.w);
      if (es == 2)
        got = trisk::ops_int::stridedslice_copy_5d(reinterpret_cast<uint16_t*>(out.data()),
                                                   reinterpret_cast<uint16_t const*>(in.data()), c.w);
      if (es == 4)
        got = trisk::ops_int::stridedslice_copy_5d(reinterpret_cast<uint32_t*>(out.data()),
                                                   reinterpret_cast<uint32_t const*>(in.data()), c.w);
      EXPECT_EQ(got, c.route) << es;
      const std::vector<uint8_t> want = model(w, in, es);
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + nout * es), want) << es << " route " << int(c.route);
      for (size_t k = nout * es; k < out.size(); ++k) ASSERT_EQ(out[k], kCanary) << "written past the output";
    }
  }
}

// ---- Refusals --------------------------------------------------------------

void put(Int32Tensor& t, std::vector<int32_t> const& v) {
  // Writes along the last axis from index 0. The tensor must have at least v.size() elements
  // there; longer tensors keep their remaining values.
  for (unsigned i = 0; i < v.size(); ++i) at(t, 0, 0, 0, i) = v[i];
}

TEST(StridedSliceRefusals, WindowsLeavingTheInputWriteNothing) {
  zp_test::LogCapture cap(0);
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({2, 3, 4, 5});
  auto& out = ts.make<QuantUint16Tensor>({2, 2, 2, 3});
  const auto fill = noise(in.total_storage_bytes(), 9);
  // The input gets noise so that the accepted window at the end of the test visibly changes the
  // canary-filled output.
  std::memcpy(in.raw_data(), fill.data(), fill.size());
  auto& begin = ts.make<Int32Tensor>({1, 1, 1, 4});
  auto& strides = ts.make<Int32Tensor>({1, 1, 1, 4});
  struct C {
    std::vector<int32_t> b, s;
  };
  // The output is 2x2x2x3, so the last index per axis is begin + stride for the first three and
  // begin + 2*stride for depth. In the last two entries that sum does not fit 32 bits, for example
  // 2*2147483647 = 4294967294. The lowest int32 is written as -2147483647 - 1 because 2147483648
  // is not an int literal.
  const std::vector<C> bad = {
      {{-1, 0, 0, 0}, {1, 1, 1, 1}},           // begin below 0
      {{0, 0, 0, 3}, {1, 1, 1, 1}},            // last depth 5
      {{1, 0, 0, 0}, {1, 1, 1, 1}},            // last batch 2
      {{0, 1, 0, 0}, {1, 2, 1, 1}},            // last row 3
      {{0, 0, 0, 1}, {1, 1, 1, -1}},           // last depth -1
      {{0, 0, 3, 0}, {1, 1, 1, 1}},            // width 3 + 1
      {{0, 0, 0, 0}, {1, 1, 1, 2147483647}},   // a stride past 32 bits
      {{0, 0, 0, 2147483647}, {1, 1, 1, -2147483647 - 1}},
  };
  for (auto const& c : bad) {
    put(begin, c.b);
    put(strides, c.s);
    // Clearing before each call ties the message found below to this window and not to an earlier
    // one.
    cap.clear();
    EXPECT_NE(stridedslice_4D_impl(out, in, begin, begin, strides), 0) << c.b[3] << " " << c.s[3];
    EXPECT_TRUE(untouched(out));
    EXPECT_TRUE(cap.contains("leaves the input"));
  }
  // The same window inside the input is copied.
  put(begin, {0, 1, 2, 2});
  // These values end on the last valid index of every axis: batch 1, row 2, width 3, depth 4.
  put(strides, {1, 1, 1, 1});
  EXPECT_EQ(stridedslice_4D_impl(out, in, begin, begin, strides), 0);
  EXPECT_FALSE(untouched(out));
}

TEST(StridedSliceRefusals, ShortOperandsAndFiveDimensionalWindows) {
  zp_test::LogCapture cap(0);
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor_5D>({2, 2, 3, 4, 5});
  auto& out = ts.make<QuantUint8Tensor_5D>({1, 2, 3, 4, 5});
  auto& b4 = ts.make<Int32Tensor>({1, 1, 1, 4});
  auto& b5 = ts.make<Int32Tensor>({1, 1, 1, 5});
  auto& s5 = ts.make<Int32Tensor>({1, 1, 1, 5});
  put(b4, {0, 0, 0, 0});
  put(b5, {2, 0, 0, 0, 0});
  put(s5, {1, 1, 1, 1, 1});
  EXPECT_NE(stridedslice_5D_impl(out, in, b4, b4, s5), 0);  // four begin values for five axes
  EXPECT_TRUE(cap.contains("fewer than 5 values"));
  EXPECT_NE(stridedslice_5D_impl(out, in, b5, b5, s5), 0);  // batch 2 of 2
  EXPECT_TRUE(untouched(out));
  put(b5, {1, 0, 0, 0, 0});
  EXPECT_EQ(stridedslice_5D_impl(out, in, b5, b5, s5), 0);
  // One batch is 2*3*4*5 = 120 bytes, so batch 1 starts at byte 120 of the input.
  EXPECT_EQ(std::memcmp(out.raw_data(), static_cast<uint8_t*>(in.raw_data()) + 120, 120), 0);
}

// ---- Generic ---------------------------------------------------------------

TEST(StridedSliceGeneric, QuantizedToFloatIsOffsetAndStep) {
  OpRunner runner;
  // Batches 1 and 0, rows 2 and 0, widths 0 and 3, depths 4, 2 and 0 are read.
  const Window w = {{2, 3, 4, 5}, {2, 2, 2, 3}, {1, 2, 0, 4}, {-1, -2, 3, -2}};
  OpTensor in = tensor_of("fB", w.in, 77, 100, 0.125f);
  auto r = runner.run("StridedSlice@t*2.fi*3", {in, words(w.begin), words({0, 0, 0, 0}), words(w.strides)},
                      out_of("ff", w.out));
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  // The model picks the uint8 codes first and the loop converts them after that, which keeps the
  // index part and the value part of a failure apart.
  const std::vector<uint8_t> codes = model(w, in.elements, 1);
  ASSERT_EQ(r.elements.size(), codes.size() * 4);
  for (size_t k = 0; k < codes.size(); ++k) {
    float v;
    std::memcpy(&v, &r.elements[4 * k], 4);
    // Exact comparison works because the step 0.125 is a power of two: code 108 gives (108 - 100)
    // * 0.125 = 1.0 with no rounding.
    EXPECT_EQ(v, (int(codes[k]) - 100) * 0.125f) << k;
  }
  // A window past the input is refused.
  auto bad = runner.run("StridedSlice@t*2.fi*3", {in, words({0, 2, 0, 4}), words({0, 0, 0, 0}), words(w.strides)},
                        out_of("ff", w.out));
  // Only the batch begin differs from the window above: 0 with stride -1 leads to batch -1.
  EXPECT_NE(bad.status, 0);
}

// ---- Crouton ---------------------------------------------------------------

TEST(StridedSliceCrouton, HeightStrideTwoFromOneAcrossBlocks) {
  OpRunner runner;
  for (char const* tag : {"cB", "CB", "cH", "CH", "ce", "Ce", "cg", "Cg"}) {
    // Nine output rows with begin 1 and stride 2 read input rows 1 to 17. Blocks hold eight rows,
    // so output row 4 (input row 9) already comes from the second block row while still landing in
    // the first one of the output.
    const std::vector<uint32_t> id = {3, 20, 10, 40}, od = {2, 9, 10, 40};
    OpTensor in = tensor_of(tag, id, 5);
    in.constant = true;
    const unsigned es = element_bytes(tag);
    // begin[2..3] and strides[2..3] play no part.
    for (auto [b2, s2] : {std::pair{0, 1}, {5, 3}, {-9, 0}}) {
      auto r = runner.run(std::string("StridedSlice_bh_crt@") + tag + "*2.fi*3",
                          {in, words({2, 1, b2, b2 + 1}), words({0, 0, 0, 0}), words({-1, 2, s2, -s2})},
                          out_of(tag, od));
      ASSERT_EQ(r.load, 0) << tag;
      ASSERT_EQ(r.status, 0) << tag;
      std::vector<uint8_t> want;
      for (uint32_t b = 0; b < od[0]; ++b)
        for (uint32_t h = 0; h < od[1]; ++h)
          for (uint32_t x = 0; x < od[2]; ++x)
            for (uint32_t d = 0; d < od[3]; ++d) {
              const uint32_t k = index_of(id, 2 - b, 1 + 2 * h, x, d);
              want.insert(want.end(), in.elements.begin() + k * es, in.elements.begin() + (k + 1) * es);
            }
      EXPECT_EQ(r.elements, want) << tag << " " << b2;
    }
  }
}

TEST(StridedSliceCrouton, RowsCountFromTheBlockGridNotThePads) {
  OpRunner runner;
  // Three rows of height padding: grid rows 0..2 hold the fill, logical row r is grid row r + 3.
  OpTensor in = tensor_of("cB", {1, 10, 8, 32}, 6);
  in.constant = true;
  in.pad = {0, 3, 0, 0};
  in.pad_fill = 0x5A;
  auto r = runner.run("StridedSlice_bh_crt@cB*2.fi*3", {in, words({0, 1, 0, 0}), words({0, 0, 0, 0}), words({1, 1, 1, 1})},
                      out_of("cB", {1, 8, 8, 32}));
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  for (uint32_t h = 0; h < 8; ++h)
    for (uint32_t w = 0; w < 8; ++w)
      for (uint32_t d = 0; d < 32; ++d) {
        // Begin 1 addresses grid row 1, so output rows 0 and 1 come from the padding and output
        // row 2 is the first real row, logical row 0.
        const uint32_t grid = 1 + h;
        const uint8_t want = grid < 3 ? 0x5A : in.elements[index_of(in.dims, 0, grid - 3, w, d)];
        ASSERT_EQ(r.elements[index_of({1, 8, 8, 32}, 0, h, w, d)], want) << h << " " << w << " " << d;
      }
}

TEST(StridedSliceCrouton, RowsMoveAsWholeBlockRows) {
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({1, 16, 8, 32});
  auto& out = ts.make<QUint8CroutonTensor>({1, 8, 8, 32});
  auto& begin = ts.make<Int32Tensor>({1, 1, 1, 4});
  auto& strides = ts.make<Int32Tensor>({1, 1, 1, 4});
  for (unsigned i = 0; i < in.blocktab_len(); ++i) {
    auto* blk = static_cast<uint8_t*>(*in.blocktab_at(i));
    // A block has 8 rows of 256 bytes, so block i holds rows 8i to 8i + 7 and each byte stores its
    // own input row number.
    for (unsigned k = 0; k < 2048; ++k) blk[k] = uint8_t(i * 8 + k / 256);  // block and row
  }
  put(begin, {0, 3, 0, 0});
  put(strides, {1, 1, 1, 1});
  ASSERT_EQ(stridedslice_4D_crt_impl(out, in, begin, begin, strides), 0);
  auto const* o = static_cast<uint8_t const*>(*out.blocktab_at(0));
  for (unsigned r = 0; r < 8; ++r) {
    // Output rows 0 to 4 come from rows 3 to 7 of the first block and output rows 5 to 7 from rows
    // 0 to 2 of the second. The first and last byte of a row are checked, which shows that the
    // full 256 bytes moved.
    const unsigned ih = 3 + r;
    EXPECT_EQ(o[r * 256], uint8_t((ih / 8) * 8 + ih % 8)) << r;
    EXPECT_EQ(o[r * 256 + 255], uint8_t((ih / 8) * 8 + ih % 8)) << r;
  }
}

TEST(StridedSliceCrouton, RefusedWindowsWriteNothing) {
  zp_test::LogCapture cap(0);
  Tensors ts;
  auto& in = ts.make<QUint16CroutonTensor>({2, 16, 8, 64});
  auto& begin = ts.make<Int32Tensor>({1, 1, 1, 4});
  auto& strides = ts.make<Int32Tensor>({1, 1, 1, 4});
  auto& out = ts.make<QUint16CroutonTensor>({2, 8, 8, 64});
  // These two differ from the input in width (4 against 8) and in depth (32 against 64). The
  // crouton form slices only batch and height, so the other two extents have to agree.
  auto& narrow = ts.make<QUint16CroutonTensor>({2, 8, 4, 64});
  auto& shallow = ts.make<QUint16CroutonTensor>({2, 8, 8, 32});
  struct C {
    std::vector<int32_t> b, s;
  };
  // With eight output rows the last row is begin + 7*stride: 9 + 7 = 16 is one too many, 1 + 7*3 =
  // 22 is far past the end, and 6 - 7 = -1 lies before the start.
  for (C const& c : std::vector<C>{{{1, 0, 0, 0}, {1, 1, 1, 1}},    // batch 2
                                   {{0, 9, 0, 0}, {1, 1, 1, 1}},    // row 16
                                   {{0, 1, 0, 0}, {1, 3, 1, 1}},    // row 22
                                   {{0, 6, 0, 0}, {1, -1, 1, 1}},   // row -1
                                   {{-1, 0, 0, 0}, {1, 1, 1, 1}}}) {
    put(begin, c.b);
    put(strides, c.s);
    EXPECT_NE(stridedslice_4D_crt_impl(out, in, begin, begin, strides), 0) << c.b[1];
    EXPECT_TRUE(blocks_untouched(out));
  }
  put(begin, {0, 0, 0, 0});
  put(strides, {1, 1, 1, 1});
  EXPECT_NE(stridedslice_4D_crt_impl(narrow, in, begin, begin, strides), 0);
  EXPECT_NE(stridedslice_4D_crt_impl(shallow, in, begin, begin, strides), 0);
  EXPECT_TRUE(cap.contains("are not the input's"));
  EXPECT_TRUE(blocks_untouched(narrow) && blocks_untouched(shallow));
  // The same begin and strides succeed once width and depth match, so the two refusals above come
  // from the shapes alone.
  EXPECT_EQ(stridedslice_4D_crt_impl(out, in, begin, begin, strides), 0);
}

}  // namespace
}  // namespace stridedslice_test
}  // namespace ops_int_test
