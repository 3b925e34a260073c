// The resize kernels against each ratio's weight formula written here: phase
// weight tables, the edge rule as clamps, the 32.32 positions of the general
// ratios. Output slices sit in canary arenas, so a byte written past the slice
// shows.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <functional>
#include <string>
#include <vector>

#include "kernels/resize_tables.h"
#include "resize_kernels.h"
#include "tests/kernels/crouton_fixture.h"

namespace kernels_test {
namespace resize_test {
namespace {

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

// Weights a and b apply to pixels lo and lo + 1. Here lo may be -1 or past the last pixel; px
// clamps it when reading.
struct Pair {
  int32_t lo, a, b;
};

// Phase weights: asymmetric (on r, r + 1) and half-pixel (first half on k - 1, k).
const std::vector<std::vector<std::array<int32_t, 2>>> kAsym = {
    {}, {}, {{2, 0}, {1, 1}}, {}, {{4, 0}, {3, 1}, {2, 2}, {1, 3}}, {}, {}, {}, {{8, 0}, {7, 1}, {6, 2}, {5, 3}, {4, 4}, {3, 5}, {2, 6}, {1, 7}}};
// Indexed by ratio, then by phase. The ratios not tested have empty rows, so n must be 2, 4 or 8.
// Each pair sums to 2n here and to n in the table above.
const std::vector<std::vector<std::array<int32_t, 2>>> kHpc = {
    {}, {}, {{1, 3}, {3, 1}}, {}, {{3, 5}, {1, 7}, {7, 1}, {5, 3}}, {}, {}, {},
    {{7, 9}, {5, 11}, {3, 13}, {1, 15}, {15, 1}, {13, 3}, {11, 5}, {9, 7}}};

// The first half of the half-pixel phases lies before the centre of pixel k, so it pairs k - 1
// with k. For n = 2 and first = -1, output 0 takes pixels -1 and 0 with weights 1 and 3, and
// output 1 takes 0 and 1 with weights 3 and 1.
Pair tap(bool hpc, int32_t n, int32_t first, int32_t i) {
  const int32_t j = i % n;
  if (!hpc) return {first + i / n, kAsym[n][j][0], kAsym[n][j][1]};
  const int32_t k = first + 1 + i / n;
  return {j < n / 2 ? k - 1 : k, kHpc[n][j][0], kHpc[n][j][1]};
}

// Reads a pixel with the row and column held inside the map, which is the edge rule of the
// bilinear tests: row -1 reads row 0 and row h reads row h - 1.
template <typename T>
int64_t px(const Crouton& in, int32_t h, int32_t w, int32_t r, int32_t c, uint32_t ch) {
  return in.get<T>(0, uint32_t(clamp64(r, 0, h - 1)), uint32_t(clamp64(c, 0, w - 1)), ch);
}

// One kernel with the facts that choose its weights: element width, sampling grid and ratio. The
// run wrapper hides whether the kernel takes a first column.
struct BilinCase {
  const char* name;
  bool wide, hpc;
  int32_t n;
  bool takes_col;
  std::function<void(const CroutonBatchDesc*, const CroutonBatchDesc*, int32_t, int32_t)> run;
};

#define R1(f) [](const CroutonBatchDesc* o, const CroutonBatchDesc* i, int32_t r, int32_t) { f(o, i, r); }
#define R2(f) [](const CroutonBatchDesc* o, const CroutonBatchDesc* i, int32_t r, int32_t c) { f(o, i, r, c); }

TEST(ResizeBilinear, EveryFixedRatioAgainstItsWeights) {
  const std::vector<BilinCase> cases = {
      {"resizebilin_b_x2", false, false, 2, false, R1(resizebilin_b_x2)},
      {"resizebilin_h_x2", true, false, 2, false, R1(resizebilin_h_x2)},
      {"resizebilin_b_x4", false, false, 4, false, R1(resizebilin_b_x4)},
      {"resizebilin_h_x4", true, false, 4, false, R1(resizebilin_h_x4)},
      {"resizebilin_b_x8", false, false, 8, true, R2(resizebilin_b_x8)},
      {"resizebilin_h_x8", true, false, 8, true, R2(resizebilin_h_x8)},
      {"resizebilin_b_hpc_x2", false, true, 2, true, R2(resizebilin_b_hpc_x2)},
      {"resizebilin_h_hpc_x2", true, true, 2, true, R2(resizebilin_h_hpc_x2)},
      {"resizebilin_b_hpc_x4", false, true, 4, true, R2(resizebilin_b_hpc_x4)},
      {"resizebilin_h_hpc_x4", true, true, 4, true, R2(resizebilin_h_hpc_x4)},
      {"resizebilin_h_hpc_x8", true, true, 8, true, R2(resizebilin_h_hpc_x8)},
  };
  for (const BilinCase& bc : cases)
    for (auto [h, w] : std::vector<std::pair<int32_t, int32_t>>{{1, 5}, {4, 7}, {6, 13}, {9, 3}, {3, 1}})
      for (int32_t first_row : {bc.hpc ? -1 : 0, 2})
        for (int32_t first_col : {bc.hpc ? -1 : 0, bc.takes_col && !bc.hpc ? 4 : 1}) {
          // Without a column argument the kernel could not follow a nonzero start, and the
          // expected values would be shifted.
          if (!bc.takes_col && first_col != 0) continue;
          if (first_row >= h || first_col >= w) continue;
          const uint32_t elem = bc.wide ? 2 : 1, d = 40;
          // A first row of -1 yields as many rows as 0. The height is capped at 16 to bound the
          // work, while the width covers the rest of the input row, so the right edge clamp is
          // exercised.
          const int32_t oh = std::min(16, bc.n * (h - std::max(first_row, 0))) , ow = bc.n * (w - std::max(first_col, 0));
          SCOPED_TRACE(std::string(bc.name) + " " + std::to_string(h) + "x" + std::to_string(w) + " first " +
                       std::to_string(first_row) + "," + std::to_string(first_col));
          Crouton in(elem, 1, h, w, d, 3 + h * w), out(elem, 1, oh, ow, d, 8);
          // Log2 of the product of both axes' weight sums. Half-pixel x4 has 8 * 8 = 64, hence 6;
          // asymmetric x8 has 8 * 8 as well, hence 6.
          const uint32_t shift = bc.hpc ? (bc.n == 2 ? 4 : bc.n == 4 ? 6 : 8) : (bc.n == 2 ? 2 : bc.n == 4 ? 4 : 6);
          for (int32_t y = 0; y < oh; ++y)
            for (int32_t x = 0; x < ow; ++x)
              for (uint32_t c = 0; c < d; ++c) {
                const Pair ty = tap(bc.hpc, bc.n, first_row, y), tx = tap(bc.hpc, bc.n, first_col, x);
                int64_t p[2][2];
                for (int i = 0; i < 2; ++i)
                  for (int j = 0; j < 2; ++j)
                    p[i][j] = bc.wide ? px<uint16_t>(in, h, w, ty.lo + i, tx.lo + j, c) : px<uint8_t>(in, h, w, ty.lo + i, tx.lo + j, c);
                int64_t v;
                // The 16-bit asymmetric x2 kernel takes the centre as a rounded mean of two
                // rounded means, unlike its 8-bit counterpart; the other phases use the common
                // weighted sum.
                if (bc.wide && !bc.hpc && bc.n == 2 && ty.b == 1 && tx.b == 1) {
                  v = (((p[0][0] + p[0][1] + 1) >> 1) + ((p[1][0] + p[1][1] + 1) >> 1) + 1) >> 1;
                } else {
                  // The weights sum to 1 << shift, so the result cannot exceed the largest input
                  // pixel and needs no clamp before the narrowing below.
                  v = (ty.a * (tx.a * p[0][0] + tx.b * p[0][1]) + ty.b * (tx.a * p[1][0] + tx.b * p[1][1]) + (int64_t{1} << (shift - 1))) >> shift;
                }
                if (bc.wide) out.expect<uint16_t>(0, y, x, c, uint16_t(v));
                else out.expect<uint8_t>(0, y, x, c, uint8_t(v));
              }
          // Expectations are recorded before the kernel runs; nothing is recorded for the input,
          // so its check demands that it stay as built.
          const CroutonBatchDesc od = out.desc(), id = in.desc();
          bc.run(&od, &id, first_row, first_col);
          EXPECT_CROUTON_OK(out, "output");
          EXPECT_CROUTON_OK(in, "input untouched");
        }
}

TEST(ResizeBilinear, CentreOfTheX2KernelsDiffersByOne) {
  // Input 0, 1 / 0, 0: the 8-bit centre is (1 + 2) >> 2 = 0, the 16-bit one avg(1, 0) = 1.
  for (bool wide : {false, true}) {
    Crouton in(wide ? 2 : 1, 1, 2, 2, 1, 1), out(wide ? 2 : 1, 1, 4, 4, 1, 2);
    const int v[2][2] = {{0, 1}, {0, 0}};
    for (uint32_t r = 0; r < 2; ++r)
      for (uint32_t c = 0; c < 2; ++c) {
        if (wide) in.set<uint16_t>(0, r, c, 0, uint16_t(v[r][c]));
        else in.set<uint8_t>(0, r, c, 0, uint8_t(v[r][c]));
      }
    const CroutonBatchDesc od = out.desc(), id = in.desc();
    if (wide) resizebilin_h_x2(&od, &id, 0);
    else resizebilin_b_x2(&od, &id, 0);
    // Output row 1, column 1 is the phase where both axes weigh 1 and 1, so all four input pixels
    // count equally.
    EXPECT_EQ(wide ? out.get<uint16_t>(0, 1, 1, 0) : out.get<uint8_t>(0, 1, 1, 0), wide ? 1 : 0);
  }
}

TEST(ResizeBilinear, HalfPixelTopEdgeRowIsInputRowZero) {
  Crouton in(1, 1, 3, 1, 32, 5), out(1, 1, 2, 2, 32, 6);
  const CroutonBatchDesc od = out.desc(), id = in.desc();
  // A first row and column of -1 put both taps of output 0 on pixels -1 and 0, which clamp to the
  // same pixel. The weights then sum to 16 on one value: for 200, (3200 + 8) >> 4 is 200 again.
  resizebilin_b_hpc_x2(&od, &id, -1, -1);
  for (uint32_t c = 0; c < 32; ++c) EXPECT_EQ(out.get<uint8_t>(0, 0, 0, c), in.get<uint8_t>(0, 0, 0, c));
}

TEST(ResizeHalf, MeanOfTwoByTwoRoundsHalvesUp) {
  for (bool wide : {false, true})
    for (auto [h, w, first] : std::vector<std::array<int32_t, 3>>{{8, 8, 0}, {12, 14, 4}, {6, 10, 2}, {5, 7, 0}}) {
      const uint32_t elem = wide ? 2 : 1, d = 33;
      // Integer division drops an odd last row or column: 5 x 7 gives 2 x 3, so no tap needs the
      // edge clamp.
      const int32_t oh = (h - first) / 2, ow = w / 2;
      Crouton in(elem, 1, h, w, d, 40 + h), out(elem, 1, oh, ow, d, 41);
      // The Part's 0, 0, 1, 1 block.
      for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t r = 0; r < 2; ++r) {
          // Puts 0, 0 over 1, 1 at the first source cell, whatever the fixture held. This must
          // precede the expectations, which read the input back.
          if (wide) in.set<uint16_t>(0, uint32_t(first) + r, c, 0, uint16_t(r));
          else in.set<uint8_t>(0, uint32_t(first) + r, c, 0, uint8_t(r));
        }
      for (int32_t y = 0; y < oh; ++y)
        for (int32_t x = 0; x < ow; ++x)
          for (uint32_t c = 0; c < d; ++c) {
            int64_t s = 0;
            for (int i = 0; i < 2; ++i)
              for (int j = 0; j < 2; ++j) s += wide ? px<uint16_t>(in, h, w, first + 2 * y + i, 2 * x + j, c) : px<uint8_t>(in, h, w, first + 2 * y + i, 2 * x + j, c);
            if (wide) out.expect<uint16_t>(0, y, x, c, uint16_t((s + 2) >> 2));
            else out.expect<uint8_t>(0, y, x, c, uint8_t((s + 2) >> 2));
          }
      const CroutonBatchDesc od = out.desc(), id = in.desc();
      (wide ? resizebilin_h_xhalf : resizebilin_b_xhalf)(&od, &id, first, 0);
      EXPECT_CROUTON_OK(out, "xhalf " << h << "x" << w);
      // The sum is 2, so the mean is exactly one half and (2 + 2) >> 2 gives 1; rounding down or
      // to even would give 0.
      EXPECT_EQ(wide ? out.get<uint16_t>(0, 0, 0, 0) : out.get<uint8_t>(0, 0, 0, 0), 1);
    }
}

TEST(ResizeNearest, ReplicatesRowsAndColumns) {
  struct Case {
    bool wide;
    int32_t n;
    std::function<void(const CroutonBatchDesc*, const CroutonBatchDesc*, int32_t, int32_t)> run;
    bool col;
  };
  const std::vector<Case> cases = {{false, 2, R1(resizenear_b_x2), false},
                                   {true, 2, R1(resizenear_h_x2), false},
                                   {false, 4, R1(resizenear_b_x4), false},
                                   {false, 8, R2(resizenear_b_x8), true}};
#undef R1
#undef R2
  for (const Case& cs : cases)
    for (auto [h, w, first_row, first_col] : std::vector<std::array<int32_t, 4>>{{3, 5, 0, 0}, {9, 7, 4, 0}, {1, 13, 0, 4}, {6, 8, 2, 4}}) {
      // Kernels without a column argument skip the shapes that start at a later column.
      if (!cs.col && first_col) continue;
      const uint32_t elem = cs.wide ? 2 : 1, d = 50;
      const int32_t oh = std::min(16, cs.n * (h - first_row)), ow = cs.n * (w - first_col);
      Crouton in(elem, 1, h, w, d, 60 + w), out(elem, 1, oh, ow, d, 61);
      for (int32_t y = 0; y < oh; ++y)
        for (int32_t x = 0; x < ow; ++x)
          for (uint32_t c = 0; c < d; ++c) {
            // Integer division repeats each source pixel n times. For n = 8 and first_col = 4,
            // output column 17 reads input column 4 + 2 = 6.
            const uint32_t r = uint32_t(first_row + y / cs.n), col = uint32_t(first_col + x / cs.n);
            if (cs.wide) out.expect<uint16_t>(0, y, x, c, in.get<uint16_t>(0, r, col, c));
            else out.expect<uint8_t>(0, y, x, c, in.get<uint8_t>(0, r, col, c));
          }
      const CroutonBatchDesc od = out.desc(), id = in.desc();
      cs.run(&od, &id, first_row, first_col);
      EXPECT_CROUTON_OK(out, "nearest x" << cs.n << " " << h << "x" << w << " from " << first_row << "," << first_col);
    }
}

TEST(ResizeBroadcast, OnePixelToTheWholeOutput) {
  for (bool wide : {false, true}) {
    const uint32_t elem = wide ? 2 : 1, d = 70;
    // Height 11 and width 9 keep the output off the round sizes, so the last blocks have pads that
    // the broadcast must leave alone.
    Crouton in(elem, 1, 1, 1, d, 1), out(elem, 1, 11, 9, d, 2);
    for (uint32_t y = 0; y < 11; ++y)
      for (uint32_t x = 0; x < 9; ++x)
        for (uint32_t c = 0; c < d; ++c) {
          if (wide) out.expect<uint16_t>(0, y, x, c, in.get<uint16_t>(0, 0, 0, c));
          else out.expect<uint8_t>(0, y, x, c, in.get<uint8_t>(0, 0, 0, c));
        }
    const CroutonBatchDesc od = out.desc(), id = in.desc();
    (wide ? resizebilin_h_1x1toNxM : resizebilin_b_1x1toNxM)(&od, &id, 0);
    EXPECT_CROUTON_OK(out, "broadcast");
  }
}

TEST(ResizeFlat, X4AndHalfPixelX2OnFlatRows) {
  // Flat kernels work on plain byte rows instead of block tables, and take the batch, the extents
  // and a first row but no first column.
  struct Case {
    const char* name;
    bool hpc;
    int32_t n;
    bool pack3;
    void (*run)(uint8_t*, const uint8_t*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
  };
  const Case cases[] = {{"resizebilin_b_x4_flat", false, 4, false, resizebilin_b_x4_flat},
                        {"resizebilin_b_hpc_x2_flat", true, 2, false, resizebilin_b_hpc_x2_flat},
                        {"resizebilin_b_x4_flat_pack3", false, 4, true, resizebilin_b_x4_flat_pack3}};
  for (const Case& cs : cases)
    for (auto [b, ih, iw, d, first] : std::vector<std::array<int32_t, 5>>{{1, 4, 5, 3, 0}, {2, 3, 7, 5, 1}, {1, 1, 9, 1, 0}, {2, 6, 3, 3, -1}}) {
      // The pack3 kernel is checked at depth 3 alone. Together with the next line this leaves it
      // one shape, 1 x 4 x 5 x 3 from row 0.
      if (cs.pack3 && d != 3) continue;
      if (!cs.hpc && first < 0) continue;
      const int32_t oh = cs.n * (ih - std::max(first, 0)), ow = cs.n * iw;
      const auto in = random_bytes(size_t(b) * ih * iw * d, uint32_t(11 + iw));
      FlatOut out(size_t(b) * oh * ow * d, 5, 3);
      for (int32_t bb = 0; bb < b; ++bb)
        for (int32_t y = 0; y < oh; ++y)
          for (int32_t x = 0; x < ow; ++x)
            for (int32_t c = 0; c < d; ++c) {
              // The column start is implied by the grid, -1 for half-pixel and 0 for asymmetric,
              // since the kernel receives none.
              const Pair ty = tap(cs.hpc, cs.n, first, y), tx = tap(cs.hpc, cs.n, cs.hpc ? -1 : 0, x);
              auto p = [&](int32_t r, int32_t col) {
                // The row is clamped before the batch offset is used, so row -1 of the second
                // batch reads that batch's own row 0 and not the last row of the first batch.
                return int64_t(in[((size_t(bb) * ih + clamp64(r, 0, ih - 1)) * iw + clamp64(col, 0, iw - 1)) * d + c]);
              };
              const uint32_t shift = 4;  // x4 asymmetric and x2 half-pixel alike
              const int64_t v = (ty.a * (tx.a * p(ty.lo, tx.lo) + tx.b * p(ty.lo, tx.lo + 1)) +
                                 ty.b * (tx.a * p(ty.lo + 1, tx.lo) + tx.b * p(ty.lo + 1, tx.lo + 1)) + (1 << (shift - 1))) >> shift;
              out.expected()[((size_t(bb) * oh + y) * ow + x) * d + c] = uint8_t(v);
            }
      cs.run(out.data(), in.data(), b, oh, ow, ih, iw, d, first);
      EXPECT_EQ(out.diff(), -1) << cs.name << " " << b << "x" << ih << "x" << iw << "x" << d << " first " << first;
    }
}

// Half precision by hand: decoding, and rounding to nearest even.
float half_to_float(uint16_t h) {
  // Splits off the 5 exponent bits and 10 mantissa bits. Exponent 0 means a subnormal, m * 2^-24;
  // otherwise the implicit 1024 is added, so 0x3C00 is 1024 * 2^-10 = 1. Exponent 31 is not
  // treated as infinity or NaN, so callers must pass finite codes.
  const int e = (h >> 10) & 31, m = h & 1023;
  const float mag = e == 0 ? std::ldexp(float(m), -24) : std::ldexp(float(1024 + m), e - 25);
  return h >> 15 ? -mag : mag;
}
// Works on the magnitude and puts the sign back at the end. It tries all 31744 finite codes, so it
// is slow but independent of any rounding trick; a magnitude beyond the finite range gives the
// largest finite half, not infinity.
uint16_t float_to_half(float f) {
  // Exhaustive: the nearest of the finite halves, ties to the even code.
  const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
  const double a = std::fabs(double(f));
  uint16_t best = 0;
  double bd = 1e300;
  for (uint32_t code = 0; code < 0x7C00; ++code) {
    const double d = std::fabs(double(half_to_float(uint16_t(code))) - a);
    // On a tie the two candidates are adjacent codes, one of them even. An even code replaces an
    // equally near odd one, and a later odd code cannot replace an even one.
    if (d < bd || (d == bd && (code & 1) == 0)) {
      bd = d;
      best = uint16_t(code);
    }
  }
  return uint16_t(sign | best);
}

TEST(ResizeHighPrecisionRow, SinglePrecisionStepsRoundedToHalf) {
  for (auto kernel : {resizeBL_highprecision_row, resizeBL_highprecision_row_v81}) {
    const int32_t in_w = 7, out_cols = 13;
    Crouton in(2, 1, 8, in_w, 32, 3), out(2, 1, 8, out_cols, 32, 4);
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> ud(-300.f, 300.f);
    // The two source rows get finite halves made from random floats, because raw random bytes
    // could hold infinities and NaNs, which half_to_float does not model.
    for (uint32_t r : {2u, 3u})
      for (uint32_t c = 0; c < uint32_t(in_w); ++c)
        for (uint32_t k = 0; k < 32; ++k) in.set<uint16_t>(0, r, c, k, float_to_half(ud(rng)));
    // The kernel is given 1 + w_y; the model below uses the plain weight 0.3125.
    const float wy_arg = 1.3125f;  // w_y = 0.3125
    // 32.32 positions: the start is -0.25 and the step slightly over 0.5. Output 0 falls before
    // the input and is held at 0, output 1 lies near 0.25, and output 12 near 5.75, between
    // columns 5 and 6.
    const int64_t first = -(int64_t{1} << 30), step = int64_t{0x8000'0000} + 12345;
    for (int32_t x = 0; x < out_cols; ++x) {
      const int64_t pos = std::max<int64_t>(first + x * step, 0);
      const int32_t c0 = int32_t(std::min<int64_t>(pos >> 32, in_w - 1)), c1 = std::min(c0 + 1, in_w - 1);
      // Dropping 9 bits leaves 23, which a float holds exactly, so the weight has no rounding of
      // its own.
      const float wx = float(double(uint32_t(pos) >> 9) / 8388608.0);
      const float wy = 0.3125f;
      for (uint32_t k = 0; k < 32; ++k) {
        const float a = half_to_float(in.get<uint16_t>(0, 2, c0, k)), b = half_to_float(in.get<uint16_t>(0, 2, c1, k));
        const float c = half_to_float(in.get<uint16_t>(0, 3, c0, k)), d = half_to_float(in.get<uint16_t>(0, 3, c1, k));
        // The form of each expression matters: every step rounds to single precision, so an
        // algebraically equal rewrite could change the last bit and then the rounded half.
        const float t = a + wx * (b - a), u = c + wx * (d - c);
        const float v = t * (1.0f - wy) + u * wy;
        out.expect<uint16_t>(0, 5, x, k, float_to_half(v));
      }
    }
    // The kernel writes one row through a list of output block pointers, one for every four padded
    // columns.
    std::vector<uint8_t*> ob;
    for (uint32_t j = 0; j < out.cols_padded() / 4; ++j) ob.push_back(out.data() + out.block_offset(j));
    // The weight is passed as the float's bit pattern in an integer; copying the bytes avoids a
    // value conversion.
    uint32_t wbits;
    std::memcpy(&wbits, &wy_arg, 4);
    // Source rows 2 and 3 produce output row 5, the one row with expectations, so a write to
    // another row fails the check.
    kernel(ob.data(), in.table(), in.table(), 1, 1, out_cols, in_w, 2, 3, wbits, first, step, 5);
    EXPECT_CROUTON_OK(out, "row 5");
  }
}

// w_x keeps the top 23 bits of the position's fraction: 0x801001FF gives
// 0.5 + 2^-12 exactly, the midpoint between the halves 0.5 and 0.5 + 2^-11,
// which rounds to the even 0.5; the fraction rounded to a float instead
// (0.5 + 2^-12 + 2^-23) would round up.
TEST(ResizeHighPrecisionRow, ColumnWeightIsTruncatedTo23Bits) {
  for (auto kernel : {resizeBL_highprecision_row, resizeBL_highprecision_row_v81}) {
    Crouton in(2, 1, 8, 2, 32, 5), out(2, 1, 8, 4, 32, 6);
    for (uint32_t k = 0; k < 32; ++k) {
      in.set<uint16_t>(0, 0, 0, k, 0x0000);  // 0.0
      in.set<uint16_t>(0, 0, 1, k, 0x3C00);  // 1.0
      // 0x4000 is 2.0, far from the expected value, so any weight leaking to the lower row would
      // show.
      in.set<uint16_t>(0, 1, 0, k, 0x4000);  // the lower row weighs 0
      in.set<uint16_t>(0, 1, 1, k, 0x4000);
      out.expect<uint16_t>(0, 0, 0, k, 0x3800);  // 0.5
    }
    std::vector<uint8_t*> ob;
    for (uint32_t j = 0; j < out.cols_padded() / 4; ++j) ob.push_back(out.data() + out.block_offset(j));
    const float wy_arg = 1.0f;
    uint32_t wbits;
    std::memcpy(&wbits, &wy_arg, 4);
    // One output column at a fixed position with step 0. Columns 0 and 1 hold 0.0 and 1.0, so the
    // result is w_x itself, rounded to half.
    kernel(ob.data(), in.table(), in.table(), 1, 1, 1, 2, 0, 1, wbits, int64_t{0x801001FF}, 0, 0);
    EXPECT_CROUTON_OK(out, "w_x truncated");
  }
}

TEST(ResizeAntiAliased, SeparableTapSums) {
  struct Case {
    uint32_t n;
    void (*run)(const CroutonBatchDesc*, const CroutonBatchDesc*, const uint8_t*, const uint8_t*, int32_t, int32_t);
  };
  const Case cases[] = {{2, resizebilin_aa_b_xhalf_hpc}, {4, resizebilin_aa_b_xqtr_hpc}, {8, resizebilin_aa_b_xEighth_hpc}};
  for (const Case& cs : cases)
    for (auto [h, w, first_row, first_col] : std::vector<std::array<int32_t, 4>>{{16, 16, 0, 0}, {21, 19, 1, 0}, {17, 35, -1, 1}}) {
      // Each output spans 2n taps but advances by n input pixels, so neighbouring outputs overlap
      // by half.
      const uint32_t k = 2 * cs.n, d = 33;
      const int32_t oh = h / int32_t(cs.n), ow = w / int32_t(cs.n);
      Crouton in(1, 1, h, w, d, 50 + h), out(1, 1, oh, ow, d, 51);
      std::mt19937 rng(cs.n + h);
      // Taps of each output near 256 in sum, plus extremes that saturate.
      std::vector<uint8_t> vt(k * oh), ht(k * ow);
      for (auto& t : vt) t = uint8_t(rng() % (512 / k + 40));
      for (auto& t : ht) t = uint8_t(rng() % (512 / k + 40));
      // A 255 in the first row's taps and in the first column's taps makes the weight sum there
      // large enough to bring the upper clamp into play on bright pixels.
      vt[0] = 255;
      ht[1] = 255;
      for (int32_t y = 0; y < oh; ++y)
        for (int32_t x = 0; x < ow; ++x)
          for (uint32_t c = 0; c < d; ++c) {
            uint64_t acc = 0;
            for (uint32_t i = 0; i < k; ++i)
              for (uint32_t j = 0; j < k; ++j) {
                const int32_t r = first_row + int32_t(cs.n) * y + int32_t(i), col = first_col + int32_t(cs.n) * x + int32_t(j);
                // A tap outside the map adds nothing. This differs from the bilinear kernels,
                // which repeat the edge pixel, and the remaining weights are not rescaled, so such
                // outputs come out darker.
                if (r < 0 || r >= h || col < 0 || col >= w) continue;
                acc += uint64_t(in.get<uint8_t>(0, r, col, c)) * ht[k * x + j] * vt[k * y + i];
              }
            // Confirms that the chosen taps keep the sum within 32 unsigned bits, so the expected
            // value does not depend on how a wider sum would behave.
            ASSERT_LT(acc, uint64_t{1} << 32);
            // Taps are scaled by 256 on each axis, so weights summing to 256 twice return a flat
            // area unchanged after the shift by 16. The result is truncated, with no half added,
            // and then saturated.
            out.expect<uint8_t>(0, y, x, c, uint8_t(clamp64(int64_t(acc >> 16), 0, 255)));
          }
      const CroutonBatchDesc od = out.desc(), id = in.desc();
      cs.run(&od, &id, vt.data(), ht.data(), first_row, first_col);
      EXPECT_CROUTON_OK(out, "aa /" << cs.n << " " << h << "x" << w);
    }
}

// ---- 128/513 and 65/513 ----

constexpr uint64_t kS128 = 1071648760u, kS65 = 544196636u;

// Narrowing to 32 bits drops the whole part of a 32.32 position; the shift keeps the top 15
// fraction bits, truncated, so the range is 0 to 32767.
uint32_t w15(uint64_t pos) { return uint32_t(pos) >> 17; }
// Computes d * w / 32768, with halves rounded towards plus infinity and the result saturated to 32
// bits. With w = 16384, d = 3 gives 2 and d = -3 gives -1.
int64_t q15w(int64_t d, int64_t w) { return clamp64((2 * d * w + 0x8000) >> 16, INT32_MIN, INT32_MAX); }

TEST(Resize128to513, ColumnWeightTableIsTheFifteenBitFractions) {
  const auto& t = sarn::kResize128to513ColumnWeights;
  const uint16_t head[8] = {0, 32704, 32768, 64, 8176, 8112, 24592, 24656};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(t[i], head[i]) << i;
  // Each group of 16 entries serves eight output columns: column 8k + j, the one four further on,
  // and then the two complements to 32768. The groups cover columns 0 to 511; the last output
  // column has no entry here.
  for (uint32_t k = 0; k < 64; ++k)
    for (uint32_t j = 0; j < 4; ++j) {
      // floor(frac(128 x / 513) 32768) from exact integers
      auto w = [](uint32_t x) { return uint32_t((uint64_t(128 * x % 513) * 32768) / 513); };
      const uint32_t a = w(8 * k + j), b = w(8 * k + j + 4);
      EXPECT_EQ(t[16 * k + 4 * j + 0], a) << k << "," << j;
      EXPECT_EQ(t[16 * k + 4 * j + 1], b) << k << "," << j;
      EXPECT_EQ(t[16 * k + 4 * j + 2], 32768 - a) << k << "," << j;
      EXPECT_EQ(t[16 * k + 4 * j + 3], 32768 - b) << k << "," << j;
    }
}

TEST(Resize128to513, AsymmetricAgainstThePositions) {
  for (auto [first_row, frac, oh] : std::vector<std::array<uint32_t, 3>>{{0, 0, 8}, {5, 0x12345678, 16}, {126, 0xF0000000, 12}}) {
    const int32_t h = 128, w = 128, ow = 513;
    const uint32_t d = 32;
    Crouton in(2, 1, h, w, d, 90 + first_row), out(2, 1, oh, ow, d, 91);
    for (uint32_t y = 0; y < oh; ++y) {
      // The row goes in the high word and the fraction in the low one. Starting at 126 with
      // 0xF0000000, the second output row is already past 127, so the lower neighbour, and later
      // both rows, clamp to the last.
      const uint64_t Y = (uint64_t{first_row} << 32 | frac) + y * kS128;
      const int32_t r = int32_t(Y >> 32);
      const int64_t wy = w15(Y);
      for (uint32_t x = 0; x < uint32_t(ow); ++x) {
        // The last output column, 512, lies near 127.75, so its right neighbour is column 128 and
        // clamps to 127.
        const int32_t c = int32_t((x * kS128) >> 32);
        const int64_t wx = w15(x * kS128);
        for (uint32_t ch = 0; ch < d; ++ch) {
          const int64_t up = px<uint16_t>(in, h, w, r, c, ch) * (32768 - wx) + px<uint16_t>(in, h, w, r, c + 1, ch) * wx;
          const int64_t lo = px<uint16_t>(in, h, w, r + 1, c, ch) * (32768 - wx) + px<uint16_t>(in, h, w, r + 1, c + 1, ch) * wx;
          // The horizontal sums carry a factor of 32768, halved here with rounding, so the final
          // shift is 14. A flat value p gives 32768p, then 16384p, then p. Keeping the two
          // rounding steps apart matters for exact agreement.
          const int64_t v = (up + q15w(lo - up, wy) + 1) >> 1;
          out.expect<uint16_t>(0, y, x, ch, uint16_t(clamp64((v + 8192) >> 14, 0, 65535)));
        }
      }
    }
    const CroutonBatchDesc od = out.desc(), id = in.desc();
    resizebilin_h_128to513(&od, &id, frac, int32_t(first_row), uint32_t(kS128), 0);
    EXPECT_CROUTON_OK(out, "first row " << first_row);
    // Column 0 is input column 0 exactly (row fraction 0); column 4 weighs 64 and 32704.
    if (frac == 0) {
      for (uint32_t ch = 0; ch < d; ++ch) EXPECT_EQ(out.get<uint16_t>(0, 0, 0, ch), in.get<uint16_t>(0, first_row, 0, ch));
    }
  }
  // Ties the step used here to the weight table: entry 1 of the table, for output column 4, is the
  // same 32704.
  EXPECT_EQ(w15(4 * kS128), 32704u);
}

TEST(Resize65to513, RunsAdvanceByTheStepWeight) {
  for (auto [first_row, frac, oh] : std::vector<std::array<uint32_t, 3>>{{0, 0, 16}, {20, 0x9ABCDEF0, 24}, {64, 0, 8}}) {
    const int32_t h = 65, w = 65, ow = 513;
    const uint32_t d = 35;
    Crouton in(1, 1, h, w, d, 70 + first_row), out(1, 1, oh, ow, d, 71);
    // The step weight is 4151, truncated from about 4151.9. Adding it repeatedly drifts from
    // weights computed afresh, so the model has to follow the same runs as the kernel instead of
    // evaluating each position directly.
    const int64_t dw = w15(kS65);
    for (uint32_t ch = 0; ch < d; ++ch) {
      // Horizontal sums of one input row, scaled by 32768. A new source column starts from its own
      // position weight; further outputs on the same column add the pixel difference times dw to
      // the previous sum.
      auto sums = [&](int32_t r) {
        std::vector<int64_t> hs(ow);
        // No real column is -1, so output 0 starts a fresh run and hs[x - 1] is never read before
        // the array. The row marker pr below plays the same part.
        int32_t pc = -1;
        for (int32_t x = 0; x < ow; ++x) {
          const int32_t c = int32_t((uint64_t(x) * kS65) >> 32);
          const int64_t p0 = px<uint8_t>(in, h, w, r, c, ch), p1 = px<uint8_t>(in, h, w, r, c + 1, ch);
          hs[x] = c != pc ? p0 * (32768 - w15(uint64_t(x) * kS65)) + p1 * w15(uint64_t(x) * kS65) : hs[x - 1] + (p1 - p0) * dw;
          pc = c;
        }
        return hs;
      };
      std::vector<int64_t> up, lo, v(ow);
      int32_t pr = -1000;
      for (uint32_t y = 0; y < oh; ++y) {
        const uint64_t Y = (uint64_t{first_row} << 32 | frac) + y * kS65;
        const int32_t r = int32_t(Y >> 32);
        if (r != pr) {
          up = sums(r);
          lo = sums(r + 1);
          const int64_t wy = w15(Y);
          // The first output row on a source pair: each product is floored by its own shift before
          // the doubling, so the terms cannot be merged without changing low bits. A flat p gives
          // 2 * 16384p, the scale the final shift by 15 expects.
          for (int32_t x = 0; x < ow; ++x) v[x] = 2 * (((up[x] * (32768 - wy)) >> 16) + ((lo[x] * wy) >> 16));
        } else {
          // Later rows on the same pair move the previous value by the step weight, so v, up and
          // lo must survive from one row to the next.
          for (int32_t x = 0; x < ow; ++x) v[x] += q15w(lo[x] - up[x], dw);
        }
        pr = r;
        for (int32_t x = 0; x < ow; ++x) out.expect<uint8_t>(0, y, x, ch, uint8_t(clamp64((v[x] + 16384) >> 15, 0, 65535) & 0xFF));
      }
    }
    const CroutonBatchDesc od = out.desc(), id = in.desc();
    resizebilin_b_65to513(&od, &id, frac, int32_t(first_row), uint32_t(kS65), 0);
    EXPECT_CROUTON_OK(out, "first row " << first_row);
  }
}

// A fuzzer's finding, minimized: a first row of INT32_MAX (a record's high
// offset word) took its next row as INT32_MAX + 1, a signed overflow. Rows
// past the map read its last row: the output is the one from row h - 1.
TEST(Resize65to513, AFirstRowOfInt32MaxReadsTheLastRow) {
  const int32_t h = 65, w = 65, ow = 513;
  const uint32_t d = 3, oh = 4;
  Crouton in(1, 1, h, w, d, 91), far(1, 1, oh, ow, d, 92), last(1, 1, oh, ow, d, 93);
  const CroutonBatchDesc fd = far.desc(), ld = last.desc(), id = in.desc();
  resizebilin_b_65to513(&fd, &id, 0x40000000u, INT32_MAX, uint32_t(kS65), 0);
  resizebilin_b_65to513(&ld, &id, 0x40000000u, h - 1, uint32_t(kS65), 0);
  // The two outputs were built with different fixture arguments, so real elements are compared one
  // by one; their pads need not match.
  for (uint32_t y = 0; y < oh; ++y)
    for (int32_t x = 0; x < ow; ++x)
      for (uint32_t ch = 0; ch < d; ++ch)
        ASSERT_EQ(far.get<uint8_t>(0, y, x, ch), last.get<uint8_t>(0, y, x, ch)) << y << "," << x << "," << ch;
}

TEST(Resize128to513Hpc, TablesAndEdgeColumns) {
  const auto& first = sarn::kResize128to513HpcFirst;
  const auto& count = sarn::kResize128to513HpcCount;
  const auto& weight = sarn::kResize128to513HpcWeight;
  EXPECT_EQ(first[0], 2u);
  EXPECT_EQ(first[1], 6u);
  EXPECT_EQ(first[2], 10u);
  EXPECT_EQ(first[127], 511u);
  EXPECT_EQ(count[0], 4u);
  EXPECT_EQ(count[63], 5u);
  EXPECT_EQ(count[127], 2u);
  EXPECT_EQ(weight[0], 8112u);
  EXPECT_EQ(weight[1], 7984u);
  EXPECT_EQ(weight[2], 7856u);
  // The outputs before first[0] belong to no pair and copy the edge, so they are counted in
  // addition to the 128 runs: 2 + 511 = 513.
  uint32_t total = first[0];
  for (uint32_t i = 0; i < 128; ++i) {
    // Even weights, with the even step 16352, make the halving in the row formula below exact.
    EXPECT_EQ(weight[i] % 2, 0u);
    if (i + 1 < 128) {
      // Runs must meet without gap or overlap, as pair 0 does: 2 + 4 = 6, where pair 1 starts.
      EXPECT_EQ(first[i] + count[i], first[i + 1]);
    }
    total += count[i];
  }
  EXPECT_EQ(total, 513u);

  // A slice away from the top: rows of one source pair run on by the step.
  const int32_t h = 128, w = 128, ow = 513;
  const uint32_t d = 32;
  for (auto [first_row, first_out, oh] : std::vector<std::array<int32_t, 3>>{{-1, 0, 8}, {10, 42, 8}, {127, 505, 8}}) {
    Crouton in(2, 1, h, w, d, 5 + first_row), out(2, 1, oh, ow, d, 6);
    for (uint32_t ch = 0; ch < d; ++ch) {
      int32_t r = std::max(first_row, 0);
      // Holds each column's vertical result at twice its value. It carries over between output
      // rows while run is true.
      std::vector<int64_t> v(w);
      bool run = false;
      for (int32_t y = 0; y < oh; ++y) {
        const int32_t Y = first_out + y;
        // Moves on when the output row reaches the start of the next pair. Clearing run forces a
        // fresh start, because v still belongs to the old pair.
        while (r + 1 < h && Y >= int32_t(first[uint32_t(r + 1)])) {
          ++r;
          run = false;
        }
        const int32_t r1 = std::min(r + 1, h - 1);
        for (int32_t c = 0; c < w; ++c) {
          const int64_t a = px<uint16_t>(in, h, w, r, c, ch), b = px<uint16_t>(in, h, w, r1, c, ch);
          if (Y < int32_t(first[uint32_t(r)])) v[c] = 2 * a;
          else if (!run) v[c] = 2 * a + q15w(2 * (b - a), (weight[uint32_t(r)] + 16352 * int64_t(Y - int32_t(first[uint32_t(r)]))) >> 1);
          else v[c] += q15w(b - a, 16352);
        }
        run = Y >= int32_t(first[uint32_t(r)]);
        std::vector<int64_t> col(w);
        for (int32_t c = 0; c < w; ++c) col[c] = clamp64(v[c] >> 1, 0, 65535);
        for (int32_t x = 0; x < ow; ++x) {
          int64_t o;
          // Columns 0 and 1 lie before first[0], left of the first pixel's centre, and copy column
          // 0.
          if (x < 2) {
            o = col[0];
          } else {
            uint32_t i = 0;
            while (i + 1 < 128 && uint32_t(x) >= first[i + 1]) ++i;
            const int64_t a = col[i], b = col[std::min<uint32_t>(i + 1, 127)];
            // Here the starting term and the step are rounded once each and the step is then
            // multiplied by the offset, with no fresh start inside a run as the rows have.
            o = clamp64((2 * a + q15w(b - a, weight[i]) + (x - int32_t(first[i])) * q15w(b - a, 16352)) >> 1, 0, 65535);
          }
          out.expect<uint16_t>(0, y, x, ch, uint16_t(o));
        }
      }
    }
    const CroutonBatchDesc od = out.desc(), id = in.desc();
    resizebilin_h_128to513_hpc(&od, &id, 0, first_row, 0, first_out);
    EXPECT_CROUTON_OK(out, "first row " << first_row << " first output row " << first_out);
    // Checks the kernel's own output for the repeated edge column, independently of the model.
    for (uint32_t ch = 0; ch < d; ++ch) EXPECT_EQ(out.get<uint16_t>(0, 0, 1, ch), out.get<uint16_t>(0, 0, 0, ch));
  }
}

}  // namespace
}  // namespace resize_test
}  // namespace kernels_test
