#pragma once
// Tolm convolution kernels: the shared contract and the 1x1 family. Each is a
// fixed sequence of Tolm unit operations (platform/tolm_unit.h) on the calling
// thread's unit, which the caller holds. Arguments, in order: output and input
// crouton descriptors (block tables of 2,048-byte aligned tiles; the input's
// width and height count from the first block's origin), the first weight
// block, the first 256-byte bias block, the tolm_params record, then for later
// generations the conversion record (word 0 the pass count n, then one word per
// pass for 8-bit outputs, two for 16-bit outputs) and for the single-tile
// (_lp) kernels the input base tile. Kernels check nothing: regions, runs and
// pass counts are the calling op's duty. Empty entries compute nothing, leave
// the output untouched and return -1.
//
// Weight runs as the kernels walk them:
//  - 8-bit blocks of 1,024 bytes, output-chunk-major (per output chunk its
//    blocks in input-chunk order); the deep (64-wide) kernels input-chunk-major
//    with input chunks S = ((wt_range_a + 1) / 2) x ceil(output depth / 32)
//    bytes apart. 4-bit: block pairs (64 outputs per 1,024 bytes) for 8-bit
//    activations, row pairs (512 bytes per 32 x 32) for 16-bit activations;
//    2-bit: 256 bytes per 32 x 32, natural field order; 16-bit: half-blocks of
//    16 outputs.
//  - Bias: 8-bit outputs one block per 32 channels and pass; 16-bit outputs two
//    (low and high part) per 32 channels and pass, one per 16 channels for
//    16-bit weights; bank i of a kernel holding several is at base + 256 i + i.
#include <cstdint>

#include "sarn_conventions.h"
#include "tolm_params.h"
#include "zp/export.h"

#define TOLM_ARGS5 const CroutonBatchDesc *out, const CroutonBatchDesc *in, const void *weights, const void *bias, \
                   const tolm_params *params
#define TOLM_ARGS6 TOLM_ARGS5, const uint32_t *conv
#define TOLM_ARGS7 TOLM_ARGS6, const void *base


// First generation: accumulator stores, clear at entry.
ZP_API void tolm_convbbb1x1_stride1(TOLM_ARGS5);
ZP_API void tolm_convbbb1x1_stride1_unaligned(TOLM_ARGS5);
ZP_API void tolm_convhbh1x1_stride1(TOLM_ARGS5);
ZP_API void tolm_convhnh1x1_stride1(TOLM_ARGS5);
ZP_API void tolm_convhbh1x1_stride1_unaligned(TOLM_ARGS5);
ZP_API void tolm_convhnh1x1_stride1_unaligned(TOLM_ARGS5);
ZP_API void tolm_convhbh1x1deep_stride1(TOLM_ARGS5);
ZP_API void tolm_convhnh1x1deep_stride1(TOLM_ARGS5);

// Later generations: conversions, clear at exit.
ZP_API void tolm_v73_convbbb1x1_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convbbb1x1_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convbbb1x1_stride1_unaligned(TOLM_ARGS6);
ZP_API void tolm_v73_convbbb1x1_stride1_unaligned_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convbbb1x1deep_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convbbb1x1deep_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convbcb1x1_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convbcb1x1deep_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convbnb1x1_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convbnb1x1_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convbnb1x1_stride1_unaligned(TOLM_ARGS6);
ZP_API void tolm_v73_convbnb1x1_stride1_unaligned_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convbnb1x1deep_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convbnb1x1deep_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v75_convbbh1x1_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convbnh1x1_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_dwconvbbb1x1_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhbh1x1_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v75_convhbh1x1_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhbh1x1_stride1_unaligned(TOLM_ARGS6);
ZP_API void tolm_v73_convhbh1x1_stride1_unaligned_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhbh1x1deep_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhbh1x1deep_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v75_convhbh1x1deep_stride1(TOLM_ARGS6);

