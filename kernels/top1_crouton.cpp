// The crouton top-1 over depths of at most 32: one 16-bit key per lane, the
// value XORed into a signed byte above its d, and the greatest key of the 32
// lanes of every (h, w).
#include <cstdint>

#include "kernels/include/sarn_conventions.h"
#include "kernels/include/search_sort.h"

void sarn_top1_qu8_dLE32_cr2flt(uint8_t* values_row, int32_t* index_row, uint32_t const* params, int32_t block_height,
                                int32_t largest) {
  auto const* const* table = reinterpret_cast<uint8_t const* const*>(static_cast<uintptr_t>(params[0]));
  const uint32_t depth_blocks = params[1], row_blocks = params[2], W = params[3], H = params[4], D = params[5];
  const uint32_t rows = static_cast<uint32_t>(block_height);
  // XOR 0x80 orders codes as signed bytes; 0x7F reverses that order.
  const uint8_t flip = largest != 0 ? 0x80 : 0x7F;
  for (uint32_t h = 0; h < H; ++h)
    for (uint32_t w = 0; w < W; ++w) {
      uint8_t const* lanes = table[(h / rows) * row_blocks + (w / 8) * depth_blocks] + (h % rows) * 256 + (w % 8) * 32;
      int32_t best = INT32_MIN;
      for (uint32_t d = 0; d < 32; ++d) {
        // Lanes past the depth: value -128 at d 0, never above a real lane.
        const int32_t v = d < D ? static_cast<int8_t>(lanes[d] ^ flip) : -128;
        const int32_t key = v * 256 + static_cast<int32_t>(d < D ? d : 0);
        if (key > best) best = key;
      }
      const int32_t v = best >> 8;  // arithmetic: the signed value
      values_row[h * W + w] = static_cast<uint8_t>(static_cast<uint8_t>(v) ^ flip);
      index_row[h * W + w] = best & 0xFF;
    }
}
