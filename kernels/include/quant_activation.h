#pragma once
// Quantized activations that requantize in the same pass: hard swish, PReLU,
// linear clipping from 16 to 8 bits and swish. The ops compute every
// multiplier, shift and offset; the kernels apply fixed integer formulas.
//
// Scale words as everywhere: bits 0-15 a signed Q15 multiplier, bits 16-23 a
// right shift, bits 24-31 a pre-shift. Crouton tables hold one block address
// per entry; nvec counts the vectors of each block processed.
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

ZP_API void sarn_hardswish_flat_u16(const uint16_t* in, uint16_t* out, int32_t n, int32_t z, int32_t o,
                                    uint32_t mw_out, uint32_t mw_gate);
ZP_API void sarn_hardswish_crouton_u16(const uint16_t* const* in, uint16_t* const* out, int32_t nblocks, int32_t z,
                                       int32_t o, uint32_t mw_out, uint32_t mw_gate, int32_t nvec);

// zeros: byte 0 the input zero, byte 1 the slope zero (signed), bits 16-31 the
// output offset; shifts: the negative side's in bits 0-15, the positive side's
// in bits 16-31. Blocks of chunk c at entries c, c + nd32, ...; 16 vectors each.
ZP_API void sarn_prelu_u8(uint8_t* const* out, const uint8_t* const* in, const uint8_t* slopes, int32_t nspatial,
                          int32_t nd32, uint32_t zeros, int32_t m_neg, int32_t m_pos, uint32_t shifts);
// packed: bits 0-7 the input zero, bits 16-31 the output offset; one negative
// side multiplier per channel.
ZP_API void sarn_prelu_u8_scaled(uint8_t* const* out, const uint8_t* const* in, const int16_t* neg_multipliers,
                                 int32_t nspatial, int32_t nd32, uint32_t packed, int32_t m_pos, int32_t s);
// params: per depth chunk one vector of 32 pairs (p_c unsigned, n_c signed).
// The block of chunk c at spatial position i is entry c + i x stride.
ZP_API void prelu_h_111d(uint16_t* const* out, const uint16_t* const* in, const uint16_t* params, int32_t s,
                         int32_t depth, int32_t nspatial, int32_t z, int32_t o, int32_t in_stride, int32_t out_stride);

// clip: bits 0-7 the upper bound, bits 16-23 the lower one (applied first).
ZP_API void linearclip_u16tou8_flat(uint8_t* out, const uint16_t* in, int32_t m, int32_t s, int32_t off,
                                    uint32_t clip, int32_t n);
// Whole output blocks of the region; n is the flat form's count and not read.
ZP_API void linearclip_u16tou8_crouton(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t m, int32_t s,
                                       int32_t off, uint32_t clip, int32_t n);

// The sigmoid polynomial of swish_u16_crouton as the op passes it: pairs
// (a3[i], a1[i]) in halfwords 0-31, (a2[i], a0[i]) in halfwords 32-63.
ZP_API const int16_t sarn_swish_sigmoid_table[64];
ZP_API void swish_u16_crouton(uint16_t* const* out, const uint16_t* const* in, const int16_t* table, int32_t nblocks,
                              int32_t height, int32_t z, int32_t m_in, int32_t s_in, int32_t bias, int32_t m_out,
                              int32_t o);
// The scalar swish; s is a signed 7-bit shift.
ZP_API void swish16b_h(uint16_t* out, const uint16_t* in, int32_t n, uint32_t m_exp, int32_t z, uint32_t m_out,
                       int32_t o, int32_t s);
