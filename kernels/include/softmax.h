#pragma once
// Softmax along depth. No kernel calls a library exponential: each takes 2 to a
// fixed-point power by a small polynomial and divides by the sum with its own
// reciprocal. Kernels never fail and report nothing.
#include <cstdint>

#include "zp/export.h"

// One row of d elements to d floats; beta is the op's beta times the input step.
ZP_API void softmax_approx(float* out, const uint8_t* in, float beta, int32_t d);
ZP_API void softmax_h_approx(float* out, const uint16_t* in, float beta, int32_t d);
// rows rows of d elements each (3 <= d <= 32), packed densely.
ZP_API void softmax_approx_shortd(float* out, const uint8_t* in, float beta, int32_t d, int32_t rows);
ZP_API void softmax_h_approx_shortd(float* out, const uint16_t* in, float beta, int32_t d, int32_t rows);
// count pairs of two channels.
ZP_API void softmax_h_d2_approx(float* out, const uint16_t* in, float beta, int32_t count);
// n bytes of pairs (x0, x1): the larger takes table[|x0 - x1|], the smaller 255
// minus it; of equal elements x1 counts as the larger.
ZP_API void softmax_b_d2_approx(uint8_t* out, const uint8_t* in, const uint8_t* table, int32_t n);

// Crouton 8-bit kernels over one column block: tables hold the block of each
// depth chunk. m8 and s_k the exponent scale, M and s_o the output step; scratch
// holds 512 bytes per depth chunk. v = 2 x the block row computed.
ZP_API void softmax_b_approx_crouton(uint8_t* const* out, const uint8_t* const* in, int32_t m8, int32_t s_k, int32_t M,
                                     int32_t s_o, int32_t d, int32_t v, void* scratch);
ZP_API void softmax_b_approx_crouton_v79(uint8_t* const* out, const uint8_t* const* in, int32_t m8, int32_t s_k,
                                         int32_t M, int32_t s_o, int32_t d, int32_t v, void* scratch);
// n = 2 x the valid rows of the block: vectors 0 to n - 1 in one call.
ZP_API void softmax_b_approx_crouton_dLE32(uint8_t* const* out, const uint8_t* const* in, int32_t m8, int32_t s_k,
                                           int32_t M, int32_t s_o, int32_t d, int32_t n, void* scratch);
ZP_API void softmax_b_crouton_dLE256(uint8_t* const* out, const uint8_t* const* in, int32_t m8, int32_t s_k, int32_t M,
                                     int32_t s_o, int32_t d, int32_t n, void* scratch);
// The mask table has the input's layout (255 takes part); the index table holds
// per row the run lists of depth-chunk pairs (first, last): vector v + 1 for the
// maximum, vector v for the exponentials, sums and outputs, each ended by a pair
// with first > last and continued in the next index block after 32 pairs.
// Outputs of chunks outside the runs, and of rows with nothing taking part, are 0.
ZP_API void masked_softmax_b_approx_crouton(uint8_t* const* out, const uint8_t* const* in, const uint8_t* const* mask,
                                            const uint8_t* const* index, int32_t m8, int32_t s_k, int32_t M,
                                            int32_t s_o, int32_t d, int32_t v, void* scratch);

// Crouton 16-bit kernels: walk width columns (4 per block), the tables advanced
// by the chunk count per column block; rows from byte start to end of each
// block (multiples of 256).
ZP_API void softmax_h_approx_crouton(uint16_t* const* out, const uint16_t* const* in, int32_t m16, int32_t s_k,
                                     int32_t M, int32_t s_o, int32_t d, int32_t width, int32_t start, int32_t end);
ZP_API int32_t softmax_h_approx_crouton_wrapper(uint16_t* const* out, const uint16_t* const* in, int32_t m16,
                                                int32_t s_k, int32_t M, int32_t s_o, int32_t d, int32_t width,
                                                int32_t start, int32_t end);
// As softmax_h_approx_crouton, the tables advanced by block_stride entries per
// column block.
ZP_API void softmax_h_approx_crouton_sarn(uint16_t* const* out, const uint16_t* const* in, int32_t m16, int32_t s_k,
                                          int32_t M, int32_t s_o, int32_t d, int32_t width, int32_t start, int32_t end,
                                          int32_t block_stride);

// The masked 16-bit form: mask has the input's layout (0xFFFF takes part);
// processed holds per row two run lists of depth chunks (first, last), 32 pairs
// per vector, ended by a pair with first > last and continued in the processed
// table's next entry (ceil(ceil(C / 2) / 32) entries per column block, C the
// chunk count): the row's first vector lists the partly valid chunks, which take
// the mask, its second the fully valid ones. Other chunks take no part; a row
// with nothing taking part gives 0. The cache operands only repeat mask blocks
// and are not needed to read them.
ZP_API void masked_softmax_h_approx_crouton(uint16_t* const* out, const uint16_t* const* in, int32_t m16, int32_t s_k,
                                            int32_t M, int32_t s_o, int32_t d, int32_t width, int32_t start,
                                            int32_t end, const uint16_t* const* mask, const uint16_t* const* processed,
                                            int32_t cache_flag, const uint16_t* const* cache, int32_t cache_blocks);
// Its entry with the op's order: (out, in, mask, processed, cache flag, cache,
// cache blocks, m16, s_k, M, s_o, d, width, start, end).
ZP_API int32_t masked_softmax_h_approx_crouton_wrapper(uint16_t* const* out, const uint16_t* const* in,
                                                       const uint16_t* const* mask, const uint16_t* const* processed,
                                                       int32_t cache_flag, const uint16_t* const* cache,
                                                       int32_t cache_blocks, int32_t m16, int32_t s_k, int32_t M,
                                                       int32_t s_o, int32_t d, int32_t width, int32_t start,
                                                       int32_t end);

// Float16 crouton: the four columns of row v / 2 of one block column; k = beta x
// log2(e); the tables' consecutive entries are the depth chunks.
ZP_API void softmax_hf_crouton(uint16_t* const* out, const uint16_t* const* in, float k, int32_t d, int32_t v);

namespace sarn {
// The exponentials of the 8-bit crouton rows for the 256 byte distances D
// below a row's maximum (t = D m8 mod 2^16), as those rows make them once per call.
void softmax_b_e3_table(uint16_t* e_of, int32_t m8, int32_t s_k);
}  // namespace sarn
