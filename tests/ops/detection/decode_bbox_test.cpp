// Box decoding and centre-to-corner conversion: the Part's boxes, rows sharing
// the anchors of row 0, partial groups with canaries, shapes refused with
// status 2 and the output unchanged, and both ops through the exported
// interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/detection/decode_bbox.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace decode_bbox_test {
namespace {

using F = PlainFloatTensor;

float* data(F& t) { return static_cast<float*>(t.raw_data()); }

// Compares the 256 bytes that start right after the given number of floats with the canary fill.
// With 0 the window starts at the tensor's first byte, so the call proves that nothing was written
// at all. A failed ASSERT leaves only this helper; the calling test goes on.
void expect_canaries_after(F& t, unsigned floats) {
  auto const* b = reinterpret_cast<uint8_t const*>(data(t) + floats);
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(b[i], kCanary) << "byte " << i << " after " << floats << " floats";
}

// The decoding in double precision.
void decoded(double const* t, double const* a, double const* k, double* r) {
  // Centre: the anchor centre moved by delta / scale, in units of the anchor size. Delta 0.5 on an
  // anchor at 1 with size 3 and scale 1 gives 1 + 0.5 * 3 = 2.5.
  const double c0 = a[0] + t[0] / k[0] * a[2], c1 = a[1] + t[1] / k[1] * a[3];
  // Half extents: the size delta is a logarithm, so 0 keeps the anchor size and 0.1 on size 3
  // gives 0.5 * 3 * exp(0.1), about 1.658. With the centre above, the box runs from about 0.842 to
  // 4.158.
  const double h0 = 0.5 * a[2] * std::exp(t[2] / k[2]), h1 = 0.5 * a[3] * std::exp(t[3] / k[3]);
  r[0] = c0 - h0;
  r[1] = c1 - h1;
  r[2] = c0 + h0;
  r[3] = c1 + h1;
}

TEST(BoxSignatures, TheRegisteredRowsAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  // A set, so the order of registration does not matter to the comparison below.
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    const std::string path(rec->short_path, rec->short_path_len);
    if (path != "detection/decode_bbox.cpp" && path != "detection/convert_center_to_corner.cpp") continue;
    // The signatures share one character block; each implementation holds the offset of its own
    // terminated string in it.
    for (uint32_t i = 0; i < rec->n_impls; ++i) got.insert(rec->sigs + rec->impls[i].sig_off);
  }
  EXPECT_EQ(got, (std::set<std::string>{"DecodeBbox@ff*4", "DecodeBbox@Ff*2.ff*2", "ConvertCenterToCorner@ff*2"}));
}

TEST(DecodeBbox, ZeroDeltasGiveTheAnchorCorners) {
  Tensors ts;
  auto& out = ts.make<F>({1, 1, 1, 4});
  auto& boxes = ts.make<F>({1, 1, 1, 4});
  auto& anchors = ts.make<F>({1, 1, 1, 4});
  auto& scales = ts.make<F>({1, 1, 1, 4});
  // The anchor is centre (5, 7) and size 2 x 4. Zero deltas keep both, so the corners are 5 - 1, 7
  // - 2, 5 + 1 and 7 + 2.
  const float a[4] = {5, 7, 2, 4}, one[4] = {1, 1, 1, 1};
  std::memset(data(boxes), 0, 16);
  std::memcpy(data(anchors), a, 16);
  std::memcpy(data(scales), one, 16);
  ASSERT_EQ(decode_bbox_impl(out, boxes, anchors, scales), 0);
  const float want[4] = {4, 5, 6, 9};
  // The tolerance is relative, which works here because no expected corner is 0.
  for (unsigned k = 0; k < 4; ++k) EXPECT_NEAR(data(out)[k], want[k], 1e-4 * want[k]) << k;
  expect_canaries_after(out, 4);
}

