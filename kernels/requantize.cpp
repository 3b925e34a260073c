// Requantization with the packed scale and offset words: flat u8 and u16,
// whole crouton blocks, and signed 16-bit croutons to u8 croutons.
#include <cstring>

#include "conversion_kernels.h"
#include "kernels/include/s16_u8_lanes.h"
#include "kernels/sarn_vec.h"

namespace sarn {

namespace {

// The words as the kernels read them (Plain: both offsets and the multiplier
// unsigned 16-bit), or as the linear clip op's record holds them (Record: a
// signed Q15 multiplier, the 8-bit output offset signed and the 8-bit input
// offset its low byte). Both take the final shift whole, not modulo the
// lane width, which wrapped the shifts of step ratios below 2^-8 (2^-16) to
// 0 and saturated their results; a shift of the working width or more
// leaves the rounding term alone, 0.
enum class Words { Plain, Record };

SARN_INLINE int64_t multiplier(uint32_t scale_word, Words w) {
  const uint32_t m = scale_word_multiplier(scale_word);
  return w == Words::Record ? int64_t{static_cast<int16_t>(m)} : int64_t{m};
}
// Record: a shift of 31 or more leaves 0 or -1 of a 32-bit value, as 31 does.
SARN_INLINE uint32_t final_shift(uint32_t s1, Words w) { return w == Words::Record ? (s1 < 31 ? s1 : 31) : s1; }

template <Words W = Words::Plain>
struct U8Requant {
  U8Requant(uint32_t scale_word, uint32_t offset_word)
      : m(multiplier(scale_word, W)),
        s1(scale_word_shift(scale_word)),
        s2(scale_word_preshift(scale_word)),
        in(W == Words::Record ? offset_word_input(offset_word) & 0xFF : offset_word_input(offset_word)),
        out_term(shift_left_clamped(W == Words::Record ? int64_t{static_cast<int16_t>(offset_word >> 16)}
                                                : int64_t{offset_word_output(offset_word)},
                             s1)) {}
  SARN_INLINE uint8_t operator()(uint8_t x) const {
    // The difference lives in a 16-bit lane before the multiply.
    const uint32_t d = static_cast<uint32_t>(int32_t{x} - in);
    const int16_t t = s2 >= 16 ? int16_t{0} : static_cast<int16_t>(d << s2);
    return requantize_steps<uint8_t, int16_t>(t, m, out_term, final_shift(s1, W));
  }
  int64_t m;
  uint32_t s1, s2;
  int32_t in;
  int64_t out_term;
};

}  // namespace

uint8_t requantize_u8_element(uint8_t x, uint32_t scale_word, uint32_t offset_word) {
  return U8Requant<>(scale_word, offset_word)(x);
}

namespace {

// The u16 words decoded once per call; the offset term does not depend on x.
template <Words W = Words::Plain>
struct U16Requant {
  U16Requant(uint32_t scale_word, uint32_t offset_word, int32_t k)
      : m(multiplier(scale_word, W)),
        s1(scale_word_shift(scale_word)),
        s2(scale_word_preshift(scale_word)),
        in(offset_word_input(offset_word)),
        out_term(shift_left_clamped(int64_t{offset_word_output(offset_word)} * k, s1)) {}
  SARN_INLINE uint16_t operator()(uint16_t x) const {
    const uint32_t d = static_cast<uint32_t>(int32_t{x} - in);
    const int32_t t = s2 >= 32 ? 0 : static_cast<int32_t>(d << s2);
    return requantize_steps<uint16_t, int32_t>(t, m, out_term, final_shift(s1, W));
  }
  int64_t m;
  uint32_t s1, s2;
  int32_t in;
  int64_t out_term;
};

}  // namespace

uint16_t requantize_u16_element(uint16_t x, uint32_t scale_word, uint32_t offset_word, int32_t k) {
  return U16Requant<>(scale_word, offset_word, k)(x);
}

namespace {

template <Words W>
void blocks_u8(void* const* out_blocks, void* const* in_blocks, int32_t nblocks, uint32_t scale_word,
               uint32_t offset_word) {
  // A table of the 256 results; in place is safe (each byte read before written).
  uint8_t table[256];
  const U8Requant<W> rq(scale_word, offset_word);
  for (unsigned x = 0; x < 256; ++x) table[x] = rq(static_cast<uint8_t>(x));
  for (int32_t b = 0; b < nblocks; ++b) {
    auto* o = static_cast<uint8_t*>(out_blocks[b]);
    auto const* x = static_cast<const uint8_t*>(in_blocks[b]);
    for (uint32_t i = 0; i < kBlockBytes; ++i) o[i] = table[x[i]];
  }
}

template <Words W>
void blocks_u16(void* const* out_blocks, void* const* in_blocks, int32_t nblocks, uint32_t scale_word,
                uint32_t offset_word, int32_t k) {
  const U16Requant<W> rq(scale_word, offset_word, k);
  for (int32_t b = 0; b < nblocks; ++b) {
    auto* o = static_cast<uint16_t*>(out_blocks[b]);
    auto const* x = static_cast<const uint16_t*>(in_blocks[b]);
    for (uint32_t i = 0; i < kBlockBytes / 2; ++i) o[i] = rq(x[i]);
  }
}

}  // namespace

void requantize_record_blocks_u8(void* const* out_blocks, void* const* in_blocks, int32_t nblocks, uint32_t scale_word,
                                 uint32_t offset_word) {
  blocks_u8<Words::Record>(out_blocks, in_blocks, nblocks, scale_word, offset_word);
}

void requantize_record_blocks_u16(void* const* out_blocks, void* const* in_blocks, int32_t nblocks,
                                  uint32_t scale_word, uint32_t offset_word, int32_t k) {
  blocks_u16<Words::Record>(out_blocks, in_blocks, nblocks, scale_word, offset_word, k);
}

namespace {

// The element rule one code at a time, for multipliers and offsets beyond
// 16 bits: row(o, x) writes one valid row of an input block.
template <class Walk>
void for_each_s16_row_scalar(Walk& walk, int32_t m, int32_t offset, uint32_t shift) {
  walk([&](uint8_t* o, uint8_t const* x) {
    for (uint32_t c = 0; c < 4; ++c)
      for (uint32_t k = 0; k < 32; ++k) {
        int16_t v;
        std::memcpy(&v, x + crouton_byte_offset(2, 0, c, k), 2);
        o[crouton_byte_offset(1, 0, c, k)] = requantize_steps<uint8_t, int16_t>(v, m, offset, shift);
      }
  });
}

}  // namespace

}  // namespace sarn

