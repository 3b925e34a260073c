// The host Tolm unit's multiply-accumulate (tolm_mac.h).
#include "platform/tolm_mac.h"

#include <climits>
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
  // Offsets are relative to base and limited by that half's own length, so a short first half of a
  // deep load reads as 0 instead of running into the second half's bytes.
  auto byte = [&](uint32_t base, uint32_t limit, uint32_t off) -> int32_t {
    return off < limit ? static_cast<int8_t>(src[base + off]) : 0;
  };
  // The chosen nibble goes to the top of a byte and is shifted back arithmetically, which extends
  // its sign. For the byte 0x9F the low nibble gives -1 and the high one -7.
  auto nib = [](int32_t b, bool high) { return static_cast<int32_t>(static_cast<int8_t>((high ? b >> 4 : b) << 4)) >> 4; };
  // With an odd byte count the first half rounds down and the second takes the extra byte, as its
  // limit is bytes - half.
  const uint32_t half = bytes / 2;
  switch (kind) {
    case TOLM_WT_4:
    case TOLM_WT_4_DEEP: {
      const bool deep = kind == TOLM_WT_4_DEEP;
      for (uint32_t j = 0; j < kCh; ++j) {
        const uint32_t g = j / 4;
        for (uint32_t o = 0; o < 32; ++o) {
          // Two groups of four channels share 128 bytes, the even group in the low nibbles and the
          // odd one in the high. Channel 13 of output 2 is in group 3: offset 128 + 8 + 1 = 137,
          // high nibble.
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
          // Here the nibbles separate outputs, not channel groups: one byte serves channel j for
          // output o (low) and output o + 32 (high). Each group of four channels therefore has 128
          // bytes of its own.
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
      // Same sign extension for a two-bit field: the codes 0, 1, 2, 3 become 0, 1, -2, -1.
      auto crumb = [](int32_t b, uint32_t q) { return static_cast<int32_t>(static_cast<int8_t>(((b >> (2 * q)) & 3) << 6)) >> 6; };
      for (uint32_t j = 0; j < kCh; ++j) {
        const uint32_t g = j / 4;
        for (uint32_t o = 0; o < 32; ++o) {
          // Four channel groups share 128 bytes, told apart by their bit pair. Channel 22 is in
          // group 5, so it reads offset 128 + 4 o + 2 and bit pair 1.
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
          // An output takes 8 bytes per group: four low bytes, then the four high bytes of the
          // same channels. Both are read as signed, so low 0xFF with high 1 stands for 256 - 1 =
          // 255.
          const uint32_t off = 128 * (j / 4) + 8 * o + j % 4;
          w[j][o] = byte(0, bytes, off);
          w[j][o + 16] = byte(0, bytes, off + 4);
        }
      return 32;
    }
    default:
      // Zero columns make decode copy nothing and set outs to 0, and mac_add then adds nothing.
      // The 8-bit kinds do not reach this switch because decode handles them first.
      return 0;
  }
}

// An 8-bit block of 1,024 bytes: row j, output o at 128 (j / 4) + 4 o + j % 4,
// so rows 2i and 2i + 1 of output o are the adjacent bytes at 128 (i / 2) +
// 4 o + 2 (i % 2). Columns [col, col + 32).
void decode_8(Block& b, const uint8_t* blk, uint32_t col) {
#if defined(__SSE4_2__)
  // Sixteen source bytes are four outputs of four channels each. The shuffle gathers channels 0
  // and 1 of the four outputs in the low 8 bytes and channels 2 and 3 in the high 8, so each half
  // widens to one register of a single pw row.
  const __m128i pick = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  for (uint32_t g = 0; g < 8; ++g)
    for (uint32_t o = 0; o < 32; o += 4) {
      const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 128 * g + 4 * o)), pick);
      // The aligned store needs col + o to be a multiple of 4, since an entry is 4 bytes. Callers
      // pass 0 or 32 for col.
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

// The 8-bit block of one window tap in the compact form (Tap8).
void decode_tap8_block(Tap8& t, const uint8_t* blk) {
#if defined(__SSE4_2__)
  // Same shuffle as in decode_8; only the destination differs. Tap8 rows are 32 outputs wide, so
  // consecutive rows lie 8 registers apart, which window_add's pointer steps depend on.
  const __m128i pick = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  for (uint32_t g = 0; g < 8; ++g)
    for (uint32_t o = 0; o < 32; o += 4) {
      const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 128 * g + 4 * o)), pick);
      _mm_store_si128(reinterpret_cast<__m128i*>(&t.pw[2 * g][o][0]), _mm_cvtepi8_epi16(v));
      _mm_store_si128(reinterpret_cast<__m128i*>(&t.pw[2 * g + 1][o][0]), _mm_cvtepi8_epi16(_mm_srli_si128(v, 8)));
    }
