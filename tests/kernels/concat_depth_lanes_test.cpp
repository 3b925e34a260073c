// The depth concat kernels (block addresses once per block, byte shuffles or
// contiguous runs) against their former slot-by-slot form, written here as
// the model: every slot of the source's valid rows and of its columns up to a
// multiple of four, padding channels included, lands at channel offset + c of
// the destination while that channel's chunk exists there; nothing else of
// the destination's blocks or their canaries changes. Every shift within a
// chunk, chunk bases 0 to 2, widths and heights off the block grid, depths
// with tails and destinations that cut the last chunk off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <random>
#include <sstream>
#include <vector>

#include "decimate_concat.h"
#include "tests/kernels/crouton_fixture.h"
#include "tests/support/graph_fuzz.h"

namespace concat_depth_lanes_test {
namespace {

using kernels_test::Crouton;
using kernels_test::round_up;

template <typename T>
void check(uint32_t offset, uint32_t h, uint32_t w, uint32_t sdepth, uint32_t ddepth, uint32_t seed) {
  const uint32_t e = sizeof(T);
  Crouton s(e, 1, h, w, sdepth, seed), t(e, 1, h, w, ddepth, seed + 1000);
  const CroutonBatchDesc sd = s.desc(), td = t.desc();
  const uint32_t dchunks = t.chunks();
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < round_up(w, 4); ++x)
      for (uint32_t c = 0; c < 32 * s.chunks(); ++c)
        if ((offset + c) / 32 < dchunks) t.expect<T>(0, y, x, offset + c, s.get<T>(0, y, x, c));
  (e == 1 ? concat_depth_crouton_b : concat_depth_crouton_h)(&td, &sd, int32_t(offset));
  EXPECT_CROUTON_OK(t, "e " << e << " offset " << offset << " h " << h << " w " << w << " depth " << sdepth
                            << " -> " << ddepth);
}

TEST(ConcatDepthLanes, EveryShiftWidthsHeightsAndCutDestinations) {
  uint32_t seed = 1;
  for (uint32_t offset = 0; offset < 67; ++offset)
    for (uint32_t w : {1u, 4u, 5u, 9u, 17u})
      for (uint32_t h : {1u, 9u})
        for (uint32_t sd : {1u, 32u, 33u, 70u})
          for (uint32_t dd : {offset + 1, offset + sd, offset + sd + 40}) {
            check<uint8_t>(offset, h, w, sd, dd, ++seed);
            check<uint16_t>(offset, h, w, sd, dd, ++seed);
          }
}

TEST(ConcatDepthLanes, TallAndWideBlocks) {
  for (uint32_t offset : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 48u})
    for (uint32_t h : {8u, 16u, 23u}) {
      check<uint8_t>(offset, h, 30, 64, offset + 64, offset * 7 + h);
      check<uint16_t>(offset, h, 30, 64, offset + 64, offset * 7 + h + 1);
    }
}

// Two inputs into one chunk, against the former lane walk: lane p of every
// slot of the output's rows and of its columns up to a multiple of four from
// the first input's lane p below s = its depth % 32, else the second's lane
// p - s; padding lanes included; every other byte unchanged.
template <typename T>
void check_n2(uint32_t s_depth, uint32_t h, uint32_t w, uint32_t seed) {
  const uint32_t e = sizeof(T), s = s_depth % 32;
  Crouton a(e, 1, h, w, s_depth, seed), b(e, 1, h, w, 32 - s, seed + 1), t(e, 1, h, w, 32, seed + 2);
  const CroutonBatchDesc ad = a.desc(), bd = b.desc(), td = t.desc();
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < round_up(w, 4); ++x)
      for (uint32_t p = 0; p < 32; ++p) t.expect<T>(0, y, x, p, p < s ? a.get<T>(0, y, x, p) : b.get<T>(0, y, x, p - s));
  (e == 1 ? concat_depth_crouton_n2_b : concat_depth_crouton_n2_h)(&td, &ad, &bd);
  EXPECT_CROUTON_OK(t, "n2 e " << e << " first depth " << s_depth << " h " << h << " w " << w);
}

TEST(ConcatDepthLanes, TwoInputsIntoOneChunk) {
  uint32_t seed = 7;
  for (uint32_t sd : {1u, 2u, 4u, 8u, 15u, 16u, 17u, 31u, 32u})
    for (uint32_t h : {1u, 8u, 9u, 17u})
      for (uint32_t w : {1u, 4u, 5u, 8u, 9u, 21u}) {
        check_n2<uint8_t>(sd, h, w, seed += 3);
        check_n2<uint16_t>(sd, h, w, seed += 3);
      }
}