// Single-tile kernels.
ZP_API void tolm_v73_convhbh1x1_lp_stride1(TOLM_ARGS7);
ZP_API void tolm_v73_convhnh1x1_lp_stride1(TOLM_ARGS7);
ZP_API void tolm_v73_convhbh1x1deep_lp_stride1(TOLM_ARGS7);
ZP_API void tolm_v73_convhnh1x1deep_lp_stride1(TOLM_ARGS7);
ZP_API void tolm_v85_convhbh1x1deep_lp_stride1(TOLM_ARGS7);

// Later generations: conversions, clear at exit.
ZP_API void tolm_v73_convhnh1x1_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhnh1x1deep_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhnh1x1_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhch1x1_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhch1x1deep_stride1(TOLM_ARGS6);
ZP_API void tolm_v81_convhch1x1_stride1_lpbq_bs32(TOLM_ARGS6);
ZP_API void tolm_v81_convhch1x1_stride1_lpbq_bs64(TOLM_ARGS6);
ZP_API void tolm_v81_convhch1x1_stride1_lpbq_bs128(TOLM_ARGS6);
ZP_API void tolm_v81_convhnh1x1_stride1_lpbq_bs32(TOLM_ARGS6);
ZP_API void tolm_v81_convhnh1x1_stride1_lpbq_bs64(TOLM_ARGS6);
ZP_API void tolm_v81_convhnh1x1_stride1_lpbq_bs128(TOLM_ARGS6);
ZP_API void tolm_v73_convhhh1x1_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhhh1x1_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhhh1x1_stride1_unaligned(TOLM_ARGS6);
ZP_API void tolm_v73_convhhh1x1_stride1_unaligned_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhhh1x1deep_stride1(TOLM_ARGS6);

// Float16 1x1: first generation stores the float16 accumulators (clamped at
// zero with flags bit 4) with one 128-byte bias block per output chunk; later
// generations convert with the record's passes. Weights are 2,048-byte blocks
// one after another, one per input chunk walked (the last wt_range_a + 1
// bytes); a record that names the weights in flags bits 13-29 (plain: their
// input chunks n_ic; packed, bit 30: their channel pairs P) has output chunk
// g's blocks at g 2,048 n_ic (packed: g 128 P), input chunk c 2,048 bytes
// into them, each a whole chunk unless it is the weights' last.
ZP_API void tolm_convf16_1x1_stride1(TOLM_ARGS5);
ZP_API void tolm_convf16_1x1_stride1_unaligned(TOLM_ARGS5);
ZP_API void tolm_v73_convf16_1x1_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convf16_1x1_stride1_unaligned(TOLM_ARGS6);

