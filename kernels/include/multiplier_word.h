#pragma once
// The float-multiplier word the fixed-point kernels read (pooling, batch
// normalization, arcsine, decimation): one encoder for all of them.
#include <cstdint>
#include <cstring>

namespace trisk {

// Word for multiplier m: M (bits 0-14, leading one included), right shift R
// (bits 16-23), pre-shift L (bits 24-31); it stands for M * 2^(L - R - 15).
// The mantissa is rounded to 14 fraction bits first (bits + 0x100). Below
// 0.5 the pre-shift is e - base clamped to [0, l_limit].
inline uint32_t encode_multiplier_word(float m, int l_limit, int base) {
  uint32_t bits;
  std::memcpy(&bits, &m, 4);
  bits += 0x100;
  const int e = static_cast<int>((bits >> 23) & 0xFF);
  const uint32_t mant = ((bits >> 9) & 0x3FFF) | 0x4000;
  int l = 0, r = 0;
  if (e > 126) {
    l = e - 126;
  } else if (e < 126) {
    l = e - base;
    if (l < 0) l = 0;
    if (l > l_limit) l = l_limit;
    r = l + 126 - e;
  }
  return mant | (static_cast<uint32_t>(r) & 0xFF) << 16 | static_cast<uint32_t>(l) << 24;
}

}  // namespace trisk
