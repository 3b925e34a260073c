// Comparison tile functions: widen, scale to one fixed point, compare, narrow
// to bytes. Each output vector is computed from whole input vectors in plain
// lane loops the compiler vectorizes.
#include "compare_tiles.h"

#include <emmintrin.h>
#ifdef __SSE4_1__
#include <smmintrin.h>
#endif

#include "kernels/sarn_vec.h"

namespace {

struct Eq {
  static bool test(int32_t a, int32_t b) { return a == b; }
};
struct Ne {
  static bool test(int32_t a, int32_t b) { return a != b; }
};
struct Lt {
  static bool test(int32_t a, int32_t b) { return a < b; }
};
struct Le {
  static bool test(int32_t a, int32_t b) { return a <= b; }
};
struct Gt {
  static bool test(int32_t a, int32_t b) { return a > b; }
};
struct Ge {
  static bool test(int32_t a, int32_t b) { return a >= b; }
};

// (v x m) >> 31 in four lanes, for products whose result fits in 32 bits:
// the high word of the 64-bit product shifted left by one. The 64-bit
// multiplies of this image are scalar library calls; the unit's multiply is
// one instruction (a benchmark shows the difference).
SARN_INLINE __m128i mul_q31(__m128i v, __m128i m) {
#ifdef __SSE4_1__
  const __m128i even = _mm_srli_epi64(_mm_slli_epi64(_mm_mul_epi32(v, m), 1), 32);
  const __m128i odd = _mm_slli_epi64(_mm_mul_epi32(_mm_srli_epi64(v, 32), m), 1);
  return _mm_or_si128(even, _mm_and_si128(odd, _mm_set_epi32(-1, 0, -1, 0)));
#else
  // The thread-checking build has no signed 32 x 32 multiply: lane by lane.
  alignas(16) int32_t a[4], b[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(a), v);
  _mm_store_si128(reinterpret_cast<__m128i*>(b), m);
  for (int i = 0; i < 4; ++i) a[i] = static_cast<int32_t>((int64_t{a[i]} * b[i]) >> 31);
  return _mm_load_si128(reinterpret_cast<__m128i const*>(a));
#endif
}

// One output vector from 128 operand pairs already widened to 127 (q - z):
// scaled when the multipliers differ, compared, narrowed to bytes.
template <class C, bool Multiply>
SARN_INLINE void compare_values(uint8_t* out, int32_t* va, int32_t* vb, int32_t m_a, int32_t m_b) {
  if constexpr (Multiply) {
    const __m128i ma = _mm_set1_epi32(m_a), mb = _mm_set1_epi32(m_b);
    for (uint32_t l = 0; l < sarn::kVectorBytes; l += 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(va + l),
                       mul_q31(_mm_loadu_si128(reinterpret_cast<__m128i const*>(va + l)), ma));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(vb + l),
                       mul_q31(_mm_loadu_si128(reinterpret_cast<__m128i const*>(vb + l)), mb));
    }
  }
  for (uint32_t l = 0; l < sarn::kVectorBytes; ++l) out[l] = C::test(va[l], vb[l]) ? 1 : 0;
}

template <class C, bool Multiply>
void tile_b_as(uint8_t* out, const uint8_t* a, const uint8_t* b, int32_t vectors, int32_t m_a, uint32_t z_a,
               int32_t m_b, uint32_t z_b) {
  const int32_t za = 127 * static_cast<int32_t>(z_a & 0xFFFF), zb = 127 * static_cast<int32_t>(z_b & 0xFFFF);
  int32_t va[sarn::kVectorBytes], vb[sarn::kVectorBytes];
  for (int32_t v = 0; v < vectors; ++v, a += sarn::kVectorBytes, b += sarn::kVectorBytes, out += sarn::kVectorBytes) {
    for (uint32_t l = 0; l < sarn::kVectorBytes; ++l) {
      va[l] = 127 * static_cast<int32_t>(a[l]) - za;
      vb[l] = 127 * static_cast<int32_t>(b[l]) - zb;
    }
    compare_values<C, Multiply>(out, va, vb, m_a, m_b);
  }
}

template <class C>
void tile_b(uint8_t* out, const uint8_t* a, const uint8_t* b, int32_t vectors, int32_t m_a, uint32_t z_a, int32_t m_b,
            uint32_t z_b) {
  // Whether to multiply is decided once a call.
  if (m_a != m_b)
    tile_b_as<C, true>(out, a, b, vectors, m_a, z_a, m_b, z_b);
  else
    tile_b_as<C, false>(out, a, b, vectors, m_a, z_a, m_b, z_b);
}

// A row is two input vectors of four interleaved 16-bit columns (column
// 2j + i, channel k at halfword 64 j + 2 k + i) and one output vector in the
// byte order (column c, channel k at byte 32 c + k) at a stride of two.
template <class C, bool Multiply>
void tile_h_as(uint8_t* out, const uint16_t* a, const uint16_t* b, int32_t vectors, int32_t m_a, uint32_t z_a,
               int32_t m_b, uint32_t z_b) {
  const int32_t za = 127 * static_cast<int32_t>(z_a & 0xFFFF), zb = 127 * static_cast<int32_t>(z_b & 0xFFFF);
  int32_t va[sarn::kVectorBytes], vb[sarn::kVectorBytes];
  for (int32_t r = 0; r < vectors / 2; ++r, a += 128, b += 128, out += 2 * sarn::kVectorBytes) {
    for (uint32_t c = 0; c < 4; ++c) {
      const uint32_t base = 64 * (c / 2) + (c % 2);
      for (uint32_t k = 0; k < sarn::kDepthChunk; ++k) {
        va[32 * c + k] = 127 * static_cast<int32_t>(a[base + 2 * k]) - za;
        vb[32 * c + k] = 127 * static_cast<int32_t>(b[base + 2 * k]) - zb;
      }
    }
    compare_values<C, Multiply>(out, va, vb, m_a, m_b);
  }
}

template <class C>
void tile_h(uint8_t* out, const uint16_t* a, const uint16_t* b, int32_t vectors, int32_t m_a, uint32_t z_a,
            int32_t m_b, uint32_t z_b) {
  if (m_a != m_b)
    tile_h_as<C, true>(out, a, b, vectors, m_a, z_a, m_b, z_b);
  else
    tile_h_as<C, false>(out, a, b, vectors, m_a, z_a, m_b, z_b);
}

}  // namespace

#define ZP_DEFINE_COMPARE_TILE(op, cmp)                                                                         \
  ZP_API void op##_tile_func_b(uint8_t* out, const uint8_t* a, const uint8_t* b, int32_t vectors, int32_t m_a,   \
                               uint32_t z_a, int32_t m_b, uint32_t z_b) {                                         \
    tile_b<cmp>(out, a, b, vectors, m_a, z_a, m_b, z_b);                                                          \
  }                                                                                                               \
  ZP_API void op##_tile_func_h(uint8_t* out, const uint16_t* a, const uint16_t* b, int32_t vectors, int32_t m_a, \
                               uint32_t z_a, int32_t m_b, uint32_t z_b) {                                         \
    tile_h<cmp>(out, a, b, vectors, m_a, z_a, m_b, z_b);                                                          \
  }

ZP_DEFINE_COMPARE_TILE(Equal, Eq)
ZP_DEFINE_COMPARE_TILE(NotEqual, Ne)
ZP_DEFINE_COMPARE_TILE(Less, Lt)
ZP_DEFINE_COMPARE_TILE(LessEqual, Le)
ZP_DEFINE_COMPARE_TILE(Greater, Gt)
ZP_DEFINE_COMPARE_TILE(GreaterEqual, Ge)