#else
  for (uint32_t g = 0; g < 8; ++g)
    for (uint32_t o = 0; o < 32; ++o)
      for (uint32_t h = 0; h < 2; ++h) {
        const uint8_t* e = blk + 128 * g + 4 * o + 2 * h;
        t.pw[2 * g + h][o][0] = static_cast<int8_t>(e[0]);
        t.pw[2 * g + h][o][1] = static_cast<int8_t>(e[1]);
      }
#endif
}

}  // namespace

void decode_tap8(Tap8& t, const uint8_t* src, uint32_t bytes) {
  // The block decoder reads 1,024 bytes whatever the run's length, so only a full run may be
  // decoded in place. A shorter one goes through the zero-filled copy below.
  if (bytes >= 1024) return decode_tap8_block(t, src);
  alignas(16) uint8_t blk[1024];
  std::memcpy(blk, src, bytes);
  std::memset(blk + bytes, 0, 1024 - bytes);
  decode_tap8_block(t, blk);
}

void decode(Block& b, const uint8_t* src, uint32_t bytes, uint32_t kind) {
  b.wide = kind == TOLM_WT_16;
  if (kind == TOLM_WT_8 || kind == TOLM_WT_8_DEEP) {
    // Each block through a zero-filled copy: bytes past the run read as 0.
    alignas(16) uint8_t blk[1024];
    const bool deep = kind == TOLM_WT_8_DEEP;
    // A deep load is two blocks back to back: 2,048 bytes give 1,024 for outputs 0-31 and 1,024
    // for outputs 32-63.
    const uint32_t first = deep ? bytes / 2 : bytes;
    for (uint32_t h = 0; h < (deep ? 2u : 1u); ++h) {
      const uint32_t base = h ? first : 0, limit = h ? bytes - first : first;
      // Bytes of a half past 1,024 are ignored, which also keeps the copy within blk.
      const uint32_t n = limit < 1024 ? limit : 1024;
      std::memcpy(blk, src + base, n);
      std::memset(blk + n, 0, 1024 - n);
      decode_8(b, blk, 32 * h);
    }
    b.outs = deep ? 64 : 32;
    return;
  }
  // Scratch of 16 KB per thread, not cleared between loads. Columns at cols and past may hold an
  // earlier load's weights, so the copy below must stop at cols.
  static thread_local int32_t w[kCh][kOutCh];
  const uint32_t cols = decode_wide(w, src, bytes, kind);
  for (uint32_t i = 0; i < kCh / 2; ++i)
    for (uint32_t o = 0; o < cols; ++o) {
      // Rows 2i and 2i + 1 become neighbours so that one multiply-add instruction takes both
      // channels of a pair.
      b.pw[i][o][0] = static_cast<int16_t>(w[2 * i][o]);
      b.pw[i][o][1] = static_cast<int16_t>(w[2 * i + 1][o]);
    }
  // The 16-bit form fills 32 columns but yields 16 outputs; mac_add goes by the wide flag to visit
  // all 32.
  b.outs = b.wide ? 16 : cols;
}