// Stride-1 filters larger than 1x1 (8-bit activations, weights and outputs):
// one filter window per load pair, walks b (the s filter rows in the tile
// above) and a when flags bit 3 is set, else the _aligned kernel's walk a;
// weights per output chunk and input chunk: walk b's run, then walk a's.
// Every stride-1 walk: flags bit 1 skips a first column tile that lies
// before the region (bit 2 clear); with bit 2 set the region starts inside
// that tile and it is walked. Bit 0 drops the last column tile only when no
// valid output reads it.
ZP_API void tolm_v73_convbbb_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convbbb_stride1_aligned(TOLM_ARGS6);
ZP_API void tolm_v73_convbbb_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convbbb_stride1_aligned_sparsity(TOLM_ARGS6);
// 16-bit activations and outputs (spatial-major), 8-bit weights (hbh) or
// 16-bit weights (hhh, 16 output channels per pass, the second half at tile +
// 64). Conversions: flags bit 7 picks two 2x2 (set) or one 2x1 (clear) per
// pass where honoured (the hbh stride-1 entries and the dense hbh 5x5), two 2x2
// elsewhere. Filters wider than 4 taps come in two column parts (5x5: one per
// accumulator set; NxN: bit 3 hands over to the walks b, a, d, c).
ZP_API void tolm_v73_convhbh_stride1(TOLM_ARGS6);
ZP_API void tolm_v75_convhbh_stride1_aligned(TOLM_ARGS6);
ZP_API void tolm_v73_convhbh_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhbh_stride1_aligned_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhbh_5x5_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhbh_5x5_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhbh_NxN_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhbh_NxN_stride1_unaligned(TOLM_ARGS6);
ZP_API void tolm_v73_convhbh_NxN_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhbh_NxN_stride1_unaligned_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhhh_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhhh_stride1_aligned(TOLM_ARGS6);
ZP_API void tolm_v73_convhhh_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhhh_stride1_aligned_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhhh_5x5_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhhh_5x5_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhhh_NxN_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhhh_NxN_stride1_sparsity(TOLM_ARGS6);
// 16-bit activations with 4-bit (hnh: row pairs, 512 bytes per tap and 32 x 32)
// or 2-bit (hch: 256 bytes) weights, two 2x2 conversions per pass (the 4-bit
// sparse stride-1 pair honours bit 7).
ZP_API void tolm_v73_convhnh_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhnh_stride1_aligned(TOLM_ARGS6);
ZP_API void tolm_v73_convhnh_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhnh_stride1_aligned_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhch_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhch_stride1_aligned(TOLM_ARGS6);
ZP_API void tolm_v73_convhnh_5x5_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhnh_5x5_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhch_5x5_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhnh_NxN_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhnh_NxN_stride1_unaligned(TOLM_ARGS6);
ZP_API void tolm_v73_convhnh_NxN_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhnh_NxN_stride1_unaligned_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhch_NxN_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convhch_NxN_stride1_unaligned(TOLM_ARGS6);
ZP_API void tolm_v73_convhnh_stride2(TOLM_ARGS6);
ZP_API void tolm_v73_convhnh_stride2_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhnh1xN_stride2(TOLM_ARGS6);
ZP_API void tolm_v73_convhnh1xN_stride2_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhnhNx1_stride2(TOLM_ARGS6);
ZP_API void tolm_v73_convhnhNx1_stride2_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhch_stride2(TOLM_ARGS6);
ZP_API void tolm_v73_convhch1xN_stride2(TOLM_ARGS6);
ZP_API void tolm_v73_convhchNx1_stride2(TOLM_ARGS6);

// Dilated stride 1 over a tap table (the sixth argument, the conversion
// record the seventh), one output tile at a time: 8-bit; 16-bit activations
// with 8-bit weights (the built-in words 0x401 and 0x120C) or 16-bit weights.
ZP_API void tolm_v73_convbbb_dilate_stride1(TOLM_ARGS5, const uint32_t *taps, const uint32_t *conv);
ZP_API void tolm_v75_convhbh_dilate_stride1(TOLM_ARGS5, const uint32_t *taps, const uint32_t *conv);
ZP_API void tolm_v73_convhhh_dilate_stride1(TOLM_ARGS5, const uint32_t *taps, const uint32_t *conv);
ZP_API void tolm_v73_convhnh_dilate_stride1(TOLM_ARGS5, const uint32_t *taps, const uint32_t *conv);
// Float16 (2,048-byte blocks per tap; sums by tap in table order, input
// chunk, channel).
ZP_API void tolm_v73_convf16_dilate_stride1(TOLM_ARGS5, const uint32_t *taps, const uint32_t *conv);

