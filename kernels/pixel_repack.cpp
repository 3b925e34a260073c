// 3-to-4 and 4-to-3 byte pixel repacking.
#include "kernels/sarn_vec.h"
#include "memory_movers.h"

using namespace sarn;

ZP_API void copy3to4(void* dst, const void* src, int32_t n, int32_t fill) {
  if (n <= 0) return;
  uint8_t* d = byte_ptr(dst);
  const uint8_t* s = byte_ptr(src);
  uint32_t pixels = static_cast<uint32_t>(n) / 4;
  const u8x16 fillv = u8x16{} + static_cast<uint8_t>(fill);
  // Four pixels per piece: 12 source bytes spread to 16, the fill in every
  // fourth lane. A piece loads 16 source bytes, so the last pixels go singly.
  const u8x16 spread = {0, 1, 2, 16, 3, 4, 5, 16, 6, 7, 8, 16, 9, 10, 11, 16};
  // Sixteen pixels a step (four independent pieces) while a whole step fits.
  for (; pixels >= 18; pixels -= 16, s += 48, d += 64) {
    const u8x16 a = load16(s), b = load16(s + 12), c = load16(s + 24), e = load16(s + 36);
    store16(d, __builtin_shuffle(a, fillv, spread));
    store16(d + 16, __builtin_shuffle(b, fillv, spread));
    store16(d + 32, __builtin_shuffle(c, fillv, spread));
    store16(d + 48, __builtin_shuffle(e, fillv, spread));
  }
  for (; pixels >= 6; pixels -= 4, s += 12, d += 16) store16(d, __builtin_shuffle(load16(s), fillv, spread));
  for (; pixels != 0; --pixels, s += 3, d += 4) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    d[3] = static_cast<uint8_t>(fill);
  }
}

ZP_API void slice4to3(void* dst, const void* src, int32_t n) {
  if (n <= 0) return;
  uint8_t* d = byte_ptr(dst);
  const uint8_t* s = byte_ptr(src);
  uint32_t pixels = static_cast<uint32_t>(n) / 4;
  // Four pixels per piece: 16 source bytes packed to 12. A whole 16-byte store
  // is used while the destination range has room for it; its last 4 lanes are
  // rewritten by the next piece.
  const u8x16 pack = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15, 15, 15, 15};
  // Sixteen pixels a step: four pieces packed into three whole vectors.
  const u8x16 lo = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18, 20};
  const u8x16 mid = {5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18, 20, 21, 22, 24, 25};
  const u8x16 hi = {10, 12, 13, 14, 16, 17, 18, 20, 21, 22, 24, 25, 26, 28, 29, 30};
  for (; pixels >= 16; pixels -= 16, s += 64, d += 48) {
    const u8x16 a = load16(s), b = load16(s + 16), c = load16(s + 32), e = load16(s + 48);
    store16(d, __builtin_shuffle(a, b, lo));
    store16(d + 16, __builtin_shuffle(b, c, mid));
    store16(d + 32, __builtin_shuffle(c, e, hi));
  }
  for (; pixels >= 6; pixels -= 4, s += 16, d += 12) store16(d, __builtin_shuffle(load16(s), pack));
  for (; pixels != 0; --pixels, s += 4, d += 3) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
  }
}
