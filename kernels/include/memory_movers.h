#pragma once
// The vector unit's copy and fill routines. None fails or reports anything:
// each assumes valid arguments. Strides are in bytes and signed; counts and
// widths are signed, and a count or extent of 0 or less does nothing. Bytes
// outside the destination ranges are never written, except where a routine
// says so. Source and destination must not overlap.
#include <cstdint>

#include "zp/export.h"

// Copies n bytes, any alignments; returns destination + n.
ZP_API void* vmemcpy_h(void* dst, const void* src, int32_t n);

// Fills n bytes with the low byte of value, any alignment.
ZP_API void vmemset_h(void* dst, int32_t value, int32_t n);

// Fills height rows of width elements; row r starts at dst + r x stride x
// elem_size. Element size 4 fills with the 32-bit value, 2 with its low 16 bits,
// any other size with its low byte and counts stride and width in bytes. The
// destination is aligned to the element size.
ZP_API void vmemset_2d_h(void* dst, uint32_t value, int32_t stride, int32_t width, int32_t height, int32_t elem_size);

// Fills height rows of width bytes, rows stride bytes apart; each row starts with
// the value's lowest byte and repeats its four bytes. The rows share one offset
// modulo 128 (stride a multiple of 128, or height 1).
ZP_API void vmemset_32_2d_asm(void* dst, uint32_t value, int32_t width, int32_t height, int32_t stride);
// As vmemset_32_2d_asm, any stride.
ZP_API void vmemset_32_2d_general_asm(void* dst, uint32_t value, int32_t width, int32_t height, int32_t stride);

// Copies height rows of width bytes. Every destination row shares one offset
// modulo 128, every source row another (both strides multiples of 128, or
// height 1).
ZP_API void vmemcpy_2d_asm(int32_t width, int32_t height, void* dst, int32_t dst_stride, const void* src,
                           int32_t src_stride);
// As vmemcpy_2d_asm, any strides.
ZP_API void vmemcpy_2d_general_asm(int32_t width, int32_t height, void* dst, int32_t dst_stride, const void* src,
                                   int32_t src_stride);
// As vmemcpy_2d_asm, any strides and alignments, for rows of up to 256 bytes
// (longer rows are copied too).
ZP_API void vmemcpy_2d_short_general(int32_t width, int32_t height, void* dst, int32_t dst_stride, const void* src,
                                     int32_t src_stride);

// Copies planes x rows rows of width bytes: row (p, r) from src + p x
// src_plane_stride + r x src_row_stride to the same place on the destination
// side. Any alignments; meant for rows of up to 256 bytes.
ZP_API void vmemcpy_3d_short_general(void* dst, const void* src, int32_t dst_plane_stride, int32_t src_plane_stride,
                                     int32_t dst_row_stride, int32_t src_row_stride, int32_t planes, int32_t rows,
                                     int32_t width);

namespace trisk {
// Gathers height rows of width bytes, source rows src_stride apart, into a dense
// destination (row r at dst + r x width).
ZP_EXPORT void vmemcpy_2d_gather_asm(int32_t width, int32_t height, void* dst, const void* src, int32_t src_stride);
}  // namespace trisk

// Expands 3-byte pixels to 4 bytes: output byte 4i + j = input byte 3i + j for
// j < 3, output byte 4i + 3 = fill. n output bytes, a multiple of 4.
ZP_API void copy3to4(void* dst, const void* src, int32_t n, int32_t fill);
// Packs 4-byte pixels to 3 bytes: output byte 3i + j = input byte 4i + j for
// j < 3. n input bytes, a multiple of 4; the source is 128-byte aligned.
ZP_API void slice4to3(void* dst, const void* src, int32_t n);

// Tile gathers: tile column (r, c), r < rows (at most 8), c < cols, receives the
// 32 elements (32, 64 or 128 bytes) at src + r x row_stride + c x col_stride;
// the column sits at tile + 256 r + (column bytes) x c. For the 16-bit routine
// cols holds the count in bits 0-15, and bit 16 asks for the 16-bit crouton
// order in the tile (the two columns of each vector interleaved per element).
// Tile bytes that share a vector with the requested columns but lie outside them
// are left undefined.
ZP_API void extract_tile_vmemu_u8(void* tile, const void* src, int32_t row_stride, int32_t col_stride, int32_t rows,
                                  int32_t cols);
ZP_API void extract_tile_vmemu_u16(void* tile, const void* src, int32_t row_stride, int32_t col_stride, int32_t rows,
                                   int32_t cols);
ZP_API void extract_tile_vmemu_u32(void* tile, const void* src, int32_t row_stride, int32_t col_stride, int32_t rows,
                                   int32_t cols);

// Tile scatters: writes the first column bytes of tile column (r, c) to dst + r x
// row_stride + c x col_stride, for r < rows and c < cols. The packed word holds
// rows in its low bits and the bytes written per column above them: from bit 16
// for u8, bit 15 for u16, bit 14 for u32 (that is, elements per column from bit
// 16 in each case). For the 16-bit routine cols holds the count in bits 0-15, and
// bit 16 says that the tile is in the 16-bit crouton order.
ZP_API void scatter_tile_u8(void* dst, const void* tile, int32_t row_stride, int32_t col_stride, uint32_t packed,
                            int32_t cols);
ZP_API void scatter_tile_u16(void* dst, const void* tile, int32_t row_stride, int32_t col_stride, uint32_t packed,
                             int32_t cols);
ZP_API void scatter_tile_u32(void* dst, const void* tile, int32_t row_stride, int32_t col_stride, uint32_t packed,
                             int32_t cols);
