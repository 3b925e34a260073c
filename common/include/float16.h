#pragma once
// The two 16-bit floating-point element types: Float16 (IEEE binary16) and
// BFloat16 (the upper half of a binary32). Both are plain 16-bit words.
//
// Their arithmetic and math functions are part of the library's interface and
// are bit-exact: Float16 +, * and / work on the bit patterns with integers only;
// BFloat16 +, * and / compute in single precision and narrow once. Conversions
// to single precision are exact. Conversions from single precision round to
// nearest, ties to even.
#include <bit>
#include <cstdint>
#include <type_traits>

#include "zp/export.h"

namespace fp16_bits {
// Rounds v to nearest even at bit k (keeps bits k and up, shifted down).
constexpr uint32_t round_shift_even(uint32_t v, int k) noexcept {
  return (v - (((v >> k) & 1) ^ 1) + ((1u << k) >> 1)) >> k;
}
}  // namespace fp16_bits

// The types are exported so that templates over them (cmath_funcs) can be.
class ZP_EXPORT Float16 {
 public:
  Float16() = default;
  explicit Float16(float f) noexcept : bits_(from_float_bits(std::bit_cast<uint32_t>(f))) {}
  // A double would round twice on its way through float: convert explicitly where that is meant.
  Float16(double) = delete;

  static constexpr Float16 from_bits(uint16_t bits) noexcept { return Float16(bits, Raw{}); }
  constexpr uint16_t bits() const noexcept { return bits_; }

  operator float() const noexcept { return std::bit_cast<float>(to_float_bits_scaled(bits_)) * 0x1p112f; }

  // Single-precision bits to Float16 bits: round to nearest even, overflow to
  // infinity, a NaN stays a quiet NaN keeping the top nine payload bits.
  static constexpr uint16_t from_float_bits(uint32_t f) noexcept {
    uint32_t u = f & 0x7FFFFFFF;
    uint32_t s = (f >> 16) & 0x8000;
    if (u <= 0x33000000) return uint16_t(s);  // at most 2^-25: rounds to zero
    if (u <= 0x387FFFFF) {                    // below 2^-14: subnormal
      int k = int(126 - (u >> 23));
      return uint16_t(s | fp16_bits::round_shift_even((u & 0x7FFFFF) | 0x800000, k));
    }
    if (u > 0x7F800000) return uint16_t(s + ((u >> 13) & 0x1FF) + 0x7E00);
    if (u > 0x47800000) u = 0x47800000;  // 65536.0 and above become infinity
    return uint16_t(s | (((u + 0xFFF + ((u >> 13) & 1)) >> 13) - 0x1C000));
  }

  // The Float16 bits moved into a single-precision pattern whose value is
  // 2^-112 times the Float16 value (exponent all ones kept all ones).
  static constexpr uint32_t to_float_bits_scaled(uint16_t h) noexcept {
    uint32_t m = h & 0x7FFFu;
    m += m >= 0x7C00 ? 0x38000u : 0u;
    return (m | ((h & 0x8000u) << 3)) << 13;
  }

  inline Float16& operator+=(Float16 o) noexcept;
  inline Float16& operator*=(Float16 o) noexcept;
  inline Float16& operator/=(Float16 o) noexcept;

 private:
  struct Raw {};
  constexpr Float16(uint16_t bits, Raw) noexcept : bits_(bits) {}
  uint16_t bits_;
};

class ZP_EXPORT BFloat16 {
 public:
  BFloat16() = default;
  explicit BFloat16(float f) noexcept : bits_(from_float_bits(std::bit_cast<uint32_t>(f))) {}
  // One correct rounding from double precision (for magnitudes in the normal
  // single-precision range); a NaN gives 0x7FA0.
  explicit BFloat16(double d) noexcept;

  static constexpr BFloat16 from_bits(uint16_t bits) noexcept { return BFloat16(bits, Raw{}); }
  constexpr uint16_t bits() const noexcept { return bits_; }

  operator float() const noexcept { return std::bit_cast<float>(uint32_t(bits_) << 16); }

  // 64-bit integers, rounded once to nearest even.
  static BFloat16 from_big_int(long long x) noexcept;
  static BFloat16 from_big_uint(unsigned long long magnitude, bool negative) noexcept;

  // Single-precision bits to BFloat16 bits: round to nearest even on the upper
  // half; a NaN with any of the lower 16 bits set becomes 0x7FA0.
  static constexpr uint16_t from_float_bits(uint32_t f) noexcept {
    if ((f & 0x7F80FFFF) > 0x7F800000) return 0x7FA0;
    return uint16_t((f + 0x7FFF + ((f >> 16) & 1)) >> 16);
  }

