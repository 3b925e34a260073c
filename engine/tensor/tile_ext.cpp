#include "engine/tensor/tile_ext.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <tmmintrin.h>

#include "engine/tensor/shape.h"
#include "engine/tensor/short_runs.h"
#include "engine/tensor/tensor.h"
#include "kernels/sse_forms.h"
#include "memory_movers.h"
#include "zeltodsp_log.h"

namespace trisk::tileExt_priv {

namespace {

constexpr const char* kLogFile = "tile_ext.cc";
constexpr unsigned kRowBytes = 256;
constexpr unsigned kTileBytes = 2048;
constexpr unsigned kDepth = 32;

constexpr unsigned kCopy = 0x20, kPlain = 0x40, kBroadcast = 0x80, kProbe = 0x100;

// Where element (r, c, k) of a tile lies in the buffer, in bytes.
struct tile_order {
  unsigned e;                                  // element bytes
  bool pairs;                                  // the 16-bit interleaved order
  unsigned (*block)(unsigned, unsigned, unsigned);  // a block's own arrangement, when set
  unsigned at(unsigned r, unsigned c, unsigned k) const {
    if (block != nullptr) return block(r, c, k) * e;
    if (pairs) return r * kRowBytes + (c / 2) * 128 + k * 4 + (c % 2) * 2;
    return r * kRowBytes + c * kDepth * e + k * e;
  }
};

// One clipped axis: tile positions [skip, skip + n) take tensor positions
// [from, from + n).
struct span {
  int skip = 0, from = 0, n = 0;
};
span clip(int64_t at, int64_t tile, int64_t extent) {
  span s;
  int64_t n;
  if (at < 0) {
    s.skip = static_cast<int>(std::min<int64_t>(-at, tile));
    n = std::min(tile + at, extent);
  } else {
    s.from = static_cast<int>(std::min<int64_t>(at, extent));
    n = std::min(extent - at, tile);
  }
  s.n = static_cast<int>(std::max<int64_t>(n, 0));
  return s;
}

// Dims of size 1 spread over the tile: depth 0 of each column to all depth
// positions, column 0 to every column, row 0 to every row. Every order places
// (r, c, k) at row term + column term + k times the depth step, and row r
// fills bytes 256 r to 256 r + 255: a row is one copy, a column a run.
template <unsigned E>
void complete_broadcast_e(uint8_t* buf, tile_order const& o, unsigned rows, unsigned cols, unsigned const dims[4]) {
  constexpr unsigned e = E;  // fixed-size element copies
  const unsigned step = o.at(0, 0, 1) - o.at(0, 0, 0);
  unsigned row[8], col[8];
  for (unsigned i = 0; i < rows; ++i) row[i] = o.at(i, 0, 0);
  for (unsigned i = 0; i < cols; ++i) col[i] = o.at(0, i, 0);
  if (dims[3] == 1) {
    for (unsigned r = 0; r < rows; ++r)
      for (unsigned c = 0; c < cols; ++c) {
        uint8_t* p = buf + row[r] + col[c];
        if (e == 1 && step == 1) {
          std::memset(p + 1, *p, kDepth - 1);
        } else {
          for (unsigned k = 1; k < kDepth; ++k) std::memcpy(p + k * step, p, e);
        }
      }
  }
  if (dims[2] == 1) {
    for (unsigned r = 0; r < rows; ++r) {
      uint8_t const* from = buf + row[r] + col[0];
      for (unsigned c = 1; c < cols; ++c) {
        uint8_t* to = buf + row[r] + col[c];
        if (step == e) {
          std::memcpy(to, from, kDepth * e);
        } else {
          for (unsigned k = 0; k < kDepth; ++k) std::memcpy(to + k * step, from + k * step, e);
        }
      }
    }
  }
  if (dims[1] == 1 && rows > 1) {
    const bool whole_rows = row[0] == 0 && cols * kDepth * e == kRowBytes;
    for (unsigned r = 1; r < rows; ++r) {
      if (whole_rows && row[r] == r * kRowBytes) {
        std::memcpy(buf + row[r], buf, kRowBytes);
        continue;
      }
      for (unsigned c = 0; c < cols; ++c)
        for (unsigned k = 0; k < kDepth; ++k)
          std::memcpy(buf + row[r] + col[c] + k * step, buf + row[0] + col[c] + k * step, e);
    }
  }
}

void complete_broadcast(uint8_t* buf, tile_order const& o, unsigned rows, unsigned cols, unsigned const dims[4]) {
  switch (o.e) {
    case 1:
      return complete_broadcast_e<1>(buf, o, rows, cols, dims);
    case 2:
      return complete_broadcast_e<2>(buf, o, rows, cols, dims);
    default:
      return complete_broadcast_e<4>(buf, o, rows, cols, dims);
  }
}

bool broadcast_needed(unsigned flags, unsigned rows, unsigned const dims[4]) {
  return (flags & kBroadcast) != 0 && (dims[3] == 1 || dims[2] == 1 || (dims[1] == 1 && rows > 1));
}

void zero_broadcast_coords(unsigned flags, unsigned const dims[4], unsigned& b, int& h, int& w, int& d) {
  if ((flags & kBroadcast) == 0) return;
  if (dims[0] == 1) b = 0;
  if (dims[1] == 1) h = 0;
  if (dims[2] == 1) w = 0;
  if (dims[3] == 1) d = 0;
}

}  // namespace

void unsupported_read(Tensor const* t, unsigned, unsigned char*) {
  std::fprintf(stderr, "unsupported: read tile on tensor type: %s\n", t->true_name());
  std::fflush(stderr);
  throw std::runtime_error("error");
}

void unsupported_write(Tensor* t) {
  std::fprintf(stderr, "unsupported: write tile on tensor type: %s\n", t->true_name());
  std::fflush(stderr);
  throw std::runtime_error("error");
}

unsigned tile_height(unsigned flags) {
  const unsigned th = flags & 0x1F;
  if (th > 8) throw std::runtime_error("tile height");
  return th == 0 ? 8 : th;
}

// ---- flat ----

void* flat_tile_read(flat_view const& v, unsigned flags, void* buf, unsigned b, int h, int w, int d) {
  const unsigned th = tile_height(flags);
  if (flags & kProbe) return buf;  // a flat tensor never hands out its memory
  const unsigned e = v.element_bytes, tw = 8 / e;
  zero_broadcast_coords(flags, v.dims, b, h, w, d);
  auto* out = static_cast<uint8_t*>(buf);
  const span rs = clip(h, th, v.dims[1]), cs = clip(w, tw, v.dims[2]), ds = clip(d, kDepth, v.dims[3]);
  const tile_order o{e, e == 2 && (flags & kPlain) == 0, nullptr};
  if (b < v.dims[0] && rs.n > 0 && cs.n > 0 && ds.n > 0 && v.data != nullptr) {
    // Strides by the current dims, as the elements are addressed.
    const int64_t col_stride = int64_t{v.dims[3]} * e, row_stride = col_stride * v.dims[2];
    uint8_t const* src = v.data + ((int64_t{b} * v.dims[1] + rs.from) * v.dims[2] + cs.from) * col_stride +
                         int64_t{ds.from} * e;
    if (!o.pairs) {
      vmemcpy_3d_short_general(out + rs.skip * kRowBytes + cs.skip * kDepth * e + ds.skip * e, src,
                               kRowBytes, static_cast<int32_t>(row_stride), kDepth * e,
                               static_cast<int32_t>(col_stride), rs.n, cs.n, static_cast<int32_t>(ds.n * e));
    } else {
      for (int r = 0; r < rs.n; ++r)
        for (int c = 0; c < cs.n; ++c) {
          uint8_t const* s = src + r * row_stride + c * col_stride;
          for (int k = 0; k < ds.n; ++k)
            std::memcpy(out + o.at(rs.skip + r, cs.skip + c, ds.skip + k), s + k * e, e);
        }
    }
  }
  if (broadcast_needed(flags, th, v.dims)) complete_broadcast(out, o, th, tw, v.dims);
  return buf;
}

void flat_tile_write(flat_view const& v, unsigned flags, void const* buf, unsigned b, int h, int w, int d) {
  const unsigned th = tile_height(flags);
  const unsigned e = v.element_bytes, tw = 8 / e;
  const span rs = clip(h, th, v.dims[1]), cs = clip(w, tw, v.dims[2]), ds = clip(d, kDepth, v.dims[3]);
  if (b >= v.dims[0] || rs.n <= 0 || cs.n <= 0 || ds.n <= 0 || v.data == nullptr) return;
  const tile_order o{e, e == 2 && (flags & kPlain) == 0, nullptr};
  auto const* in = static_cast<uint8_t const*>(buf);
  const int64_t col_stride = int64_t{v.dims[3]} * e, row_stride = col_stride * v.dims[2];
  uint8_t* dst = v.data + ((int64_t{b} * v.dims[1] + rs.from) * v.dims[2] + cs.from) * col_stride +
                 int64_t{ds.from} * e;
  for (int r = 0; r < rs.n; ++r)
    for (int c = 0; c < cs.n; ++c) {
      uint8_t* p = dst + r * row_stride + c * col_stride;
      if (!o.pairs) {
        std::memcpy(p, in + o.at(rs.skip + r, cs.skip + c, ds.skip), ds.n * e);
      } else {
        for (int k = 0; k < ds.n; ++k) std::memcpy(p + k * e, in + o.at(rs.skip + r, cs.skip + c, ds.skip + k), e);
      }
    }
}

// ---- crouton ----

namespace {

// a / m rounded down. Every m is a block extent, a power of two: a shift,
// not a 64-bit division (a library call in this image).
int floor_div(int64_t a, int64_t m) { return static_cast<int>(a >> std::countr_zero(static_cast<uint32_t>(m))); }

// The block that holds padded element (b, h, w, d), or null when none does.
[[gnu::always_inline]] inline uint8_t* block_at(crouton_view const& v, int64_t b, int64_t h, int64_t w, int64_t d) {
  if (b < 0 || h < 0 || w < 0 || d < 0 || b >= v.max_dims[0] || h >= v.max_dims[1] || w >= v.max_dims[2] ||
      d >= v.max_dims[3] || v.blocktab == nullptr)
    return nullptr;
  // Inside the padded extents every index fits 32 bits (the table holds fewer than 2^32 / 2048 blocks).
  // Block columns are a power of two wide: shifts, not divisions.
  const unsigned cs = static_cast<unsigned>(std::countr_zero(v.block_cols));
  const uint32_t rows = v.max_dims[1] / 8, cols = v.max_dims[2] >> cs, chunks = v.max_dims[3] / kDepth;
  const uint32_t i = ((uint32_t(b) * rows + uint32_t(h) / 8) * cols + (uint32_t(w) >> cs)) * chunks +
                     uint32_t(d) / kDepth;
  return static_cast<uint8_t*>(v.blocktab[i]);
}

tile_order crouton_order(crouton_view const& v, unsigned flags) {
  if (v.element_bytes == 2 && (flags & kPlain) != 0) return {2, false, nullptr};
  return {v.element_bytes, false, v.offset_in_block};
}

// n elements of e bytes, the destination's every ts-th byte and the source's
// every ss-th: one copy where both are dense.
inline void move_run(uint8_t* to, unsigned ts, uint8_t const* from, unsigned ss, unsigned e, unsigned n) {
  if (ts == e && ss == e) {
    runs::short_copy(to, from, size_t{n} * e);
    return;
  }
  switch (e) {
    case 1:
      for (unsigned i = 0; i < n; ++i) to[i * ts] = from[i * ss];
      break;
    case 2:
      for (unsigned i = 0; i < n; ++i) std::memcpy(to + i * ts, from + i * ss, 2);
      break;
    default:
      for (unsigned i = 0; i < n; ++i) std::memcpy(to + i * ts, from + i * ss, 4);
      break;
  }
}

// Bytes between depth k and k + 1 of one column: in a block, and in a tile order.
unsigned block_depth_step(crouton_view const& v) {
  return (v.offset_in_block(0, 0, 1) - v.offset_in_block(0, 0, 0)) * v.element_bytes;
}
unsigned tile_depth_step(tile_order const& o) { return o.at(0, 0, 1) - o.at(0, 0, 0); }

// A place in a block, and in a tile, is the sum of a row term, a column
// term and a depth term (every arrangement is so): the terms in bytes, made
// once per tile move.
struct place_terms {
  unsigned row[8], col[8], depth;
  place_terms(crouton_view const& v) : depth(block_depth_step(v)) {
    for (unsigned i = 0; i < 8; ++i) row[i] = v.offset_in_block(i, 0, 0) * v.element_bytes;
    for (unsigned i = 0; i < v.block_cols; ++i) col[i] = v.offset_in_block(0, i, 0) * v.element_bytes;
  }
  place_terms(tile_order const& o, unsigned cols) : depth(tile_depth_step(o)) {
    for (unsigned i = 0; i < 8; ++i) row[i] = o.at(i, 0, 0);
    for (unsigned i = 0; i < cols; ++i) col[i] = o.at(0, i, 0);
  }
};

// Whole-chunk columns from a and b on that lie one after another in both (the
// depth arrangement's 32 E bytes apart), up to either's block column end:
// how many, 1 when only the first.
inline unsigned dense_columns(place_terms const& x, unsigned a, place_terms const& y, unsigned b, unsigned e,
                              unsigned cols) {
  if (x.depth != e || y.depth != e) return 1;
  unsigned m = 1;
  while (a + m < cols && b + m < cols && x.col[a + m] == x.col[a] + m * kDepth * e &&
         y.col[b + m] == y.col[b] + m * kDepth * e)
    ++m;
  return m;
}

// Columns a.. and b.. that both sides keep as one group with their depth
// values side by side (the 16-bit pairs, the 8-bit groups of four): g when
// the depth step of both is g elements and the g columns of each lie one
// element apart, else 1.
inline unsigned group_of(place_terms const& x, unsigned a, place_terms const& y, unsigned b, unsigned e,
                         unsigned cols) {
  if (x.depth != y.depth || x.depth <= e) return 1;
  const unsigned g = x.depth / e;
  if (g * e != x.depth || a % g != 0 || b % g != 0 || a + g > cols || b + g > cols) return 1;
  for (unsigned j = 1; j < g; ++j)
    if (x.col[a + j] != x.col[a] + j * e || y.col[b + j] != y.col[b] + j * e) return 1;
  return g;
}

// Whether a block keeps row i in bytes 256 i to 256 i + 255, and each row as
// segments of 32 depth steps in which the columns interleave (every column
// starts within the first step of its segment): then a segment's bytes at
// depths [k, k + n) are the span from k steps to k + n steps, the row's
// 256 bytes all held by its columns.
inline bool rows_in_segments(place_terms const& x, unsigned e, unsigned cols) {
  const unsigned seg = kDepth * x.depth;
  if (cols * kDepth * e != kRowBytes || x.depth % e != 0 || seg > kRowBytes || kRowBytes % seg != 0) return false;
  for (unsigned i = 0; i < 8; ++i)
    if (x.row[i] != i * kRowBytes) return false;
  for (unsigned c = 0; c < cols; ++c)
    if (x.col[c] % seg >= x.depth || x.col[c] % e != 0) return false;
  for (unsigned c = 0; c < cols; ++c)  // distinct: the segments' slots each held once
    for (unsigned c2 = c + 1; c2 < cols; ++c2)
      if (x.col[c] == x.col[c2]) return false;
  return true;
}

}  // namespace

// ---- crouton tiles by segments ----
//
// In the arrangements crouton_view::group describes, a tile in the block's own
// order and a block both hold row r in bytes 256 r to 256 r + 255, and each row
// as segments of 32 g E bytes (g columns, 32 depth steps of g E bytes). A tile
// whose first column starts a segment takes every segment whole from one
// block column: at a depth offset of n steps a segment is the bytes from n
// steps on of its chunk's segment followed by the first n steps of the next
// chunk's. So a tile is at most four runs of rows (two block rows, two block
// columns), each a run of segments shifted by one byte count.

namespace {

inline __m128i load16(uint8_t const* p) { return _mm_loadu_si128(reinterpret_cast<__m128i const*>(p)); }
inline void store16(uint8_t* p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }
// x where mask is set, y elsewhere.
inline __m128i pick(__m128i mask, __m128i x, __m128i y) {
  return _mm_or_si128(_mm_and_si128(mask, x), _mm_andnot_si128(mask, y));
}

// rows x segs segments: of the tile at out, of the block rows at p (the
// chunk the tile's depth starts in) and q (the next chunk); each side's rows
// 256 bytes apart, null where no block holds them.
struct seg_run {
  uint8_t* out;
  uint8_t const* p;
  uint8_t const* q;
  unsigned rows, segs;
};

// rows of n bytes (a multiple of 32), 256 bytes apart on both sides.
inline void copy_rows(uint8_t* to, uint8_t const* from, unsigned rows, unsigned n) {
  if (n == kRowBytes) {  // whole rows: one run, 128 bytes a step
    for (unsigned i = 0; i < rows * kRowBytes; i += 128) {
      __m128i x[8];
#pragma GCC unroll 8
      for (unsigned j = 0; j < 8; ++j) x[j] = load16(from + i + 16 * j);
#pragma GCC unroll 8
      for (unsigned j = 0; j < 8; ++j) store16(to + i + 16 * j, x[j]);
    }
    return;
  }
  for (unsigned r = 0; r < rows; ++r, to += kRowBytes, from += kRowBytes)
    for (unsigned i = 0; i < n; i += 32) {
      const __m128i a = load16(from + i), b = load16(from + i + 16);
      store16(to + i, a);
      store16(to + i + 16, b);
    }
}

// rows of n bytes (a multiple of 32, below 256), 256 bytes apart on both
// sides: 32 bytes at a time down the rows, a full block row's eight rows at
// fixed offsets (no loop test per 32 bytes).
inline void copy_part_rows(uint8_t* to, uint8_t const* from, unsigned rows, unsigned n) {
  for (unsigned i = 0; i < n; i += 32, to += 32, from += 32) {
    if (rows == 8) {
#pragma GCC unroll 8
      for (unsigned r = 0; r < 8; ++r) {
        const __m128i a = load16(from + r * kRowBytes), b = load16(from + r * kRowBytes + 16);
        store16(to + r * kRowBytes, a);
        store16(to + r * kRowBytes + 16, b);
      }
      continue;
    }
    for (unsigned r = 0; r < rows; ++r) {
      const __m128i a = load16(from + r * kRowBytes), b = load16(from + r * kRowBytes + 16);
      store16(to + r * kRowBytes, a);
      store16(to + r * kRowBytes + 16, b);
    }
  }
}

// Each segment of NV vectors takes the bytes from SB on of p's segment
// followed by q's; bytes a missing side would give keep their contents.
template <unsigned NV, unsigned SB>
void shift_run(seg_run const& sr) {
  constexpr unsigned seg = 16 * NV, S = SB % 16, QV = SB / 16;
  static_assert(SB < seg);
  if constexpr (SB == 0) {
    if (sr.p == nullptr) return;
    if (NV == 2 && sr.segs * seg != kRowBytes) {
      copy_part_rows(sr.out, sr.p, sr.rows, sr.segs * seg);
    } else {
      copy_rows(sr.out, sr.p, sr.rows, sr.segs * seg);
    }
    return;
  }
  const __m128i ones = _mm_set1_epi8(-1);
  // Whole rows are one run of segments.
  const bool whole = sr.segs * seg == kRowBytes;
  const unsigned rows = whole ? 1 : sr.rows, segs = whole ? sr.rows * sr.segs : sr.segs;
  for (unsigned r = 0; r < rows; ++r) {
    const unsigned row = r * kRowBytes;
    uint8_t* const o_row = sr.out + row;
    if (sr.p != nullptr && sr.q != nullptr) {
      uint8_t const* const p_row = sr.p + row;
      uint8_t const* const q_row = sr.q + row;
      for (unsigned s = 0; s < segs; ++s) {
        uint8_t* const o = o_row + s * seg;
        uint8_t const* const p = p_row + s * seg;
        uint8_t const* const q = q_row + s * seg;
        // A vector inside one side is one unaligned load; only the one
        // across p's end is joined, from p's last vector and q's first.
#pragma GCC unroll 8
        for (unsigned j = 0; j < NV; ++j) {
          const unsigned off = SB + 16 * j;
          if (off + 16 <= seg) {
            store16(o + 16 * j, load16(p + off));
          } else if (off >= seg) {
            store16(o + 16 * j, load16(q + off - seg));
          } else {
            store16(o + 16 * j, _mm_alignr_epi8(load16(q), load16(p + 16 * (NV - 1)), S));
          }
        }
      }
    } else if (sr.p != nullptr) {
      uint8_t const* const p_row = sr.p + row;
      for (unsigned s = 0; s < segs; ++s) {
        uint8_t* const o = o_row + s * seg;
        uint8_t const* const p = p_row + s * seg;
        const __m128i lo = load16(p + 16 * (NV - 1));
#pragma GCC unroll 8
        for (unsigned j = 0; j + QV < NV; ++j) {
          const unsigned a = j + QV;
          if (S == 0 || a + 1 < NV) {
            store16(o + 16 * j, load16(p + SB + 16 * j));
          } else if (j >= 1) {
            // The vector p ends in: p's last vector stored S bytes early,
            // over the bytes of vector j - 1 that hold the same values; the
            // bytes after it keep their contents, with no read of them.
            store16(o + 16 * j - S, lo);
          } else {
            // The vector p ends in: its first 16 - S bytes from p.
            store16(o + 16 * j, pick(_mm_srli_si128(ones, S), _mm_srli_si128(lo, S), load16(o + 16 * j)));
          }
        }
      }
    } else if (sr.q != nullptr) {
      uint8_t const* const q_row = sr.q + row;
      for (unsigned s = 0; s < segs; ++s) {
        uint8_t* const o = o_row + s * seg;
        uint8_t const* const q = q_row + s * seg;
        for (unsigned j = 0; j < NV; ++j) {
          const unsigned a = j + QV;
          if (a >= NV) {
            store16(o + 16 * j, load16(q + SB + 16 * j - seg));
          } else if (S != 0 && a == NV - 1) {
            // The vector q starts in: its last S bytes from q.
            store16(o + 16 * j,
                    pick(_mm_slli_si128(ones, (16 - S) % 16), _mm_slli_si128(load16(q), (16 - S) % 16),
                         load16(o + 16 * j)));
          }
        }
      }
    }
  }
}

using shift_fn = void (*)(seg_run const&);
template <unsigned NV, unsigned Step, class I>
struct shift_table;
template <unsigned NV, unsigned Step, unsigned... I>
struct shift_table<NV, Step, std::integer_sequence<unsigned, I...>> {
  static constexpr shift_fn fns[] = {&shift_run<NV, I * Step>...};
};
// The kernel of segments of seg bytes (32: depth steps of 1 byte; 128: of
// 4 bytes) shifted by sb bytes.
shift_fn shift_kernel(unsigned seg, unsigned sb) {
  using steps = std::make_integer_sequence<unsigned, 32>;
  return seg == 32 ? shift_table<2, 1, steps>::fns[sb] : shift_table<8, 4, steps>::fns[sb / 4];
}

// A depth of 1 spread: every segment's depth steps all the Step bytes (1 or
// 4) its source holds at byte `from` of its segment; where no block holds
// them, the segment's own first step.
template <unsigned Seg, unsigned Step>
void spread_depth_run(seg_run const& sr, unsigned from) {
  // The sources all read first (a run holds at most 64 segments), so that
  // their loads wait on no store to the tile.
  constexpr unsigned per_row = kRowBytes / Seg;
  uint32_t step[8 * per_row];
  for (unsigned r = 0, i = 0; r < sr.rows; ++r)
    for (unsigned s = 0; s < sr.segs; ++s, ++i) {
      const unsigned at = r * kRowBytes + s * Seg;
      uint8_t const* const src = sr.p != nullptr ? sr.p + at + from : sr.out + at;
      if constexpr (Step == 1) {
        step[i] = *src * 0x01010101u;
      } else {
        std::memcpy(&step[i], src, 4);
      }
    }
  for (unsigned r = 0, i = 0; r < sr.rows; ++r)
    for (unsigned s = 0; s < sr.segs; ++s, ++i) {
      uint8_t* const o = sr.out + r * kRowBytes + s * Seg;
      const __m128i x = _mm_set1_epi32(static_cast<int>(step[i]));
#pragma GCC unroll 8
      for (unsigned j = 0; j < Seg; j += 16) store16(o + j, x);
    }
}

// The segment runs of a tile: rows [r0, r1) of the tile inside the padded
// height; per block row and block column one run. blocks[k][i][j]: chunk k
// (the tile's first, the next), block row i, block column j.
struct tile_geometry {
  unsigned r0, r1, rh, cw;  // rows in the padded height, the first row's and column's place in their block
};

// The fixed geometry of E-byte elements in column groups of G: a segment of
// seg bytes, nseg of them in a row, a depth step of step bytes, bw columns.
template <unsigned E, unsigned G>
struct group_shape {
  static constexpr unsigned e = E, g = G, seg = kDepth * G * E, nseg = kRowBytes / seg, step = G * E, bw = 8 / E;
  static_assert((seg == 32 || seg == 128) && (step == 1 || step == 4) && bw % G == 0);
  static constexpr unsigned col_shift = std::countr_zero(bw);
};

template <class S, class P>
[[gnu::always_inline]] inline unsigned segment_runs(tile_geometry const& t, P const (&blocks)[2][2][2], uint8_t* out,
                                                    seg_run* runs) {
  unsigned n = 0;
  const unsigned first_seg = t.cw / S::g, in_first = S::nseg - first_seg;
  for (unsigned r = t.r0; r < t.r1;) {
    const unsigned rb = t.rh + r >= 8 ? 1 : 0, in_row = (t.rh + r) % 8;
    const unsigned rows = std::min(t.r1 - r, 8 - in_row);
    for (unsigned cb = 0; cb < (first_seg != 0 ? 2u : 1u); ++cb) {
      const unsigned s0 = cb == 0 ? 0 : in_first, from = cb == 0 ? first_seg : 0;
      const unsigned segs = cb == 0 ? in_first : first_seg;
      const unsigned src = in_row * 256 + from * S::seg;
      uint8_t const* p = blocks[0][rb][cb];
      uint8_t const* q = blocks[1][rb][cb];
      runs[n++] = {out + r * 256 + s0 * S::seg, p != nullptr ? p + src : nullptr, q != nullptr ? q + src : nullptr,
                   rows, segs};
    }
    r += rows;
  }
  return n;
}

}  // namespace

// ---- the segment paths ----
namespace {

// What the segment paths read of a crouton: its block table, its current
// and its padded dims.
struct grid_ref {
  void* const* blocktab;
  uint32_t const* dims;
  uint32_t const* max_dims;
};

struct segment_tile {
  tile_geometry t;
  unsigned dk;      // the depth's place in its chunk
  int b, h, w, d;   // the padded origin
};

// A tile's padded origin in 32 bits; ok where it and the extents lie far
// from the limits (else the segment paths leave the tile to the gather).
struct origin32 {
  int b, h, w, d;
  bool ok;
};
[[gnu::always_inline]] inline origin32 origin_of(grid_ref const& v, int64_t pb, int64_t ph, int64_t pw, int64_t pd) {
  constexpr int64_t lim = int64_t{1} << 30;
  const bool ok = pb >= -lim && pb < lim && ph >= -lim && ph < lim && pw >= -lim && pw < lim && pd >= -lim &&
                  pd < lim && (v.max_dims[0] | v.max_dims[1] | v.max_dims[2] | v.max_dims[3]) < (1u << 30);
  return {static_cast<int>(pb), static_cast<int>(ph), static_cast<int>(pw), static_cast<int>(pd), ok};
}
origin32 origin_of(crouton_view const& v, int64_t pb, int64_t ph, int64_t pw, int64_t pd) {
  origin32 at = origin_of(grid_ref{v.blocktab, v.dims, v.max_dims}, pb, ph, pw, pd);
  at.ok = at.ok && v.group != 0;
  return at;
}

// Geometry of a tile at padded origin `at` over `rows` rows, or false when
// the tile's first column does not allow segments (split: the paths for a
// first column inside a column group).
template <class S>
[[gnu::always_inline]] inline bool segment_geometry(grid_ref const& v, unsigned rows, origin32 const& at,
                                                    segment_tile& st, bool split = false) {
  if (!at.ok) return false;
  st.b = at.b;
  st.h = at.h;
  st.w = at.w;
  st.d = at.d;
  const unsigned cw = static_cast<unsigned>(st.w) & (S::bw - 1);
  if ((cw % S::g != 0) != split) return false;
  tile_geometry& t = st.t;
  t.rh = static_cast<unsigned>(st.h) & 7;
  t.cw = cw;
  // The rows inside the padded height: one run of them.
  const int max_h = static_cast<int>(v.max_dims[1]), n = static_cast<int>(rows);
  t.r0 = static_cast<unsigned>(std::clamp(-st.h, 0, n));
  t.r1 = static_cast<unsigned>(std::clamp(max_h - st.h, static_cast<int>(t.r0), n));
  st.dk = static_cast<unsigned>(st.d) & (kDepth - 1);
  return true;
}

// The blocks of chunks [0, chunks), the block rows the tile's rows span and
// its block columns, as block_at finds them.
template <class S, class P>
[[gnu::always_inline]] inline void segment_blocks(grid_ref const& v, segment_tile const& st, unsigned chunks,
                                                  P (&blocks)[2][2][2]) {
  tile_geometry const& t = st.t;
  if (v.blocktab == nullptr || st.b < 0 || st.b >= static_cast<int>(v.max_dims[0])) return;
  const int nr = static_cast<int>(v.max_dims[1] / 8), nc = static_cast<int>(v.max_dims[2] >> S::col_shift),
            nk = static_cast<int>(v.max_dims[3] / kDepth);
  const int r0 = st.h >> 3, c0 = st.w >> S::col_shift, k0 = st.d >> 5;
  const unsigned nrb = t.r0 < t.r1 && t.rh + t.r1 > 8 ? 2 : 1, ncb = t.cw != 0 ? 2 : 1;
  for (unsigned k = 0; k < chunks; ++k)
    for (unsigned rb = 0; rb < nrb; ++rb)
      for (unsigned cb = 0; cb < ncb; ++cb) {
        const int r = r0 + static_cast<int>(rb), c = c0 + static_cast<int>(cb), kk = k0 + static_cast<int>(k);
        if (r < 0 || r >= nr || c < 0 || c >= nc || kk < 0 || kk >= nk) continue;
        const uint32_t i = ((static_cast<uint32_t>(st.b) * static_cast<uint32_t>(nr) + static_cast<uint32_t>(r)) *
                                static_cast<uint32_t>(nc) +
                            static_cast<uint32_t>(c)) *
                               static_cast<uint32_t>(nk) +
                           static_cast<uint32_t>(kk);
        blocks[k][rb][cb] = static_cast<P>(v.blocktab[i]);
      }
}

// Column 0 of each of the rows at `out` over the row's other columns.
template <class S>
void spread_columns(uint8_t* out, unsigned rows) {
  const __m128i lane0 = S::e == 1 ? _mm_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12)
                                  : _mm_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
  for (unsigned r = 0; r < rows; ++r) {
    uint8_t* row = out + r * kRowBytes;
    for (unsigned j = 0; j < S::seg; j += 16) {
      __m128i x = load16(row + j);
      if constexpr (S::g > 1) {  // the step's first column over its others (g E = 4)
        x = _mm_shuffle_epi8(x, lane0);
        store16(row + j, x);
      }
      for (unsigned s = 1; s < S::nseg; ++s) store16(row + s * S::seg + j, x);
    }
  }
}

// Column 0 of the segment at `from` (row 0's first, or the block's segment
// it is copied from) over every column of the first `rows` rows at out (a
// width and a height of 1 spread at once): each vector loaded once and
// stored from a register, no row read back.
template <class S>
void spread_first_column(uint8_t* out, uint8_t const* from, unsigned rows) {
  const __m128i lane0 = S::e == 1 ? _mm_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12)
                                  : _mm_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
  constexpr unsigned nv = S::seg / 16;
  __m128i x[nv];
  for (unsigned j = 0; j < nv; ++j) {
    x[j] = load16(from + 16 * j);
    if constexpr (S::g > 1) x[j] = _mm_shuffle_epi8(x[j], lane0);
  }
  // In address order: whole lines filled one after another.
  for (uint8_t *o = out, *end = out + rows * kRowBytes; o != end; o += S::seg)
#pragma GCC unroll 8
    for (unsigned j = 0; j < nv; ++j) store16(o + 16 * j, x[j]);
}

