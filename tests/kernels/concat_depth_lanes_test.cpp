// The depth concat kernels (block addresses once per block, byte shuffles or
// contiguous runs) against their former slot-by-slot form, written here as
// the model: every slot of the source's valid rows and of its columns up to a
// multiple of four, padding channels included, lands at channel offset + c of
// the destination while that channel's chunk exists there; nothing else of
// the destination's blocks or their canaries changes. Every shift within a
// chunk, chunk bases 0 to 2, widths and heights off the block grid, depths
// with tails and destinations that cut the last chunk off.
#include <gtest/gtest.h>

#include <cstdint>

#include "decimate_concat.h"
#include "tests/kernels/crouton_fixture.h"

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

}  // namespace
