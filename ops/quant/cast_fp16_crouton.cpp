// Float16 crouton casts: single <-> half by tiles (so any layout and memory
// pair shares one body), boolean bytes to half ones and zeros, and the VTCM
// crouton-to-flat converter that works block by block.
#include "ops/quant/cast_fp16_crouton.h"

#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/layout_convert.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/quant/cast_fp16_flat.h"

namespace {

using trisk::ops_int::dims_of;

using trisk::fp16_cast::out_tile;
using trisk::fp16_cast::Walk;
using trisk::fp16_cast::walk_of;

}  // namespace

namespace trisk::fp16_cast {

namespace {

// The n <= 32 channels of column x of row y, from the block at `entry`.
void widen_column(float* out, void* const* table, CroutonBatchDesc const& s, uint32_t y, uint32_t x, uint32_t k,
                  uint32_t n) {
  // The table is indexed by block row, then by group of four columns, then by depth block k. For y
  // = 9, x = 6 this picks block row 1, column group 1.
  auto const* blk =
      static_cast<uint16_t const*>(table[(y / 8) * s.row_blocks + (x / 4) * s.depth_blocks + k]);
  // In a block, one row takes 128 halves and each pair of columns takes 64 of them. For y = 9, x =
  // 6 the offset is 128 + 64 + 0 = 192, and x = 7 starts at 193.
  uint16_t const* half = blk + 128 * (y % 8) + 64 * ((x % 4) / 2) + (x % 2);
  uint16_t h[32];
  // The two columns of a pair alternate channel by channel, hence the step of 2.
  for (uint32_t c = 0; c < n; ++c) h[c] = half[2 * c];
  uint32_t v[32];
  f16_to_f32_vec(v, h, n);
  // Exactly n floats are stored: columns are packed s.depth apart, so a full 32 would run into the
  // next column, or past the last one.
  std::memcpy(out, v, 4 * n);
}

}  // namespace

void convert_cast_from_crouton_h_to_f32(float* out, CroutonBatchDesc const* src, uint32_t stride) {
  const CroutonBatchDesc s = *src;
  auto* const* table = reinterpret_cast<void* const*>(static_cast<uintptr_t>(s.blocks));
  // The kernel takes one depth block of 17 to 32 channels with even height and even width above 2.
  // Other shapes, such as width 2 or depth 40, use the loop below.
  if (s.depth >= 17 && s.depth <= 32 && s.width > 2 && s.height % 2 == 0 && s.width % 2 == 0) {
    convert_cast_from_crouton_h_17to32(out, src, static_cast<int32_t>(stride));
    return;
  }
  // Deep records by full depth blocks and a last partial one; shallow ones
  // (one partial block) the same way: exactly d channels per column stored.
  for (uint32_t y = 0; y < s.height; ++y)
    for (uint32_t k = 0; 32 * k < s.depth; ++k) {
      // Depth 40 gives n = 32 for k = 0 and n = 8 for k = 1.
      const uint32_t n = s.depth - 32 * k < 32 ? s.depth - 32 * k : 32;
      for (uint32_t x = 0; x < s.width; ++x) widen_column(out + y * stride + x * s.depth + 32 * k, table, s, y, x, k, n);
    }
}

}  // namespace trisk::fp16_cast

