// Single-precision floats to u8 and u16 codes.
#include <bit>
#include <cmath>

#include "conversion_kernels.h"
#include "float16.h"
#include "kernels/sarn_vec.h"

namespace sarn {

uint8_t quantize_u8_element(float x, float inv_step, int32_t offset) {
  const float p = x * inv_step;
  const uint16_t h = Float16::from_float_bits(std::bit_cast<uint32_t>(p));
  const bool negative = (h & 0x8000) != 0;
  const uint32_t e = (h >> 10) & 0x1F;
  int32_t v;
  if (e < 30) {
    // The magnitude in units of 2^-24, the half format's smallest step.
    const uint64_t mant = h & 0x3FF;
    const uint64_t units = e == 0 ? mant : (mant | 0x400) << (e - 1);
    // To a multiple of 1/64 (2^18 units), nearest, ties to even.
    uint64_t q = units >> 18;
    const uint64_t rest = units & 0x3FFFF;
    if (rest > 0x20000 || (rest == 0x20000 && (q & 1) != 0)) ++q;
    const int64_t y = negative ? -static_cast<int64_t>(q) : static_cast<int64_t>(q);  // in 1/64
    // Then to an integer with halves going up: floor((y + 32) / 64).
    v = static_cast<int32_t>((y + 32) >> 6);
  } else {
    v = negative ? -32768 : 32767;  // |h| of 32768 and more, infinities and NaN
  }
  const int16_t sum = saturate<int16_t>(int64_t{v} + static_cast<int16_t>(offset));
  return saturate<uint8_t>(sum);
}

uint16_t quantize_u16_element(float x, float inv_step, int32_t offset) {
  const float p = x * inv_step;
  int64_t i;
  if (std::isnan(p)) {
    i = std::signbit(p) ? INT32_MIN : INT32_MAX;
  } else {
    // Halves away from zero, exactly: q + 0.5 in single precision would round
    // again for products of 2^22 and more and just below one half.
    const float r = std::round(p);
    i = r >= 2147483648.0f ? INT32_MAX : r <= -2147483648.0f ? INT32_MIN : static_cast<int64_t>(r);
  }
  return saturate<uint16_t>(saturate<int32_t>(i + offset));
}

}  // namespace sarn

ZP_API void quantize_sf_to_u8(uint8_t* out, float inv_step, int32_t offset, const float* in, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = sarn::quantize_u8_element(in[i], inv_step, offset);
}

ZP_API void quantize_sf_to_u16(uint16_t* out, float inv_step, int32_t offset, const float* in, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = sarn::quantize_u16_element(in[i], inv_step, offset);
}
