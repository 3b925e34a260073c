// Depthwise convolution kernels: one walk per element size and input form,
// the named kernels being its instances at their window, stride and origin.
#include "depthwise_kernels.h"

#include <algorithm>

#include "kernels/crouton_walk.h"
#include "kernels/sse_forms.h"

namespace {

using sarn::kDepthChunk;

// Selects both the element size and the input addressing in dwconv. Crouton8 and Sm2x2 read and
// write bytes and Crouton16 two-byte elements; Sm2x2 changes only how the input is addressed, the
// output going through the same region lookup in each form.
enum class Form { Crouton8, Sm2x2, Crouton16 };

// Tap (ky, kx) of channel k of a chunk's weight group: K rows of G vectors.
int32_t tap(const uint8_t* group, uint32_t g_per_row, uint32_t ky, uint32_t kx, uint32_t k) {
  // The first vector of a row holds columns 0 to 2 in bytes 0 to 2; each later vector holds two
  // columns, in bytes 1 and 2. So kx = 2 gives g = 0, p = 2, while kx = 3 gives g = 1, p = 1 and
  // kx = 6 gives g = 2, p = 2.
  const uint32_t g = kx == 0 ? 0 : (kx - 1) / 2, p = kx - 2 * g;
  const uint8_t* e = group + 128 * (ky * g_per_row + g) + 4 * k;
  // Byte 3 of the channel's word packs the upper two bits of its taps, tap p at bits 2p and 2p +
  // 1, read as signed -2 to 1. A low byte of 16 with upper bits 3 is 16 - 256 = -240; the full
  // range is -512 to 511.
  const int32_t hi = (e[3] >> (2 * p)) & 3;
  return int32_t(e[p]) + 256 * (hi >= 2 ? hi - 4 : hi);
}

// The requantization of one accumulator with its channel's scale word.
int64_t requant(int32_t acc, uint32_t scale, uint32_t r) {
  // The low seven bits are a signed shift, left when positive: 3 stays 3 and 125 becomes -3. The
  // multiplier sits in the upper half; bits 7 to 15 are ignored.
  int32_t s = int32_t(scale & 0x7F);
  if (s >= 64) s -= 128;
  const int32_t m = int16_t(uint16_t(scale >> 16));
  int32_t t;
  // Shift counts of 32 or more are undefined in C++, so both extremes are spelled out: everything
  // shifted out on the left, only the sign left on the right. Left shifts in range drop high bits
  // without saturating.
  if (s >= 32) t = 0;
  else if (s >= 0) t = int32_t(uint32_t(acc) << s);
  else if (s > -32) t = acc >> -s;
  else t = acc >> 31;
  // Only m = -32768 with t = -2^31 exceeds 32 bits here, giving 2^31, which saturates.
  int64_t p = sarn::saturate<int32_t>((int64_t{m} * t) >> 15);
  // Adds half a unit before the shift, so ties round up, and saturates that sum first. With acc =
  // 1000, s = 3, m = 16384 and r = 4: t = 8000, p = 4000, and (4000 + 8) >> 4 = 250. The r > 0
  // test keeps r - 1 from wrapping.
  if (r > 0) p = sarn::saturate<int32_t>(p + (int64_t{1} << (r - 1))) >> r;
  return p;
}

// What sets one named kernel apart from another: window side, step, origin code and form. The code
// only reaches region_at_code, so it has no effect for Sm2x2.
struct Conv {
  uint32_t k, stride, code;
  Form form;
};

// A pixel's 32 channels in an 8-bit crouton (blocks of 8 x 8 x 32).
inline uint8_t* pixel(const sarn::CroutonRegion& g, uint32_t row, uint32_t col, uint32_t chunk) {
  // The region's origin is added before the split into block and offset, so a shifted window can
  // cross a block edge anywhere. With a zero origin, row 9 and column 10 fall in block row 1,
  // block column 1, at byte 1 * 256 + 2 * 32 = 320.
  const uint32_t rr = row + g.r0, cc = col + g.c0;
  const uint32_t entry = g.d->blocks + 4 * ((rr / 8) * g.d->row_blocks + (cc / 8) * g.d->depth_blocks + chunk);
  return sarn::table_block(entry) + (rr % 8) * 256 + (cc % 8) * 32;
}

// 8-bit croutons hold a pixel's 32 channels in 32 adjacent bytes. Eight
// channels a step: the nine taps in pairs, each pair one multiply-add of two
// pixels' bytes with the pair's weights (16-bit, exact: |tap| <= 512, code
// <= 255), into 32-bit sums that wrap as the element walk's do. The
// requantization runs on the vectors where every channel of the chunk has a
// left shift in [0, 32) and a multiplier above -2^15 (what the table builder
// writes): t = sum x 2^s, then (M t) >> 15 as M (t >> 15) + ((M (t & 0x7FFF))
// >> 15), exact in 32 bits for such M. Other tables, and windows that reach
// past the input, take the element walk.
constexpr uint32_t kTaps = 9, kPairs = 5;

bool table_fits_vectors(const int32_t* par, uint32_t lanes) {
  for (uint32_t k = 0; k < lanes; ++k) {
    int32_t s = int32_t(uint32_t(par[k]) & 0x7F);
    if (s >= 64) s -= 128;
    const int32_t m = int16_t(uint16_t(uint32_t(par[k]) >> 16));
    // A multiplier of -32768 is refused because its product with t >> 15 = -65536 would be 2^31,
    // one more than a 32-bit lane can hold. Only the live lanes are tested, so unused table
    // entries cannot force the slower path.
    if (s < 0 || s >= 32 || m == -32768) return false;
  }
  return true;
}

// The 3 x 3 window is built in and cv.k is not consulted. The caller must have checked that each
// window lies inside the input, since taps are read without a bounds test, and must pass r in 0 to
// 31.
void dwconv_crouton8(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                     const int32_t* params, uint32_t r, Conv cv) {
  namespace sse = sarn::sse;
  const sarn::CroutonRegion o = sarn::region(out, 1);
  const sarn::CroutonRegion src = sarn::region_at_code(in, 1, cv.code);
  const __m128i round = _mm_set1_epi32(r > 0 ? int32_t(1u << (r - 1)) : 0);
  // The largest value that can take the rounding term without overflowing. Lanes above it are set
  // to the 32-bit maximum before the shift, which reproduces the saturation in requant.
  const __m128i below_max = _mm_set1_epi32(r > 0 ? int32_t(0x7FFFFFFFu - (1u << (r - 1))) : 0x7FFFFFFF);
  const __m128i low15 = _mm_set1_epi32(0x7FFF);
  const __m128i shift = _mm_cvtsi32_si128(int(r));
  for (uint32_t chunk = 0; chunk < o.chunks(); ++chunk) {
    const uint8_t* group = weights + size_t{128 * 3} * chunk;
    // Each chunk has 64 words: 32 scale words, then 32 starting values for the accumulators.
    const int32_t* par = params + 64 * chunk;
    const uint32_t lanes = std::min(kDepthChunk, o.depth() - chunk * kDepthChunk);
    // Rounded up, so 20 lanes make three groups, the last half used. Its spare lanes are computed
    // like the others and dropped at the store.
    const uint32_t groups = (lanes + 7) / 8;
    // Tap pairs (2p, 2p + 1), the ninth with 0: per group of eight channels
    // two vectors of (tap a, tap b) for channels 0-3 and 4-7.
    alignas(16) int16_t pairs[4][kPairs][16];
    alignas(16) int32_t mult[kDepthChunk], m16[kDepthChunk];
    for (uint32_t g = 0; g < groups; ++g)
      for (uint32_t p = 0; p < kPairs; ++p)
        for (uint32_t c = 0; c < 8; ++c) {
          const uint32_t k = 8 * g + c, ta = 2 * p, tb = 2 * p + 1;
          pairs[g][p][2 * c] = int16_t(tap(group, 1, ta / 3, ta % 3, k));
          // The last pair has ta = 8 and tb = 9; without the test, tb / 3 = 3 would read a fourth
          // weight row, outside this chunk's group.
          pairs[g][p][2 * c + 1] = tb < kTaps ? int16_t(tap(group, 1, tb / 3, tb % 3, k)) : int16_t(0);
        }
    // Decided for the whole chunk: one unsuitable channel sends all its lanes through requant,
    // though the sums are still formed on vectors.
    const bool vectors = table_fits_vectors(par, lanes);
    // The loop reads all 32 scale words even when fewer lanes are live, so the table needs
    // full-size chunks, the last one included.
    for (uint32_t k = 0; k < kDepthChunk; ++k) {
      // A left shift by s becomes a multiplication by 2^s, which allows a different shift in each
      // lane. For s = 31 the factor is negative as a signed number, but the low 32 bits of the
      // product are still right.
      mult[k] = vectors && k < lanes ? int32_t(1u << (uint32_t(par[k]) & 0x7F)) : 0;
      m16[k] = int16_t(uint16_t(uint32_t(par[k]) >> 16));
    }
    for (uint32_t y = 0; y < o.height(); ++y)
      for (uint32_t x = 0; x < o.width(); ++x) {
        const uint8_t* px[kTaps + 1];
        // Each tap gets its own address because neighbouring pixels may lie in different blocks.
        // Tap t is row t / 3, column t % 3, the same order as in the weight pairs.
        for (uint32_t t = 0; t < kTaps; ++t) px[t] = pixel(src, y * cv.stride + t / 3, x * cv.stride + t % 3, chunk);
        px[kTaps] = px[0];  // read with the zero tap
        uint8_t* d = pixel(o, y, x, chunk);
        for (uint32_t g = 0; g < groups; ++g) {
          // The sums start from the chunk's second 32 words: lo carries channels 0 to 3 of the
          // group, hi channels 4 to 7.
          __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(par + 32 + 8 * g));
          __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(par + 36 + 8 * g));
          for (uint32_t p = 0; p < kPairs; ++p) {
            const __m128i a = sse::cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(px[2 * p] + 8 * g)));
            const __m128i b =
                sse::cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(px[2 * p + 1] + 8 * g)));
            const __m128i w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(pairs[g][p]));
            const __m128i w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(pairs[g][p] + 8));
            // Interleaving a and b puts one channel's two pixels side by side, matching the weight
            // layout, so the multiply-add yields a * wa + b * wb per channel.
            lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w0));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), w1));
          }
          if (!vectors) {
            alignas(16) int32_t acc[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(acc), lo);
            _mm_store_si128(reinterpret_cast<__m128i*>(acc + 4), hi);
            for (uint32_t c = 0; c < 8 && 8 * g + c < lanes; ++c)
              d[8 * g + c] = sarn::saturate<uint8_t>(requant(acc[c], uint32_t(par[8 * g + c]), r));
            continue;
          }
          __m128i q[2];
          for (uint32_t h = 0; h < 2; ++h) {
            const __m128i t = sse::mullo_epi32(h ? hi : lo,
                                               _mm_load_si128(reinterpret_cast<const __m128i*>(mult + 8 * g + 4 * h)));
            const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(m16 + 8 * g + 4 * h));
            // For m = 16384 and t = 40000 the parts are 16384 * 1 and (16384 * 7232) >> 15 = 3616,
            // together 20000, the same as (m * t) >> 15.
            __m128i v = _mm_add_epi32(sse::mullo_epi32(m, _mm_srai_epi32(t, 15)),
                                      _mm_srai_epi32(sse::mullo_epi32(m, _mm_and_si128(t, low15)), 15));
            if (r > 0) {
              const __m128i over = _mm_cmpgt_epi32(v, below_max);
              v = _mm_or_si128(_mm_andnot_si128(over, _mm_add_epi32(v, round)),
                               _mm_and_si128(over, _mm_set1_epi32(0x7FFFFFFF)));
              v = _mm_sra_epi32(v, shift);
            }
            q[h] = v;
          }
          // Narrowing first to signed 16 bits and then to unsigned 8 bits, saturating both times,
          // equals one clamp to 0 to 255.
          const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_setzero_si128());
          if (8 * g + 8 <= lanes) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 8 * g), bytes);
          } else {
            alignas(16) uint8_t b8[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(b8), bytes);
            // A partial group goes through a buffer so that the bytes after the last channel keep
            // their contents.
            for (uint32_t c = 0; 8 * g + c < lanes; ++c) d[8 * g + c] = b8[c];
          }
        }
      }
  }
}

