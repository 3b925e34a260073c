// Depthwise convolution kernels: one walk per element size and input form,
// the named kernels being its instances at their window, stride and origin.
#include "depthwise_kernels.h"

#include <algorithm>

#include "kernels/crouton_walk.h"

namespace {

using sarn::kDepthChunk;

enum class Form { Crouton8, Sm2x2, Crouton16 };

// Tap (ky, kx) of channel k of a chunk's weight group: K rows of G vectors.
int32_t tap(const uint8_t* group, uint32_t g_per_row, uint32_t ky, uint32_t kx, uint32_t k) {
  const uint32_t g = kx == 0 ? 0 : (kx - 1) / 2, p = kx - 2 * g;
  const uint8_t* e = group + 128 * (ky * g_per_row + g) + 4 * k;
  const int32_t hi = (e[3] >> (2 * p)) & 3;
  return int32_t(e[p]) + 256 * (hi >= 2 ? hi - 4 : hi);
}

// The requantization of one accumulator with its channel's scale word.
int64_t requant(int32_t acc, uint32_t scale, uint32_t r) {
  int32_t s = int32_t(scale & 0x7F);
  if (s >= 64) s -= 128;
  const int32_t m = int16_t(uint16_t(scale >> 16));
  int32_t t;
  if (s >= 32) t = 0;
  else if (s >= 0) t = int32_t(uint32_t(acc) << s);
  else if (s > -32) t = acc >> -s;
  else t = acc >> 31;
  int64_t p = sarn::saturate<int32_t>((int64_t{m} * t) >> 15);
  if (r > 0) p = sarn::saturate<int32_t>(p + (int64_t{1} << (r - 1))) >> r;
  return p;
}

struct Conv {
  uint32_t k, stride, code;
  Form form;
};

// A pixel's 32 channels in an 8-bit crouton (blocks of 8 x 8 x 32).
inline uint8_t* pixel(const sarn::CroutonRegion& g, uint32_t row, uint32_t col, uint32_t chunk) {
  const uint32_t rr = row + g.r0, cc = col + g.c0;
  const uint32_t entry = g.d->blocks + 4 * ((rr / 8) * g.d->row_blocks + (cc / 8) * g.d->depth_blocks + chunk);
  return sarn::table_block(entry) + (rr % 8) * 256 + (cc % 8) * 32;
}

// 8-bit croutons hold a pixel's 32 channels in 32 adjacent bytes: each tap
// is one 32-lane multiply-add of a pixel's bytes with the tap's 32 weights
// (decoded once per chunk), the same wrapping sums as the element walk.
void dwconv_crouton8(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                     const int32_t* params, uint32_t r, Conv cv) {
  constexpr uint32_t K = 3;
  const sarn::CroutonRegion o = sarn::region(out, 1);
  const sarn::CroutonRegion src = sarn::region_at_code(in, 1, cv.code);
  const uint32_t H = in->height, W = in->width;
  for (uint32_t chunk = 0; chunk < o.chunks(); ++chunk) {
    const uint8_t* group = weights + size_t{128 * K} * chunk;
    const int32_t* par = params + 64 * chunk;
    const uint32_t lanes = std::min(kDepthChunk, o.depth() - chunk * kDepthChunk);
    alignas(16) uint32_t taps[K][K][kDepthChunk];
    for (uint32_t ky = 0; ky < K; ++ky)
      for (uint32_t kx = 0; kx < K; ++kx)
        for (uint32_t k = 0; k < kDepthChunk; ++k) taps[ky][kx][k] = uint32_t(tap(group, 1, ky, kx, k));
    for (uint32_t y = 0; y < o.height(); ++y)
      for (uint32_t x = 0; x < o.width(); ++x) {
        alignas(16) uint32_t acc[kDepthChunk];
        for (uint32_t k = 0; k < kDepthChunk; ++k) acc[k] = uint32_t(par[32 + k]);
        for (uint32_t ky = 0; ky < K; ++ky) {
          const uint32_t iy = y * cv.stride + ky;
          if (iy >= H) continue;
          for (uint32_t kx = 0; kx < K; ++kx) {
            const uint32_t ix = x * cv.stride + kx;
            if (ix >= W) continue;
            const uint8_t* px = pixel(src, iy, ix, chunk);
            const uint32_t* t = taps[ky][kx];
            for (uint32_t k = 0; k < kDepthChunk; ++k) acc[k] += t[k] * uint32_t(px[k]);
          }
        }
        uint8_t* d = pixel(o, y, x, chunk);
        for (uint32_t k = 0; k < lanes; ++k)
          d[k] = sarn::saturate<uint8_t>(requant(int32_t(acc[k]), uint32_t(par[k]), r));
      }
  }
}

void dwconv(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights, const int32_t* params,
            uint32_t shift_word, Conv cv) {
  if (cv.form == Form::Crouton8 && cv.k == 3) return dwconv_crouton8(out, in, weights, params, shift_word & 31, cv);
  const uint32_t elem = cv.form == Form::Crouton16 ? 2 : 1;
  const uint32_t g_per_row = cv.k <= 3 ? 1 : cv.k / 2;  // 1, 1, 2, 3 for K = 2, 3, 5, 7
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
          uint32_t acc = uint32_t(par[32 + kk]);
          for (uint32_t ky = 0; ky < cv.k; ++ky) {
            const uint32_t iy = y * cv.stride + ky;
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
  if (code != 26 && code != 31) return;
  dwconv(out, in, weights, params, shift_word, {5, 2, code, Form::Crouton16});
}
void dwconvhbh7x7t_stride2_33(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                              const int32_t* params, uint32_t shift_word) {
  dwconv(out, in, weights, params, shift_word, {7, 2, 21, Form::Crouton16});
}
void dwconvhbh2x2t_stride2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                           const int32_t* params, uint32_t shift_word, uint32_t code) {
  if (code != 0) return;
  dwconv(out, in, weights, params, shift_word, {2, 2, 0, Form::Crouton16});
}
