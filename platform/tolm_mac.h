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

}  // namespace zp_platform::tolm_mac
