#pragma once
// What every Sarn kernel shares with the ops that call it: the 128-byte vector,
// the crouton geometry as kernels address it, the crouton descriptor, and the
// packed requantization words with the integer formulas they stand for.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

static_assert(sizeof(void*) == 4, "kernels assume the 32-bit DSP image: block tables hold 32-bit addresses");

// One vector value as a kernel argument (the block zapper takes two).
struct SarnVector {
  uint8_t bytes[128];
};
static_assert(sizeof(SarnVector) == 128);

// A crouton region as layout converters and several other kernels receive it.
// Built by the calling op on its stack; some kernels advance `blocks` in place,
// so the caller treats the descriptor as scratch.
struct CroutonBatchDesc {
  uint32_t blocks;        // address of the block-table entry of the region's first block
  uint32_t depth_blocks;  // table entries between horizontally adjacent blocks (depth chunks)
  uint32_t row_blocks;    // table entries between adjacent row blocks (column blocks x depth chunks)
  uint32_t width;         // valid extents, in elements
  uint32_t height;
  uint32_t depth;
};
static_assert(sizeof(CroutonBatchDesc) == 24);
static_assert(offsetof(CroutonBatchDesc, depth_blocks) == 4);
static_assert(offsetof(CroutonBatchDesc, row_blocks) == 8);
static_assert(offsetof(CroutonBatchDesc, width) == 12);
static_assert(offsetof(CroutonBatchDesc, height) == 16);
static_assert(offsetof(CroutonBatchDesc, depth) == 20);

