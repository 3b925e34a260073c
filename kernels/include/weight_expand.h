#pragma once
// Compact weight codes expanded into signed 8-bit Tolm weight blocks (1,024
// bytes; byte 4o + i of every 128-byte group, so one per-channel value covers
// four consecutive bytes). None returns anything; counts of 0 or less do nothing.
#include <cstdint>

#include "zp/export.h"

// 4-bit codes (low nibble, then high nibble of each byte) times per-channel u8
// scales, saturated: per block, ceil(in_channels / 8) code vectors give two
// output vectors each; the 32 scales of block b sit at scales + b x scale_step.
ZP_API void expand_bq_pkweights_s8(int8_t* dst, const uint8_t* codes, const uint8_t* scales, int32_t scale_step,
                                   int32_t blocks, int32_t in_channels);
// The same arithmetic for 32-channel input chunks in the shuffled order: the
// 512-byte code tile t = (row x (block / 32) + c) x (outputs / 32) + g becomes
// output tile t (1,024 bytes), with the multipliers row x outputs + 32 g.
ZP_API void expand_bq_shflweights_s8(int8_t* dst, const uint8_t* codes, const uint8_t* scales, int32_t outputs,
                                     int32_t rows, int32_t block);
// Groups of 384 code bytes (512 six-bit codes) to 1,024 bytes of codebook
// entries; word1 = n1 | n2 << 16, word2 = n3 | n4 << 16; group
// ((b n4 + d) n1 + a) n3 + c uses codebook vector b n1 + a, whose 64 two-byte
// entries are stored interleaved (entry k at halfword 2k below 32, 2(k - 32) + 1
// above). The slice count is not read.
ZP_API void expand_vq_shffldweights_s8(int8_t* dst, const uint8_t* codes, const uint8_t* codebook, uint32_t word1,
                                       uint32_t word2, int32_t slices);
// Half-precision weights, per block one vector of 64 scales (and of 64
// offsets), per group one 128-byte code vector of 64 16-bit lanes. 2-bit: code
// k of a lane (bits 2k, 2k + 1) maps to 0, 1, -2, -1 and output vector k holds
// (value - offset) x scale. 4-bit: nibble k through the 16-entry half table,
// times the scale, in output vector k. Each operation rounds to half precision.
ZP_API void expand_bq_s4_to_pkweights_fp16(uint16_t* dst, const uint8_t* codes, const uint16_t* scales,
                                           const uint16_t* table, int32_t blocks, int32_t groups);
ZP_API void expand_bq_s2_offset_to_pkweights_fp16(uint16_t* dst, const uint8_t* codes, const uint16_t* scales,
                                                  const uint16_t* offsets, int32_t blocks, int32_t groups);
// mxfp4 codes in pairs of blocks: per pair 1,024 code bytes (low nibbles the
// first block, high nibbles the second), 64 u16 scales (even for the first
// block, odd for the second, by output channel) and two u16 shifts. The table
// holds 32 biased (64 + value) entries. An odd count leaves out the last
// high-nibble block.
ZP_API void decompress_mxfp4_shffl_weights_to_int8_pcq(int8_t* dst, const uint8_t* codes, const uint16_t* scales,
                                                       const uint16_t* shifts, const uint8_t* table, int32_t count);
ZP_API void decompress_mxfp4_shffl_weights_to_int8_pcq_4x(int8_t* dst, const uint8_t* codes, const uint16_t* scales,
                                                          const uint16_t* shifts, const uint8_t* table,
                                                          int32_t count);
// Four blocks per step (count / 4 steps): 2,048 code bytes, 128 u8 scales
// (bytes 4o, 4o + 2, 4o + 1, 4o + 3 for blocks 0-3 of channel o), four u8
// shifts; the table values are signed, without bias.
ZP_API void decompress_mxfp4_shffl_weights_to_int8_pcq_sg8bit(int8_t* dst, const uint8_t* codes,
                                                              const uint8_t* scales, const uint8_t* shifts,
                                                              const uint8_t* table, int32_t count);
// 2-bit codes to 4-bit codes (nibble = 4 x code; custom: 4 x code + 2): each
// 2,048 source bytes give 2,048 bytes from codes 0 and 2, then 2,048 from codes
// 1 and 3; a tail goes vector by vector (128 bytes of each kind, the last one
// only as long as the source).
ZP_API void sarn_unpack_weights(uint8_t* dst, const uint8_t* src, int32_t bytes);
ZP_API void sarn_unpack_custom_weights(uint8_t* dst, const uint8_t* src, int32_t bytes);
// For vector v = o x inner + i: 32 packed words with bits 15-24 cleared, then 32
// biases bias[32 o + k] + (multiplier x signed field of bits 15-24) >> 14.
ZP_API void conv_lpbq_create_scale_bias_v85_sarn(uint32_t* dst, const uint32_t* packed, const int32_t* bias,
                                                 int32_t multiplier, int32_t outer, int32_t inner);