// First generation, larger filters: accumulator stores (u8 saturated, u16
// 2x1, float16 clamped at zero with flags bit 4) at the second generation's
// lag, split after-retain / before when out_start has column bits; one bias
// block per output chunk (float16: 128 bytes).
ZP_API void tolm_convbbb_stride1(TOLM_ARGS5);
ZP_API void tolm_convbbb_stride1_aligned(TOLM_ARGS5);
ZP_API void tolm_convhbh_stride1(TOLM_ARGS5);
ZP_API void tolm_convhbh_stride1_aligned(TOLM_ARGS5);
ZP_API void tolm_convhnh_stride1(TOLM_ARGS5);
ZP_API void tolm_convhnh_stride1_aligned(TOLM_ARGS5);
ZP_API void tolm_convhbh_5x5_stride1(TOLM_ARGS5);
ZP_API void tolm_convhnh_5x5_stride1(TOLM_ARGS5);
ZP_API void tolm_convhbh_NxN_stride1(TOLM_ARGS5);
ZP_API void tolm_convhnh_NxN_stride1(TOLM_ARGS5);
ZP_API void tolm_convbbb_stride2(TOLM_ARGS5);
ZP_API void tolm_convbbb1xN_stride2(TOLM_ARGS5);
ZP_API void tolm_convbbbNx1_stride2(TOLM_ARGS5);
ZP_API void tolm_convhbh_stride2(TOLM_ARGS5);
ZP_API void tolm_convhbh1xN_stride2(TOLM_ARGS5);
ZP_API void tolm_convhbhNx1_stride2(TOLM_ARGS5);
ZP_API void tolm_convhnh_stride2(TOLM_ARGS5);
ZP_API void tolm_convhnh1xN_stride2(TOLM_ARGS5);
ZP_API void tolm_convhnhNx1_stride2(TOLM_ARGS5);
ZP_API void tolm_convf16_stride1(TOLM_ARGS5);
ZP_API void tolm_convf16_stride1_aligned(TOLM_ARGS5);
ZP_API void tolm_convf16_stride2(TOLM_ARGS5);
// Dilated, the tap table sixth; each output tile stored with the after form.
ZP_API void tolm_convbbb_dilate_stride1(TOLM_ARGS5, const uint32_t *taps);
ZP_API void tolm_convhbh_dilate_stride1(TOLM_ARGS5, const uint32_t *taps);
ZP_API void tolm_convhnh_dilate_stride1(TOLM_ARGS5, const uint32_t *taps);
ZP_API void tolm_convf16_dilate_stride1(TOLM_ARGS5, const uint32_t *taps);
// Depthwise float16 dilated: input chunk = output chunk, the tap table's
// column codes as the offsets' low byte (not chained), 2,048 bytes per tap;
// an output region starting inside its tile keeps the columns before it.
ZP_API void tolm_dwconvf16_dilate_stride1(TOLM_ARGS5, const uint32_t *taps);

// Stride 2 over phase-split inputs: per depth chunk four phase entries
// (even/even, even/odd, odd/even, odd/odd rows/columns), two for 1xN (column
// phases) and Nx1 (row phases), each phase with its own weight run in that
// order. Odd filter widths take odd-column phases shifted one column (the
// space-to-depth kernels' column-shift flag). 16-bit forms convert two 2x2 per
// pass; the v75 one honours bit 7 and uses the built-in words when n = 1.
ZP_API void tolm_v73_convbbb_stride2(TOLM_ARGS6);
ZP_API void tolm_v73_convbbb_stride2_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convbbb1xN_stride2(TOLM_ARGS6);
ZP_API void tolm_v73_convbbb1xN_stride2_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convbbbNx1_stride2(TOLM_ARGS6);
ZP_API void tolm_v73_convbbbNx1_stride2_sparsity(TOLM_ARGS6);
ZP_API void tolm_v75_convhbh_stride2(TOLM_ARGS6);
ZP_API void tolm_v73_convhbh_stride2_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhbh1xN_stride2(TOLM_ARGS6);
ZP_API void tolm_v73_convhbh1xN_stride2_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhbhNx1_stride2(TOLM_ARGS6);
ZP_API void tolm_v73_convhbhNx1_stride2_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhhh_stride2(TOLM_ARGS6);
ZP_API void tolm_v73_convhhh_stride2_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhhh1xN_stride2(TOLM_ARGS6);
ZP_API void tolm_v73_convhhh1xN_stride2_sparsity(TOLM_ARGS6);
ZP_API void tolm_v73_convhhhNx1_stride2(TOLM_ARGS6);
ZP_API void tolm_v73_convhhhNx1_stride2_sparsity(TOLM_ARGS6);

