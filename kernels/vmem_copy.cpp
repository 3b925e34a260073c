// 1-D, 2-D and 3-D copies and the dense row gather.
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

}  // namespace

ZP_API void* vmemcpy_h(void* dst, const void* src, int32_t n) {
  if (n > 0) copy_range(byte_ptr(dst), byte_ptr(src), static_cast<uint32_t>(n));
  return advance(byte_ptr(dst), n);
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
