// Four-group channel shuffle of a 16-bit crouton block. A channel's two
// column values are one 32-bit word of a row vector, so the shuffle moves
// words: the source word of each of the 128 output channels is found once per
// call (its group's block, or the next one for an unaligned group start), then
// the 16 row vectors of the block are built from those sources.
#include "channel_shuffle.h"

#include <cstring>

namespace {

constexpr uint32_t kVector = 128, kVectors = 16;  // one row of a column pair; 8 rows x 2 pairs
alignas(128) constexpr uint8_t kZeroBlock[2048] = {};

}  // namespace

ZP_API void channelShuffleBlock4(uint8_t const* const* in_blocks, uint8_t* const* out_blocks, uint32_t d0, uint32_t gs,
                                 uint32_t D) {
  // Output channel d0 + k: group k mod 4, lane k div 4 of the group's 32
  // channels from d0 / 4 + g gs on; a block at or past D reads as zeros.
  uint8_t const* src[128];
  uint32_t vectors = 1;
  while (vectors < 4 && d0 + 32 * vectors < D) ++vectors;
  for (uint32_t k = 0; k < 32 * vectors; ++k) {
    const uint32_t ic = (k % 4) * gs + d0 / 4 + k / 4, blk = ic / 32;
    src[k] = (32 * blk < D ? in_blocks[blk] : kZeroBlock) + 4 * (ic % 32);
  }
  for (uint32_t v = 0; v < vectors; ++v) {
    uint8_t* o = out_blocks[d0 / 32 + v];
    uint8_t const* const* s = src + 32 * v;
    for (uint32_t c = 0; c < 32; ++c) {
      uint8_t const* from = s[c];
      uint8_t* to = o + 4 * c;
      for (uint32_t pos = 0; pos < kVectors; ++pos) std::memcpy(to + pos * kVector, from + pos * kVector, 4);
    }
  }
}
