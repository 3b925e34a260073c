// Float16 RoI align through the exported interface against a double model
// written here, flat and crouton; the regions that must come out zero.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_roi_align_test {
namespace {

using namespace fp16_values;

// The op's float16 results are compared with an independent RoI align computed in double. One
// Params value feeds both sides: run packs it into constant float tensors for the op, while model
// walks the same boxes, averages bilinear samples for each bin and emits values in box, row,
// column, channel order. expect_near then compares the two lists index by index. Further tests
// check outputs known in advance, zeros or exact input codes, without the model.
OpTensor floats_t(Dims d, std::vector<float> v) {
  OpTensor t;
  t.tag = "ff";
  t.dims = std::move(d);
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}

// Exponent field 0 means zero or a subnormal, m * 2^-24; otherwise the hidden bit is added, so
// 0x3C00 gives 1024 * 2^-10 = 1. Input must be finite, since an exponent field of 31 is read as an
// ordinary number.
double half_value(uint16_t h) {
  const int e = (h >> 10) & 0x1F, m = h & 0x3FF;
  const double s = (h & 0x8000) ? -1.0 : 1.0;
  if (e == 0) return s * std::ldexp(m, -24);
  return s * std::ldexp(1024 + m, e - 25);
}

// Halves in (-4, 4).
std::vector<uint16_t> map_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  // Magnitude codes run from 0x3000 (0.125) to 0x43FF (just under 4), so the map holds no zeros,
  // subnormals, infinities or NaNs.
  for (auto& h : v) h = uint16_t((0x3000 + rng() % 0x1400) | ((rng() & 1) << 15));
  return v;
}

// Entry k of batch belongs to box k, and a box is x1, y1, x2, y2. The coordinates are divided by
// hr and wr to reach map pixels. A sample count hs or ws of 0 or less means it is derived from the
// bin size.
struct Params {
  std::vector<std::array<float, 4>> boxes;
  std::vector<float> batch;
  float hr, wr;
  int hs, ws;
  bool aligned;
};

double bilinear(Dims const& in, std::vector<uint16_t> const& v, unsigned b, double y, double x, unsigned c) {
  const double H = in[1], W = in[2];
  // Samples more than one pixel before the map, or past H or W, count as zero. Those between -1
  // and 0 are moved to the edge below.
  if (y < -1.0 || y > H || x < -1.0 || x > W) return 0.0;
  // The clamp has to precede the conversion to unsigned, which is undefined for values of -1 or
  // less.
  y = std::max(y, 0.0);
  x = std::max(x, 0.0);
  const unsigned yl = std::min<unsigned>(unsigned(y), in[1] - 1), yh = std::min<unsigned>(unsigned(y) + 1, in[1] - 1);
  const unsigned xl = std::min<unsigned>(unsigned(x), in[2] - 1), xh = std::min<unsigned>(unsigned(x) + 1, in[2] - 1);
  // The fraction is measured from the clamped index. With H = 9 and y = 9, both rows are 8 and ly
  // is 1, so the weights still sum to one and row 8 is returned.
  const double ly = y - yl, lx = x - xl;
  auto at = [&](unsigned yy, unsigned xx) { return half_value(v[((size_t{b} * in[1] + yy) * in[2] + xx) * in[3] + c]); };
  return (1 - ly) * (1 - lx) * at(yl, xl) + (1 - ly) * lx * at(yl, xh) + ly * (1 - lx) * at(yh, xl) + ly * lx * at(yh, xh);
}

