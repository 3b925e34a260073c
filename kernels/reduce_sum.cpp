// Reduce-sum kernels and their requantization of exact sums.
#include <emmintrin.h>

#include <algorithm>

#include "conversion_kernels.h"
#include "kernels/sarn_vec.h"
#include "reduce_sum.h"
#include "sarn_tensor_view.h"

using namespace sarn;

namespace {

// The requantization of a sum S of n elements, in its five steps:
// K = n x input offset x m shifted by s2 - 15 (low 32 bits); T = output offset
// x 2^s1 - K; p = sat32 Q15(S << s2 wrapping, m); q = sat32(p + T); then the
// rounding shift by s1, 8-bit results through 16 bits first.
template <typename Out, bool UnsignedK = false>
struct Requant {
  // m, s1 and s2 are unpacked from the scale word. T folds both offsets into one constant that
  // does not depend on the sum, so applying the functor needs only one multiply, one add and one
  // shift.
  uint32_t m, s1, s2;
  int32_t T;

  Requant(uint32_t n, uint32_t offsets, uint32_t scale)
      : m(scale_word_multiplier(scale)), s1(scale_word_shift(scale)), s2(scale_word_preshift(scale)) {
    // The multiplication is widened to 64 bits first, because n x offset x m easily passes 32 bits
    // and its high bits still matter when K is shifted right below.
    const uint64_t product = uint64_t{n} * static_cast<uint32_t>(offset_word_input(offsets)) * m;
    uint64_t K = UnsignedK ? product : static_cast<uint64_t>(static_cast<int64_t>(product));
    // K has to be on the same scale as the Q15 product of S << s2, which is S x m x 2^(s2 - 15).
    // With s2 = 17 it moves left by 2, with s2 = 12 right by 3, and with 15 it stays. A shift by
    // 64 or more is undefined in C++, hence the explicit 0.
    if (s2 > 15) K = s2 - 15 < 64 ? K << (s2 - 15) : 0;
    if (s2 < 15) K >>= (15 - s2);
    const uint32_t out_scaled = s1 < 32 ? static_cast<uint32_t>(offset_word_output(offsets)) << s1 : 0u;
    // The subtraction is done unsigned so that wrapping is well defined; only the low 32 bits of K
    // take part. With n = 4, input offset 10, m = 16384, s2 = 15 and output offset 0, T is
    // -655360; a sum of 100 gives p = 1638400, and p + T = 983040 = (100 - 40) x 16384.
    T = static_cast<int32_t>(out_scaled - static_cast<uint32_t>(K));
  }

  SARN_INLINE Out operator()(uint32_t S) const {
    // The 32-bit shift wraps: from 32 on every bit is shifted out.
    const int32_t t = static_cast<int32_t>(s2 < 32 ? S << s2 : 0u);
    if constexpr (sizeof(Out) == 1) return saturate<uint8_t>(requantize_steps<int16_t, int32_t>(t, m, T, s1));
    return requantize_steps<Out, int32_t>(t, m, T, s1);
  }
};

// 16-bit codes: the same steps in 64 bits. The pre-shift of the scale word
// leaves headroom for sums of 8-bit codes only; a sum of 16-bit codes shifted
// by it, and the offset terms, pass 32 bits, where they wrapped. Nothing
// wraps or saturates here before the final shift and the 16-bit saturation.
template <bool UnsignedK>
struct Requant<uint16_t, UnsignedK> {
  // nz is n x input offset, kept exact and not yet scaled, and out_term is the output offset at
  // the scale it needs before the final shift by s1. m is held signed so that it can multiply
  // negative differences.
  int64_t m, nz, out_term;
  uint32_t s1, s2;

  Requant(uint32_t n, uint32_t offsets, uint32_t scale)
      : m(scale_word_multiplier(scale)),
        nz(int64_t{n} * offset_word_input(offsets)),
        s1(scale_word_shift(scale)),
        s2(scale_word_preshift(scale)) {
    // Assigned in the body because members are initialized in declaration order and s1 is declared
    // after out_term. In the initializer list this would read s1 before it had a value.
    out_term = shift_left_clamped(offset_word_output(offsets), s1);
  }