// A single tile is 8 rows x 2 columns x 32 channels and a half tile 8 x 4 x 32, both 2048 bytes,
// so two input tiles fill one output tile.
template <class TIn, class TOut>
GraphStatus cast_fp32_to_fp16_crouton(TOut& out, TIn const& in) {
  Walk k;
  if (!walk_of(out, k)) return 0;
  alignas(128) uint8_t ibuf[2048];
  alignas(128) uint8_t obuf[2048];
  // Rounds up so that an odd last column is converted: width 5 gives 3 pairs, and the third fills
  // only the left half of its output tile.
  const unsigned pairs = (k.w + 1) / 2;
  const unsigned pi = trisk::fp16_cast::depth_pad(in), po = trisk::fp16_cast::depth_pad(out);
  for (unsigned b = 0; b < k.b; ++b)
    for (unsigned h0 = 0; h0 < k.h; h0 += 8)
      for (unsigned d0 = 0; d0 < k.d; d0 += 32) {
        // Set on an even pair and kept for the odd one that follows, which writes to the same
        // output tile.
        uint8_t* t = nullptr;
        for (unsigned p = 0; p < pairs; ++p) {
          auto const* x = static_cast<uint8_t const*>(in.read_tile(k.flag, ibuf, b, h0, 2 * p, d0 + pi));
          if (p % 2 == 0) t = trisk::fp16_cast::out_tile_at(out, k.flag, obuf, b, h0, 2 * p, d0, po);
          for (unsigned r = 0; r < k.rows; ++r) {
            uint32_t s[64];
            std::memcpy(s, x + 256 * r, 256);
            uint16_t h[64], v[64];
            trisk::fp16_cast::f32_to_f16_vec(h, s, 64);
            // The input row holds all 32 channels of one column, then those of the next; the half
            // tile wants them interleaved.
            for (unsigned c = 0; c < 32; ++c) {
              v[2 * c] = h[c];
              v[2 * c + 1] = h[32 + c];
            }
            std::memcpy(t + 256 * r + 128 * (p % 2), v, 128);
          }
          // An in-place tile needs no store. The buffer is stored once both halves are in, or
          // after the last pair; p & ~1u recovers the tile's first column, so p = 3 stores at
          // column 4.
          if (t == obuf && (p % 2 == 1 || p + 1 == pairs))
            trisk::fp16_cast::store_tile_at(out, k.flag, obuf, b, h0, 2 * (p & ~1u), d0, po, 4);
        }
      }
  return 0;
}

// One byte tile covers eight columns and so feeds two half tiles of four. Any nonzero byte becomes
// 1.0 (0x3C00), not just 1.
template <class TIn, class TOut>
GraphStatus cast_bool8_to_fp16_tile(TOut& out, TIn const& in) {
  Walk k;
  if (!walk_of(out, k)) return 0;
  alignas(128) uint8_t ibuf[2048];
  alignas(128) uint8_t b1[2048];
  alignas(128) uint8_t b2[2048];
  const unsigned pi = trisk::fp16_cast::depth_pad(in), po = trisk::fp16_cast::depth_pad(out);
  for (unsigned b = 0; b < k.b; ++b)
    for (unsigned h0 = 0; h0 < k.h; h0 += 8)
      for (unsigned w0 = 0; w0 < k.w; w0 += 8)
        for (unsigned d0 = 0; d0 < k.d; d0 += 32) {
          auto const* x = static_cast<uint8_t const*>(in.read_tile(8, ibuf, b, h0, w0, d0 + pi));
          // Width 12 needs both tiles at w0 = 0 but only the first at w0 = 8, where columns 12 to
          // 15 lie outside the tensor.
          const bool two = k.w > w0 + 4;
          uint8_t* t1 = trisk::fp16_cast::out_tile_at(out, 8, b1, b, h0, w0, d0, po);
          // Without a second tile, b2 is a scratch target: the loop still writes columns 4 to 7
          // there, and they are never stored.
          uint8_t* t2 = two ? trisk::fp16_cast::out_tile_at(out, 8, b2, b, h0, w0 + 4, d0, po) : b2;
          for (unsigned r = 0; r < 8; ++r)
            for (unsigned j = 0; j < 8; ++j) {
              uint16_t v[32];
              for (unsigned c = 0; c < 32; ++c) v[c] = x[256 * r + 32 * j + c] ? 0x3C00 : 0;
              auto* row = reinterpret_cast<uint16_t*>((j < 4 ? t1 : t2) + 256 * r);
              const unsigned jj = j % 4;
              // Same interleaving as in widen_column: column 6 goes to t2 with jj = 2, into lanes
              // 64, 66, 68 and so on.
              for (unsigned c = 0; c < 32; ++c) row[64 * (jj / 2) + 2 * c + jj % 2] = v[c];
            }
          if (t1 == b1) trisk::fp16_cast::store_tile_at(out, 8, b1, b, h0, w0, d0, po, 4);
          if (two && t2 == b2) trisk::fp16_cast::store_tile_at(out, 8, b2, b, h0, w0 + 4, d0, po, 4);
        }
  return 0;
}

