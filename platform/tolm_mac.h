#pragma once
// The host Tolm unit's multiply-accumulate (internal to the stand-in; the
// unit's interface is tolm_unit.h). A weight block is decoded once per load
// into 16-bit weights paired by loaded channel, and each activation vector
// runs the block in fixed trips of 16 outputs: two channels per 32-bit lane
// product, sums formed in 32 bits and added into the 64-bit accumulators.
// An 8-bit filter window decodes all its taps first and sums every tap that
// lands on a result position before one add, and the 8-bit conversion runs
// four channels at a time.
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

// One tap of an 8-bit filter window, its 32 outputs only: pw[i][o] holds the
// weights of rows 2i and 2i + 1 for output o.
struct alignas(16) Tap8 {
  int16_t pw[kCh / 2][32][2];
};

// Decodes `bytes` bytes at src as the 8-bit form (bytes past them read as 0).
void decode_tap8(Tap8& t, const uint8_t* src, uint32_t bytes);

// `count` runs of 32 bytes at x as 16 channel pairs each, the low channel in
// the low half.
void expand_pairs(const uint8_t* x, uint32_t* xp, uint32_t count);

// The taps that land on one result position: acc[o] += sum over t < count of
// sum over pairs i < `pairs` of the pair xp[t][i] times rows 2i and 2i + 1 of
// w[t], for o < 32; an odd pair count reads one pair more, which must be zero.
// The sum is formed in 32 bits, which holds at most 64 taps of 32 rows, and
// added once.
void window_add(const Tap8* const* w, const uint32_t* const* xp, uint32_t count, uint32_t pairs, int64_t* acc);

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

// One bank's 32 scale words and biases arranged for convert_u8_row.
struct alignas(16) U8Scales {
  int32_t bias[32];
  uint32_t word[32];
  uint32_t rmul[32];   // shift 20 or less: 2^(11 + shift), else 0
  uint32_t lmul[32];   // shift past 20: 2^(shift - 20), else 0
  uint32_t limit[32];  // shift past 20: 4096 >> (shift - 20), else 2^32 - 1
  uint32_t mult[32];   // 1024 + bits 0-9
  uint32_t round[32];  // 2^13 with bit 22
};
void prepare_u8(U8Scales& s, const int32_t* bias, const uint32_t* words);

// out[k] = convert_u8(a0[k] + a1[k], bias k, word k) for the 32 channels of
// one position (both sets' sums; only their low 32 bits are read).
void convert_u8_row(const U8Scales& s, const int64_t* a0, const int64_t* a1, uint8_t* out);

}  // namespace zp_platform::tolm_mac