// (R, OH, OW, D) in double precision.
std::vector<double> model(Dims const& in, std::vector<uint16_t> const& v, Params const& p, unsigned OH, unsigned OW) {
  std::vector<double> r;
  const double off = p.aligned ? 0.5 : 0.0;
  for (size_t k = 0; k < p.boxes.size(); ++k) {
    auto const& bx = p.boxes[k];
    const double x1 = bx[0] / p.wr - off, y1 = bx[1] / p.hr - off, x2 = bx[2] / p.wr - off, y2 = bx[3] / p.hr - off;
    double rw = x2 - x1, rh = y2 - y1;
    // Without alignment a region spans at least one map pixel, so a point box becomes 1 by 1.
    // Aligned regions keep a size of zero.
    if (!p.aligned) {
      rw = std::max(rw, 1.0);
      rh = std::max(rh, 1.0);
    }
    const double bw = rw / OW, bh = rh / OH;
    // Derived counts round the bin size up: 8 map pixels over 4 columns give bins of 2 and two
    // samples. The floor of one covers bins of size zero and keeps the later division valid.
    const int gh = p.hs > 0 ? p.hs : std::max(1, int(std::ceil(bh))), gw = p.ws > 0 ? p.ws : std::max(1, int(std::ceil(bw)));
    const int b = int(p.batch[k]);
    for (unsigned oy = 0; oy < OH; ++oy)
      for (unsigned ox = 0; ox < OW; ++ox)
        for (unsigned c = 0; c < in[3]; ++c) {
          // The sum stays zero for a batch index outside the input, because the range check skips
          // every map read.
          double s = 0;
          if (b >= 0 && b < int(in[0]))
            for (int iy = 0; iy < gh; ++iy)
              for (int ix = 0; ix < gw; ++ix)
                s += bilinear(in, v, unsigned(b), y1 + oy * bh + (iy + 0.5) * bh / gh, x1 + ox * bw + (ix + 0.5) * bw / gw, c);
          r.push_back(s / (gh * gw));
        }
  }
  return r;
}

OpTensor boxes_t(Params const& p) {
  std::vector<float> w;
  for (auto const& b : p.boxes) w.insert(w.end(), b.begin(), b.end());
  return floats_t({1, 1, unsigned(p.boxes.size()), 4}, w);
}

struct Run {
  int status;
  std::vector<uint16_t> got;
};

Run run(OpRunner& runner, std::string const& tag, Dims const& in, std::vector<uint16_t> const& v, Params const& p,
        unsigned OH, unsigned OW, std::vector<uint32_t> pad = {}) {
  // The order of the operands matters: map, boxes, batch indices, the pair hr and wr, then hs, ws
  // and the aligned flag. The pad applies to the input alone, and the output has one batch per
  // box.
  auto r = runner.run("roi_align_fp16@" + tag + "*2.t*6",
                      {halves_t(tag, in, v, pad), boxes_t(p), floats_t({1, 1, 1, unsigned(p.batch.size())}, p.batch),
                       floats_t({1, 1, 1, 2}, {p.hr, p.wr}), floats_t({1, 1, 1, 1}, {float(p.hs)}),
                       floats_t({1, 1, 1, 1}, {float(p.ws)}), floats_t({1, 1, 1, 1}, {p.aligned ? 1.0f : 0.0f})},
                      out_t(tag, {unsigned(p.boxes.size()), OH, OW, in[3]}));
  return {r.status, decode(r.elements)};
}

void expect_near(std::vector<uint16_t> const& got, std::vector<double> const& want) {
  // A size mismatch ends the helper here, before the loop could index past the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const double a = std::fabs(want[i]);
    // Float16 spacing at the expected value: 2^-24 below 2^-14, otherwise 2^-10 of the leading
    // power of two, so 3.0 has a unit of 2^-9. The first branch also keeps zero away from ilogb.
    const double ulp = a < std::ldexp(1.0, -14) ? std::ldexp(1.0, -24) : std::ldexp(1.0, std::ilogb(a) - 10);
    // The absolute term matters for small results, where samples of opposite sign cancel and one
    // unit is tiny. At 1.0 the whole tolerance is about 0.00147.
    ASSERT_NEAR(half_value(got[i]), want[i], 1.5 * ulp + 1e-5) << i;
  }
}

TEST(Fp16RoiAlign, TheRegisteredSignaturesAreTheDerivedOnes) {
  EXPECT_EQ(registered_in("resize/fp16_roi_align.cpp"),
            (std::set<std::string>{"q::roi_align_fp16 roi_align_fp16@fe*2.t*6", "q::roi_align_fp16 roi_align_fp16@Fe*2.t*6",
                                   "q::roi_align_fp16 roi_align_fp16@ce*2.t*6",
                                   "q::roi_align_fp16 roi_align_fp16@Ce*2.t*6"}));
}

