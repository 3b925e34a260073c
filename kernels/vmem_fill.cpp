// 1-D and 2-D fills.
#include <cpuid.h>

#include "kernels/sarn_vec.h"
#include "memory_movers.h"

using namespace sarn;

namespace {

// Rows of `width` bytes, each starting with byte 0 of the 4-byte pattern. A row
// starting at address a takes the pattern vector of phase a mod 4.
void fill_rows(uint8_t* d, uint32_t pattern, int32_t width, int32_t height, int32_t stride) {
  if (width <= 0 || height <= 0) return;
  const uint32_t w = static_cast<uint32_t>(width);
  if ((stride & 3) == 0 || height == 1) {
    const PatternVector p(pattern, lane_of(d) & 3);
    for (int32_t r = 0; r < height; ++r, d = advance(d, stride)) fill_range(d, p, w);
    return;
  }
  const PatternVector phases[4] = {{pattern, 0}, {pattern, 1}, {pattern, 2}, {pattern, 3}};
  for (int32_t r = 0; r < height; ++r, d = advance(d, stride)) fill_range(d, phases[lane_of(d) & 3], w);
}

SARN_INLINE uint32_t replicate_byte(uint32_t v) { return (v & 0xFF) * 0x01010101u; }

// Processors with fast byte strings fill a range of a few KB and more faster
// with one string store than with vector stores, cached sizes and past the
// cache alike (they write whole lines without reading them first).
constexpr uint32_t kStringFillFrom = 4096;
bool fast_string_fill() {
  static const bool fast = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b >> 9 & 1u) != 0;
  }();
  return fast;
}

SARN_INLINE void string_fill(uint8_t* d, uint32_t value, uint32_t n) {
  __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(value) : "memory");
}

}  // namespace

ZP_API void vmemset_h(void* dst, int32_t value, int32_t n) {
  if (n <= 0) return;
  uint8_t* d = byte_ptr(dst);
  const uint32_t len = static_cast<uint32_t>(n);
  const uint32_t word = replicate_byte(static_cast<uint32_t>(value));
  // One byte everywhere: no pattern vector to build, and stores that overlap
  // inside the range instead of masked head and tail vectors.
  if (len >= kStringFillFrom && fast_string_fill()) {
    string_fill(d, word, len);
  } else if (len >= 16) {
    const u8x16 v = u8x16{} + static_cast<uint8_t>(word);
    const uint32_t last = len - 16;
    // The first piece unaligned, then aligned pieces from the next boundary.
    store16(d, v);
    uint32_t i = 16 - (lane_of(d) & 15);
    for (; i + 64 <= last; i += 64) {
      store16(d + i, v);
      store16(d + i + 16, v);
      store16(d + i + 32, v);
      store16(d + i + 48, v);
    }
    for (; i < last; i += 16) store16(d + i, v);
    store16(d + last, v);
  } else if (len >= 8) {
    const uint64_t w = uint64_t{word} << 32 | word;
    store_scalar(d, w);
    store_scalar(d + len - 8, w);
  } else if (len >= 4) {
    store_scalar(d, word);
    store_scalar(d + len - 4, word);
  } else if (len >= 2) {
    store_scalar(d, static_cast<uint16_t>(word));
    store_scalar(d + len - 2, static_cast<uint16_t>(word));
  } else {
    *d = static_cast<uint8_t>(word);
  }
}

ZP_API void vmemset_2d_h(void* dst, uint32_t value, int32_t stride, int32_t width, int32_t height, int32_t elem_size) {
  if (width <= 0 || height <= 0) return;
  uint32_t pattern;
  int32_t esize;
  if (elem_size == 4) {
    pattern = value;
    esize = 4;
  } else if (elem_size == 2) {
    pattern = (value & 0xFFFF) * 0x00010001u;
    esize = 2;
  } else {
    pattern = replicate_byte(value);
    esize = 1;
  }
  // The destination is aligned to the element size, so element boundaries fall
  // on the pattern's period wherever a row starts.
  fill_rows(byte_ptr(dst), pattern, static_cast<int32_t>(static_cast<uint32_t>(width) * esize), height,
            static_cast<int32_t>(static_cast<uint32_t>(stride) * esize));
}

ZP_API void vmemset_32_2d_asm(void* dst, uint32_t value, int32_t width, int32_t height, int32_t stride) {
  fill_rows(byte_ptr(dst), value, width, height, stride);
}

ZP_API void vmemset_32_2d_general_asm(void* dst, uint32_t value, int32_t width, int32_t height, int32_t stride) {
  fill_rows(byte_ptr(dst), value, width, height, stride);
}