#if defined(__SSE4_2__)
namespace {

// Adds four 32-bit sums into four 64-bit accumulators.
inline void add_wide(int64_t* acc, __m128i s) {
  __m128i* a = reinterpret_cast<__m128i*>(acc);
  // The sums are signed, so they are sign-extended to 64 bits. Unaligned access is used because
  // acc is a plain int64_t pointer with no promise of 16-byte alignment.
  _mm_storeu_si128(a, _mm_add_epi64(_mm_loadu_si128(a), _mm_cvtepi32_epi64(s)));
  _mm_storeu_si128(a + 1, _mm_add_epi64(_mm_loadu_si128(a + 1), _mm_cvtepi32_epi64(_mm_srli_si128(s, 8))));
}

}  // namespace
#endif

void expand_pairs(const uint8_t* x, uint32_t* xp, uint32_t count) {
#if defined(__SSE4_2__)
  // Each step turns 8 bytes into four pairs, hence four steps per run of 32. Zero extension on a
  // little-endian machine puts the first byte in the low half: bytes 5, 7 become 0x00070005.
  for (uint32_t i = 0; i < 4 * count; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(xp + 4 * i),
                     _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + 8 * i))));
#else
  for (uint32_t i = 0; i < kCh / 2 * count; ++i) xp[i] = x[2 * i] | uint32_t{x[2 * i + 1]} << 16;
#endif
}

void window_add(const Tap8* const* w, const uint32_t* const* xp, uint32_t count, uint32_t pairs, int64_t* acc) {
  // The vector loop takes two pair rows per trip, so an odd count is rounded up: 5 becomes 6.
  // Anything past 16 is cut to the 16 rows a tap has.
  pairs = pairs > kCh / 2 ? kCh / 2 : (pairs + 1) & ~1u;
#if defined(__SSE4_2__)
  // Per 16 outputs: each channel pair broadcast across the lanes against its
  // row of weights.
  for (uint32_t o0 = 0; o0 < 32; o0 += 16) {
    // 32 bits are enough here: 64 taps of 32 rows at 255 times -128 come to -66,846,720.
    __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
    for (uint32_t t = 0; t < count; ++t) {
      const uint32_t* x = xp[t];
      // A row is 32 outputs of 4 bytes, or 8 registers. So wp + 8 is the next pair's row, wp += 16
      // skips two rows, and o0 = 16 starts in the middle of a row.
      const __m128i* wp = reinterpret_cast<const __m128i*>(&w[t]->pw[0][o0][0]);
      for (uint32_t i = 0; i < pairs; i += 2, wp += 16) {
        const __m128i v = _mm_set1_epi32(static_cast<int32_t>(x[i]));
        // The multiply-add treats both factors as signed 16-bit values; activations were
        // zero-extended from bytes, so they stay in 0..255 and keep their value.
        s0 = _mm_add_epi32(s0, _mm_madd_epi16(v, _mm_load_si128(wp)));
        s1 = _mm_add_epi32(s1, _mm_madd_epi16(v, _mm_load_si128(wp + 1)));
        s2 = _mm_add_epi32(s2, _mm_madd_epi16(v, _mm_load_si128(wp + 2)));
        s3 = _mm_add_epi32(s3, _mm_madd_epi16(v, _mm_load_si128(wp + 3)));
        // Each product straight into its sum: regrouped, the 8 registers spill.
        __asm__("" : "+x"(s0), "+x"(s1), "+x"(s2), "+x"(s3));
        const __m128i u = _mm_set1_epi32(static_cast<int32_t>(x[i + 1]));
        s0 = _mm_add_epi32(s0, _mm_madd_epi16(u, _mm_load_si128(wp + 8)));
        s1 = _mm_add_epi32(s1, _mm_madd_epi16(u, _mm_load_si128(wp + 9)));
        s2 = _mm_add_epi32(s2, _mm_madd_epi16(u, _mm_load_si128(wp + 10)));
        s3 = _mm_add_epi32(s3, _mm_madd_epi16(u, _mm_load_si128(wp + 11)));
      }
    }
    add_wide(acc + o0, s0);
    add_wide(acc + o0 + 4, s1);
    add_wide(acc + o0 + 8, s2);
    add_wide(acc + o0 + 12, s3);
  }
#else
  for (uint32_t o = 0; o < 32; ++o) {
    int32_t s = 0;
    for (uint32_t t = 0; t < count; ++t)
      for (uint32_t i = 0; i < pairs; ++i)
        s += static_cast<int32_t>(xp[t][i] & 0xFFFF) * w[t]->pw[i][o][0] +
             static_cast<int32_t>(xp[t][i] >> 16) * w[t]->pw[i][o][1];
    acc[o] += s;
  }
#endif
}