  SARN_INLINE uint16_t operator()(uint32_t S) const {
    int64_t pk;  // p - K
    // From 15 on the net shift is to the left or zero, so no fraction bits are dropped and the
    // offset can be subtracted before multiplying.
    if (s2 >= 15) {
      // Both terms exact: (S - n z_in) m 2^(s2 - 15).
      int64_t dm;
      // On overflow the limit is picked by the sign of S - nz, which is the sign of the product
      // because m is not negative.
      if (__builtin_mul_overflow(int64_t{S} - nz, m, &dm)) dm = int64_t{S} > nz ? INT64_MAX : INT64_MIN;
      pk = shift_left_clamped(std::clamp<int64_t>(dm, -(int64_t{1} << 62), int64_t{1} << 62), s2 - 15);
    } else {
      // S m 2^(s2 + 1) < 2^63 and n z_in m < 2^64, shifted right at least once.
      const int64_t p = (int64_t{S} * m * (int64_t{1} << (s2 + 1)) + 0x8000) >> 16;
      pk = p - static_cast<int64_t>((static_cast<uint64_t>(nz) * static_cast<uint64_t>(m)) >> (15 - s2));
    }
    // pk and out_term are added before the clamp, so both must already be small enough for their
    // sum to fit in 64 bits.
    const int64_t q = std::clamp<int64_t>(pk + out_term, -(int64_t{1} << 62), int64_t{1} << 62);
    return rounding_shift<uint16_t>(q, s1);
  }
};

// E is the element size in bytes. r, c and k are positions inside one block, so callers must first
// reduce tensor rows and columns to the block. The offset is in bytes, which is why 16-bit codes
// go through load_scalar.
template <uint32_t E>
SARN_INLINE uint32_t element(const uint8_t* block, uint32_t r, uint32_t c, uint32_t k) {
  const uint8_t* p = block + crouton_byte_offset(E, r, c, k);
  return E == 1 ? *p : load_scalar<uint16_t>(p);
}
// The counterpart of element(). v is narrowed by a plain cast without saturation, so it must
// already fit the element type; crouton_case passes only requantized values or 0.
template <uint32_t E>
SARN_INLINE void put(uint8_t* block, uint32_t r, uint32_t c, uint32_t k, uint32_t v) {
  uint8_t* p = block + crouton_byte_offset(E, r, c, k);
  if (E == 1)
    *p = static_cast<uint8_t>(v);
  else
    store_scalar<uint16_t>(p, static_cast<uint16_t>(v));
}
// Table entries are 32-bit addresses, widened here to pointers, so blocks must lie where 32 bits
// can address them.
SARN_INLINE uint8_t* at_entry(const uint32_t* table, uint32_t i) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(table[i]));
}

