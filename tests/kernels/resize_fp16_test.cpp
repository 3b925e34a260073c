// The float16 fixed-ratio bilinear kernels against a scalar model written here
// per output element (the rounding points each kernel names, single-precision
// steps in between), over output widths 1-13, heights 1-9 and start rows 0-7,
// and against exact bilinear values where the inputs are small integers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/include/float16.h"
#include "resize_fp16_kernels.h"

namespace kernels_test {
namespace resize_fp16_test {
namespace {

float f(uint16_t h) { return static_cast<float>(Float16::from_bits(h)); }
uint16_t h16(float v) { return Float16(v).bits(); }

// One batch of a float16 crouton on its own block table, every halfword of
// every block first set to `fill`.
struct Plane {
  uint32_t H, W, D;
  std::vector<std::vector<uint16_t>> blocks;
  std::vector<void*> table;
  Plane(uint32_t h, uint32_t w, uint32_t d, uint16_t fill) : H(h), W(w), D(d) {
    const uint32_t n = ((h + 7) / 8) * ((w + 3) / 4) * ((d + 31) / 32);
    blocks.assign(n, std::vector<uint16_t>(1024, fill));
    for (auto& b : blocks) table.push_back(b.data());
  }
  uint32_t chunks() const { return (D + 31) / 32; }
  // Padded positions too (rows below 8 x row blocks, columns below 4 x column blocks).
  uint16_t& at(uint32_t h, uint32_t w, uint32_t d) {
    auto& b = blocks[((h / 8) * ((W + 3) / 4) + w / 4) * chunks() + d / 32];
    return b[(h % 8) * 128 + ((w % 4) / 2) * 64 + 2 * (d % 32) + (w % 2)];
  }
  CroutonBatchDesc desc(uint32_t depth) const {
    return {uint32_t(reinterpret_cast<uintptr_t>(table.data())), chunks(), ((W + 3) / 4) * chunks(), W, H, depth};
  }
};

// Values of a float16 grid: random moderate values, or small integers.
void fill_random(Plane& p, uint32_t seed, bool integers) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  std::uniform_int_distribution<int> iu(-8, 8);
  for (uint32_t h = 0; h < p.H; ++h)
    for (uint32_t w = 0; w < p.W; ++w)
      for (uint32_t d = 0; d < p.D; ++d) p.at(h, w, d) = h16(integers ? float(iu(rng)) : u(rng));
}

uint32_t clampu(uint64_t v, uint32_t n) { return v >= n ? n - 1 : uint32_t(v); }

using Model = std::function<uint16_t(Plane&, uint32_t y, uint32_t x, uint32_t d)>;

// Plain grids: a + w (b - a) along the row; the vertical step per kernel.
float horiz(Plane& in, uint32_t r, uint32_t x, uint32_t n, uint32_t d) {
  const uint32_t j = clampu(x / n, in.W), j1 = std::min(j + 1, in.W - 1);
  const float a = f(in.at(r, j, d)), b = f(in.at(r, j1, d));
  if (n == 2 && x % 2 == 0) return a;  // the x2 kernel's even column is the value itself
  return a + float(x % n) / float(n) * (b - a);
}

Model x2_model(uint32_t s) {
  return [s](Plane& in, uint32_t y, uint32_t x, uint32_t d) {
    const uint32_t r = clampu(uint64_t(s) + 4 * (y / 8) + (y % 8) / 2, in.H), r1 = std::min(r + 1, in.H - 1);
    const float a = horiz(in, r, x, 2, d);
    return y % 2 == 0 ? h16(a) : h16(0.5f * (a + horiz(in, r1, x, 2, d)));
  };
}

Model x4_model(uint32_t s) {
  return [s](Plane& in, uint32_t y, uint32_t x, uint32_t d) {
    const uint32_t r0 = clampu(uint64_t(s) + 2 * (y / 8), in.H);
    const uint32_t m = (y % 8) / 4, ph = y % 4;
    const uint32_t ra = std::min(r0 + m, in.H - 1), rb = std::min(r0 + m + 1, in.H - 1);
    const float u = horiz(in, ra, x, 4, d), v = horiz(in, rb, x, 4, d);
    const float wu[4] = {1.0f, 0.75f, 0.5f, 0.25f};
    if (ph == 0) return h16(u);
    if (ph == 2) return h16(0.5f * (u + v));
    return h16(wu[ph] * u + (1.0f - wu[ph]) * v);
  };
}

Model x8_model(uint32_t s) {
  return [s](Plane& in, uint32_t y, uint32_t x, uint32_t d) {
    const uint32_t r0 = clampu(uint64_t(s) + y / 8, in.H), r1 = std::min(r0 + 1, in.H - 1);
    const float a = horiz(in, r0, x, 8, d), b = horiz(in, r1, x, 8, d);
    const float delta = 0.125f * (b - a);
    float acc = a;
    for (uint32_t t = 0; t < y % 8; ++t) acc += delta;
    return h16(acc);
  };
}

uint64_t first_of(uint32_t code) { return code == 0 ? 0 : uint64_t(code) + 1; }

// Half-pixel x2: rounded horizontal rows, then the rounded vertical step.
Model hpc_model(uint32_t rc, uint32_t cc) {
  return [rc, cc](Plane& in, uint32_t y, uint32_t x, uint32_t d) {
    auto hz = [&](uint32_t r) {
      const uint32_t w = clampu(first_of(cc) + x / 2, in.W);
      const uint32_t wp = w ? w - 1 : 0, wn = std::min(w + 1, in.W - 1);
      const float a = f(in.at(r, wp, d)), b = f(in.at(r, w, d)), c = f(in.at(r, wn, d));
      return x % 2 == 0 ? h16(a + 0.75f * (b - a)) : h16(b + 0.25f * (c - b));
    };
    const uint32_t h = clampu(first_of(rc) + y / 2, in.H);
    const uint32_t hp = h ? h - 1 : 0, hn = std::min(h + 1, in.H - 1);
    const uint16_t m = hz(h);
    if (y % 2 == 0) return h == 0 ? m : h16(f(hz(hp)) + 0.75f * (f(m) - f(hz(hp))));
    return h == in.H - 1 ? m : h16(f(m) + 0.25f * (f(hz(hn)) - f(m)));
  };
}

Model xhalf_model(uint32_t sr, uint32_t sc) {
  return [sr, sc](Plane& in, uint32_t y, uint32_t x, uint32_t d) {
    return in.at(clampu(uint64_t(sr) + 2 * y, in.H), clampu(uint64_t(sc & ~1u) + 2 * x, in.W), d);
  };
}

using Kernel = std::function<void(const CroutonBatchDesc*, const CroutonBatchDesc*, uint32_t, uint32_t)>;

struct Ratio {
  const char* name;
  Kernel run;
  std::function<Model(uint32_t, uint32_t)> model;
  // Input extent for an output extent and a start: just enough rows and columns
  // that the last output reads the last input (its neighbour clamps).
  std::function<uint32_t(uint32_t out, uint32_t start)> in_size;
};

uint32_t up_size(uint32_t o, uint32_t s, uint32_t n) { return s + (o - 1) / n + 1; }

const std::vector<Ratio>& ratios() {
  static const std::vector<Ratio> r = {
      {"x2", [](auto o, auto i, uint32_t s, uint32_t) { resizebilin_hf_x2(o, i, s); },
       [](uint32_t s, uint32_t) { return x2_model(s); }, [](uint32_t o, uint32_t s) { return up_size(o, s, 2); }},
      {"x4", [](auto o, auto i, uint32_t s, uint32_t) { resizebilin_hf_x4(o, i, s); },
       [](uint32_t s, uint32_t) { return x4_model(s); }, [](uint32_t o, uint32_t s) { return up_size(o, s, 4); }},
      {"x8", [](auto o, auto i, uint32_t s, uint32_t) { resizebilin_hf_x8(o, i, s); },
       [](uint32_t s, uint32_t) { return x8_model(s); }, [](uint32_t o, uint32_t s) { return up_size(o, s, 8); }},
      {"hpc_x2", [](auto o, auto i, uint32_t s, uint32_t c) { resizebilin_hf_hpc_x2(o, i, s, c); },
       [](uint32_t s, uint32_t c) { return hpc_model(s, c); },
       [](uint32_t o, uint32_t s) { return uint32_t(first_of(s)) + (o - 1) / 2 + 1; }},
      {"hpc_x2_8row", [](auto o, auto i, uint32_t s, uint32_t c) { resizebilin_hf_hpc_x2_8row(o, i, s, c); },
       [](uint32_t s, uint32_t c) { return hpc_model(s, c); },
       [](uint32_t o, uint32_t s) { return uint32_t(first_of(s)) + (o - 1) / 2 + 1; }},
      {"xhalf", [](auto o, auto i, uint32_t s, uint32_t c) { resizebilin_hf_xhalf(o, i, s, c); },
       [](uint32_t s, uint32_t c) { return xhalf_model(s, c); },
       [](uint32_t o, uint32_t s) { return s + 2 * (o - 1) + 1; }},
  };
  return r;
}

constexpr uint16_t kFill = 0x7BFF;
constexpr uint32_t kDepth = 40;  // a whole chunk and a part

// Columns start at 0 for the plain grids; the hpc and xhalf cases take the
// start as their column too.
bool takes_col(const std::string& n) { return n.rfind("hpc", 0) == 0 || n == "xhalf"; }

TEST(ResizeFp16Kernels, EveryRatioEqualsItsModel) {
  uint32_t seed = 1;
  for (const Ratio& k : ratios())
    for (uint32_t s = 0; s < 8; ++s)
      for (uint32_t oh = 1; oh <= 9; ++oh)
        for (uint32_t ow = 1; ow <= 13; ++ow) {
          const uint32_t sc = takes_col(k.name) ? s : 0;
          Plane in(k.in_size(oh, s), takes_col(k.name) ? k.in_size(ow, sc) : k.in_size(ow, 0), kDepth, 0);
          fill_random(in, seed++, false);
          Plane out(oh, ow, kDepth, kFill);
          const CroutonBatchDesc di = in.desc(kDepth), dout = out.desc(kDepth);
          k.run(&dout, &di, s, sc);
          const Model m = k.model(s, sc);
          for (uint32_t y = 0; y < oh; ++y)
            for (uint32_t x = 0; x < ow; ++x)
              for (uint32_t d = 0; d < kDepth; ++d)
                ASSERT_EQ(out.at(y, x, d), m(in, y, x, d))
                    << k.name << " start " << s << " out " << oh << "x" << ow << " at " << y << "," << x << "," << d;
        }
}

// Codes over the whole range (NaNs with payloads, infinities, subnormals,
// signed zeros): the same steps give the same codes, except that which of two
// NaN operands a sum passes on is the compiler's choice (a NaN either way).
TEST(ResizeFp16Kernels, EveryCodeFollowsTheModel) {
  std::mt19937 rng(2024);
  for (const Ratio& k : ratios())
    for (uint32_t s : {0u, 3u})
      for (uint32_t oh : {1u, 8u, 9u})
        for (uint32_t ow : {1u, 6u, 13u}) {
          const uint32_t sc = takes_col(k.name) ? s : 0;
          Plane in(k.in_size(oh, s), takes_col(k.name) ? k.in_size(ow, sc) : k.in_size(ow, 0), kDepth, 0);
          for (uint32_t h = 0; h < in.H; ++h)
            for (uint32_t w = 0; w < in.W; ++w)
              for (uint32_t d = 0; d < kDepth; ++d) in.at(h, w, d) = uint16_t(rng());
          Plane out(oh, ow, kDepth, kFill);
          const CroutonBatchDesc di = in.desc(kDepth), dout = out.desc(kDepth);
          k.run(&dout, &di, s, sc);
          const Model m = k.model(s, sc);
          for (uint32_t y = 0; y < oh; ++y)
            for (uint32_t x = 0; x < ow; ++x)
              for (uint32_t d = 0; d < kDepth; ++d) {
                const uint16_t got = out.at(y, x, d), want = m(in, y, x, d);
                const bool copies = std::string(k.name) == "xhalf";  // codes moved: every bit counts
                if (!copies && (got & 0x7FFF) > 0x7C00 && (want & 0x7FFF) > 0x7C00) continue;
                ASSERT_EQ(got, want) << k.name << " at " << y << "," << x << "," << d;
              }
        }
}

// Small integer inputs: every kernel's result is the exact bilinear value (no
// step rounds), computed here in double from the input coordinates.
TEST(ResizeFp16Kernels, IntegerInputsGiveExactBilinearValues) {
  struct Case {
    const char* name;
    uint32_t n;
    bool hpc;
  };
  for (const Case c : {Case{"x2", 2, false}, Case{"x4", 4, false}, Case{"x8", 8, false}, Case{"hpc_x2", 2, true},
                       Case{"hpc_x2_8row", 2, true}}) {
    const Ratio& k = *std::find_if(ratios().begin(), ratios().end(), [&](const Ratio& r) { return r.name == std::string(c.name); });
    const uint32_t oh = 16, ow = 12;
    const uint32_t H = (oh - 1) / c.n + 1, W = (ow - 1) / c.n + 1;
    Plane in(H, W, 32, 0);
    fill_random(in, 77, true);
    Plane out(oh, ow, 32, kFill);
    const CroutonBatchDesc di = in.desc(32), dout = out.desc(32);
    k.run(&dout, &di, 0, 0);
    auto coord = [&](uint32_t o, uint32_t size) {
      double p = c.hpc ? (o + 0.5) / c.n - 0.5 : double(o) / c.n;
      return std::clamp(p, 0.0, double(size - 1));
    };
    for (uint32_t y = 0; y < oh; ++y)
      for (uint32_t x = 0; x < ow; ++x)
        for (uint32_t d = 0; d < 32; ++d) {
          const double py = coord(y, H), px = coord(x, W);
          const uint32_t y0 = uint32_t(py), x0 = uint32_t(px);
          const uint32_t y1 = std::min(y0 + 1, H - 1), x1 = std::min(x0 + 1, W - 1);
          const double fy = py - y0, fx = px - x0;
          const double top = f(in.at(y0, x0, d)) * (1 - fx) + f(in.at(y0, x1, d)) * fx;
          const double bot = f(in.at(y1, x0, d)) * (1 - fx) + f(in.at(y1, x1, d)) * fx;
          ASSERT_EQ(double(f(out.at(y, x, d))), top * (1 - fy) + bot * fy) << c.name << " " << y << "," << x << "," << d;
        }
  }
}

TEST(ResizeFp16Kernels, HalfPixelFormsAgreeBitForBit) {
  uint32_t seed = 500;
  for (uint32_t rc : {0u, 1u, 2u, 5u})
    for (uint32_t oh : {1u, 5u, 6u, 8u, 9u, 16u, 23u, 40u})
      for (uint32_t ow : {1u, 4u, 7u}) {
        Plane in(uint32_t(first_of(rc)) + oh / 2 + 1, 5, 64, 0);
        fill_random(in, seed++, false);
        // A NaN and infinities among the values.
        in.at(0, 0, 3) = 0x7E01;
        in.at(in.H - 1, 2, 7) = 0x7C00;
        in.at(in.H / 2, 1, 9) = 0xFC00;
        Plane a(oh, ow, 64, kFill), b(oh, ow, 64, kFill);
        const CroutonBatchDesc di = in.desc(64), da = a.desc(64), db = b.desc(64);
        resizebilin_hf_hpc_x2(&da, &di, rc, 1);
        resizebilin_hf_hpc_x2_8row(&db, &di, rc, 1);
        // Every row pair the row-pair kernel writes.
        for (uint32_t y = 0; y < 2 * ((oh + 1) / 2); ++y)
          for (uint32_t x = 0; x < 2 * ((ow + 1) / 2); ++x)
            for (uint32_t d = 0; d < 64; ++d)
              ASSERT_EQ(a.at(y, x, d), b.at(y, x, d)) << "code " << rc << " out " << oh << "x" << ow << " at " << y
                                                       << "," << x << "," << d;
      }
}

TEST(ResizeFp16Kernels, HeightOneStillWritesTheWholeBlockRow) {
  Plane in(1, 2, 32, 0);
  fill_random(in, 9, false);
  Plane out(1, 4, 32, kFill);
  const CroutonBatchDesc di = in.desc(32), dout = out.desc(32);
  resizebilin_hf_x2(&dout, &di, 0);
  // Rows 1-7 of the block are padding but computed: the clamped rows repeat row 0.
  for (uint32_t y = 1; y < 8; ++y)
    for (uint32_t x = 0; x < 4; ++x)
      for (uint32_t d = 0; d < 32; ++d) EXPECT_EQ(out.at(y, x, d), out.at(0, x, d));
}

TEST(ResizeFp16Kernels, InputWidthOneReplicatesTheColumn) {
  for (uint32_t n : {2u, 4u, 8u}) {
    Plane in(3, 1, 32, 0);
    fill_random(in, n, false);
    Plane out(8, 12, 32, kFill);
    const CroutonBatchDesc di = in.desc(32), dout = out.desc(32);
    n == 2 ? resizebilin_hf_x2(&dout, &di, 0) : n == 4 ? resizebilin_hf_x4(&dout, &di, 0) : resizebilin_hf_x8(&dout, &di, 0);
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 1; x < 12; ++x)
        for (uint32_t d = 0; d < 32; ++d) EXPECT_EQ(out.at(y, x, d), out.at(y, 0, d)) << "x" << n;
  }
}

TEST(ResizeFp16Kernels, HalfPixelStartCodeZeroReplicatesRowZero) {
  Plane in(4, 4, 32, 0);
  fill_random(in, 31, false);
  Plane out(8, 8, 32, kFill);
  const CroutonBatchDesc di = in.desc(32), dout = out.desc(32);
  resizebilin_hf_hpc_x2(&dout, &di, 0, 0);
  for (uint32_t x = 0; x < 8; ++x)
    for (uint32_t d = 0; d < 32; ++d) {
      const uint32_t w = x / 2, wp = w ? w - 1 : 0, wn = std::min(w + 1, 3u);
      const float a = f(in.at(0, wp, d)), b = f(in.at(0, w, d)), c = f(in.at(0, wn, d));
      EXPECT_EQ(out.at(0, x, d), x % 2 ? h16(b + 0.25f * (c - b)) : h16(a + 0.75f * (b - a)));
    }
}

TEST(ResizeFp16Kernels, SubsamplingOddWidthZeroesThePartnerColumn) {
  Plane in(6, 10, 32, 0);
  fill_random(in, 4, false);
  Plane out(3, 5, 32, kFill);
  const CroutonBatchDesc di = in.desc(32), dout = out.desc(32);
  resizebilin_hf_xhalf(&dout, &di, 0, 0);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t d = 0; d < 32; ++d) {
      EXPECT_EQ(out.at(y, 4, d), in.at(2 * y, 8, d));
      EXPECT_EQ(out.at(y, 5, d), 0) << "padding column";
      EXPECT_EQ(out.at(y, 6, d), kFill) << "past the step";
    }
}

// Starts past the input read its last row (and column) instead of blocks
// outside it.
TEST(ResizeFp16Kernels, StartsPastTheInputStayInside) {
  Plane in(2, 3, 32, 0);
  fill_random(in, 12, false);
  for (const Ratio& k : ratios()) {
    Plane out(8, 8, 32, kFill);
    const CroutonBatchDesc di = in.desc(32), dout = out.desc(32);
    k.run(&dout, &di, 1000, 1000);
    const Model m = k.model(1000, takes_col(k.name) ? 1000 : 0);
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x)
        for (uint32_t d = 0; d < 32; ++d) ASSERT_EQ(out.at(y, x, d), m(in, y, x, d)) << k.name;
  }
}

}  // namespace
}  // namespace resize_fp16_test
}  // namespace kernels_test