using namespace sarn;

ZP_API void requantize_flat_u8(uint8_t* out, const uint8_t* in, int32_t n, uint32_t scale_word,
                               uint32_t offset_word) {
  if (n <= 0) return;
  // A table of the 256 results: the loop is then one byte lookup per element,
  // and in place is safe because each byte is read before it is written.
  uint8_t table[256];
  const U8Requant<> rq(scale_word, offset_word);
  for (unsigned x = 0; x < 256; ++x) table[x] = rq(static_cast<uint8_t>(x));
  for (int32_t i = 0; i < n; ++i) out[i] = table[in[i]];
}

ZP_API void requantize_flat_u16(uint16_t* out, const uint16_t* in, int32_t n, uint32_t scale_word,
                                uint32_t offset_word) {
  if (n <= 1) return;
  const int32_t count = n / 2;
  const U16Requant<> rq(scale_word, offset_word, 1);
  for (int32_t i = 0; i < count; ++i) {
    uint16_t x;
    std::memcpy(&x, in + i, 2);
    const uint16_t y = rq(x);
    std::memcpy(out + i, &y, 2);
  }
}

ZP_API void requantize_crouton_u8(void* const* out_blocks, void* const* in_blocks, int32_t nblocks,
                                  uint32_t scale_word, uint32_t offset_word) {
  blocks_u8<Words::Plain>(out_blocks, in_blocks, nblocks, scale_word, offset_word);
}

