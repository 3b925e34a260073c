#pragma once
// The one-input tile walk of the float16 vector ops: the walked tensor's
// 2048-byte tiles (up to 8 rows of two 64-lane vectors) handed to the op's
// per-tile computation, b, h, w by 4, d by 32, d innermost; the output tile is
// a place inside the output when it offers direct places, else a buffer
// written back. Three rows rules fix the request word and how many vectors a
// tile has. Also the whole-block and flat loops of the same ops, with the
// shape checks that keep them inside the output.
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/tensor/null_blocks.h"
#include "ops/common/fp16_tile_walk.h"
#include "ops/common/op_util.h"

namespace trisk::fp16_walk {

enum class RowsRule {
  min_rows,      // rows = min(H, 8)
  eight_rows,    // 8 rows whatever H: 16 vectors per tile
  short_height,  // H rows when H <= 7, else 8
};

constexpr unsigned kLanes = 64;  // halves of a 128-byte vector

// The request word of a walk of height H (0 asks for 8 rows).
constexpr unsigned request_word(RowsRule r, unsigned H) {
  switch (r) {
    case RowsRule::eight_rows:
      return 0;
    case RowsRule::min_rows:
    case RowsRule::short_height:
      break;
  }
  return H >= 8 ? 0 : H;
}
// The vectors computed per tile.
constexpr unsigned tile_vectors(RowsRule r, unsigned H) {
  const unsigned w = request_word(r, H);
  return 2 * (w == 0 ? 8 : w);
}

// The dims of anything with the tensor's get_dims (the walk also serves
// wrappers of a tensor).
template <class T>
ops_int::dims4 walked_dims(T const& t) {
  ops_int::dims4 r = {1, 1, 1, 1};
  auto [dims, n] = t.get_dims();
  for (unsigned i = 0; i < n && i < 4; ++i) r[i] = dims[i];
  return r;
}

namespace detail {

// fn(po, px, nvec): nvec vectors of x's tile at px into the output tile at po
// (bytes; float16 tiles or byte tiles, rows 256 bytes apart).
template <class TO, class TX, class F>
int unary_tile_walk(TO& out, TX const& x, ops_int::dims4 const& e, RowsRule rule, F const& fn) {
  if (e[0] == 0 || e[1] == 0) return 0;
  const unsigned word = request_word(rule, e[1]);
  const unsigned nvec = tile_vectors(rule, e[1]);
  const unsigned step = rule == RowsRule::min_rows && e[1] < 8 ? e[1] : 8;
  // The depth pads added (see depth_pad); an output starting inside a chunk
  // gets its elements stored one by one.
  const unsigned px_pad = depth_pad(x), po_pad = depth_pad(out);
  const bool masked = po_pad % 32 != 0;
  const bool direct = !masked && (out.tile_support_bits() & kDirectPlaces) != 0;
  TileBuf bx, bo;
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; h += step)
      for (unsigned w = 0; w < e[2]; w += 4)
        for (unsigned d = 0; d < e[3]; d += 32) {
          auto const* px = static_cast<uint16_t const*>(x.read_tile(word, bx.h, b, h, w, d + px_pad));
          void* po = direct ? out.read_tile(word | kWriteOnly, bo.h, b, h, w, d + po_pad) : bo.h;
          fn(po, px, nvec);
          if (po != bo.h) continue;
          if (masked)
            store_tile_masked(out, bo.h, e, b, h, w, d, nvec / 2, 4);
          else
            out.write_tile(word, bo.h, b, h, w, d + po_pad);
        }
  return 0;
}

}  // namespace detail

// The walk over x's dims, fn(po, px, nvec) per tile; a tile the tensor code
// refuses gives kTileRefused before anything is written.
template <class TO, class TX, class F>
int unary_tiles(TO& out, TX const& x, RowsRule rule, F const& fn) noexcept {
  return detail::guarded([&] { return detail::unary_tile_walk(out, x, walked_dims(x), rule, fn); });
}
// The same over the output's dims (x read at the same coordinates).
template <class TO, class TX, class F>
int unary_tiles_over_out(TO& out, TX const& x, RowsRule rule, F const& fn) noexcept {
  return detail::guarded([&] { return detail::unary_tile_walk(out, x, walked_dims(out), rule, fn); });
}

