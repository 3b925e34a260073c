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
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/common/value_tensor.h"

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

// A crouton's leading depth pad (0 for flat tensors and wrappers). The tile
// interface adds the height and width pads to a tile's place but takes its
// depth as stored, so the walks add the depth pad themselves.
template <class T>
unsigned depth_pad(T const& t) {
  if constexpr (requires { T::layout::is_indirect; }) {
    if constexpr (T::layout::is_indirect) return t.shape_ptr()->pad[3];
  }
  return 0;
}

// The valid elements of a computed tile (rows x cols x 32, tile order of the
// output's element size) stored one by one: an output whose depth starts
// inside a 32-channel chunk would get a whole-chunk write shifted, over the
// channels next to its own. Out of line: the rare case must not weigh on the
// walks' loops.
template <class TO>
[[gnu::noinline, gnu::cold]] void store_tile_masked(TO& out, void const* tile, ops_int::dims4 const& e, unsigned b,
                                                   unsigned h, unsigned w, unsigned d, unsigned rows, unsigned cols) {
  if constexpr (requires { TO::element_size; }) {
    constexpr unsigned es = TO::element_size;
    auto const* src = static_cast<uint8_t const*>(tile);
    const unsigned nr = rows < e[1] - h ? rows : e[1] - h, nc = cols < e[2] - w ? cols : e[2] - w,
                   nk = 32 < e[3] - d ? 32 : e[3] - d;
    for (unsigned r = 0; r < nr; ++r)
      for (unsigned c = 0; c < nc; ++c)
        for (unsigned k = 0; k < nk; ++k) {
          const unsigned at = es == 1   ? 256 * r + 32 * c + k
                              : es == 2 ? 256 * r + 128 * (c / 2) + 4 * k + 2 * (c % 2)
                                        : 256 * r + 128 * c + 4 * k;
          std::memcpy(ops_int::element_at(out, b, h + r, w + c, d + k, nullptr), src + at, es);
        }
  }
}

// The aligned tiles of a 16-bit crouton are its blocks: with its pads on the
// block grid and neither a broadcast nor a copy asked for, a tile read hands
// out the block that holds the tile's first element. That block is found
// here without the call (the tile code's own block order); null where the
// tile must go through the tensor (other layouts and requests, a tile off
// the padded dims or without a block).
class block_grid {
 public:
  template <class T>
  block_grid(T const& t, unsigned word) {
    if constexpr (requires { typename T::layout; }) {
      if constexpr (std::is_same_v<typename T::layout, Ldefs::Crouton_16>) {
        auto const* s = t.shape_ptr();
        if ((word & (kBroadcast | kCopyOrPlain)) != 0 || (word & 0x1F) > 8 || s->pad[1] % 8 != 0 ||
            s->pad[2] % 4 != 0 || s->pad[3] % 32 != 0)
          return;
        tab_ = t.storage_word();
        for (unsigned i = 0; i < 4; ++i) max_[i] = s->max_dims[i];
        pb_ = s->pad[0], ph_ = s->pad[1], pw_ = s->pad[2];
        rows_ = max_[1] / 8, cols_ = max_[2] / 4, chunks_ = max_[3] / 32;
      }
    }
  }
  // d with the depth pad added, as the tile read takes it.
  void* block(unsigned n, unsigned h, unsigned w, unsigned d) const {
    if (tab_ == nullptr) return nullptr;
    n += pb_, h += ph_, w += pw_;
    if (n >= max_[0] || h >= max_[1] || w >= max_[2] || d >= max_[3]) return nullptr;
    return tab_[((n * rows_ + h / 8) * cols_ + w / 4) * chunks_ + d / 32];
  }

 private:
  static constexpr unsigned kCopyOrPlain = 0x60;
  void* const* tab_ = nullptr;
  unsigned max_[4] = {}, pb_ = 0, ph_ = 0, pw_ = 0, rows_ = 0, cols_ = 0, chunks_ = 0;
};

// A tile operation made of a lane operation: lane i of the output tile
// op(lane i of a's tile, lane i of b's tile). An operation with a form for a
// run of lanes, op.run(out, a, b, n), takes the tile's lanes at once.
template <class F>
struct lanes_of {
  using lane_op = F;
  F const& op;
  void operator()(void* out, uint16_t const* pa, uint16_t const* pb, unsigned rows) const {
    auto* po = static_cast<uint16_t*>(out);
    if constexpr (requires { op.run(po, pa, pb, rows * 128); }) {
      op.run(po, pa, pb, rows * 128);
    } else {
      for (unsigned i = 0; i < rows * 128; ++i) po[i] = op(pa[i], pb[i]);
    }
  }
};

