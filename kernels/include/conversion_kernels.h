#pragma once
// Kernels that change the numeric representation of quantized data without
// changing its shape: 16-bit crouton to 8-bit and back, float to u8 or u16,
// and requantization of u8, u16 and signed 16-bit data with the packed scale
// and offset words (sarn_conventions.h). None fails or reports anything.
//
// The convert kernels take (output descriptor, input descriptor): the extents
// come from the input descriptor, the strides from each; both descriptors'
// first words advance in place by one table entry per depth block of 32.
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

// 16-bit crouton to 8-bit crouton, same step and offset: values above 255 become 255.
ZP_API void convert_h_b_same_quant(CroutonBatchDesc* out, CroutonBatchDesc* in);
// 8-bit crouton to 16-bit crouton: zero-extended, or times 256.
ZP_API void convert_b_h_same_quant(CroutonBatchDesc* out, CroutonBatchDesc* in);
ZP_API void convert_b_h_x256(CroutonBatchDesc* out, CroutonBatchDesc* in);
// 16-bit crouton (or 16-bit H1 wide crouton) to 8-bit crouton: (v + 128) >> 8, saturated.
ZP_API void convert_h_b_div_256(CroutonBatchDesc* out, CroutonBatchDesc* in);
ZP_API void convert_wh_b_div_256(CroutonBatchDesc* out, CroutonBatchDesc* in);

// Float to u8: the product with the inverse step, rounded to half precision,
// to a multiple of 1/64 (ties to even) and to an integer with halves up; the
// low 16 bits of offset are added as a signed value. Exactly n bytes written.
ZP_API void quantize_sf_to_u8(uint8_t* out, float inv_step, int32_t offset, const float* in, int32_t n);
// Float to u16: the product rounded half away from zero, plus offset. Exactly n halfwords.
ZP_API void quantize_sf_to_u16(uint16_t* out, float inv_step, int32_t offset, const float* in, int32_t n);

// Float to codes by the scale-offset rule of the tensor interface: a * r +
// offset with one rounding to float (r and offset as floats), rounded to
// an integer ties to even (a NaN is -1, beyond the 32-bit range the end),
// clamped to the code range. Exactly n codes written.
ZP_API void scale_offset_codes_u8(uint8_t* out, const float* in, int32_t n, float r, int32_t offset);
ZP_API void scale_offset_codes_u16(uint16_t* out, const float* in, int32_t n, float r, int32_t offset);
// The u8 code write on runs: for run j < runs, the n floats at in + j *
// in_run to the n codes at out + j * out_run (strides in elements). Nothing
// else is written.
ZP_API void scale_offset_codes_u8_runs(uint8_t* out, int32_t out_run, const float* in, int32_t in_run, int32_t runs,
                                       int32_t n, float r, int32_t offset);
// The u8 code write into the columns of one 8-bit crouton block row: for
// column j < cols and depth k < n, the float at in + j * in_run + k to the
// code at chunks[(first + k) / 32] + at + 32 j + (first + k) % 32 (bytes;
// chunks: the blocks of the row's 32-deep chunks in turn, first < 32, cols
// at most 8). Nothing else is written.
ZP_API void scale_offset_codes_u8_chunks(void* const* chunks, int32_t at, int32_t first, const float* in,
                                         int32_t in_run, int32_t cols, int32_t n, float r, int32_t offset);
// Codes to values as the tensor interface reads them: (code - offset)
// wrapped to 32 bits, to float, times scale. Exactly n values written.
ZP_API void scale_offset_values_u8(float* out, const uint8_t* in, int32_t n, int32_t offset, float scale);
ZP_API void scale_offset_values_u16(float* out, const uint16_t* in, int32_t n, int32_t offset, float scale);
// Codes to codes of another quantization: each code's value as the tensor
// interface reads it ((code - in_offset) wrapped to 32 bits, to float, times
// in_scale), written by the rule above. Exactly n codes written.
ZP_API void scale_offset_recode_u8_u8(uint8_t* out, const uint8_t* in, int32_t n, int32_t in_offset, float in_scale,
                                      float r, int32_t offset);
