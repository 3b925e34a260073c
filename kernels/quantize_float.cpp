// Single-precision floats to u8 and u16 codes.
#include <bit>
#include <cmath>

#include "conversion_kernels.h"
#include "float16.h"
#include "kernels/sarn_vec.h"

namespace {

SARN_INLINE uint8_t u8_of(float x, float inv_step, int32_t offset) {
  const uint32_t u = std::bit_cast<uint32_t>(x * inv_step);
  // The product rounded to the half format's 11 significant bits, nearest
  // even, kept as a float. Half subnormals need no care: everything below
  // 2^-14 becomes 0 at the 64ths below.
  const uint32_t a = u & 0x7FFFFFFFu;
  const uint32_t h = (a + 0xFFFu + ((a >> 13) & 1u)) & 0xFFFFE000u;
  int32_t v;
  if (h >= 0x47000000u) {
    v = (u >> 31) != 0 ? -32768 : 32767;  // |h| of 32768 and more, infinities and NaN
  } else {
    // To 64ths, ties to even, then halves up: both steps are exact in floats.
    const float t = __builtin_nearbyintf(std::bit_cast<float>(h | (u & 0x80000000u)) * 64.0f);
    v = static_cast<int32_t>(__builtin_floorf((t + 32.0f) * (1.0f / 64)));
  }
  const int32_t z = static_cast<int16_t>(offset);
  const int32_t sum = v + z < -32768 ? -32768 : v + z > 32767 ? 32767 : v + z;
  return static_cast<uint8_t>(sum < 0 ? 0 : sum > 255 ? 255 : sum);
}

SARN_INLINE uint16_t u16_of(float x, float inv_step, int32_t offset) {
  const float p = x * inv_step;
  int64_t i;
  if (p != p) {
    i = (std::bit_cast<uint32_t>(p) >> 31) != 0 ? INT32_MIN : INT32_MAX;
  } else {
    // Halves away from zero, exactly: q + 0.5 in single precision would round
    // again for products of 2^23 and more and just below one half. The
    // fraction p - trunc(p) is exact.
    float r = __builtin_truncf(p);
    const float f = p - r;
    r += f >= 0.5f ? 1.0f : f <= -0.5f ? -1.0f : 0.0f;
    i = r >= 2147483648.0f ? INT32_MAX : r <= -2147483648.0f ? INT32_MIN : static_cast<int64_t>(r);
  }
  const int64_t sum = i + offset;
  const int64_t s32 = sum < INT32_MIN ? INT32_MIN : sum > INT32_MAX ? INT32_MAX : sum;
  return static_cast<uint16_t>(s32 < 0 ? 0 : s32 > 65535 ? 65535 : s32);
}

}  // namespace

namespace sarn {

uint8_t quantize_u8_element(float x, float inv_step, int32_t offset) { return u8_of(x, inv_step, offset); }
uint16_t quantize_u16_element(float x, float inv_step, int32_t offset) { return u16_of(x, inv_step, offset); }

}  // namespace sarn

ZP_API void quantize_sf_to_u8(uint8_t* out, float inv_step, int32_t offset, const float* in, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = u8_of(in[i], inv_step, offset);
}

ZP_API void quantize_sf_to_u16(uint16_t* out, float inv_step, int32_t offset, const float* in, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = u16_of(in[i], inv_step, offset);
}