void mac_add(const Block& b, const uint8_t* x, uint32_t n, int64_t* acc) {
  if (n > kCh) n = kCh;
  // An odd n still needs its last channel: n = 5 gives 3 pairs, the third with 0 as its high
  // channel.
  const uint32_t pairs = (n + 1) / 2;
  const uint32_t cols = b.wide ? 32 : b.outs;
  alignas(16) int32_t part[kOutCh];
#if defined(__SSE4_2__)
  // Channel pairs as 32-bit lanes (low channel in the low half); channels at
  // n and past count as 0 and are not read.
  alignas(16) uint8_t xb[kCh];
  if (n < kCh) {
    // The widening below reads all 32 bytes whatever n is, so a short vector is replaced by a
    // zero-padded copy.
    std::memset(xb, 0, sizeof xb);
    std::memcpy(xb, x, n);
    x = xb;
  }
  alignas(16) uint32_t xp[kCh / 2];
  for (uint32_t i = 0; i < 4; ++i)
    _mm_store_si128(reinterpret_cast<__m128i*>(xp + 4 * i),
                    _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + 8 * i))));
  // The column counts decode can give (0, 32, 64 or 128) are multiples of 16, so no partial trip
  // is needed.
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
    // Wide sums cannot go to the accumulators yet: output 3 is part[3] + 256 * part[19], and its
    // two columns come from different trips of this loop.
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
    // The odd last channel is paired with 0 here, so x[n] is not touched.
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

void prepare_u8(U8Scales& s, const int32_t* bias, const uint32_t* words) {
  for (uint32_t k = 0; k < 32; ++k) {
    const uint32_t w = words[k], x = (w >> 10) & 31;
    s.bias[k] = bias[k];
    s.word[k] = w;
    // Multiplying by 2^(11 + x) and dropping 31 bits equals a right shift by 20 - x. For x = 12
    // the factor is 2^23, a net shift right by 8.
    s.rmul[k] = x <= 20 ? 1u << (11 + x) : 0;
    s.lmul[k] = x <= 20 ? 0 : 1u << (x - 20);
    // The smallest value that saturates once shifted left: for x = 23 the shift is 3 and the limit
    // 512, as 512 << 3 = 4096.
    s.limit[k] = x <= 20 ? ~0u : 4096u >> (x - 20);
    s.mult[k] = 1024 + (w & 1023);
    s.round[k] = (w >> 22) & 1 ? 8192u : 0u;
  }
}

