#pragma once
// Plain weights to the Tolm unit's block forms, run once when an op prepares
// its weights. Blocks: 8-bit 1,024 bytes (32 in x 32 out, byte
// ((i/4) mod 8) 128 + 4 (o mod 32) + i mod 4); 16-bit half-blocks 1,024 bytes
// (32 in x 16 out, low parts then high parts per output channel); float16
// 2,048 bytes (input pairs by 16-bit lanes). Sources of larger filters are
// [row][column][input][output]; destination columns run in descending order,
// except in the float16 stride-1 layouts (row-major taps, read in place).
// Multiplier tables hold one 32-bit value per output channel.
#include <cstdint>

#include "zp/export.h"

// 1x1 u8 weights [in][out] (in a multiple of 4, out of 32) to 8-bit blocks,
// requantized sat8((sat16((2 m t) >> 16) + 1) >> 1), t = w - zero. Order 0:
// output-chunk-major; otherwise input-chunk-major.
ZP_API void convert_u8_weights_for_conv_fast(const uint8_t* src, int8_t* dst, int32_t in, int32_t out, int32_t zero,
                                             const int32_t* mult, int32_t order);
// Steps in chunks of 64 outputs and converts the first 32 of each: chunk c's
// blocks lie in its in x 64 bytes, each 1,024 written followed by 1,024 left
// alone. The order flag is not read.
ZP_API void convert_u8_weights_for_conv_actdp_fast(const uint8_t* src, int8_t* dst, int32_t in, int32_t out,
                                                   int32_t zero, const int32_t* mult, int32_t order);
// 1x1 u16 weights to 16-bit half-blocks; mult (unsigned Q16 below 2^17) may be null.
ZP_API void convert_u16_weights_for_conv1x1_sarn(const uint16_t* src, int8_t* dst, const uint32_t* mult, int32_t in,
                                                 int32_t out, int32_t zero, int32_t order);

// u8 weights of any filter to 8-bit blocks. Layout bit 0 keeps all input
// groups of a tap together (128 x ceil(in / 4) bytes per tap). mult may be null
// (bytes stay unsigned); chunk > 0 and below the column count splits the
// columns into passes of at most chunk columns from the last one back.
ZP_API void w2h_rearrange_sweights(const uint8_t* src, uint8_t* dst, int32_t rows, int32_t cols, int32_t in,
                                   int32_t out, int32_t zero, int32_t layout, const int32_t* mult, int32_t chunk);
// The four-phase form for stride 2: even/even, even/odd, odd/even, odd/odd taps.
ZP_API void w2h_rearrange_sweights_pair(const uint8_t* src, uint8_t* dst, int32_t rows, int32_t cols, int32_t in,
                                        int32_t out, int32_t zero, int32_t layout, const int32_t* mult);
// Input-chunk-major blocks for the input channels first .. end - 1.
ZP_API void w2h_rearrange_shflsweights(const uint8_t* src, uint8_t* dst, int32_t rows, int32_t cols, int32_t in,
                                       int32_t out, int32_t zero, const int32_t* mult, int32_t first, int32_t end);
// u16 weights to 16-bit half-blocks, requantized (t m + 2^15) >> 16 (v = t
// without a table), clamped to 32,639, +256 when bit 7 is set, clamped to -32,768.
ZP_API void w2h_rearrange_pksweights(const uint16_t* src, uint8_t* dst, int32_t rows, int32_t cols, int32_t in,
                                     int32_t out, int32_t zero, int32_t layout, const int32_t* mult, int32_t chunk);
// Clears its slice first; no padding vectors.
ZP_API void w2h_rearrange_shflsweights_16(const uint16_t* src, uint8_t* dst, int32_t rows, int32_t cols, int32_t in,
                                          int32_t out, int32_t zero, const int32_t* mult, int32_t first,
                                          int32_t end);
// The deep form: units of 2,048 bytes holding the blocks of a pair of output
// chunks, at ((((pair x rows + row) x cols + stored column) x ceil(in / 32) +
// input chunk) x 2,048.
ZP_API void w2h_rearrange_dpsweights(const uint8_t* src, uint8_t* dst, int32_t rows, int32_t cols, int32_t in,
                                     int32_t out, int32_t zero, const int32_t* mult);
// float16 weights (copied unchanged) to the stored layouts the float16
// convolutions read in place: layout bit 0 clear 2,048-byte blocks at
// (((o / 32) ceil(in / 32) + i / 32) rows + h) cols + w, set 128-byte rows at
// (((o / 32) rows + h) cols + w) ceil(in / 2) + i / 2; missing lanes 0. The
// column split does not change the order. The split form: the four parity
// sub-filters (even rows by even columns, even by odd, odd by even, odd by
// odd), each of ceil or floor(rows / 2) x ceil or floor(cols / 2) taps in the
// same layout, one right after the other (an empty one takes no room).
ZP_API void w2h_prepare_weight_chunks_16(const uint16_t* src, uint8_t* dst, int32_t rows, int32_t cols, int32_t in,
                                         int32_t out, int32_t layout, int32_t chunk);
ZP_API void w2h_prepare_weight_chunks_16_split(const uint16_t* src, uint8_t* dst, int32_t rows, int32_t cols,
                                               int32_t in, int32_t out, int32_t layout);
// Lane-wise minimum (at dst) and maximum (at dst + 128) over rows of 128 bytes
// or 64 halfwords, row_stride elements apart; nothing for rows <= 0.
ZP_API void w2h_scale_from_weights_u8(uint8_t* dst, const uint8_t* src, int32_t unused, int32_t rows,
                                      int32_t row_stride);
ZP_API void w2h_scale_from_weights_u16(uint16_t* dst, const uint16_t* src, int32_t unused, int32_t rows,
                                       int32_t row_stride);
// Per-channel 16-bit filters as full [row][col][in][out] filters: the source
// value on the diagonal, fill elsewhere.
ZP_API void weights_bn2conv_16(uint16_t* dst, const uint16_t* src, int32_t rows, int32_t cols, int32_t in,
                               int32_t out, uint16_t fill);
// Depthwise 16-bit filters (one value per tap and output channel) as full
// filters of `in` rows per tap: with in >= out the diagonal (row c holds
// channel c), with fewer rows the block form (min(out, 32) rows in use, row c
// holds every channel d with d mod 32 = c); fill elsewhere.
ZP_API void weights_dw2full_16(uint16_t* dst, const uint16_t* src, int32_t rows, int32_t cols, int32_t in,
                               int32_t out, uint16_t fill);
// 32 rows (output channels) of 128 u8 (input channels) at src_stride, sign
// flipped, as four 1,024-byte blocks at dst + g x tile_stride (inputs 32 g ..).
ZP_API void weights_signed_trivial_and_shuffled_transpose_128x32b_flat(int8_t* dst, const uint8_t* src,
                                                                       int32_t tile_stride, int32_t src_stride);

namespace sarn {
// The signed 8-bit weight requantization of one byte.
int8_t weight_requant_s8(uint8_t w, int32_t zero, int32_t mult);
}  // namespace sarn