// Tiles of the extents e (n, h, w, d; d innermost), the output tile
// tile_op(output tile, ra's tile, rb's tile, rows); ra and rb give a tile's
// lanes from its coordinates.
template <class TO, class RA, class RB, class T>
int tile_walk(TO& out, ops_int::dims4 const& e, unsigned word, RA const& ra, RB const& rb, T const& tile_op) {
  const unsigned rows = (word & 0x1F) == 0 ? 8 : (word & 0x1F);
  const unsigned pad = depth_pad(out);
  const bool masked = pad % 32 != 0;
  const bool direct = !masked && (out.tile_support_bits() & kDirectPlaces) != 0;
  const block_grid blocks(out, word | kWriteOnly);
  TileBuf bo;
  for (unsigned n = 0; n < e[0]; ++n)
    for (unsigned h = 0; h < e[1]; h += 8)
      for (unsigned w = 0; w < e[2]; w += 4)
        for (unsigned d = 0; d < e[3]; d += 32) {
          uint16_t const* pa = ra(n, h, w, d);
          uint16_t const* pb = rb(n, h, w, d);
          // A tile operation may place the output tile itself (straight into
          // the output's storage); nullptr leaves it to the tensor.
          void* po = nullptr;
          if constexpr (requires { tile_op.place(n, h, w, d); }) po = tile_op.place(n, h, w, d);
          if (po == nullptr && direct) po = blocks.block(n, h, w, d + pad);
          if (po == nullptr) po = direct ? out.read_tile(word | kWriteOnly, bo.h, n, h, w, d + pad) : bo.h;
          tile_op(po, pa, pb, rows);
          if (po != bo.h) continue;
          if (masked)
            store_tile_masked(out, bo.h, e, n, h, w, d, rows, 4);
          else
            out.write_tile(word, bo.h, n, h, w, d + pad);
        }
  return 0;
}

template <class TO, class RA, class RB, class F>
int lane_walk(TO& out, ops_int::dims4 const& e, unsigned word, RA const& ra, RB const& rb, F const& op) {
  return tile_walk(out, e, word, ra, rb, lanes_of<F>{op});
}

// The request word of a walk of height H: its rows, 0 for 8.
inline unsigned rows_word(unsigned height) { return height >= 8 ? 0 : height; }

template <class T>
auto tiles_of(T const& t, unsigned word, TileBuf& buf) {
  return [&t, word, &buf, pad = depth_pad(t), g = block_grid(t, word)](unsigned n, unsigned h, unsigned w, unsigned d) {
    if (void const* p = g.block(n, h, w, d + pad)) return static_cast<uint16_t const*>(p);
    return static_cast<uint16_t const*>(t.read_tile(word, buf.h, n, h, w, d + pad));
  };
}

// The tiles of a broadcast input of n, h and w 1 (a depth vector) depend
// only on the depth: each of them is read once, the first time it is asked
// for. Null when there are too many to hold, or no memory for them.
class held_tiles {
 public:
  static constexpr unsigned kMaxChunks = 16;
  explicit held_tiles(unsigned depth) : chunks_((depth + 31) / 32) {
    if (chunks_ != 0 && chunks_ <= kMaxChunks) bufs_.reset(new (std::nothrow) TileBuf[chunks_]);
  }
  explicit operator bool() const { return bufs_ != nullptr; }
  // The chunk of a tile handed out by of().
  unsigned chunk_of(uint16_t const* held) const { return static_cast<unsigned>((held - bufs_[0].h) / 1024); }
  unsigned chunks() const { return chunks_; }
  template <class T>
  auto of(T const& t, unsigned word) {
    const unsigned bytes = ((word & 0x1F) == 0 ? 8 : (word & 0x1F)) * 256;
    return [this, &t, word, bytes, pad = depth_pad(t)](unsigned, unsigned, unsigned, unsigned d) {
      const unsigned k = d / 32;
      uint16_t* held = bufs_[k].h;
      if (!read_[k]) {
        void const* p = t.read_tile(word, held, 0, 0, 0, d + pad);
        if (p != held) std::memcpy(held, p, bytes);
        read_[k] = true;
      }
      return static_cast<uint16_t const*>(held);
    };
  }

 private:
  unsigned chunks_;
  std::unique_ptr<TileBuf[]> bufs_;
  bool read_[kMaxChunks] = {};
};

// A lane operation with a form for a second input it may prepare once per
// held tile: op.widen(wide, b, n) -> big, op.run_held(out, a, b, wide, big, n).
template <class F>
concept widens_held = requires(F const& f, uint16_t* o, uint16_t const* p, uint32_t* w) {
  f.widen(w, p, 0u);
  f.run_held(o, p, p, w, 0u, 0u);
};

