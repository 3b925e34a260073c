// Byte table lookups, the four-point Hadamard butterfly, center-size box
// decoding and the u16 GELU.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/sarn_vec.h"
#include "lookup_transform.h"
#include "search_sort.h"

using namespace sarn;

// ---- Table lookup ---------------------------------------------------------------

ZP_API void sarn_table_lookup_flat_u8(uint8_t* out, const uint8_t* in, const uint8_t* table, int32_t n) {
  if (n <= 0) return;
  uint8_t t[256];
  // The private copy keeps lookups correct even if the output overlaps the table. It reads all 256
  // entries, so the caller must supply a full table whatever values the input holds.
  std::memcpy(t, table, sizeof t);
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    uint8_t v[16];
    // All 16 results are gathered before any is stored, so the transform also works with out equal
    // to in.
    for (int j = 0; j < 16; ++j) v[j] = t[in[i + j]];
    std::memcpy(out + i, v, 16);
  }
  for (; i < n; ++i) out[i] = t[in[i]];
}

ZP_API void sarn_table_lookup_crouton_u8(const CroutonBatchDesc* out, const CroutonBatchDesc* in,
                                         const uint8_t* table, int32_t offset_flag, int32_t rows_per_block) {
  const auto* otab = reinterpret_cast<uint8_t* const*>(static_cast<uintptr_t>(out->blocks));
  const auto* itab = reinterpret_cast<const uint8_t* const*>(static_cast<uintptr_t>(in->blocks));
  // The extents come from the input alone; the output descriptor supplies just its block table and
  // strides, so it must have a block for each one visited here.
  const uint32_t rblocks = (in->height + kBlockRows - 1) / kBlockRows;
  const uint32_t cblocks = (in->width + 7) / 8;
  const uint32_t chunks = (in->depth + kDepthChunk - 1) / kDepthChunk;
  // Zero or negative rows leave the output untouched, and larger requests stop at the end of a
  // block.
  const uint32_t rows = static_cast<uint32_t>(std::clamp<int32_t>(rows_per_block, 0, kBlockRows));
  uint8_t t[256];
  std::memcpy(t, table, sizeof t);
  // Shallow tensors: only the few valid lanes of each column carry data.
  const bool shallow = offset_flag == 0 && in->height != 0 && in->height % kBlockRows == 0 && in->depth <= 4;
  for (uint32_t rb = 0; rb < rblocks; ++rb)
    for (uint32_t cb = 0; cb < cblocks; ++cb)
      for (uint32_t ch = 0; ch < chunks; ++ch) {
        const uint8_t* src = itab[rb * in->row_blocks + cb * in->depth_blocks + ch];
        uint8_t* dst = otab[rb * out->row_blocks + cb * out->depth_blocks + ch];
        // In the shallow case the lanes past the depth keep their old output bytes: with depth 3,
        // position 1 writes bytes 32 to 34 only. The other path maps whole rows, padding lanes
        // included.
        if (shallow) {
          for (uint32_t p = 0; p < rows * 8; ++p)
            for (uint32_t k = 0; k < in->depth; ++k) dst[32 * p + k] = t[src[32 * p + k]];
        } else {
          for (uint32_t j = 0; j < rows * kBlockRowBytes; ++j) dst[j] = t[src[j]];
        }
      }
}

// ---- Hadamard butterfly -----------------------------------------------------------

