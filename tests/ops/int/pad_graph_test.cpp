// The padding ops built from their computed signatures into serialized
// graphs and run through the exported interface, against the window model.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/ops/int/op_graph.h"

namespace ops_int_test {
namespace {

// Elements start as zeros, packed in row-major order without padding; crouton tags are also marked
// constant.
OpTensor tensor(std::string tag, std::vector<uint32_t> dims, int32_t offset = 0, float step = 1.0f) {
  OpTensor t;
  t.tag = std::move(tag);
  t.dims = std::move(dims);
  t.offset = offset;
  t.step = step;
  t.constant = is_crouton(t.tag);
  t.elements.resize(size_t{t.count()} * element_bytes(t.tag));
  return t;
}

// The four values travel as the dims of an s4 record, so the elements stay empty.
OpTensor shape(std::vector<uint32_t> v) {
  OpTensor t;
  t.tag = "s4";
  t.dims = std::move(v);
  t.constant = true;
  return t;
}

// The product of dims must be at least v.size(), or the copy runs past the elements; with fewer
// values the rest stay zero.
OpTensor floats(std::vector<float> v, std::vector<uint32_t> dims) {
  OpTensor t = tensor("ff", std::move(dims));
  t.constant = true;
  std::memcpy(t.elements.data(), v.data(), 4 * v.size());
  return t;
}

// The seed fixes the bytes, so a failure repeats with the same data.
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
          // Signed 64-bit, so positions before the input become negative instead of wrapping. With
          // a lead of 2, row 0 maps to -2 and is filled, while row 2 reads input row 0. A negative
          // lead crops: with -3, position 0 reads input position 3.
          const int64_t x[4] = {b - lead[0], h - lead[1], w - lead[2], d - lead[3]};
          bool inside = true;
          for (int i = 0; i < 4; ++i) inside = inside && x[i] >= 0 && x[i] < int64_t(in.dims[i]);
          if (!inside) {
            r.insert(r.end(), fill.begin(), fill.end());
            continue;
          }
          const size_t at = (((x[0] * in.dims[1] + x[1]) * in.dims[2] + x[2]) * in.dims[3] + x[3]) * es;
          r.insert(r.end(), in.elements.begin() + long(at), in.elements.begin() + long(at + es));
        }
  return r;
}

TEST(PadGraphs, PadAndPadValueRunThroughTheInterface) {
  OpRunner runner;
  // Before and after amounts in pairs, for batch, height, width and depth. The input {1, 3, 4, 5}
  // grows to {1+0+1, 3+2+0, 4+0+3, 5+1+1} = {2, 5, 7, 7}, and the before amounts are the lead {0,
  // 2, 0, 1} given to window().
  const std::vector<float> amounts = {0, 1, 2, 0, 0, 3, 1, 1};
  for (std::string tag : {"fB", "cB"}) {
    OpTensor in = tensor(tag, {1, 3, 4, 5}, 7, 0.5f);
    noise(in, 1);
    OpTensor out = tensor(tag, {2, 5, 7, 7}, 7, 0.5f);
    // The signature names the output first, then the inputs: tag*2 covers the output and the data,
    // t the amounts.
    auto r = runner.run("Pad@" + tag + "*2.t", {in, floats(amounts, {1, 1, 4, 2})}, out);
    ASSERT_EQ(r.load, 0) << tag;
    ASSERT_EQ(r.status, 0) << tag;
    // Plain Pad fills with the zero offset, 7, which is the quantized form of 0.0.
    EXPECT_EQ(r.elements, window(in, out.dims, {0, 2, 0, 1}, {7})) << tag;
  }
  OpTensor in = tensor("cB", {1, 3, 4, 5}, 10, 0.5f);
  noise(in, 2);
  OpTensor out = tensor("cB", {2, 5, 7, 7}, 10, 0.5f);
  auto r = runner.run("Pad_value@cB*2.t*2", {in, floats(amounts, {1, 1, 4, 2}), floats({1.0f}, {1, 1, 1, 1})}, out);
  ASSERT_EQ(r.status, 0);
  // The pad value 1.0 is quantized with the output's step and offset: 1.0 / 0.5 + 10 = 12.
  EXPECT_EQ(r.elements, window(in, out.dims, {0, 2, 0, 1}, {12}));
  // Refused: an output of other dims.
  OpTensor wrong = tensor("cB", {2, 5, 7, 8}, 10, 0.5f);
  // The amounts give a depth of 5 + 1 + 1 = 7, not the 8 declared here.
  r = runner.run("Pad_value@cB*2.t*2", {in, floats(amounts, {1, 1, 4, 2}), floats({1.0f}, {1, 1, 1, 1})}, wrong);
  EXPECT_NE(r.status, 0);
}