// Float16 filters larger than 1x1 (second generation): stride 1 (bit 3 clear
// hands over to the aligned walk), stride 2 over four phases, 1xN and Nx1;
// 2,048-byte weight blocks per tap, conversions with the record's passes.
// Every stride-1 float16 kernel reads its weights in place in the stored
// layouts: plain, one block per input chunk and tap at (((g n_ic + c) fh + h)
// fw + w) 2,048; packed (flags bit 30, the tap's channel pairs P in bits
// 13-29), tap (h, w) of output chunk g at ((g fh + h) fw + w) 128 P, input
// chunk c 2,048 bytes into it. The stride-2 kernels read the four parity
// sub-filters, each a filter in the same layouts, one after another; plain
// weights name their input chunks n_ic in flags bits 13-29 (0: the input's).
ZP_API void tolm_v73_convf16_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convf16_stride1_aligned(TOLM_ARGS6);
ZP_API void tolm_v73_convf16_stride2(TOLM_ARGS6);
ZP_API void tolm_v73_convf16_1xN_stride2(TOLM_ARGS6);
ZP_API void tolm_v73_convf16_Nx1_stride2(TOLM_ARGS6);
// Float16 filters wider than four taps (6 and wider, or 5 with no rows
// above, for NxN) in two column parts of 2,048-byte blocks per tap (the last
// four columns, then the rest, each read where the layout puts it), and float16
// 1xN and Nx1 at stride 2 over two phase entries per depth chunk. First
// generation: 128-byte bias blocks, float16 accumulator stores (clamped at
// zero with flags bit 4; split after-retain / before when out_start has column
// bits, except Nx1); v73: the record's conversion passes, the stores trailing
// the column windows, a last conversion of control 0. The 5x5 kernels collect
// the two parts in the two accumulator sets (two swaps per input chunk).
// Flags bit 3 sends the NxN entries to their above variants, which walk the
// rows in the block row above too; those are internal (not exported).
ZP_API void tolm_convf16_5x5_stride1(TOLM_ARGS5);
ZP_API void tolm_convf16_NxN_stride1(TOLM_ARGS5);
ZP_API void tolm_convf16_1xN_stride2(TOLM_ARGS5);
ZP_API void tolm_convf16_Nx1_stride2(TOLM_ARGS5);
ZP_API void tolm_v73_convf16_5x5_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convf16_NxN_stride1(TOLM_ARGS6);
ZP_EXTERN_C void tolm_convf16_NxN_stride1_above(TOLM_ARGS5);
ZP_EXTERN_C void tolm_v73_convf16_NxN_stride1_above(TOLM_ARGS6);
// a1 x W1 + a2 x W2 + bias for inputs of exactly two depth chunks: per
// position the two table entries, each at its address OR 0x78 (the unit reads
// channels 30 and 31 from there) against 128-byte blocks at w and w + 128; the
// next output chunk's blocks at w + 128 + wt_range_a + 1.
ZP_API void tolm_v73_add(TOLM_ARGS6);