// 16-bit rows from the pair order at `from` to the plain order at `to`.
void pairs_to_plain(uint8_t* to, uint8_t const* from, unsigned rows) {
  for (unsigned r = 0; r < rows; ++r)
    for (unsigned j = 0; j < 2; ++j) {
      uint8_t* a = to + r * kRowBytes + j * 128;
      runs::pair_to_runs(a, a + 64, from + r * kRowBytes + j * 128);
    }
}

// A tile read (copied into out) by segment runs; false where they do not
// apply and nothing was written.
template <class S>
bool segment_read(grid_ref const& v, unsigned flags, uint8_t* out, unsigned th, bool broadcast, origin32 const& at) {
  const bool d1 = broadcast && v.dims[3] == 1, w1 = broadcast && v.dims[2] == 1,
             h1 = broadcast && v.dims[1] == 1 && th > 1;
  const unsigned rows = h1 ? 1 : th;
  segment_tile st;
  if (!segment_geometry<S>(v, rows, at, st)) return false;
  tile_geometry const& t = st.t;
  const bool plain = S::e == 2 && (flags & kPlain) != 0;
  // Where the depth is spread only the first chunk is read.
  const unsigned chunks = st.dk != 0 && !d1 ? 2 : 1;
  uint8_t const* blocks[2][2][2] = {};
  segment_blocks<S>(v, st, chunks, blocks);
  seg_run runs[4];
  alignas(16) uint8_t tmp[kTileBytes];
  // Not spread, a 16-bit tile in the plain order is gathered in the pair
  // order and rearranged: only where every element is held (the positions
  // kept would be in the other order).
  const bool via_tmp = plain && !broadcast;
  if (via_tmp) {
    if (t.r0 != 0 || t.r1 != th) return false;
    for (unsigned k = 0; k < chunks; ++k)
      for (unsigned rb = 0; rb < (t.rh + th > 8 ? 2u : 1u); ++rb)
        for (unsigned cb = 0; cb < (t.cw != 0 ? 2u : 1u); ++cb)
          if (blocks[k][rb][cb] == nullptr) return false;
  }
  const unsigned n = segment_runs<S>(t, blocks, via_tmp ? tmp : out, runs);
  if (d1) {
    for (unsigned i = 0; i < n; ++i) spread_depth_run<S::seg, S::step>(runs[i], st.dk * S::step);
    // Rows outside the padded height spread what the buffer holds.
    const seg_run above{out, nullptr, nullptr, t.r0, S::nseg}, below{out + t.r1 * kRowBytes, nullptr, nullptr,
                                                                     rows - t.r1, S::nseg};
    spread_depth_run<S::seg, S::step>(above, 0);
    spread_depth_run<S::seg, S::step>(below, 0);
  } else {
    const shift_fn fn = shift_kernel(S::seg, st.dk * S::step);
    for (unsigned i = 0; i < n; ++i) fn(runs[i]);
  }
  if (via_tmp) {
    pairs_to_plain(out, tmp, th);
    return true;
  }
  if (w1 && h1) {
    spread_first_column<S>(out, out, th);
  } else {
    if (w1) spread_columns<S>(out, rows);
    if (h1)
      for (unsigned r = 1; r < th; ++r) std::memcpy(out + r * kRowBytes, out, kRowBytes);
  }
  if (plain) {
    std::memcpy(tmp, out, th * kRowBytes);
    pairs_to_plain(out, tmp, th);
  }
  return true;
}

