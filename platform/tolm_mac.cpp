// The host Tolm unit's multiply-accumulate (tolm_mac.h).
#include "platform/tolm_mac.h"

#include <cstring>

#include "platform/tolm_unit.h"

#if defined(__SSE4_2__)
#include <smmintrin.h>
#include <tmmintrin.h>
#endif

namespace zp_platform::tolm_mac {
namespace {

// The 32 x outs weights of one load as 32-bit values, rows by loaded channel;
// every case writes all of columns [0, outs) of all 32 rows.
uint32_t decode_wide(int32_t (*w)[kOutCh], const uint8_t* src, uint32_t bytes, uint32_t kind) {
  auto byte = [&](uint32_t base, uint32_t limit, uint32_t off) -> int32_t {
    return off < limit ? static_cast<int8_t>(src[base + off]) : 0;
  };
  auto nib = [](int32_t b, bool high) { return static_cast<int32_t>(static_cast<int8_t>((high ? b >> 4 : b) << 4)) >> 4; };
  const uint32_t half = bytes / 2;
  switch (kind) {
    case TOLM_WT_4:
    case TOLM_WT_4_DEEP: {
      const bool deep = kind == TOLM_WT_4_DEEP;
      for (uint32_t j = 0; j < kCh; ++j) {
        const uint32_t g = j / 4;
        for (uint32_t o = 0; o < 32; ++o) {
          const uint32_t off = 128 * (g / 2) + 4 * o + j % 4;
          if (deep) {
            w[j][o] = nib(byte(0, half, off), g & 1);
            w[j][o + 32] = nib(byte(half, bytes - half, off), g & 1);
          } else {
            w[j][o] = nib(byte(0, bytes, off), g & 1);
          }
        }
      }
      return deep ? 64 : 32;
    }
    case TOLM_WT_4X2:
    case TOLM_WT_4X2_DEEP: {
      const bool deep = kind == TOLM_WT_4X2_DEEP;
      for (uint32_t j = 0; j < kCh; ++j)
        for (uint32_t o = 0; o < 32; ++o) {
          const uint32_t off = 128 * (j / 4) + 4 * o + j % 4;
          const int32_t b0 = deep ? byte(0, half, off) : byte(0, bytes, off);
          w[j][o] = nib(b0, false);
          w[j][o + 32] = nib(b0, true);
          if (deep) {
            const int32_t b1 = byte(half, bytes - half, off);
            w[j][o + 64] = nib(b1, false);
            w[j][o + 96] = nib(b1, true);
          }
        }
      return deep ? 128 : 64;
    }
    case TOLM_WT_2:
    case TOLM_WT_2_DEEP: {
      const bool deep = kind == TOLM_WT_2_DEEP;
      auto crumb = [](int32_t b, uint32_t q) { return static_cast<int32_t>(static_cast<int8_t>(((b >> (2 * q)) & 3) << 6)) >> 6; };
      for (uint32_t j = 0; j < kCh; ++j) {
        const uint32_t g = j / 4;
        for (uint32_t o = 0; o < 32; ++o) {
          const uint32_t off = 128 * (g / 4) + 4 * o + j % 4;
          if (deep) {
            w[j][o] = crumb(byte(0, half, off), g % 4);
            w[j][o + 32] = crumb(byte(half, bytes - half, off), g % 4);
          } else {
            w[j][o] = crumb(byte(0, bytes, off), g % 4);
          }
        }
      }
      return deep ? 64 : 32;
    }
    case TOLM_WT_16: {
      // Low part in columns 0-15, high part in 16-31 (tolm_mac.h).
      for (uint32_t j = 0; j < kCh; ++j)
        for (uint32_t o = 0; o < 16; ++o) {
          const uint32_t off = 128 * (j / 4) + 8 * o + j % 4;
          w[j][o] = byte(0, bytes, off);
          w[j][o + 16] = byte(0, bytes, off + 4);
        }
      return 32;
    }
    default:
      return 0;
  }
}

// An 8-bit block of 1,024 bytes: row j, output o at 128 (j / 4) + 4 o + j % 4,
// so rows 2i and 2i + 1 of output o are the adjacent bytes at 128 (i / 2) +
// 4 o + 2 (i % 2). Columns [col, col + 32).
void decode_8(Block& b, const uint8_t* blk, uint32_t col) {
#if defined(__SSE4_2__)
  const __m128i pick = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  for (uint32_t g = 0; g < 8; ++g)
    for (uint32_t o = 0; o < 32; o += 4) {
      const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 128 * g + 4 * o)), pick);
      _mm_store_si128(reinterpret_cast<__m128i*>(&b.pw[2 * g][col + o][0]), _mm_cvtepi8_epi16(v));
      _mm_store_si128(reinterpret_cast<__m128i*>(&b.pw[2 * g + 1][col + o][0]), _mm_cvtepi8_epi16(_mm_srli_si128(v, 8)));
    }
#else
  for (uint32_t g = 0; g < 8; ++g)
    for (uint32_t o = 0; o < 32; ++o)
      for (uint32_t h = 0; h < 2; ++h) {
        const uint8_t* e = blk + 128 * g + 4 * o + 2 * h;
        b.pw[2 * g + h][col + o][0] = static_cast<int8_t>(e[0]);
        b.pw[2 * g + h][col + o][1] = static_cast<int8_t>(e[1]);
      }
