// The fixed-ratio bilinear kernels, a slot at a time, against their former
// element-by-element form (kept here as the model, on the same block walk):
// every ratio, 8 and 16 bits, outputs wider than 32 columns, depths with
// partial chunks, extents off the block grid (the crouton pads must keep
// their bytes), first rows and columns at the edges, and inputs of few
// values (exact halves at every rounding). Every byte of every output block
// must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernels/crouton_walk.h"
#include "resize_kernels.h"
#include "tests/kernels/crouton_fixture.h"

namespace kernels_test {
namespace resize_slots_test {
namespace {

namespace model {

using sarn::kDepthChunk;

// The model's view of the input. Coordinates off the map are pulled to the nearest edge pixel, so
// taps may ask for row -1 or row H. H and W must be at least 1 or the clamp bounds cross; bilinear
// returns before any read when they are not.
struct Src {
  sarn::CroutonRegion r;
  int32_t H, W;
  template <typename T>
  int32_t get(int32_t y, int32_t x, uint32_t ch) const {
    y = std::clamp(y, 0, H - 1);
    x = std::clamp(x, 0, W - 1);
    return sarn::load_scalar<T>(r.at(uint32_t(y), uint32_t(x), ch));
  }
};

// Calls f with the address and coordinates of each real output element. The lane count stops at
// the output depth, so the model leaves pad lanes, rows and columns as they were, and a kernel
// that changes them shows up in the block comparison.
template <typename F>
void for_each_out(const CroutonBatchDesc* out, uint32_t elem, F&& f) {
  const sarn::CroutonRegion o = sarn::region(out, elem);
  for (uint32_t chunk = 0; chunk < o.chunks(); ++chunk) {
    const uint32_t lanes = std::min(kDepthChunk, o.depth() - chunk * kDepthChunk);
    for (uint32_t y = 0; y < o.height(); ++y)
      for (uint32_t x = 0; x < o.width(); ++x)
        for (uint32_t k = 0; k < lanes; ++k)
          f(o.at(y, x, chunk * kDepthChunk + k), int32_t(y), int32_t(x), chunk * kDepthChunk + k);
  }
}

struct Tap {
  int32_t lo, a, b;
};
// Weights lie on lo and lo + 1 and sum to n. With n = 4 and i = 6, j is 2, so the tap is first + 1
// with weights 2 and 2. At j = 0 the second weight is 0.
Tap asym_tap(int32_t first, int32_t i, int32_t n) {
  const int32_t j = i % n;
  return {first + i / n, n - j, j};
}
// Half-pixel weights sum to 2n. For n = 4 and first = -1, output 0 has t = -3 and takes pixels -1
// and 0 with weights 3 and 5; output 3 has t = 3 and takes pixels 0 and 1 with weights 5 and 3.
// With n even, t is odd and so never 0.
Tap hpc_tap(int32_t first, int32_t i, int32_t n) {
  const int32_t k = first + 1 + i / n, j = i % n;
  const int32_t t = 2 * j + 1 - n;
  if (t < 0) return {k - 1, -t, 2 * n + t};
  return {k, 2 * n - t, t};
}

template <typename T>
T blend(const Src& s, Tap ty, Tap tx, uint32_t ch, uint32_t shift) {
  const int64_t p00 = s.get<T>(ty.lo, tx.lo, ch), p01 = s.get<T>(ty.lo, tx.lo + 1, ch);
  const int64_t p10 = s.get<T>(ty.lo + 1, tx.lo, ch), p11 = s.get<T>(ty.lo + 1, tx.lo + 1, ch);
  const int64_t v = ty.a * (tx.a * p00 + tx.b * p01) + ty.b * (tx.a * p10 + tx.b * p11);
  // Adding half the divisor before the shift makes exact halves round up.
  return sarn::saturate<T>((v + (int64_t{1} << (shift - 1))) >> shift);
}

template <typename T>
void bilinear(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t n, bool hpc, int32_t first_row,
              int32_t first_col, bool mean_of_means) {
  const Src s{sarn::region(in, sizeof(T)), int32_t(in->height), int32_t(in->width)};
  if (s.H <= 0 || s.W <= 0) return;
  // The divisor is the product of the two axes' weight sums: n * n, or 2n * 2n for half-pixel.
  // Counting trailing zeros gives log2 because n is a power of two; n = 4 gives shifts of 4 and 6.
  const uint32_t shift = hpc ? 2 * (__builtin_ctz(uint32_t(n)) + 1) : 2 * __builtin_ctz(uint32_t(n));
  for_each_out(out, sizeof(T), [&](uint8_t* dst, int32_t y, int32_t x, uint32_t ch) {
    const Tap ty = hpc ? hpc_tap(first_row, y, n) : asym_tap(first_row, y, n);
    const Tap tx = hpc ? hpc_tap(first_col, x, n) : asym_tap(first_col, x, n);
    T v;
    // Both second weights are 1 at the centre of an x2 cell. Averaging in two rounded steps can
    // exceed the single rounding: pixels 0, 0, 0, 1 give avg(0, 1) = 1, while (1 + 2) >> 2 is 0.
    if (mean_of_means && ty.b == 1 && tx.b == 1) {
      auto avg = [](int32_t u, int32_t w) { return (u + w + 1) >> 1; };
      v = T(avg(avg(s.get<T>(ty.lo, tx.lo, ch), s.get<T>(ty.lo, tx.lo + 1, ch)),
                avg(s.get<T>(ty.lo + 1, tx.lo, ch), s.get<T>(ty.lo + 1, tx.lo + 1, ch))));
    } else {
      v = blend<T>(s, ty, tx, ch, shift);
    }
    sarn::store_scalar<T>(dst, v);
  });
}

}  // namespace model

// Compares whole 2048-byte blocks, pads included, so both tensors must start from the same bytes.
// A failed ASSERT returns from this helper alone; the caller has to test for it.
void expect_same_blocks(Crouton const& got, Crouton const& want, uint32_t n, const char* what) {
  for (uint32_t i = 0; i < n; ++i) {
    const auto* a = reinterpret_cast<const uint8_t*>(uintptr_t(got.table()[i]));
    const auto* b = reinterpret_cast<const uint8_t*>(uintptr_t(want.table()[i]));
    ASSERT_EQ(std::memcmp(a, b, 2048), 0) << what << ": block " << i;
  }
}

// Few values (many exact halves) or any, in every byte of the input blocks.
void fill(Crouton& t, std::mt19937& rng, bool few) {
  for (uint32_t i = 0; i < t.batch_entries(); ++i) {
    uint8_t* blk = reinterpret_cast<uint8_t*>(uintptr_t(t.table()[i]));
    // Half the few-value bytes are 0xFF, a quarter 0 and a quarter 1. Pads are filled too, so a
    // kernel that takes a pad for an edge neighbour is likely to disagree with the clamping model.
    for (uint32_t k = 0; k < 2048; ++k) blk[k] = uint8_t(few ? (rng() % 2 ? 0xFF : rng() % 2) : rng());
  }
}

TEST(ResizeBilinearSlots, EveryFixedRatioEqualsTheElementForm) {
  using Run = std::function<void(const CroutonBatchDesc*, const CroutonBatchDesc*, int32_t, int32_t)>;
  struct Case {
    const char* name;
    bool wide, hpc;
    int32_t n;
    bool takes_col, mean_of_means;
    Run run;
  };
// Gives kernels without a column argument the common four-argument signature by dropping the
// column.
#define R1(f) [](const CroutonBatchDesc* o, const CroutonBatchDesc* i, int32_t r, int32_t) { f(o, i, r); }
#define R2(f) [](const CroutonBatchDesc* o, const CroutonBatchDesc* i, int32_t r, int32_t c) { f(o, i, r, c); }
  const Case cases[] = {
      {"b_x2", false, false, 2, false, false, R1(resizebilin_b_x2)},
      {"h_x2", true, false, 2, false, true, R1(resizebilin_h_x2)},
      {"b_x4", false, false, 4, false, false, R1(resizebilin_b_x4)},
      {"h_x4", true, false, 4, false, false, R1(resizebilin_h_x4)},
      {"b_x8", false, false, 8, true, false, R2(resizebilin_b_x8)},
      {"h_x8", true, false, 8, true, false, R2(resizebilin_h_x8)},
      {"b_hpc_x2", false, true, 2, true, false, R2(resizebilin_b_hpc_x2)},
      {"h_hpc_x2", true, true, 2, true, false, R2(resizebilin_h_hpc_x2)},
      {"b_hpc_x4", false, true, 4, true, false, R2(resizebilin_b_hpc_x4)},
      {"h_hpc_x4", true, true, 4, true, false, R2(resizebilin_h_hpc_x4)},
      {"h_hpc_x8", true, true, 8, true, false, R2(resizebilin_h_hpc_x8)},
  };
#undef R1
#undef R2
  std::mt19937 rng(1177);
  struct Shape {
    int32_t h, w;
    uint32_t d;
  } const shapes[] = {{3, 20, 33}, {9, 17, 64}, {2, 40, 1}, {5, 6, 70}, {1, 9, 31}};
  for (const Case& c : cases)
    for (const Shape& sh : shapes)
      for (int32_t first_row : {c.hpc ? -1 : 0, 1})
        for (int32_t first_col : {c.hpc ? -1 : 0, 2})
          for (bool few : {false, true}) {
            // A kernel that cannot take a column is run from column 0 alone.
            if (!c.takes_col && first_col != 0) continue;
            // Such a start would leave no output rows or columns.
            if (first_row >= sh.h || first_col >= sh.w) continue;
            const uint32_t elem = c.wide ? 2 : 1;
            // Up to 8 x 40 output columns; the rows off the block grid.
            const int32_t oh = std::min(13, c.n * (sh.h - std::max(first_row, 0)));
            // A start of -1 gives the same extent as 0, since the half-pixel grid begins half a
            // pixel before the first input pixel.
            const int32_t ow = std::min(70, c.n * (sh.w - std::max(first_col, 0)));
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(sh.h) + "x" + std::to_string(sh.w) + "x" +
                         std::to_string(sh.d) + " first " + std::to_string(first_row) + "," +
                         std::to_string(first_col) + (few ? " few" : ""));
            Crouton in(elem, 1, uint32_t(sh.h), uint32_t(sh.w), sh.d, 21);
            fill(in, rng, few);
            const std::vector<uint8_t> in_before(in.data(), in.data() + size_t(in.batch_entries()) * (2048 + 128) + 128);
            // Identical arguments give both arenas the same starting bytes, which the whole-arena
            // comparison below relies on.
            Crouton got(elem, 1, uint32_t(oh), uint32_t(ow), sh.d, 23), want(elem, 1, uint32_t(oh), uint32_t(ow), sh.d, 23);
            const CroutonBatchDesc id = in.desc(), gd = got.desc(), wd = want.desc();
            c.run(&gd, &id, first_row, first_col);
            if (c.wide)
              model::bilinear<uint16_t>(&wd, &id, c.n, c.hpc, first_row, c.takes_col ? first_col : 0, c.mean_of_means);
            else
              model::bilinear<uint8_t>(&wd, &id, c.n, c.hpc, first_row, c.takes_col ? first_col : 0, c.mean_of_means);
            expect_same_blocks(got, want, got.batch_entries(), c.name);
            // Nothing written between or past the blocks either (same arenas).
            ASSERT_EQ(std::memcmp(got.data(), want.data(), size_t(got.batch_entries()) * (2048 + 128) + 128), 0);
            ASSERT_EQ(std::memcmp(in.data(), in_before.data(), in_before.size()), 0) << "input untouched";
            // Stops at the first failing combination, which the trace names; the ASSERT inside
            // expect_same_blocks does not leave this test.
            if (HasFatalFailure()) return;
          }
}

}  // namespace
}  // namespace resize_slots_test
}  // namespace kernels_test