namespace {

// Transforms four blocks, stride entries apart, in place. The first stage halves and the second
// does not, so results are half the plain sums: 10, 4, 6, 2 gives u=7, v=3, w=4, z=2 and stores
// 11, 5, 3, 1. entries must not exceed stride, or a block would be transformed twice.
template <bool kOffset>
void hadamard(uint16_t* const* cursor, int32_t stride, int32_t entries, int32_t vectors, int32_t limit,
              int32_t in_offset) {
  const uint32_t elems = static_cast<uint32_t>(std::clamp<int32_t>(vectors, 0, 16)) * 64;
  const uint16_t off = kOffset ? static_cast<uint16_t>(in_offset) : 0;
  const int64_t step = 4 * int64_t{stride};
  // The limit is compared with four times the table index: stride 2 and limit 64 run the groups at
  // 0 and 8. A limit of 0 or less runs none.
  for (int64_t base = 0; 4 * base < limit; base += step) {
    for (int64_t j = base; j < base + entries; ++j) {
      uint16_t* b0 = cursor[j];
      uint16_t* b1 = cursor[j + stride];
      uint16_t* b2 = cursor[j + 2 * stride];
      uint16_t* b3 = cursor[j + 3 * stride];
      for (uint32_t e = 0; e < elems; ++e) {
        // The subtraction wraps at 16 bits before the sign is read: with offset 32768, 0 becomes
        // -32768 and 40000 becomes 7232. The offset is not added back, so the block holds signed
        // values afterwards.
        const int32_t a0 = static_cast<int16_t>(static_cast<uint16_t>(b0[e] - off));
        const int32_t a1 = static_cast<int16_t>(static_cast<uint16_t>(b1[e] - off));
        const int32_t a2 = static_cast<int16_t>(static_cast<uint16_t>(b2[e] - off));
        const int32_t a3 = static_cast<int16_t>(static_cast<uint16_t>(b3[e] - off));
        // Sums round up and differences round down, so u + v is exactly a0: 3 and 0 give 2 and 1.
        const int32_t u = (a0 + a1 + 1) >> 1, v = (a0 - a1) >> 1;
        const int32_t w = (a2 + a3 + 1) >> 1, z = (a2 - a3) >> 1;
        b0[e] = static_cast<uint16_t>(saturate<int16_t, int32_t>(u + w));
        b1[e] = static_cast<uint16_t>(saturate<int16_t, int32_t>(v + z));
        b2[e] = static_cast<uint16_t>(saturate<int16_t, int32_t>(u - w));
        b3[e] = static_cast<uint16_t>(saturate<int16_t, int32_t>(v - z));
      }
    }
    if (step <= 0) break;  // a stride of 0 names one group only
  }
}

}  // namespace

ZP_API void fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_qu16_q16(
    uint16_t* const* cursor, int32_t stride, int32_t entries, int32_t vectors, int32_t limit, int32_t in_offset) {
  hadamard<true>(cursor, stride, entries, vectors, limit, in_offset);
}
ZP_API void fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_q16_q16(
    uint16_t* const* cursor, int32_t stride, int32_t entries, int32_t vectors, int32_t limit) {
  hadamard<false>(cursor, stride, entries, vectors, limit, 0);
}
// The unnamed vector count is ignored; one vector of 64 elements per block is transformed.
ZP_API void fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_h1w1_qu16_q16(
    uint16_t* const* cursor, int32_t stride, int32_t entries, int32_t, int32_t limit, int32_t in_offset) {
  hadamard<true>(cursor, stride, entries, 1, limit, in_offset);
}
ZP_API void fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_h1w1_q16_q16(
    uint16_t* const* cursor, int32_t stride, int32_t entries, int32_t, int32_t limit) {
  hadamard<false>(cursor, stride, entries, 1, limit, 0);
}

// ---- Box decoding -----------------------------------------------------------------

namespace {

SARN_INLINE uint32_t fbits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

constexpr int64_t kOneQ30 = int64_t{1} << 30;
constexpr int64_t kLog2eQ30 = 1549082005;  // log2(e) x 2^30
constexpr int64_t kLn2Q30 = 744261118;     // ln(2) x 2^30

// 2^(f / 2^30) for |f| <= 2^29, in Q30: e^(f ln 2) by its Taylor series to
// degree 7 (below 0.05 ulp of single precision on this interval).
SARN_INLINE int64_t exp2_fraction(int64_t f) {
  // With |f| at most 2^29 the product stays below 2^59, well inside 64 bits.
  const int64_t x = (f * kLn2Q30) >> 30;
  static constexpr int64_t kInvFact[8] = {kOneQ30, kOneQ30, kOneQ30 / 2, kOneQ30 / 6,
                                          kOneQ30 / 24, kOneQ30 / 120, kOneQ30 / 720, kOneQ30 / 5040};
  int64_t p = kInvFact[7];
  // Horner's scheme from the highest power down, returning to Q30 after each product.
  for (int k = 6; k >= 0; --k) p = ((p * x) >> 30) + kInvFact[k];
  return p;
}

}  // namespace

