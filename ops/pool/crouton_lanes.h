#pragma once
// Lane access to 16-bit croutons and the window-maximum loops the float16 and
// bfloat16 max pools share; each type brings its own -inf and keep rule.
#include <algorithm>
#include <cstdint>

#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"

namespace trisk::pool_lanes {

// The 32 channels of chunk k at a position: every other halfword from the
// returned one (column pairs interleave channel by channel). Needs a depth
// start at a chunk boundary.
template <class T>
struct Lanes {
  trisk::ops_int::CroutonGrid<T> g;
  explicit Lanes(T const& t) : g(t) {}
  bool depth_aligned() const { return g.pad[3] % 32 == 0; }
  uint16_t* at(unsigned b, unsigned h, unsigned w, unsigned k) const {
    const uint32_t ph = h + g.pad[1], pw = w + g.pad[2];
    auto* blk = static_cast<uint16_t*>(*g.entry_padded(b + g.pad[0], ph, pw, k * 32 + g.pad[3]));
    return blk + (ph % 8) * 128 + ((pw % 4) / 2) * 64 + (pw % 2);
  }
};

using trisk::ops_int::dims4;

// Element by element through the element interface (any depth start), window
// rows outer, columns inner: m = keep(m, candidate) from `init`.
template <class E, class T, class Keep>
void window_max_general(T& out, T const& in, dims4 const& o, unsigned wh, unsigned ww, unsigned sh, unsigned sw,
                        uint16_t init, Keep keep) {
  for (unsigned b = 0; b < o[0]; ++b)
    for (unsigned y = 0; y < o[1]; ++y)
      for (unsigned x = 0; x < o[2]; ++x)
        for (unsigned c = 0; c < o[3]; ++c) {
          uint16_t m = init;
          for (unsigned i = 0; i < wh; ++i)
            for (unsigned j = 0; j < ww; ++j) {
              long idx[4] = {long(b), long(y * sh + i), long(x * sw + j), long(c)};
              m = keep(m, in.element_ptr(4, idx)->bits());
            }
          long od[4] = {long(b), long(y), long(x), long(c)};
          *out.element_ptr(4, od) = E::from_bits(m);
        }
}

// Whole chunks of 32 channels per window position, in the general loop's
// order; keep_lanes(m, p) folds the 32 lanes at p into m.
template <class T, class KeepLanes>
void window_max_lanes(T& out, T const& in, dims4 const& o, unsigned wh, unsigned ww, unsigned sh, unsigned sw,
                      uint16_t init, KeepLanes keep_lanes) {
  Lanes<T> li(in), lo(out);
  const unsigned chunks = (o[3] + 31) / 32;
  for (unsigned b = 0; b < o[0]; ++b)
    for (unsigned k = 0; k < chunks; ++k) {
      const unsigned n = std::min(32u, o[3] - 32 * k);
      for (unsigned y = 0; y < o[1]; ++y)
        for (unsigned x = 0; x < o[2]; ++x) {
          uint16_t m[32];
          std::fill(m, m + 32, init);
          for (unsigned i = 0; i < wh; ++i)
            for (unsigned j = 0; j < ww; ++j) keep_lanes(m, li.at(b, y * sh + i, x * sw + j, k));
          uint16_t* q = lo.at(b, y, x, k);
          for (unsigned l = 0; l < n; ++l) q[2 * l] = m[l];
        }
    }
}

}  // namespace trisk::pool_lanes