#endif
}

}  // namespace

void decode(Block& b, const uint8_t* src, uint32_t bytes, uint32_t kind) {
  b.wide = kind == TOLM_WT_16;
  if (kind == TOLM_WT_8 || kind == TOLM_WT_8_DEEP) {
    // Each block through a zero-filled copy: bytes past the run read as 0.
    alignas(16) uint8_t blk[1024];
    const bool deep = kind == TOLM_WT_8_DEEP;
    const uint32_t first = deep ? bytes / 2 : bytes;
    for (uint32_t h = 0; h < (deep ? 2u : 1u); ++h) {
      const uint32_t base = h ? first : 0, limit = h ? bytes - first : first;
      const uint32_t n = limit < 1024 ? limit : 1024;
      std::memcpy(blk, src + base, n);
      std::memset(blk + n, 0, 1024 - n);
      decode_8(b, blk, 32 * h);
    }
    b.outs = deep ? 64 : 32;
    return;
  }
  static thread_local int32_t w[kCh][kOutCh];
  const uint32_t cols = decode_wide(w, src, bytes, kind);
  for (uint32_t i = 0; i < kCh / 2; ++i)
    for (uint32_t o = 0; o < cols; ++o) {
      b.pw[i][o][0] = static_cast<int16_t>(w[2 * i][o]);
      b.pw[i][o][1] = static_cast<int16_t>(w[2 * i + 1][o]);
    }
  b.outs = b.wide ? 16 : cols;
}

#if defined(__SSE4_2__)
namespace {

// Adds four 32-bit sums into four 64-bit accumulators.
inline void add_wide(int64_t* acc, __m128i s) {
  __m128i* a = reinterpret_cast<__m128i*>(acc);
  _mm_storeu_si128(a, _mm_add_epi64(_mm_loadu_si128(a), _mm_cvtepi32_epi64(s)));
  _mm_storeu_si128(a + 1, _mm_add_epi64(_mm_loadu_si128(a + 1), _mm_cvtepi32_epi64(_mm_srli_si128(s, 8))));
}

}  // namespace
#endif

void mac_add(const Block& b, const uint8_t* x, uint32_t n, int64_t* acc) {
  if (n > kCh) n = kCh;
  const uint32_t pairs = (n + 1) / 2;
  const uint32_t cols = b.wide ? 32 : b.outs;
  alignas(16) int32_t part[kOutCh];
#if defined(__SSE4_2__)
  // Channel pairs as 32-bit lanes (low channel in the low half); channels at
  // n and past count as 0 and are not read.
  alignas(16) uint8_t xb[kCh];
  if (n < kCh) {
    std::memset(xb, 0, sizeof xb);
    std::memcpy(xb, x, n);
    x = xb;
  }
  alignas(16) uint32_t xp[kCh / 2];
  for (uint32_t i = 0; i < 4; ++i)
    _mm_store_si128(reinterpret_cast<__m128i*>(xp + 4 * i),
                    _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + 8 * i))));
  for (uint32_t o0 = 0; o0 < cols; o0 += 16) {
    __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
    for (uint32_t i = 0; i < pairs; ++i) {
      const __m128i v = _mm_set1_epi32(static_cast<int32_t>(xp[i]));
      const __m128i* w = reinterpret_cast<const __m128i*>(&b.pw[i][o0][0]);
      s0 = _mm_add_epi32(s0, _mm_madd_epi16(v, _mm_load_si128(w)));
      s1 = _mm_add_epi32(s1, _mm_madd_epi16(v, _mm_load_si128(w + 1)));
      s2 = _mm_add_epi32(s2, _mm_madd_epi16(v, _mm_load_si128(w + 2)));
      s3 = _mm_add_epi32(s3, _mm_madd_epi16(v, _mm_load_si128(w + 3)));
    }
    if (b.wide) {
      __m128i* p = reinterpret_cast<__m128i*>(part + o0);
      _mm_store_si128(p, s0);
      _mm_store_si128(p + 1, s1);
      _mm_store_si128(p + 2, s2);
      _mm_store_si128(p + 3, s3);
    } else {
      add_wide(acc + o0, s0);
      add_wide(acc + o0 + 4, s1);
      add_wide(acc + o0 + 8, s2);
      add_wide(acc + o0 + 12, s3);
    }
  }
  if (!b.wide) return;
#else
  uint32_t xp[kCh / 2];
  for (uint32_t i = 0; i < pairs; ++i) {
    const uint32_t hi = 2 * i + 1 < n ? x[2 * i + 1] : 0;
    xp[i] = x[2 * i] | hi << 16;
  }
  for (uint32_t o = 0; o < cols; ++o) {
    int32_t s = 0;
    for (uint32_t i = 0; i < pairs; ++i)
      s += static_cast<int32_t>(xp[i] & 0xFFFF) * b.pw[i][o][0] + static_cast<int32_t>(xp[i] >> 16) * b.pw[i][o][1];
    part[o] = s;
  }
  if (!b.wide) {
    for (uint32_t o = 0; o < cols; ++o) acc[o] += part[o];
    return;
  }
#endif
  // One load's 16-bit sums fit 32 bits (32 bytes times at most 2^15).
  for (uint32_t o = 0; o < 16; ++o) acc[o] += part[o] + 256 * part[o + 16];
}

}  // namespace zp_platform::tolm_mac