// The crouton cases. Case bits: 1 batch, 2 height, 4 width, 8 depth.
template <uint32_t E, uint32_t Case>
void crouton_case(uint8_t* const* out_table, const CroutonBatchDesc* in, int32_t batches, int32_t out_row_stride,
                  int32_t out_col_stride, int32_t in_batch_entries, uint32_t offsets, uint32_t scale) {
  using Out = std::conditional_t<E == 1, uint8_t, uint16_t>;
  const uint32_t* table = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(in->blocks));
  // The output table is read as 32-bit entries whatever its declared type says. Indexing it as
  // uint8_t* would step by the pointer size and skip entries on a 64-bit target.
  const uint32_t* out_tab = reinterpret_cast<const uint32_t*>(out_table);
  const uint32_t cols = crouton_block_columns(E);
  const uint32_t H = in->height, W = in->width, D = in->depth;
  const uint32_t row_blocks = (H + 7) / 8, chunks = (D + 31) / 32;
  const uint32_t nb = static_cast<uint32_t>(batches);
  // The number of elements behind each output, which scales the input offset. The depth case
  // counts D real elements, not the padded 32 per chunk. n is the same for every output, so one
  // Requant serves the whole call.
  const uint32_t n = Case == 1 ? nb : Case == 2 ? H : Case == 4 ? W : Case == 6 ? H * W : D;
  const Requant<Out, E == 1> rq(n, offsets, scale);
  // Reduced axes collapse to length 1. The bit tests let case 6 collapse height and width
  // together.
  const uint32_t oH = Case & 2 ? 1 : H, oW = Case & 4 ? 1 : W, oD = Case == 8 ? 1 : D;
  const uint32_t o_row_blocks = (oH + 7) / 8, o_col_blocks = (oW + cols - 1) / cols, o_chunks = (oD + 31) / 32;
  // Distance between batches in table entries. The batch case takes it from the caller; the others
  // derive it, with in->row_blocks being the entries in one row of blocks.
  const uint32_t in_per_batch = Case == 1 ? static_cast<uint32_t>(in_batch_entries) : row_blocks * in->row_blocks;
  const uint32_t out_per_batch = o_row_blocks * static_cast<uint32_t>(out_row_stride);
  // The batch case folds all batches into one output, so the outer loop runs once and the batches
  // are walked further in.
  const uint32_t out_batches = Case == 1 ? 1 : nb;
  for (uint32_t b = 0; b < out_batches; ++b) {
    const uint32_t* src = table + b * in_per_batch;
    const uint32_t* dst = out_tab + b * out_per_batch;
    for (uint32_t orb = 0; orb < o_row_blocks; ++orb)
      for (uint32_t ocb = 0; ocb < o_col_blocks; ++ocb)
        for (uint32_t ok = 0; ok < o_chunks; ++ok) {
          uint8_t* blk = at_entry(dst, orb * static_cast<uint32_t>(out_row_stride) + ocb * static_cast<uint32_t>(out_col_stride) + ok);
          for (uint32_t rr = 0; rr < 8; ++rr) {
            const uint32_t orow = orb * 8 + rr;
            // Rows past the output height are left unwritten, whereas columns and lanes past the
            // end are filled with zeros below. With a reduced height only row 0 of each block is
            // touched.
            if (orow >= oH) break;
            for (uint32_t cc = 0; cc < cols; ++cc) {
              const uint32_t ocol = ocb * cols + cc;
              uint32_t lane_sum[32] = {};
              if (ocol < oW) {
                // Adds the lanes at one tensor position into lane_sum. r and c are tensor
                // coordinates: the quotients select the block and the remainders the place in it,
                // so row 19 is row 3 of block row 2.
                const auto add = [&](const uint32_t* base, uint32_t r, uint32_t c, uint32_t k, uint32_t lanes) {
                  const uint8_t* ib = at_entry(base, (r / 8) * in->row_blocks + (c / cols) * in->depth_blocks + k);
                  for (uint32_t l = 0; l < lanes; ++l) lane_sum[l] += element<E>(ib, r % 8, c % cols, l);
                };
                // The last depth chunk may be partly filled: D = 40 gives 32 lanes, then 8.
                // Padding lanes must not enter the sums, as n does not count them.
                const uint32_t valid = std::min<uint32_t>(32, D > 32 * ok ? D - 32 * ok : 0);
                if constexpr (Case == 1) {
                  for (uint32_t bb = 0; bb < nb; ++bb) add(table + bb * in_per_batch, orow, ocol, ok, valid);
                } else if constexpr (Case == 2) {
                  for (uint32_t r = 0; r < H; ++r) add(src, r, ocol, ok, valid);
                } else if constexpr (Case == 4) {
                  for (uint32_t c = 0; c < W; ++c) add(src, orow, c, ok, valid);
                } else if constexpr (Case == 6) {
                  for (uint32_t r = 0; r < H; ++r)
                    for (uint32_t c = 0; c < W; ++c) add(src, r, c, ok, valid);
                } else {
                  uint32_t total = 0;
                  for (uint32_t k = 0; k < chunks; ++k) {
                    // add() accumulates, so without clearing here the lanes of earlier chunks
                    // would be counted again in total.
                    std::fill(lane_sum, lane_sum + 32, 0u);
                    add(src, orow, ocol, k, std::min<uint32_t>(32, D - 32 * k));
                    for (uint32_t l = 0; l < 32; ++l) total += lane_sum[l];
                  }
                  std::fill(lane_sum, lane_sum + 32, 0u);
                  // The depth sum is parked in lane 0, where the write loop below picks it up.
                  lane_sum[0] = total;
                }
              }
              for (uint32_t l = 0; l < 32; ++l) {
                uint32_t v = 0;
                if (ocol < oW) {
                  if constexpr (Case == 8)
                    v = l % 4 == 0 ? rq(lane_sum[0]) : 0;
                  else
                    v = 32 * ok + l < oD ? rq(lane_sum[l]) : 0;
                }
                // All 32 lanes are written even when fewer are valid. Padding gets a raw 0, not
                // the output offset.
                put<E>(blk, rr, cc, l, v);
              }
            }
          }
        }
  }
}

