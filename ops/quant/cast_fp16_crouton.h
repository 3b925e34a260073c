#pragma once
// Float16 crouton to single precision: the per-batch block converter and the
// tile walk, shared by the crouton casts and the casts into graph outputs.
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/executable.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/fp16_tile_walk.h"
#include "ops/common/op_util.h"
#include "ops/quant/cast_fp16_flat.h"
#include "ops/quant/cast_walk.h"

namespace trisk::fp16_cast {

// One batch described by `src` (block-aligned start): element (y, x, c) to
// out[y * stride + x * depth + c], nothing else written.
void convert_cast_from_crouton_h_to_f32(float* out, CroutonBatchDesc const* src, uint32_t stride);

using trisk::cast_walk::Walk;
using trisk::cast_walk::walk_of;

// The output tile at a position: in place when the tensor allows it (the
// probe may still hand back the buffer for a tile straddling blocks), else
// the buffer, zeroed so that padding gets zeros rather than stale bytes.
template <class T>
uint8_t* out_tile(T& out, unsigned flag, uint8_t* buf, unsigned b, unsigned h, unsigned w, unsigned d) {
  uint8_t* t = buf;
  if (out.tile_support_bits() & 0x20) t = static_cast<uint8_t*>(out.read_tile(flag | 0x100, buf, b, h, w, d));
  if (t == buf) std::memset(buf, 0, 2048);
  return t;
}

// Tiles take the depth as stored: a walk adds each operand's depth pad
// (0 for flat tensors and window wrappers). An output whose depth starts
// inside a 32-channel chunk is built in the zeroed buffer and stored element
// by element, so the channels next to its own keep their bytes.
template <class T>
unsigned depth_pad(T const& t) {
  return trisk::fp16_walk::detail::depth_pad(t);
}
template <class T>
uint8_t* out_tile_at(T& out, unsigned flag, uint8_t* buf, unsigned b, unsigned h, unsigned w, unsigned d,
                     unsigned pad) {
  if (pad % 32 == 0) return out_tile(out, flag, buf, b, h, w, d + pad);
  std::memset(buf, 0, 2048);
  return buf;
}
template <class T>
void store_tile_at(T& out, unsigned flag, uint8_t const* buf, unsigned b, unsigned h, unsigned w, unsigned d,
                   unsigned pad, unsigned cols) {
  if (pad % 32 == 0)
    out.write_tile(flag, buf, b, h, w, d + pad);
  else
    trisk::fp16_walk::detail::store_tile_masked(out, buf, trisk::ops_int::dims_of(out), b, h, w, d, 8, cols);
}

}  // namespace trisk::fp16_cast

// Float16 tiles of four columns (crouton or flat) into single tiles of two,
// in place where the output allows it, else built in the buffer and stored.
template <class TIn, class TOut>
GraphStatus cast_fp16_to_fp32_tile(TOut& out, TIn const& in) {
  trisk::fp16_cast::Walk k;
  if (!trisk::fp16_cast::walk_of(out, k)) return 0;
  alignas(128) uint8_t ibuf[2048];
  alignas(128) uint8_t obuf[2048];
  const unsigned pairs = (k.w + 1) / 2;
  const unsigned pi = trisk::fp16_cast::depth_pad(in), po = trisk::fp16_cast::depth_pad(out);
  for (unsigned b = 0; b < k.b; ++b)
    for (unsigned h0 = 0; h0 < k.h; h0 += 8)
      for (unsigned d0 = 0; d0 < k.d; d0 += 32) {
        uint8_t const* x = nullptr;
        for (unsigned p = 0; p < pairs; ++p) {
          if (p % 2 == 0) x = static_cast<uint8_t const*>(in.read_tile(k.flag, ibuf, b, h0, 2 * p, d0 + pi));
          uint8_t* t = trisk::fp16_cast::out_tile_at(out, k.flag, obuf, b, h0, 2 * p, d0, po);
          for (unsigned r = 0; r < k.rows; ++r) {
            uint16_t v[64], h[64];
            std::memcpy(v, x + 256 * r + 128 * (p % 2), 128);
            for (unsigned c = 0; c < 32; ++c) {
              h[c] = v[2 * c];
              h[32 + c] = v[2 * c + 1];
            }
            uint32_t s[64];
            trisk::fp16_cast::f16_to_f32_vec(s, h, 64);
            std::memcpy(t + 256 * r, s, 256);
          }
          if (t == obuf) trisk::fp16_cast::store_tile_at(out, k.flag, obuf, b, h0, 2 * p, d0, po, 2);
        }
      }
  return 0;
}

