#pragma once
// Float16 elementwise kernels on 16-bit crouton blocks: add/subtract (with an
// optional ReLU), multiply, hard swish, PReLU and clamping. Every element of
// every block is written, padding included. Each operation's result is rounded
// once to half precision, nearest even.
//
// NaN results: an operation with a NaN operand returns the first such operand
// with its quiet bit set; an invalid operation (inf - inf, 0 x inf) returns
// 0x7E00. Maxima and minima keep their second operand unless the first compares
// above (below) it, so max(NaN, 0) is 0.
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

// k (low 16 bits) = -1.0 (0xBC00): a + b; any other k: a - b.
ZP_API void addsub_fp16_crouton(uint16_t* const* out, const uint16_t* const* a, const uint16_t* const* b,
                                int32_t nblocks, uint32_t k);
// The same on n consecutive halves (n a multiple of 16), and its ReLU form
// max(a +- b, 0).
ZP_API void addsub_fp16_lanes(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t k);
ZP_API void addsub_relu_fp16_lanes(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t k);
// For a b used again and again (a tile held by a walk): widen_fp16_held fills
// wide (n words) from b's n halves and returns big; the held forms then give
// addsub_fp16_lanes' bits (or its ReLU form's) from a, b, wide and big.
ZP_API uint32_t widen_fp16_held(uint32_t* wide, const uint16_t* b, uint32_t n);
ZP_API void addsub_fp16_lanes_held(uint16_t* out, const uint16_t* a, const uint16_t* b, const uint32_t* wide,
                                   uint32_t big, uint32_t n, uint32_t k);
ZP_API void addsub_relu_fp16_lanes_held(uint16_t* out, const uint16_t* a, const uint16_t* b, const uint32_t* wide,
                                        uint32_t big, uint32_t n, uint32_t k);
// max(a x 1.0 - b x k, 0), the products and the difference in single precision.
ZP_API void addsub_relu_fp16_crouton(uint16_t* const* out, const uint16_t* const* a, const uint16_t* const* b,
                                     int32_t nblocks, uint32_t k);
// k = -1.0: max(a + b, 0); any other k: max(a - b, 0).
ZP_API void addsub_relu_fp16_crouton_v81(uint16_t* const* out, const uint16_t* const* a, const uint16_t* const* b,
                                         int32_t nblocks, uint32_t k);
ZP_API void mul_fp16_crouton(uint16_t* const* out, const uint16_t* const* a, const uint16_t* const* b,
                             int32_t nblocks);
// (x (1/6)) min(max(x + 3, 0), 6), x + 3 rounded to half before the clamp.
ZP_API void hard_swish_fp16_block(uint16_t* const* out, const uint16_t* const* in, int32_t nblocks);
// x where x > 0, otherwise x alpha (alpha in the low 16 bits).
ZP_API void prelu_crouton_scalar_fp16_block(uint16_t* const* out, const uint16_t* const* in, int32_t nblocks,
                                            uint32_t alpha);
// One slope per channel, a flat array of the depth's length; the padding
// channels of the last chunk take slope 0.
ZP_API void prelu_crouton_d(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint16_t* slopes);
// bounds: low 16 bits the lower bound, high 16 bits the upper; lower > upper
// gives upper.
ZP_API void relu_minmax_fp16_block(uint16_t* const* out, const uint16_t* const* in, int32_t nblocks,
                                   uint32_t bounds);
