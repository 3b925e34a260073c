#pragma once
// Reference arithmetic of the op tests, written from the rounding rules alone:
// products of a float with a float or a 16-bit integer are exact in double
// precision, and every rounding is applied once to such an exact value.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace ops_int_test {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The nearest half-precision value (ties to even), infinity from 65520 up.
inline double to_half(double v) {
  if (std::isnan(v) || std::isinf(v) || v == 0) return v;
  const double a = std::fabs(v);
  const int e = std::ilogb(a);
  const double ulp = e < -14 ? std::ldexp(1.0, -24) : std::ldexp(1.0, e - 10);
  const double q = std::nearbyint(a / ulp) * ulp;
  if (q >= 65536.0) return std::copysign(static_cast<double>(kInf), v);
  return std::copysign(q, v);
}

// Half-precision bits of a value that is exactly a half (or an infinity).
inline uint16_t half_bits(double h) {
  const uint16_t sign = std::signbit(h) ? 0x8000 : 0;
  const double a = std::fabs(h);
  if (std::isnan(a)) return sign | 0x7E00;
  if (std::isinf(a)) return sign | 0x7C00;
  if (a < std::ldexp(1.0, -14)) return sign | static_cast<uint16_t>(a / std::ldexp(1.0, -24));
  const int e = std::ilogb(a);
  const uint32_t m = static_cast<uint32_t>(a / std::ldexp(1.0, e - 10)) - 1024;
  return sign | static_cast<uint16_t>((e + 15) << 10 | m);
}

// The nearest float with halves away from zero (24 significant bits).
inline float to_float_ties_away(double v) {
  if (v == 0) return 0.0f;
  const double a = std::fabs(v);
  const int e = std::ilogb(a);
  const double ulp = std::ldexp(1.0, e - 23);
  const double q = std::floor(a / ulp + 0.5) * ulp;
  if (q >= 0x1p128) return std::copysign(kInf, static_cast<float>(v));
  return static_cast<float>(std::copysign(q, v));
}

// Round x r + z as one fused operation in single precision, then to the
// nearest integer (ties to even), clamped; a NaN gives lo.
inline int64_t fused_quantize(float x, float r, int32_t z, int64_t lo, int64_t hi) {
  const double exact = static_cast<double>(x) * r + z;
  if (std::isnan(exact)) return lo;
  const double t = std::nearbyint(static_cast<double>(static_cast<float>(exact)));
  return static_cast<int64_t>(std::clamp<double>(t, lo, hi));
}

// The float-to-u8 kernel: product to float, to half, to 1/64 (ties even), halves up.
inline uint8_t vector_u8(float x, float r, int32_t z) {
  const float p = static_cast<float>(static_cast<double>(x) * r);
  const double h = to_half(p);
  int64_t v;
  if (std::isnan(h) || std::fabs(h) >= 32768.0) {
    v = std::signbit(h) ? -32768 : 32767;
  } else {
    v = static_cast<int64_t>(std::floor(std::nearbyint(h * 64.0) / 64.0 + 0.5));
  }
  const int64_t s = std::clamp<int64_t>(v + static_cast<int16_t>(z), -32768, 32767);
  return static_cast<uint8_t>(std::clamp<int64_t>(s, 0, 255));
}

// The float-to-u16 kernel: halves away from zero.
inline uint16_t vector_u16(float x, float r, int32_t z) {
  const float p = static_cast<float>(static_cast<double>(x) * r);
  double i;
  if (std::isnan(p)) {
    i = std::signbit(p) ? INT32_MIN : INT32_MAX;
  } else {
    i = std::clamp<double>(std::copysign(std::floor(std::fabs(double{p}) + 0.5), p), INT32_MIN, INT32_MAX);
  }
  return static_cast<uint16_t>(std::clamp<double>(std::clamp<double>(i + z, INT32_MIN, INT32_MAX), 0, 65535));
}

// The tile converter: x / s in 64ths, rounded with halves up, then halves up
// to an integer: floor((round(64 x / s) + 32) / 64) + z, clamped. Exact
// for steps that are powers of two, away from the 64ths' rounding points.
inline int64_t tile_quantize(float x, float s, int32_t z, int64_t lo, int64_t hi) {
  if (std::isnan(x)) return std::signbit(x) ? lo : hi;
  const double r = std::floor(64.0 * static_cast<double>(x) / s + 0.5);
  const double q = std::floor((r + 32.0) / 64.0) + z;
  return static_cast<int64_t>(std::clamp<double>(q, lo, hi));
}
// How far 64 x / s lies from the nearest rounding point of the 64ths.
inline double tile_boundary_distance(float x, float s) {
  const double v = 64.0 * static_cast<double>(x) / s;
  return std::fabs(v - (std::floor(v) + 0.5));
}

template <class T>
T load(uint8_t const* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace ops_int_test