TEST(Fp16RoiAlign, EqualsTheDoubleModelFlatAndCrouton) {
  OpRunner runner;
  const Dims in = {2, 9, 11, 40};
  const auto v = map_values(count(in), 41);
  // The cases cover derived and fixed sample counts, both alignment modes, boxes that reach
  // outside the 9 by 11 map, and point boxes with and without the minimum size.
  const std::vector<Params> cases = {
      {{{0.0f, 0.0f, 16.0f, 12.0f}, {4.0f, 2.0f, 20.5f, 17.0f}, {-3.0f, 5.0f, 9.0f, 30.0f}}, {0, 1, 1}, 2.0f, 2.0f, 0, 0, false},
      {{{1.0f, 3.0f, 15.0f, 13.0f}, {0.0f, 0.0f, 0.0f, 0.0f}}, {1, 0}, 2.0f, 2.0f, 2, 3, true},
      {{{0.0f, 0.0f, 0.0f, 0.0f}, {2.0f, 2.0f, 20.0f, 16.0f}}, {0, 1}, 2.0f, 2.0f, 0, 0, false},
      // Bins 2.3 by 0.4: three samples along height, one along width.
      {{{1.0f, 1.0f, 2.6f, 14.8f}}, {1}, 1.0f, 1.0f, 0, 0, true},
  };
  for (std::string tag : {"fe", "Fe", "ce", "Ce"})
    for (size_t k = 0; k < cases.size(); ++k) {
      SCOPED_TRACE(tag + " case " + std::to_string(k));
      const unsigned OH = 6, OW = 4;
      // Only the "ce" input is padded, by one row and two columns, so its data starts inside a
      // block. The other layouts run without pads.
      auto r = run(runner, tag, in, v, cases[k], OH, OW, tag[0] == 'c' ? std::vector<uint32_t>{0, 1, 2, 0} : std::vector<uint32_t>{});
      ASSERT_EQ(r.status, 0);
      expect_near(r.got, model(in, v, cases[k], OH, OW));
    }
}

TEST(Fp16RoiAlign, RegionsOutsideTheImageOrTheBatchesComeOutZero) {
  OpRunner runner;
  const Dims in = {2, 5, 6, 40};
  const auto v = map_values(count(in), 7);
  const float nan = std::nanf("");
  // The warns flag separates two kinds of zero region: a valid box that misses the image must stay
  // silent, while a bad batch index or a NaN coordinate must log a warning.
  struct Case {
    std::string what;
    Params p;
    bool warns;
  } cases[] = {
      {"left of the image", {{{-40.0f, 0.0f, -4.0f, 4.0f}}, {0}, 1.0f, 1.0f, 0, 0, false}, false},
      {"batch index 5 of 2", {{{0.0f, 0.0f, 4.0f, 4.0f}}, {5}, 1.0f, 1.0f, 0, 0, false}, true},
      {"batch index -1", {{{0.0f, 0.0f, 4.0f, 4.0f}}, {-1}, 1.0f, 1.0f, 0, 0, false}, true},
      {"NaN box", {{{nan, 0.0f, 4.0f, 4.0f}}, {0}, 1.0f, 1.0f, 0, 0, true}, true},
  };
  for (std::string tag : {"fe", "ce"})
    for (auto const& c : cases) {
      SCOPED_TRACE(tag + " " + c.what);
      // A separate capture for each case keeps one case's warning from satisfying the next.
      zp_test::LogCapture log(1);
      auto r = run(runner, tag, in, v, c.p, 2, 2);
      ASSERT_EQ(r.status, 0);
      // Masking off the sign bit accepts both +0 and -0.
      for (auto h : r.got) ASSERT_EQ(h & 0x7FFF, 0u);
      EXPECT_EQ(log.contains("WARNING"), c.warns);
    }
}

TEST(Fp16RoiAlign, ARegionOfSizeZeroTakesOneSampleAtItsCorner) {
  OpRunner runner;
  const Dims in = {1, 5, 6, 8};
  const auto v = map_values(count(in), 9);
  // Aligned with a point box: every bin samples (y, x) = (1.5, 2.5) - 0.5 = (1, 2), input row 1 column 2.
  Params p{{{2.5f, 1.5f, 2.5f, 1.5f}}, {0}, 1.0f, 1.0f, 0, 0, true};
  auto r = run(runner, "fe", in, v, p, 2, 3);
  ASSERT_EQ(r.status, 0);
  // Exact equality is possible because the sample falls on whole coordinates: one weight is 1 and
  // the other three are 0. All 2 by 3 bins must repeat the same pixel's eight channels.
  for (unsigned i = 0; i < 6; ++i)
    for (unsigned c = 0; c < 8; ++c) ASSERT_EQ(r.got[i * 8 + c], v[(1 * 6 + 2) * 8 + c]) << i << " " << c;
}

}  // namespace
}  // namespace fp16_roi_align_test
}  // namespace ops_int_test
