// The padding ops built from their computed signatures into serialized
// graphs and run through the exported interface, against the window model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/ops/common/op_graph.h"

namespace ops_int_test {
namespace pad_graph_test {
namespace {

// Builds a tensor whose element buffer is zero-filled and sized from dims and tag, so noise or a
// direct assignment can overwrite it later. Offset and step describe how stored values map to real
// ones; a stored value equal to offset stands for 0.
OpTensor tensor(std::string tag, std::vector<uint32_t> dims, int32_t offset = 0, float step = 1.0f) {
  OpTensor t;
  t.tag = std::move(tag);
  t.dims = std::move(dims);
  t.offset = offset;
  t.step = step;
  // Crouton tags start as constants and other tags do not; callers set the flag afterwards where
  // they need it otherwise. The member is read because the argument has already been moved from.
  t.constant = is_crouton(t.tag);
  t.elements.resize(size_t{t.count()} * element_bytes(t.tag));
  return t;
}

// The four values travel as the dimensions themselves, so no element buffer is filled. A 0 is
// therefore an ordinary value here, not an empty tensor.
OpTensor shape(std::vector<uint32_t> v) {
  OpTensor t;
  t.tag = "s4";
  t.dims = std::move(v);
  t.constant = true;
  return t;
}

// The product of dims must be at least v.size(), since the copy below does not check the buffer:
// eight amounts go with {1, 1, 4, 2}.
OpTensor floats(std::vector<float> v, std::vector<uint32_t> dims) {
  OpTensor t = tensor("ff", std::move(dims));
  t.constant = true;
  std::memcpy(t.elements.data(), v.data(), 4 * v.size());
  return t;
}

// Keeps the low byte of each draw. The mt19937 sequence is fixed by the standard, so one seed and
// size give the same bytes on every run. The buffer must already have its final size.
void noise(OpTensor& t, uint32_t seed) {
  std::mt19937 rng(seed);
  for (auto& b : t.elements) b = static_cast<uint8_t>(rng());
}

// The bytes of each output element: the input's at (b, h, w, d) - lead where
// that is inside, else `fill` (one element's bytes).
std::vector<uint8_t> window(OpTensor const& in, std::vector<uint32_t> const& o, std::vector<int64_t> const& lead,
                            std::vector<uint8_t> const& fill) {
  const unsigned es = element_bytes(in.tag);
  std::vector<uint8_t> r;
  for (uint32_t b = 0; b < o[0]; ++b)
    for (uint32_t h = 0; h < o[1]; ++h)
      for (uint32_t w = 0; w < o[2]; ++w)
        for (uint32_t d = 0; d < o[3]; ++d) {
          // lead is signed 64-bit, so the subtraction is too: h = 0 with a lead of 2 gives -2,
          // which counts as outside instead of wrapping. A negative lead describes a slice.
          const int64_t x[4] = {b - lead[0], h - lead[1], w - lead[2], d - lead[3]};
          bool inside = true;
          for (int i = 0; i < 4; ++i) inside = inside && x[i] >= 0 && x[i] < int64_t(in.dims[i]);
          if (!inside) {
            // fill must be exactly one element long. A shorter or longer fill would shift the
            // bytes of the elements that follow.
            r.insert(r.end(), fill.begin(), fill.end());
            continue;
          }
          // Row-major element index, then scaled to bytes. With input dims {1, 3, 4, 5}, position
          // (0, 1, 2, 3) is ((0 * 3 + 1) * 4 + 2) * 5 + 3 = 33.
          const size_t at = (((x[0] * in.dims[1] + x[1]) * in.dims[2] + x[2]) * in.dims[3] + x[3]) * es;
          r.insert(r.end(), in.elements.begin() + long(at), in.elements.begin() + long(at + es));
        }
  return r;
}

TEST(PadGraphs, PadAndPadValueRunThroughTheInterface) {
  OpRunner runner;
  // Before and after amounts in pairs, one pair a dimension: 0/1, 2/0, 0/3, 1/1. They turn {1, 3,
  // 4, 5} into {2, 5, 7, 7}, and the first numbers of the pairs are the lead {0, 2, 0, 1} given to
  // the model.
  const std::vector<float> amounts = {0, 1, 2, 0, 0, 3, 1, 1};
  for (std::string tag : {"fB", "cB"}) {
    OpTensor in = tensor(tag, {1, 3, 4, 5}, 7, 0.5f);
    noise(in, 1);
    OpTensor out = tensor(tag, {2, 5, 7, 7}, 7, 0.5f);
    auto r = runner.run("Pad@" + tag + "*2.t", {in, floats(amounts, {1, 1, 4, 2})}, out);
    ASSERT_EQ(r.load, 0) << tag;
    ASSERT_EQ(r.status, 0) << tag;
    // The fill is 7 because Pad writes real zero, which this tensor stores as its offset.
    EXPECT_EQ(r.elements, window(in, out.dims, {0, 2, 0, 1}, {7})) << tag;
  }
  OpTensor in = tensor("cB", {1, 3, 4, 5}, 10, 0.5f);
  noise(in, 2);
  OpTensor out = tensor("cB", {2, 5, 7, 7}, 10, 0.5f);
  auto r = runner.run("Pad_value@cB*2.t*2", {in, floats(amounts, {1, 1, 4, 2}), floats({1.0f}, {1, 1, 1, 1})}, out);
  ASSERT_EQ(r.status, 0);
  // The pad value 1.0 is stored as 10 + 1.0 / 0.5 = 12, so a body that filled with the offset 10
  // would fail here.
  EXPECT_EQ(r.elements, window(in, out.dims, {0, 2, 0, 1}, {12}));
  // Refused: an output of other dims.
  OpTensor wrong = tensor("cB", {2, 5, 7, 8}, 10, 0.5f);
  // The amounts give a depth of 1 + 5 + 1 = 7, and this output has 8. Only the status is compared,
  // not the output's contents.
  r = runner.run("Pad_value@cB*2.t*2", {in, floats(amounts, {1, 1, 4, 2}), floats({1.0f}, {1, 1, 1, 1})}, wrong);
  EXPECT_NE(r.status, 0);
}

TEST(PadGraphs, TheGenericVariantsRunThroughTheInterface) {
  OpRunner runner;
  OpTensor in = tensor("fB", {1, 3, 4, 5}, 7, 0.5f);
  noise(in, 8);
  OpTensor out = tensor("fB", {1, 4, 4, 6}, 7, 0.5f);
  // One row before and one channel after, so {1, 3, 4, 5} becomes {1, 4, 4, 6} and the lead is 1
  // in height alone.
  auto r = runner.run("Pad@t*3", {in, floats({0, 0, 1, 0, 0, 0, 0, 1}, {1, 1, 4, 2})}, out);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, window(in, out.dims, {0, 1, 0, 0}, {7}));
  r = runner.run("SlicePad_shape@t*2.s4*3.t",
                 {in, shape({0, 0, 0, 0}), shape({0, 1, 0, 0}), shape({0, 0, 0, 0}), floats({0}, {1, 1, 1, 1})}, out);
  ASSERT_EQ(r.status, 0);
  // The second shape slices one row off the front, hence the lead of -1. Output rows 0 and 1 are
  // input rows 1 and 2; rows 2 and 3 and channel 5 lie past the input and take the fill 7.
  EXPECT_EQ(r.elements, window(in, out.dims, {0, -1, 0, 0}, {7}));
  OpTensor same = tensor("fB", {1, 3, 4, 5}, 7, 0.5f);
  // Input and output share offset and step, so copying by value must give back the very same
  // bytes.
  r = runner.run("Padzap@t*2", {in}, same);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, in.elements);
}

TEST(PadGraphs, SlicePadShapeRunsThroughTheInterface) {
  OpRunner runner;
  OpTensor in = tensor("cB", {1, 6, 9, 40}, 3, 1.0f);
  noise(in, 3);
  OpTensor out = tensor("cB", {1, 7, 5, 36}, 3, 1.0f);
  auto r = runner.run("SlicePad_shape@cB*2.s4*3.t",
                      {in, shape({0, 2, 0, 0}), shape({0, 0, 3, 6}), shape({0, 0, 0, 0}), floats({0}, {1, 1, 1, 1})},
                      out);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  // The lead is the first shape minus the second. Height pads rows 0 and 1; width reads columns 3
  // to 7; output channels 34 and 35 would read 40 and 41, past the 40 input channels, and take the
  // fill 3. The third shape does not enter the expected result.
  EXPECT_EQ(r.elements, window(in, out.dims, {0, 2, -3, -6}, {3}));
}

TEST(PadGraphs, SlicePadShapeInplaceRunsThroughTheInterface) {
  OpRunner runner;
  OpTensor u = tensor("cB", {1, 1, 1, 1});
  // U has a single element, and pad_fill below gives the bytes around it the same value. The
  // one-byte fill of the model holds for a crouton output only while U's first vector is uniform.
  u.elements = {0x5A};
  for (std::string tag : {"fB", "cB"}) {
    OpTensor in = tensor(tag, {2, 9, 10, 33});
    noise(in, 4);
    OpTensor out = tensor(tag, {1, 12, 6, 40});
    u.pad_fill = 0x5A;  // the pattern: U's first vector
    auto r = runner.run("SlicePad_shape_inplace@" + tag + "*2.s4*3.cB",
                        {in, shape({0, 3, 0, 2}), shape({1, 0, 5, 0}), shape({0, 0, 0, 0}), u}, out);
    ASSERT_EQ(r.load, 0) << tag;
    ASSERT_EQ(r.status, 0) << tag;
    // Leads are {0, 3, 0, 2} minus {1, 0, 5, 0}. The one output batch is input batch 1, rows 0 to
    // 2 are pad, column 5 would read column 10 of 10 and is pad, and so are channels 0, 1 and 35
    // to 39.
    EXPECT_EQ(r.elements, window(in, out.dims, {-1, 3, -5, 2}, {0x5A})) << tag;
  }
  OpTensor w = tensor("cH", {1, 1, 1, 1});
  // The two bytes are the low and high half of 0x1234. The model repeats them in this order, so
  // swapped bytes in the output would show.
  w.elements = {0x34, 0x12};
  OpTensor in = tensor("fH", {1, 4, 5, 6});
  noise(in, 5);
  OpTensor out = tensor("fH", {1, 6, 5, 6});
  auto r = runner.run("SlicePad_shape_inplace@fH*2.s4*3.cH",
                      {in, shape({0, 1, 0, 0}), shape({0, 0, 0, 0}), shape({0, 0, 0, 0}), w}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, window(in, out.dims, {0, 1, 0, 0}, {0x34, 0x12}));
}

TEST(PadGraphs, TheZapsRunThroughTheInterface) {
  OpRunner runner;
  // Bottom and right pad positions only: the edge blocks are rewritten
  // whole, so the data arrives in the op's own output too.
  OpTensor in = tensor("cB", {1, 5, 6, 32}, 9, 1.0f);
  noise(in, 6);
  OpTensor out = tensor("cB", {1, 5, 6, 32}, 9, 1.0f);
  for (std::string sig : {"Padzap_inplace@cB*2", "MaxPool_ZapPad_inplace@cB*2"}) {
    auto r = runner.run(sig, {in}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    // Input and output are the same size without pads as elements, so this proves that the data
    // survives the rewrite of the edge blocks; the fill itself is not looked at.
    EXPECT_EQ(r.elements, in.elements) << sig;
  }
  OpTensor hin = tensor("cH", {1, 2, 3, 64});
  noise(hin, 7);
  OpTensor hout = tensor("cH", {1, 2, 3, 64});
  OpTensor count = tensor("fi", {1, 1, 1, 1});
  count.constant = true;
  // 40 lies in the second block of 32 channels, so channels 40 to 63 are to be zeroed.
  const int32_t dv = 40;
  std::memcpy(count.elements.data(), &dv, 4);
  auto r = runner.run("DepthPadzap_inplace@cH*2.fi", {hin, count}, hout);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  // p runs over the 2 * 3 positions of height and width. Both bytes of the element are joined with
  // OR, so one non-zero byte is enough to fail: p = 1, d = 40 is element 104, bytes 208 and 209.
  for (uint32_t p = 0; p < 6; ++p)
    for (uint32_t d = 40; d < 64; ++d) EXPECT_EQ(r.elements[2 * (p * 64 + d)] | r.elements[2 * (p * 64 + d) + 1], 0);
  r = runner.run("Padzap_free@cB*2", {in}, out);
  EXPECT_EQ(r.status, 0);
}

// ---- rank 5, weight layouts, placement

OpTensor shape5(std::vector<uint32_t> v) {
  // Reuses the four-value builder and replaces the tag; v must hold five values.
  OpTensor t = shape(std::move(v));
  t.tag = "s5";
  return t;
}

// The 5-D window: each output element the input's at x + Q - P where that
// is inside, else the pad's bytes.
std::vector<uint8_t> window5(OpTensor const& in, std::vector<uint32_t> const& o, std::vector<uint32_t> const& p,
                             std::vector<uint32_t> const& q, std::vector<uint8_t> const& fill) {
  const unsigned es = element_bytes(in.tag);
  std::vector<uint8_t> r;
  uint32_t x[5];
  for (x[0] = 0; x[0] < o[0]; ++x[0])
    for (x[1] = 0; x[1] < o[1]; ++x[1])
      for (x[2] = 0; x[2] < o[2]; ++x[2])
        for (x[3] = 0; x[3] < o[3]; ++x[3])
          for (x[4] = 0; x[4] < o[4]; ++x[4]) {
            size_t at = 0;
            bool inside = true;
            for (int k = 0; k < 5; ++k) {
              // The cast comes first so that the sum is signed: 0 + 0 - 1 is -1 and not
              // 4294967295.
              const int64_t v = int64_t(x[k]) + q[k] - p[k];
              inside = inside && v >= 0 && v < int64_t(in.dims[k]);
              // A negative coordinate counts as 0 to keep the unsigned index from wrapping. The
              // index is read only when all five coordinates are inside, so the clamped value
              // never selects an element.
              at = at * in.dims[k] + size_t(std::max<int64_t>(v, 0));
            }
            if (!inside) {
              r.insert(r.end(), fill.begin(), fill.end());
              continue;
            }
            r.insert(r.end(), in.elements.begin() + long(at * es), in.elements.begin() + long((at + 1) * es));
          }
  return r;
}

TEST(PadGraphs, FiveDimensionalSlicePadThroughTheInterface) {
  OpRunner runner;
  struct Window {
    std::vector<uint32_t> in, p, q, out;
  };
  // An output coordinate x reads x + q - p. In the first window, dimension 0 reads 1 and 2 of an
  // extent of 2, so its second half is pad, while dimension 4 reads 1 to 6 of an extent of 5, so
  // its last two places are pad.
  const std::vector<Window> windows = {
      {{2, 3, 2, 4, 5}, {0, 0, 1, 0, 0}, {1, 2, 0, 0, 1}, {2, 2, 3, 4, 6}},  // the direct case: both sides
      {{1, 2, 2, 2, 3}, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, {3, 4, 4, 4, 5}},  // leading and trailing pads everywhere
      {{1, 2, 2, 2, 3}, {0, 0, 0, 0, 0}, {0, 1, 0, 1, 2}, {1, 1, 2, 1, 1}},  // a slice only
      {{2, 2, 2, 2, 3}, {0, 0, 0, 0, 0}, {5, 0, 0, 0, 0}, {1, 2, 2, 2, 3}},  // a full miss in dimension 0
      {{1, 2, 2, 2, 3}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 7}, {1, 2, 2, 2, 3}},  // a full miss innermost
  };
  // The Int32 pad by the per-type table, and the generic pad's real value.
  struct Form {
    std::string tag;
    int32_t pad;
    // The expected pad in the output's own element type, low byte first.
    std::vector<uint8_t> fill;
    // Selects the signature with a generic pad operand; the pad member is then not used.
    bool generic;
  };
  const std::vector<Form> forms = {
      {"f5B", 0x1FF, {0xFF}, false},
      {"f5H", 0x1FF, {0xFF, 0x01}, false},
      {"f5f", 3, {0x00, 0x00, 0x40, 0x40}, false},     // 3.0f
      {"f5e", 70000, {0x00, 0x7C}, false},             // past the half range: infinity
      {"f5g", 16777217, {0x80, 0x4B}, false},          // 16,777,216
      {"f5e", 0, {0x00, 0x3E}, true},                  // 1.5
      {"f5g", 0, {0xC0, 0x3F}, true},                  // 1.5
  };
  for (auto const& f : forms)
    for (size_t k = 0; k < windows.size(); ++k) {
      auto const& c = windows[k];
      OpTensor in = tensor(f.tag, c.in);
      noise(in, uint32_t(k * 31 + f.tag[2]));
      // Clearing the top two bits of the high byte removes the sign and the highest exponent bit.
      // The exponent can then never be all ones, so no NaN or infinity appears.
      if (f.tag == "f5f")  // finite floats: the bits are moved, compared as bytes
        for (size_t i = 3; i < in.elements.size(); i += 4) in.elements[i] &= 0x3F;
      // Odd windows pass the input as a constant and even ones as a run-time input, so both ways
      // of feeding the graph are covered for each form.
      in.constant = k % 2 == 1;
      OpTensor pad = f.generic ? tensor("fB", {1, 1, 1, 1}, 10, 0.5f) : tensor("fi", {1, 1, 1, 1});
      pad.constant = true;
      if (f.generic) {
        pad.elements = {13};  // (13 - 10) * 0.5
      } else {
        std::memcpy(pad.elements.data(), &f.pad, 4);
      }
      const std::string sig = "SlicePad_shape@" + f.tag + "*2.s5*3." + (f.generic ? "t" : "fi");
      auto r = runner.run(sig, {in, shape5(c.p), shape5(c.q), shape5(c.p), pad}, tensor(f.tag, c.out));
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig << " window " << k;
      EXPECT_EQ(r.elements, window5(in, c.out, c.p, c.q, f.fill)) << sig << " window " << k;
    }
  // A pad tensor without elements: refused.
  OpTensor in = tensor("f5B", {1, 1, 2, 2, 2});
  OpTensor none = tensor("fi", {1, 1, 1, 0});
  none.constant = true;
  // The dimensions say zero elements although four bytes of storage exist, so a refusal has to
  // come from the dimensions. The output is one channel deeper than the input and would need the
  // pad.
  none.elements.assign(4, 0);
  auto r = runner.run("SlicePad_shape@f5B*2.s5*3.fi", {in, shape5({0, 0, 0, 0, 0}), shape5({0, 0, 0, 0, 0}),
                                                        shape5({0, 0, 0, 0, 0}), none},
                      tensor("f5B", {1, 1, 2, 2, 3}));
  // The graph still loads; the refusal comes when it is run.
  ASSERT_EQ(r.load, 0);
  EXPECT_NE(r.status, 0);
}

// The weight-layout forms: the input a constant of the layout, U a crouton
// holding the pad byte; the element rule over the direct cases' windows
// (block paths and element paths), every layout and U placement.
TEST(PadGraphs, WeightLayoutSlicePadThroughTheInterface) {
  OpRunner runner;
  struct Case {
    char const* what;
    std::vector<uint32_t> in, p, q, out;
  };
  const std::vector<Case> shfl = {
      {"d2 +32", {1, 2, 96, 64}, {0, 0, 0, 0}, {0, 0, 32, 0}, {1, 2, 64, 64}},
      {"d3 -32 and d0 +1", {3, 1, 32, 64}, {0, 0, 0, 32}, {1, 0, 0, 0}, {2, 1, 32, 96}},
      {"d2 +16: elements", {2, 1, 64, 32}, {0, 0, 0, 0}, {0, 0, 16, 0}, {2, 1, 32, 32}},
      {"output depth 16: elements", {1, 1, 32, 32}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 16, 32}},
      {"beyond the input in dimension 0", {2, 1, 32, 32}, {0, 0, 0, 0}, {5, 0, 0, 0}, {1, 1, 32, 32}},
  };
  const std::vector<Case> deep = {
      {"d3 -32: first halves pad", {1, 2, 32, 64}, {0, 0, 0, 32}, {0, 0, 0, 0}, {1, 2, 32, 128}},
      {"d2 +32, d1 -1", {2, 2, 64, 128}, {0, 1, 0, 0}, {0, 0, 32, 0}, {2, 3, 32, 128}},
      {"d3 +16: elements", {1, 1, 32, 128}, {0, 0, 0, 0}, {0, 0, 0, 16}, {1, 1, 32, 64}},
      {"beyond the input in dimension 0", {1, 1, 32, 64}, {0, 0, 0, 0}, {3, 0, 0, 0}, {2, 1, 32, 64}},
  };
  // Four layouts times four kinds of U, each over the case list that fits the layout: the second
  // letter picks the shuffled or the deep list.
  for (std::string layout : {"xsb", "Xsb", "xdb", "Xdb"})
    for (std::string ut : {"cB", "cb", "CB", "Cb"})
      for (auto const& c : layout[1] == 's' ? shfl : deep) {
        uint32_t n = 1;
        for (uint32_t d : c.in) n *= d;
        std::vector<uint8_t> elems(n);
        std::mt19937 rng(n + c.out[3]);
        for (auto& b : elems) b = static_cast<uint8_t>(rng());
        // elems is in plain row-major order and weight_storage arranges it for the layout. The
        // model below indexes elems directly, so it does not depend on the block arrangement.
        OpTensor in{layout, c.in, 0, 1.0f, weight_storage(layout, c.in, elems), true};
        OpTensor u = tensor(ut, {1, 1, 1, 1});
        u.elements = {0xA7};
        std::vector<uint8_t> want;
        for (uint32_t a = 0; a < c.out[0]; ++a)
          for (uint32_t b = 0; b < c.out[1]; ++b)
            for (uint32_t x = 0; x < c.out[2]; ++x)
              for (uint32_t y = 0; y < c.out[3]; ++y) {
                const int64_t v[4] = {int64_t(a) + c.q[0] - c.p[0], int64_t(b) + c.q[1] - c.p[1],
                                      int64_t(x) + c.q[2] - c.p[2], int64_t(y) + c.q[3] - c.p[3]};
                bool inside = true;
                for (int i = 0; i < 4; ++i) inside = inside && v[i] >= 0 && v[i] < int64_t(c.in[i]);
                // The cases that lie beyond the input in dimension 0 never take the first branch,
                // so their whole output must be the pad byte.
                want.push_back(inside ? elems[((v[0] * c.in[1] + v[1]) * c.in[2] + v[2]) * c.in[3] + v[3]] : 0xA7);
              }
        const std::string sig = "SlicePad_shape_inplace@" + layout + "*2.s4*3." + ut;
        auto r = runner.run(sig, {in, shape(c.p), shape(c.q), shape(c.p), u}, OpTensor{layout, c.out, 0, 1.0f, {}, false});
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig << " " << c.what;
        EXPECT_EQ(r.elements, want) << sig << " " << c.what;
      }
}