// The exact sum of n contiguous elements, modulo 2^32: bytes by sums of
// absolute differences against zero, halfwords widened to words.
template <typename T>
SARN_INLINE uint32_t run_sum(const T* p, uint32_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i v = zero;
  uint32_t i = 0;
  if constexpr (sizeof(T) == 1) {
    for (; i + 32 <= n; i += 32) {
      // Each call yields two partial sums, one in each 64-bit half and at most 8 x 255 = 2040, so
      // the additions are 64-bit.
      v = _mm_add_epi64(v, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
      v = _mm_add_epi64(v, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)), zero));
    }
    v = _mm_add_epi64(v, _mm_srli_si128(v, 8));
  } else {
    for (; i + 8 <= n; i += 8) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // Interleaving with zero widens the halfwords as unsigned, so codes from 32768 up stay
      // positive.
      v = _mm_add_epi32(v, _mm_add_epi32(_mm_unpacklo_epi16(x, zero), _mm_unpackhi_epi16(x, zero)));
    }
    v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
    // The two folds bring the four word sums down into the lowest word.
    v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
  }
  uint32_t s = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
  // Takes the elements that do not fill a vector step: of 37 bytes, 32 go through the loop above
  // and 5 through this one.
  for (; i < n; ++i) s += p[i];
  return s;
}

// acc[k] += p[k] for k < n (n at most 64), widened to words.
template <typename T>
SARN_INLINE void add_lanes(uint32_t* acc, const T* p, uint32_t n) {
  const __m128i zero = _mm_setzero_si128();
  constexpr uint32_t L = 16 / sizeof(T);
  uint32_t k = 0;
  for (; k + L <= n; k += L) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    // acc must be 16-byte aligned, since the loads and stores through a are the aligned forms. k
    // moves in steps of 16 or 8 words, which keeps the alignment; p may have any alignment.
    __m128i* a = reinterpret_cast<__m128i*>(acc + k);
    if constexpr (sizeof(T) == 1) {
      // Two rounds of unpacking turn 16 bytes into four vectors of words, low half first, so that
      // byte k lands in acc[k].
      const __m128i lo = _mm_unpacklo_epi8(x, zero), hi = _mm_unpackhi_epi8(x, zero);
      _mm_store_si128(a, _mm_add_epi32(_mm_load_si128(a), _mm_unpacklo_epi16(lo, zero)));
      _mm_store_si128(a + 1, _mm_add_epi32(_mm_load_si128(a + 1), _mm_unpackhi_epi16(lo, zero)));
      _mm_store_si128(a + 2, _mm_add_epi32(_mm_load_si128(a + 2), _mm_unpacklo_epi16(hi, zero)));
      _mm_store_si128(a + 3, _mm_add_epi32(_mm_load_si128(a + 3), _mm_unpackhi_epi16(hi, zero)));
    } else {
      _mm_store_si128(a, _mm_add_epi32(_mm_load_si128(a), _mm_unpacklo_epi16(x, zero)));
      _mm_store_si128(a + 1, _mm_add_epi32(_mm_load_si128(a + 1), _mm_unpackhi_epi16(x, zero)));
    }
  }
  for (; k < n; ++k) acc[k] += p[k];
}