void convert_u8_row(const U8Scales& s, const int64_t* a0, const int64_t* a1, uint8_t* out) {
#if defined(__SSE4_2__)
  // convert_u8 four channels at a time: v = low word + bias in 32 bits with
  // its overflow (v > 0 is the bias's sign on overflow), the right shift as
  // the high part of a 64-bit product, the left one as a product below the
  // limit.
  const __m128i sign = _mm_set1_epi32(INT32_MIN), zero = _mm_setzero_si128();
  alignas(16) uint32_t v[32];
  auto ld = [](const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); };
  auto low_words = [](const int64_t* a) {
    const __m128 l = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
    const __m128 h = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2)));
    return _mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(2, 0, 2, 0)));
  };
  for (uint32_t k = 0; k < 32; k += 4) {
    // Cutting both sums to 32 bits before adding leaves the same low 32 bits as a 64-bit addition
    // would.
    const __m128i lo = _mm_add_epi32(low_words(a0 + k), low_words(a1 + k));
    const __m128i bias = ld(s.bias + k);
    const __m128i sum = _mm_add_epi32(lo, bias);
    // Overflow shows as a sum whose sign differs from both operands. With lo = 2^31 - 1 and bias =
    // 1 the sum looks negative, but as an unsigned value it is the right 2^31, and the bias's sign
    // marks it positive.
    const __m128i ovf = _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(lo, sum), _mm_xor_si128(bias, sum)), 31);
    const __m128i pos = _mm_blendv_epi8(_mm_cmpgt_epi32(sum, zero), _mm_cmpgt_epi32(bias, zero), ovf);
    const __m128i rmul = ld(s.rmul + k);
    const __m128i even = _mm_srli_epi64(_mm_mul_epu32(sum, rmul), 31);
    // The 32-bit multiply reads only lanes 0 and 2, so lanes 1 and 3 are moved down, multiplied
    // and put back by the blend.
    const __m128i odd = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(sum, 32), _mm_srli_epi64(rmul, 32)), 31);
    const __m128i fr = _mm_blend_epi16(even, _mm_slli_epi64(odd, 32), 0xCC);
    // This product can wrap for large sums. The limit test catches those lanes, so the wrapped
    // value does not decide the result.
    const __m128i fl = _mm_mullo_epi32(sum, ld(s.lmul + k));
    const __m128i right = _mm_cmpeq_epi32(ld(s.lmul + k), zero);
    // Unsigned sum >= limit, and f >= 4096: both saturate.
    const __m128i below = _mm_cmpgt_epi32(_mm_xor_si128(ld(s.limit + k), sign), _mm_xor_si128(sum, sign));
    const __m128i over = _mm_andnot_si128(below, _mm_set1_epi32(-1));
    const __m128i f = _mm_blendv_epi8(fl, fr, right);
    // The limit test counts only in left-shift lanes; the test of f against 4095 covers both
    // directions.
    const __m128i sat = _mm_or_si128(_mm_andnot_si128(right, over),
                                     _mm_cmpgt_epi32(_mm_xor_si128(f, sign), _mm_set1_epi32(4095 ^ INT32_MIN)));
    // Below 4,096, f times at most 2,047 plus 8,192 fits 32 bits. With f = 1000 and mult = 1536
    // the result is 93, or 94 with the rounding term.
    __m128i u = _mm_srli_epi32(_mm_add_epi32(_mm_mullo_epi32(f, ld(s.mult + k)), ld(s.round + k)), 14);
    u = _mm_or_si128(_mm_min_epu32(u, _mm_set1_epi32(255)), _mm_and_si128(sat, _mm_set1_epi32(255)));
    // The sign mask comes last because a negative sum, read as unsigned, is huge and ends up at
    // 255; pos turns it into 0.
    _mm_store_si128(reinterpret_cast<__m128i*>(v + k), _mm_and_si128(_mm_min_epu32(u, _mm_set1_epi32(255)), pos));
  }
  for (uint32_t k = 0; k < 32; ++k) out[k] = static_cast<uint8_t>(v[k]);
#else
  for (uint32_t k = 0; k < 32; ++k) {
    // The addition is done unsigned so that it wraps as the vector lanes do; signed overflow would
    // be undefined.
    const int32_t lo = static_cast<int32_t>(static_cast<uint32_t>(a0[k]) + static_cast<uint32_t>(a1[k]));
    out[k] = static_cast<uint8_t>(convert_u8(lo, s.bias[k], s.word[k]));
  }
#endif
}

}  // namespace zp_platform::tolm_mac
