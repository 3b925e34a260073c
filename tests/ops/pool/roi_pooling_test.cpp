// ROI max pooling: the derived signature, the stated cases, a model of the
// cell bounds over random regions, the per-element debug lines, and the
// refusal of batch indices past the images (earlier regions kept).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// Compares ROI max pooling with an independent computation and with hand-worked cases. Most tests
// go through pool(), which packs a Map, region corners, batch indices and scales into operands and
// runs the op by its signature string. The expected bytes come from model() or straight from
// Map::at. The last test also calls the template declared here directly, on tensors it fills
// itself, so that it can inspect the output after a refusal. A run's status is checked before its
// elements where failure is possible to tell apart.
template <class TA, class TB>
int roi_pooling_scalar_impl(TA& out, TA const& in, TB const& regions, Int32Tensor const& batch,
                            PlainFloatTensor const& scales);

namespace ops_int_test {
namespace roi_pooling_test {
namespace {

OpTensor fi(std::vector<int32_t> v) { return tensor("fi", {1, 1, 1, uint32_t(v.size())}, bytes_of(v)); }
OpTensor ff(std::vector<float> v) { return tensor("ff", {1, 1, 1, uint32_t(v.size())}, bytes_of(v)); }
// Four codes make one region, in the order x1, y1, x2, y2. The length must be a multiple of 4,
// since the division would drop a remainder and the dims would no longer match the bytes.
OpTensor rois(std::vector<uint16_t> v) { return tensor("fH", {1, 1, uint32_t(v.size() / 4), 4}, bytes_of(v)); }

TEST(RoiPoolingSignatures, TheRegisteredSignatureAndSizeCodeAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is built from pointer and length, while signatures and names below are read from an
    // offset up to their terminating zero.
    if (std::string(rec->short_path, rec->short_path_len) != "pool/roi_pooling.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      got[rec->sigs + rec->impls[i].sig_off] = rec->impls[i].size_align_code & 0xFF;
      EXPECT_EQ(std::string(rec->names + rec->impls[i].name_off), "q::roi_pooling");
    }
  }
  // 1 + 4 inputs + 2 x 1 output.
  EXPECT_EQ(got, (std::map<std::string, uint32_t>{{"roi_pooling@fB*2.fH.fi.ff", 0x72}}));
}

struct Map {
  uint32_t B, H, W, D;
  std::vector<uint8_t> codes;
  // Channels vary fastest, then columns, rows and images. In a 2 x 6 x 5 x 3 map, at(1, 2, 3, 0)
  // is ((1 * 6 + 2) * 5 + 3) * 3 = 129. Indices are not range-checked.
  uint8_t at(uint32_t n, uint32_t h, uint32_t w, uint32_t c) const { return codes[((n * H + h) * W + w) * D + c]; }
};

Map feature_map(uint32_t B, uint32_t H, uint32_t W, uint32_t D, uint32_t seed) {
  Map m{B, H, W, D, {}};
  std::mt19937 rng(seed);
  for (uint32_t i = 0; i < B * H * W * D; ++i) m.codes.push_back(uint8_t(rng()));
  return m;
}

// The stated steps.
std::vector<uint8_t> model(Map const& m, std::vector<uint16_t> const& r, std::vector<int32_t> const& batch,
                           float sy, float sx, uint32_t PH, uint32_t PW, uint8_t zo) {
  std::vector<uint8_t> out;
  for (size_t k = 0; k < batch.size(); ++k) {
    // Corner codes count eighths of a pixel, and roundf takes halves away from zero: code 20 at
    // scale 1 is 2.5 and becomes 3.
    const int x1 = int(std::roundf(float(r[4 * k]) * 0.125f * (1.0f / sx)));
    const int y1 = int(std::roundf(float(r[4 * k + 1]) * 0.125f * (1.0f / sy)));
    const int x2 = int(std::roundf(float(r[4 * k + 2]) * 0.125f * (1.0f / sx)));
    const int y2 = int(std::roundf(float(r[4 * k + 3]) * 0.125f * (1.0f / sy)));
    // Both corners are inclusive, hence the + 1. Reversed corners fall back to an extent of 1, so
    // the cell size below stays positive.
    const int rw = x2 - x1 > -1 ? x2 - x1 + 1 : 1, rh = y2 - y1 > -1 ? y2 - y1 + 1 : 1;
    // Cell sizes stay fractional, so neighbours can overlap: 3 columns from x1 = 0 over 2 cells
    // give 1.5 each, hence [0, 2) and [1, 3), sharing column 1.
    const float bw = float(rw) / float(PW), bh = float(rh) / float(PH);
    // The sign is tested before the cast because converting a negative float below -1 to unsigned
    // is undefined. The upper limit is e itself, not e - 1, since the ranges are half-open.
    auto lim = [](float v, uint32_t e) { return v < 0 ? 0u : std::min(uint32_t(v), e); };
    for (uint32_t ph = 0; ph < PH; ++ph)
      for (uint32_t pw = 0; pw < PW; ++pw) {
        const uint32_t hs = lim(std::floor(float(y1) + float(ph) * bh), m.H);
        const uint32_t he = lim(std::ceil(float(y1) + float(ph + 1) * bh), m.H);
        const uint32_t ws = lim(std::floor(float(x1) + float(pw) * bw), m.W);
        const uint32_t we = lim(std::ceil(float(x1) + float(pw + 1) * bw), m.W);
        for (uint32_t c = 0; c < m.D; ++c) {
          uint8_t v = zo;
          if (he > hs && we > ws) {
            // The maximum starts at 0, the lowest code, and not at zo, which would win over a cell
            // whose codes are all smaller.
            v = 0;
            for (uint32_t h = hs; h < he; ++h)
              for (uint32_t w = ws; w < we; ++w) v = std::max(v, m.at(uint32_t(batch[k]), h, w, c));
          }
          out.push_back(v);
        }
      }
  }
  return out;
}

OpRunner::Result pool(OpRunner& runner, Map const& m, std::vector<uint16_t> const& r, std::vector<int32_t> const& batch,
                      float sy, float sx, uint32_t PH, uint32_t PW, int32_t zo) {
  // Input and output share zo and 0.5, so pooled codes can be compared with input codes unchanged.
  // The scales go in as y, then x.
  return runner.run("roi_pooling@fB*2.fH.fi.ff",
                    {tensor("fB", {m.B, m.H, m.W, m.D}, m.codes, zo, 0.5f), rois(r), fi(batch), ff({sy, sx})},
                    out_of("fB", {uint32_t(batch.size()), PH, PW, m.D}, zo, 0.5f));
}

TEST(RoiPooling, TheStatedCases) {
  OpRunner runner;
  const Map m = feature_map(2, 6, 5, 3, 4);
  const int32_t zo = 77;
  // A region of one pixel with 2 x 2 cells: every cell is that pixel (x = 3, y = 2 in codes x 8).
  auto r = pool(runner, m, {24, 16, 24, 16}, {1}, 1.0f, 1.0f, 2, 2, zo);
  ASSERT_EQ(r.status, 0);
  // Each cell is half a pixel wide: [3, 3.5) and [3.5, 4) both widen to column 3, and rows behave
  // alike.
  for (uint32_t cell = 0; cell < 4; ++cell)
    for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(r.elements.at(cell * 3 + c), m.at(1, 2, 3, c)) << cell << " " << c;
  // Partly above the image (codes are unsigned; a negative y scale puts y1 at -2, y2 at 0): roi_h = 3,
  // one cell from floorf(-2) to ceilf(1): hstart clamps to 0, rows [0, 1); columns [0, 2).
  r = pool(runner, m, {0, 16, 8, 0}, {1}, -1.0f, 1.0f, 1, 1, zo);
  ASSERT_EQ(r.status, 0);
  for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(r.elements.at(c), std::max(m.at(1, 0, 0, c), m.at(1, 0, 1, c))) << c;
  EXPECT_EQ(r.elements, model(m, {0, 16, 8, 0}, {1}, -1.0f, 1.0f, 1, 1, uint8_t(zo)));
  // A cell entirely right of the image: x from 4 to 9, 2 cells: [4, 7) and [7, 10) -> wstart = wend = W = 5.
  r = pool(runner, m, {32, 0, 72, 8}, {0}, 1.0f, 1.0f, 1, 2, zo);
  ASSERT_EQ(r.status, 0);
  for (uint32_t c = 0; c < 3; ++c) {
    // Columns [4, 7) are cut to [4, 5), and y codes 0 and 8 cover rows 0 and 1.
    EXPECT_EQ(r.elements.at(c), std::max({m.at(0, 0, 4, c), m.at(0, 1, 4, c)})) << c;
    EXPECT_EQ(r.elements.at(3 + c), zo) << c;
  }
  // x2 < x1 - 1: roi_w = 1, one column at x1 = 3.
  r = pool(runner, m, {24, 0, 8, 0}, {0}, 1.0f, 1.0f, 1, 1, zo);
  for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(r.elements.at(c), m.at(0, 0, 3, c)) << c;
  // Code 17 is 2.125: over scale 0.5 it is 4.25, rounded to column 4; 2.125 alone rounds to 2.
  r = pool(runner, m, {17, 17, 17, 17}, {0}, 1.0f, 0.5f, 1, 1, zo);
  // With y scale 1.0 the same code gives row 2, so swapped scales would read another pixel.
  for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(r.elements.at(c), m.at(0, 2, 4, c)) << c;
}

TEST(RoiPooling, RandomRegionsAreTheModel) {
  OpRunner runner;
  std::mt19937 rng(21);
  for (int it = 0; it < 20; ++it) {
    const Map m = feature_map(3, 2 + rng() % 9, 2 + rng() % 9, 1 + rng() % 5, uint32_t(rng()));
    const uint32_t R = 1 + rng() % 6, PH = 1 + rng() % 4, PW = 1 + rng() % 4;
    std::vector<uint16_t> r;
    std::vector<int32_t> batch;
    for (uint32_t k = 0; k < R; ++k) {
      // Corners are drawn independently, so reversed ones occur. Codes reach 119, which at scale
      // 0.5 is 29.75, rounded to 30, far past sides of at most 10.
      for (int j = 0; j < 4; ++j) r.push_back(uint16_t(rng() % 120));
      batch.push_back(int32_t(rng() % 3));
    }
    const float sy = (1 + rng() % 4) * 0.5f, sx = (1 + rng() % 4) * 0.5f;
    auto got = pool(runner, m, r, batch, sy, sx, PH, PW, 13);
    ASSERT_EQ(got.status, 0);
    EXPECT_EQ(got.elements, model(m, r, batch, sy, sx, PH, PW, 13)) << it;
  }
}

TEST(RoiPooling, EachElementIsLoggedAboveLevel10) {
  OpRunner runner;
  const Map m = feature_map(1, 2, 2, 2, 5);
  zp_test::LogCapture log(11);
  auto r = pool(runner, m, {0, 0, 8, 8}, {0}, 1.0f, 1.0f, 1, 1, 0);
  ASSERT_EQ(r.status, 0);
  for (uint32_t c = 0; c < 2; ++c) {
    const unsigned v = std::max({m.at(0, 0, 0, c), m.at(0, 0, 1, c), m.at(0, 1, 0, c), m.at(0, 1, 1, c)});
    // The closing newline keeps an expected 12 from matching a logged 123.
    EXPECT_TRUE(log.contains("roi_pooling:147:pooled_output[0, 0, 0, " + std::to_string(c) + "]= " + std::to_string(v) +
                             "\n"))
        << c;
  }
  zp_test::LogCapture quiet(10);
  pool(runner, m, {0, 0, 8, 8}, {0}, 1.0f, 1.0f, 1, 1, 0);
  EXPECT_FALSE(quiet.contains("pooled_output"));
}

TEST(RoiPooling, BatchIndicesPastTheImagesGive255AndKeepEarlierRegions) {
  OpRunner runner;
  const Map m = feature_map(2, 3, 3, 2, 6);
  // 2 is the first index past the two images; the others are negative, down to the lowest int32.
  for (int32_t bad : {2, -1, INT32_MIN}) {
    zp_test::LogCapture log;
    auto r = pool(runner, m, {0, 0, 8, 8, 0, 0, 8, 8}, {1, bad}, 1.0f, 1.0f, 1, 1, 0);
    EXPECT_EQ(low_byte(r.status), 255u) << bad;
    EXPECT_TRUE(log.contains("roi_pooling:0::ERROR:roi_pooling: batch index")) << bad;
  }
  // Direct: region 0 written, region 1 left as it was.
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({2, 3, 3, 2}, 4);
  auto& out = ts.make<QuantUint8Tensor>({2, 1, 1, 2}, 4);
  auto& regions = ts.make<QuantUint16Tensor>({1, 1, 2, 4});
  auto& batch = ts.make<Int32Tensor>({1, 1, 1, 2});
  auto& scales = ts.make<PlainFloatTensor>({1, 1, 1, 2});
  // Undoes the flat order with strides 18, 6 and 2: k = 23 lands on image 1, row 0, column 2,
  // channel 1.
  for (uint32_t k = 0; k < 36; ++k) at(in, k / 18, (k / 6) % 3, (k / 2) % 3, k % 2) = m.codes[k];
  // All corners at 0 make a one-pixel region, so region 0 must return pixel (0, 0) of image 1
  // exactly.
  for (uint32_t k = 0; k < 8; ++k) at(regions, 0, 0, k / 4, k % 4) = 0;
  at(batch, 0, 0, 0, 0) = 1;
  at(batch, 0, 0, 0, 1) = 7;
  at(scales, 0, 0, 0, 0) = at(scales, 0, 0, 0, 1) = 1.0f;
  // The extra parentheses keep the comma between template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((roi_pooling_scalar_impl<QuantUint8Tensor, QuantUint16Tensor>(out, in, regions, batch, scales)), 255);
  EXPECT_EQ(at(out, 0, 0, 0, 0), m.at(1, 0, 0, 0));
  EXPECT_EQ(at(out, 0, 0, 0, 1), m.at(1, 0, 0, 1));
  EXPECT_EQ(at(out, 1, 0, 0, 0), kCanary);
  EXPECT_EQ(at(out, 1, 0, 0, 1), kCanary);
}

}  // namespace
}  // namespace roi_pooling_test
}  // namespace ops_int_test
