// Tile gathers and scatters: one crouton-shaped tile of 8 rows of 256 bytes,
// each row 8, 4 or 2 columns of 32 elements of 1, 2 or 4 bytes.
#include "kernels/sarn_vec.h"
#include "memory_movers.h"

using namespace sarn;

namespace {

constexpr uint32_t kCroutonOrderBit = 1u << 16;

SARN_INLINE u16x8 load8h(const uint8_t* p) { return *reinterpret_cast<const u16x8*>(p); }
SARN_INLINE void store8h(uint8_t* p, u16x8 v) { *reinterpret_cast<u16x8*>(p) = v; }

template <uint32_t N>
SARN_INLINE void copy_fixed(uint8_t* d, const uint8_t* s) {
  for (uint32_t k = 0; k < N; k += 16) store16(d + k, load16(s + k));
}

// Walks column (r, c) of the tile at t, r < rows, c < cols, with its place
// d + r rs + c cs on the strided side, calling piece(d, t). The pointers only
// ever step (a column, then the rest of the row), so they stay in registers
// on a 32-bit target.
template <uint32_t CB, typename D, typename T, typename Piece>
SARN_INLINE void walk_columns(D* d, T* t, int32_t rs, int32_t cs, uint32_t rows, int32_t cols, Piece piece) {
  const uint32_t row_bytes = CB * static_cast<uint32_t>(cols);
  const int32_t row_rest = static_cast<int32_t>(static_cast<uint32_t>(rs) - static_cast<uint32_t>(cols) *
                                                                              static_cast<uint32_t>(cs));
  T* const end = t + kBlockRowBytes * rows;
  do {
    T* const row_end = t + row_bytes;
    do {
      piece(d, t);
      t += CB;
      d = advance(d, cs);
    } while (t != row_end);
    t += kBlockRowBytes - row_bytes;
    d = advance(d, row_rest);
  } while (t != end);
}

// Column (r, c) of cb bytes from src + r rs + c cs to tile + 256 r + cb c.
template <uint32_t CB>
void gather_columns(uint8_t* tile, const uint8_t* src, int32_t rs, int32_t cs, int32_t rows, int32_t cols) {
  if (rows <= 0 || cols <= 0) return;
  walk_columns<CB>(src, tile, rs, cs, static_cast<uint32_t>(rows), cols,
                   [](const uint8_t* s, uint8_t* t) { copy_fixed<CB>(t, s); });
}

// Columns 2j and 2j + 1 (64 bytes each) interleaved per halfword into one vector.
SARN_INLINE void interleave_pair(uint8_t* v, const uint8_t* a, const uint8_t* b) {
  for (uint32_t k = 0; k < 64; k += 16) {
    const u16x8 x = load8h(a + k), y = load8h(b + k);
    store8h(v + 2 * k, __builtin_shuffle(x, y, u16x8{0, 8, 1, 9, 2, 10, 3, 11}));
    store8h(v + 2 * k + 16, __builtin_shuffle(x, y, u16x8{4, 12, 5, 13, 6, 14, 7, 15}));
  }
}

// Column h (0 or 1) of an interleaved vector back to 32 dense halfwords.
SARN_INLINE void deinterleave_column(uint8_t* out, const uint8_t* v, uint32_t h) {
  for (uint32_t k = 0; k < 64; k += 16) {
    const u16x8 x = load8h(v + 2 * k), y = load8h(v + 2 * k + 16);
    const u16x8 even = __builtin_shuffle(x, y, u16x8{0, 2, 4, 6, 8, 10, 12, 14});
    const u16x8 odd = __builtin_shuffle(x, y, u16x8{1, 3, 5, 7, 9, 11, 13, 15});
    store8h(out + k, h ? odd : even);
  }
}

// Writes bytes of column (r, c) at tile + 256 r + cb c to dst + r rs + c cs.
// The piece's size class is chosen once, outside the walk.
template <uint32_t CB>
void scatter_columns(uint8_t* dst, const uint8_t* tile, int32_t rs, int32_t cs, uint32_t rows, uint32_t bytes,
                     int32_t cols) {
  if (rows == 0 || cols <= 0 || bytes == 0) return;
  if (bytes == CB) {
    walk_columns<CB>(dst, tile, rs, cs, rows, cols, [](uint8_t* d, const uint8_t* t) { copy_fixed<CB>(d, t); });
  } else if (bytes >= 16) {
    walk_columns<CB>(dst, tile, rs, cs, rows, cols, [bytes](uint8_t* d, const uint8_t* t) {
      uint32_t k = 0;
      for (; k + 16 <= bytes; k += 16) store16(d + k, load16(t + k));
      if (k != bytes) store16(d + bytes - 16, load16(t + bytes - 16));
    });
  } else if (bytes >= 8) {
    walk_columns<CB>(dst, tile, rs, cs, rows, cols, [bytes](uint8_t* d, const uint8_t* t) {
      const uint64_t a = load_scalar<uint64_t>(t), b = load_scalar<uint64_t>(t + bytes - 8);
      store_scalar(d, a);
      store_scalar(d + bytes - 8, b);
    });
  } else {
    walk_columns<CB>(dst, tile, rs, cs, rows, cols, [bytes](uint8_t* d, const uint8_t* t) { copy_lanes(d, t, bytes); });
  }
}

}  // namespace

