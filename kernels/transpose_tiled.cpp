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
    case 1: transpose_square<1>(b, side); break;
    case 2: transpose_square<2>(b, side); break;
    case 4: transpose_square<4>(b, side); break;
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