// The byte shuffles of a split column group at mb bytes into its 4-byte
// depth step: lanes from the first group (b + mb) and from the next
// (b + mb - 4). Made at compile time: no store of lanes before the loads.
struct regroup_masks {
  alignas(16) int8_t lo[4][16];
  alignas(16) int8_t hi[4][16];
  alignas(16) int8_t keep[4][16];  // the bytes of a step at mb on, which the first group gives
  alignas(16) int8_t rot[4][16];   // each 4-byte step turned down by mb bytes
};
constexpr regroup_masks make_regroup_masks() {
  regroup_masks m{};
  for (unsigned mb = 0; mb < 4; ++mb)
    for (unsigned b = 0; b < 16; ++b) {
      const bool first = b % 4 + mb < 4;
      m.lo[mb][b] = first ? static_cast<int8_t>(b + mb) : int8_t{-128};
      m.hi[mb][b] = first ? int8_t{-128} : static_cast<int8_t>(b + mb - 4);
      m.keep[mb][b] = b % 4 >= mb ? int8_t{-1} : int8_t{0};
      m.rot[mb][b] = static_cast<int8_t>(b / 4 * 4 + (b % 4 + mb) % 4);
    }
  return m;
}
constexpr regroup_masks kRegroup = make_regroup_masks();