// 8-bit activations with 4-bit 2x weights (64 outputs per load, output
// chunk pairs): the v79 kernels over the 8-bit records, stride 1 (bit 3 clear
// hands over to the aligned walk) and stride 2 over four phases; per window
// sc0 then sc1 (the second chunk of the pair with bias blocks n to 2n - 1),
// both stored; a last single chunk sc0 only. Bias 512 n bytes per pair.
// Dilated, 8-bit activations with 4-bit row-pair weights (512 bytes per tap
// and 32 x 32), the tap table sixth, the conversion record seventh.
ZP_API void tolm_v73_convbnb_dilate_stride1(TOLM_ARGS5, const uint32_t *taps, const uint32_t *conv);
// The v73 ones over the 8-bit record of set_tolm_params_convw4b_stride1
// (each filter row split at the input's column offset cx; the rows from walk
// a's start row to walk b's, up to 8): per row walk b, the taps after cx, in
// the after form over the next column tile, then walk a; flags bit 6 (no taps
// after cx) walk a alone. sc1 then sc0 per window.
ZP_API void tolm_v73_convbnb_stride1(TOLM_ARGS6);
ZP_API void tolm_v73_convbnb_stride1_sparsity(TOLM_ARGS6);
// Stride 2 over the four phase entries with the record of
// set_tolm_params_convw4b_stride2: per phase entry its row parity's filter
// rows, each with the after walk (tap positions ceil(w / 2) - 1 down to 1 of
// the half-resolution phase, over the next column tile) and the plain walk
// (position 0); weights per input chunk and entry: the after runs of the
// rows, then their plain taps. An odd-column phase of an odd filter (shifted
// one column by the space-to-depth kernels) has a zero tap at position 0.
ZP_API void tolm_v73_convbnb_stride2(TOLM_ARGS6);
ZP_API void tolm_v73_convbnb_stride2_sparsity(TOLM_ARGS6);
ZP_API void tolm_v79_convbnb_stride1(TOLM_ARGS6);
ZP_API void tolm_v79_convbnb_stride1_aligned(TOLM_ARGS6);
ZP_API void tolm_v79_convbnb_stride1_sparsity(TOLM_ARGS6);
ZP_API void tolm_v79_convbnb_stride1_aligned_sparsity(TOLM_ARGS6);
ZP_API void tolm_v79_convbnb_stride2(TOLM_ARGS6);
ZP_API void tolm_v79_convbnb_stride2_sparsity(TOLM_ARGS6);

// Empty entries.
ZP_API int tolm_v73_convhbh1x1_stride1(TOLM_ARGS6);
ZP_API int tolm_v85_convhbh1x1_stride1(TOLM_ARGS6);
ZP_API int tolm_v85_convhbh1x1_lp_stride1(TOLM_ARGS7);
ZP_API int tolm_v85_convhbh1x1_stride1_unaligned(TOLM_ARGS6);
ZP_API int tolm_v85_convhbh1x1deep_stride1(TOLM_ARGS6);
ZP_API int tolm_v85_convhnh1x1_stride1(TOLM_ARGS6);
ZP_API int tolm_v85_convhnh1x1_lp_stride1(TOLM_ARGS7);
ZP_API int tolm_v85_convhnh1x1deep_stride1(TOLM_ARGS6);
ZP_API int tolm_v85_convhnh1x1deep_lp_stride1(TOLM_ARGS7);
ZP_API int tolm_v85_convhnh1x1_stride1_lpbq_bs32(TOLM_ARGS6);
ZP_API int tolm_v85_convhnh1x1_stride1_lpbq_bs64(TOLM_ARGS6);
ZP_API int tolm_v85_convhnh1x1_stride1_lpbq_bs128(TOLM_ARGS6);
ZP_API int tolm_v85_convhnh1x1deep_stride1_lpbq_bs32(TOLM_ARGS6);
ZP_API int tolm_v85_convhnh1x1deep_stride1_lpbq_bs64(TOLM_ARGS6);
ZP_API int tolm_v85_convhnh1x1deep_stride1_lpbq_bs128(TOLM_ARGS6);
ZP_API int tolm_v85_convhnh_5x5_stride1(TOLM_ARGS6);
ZP_API int tolm_v85_convhnh_NxN_stride1(TOLM_ARGS6);
ZP_API int tolm_v85_convhnh_NxN_stride1_unaligned(TOLM_ARGS6);
ZP_API int tolm_v85_convhnh_stride1(TOLM_ARGS6);
ZP_API int tolm_v85_convhnh_stride1_aligned(TOLM_ARGS6);
ZP_API int tolm_v85_convhnh_stride2(TOLM_ARGS6);
ZP_API int tolm_v85_convhnh1xN_stride2(TOLM_ARGS6);
ZP_API int tolm_v85_convhnhNx1_stride2(TOLM_ARGS6);
ZP_API int tolm_v73_convhbh_dilate_stride1(TOLM_ARGS5, const uint32_t *taps, const uint32_t *conv);
ZP_API int tolm_v73_convhbh_stride1_aligned(TOLM_ARGS6);
ZP_API int tolm_v73_convhbh_stride2(TOLM_ARGS6);
