#pragma once
// The host Tolm unit's multiply-accumulate (internal to the stand-in; the
// unit's interface is tolm_unit.h). A weight block is decoded once per load
// into 16-bit weights paired by loaded channel, and each activation vector
// runs the block in fixed trips of 16 outputs: two channels per 32-bit lane
// product, sums formed in 32 bits and added into the 64-bit accumulators.
#include <cstdint>

namespace zp_platform::tolm_mac {

constexpr uint32_t kCh = 32;
constexpr uint32_t kOutCh = 128;

// One decoded weight load. pw[i][o] holds the weights of rows 2i and 2i + 1
// for output o. The 16-bit form (16 outputs) does not fit 16 bits: columns
// 0-15 hold its signed low bytes, 16-31 its high bytes, weight = 256 high +
// low.
struct alignas(16) Block {
  int16_t pw[kCh / 2][kOutCh][2];
  uint32_t outs;  // outputs the load writes
  bool wide;      // the 16-bit form
};

// Decodes `bytes` bytes at src (bytes past them read as 0) of weight form
// `kind` (TOLM_WT_KIND bits); an unknown form writes no outputs.
void decode(Block& b, const uint8_t* src, uint32_t bytes, uint32_t kind);

// acc[o] += sum over rows j < n of x[j] w(j, o), for o < b.outs. x holds 32
// bytes; those at n and past are not read.
void mac_add(const Block& b, const uint8_t* x, uint32_t n, int64_t* acc);

// The unit's 8-bit output conversion of one accumulator: v = low 32 bits of
// acc + bias, shifted left by the word's bits 10-14, arithmetically right by
// 20, times 1024 + bits 0-9, plus 2^13 when bit 22 is set, right by 14,
// saturated to 0..255. In 32-bit steps: v <= 0 gives 0 (no product comes
// back above 0), and v < 2^32 never carries the shift past 63 bits, so a
// quotient of 4,096 or more saturates at once.
inline uint32_t convert_u8(int64_t acc, int32_t bias, uint32_t w) {
  const int64_t v = int64_t(int32_t(acc)) + bias;
  if (v <= 0) return 0;
  const uint32_t pv = uint32_t(v), x = (w >> 10) & 31;
  uint32_t f;
  if (x <= 20) {
    f = pv >> (20 - x);
  } else {
    const uint32_t s = x - 20;  // 1 .. 11
    if (pv >= (4096u >> s)) return 255;
    f = pv << s;
  }
  if (f >= 4096) return 255;
  const uint32_t u = (f * (1024 + (w & 1023)) + ((w >> 22) & 1 ? 8192u : 0u)) >> 14;
  return u > 255 ? 255 : u;
}

}  // namespace zp_platform::tolm_mac