// Input is laid out as [O][A][M][B][I] and summed over A and B into [O][M][I]. With A = 2, M = 3,
// B = 4 and I = 5, the element o = 0, a = 1, m = 2, b = 3, k = 0 sits at ((1 x 3 + 2) x 4 + 3) x 5
// = 115, and its sum goes to output 2 x 5 = 10.
template <typename T>
void flat_plain(void* out_t, const void* in_t, uint32_t O, uint32_t A, uint32_t M, uint32_t B, uint32_t I,
                uint32_t offsets, uint32_t scale) {
  const T* in = static_cast<const T*>(tensor_data(in_t));
  T* out = static_cast<T*>(tensor_data(out_t));
  const Requant<T> rq(A * B, offsets, scale);
  // 64 lanes of k at a time, summed over every (a, b) row in words.
  constexpr uint32_t kLanes = 64;
  for (uint32_t o = 0; o < O; ++o)
    for (uint32_t m = 0; m < M; ++m)
      for (uint32_t k0 = 0; k0 < I; k0 += kLanes) {
        const uint32_t nk = std::min(kLanes, I - k0);
        // Cleared for each output group, and aligned because add_lanes uses aligned loads and
        // stores.
        alignas(16) uint32_t acc[kLanes] = {};
        for (uint32_t a = 0; a < A; ++a)
          for (uint32_t b = 0; b < B; ++b) add_lanes(acc, in + ((((o * A + a) * M + m) * B + b) * I) + k0, nk);
        for (uint32_t k = 0; k < nk; ++k) out[(o * M + m) * I + k0 + k] = rq(acc[k]);
      }
}

// Requantizes the first count sums of the buffer, then advances st->out past the results and
// resets the count, so successive flushes write one contiguous output. n, offsets and scale must
// be set before the first flush. A count of 0 writes nothing.
template <typename T>
void flush_buffer(SarnReduceBuffer* st, int32_t count) {
  const Requant<T> rq(static_cast<uint32_t>(st->n), st->offsets, st->scale);
  for (int32_t i = 0; i < count; ++i) {
    const T v = rq(load_scalar<uint32_t>(st->sums.bytes + 4 * i));
    store_scalar<T>(st->out + sizeof(T) * static_cast<uint32_t>(i), v);
  }
  st->out += sizeof(T) * static_cast<uint32_t>(count);
  st->count = 0;
}

// Sums of [R][O][A][M][B] over R, A and B, collected 32 at a time.
template <typename T>
void flat_buffered(void* out_t, const void* in_t, uint32_t R, uint32_t O, uint32_t A, uint32_t M, uint32_t B,
                   uint32_t offsets, uint32_t scale) {
  const T* in = static_cast<const T*>(tensor_data(in_t));
  SarnReduceBuffer st;
  st.out = static_cast<uint8_t*>(tensor_data(out_t));
  st.count = 0;
  st.stride = sizeof(T);
  st.n = static_cast<int32_t>(R * A * B);
  st.scale = scale;
  st.offsets = offsets;
  // Number of elements in one slice of R, the step between the slices that contribute to the same
  // output.
  const uint32_t outer = O * A * M * B;
  for (uint32_t o = 0; o < O; ++o)
    for (uint32_t m = 0; m < M; ++m) {
      // One sum for each (o, m), gathered over every r and a; the B elements are contiguous, so
      // run_sum takes them in one go.
      uint32_t s = 0;
      for (uint32_t r = 0; r < R; ++r)
        for (uint32_t a = 0; a < A; ++a) {
          s += run_sum(in + r * outer + ((o * A + a) * M + m) * B, B);
        }
      store_scalar<uint32_t>(st.sums.bytes + 4 * static_cast<uint32_t>(st.count), s);
      // Flushing at 32 also resets the count that indexes the next store. With O x M = 70 there
      // are flushes of 32 and 32 here and one of 6 after the loops.
      if (++st.count == 32) flush_buffer<T>(&st, 32);
    }
  flush_buffer<T>(&st, st.count);
}

}  // namespace

