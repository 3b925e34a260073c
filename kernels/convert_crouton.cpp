// 8-bit and 16-bit crouton conversions with the same quantization (clipped,
// widened, times 256 or divided by 256 with rounding).
#include <cstring>

#include "conversion_kernels.h"
#include "kernels/sarn_vec.h"

using namespace sarn;

namespace {

// The block of table entry i counted from the descriptor's cursor.
SARN_INLINE uint8_t* block_at(const CroutonBatchDesc* d, uint32_t i) {
  auto* const* tab = reinterpret_cast<void* const*>(static_cast<uintptr_t>(d->blocks));
  return static_cast<uint8_t*>(tab[i]);
}

SARN_INLINE void advance_cursor(CroutonBatchDesc* d, uint32_t entries) { d->blocks += entries * 4u; }

SARN_INLINE uint16_t load_h(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
SARN_INLINE void store_h(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

SARN_INLINE uint32_t depth_blocks_of(uint32_t depth) { return (depth + 31) / 32; }

// One 16-bit block's rows [0, rows) into the column half `half` (columns 0-3 or
// 4-7) of an 8-bit block.
template <typename F>
SARN_INLINE void h_to_b_half(uint8_t* dst, const uint8_t* src, uint32_t half, uint32_t rows, F f) {
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < 4; ++c)
      for (uint32_t k = 0; k < 32; ++k)
        dst[crouton_byte_offset(1, r, 4 * half + c, k)] = f(load_h(src + crouton_byte_offset(2, r, c, k)));
}

template <typename F>
void convert_h_to_b(CroutonBatchDesc* out, CroutonBatchDesc* in, F f) {
  const uint32_t nd = depth_blocks_of(in->depth);
  const uint32_t row_blocks = (in->height + 7) / 8, cols = (in->width + 3) / 4;
  for (uint32_t db = 0; db < nd; ++db) {
    for (uint32_t rb = 0; rb < row_blocks; ++rb)
      for (uint32_t icb = 0; icb < cols; ++icb)
        h_to_b_half(block_at(out, rb * out->row_blocks + (icb / 2) * out->depth_blocks),
                    block_at(in, rb * in->row_blocks + icb * in->depth_blocks), icb % 2, 8, f);
    advance_cursor(in, 1);
    advance_cursor(out, 1);
  }
}

template <typename F>
void convert_b_to_h(CroutonBatchDesc* out, CroutonBatchDesc* in, F f) {
  const uint32_t nd = depth_blocks_of(in->depth);
  const uint32_t row_blocks = (in->height + 7) / 8, cols = (in->width + 3) / 4;
  for (uint32_t db = 0; db < nd; ++db) {
    for (uint32_t rb = 0; rb < row_blocks; ++rb) {
      for (uint32_t ocb = 0; ocb < cols; ++ocb) {
        uint8_t* dst = block_at(out, rb * out->row_blocks + ocb * out->depth_blocks);
        const uint8_t* src = block_at(in, rb * in->row_blocks + (ocb / 2) * in->depth_blocks);
        const uint32_t half = ocb % 2;
        for (uint32_t r = 0; r < 8; ++r)
          for (uint32_t c = 0; c < 4; ++c)
            for (uint32_t k = 0; k < 32; ++k)
              store_h(dst + crouton_byte_offset(2, r, c, k), f(src[crouton_byte_offset(1, r, 4 * half + c, k)]));
      }
    }
    advance_cursor(in, 1);
    advance_cursor(out, 1);
  }
}

SARN_INLINE uint8_t div_256(uint16_t v) { return saturate<uint8_t>((int32_t{v} + 128) >> 8); }

}  // namespace

ZP_API void convert_h_b_same_quant(CroutonBatchDesc* out, CroutonBatchDesc* in) {
  convert_h_to_b(out, in, [](uint16_t v) { return saturate<uint8_t>(v); });
}

ZP_API void convert_b_h_same_quant(CroutonBatchDesc* out, CroutonBatchDesc* in) {
  convert_b_to_h(out, in, [](uint8_t v) { return static_cast<uint16_t>(v); });
}

ZP_API void convert_b_h_x256(CroutonBatchDesc* out, CroutonBatchDesc* in) {
  convert_b_to_h(out, in, [](uint8_t v) { return static_cast<uint16_t>(v << 8); });
}

ZP_API void convert_h_b_div_256(CroutonBatchDesc* out, CroutonBatchDesc* in) {
  const uint32_t nd = depth_blocks_of(in->depth);
  const uint32_t row_blocks = (in->height + 7) / 8, cols = (in->width + 3) / 4;
  for (uint32_t rb = 0; rb < row_blocks; ++rb) {
    const uint32_t left = in->height - 8 * rb;
    const uint32_t rows = left >= 8 ? 8 : (left + 1) & ~1u;  // converted in pairs of rows
    for (uint32_t icb = 0; icb < cols; ++icb)
      for (uint32_t db = 0; db < nd; ++db)
        h_to_b_half(block_at(out, rb * out->row_blocks + (icb / 2) * out->depth_blocks + db),
                    block_at(in, rb * in->row_blocks + icb * in->depth_blocks + db), icb % 2, rows, div_256);
  }
  advance_cursor(in, nd);
  advance_cursor(out, nd);
}

ZP_API void convert_wh_b_div_256(CroutonBatchDesc* out, CroutonBatchDesc* in) {
  const uint32_t nd = depth_blocks_of(in->depth);
  const uint32_t width = in->width, wide_cols = (width + kH1WideColumns - 1) / kH1WideColumns;
  for (uint32_t db = 0; db < nd; ++db) {
    for (uint32_t h = 0; h < in->height; ++h) {
      for (uint32_t wcb = 0; wcb < wide_cols; ++wcb) {
        const uint8_t* src = block_at(in, h * in->row_blocks + wcb * in->depth_blocks);
        // Four 8-bit blocks per wide block; only those that start inside the
        // width exist in the output's table.
        for (uint32_t j = 0; j < 4; ++j) {
          const uint32_t ocb = 4 * wcb + j;
          if (8 * ocb >= width) break;
          uint8_t* dst = block_at(out, (h / 8) * out->row_blocks + ocb * out->depth_blocks);
          for (uint32_t c = 0; c < 8; ++c)
            for (uint32_t k = 0; k < 32; ++k)
              dst[crouton_byte_offset(1, h % 8, c, k)] = div_256(load_h(src + h1wide_byte_offset(8 * j + c, k)));
        }
      }
    }
    advance_cursor(in, 1);
    advance_cursor(out, 1);
  }
}