template <class T>
constexpr bool held_widens = false;
template <class F>
constexpr bool held_widens<lanes_of<F>> = widens_held<F>;

// lanes_of for b's tiles held: each held tile widened the first time it
// comes (1024 words per chunk, on 16 bytes for the lanes' folded loads).
template <class F>
class held_lanes_of {
 public:
  held_lanes_of(F const& op, held_tiles const& held) : op_(op), held_(held) {
    wide_.reset(new (std::nothrow) WideBuf[held.chunks()]);
  }
  explicit operator bool() const { return wide_ != nullptr; }
  void operator()(void* out, uint16_t const* pa, uint16_t const* pb, unsigned rows) const {
    const unsigned k = held_.chunk_of(pb);
    uint32_t* w = wide_[k].w;
    if (!made_[k]) big_[k] = op_.widen(w, pb, rows * 128), made_[k] = true;
    op_.run_held(static_cast<uint16_t*>(out), pa, pb, w, big_[k], rows * 128);
  }

 private:
  struct alignas(64) WideBuf {
    uint32_t w[1024];
  };
  F const& op_;
  held_tiles const& held_;
  std::unique_ptr<WideBuf[]> wide_;
  mutable uint32_t big_[held_tiles::kMaxChunks] = {};
  mutable bool made_[held_tiles::kMaxChunks] = {};
};

inline bool is_depth_vector(ops_int::dims4 const& d) { return d[0] == 1 && d[1] == 1 && d[2] == 1; }

// With clip, the extent walked is cut to the output's dims.
template <class TO, class TA, class TB, class T>
int walk_tiles(TO& out, TA const& a, TB const& b, uint32_t m, T const& op, bool clip) {
  const ops_int::dims4 da = ops_int::dims_of(a), db = ops_int::dims_of(b);
  auto clipped = [&out, clip](ops_int::dims4 e) {
    if (clip) {
      const ops_int::dims4 d = ops_int::dims_of(out);
      for (unsigned i = 0; i < 4; ++i) e[i] = e[i] < d[i] ? e[i] : d[i];
    }
    return e;
  };
  // A 1x1x1x1 input is a scalar whatever the mask says, the first when both
  // are: the other's tiles are walked over its own dims, without broadcast.
  if (all_ones(da) || all_ones(db)) {
    const bool first = all_ones(da);
    TileBuf bs, bx;
    auto const* ps = first ? static_cast<uint16_t const*>(a.read_tile(1, bs.h, 0, 0, 0, int(depth_pad(a))))
                           : static_cast<uint16_t const*>(b.read_tile(1, bs.h, 0, 0, 0, int(depth_pad(b))));
    TileBuf scalar;
    for (auto& h : scalar.h) h = ps[0];
    auto same = [&scalar](unsigned, unsigned, unsigned, unsigned) { return static_cast<uint16_t const*>(scalar.h); };
    const ops_int::dims4 e = clipped(first ? db : da);
    if (e[0] == 0 || e[1] == 0) return 0;
    const unsigned word = rows_word(e[1]);
    return first ? tile_walk(out, e, word, same, tiles_of(b, word, bx), op)
                 : tile_walk(out, e, word, tiles_of(a, word, bx), same, op);
  }
  ops_int::dims4 e;
  for (unsigned i = 0; i < 4; ++i) e[i] = da[i] > db[i] ? da[i] : db[i];
  e = clipped(e);
  if (e[1] == 0) return 0;
  const unsigned word = rows_word(e[1]);
  const unsigned wa = word | ((m & 1) != 0 ? kBroadcast : 0), wb = word | ((m & 2) != 0 ? kBroadcast : 0);
  TileBuf ba, bb;
  if ((m & 2) != 0 && (m & 1) == 0 && is_depth_vector(db) && !is_depth_vector(e)) {
    if (held_tiles held(e[3]); held) {
      if constexpr (held_widens<T>) {
        if (held_lanes_of<typename T::lane_op> wide(op.op, held); wide)
          return tile_walk(out, e, word, tiles_of(a, wa, ba), held.of(b, wb), wide);
      }
      return tile_walk(out, e, word, tiles_of(a, wa, ba), held.of(b, wb), op);
    }
  } else if ((m & 1) != 0 && (m & 2) == 0 && is_depth_vector(da) && !is_depth_vector(e)) {
    if (held_tiles held(e[3]); held) return tile_walk(out, e, word, held.of(a, wa), tiles_of(b, wb, bb), op);
  }
  return tile_walk(out, e, word, tiles_of(a, wa, ba), tiles_of(b, wb, bb), op);
}