// The named kernels end up here. The zero-size tests must precede the height - 1 and width - 1
// subtractions, which would wrap. With stride 2, four output rows need 3 * 2 + 3 = 9 input rows
// for the vector walk; with fewer, the element walk runs.
void dwconv(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights, const int32_t* params,
            uint32_t shift_word, Conv cv) {
  // Windows inside the input: the vector walk (no tap to skip).
  if (cv.form == Form::Crouton8 && cv.k == 3 && out->height > 0 && out->width > 0 &&
      uint64_t{out->height - 1} * cv.stride + 3 <= in->height && uint64_t{out->width - 1} * cv.stride + 3 <= in->width)
    return dwconv_crouton8(out, in, weights, params, shift_word & 31, cv);
  const uint32_t elem = cv.form == Form::Crouton16 ? 2 : 1;
  const uint32_t g_per_row = cv.k <= 3 ? 1 : cv.k / 2;  // 1, 1, 2, 3 for K = 2, 3, 5, 7
  // One chunk's weights: 128 * 5 * 2 = 1280 bytes for K = 5, and 128 * 7 * 3 = 2688 for K = 7.
  const uint32_t group_bytes = 128 * cv.k * g_per_row;
  const uint32_t r = shift_word & 31;
  const sarn::CroutonRegion o = sarn::region(out, elem);
  const sarn::CroutonRegion src = cv.form == Form::Sm2x2 ? sarn::region(in, 1) : sarn::region_at_code(in, elem, cv.code);
  const uint32_t H = in->height, W = in->width;
  auto load = [&](uint32_t y, uint32_t x, uint32_t ch) -> int32_t {
    if (cv.form == Form::Sm2x2)
      return *(src.block(y, x, ch / kDepthChunk) + sarn::sm2x2_offset(y % 8, x % 8, ch % kDepthChunk));
    if (cv.form == Form::Crouton16) return sarn::load_scalar<uint16_t>(src.at(y, x, ch));
    return *src.at(y, x, ch);
  };
  for (uint32_t chunk = 0; chunk < o.chunks(); ++chunk) {
    const uint8_t* group = weights + size_t{group_bytes} * chunk;
    const int32_t* par = params + 64 * chunk;
    const uint32_t lanes = std::min(kDepthChunk, o.depth() - chunk * kDepthChunk);
    for (uint32_t y = 0; y < o.height(); ++y)
      for (uint32_t x = 0; x < o.width(); ++x)
        for (uint32_t kk = 0; kk < lanes; ++kk) {
          const uint32_t ch = chunk * kDepthChunk + kk;
          // Unsigned, so that overflow wraps by definition and gives the same bits as the vector
          // sums.
          uint32_t acc = uint32_t(par[32 + kk]);
          for (uint32_t ky = 0; ky < cv.k; ++ky) {
            const uint32_t iy = y * cv.stride + ky;
            // Taps below the last input row, like those right of the last column, add nothing, as
            // if the input there were zero.
            if (iy >= H) continue;
            for (uint32_t kx = 0; kx < cv.k; ++kx) {
              const uint32_t ix = x * cv.stride + kx;
              if (ix >= W) continue;
              acc += uint32_t(tap(group, g_per_row, ky, kx, kk)) * uint32_t(load(iy, ix, ch));
            }
          }
          const int64_t v = requant(int32_t(acc), uint32_t(par[kk]), r);
          uint8_t* d = o.at(y, x, ch);
          if (elem == 1) *d = sarn::saturate<uint8_t>(v);
          else sarn::store_scalar<uint16_t>(d, sarn::saturate<uint16_t>(v));
        }
  }
}

}  // namespace