// Writes |v| log2(e) as i + f with f in [-1/2, 1/2), then scales 2^f by 2^i. For v = 2 the product
// is about 2.885, so i = 3 and f = -0.115, and 0.924 x 8 gives 7.389. A negative v takes the
// reciprocal at the end.
float sarn::box_exp(float v) {
  // NaN must leave first: its magnitude bits would pass the range test below and come out as 0 or
  // infinity.
  if (std::isnan(v)) return v;
  const uint32_t b = fbits(v);
  const bool negative = b >> 31;
  const uint32_t mag = b & 0x7FFFFFFF;
  if (mag > 0x42D00000) return negative ? 0.0f : INFINITY;  // |v| > 104: beyond every float
  const int32_t ef = static_cast<int32_t>(mag >> 23);
  if (ef < 64) return 1.0f;  // |v| < 2^-63: the product rounds to 1
  // |v| log2(e) in Q30, from the 24-bit significand.
  const int64_t m = (mag & 0x7FFFFF) | 0x800000;
  const int32_t sh = 23 - (ef - 127);  // at least 17 here
  const int64_t p = m * kLog2eQ30;
  // The product is below 2^55, so a shift of 63 or more leaves nothing; testing for it also keeps
  // the shift counts defined.
  const int64_t y = sh >= 63 ? 0 : (p + (int64_t{1} << (sh - 1))) >> sh;
  int64_t i = y >> 30, f = y & (kOneQ30 - 1);
  // Moves f into the interval exp2_fraction accepts; i rises by one to keep the sum unchanged.
  if (f >= kOneQ30 / 2) f -= kOneQ30, ++i;
  // The extra -30 removes the Q30 scale of the fraction.
  const float r = std::ldexp(static_cast<float>(exp2_fraction(f)), static_cast<int>(i) - 30);
  return negative ? 1.0f / r : r;
}

namespace {

// Anchors are center y, center x, height, width; the result is the two corners, minimum first.
// Zero deltas return the anchor itself: (10, 20, 4, 8) becomes (8, 16, 12, 24).
SARN_INLINE void decode_box(float* o, const float* d, const float* a, const float* k) {
  const float yc = d[0] * k[0] * a[2] + a[0];
  const float xc = d[1] * k[1] * a[3] + a[1];
  const float h2 = box_exp(d[2] * k[2]) * a[2] * 0.5f;
  const float w2 = box_exp(d[3] * k[3]) * a[3] * 0.5f;
  o[0] = yc - h2;
  o[1] = xc - w2;
  o[2] = yc + h2;
  o[3] = xc + w2;
}

}  // namespace

ZP_API void decode_center_size_boxes_sarn(float* out, const float* deltas, const float* anchors, const float* scale,
                                          int32_t count) {
  if (count <= 0) return;
  float k[4];
  std::memcpy(k, scale, sizeof k);
  int32_t i = 0;
  for (; i + 16 <= count; i += 16)
    for (int32_t j = i; j < i + 16; ++j) decode_box(out + 4 * j, deltas + 4 * j, anchors + 4 * j, k);
  if (i == count) return;
  // The last partial group goes out as the first bytes of a vector pair.
  float group[64] = {};
  // Decoding into the zeroed group lets the store below write 16 bytes per remaining box, 48 for
  // three, and nothing past the last one.
  for (int32_t j = i; j < count; ++j) decode_box(group + 4 * (j - i), deltas + 4 * j, anchors + 4 * j, k);
  SarnVector v0, v1;
  std::memcpy(v0.bytes, group, 128);
  std::memcpy(v1.bytes, group + 32, 128);
  sarn_store_vector_bytes(out + 4 * i, 16 * (count - i), v0, v1);
}

// ---- GELU -------------------------------------------------------------------------

