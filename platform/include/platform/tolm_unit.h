#pragma once
// Host stand-in of the Tolm matrix unit: the operations a Tolm kernel issues,
// computing on real state. One unit per thread (kernels on several threads
// never meet); the engine's Tolm lock still decides who may use the unit.
//
// What the unit does (its forms are its own; these are the chosen semantics):
//
// Tiles. Every operand tile is 2,048 bytes and 2,048-byte aligned; an address
// is tile | in-tile offset. A tile has 64 positions of 32 channels. In
// channel-major form offset = 32 p + channel; in spatial-major form the offset
// is spatial_major_convert of that (so a 16-bit crouton block is a tile of
// 8 rows x 8 byte columns, element column c being byte columns 2c (low) and
// 2c + 1 (high)). The position p (bits 5-10 of the channel-major offset) splits
// into row and column bits by the row mask M (bits 5-10 of the range word):
// th = 2^popcount(M) rows, tw = 64 / th columns; M = 56 is 8 x 8.
//
// Activation load (start, range, form). Channels start at the channel field of
// the start and run for (range & 31) + 1 channels (channel-major view of the
// range word), never past channel 31; loaded channel j pairs with weight row j.
// The start's row r0 and column c0 shift the window: window position (r, c)
// reads tile position (r + r0, (c + c0) mod tw). Rows past th come from the tile
// at start tile + (range & ~2047) (the distance to the tile one row block
// further down; 0 reads the same tile again). TOLM_ACT_REBASE reads the whole
// window from start tile + distance (single-tile kernels list their chunks
// against a base tile). Deep, single and above forms read like the plain one.
//
// Filter windows (TOLM_ACT_WINDOW, the larger-filter kernels). The load
// latches its tile and the tile at + distance (rows th to 2 th - 1) whole, and
// the next weight load carries every tap of nr x nc filter taps, B = bytes /
// taps each, rows in order and columns descending (block k nc + jj is tap row
// k, column nc - 1 - jj). The start's row r0 and column c0 fix the window:
// plain form, nr = r0 + 1 and tap row k reads row r + k; above form (the part
// of the window in the tile above), nr = th - r0 and tap row k reads row
// r + r0 + k; nc = c0 + 1 (spatial-major: c0 is a byte column, nc = c0 / 2 + 1,
// taps two byte columns apart). Tile column cc of tap column j adds into
// result column cc + (nc - 1 - j) (times 2 for spatial-major), and results
// past the last column go to the next window's set: partial sums carried
// from one column window to the next, which a drained set starts from. So
// result column c of window u holds the taps of input columns u tw + c -
// (nc - 1) onwards, the window of its own columns; a lag of one window and
// the store's column shift c0 = tw - (nc - 1) put it in place.
// Single-row windows (TOLM_ACT_WINDOW with TOLM_ACT_SINGLE, 8-bit elements):
// one filter row; the start's row r0 shifts the rows (window row r reads tile
// row r + r0, rows past th from the tile at + distance) and the next weight
// load holds m = bytes / B taps, B = 128 ceil(n / 4) bytes for n loaded
// channels (8-bit and 4-bit 2x blocks). Plain weights: block jj is the tap
// whose tile column cc adds into result column cc + c0 - (m - 1) + jj (so
// m = c0 + 1 gives the shifts 0 .. c0); TOLM_WT_AFTER weights (the rest of a
// row split at c0, read from the column tile after the window's): block jj
// adds tile column cc into result column cc + c0 + jj. Results past the last
// column go to the carried set, as for the other windows.
// Float16 windows (TOLM_ACT_F16 with TOLM_ACT_WINDOW, TOLM_WT_F16 blocks of
// B bytes per tap) add the same way into float accumulators, one product at a
// time: taps in weight order, each tap's channels in order. A result's sum
// thus runs: the carried part (its taps on the column tile before, in the
// order of the window that loaded them), then its own window's loads (input
// chunk, tap in weight order, channel).
//
// Conversions and accumulator stores read the sum of both sets and drain
// both: the 5x5 kernels collect one column part of their filter in each set
// (the others leave set 1 at zero).
//
// Pitched float16 taps (tolm_wt_load_f16_taps, after a float16 window
// load): the window's nr x nc taps are not one run but tap row k, filter
// column j (ascending) at address + k row_pitch + j col_pitch, tap_bytes each
// (bytes past them read as 0), added in that order (rows, then columns
// ascending). Tap column j adds as block nc - 1 - j of a run would, so a
// kernel reads a stored filter in place whatever its layout's pitches. The
// trace records the load with range taps x tap_bytes - 1 and TOLM_WT_PITCHED.
// Without a float16 window the call is tolm_wt_load(address, tap_bytes - 1).
// Dilated taps (TOLM_ACT_TAP, single per-tap loads): window position (r, c)
// reads tile position (r + r0, c - c0), nothing for c < c0; with
// TOLM_ACT_LEFT the part of the window in the column tile before: (r + r0,
// c + tw - c0) for c < c0 only. Rows past th come from tile + distance.
//
// Weight load (address, range, form). Reads range + 1 bytes (sparse: the code c
// = range & 127; c = 0 reads (range & ~127) + 128 bytes as a dense 8-bit block;
// any other code is recorded in the trace and adds nothing, since no compressed
// format is known). Bytes past the run read as 0. Each load multiplies the
// latched activations by the block and adds into the accumulators:
//   8-bit  row j, output o < 32: byte 128 (j / 4) + 4 o + j % 4 (signed)
//   deep   two such blocks, the run's halves: outputs 0-31 and 32-63
//   4-bit  (row pairs) group g = j / 4 in nibble g % 2 of row g / 2
//   4-bit 2x (block pairs): low nibble output o, high nibble output o + 32;
//          2x deep: the run's second half holds outputs 64-127 the same way
//   2-bit  group g in bits 2 (g % 4) of row g / 4 (two's complement)
//   16-bit half-block, outputs o < 16: low part at 128 (j / 4) + 8 o + j % 4,
//          high part 4 bytes later, weight = 256 high + low (signed bytes)
// A load into a set that was drained (converted, or stored without retain)
// starts it from the carried sums (zero unless a window load made some). Accumulators are 64-bit, per position and output channel
// (128), in two sets, each with its carried sums (swap exchanges the sets,
// clear zeroes both).
//
// 16-bit results. A 16-bit element's sum is V = acc(low byte column) + 256 acc
// (high byte column) = sum a x w exactly; the 64-bit accumulator of the unit's
// 16-bit path carries 8 fraction bits, so conversions take V << 8.
//
// Bias load (address): 256 bytes at address & ~3 into bank address & 3.
//
// Accumulator store (first generation; address | in-tile start, out_range,
// form): value = acc + bias of bank (chunk), saturated to u8, or 2x1: V + bias
// saturated to u16. Placement by the start's column c0: after writes tile
// columns >= c0 from window columns - c0; before writes columns < c0 from
// window columns + tw - c0. The start's row r0 turns the rows back: tile row
// r from window row (r - r0) mod th, undoing a load whose start had the same
// rows (single-tile kernels start both at the region's height). Retain keeps
// the accumulators live.
//
// Conversion (word, form) of one output chunk of 32 accumulator channels into
// that chunk's result. Bank: u8 and 2x1 forms use bits 12-13 of the word; the
// two halves of a 16-bit result (low/high part, or byte planes) use the even
// (low) and odd (high) bank of the pair chosen by bit 13, except that the low
// part of a 2x2 result reads the odd bank too: both parts are bytes of one
// value, and the 128-word tables hold its scales in the odd bank (2^8 below
// the 8-bit scale words of the even one). Scale words are read
// as mxconvert reads them (code bits 0-15, rounding bit 22); no other bit of a
// scale or conversion word means anything to this unit (output offsets and
// activations are ignored). A conversion that starts a result moves the
// chunk's previous result aside first (the shifted store reads it); ACCUM keeps
// the larger value per element (further passes), ADD adds with saturation (the
// later blocks of a block-quantized sum). PAIRS (2x2 results only): the bank
// pair holds a table of scale pairs channel by channel, as the MoE bias and
// scale shuffle lays it out: even channel j its pair in scale words j, j + 1
// and its bias in bias word j of the even bank, odd channel j the same at
// j - 1, j of the odd bank; a pair converts (V + bias) x f, f = m x 2^(E - 45)
// with the 22-bit significand m = word1 bits 0-9 over word0 bits 0-9 over
// word0 bit 31, under a leading bit 21 unless word1's bit 16 is set, and E
// word0's bits 10-14, rounded half up when word0's bit 22 is set, else down.
//
// Converted store (address | in-tile start, out_range, form): writes the
// chunk's result, tile columns >= c0 from the current result (columns - c0) and
// columns < c0 from the previous one (columns + tw - c0), rows by the start's
// row as the accumulator store places them. HALF stores 16
// channels starting at the address's channel field.
//
// Float16 (first generation). TOLM_ACT_F16 loads float16 elements in
// spatial-major form (one element per two byte columns); TOLM_WT_F16 blocks hold
// value (i, o) at ((i / 2) mod 16) 128 + 4 o + 2 (i mod 2), 2,048 bytes for 32 x
// 32. The products are summed in float32, a load's channels in order, loads in
// issue order (so a kernel's sum runs input chunk, tap in weight order,
// channel), in float accumulators of their own (clear zeroes them too). The
// float16 bias load (its own call) reads 128 bytes, 32 bias words holding the
// float16 bias in their high half. The float16 accumulator store adds the bias
// in float32, optionally clamps at zero, and rounds once to float16 (to
// nearest, ties to even).
// Two float16 sets (both generations): a float16 store or conversion reads
// set 0 + set 1, summed in float32 with set 0 first, when both sets took a
// float16 weight load since the last clear (the float16 5x5 kernels collect
// their filter's two column parts in the two sets, with swaps); otherwise it
// reads the active set alone. It drains what it read; a further conversion
// pass reads the same sums.
//
// Float16 (later generations). TOLM_CV_F16 converts the float accumulators of
// chunk 0 with the bank (bits 12-13 of the word) of a 256-byte block read as
// 32 scale words (float16 scale in the low half) and 32 bias words (float16
// bias in the high half): acc x scale + bias in float32, rounded once to
// float16; ACCUM keeps the larger value. The result is stored as a 16-bit one.
//
// bfloat16: a TOLM_WT_F16 load whose address has bit 6 set reads its block at
// the address without that bit as bfloat16 weights, and the latched 16-bit
// activations it multiplies as bfloat16 (float16 weight runs start 128-byte
// aligned). Products are summed in float32 as for float16. A TOLM_CV_F16
// conversion after such a load reads the scale and bias halves as bfloat16 and
// rounds once to bfloat16 (to nearest, ties to even; a NaN whose low 16 bits
// are not all zero becomes 0x7FA0); ACCUM compares bfloat16 values.
//
// Every store writes only inside its own tile; loads read only the bytes their
// operands name.
#include <cstdint>