void dwconvbbb3x3t_stride1(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                           const int32_t* params, uint32_t shift_word, uint32_t code) {
  // Codes other than 0 and 54 all select 63.
  const uint32_t origin = code == 0 || code == 54 ? code : 63;
  dwconv(out, in, weights, params, shift_word, {3, 1, origin, Form::Crouton8});
}
void dwconvbbb3x3t_stride2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                           const int32_t* params, uint32_t shift_word, uint32_t code) {
  const uint32_t origin = code == 63 || code == 7 || code == 56 ? code : 0;
  dwconv(out, in, weights, params, shift_word, {3, 2, origin, Form::Crouton8});
}
void dwconvbbb5x5t_stride1_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                              const int32_t* params, uint32_t shift_word) {
  dwconv(out, in, weights, params, shift_word, {5, 1, 0, Form::Sm2x2});
}
void dwconvbbb5x5t_stride2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                              const int32_t* params, uint32_t shift_word) {
  dwconv(out, in, weights, params, shift_word, {5, 2, 0, Form::Sm2x2});
}
void dwconvbbb7x7wt_stride2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                               const int32_t* params, uint32_t shift_word, uint32_t) {
  dwconv(out, in, weights, params, shift_word, {7, 2, 0, Form::Sm2x2});
}
void dwconvhbh3x3t_stride1(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                           const int32_t* params, uint32_t shift_word, uint32_t code) {
  // Codes other than 31 and 26 fall back to 0, whereas the stride 2 kernel maps each nonzero code
  // to 31.
  const uint32_t origin = code == 31 || code == 26 ? code : 0;
  dwconv(out, in, weights, params, shift_word, {3, 1, origin, Form::Crouton16});
}
void dwconvhbh3x3t_stride2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                           const int32_t* params, uint32_t shift_word, uint32_t code) {
  dwconv(out, in, weights, params, shift_word, {3, 2, code == 0 ? 0u : 31u, Form::Crouton16});
}
void dwconvhbh5x5t_stride1_22(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                              const int32_t* params, uint32_t shift_word) {
  dwconv(out, in, weights, params, shift_word, {5, 1, 26, Form::Crouton16});
}
void dwconvhbh5x5t_stride2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                           const int32_t* params, uint32_t shift_word, uint32_t code) {
  // Other codes return with the output untouched; there is no fallback origin as in the 3 x 3
  // kernels.
  if (code != 26 && code != 31) return;
  dwconv(out, in, weights, params, shift_word, {5, 2, code, Form::Crouton16});
}
void dwconvhbh7x7t_stride2_33(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                              const int32_t* params, uint32_t shift_word) {
  dwconv(out, in, weights, params, shift_word, {7, 2, 21, Form::Crouton16});
}
void dwconvhbh2x2t_stride2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                           const int32_t* params, uint32_t shift_word, uint32_t code) {
  // Only code 0 does any work; otherwise the output keeps its old contents.
  if (code != 0) return;
  dwconv(out, in, weights, params, shift_word, {2, 2, 0, Form::Crouton16});
}
