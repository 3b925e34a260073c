// One activation row times packed weights, 32 output columns per group.
#include "im2col_matmul.h"
#include "kernels/sarn_vec.h"

#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include <cstring>
#include <type_traits>
#include <vector>

using namespace sarn;

namespace {

constexpr uint32_t kCols = 32;

// Adds sum over k of a[k] B[k][n] for `count` groups of four k (128 weight bytes
// each) into acc, wrapping: the four-way byte dot product per 32-bit lane.
// Per 16 weight bytes (four lanes): the bytes widened to 16 bits, multiplied
// by the four activations and added in pairs (exact: each pair is below
// 2^17), then the pairs of each lane added; the lanes' sums wrap as words.
#if defined(__SSE4_1__)
template <typename W, typename A>
SARN_INLINE void dot_groups(uint32_t* acc, const A* a, const W* w, uint32_t count) {
  static_assert(sizeof(A) == 1 && sizeof(W) == 1);
  __m128i sum[8];
  for (unsigned j = 0; j < 8; ++j) sum[j] = _mm_loadu_si128(reinterpret_cast<__m128i const*>(acc + 4 * j));
  for (uint32_t g = 0; g < count; ++g) {
    const W* v = w + 128 * g;
    const __m128i av = _mm_setr_epi16(a[4 * g], a[4 * g + 1], a[4 * g + 2], a[4 * g + 3], a[4 * g], a[4 * g + 1],
                                      a[4 * g + 2], a[4 * g + 3]);
    for (unsigned j = 0; j < 8; ++j) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(v + 16 * j));
      __m128i lo, hi;
      if constexpr (std::is_signed_v<W>) {
        lo = _mm_cvtepi8_epi16(b);
        hi = _mm_cvtepi8_epi16(_mm_srli_si128(b, 8));
      } else {
        lo = _mm_cvtepu8_epi16(b);
        hi = _mm_cvtepu8_epi16(_mm_srli_si128(b, 8));
      }
      sum[j] = _mm_add_epi32(sum[j], _mm_hadd_epi32(_mm_madd_epi16(lo, av), _mm_madd_epi16(hi, av)));
    }
  }
  for (unsigned j = 0; j < 8; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + 4 * j), sum[j]);
}
#else
template <typename W, typename A>
SARN_INLINE void dot_groups(uint32_t* acc, const A* a, const W* w, uint32_t count) {
  for (uint32_t g = 0; g < count; ++g) {
    const W* v = w + 128 * g;
    const uint32_t a0 = a[4 * g], a1 = a[4 * g + 1], a2 = a[4 * g + 2], a3 = a[4 * g + 3];
    for (uint32_t n = 0; n < kCols; ++n)
      acc[n] += a0 * uint32_t(int32_t(v[4 * n])) + a1 * uint32_t(int32_t(v[4 * n + 1])) +
                a2 * uint32_t(int32_t(v[4 * n + 2])) + a3 * uint32_t(int32_t(v[4 * n + 3]));
  }
}
#endif

}  // namespace

ZP_API void matmul_qu8xqi8_32(int32_t* out, const uint8_t* act, const int8_t* weights, const int32_t* init,
                              int32_t groups, int32_t kblocks, int32_t kgroups) {
  if (groups <= 0) return;
  const uint32_t kg = 32 * uint32_t(kblocks) + uint32_t(kgroups);  // groups of four k
  for (int32_t g = 0; g < groups; ++g) {
    uint32_t acc[kCols];
    for (uint32_t n = 0; n < kCols; ++n) acc[n] = uint32_t(init[kCols * g + n]);
    dot_groups(acc, act, weights + size_t(g) * kg * 128, kg);
    for (uint32_t n = 0; n < kCols; ++n) out[kCols * g + n] = int32_t(acc[n]);
  }
}

