// Normalization kernels: batch norm in integer arithmetic with the scale word,
// layer-norm moments, and the float-based layer and instance normalization.
#include "normalization_kernels.h"

#include <algorithm>
#include <cstring>

#include "kernels/crouton_walk.h"

namespace {

using sarn::kDepthChunk;

// Batch norm of one value: q = (x w + b) << s2 in 32 bits, then the shared
// scale-word steps without an offset term: p = sat32 Q15(q, m), the rounding
// shift by s1 saturated to Out (for 8-bit outputs the 16-bit saturation
// before the 8-bit one changes nothing, so one saturation to Out is the same).
template <typename Out>
Out bn_value(uint32_t x, int32_t w, int32_t b, uint32_t m, uint32_t s1, uint32_t s2) {
  // (x - 32768) w + (b + 32768 w) is x w + b exactly, modulo 2^32.
  const uint32_t a = uint32_t(int32_t(x) - 32768) * uint32_t(w) + (uint32_t(b) + 32768u * uint32_t(w));
  const int32_t q = int32_t(a << (s2 & 31));
  return sarn::requantize_steps<Out, int32_t>(q, m, 0, s1);
}

// Walks every valid element of a region: f(address, column, channel).
template <typename F>
void for_each_element(const sarn::CroutonRegion& r, F&& f) {
  for (uint32_t chunk = 0; chunk < r.chunks(); ++chunk) {
    const uint32_t lanes = std::min(kDepthChunk, r.depth() - chunk * kDepthChunk);
    for (uint32_t y = 0; y < r.height(); ++y)
      for (uint32_t x = 0; x < r.width(); ++x)
        for (uint32_t k = 0; k < lanes; ++k) f(r.at(y, x, chunk * kDepthChunk + k), y, x, chunk * kDepthChunk + k);
  }
}

template <typename T, typename Scale>
void batchnorm(const CroutonBatchDesc* out, const CroutonBatchDesc* in, sarn::CroutonGeom g, const int16_t* weights,
               const int32_t* biases, Scale&& scale) {
  const sarn::CroutonRegion ri{in, g}, ro{out, g};
  for_each_element(ro, [&](uint8_t* dst, uint32_t y, uint32_t x, uint32_t ch) {
    const uint32_t chunk = ch / kDepthChunk, k = ch % kDepthChunk;
    const int32_t w = weights[64 * chunk + 2 * k + (x & 1)];
    const int32_t b = biases[ch];
    uint32_t m, s1, s2;
    scale(ch, m, s1, s2);
    sarn::store_scalar<T>(dst, bn_value<T>(sarn::load_scalar<T>(ri.at(y, x, ch)), w, b, m, s1, s2));
  });
}

// floor(y + 0.5) through the float's mantissa word, saturated to 0..65535: the
// signed mantissa word (implicit bit at bit 30) shifted right arithmetically to
// one fraction bit, then by one more with rounding. cap: the shift limit (31),
// or 0 for none.
uint16_t to_u16_rounded(float y, uint32_t cap) {
  uint32_t bits;
  std::memcpy(&bits, &y, sizeof bits);
  const int32_t e = int32_t((bits >> 23) & 0xFF);
  const bool neg = bits >> 31;
  if (e == 0) return 0;                                   // zero and subnormals
  if (e == 255) return neg || (bits & 0x7FFFFF) ? 0 : 65535;  // infinities; NaN gives 0
  const int32_t mag = int32_t(((bits & 0x7FFFFF) | 0x800000) << 7);
  const int32_t word = neg ? -mag : mag;
  int32_t shift = 156 - e;
  if (shift < 0) return neg ? 0 : 65535;
  if (cap != 0 && shift > int32_t(cap)) shift = int32_t(cap);
  const int32_t half = shift > 31 ? (word < 0 ? -1 : 0) : word >> shift;  // one fraction bit
  return sarn::saturate<uint16_t>((int64_t{half} + 1) >> 1);
}

}  // namespace

void batchnorm_h_w1x1x1xd(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t mw, const int16_t* weights,
                          const int32_t* biases) {
  batchnorm<uint16_t>(out, in, sarn::CroutonGeom::of(2), weights, biases, [&](uint32_t, uint32_t& m, uint32_t& s1, uint32_t& s2) {
    m = sarn::scale_word_multiplier(mw);
    s1 = sarn::scale_word_shift(mw);
    s2 = sarn::scale_word_preshift(mw);
  });
}

