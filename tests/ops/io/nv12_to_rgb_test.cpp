// Nv12ToRgb: the fixed-point conversion against a model of floor(Y + acc /
// 2^14), the Part's corner values, images of odd and off-64 widths through
// the exported interface (DDR and VTCM), the depth stride, and refusals of
// inputs too small for the output.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/io/nv12_to_rgb.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace nv12_to_rgb_test {
namespace {

// R, G, B from (Y, U, V) in exact integer arithmetic.
std::array<uint8_t, 3> model(int y, int u, int v) {
  const int64_t cu[3] = {0, -5636, 29049}, cv[3] = {22987, -11698, 0}, bias[3] = {-2942304, 2218787, -3718250};
  std::array<uint8_t, 3> r{};
  for (int c = 0; c < 3; ++c) {
    const int64_t acc = bias[c] + cu[c] * u + cv[c] * v;
    int64_t q = acc >= 0 ? acc / 16384 : -((-acc + 16383) / 16384);  // floor
    const int64_t val = y + q;
    r[c] = static_cast<uint8_t>(val < 0 ? 0 : val > 255 ? 255 : val);
  }
  return r;
}

TEST(Nv12Signatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "io/nv12_to_rgb.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_STREQ(rec->names + rec->impls[i].name_off, "q::Nv12ToRgb");
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x42u);
      got.insert(rec->sigs + rec->impls[i].sig_off);
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{"Nv12ToRgb@fB*2", "Nv12ToRgb@FB*2"}));
}

struct Image {
  unsigned B, H, W, Di;
  std::vector<uint8_t> bytes;  // (B, H + ceil(H/2), 2 ceil(W/2), Di)
  unsigned rows() const { return H + (H + 1) / 2; }
  unsigned cols() const { return 2 * ((W + 1) / 2); }
  uint8_t& at(unsigned b, unsigned r, unsigned x) { return bytes[((uint64_t{b} * rows() + r) * cols() + x) * Di]; }
};

Image make_image(unsigned B, unsigned H, unsigned W, unsigned Di, uint32_t seed) {
  Image im{B, H, W, Di, {}};
  im.bytes.resize(uint64_t{B} * im.rows() * im.cols() * Di);
  std::mt19937 rng(seed);
  for (auto& b : im.bytes) b = static_cast<uint8_t>(rng());
  return im;
}

std::vector<uint8_t> expected(Image& im) {
  std::vector<uint8_t> o;
  for (unsigned b = 0; b < im.B; ++b)
    for (unsigned y = 0; y < im.H; ++y)
      for (unsigned x = 0; x < im.W; ++x) {
        const unsigned j = x / 2 * 2, cr = im.H + y / 2;
        auto p = model(im.at(b, y, x), im.at(b, cr, j), im.at(b, cr, j + 1));
        o.insert(o.end(), p.begin(), p.end());
      }
  return o;
}

OpRunner::Result run_image(OpRunner& runner, Image const& im, std::string const& tag, unsigned out_depth = 3) {
  OpTensor in;
  in.tag = tag;
  in.dims = {im.B, im.rows(), im.cols(), im.Di};
  in.elements = im.bytes;
  OpTensor out;
  out.tag = tag;
  out.dims = {im.B, im.H, im.W, out_depth};
  return runner.run("Nv12ToRgb@" + tag + "*2", {in}, out);
}

TEST(Nv12Graphs, ThePartsCornerValues) {
  // (Y, U, V) -> (R, G, B).
  struct Case {
    uint8_t y, u, v, r, g, b;
  } cases[] = {
      {0, 128, 128, 0, 0, 0},       {255, 128, 128, 255, 255, 255}, {128, 128, 255, 255, 37, 128},
      {0, 255, 255, 178, 0, 225},   {255, 0, 0, 75, 255, 28},       {16, 128, 128, 16, 16, 16},
  };
  OpRunner runner;
  for (auto const& c : cases) {
    auto m = model(c.y, c.u, c.v);
    EXPECT_EQ(m[0], c.r);
    EXPECT_EQ(m[1], c.g);
    EXPECT_EQ(m[2], c.b);
    Image im{1, 1, 2, 1, {c.y, c.y, c.u, c.v}};
    auto r = run_image(runner, im, "fB");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, (std::vector<uint8_t>{c.r, c.g, c.b, c.r, c.g, c.b})) << int(c.y) << " " << int(c.u);
  }
  // R = 128 + floor((22987 * 255 - 2942304) / 16384) clamps at 255; the
  // fraction is dropped: Y = 100, V such that R = 100.99... stays 100.
  EXPECT_EQ(model(128, 128, 255)[0], 255);
  EXPECT_EQ(model(100, 128, 128)[0], 100);
}