namespace {

// Several rows per pass over the weights. Each row's activations are widened
// once to 16 bits, four per group repeated twice ([a0 a1 a2 a3 a0 a1 a2 a3]),
// so one pair-multiply of 8 weight bytes (two columns x four k) gives both
// columns' two half sums; R rows share each weight load, their sums stay in
// registers over a chunk of groups, and the halves meet once per column at
// the end. Every sum wraps in 32 bits, so the order does not matter.
constexpr uint32_t kRowsPerPass = 6;
constexpr uint32_t kChunkGroups = 64;  // a chunk's weights and activations stay in L1

#if defined(__SSE4_1__)
template <uint32_t R, typename W>
SARN_INLINE void rows_chunk(__m128i (*acc)[16], const int16_t* ax, size_t astride, const W* w, uint32_t count) {
  for (uint32_t q = 0; q < 16; ++q) {
    __m128i s[R];
#pragma GCC unroll 8
    for (uint32_t r = 0; r < R; ++r) s[r] = acc[r][q];
    const W* wq = w + 8 * q;
    for (uint32_t g = 0; g < count; ++g) {
      const __m128i b = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(wq + 128 * g));
      __m128i wv;
      if constexpr (std::is_signed_v<W>) wv = _mm_cvtepi8_epi16(b);
      else wv = _mm_cvtepu8_epi16(b);
#pragma GCC unroll 8
      for (uint32_t r = 0; r < R; ++r)
        s[r] = _mm_add_epi32(
            s[r], _mm_madd_epi16(wv, _mm_load_si128(reinterpret_cast<__m128i const*>(ax + r * astride + 8 * g))));
    }
#pragma GCC unroll 8
    for (uint32_t r = 0; r < R; ++r) acc[r][q] = s[r];
  }
}

// out[r][32 t + n] = init[32 t + n] + add[r] + the row's sums; tiles `tile`
// bytes apart.
template <uint32_t R, typename W>
void rows_pass(int32_t* out, size_t ostride, const int16_t* ax, size_t astride, const W* weights, size_t tile,
               const int32_t* init, const uint32_t* add, uint32_t groups, uint32_t kg) {
  for (uint32_t t = 0; t < groups; ++t) {
    const W* w = weights + t * tile;
    __m128i acc[R][16];
    for (uint32_t r = 0; r < R; ++r)
      for (uint32_t q = 0; q < 16; ++q) acc[r][q] = _mm_setzero_si128();
    for (uint32_t g0 = 0; g0 < kg; g0 += kChunkGroups) {
      const uint32_t count = kg - g0 < kChunkGroups ? kg - g0 : kChunkGroups;
      rows_chunk<R, W>(acc, ax + 8 * size_t(g0), astride, w + 128 * size_t(g0), count);
    }
    for (uint32_t r = 0; r < R; ++r) {
      int32_t* o = out + r * ostride + kCols * t;
      const int32_t* in = init + kCols * t;
      const uint32_t extra = add ? add[r] : 0;
      for (uint32_t q = 0; q < 16; ++q) {
        // Lanes: column 2q's two halves, then column 2q + 1's.
        const __m128i h = _mm_hadd_epi32(acc[r][q], acc[r][q]);
        o[2 * q] = int32_t(uint32_t(in[2 * q]) + extra + uint32_t(_mm_cvtsi128_si32(h)));
        o[2 * q + 1] = int32_t(uint32_t(in[2 * q + 1]) + extra + uint32_t(_mm_extract_epi32(h, 1)));
      }
    }
  }
}