// The lanes of a split at mb bytes into the depth step (0 < mb < 4). With
// both groups held the bytes of each 4-byte step are the first group's from
// mb on and the next group's below mb, turned down by mb: one blend and one
// shuffle (two shifts and an or wait on a single vector shift unit here).
struct regroup_lanes {
  __m128i m0, m1, from_first, keep, rot;
  explicit regroup_lanes(unsigned mb)
      : m0(_mm_load_si128(reinterpret_cast<__m128i const*>(kRegroup.lo[mb]))),
        m1(_mm_load_si128(reinterpret_cast<__m128i const*>(kRegroup.hi[mb]))),
        from_first(_mm_cmpgt_epi8(m0, _mm_set1_epi8(-1))),
        keep(_mm_load_si128(reinterpret_cast<__m128i const*>(kRegroup.keep[mb]))),
        rot(_mm_load_si128(reinterpret_cast<__m128i const*>(kRegroup.rot[mb]))) {}
  __m128i join(__m128i first, __m128i next) const {
    return _mm_shuffle_epi8(sarn::sse::blendv_epi8(next, first, keep), rot);
  }
};

// One tile row of a split read into o: the block row's bytes at `row` of
// block columns blk0 and blk1 (null where missing), the tile's first column
// in group `first` of blk0.
[[gnu::always_inline]] inline void regroup_row(uint8_t* o, uint8_t const* blk0, uint8_t const* blk1, unsigned row,
                                               unsigned first, regroup_lanes const& l) {
  uint8_t const* const blk[2] = {blk0, blk1};
  if (blk0 != nullptr && blk1 != nullptr) {
    // The row's three source groups, the middle one shared by both.
    uint8_t const* g0 = blk[first / 2] + row + (first % 2) * 128;
    uint8_t const* g1 = blk[(first + 1) / 2] + row + ((first + 1) % 2) * 128;
    uint8_t const* g2 = blk[(first + 2) / 2] + row + ((first + 2) % 2) * 128;
#pragma GCC unroll 8
    for (unsigned j = 0; j < 128; j += 16) {
      const __m128i x0 = load16(g0 + j), x1 = load16(g1 + j), x2 = load16(g2 + j);
      store16(o + j, l.join(x0, x1));
      store16(o + 128 + j, l.join(x1, x2));
    }
    return;
  }
  for (unsigned s = 0; s < 2; ++s, o += 128) {
    const unsigned a = first + s;
    uint8_t const* b0 = blk[a / 2];
    uint8_t const* b1 = blk[(a + 1) / 2];
    if (b0 != nullptr && b1 != nullptr) {
      uint8_t const* p0 = b0 + row + (a % 2) * 128;
      uint8_t const* p1 = b1 + row + ((a + 1) % 2) * 128;
#pragma GCC unroll 8
      for (unsigned j = 0; j < 128; j += 16)
        store16(o + j, l.join(load16(p0 + j), load16(p1 + j)));
    } else if (b0 != nullptr) {
      uint8_t const* p0 = b0 + row + (a % 2) * 128;
#pragma GCC unroll 8
      for (unsigned j = 0; j < 128; j += 16)
        store16(o + j, sarn::sse::blendv_epi8(load16(o + j), _mm_shuffle_epi8(load16(p0 + j), l.m0), l.from_first));
    } else if (b1 != nullptr) {
      uint8_t const* p1 = b1 + row + ((a + 1) % 2) * 128;
#pragma GCC unroll 8
      for (unsigned j = 0; j < 128; j += 16)
        store16(o + j, sarn::sse::blendv_epi8(_mm_shuffle_epi8(load16(p1 + j), l.m1), load16(o + j), l.from_first));
    }
  }
}

// `rows` tile rows of a split read with both block columns held: the three
// source groups fixed for the block row, stepped a row at a time.
[[gnu::always_inline]] inline void regroup_rows_held(uint8_t* o, uint8_t const* blk0, uint8_t const* blk1,
                                                     unsigned row, unsigned rows, unsigned first,
                                                     regroup_lanes const& l) {
  uint8_t const* const blk[2] = {blk0, blk1};
  uint8_t const* g0 = blk[first / 2] + row + (first % 2) * 128;
  uint8_t const* g1 = blk[(first + 1) / 2] + row + ((first + 1) % 2) * 128;
  uint8_t const* g2 = blk[(first + 2) / 2] + row + ((first + 2) % 2) * 128;
  for (unsigned k = 0; k < rows; ++k, o += kRowBytes, g0 += kRowBytes, g1 += kRowBytes, g2 += kRowBytes) {
#pragma GCC unroll 8
    for (unsigned j = 0; j < 128; j += 16) {
      const __m128i x0 = load16(g0 + j), x1 = load16(g1 + j), x2 = load16(g2 + j);
      store16(o + j, l.join(x0, x1));
      store16(o + 128 + j, l.join(x1, x2));
    }
  }
}

// `rows` tile rows of a split read with one block column missing: each of
// the tile's two groups stepped a row at a time from the groups it takes,
// fixed for the block row; the lanes of the missing block keep their
// contents (the shuffles zero them, so an and and an or keep them).
[[gnu::always_inline]] inline void regroup_rows_partial(uint8_t* o, uint8_t const* blk0, uint8_t const* blk1,
                                                        unsigned row, unsigned rows, unsigned first,
                                                        regroup_lanes const& l) {
  uint8_t const* const blk[2] = {blk0, blk1};
  for (unsigned s = 0; s < 2; ++s) {
    const unsigned a = first + s;
    uint8_t const* b0 = blk[a / 2];
    uint8_t const* b1 = blk[(a + 1) / 2];
    uint8_t* to = o + s * 128;
    if (b0 != nullptr && b1 != nullptr) {
      uint8_t const* p0 = b0 + row + (a % 2) * 128;
      uint8_t const* p1 = b1 + row + ((a + 1) % 2) * 128;
      for (unsigned k = 0; k < rows; ++k, to += kRowBytes, p0 += kRowBytes, p1 += kRowBytes)
#pragma GCC unroll 8
        for (unsigned j = 0; j < 128; j += 16) store16(to + j, l.join(load16(p0 + j), load16(p1 + j)));
    } else if (b0 != nullptr) {
      uint8_t const* p0 = b0 + row + (a % 2) * 128;
      for (unsigned k = 0; k < rows; ++k, to += kRowBytes, p0 += kRowBytes)
#pragma GCC unroll 8
        for (unsigned j = 0; j < 128; j += 16)
          store16(to + j, _mm_or_si128(_mm_andnot_si128(l.from_first, load16(to + j)),
                                       _mm_shuffle_epi8(load16(p0 + j), l.m0)));
    } else if (b1 != nullptr) {
      uint8_t const* p1 = b1 + row + ((a + 1) % 2) * 128;
      for (unsigned k = 0; k < rows; ++k, to += kRowBytes, p1 += kRowBytes)
#pragma GCC unroll 8
        for (unsigned j = 0; j < 128; j += 16)
          store16(to + j, _mm_or_si128(_mm_and_si128(l.from_first, load16(to + j)),
                                       _mm_shuffle_epi8(load16(p1 + j), l.m1)));
    }
  }
}