template <class TO, class TA, class TB, class F>
int walk(TO& out, TA const& a, TB const& b, Int32Tensor const& mask, F const& op, bool clip) {
  return walk_tiles(out, a, b, mask_bits(mask), lanes_of<F>{op}, clip);
}

// x's tiles over its own dims, each output lane op(lane of x's tile).
template <class TO, class TX, class F>
int unary_walk(TO& out, TX const& x, F const& op) {
  const ops_int::dims4 e = ops_int::dims_of(x);
  if (e[0] == 0 || e[1] == 0) return 0;
  const unsigned word = rows_word(e[1]);
  TileBuf bx;
  static const TileBuf none;
  auto no_tile = [](unsigned, unsigned, unsigned, unsigned) { return static_cast<uint16_t const*>(none.h); };
  return lane_walk(out, e, word, tiles_of(x, word, bx), no_tile, [&op](uint16_t v, uint16_t) { return op(v); });
}

// a and b of one shape (a's dims), read at the same coordinates.
template <class TO, class TA, class TB, class F>
int same_shape_walk(TO& out, TA const& a, TB const& b, F const& op) {
  const ops_int::dims4 e = ops_int::dims_of(a);
  if (e[0] == 0 || e[1] == 0) return 0;
  const unsigned word = rows_word(e[1]);
  TileBuf ba, bb;
  return lane_walk(out, e, word, tiles_of(a, word, ba), tiles_of(b, word, bb), op);
}

// A walk's run: the tensor code's refusal of a tile ("tile height") comes
// back as kTileRefused before anything is written (every call of a walk
// uses the same request words).
template <class G>
int guarded(G const& run) noexcept {
  constexpr char kLogFile[] = "fp16_tile_walk";
  try {
    return run();
  } catch (std::exception const& e) {
    OPLOG_ERROR("fp16 tile walk refused: %s", e.what());
    return kTileRefused;
  }
}

// The walks proper, on the memory-class-free forms of the tensor types (one
// body for the DDR and the VTCM types of a layout).
template <class TO, class TA, class TB, class F>
int binary_by_tiles_v(TO& out, TA const& a, TB const& b, Int32Tensor const& mask, F const& op,
                      bool clip_to_out) noexcept {
  return guarded([&] { return walk(out, a, b, mask, op, clip_to_out); });
}
template <class TO, class TX, class F>
int unary_by_tiles_v(TO& out, TX const& x, F const& op) noexcept {
  return guarded([&] { return unary_walk(out, x, op); });
}
template <class TO, class TA, class TB, class T>
int binary_tiles_by_v(TO& out, TA const& a, TB const& b, uint32_t m, T const& tile_op) noexcept {
  return guarded([&] { return walk_tiles(out, a, b, m, tile_op, true); });
}
template <class TO, class TA, class TB, class F>
int same_shape_by_tiles_v(TO& out, TA const& a, TB const& b, F const& op) noexcept {
  return guarded([&] { return same_shape_walk(out, a, b, op); });
}

}  // namespace detail

// The walk with the per-lane operation op(a, b) -> float16 bits. The output
// must have the broadcast shape; its dims are not read unless clip_to_out,
// which walks no further than them.
template <class TO, class TA, class TB, class F>
int binary_by_tiles(TO& out, TA const& a, TB const& b, Int32Tensor const& mask, F const& op,
                    bool clip_to_out = false) noexcept {
  return detail::binary_by_tiles_v(as_value(out), as_value(a), as_value(b), mask, op, clip_to_out);
}

// The walk without broadcasting over x's dims (rows min(h, 8)), each lane
// op(x) -> float16 bits, into an output of x's shape.
template <class TO, class TX, class F>
int unary_by_tiles(TO& out, TX const& x, F const& op) noexcept {
  return detail::unary_by_tiles_v(as_value(out), as_value(x), op);
}

// The broadcasting walk with a whole-tile operation tile_op(output tile,
// a's tile, b's tile, rows) and the broadcast bits m (bit 0 a, bit 1 b);
// always cut to the output's dims. For outputs whose tiles are not 16-bit
// lanes (a byte result per element).
template <class TO, class TA, class TB, class T>
int binary_tiles_by(TO& out, TA const& a, TB const& b, uint32_t m, T const& tile_op) noexcept {
  return detail::binary_tiles_by_v(as_value(out), as_value(a), as_value(b), m, tile_op);
}

// The walk over a's dims reading b's tiles at the same coordinates, no
// broadcast: b and the output have a's shape.
template <class TO, class TA, class TB, class F>
int same_shape_by_tiles(TO& out, TA const& a, TB const& b, F const& op) noexcept {
  return detail::same_shape_by_tiles_v(as_value(out), as_value(a), as_value(b), op);
}

}  // namespace trisk::fp16_walk