ZP_API void extract_tile_vmemu_u8(void* tile, const void* src, int32_t row_stride, int32_t col_stride, int32_t rows,
                                  int32_t cols) {
  gather_columns<32>(byte_ptr(tile), byte_ptr(src), row_stride, col_stride, rows, cols);
}

ZP_API void extract_tile_vmemu_u16(void* tile, const void* src, int32_t row_stride, int32_t col_stride, int32_t rows,
                                   int32_t cols) {
  const int32_t n = cols & 0xFFFF;
  if (!(static_cast<uint32_t>(cols) & kCroutonOrderBit)) {
    gather_columns<64>(byte_ptr(tile), byte_ptr(src), row_stride, col_stride, rows, n);
    return;
  }
  if (rows <= 0 || n <= 0) return;
  uint8_t* t = byte_ptr(tile);
  const uint8_t* s = byte_ptr(src);
  for (int32_t r = 0; r < rows; ++r, s = advance(s, row_stride), t += kBlockRowBytes) {
    const uint8_t* col = s;
    int32_t c = 0;
    for (; c + 1 < n; c += 2, col = advance(col, 2 * col_stride))
      interleave_pair(t + 64 * c, col, advance(col, col_stride));
    if (c < n) {
      // A lone last column fills the even halfwords of its vector; the odd ones
      // belong to no requested column.
      uint8_t* v = t + 64 * c;
      for (uint32_t k = 0; k < 32; ++k) store_scalar(v + 4 * k, load_scalar<uint16_t>(col + 2 * k));
    }
  }
}

ZP_API void extract_tile_vmemu_u32(void* tile, const void* src, int32_t row_stride, int32_t col_stride, int32_t rows,
                                   int32_t cols) {
  gather_columns<128>(byte_ptr(tile), byte_ptr(src), row_stride, col_stride, rows, cols);
}

ZP_API void scatter_tile_u8(void* dst, const void* tile, int32_t row_stride, int32_t col_stride, uint32_t packed,
                            int32_t cols) {
  scatter_columns<32>(byte_ptr(dst), byte_ptr(tile), row_stride, col_stride, packed & 0xFFFF, packed >> 16, cols);
}

ZP_API void scatter_tile_u16(void* dst, const void* tile, int32_t row_stride, int32_t col_stride, uint32_t packed,
                             int32_t cols) {
  const uint32_t rows = packed & 0x7FFF;
  const uint32_t bytes = packed >> 15;
  const int32_t n = cols & 0xFFFF;
  if (!(static_cast<uint32_t>(cols) & kCroutonOrderBit)) {
    scatter_columns<64>(byte_ptr(dst), byte_ptr(tile), row_stride, col_stride, rows, bytes, n);
    return;
  }
  if (rows == 0 || n <= 0 || bytes == 0) return;
  const uint32_t piece = bytes < 64 ? bytes : 64;  // a column holds 64 bytes
  uint8_t* d = byte_ptr(dst);
  const uint8_t* t = byte_ptr(tile);
  alignas(16) uint8_t column[64];
  for (uint32_t r = 0; r < rows; ++r, d = advance(d, row_stride), t += kBlockRowBytes) {
    uint8_t* dc = d;
    for (int32_t c = 0; c < n; ++c, dc = advance(dc, col_stride)) {
      deinterleave_column(column, t + 128 * (c / 2), c % 2);
      copy_lanes(dc, column, piece);
    }
  }
}

ZP_API void scatter_tile_u32(void* dst, const void* tile, int32_t row_stride, int32_t col_stride, uint32_t packed,
                             int32_t cols) {
  scatter_columns<128>(byte_ptr(dst), byte_ptr(tile), row_stride, col_stride, packed & 0x3FFF, packed >> 14, cols);
}
