// Math functions of the 16-bit float types.
#include <cmath>

#include "float16.h"

namespace ormnn_fp_priv {
namespace {

template <typename T>
struct Layout;

template <>
struct Layout<Float16> {
  static constexpr uint32_t one = 0x3C00, integral = 0x6400;  // 1.0 and 1024.0
  static constexpr int frac_bits = 10, bias = 15;
};

template <>
struct Layout<BFloat16> {
  static constexpr uint32_t one = 0x3F80, integral = 0x4300;  // 1.0 and 128.0
  static constexpr int frac_bits = 7, bias = 127;
};

}  // namespace

template <typename T>
T cmath_funcs<T>::frexp(T x, int* exponent) noexcept {
  return T(frexpf(float(x), exponent));
}

template <typename T>
T cmath_funcs<T>::ldexp(T x, int n) noexcept {
  return T(ldexpf(float(x), n));
}

template <typename T>
template <int N>
T cmath_funcs<T>::fl_tr_ce_inner(T x) noexcept {
  using L = Layout<T>;
  static_assert(N >= -1 && N <= 1);
  uint32_t bits = x.bits();
  uint32_t mag = bits & 0x7FFF;
  bool negative = (bits & 0x8000) != 0;
  if (mag < L::one) {
    if (N == 0 || mag == 0) return T::from_bits(uint16_t(bits & 0x8000));
    if (N < 0) return T::from_bits(uint16_t(negative ? 0x8000 | L::one : 0));
    return T::from_bits(uint16_t(negative ? 0x8000 : L::one));
  }
  if (mag >= L::integral) return x;  // integral already, infinity or NaN
  int k = L::frac_bits - (int(mag >> L::frac_bits) - L::bias);
  uint32_t frac = (1u << k) - 1;
  uint32_t mask = 0xFFFF & ~frac;
  // Away from zero when rounding up in magnitude: floor of a negative value,
  // ceil of a positive one. One unit of the integer part is added when any
  // fraction bit is set; its carry may step the exponent.
  bool away = N != 0 && (N < 0) == negative;
  uint32_t r = bits & mask;
  if (away) r += ((bits & frac) + frac) & mask;
  return T::from_bits(uint16_t(r));
}

template struct cmath_funcs<Float16>;
template struct cmath_funcs<BFloat16>;
template Float16 cmath_funcs<Float16>::fl_tr_ce_inner<-1>(Float16) noexcept;
template Float16 cmath_funcs<Float16>::fl_tr_ce_inner<0>(Float16) noexcept;
template Float16 cmath_funcs<Float16>::fl_tr_ce_inner<1>(Float16) noexcept;
template BFloat16 cmath_funcs<BFloat16>::fl_tr_ce_inner<-1>(BFloat16) noexcept;
template BFloat16 cmath_funcs<BFloat16>::fl_tr_ce_inner<0>(BFloat16) noexcept;
template BFloat16 cmath_funcs<BFloat16>::fl_tr_ce_inner<1>(BFloat16) noexcept;

}  // namespace ormnn_fp_priv