// An 8-bit source whose first element lies inside its first block (lane p,
// column c0, row r0): the element model of the join, written here. Source
// channel c of every valid row and column lands at output channel offset + c
// while that channel's chunk exists; output channels from offset + depth on
// (and, for c0 = 0, the columns up to a multiple of four) are left open;
// every other byte of the output's blocks and the canaries stays. The source
// is a fixture crouton of depth p + depth seen from its channel p.
void check_at(uint32_t p, uint32_t r0, uint32_t c0, uint32_t offset, uint32_t h, uint32_t w, uint32_t depth,
              uint32_t ddepth, uint32_t seed, const char* where) {
  Crouton s(1, 1, h, w, p + depth, seed, r0, c0), t(1, 1, h, w, ddepth, seed + 1);
  CroutonBatchDesc sd = s.desc();
  sd.depth = depth;
  const CroutonBatchDesc td = t.desc();
  const uint32_t out_channels = 32 * t.chunks(), open_cols = c0 == 0 ? round_up(w, 4) : w;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < open_cols; ++x)
      for (uint32_t c = offset; c < out_channels; ++c) {
        if (x < w && c < offset + depth) {
          t.expect(0, y, x, c, s.get(0, y, x, p + c - offset));
        } else {
          t.dont_care(0, y, x, c);
        }
      }
  concat_depth_crouton_at_b(&td, &sd, int32_t(offset), p + 32 * c0 + 256 * r0);
  EXPECT_CROUTON_OK(t, where << ": lane " << p << " row " << r0 << " column " << c0 << " offset " << offset
                             << " source " << h << "x" << w << "x" << depth << " -> depth " << ddepth);
}

TEST(ConcatDepthLanes, SourcesInsideTheirFirstBlockEveryLane) {
  uint32_t seed = 500;
  for (uint32_t p = 0; p < 32; ++p)
    for (uint32_t offset : {0u, 1u, p, p + 1, 15u, 16u, 31u, 32u, 40u, 63u})
      for (uint32_t depth : {1u, 32 - p, 33 - p, 31u, 32u, 45u, 70u}) {
        if (depth == 0) continue;
        check_at(p, 0, 0, offset, 9, 5, depth, offset + depth, seed += 2, "lanes");
        if (HasFailure()) return;
      }
}

// The same with the input before taken along (`low`, in the output's grid
// from chunk 0, depth = offset): its channels of every valid row and column
// land in place, the source's as above, each from the element model here;
// past the width, the padding channels and the canaries as above.
void check_at_low(uint32_t p, uint32_t r0, uint32_t c0, uint32_t offset, uint32_t h, uint32_t w, uint32_t depth,
                  uint32_t ddepth, uint32_t seed) {
  Crouton s(1, 1, h, w, p + depth, seed, r0, c0), t(1, 1, h, w, ddepth, seed + 1), l(1, 1, h, w, offset, seed + 2);
  CroutonBatchDesc sd = s.desc();
  sd.depth = depth;
  const CroutonBatchDesc td = t.desc(), ld = l.desc();
  const uint32_t out_channels = 32 * t.chunks(), open_cols = c0 == 0 ? round_up(w, 4) : w;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < open_cols; ++x)
      for (uint32_t c = 0; c < out_channels; ++c) {
        if (x < w && c < offset) {
          t.expect(0, y, x, c, l.get(0, y, x, c));
        } else if (x < w && c < offset + depth) {
          t.expect(0, y, x, c, s.get(0, y, x, p + c - offset));
        } else {
          t.dont_care(0, y, x, c);
        }
      }
  concat_depth_crouton_at_b(&td, &sd, int32_t(offset), p + 32 * c0 + 256 * r0, &ld);
  EXPECT_CROUTON_OK(t, "with the input before: lane " << p << " row " << r0 << " column " << c0 << " offset "
                                                        << offset << " source " << h << "x" << w << "x" << depth
                                                        << " -> depth " << ddepth);
}

TEST(ConcatDepthLanes, SourcesInsideTheirFirstBlockWithTheInputBeforeRandom) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1172u, 400);
  const int count = static_cast<int>(plan.iterations);
  const uint32_t seed = plan.seed;
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t lo, uint32_t hi) { return lo + uint32_t(rng() % (hi - lo + 1)); };
  for (int it = 0; it < count; ++it) {
    const uint32_t p = pick(0, 31), r0 = rng() % 3 ? pick(0, 7) : 0, c0 = rng() % 3 ? pick(0, 7) : 0;
    const uint32_t h = pick(1, 20), w = c0 == 0 || rng() % 2 ? pick(1, 20) : 4 * pick(1, 5);
    const uint32_t depth = rng() % 4 ? pick(1, 90) : 32 * pick(1, 2) - p % 2;
    const uint32_t offset = rng() % 4 ? pick(1, 70) : 32 * pick(1, 2);
    const uint32_t ddepth = rng() % 4 ? offset + depth + pick(0, 40) : offset + pick(1, depth);
    if (c0 != 0 && w % 4 != 0) continue;  // the columns of the two differ there: not taken along
    check_at_low(p, r0, c0, offset, h, w, depth == 0 ? 1 : depth, ddepth, seed + 2 * uint32_t(it));
    if (HasFailure()) break;
  }
}