// A tile whose first column splits a column group (g = 2, 4; g E = 4), on
// the depth grid: each of its groups takes the last columns of one group and
// the first of the next, lane by lane in every depth step (two byte
// shuffles); lanes no block holds keep their contents. False where it does
// not apply.
template <class S>
bool regroup_read(grid_ref const& v, unsigned flags, uint8_t* out, unsigned th, origin32 const& at) {
  if constexpr (S::g < 2 || S::nseg != 2 || S::step != 4) {
    return false;
  } else {
    segment_tile st;
    if (!segment_geometry<S>(v, th, at, st, true)) return false;
    tile_geometry const& t = st.t;
    if (st.dk != 0) return false;
    uint8_t const* blocks[2][2][2] = {};
    segment_blocks<S>(v, st, 1, blocks);
    const bool plain = S::e == 2 && (flags & kPlain) != 0;
    if (plain) {
      // Gathered in the pair order and rearranged: only where every element
      // is held (the positions kept would be in the other order).
      if (t.r0 != 0 || t.r1 != th) return false;
      for (unsigned rb = 0; rb < (t.rh + th > 8 ? 2u : 1u); ++rb)
        if (blocks[0][rb][0] == nullptr || blocks[0][rb][1] == nullptr) return false;
    }
    const regroup_lanes lanes((t.cw % S::g) * S::e);
    alignas(16) uint8_t tmp[kTileBytes];
    uint8_t* const to = plain ? tmp : out;
    const unsigned first = t.cw / S::g;  // the group the tile's first column lies in
    for (unsigned r = t.r0; r < t.r1; ++r) {
      const unsigned rb = t.rh + r >= 8 ? 1 : 0, row = ((t.rh + r) % 8) * kRowBytes;
      regroup_row(to + r * kRowBytes, blocks[0][rb][0], blocks[0][rb][1], row, first, lanes);
    }
    if (plain) pairs_to_plain(out, tmp, th);
    return true;
  }
}

// A tile write (the depth a whole chunk) by segment runs; false where they
// do not apply and nothing was written.
template <class S>
bool segment_write(grid_ref const& v, unsigned flags, uint8_t const* in, unsigned th, origin32 const& at) {
  segment_tile st;
  if (!segment_geometry<S>(v, th, at, st)) return false;
  tile_geometry const& t = st.t;
  const bool plain = S::e == 2 && (flags & kPlain) != 0;
  uint8_t* blocks[2][2][2] = {};
  segment_blocks<S>(v, st, 1, blocks);
  seg_run runs[4];
  const unsigned n = segment_runs<S>(t, blocks, const_cast<uint8_t*>(in), runs);
  for (unsigned i = 0; i < n; ++i) {
    seg_run const& sr = runs[i];
    if (sr.p == nullptr) continue;
    auto* to = const_cast<uint8_t*>(sr.p);
    if (!plain) {
      copy_rows(to, sr.out, sr.rows, sr.segs * S::seg);
      continue;
    }
    for (unsigned r = 0; r < sr.rows; ++r)
      for (unsigned s = 0; s < sr.segs; ++s) {
        const unsigned at = r * kRowBytes + s * S::seg;
        runs::runs_to_pair(to + at, sr.out + at, sr.out + at + 64);
      }
  }
  return true;
}

// The segment paths for a descriptor: by its element bytes and group.
template <template <class> class F, class... A>
bool by_group(crouton_view const& v, A... a) {
  const grid_ref g{v.blocktab, v.dims, v.max_dims};
  switch (v.group * 8 + v.element_bytes) {
    case 1 * 8 + 1:
      return F<group_shape<1, 1>>::run(g, a...);
    case 4 * 8 + 1:
      return F<group_shape<1, 4>>::run(g, a...);
    case 2 * 8 + 2:
      return F<group_shape<2, 2>>::run(g, a...);
    case 1 * 8 + 4:
      return F<group_shape<4, 1>>::run(g, a...);
    default:
      return false;
  }
}
template <class S>
struct segment_read_f {
  static bool run(grid_ref const& v, unsigned flags, uint8_t* out, unsigned th, bool broadcast, origin32 at) {
    return segment_read<S>(v, flags, out, th, broadcast, at);
  }
};
template <class S>
struct regroup_read_f {
  static bool run(grid_ref const& v, unsigned flags, uint8_t* out, unsigned th, origin32 at) {
    return regroup_read<S>(v, flags, out, th, at);
  }
};
template <class S>
struct segment_write_f {
  static bool run(grid_ref const& v, unsigned flags, uint8_t const* in, unsigned th, origin32 at) {
    return segment_write<S>(v, flags, in, th, at);
  }
};

}  // namespace

void* crouton_tile_read(crouton_view const& v, unsigned flags, void* buf, unsigned b, int h, int w, int d) {
  const unsigned th = tile_height(flags);
  const unsigned e = v.element_bytes, bw = v.block_cols;
  zero_broadcast_coords(flags, v.dims, b, h, w, d);
  // The depth is taken as stored, so a broadcast depth of 1 reads its element
  // at the depth pad (height and width get their pads below).
  if ((flags & kBroadcast) != 0 && v.dims[3] == 1) d = static_cast<int>(v.pad[3]);
  const bool broadcast = broadcast_needed(flags, th, v.dims);
  if (broadcast) flags |= kCopy;
  const int64_t pb = int64_t{b} + v.pad[0], ph = int64_t{h} + v.pad[1], pw = int64_t{w} + v.pad[2], pd = d;
  const int rh = static_cast<int>(ph - int64_t{floor_div(ph, 8)} * 8);
  const int cw = static_cast<int>(pw - int64_t{floor_div(pw, bw)} * bw);
  const int dk = static_cast<int>(pd - int64_t{floor_div(pd, kDepth)} * kDepth);
  auto* out = static_cast<uint8_t*>(buf);
  const tile_order own{e, false, v.offset_in_block};

  const origin32 at = origin_of(v, pb, ph, pw, pd);
  // A broadcast is always copied: by segments where they apply.
  if (broadcast && (flags & kProbe) == 0 && by_group<segment_read_f>(v, flags, out, th, broadcast, at)) return buf;
  uint8_t* block = dk == 0 && cw == 0 && rh + static_cast<int>(th) <= 8 ? block_at(v, pb, ph, pw, pd) : nullptr;
  if (block != nullptr) {
    uint8_t* rows = block + rh * kRowBytes;
    // A 16-bit tile asked for in the plain order is converted on the way.
    const bool convert = e == 2 && (flags & kPlain) != 0 && !broadcast;
    if ((flags & kProbe) != 0 || ((flags & kCopy) == 0 && !convert)) return rows;
    if (convert) {
      // Column by column: the block's depth step to the plain order's dense run.
      // A column pair's interleaved run into two dense runs.
      const tile_order plain{2, false, nullptr};
      for (unsigned r = 0; r < th; ++r)
        for (unsigned c = 0; c + 1 < bw; c += 2)
          runs::pair_to_runs(out + plain.at(r, c, 0), out + plain.at(r, c + 1, 0), rows + own.at(r, c, 0));
      return buf;
    }
    vmemcpy_h(out, rows, static_cast<int32_t>(th * kRowBytes));
  } else {
    if (flags & kProbe) return buf;
    if (by_group<segment_read_f>(v, flags, out, th, broadcast, at)) return buf;
    if (!broadcast && by_group<regroup_read_f>(v, flags, out, th, at)) return buf;
    // Gathered from up to two block rows, two block columns and two depth
    // chunks, a column's depth run per chunk; positions in blocks that do
    // not exist keep their contents.
    const tile_order o = crouton_order(v, broadcast ? 0 : flags);
    const place_terms in_block(v);
    // The tile's depth in runs within one chunk (one or two), and its first
    // column's place in its block column (64-bit divisions once per tile).
    struct depth_run {
      unsigned k, n, in_chunk;
      int64_t d;
    } runs[2];
    unsigned nruns = 0;
    for (unsigned k = 0; k < kDepth;) {
      const int64_t dd = pd + k;
      const unsigned in_chunk = static_cast<unsigned>(dd - int64_t{floor_div(dd, kDepth)} * kDepth);
      const unsigned n = std::min(kDepth - k, kDepth - in_chunk);
      runs[nruns++] = {k, n, in_chunk, dd};
      k += n;
    }
    const unsigned c_first = static_cast<unsigned>(cw);  // in [0, bw)
    if (c_first == 0 && rh + static_cast<int>(th) <= 8 && o.block == v.offset_in_block &&
        rows_in_segments(in_block, e, bw)) {
      // A tile on the block grid but at a depth offset, in the block's own
      // order: per chunk one block, and per row each segment of interleaved
      // columns is one run (its depth window), instead of a look-up and a run
      // per column.
      // The rows lie 256 bytes apart in both, so the segments of all the
      // rows are one sequence of runs a segment apart.
      const unsigned seg = kDepth * in_block.depth;
      // The rows inside the padded height (as one block row holds them all, a
      // missing block aside, they are all of them or none).
      unsigned r0 = 0, r1 = th;
      while (r0 < r1 && ph + r0 < 0) ++r0;
      while (r1 > r0 && ph + r1 - 1 >= v.max_dims[1]) --r1;
      for (unsigned j = 0; j < nruns && r0 < r1; ++j) {
        depth_run const& dr = runs[j];
        uint8_t const* blk = block_at(v, pb, ph, pw, dr.d);
        if (blk == nullptr) continue;
        runs::strided_runs(out + r0 * kRowBytes + dr.k * in_block.depth, seg,
                           blk + (static_cast<unsigned>(rh) + r0) * kRowBytes + dr.in_chunk * in_block.depth, seg,
                           size_t{r1 - r0} * (kRowBytes / seg), size_t{dr.n} * in_block.depth);
      }
    } else {
      const place_terms in_tile(o, bw);
      // The blocks the tile touches (two block rows, two block columns, one
      // per depth run at most), looked up once per tile.
      const int64_t h_first = int64_t{floor_div(ph, 8)} * 8;
      const bool two_rows = rh + static_cast<int>(th) > 8, two_cols = c_first != 0;
      uint8_t const* blocks[2][2][2] = {};
      for (unsigned j = 0; j < nruns; ++j)
        for (unsigned rb = 0; rb < (two_rows ? 2u : 1u); ++rb)
          for (unsigned cb = 0; cb < (two_cols ? 2u : 1u); ++cb)
            blocks[j][rb][cb] = block_at(v, pb, h_first + 8 * rb, pw + (cb != 0 ? bw - c_first : 0), runs[j].d);
      for (unsigned r = 0; r < th; ++r) {
        const int64_t hh = ph + r;
        if (hh < 0 || hh >= v.max_dims[1]) continue;
        const unsigned row_term = in_block.row[static_cast<unsigned>(hh) % 8];
        const unsigned rb = hh >= h_first + 8 ? 1 : 0;
        for (unsigned j = 0; j < nruns; ++j) {
          // A run across the tile's columns.
          depth_run const& dr = runs[j];
          uint8_t const* blk = nullptr;
          for (unsigned c = 0, ci = c_first; c < bw; ++c, ci = ci + 1 == bw ? 0 : ci + 1) {
            if (c == 0 || ci == 0) blk = blocks[j][rb][c == 0 ? 0 : 1];
            if (blk == nullptr) continue;
            uint8_t* to = out + in_tile.row[r] + in_tile.col[c] + dr.k * in_tile.depth;
            uint8_t const* from = blk + row_term + in_block.col[ci] + dr.in_chunk * in_block.depth;
            if (const unsigned m = dr.n == kDepth ? dense_columns(in_tile, c, in_block, ci, e, bw) : 1; m > 1) {
              // m whole columns one after another in both: one run.
              runs::short_copy(to, from, size_t{m} * kDepth * e);
              c += m - 1;
              ci += m - 1;
              continue;
            }
            if (const unsigned g = group_of(in_tile, c, in_block, ci, e, bw); g > 1) {
              // g columns whose depth values lie side by side in both: one run.
              runs::short_copy(to, from, size_t{dr.n} * g * e);
              c += g - 1;
              ci += g - 1;
              continue;
            }
            move_run(to, in_tile.depth, from, in_block.depth, e, dr.n);
          }
        }
      }
    }
  }
  if (broadcast) {
    // Completed in the order the tile is delivered in.
    complete_broadcast(out, own, th, bw, v.dims);
    if (e == 2 && (flags & kPlain) != 0) {
      uint8_t tmp[kTileBytes];
      std::memcpy(tmp, out, kTileBytes);
      const tile_order plain{2, false, nullptr};
      for (unsigned r = 0; r < th; ++r)
        for (unsigned c = 0; c < bw; ++c)
          for (unsigned k = 0; k < kDepth; ++k) std::memcpy(out + plain.at(r, c, k), tmp + own.at(r, c, k), 2);
    }
  }
  return buf;
}