// Defined apart from the other cases because only the batch reduction needs in_batch_entries.
ZP_API void sarn_reduce_sum_u8_case_1(uint8_t* const* out, const CroutonBatchDesc* in, int32_t batches,
                                      int32_t out_row_stride, int32_t out_col_stride, int32_t in_batch_entries,
                                      uint32_t offsets, uint32_t scale) {
  crouton_case<1, 1>(out, in, batches, out_row_stride, out_col_stride, in_batch_entries, offsets, scale);
}
ZP_API void sarn_reduce_sum_u16_case_1(uint8_t* const* out, const CroutonBatchDesc* in, int32_t batches,
                                       int32_t out_row_stride, int32_t out_col_stride, int32_t in_batch_entries,
                                       uint32_t offsets, uint32_t scale) {
  crouton_case<2, 1>(out, in, batches, out_row_stride, out_col_stride, in_batch_entries, offsets, scale);
}

// Builds the entry points for the remaining cases from width tag, element size and case number:
// (u8, 1, 6) defines sarn_reduce_sum_u8_case_6, which calls crouton_case<1, 6>. The 0 stands in
// for in_batch_entries, which is read only in case 1.
#define SARN_REDUCE_CASE(w, e, n)                                                                                   \
  ZP_API void sarn_reduce_sum_##w##_case_##n(uint8_t* const* out, const CroutonBatchDesc* in, int32_t batches,    \
                                             int32_t out_row_stride, int32_t out_col_stride, uint32_t offsets, \
                                             uint32_t scale) {                                                     \
    crouton_case<e, n>(out, in, batches, out_row_stride, out_col_stride, 0, offsets, scale);                      \
  }
SARN_REDUCE_CASE(u8, 1, 2)
SARN_REDUCE_CASE(u8, 1, 4)
SARN_REDUCE_CASE(u8, 1, 6)
SARN_REDUCE_CASE(u8, 1, 8)
SARN_REDUCE_CASE(u16, 2, 2)
SARN_REDUCE_CASE(u16, 2, 4)
SARN_REDUCE_CASE(u16, 2, 6)
SARN_REDUCE_CASE(u16, 2, 8)
#undef SARN_REDUCE_CASE

ZP_API void sarn_reduce_sum_u8_requant(void* out, const void* in, int32_t, int32_t A, int32_t M, int32_t B, int32_t I,
                                       uint32_t offsets, uint32_t scale) {
  // O is fixed at 1 and the unnamed argument is ignored, so the input is taken as [A][M][B][I].
  flat_plain<uint8_t>(out, in, 1, A, M, B, I, offsets, scale);
}
ZP_API void sarn_reduce_sum_u16_requant(void* out, const void* in, int32_t, int32_t A, int32_t M, int32_t B,
                                        int32_t I, uint32_t offsets, uint32_t scale) {
  flat_plain<uint16_t>(out, in, 1, A, M, B, I, offsets, scale);
}
ZP_API void sarn_reduce_sum_u8_5d_requant(void* out, const void* in, int32_t O, int32_t A, int32_t M, int32_t B,
                                          int32_t I, uint32_t offsets, uint32_t scale) {
  flat_plain<uint8_t>(out, in, O, A, M, B, I, offsets, scale);
}
ZP_API void sarn_reduce_sum_u16_5d_requant(void* out, const void* in, int32_t O, int32_t A, int32_t M, int32_t B,
                                           int32_t I, uint32_t offsets, uint32_t scale) {
  flat_plain<uint16_t>(out, in, O, A, M, B, I, offsets, scale);
}