// Rows of 0, 1, 16 and 17 boxes; three rows read the anchors of row 0.
TEST(DecodeBbox, RowsShareTheAnchorsOfRowZeroAndWriteOnlyTheirBoxes) {
  for (uint32_t n : {0u, 1u, 16u, 17u, 33u}) {
    Tensors ts;
    auto& out = ts.make<F>({1, 3, n, 4});
    auto& boxes = ts.make<F>({1, 3, n, 4});
    auto& anchors = ts.make<F>({1, 3, n, 4});  // rows 1 and 2 hold other anchors, not read
    auto& scales = ts.make<F>({1, 1, 1, 4});
    // Seeding with n gives each size its own data and the same data on each run.
    std::mt19937 rng(n);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (unsigned i = 0; i < 12 * n; ++i) {
      data(boxes)[i] = u(rng);
      // Anchor values stay between 1 and 5, so sizes are positive and no box collapses or turns
      // over.
      data(anchors)[i] = 3.0f + 2.0f * u(rng);
    }
    const float k[4] = {10, 10, 5, 5};
    std::memcpy(data(scales), k, 16);
    ASSERT_EQ(decode_bbox_impl(out, boxes, anchors, scales), 0);
    const double kd[4] = {10, 10, 5, 5};
    for (unsigned r = 0; r < 3; ++r)
      for (unsigned b = 0; b < n; ++b) {
        double t[4], a[4], w[4];
        for (unsigned c = 0; c < 4; ++c) {
          t[c] = data(boxes)[(r * n + b) * 4 + c];
          // The row r is left out of the anchor index on purpose. For n = 17, box 5 of row 2 is
          // read at output float (2 * 17 + 5) * 4 = 156 but at anchor float 20. An op that used
          // each row's own anchors would fail on rows 1 and 2.
          a[c] = data(anchors)[b * 4 + c];
        }
        decoded(t, a, kd, w);
        for (unsigned c = 0; c < 4; ++c)
          ASSERT_NEAR(data(out)[(r * n + b) * 4 + c], w[c], 2e-4 * (1 + std::fabs(w[c]))) << n << " " << r << " " << b;
      }
    // Three rows of n boxes with four floats each make 12 * n floats; the bytes after them must
    // still hold the canary.
    expect_canaries_after(out, 12 * n);
    if (n == 0) {
      for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(reinterpret_cast<uint8_t const*>(data(out))[i], kCanary);
    }
  }
}

TEST(DecodeBbox, BadShapesGiveStatusTwoAndLeaveTheOutput) {
  // One capture collects the lines of all four refusals, so each expected text has to be
  // particular to its own case, or an earlier line could satisfy a later check.
  zp_test::LogCapture cap;
  Tensors ts;
  auto& out5 = ts.make<F>({1, 1, 2, 5});
  auto& boxes5 = ts.make<F>({1, 1, 2, 5});
  auto& out = ts.make<F>({1, 1, 2, 4});
  auto& boxes = ts.make<F>({1, 1, 2, 4});
  auto& anchors = ts.make<F>({1, 1, 2, 4});
  // One anchor holds 4 values, while two boxes need 8.
  auto& few_anchors = ts.make<F>({1, 1, 1, 4});
  auto& scales = ts.make<F>({1, 1, 1, 4});
  auto& three = ts.make<F>({1, 1, 1, 3});
  // Three boxes of room against an input of two: the output must match the boxes' shape, and being
  // larger is refused as well.
  auto& wide = ts.make<F>({1, 1, 3, 4});
  EXPECT_EQ(decode_bbox_impl(out5, boxes5, anchors, scales), 2);
  EXPECT_TRUE(cap.contains("decode_bbox:70::ERROR:Expected boxes to have 4 coordinates"));
  EXPECT_EQ(decode_bbox_impl(out, boxes, few_anchors, scales), 2);
  EXPECT_TRUE(cap.contains("4 anchor values for 2 boxes"));
  EXPECT_EQ(decode_bbox_impl(out, boxes, anchors, three), 2);
  EXPECT_TRUE(cap.contains("3 scale values, 4 are read"));
  EXPECT_EQ(decode_bbox_impl(wide, boxes, anchors, scales), 2);
  EXPECT_TRUE(cap.contains("is unlike the boxes"));
  // Starting at float 0 covers the outputs themselves. These checks come after the last call, so
  // they hold for all the refusals that were given the same output.
  expect_canaries_after(out5, 0);
  expect_canaries_after(out, 0);
  expect_canaries_after(wide, 0);
}

TEST(ConvertCenterToCorner, PairsAreExchangedAndOnlyTheRowsBoxesWritten) {
  {
    Tensors ts;
    auto& in = ts.make<F>({1, 1, 1, 4});
    auto& out = ts.make<F>({1, 1, 1, 4});
    // Centre (4, 6), size 2 x 8. The output puts the second axis first: 6 - 4 = 2, 4 - 1 = 3, 6 +
    // 4 = 10, 4 + 1 = 5.
    const float c[4] = {4, 6, 2, 8};
    std::memcpy(data(in), c, 16);
    ASSERT_EQ(convert_center_to_corner_sarn_impl(out, in), 0);
    const float want[4] = {2, 3, 10, 5};
    for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(data(out)[k], want[k]);
    expect_canaries_after(out, 4);
  }
  for (uint32_t n : {0u, 15u, 16u, 17u, 40u}) {
    Tensors ts;
    auto& in = ts.make<F>({1, 3, n, 4});
    auto& out = ts.make<F>({1, 3, n, 4});
    std::mt19937 rng(n);
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    for (unsigned i = 0; i < 12 * n; ++i) data(in)[i] = u(rng);
    ASSERT_EQ(convert_center_to_corner_sarn_impl(out, in), 0);
    for (unsigned b = 0; b < 3 * n; ++b) {
      float const* c = data(in) + 4 * b;
      // Halving a float of this range is exact, so each corner is rounded once, in the addition or
      // subtraction. That is why the check below can ask for equality instead of a tolerance.
      const float want[4] = {c[1] - 0.5f * c[3], c[0] - 0.5f * c[2], c[1] + 0.5f * c[3], c[0] + 0.5f * c[2]};
      for (unsigned k = 0; k < 4; ++k) ASSERT_EQ(data(out)[4 * b + k], want[k]) << n << " box " << b;
    }
    expect_canaries_after(out, 12 * n);
  }
}