void crouton_tile_write(crouton_view const& v, unsigned flags, void const* buf, unsigned b, int h, int w, int d) {
  const unsigned th = tile_height(flags);
  const unsigned e = v.element_bytes, bw = v.block_cols;
  const int64_t pb = int64_t{b} + v.pad[0], ph = int64_t{h} + v.pad[1], pw = int64_t{w} + v.pad[2];
  const int64_t pd = int64_t{floor_div(d, kDepth)} * kDepth;  // a whole chunk
  auto const* in = static_cast<uint8_t const*>(buf);
  const tile_order o = crouton_order(v, flags);
  const int rh = static_cast<int>(ph - int64_t{floor_div(ph, 8)} * 8);
  const int cw = static_cast<int>(pw - int64_t{floor_div(pw, bw)} * bw);
  uint8_t* block = cw == 0 && rh + static_cast<int>(th) <= 8 ? block_at(v, pb, ph, pw, pd) : nullptr;
  if (block != nullptr && !(e == 2 && (flags & kPlain) != 0)) {
    uint8_t* rows = block + rh * kRowBytes;
    if (rows != in) vmemcpy_h(rows, in, static_cast<int32_t>(th * kRowBytes));
    return;
  }
  if (by_group<segment_write_f>(v, flags, in, th, origin_of(v, pb, ph, pw, pd))) return;
  // A column's whole chunk at a time (the depth is a whole chunk); the
  // blocks (two block rows, two block columns at most) looked up once.
  const place_terms in_block(v), in_tile(o, bw);
  const unsigned c_first = static_cast<unsigned>(cw);  // in [0, bw)
  const int64_t h_first = int64_t{floor_div(ph, 8)} * 8;
  const bool two_rows = rh + static_cast<int>(th) > 8, two_cols = c_first != 0;
  uint8_t* blocks[2][2] = {};
  for (unsigned rb = 0; rb < (two_rows ? 2u : 1u); ++rb)
    for (unsigned cb = 0; cb < (two_cols ? 2u : 1u); ++cb)
      blocks[rb][cb] = block_at(v, pb, h_first + 8 * rb, pw + (cb != 0 ? bw - c_first : 0), pd);
  for (unsigned r = 0; r < th; ++r) {
    const int64_t hh = ph + r;
    if (hh < 0 || hh >= v.max_dims[1]) continue;
    const unsigned row_term = in_block.row[static_cast<unsigned>(hh) % 8];
    const unsigned rb = hh >= h_first + 8 ? 1 : 0;
    uint8_t* blk = nullptr;
    for (unsigned c = 0, ci = c_first; c < bw; ++c, ci = ci + 1 == bw ? 0 : ci + 1) {
      if (c == 0 || ci == 0) blk = blocks[rb][c == 0 ? 0 : 1];
      if (blk == nullptr) continue;
      uint8_t* to = blk + row_term + in_block.col[ci];
      uint8_t const* from = in + in_tile.row[r] + in_tile.col[c];
      if (const unsigned m = dense_columns(in_block, ci, in_tile, c, e, bw); m > 1) {
        runs::short_copy(to, from, size_t{m} * kDepth * e);
        c += m - 1;
        ci += m - 1;
        continue;
      }
      if (const unsigned g = group_of(in_block, ci, in_tile, c, e, bw); g > 1) {
        runs::short_copy(to, from, size_t{kDepth} * g * e);
        c += g - 1;
        ci += g - 1;
        continue;
      }
      if (e == 2 && in_tile.depth == 2 && in_block.depth == 4 && ci % 2 == 0 && c + 1 < bw &&
          in_block.col[ci + 1] == in_block.col[ci] + 2) {
        // Two dense columns into their block pair's interleaved run.
        runs::runs_to_pair(to, from, in + in_tile.row[r] + in_tile.col[c + 1]);
        ++c;
        ++ci;
        continue;
      }
      move_run(to, in_block.depth, from, in_tile.depth, e, kDepth);
    }
  }
}

// ---- tile moves with the layout's geometry fixed ----