namespace {

constexpr int32_t kGeluC3[4] = {-19971, 19199, 0x0328, 0x0008};  // 0xB1FD, 0x4AFF read as signed
constexpr int32_t kGeluC2[4] = {0x2A4A, 0xD9B9, 0x0D84, 0x002C};
constexpr int32_t kGeluC1[4] = {0x4A2E, 0x6B91, 0x09AB, 0x002A};
constexpr int32_t kGeluC0[4] = {0x022B, 0x0001, 0x0FDD, 0x121E};

// A negative count shifts left, which apply_scale reaches when s2 is above 15. The caps keep both
// counts in the defined range.
SARN_INLINE int64_t shr(int64_t v, int32_t s) { return s >= 0 ? v >> std::min(s, 63) : v << std::min(-s, 31); }
// Halves round up: 5 shifted by 1 gives 3, and -5 gives -2.
SARN_INLINE int64_t round_shift(int64_t v, int32_t s) {
  return s <= 0 ? v : s > 62 ? 0 : (v + (int64_t{1} << (s - 1))) >> s;
}
// (v m) >> (15 - s2), rounding-shifted by s1 + extra, saturated to u16.
SARN_INLINE int64_t apply_scale(int64_t v, uint32_t w, int32_t extra) {
  const int64_t m = w & 0xFFFF;
  const int32_t s1 = static_cast<int32_t>((w >> 16) & 0xFF), s2 = static_cast<int32_t>(w >> 24);
  return saturate<uint16_t, int64_t>(round_shift(shr(v * m, 15 - s2), s1 + extra));
}

// Computes x times the normal distribution function on the distance d from the input offset. The
// polynomial p is that function's excess over one half, with 2048 standing for one half, so one
// table serves both signs. For d = 1000 and p = 1024, a positive input gives g = 750 and a
// negative one 250.
SARN_INLINE uint16_t gelu_one(int32_t x, uint32_t w1, uint32_t w2, int32_t in_off, int32_t out_off) {
  const bool negative = x < in_off;
  const int64_t d = negative ? in_off - x : x - in_off;
  const int64_t z = apply_scale(d, w2, 1);
  // z is saturated to 16 bits, so its top two bits always pick one of the four table columns;
  // 40000 falls in segment 2.
  const int32_t seg = static_cast<int32_t>(z >> 14);
  int64_t p = kGeluC3[seg];
  // The quadratic coefficient is stored with its sign flipped, hence the subtraction here and the
  // additions in the next two steps.
  p = saturate<int16_t, int64_t>((p * z - int64_t{kGeluC2[seg]} * 32768) >> 16);
  p = saturate<int16_t, int64_t>((p * z + int64_t{kGeluC1[seg]} * 32768) >> 16);
  p = saturate<int16_t, int64_t>((p * z + int64_t{kGeluC0[seg]} * 32768) >> 16);
  p = saturate<int16_t, int64_t>(p - 277);
  // Saturation stops the negative side at 0 if p exceeds 2048.
  const int64_t phi = negative ? saturate<uint16_t, int64_t>(2048 - p) : 2048 + p;
  const int64_t g = saturate<uint16_t, int64_t>((d * phi + 2048) >> 12);
  const int64_t y = apply_scale(g, w1, 0);
  return saturate<uint16_t>(negative ? out_off - y : out_off + y);
}

}  // namespace

ZP_API void gelu_u16_crouton(uint16_t* const* out, const uint16_t* const* in, int32_t nblocks, int32_t rows,
                             uint32_t scale1, uint32_t scale2, int32_t in_offset, int32_t out_offset) {
  // Two vectors per row, at least the three of the pipelined loop.
  const int32_t vectors = std::clamp(2 * std::clamp(rows, 0, 8), 3, 16);
  // Even with rows at 0 or 1, 192 elements are read and written per block, so both blocks must
  // hold at least 384 bytes.
  for (int32_t b = 0; b < nblocks; ++b) {
    const uint16_t* src = in[b];
    uint16_t* dst = out[b];
    for (int32_t e = 0; e < vectors * 64; ++e) dst[e] = gelu_one(src[e], scale1, scale2, in_offset, out_offset);
  }
}
