// 1-D, 2-D and 3-D copies and the dense row gather.
#include <emmintrin.h>

#include "kernels/sarn_vec.h"
#include "memory_movers.h"

using namespace sarn;

namespace {

// Every row is placed by its own address, so one row loop serves both the
// aligned-rows and the any-stride contracts: there is no rotation to hoist.
SARN_INLINE void copy_rows(int32_t width, int32_t height, uint8_t* d, int32_t dst_stride, const uint8_t* s,
                           int32_t src_stride) {
  if (width <= 0 || height <= 0) return;
  const uint32_t w = static_cast<uint32_t>(width);
  for (int32_t r = 0; r < height; ++r) {
    copy_range(d, s, w);
    d = advance(d, dst_stride);
    s = advance(s, src_stride);
  }
}

// Gather of power-of-two rows of at most 32 bytes: fixed-size moves, no row
// dispatch.
template <uint32_t W>
void gather_fixed(int32_t height, uint8_t* d, const uint8_t* s, int32_t src_stride) {
  for (int32_t r = 0; r < height; ++r) {
    if constexpr (W >= 16) {
      for (uint32_t k = 0; k < W; k += 16) store16(d + k, load16(s + k));
    } else if constexpr (W == 8) {
      store_scalar(d, load_scalar<uint64_t>(s));
    } else if constexpr (W == 4) {
      store_scalar(d, load_scalar<uint32_t>(s));
    } else if constexpr (W == 2) {
      store_scalar(d, load_scalar<uint16_t>(s));
    } else {
      *d = *s;
    }
    d += W;
    s = advance(s, src_stride);
  }
}

// A source that disagrees with the destination modulo 16, in copies larger
// than the first-level cache holds: whole 16-byte destination pieces joined
// from two aligned source pieces. An unaligned load splits a cache line one
// time in four, which costs a copy bound by the second-level cache about a
// fifth of its speed (below 32 KB the joins cost more than the splits). Only
// pieces inside the range are read: the first one unaligned (the aligned
// piece below it starts before the source), the last bytes by copy_range.
constexpr uint32_t kJoinFrom = 32768;

template <uint32_t R>
SARN_INLINE u8x16 join(u8x16 lo, u8x16 hi) {
  typedef uint8_t mask16 __attribute__((vector_size(16)));
  return __builtin_shuffle(lo, hi,
                           mask16{R, R + 1, R + 2, R + 3, R + 4, R + 5, R + 6, R + 7, R + 8, R + 9, R + 10, R + 11,
                                  R + 12, R + 13, R + 14, R + 15});
}

// d is 16-byte aligned, s is R bytes past an aligned address, n >= 48.
template <uint32_t R>
void copy_joined(uint8_t* d, const uint8_t* s, uint32_t n) {
  store16(d, load16(s));
  const uint8_t* a = s + 16 - R;  // aligned, inside the source
  uint32_t done = 16;             // bytes written; the next piece needs the aligned one after a
  u8x16 prev = load16(a);
  // Eight pieces a step, then one at a time.
  for (; done + 128 + 16 - R <= n; done += 128, a += 128) {
    const u8x16 p1 = load16(a + 16), p2 = load16(a + 32), p3 = load16(a + 48), p4 = load16(a + 64);
    store16(d + done, join<R>(prev, p1));
    store16(d + done + 16, join<R>(p1, p2));
    store16(d + done + 32, join<R>(p2, p3));
    store16(d + done + 48, join<R>(p3, p4));
    const u8x16 p5 = load16(a + 80), p6 = load16(a + 96), p7 = load16(a + 112), p8 = load16(a + 128);
    store16(d + done + 64, join<R>(p4, p5));
    store16(d + done + 80, join<R>(p5, p6));
    store16(d + done + 96, join<R>(p6, p7));
    store16(d + done + 112, join<R>(p7, p8));
    prev = p8;
  }
  for (; done + 32 - R <= n; done += 16, a += 16) {
    const u8x16 next = load16(a + 16);
    store16(d + done, join<R>(prev, next));
    prev = next;
  }
  copy_range(d + done, s + done, n - done);
}

// Copies the bytes below d's next 16-byte boundary (n is larger) and moves
// the range past them.
SARN_INLINE void copy_to_piece_boundary(uint8_t*& d, const uint8_t*& s, uint32_t& n) {
  const uint32_t head = (16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15;
  copy_lanes(d, s, head);
  d += head;
  s += head;
  n -= head;
}

void copy_rotated(uint8_t* d, const uint8_t* s, uint32_t n) {
  copy_to_piece_boundary(d, s, n);
  switch (reinterpret_cast<uintptr_t>(s) & 15) {
    case 1: return copy_joined<1>(d, s, n);
    case 2: return copy_joined<2>(d, s, n);
    case 3: return copy_joined<3>(d, s, n);
    case 4: return copy_joined<4>(d, s, n);
    case 5: return copy_joined<5>(d, s, n);
    case 6: return copy_joined<6>(d, s, n);
    case 7: return copy_joined<7>(d, s, n);
    case 8: return copy_joined<8>(d, s, n);
    case 9: return copy_joined<9>(d, s, n);
    case 10: return copy_joined<10>(d, s, n);
    case 11: return copy_joined<11>(d, s, n);
    case 12: return copy_joined<12>(d, s, n);
    case 13: return copy_joined<13>(d, s, n);
    case 14: return copy_joined<14>(d, s, n);
    default: return copy_joined<15>(d, s, n);
  }
}

// Copies of 8 MB and more go past the last-level cache whatever they do: the
// destination is written around the caches, so that its lines are not read
// in first (a third of the traffic), and what the cache holds stays. At this
// size the memory, not the source's split lines, sets the speed.
constexpr uint32_t kStreamFrom = 8u << 20;

void copy_streamed(uint8_t* d, const uint8_t* s, uint32_t n) {
  copy_to_piece_boundary(d, s, n);
  uint32_t k = 0;
  for (; k + 64 <= n; k += 64) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k + 32));
    const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + k), v0);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + k + 16), v1);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + k + 32), v2);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + k + 48), v3);
  }
  // Streamed stores are weakly ordered: fence them before the plain ones and
  // before anyone who reads the destination after this returns.
  _mm_sfence();
  copy_range(d + k, s + k, n - k);
}

}  // namespace