// The placement zaps: the fill is the layout-only operand's stored element.
// The output's record views the input's whole block grid (its pads as
// elements), so the store sees the pad positions: the fill there, the data
// elsewhere; the input's pads held other bytes before.
TEST(PadGraphs, PlacementZapsFillWithTheLayoutOperandsElement) {
  OpRunner runner;
  struct Form {
    std::string tag, y;
    std::vector<uint8_t> fill;
  };
  // The operand's bytes are used as they are, whatever number type the tensor has: 0x3C00 is 1.0
  // as a half float, and 0x3F80 is 1.0 as a bfloat16, though both come through the same operand
  // layout.
  const std::vector<Form> forms = {
      {"cB", "ycB", {0x5A}}, {"cH", "ycH", {0x34, 0x12}}, {"ce", "ycH", {0x00, 0x3C}}, {"cg", "ycH", {0x80, 0x3F}},
      {"cs", "ycI", {4, 3, 2, 1}}, {"ci", "ycI", {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (auto const& f : forms)
    for (bool tcm : {false, true})
      for (uint32_t H : {5u, 12u}) {  // one block row holding both edges; a top and a bottom block row
        const std::string tag = tcm ? std::string(1, 'C') + f.tag.substr(1) : f.tag;
        const std::string ytag = f.y;  // a layout has no memory class
        const unsigned es = element_bytes(tag);
        // A block is 2048 bytes with 8 rows and 32 channels, which leaves 8, 4 or 2 columns for
        // elements of 1, 2 or 4 bytes.
        const uint32_t cols = es == 1 ? 8 : es == 2 ? 4 : 2;
        // One pad column on the left; two block columns, the last partly pad.
        const uint32_t W = 2 * cols - 1 - (cols > 2 ? 1 : 0);
        // W comes out as 14, 6 or 3. With the left pad column that is 15 of 16, 7 of 8 or 4 of 4
        // columns, so the 4-byte tensors have no pad on the right.
        OpTensor in = tensor(tag, {1, H, W, 32});
        noise(in, H * 7 + es);
        in.pad = {0, 1, 1, 0};
        // 0xEE occurs in none of the fills, so a pad position that was left alone cannot pass as
        // filled.
        in.pad_fill = 0xEE;
        // Whole blocks around the leading pad and the data: H = 5 gives 6 rows, rounded to 8, and
        // H = 12 gives 13, rounded to 16.
        const std::vector<uint32_t> grid = padded_dims(tag, {1, H + 1, W + 1, 32});
        OpTensor y = tensor(ytag, {1, 1, 1, 1});
        y.constant = true;
        y.elements = f.fill;
        const std::string sig = std::string(tcm ? "Padzap.tcm_inplace@" : "Padzap_inplace@") + tag + "*2." + ytag;
        auto r = runner.run(sig, {in, y}, tensor(tag, grid));
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig << " H " << H;
        EXPECT_EQ(r.elements, window(in, grid, {0, 1, 1, 0}, f.fill)) << sig << " H " << H;
      }
}

}  // namespace
}  // namespace pad_graph_test
}  // namespace ops_int_test