ZP_API void sarn_reduce_sum_u8_requant_buffered(void* out, const void* in, int32_t O, int32_t A, int32_t M, int32_t B,
                                                uint32_t offsets, uint32_t scale) {
  // With R = 1 the input is [O][A][M][B], and each (o, m) yields one output.
  flat_buffered<uint8_t>(out, in, 1, O, A, M, B, offsets, scale);
}
ZP_API void sarn_reduce_sum_u16_requant_buffered(void* out, const void* in, int32_t O, int32_t A, int32_t M, int32_t B,
                                                 uint32_t offsets, uint32_t scale) {
  flat_buffered<uint16_t>(out, in, 1, O, A, M, B, offsets, scale);
}
ZP_API void sarn_reduce_sum_u8_5d_requant_buffered(void* out, const void* in, int32_t R, int32_t O, int32_t A,
                                                   int32_t M, int32_t B, uint32_t offsets, uint32_t scale) {
  flat_buffered<uint8_t>(out, in, R, O, A, M, B, offsets, scale);
}
ZP_API void sarn_reduce_sum_u16_5d_requant_buffered(void* out, const void* in, int32_t R, int32_t O, int32_t A,
                                                    int32_t M, int32_t B, uint32_t offsets, uint32_t scale) {
  flat_buffered<uint16_t>(out, in, R, O, A, M, B, offsets, scale);
}

// Works on a state filled by the caller; count, not state->count, decides how many sums are
// converted.
ZP_API void sarn_reduce_sum_u8_requant_flush(SarnReduceBuffer* state, int32_t count) {
  flush_buffer<uint8_t>(state, count);
}
ZP_API void sarn_reduce_sum_u16_requant_flush(SarnReduceBuffer* state, int32_t count) {
  flush_buffer<uint16_t>(state, count);
}

// Sums over depth into plain rows of bytes, out_row_length apart. The row count comes from the
// argument, not the descriptor. Unlike Requant, the input offset is removed from the sum itself
// before scaling.
ZP_API void sarn_reducesum_depth_u8(uint8_t* out, const CroutonBatchDesc* in, uint32_t offsets, uint32_t scale,
                                    int32_t rows, int32_t out_row_length) {
  const uint32_t* table = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(in->blocks));
  const uint32_t D = in->depth, chunks = (D + 31) / 32;
  const uint32_t m = scale_word_multiplier(scale), s1 = scale_word_shift(scale), s2 = scale_word_preshift(scale);
  // Accumulators start at -N x input offset.
  const int32_t start = -static_cast<int32_t>(D * static_cast<uint32_t>(offset_word_input(offsets)));
  for (int32_t r = 0; r < rows; ++r) {
    uint8_t* dst = out + r * out_row_length;
    for (uint32_t c = 0; c < in->width; ++c) {
      int32_t s = start;
      for (uint32_t k = 0; k < chunks; ++k) {
        const uint8_t* blk = at_entry(table, (static_cast<uint32_t>(r) / 8) * in->row_blocks + (c / 8) * in->depth_blocks + k);
        // Padding lanes of the last chunk are left out, matching the D elements that start
        // accounts for.
        const uint32_t valid = std::min<uint32_t>(32, D - 32 * k);
        for (uint32_t l = 0; l < valid; ++l) s += blk[crouton_byte_offset(1, static_cast<uint32_t>(r) % 8, c % 8, l)];
      }
      // s can be negative, so the pre-shift is done on its unsigned bits.
      const int32_t p = q15_product<int32_t>(static_cast<int32_t>(s2 < 32 ? static_cast<uint32_t>(s) << s2 : 0u), m);
      const int64_t v = rounding_shift<int64_t>(p, s1);
      // The output offset is added after the rounding shift, whereas Requant adds it scaled by
      // 2^s1 before: p = 100, s1 = 2 and offset 3 give 25 + 3 here and (100 + 12) >> 2 there, both
      // 28. The 64-bit v keeps the addition from overflowing before it is saturated.
      dst[c] = saturate<uint8_t>(saturate<int16_t>(saturate<int32_t>(v + offset_word_output(offsets))));
    }
  }
}