// Rows of `len` activations (the rest of their kg groups 0) through
// rows_pass, kRowsPerPass at a time; add(row) gives each row's extra term.
template <typename W, typename Add>
void rows_all(int32_t* out, size_t out_stride, const uint8_t* act, size_t act_stride, uint32_t len, uint32_t rows,
              const W* weights, size_t tile, const int32_t* init, uint32_t groups, uint32_t kg, Add add) {
  const size_t astride = 8 * size_t(kg);
  std::vector<int16_t> buf(kRowsPerPass * astride + 8);
  int16_t* ax = buf.data() + ((16 - (reinterpret_cast<uintptr_t>(buf.data()) & 15)) & 15) / 2;
  uint32_t extra[kRowsPerPass];
  for (uint32_t r0 = 0; r0 < rows; r0 += kRowsPerPass) {
    const uint32_t R = rows - r0 < kRowsPerPass ? rows - r0 : kRowsPerPass;
    for (uint32_t r = 0; r < R; ++r) {
      const uint8_t* x = act + (size_t(r0) + r) * act_stride;
      extra[r] = add(x);
      int16_t* d = ax + r * astride;
      for (uint32_t g = 0; g < kg; ++g)
        for (uint32_t i = 0; i < 4; ++i) {
          const uint32_t k = 4 * g + i;
          d[8 * g + i] = d[8 * g + 4 + i] = int16_t(k < len ? x[k] : 0);
        }
    }
    int32_t* o = out + size_t(r0) * out_stride;
    switch (R) {
      case 1: rows_pass<1>(o, out_stride, ax, astride, weights, tile, init, extra, groups, kg); break;
      case 2: rows_pass<2>(o, out_stride, ax, astride, weights, tile, init, extra, groups, kg); break;
      case 3: rows_pass<3>(o, out_stride, ax, astride, weights, tile, init, extra, groups, kg); break;
      case 4: rows_pass<4>(o, out_stride, ax, astride, weights, tile, init, extra, groups, kg); break;
      case 5: rows_pass<5>(o, out_stride, ax, astride, weights, tile, init, extra, groups, kg); break;
      default: rows_pass<6>(o, out_stride, ax, astride, weights, tile, init, extra, groups, kg); break;
    }
  }
}
#endif

}  // namespace

ZP_API void matmul_qu8xqi8_32_rows(int32_t* out, size_t out_stride, const uint8_t* act, size_t act_stride,
                                   uint32_t act_len, uint32_t rows, const int8_t* weights, const int32_t* init,
                                   int32_t groups, int32_t kblocks, int32_t kgroups) {
  if (groups <= 0 || rows == 0) return;
  const uint32_t kg = 32 * uint32_t(kblocks) + uint32_t(kgroups);
#if defined(__SSE4_1__)
  const uint32_t len = act_len < 4 * kg ? act_len : 4 * kg;
  rows_all(out, out_stride, act, act_stride, len, rows, weights, size_t(kg) * 128, init, uint32_t(groups), kg,
           [](const uint8_t*) { return 0u; });
#else
  std::vector<uint8_t> row(4 * size_t(kg), 0);
  for (uint32_t r = 0; r < rows; ++r) {
    const uint32_t len = act_len < 4 * kg ? act_len : 4 * kg;
    std::memcpy(row.data(), act + size_t(r) * act_stride, len);
    std::memset(row.data() + len, 0, row.size() - len);
    matmul_qu8xqi8_32(out + size_t(r) * out_stride, row.data(), weights, init, groups, kblocks, kgroups);
  }
#endif
}

ZP_API void matmul_qu8xqu8_32_rows(int32_t* out, size_t out_stride, const uint8_t* act, size_t act_stride,
                                   uint32_t rows, const uint8_t* weights, uint32_t tile_groups, const int32_t* bias,
                                   int32_t zb, int32_t za, int32_t k, int32_t groups) {
  if (groups <= 0 || k < 0 || rows == 0) return;
#if defined(__SSE4_1__)
  const uint32_t kk = uint32_t(k), kg = (kk + 3) / 4;
  // Each row's K zA zB - zB sum_k a[k], wrapping.
  auto base = [&](const uint8_t* x) {
    uint32_t asum = 0;
    for (uint32_t i = 0; i < kk; ++i) asum += x[i];
    return kk * uint32_t(za) * uint32_t(zb) - uint32_t(zb) * asum;
  };
  rows_all(out, out_stride, act, act_stride, kk, rows, weights, size_t(tile_groups) * 128, bias, uint32_t(groups),
           kg, base);
#else
  for (uint32_t r = 0; r < rows; ++r)
    for (int32_t t = 0; t < groups; ++t)
      matmul_qu8xqu8_32(out + size_t(r) * out_stride + kCols * t, act + size_t(r) * act_stride,
                        weights + size_t(t) * tile_groups * 128, bias + kCols * t, zb, za, k, 1);
#endif
}