TEST(PadGraphs, TheGenericVariantsRunThroughTheInterface) {
  OpRunner runner;
  OpTensor in = tensor("fB", {1, 3, 4, 5}, 7, 0.5f);
  noise(in, 8);
  OpTensor out = tensor("fB", {1, 4, 4, 6}, 7, 0.5f);
  auto r = runner.run("Pad@t*3", {in, floats({0, 0, 1, 0, 0, 0, 0, 1}, {1, 1, 4, 2})}, out);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, window(in, out.dims, {0, 1, 0, 0}, {7}));
  r = runner.run("SlicePad_shape@t*2.s4*3.t",
                 {in, shape({0, 0, 0, 0}), shape({0, 1, 0, 0}), shape({0, 0, 0, 0}), floats({0}, {1, 1, 1, 1})}, out);
  ASSERT_EQ(r.status, 0);
  // The second shape crops one row from the start, so output rows 0 and 1 are input rows 1 and 2,
  // and rows 2 and 3 are fill, as is the last depth position.
  EXPECT_EQ(r.elements, window(in, out.dims, {0, -1, 0, 0}, {7}));
  OpTensor same = tensor("fB", {1, 3, 4, 5}, 7, 0.5f);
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
  // The lead is the first shape minus the second, pad before less crop start. Two rows of fill
  // come first and input row 5 falls off the end; width starts at 3, and depth at 6, so the last
  // two of the 36 depths lie past the input's 40 and are fill.
  EXPECT_EQ(r.elements, window(in, out.dims, {0, 2, -3, -6}, {3}));
}

TEST(PadGraphs, SlicePadShapeInplaceRunsThroughTheInterface) {
  OpRunner runner;
  OpTensor u = tensor("cB", {1, 1, 1, 1});
  u.elements = {0x5A};
  for (std::string tag : {"fB", "cB"}) {
    // One case meets crop and pad together: batch 0 is dropped, three rows of fill precede the
    // nine input rows, widths 5 to 9 are followed by one filled column, and the 33 depths sit
    // between 2 and 5 filled ones.
    OpTensor in = tensor(tag, {2, 9, 10, 33});
    noise(in, 4);
    OpTensor out = tensor(tag, {1, 12, 6, 40});
    u.pad_fill = 0x5A;  // the pattern: U's first vector
    auto r = runner.run("SlicePad_shape_inplace@" + tag + "*2.s4*3.cB",
                        {in, shape({0, 3, 0, 2}), shape({1, 0, 5, 0}), shape({0, 0, 0, 0}), u}, out);
    ASSERT_EQ(r.load, 0) << tag;
    ASSERT_EQ(r.status, 0) << tag;
    EXPECT_EQ(r.elements, window(in, out.dims, {-1, 3, -5, 2}, {0x5A})) << tag;
  }
  OpTensor w = tensor("cH", {1, 1, 1, 1});
  // The 16-bit value 0x1234, low byte first. The expected fill below lists both bytes in the same
  // order, since window() inserts one whole element at a time.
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
    // in.elements holds no pad positions, so equality shows that zapping left the real data as it
    // was.
    EXPECT_EQ(r.elements, in.elements) << sig;
  }
  OpTensor hin = tensor("cH", {1, 2, 3, 64});
  noise(hin, 7);
  OpTensor hout = tensor("cH", {1, 2, 3, 64});
  OpTensor count = tensor("fi", {1, 1, 1, 1});
  count.constant = true;
  // The first depth position to be cleared: depths 40 to 63 must read zero.
  const int32_t dv = 40;
  std::memcpy(count.elements.data(), &dv, 4);
  auto r = runner.run("DepthPadzap_inplace@cH*2.fi", {hin, count}, hout);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  // The 1 * 2 * 3 = 6 spatial positions each hold 64 two-byte elements, so depth d of position p
  // starts at byte 2 * (p * 64 + d). The OR is zero just when both bytes are.
  for (uint32_t p = 0; p < 6; ++p)
    for (uint32_t d = 40; d < 64; ++d) EXPECT_EQ(r.elements[2 * (p * 64 + d)] | r.elements[2 * (p * 64 + d) + 1], 0);
  r = runner.run("Padzap_free@cB*2", {in}, out);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace ops_int_test