void batchnorm_pcq_h_w1x1x1xd(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t s1_arg,
                              const int16_t* weights, const int32_t* biases, const uint32_t* scales) {
  batchnorm<uint16_t>(out, in, sarn::CroutonGeom::of(2), weights, biases, [&](uint32_t ch, uint32_t& m, uint32_t& s1, uint32_t& s2) {
    m = scales[ch] >> 16;
    s2 = scales[ch] & 0xFF;
    s1 = s1_arg;
  });
}

void batchnorm_b_w1x1x1xd(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t block_rows, uint32_t mw,
                          const int16_t* weights, const int32_t* biases) {
  const uint32_t rows = uint32_t(block_rows);
  const sarn::CroutonGeom g = rows != 0 && rows <= 8 && (rows & (rows - 1)) == 0 ? sarn::CroutonGeom::u8_rows(rows)
                                                                                  : sarn::CroutonGeom::of(1);
  batchnorm<uint8_t>(out, in, g, weights, biases, [&](uint32_t, uint32_t& m, uint32_t& s1, uint32_t& s2) {
    m = sarn::scale_word_multiplier(mw);
    s1 = sarn::scale_word_shift(mw);
    s2 = sarn::scale_word_preshift(mw);
  });
}

void layernorm2d_reshaped_moments_h_crouton(int32_t* sums, uint32_t* sq_lo, uint32_t* sq_hi, const CroutonBatchDesc* in,
                                            int32_t height, int32_t n) {
  if (height <= 0 || n <= 0) return;
  const sarn::CroutonRegion r = sarn::region(in, 2);
  const uint32_t w = r.width();
  for (uint32_t y = 0; y < uint32_t(height); ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint64_t p = uint64_t{y} * w + x;
      if (p >= uint64_t(n)) return;
      uint32_t s = 0;
      uint64_t q = 0;
      for (uint32_t ch = 0; ch < r.depth(); ++ch) {
        const uint32_t v = sarn::load_scalar<uint16_t>(r.at(y, x, ch));
        s += v;
        q += uint64_t{v} * v;
      }
      sums[p] = int32_t(s);
      sq_lo[p] = uint32_t(q);
      sq_hi[p] = uint32_t(q >> 32);
    }
}

void layernorm2d_normalize_h_crouton(uint8_t* const* out_blocks, const uint8_t* const* in_blocks, const float* mean,
                                     const float* rstd, const float* gamma, const float* beta, const SarnVector*,
                                     int32_t depth, int32_t row_vectors, int32_t row_step) {
  if (depth <= 0 || row_vectors <= 0) return;
  const uint32_t rows = uint32_t(std::min(row_vectors, 16)) / 2;
  const uint32_t advance = row_step == 2 ? 4 : 2;
  const sarn::CroutonGeom g = sarn::CroutonGeom::of(2);
  for (uint32_t chunk = 0; chunk * kDepthChunk < uint32_t(depth); ++chunk) {
    const uint32_t lanes = std::min(kDepthChunk, uint32_t(depth) - chunk * kDepthChunk);
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t idx = advance * r + c / 2;
        for (uint32_t k = 0; k < lanes; ++k) {
          const uint32_t ch = chunk * kDepthChunk + k, off = g.offset(r, c, k);
          const float f = float(sarn::load_scalar<uint16_t>(in_blocks[chunk] + off));
          const float scale = gamma[ch] * rstd[idx];
          const float t = (f - mean[idx]) * scale + beta[ch];
          sarn::store_scalar<uint16_t>(out_blocks[chunk] + off, to_u16_rounded(t, 31));
        }
      }
  }
}

void instancenorm_apply_h_crouton(const CroutonBatchDesc* out, const uint32_t* in_table, const float* scale,
                                  const float* shift) {
  CroutonBatchDesc id = *out;
  id.blocks = uint32_t(reinterpret_cast<uintptr_t>(in_table));
  const sarn::CroutonRegion ro = sarn::region(out, 2), ri = sarn::region(&id, 2);
  for_each_element(ro, [&](uint8_t* dst, uint32_t y, uint32_t x, uint32_t ch) {
    const float f = float(sarn::load_scalar<uint16_t>(ri.at(y, x, ch)));
    const float t = f * scale[ch] + shift[ch];
    sarn::store_scalar<uint16_t>(dst, to_u16_rounded(t, 0));
  });
}
