#pragma once
// The walks of the threaded float16 activation ops: units (vectors, blocks,
// tiles) split among the threads that enter one op with the same tensors,
// each thread computing its own disjoint share with no lock; the flat tail is
// the last thread's.
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/executable.h"
#include "ops/common/fp16_tile_walk.h"
#include "ops/common/fp16_unary_walk.h"

namespace trisk::act_walk {

struct Share {
  uint32_t start, count;
};

// Thread k of n takes q + 1 units when k < U mod n, else q = U / n.
constexpr Share split_units(uint32_t U, uint32_t n, uint32_t k) {
  if (n <= 1) return k == 0 ? Share{0, U} : Share{0, 0};
  if (k >= n) return {0, 0};
  const uint32_t q = U / n, r = U % n;
  return {k * q + (k < r ? k : r), q + (k < r ? 1u : 0u)};
}

// The thread count (at least 1) and this thread's index.
inline uint32_t threads_of(OsS oss) { return oss.slice_count() == 0 ? 1 : oss.slice_count(); }
inline uint32_t index_of(OsS oss) { return oss.slice_number(); }

constexpr unsigned kLanes = 64;

// This thread's full vectors of n halves, and the masked tail when it is the
// last thread: nothing past element n - 1 is written.
template <class L>
void flat_share(uint16_t* out, uint16_t const* x, uint64_t n, OsS oss, L const& lane) {
  const uint32_t nt = threads_of(oss), k = index_of(oss);
  const uint64_t V = n / kLanes;
  const Share s = split_units(static_cast<uint32_t>(V), nt, k);
  fp16_walk::flat_vectors(out + uint64_t{s.start} * kLanes, x + uint64_t{s.start} * kLanes,
                          uint64_t{s.count} * kLanes, lane);
  if (n % kLanes != 0 && k == nt - 1) fp16_walk::flat_vectors(out + V * kLanes, x + V * kLanes, n % kLanes, lane);
}

// This thread's share of the blocks, all 1024 halves of each.
template <class TO, class TX, class L>
void block_share(TO& out, TX const& x, OsS oss, L const& lane) {
  auto* const* po = fp16_walk::block_table(out);
  auto const* const* px = fp16_walk::block_table(x);
  const Share s = split_units(x.blocktab_len(), threads_of(oss), index_of(oss));
  for (uint32_t i = s.start; i < s.start + s.count; ++i) {
    uint16_t* o = po[i];
    uint16_t const* v = px[i];
    for (unsigned j = 0; j < 1024; ++j) o[j] = lane(v[j]);
  }
}

// The tile walk: per batch, this thread's share of the 8 x 4 tiles (row-major
// by row tile, column tile), every 32-deep chunk, through a 2048-byte buffer
// unless the output offers direct places.

template <class TO, class TX, class L>
int tile_share(TO& out, TX const& x, OsS oss, L const& lane) noexcept {
  return fp16_walk::detail::guarded([&] {
    const auto e = x.get_dims_4d();
    const uint32_t rt = (e[1] + 7) / 8, ct = (e[2] + 3) / 4;
    // The depth pads added (see fp16_walk::detail::depth_pad); an output
    // starting inside a chunk gets its elements stored one by one.
    const unsigned px_pad = fp16_walk::detail::depth_pad(x), po_pad = fp16_walk::detail::depth_pad(out);
    const bool masked = po_pad % 32 != 0;
    const bool direct = !masked && (out.tile_support_bits() & fp16_walk::kDirectPlaces) != 0;
    // Two buffers: an output that offers no place for a tile may fill the
    // buffer it is handed, which must then not be the input's copy.
    fp16_walk::TileBuf buf, obuf;
    for (uint32_t b = 0; b < e[0]; ++b) {
      const Share s = split_units(rt * ct, threads_of(oss), index_of(oss));
      for (uint32_t t = s.start; t < s.start + s.count; ++t) {
        const uint32_t i = t / ct, j = t % ct;
        const uint32_t rows = e[1] - 8 * i < 8 ? e[1] - 8 * i : 8;
        const unsigned word = rows == 8 ? 0 : rows;  // 0 asks for 8 rows
        for (uint32_t d = 0; d < e[3]; d += 32) {
          auto const* pi = static_cast<uint16_t const*>(x.read_tile(word, buf.h, b, 8 * i, 4 * j, d + px_pad));
          auto* po = direct ? static_cast<uint16_t*>(out.read_tile(word | fp16_walk::kWriteOnly, obuf.h, b, 8 * i,
                                                                   4 * j, d + po_pad))
                            : obuf.h;
          for (unsigned v = 0; v < 2 * rows * kLanes; ++v) po[v] = lane(pi[v]);
          if (po != obuf.h) continue;
          if (masked)
            fp16_walk::detail::store_tile_masked(out, obuf.h, ops_int::dims4{e[0], e[1], e[2], e[3]}, b, 8 * i,
                                                 4 * j, d, rows, 4);
          else
            out.write_tile(word, obuf.h, b, 8 * i, 4 * j, d + po_pad);
        }
      }
    }
    return 0;
  });
}

}  // namespace trisk::act_walk
