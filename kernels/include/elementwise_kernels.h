#pragma once
// Elementwise arithmetic on quantized u8 and u16 data and on signed 32-bit
// integers, flat (an element count) or crouton (block tables, 2,048-byte
// blocks). The op computes every multiplier, offset, bias and shift; each
// kernel family applies one fixed integer formula, so results are bit-exact
// for given parameters. None fails, allocates or reports anything.
//
// Conventions of every kernel below:
//   rshift(x, s)   (x + 2^(s-1)) >> s, arithmetic; x itself for s = 0
//   sat8u, sat16u, sat16, sat32   clamps to the unsigned 8/16-bit and signed
//                  16/32-bit ranges
//   flat kernels write exactly n elements (n <= 0: nothing)
//   crouton blocks: a vector is 128 bytes, a block row two vectors
//
// 8-bit weighted add (A, B signed, |A| + |B| < 2^14; bias: its low 16 bits,
// signed): t = floor((a A + b B) / 256) formed from 7-bit low and signed
// 8-bit high halves of the multipliers, out = sat8u(rshift(sat16(t + bias), s)).
// The per-channel forms take the halves packed: mulLo bytes (A_lo, B_lo, A_lo,
// B_lo), mulHi bytes (A_hi, B_hi, A_hi, B_hi), lowest byte first.
//
// 16-bit weighted add (A, B: low 16 bits): t = floor((a A + b B) / 2),
// out = sat16u(rshift(sat32(t + bias), s)). The masked forms first XOR each
// operand with its mask (0 or 0xFFFF), form (a' A + b' B) mod 2^32 and shift
// it right by one as an unsigned number.
//
// 8-bit multiply (M: low 16 bits signed; offsets: byte 0 multiplies a, byte 1
// multiplies b; kc, off: low 16 bits): t = kc + a b - a byte0 - b byte1
// modulo 2^16, read as signed (with kc = byte0 byte1 it is (a - byte1)(b -
// byte0) while that fits the lane), y = sat16((2 t M) >> 16), out =
// sat8u(rshift(sat16(y + off), s)); the _rsh0 twins round in the multiply,
// y = sat16((2 t M + 2^15) >> 16), and shift without rounding, out =
// sat8u(sat16(y + off) >> s).
//
// 16-bit multiply (M signed 32-bit; wb, wa: low 16 bits; kc, off 32-bit):
// t = a b + kc - b wb - a wa modulo 2^32, read as signed (with kc = wa wb it
// is (a - wb)(b - wa) while that fits 32 bits), y = sat32(floor(t M / 2^31)),
// out = sat16u(rshift(sat32(y + off), 3)).
#include <cstdint>

#include "zp/export.h"

// ---- 8-bit weighted add ----
ZP_API void elementwise_add_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, int32_t n, int32_t A,
                                    int32_t B, int32_t s, int32_t bias);
// Every block, 16 vectors; with height 1 only the first two vectors (row 0).
ZP_API void elementwise_add_crouton_u8(void* const* outT, const void* const* aT, const void* const* bT,
                                       int32_t nblocks, int32_t A, int32_t B, int32_t s, int32_t bias,
                                       int32_t height);
// b per channel: the first 32 bytes of b's block of each depth chunk. For each
// chunk, each block of that chunk (index spatial nd32 + chunk), nvec vectors.
ZP_API void elementwise_add111d_crouton_u8(void* const* outT, const void* const* aT, const void* const* bT,
                                           int32_t nblocks, int32_t nd32, int32_t bias, int32_t s, uint32_t mulLo,
                                           uint32_t mulHi, int32_t nvec);
// b per channel as a flat array of 32 nd32 bytes (128-byte aligned). Rows
// min(height, 8); width > 4: both vectors of those rows; width <= 4: the first
// vector of rows rounded up to an even count.
ZP_API void elementwise_addflat111d_crouton_u8(void* const* outT, const void* const* aT, const uint8_t* b,
                                               int32_t nblocks, int32_t nd32, int32_t bias, int32_t s,
                                               uint32_t mulLo, uint32_t mulHi, int32_t height, int32_t width);

// ---- 16-bit weighted add and subtract ----
ZP_API void elementwise_add_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, int32_t n, int32_t A,
                                     int32_t B, int32_t s, int32_t bias);
// t = floor((a A - b B) / 2), the products read as signed 32-bit values.
ZP_API void elementwise_sub_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, int32_t n, int32_t A,
                                     int32_t B, int32_t s, int32_t bias);
ZP_API void elementwise_add_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT,
                                        int32_t nblocks, int32_t A, int32_t B, int32_t s, int32_t bias);
// The mask applies to b (a minus b with the constant folded into the bias);
// nvec vectors of every block, rounded up to an even count.
ZP_API void elementwise_addsub_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT,
                                           int32_t nblocks, int32_t A, int32_t B, int32_t s, int32_t bias,
                                           uint32_t mask, int32_t nvec);
// b per channel: the even halfwords of the first vector of b's block of each
// chunk; 16 vectors of each block.
ZP_API void elementwise_add111d_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT,
                                            int32_t nblocks, int32_t nd32, int32_t bias, int32_t s, int32_t A,
                                            int32_t B, uint32_t maskA, uint32_t maskB);
// a of depth 1 (the first word of each of its vectors over all 32 channels,
// its block of each spatial position paired with every chunk), b per channel.
ZP_API void elementwise_add_bhw1_111d_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT,
                                                  int32_t nblocks, int32_t nd32, int32_t bias, int32_t s, int32_t A,
                                                  int32_t B, uint32_t maskA, uint32_t maskB, int32_t nvec);
