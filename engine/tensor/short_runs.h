#pragma once
// Inline copies of short runs for the tensor block walks: a call to the
// library's memcpy costs more than a run of a few dozen bytes.
#include <emmintrin.h>
#include <tmmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace trisk::runs {

// Runs past 128 bytes: the library's copy, kept out of line so that the
// inlined short forms carry no call set-up.
[[gnu::noinline]] inline void long_copy(uint8_t* to, uint8_t const* from, size_t len) { std::memcpy(to, from, len); }

// len bytes from `from` to `to` (not overlapping): overlapping moves of the
// widest size that fits, never a byte outside the run on either side. Always
// inlined: as a call of its own it cost more than the runs of 8-32 bytes it
// moves (and the 32-bit image's address set-up on every call).
[[gnu::always_inline]] inline void short_copy(uint8_t* to, uint8_t const* from, size_t len) {
  auto two = [&](auto unit) {
    using U = decltype(unit);
    U a, b;
    std::memcpy(&a, from, sizeof(U));
    std::memcpy(&b, from + len - sizeof(U), sizeof(U));
    std::memcpy(to, &a, sizeof(U));
    std::memcpy(to + len - sizeof(U), &b, sizeof(U));
  };
  if (len > 128) [[unlikely]] {
    long_copy(to, from, len);
  } else if (len >= 32) {
    // 32 bytes at a time, the last 32 ending at the run's end.
    for (size_t i = 0;; i += 32) {
      const size_t at = i + 32 <= len ? i : len - 32;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(from + at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(from + at + 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at + 16), b);
      if (at + 32 >= len) break;
    }
  } else if (len >= 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(from));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(from + len - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + len - 16), b);
  } else if (len >= 8) {
    two(uint64_t{});
  } else if (len >= 4) {
    two(uint32_t{});
  } else if (len >= 2) {
    two(uint16_t{});
  } else if (len == 1) {
    *to = *from;
  }
}

// count runs of len bytes each, the i-th from `from + i * from_stride` to
// `to + i * to_stride` (none overlapping): the moves of short_copy with the
// choice of their size made once for all the runs.
[[gnu::always_inline]] inline void strided_runs(uint8_t* to, size_t to_stride, uint8_t const* from, size_t from_stride, size_t count,
                         size_t len) {
  auto each = [&](auto unit) {
    using U = decltype(unit);
    for (size_t i = 0; i < count; ++i, to += to_stride, from += from_stride) {
      U a, b;
      std::memcpy(&a, from, sizeof(U));
      std::memcpy(&b, from + len - sizeof(U), sizeof(U));
      std::memcpy(to, &a, sizeof(U));
      std::memcpy(to + len - sizeof(U), &b, sizeof(U));
    }
  };
  if (len > 32 || len == 1) {
    for (size_t i = 0; i < count; ++i, to += to_stride, from += from_stride) short_copy(to, from, len);
  } else if (len >= 16) {
    for (size_t i = 0; i < count; ++i, to += to_stride, from += from_stride) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(from));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(from + len - 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + len - 16), b);
    }
  } else if (len >= 8) {
    each(uint64_t{});
  } else if (len >= 4) {
    each(uint32_t{});
  } else if (len >= 2) {
    each(uint16_t{});
  }
}

// The two columns of a 16-bit column pair, 32 depth values each, between
// their interleaved block row (column 2j + i, depth k at element 2k + i) and
// two dense runs (a and b, 64 bytes each).
inline void pair_to_runs(uint8_t* a, uint8_t* b, uint8_t const* p) {
  const __m128i even_odd = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  for (unsigned k = 0; k < 32; k += 8) {
    const __m128i v0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p + 4 * k)), even_odd);
    const __m128i v1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p + 4 * k + 16)), even_odd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a + 2 * k), _mm_unpacklo_epi64(v0, v1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 2 * k), _mm_unpackhi_epi64(v0, v1));
  }
}
inline void runs_to_pair(uint8_t* p, uint8_t const* a, uint8_t const* b) {
  for (unsigned k = 0; k < 32; k += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<__m128i const*>(a + 2 * k));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<__m128i const*>(b + 2 * k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4 * k), _mm_unpacklo_epi16(x, y));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4 * k + 16), _mm_unpackhi_epi16(x, y));
  }
}

}  // namespace trisk::runs