ZP_API void matmul_qu8xqu8_32(int32_t* out, const uint8_t* act, const uint8_t* weights, const int32_t* bias,
                              int32_t zb, int32_t za, int32_t k, int32_t groups) {
  if (groups <= 0 || k < 0) return;
  const uint32_t kk = uint32_t(k), full = kk / 4, kg = (kk + 3) / 4;
  uint32_t asum = 0;
  for (uint32_t i = 0; i < kk; ++i) asum += act[i];
  // The last partial group with its missing activations 0.
  uint8_t tail[4] = {0, 0, 0, 0};
  for (uint32_t i = 4 * full; i < kk; ++i) tail[i - 4 * full] = act[i];
  const uint32_t base = kk * uint32_t(za) * uint32_t(zb) - uint32_t(zb) * asum;
  for (int32_t g = 0; g < groups; ++g) {
    const uint8_t* w = weights + size_t(g) * kg * 128;
    uint32_t acc[kCols];
    for (uint32_t n = 0; n < kCols; ++n) acc[n] = uint32_t(bias[kCols * g + n]) + base;
    dot_groups(acc, act, w, full);
    if (kg != full) dot_groups(acc, tail, w + 128 * full, 1);
    for (uint32_t n = 0; n < kCols; ++n) out[kCols * g + n] = int32_t(acc[n]);
  }
}

ZP_API void matmul_qu16xqu8_64(uint32_t* out, const uint16_t* act, const uint8_t* weights, const uint32_t* bias,
                               int32_t groups, int32_t k, int32_t zb, int32_t za) {
  if (groups <= 0 || k <= 0) return;
  const uint32_t kk = uint32_t(k), kg = kk / 4;
  // 64-bit arithmetic wraps, as the accumulators do.
  const uint64_t start = uint64_t(kk) * uint64_t(int64_t(za)) * uint64_t(int64_t(zb));
  for (int32_t g = 0; g < groups; ++g) {
    const uint8_t* w = weights + size_t(g) * kg * 128;
    uint64_t acc[kCols];
    for (uint32_t n = 0; n < kCols; ++n)
      acc[n] = (uint64_t(bias[2 * kCols * g + n]) | uint64_t(bias[2 * kCols * g + kCols + n]) << 32) + start;
    for (uint32_t k0 = 0; k0 < kk; k0 += 256) {
      const uint32_t k1 = k0 + 256 < kk ? k0 + 256 : kk;
      uint8_t lo_a[256], hi_a[256];
      uint32_t lo_sum = 0, hi_sum = 0;
      for (uint32_t i = k0; i < k1; ++i) {
        lo_a[i - k0] = uint8_t(act[i]);
        hi_a[i - k0] = uint8_t(act[i] >> 8);
        lo_sum += lo_a[i - k0];
        hi_sum += hi_a[i - k0];
      }
      uint32_t lo[kCols], hi[kCols];
      for (uint32_t n = 0; n < kCols; ++n) {
        lo[n] = 0u - uint32_t(zb) * lo_sum;
        hi[n] = 0u - uint32_t(zb) * hi_sum;
      }
      dot_groups(lo, lo_a, w + 32 * k0, (k1 - k0) / 4);
      dot_groups(hi, hi_a, w + 32 * k0, (k1 - k0) / 4);
      for (uint32_t n = 0; n < kCols; ++n) acc[n] += uint64_t(int64_t(int32_t(lo[n] + (hi[n] << 8))));
    }
    for (uint32_t n = 0; n < kCols; ++n) {
      out[2 * kCols * g + n] = uint32_t(acc[n]);
      out[2 * kCols * g + kCols + n] = uint32_t(acc[n] >> 32);
    }
  }
}