// b a scalar (its low 16 bits); the mask applies to b, as in the other masked forms.
ZP_API void elementwise_add1111_crouton_u16(void* const* outT, const void* const* aT, uint32_t b, int32_t nblocks,
                                            int32_t A, int32_t B, int32_t s, int32_t bias, uint32_t mask);

// ---- 32-bit integers ----
ZP_API void elementwise_add_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, int32_t n);
ZP_API void elementwise_sub_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, int32_t n);
ZP_API void elementwise_max_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, int32_t n);
ZP_API void elementwise_min_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, int32_t n);
// sat32 of the exact product.
ZP_API void elementwise_mul_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, int32_t n);
// The exact product divided by 2^shift toward zero, then sat32.
ZP_API void elementwise_mul_flat_i32_with_scaling(int32_t* out, const int32_t* a, const int32_t* b, int32_t n,
                                                  int32_t shift);

// ---- 8-bit multiply ----
// s > 0: rounding at the end; otherwise rounding in the multiply.
ZP_API void elementwise_mul_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, int32_t n, int32_t M,
                                    uint32_t offsets, int32_t kc, int32_t off, int32_t s);
ZP_API void elementwise_mul_crouton_u8(void* const* outT, const void* const* aT, const void* const* bT,
                                       int32_t nblocks, int32_t M, uint32_t offsets, int32_t kc, int32_t off,
                                       int32_t s);
ZP_API void elementwise_mul_crouton_u8_rsh0(void* const* outT, const void* const* aT, const void* const* bT,
                                            int32_t nblocks, int32_t M, uint32_t offsets, int32_t kc, int32_t off,
                                            int32_t s);
// b per channel, as for the 8-bit add.
ZP_API void elementwise_mul111d_crouton_u8(void* const* outT, const void* const* aT, const void* const* bT,
                                           int32_t nspatial, int32_t M, uint32_t offsets, int32_t kc, int32_t off,
                                           int32_t s, int32_t nd32, int32_t nvec);
ZP_API void elementwise_mul111d_crouton_u8_rsh0(void* const* outT, const void* const* aT, const void* const* bT,
                                                int32_t nspatial, int32_t M, uint32_t offsets, int32_t kc,
                                                int32_t off, int32_t s, int32_t nd32, int32_t nvec);

// ---- 16-bit multiply ----
ZP_API void elementwise_mul_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, int32_t n, int32_t M,
                                     uint32_t wb, uint32_t wa, int32_t kc, int32_t off);
// b a scalar (its low 16 bits).
ZP_API void elementwise_mul1111_flat_u16(uint16_t* out, const uint16_t* a, uint32_t b, int32_t n, int32_t M,
                                         uint32_t wb, uint32_t wa, int32_t kc, int32_t off);
// nvec vectors of every block (rounded up to an even count), starting start
// x 512 bytes into each block.
ZP_API void elementwise_mul_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT,
                                        int32_t nblocks, int32_t M, uint32_t wb, uint32_t wa, int32_t kc,
                                        int32_t off, int32_t nvec, int32_t start);
// b per channel, as for the 16-bit add.
ZP_API void elementwise_mul111d_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT,
                                            int32_t nspatial, int32_t M, uint32_t wb, uint32_t wa, int32_t kc,
                                            int32_t off, int32_t nd32, int32_t nvec);
ZP_API void elementwise_mul1111_crouton_u16(void* const* outT, const void* const* aT, uint32_t b, int32_t nblocks,
                                            int32_t M, uint32_t wb, uint32_t wa, int32_t kc, int32_t off);
// b of depth 1: for each spatial block, each chunk, min(height, 8) rows of two
// vectors, b's block of that spatial position read alongside.
ZP_API void elementwise_mulbcd1_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT,
                                            int32_t nblocks, int32_t M, uint32_t wb, uint32_t wa, int32_t kc,
                                            int32_t off, int32_t nd32, int32_t height);

// The multiply parameters of mul_op_bcast_d_impl_asm, at their byte offsets.
struct MulBcastDRecord {
  uint32_t word0;
  uint32_t word1;
  int32_t M;    // 8
  uint16_t wb;  // 12
  uint16_t wa;  // 14
  int32_t kc;   // 16
  int32_t off;  // 20
};
static_assert(sizeof(MulBcastDRecord) == 24);
static_assert(__builtin_offsetof(MulBcastDRecord, M) == 8 && __builtin_offsetof(MulBcastDRecord, wb) == 12 &&
              __builtin_offsetof(MulBcastDRecord, wa) == 14 && __builtin_offsetof(MulBcastDRecord, kc) == 16 &&
              __builtin_offsetof(MulBcastDRecord, off) == 20);

// b of depth 1 as flat u16 rows bw values apart, starting at value b_start.
// nspatial blocks from start_block (index advancing by nd32), width blocks
// counted from start_wblock and wrapping at wblocks; 8 rows per block, each
// for all nd32 chunks, the row's four b values (the first pair over the first
// vector, the second over the second). b advances by wstep values per block
// and by rowskip + wstep when the width blocks wrap. Returns 0.
ZP_API int32_t mul_op_bcast_d_impl_asm(void* const* outT, const void* const* aT, const uint16_t* b,
                                       const MulBcastDRecord* record, int32_t nd32, int32_t wblocks,
                                       int32_t nspatial, int32_t bw, int32_t unused, int32_t wstep,
                                       int32_t rowskip, int32_t start_block, int32_t start_wblock, int32_t b_start);
