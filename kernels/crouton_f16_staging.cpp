// Float32 rows into float16 crouton blocks, a whole 128-byte vector (two
// columns of 32 channels) at a time.
#include "include/crouton_f16_staging.h"

#include <algorithm>
#include <cstring>

#include "common/include/float16.h"

using namespace sarn;

ZP_API void flat_f32_to_crouton_f16_pitched(const CroutonBatchDesc* out, const float* in, int32_t H, int32_t W,
                                            int32_t D, int32_t pitch) {
  if (H <= 0 || W <= 0 || D <= 0) return;
  const uint32_t d = std::min<uint32_t>(static_cast<uint32_t>(D), kDepthChunk);
  auto* const* table = reinterpret_cast<uint8_t* const*>(static_cast<uintptr_t>(out->blocks));
  const uint32_t w = static_cast<uint32_t>(W), h = static_cast<uint32_t>(H);
  const uint64_t row_pitch = uint64_t{w} * static_cast<uint32_t>(pitch);
  for (uint32_t r0 = 0; r0 < h; r0 += kBlockRows) {
    for (uint32_t c0 = 0; c0 < w; c0 += 4) {
      uint8_t* blk = table[(r0 / kBlockRows) * out->row_blocks + (c0 / 4) * out->depth_blocks];
      const uint32_t rows = std::min(kBlockRows, h - r0);
      for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t pair = 0; pair < 2; ++pair) {
          uint16_t v[64] = {};  // channel k of the even column at 2k, of the odd one at 2k + 1
          for (uint32_t side = 0; side < 2; ++side) {
            const uint32_t c = c0 + 2 * pair + side;
            if (c >= w) continue;
            const float* src = in + (r0 + r) * row_pitch + uint64_t{c} * static_cast<uint32_t>(pitch);
            for (uint32_t k = 0; k < d; ++k) {
              uint32_t b;
              std::memcpy(&b, src + k, 4);
              v[2 * k + side] = Float16::from_float_bits(b);
            }
          }
          std::memcpy(blk + kBlockRowBytes * r + kVectorBytes * pair, v, kVectorBytes);
        }
      }
    }
  }
}

ZP_API void flat_f32_to_crouton_f16(const CroutonBatchDesc* out, const float* in, int32_t H, int32_t W, int32_t D) {
  flat_f32_to_crouton_f16_pitched(out, in, H, W, D, D);
}