namespace sarn {

constexpr uint32_t kVectorBytes = 128;
constexpr uint32_t kBlockBytes = 2048;  // one crouton block: 8 rows of 256 bytes
constexpr uint32_t kBlockRows = 8;
constexpr uint32_t kBlockRowBytes = 256;
constexpr uint32_t kDepthChunk = 32;  // channels per block
constexpr uint32_t kTileBytes = 2048;

// Columns per crouton block (and per tile row) for 1-, 2- and 4-byte elements.
constexpr uint32_t crouton_block_columns(uint32_t elem_size) {
  return elem_size == 1 ? 8u : elem_size == 2 ? 4u : 2u;
}

// Byte offset of (row r, column c, channel k) inside a crouton block. Two-byte
// blocks interleave the two columns of each vector per channel.
constexpr uint32_t crouton_byte_offset(uint32_t elem_size, uint32_t r, uint32_t c, uint32_t k) {
  return elem_size == 1   ? 256 * r + 32 * c + k
         : elem_size == 2 ? 256 * r + 128 * (c / 2) + 4 * k + 2 * (c % 2)
                          : 256 * r + 128 * c + 4 * k;
}

// The 16-bit H1 wide crouton: blocks of 1 row x 32 columns x 32 channels; vector
// v holds columns 2v and 2v + 1, interleaved per channel.
constexpr uint32_t kH1WideColumns = 32;
constexpr uint32_t h1wide_byte_offset(uint32_t c, uint32_t k) { return 128 * (c / 2) + 4 * k + 2 * (c % 2); }

// Block-table index of a block of a tensor with padded shape b x H x W x D
// (H, W, D multiples of the block's rows, columns and 32 channels): batch, then
// row block, then column block, then depth chunk, the depth chunk fastest.
constexpr uint32_t crouton_block_index(uint32_t elem_size, uint32_t padded_h, uint32_t padded_w, uint32_t padded_d,
                                       uint32_t b, uint32_t row, uint32_t col, uint32_t ch) {
  const uint32_t cols = crouton_block_columns(elem_size);
  return (((b * (padded_h / kBlockRows) + row / kBlockRows) * (padded_w / cols) + col / cols) * (padded_d / kDepthChunk)) +
         ch / kDepthChunk;
}

// Vectors per block that a kernel told a small valid height processes.
constexpr uint32_t crouton_valid_vectors(uint32_t height) { return height >= 8 ? 16u : 2 * height; }

// Origin code of an 8-bit crouton region whose first element lies at row r0,
// column c0 of its first block.
constexpr uint32_t crouton_origin_code(uint32_t r0, uint32_t c0) { return c0 + 8 * r0; }

// Scale word: bits 0-15 a Q15 multiplier m (callers normalize it to 0x4000-0x7FFF),
// bits 16-23 the final right shift s1, bits 24-31 the pre-left shift s2 (0-6);
// the factor applied is m x 2^(s2 - s1) / 32768.
constexpr uint32_t pack_scale_word(uint32_t m, uint32_t s1, uint32_t s2) {
  return (m & 0xFFFF) | (s1 & 0xFF) << 16 | (s2 & 0xFF) << 24;
}
constexpr uint32_t scale_word_multiplier(uint32_t w) { return w & 0xFFFF; }
constexpr uint32_t scale_word_shift(uint32_t w) { return (w >> 16) & 0xFF; }
constexpr uint32_t scale_word_preshift(uint32_t w) { return w >> 24; }

// Offset word: bits 0-15 the input zero offset, bits 16-31 the output zero offset.
constexpr uint32_t pack_offset_word(uint32_t in_offset, uint32_t out_offset) {
  return (in_offset & 0xFFFF) | (out_offset & 0xFFFF) << 16;
}
constexpr int32_t offset_word_input(uint32_t w) { return static_cast<int32_t>(w & 0xFFFF); }
constexpr int32_t offset_word_output(uint32_t w) { return static_cast<int32_t>(w >> 16); }

// v clamped to the range of T, the one saturation of kernels and ops. The
// result is carried in R, T by default; a kernel that keeps working in a wider
// type names it as R, so that no narrowing and widening pair sits in its loop.
// An integer argument of at most 32 bits is compared in its own width, any
// other argument as int64_t; the value is the same either way, but 64-bit
// compares of a 32-bit value cost the 32-bit image branches in hot loops.
template <typename T, typename R = T, typename V>
constexpr R saturate(V v) {
  constexpr int64_t lo = std::numeric_limits<T>::min();
  constexpr int64_t hi = std::numeric_limits<T>::max();
  if constexpr (std::is_integral_v<V> && sizeof(V) <= 4) {
    using W = std::conditional_t<std::is_signed_v<V>, int32_t, uint32_t>;
    const W w = v;
    if (std::cmp_less(w, lo)) return static_cast<R>(lo);
    if (std::cmp_greater(w, hi)) return static_cast<R>(hi);
    return static_cast<R>(w);
  } else {
    const int64_t w = static_cast<int64_t>(v);
    return static_cast<R>(w < lo ? lo : w > hi ? hi : w);
  }
}

// Narrowing right shift by s: (v + 2^(s-1)) >> s, arithmetic, v itself for
// s = 0, then saturation to the output type. Beyond 62 the result is 0 for
// every |v| < 2^61 (the callers' 32-bit values), without a 64-bit shift that
// far.
template <typename Out>
constexpr Out rounding_shift(int64_t v, uint32_t s) {
  if (s > 62) return saturate<Out>(0);
  return saturate<Out>(s == 0 ? v : (v + (int64_t{1} << (s - 1))) >> s);
}

// Q15 product of v and m: (2 v m + 0x8000) >> 16, arithmetic, saturated to the
// working width W.
template <typename W>
constexpr W q15_product(int64_t v, int64_t m) {
  return saturate<W>((2 * v * m + 0x8000) >> 16);
}

// v x 2^s, clamped to +-2^62 (0 stays 0), so that no shift count overflows.
constexpr int64_t shift_left_clamped(int64_t v, uint32_t s) {
  constexpr int64_t kLimit = int64_t{1} << 62;
  if (v == 0) return 0;
  if (s >= 62) return v > 0 ? kLimit : -kLimit;
  const int64_t room = kLimit >> s;
  if (v >= room) return kLimit;
  if (v <= -room) return -kLimit;
  return v * (int64_t{1} << s);
}

// The steps every scale-word requantization shares once the input term t
// and the output offset term are formed, in working width W:
// p = sat Q15(t, m); q = sat(p + out_term); the rounding shift of q by s,
// saturated to Out.
template <typename Out, typename W>
constexpr Out requantize_steps(int64_t t, int64_t m, int64_t out_term, uint32_t s) {
  const W p = q15_product<W>(t, m);
  const W q = saturate<W>(int64_t{p} + out_term);
  return rounding_shift<Out>(q, s);
}

// Requantization with the packed words, in working width W:
// t = (x - in) x 2^s2; p = sat Q15(t, m); q = sat(p + out x 2^s1);
// result = rounding shift of q by s1, saturated to Out. Large shifts clamp
// t at 2^46 (where the Q15 product of any m >= 1 passes 32 bits, and 2 t m
// stays within 64) and the offset term at 2^62, so the saturations give
// what the unbounded products would.
template <typename Out, typename W = int32_t>
constexpr Out requantize(int32_t x, uint32_t scale_word, uint32_t offset_word) {
  static_assert(sizeof(W) <= 4);
  constexpr int64_t kTop = int64_t{1} << 46;
  const uint32_t s1 = scale_word_shift(scale_word);
  const uint32_t s2 = scale_word_preshift(scale_word);
  const int64_t d = shift_left_clamped(int64_t{x} - offset_word_input(offset_word), s2);
  const int64_t t = d > kTop ? kTop : d < -kTop ? -kTop : d;
  return requantize_steps<Out, W>(t, scale_word_multiplier(scale_word),
                                  shift_left_clamped(offset_word_output(offset_word), s1), s1);
}

}  // namespace sarn