  inline BFloat16& operator+=(BFloat16 o) noexcept;
  inline BFloat16& operator*=(BFloat16 o) noexcept;
  inline BFloat16& operator/=(BFloat16 o) noexcept;

 private:
  struct Raw {};
  constexpr BFloat16(uint16_t bits, Raw) noexcept : bits_(bits) {}
  uint16_t bits_;
};

// Single-precision bits to bfloat16 bits as the bfloat16 ops narrow their
// results: ties to even, finite values past the largest bfloat16 to
// infinity, subnormals kept, and every NaN (either sign, any payload) 0x7FA0.
// Unlike BFloat16::from_float_bits, a NaN whose low 16 bits are zero is not
// kept.
constexpr uint16_t float_to_bf16_rne(uint32_t f) noexcept {
  uint32_t m = f & 0x7FFFFFFFu;
  if (m > 0x7F800000u) return 0x7FA0;
  if ((m & 0x1FFFFu) == 0x8000u) m -= 0x8000u;
  uint32_t mag = (m + 0x8000u) >> 16;
  if (mag > 0xFFFFu) mag = 0xFFFFu;
  return uint16_t(mag | ((f >> 16) & 0x8000u));
}

static_assert(sizeof(Float16) == 2 && alignof(Float16) == 2);
static_assert(sizeof(BFloat16) == 2 && alignof(BFloat16) == 2);
static_assert(std::is_trivially_copyable_v<Float16> && std::is_trivially_copyable_v<BFloat16>);
static_assert(std::is_trivially_default_constructible_v<Float16> &&
              std::is_trivially_default_constructible_v<BFloat16>);

// Float16: integer-only arithmetic on the bit patterns. A NaN operand comes
// back with its quiet bit set; an invalid operation gives 0x7C01 with the sign
// rule of the operation. Addition returns the larger operand unchanged when the
// exponent fields differ by more than 11, and a positive zero for an exact zero sum.
ZP_EXPORT Float16 operator+(Float16 a, Float16 b) noexcept;
ZP_EXPORT Float16 operator*(Float16 a, Float16 b) noexcept;
ZP_EXPORT Float16 operator/(Float16 a, Float16 b) noexcept;

// BFloat16: the single-precision result (quotient correctly rounded), narrowed.
ZP_EXPORT BFloat16 operator+(BFloat16 a, BFloat16 b) noexcept;
ZP_EXPORT BFloat16 operator*(BFloat16 a, BFloat16 b) noexcept;
ZP_EXPORT BFloat16 operator/(BFloat16 a, BFloat16 b) noexcept;

inline Float16& Float16::operator+=(Float16 o) noexcept { return *this = *this + o; }
inline Float16& Float16::operator*=(Float16 o) noexcept { return *this = *this * o; }
inline Float16& Float16::operator/=(Float16 o) noexcept { return *this = *this / o; }
inline BFloat16& BFloat16::operator+=(BFloat16 o) noexcept { return *this = *this + o; }
inline BFloat16& BFloat16::operator*=(BFloat16 o) noexcept { return *this = *this * o; }
inline BFloat16& BFloat16::operator/=(BFloat16 o) noexcept { return *this = *this / o; }

namespace ormnn_fp_priv {

// Math functions of the 16-bit types, for T = Float16 and BFloat16.
template <typename T>
struct ZP_EXPORT cmath_funcs {
  // Through single precision: frexpf / ldexpf of the widened value, narrowed.
  static T frexp(T x, int* exponent) noexcept;
  static T ldexp(T x, int n) noexcept;
  // On the bit pattern: N = -1 floor, 0 trunc, 1 ceil.
  template <int N>
  static T fl_tr_ce_inner(T x) noexcept;
};

extern template struct cmath_funcs<Float16>;
extern template struct cmath_funcs<BFloat16>;
extern template Float16 cmath_funcs<Float16>::fl_tr_ce_inner<-1>(Float16) noexcept;
extern template Float16 cmath_funcs<Float16>::fl_tr_ce_inner<0>(Float16) noexcept;
extern template Float16 cmath_funcs<Float16>::fl_tr_ce_inner<1>(Float16) noexcept;
extern template BFloat16 cmath_funcs<BFloat16>::fl_tr_ce_inner<-1>(BFloat16) noexcept;
extern template BFloat16 cmath_funcs<BFloat16>::fl_tr_ce_inner<0>(BFloat16) noexcept;
extern template BFloat16 cmath_funcs<BFloat16>::fl_tr_ce_inner<1>(BFloat16) noexcept;

}  // namespace ormnn_fp_priv
