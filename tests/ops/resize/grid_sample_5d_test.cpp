// Volumetric grid sampling: the references against an exact float model, the
// 16-bit trilinear body bit-exact against a model of its fixed-point steps
// with generated coefficient tables, the on-centre codes, one axis out of
// range, the one-channel gather form equal to the general body, and the
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ops/resize/grid_sample.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/resize/grid_sample_tables.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"

namespace ops_int_test {
namespace grid_sample_5d_test {
namespace {

namespace gs = trisk::grid_sample;

// Runs the 5-D grid sampling op through OpRunner and compares its output with models written here
// as plain loops. model_ref works in float and judges the reference op, also for 8-bit data once
// the codes are dequantized and the result is quantized again. model16 works in integers and
// judges the 16-bit bodies. It reads the same coefficient table that run16 hands to the op, so a
// Vol and its table must share grid offset, step and sizes. The last test calls the body directly
// and also checks the memory behind its output.
OpTensor fi(std::vector<int32_t> v) { return tensor("fi", {1, 1, 1, uint32_t(v.size())}, bytes_of(v)); }
OpTensor ff1(float f) { return tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{f})); }

// Copies the bytes instead of casting the pointer, so alignment and aliasing don't matter. Bytes
// past the last whole T are dropped, and an empty buffer skips the memcpy because data() may be
// null.
template <class T>
std::vector<T> as(std::vector<uint8_t> const& b) {
  std::vector<T> v(b.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}
using grid_tables::code_bytes;
using grid_tables::codes_of;

// ---- the references ----

float map(float g, unsigned S, bool ac, int32_t pad) { return gs::map_coord(g, S, ac, pad); }

// Float model for one volume di = {Z, H, W, D} and output points dg = {Zo, Ho, Wo, 3}. The padding
// mode acts only through map(); afterwards a tap that is still outside reads 0.
std::vector<float> model_ref(std::vector<float> const& in, std::vector<uint32_t> const& di, std::vector<float> const& g,
                             std::vector<uint32_t> const& dg, bool ac, int32_t mode, int32_t pad) {
  const uint32_t Z = di[0], H = di[1], W = di[2], D = di[3];
  std::vector<float> out(size_t(dg[0]) * dg[1] * dg[2] * D);
  auto v = [&](int z, int y, int x, uint32_t c) {
    if (z < 0 || y < 0 || x < 0 || z >= int(Z) || y >= int(H) || x >= int(W)) return 0.0f;
    // Channels are innermost: with di = {3, 4, 5, 2}, voxel (1, 2, 3) channel 1 is element ((1 * 4
    // + 2) * 5 + 3) * 2 + 1 = 67.
    return in[((size_t(z) * H + y) * W + x) * D + c];
  };
  for (uint32_t zo = 0; zo < dg[0]; ++zo)
    for (uint32_t ho = 0; ho < dg[1]; ++ho)
      for (uint32_t wo = 0; wo < dg[2]; ++wo) {
        const size_t p = (size_t(zo) * dg[1] + ho) * dg[2] + wo;
        // A grid triple is stored x, y, z while the shape is Z, H, W, so component 0 pairs with W
        // and component 2 with Z.
        const float px = map(g[p * 3], W, ac, pad), py = map(g[p * 3 + 1], H, ac, pad), pz = map(g[p * 3 + 2], Z, ac, pad);
        for (uint32_t c = 0; c < D; ++c) {
          float r;
          if (mode != 0) {
            // rint rounds ties to even in the default rounding mode: 0.5 picks voxel 0 and 1.5
            // picks voxel 2.
            r = v(int(std::rint(pz)), int(std::rint(py)), int(std::rint(px)), c);
          } else {
            // floor, not a cast: -0.25 must give voxel -1 with fraction 0.75, whereas truncation
            // would give voxel 0 and a negative fraction.
            const int x0 = int(std::floor(px)), y0 = int(std::floor(py)), z0 = int(std::floor(pz));
            const float fx = px - float(x0), fy = py - float(y0), fz = pz - float(z0);
            const float ax[2] = {1 - fx, fx}, ay[2] = {1 - fy, fy}, az[2] = {1 - fz, fz};
            // Each entry is a {z, y, x} tap offset. Float sums depend on their order and the
            // caller compares for equality, so reordering these taps or splitting the fma below
            // can change the last bit.
            const int order[8][3] = {{0, 0, 1}, {0, 0, 0}, {0, 1, 0}, {0, 1, 1}, {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}};
            r = 0.0f;
            for (auto const& o : order)
              r = std::fma(az[o[0]] * ay[o[1]] * ax[o[2]], v(z0 + o[0], y0 + o[1], x0 + o[2], c), r);
          }
          out[p * D + c] = r;
        }
      }
  return out;
}

TEST(GridSample5dReference, EqualsAnExactFloatModelAndNearestModesAgree) {
  OpRunner runner;
  const std::vector<uint32_t> di = {3, 4, 5, 2}, dg = {2, 3, 4, 3};
  std::mt19937 rng(5);
  std::vector<float> in(3 * 4 * 5 * 2), grid(2 * 3 * 4 * 3);
  // Inputs are sixteenths in [-62.5, 62.5], exact in float. The grid spans [-1.4, 1.4], so points
  // fall both inside and outside the volume.
  for (auto& f : in) f = float(int(rng() % 2001) - 1000) / 16.0f;
  for (auto& f : grid) f = float(int(rng() % 2801) - 1400) / 1000.0f;
  grid[0] = 30.0f;  // far out along x
  for (float align : {0.0f, 1.0f})
    for (int32_t mode : {0, 1, 2})
      for (int32_t pad : {0, 1, 2}) {
        auto r = runner.run("GridSample5D.reduced@t*4.fi*2",
                            {tensor("ff", di, bytes_of(in)), tensor("ff", dg, bytes_of(grid)), ff1(align), fi({mode}),
                             fi({pad})},
                            out_of("ff", {2, 3, 4, 2}));
        ASSERT_EQ(r.status, 0);
        // Exact float equality, with no tolerance.
        EXPECT_EQ(as<float>(r.elements), model_ref(in, di, grid, dg, align != 0.0f, mode, pad))
            << align << " " << mode << " " << pad;
      }
  // Modes 1 and 2 are both nearest.
  std::vector<uint8_t> nearest[2];
  for (int32_t mode : {1, 2}) {
    auto r = runner.run("GridSample5D.reduced@t*4.fi*2",
                        {tensor("ff", di, bytes_of(in)), tensor("ff", dg, bytes_of(grid)), ff1(0.0f), fi({mode}),
                         fi({0})},
                        out_of("ff", {2, 3, 4, 2}));
    nearest[mode - 1] = r.elements;
  }
  EXPECT_EQ(nearest[0], nearest[1]);
  // Z = 1 with align-corners on: every z maps to plane 0 (reflection too).
  const std::vector<uint32_t> d1 = {1, 4, 5, 2};
  // The first 40 values are plane 0 of the volume above: 4 * 5 * 2.
  std::vector<float> one(in.begin(), in.begin() + 40);
  for (int32_t pad : {0, 2}) {
    auto r = runner.run("GridSample5D.reduced@t*4.fi*2",
                        {tensor("ff", d1, bytes_of(one)), tensor("ff", dg, bytes_of(grid)), ff1(1.0f), fi({0}),
                         fi({pad})},
                        out_of("ff", {2, 3, 4, 2}));
    ASSERT_EQ(r.status, 0);
    auto flat = grid;
    // The op gets the random z values and the model gets z = -1 throughout, so equality shows that
    // z has no effect on a single plane.
    for (size_t p = 0; p < flat.size() / 3; ++p) flat[p * 3 + 2] = -1.0f;  // plane 0's centre
    EXPECT_EQ(as<float>(r.elements), model_ref(one, d1, flat, dg, true, 0, pad)) << pad;
  }
}

TEST(GridSample5dReference, The8BitFormDequantizesAndRoundsHalfEven) {
  OpRunner runner;
  const std::vector<uint32_t> di = {2, 3, 4, 3}, dg = {1, 2, 5, 3};
  std::mt19937 rng(9);
  std::vector<uint8_t> in(2 * 3 * 4 * 3), grid(30);
  for (auto& q : in) q = uint8_t(rng());
  // Codes 60 to 195 about the offset 128 with step 1/64 give coordinates from -1.0625 to about
  // 1.047, just past both edges.
  for (auto& q : grid) q = uint8_t(60 + rng() % 136);
  const int32_t izp = 40, gzp = 128, ozp = 90;
  // All three steps are powers of two, so dequantizing and the factor 1 / ost = 4 are exact and
  // ties stay true ties.
  const float ist = 0.125f, gst = 1.0f / 64, ost = 0.25f;
  for (int32_t mode : {0, 1})
    for (int32_t pad : {0, 1, 2}) {
      auto r = runner.run("GridSample5D.reduced@fB*3.t.fi*2",
                          {tensor("fB", di, in, izp, ist), tensor("fB", dg, grid, gzp, gst), ff1(0.0f), fi({mode}),
                           fi({pad})},
                          out_of("fB", {1, 2, 5, 3}, ozp, ost));
      ASSERT_EQ(r.status, 0);
      std::vector<float> fin, fg;
      for (auto q : in) fin.push_back(float(int(q) - izp) * ist);
      for (auto q : grid) fg.push_back(float(int(q) - gzp) * gst);
      const auto real = model_ref(fin, di, fg, dg, false, mode, pad);
      std::vector<uint8_t> want;
      for (float f : real) {
        // The offset is added inside the fma, before rint, so the parity that decides a tie is
        // that of the final code. Clamping to 0..255 comes last.
        const float q = std::rint(std::fma(f, 1.0f / ost, float(ozp)));
        want.push_back(uint8_t(std::min(std::max(q, 0.0f), 255.0f)));
      }
      EXPECT_EQ(r.elements, want) << mode << " " << pad;
    }
  // 0.5 and 1.5 past the zero offset round to even codes: 90 and 92.
  const std::vector<uint8_t> half = {uint8_t(izp + 1), uint8_t(izp + 3)};  // 0.125 and 0.375: 0.5 and 1.5 output steps
  for (unsigned k = 0; k < 2; ++k) {
    auto r = runner.run("GridSample5D.reduced@fB*3.t.fi*2",
                        {tensor("fB", {1, 1, 1, 1}, {half[k]}, izp, ist), tensor("fB", {1, 1, 1, 3}, {128, 128, 128}, 128, gst),
                         ff1(1.0f), fi({0}), fi({0})},
                        out_of("fB", {1, 1, 1, 1}, ozp, ost));
    ASSERT_EQ(r.status, 0);
    // The pair is needed: rounding halves up would give 91 and 92, truncation 90 and 91. Only ties
    // to even gives 90 and 92.
    EXPECT_EQ(r.elements.at(0), k == 0 ? 90 : 92) << k;
  }
}

// ---- the 16-bit fixed-point body ----

std::vector<int32_t> coef5(int32_t zp, float step, unsigned Z, unsigned H, unsigned W, bool ac, int32_t pad) {
  return grid_tables::coef_words(16, zp, step, Z, H, W, ac, pad);
}

// Saturates to the int32 range while keeping the 64-bit type, so sums can be formed without
// overflow and then clamped.
int64_t s32(int64_t v) { return std::min<int64_t>(std::max<int64_t>(v, INT32_MIN), INT32_MAX); }

// The stated steps, one point and channel at a time.
std::vector<uint32_t> model16(std::vector<uint32_t> const& in, std::vector<uint32_t> const& di,
                              std::vector<uint32_t> const& grid, uint32_t points, std::vector<int32_t> const& w,
                              int32_t pad, uint32_t zo) {
  // Table words as used here: 0 to 5 are slope and intercept pairs for x, y, z; 8 to 10 the
  // reflection bases; 11 the low end shared by all axes; 12 to 14 the spans; 15 to 17 the high
  // ends. They are read as arguments whatever the padding, so the model needs 18 words even when
  // the op accepts 17.
  const uint32_t Z = di[0], H = di[1], W = di[2], D = di[3];
  std::vector<uint32_t> out;
  auto axis = [&](uint32_t q, int32_t sl, int32_t ic, int32_t base, int32_t span8, int32_t high, uint32_t S, int32_t* i,
                  uint32_t* f) {
    // x is a voxel coordinate with 16 fraction bits. Code 32768 is centred to 0 and leaves just
    // the intercept ic. The product is rounded by the added 32768 before the shift, and each of
    // the two results is saturated.
    int64_t x = s32(s32((int64_t(sl) * (int32_t(q) - 32768) * 2 + 32768) >> 16) + ic);
    if (pad == 2) {
      // Reflection folds the distance from base: bit 16 tells whether the count of whole spans is
      // odd, the low 16 bits how far into the span the point lies. For d = 0x18000 the count is 1,
      // so x runs back from high by half a span; for d = 0x08000 it runs up from word 11.
      const uint32_t d = uint32_t(std::llabs(x - base));
      const int32_t extra = int32_t(uint32_t(d & 0xFFFF) * uint32_t(span8)) >> 3;
      x = (d >> 16) & 1 ? s32(int64_t(high) - extra) : s32(int64_t(w[11]) + extra);
    }
    *i = int32_t(x) >> 16;
    *f = uint32_t(x) & 0xFFFF;
    if (pad == 1 || pad == 2) {
      const int32_t j = std::max<int32_t>(std::min<int32_t>(*i, int32_t(S) - 1), 0);
      // A clamped index, or the last one, drops its fraction so that the tap at i + 1 has no
      // weight. With S = 5, index 4 would otherwise blend in voxel 5, which reads as zo. Other
      // padding values skip this and let outside taps read zo.
      if (j != *i || j == int32_t(S) - 1) *f = 0;
      *i = j;
    }
  };
  // The weight of a is capped at 65535, so at f = 0 the weights add up to 65535 instead of 65536.
  // A blend with no fraction can therefore lose a code: a = 40000 gives 39999.
  auto lerp = [](uint64_t a, uint64_t b, uint64_t f) {
    return std::min<uint64_t>((a * std::min<uint64_t>(65536 - f, 65535) + b * f + 32768) >> 16, 65535);
  };
  for (uint32_t p = 0; p < points; ++p) {
    int32_t ix, iy, iz;
    uint32_t fx, fy, fz;
    axis(grid[p * 3], w[0], w[1], w[8], w[12], w[15], W, &ix, &fx);
    axis(grid[p * 3 + 1], w[2], w[3], w[9], w[13], w[16], H, &iy, &fy);
    axis(grid[p * 3 + 2], w[4], w[5], w[10], w[14], w[17], Z, &iz, &fz);
    for (uint32_t c = 0; c < D; ++c) {
      auto v = [&](int32_t z, int32_t y, int32_t x) -> uint64_t {
        if (z < 0 || y < 0 || x < 0 || z >= int32_t(Z) || y >= int32_t(H) || x >= int32_t(W)) return zo;
        return in[((uint64_t(z) * H + y) * W + x) * D + c];
      };
      // Blends along x, then y, then z. Each lerp rounds to a whole code, so another axis order
      // could differ in the last codes and break the bit-exact comparison.
      const uint64_t c0 = lerp(lerp(v(iz, iy, ix), v(iz, iy, ix + 1), fx), lerp(v(iz, iy + 1, ix), v(iz, iy + 1, ix + 1), fx), fy);
      const uint64_t c1 =
          lerp(lerp(v(iz + 1, iy, ix), v(iz + 1, iy, ix + 1), fx), lerp(v(iz + 1, iy + 1, ix), v(iz + 1, iy + 1, ix + 1), fx), fy);
      out.push_back(uint32_t(lerp(c0, c1, fz)));
    }
  }
  return out;
}

// Shapes and unpacked codes of one case; code_bytes packs the codes to 16 bits when run16 builds
// the tensors.
struct Vol {
  std::vector<uint32_t> di, dg, in, grid;
};
Vol volume(std::vector<uint32_t> di, std::vector<uint32_t> dg, int32_t gzp, float gst, uint32_t seed) {
  Vol v{di, dg, {}, {}};
  std::mt19937 rng(seed);
  for (uint32_t i = 0; i < di[0] * di[1] * di[2] * di[3]; ++i) v.in.push_back(rng() % 65536);
  for (uint32_t i = 0; i < dg[0] * dg[1] * dg[2] * 3; ++i) {
    double g = -1.2 + 2.4 * double(rng() % 10001) / 10000.0;
    // About one value in 19 is thrown to 3 or -3, which the clamp below turns into an end code.
    // With step 1/24000 and offset 32700, 3.0 would be code 104700 and becomes 65535, a coordinate
    // near 1.37.
    if (rng() % 19 == 0) g = rng() & 1 ? 3.0 : -3.0;
    v.grid.push_back(uint32_t(std::min<long>(std::max<long>(std::lround(g / gst) + gzp, 0), 65535)));
  }
  return v;
}

// Align is passed as 0 even for tables built with align on, so that choice reaches the op through
// coef alone. Output and input share offset and step, which lets the output codes be compared with
// the model's directly.
OpRunner::Result run16(OpRunner& runner, std::string const& sig, std::string const& t, Vol const& v, int32_t pad,
                       std::vector<int32_t> const& coef, int32_t izp, int32_t gzp, float gst) {
  return runner.run(sig,
                    {tensor(t, v.di, code_bytes(v.in, 16), izp, 0.001f),
                     tensor(t, v.dg, code_bytes(v.grid, 16), gzp, gst), ff1(0.0f), fi({0}), fi({pad}), fi({0}),
                     fi(coef)},
                    out_of(t, {v.dg[0], v.dg[1], v.dg[2], v.di[3]}, izp, 0.001f));
}

TEST(GridSample5dFixed, EveryFormIsTheModelAndTheGatherFormEqualsTheGeneralOne) {
  OpRunner runner;
  const int32_t gzp = 32700, izp = 29000;
  const float gst = 1.0f / 24000;
  unsigned seed = 40;
  // Z = 1 as well: with align on every z maps to plane 0.
  for (auto [Z, D] : std::vector<std::pair<uint32_t, uint32_t>>{{3, 1}, {3, 3}, {3, 70}, {1, 1}, {1, 4}})
    for (int32_t pad : {0, 1, 2, 9})
      for (bool ac : {false, true}) {
        const Vol v = volume({Z, 4, 5, D}, {2, 3, 23, 3}, gzp, gst, seed++);
        const auto coef = coef5(gzp, gst, Z, 4, 5, ac, pad);
        const auto want = model16(v.in, v.di, v.grid, 2 * 3 * 23, coef, pad, uint32_t(izp));
        if (Z == 1 && ac && pad != 0 && pad != 9) {
          // Border and reflection on one plane: every point reads plane 0 alone.
          Vol flat = v;
          for (size_t p = 0; p < flat.grid.size() / 3; ++p) flat.grid[p * 3 + 2] = 0;
          // Checks the model against itself: with S = 1 the only index is also the last, so the
          // fraction is dropped and any z code gives the same result.
          EXPECT_EQ(model16(flat.in, flat.di, flat.grid, 2 * 3 * 23, coef, pad, uint32_t(izp)), want);
        }
        for (auto [sig, t] : std::vector<std::pair<std::string, std::string>>{
                 {"GridSample5D.reduced.u16@fH*3.t.fi*4", "fH"}, {"GridSample5D.reduced.u16.tcm@FH*3.t.fi*4", "FH"}}) {
          auto r = run16(runner, sig, t, v, pad, coef, izp, gzp, gst);
          ASSERT_EQ(r.load, 0) << sig;
          ASSERT_EQ(r.status, 0) << sig;
          EXPECT_EQ(codes_of(r.elements, 16), want) << sig << " D " << D << " pad " << pad << " ac " << ac;
        }
        // The gather form takes one channel only; the refusal test below gives it two and expects
        // 2.
        if (D == 1) {
          auto r = run16(runner, "GridSample5D.reduced.d1@FH*3.t.fi*4", "FH", v, pad, coef, izp, gzp, gst);
          ASSERT_EQ(r.status, 0);
          EXPECT_EQ(codes_of(r.elements, 16), want) << "d1 pad " << pad << " ac " << ac;
        }
      }
}

TEST(GridSample5dFixed, OnCentreCodesLoseOnePerBlendAbove32768) {
  OpRunner runner;
  // One voxel per code at (1, 1, 1) of a 3x3x3 volume; the grid code 32768
  // (centred 0) with align on maps to the middle voxel's centre.
  const int32_t gzp = 32768;
  const float gst = 1.0f / 16384;
  const auto coef = coef5(gzp, gst, 3, 3, 3, true, 0);
  for (auto [c, want] : std::vector<std::pair<uint32_t, uint32_t>>{
           {32768, 32768}, {32769, 32768}, {32770, 32768}, {40000, 39997}, {1000, 1000}}) {
    Vol v{{3, 3, 3, 1}, {1, 1, 1, 3}, std::vector<uint32_t>(27, 7), {32768, 32768, 32768}};
    // Element 13 is (1 * 3 + 1) * 3 + 1, the middle voxel. Its neighbours hold 7 but enter with
    // weight 0, so the expected change comes from the blends alone.
    v.in[13] = c;
    for (std::string sig : {"GridSample5D.reduced.u16@fH*3.t.fi*4", "GridSample5D.reduced.d1@FH*3.t.fi*4"}) {
      auto r = run16(runner, sig, sig.find("d1") != std::string::npos ? "FH" : "fH", v, 0, coef, 0, gzp, gst);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(codes_of(r.elements, 16).at(0), want) << c << " " << sig;
    }
  }
  // 32769 -> c - 1, 32770 -> c - 2: the stated chain of three blends.
  auto chain = [](uint64_t c) {
    // One blend at fraction 0: c * 65535 + 32768 equals c * 65536 + (32768 - c), so the shift
    // drops one code exactly when c is above 32768. 40000 goes to 39999, 39998, 39997, while 32770
    // stops at 32768.
    for (int k = 0; k < 3; ++k) c = (c * 65535 + 32768) >> 16;
    return c;
  };
  EXPECT_EQ(chain(32769), 32768u);
  EXPECT_EQ(chain(32770), 32768u);
  EXPECT_EQ(chain(40000), 39997u);
}

TEST(GridSample5dFixed, OneAxisOutOfRangeReadsTheZeroOffsetOnThatSide) {
  OpRunner runner;
  // z = -0.5 under zeros padding (align off, Z = 2): the lower plane is
  // outside, so the result lies half-way between the zero offset and plane 0.
  const int32_t gzp = 32768, izp = 20000;
  const float gst = 1.0f / 32768;
  const auto coef = coef5(gzp, gst, 2, 2, 2, false, 0);
  // Plane 0 holds 40000 and plane 1 holds 10000, so a tap taken from the wrong plane moves the
  // result far beyond the tolerance.
  Vol v{{2, 2, 2, 1}, {1, 1, 1, 3}, {40000, 40000, 40000, 40000, 10000, 10000, 10000, 10000}, {}};
  // x, y on pixel 0's centre (-0.5 normalised), z = -1 (the outer edge, -0.5 in voxels).
  v.grid = {uint32_t(32768 - 16384), uint32_t(32768 - 16384), 0};
  auto r = run16(runner, "GridSample5D.reduced.u16@fH*3.t.fi*4", "fH", v, 0, coef, izp, gzp, gst);
  ASSERT_EQ(r.status, 0);
  const auto want = model16(v.in, v.di, v.grid, 1, coef, 0, uint32_t(izp));
  EXPECT_EQ(codes_of(r.elements, 16), want);
  // Half-way is 30000. The x and y blends take 40000 down to 39998 while 20000 stays, so exact
  // fractions give 29999; the tolerance covers such losses.
  EXPECT_NEAR(double(want.at(0)), (izp + 40000) / 2.0, 2.0);
}

TEST(GridSample5dRefusals, MoreChannelsForTheGatherFormShortTablesAndBadShapesGive2) {
  OpRunner runner;
  const int32_t gzp = 32700;
  const float gst = 1.0f / 24000;
  const Vol v = volume({2, 3, 4, 2}, {1, 2, 3, 3}, gzp, gst, 3);
  const auto coef = coef5(gzp, gst, 2, 3, 4, false, 2);
  // Only the channel count is wrong here: the table is complete and the padding is 0.
  EXPECT_EQ(low_byte(run16(runner, "GridSample5D.reduced.d1@FH*3.t.fi*4", "FH", v, 0, coef, 0, gzp, gst).status), 2u);
  // Reflection reads 18 words.
  std::vector<int32_t> short_coef(coef.begin(), coef.begin() + 17);
  EXPECT_EQ(low_byte(run16(runner, "GridSample5D.reduced.u16@fH*3.t.fi*4", "fH", v, 2, short_coef, 0, gzp, gst).status),
            2u);
  // The same 17 words pass without reflection, so the refusal above depends on the padding and not
  // on the length alone.
  EXPECT_EQ(run16(runner, "GridSample5D.reduced.u16@fH*3.t.fi*4", "fH", v, 0, short_coef, 0, gzp, gst).status, 0);
  // A grid of pairs.
  Vol pairs = v;
  pairs.dg[3] = 2;
  // 1 * 2 * 3 points of two components need 12 codes, keeping shape and data consistent so that
  // the last dimension is the only fault.
  pairs.grid.resize(12);
  EXPECT_EQ(low_byte(run16(runner, "GridSample5D.reduced.u16@fH*3.t.fi*4", "fH", pairs, 0, coef, 0, gzp, gst).status),
            2u);
}

// Direct calls: the reads stay inside the input, the stores inside the output,
// and a refusal writes nothing.
TEST(GridSample5dFixed, ReadsAndWritesStayInsideTheirTensors) {
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({2, 2, 3, 5}, 100);
  auto& grid = ts.make<QuantUint16Tensor>({1, 1, 7, 3}, 32768, 1.0f / 16384);
  auto& out = ts.make<QuantUint16Tensor>({1, 1, 7, 5}, 100);
  auto& align = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& mode = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& pad = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& coef = ts.make<Int32Tensor>({1, 1, 1, 18});
  at(align, 0, 0, 0, 0) = 0.0f;
  at(mode, 0, 0, 0, 0) = 0;
  at(pad, 0, 0, 0, 0) = 0;
  const auto w = coef5(32768, 1.0f / 16384, 2, 2, 3, false, 0);
  for (unsigned k = 0; k < 18; ++k) at(coef, 0, 0, 0, k) = w[k];
  std::vector<uint32_t> vin;
  for (unsigned k = 0; k < 60; ++k) {
    // k counts voxels in storage order, 30 per plane, 15 per row and 5 per pixel. The values are
    // all different and at most 59007, so a wrong read changes the result.
    at(in, k / 30, (k / 15) % 2, (k / 5) % 3, k % 5) = uint16_t(1000 * k + 7);
    vin.push_back(1000 * k + 7);
  }
  // Points on the far corner, so the last tap is the input's last pixel.
  const uint32_t g[7][3] = {{65535, 65535, 65535}, {60000, 60000, 60000}, {32768, 32768, 32768}, {0, 0, 0},
                            {49152, 49152, 49152}, {65000, 1, 40000},     {50000, 50000, 50000}};
  std::vector<uint32_t> vg;
  for (unsigned p = 0; p < 7; ++p)
    for (unsigned k = 0; k < 3; ++k) at(grid, 0, 0, p, k) = uint16_t(g[p][k]), vg.push_back(g[p][k]);
  at(pad, 0, 0, 0, 0) = 7;  // no reflection words read: 6 of them suffice
  EXPECT_EQ(gridsample_5d_impl_u16<QuantUint16Tensor>(out, in, grid, align, mode, pad, coef, coef), 0);
  // The 64 bytes behind the output must still hold the canary. The output is 70 bytes, less than
  // one 128-byte vector, so a full-width store would show here.
  EXPECT_EQ(std::memcmp(after_storage(out), std::vector<uint8_t>(64, kCanary).data(), 64), 0);
  std::vector<uint32_t> got;
  for (unsigned p = 0; p < 7; ++p)
    for (unsigned c = 0; c < 5; ++c) got.push_back(at(out, 0, 0, p, c));
  // Padding 7 goes to the model as well, which treats it as zeros padding with the offset 100.
  EXPECT_EQ(got, model16(vin, {2, 2, 3, 5}, vg, 7, w, 7, 100));
  auto& out2 = ts.make<QuantUint16Tensor>({1, 1, 6, 5}, 100);  // one point short
  EXPECT_EQ(gridsample_5d_impl_u16<QuantUint16Tensor>(out2, in, grid, align, mode, pad, coef, coef), 2);
  // The shape check has to come before the first store, since even a partial write would fail
  // this.
  EXPECT_TRUE(untouched(out2));
}

}  // namespace
}  // namespace grid_sample_5d_test
}  // namespace ops_int_test