ZP_API void requantize_crouton_u16(void* const* out_blocks, void* const* in_blocks, int32_t nblocks,
                                   uint32_t scale_word, uint32_t offset_word, int32_t k) {
  blocks_u16<Words::Plain>(out_blocks, in_blocks, nblocks, scale_word, offset_word, k);
}

ZP_API void requantize_s16_to_u8_crouton(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t m,
                                         int32_t s, int32_t offset, int32_t part) {
  auto* const* in_tab = reinterpret_cast<void* const*>(static_cast<uintptr_t>(in->blocks));
  auto* const* out_tab = reinterpret_cast<void* const*>(static_cast<uintptr_t>(out->blocks));
  const uint32_t width = in->width, height = in->height, depth = in->depth;
  const uint32_t nd = (depth + 31) / 32;
  const uint32_t first = part == 0 ? 0 : nd / 2;
  const uint32_t last = part == 0 ? (nd + 1) / 2 : nd;  // exclusive
  const uint32_t row_blocks = (height + 7) / 8;
  const uint32_t out_cols = (width + 7) / 8, in_cols = (width + 3) / 4;
  // The whole shift (not modulo 8); a negative one is out of range and, as
  // any shift past the working width, leaves 0.
  const uint32_t shift = static_cast<uint32_t>(s);
  // Each valid row of an input block is two 128-byte vectors (columns 0-1
  // and 2-3, the two columns interleaved per channel): converted whole, its
  // columns split apart into the output row's 32-byte runs.
  auto walk = [&](auto&& row) {
    for (uint32_t rb = 0; rb < row_blocks; ++rb) {
      const uint32_t left = height - 8 * rb;
      const uint32_t rows = left >= 8 ? 8 : left < 3 ? 3 : left;
      for (uint32_t cb = 0; cb < out_cols; ++cb) {
        for (uint32_t db = first; db < last; ++db) {
          auto* o = static_cast<uint8_t*>(out_tab[rb * out->row_blocks + cb * out->depth_blocks + db]);
          for (uint32_t half = 0; half < 2; ++half) {
            const uint32_t icb = 2 * cb + half;
            if (icb >= in_cols) break;  // no input block: its output vector is not written
            auto const* x = static_cast<const uint8_t*>(in_tab[rb * in->row_blocks + icb * in->depth_blocks + db]);
            for (uint32_t r = 0; r < rows; ++r) row(o + 256 * r + 128 * half, x + 256 * r);
          }
        }
      }
    }
  };
  if (!s16_to_u8_lanes_fit(m, offset)) {
    for_each_s16_row_scalar(walk, m, offset, shift);
    return;
  }
  with_s16_to_u8_lanes(m, shift, offset, [&](auto const& lanes) {
    // Bytes of one 16-byte result (channels k..k+7, columns c and c + 1
    // alternating) gathered as column c's eight, then column c + 1's.
    const __m128i split = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    walk([&](uint8_t* o, uint8_t const* x) {
      for (uint32_t pair = 0; pair < 2; ++pair) {
        auto const* v = reinterpret_cast<__m128i const*>(x + 128 * pair);
        uint8_t* even = o + 64 * pair;  // output columns 2 pair and 2 pair + 1
        for (uint32_t g = 0; g < 2; ++g) {  // channels 16 g to 16 g + 15
          const __m128i a = _mm_shuffle_epi8(lanes(_mm_loadu_si128(v + 4 * g), _mm_loadu_si128(v + 4 * g + 1)), split);
          const __m128i b =
              _mm_shuffle_epi8(lanes(_mm_loadu_si128(v + 4 * g + 2), _mm_loadu_si128(v + 4 * g + 3)), split);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(even + 16 * g), _mm_unpacklo_epi64(a, b));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(even + 32 + 16 * g), _mm_unpackhi_epi64(a, b));
        }
      }
    });
  });
}
