#pragma once
// Byte table lookup, the in-place four-point Hadamard butterfly over 16-bit
// crouton blocks, decoding of center-size boxes and GELU on u16 crouton data.
// None fails or allocates.
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

// out[i] = table[in[i]] for exactly n bytes; table holds 256 bytes.
ZP_API void sarn_table_lookup_flat_u8(uint8_t* out, const uint8_t* in, const uint8_t* table, int32_t n);
// Every byte of the blocks covering the region (whole rows of rows_per_block,
// padding lanes included) through the table. With offset_flag 0, a height of
// whole blocks and a depth of at most 4, only the valid depth lanes are looked
// up and written.
ZP_API void sarn_table_lookup_crouton_u8(const CroutonBatchDesc* out, const CroutonBatchDesc* in,
                                         const uint8_t* table, int32_t offset_flag, int32_t rows_per_block);

// In place over the blocks at entries j, j + s, j + 2s, j + 3s of the cursor,
// for j = base .. base + entries - 1 and bases 0, 4s, 8s, ... while the base's
// byte offset in the table stays below limit; vectors per block as given (the
// h1w1 forms take the first vector only). The qu16 forms subtract the input
// offset (16-bit wrap) from unsigned input first.
ZP_API void fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_qu16_q16(
    uint16_t* const* cursor, int32_t stride, int32_t entries, int32_t vectors, int32_t limit, int32_t in_offset);
ZP_API void fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_q16_q16(
    uint16_t* const* cursor, int32_t stride, int32_t entries, int32_t vectors, int32_t limit);
ZP_API void fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_h1w1_qu16_q16(
    uint16_t* const* cursor, int32_t stride, int32_t entries, int32_t vectors, int32_t limit, int32_t in_offset);
ZP_API void fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_h1w1_q16_q16(
    uint16_t* const* cursor, int32_t stride, int32_t entries, int32_t vectors, int32_t limit);

// Per box: deltas (ty, tx, th, tw), anchors (ya, xa, ha, wa), scale (ky, kx,
// kh, kw) multiplied into the deltas; output (ymin, xmin, ymax, xmax).
ZP_API void decode_center_size_boxes_sarn(float* out, const float* deltas, const float* anchors, const float* scale,
                                          int32_t count);

// GELU of u16 crouton blocks: the second scale word maps |x - in_offset| to the
// polynomial's argument, the first maps the product to the output step.
ZP_API void gelu_u16_crouton(uint16_t* const* out, const uint16_t* const* in, int32_t nblocks, int32_t rows,
                             uint32_t scale1, uint32_t scale2, int32_t in_offset, int32_t out_offset);

namespace sarn {
// e^v as the box decoder takes it: 2^(v log2 e) in fixed point.
float box_exp(float v);
}  // namespace sarn