extern "C" {

// Activation load forms.
constexpr uint32_t TOLM_ACT_CM = 0;            // channel-major (8-bit elements)
constexpr uint32_t TOLM_ACT_SM = 1;            // spatial-major (16-bit elements)
constexpr uint32_t TOLM_ACT_DEEP = 1u << 4;    // two 32-channel chunks per load (reads as plain)
constexpr uint32_t TOLM_ACT_SINGLE = 1u << 5;  // single (reads as plain; a window's: single-row)
constexpr uint32_t TOLM_ACT_ABOVE = 1u << 6;   // the part of a window in the tile above (reads as plain)
constexpr uint32_t TOLM_ACT_REBASE = 1u << 7;  // the whole window from start tile + distance
constexpr uint32_t TOLM_ACT_F16 = 1u << 8;     // float16 elements (spatial-major)
constexpr uint32_t TOLM_ACT_WINDOW = 1u << 9;  // a filter window: the next weight load holds its taps
constexpr uint32_t TOLM_ACT_TAP = 1u << 10;    // one dilated tap, columns shifted right by c0
constexpr uint32_t TOLM_ACT_LEFT = 1u << 11;   // with TOLM_ACT_TAP: the columns before c0, from this tile

// Weight load forms.
constexpr uint32_t TOLM_WT_8 = 0;
constexpr uint32_t TOLM_WT_8_DEEP = 1;
constexpr uint32_t TOLM_WT_4 = 2;
constexpr uint32_t TOLM_WT_4_DEEP = 3;
constexpr uint32_t TOLM_WT_4X2 = 4;
constexpr uint32_t TOLM_WT_4X2_DEEP = 5;
constexpr uint32_t TOLM_WT_2 = 6;
constexpr uint32_t TOLM_WT_2_DEEP = 7;
constexpr uint32_t TOLM_WT_16 = 8;
constexpr uint32_t TOLM_WT_F16 = 9;
constexpr uint32_t TOLM_WT_KIND = 15;
constexpr uint32_t TOLM_WT_DILATE = 1u << 4;  // against 16-bit activations (reads as its kind)
constexpr uint32_t TOLM_WT_SINGLE = 1u << 5;
constexpr uint32_t TOLM_WT_SPARSE = 1u << 6;  // range word in the compressed form
constexpr uint32_t TOLM_WT_AFTER = 1u << 7;   // single-row windows: the taps after the split column
constexpr uint32_t TOLM_WT_PITCHED = 1u << 8;  // in the trace only: a tolm_wt_load_f16_taps load

// Accumulator store forms (first generation).
constexpr uint32_t TOLM_ST_U8 = 0;
constexpr uint32_t TOLM_ST_U16_2X1 = 1;
constexpr uint32_t TOLM_ST_AFTER = 0;
constexpr uint32_t TOLM_ST_BEFORE = 1u << 4;
constexpr uint32_t TOLM_ST_RETAIN = 1u << 5;
constexpr uint32_t TOLM_ST_F16 = 2;          // float16, no clamp
constexpr uint32_t TOLM_ST_F16_CLAMP = 3;    // float16 clamped at zero
#define TOLM_ST_CHUNK(q) ((uint32_t)(q) << 8)

// Conversion forms.
constexpr uint32_t TOLM_CV_U8 = 0;
constexpr uint32_t TOLM_CV_U16_LO = 1;    // low part of a 16-bit-activation result
constexpr uint32_t TOLM_CV_U16_HI = 2;    // high part
constexpr uint32_t TOLM_CV_U16_2X1 = 3;   // both parts in one conversion
constexpr uint32_t TOLM_CV_PLANE_LO = 4;  // 16-bit result of 8-bit activations, low byte plane
constexpr uint32_t TOLM_CV_PLANE_HI = 5;  // high byte plane
constexpr uint32_t TOLM_CV_F16 = 6;       // float16 accumulators to float16
constexpr uint32_t TOLM_CV_KIND = 15;
constexpr uint32_t TOLM_CV_ACCUM = 1u << 4;
constexpr uint32_t TOLM_CV_ADD = 1u << 5;
constexpr uint32_t TOLM_CV_PAIRS = 1u << 6;  // the bank pair holds scale pairs, channel by channel
#define TOLM_CV_CHUNK(q) ((uint32_t)(q) << 8)

// Converted store forms.
constexpr uint32_t TOLM_CS_CM = 0;
constexpr uint32_t TOLM_CS_SM = 1;
constexpr uint32_t TOLM_CS_HALF = 1u << 4;
#define TOLM_CS_CHUNK(q) ((uint32_t)(q) << 8)

void tolm_act_load(uint32_t start, uint32_t range, uint32_t form);
void tolm_wt_load(uint32_t addr, uint32_t range, uint32_t form);
// A float16 window's taps at a pitch (see "Pitched float16 taps" above).
void tolm_wt_load_f16_taps(uint32_t addr, uint32_t tap_bytes, uint32_t col_pitch, uint32_t row_pitch, uint32_t form);
void tolm_bias_load(uint32_t addr);
void tolm_bias_load_f16(uint32_t addr);
void tolm_acc_store(uint32_t addr, uint32_t out_range, uint32_t form);
void tolm_convert(uint32_t word, uint32_t form);
void tolm_cvt_store(uint32_t addr, uint32_t out_range, uint32_t form);
void tolm_clear(void);
void tolm_swap(void);

}  // extern "C"
