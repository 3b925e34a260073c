#pragma once
// The one-input tile walk of the quantized unary ops: batch, rows by a
// tile's height, width by a tile's columns (8 of 8-bit, 4 of 16-bit, 2 of
// 32-bit elements), depth by 32, d innermost; each input tile is read,
// computed into the output's own tile memory where its tile-support bits
// offer it (read with the probe bit), else into a buffer that is written
// back (only the valid part lands). A unary op is its element function plus
// one call.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/executable.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/op_util.h"

namespace trisk::ops_int {

inline constexpr unsigned kTileProbe = 0x100, kTileInPlace = 0x20, kTileBroadcast = 0x80;

enum class TileRows {
  eight,       // request word 0: 8 rows a tile, every element of it computed
  min_height,  // request word min(H, 8): that many rows a tile
  per_tile,    // request word min(H - h, 8): the rows left at each tile
};

// A tile's columns for elements of type E: 2,048 bytes of 8 rows by 32
// channels.
template <class E>
inline constexpr unsigned kTileCols = 8 / sizeof(E);

// The tiles of the (height, width) plane, in rows of tiles.
inline unsigned plane_tiles(dims4 const& e, unsigned cols) { return (e[1] + 7) / 8 * ((e[2] + cols - 1) / cols); }

// A run of plane tiles (a thread's share): first and count in plane_tiles order.
struct PlaneRun {
  unsigned first, count;
};

// A tile's place, for an element function that reads a second operand's
// tile there.
struct TileAt {
  unsigned b, h, w, d;
};

// A crouton's leading depth pad (0 for flat tensors). The tile interface
// adds the height and width pads to a tile's place but takes its depth as
// stored, so the walk adds the depth pad itself.
template <class T>
unsigned depth_pad_of(T const& t) {
  if constexpr (T::layout::is_indirect)
    return t.shape_ptr()->pad[3];
  else
    return 0;
}

// The valid elements of a computed tile stored one by one: an output whose
// depth starts inside a 32-channel chunk would get a whole-chunk write
// shifted, over the channels next to its own. Out of line: the rare case
// must not weigh on the walk's loop.
template <class E, class TO>
[[gnu::noinline, gnu::cold]] void store_tile_masked(TO& out, E const* tile, dims4 const& e, unsigned b, unsigned h, unsigned w, unsigned d,
                       unsigned rows) {
  constexpr unsigned cols = kTileCols<E>;
  const unsigned nr = std::min(rows, e[1] - h), nc = std::min(cols, e[2] - w), nk = std::min(32u, e[3] - d);
  for (unsigned r = 0; r < nr; ++r)
    for (unsigned c = 0; c < nc; ++c)
      for (unsigned k = 0; k < nk; ++k) {
        long idx[4] = {long(b), long(h + r), long(w + c), long(d + k)};
        // By bytes: E is the walk's element, which may differ in sign from the tensor's.
        std::memcpy(static_cast<void*>(out.element_ptr(4, idx)),
                    &tile[sarn::crouton_byte_offset(sizeof(E), r, c, k) / sizeof(E)], sizeof(E));
      }
}

// The element function runs in a frame of its own, one call a tile: inlined
// into the walk's loops, the 32-bit image's few registers spilled its own
// loop's pointer and count (the table lookup reloaded both per byte, 1.6x
// the time).
template <class F, class... A>
[[gnu::noinline]] void tile_call(F& fn, A... a) {
  fn(a...);
}

// The output tiles of type E over e; each input tile of type EI read once:
// fn(dst, src, n), or fn(dst, src, n, at), puts n elements (rows times a
// row's) into the output tile dst at `at` (b, h, w, d). With a run, only those
// plane tiles (every batch and depth chunk of each). A tile the input cannot
// give (no storage) is skipped. in_flags join the input's read word
// (kTileBroadcast: an input smaller than e is spread over it). Without a run
// the tiles go b, h, w, d in order: an element function may read the output
// tiles placed before its own.
// Input and output of different element sizes take the wider tile's
// columns: a wider input element (fewer columns a tile) gives src as the
// array of the input tiles over the output tile's columns, in order (null
// where they pass the width); a narrower one gives each output tile its input
// tile, whose part at.w % kTileCols<EI> it covers.
template <class E, class EI = E, class TO, class TI, class F>
void one_input_tiles(TO& out, TI const& in, dims4 const& e, TileRows r, F&& fn, PlaneRun const* run = nullptr,
                     unsigned in_flags = 0) {
  if (e[0] == 0 || e[1] == 0 || e[2] == 0) return;
  constexpr unsigned co = kTileCols<E>, ci = kTileCols<EI>, cols = co > ci ? co : ci, row = 32 * co;
  constexpr unsigned nsrc = ci < co ? co / ci : 1, nout = ci > co ? ci / co : 1;
  const unsigned rows0 = r == TileRows::eight || e[1] >= 8 ? 8 : e[1];
  struct alignas(128) Tile {
    uint8_t bytes[2048] = {};
  };
  const unsigned pi = depth_pad_of(in), po = depth_pad_of(out);
  const bool masked = po % 32 != 0;
  const bool in_place = !masked && (out.tile_support_bits() & kTileInPlace) != 0;
  Tile si[nsrc], so;
  auto depth = [&](unsigned b, unsigned h, unsigned w) {
    const unsigned rows = r == TileRows::per_tile ? std::min(e[1] - h, 8u) : rows0;
    const unsigned word = r == TileRows::eight ? 0 : rows;
    for (unsigned d = 0; d < e[3]; d += 32) {
      auto const* src = static_cast<EI const*>(in.read_tile(word | in_flags, si[0].bytes, b, int(h), int(w), int(d + pi)));
      if (src == nullptr) continue;
      std::array<EI const*, nsrc> srcs{src};
      for (unsigned j = 1; j < nsrc; ++j)
        srcs[j] = w + j * ci < e[2] ? static_cast<EI const*>(in.read_tile(word | in_flags, si[j].bytes, b, int(h),
                                                                          int(w + j * ci), int(d + pi)))
                                    : nullptr;
      for (unsigned j = 0; j < nout && w + j * co < e[2]; ++j) {
        const unsigned wo = w + j * co;
        void* dv = in_place ? out.read_tile(word | kTileProbe, so.bytes, b, int(h), int(wo), int(d + po)) : so.bytes;
        auto&& arg = [&]() -> decltype(auto) {
          if constexpr (nsrc > 1)
            return (srcs);
          else
            return src;
        }();
        if constexpr (std::is_invocable_v<F&, E*, decltype(arg), unsigned, TileAt const&>)
          tile_call(fn, static_cast<E*>(dv), arg, row * rows, TileAt{b, h, wo, d});
        else
          tile_call(fn, static_cast<E*>(dv), arg, row * rows);
        if (masked)
          store_tile_masked<E>(out, reinterpret_cast<E const*>(so.bytes), e, b, h, wo, d, rows);
        else if (dv == so.bytes)
          out.write_tile(word, so.bytes, b, int(h), int(wo), int(d + po));
      }
    }
  };
  if (run == nullptr) {
    for (unsigned b = 0; b < e[0]; ++b)
      for (unsigned h = 0; h < e[1]; h += 8)
        for (unsigned w = 0; w < e[2]; w += cols) depth(b, h, w);
    return;
  }
  const unsigned wt = (e[2] + cols - 1) / cols, last = std::min(plane_tiles(e, cols), run->first + run->count);
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned u = run->first; u < last; ++u) depth(b, u / wt * 8, u % wt * cols);
}

// The eight-row walk over the input's dims with fn(dst, src) on the 1,024
// elements of a tile; -1 (with the error line of the op's file) when the
// output is smaller than the input.
template <class T, class F>
GraphStatus tile16_walk(T& out, T const& in, char const* kLogFile, F&& fn) {
  using E = typename T::element_type;
  const std::array<unsigned, 4> e = in.get_dims_4d();
  const dims4 ed{e[0], e[1], e[2], e[3]};
  if (!covers(dims_of(out), ed)) {
    ZP_OPINT_SMALL_OUTPUT(dims_of(out), ed);
    return -1;
  }
  one_input_tiles<E>(out, in, ed, TileRows::eight, [&fn](E* dst, E const* src, unsigned) { fn(dst, src); });
  return 0;
}

}  // namespace trisk::ops_int