// Random lanes, rows and columns of the first element, offsets, sizes with
// tails, and outputs that end before the join does.
TEST(ConcatDepthLanes, SourcesInsideTheirFirstBlockRandom) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1170u, 400);
  const int count = static_cast<int>(plan.iterations);
  const uint32_t seed = plan.seed;
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t lo, uint32_t hi) { return lo + uint32_t(rng() % (hi - lo + 1)); };
  for (int it = 0; it < count; ++it) {
    const uint32_t p = pick(0, 31), r0 = rng() % 3 ? pick(0, 7) : 0, c0 = rng() % 3 ? pick(0, 7) : 0;
    const uint32_t h = pick(1, 20), w = pick(1, 20), depth = rng() % 4 ? pick(1, 90) : 32 * pick(1, 2) - p % 2;
    const uint32_t offset = rng() % 4 ? pick(0, 70) : 32 * pick(0, 2);
    const uint32_t ddepth = rng() % 4 ? offset + depth + pick(0, 40) : offset + pick(1, depth);
    check_at(p, r0, c0, offset, h, w, depth == 0 ? 1 : depth, ddepth, seed + 2 * uint32_t(it), "random");
    if (HasFailure()) break;
  }
}

// Several inputs into one output in turn, each at the running channel offset
// as the op joins them: mostly whole chunks (the block runs), now and then a
// depth off the chunk grid so that the next input lands shifted; heights and
// widths with tails, outputs that cut the last chunks off. The model, element
// by element: channel c of input i (the padding channels of its last chunk
// included) lands at channel offset_i + c while that chunk exists in the
// output, later inputs over earlier ones; every other byte of the output and
// of the inputs stays.
template <typename T>
void check_sequence(std::mt19937& rng, uint32_t seed) {
  const uint32_t e = sizeof(T);
  auto pick = [&](uint32_t lo, uint32_t hi) { return lo + uint32_t(rng() % (hi - lo + 1)); };
  const uint32_t h = rng() % 4 ? pick(1, 20) : 8 * pick(1, 3), w = rng() % 4 ? pick(1, 20) : 4 * pick(1, 4);
  const uint32_t n = pick(2, 4);
  std::vector<uint32_t> depth(n), offset(n);
  uint32_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t r = rng() % 8;
    depth[i] = r < 5 ? 32 * pick(1, 3) : r == 5 ? pick(1, 90) : r == 6 ? 1 : 32 * pick(1, 2) + 1;
    offset[i] = total;
    total += depth[i];
  }
  const uint32_t ddepth = rng() % 4 ? total + (rng() % 2 ? 0 : pick(1, 40)) : pick(1, total);
  std::deque<Crouton> in;
  for (uint32_t i = 0; i < n; ++i) in.emplace_back(e, 1, h, w, depth[i], seed + 10 * i + 1);
  Crouton t(e, 1, h, w, ddepth, seed);
  const CroutonBatchDesc td = t.desc();
  const uint32_t dchunks = t.chunks();
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < round_up(w, 4); ++x)
        for (uint32_t c = 0; c < 32 * in[i].chunks(); ++c)
          if ((offset[i] + c) / 32 < dchunks) t.expect<T>(0, y, x, offset[i] + c, in[i].get<T>(0, y, x, c));
    const CroutonBatchDesc sd = in[i].desc();
    (e == 1 ? concat_depth_crouton_b : concat_depth_crouton_h)(&td, &sd, int32_t(offset[i]));
  }
  std::ostringstream what;
  what << "e " << e << " " << h << "x" << w << " ->" << ddepth << ", inputs";
  for (uint32_t i = 0; i < n; ++i) what << " " << depth[i] << "@" << offset[i];
  EXPECT_CROUTON_OK(t, what.str());
  for (uint32_t i = 0; i < n; ++i) EXPECT_CROUTON_OK(in[i], what.str() << ": input " << i);
}

TEST(ConcatDepthLanes, SeveralInputsInTurnRandom) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(11716u, 300);
  const int count = static_cast<int>(plan.iterations);
  const uint32_t seed = plan.seed;
  std::mt19937 rng(seed);
  for (int it = 0; it < count; ++it) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " case " << it);
    check_sequence<uint16_t>(rng, seed + 100 * uint32_t(it));
    check_sequence<uint8_t>(rng, seed + 100 * uint32_t(it) + 50);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace concat_depth_lanes_test