// VTCM crouton to VTCM flat, batch by batch through the block converter. A
// crouton not starting at a block origin, or an output of other dims, goes
// through the tile walk, which addresses both by their own dims.
template <class TIn, class TOut>
GraphStatus cast_fp16_to_fp32_crt(TOut& out, TIn const& in) {
  const auto e = dims_of(in);
  const trisk::ops_int::CroutonGrid<TIn> g(in);
  // The block converter writes straight through raw_data(), so the output's storage must also
  // cover its dims.
  if (dims_of(out) != e || !g.starts_at_block_origin() || !trisk::ops_int::storage_covers_dims(out))
    return cast_fp16_to_fp32_tile<TIn, TOut>(out, in);
  auto* y = static_cast<float*>(out.raw_data());
  for (uint32_t b = 0; b < e[0]; ++b) {
    // The descriptor takes width before height, unlike the order in e.
    const CroutonBatchDesc d = g.desc(b, e[2], e[1], e[3]);
    trisk::fp16_cast::convert_cast_from_crouton_h_to_f32(y, &d, e[2] * e[3]);
    // Widened to 64 bits before multiplying, so a large batch cannot wrap the step.
    y += uint64_t{e[1]} * e[2] * e[3];
  }
  return 0;
}

// The TCM crouton-to-flat pair is registered under two names: the .tcm one runs the tile walk, the
// plain one the block converter. A change to either path has to keep their results equal.
ZP_REGISTER_OPS(
    trisk::op<"q::Cast_fp32_to_fp16_crouton", &cast_fp32_to_fp16_crouton<PlainFloatTensor, F16CroutonTensor>>,
    trisk::op<"q::Cast_fp32_to_fp16_crouton", &cast_fp32_to_fp16_crouton<PlainFloatTensor_TCM, F16CroutonTensor>>,
    trisk::op<"q::Cast_fp32_to_fp16_crouton", &cast_fp32_to_fp16_crouton<PlainFloatTensor, F16CroutonTensor_TCM>>,
    trisk::op<"q::Cast_fp32_to_fp16_crouton.tcm",
              &cast_fp32_to_fp16_crouton<PlainFloatTensor_TCM, F16CroutonTensor_TCM>>,
    trisk::op<"q::Cast_fp16_to_fp32", &cast_fp16_to_fp32_tile<F16CroutonTensor, PlainFloatTensor>>,
    trisk::op<"q::Cast_fp16_to_fp32", &cast_fp16_to_fp32_tile<F16CroutonTensor_TCM, PlainFloatTensor>>,
    trisk::op<"q::Cast_fp16_to_fp32", &cast_fp16_to_fp32_tile<F16CroutonTensor, PlainFloatTensor_TCM>>,
    trisk::op<"q::Cast_fp16_to_fp32.tcm", &cast_fp16_to_fp32_tile<F16CroutonTensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::Cast_fp16_to_fp32.tcm", &cast_fp16_to_fp32_tile<PlainFloat16Tensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::Cast_fp16_to_fp32", &cast_fp16_to_fp32_crt<F16CroutonTensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::Cast_bool8_to_fp16.crt", &cast_bool8_to_fp16_tile<QUint8CroutonTensor, F16CroutonTensor>>,
    trisk::op<"q::Cast_bool8_to_fp16.crt", &cast_bool8_to_fp16_tile<QUint8CroutonTensor_TCM, F16CroutonTensor_TCM>>);