ZP_API void scale_offset_recode_u16_u8(uint8_t* out, const uint16_t* in, int32_t n, int32_t in_offset,
                                       float in_scale, float r, int32_t offset);
ZP_API void scale_offset_recode_u8_u16(uint16_t* out, const uint8_t* in, int32_t n, int32_t in_offset,
                                       float in_scale, float r, int32_t offset);
ZP_API void scale_offset_recode_u16_u16(uint16_t* out, const uint16_t* in, int32_t n, int32_t in_offset,
                                        float in_scale, float r, int32_t offset);

// The column pairs of 16-bit crouton rows recoded into the columns of 8-bit
// crouton rows, as scale_offset_recode_u16_u8 recodes each code: for row
// i < rows, pair j < pairs and depth k < n (at most 32), the codes
// in[i * in_row + 64 j + 2 k + c] (c = 0, 1: the pair's two columns,
// interleaved by depth) go to out[i * out_row + 64 j + 32 c + k]. Nothing
// else is written.
ZP_API void scale_offset_recode_u16_pairs_u8(uint8_t* out, int32_t out_row, const uint16_t* in, int32_t in_row,
                                             int32_t rows, int32_t pairs, int32_t n, int32_t in_offset,
                                             float in_scale, float r, int32_t offset);

// Flat requantization of n bytes (u8) or of n bytes of halfwords (u16);
// output may equal input.
ZP_API void requantize_flat_u8(uint8_t* out, const uint8_t* in, int32_t n, uint32_t scale_word, uint32_t offset_word);
ZP_API void requantize_flat_u16(uint16_t* out, const uint16_t* in, int32_t n, uint32_t scale_word,
                                uint32_t offset_word);
// Whole 2,048-byte blocks of two block tables; in place when the tables are one.
ZP_API void requantize_crouton_u8(void* const* out_blocks, void* const* in_blocks, int32_t nblocks,
                                  uint32_t scale_word, uint32_t offset_word);
// As above for 16-bit blocks; k multiplies the output offset.
ZP_API void requantize_crouton_u16(void* const* out_blocks, void* const* in_blocks, int32_t nblocks,
                                   uint32_t scale_word, uint32_t offset_word, int32_t k);
// Signed 16-bit crouton to u8 crouton with one Q15 multiplier m, shift s and
// offset. With part index 0 it converts depth blocks 0 .. ceil(nd/2) - 1 of
// every column block, with any other index floor(nd/2) .. nd - 1.
ZP_API void requantize_s16_to_u8_crouton(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t m,
                                         int32_t s, int32_t offset, int32_t part);

namespace sarn {

// The per-element formulas of the kernels above, for the ops that need the
// same numbers element by element.
uint8_t requantize_u8_element(uint8_t x, uint32_t scale_word, uint32_t offset_word);
uint16_t requantize_u16_element(uint16_t x, uint32_t scale_word, uint32_t offset_word, int32_t k);
uint8_t quantize_u8_element(float x, float inv_step, int32_t offset);

// Whole blocks as the crouton kernels above, with the words as the linear clip
// op's record holds them: a signed Q15 multiplier, for 8-bit data a signed
// output offset and the input offset's low byte, and the whole final shift.
void requantize_record_blocks_u8(void* const* out_blocks, void* const* in_blocks, int32_t nblocks, uint32_t scale_word,
                                 uint32_t offset_word);
void requantize_record_blocks_u16(void* const* out_blocks, void* const* in_blocks, int32_t nblocks,
                                  uint32_t scale_word, uint32_t offset_word, int32_t k);
uint16_t quantize_u16_element(float x, float inv_step, int32_t offset);

}  // namespace sarn
