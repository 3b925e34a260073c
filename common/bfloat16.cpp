// BFloat16 arithmetic and conversions: single precision, narrowed once.
#include "float16.h"

BFloat16 operator+(BFloat16 a, BFloat16 b) noexcept { return BFloat16(float(a) + float(b)); }
BFloat16 operator*(BFloat16 a, BFloat16 b) noexcept { return BFloat16(float(a) * float(b)); }
BFloat16 operator/(BFloat16 a, BFloat16 b) noexcept { return BFloat16(float(a) / float(b)); }

BFloat16::BFloat16(double d) noexcept {
  uint64_t bits = std::bit_cast<uint64_t>(d);
  // The DSP converts every double NaN to the single-precision pattern
  // 0xFFFFFFFF, which narrows to 0x7FA0; a host keeps the payload instead.
  if ((bits & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull) {
    bits_ = 0x7FA0;
    return;
  }
  // Fold the low 40 bits into a sticky bit: the remaining 13 fraction bits
  // convert exactly, so the narrowing below is the only rounding.
  constexpr uint64_t kLow = (1ull << 40) - 1;
  if (bits & kLow) bits = (bits & ~kLow) | (1ull << 40);
  bits_ = from_float_bits(std::bit_cast<uint32_t>(static_cast<float>(std::bit_cast<double>(bits))));
}

BFloat16 BFloat16::from_big_int(long long x) noexcept {
  bool negative = x < 0;
  unsigned long long m = static_cast<unsigned long long>(x);
  return from_big_uint(negative ? 0 - m : m, negative);
}

BFloat16 BFloat16::from_big_uint(unsigned long long m, bool negative) noexcept {
  // Below the scaled path's range single precision holds the value exactly.
  if (m <= (1ull << 24)) {
    float f = static_cast<float>(static_cast<uint32_t>(m));
    return BFloat16(negative ? -f : f);
  }
  // Drop 15 bits at a time into a sticky bit until the rest fits single
  // precision; the scale is a power of two, so the product is exact.
  float scale = negative ? -32768.0f : 32768.0f;
  unsigned long long sticky = m & 0x7FFF;
  unsigned long long v = m >> 15;
  while (v > 0x1000000) {
    sticky |= v & 0x7FFF;
    v >>= 15;
    scale *= 32768.0f;
  }
  if (sticky != 0) v |= 1;
  return BFloat16(static_cast<float>(static_cast<uint32_t>(v)) * scale);
}