namespace {

// The block that holds padded element `at`, or null when none does (as block_at).
template <class S>
[[gnu::always_inline]] inline uint8_t* block_of(grid_ref const& v, origin32 const& at) {
  if (v.blocktab == nullptr || at.b < 0 || at.h < 0 || at.w < 0 || at.d < 0 ||
      static_cast<uint32_t>(at.b) >= v.max_dims[0] || static_cast<uint32_t>(at.h) >= v.max_dims[1] ||
      static_cast<uint32_t>(at.w) >= v.max_dims[2] || static_cast<uint32_t>(at.d) >= v.max_dims[3])
    return nullptr;
  const uint32_t i = ((static_cast<uint32_t>(at.b) * (v.max_dims[1] / 8) + static_cast<uint32_t>(at.h) / 8) *
                          (v.max_dims[2] >> S::col_shift) +
                      (static_cast<uint32_t>(at.w) >> S::col_shift)) *
                         (v.max_dims[3] / kDepth) +
                     static_cast<uint32_t>(at.d) / kDepth;
  return static_cast<uint8_t*>(v.blocktab[i]);
}

// segment_read of a tile neither spread nor in the 16-bit plain order: the
// same runs, each handed to its kernel as it is found.
template <class S>
[[gnu::always_inline]] inline bool segment_read_direct(grid_ref const& v, uint8_t* out, unsigned th,
                                                       origin32 const& at) {
  const unsigned cw = static_cast<unsigned>(at.w) & (S::bw - 1);
  if (cw % S::g != 0) return false;
  const unsigned rh = static_cast<unsigned>(at.h) & 7, dk = static_cast<unsigned>(at.d) & (kDepth - 1);
  const int n = static_cast<int>(th), max_h = static_cast<int>(v.max_dims[1]);
  const unsigned r0 = static_cast<unsigned>(std::clamp(-at.h, 0, n));
  const unsigned r1 = static_cast<unsigned>(std::clamp(max_h - at.h, static_cast<int>(r0), n));
  if (v.blocktab == nullptr || at.b < 0 || static_cast<uint32_t>(at.b) >= v.max_dims[0]) return true;
  const uint32_t nr = v.max_dims[1] / 8, nc = v.max_dims[2] >> S::col_shift, nk = v.max_dims[3] / kDepth;
  const int c0 = at.w >> S::col_shift, k0 = at.d >> 5;
  // The chunks the tile's depth spans: the first, and the next at a depth offset.
  const bool kp = k0 >= 0 && static_cast<uint32_t>(k0) < nk,
             kq = dk != 0 && k0 + 1 >= 0 && static_cast<uint32_t>(k0 + 1) < nk;
  const shift_fn fn = shift_kernel(S::seg, dk * S::step);
  const unsigned first_seg = cw / S::g, in_first = S::nseg - first_seg;
  for (unsigned r = r0; r < r1;) {
    const unsigned in_row = (rh + r) & 7, rows = std::min(r1 - r, 8 - in_row);
    const int br = (at.h >> 3) + (rh + r >= 8 ? 1 : 0);
    if (br >= 0 && static_cast<uint32_t>(br) < nr) {
      for (unsigned cb = 0; cb < (first_seg != 0 ? 2u : 1u); ++cb) {
        const int c = c0 + static_cast<int>(cb);
        if (c < 0 || static_cast<uint32_t>(c) >= nc) continue;
        // Entry of chunk k0 (the next chunk's follows it), in 32 bits as
        // block_at counts (k0 may be -1 when only the next chunk is held).
        const uint32_t i = ((static_cast<uint32_t>(at.b) * nr + static_cast<uint32_t>(br)) * nc +
                            static_cast<uint32_t>(c)) * nk + static_cast<uint32_t>(k0);
        const unsigned src = in_row * kRowBytes + (cb == 0 ? first_seg : 0) * S::seg;
        uint8_t const* p = kp ? static_cast<uint8_t const*>(v.blocktab[i]) : nullptr;
        uint8_t const* q = kq ? static_cast<uint8_t const*>(v.blocktab[i + 1]) : nullptr;
        const seg_run run{out + r * kRowBytes + (cb == 0 ? 0 : in_first) * S::seg, p != nullptr ? p + src : nullptr,
                          q != nullptr ? q + src : nullptr, rows, cb == 0 ? in_first : first_seg};
        fn(run);
      }
    }
    r += rows;
  }
  return true;
}

// segment_read of a broadcast spreading both the width and the height (not
// in the 16-bit plain order): row 0's first segment from its block, spread
// straight over the tile. False before anything is written where a block it
// needs is missing or row 0 lies outside the padded height.
template <class S>
[[gnu::always_inline]] inline bool spread_read_direct(grid_ref const& v, uint8_t* out, unsigned th,
                                                      origin32 const& at) {
  const unsigned cw = static_cast<unsigned>(at.w) & (S::bw - 1);
  if (cw % S::g != 0 || v.blocktab == nullptr || at.b < 0 || static_cast<uint32_t>(at.b) >= v.max_dims[0] ||
      at.h < 0 || static_cast<uint32_t>(at.h) >= v.max_dims[1] || at.w < 0 ||
      static_cast<uint32_t>(at.w) >= v.max_dims[2])
    return false;
  const uint32_t nr = v.max_dims[1] / 8, nc = v.max_dims[2] >> S::col_shift, nk = v.max_dims[3] / kDepth;
  const bool d1 = v.dims[3] == 1;
  const unsigned dk = static_cast<unsigned>(at.d) & (kDepth - 1);
  const int k0 = at.d >> 5;
  // The chunks the segment takes: the first, and the next at a depth offset.
  if (k0 < 0 || static_cast<uint32_t>(k0) >= nk || (dk != 0 && !d1 && static_cast<uint32_t>(k0) + 1 >= nk))
    return false;
  const uint32_t i = ((static_cast<uint32_t>(at.b) * nr + static_cast<uint32_t>(at.h) / 8) * nc +
                      (static_cast<uint32_t>(at.w) >> S::col_shift)) * nk + static_cast<uint32_t>(k0);
  auto const* p = static_cast<uint8_t const*>(v.blocktab[i]);
  auto const* q = dk != 0 && !d1 ? static_cast<uint8_t const*>(v.blocktab[i + 1]) : p;
  if (p == nullptr || q == nullptr) return false;
  const unsigned src = (static_cast<unsigned>(at.h) & 7) * kRowBytes + (cw / S::g) * S::seg;
  uint8_t const* from = p + src;
  if (d1) {
    spread_depth_run<S::seg, S::step>(seg_run{out, from, nullptr, 1, 1}, dk * S::step);
    from = out;
  } else if (dk != 0) {
    shift_kernel(S::seg, dk * S::step)(seg_run{out, from, q + src, 1, 1});
    from = out;
  }
  spread_first_column<S>(out, from, th);
  return true;
}

// regroup_read of a tile not in the 16-bit plain order: the block columns
// of each block row looked up once.
template <class S>
[[gnu::always_inline]] inline bool regroup_read_direct(grid_ref const& v, uint8_t* out, unsigned th,
                                                       origin32 const& at) {
  if constexpr (S::g < 2 || S::nseg != 2 || S::step != 4) {
    return false;
  } else {
    const unsigned cw = static_cast<unsigned>(at.w) & (S::bw - 1);
    if (cw % S::g == 0 || (at.d & (kDepth - 1)) != 0) return false;
    const unsigned rh = static_cast<unsigned>(at.h) & 7;
    const int n = static_cast<int>(th), max_h = static_cast<int>(v.max_dims[1]);
    const unsigned r0 = static_cast<unsigned>(std::clamp(-at.h, 0, n));
    const unsigned r1 = static_cast<unsigned>(std::clamp(max_h - at.h, static_cast<int>(r0), n));
    if (v.blocktab == nullptr || at.b < 0 || static_cast<uint32_t>(at.b) >= v.max_dims[0]) return true;
    const uint32_t nr = v.max_dims[1] / 8, nc = v.max_dims[2] >> S::col_shift, nk = v.max_dims[3] / kDepth;
    const int c0 = at.w >> S::col_shift, k0 = at.d >> 5;
    if (k0 < 0 || static_cast<uint32_t>(k0) >= nk) return true;  // no block holds the depth
    const bool c0_in = c0 >= 0 && static_cast<uint32_t>(c0) < nc,
               c1_in = c0 + 1 >= 0 && static_cast<uint32_t>(c0 + 1) < nc;
    const regroup_lanes lanes((cw % S::g) * S::e);
    const unsigned first = cw / S::g;
    for (unsigned r = r0; r < r1;) {
      const unsigned in_row = (rh + r) & 7, rows = std::min(r1 - r, 8 - in_row);
      const int br = (at.h >> 3) + (rh + r >= 8 ? 1 : 0);
      if (br >= 0 && static_cast<uint32_t>(br) < nr) {
        // Entry of block column c0 (the next column's is nk on).
        const uint32_t i = ((static_cast<uint32_t>(at.b) * nr + static_cast<uint32_t>(br)) * nc +
                            static_cast<uint32_t>(c0)) * nk + static_cast<uint32_t>(k0);
        uint8_t const* b0 = c0_in ? static_cast<uint8_t const*>(v.blocktab[i]) : nullptr;
        uint8_t const* b1 = c1_in ? static_cast<uint8_t const*>(v.blocktab[i + nk]) : nullptr;
        if (b0 != nullptr && b1 != nullptr)
          regroup_rows_held(out + r * kRowBytes, b0, b1, in_row * kRowBytes, rows, first, lanes);
        else
          regroup_rows_partial(out + r * kRowBytes, b0, b1, in_row * kRowBytes, rows, first, lanes);
      }
      r += rows;
    }
    return true;
  }
}

// A tile inside one block row whose first column starts a segment, its
// origin and the padded extents well inside 32 bits (2^29, 2^30): the block
// entry found once, in 32 bits, with no per-row or per-column steps.
struct one_row_tile {
  uint32_t i;               // entry of the first block column and chunk
  uint32_t nk, nc, c0, k0;  // chunks, block columns; the first block column and chunk
  unsigned rh, cw, dk;      // the first row's, column's and depth's place in their block
  bool ok;
};
template <class S>
[[gnu::always_inline]] inline one_row_tile one_row_of(void* const* blocktab, Shape<4> const& s, unsigned th,
                                                      unsigned b, int h, int w, int d) {
  one_row_tile t{};
  constexpr uint32_t lim = 1u << 29;
  uint32_t const* m = s.max_dims;
  if (blocktab == nullptr || b >= lim || static_cast<uint32_t>(h) + lim >= 2 * lim ||
      static_cast<uint32_t>(w) + lim >= 2 * lim || (m[0] | m[1] | m[2] | m[3]) >= 2 * lim)
    return t;
  const uint32_t pb = b + s.pad[0];
  const int ph = h + s.pad[1], pw = w + s.pad[2];
  if (ph < 0 || pw < 0 || d < 0 || pb >= m[0] || static_cast<uint32_t>(ph) >= m[1] ||
      static_cast<uint32_t>(pw) >= m[2] || static_cast<uint32_t>(d) >= m[3])
    return t;
  t.rh = static_cast<unsigned>(ph) & 7;
  t.cw = static_cast<unsigned>(pw) & (S::bw - 1);
  t.dk = static_cast<unsigned>(d) & (kDepth - 1);
  if (t.rh + th > 8) return t;
  t.nk = m[3] / kDepth;
  t.nc = m[2] >> S::col_shift;
  t.c0 = static_cast<uint32_t>(pw) >> S::col_shift;
  t.k0 = static_cast<uint32_t>(d) / kDepth;
  t.i = ((pb * (m[1] / 8) + static_cast<uint32_t>(ph) / 8) * t.nc + t.c0) * t.nk + t.k0;
  t.ok = true;
  return t;
}

// crouton_group_tile_read of a one_row_tile neither spread nor probed nor in
// the 16-bit plain order: the same moves as the block grid and
// segment_read_direct make of it; null where the tile is not such.
template <class S>
[[gnu::noinline]] void* one_row_read(void* const* blocktab, Shape<4> const& s, unsigned flags, uint8_t* out,
                                     unsigned th, unsigned b, int h, int w, int d) {
  const one_row_tile t = one_row_of<S>(blocktab, s, th, b, h, w, d);
  if (!t.ok) return nullptr;
  auto const* p = static_cast<uint8_t const*>(blocktab[t.i]);
  const unsigned row = t.rh * kRowBytes;
  if (t.cw % S::g != 0) {
    // The first column splits a column group: regroup_read_direct's moves.
    if constexpr (S::g < 2 || S::nseg != 2 || S::step != 4) {
      return nullptr;
    } else {
      if (t.dk != 0) return nullptr;
      auto const* p1 = t.c0 + 1 < t.nc ? static_cast<uint8_t const*>(blocktab[t.i + t.nk]) : nullptr;
      const regroup_lanes lanes((t.cw % S::g) * S::e);
      if (p != nullptr && p1 != nullptr)
        regroup_rows_held(out, p, p1, row, th, t.cw / S::g, lanes);
      else
        regroup_rows_partial(out, p, p1, row, th, t.cw / S::g, lanes);
      return out;
    }
  }
  if (t.dk == 0 && t.cw == 0) {
    if (p == nullptr) return out;  // no block holds the tile: nothing moved
    if ((flags & kCopy) == 0) return const_cast<uint8_t*>(p) + row;
    copy_rows(out, p + row, th, kRowBytes);
    return out;
  }
  const bool kq = t.dk != 0 && t.k0 + 1 < t.nk;
  const shift_fn fn = shift_kernel(S::seg, t.dk * S::step);
  const unsigned first_seg = t.cw / S::g, in_first = S::nseg - first_seg, src = row + first_seg * S::seg;
  auto const* q = kq ? static_cast<uint8_t const*>(blocktab[t.i + 1]) : nullptr;
  fn(seg_run{out, p != nullptr ? p + src : nullptr, q != nullptr ? q + src : nullptr, th, in_first});
  if (first_seg != 0 && t.c0 + 1 < t.nc) {
    p = static_cast<uint8_t const*>(blocktab[t.i + t.nk]);
    q = kq ? static_cast<uint8_t const*>(blocktab[t.i + t.nk + 1]) : nullptr;
    fn(seg_run{out + in_first * S::seg, p != nullptr ? p + row : nullptr, q != nullptr ? q + row : nullptr, th,
               first_seg});
  }
  return out;
}

// crouton_group_tile_write of a one_row_tile (the depth a whole chunk) not in
// the 16-bit plain order: the same copies as the block grid and
// segment_write make of it; false where the tile is not such.
template <class S>
[[gnu::noinline]] bool one_row_write(void* const* blocktab, Shape<4> const& s, uint8_t const* in, unsigned th,
                                     unsigned b, int h, int w, int d) {
  const one_row_tile t = one_row_of<S>(blocktab, s, th, b, h, w, d);
  if (!t.ok || t.cw % S::g != 0) return false;
  auto* p = static_cast<uint8_t*>(blocktab[t.i]);
  const unsigned row = t.rh * kRowBytes;
  if (t.cw == 0) {
    if (p != nullptr && p + row != in) copy_rows(p + row, in, th, kRowBytes);
    return true;
  }
  const unsigned first_seg = t.cw / S::g, in_first = S::nseg - first_seg;
  auto copy = [](uint8_t* to, uint8_t const* from, unsigned rows, unsigned n) __attribute__((always_inline)) {
    if constexpr (S::seg == 32) {
      copy_part_rows(to, from, rows, n);
    } else {
      copy_rows(to, from, rows, n);
    }
  };
  if (p != nullptr) copy(p + row + first_seg * S::seg, in, th, in_first * S::seg);
  if (t.c0 + 1 < t.nc) {
    p = static_cast<uint8_t*>(blocktab[t.i + t.nk]);
    if (p != nullptr) copy(p + row, in + in_first * S::seg, th, first_seg * S::seg);
  }
  return true;
}

}  // namespace

