#pragma once
// Element addressing of crouton regions for the layout kernels: a region is a
// descriptor's block table plus an origin (r0, c0) inside its first block, and a
// position (row, column) counts from that origin. Every accessor goes through the
// block table, so blocks may lie anywhere.
#include <cstdint>

#include "kernels/sarn_vec.h"

namespace sarn {

SARN_INLINE uint8_t* table_block(uint32_t entry_addr) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(*reinterpret_cast<const uint32_t*>(
      static_cast<uintptr_t>(entry_addr))));
}

// The layouts the kernels address: elements of 1, 2 or 4 bytes in blocks of 8 x
// cols x 32, or the 16-bit H1 wide block (1 row x 32 columns). `rows` is the
// block height for the 8-bit kernels that take it (rows of 2048 / rows bytes).
struct CroutonGeom {
  uint32_t elem;       // 1, 2, 4
  uint32_t rows;       // rows per block
  uint32_t cols;       // columns per block
  uint32_t row_bytes;  // bytes per block row
  bool h1wide;

  static constexpr CroutonGeom of(uint32_t elem) {
    return {elem, kBlockRows, crouton_block_columns(elem), kBlockRowBytes, false};
  }
  static constexpr CroutonGeom u8_rows(uint32_t rows) { return {1, rows, 8, kBlockBytes / rows, false}; }
  static constexpr CroutonGeom u8_rows256(uint32_t rows) { return {1, rows, 8, kBlockRowBytes, false}; }
  static constexpr CroutonGeom wide16() { return {2, 1, kH1WideColumns, kBlockBytes, true}; }

  // Byte offset of (row in block, column in block, channel in chunk).
  constexpr uint32_t offset(uint32_t r, uint32_t c, uint32_t k) const {
    if (h1wide) return h1wide_byte_offset(c, k);
    return r * row_bytes + (elem == 1 ? 32 * c + k : elem == 2 ? 128 * (c / 2) + 4 * k + 2 * (c % 2) : 128 * c + 4 * k);
  }
};

// Byte of spatial-major 2 x 2 position (r, c, k) inside an 8-bit block: row
// pairs of 512 bytes, column pairs of 128, the 2 x 2 positions of a channel adjacent.
constexpr uint32_t sm2x2_offset(uint32_t r, uint32_t c, uint32_t k) {
  return 512 * (r / 2) + 128 * (c / 2) + 4 * k + 2 * (r % 2) + (c % 2);
}

struct CroutonRegion {
  const CroutonBatchDesc* d;
  CroutonGeom g;
  uint32_t r0 = 0, c0 = 0;

  uint32_t width() const { return d->width; }
  uint32_t height() const { return d->height; }
  uint32_t depth() const { return d->depth; }
  uint32_t chunks() const { return (d->depth + kDepthChunk - 1) / kDepthChunk; }
  // Column blocks per block row that the table holds.
  uint32_t col_blocks() const { return d->depth_blocks ? d->row_blocks / d->depth_blocks : 0; }

  uint8_t* block(uint32_t row, uint32_t col, uint32_t chunk) const {
    const uint32_t rr = row + r0, cc = col + c0;
    return table_block(d->blocks + 4 * ((rr / g.rows) * d->row_blocks + (cc / g.cols) * d->depth_blocks + chunk));
  }
  // Address of element (row, column, channel) counted from the origin.
  uint8_t* at(uint32_t row, uint32_t col, uint32_t ch) const {
    const uint32_t rr = row + r0, cc = col + c0;
    return block(row, col, ch / kDepthChunk) + g.offset(rr % g.rows, cc % g.cols, ch % kDepthChunk);
  }
  // Address of a 32-channel slot of an 8-bit or 32-bit region (contiguous there).
  uint8_t* slot(uint32_t row, uint32_t col, uint32_t chunk) const { return at(row, col, chunk * kDepthChunk); }
};

SARN_INLINE CroutonRegion region(const CroutonBatchDesc* d, uint32_t elem) { return {d, CroutonGeom::of(elem)}; }

// Origin codes: c0 + 8 r0 (8-bit) and c0 + 4 r0 (16-bit).
SARN_INLINE CroutonRegion region_at_code(const CroutonBatchDesc* d, uint32_t elem, uint32_t code) {
  CroutonRegion r = region(d, elem);
  if (elem == 1) {
    r.c0 = code & 7;
    r.r0 = (code >> 3) & 7;
  } else {
    r.c0 = code & 3;
    r.r0 = (code >> 2) & 7;
  }
  return r;
}

template <typename T>
SARN_INLINE T get(const uint8_t* p) {
  return load_scalar<T>(p);
}
template <typename T>
SARN_INLINE void put(uint8_t* p, T v) {
  store_scalar<T>(p, v);
}

// Copies one element of E bytes.
template <uint32_t E>
SARN_INLINE void move_elem(uint8_t* d, const uint8_t* s) {
  if constexpr (E == 1) *d = *s;
  else if constexpr (E == 2) put<uint16_t>(d, get<uint16_t>(s));
  else put<uint32_t>(d, get<uint32_t>(s));
}

template <uint32_t E>
SARN_INLINE void zero_elem(uint8_t* d) {
  if constexpr (E == 1) *d = 0;
  else if constexpr (E == 2) put<uint16_t>(d, 0);
  else put<uint32_t>(d, 0);
}

// Copies the 32 channels of a slot between two regions of one element size:
// contiguous for 8- and 32-bit blocks, every fourth byte pair for 16-bit ones.
template <uint32_t E>
SARN_INLINE void move_slot(const CroutonRegion& dr, uint32_t dh, uint32_t dw, const CroutonRegion& sr, uint32_t sh,
                           uint32_t sw, uint32_t dchunk, uint32_t schunk) {
  uint8_t* d = dr.at(dh, dw, dchunk * kDepthChunk);
  const uint8_t* s = sr.at(sh, sw, schunk * kDepthChunk);
  if constexpr (E == 2) {
    for (uint32_t k = 0; k < kDepthChunk; ++k) move_elem<2>(d + 4 * k, s + 4 * k);
  } else {
    copy_lanes(d, s, kDepthChunk * E);
  }
}

template <uint32_t E>
SARN_INLINE void zero_slot(const CroutonRegion& dr, uint32_t dh, uint32_t dw, uint32_t dchunk) {
  uint8_t* d = dr.at(dh, dw, dchunk * kDepthChunk);
  if constexpr (E == 2) {
    for (uint32_t k = 0; k < kDepthChunk; ++k) put<uint16_t>(d + 4 * k, 0);
  } else {
    std::memset(d, 0, kDepthChunk * E);
  }
}

}  // namespace sarn