ZP_API void* vmemcpy_h(void* dst, const void* src, int32_t n) {
  uint8_t* d = byte_ptr(dst);
  const uint8_t* s = byte_ptr(src);
  const uintptr_t da = reinterpret_cast<uintptr_t>(d), sa = reinterpret_cast<uintptr_t>(s);
  // Overlapping ranges keep the plain path and its order of stores.
  if (n >= int32_t{kStreamFrom} && (da - sa >= static_cast<uint32_t>(n) && sa - da >= static_cast<uint32_t>(n)))
    copy_streamed(d, s, static_cast<uint32_t>(n));
  else if (n >= int32_t{kJoinFrom} && ((reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s)) & 15) != 0)
    copy_rotated(d, s, static_cast<uint32_t>(n));
  else if (n > 0)
    copy_range(d, s, static_cast<uint32_t>(n));
  return advance(d, n);
}

ZP_API void vmemcpy_2d_asm(int32_t width, int32_t height, void* dst, int32_t dst_stride, const void* src,
                           int32_t src_stride) {
  copy_rows(width, height, byte_ptr(dst), dst_stride, byte_ptr(src), src_stride);
}

ZP_API void vmemcpy_2d_general_asm(int32_t width, int32_t height, void* dst, int32_t dst_stride, const void* src,
                                   int32_t src_stride) {
  copy_rows(width, height, byte_ptr(dst), dst_stride, byte_ptr(src), src_stride);
}

ZP_API void vmemcpy_2d_short_general(int32_t width, int32_t height, void* dst, int32_t dst_stride, const void* src,
                                     int32_t src_stride) {
  copy_rows(width, height, byte_ptr(dst), dst_stride, byte_ptr(src), src_stride);
}

ZP_API void vmemcpy_3d_short_general(void* dst, const void* src, int32_t dst_plane_stride, int32_t src_plane_stride,
                                     int32_t dst_row_stride, int32_t src_row_stride, int32_t planes, int32_t rows,
                                     int32_t width) {
  if (planes <= 0 || rows <= 0 || width <= 0) return;
  if (rows == 1) {
    // One row per plane: the planes are the rows.
    copy_rows(width, planes, byte_ptr(dst), dst_plane_stride, byte_ptr(src), src_plane_stride);
    return;
  }
  uint8_t* d = byte_ptr(dst);
  const uint8_t* s = byte_ptr(src);
  for (int32_t p = 0; p < planes; ++p) {
    copy_rows(width, rows, d, dst_row_stride, s, src_row_stride);
    d = advance(d, dst_plane_stride);
    s = advance(s, src_plane_stride);
  }
}

namespace trisk {

ZP_EXPORT void vmemcpy_2d_gather_asm(int32_t width, int32_t height, void* dst, const void* src, int32_t src_stride) {
  if (width <= 0 || height <= 0) return;
  uint8_t* d = byte_ptr(dst);
  const uint8_t* s = byte_ptr(src);
  if (height == 1 || src_stride == width) {
    // Contiguous rows. (A product beyond the 32-bit range is no valid request.)
    vmemcpy_h(d, s, static_cast<int32_t>(static_cast<uint32_t>(width) * static_cast<uint32_t>(height)));
    return;
  }
  const bool pow2 = (width & (width - 1)) == 0;
  if (pow2 && src_stride <= 64 && (src_stride == 2 * width || src_stride == 4 * width)) {
    // Narrow pieces out of a regular stream: width is 1 to 32 here.
    switch (width) {
      case 1: gather_fixed<1>(height, d, s, src_stride); return;
      case 2: gather_fixed<2>(height, d, s, src_stride); return;
      case 4: gather_fixed<4>(height, d, s, src_stride); return;
      case 8: gather_fixed<8>(height, d, s, src_stride); return;
      case 16: gather_fixed<16>(height, d, s, src_stride); return;
      default: gather_fixed<32>(height, d, s, src_stride); return;
    }
  }
  if (width % 128 == 0 && src_stride % 128 == 0) {
    vmemcpy_2d_asm(width, height, d, width, s, src_stride);
  } else if (width <= 256) {
    vmemcpy_2d_short_general(width, height, d, width, s, src_stride);
  } else {
    vmemcpy_2d_general_asm(width, height, d, width, s, src_stride);
  }
}

}  // namespace trisk
