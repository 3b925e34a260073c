#pragma once
// The broadcasting tile walk of the float16 binary elementwise ops: two
// rank-4 16-bit inputs of any layout combined lane by lane into an output of
// the broadcast shape, one 2048-byte tile (up to 8 rows x 4 columns x 32
// channels) at a time. Every layout hands its tiles out in the crouton
// block's own arrangement, so lanes of a crouton and a flat tensor line up.
//
// The last input is the broadcast mask ("fi"): the low 16 bits of its first
// element, bit 0 the first input broadcast, bit 1 the second.
#include <cstdint>
#include <exception>

#include "engine/graph/ops/op_log.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace trisk::fp16_walk {

constexpr unsigned kBroadcast = 0x80, kWriteOnly = 0x100, kDirectPlaces = 0x20;
// What the walk gives when the tensor code refused a tile (nothing written).
constexpr int kTileRefused = 2;

// The low 16 bits of the mask's first element; 0 when it holds none.
inline uint32_t mask_bits(Int32Tensor const& mask) {
  if (!ops_int::holds_depth(mask, 1)) return 0;
  return static_cast<uint32_t>(*static_cast<int32_t const*>(ops_int::element_at(mask, 0, 0, 0, 0, nullptr))) &
         0xFFFFu;
}

inline bool all_ones(ops_int::dims4 const& d) { return d[0] == 1 && d[1] == 1 && d[2] == 1 && d[3] == 1; }

struct alignas(128) TileBuf {
  uint16_t h[1024] = {};
};

namespace detail {

// Walks x's tiles (its own dims, rows alone in the request word), out(i) =
// op(s, x(i)) when the scalar comes first, else op(x(i), s).
template <bool ScalarFirst, class TO, class TX, class F>
int scalar_walk(TO& out, TX const& x, uint16_t s, F const& op) {
  const ops_int::dims4 e = ops_int::dims_of(x);
  if (e[0] == 0 || e[1] == 0) return 0;
  const unsigned rows = e[1] >= 8 ? 8 : e[1], word = e[1] >= 8 ? 0 : e[1];
  const bool direct = (out.tile_support_bits() & kDirectPlaces) != 0;
  TileBuf bx, bo;
  for (unsigned n = 0; n < e[0]; ++n)
    for (unsigned h = 0; h < e[1]; h += 8)
      for (unsigned w = 0; w < e[2]; w += 4)
        for (unsigned d = 0; d < e[3]; d += 32) {
          auto const* px = static_cast<uint16_t const*>(x.read_tile(word, bx.h, n, h, w, d));
          auto* po = direct ? static_cast<uint16_t*>(out.read_tile(word | kWriteOnly, bo.h, n, h, w, d)) : bo.h;
          for (unsigned i = 0; i < rows * 128; ++i) po[i] = ScalarFirst ? op(s, px[i]) : op(px[i], s);
          if (po == bo.h) out.write_tile(word, bo.h, n, h, w, d);
        }
  return 0;
}

template <class TO, class TA, class TB, class F>
int walk(TO& out, TA const& a, TB const& b, Int32Tensor const& mask, F const& op) {
  const ops_int::dims4 da = ops_int::dims_of(a), db = ops_int::dims_of(b);
  // A 1x1x1x1 input is a scalar whatever the mask says; the first when both are.
  if (all_ones(da) || all_ones(db)) {
    TileBuf bs;
    const bool first = all_ones(da);
    auto const* ps = first ? static_cast<uint16_t const*>(a.read_tile(1, bs.h, 0, 0, 0, 0))
                           : static_cast<uint16_t const*>(b.read_tile(1, bs.h, 0, 0, 0, 0));
    const uint16_t s = ps[0];
    return first ? scalar_walk<true>(out, b, s, op) : scalar_walk<false>(out, a, s, op);
  }
  ops_int::dims4 e;
  for (unsigned i = 0; i < 4; ++i) e[i] = da[i] > db[i] ? da[i] : db[i];
  if (e[1] == 0) return 0;
  const unsigned rows = e[1] >= 8 ? 8 : e[1], word = e[1] >= 8 ? 0 : e[1];
  const uint32_t m = mask_bits(mask);
  const unsigned wa = word | ((m & 1) != 0 ? kBroadcast : 0), wb = word | ((m & 2) != 0 ? kBroadcast : 0);
  const bool direct = (out.tile_support_bits() & kDirectPlaces) != 0;
  TileBuf ba, bb, bo;
  for (unsigned n = 0; n < e[0]; ++n)
    for (unsigned h = 0; h < e[1]; h += 8)
      for (unsigned w = 0; w < e[2]; w += 4)
        for (unsigned d = 0; d < e[3]; d += 32) {
          auto const* pa = static_cast<uint16_t const*>(a.read_tile(wa, ba.h, n, h, w, d));
          auto const* pb = static_cast<uint16_t const*>(b.read_tile(wb, bb.h, n, h, w, d));
          auto* po = direct ? static_cast<uint16_t*>(out.read_tile(word | kWriteOnly, bo.h, n, h, w, d)) : bo.h;
          for (unsigned i = 0; i < rows * 128; ++i) po[i] = op(pa[i], pb[i]);
          if (po == bo.h) out.write_tile(word, bo.h, n, h, w, d);
        }
  return 0;
}

}  // namespace detail

// The walk with the per-lane operation op(a, b) -> float16 bits. The output
// must have the broadcast shape; its dims are not read. The tensor code's
// refusal of a tile ("tile height") comes back as kTileRefused before
// anything is written (every call of a walk uses the same request words).
template <class TO, class TA, class TB, class F>
int binary_by_tiles(TO& out, TA const& a, TB const& b, Int32Tensor const& mask, F const& op) noexcept {
  constexpr char kLogFile[] = "fp16_tile_walk";
  try {
    return detail::walk(out, a, b, mask, op);
  } catch (std::exception const& e) {
    OPLOG_ERROR("fp16 tile walk refused: %s", e.what());
    return kTileRefused;
  }
}

}  // namespace trisk::fp16_walk
