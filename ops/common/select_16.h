#pragma once
// The select of 16-bit croutons under an 8-bit crouton condition (float16 and
// bfloat16 alike: values are copied, never read as numbers), and the dims
// check every vector select shares: x and y each scalar or of the
// condition's dims, else one error line listing all three shapes.
#include <array>
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/op_log.h"
#include "ops/common/crouton_grid.h"

namespace trisk::select_ops {

using dims = std::array<unsigned, 4>;

inline bool is_scalar(dims const& e) { return e[0] == 1 && e[1] == 1 && e[2] == 1 && e[3] == 1; }

// The error line (the calling form's file and line number).
inline void log_mismatch(char const* file, int line, dims const& c, dims const& x, dims const& y) {
  zeltodsp_log(0,
               "%s:%d::ERROR:All input dims must match condition or be scalar. Found cond:[%d,%d,%d,%d], "
               "x:[%d,%d,%d,%d], y:[%d,%d,%d,%d]\n",
               file, line, int(c[0]), int(c[1]), int(c[2]), int(c[3]), int(x[0]), int(x[1]), int(x[2]), int(x[3]),
               int(y[0]), int(y[1]), int(y[2]), int(y[3]));
}

inline bool inputs_match(char const* file, int line, dims const& c, dims const& x, dims const& y) {
  if ((is_scalar(x) || x == c) && (is_scalar(y) || y == c)) return true;
  log_mismatch(file, line, c, x, y);
  return false;
}

// An output of the condition's dims (the output is taken to have them, so
// one of other dims would be written past); the same line.
inline bool output_matches(char const* file, int line, dims const& c, dims const& o, dims const& x, dims const& y) {
  if (o == c) return true;
  log_mismatch(file, line, c, x, y);
  return false;
}

namespace detail16 {

typedef uint8_t u8x16 __attribute__((vector_size(16), aligned(1), may_alias));
inline u8x16 load16(void const* p) { return *static_cast<u8x16 const*>(p); }
inline void store16(void* p, u8x16 v) { *static_cast<u8x16*>(p) = v; }
inline u8x16 mux(u8x16 m, u8x16 x, u8x16 y) { return (x & m) | (y & ~m); }
inline u8x16 nonzero(u8x16 v) { return reinterpret_cast<u8x16>(v != 0); }
inline u8x16 splat16(uint16_t v) {
  alignas(16) uint16_t lanes[8];
  for (auto& l : lanes) l = v;
  return load16(lanes);
}

template <class T>
uint16_t first_element(T const& t) {
  const long idx[4] = {0, 0, 0, 0};
  uint16_t v;
  std::memcpy(&v, static_cast<void const*>(t.element_ptr(4, idx)), 2);
  return v;
}

template <class T>
uint16_t first_value(T const& t, long const* idx) {
  uint16_t v;
  std::memcpy(&v, static_cast<void const*>(t.element_ptr(4, idx)), 2);
  return v;
}

template <class T>
bool block_aligned(T const& t) {
  return ops_int::CroutonGrid<T>(t).starts_at_block_origin();
}

}  // namespace detail16

// out = cond != 0 ? x : y over the condition's dims; status 2 (and the line
// as file:line) when the shapes do not fit.
template <class T, class C>
GraphStatus select_16(char const* file, int line, T& out, C const& cond, T const& x, T const& y) {
  using namespace detail16;
  const dims ec = cond.get_dims_4d(), ex = x.get_dims_4d(), ey = y.get_dims_4d(), eo = out.get_dims_4d();
  if (!inputs_match(file, line, ec, ex, ey)) return 2;
  // The output's blocks are found by its own shape for the condition's
  // positions: it must have the condition's dims.
  if (!output_matches(file, line, ec, eo, ex, ey)) return 2;
  if (ec[0] == 0) return 0;
  const bool sx = is_scalar(ex), sy = is_scalar(ey);
  const uint16_t vx = sx ? first_element(x) : 0, vy = sy ? first_element(y) : 0;
  // Operands that start inside a block are walked element by element through
  // their own start offsets; the block walk below takes every one to start at
  // a block origin.
  if (!block_aligned(cond) || !block_aligned(out) || (!sx && !block_aligned(x)) || (!sy && !block_aligned(y))) {
    long i[4];
    for (unsigned b = 0; b < ec[0]; ++b)
      for (unsigned h = 0; h < ec[1]; ++h)
        for (unsigned w = 0; w < ec[2]; ++w)
          for (unsigned d = 0; d < ec[3]; ++d) {
            i[0] = b, i[1] = h, i[2] = w, i[3] = d;
            uint16_t v;
            if (*reinterpret_cast<uint8_t const*>(cond.element_ptr(4, i)) != 0)
              v = sx ? vx : first_value(x, i);
            else
              v = sy ? vy : first_value(y, i);
            std::memcpy(static_cast<void*>(out.element_ptr(4, i)), &v, 2);
          }
    return 0;
  }
  const u8x16 splat_x = splat16(vx), splat_y = splat16(vy);
  const ops_int::CroutonGrid<C> gc(cond);
  const ops_int::CroutonGrid<T> go(out), gx(x), gy(y);
  const unsigned r = ec[1] < 8 ? ec[1] : 8;
  // One 4-column half of a condition row into one 16-bit block row: the
  // condition bytes of a column pair interleaved per channel and widened to
  // 16-bit lanes, the block's own element order.
  const auto half = [&](uint8_t const* crow, uint8_t* oblk, uint8_t const* xblk, uint8_t const* yblk, unsigned row) {
    for (unsigned v = 0; v < 2; ++v)
      for (unsigned k0 = 0; k0 < 32; k0 += 16) {
        const u8x16 ma = nonzero(load16(crow + 2 * v * 32 + k0)), mb = nonzero(load16(crow + (2 * v + 1) * 32 + k0));
        const u8x16 lo = __builtin_shufflevector(ma, mb, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const u8x16 hi = __builtin_shufflevector(ma, mb, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        const u8x16 m[4] = {
            __builtin_shufflevector(lo, lo, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7),
            __builtin_shufflevector(lo, lo, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15),
            __builtin_shufflevector(hi, hi, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7),
            __builtin_shufflevector(hi, hi, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15)};
        for (unsigned q = 0; q < 4; ++q) {
          // Channels k0 + 4q .. k0 + 4q + 3 of both columns: 16 bytes.
          const unsigned off = row * 256 + v * 128 + (k0 + 4 * q) * 4;
          store16(oblk + off, mux(m[q], sx ? splat_x : load16(xblk + off), sy ? splat_y : load16(yblk + off)));
        }
      }
  };
  const unsigned groups = (ec[3] + 31) / 32;
  for (unsigned b = 0; b < ec[0]; ++b)
    for (unsigned h = 0; h < ec[1]; h += r)
      for (unsigned w = 0; w < ec[2]; w += 8)
        for (unsigned g = 0; g < groups; ++g) {
          const unsigned d = g * 32;
          auto const* cblk = static_cast<uint8_t const*>(*gc.entry(b, h, w, d));
          const bool second = ec[2] > w + 4;
          const auto blk = [](void* p) { return static_cast<uint8_t*>(p); };
          uint8_t* o1 = blk(*go.entry(b, h, w, d));
          uint8_t* o2 = second ? blk(*go.entry(b, h, w + 4, d)) : nullptr;
          uint8_t const* x1 = sx ? nullptr : blk(*gx.entry(b, h, w, d));
          uint8_t const* x2 = sx || !second ? nullptr : blk(*gx.entry(b, h, w + 4, d));
          uint8_t const* y1 = sy ? nullptr : blk(*gy.entry(b, h, w, d));
          uint8_t const* y2 = sy || !second ? nullptr : blk(*gy.entry(b, h, w + 4, d));
          for (unsigned j = 0; j < r; ++j) {
            half(cblk + j * 256, o1, x1, y1, j);
            if (second) half(cblk + j * 256 + 128, o2, x2, y2, j);
          }
        }
  return 0;
}

}  // namespace trisk::select_ops