// The steps of crouton_tile_read, in its order, for the tiles the segment
// paths and the block grid serve; the rest (the gather, conversions on the
// grid, origins near the limits) answer null before anything is written.
template <unsigned E, unsigned G>
void* crouton_group_tile_read(void* const* blocktab, Shape<4> const& s, unsigned flags, void* buf, unsigned b, int h,
                              int w, int d) {
  using S = group_shape<E, G>;
  if ((flags & 0x1F) > 8) return nullptr;  // the general path throws
  const unsigned th = (flags & 0x1F) == 0 ? 8 : flags & 0x1F;
  if ((flags & (kBroadcast | kProbe)) == 0 && !(E == 2 && (flags & kPlain) != 0))
    if (void* p = one_row_read<S>(blocktab, s, flags, static_cast<uint8_t*>(buf), th, b, h, w, d)) return p;
  zero_broadcast_coords(flags, s.dims, b, h, w, d);
  if ((flags & kBroadcast) != 0 && s.dims[3] == 1) d = static_cast<int>(s.pad[3]);
  const bool broadcast = broadcast_needed(flags, th, s.dims);
  if (broadcast) flags |= kCopy;
  const grid_ref v{blocktab, s.dims, s.max_dims};
  const origin32 at = origin_of(v, int64_t{b} + s.pad[0], int64_t{h} + s.pad[1], int64_t{w} + s.pad[2], d);
  if (!at.ok) return nullptr;
  auto* out = static_cast<uint8_t*>(buf);
  if (broadcast && (flags & kProbe) == 0) {
    if (s.dims[1] == 1 && s.dims[2] == 1 && th > 1 && !(E == 2 && (flags & kPlain) != 0) &&
        spread_read_direct<S>(v, out, th, at))
      return buf;
    return segment_read<S>(v, flags, out, th, true, at) ? buf : nullptr;
  }
  const unsigned rh = static_cast<unsigned>(at.h) & 7, cw = static_cast<unsigned>(at.w) & (S::bw - 1),
                 dk = static_cast<unsigned>(at.d) & (kDepth - 1);
  if (dk == 0 && cw == 0 && rh + th <= 8) {
    if (uint8_t* block = block_of<S>(v, at); block != nullptr) {
      uint8_t* rows = block + rh * kRowBytes;
      const bool convert = E == 2 && (flags & kPlain) != 0 && !broadcast;
      if ((flags & kProbe) != 0 || ((flags & kCopy) == 0 && !convert)) return rows;
      if (convert) {
        // A column pair's interleaved run into two dense runs.
        for (unsigned r = 0; r < th; ++r)
          for (unsigned c = 0; c + 1 < S::bw; c += 2)
            runs::pair_to_runs(out + r * kRowBytes + c * 64, out + r * kRowBytes + (c + 1) * 64,
                               rows + r * kRowBytes + (c / 2) * 128);
        return buf;
      }
      copy_rows(out, rows, th, kRowBytes);
      return buf;
    }
  }
  if ((flags & kProbe) != 0) return buf;
  if (E == 2 && (flags & kPlain) != 0) {
    if (segment_read<S>(v, flags, out, th, false, at)) return buf;
  } else if (segment_read_direct<S>(v, out, th, at)) {
    return buf;
  }
  if (E == 2 && (flags & kPlain) != 0) {
    if (regroup_read<S>(v, flags, out, th, at)) return buf;
  } else if (regroup_read_direct<S>(v, out, th, at)) {
    return buf;
  }
  return nullptr;
}

// The steps of crouton_tile_write for the tiles on the block grid and those
// the segment paths serve; false before anything is written for the rest.
template <unsigned E, unsigned G>
bool crouton_group_tile_write(void* const* blocktab, Shape<4> const& s, unsigned flags, void const* buf, unsigned b,
                              int h, int w, int d) {
  using S = group_shape<E, G>;
  if ((flags & 0x1F) > 8) return false;  // the general path throws
  const unsigned th = (flags & 0x1F) == 0 ? 8 : flags & 0x1F;
  if (!(E == 2 && (flags & kPlain) != 0) && ((static_cast<uint32_t>(w) + s.pad[2]) & (G - 1)) == 0 &&
      one_row_write<S>(blocktab, s, static_cast<uint8_t const*>(buf), th, b, h, w, d & ~static_cast<int>(kDepth - 1)))
    return true;
  const grid_ref v{blocktab, s.dims, s.max_dims};
  // The depth a whole chunk.
  const origin32 at =
      origin_of(v, int64_t{b} + s.pad[0], int64_t{h} + s.pad[1], int64_t{w} + s.pad[2], int64_t{d >> 5} * kDepth);
  if (!at.ok) return false;
  auto const* in = static_cast<uint8_t const*>(buf);
  const unsigned rh = static_cast<unsigned>(at.h) & 7, cw = static_cast<unsigned>(at.w) & (S::bw - 1);
  if (cw == 0 && rh + th <= 8 && !(E == 2 && (flags & kPlain) != 0)) {
    if (uint8_t* block = block_of<S>(v, at); block != nullptr) {
      uint8_t* rows = block + rh * kRowBytes;
      if (rows != in) copy_rows(rows, in, th, kRowBytes);
      return true;
    }
  }
  return segment_write<S>(v, flags, in, th, at);
}

#define ZP_GROUP_TILES(E, G)                                                                                        \
  template void* crouton_group_tile_read<E, G>(void* const*, Shape<4> const&, unsigned, void*, unsigned, int, int, \
                                               int);                                                                \
  template bool crouton_group_tile_write<E, G>(void* const*, Shape<4> const&, unsigned, void const*, unsigned, int, \
                                               int, int);
ZP_GROUP_TILES(1, 1)
ZP_GROUP_TILES(1, 4)
ZP_GROUP_TILES(2, 2)
ZP_GROUP_TILES(4, 1)
#undef ZP_GROUP_TILES

}  // namespace trisk::tileExt_priv

namespace tileExt {

template <unsigned E>
TileStoreWindow<E, 4> TileStoreWindow<E, 4>::dense(void* base, uint32_t const (&dims)[4], uint32_t const (&window)[4],
                                                   uint32_t const (&start)[4]) {
  TileStoreWindow r{};
  r.dst_base = base;
  r.element_size = E;
  for (unsigned i = 0; i < 4; ++i) {
    r.dst_dims[i] = dims[i];
    r.window_dims[i] = window[i];
    r.window_start[i] = start[i];
  }
  r.strides[3] = E;
  r.strides[2] = dims[3] * E;
  r.strides[1] = dims[2] * r.strides[2];
  r.strides[0] = dims[1] * r.strides[1];
  r.window_offset = start[0] * r.strides[0] + start[1] * r.strides[1] + start[2] * r.strides[2] + start[3] * E;
  r.window_base = static_cast<uint8_t*>(base) + r.window_offset;
  return r;
}

template <unsigned E>
void TileStoreWindow<E, 4>::write_tile(unsigned flags, void const* buf, unsigned b, int h, int w, int d) const {
  using namespace trisk::tileExt_priv;
  const unsigned th = tile_height(flags), tw = 8 / E;
  const int height = static_cast<int>(window_dims[1]), width = static_cast<int>(window_dims[2]),
            depth = static_cast<int>(window_dims[3]);
  const span rs = clip(h, th, height), cs = clip(w, tw, width), ds = clip(d, 32, depth);
  if (rs.n <= 0 || cs.n <= 0 || ds.n <= 0 || window_base == nullptr || b >= window_dims[0]) return;
  const tile_order o{E, E == 2 && (flags & 0x40) == 0, nullptr};
  auto const* in = static_cast<uint8_t const*>(buf);
  uint8_t* dst = static_cast<uint8_t*>(window_base) + int64_t{b} * strides[0] + int64_t{rs.from} * strides[1] +
                 int64_t{cs.from} * strides[2] + int64_t{ds.from} * strides[3];
  for (int r = 0; r < rs.n; ++r)
    for (int c = 0; c < cs.n; ++c) {
      uint8_t* p = dst + int64_t{r} * strides[1] + int64_t{c} * strides[2];
      for (int k = 0; k < ds.n; ++k)
        std::memcpy(p + int64_t{k} * strides[3], in + o.at(rs.skip + r, cs.skip + c, ds.skip + k), E);
    }
}

template struct TileStoreWindow<1, 4>;
template struct TileStoreWindow<2, 4>;
template struct TileStoreWindow<4, 4>;

template <unsigned E>
int raw_copy_by_tiles(Tensor& dst, Tensor const& src, unsigned flags) {
  const Tensor::dims_ref dd = dst.get_dims(), sd = src.get_dims();
  if (dd.second != 4 || sd.second != 4) throw std::runtime_error("rank not 4");
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG)) {
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:350:raw_copy_by_tiles << [%zu, %zu, %zu, %zu] %s\n",
                 trisk::tileExt_priv::kLogFile, size_t{sd.first[0]}, size_t{sd.first[1]}, size_t{sd.first[2]},
                 size_t{sd.first[3]}, src.true_name());
  }
  alignas(128) unsigned char buf[2048];
  bool direct = false;
  if (dst.tile_support_bits() & 0x20) direct = dst.read_tile(0x100, buf, 0, 0, 0, 0) != buf;
  const unsigned B = dd.first[0], H = dd.first[1], W = dd.first[2], D = dd.first[3];
  constexpr unsigned tw = 8 / E;
  for (unsigned b = 0; b < B; ++b)
    for (unsigned h = 0; h < H; h += 8) {
      const unsigned rows = std::min(H - h, 8u);
      for (unsigned w = 0; w < W; w += tw)
        for (unsigned d = 0; d < D; d += 32) {
          const int hi = static_cast<int>(h), wi = static_cast<int>(w), di = static_cast<int>(d);
          if (direct) {
            void* p = dst.read_tile(0x100 | rows, buf, b, hi, wi, di);
            void* q = src.read_tile(flags | rows | (p != buf ? 0x20 : 0), p, b, hi, wi, di);
            if (p == buf) dst.write_tile(rows, q, b, hi, wi, di);
          } else {
            void* q = src.read_tile(flags | rows, buf, b, hi, wi, di);
            dst.write_tile(rows, q, b, hi, wi, di);
          }
        }
    }
  return 0;
}

template int raw_copy_by_tiles<1>(Tensor&, Tensor const&, unsigned);
template int raw_copy_by_tiles<2>(Tensor&, Tensor const&, unsigned);
template int raw_copy_by_tiles<4>(Tensor&, Tensor const&, unsigned);

}  // namespace tileExt