TEST(ConvertCenterToCorner, TheDebugLineComesPerRowAboveLevelTenAndBadShapesAreRefused) {
  zp_test::LogCapture cap(11);
  Tensors ts;
  // Two rows of no boxes: the debug line is expected once per row even when the row has nothing to
  // convert.
  auto& in = ts.make<F>({1, 2, 0, 4});
  auto& out = ts.make<F>({1, 2, 0, 4});
  ASSERT_EQ(convert_center_to_corner_sarn_impl(out, in), 0);
  EXPECT_TRUE(cap.contains("convert_center_to_corner:106:Inside convert sarn kernel on batch 0"));
  EXPECT_TRUE(cap.contains("convert_center_to_corner:106:Inside convert sarn kernel on batch 1"));
  auto& in5 = ts.make<F>({1, 1, 2, 5});
  auto& out5 = ts.make<F>({1, 1, 2, 5});
  EXPECT_EQ(convert_center_to_corner_sarn_impl(out5, in5), 2);
  auto& in4 = ts.make<F>({1, 1, 3, 4});
  auto& small = ts.make<F>({1, 1, 2, 4});
  EXPECT_EQ(convert_center_to_corner_sarn_impl(small, in4), 2);
  expect_canaries_after(out5, 0);
  expect_canaries_after(small, 0);
}

TEST(BoxGraphs, EveryRowRunsThroughTheExportedInterface) {
  OpRunner runner;
  const std::vector<float> deltas = {0, 0, 0, 0, 0.5f, -0.5f, 0.1f, 0.2f};
  const std::vector<float> anchors = {5, 7, 2, 4, 1, 1, 3, 3};
  const std::vector<float> scales = {1, 1, 1, 1};
  for (std::string t : {"ff", "Ff"}) {
    OpTensor b = tensor(t, {1, 1, 2, 4}, bytes_of(deltas));
    OpTensor a = tensor("ff", {1, 1, 2, 4}, bytes_of(anchors));
    OpTensor s = tensor("ff", {1, 1, 1, 4}, bytes_of(scales));
    // Anchors and scales enter the graph as constants; the deltas stay an ordinary input.
    a.constant = s.constant = true;
    OpTensor out;
    out.tag = t;
    out.dims = {1, 1, 2, 4};
    // The output and the deltas carry the varying tag, while anchors and scales are "ff" in both
    // rows. With "ff" throughout, the four equal tags fold into one run.
    const std::string sig = t == "ff" ? "DecodeBbox@ff*4" : "DecodeBbox@Ff*2.ff*2";
    auto r = runner.run(sig, {b, a, s}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    float got[8];
    std::memcpy(got, r.elements.data(), 32);
    const float want0[4] = {4, 5, 6, 9};
    for (unsigned k = 0; k < 4; ++k) EXPECT_NEAR(got[k], want0[k], 1e-3) << sig;
    double w[4];
    const double td[4] = {0.5, -0.5, 0.1, 0.2}, ad[4] = {1, 1, 3, 3}, kd[4] = {1, 1, 1, 1};
    // The second box has non-zero deltas, so this run also covers the shift and the exponential;
    // the first box alone would pass without them.
    decoded(td, ad, kd, w);
    for (unsigned k = 0; k < 4; ++k) EXPECT_NEAR(got[4 + k], w[k], 1e-3) << sig;
  }
  OpTensor in = tensor("ff", {1, 1, 1, 4}, bytes_of(std::vector<float>{4, 6, 2, 8}));
  OpTensor out;
  out.tag = "ff";
  out.dims = {1, 1, 1, 4};
  auto r = runner.run("ConvertCenterToCorner@ff*2", {in}, out);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  float got[4];
  std::memcpy(got, r.elements.data(), 16);
  EXPECT_EQ(got[0], 2);
  EXPECT_EQ(got[1], 3);
  EXPECT_EQ(got[2], 10);
  EXPECT_EQ(got[3], 5);
}

}  // namespace
}  // namespace decode_bbox_test
}  // namespace ops_int_test
