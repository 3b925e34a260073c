// Anti-aliased downscales by 2, 4 and 8 (8-bit, half-pixel): a separable
// filter of 2N byte taps per axis from the op's tables.
#include "kernels/crouton_walk.h"
#include "resize_kernels.h"

namespace {

using sarn::kDepthChunk;

// Window of output (y, x): source rows first_row + n y + i and columns
// first_col + n x + j, i, j below 2n; positions outside the input read 0.
void aa_downscale(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* vtaps, const uint8_t* htaps,
                  int32_t first_row, int32_t first_col, uint32_t n) {
  const sarn::CroutonRegion o = sarn::region(out, 1), s = sarn::region(in, 1);
  const uint32_t k = 2 * n;
  const int32_t H = int32_t(in->height), W = int32_t(in->width);
  for (uint32_t ch = 0; ch < o.depth(); ++ch)
    for (uint32_t y = 0; y < o.height(); ++y)
      for (uint32_t x = 0; x < o.width(); ++x) {
        // Horizontal sums of the window's rows, then the vertical taps, in 32 bits.
        uint32_t acc = 0;
        for (uint32_t i = 0; i < k; ++i) {
          const int32_t r = first_row + int32_t(n * y + i);
          if (r < 0 || r >= H) continue;
          uint32_t sum = 0;
          for (uint32_t j = 0; j < k; ++j) {
            const int32_t c = first_col + int32_t(n * x + j);
            if (c >= 0 && c < W) sum += uint32_t(*s.at(uint32_t(r), uint32_t(c), ch)) * htaps[k * x + j];
          }
          acc += sum * vtaps[k * y + i];
        }
        // >> 8 without rounding, >> 8 saturated to 16 bits, packed with saturation
        *o.at(y, x, ch) = sarn::saturate<uint8_t>(sarn::saturate<int16_t>(int64_t{(acc >> 8) >> 8}));
      }
}

}  // namespace

void resizebilin_aa_b_xhalf_hpc(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* vtaps,
                                const uint8_t* htaps, int32_t first_row, int32_t first_col) {
  aa_downscale(out, in, vtaps, htaps, first_row, first_col, 2);
}
void resizebilin_aa_b_xqtr_hpc(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* vtaps,
                               const uint8_t* htaps, int32_t first_row, int32_t first_col) {
  aa_downscale(out, in, vtaps, htaps, first_row, first_col, 4);
}
void resizebilin_aa_b_xEighth_hpc(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* vtaps,
                                  const uint8_t* htaps, int32_t first_row, int32_t first_col) {
  aa_downscale(out, in, vtaps, htaps, first_row, first_col, 8);
}