TEST(Nv12Graphs, ImagesOfOddAndOff64SizesEqualTheModel) {
  OpRunner runner;
  struct Shape {
    unsigned B, H, W, Di;
  } shapes[] = {{1, 1, 1, 1}, {1, 3, 63, 1}, {2, 5, 64, 1}, {1, 4, 65, 1}, {2, 7, 131, 1}, {1, 2, 200, 1},
                {1, 3, 70, 3}};
  uint32_t seed = 1;
  for (auto const& s : shapes)
    for (std::string tag : {"fB", "FB"}) {
      Image im = make_image(s.B, s.H, s.W, s.Di, seed++);
      auto r = run_image(runner, im, tag);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0) << tag << " W " << s.W;
      EXPECT_EQ(r.elements, expected(im)) << tag << " " << s.B << "x" << s.H << "x" << s.W << "x" << s.Di;
    }
}

TEST(Nv12Graphs, InputsTooSmallAndOtherDepthsAreRefused) {
  zp_test::LogCapture cap;
  Tensors ts;
  struct Case {
    std::array<uint32_t, 4> in, out;
    int status;
  } cases[] = {
      {{1, 6, 8, 1}, {1, 4, 8, 3}, 0},   {{1, 5, 8, 1}, {1, 4, 8, 3}, -1},  // H + ceil(H/2) rows
      {{1, 5, 8, 1}, {1, 3, 8, 3}, 0},   {{1, 4, 8, 1}, {1, 3, 8, 3}, -1},  // odd H
      {{1, 5, 6, 1}, {1, 3, 5, 3}, 0},   {{1, 5, 5, 1}, {1, 3, 5, 3}, -1},  // 2 ceil(W/2) columns
      {{1, 6, 8, 1}, {2, 4, 8, 3}, -1},  {{1, 6, 8, 1}, {1, 4, 8, 4}, -1},  // images; depth
      {{1, 6, 8, 0}, {1, 4, 8, 3}, -1},
  };
  for (auto const& c : cases) {
    cap.clear();
    auto& in = ts.make<QuantUint8Tensor>({c.in[0], c.in[1], c.in[2], c.in[3]}, 0, 1.0f);
    auto& out = ts.make<QuantUint8Tensor>({c.out[0], c.out[1], c.out[2], c.out[3]}, 0, 1.0f);
    EXPECT_EQ((nv12_to_rgb_sarn_impl<QuantUint8Tensor, InputFormat::Nv12>(out, in)), c.status) << c.in[1] << " " << c.out[1];
    if (c.status != 0) {
      EXPECT_TRUE(cap.contains("nv12_to_rgb:"));
      auto const* b = static_cast<uint8_t const*>(out.raw_data());
      for (unsigned k = 0; k < c.out[0] * c.out[1] * c.out[2] * c.out[3]; ++k) ASSERT_EQ(b[k], kCanary);
    }
  }
}

TEST(Nv12Graphs, TheTraceLinesAboveLevel10) {
  zp_test::LogCapture cap(11);
  OpRunner runner;
  Image im = make_image(1, 2, 4, 1, 9);
  ASSERT_EQ(run_image(runner, im, "fB").status, 0);
  EXPECT_TRUE(cap.contains("nv12_to_rgb:250:nv12_to_rgb convert (Sarn)... indims=1x3x4x1\n"));
  EXPECT_TRUE(cap.contains("nv12_to_rgb:251: ... outdims=1x2x4x3\n"));
}

}  // namespace
}  // namespace nv12_to_rgb_test
}  // namespace ops_int_test
