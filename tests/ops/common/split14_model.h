#pragma once
// The 15-bit scale split of the fixed-point paths, written out for the tests'
// models: the float's bits plus 0x100 (the fraction rounded to 14 bits),
// m = 0x4000 | bits 9-22, E = bits 23-30; from 0.5 up L = E - 126, R = 0;
// below it L = min(lmax, max(E - 111, 0)) and R = L - (E - 126) in 8 bits.
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ops_int_test {

struct Split14 {
  int64_t m, L, R;
};

inline Split14 split14(float f, int64_t lmax) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  b += 0x100;
  const int64_t e = (b >> 23) & 0xFF;
  Split14 s{0x4000 | ((b >> 9) & 0x3FFF), 0, 0};
  if (e > 126) s.L = e - 126;
  if (e < 126) {
    s.L = std::min<int64_t>(lmax, std::max<int64_t>(0, e - 111));
    s.R = (126 - e + s.L) % 256;
  }
  return s;
}

}  // namespace ops_int_test