// A per-lane float16 operation as a tile computation.
template <class L>
auto lanes(L const& lane) {
  return [&lane](void* po, uint16_t const* px, unsigned nvec) {
    auto* o = static_cast<uint16_t*>(po);
    const unsigned n = nvec * kLanes;
    for (unsigned i = 0; i < n; ++i) o[i] = lane(px[i]);
  };
}

// ---- whole blocks and flat vectors ---------------------------------------

// The data of a flat tensor taken as an input.
template <class T>
void const* data_of(T const& t) {
  return const_cast<T&>(t).raw_data();
}

// The in-block start position of a crouton: the halfword of its start
// offsets (h, w, d) inside a 16-bit block; the batch offset is not part of it.
template <class T>
uint32_t start_position(T const& t) {
  auto const* s = t.shape_ptr();
  const uint32_t h = s->pad[1], w = s->pad[2], d = s->pad[3];
  return (h % 8) * 128 + ((w / 2) % 2) * 64 + (d % 32) * 2 + (w % 2);
}

template <class T>
ops_int::dims4 padded_dims(T const& t) {
  auto const* s = t.shape_ptr();
  return {s->max_dims[0], s->max_dims[1], s->max_dims[2], s->max_dims[3]};
}

// A block form writes x's block count into out: out's padded dims must be
// x's, and every block of both there. Status 2 with an error line otherwise.
template <class TO, class TX>
int check_blocks(TO const& out, TX const& x, char const* what) {
  constexpr char kLogFile[] = "fp16_unary_walk";
  if (padded_dims(out) != padded_dims(x) || out.blocktab_len() != x.blocktab_len() || has_null_block(out) ||
      has_null_block(x)) {
    const auto o = padded_dims(out), i = padded_dims(x);
    OPLOG_ERROR("%s: output blocks %ux%ux%ux%u are not the input's %ux%ux%ux%u", what, o[0], o[1], o[2], o[3], i[0],
                i[1], i[2], i[3]);
    return kTileRefused;
  }
  return 0;
}

// A flat form writes x's padded element count (the product of its max dims)
// into out: out must hold the same count.
template <class TO, class TX>
int check_elements(TO const& out, TX const& x, char const* what) {
  constexpr char kLogFile[] = "fp16_unary_walk";
  const uint64_t no = out.total_storage_elements(), nx = x.total_storage_elements();
  if (no != nx || (nx != 0 && (data_of(out) == nullptr || data_of(x) == nullptr))) {
    OPLOG_ERROR("%s: output holds %llu elements, the input %llu", what, static_cast<unsigned long long>(no),
                static_cast<unsigned long long>(nx));
    return kTileRefused;
  }
  return 0;
}

template <class T>
uint16_t* const* block_table(T& t) {
  return reinterpret_cast<uint16_t* const*>(t.storage_word());
}
template <class T>
uint16_t const* const* block_table(T const& t) {
  return reinterpret_cast<uint16_t const* const*>(t.storage_word());
}

// Every block of x through the per-lane operation into out's block of the
// same index, all 1024 halves.
template <class TO, class TX, class L>
void each_block(TO& out, TX const& x, L const& lane) {
  auto* const* po = block_table(out);
  auto const* const* px = block_table(x);
  const unsigned n = x.blocktab_len();
  for (unsigned i = 0; i < n; ++i) {
    uint16_t* o = po[i];
    uint16_t const* s = px[i];
    for (unsigned k = 0; k < 1024; ++k) o[k] = lane(s[k]);
  }
}

// n halves of x into out by whole 64-lane vectors, the last n mod 64 lanes
// computed in one more vector and stored under a mask of exactly those
// elements: nothing past element n - 1 is written.
template <class L>
void flat_vectors(uint16_t* out, uint16_t const* x, uint64_t n, L const& lane) {
  const uint64_t full = n / kLanes * kLanes;
  for (uint64_t i = 0; i < full; i += kLanes) {
    uint16_t v[kLanes];
    std::memcpy(v, x + i, sizeof v);
    for (auto& h : v) h = lane(h);
    std::memcpy(out + i, v, sizeof v);
  }
  const unsigned tail = static_cast<unsigned>(n - full);
  if (tail != 0) {
    uint16_t v[kLanes] = {};
    std::memcpy(v, x + full, tail * 2);
    for (auto& h : v) h = lane(h);
    std::memcpy(out + full, v, tail * 2);
  }
}

}  // namespace trisk::fp16_walk
