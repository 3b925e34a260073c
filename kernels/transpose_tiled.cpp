// Batched 2-D transposes of small elements through a scratch block of 128-byte
// rows, tile by tile.
#include "gentranspose.h"
#include "kernels/sarn_vec.h"
#include "memory_movers.h"

using namespace sarn;

namespace {

bool good_elem(int32_t e) { return e == 1 || e == 2 || e == 4 || e == 8 || e == 16; }

template <uint32_t E>
void swap_elems(uint8_t* a, uint8_t* b) {
  uint8_t t[E];
  std::memcpy(t, a, E);
  std::memcpy(a, b, E);
  std::memcpy(b, t, E);
}

template <uint32_t E>
void transpose_square(uint8_t* block, uint32_t n) {
  // Rows are 128 bytes; the tile never exceeds 128 / E elements a side.
  for (uint32_t r = 0; r < n; ++r)
    for (uint32_t c = r + 1; c < n; ++c) swap_elems<E>(block + 128 * r + E * c, block + 128 * c + E * r);
}

// An 8-byte-wide square of 8 / E elements a side, one row per word, transposed
// by swapping ever smaller sub-blocks.
template <uint32_t E, uint32_t S>
SARN_INLINE void swap_sub_blocks(uint64_t* r) {
  constexpr uint32_t bits = 8 * E * S;
  constexpr uint64_t mask = bits == 8 ? 0x00FF00FF00FF00FFull : bits == 16 ? 0x0000FFFF0000FFFFull : 0xFFFFFFFFull;
  for (uint32_t i = 0; i < 8 / E; ++i)
    if (!(i & S)) {
      const uint64_t t = ((r[i] >> bits) ^ r[i + S]) & mask;
      r[i] ^= t << bits;
      r[i + S] ^= t;
    }
  if constexpr (S > 1) swap_sub_blocks<E, S / 2>(r);
}

// An 8-byte-wide square of 8 / E elements a side, one row per word, transposed
// by swapping ever smaller sub-blocks.
template <uint32_t E>
SARN_INLINE void transpose_words(uint64_t* r) {
  swap_sub_blocks<E, 4 / E>(r);
}

// Squares whose side is a multiple of 8 / E, by blocks of 8 bytes x 8 / E rows:
// block (i, j) and block (j, i) are transposed and exchanged.
template <uint32_t E>
void transpose_square_blocks(uint8_t* block, uint32_t side) {
  constexpr uint32_t n = 8 / E;
  for (uint32_t bi = 0; bi < side; bi += n)
    for (uint32_t bj = bi; bj < side; bj += n) {
      uint64_t a[n], b[n];
      for (uint32_t i = 0; i < n; ++i) {
        a[i] = load_scalar<uint64_t>(block + 128 * (bi + i) + E * bj);
        b[i] = load_scalar<uint64_t>(block + 128 * (bj + i) + E * bi);
      }
      transpose_words<E>(a);
      transpose_words<E>(b);
      for (uint32_t i = 0; i < n; ++i) {
        store_scalar(block + 128 * (bj + i) + E * bi, a[i]);
        if (bi != bj) store_scalar(block + 128 * (bi + i) + E * bj, b[i]);
      }
    }
}

}  // namespace

ZP_API void sarn_transpose_block_vshuff(void* block, uint32_t elem, uint32_t rows, uint32_t cols) {
  uint32_t n = rows > cols ? rows : cols;
  if (n < 8) n = 8;
  if (n > 128 || elem == 0 || n * elem > kVectorBytes) return;
  uint8_t* b = byte_ptr(block);
  // The square of side max(rows, cols) covers the block; elements outside it are
  // the scratch rows' own bytes.
  const uint32_t side = rows > cols ? rows : cols;
  switch (elem) {
    case 1: side % 8 ? transpose_square<1>(b, side) : transpose_square_blocks<1>(b, side); break;
    case 2: side % 4 ? transpose_square<2>(b, side) : transpose_square_blocks<2>(b, side); break;
    case 4: side % 2 ? transpose_square<4>(b, side) : transpose_square_blocks<4>(b, side); break;
    case 8: transpose_square<8>(b, side); break;
    case 16: transpose_square<16>(b, side); break;
    default: break;
  }
}

ZP_API int sarn_transpose_tiled(void* dst, const void* src, void* scratch, const int32_t* desc) {
  const int32_t count = desc[0], rows = desc[1], cols = desc[2], e = desc[3];
  if (!good_elem(e)) return -1;
  const int32_t t = 128 / e;
  if (!scratch) {
    const int32_t m = rows > cols ? rows : cols;
    if (m <= 8) return 1024;
    if (t <= m) return t * 128;
    int32_t p = 1;
    while (p < m) p <<= 1;
    return 128 * p;
  }
  if (count <= 0 || rows <= 0 || cols <= 0) return 0;
  uint8_t* sc = byte_ptr(scratch);
  for (int32_t b = 0; b < count; ++b) {
    const uint8_t* sb = advance(byte_ptr(src), b * desc[5]);
    uint8_t* db = advance(byte_ptr(dst), b * desc[7]);
    for (int32_t i = 0; i < rows; i += t)
      for (int32_t j = 0; j < cols; j += t) {
        const int32_t r = rows - i < t ? rows - i : t, c = cols - j < t ? cols - j : t;
        vmemcpy_2d_short_general(c * e, r, sc, 128, advance(sb, i * desc[4] + j * e), desc[4]);
        sarn_transpose_block_vshuff(sc, uint32_t(e), uint32_t(r), uint32_t(c));
        vmemcpy_2d_short_general(r * e, c, advance(db, j * desc[6] + i * e), desc[6], sc, 128);
      }
  }
  return 0;
}
