#pragma once
// Inline copies of short runs for the tensor block walks: a call to the
// library's memcpy costs more than a run of a few dozen bytes. Their lambdas
// are forced inline as well: with more callers GCC made them calls.
#include <emmintrin.h>
#include <tmmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace trisk::runs {

// Runs past 128 bytes: the library's copy, kept out of line so that the
// inlined short forms carry no call set-up.
[[gnu::noinline]] inline void long_copy(uint8_t* to, uint8_t const* from, size_t len) { std::memcpy(to, from, len); }

// A run of len bytes, sizeof(U) <= len <= 2 * sizeof(U), as two moves of U
// that overlap in the middle.
template <class U>
[[gnu::always_inline]] inline void two_moves(uint8_t* to, uint8_t const* from, size_t len) {
  U a, b;
  std::memcpy(&a, from, sizeof(U));
  std::memcpy(&b, from + len - sizeof(U), sizeof(U));
  std::memcpy(to, &a, sizeof(U));
  std::memcpy(to + len - sizeof(U), &b, sizeof(U));
}

// A run of 16 to 32 bytes as two vector moves.
[[gnu::always_inline]] inline void two_vectors(uint8_t* to, uint8_t const* from, size_t len) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(from));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(from + len - 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + len - 16), b);
}

// len bytes from `from` to `to` (not overlapping): overlapping moves of the
// widest size that fits, never a byte outside the run on either side. Always
// inlined: as a call of its own it cost more than the runs of 8-32 bytes it
// moves (and the 32-bit image's address set-up on every call).
[[gnu::always_inline]] inline void short_copy(uint8_t* to, uint8_t const* from, size_t len) {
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
    two_vectors(to, from, len);
  } else if (len >= 8) {
    two_moves<uint64_t>(to, from, len);
  } else if (len >= 4) {
    two_moves<uint32_t>(to, from, len);
  } else if (len >= 2) {
    two_moves<uint16_t>(to, from, len);
  } else if (len == 1) {
    *to = *from;
  }
}

// count runs of len bytes each, the i-th from `from + i * from_stride` to
// `to + i * to_stride` (none overlapping): the moves of short_copy with the
// choice of their size made once for all the runs.
[[gnu::always_inline]] inline void strided_runs(uint8_t* to, size_t to_stride, uint8_t const* from, size_t from_stride, size_t count,
                         size_t len) {
  auto each = [&](auto unit) __attribute__((always_inline)) {
    using U = decltype(unit);
    for (size_t i = 0; i < count; ++i, to += to_stride, from += from_stride) two_moves<U>(to, from, len);
  };
  if (len > 32 || len == 1) {
    for (size_t i = 0; i < count; ++i, to += to_stride, from += from_stride) short_copy(to, from, len);
  } else if (len >= 16) {
    for (size_t i = 0; i < count; ++i, to += to_stride, from += from_stride) two_vectors(to, from, len);
  } else if (len >= 8) {
    each(uint64_t{});
  } else if (len >= 4) {
    each(uint32_t{});
  } else if (len >= 2) {
    each(uint16_t{});
  }
}

// rows x cols runs of len bytes each, run (i, j) from
// `from + i * from_row + j * from_col` to `to + i * to_row + j * to_col` (none
// overlapping): strided_runs over a grid, the move size chosen once for all of it.
[[gnu::always_inline]] inline void grid_runs(uint8_t* to, size_t to_row, size_t to_col, uint8_t const* from,
                                             size_t from_row, size_t from_col, size_t rows, size_t cols,
                                             size_t len) {
  auto each = [&](auto move) __attribute__((always_inline)) {
    for (size_t i = 0; i < rows; ++i, to += to_row, from += from_row) {
      uint8_t* q = to;
      uint8_t const* p = from;
      for (size_t j = 0; j < cols; ++j, q += to_col, p += from_col) move(q, p);
    }
  };
  auto two = [&](auto unit) __attribute__((always_inline)) {
    using U = decltype(unit);
    each([len](uint8_t* q, uint8_t const* p) __attribute__((always_inline)) { two_moves<U>(q, p, len); });
  };
  if (len > 32 || len == 1) {
    each([len](uint8_t* q, uint8_t const* p) __attribute__((always_inline)) { short_copy(q, p, len); });
  } else if (len == 16) {
    // Sizes of one move: no second, overlapping one.
    each([](uint8_t* q, uint8_t const* p) __attribute__((always_inline)) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm_loadu_si128(reinterpret_cast<__m128i const*>(p)));
    });
  } else if (len == 8) {
    each([](uint8_t* q, uint8_t const* p) __attribute__((always_inline)) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(q), _mm_loadl_epi64(reinterpret_cast<__m128i const*>(p)));
    });
  } else if (len == 24) {
    // Two moves that do not overlap: overlapping stores cost more here.
    each([](uint8_t* q, uint8_t const* p) __attribute__((always_inline)) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
      const __m128i b = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(p + 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q), a);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(q + 16), b);
    });
  } else if (len >= 16) {
    each([len](uint8_t* q, uint8_t const* p) __attribute__((always_inline)) { two_vectors(q, p, len); });
  } else if (len >= 8) {
    two(uint64_t{});
  } else if (len >= 4) {
    two(uint32_t{});
  } else if (len >= 2) {
    two(uint16_t{});
  }
}

// rows x cols depth columns of N vectors each, column (i, j) at `to + i * row +
// j * col`: the bytes s on of the column at the same place from `a`, then the
// first s bytes of the one from `b` (s < 16 N). Each column is the two joined
// by byte shuffles, stored as whole vectors; every byte read lies in the two
// source columns.
template <unsigned N>
[[gnu::always_inline]] inline void joined_columns(uint8_t* to, uint8_t const* a, uint8_t const* b, size_t row,
                                                  size_t col, size_t rows, size_t cols, unsigned s) {
  alignas(16) static constexpr uint8_t kShift[48] = {
      0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
      0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
      0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  const unsigned q = s / 16, t = s % 16;
  // Vector x of a column pair a ++ b for x = q .. q + N.
  uint8_t const* v[N + 1];
  for (unsigned x = 0; x <= N; ++x) v[x] = q + x < N ? a + 16 * (q + x) : b + 16 * (q + x - N);
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<__m128i const*>(kShift + 16 + t));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<__m128i const*>(kShift + t));
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j) {
      const size_t o = i * row + j * col;
      __m128i w[N + 1];
      for (unsigned x = 0; x <= N; ++x) w[x] = _mm_loadu_si128(reinterpret_cast<__m128i const*>(v[x] + o));
      for (unsigned x = 0; x < N; ++x)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + o + 16 * x),
                         _mm_or_si128(_mm_shuffle_epi8(w[x], lo), _mm_shuffle_epi8(w[x + 1], hi)));
    }
}

// The two columns of a 16-bit column pair, 32 depth values each, between
// their interleaved block row (column 2j + i, depth k at element 2k + i) and
// two dense runs (a and b, 64 bytes each).
inline void pair_to_runs(uint8_t* a, uint8_t* b, uint8_t const* p) {
  const __m128i even_odd = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
#pragma GCC unroll 4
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
