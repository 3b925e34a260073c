#pragma once
// The record a Tolm convolution kernel reads for its in-tile walks, the eleven
// setters that fill it, the per-channel bias block, and the scalar models of the
// unit's output conversion. Setters write only the words they name; every other
// word keeps what the caller left in it.
#include <cstddef>
#include <cstdint>

#include "zp/export.h"

struct tolm_params {
  uint32_t out_start;
  uint32_t out_range;
  uint32_t in_start_a;
  uint32_t in_range_a;
  uint32_t in_start_b;
  uint32_t in_range_b;
  uint32_t wt_range_a;
  uint32_t wt_range_b;
  uint32_t wt_range_c;
  uint32_t wt_range_d;
  uint32_t in_start_c;
  uint32_t in_start_d;
  uint32_t flags;
};
static_assert(sizeof(tolm_params) == 52);
static_assert(offsetof(tolm_params, wt_range_a) == 24);
static_assert(offsetof(tolm_params, in_start_c) == 40);
static_assert(offsetof(tolm_params, flags) == 48);

// Per 32 output channels: the scale words, then the signed biases. A scale word
// carries the compute_scale code in bits 0-15 and the rounding flag in bit 22.
struct tolm_bias_block {
  uint32_t scale[32];
  int32_t bias[32];
};
static_assert(sizeof(tolm_bias_block) == 256);

namespace tolm {
constexpr uint32_t kRoundBit = 1u << 22;
constexpr uint32_t scale_word(int32_t code, bool round) {
  return (static_cast<uint32_t>(code) & 0xFFFF) | (round ? kRoundBit : 0);
}
}  // namespace tolm

// Mode word: bit 0 input-side words spatial-major, bit 1 output-side words,
// bit 2 two-byte activations, bits 2-3 the column arrangement, bits 5-10 the
// row mask M. Flags bits 8-12 carry the shallow depth and are cleared by the
// setters that consume them.
ZP_API void set_tolm_params_conv1x1(tolm_params* p, uint32_t mode, uint32_t d, uint32_t ox, uint32_t s,
                                    uint32_t flags);
ZP_API void set_tolm_params_convw2b1x1(tolm_params* p, uint32_t mode, uint32_t d, uint32_t cx, uint32_t s,
                                       uint32_t flags);
ZP_API void set_tolm_params_convw4b1x1(tolm_params* p, uint32_t mode, uint32_t d, uint32_t ox, uint32_t cx,
                                       uint32_t s, uint32_t flags);
ZP_API void set_tolm_params_stride1(tolm_params* p, uint32_t mode, uint32_t fh, uint32_t fw, uint32_t d, uint32_t ox,
                                    uint32_t s, uint32_t flags);
ZP_API void set_tolm_params_convw4b_stride1(tolm_params* p, uint32_t mode, uint32_t fh, uint32_t fw, uint32_t d,
                                            uint32_t cx, uint32_t s, uint32_t flags);
ZP_API void set_tolm_params_convw2b_stride1(tolm_params* p, uint32_t mode, uint32_t fh, uint32_t fw, uint32_t d,
                                            uint32_t ox, uint32_t s, uint32_t flags);
ZP_API void set_tolm_params_stride2(tolm_params* p, uint32_t mode, uint32_t n, uint32_t w, uint32_t d, uint32_t ox,
                                    uint32_t flags);
ZP_API void set_tolm_params_convw4b_stride2(tolm_params* p, uint32_t mode, uint32_t n, uint32_t w, uint32_t d,
                                            uint32_t ox);
ZP_API void set_tolm_params_convw2b_stride2(tolm_params* p, uint32_t mode, uint32_t n, uint32_t w, uint32_t unused,
                                            uint32_t ox);
ZP_API void set_tolm_params_dilatedConv(tolm_params* p, uint32_t mode, uint32_t a, uint32_t b, uint32_t d,
                                        uint32_t ox, uint32_t flags);
ZP_API void set_tolm_params_convw4b_dilatedConv(tolm_params* p, uint32_t mode, uint32_t a, uint32_t b,
                                                uint32_t unused, uint32_t ox, uint32_t flags);

// The unit's 16-bit scale code of a float scale, (1 + m/1024) x 2^(x - 24);
// may rewrite the bias (tiny and very small scales). Scales of 2^8 or more,
// +inf and NaN give 0x7FFF, the largest code the 5-bit shift can apply.
ZP_API int32_t compute_scale(float scale, int32_t* bias);
// Scalar models of the output conversion with a scale word.
ZP_API uint8_t mxconvert_to_u8(int32_t acc, int32_t bias, uint32_t w);
ZP_API uint16_t mxconvert_to_u16(int64_t acc, int32_t bias, uint32_t w);
// Bits 5-6 to 0-1, bits 0-4 to 2-6, higher bits kept.
ZP_API uint32_t spatial_major_convert(uint32_t v);
// Phase-ordered position of tap (i, j) of an ni x nj filter, as quotient and
// remainder by nj; returns the quotient.
ZP_API uint32_t weight_index(uint32_t* q, uint32_t* r, uint32_t i, uint32_t j, uint32_t ni, uint32_t nj);
// Set bits among n bits from bit `start` (0-31) of words[0] upwards.
ZP_API uint32_t count_bits_in_range(const uint32_t* words, uint32_t start, uint32_t n);
