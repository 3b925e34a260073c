#include "engine/tensor/tensor_copy.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

#include "engine/tensor/concrete_tensor.h"
#include "engine/tensor/crouton_layouts.h"
#include "engine/tensor/flat_layouts.h"
#include "engine/tensor/interface.h"
#include "engine/tensor/short_runs.h"
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/conversion_kernels.h"
#include "zeltodsp_log.h"

namespace {

constexpr const char* kLogFile = "tensor_copy.cc";

// The element bytes when both tensors are flat tensors of one concrete type
// (the VTCM bit aside) and one quantization: both are row-major by their
// dims, so the walk copies the source's bytes in order. 0 otherwise.
unsigned same_flat_element_bytes(Tensor const& dst, Tensor const& src) {
  constexpr uint32_t kLayout = 0x0FFC0000u;
  if ((src.get_tensor_format_code() & kLayout) != 0) return 0;
  return trisk::same_stored_form(dst, src);
}

// A flat rank-4 float, 8-bit or 16-bit code tensor of exactly one of the
// concrete classes (either memory): its storage and value interface.
struct FlatSide {
  enum Kind { none, f32, u8, u16 } kind = none;
  void* data = nullptr;
  ScaleOffsetInterface<uint8_t> const* q8 = nullptr;
  ScaleOffsetInterface<uint16_t> const* q16 = nullptr;
};

template <class T>
bool flat_as(Tensor const& t, FlatSide& s) {
  if (typeid(t) != typeid(T)) return false;
  auto& c = const_cast<T&>(static_cast<T const&>(t));
  s.data = c.raw_data();
  using E = typename T::element_type;
  if constexpr (std::is_same_v<E, float>) {
    s.kind = FlatSide::f32;
  } else if constexpr (std::is_same_v<E, uint8_t>) {
    s.kind = FlatSide::u8;
    s.q8 = c.interface_typed();
  } else {
    s.kind = FlatSide::u16;
    s.q16 = c.interface_typed();
  }
  return true;
}

FlatSide flat_side(Tensor const& t) {
  FlatSide s;
  (void)(flat_as<PlainFloatTensor>(t, s) || flat_as<PlainFloatTensor_TCM>(t, s) || flat_as<QuantUint8Tensor>(t, s) ||
         flat_as<QuantUint8Tensor_TCM>(t, s) || flat_as<QuantUint16Tensor>(t, s) ||
         flat_as<QuantUint16Tensor_TCM>(t, s));
  return s;
}

unsigned side_bytes(FlatSide const& s) { return s.kind == FlatSide::f32 ? 4 : s.kind == FlatSide::u16 ? 2 : 1; }

// n elements of one kind at s converted to the kind of d (the element walk's
// conversions exactly): values in order, then the destination's codes a run
// at a time by the lane form of its interface's write.
void convert_elements(FlatSide const& s, void const* src, FlatSide const& d, void* dst, uint64_t n) {
  if (s.kind != FlatSide::f32 && d.kind != FlatSide::f32 && n <= uint64_t{INT32_MAX}) {
    // Codes to codes: the same two steps in one pass, without the values in memory.
    const auto m = static_cast<int32_t>(n);
    if (s.kind == FlatSide::u8) {
      auto const* q = static_cast<uint8_t const*>(src);
      if (d.kind == FlatSide::u8) {
        scale_offset_recode_u8_u8(static_cast<uint8_t*>(dst), q, m, s.q8->offset, s.q8->scale, d.q8->scale_recip,
                                  d.q8->offset);
      } else {
        scale_offset_recode_u8_u16(static_cast<uint16_t*>(dst), q, m, s.q8->offset, s.q8->scale,
                                   d.q16->scale_recip, d.q16->offset);
      }
    } else {
      auto const* q = static_cast<uint16_t const*>(src);
      if (d.kind == FlatSide::u8) {
        scale_offset_recode_u16_u8(static_cast<uint8_t*>(dst), q, m, s.q16->offset, s.q16->scale,
                                   d.q8->scale_recip, d.q8->offset);
      } else {
        scale_offset_recode_u16_u16(static_cast<uint16_t*>(dst), q, m, s.q16->offset, s.q16->scale,
                                    d.q16->scale_recip, d.q16->offset);
      }
    }
    return;
  }
  constexpr unsigned kRun = 256;
  float buf[kRun];
  for (uint64_t i0 = 0; i0 < n; i0 += kRun) {
    const unsigned m = n - i0 < kRun ? static_cast<unsigned>(n - i0) : kRun;
    // The values, straight into a float destination, or read in place from a float source.
    float* v = d.kind == FlatSide::f32 ? static_cast<float*>(dst) + i0 : buf;
    if (s.kind == FlatSide::f32) {
      if (d.kind == FlatSide::f32) {
        std::memcpy(v, static_cast<float const*>(src) + i0, size_t{m} * 4);
      } else {
        v = const_cast<float*>(static_cast<float const*>(src)) + i0;
      }
    } else if (s.kind == FlatSide::u8) {
      scale_offset_values_u8(v, static_cast<uint8_t const*>(src) + i0, int32_t(m), s.q8->offset, s.q8->scale);
    } else {
      scale_offset_values_u16(v, static_cast<uint16_t const*>(src) + i0, int32_t(m), s.q16->offset, s.q16->scale);
    }
    if (d.kind == FlatSide::u8) {
      scale_offset_codes_u8(static_cast<uint8_t*>(dst) + i0, v, static_cast<int32_t>(m), d.q8->scale_recip,
                            d.q8->offset);
    } else if (d.kind == FlatSide::u16) {
      scale_offset_codes_u16(static_cast<uint16_t*>(dst) + i0, v, static_cast<int32_t>(m), d.q16->scale_recip,
                             d.q16->offset);
    }
  }
}

// Flat float and code tensors of different types or quantizations: the
// source's first n elements in order converted into the destination's first
// n. False where it does not apply, or where the two storages overlap (the
// walk's order would then matter).
bool flat_converting_copy(Tensor& dst, Tensor const& src, uint64_t n) {
  const FlatSide s = flat_side(src), d = flat_side(dst);
  if (s.kind == FlatSide::none || d.kind == FlatSide::none) return false;
  const auto* sb = static_cast<uint8_t const*>(s.data);
  auto* db = static_cast<uint8_t*>(d.data);
  if (sb < db + n * side_bytes(d) && db < sb + n * side_bytes(s)) return false;
  convert_elements(s, s.data, d, d.data, n);
  return true;
}

// ---- copies with croutons ----

// One side of a copy of rank-4 tensors of equal dims, flat (row-major by the
// dims) or crouton, moved to or from a dense buffer a group of elements at a
// time: (b, h, w0..w1, d0..d1), w major.
struct Side {
  unsigned e = 0;     // element bytes
  uint8_t* flat = nullptr;
  void* const* tab = nullptr;
  Shape<4> const* shape = nullptr;
  unsigned dims[4] = {};
  // Crouton moves; null for a flat side.
  void (*move)(Side const&, uint8_t* buf, bool to_buf, unsigned b, unsigned h, unsigned w0, unsigned w1,
               unsigned d0, unsigned d1) = nullptr;
  // Block copy of the whole tensor between two croutons of this layout, false
  // (nothing written) when their pads differ modulo the blocks; null for a
  // flat side.
  bool (*blocks)(Side const& dst, Side const& src) = nullptr;
  // Copy of the whole tensor between croutons of this layout whose pads
  // differ modulo the blocks; null for a flat side and the layouts it does
  // not take (depth steps other than 1, deep blocks).
  void (*regrid)(Side const& dst, Side const& src) = nullptr;
  std::type_info const* layout = nullptr;
  // The storage's byte ranges (the blocks, or the flat elements), by start.
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  bool missing = false;         // a block without memory

  uint8_t* flat_at(unsigned b, unsigned h, unsigned w, unsigned d) const {
    return flat + (((uint64_t{b} * dims[1] + h) * dims[2] + w) * dims[3] + d) * e;
  }
};

// n elements of E bytes, the source's every ss-th and the destination's
// every ds-th (counted in elements).
template <unsigned E>
inline void strided_move(uint8_t* to, unsigned ds, uint8_t const* from, unsigned ss, unsigned n) {
  if (ds == 1 && ss == 1) {
    trisk::runs::short_copy(to, from, size_t{n} * E);
    return;
  }
  for (unsigned i = 0; i < n; ++i) std::memcpy(to + size_t{i} * ds * E, from + size_t{i} * ss * E, E);
}

template <class L>
void crouton_move(Side const& sd, uint8_t* buf, bool to_buf, unsigned b, unsigned h, unsigned w0, unsigned w1,
                  unsigned d0, unsigned d1) {
  constexpr unsigned E = L::element_bytes, BW = L::block_cols, step = L::depth_step;
  Shape<4> const& s = *sd.shape;
  const uint32_t pb = b + s.pad[0], ph = h + s.pad[1], pad_w = s.pad[2], pad_d = s.pad[3];
  // Table entries from one block column to the next.
  const uint32_t col_stride = L::deep ? 1 : s.max_dims[3] / 32;
  const size_t span = size_t{d1 - d0} * E;
  // A depth run within one chunk at a time, across the columns; the block
  // looked up once per block column. A place in a block is the sum of its
  // row's, column's and depth's terms.
  for (unsigned d = d0; d < d1;) {
    const uint32_t pd = d + pad_d;
    const unsigned n = std::min(d1 - d, 32 - pd % 32);
    void* const* row = sd.tab + L::block_index(s, {pb, ph, 0, pd});
    const size_t hd = size_t{E} * (L::offset_in_block(ph, 0, 0) + L::offset_in_block(0, 0, pd));
    uint8_t* q = buf + size_t{d - d0} * E;
    if constexpr (step == 1) {
      // The depth arrangement: a block column's columns 32 elements apart,
      // their runs moved together (the move size chosen once).
      for (unsigned w = w0; w < w1;) {
        const uint32_t pw = w + pad_w;
        const unsigned m = std::min(w1 - w, BW - pw % BW);
        uint8_t* p = static_cast<uint8_t*>(row[(pw / BW) * col_stride]) + hd + size_t{E} * L::offset_in_block(0, pw, 0);
        if (to_buf) {
          trisk::runs::strided_runs(q, span, p, 32 * E, m, size_t{n} * E);
        } else {
          trisk::runs::strided_runs(p, 32 * E, q, span, m, size_t{n} * E);
        }
        w += m;
        q += m * span;
      }
      d += n;
      continue;
    }
    uint8_t* blk = nullptr;
    for (unsigned w = w0; w < w1; ++w, q += span) {
      const uint32_t pw = w + pad_w;
      if (blk == nullptr || pw % BW == 0) blk = static_cast<uint8_t*>(row[(pw / BW) * col_stride]) + hd;
      uint8_t* p = blk + size_t{E} * L::offset_in_block(0, pw, 0);
      if constexpr (E == 2 && step == 2 && BW % 2 == 0) {
        // A whole chunk of both columns of a pair: one interleaved run.
        if (n == 32 && pw % 2 == 0 && w + 1 < w1) {
          uint8_t* a = q;
          uint8_t* c = q + span;
          if (to_buf) {
            trisk::runs::pair_to_runs(a, c, p);
          } else {
            trisk::runs::runs_to_pair(p, a, c);
          }
          ++w;
          q += span;
          continue;
        }
      }
      if (to_buf) {
        strided_move<E>(q, 1, p, step, n);
      } else {
        strided_move<E>(p, step, q, 1, n);
      }
    }
    d += n;
  }
}

// Blocks of one layout and congruent pads hold each element at the same
// place: a block wholly inside the elements is one copy, an edge block moves
// its elements by depth runs at equal offsets (its other bytes stay).
template <class L>
bool crouton_blocks(Side const& dst, Side const& src) {
  constexpr unsigned E = L::element_bytes, BH = L::block_rows, BW = L::block_cols, step = L::depth_step;
  constexpr unsigned block_bytes = E * BH * BW * 32;
  Shape<4> const &ds = *dst.shape, &ss = *src.shape;
  if (ds.pad[1] % BH != ss.pad[1] % BH || ds.pad[2] % BW != ss.pad[2] % BW || ds.pad[3] % 32 != ss.pad[3] % 32)
    return false;
  const bool rows_apart = BH > 1 && L::offset_in_block(1, 0, 0) == L::row_elements;
  const unsigned* n = ds.dims;
  // Block-aligned padded starts of the destination's block rows, columns and chunks.
  const unsigned h_first = ds.pad[1] / BH * BH, w_first = ds.pad[2] / BW * BW, d_first = ds.pad[3] / 32 * 32;
  for (unsigned b = 0; b < n[0]; ++b)
    for (uint64_t bh = h_first; bh < uint64_t{ds.pad[1]} + n[1]; bh += BH) {
      const unsigned r0 = bh < ds.pad[1] ? ds.pad[1] - unsigned(bh) : 0;
      const unsigned r1 = unsigned(std::min<uint64_t>(BH, uint64_t{ds.pad[1]} + n[1] - bh));
      for (uint64_t bw = w_first; bw < uint64_t{ds.pad[2]} + n[2]; bw += BW) {
        const unsigned c0 = bw < ds.pad[2] ? ds.pad[2] - unsigned(bw) : 0;
        const unsigned c1 = unsigned(std::min<uint64_t>(BW, uint64_t{ds.pad[2]} + n[2] - bw));
        for (uint64_t bd = d_first; bd < uint64_t{ds.pad[3]} + n[3]; bd += 32) {
          const unsigned k0 = bd < ds.pad[3] ? ds.pad[3] - unsigned(bd) : 0;
          const unsigned k1 = unsigned(std::min<uint64_t>(32, uint64_t{ds.pad[3]} + n[3] - bd));
          // The logical coordinates of the block's first held element, in both tensors.
          const uint32_t lh = uint32_t(bh) + r0 - ds.pad[1], lw = uint32_t(bw) + c0 - ds.pad[2],
                         ld = uint32_t(bd) + k0 - ds.pad[3];
          const std::array<uint32_t, 4> dp{b + ds.pad[0], lh + ds.pad[1], lw + ds.pad[2], ld + ds.pad[3]};
          const std::array<uint32_t, 4> sp{b + ss.pad[0], lh + ss.pad[1], lw + ss.pad[2], ld + ss.pad[3]};
          auto* to = static_cast<uint8_t*>(dst.tab[L::block_index(ds, dp)]);
          auto const* from = static_cast<uint8_t const*>(src.tab[L::block_index(ss, sp)]);
          if (r0 == 0 && r1 == BH && c0 == 0 && c1 == BW && k0 == 0 && k1 == 32) {
            // The library's copy: the inlined constant-size form (rep movs) is slower.
            trisk::runs::long_copy(to, from, block_bytes);
            continue;
          }
          if constexpr (step == 1) {
            if (c0 == 0 && c1 == BW && k1 - k0 < 32) {
              // Edge in depth only: rows follow one another, all the block's runs together.
              const size_t o = size_t{E} * L::offset_in_block(r0, 0, k0);
              trisk::runs::strided_runs(to + o, 32 * E, from + o, 32 * E, size_t{r1 - r0} * BW,
                                        size_t{k1 - k0} * E);
              continue;
            }
          }
          for (unsigned r = r0; r < r1; ++r) {
            if (rows_apart && c0 == 0 && c1 == BW && k0 == 0 && k1 == 32) {
              // A whole block row, where rows lie apart (not in the patch arrangement).
              const size_t o = size_t{E} * L::offset_in_block(r, 0, 0);
              std::memcpy(to + o, from + o, size_t{E} * BW * 32);
              continue;
            }
            if constexpr (step == 1) {
              // Columns 32 elements apart: the row's runs together.
              const size_t o = size_t{E} * L::offset_in_block(r, c0, k0);
              trisk::runs::strided_runs(to + o, 32 * E, from + o, 32 * E, c1 - c0, size_t{k1 - k0} * E);
              continue;
            }
            for (unsigned c = c0; c < c1; ++c) {
              const size_t o = size_t{E} * L::offset_in_block(r, c, k0);
              strided_move<E>(to + o, step, from + o, step, k1 - k0);
            }
          }
        }
      }
    }
  return true;
}

// One dim of a destination block at padded start p0 (a multiple of m, the
// block extent): the places [at[0], at[count]) that hold elements, cut where
// the source's blocks of that dim begin, and the source's padded coordinate
// at the start of each piece.
struct Cut {
  unsigned count = 0;
  unsigned at[3] = {};
  uint32_t from[2] = {};
};

inline Cut cut_at_source(uint64_t p0, unsigned m, uint32_t dpad, uint32_t spad, uint32_t n) {
  Cut c;
  const unsigned i0 = p0 < dpad ? unsigned(dpad - p0) : 0;
  const unsigned i1 = unsigned(std::min<uint64_t>(m, uint64_t{dpad} + n - p0));
  const uint32_t q0 = uint32_t(p0 + i0 - dpad) + spad;
  const unsigned cut = i0 + (m - q0 % m);
  c.at[0] = i0;
  c.from[0] = q0;
  if (cut < i1) {
    c.count = 2;
    c.at[1] = cut;
    c.at[2] = i1;
    c.from[1] = q0 + (cut - i0);
  } else {
    c.count = 1;
    c.at[1] = i1;
  }
  return c;
}

// Two croutons of one depth-arranged layout whose pads differ modulo the
// blocks, without a buffer: the destination's blocks in table order. A
// block's elements come from at most two block rows, two block columns and
// two chunks of the source, cut once per block: per depth piece at most four
// grids of runs. A whole chunk from two has each column joined from both and
// stored as whole vectors (fewer stores: the destination's lines miss). The
// source's few blocks stay in the first-level cache across the chunks of a
// block column.
template <class L>
void crouton_regrid(Side const& dst, Side const& src) {
  constexpr unsigned E = L::element_bytes, BH = L::block_rows, BW = L::block_cols;
  static_assert(L::depth_step == 1 && !L::deep);
  constexpr size_t col_bytes = size_t{32} * E, row_bytes = size_t{E} * L::row_elements;
  Shape<4> const &ds = *dst.shape, &ss = *src.shape;
  const unsigned* n = ds.dims;
  const std::array<uint32_t, 4> se = L::block_extents(ss);
  const unsigned h_first = ds.pad[1] / BH * BH, w_first = ds.pad[2] / BW * BW, d_first = ds.pad[3] / 32 * 32;
  for (unsigned b = 0; b < n[0]; ++b)
    for (uint64_t bh = h_first; bh < uint64_t{ds.pad[1]} + n[1]; bh += BH) {
      const Cut rows = cut_at_source(bh, BH, ds.pad[1], ss.pad[1], n[1]);
      for (uint64_t bw = w_first; bw < uint64_t{ds.pad[2]} + n[2]; bw += BW) {
        const Cut cols = cut_at_source(bw, BW, ds.pad[2], ss.pad[2], n[2]);
        // Per row and column piece: the source's table entry of its first
        // chunk, the place in the block and the destination's, the grid.
        struct Piece {
          uint32_t entry;
          uint32_t from_at, to_at;
          unsigned rows, cols;
        } pieces[4];
        unsigned np = 0;
        for (unsigned i = 0; i < rows.count; ++i)
          for (unsigned j = 0; j < cols.count; ++j) {
            const uint32_t sh = rows.from[i], sw = cols.from[j];
            pieces[np++] = {(((b + ss.pad[0]) * se[1] + sh / BH) * se[2] + sw / BW) * se[3],
                            L::offset_in_block(sh, sw, 0), L::offset_in_block(rows.at[i], cols.at[j], 0),
                            rows.at[i + 1] - rows.at[i], cols.at[j + 1] - cols.at[j]};
          }
        for (uint64_t bd = d_first; bd < uint64_t{ds.pad[3]} + n[3]; bd += 32) {
          const Cut deps = cut_at_source(bd, 32, ds.pad[3], ss.pad[3], n[3]);
          const std::array<uint32_t, 4> dp{b + ds.pad[0], uint32_t(bh), uint32_t(bw), uint32_t(bd)};
          auto* to = static_cast<uint8_t*>(dst.tab[L::block_index(ds, dp)]);
          if (deps.count == 2 && deps.at[0] == 0 && deps.at[2] == 32 && deps.from[0] * E % 16 != 0) {
            // A whole chunk from two (at a shift plain vector moves cannot take).
            const uint32_t chunk = deps.from[0] / 32, shift = deps.from[0] % 32 * E;
            for (unsigned p = 0; p < np; ++p) {
              Piece const& c = pieces[p];
              auto const* first = static_cast<uint8_t const*>(src.tab[c.entry + chunk]) + size_t{E} * c.from_at;
              auto const* second = static_cast<uint8_t const*>(src.tab[c.entry + chunk + 1]) + size_t{E} * c.from_at;
              trisk::runs::joined_columns<col_bytes / 16>(to + size_t{E} * c.to_at, first, second, row_bytes, col_bytes,
                                                          c.rows, c.cols, shift);
            }
            continue;
          }
          for (unsigned k = 0; k < deps.count; ++k) {
            const uint32_t chunk = deps.from[k] / 32, sd = deps.from[k] % 32, dd = deps.at[k];
            const size_t len = size_t{deps.at[k + 1] - dd} * E;
            for (unsigned p = 0; p < np; ++p) {
              Piece const& c = pieces[p];
              auto const* from = static_cast<uint8_t const*>(src.tab[c.entry + chunk]) + size_t{E} * (c.from_at + sd);
              trisk::runs::grid_runs(to + size_t{E} * (c.to_at + dd), row_bytes, col_bytes, from, row_bytes, col_bytes,
                                     c.rows, c.cols, len);
            }
          }
        }
      }
    }
}

template <class L>
bool crouton_as(Tensor const& t, Side& sd) {
  auto const* lt = dynamic_cast<LayoutTensor<L> const*>(&t);
  if (lt == nullptr) return false;
  sd.e = L::element_bytes;
  sd.shape = lt->shape_ptr();
  sd.tab = lt->blocktab_ptr();
  sd.move = &crouton_move<L>;
  if constexpr (!L::deep) sd.blocks = &crouton_blocks<L>;
  if constexpr (!L::deep && L::depth_step == 1) sd.regrid = &crouton_regrid<L>;
  sd.layout = &typeid(L);
  const unsigned nb = lt->blocktab_len(), bytes = lt->blocktab_blocksize_bytes();
  sd.ranges.reserve(nb);  // no regrowth while filled
  for (unsigned i = 0; i < nb; ++i) {
    auto const* p = static_cast<uint8_t const*>(sd.tab[i]);
    if (p == nullptr) {
      sd.missing = true;
      continue;
    }
    sd.ranges.emplace_back(reinterpret_cast<uintptr_t>(p), reinterpret_cast<uintptr_t>(p) + bytes);
  }
  // Tables mostly list their blocks in address order already.
  if (!std::is_sorted(sd.ranges.begin(), sd.ranges.end())) std::sort(sd.ranges.begin(), sd.ranges.end());
  return true;
}

template <class L>
bool flat_layout_as(Tensor const& t, Side& sd) {
  if (dynamic_cast<LayoutTensor<L> const*>(&t) == nullptr) return false;
  sd.e = L::element_bytes;
  sd.flat = static_cast<uint8_t*>(const_cast<Tensor&>(t).raw_data());
  const auto at = reinterpret_cast<uintptr_t>(sd.flat);
  sd.ranges.emplace_back(at, at + uintptr_t(uint64_t{sd.dims[0]} * sd.dims[1] * sd.dims[2] * sd.dims[3] * sd.e));
  return true;
}


// The layout class of a concrete tensor's format code: 0 flat, 7 crouton.
constexpr uint32_t kKindMask = 0xF0000000u, kLayoutMask = 0x0FFC0000u, kTcmBit = 0x10000u;
constexpr uint32_t kFlatClass = 0, kCroutonClass = 7u << 18;

// The side of a rank-4 flat or crouton tensor of a concrete type (its
// format code's layout class); e = 0 for other layouts.
Side side_of(Tensor const& t, uint32_t format) {
  Side sd;
  const auto d = t.get_dims_4d();
  for (unsigned i = 0; i < 4; ++i) sd.dims[i] = d[i];
  using namespace Ldefs;
  if ((format & kLayoutMask) == kFlatClass) {
    (void)(flat_layout_as<Flat_8>(t, sd) || flat_layout_as<Flat_16>(t, sd) || flat_layout_as<Flat_32>(t, sd) ||
           flat_layout_as<Flat_64>(t, sd));
  } else if ((format & kLayoutMask) == kCroutonClass) {
    (void)(crouton_as<Crouton_8>(t, sd) || crouton_as<Crouton_16>(t, sd) || crouton_as<Crouton_32>(t, sd) ||
           crouton_as<Crouton4x1_8>(t, sd) || crouton_as<Crouton2x2_8>(t, sd) || crouton_as<WideCrouton_8>(t, sd) ||
           crouton_as<WideCrouton2x2_8>(t, sd) || crouton_as<H1WideCrouton_16>(t, sd) ||
           crouton_as<Crouton_16_DeepAR4>(t, sd) || crouton_as<Crouton_16_DeepAR8>(t, sd) ||
           crouton_as<WideCrouton_32>(t, sd));
  }
  return sd;
}

// The conversion kind of a tensor: the flat classes, and the 8-bit, 16-bit
// and float croutons of the plain layouts.
FlatSide kind_of(Tensor const& t) {
  FlatSide s = flat_side(t);
  if (s.kind == FlatSide::none) {
    (void)(flat_as<QUint8CroutonTensor>(t, s) || flat_as<QUint8CroutonTensor_TCM>(t, s) ||
           flat_as<QUint16CroutonTensor>(t, s) || flat_as<QUint16CroutonTensor_TCM>(t, s) ||
           flat_as<FloatCroutonTensor>(t, s) || flat_as<FloatCroutonTensor_TCM>(t, s));
  }
  return s;
}

// A 16-bit crouton into an 8-bit crouton of other codes, where the depth
// chunks begin at the same depth in both and a column pair of the source
// falls on a column pair of the destination: by runs of rows inside both
// block rows and pairs inside both block columns, each recoded straight into
// the destination's order; a column without its pair through `group`. False
// (nothing written) where the pads do not allow it.
template <class Group>
bool pairs_to_columns_copy(Side const& s, FlatSide const& sk, Side const& d, FlatSide const& dk, Group&& group) {
  using S = Ldefs::Crouton_16;
  using D = Ldefs::Crouton_8;
  static_assert(S::block_rows == 8 && D::block_rows == 8 && S::block_cols == 4 && D::block_cols == 8);
  Shape<4> const &ss = *s.shape, &ds = *d.shape;
  if (ss.pad[3] % 32 != ds.pad[3] % 32 || ss.pad[2] % 2 != ds.pad[2] % 2) return false;
  const unsigned* n = s.dims;
  for (unsigned b = 0; b < n[0]; ++b)
    for (unsigned h = 0; h < n[1];) {
      const uint32_t sh = h + ss.pad[1], dh = h + ds.pad[1];
      const unsigned h1 = std::min({n[1], h + (8 - sh % 8), h + (8 - dh % 8)});
      for (unsigned k = 0; k < n[3];) {
        const uint32_t pd = k + ss.pad[3], dd = k + ds.pad[3];
        const unsigned k1 = std::min(n[3], k + (32 - pd % 32));
        auto lone = [&](unsigned w) {
          for (unsigned r = h; r < h1; ++r) group(b, r, w, w + 1, k, k1);
        };
        unsigned w = 0;
        if ((w + ss.pad[2]) % 2 != 0) lone(w++);
        while (w + 1 < n[2]) {
          const uint32_t sw = w + ss.pad[2], dw = w + ds.pad[2];
          const unsigned pairs = std::min({(n[2] - w) / 2, (4 - sw % 4) / 2, (8 - dw % 8) / 2});
          auto* from = static_cast<uint16_t const*>(s.tab[S::block_index(ss, {b + ss.pad[0], sh, sw, pd})]) +
                       S::offset_in_block(sh, sw, pd);
          auto* to = static_cast<uint8_t*>(d.tab[D::block_index(ds, {b + ds.pad[0], dh, dw, dd})]) +
                     D::offset_in_block(dh, dw, dd);
          scale_offset_recode_u16_pairs_u8(to, int32_t(D::row_elements), from, int32_t(S::row_elements),
                                           int32_t(h1 - h), int32_t(pairs), int32_t(k1 - k), sk.q16->offset,
                                           sk.q16->scale, dk.q8->scale_recip, dk.q8->offset);
          w += 2 * pairs;
        }
        if (w < n[2]) lone(w);
        k = k1;
      }
      h = h1;
    }
  return true;
}

// A flat float tensor into an 8-bit crouton: the codes written straight into
// the destination's depth runs, a call per row and block column (its chunks'
// blocks are consecutive in the table), the source read in order.
void floats_into_crouton8(Side const& s, Side const& d, FlatSide const& dk) {
  using D = Ldefs::Crouton_8;
  static_assert(D::block_cols == 8 && D::depth_step == 1 && D::element_bytes == 1);
  Shape<4> const& ds = *d.shape;
  const unsigned* n = s.dims;
  const uint32_t dd = ds.pad[3];
  for (unsigned b = 0; b < n[0]; ++b)
    for (unsigned h = 0; h < n[1]; ++h) {
      const uint32_t dh = h + ds.pad[1];
      for (unsigned w = 0; w < n[2];) {
        const uint32_t dw = w + ds.pad[2];
        const unsigned w1 = std::min(n[2], w + (8 - dw % 8));
        void* const* chunks = d.tab + D::block_index(ds, {b + ds.pad[0], dh, dw, dd});
        scale_offset_codes_u8_chunks(chunks, int32_t(D::offset_in_block(dh, dw, 0)), int32_t(dd % 32),
                                     reinterpret_cast<float const*>(s.flat_at(b, h, w, 0)), int32_t(n[3]),
                                     int32_t(w1 - w), int32_t(n[3]), dk.q8->scale_recip, dk.q8->offset);
        w = w1;
      }
    }
}

// Rank-4 tensors of equal dims, at least one a crouton, flat or crouton both:
// the bytes for one element type and quantization (as for flat tensors),
// else converted where both are float, 8-bit or 16-bit code tensors. False
// where it does not apply or the storages may overlap (the element walk).
bool crouton_copy(Tensor& dst, Tensor const& src) {
  Tensor::dims_ref dd = dst.get_dims();
  if (dd.second != 4) return false;
  // Concrete flat or crouton types only, a crouton on at least one side.
  const uint32_t fa = src.get_tensor_format_code(), fb = dst.get_tensor_format_code();
  if ((fa & kKindMask) != trisk::kTensorKindConcrete || (fb & kKindMask) != trisk::kTensorKindConcrete ||
      ((fa & kLayoutMask) != kCroutonClass && (fb & kLayoutMask) != kCroutonClass))
    return false;
  const Side s = side_of(src, fa), d = side_of(dst, fb);
  if (s.e == 0 || d.e == 0 || (s.move == nullptr && d.move == nullptr)) return false;
  for (unsigned i = 0; i < 4; ++i)
    if (s.dims[i] != d.dims[i]) return false;
  const unsigned* n = s.dims;
  if (uint64_t{n[0]} * n[1] * n[2] * n[3] == 0) return true;
  // A block without memory, or storages that may overlap: the element walk as before.
  if (s.missing || d.missing || trisk::byte_ranges_overlap(s.ranges, d.ranges)) return false;

  const DTypeScaleOff x = src.get_dtype_intfc(), y = dst.get_dtype_intfc();
  const bool same = ((fa ^ fb) & ~(kLayoutMask | kTcmBit)) == 0 &&
                    s.e == d.e && x.dtype == y.dtype && x.offset == y.offset &&
                    std::bit_cast<uint32_t>(x.scale) == std::bit_cast<uint32_t>(y.scale);
  FlatSide sk, dk;
  if (!same) {
    sk = kind_of(src);
    dk = kind_of(dst);
    if (sk.kind == FlatSide::none || dk.kind == FlatSide::none) return false;
  }
  if (same && s.layout != nullptr && s.layout == d.layout && s.blocks != nullptr && s.blocks(d, s)) return true;
  if (same && s.layout != nullptr && s.layout == d.layout && s.regrid != nullptr) {
    s.regrid(d, s);
    return true;
  }
  // Groups of whole depth rows of up to kGroup bytes (one w with a part of
  // its depth when a row is longer).
  constexpr unsigned kGroup = 4096;
  const unsigned eb = std::max(s.e, d.e);
  alignas(64) uint8_t a_buf[kGroup], b_buf[kGroup];
  // The elements (b, h, w0..w1, d0..d1), at most kGroup bytes of either side:
  // gathered, converted and scattered.
  auto group = [&](unsigned b, unsigned h, unsigned w0, unsigned w1, unsigned d0, unsigned d1) {
    const uint64_t m = uint64_t{w1 - w0} * (d1 - d0);
    // The source's elements, dense: in place for a flat source.
    uint8_t* from = s.move == nullptr ? s.flat_at(b, h, w0, d0) : a_buf;
    if (s.move != nullptr) {
      // A same-type flat destination receives them in place.
      if (same && d.move == nullptr) from = d.flat_at(b, h, w0, d0);
      s.move(s, from, true, b, h, w0, w1, d0, d1);
    }
    uint8_t* to = from;
    if (!same) {
      to = d.move == nullptr ? d.flat_at(b, h, w0, d0) : b_buf;
      convert_elements(sk, from, dk, to, m);
    }
    if (d.move != nullptr) d.move(d, to, false, b, h, w0, w1, d0, d1);
  };
  if (!same && sk.kind == FlatSide::u16 && dk.kind == FlatSide::u8 && s.layout == &typeid(Ldefs::Crouton_16) &&
      d.layout == &typeid(Ldefs::Crouton_8) && pairs_to_columns_copy(s, sk, d, dk, group))
    return true;
  // A depth of more than 2^31 / 8 floats keeps the group walk (the kernel's strides are 32-bit).
  if (!same && sk.kind == FlatSide::f32 && s.move == nullptr && dk.kind == FlatSide::u8 &&
      d.layout == &typeid(Ldefs::Crouton_8) && n[3] <= uint32_t{INT32_MAX} / 8) {
    floats_into_crouton8(s, d, dk);
    return true;
  }
  const unsigned row_bytes = n[3] > kGroup / eb ? 0 : n[3] * eb;
  const unsigned wg = row_bytes == 0 ? 1 : std::max(1u, kGroup / row_bytes);
  const unsigned dg = row_bytes == 0 ? kGroup / eb : n[3];
  for (unsigned b = 0; b < n[0]; ++b)
    for (unsigned h = 0; h < n[1]; ++h)
      for (unsigned w0 = 0; w0 < n[2]; w0 += wg) {
        const unsigned w1 = std::min(n[2], w0 + wg);
        for (unsigned d0 = 0; d0 < n[3]; d0 += dg) group(b, h, w0, w1, d0, std::min(n[3], d0 + dg));
      }
  return true;
}
}  // namespace

namespace trisk {

bool byte_ranges_overlap(std::vector<std::pair<uintptr_t, uintptr_t>> const& a,
                         std::vector<std::pair<uintptr_t, uintptr_t>> const& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].first < b[j].second && b[j].first < a[i].second) return true;
    // The range that ends first can meet no later range of the other set.
    if (a[i].second <= b[j].second) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

unsigned same_stored_form(Tensor const& dst, Tensor const& src) {
  constexpr uint32_t kKind = 0xF0000000u, kTcm = 0x10000u;
  const uint32_t a = src.get_tensor_format_code(), b = dst.get_tensor_format_code();
  if ((a & kKind) != trisk::kTensorKindConcrete || (a & ~kTcm) != (b & ~kTcm)) return 0;
  const DTypeScaleOff x = src.get_dtype_intfc(), y = dst.get_dtype_intfc();
  if (x.dtype != y.dtype || x.offset != y.offset || std::bit_cast<uint32_t>(x.scale) != std::bit_cast<uint32_t>(y.scale))
    return 0;
  return 1u << ((a >> 6) & 3u);
}

int check_dims(Tensor const& lhs, Tensor const& rhs) {
  const unsigned lr = lhs.rank(), rr = rhs.rank();
  if (lr != rr) {
    ZLOG_ERROR(kLogFile, "%s:24::ERROR:rank don't match lhs=%zd rhs=%zd\n", static_cast<ssize_t>(lr),
               static_cast<ssize_t>(rr));
    return 31;
  }
  for (unsigned i = 0; i < lr; ++i) {
    if (lhs.dim(i) != rhs.dim(i)) {
      ZLOG_ERROR(kLogFile, "%s:30::ERROR:dim=%zu lhs[dim]=%zd rhs[dim=%zd]\n", static_cast<size_t>(i),
                 static_cast<ssize_t>(lhs.dim(i)), static_cast<ssize_t>(rhs.dim(i)));
      return 2;
    }
  }
  return 0;
}

void tensor_copy_4d(Tensor& dst, Tensor const& src) {
  const auto s = src.get_dims_4d();
  // The destination's walk: dims 1 to 3 (1 where its rank has none), the
  // first coordinate running on; it must not run past the destination.
  Tensor::dims_ref dd = dst.get_dims();
  unsigned walk[4] = {1, 1, 1, 1};
  uint64_t dst_elements = 1, tail = 1;
  for (unsigned i = 0; i < dd.second; ++i) {
    if (i < 4) walk[i] = dd.first[i];
    dst_elements *= dd.first[i];
    // A 5-D or 6-D destination is addressed with its further coordinates
    // 0 (the layout reads all of them): each walk step moves by their dims.
    if (i >= 4) tail *= dd.first[i];
  }
  const uint64_t src_elements = uint64_t{s[0]} * s[1] * s[2] * s[3];
  // Neither walk may leave its tensor's storage, whatever the dims say.
  const uint64_t dst_storage = dst.total_storage_elements();
  const bool dst_walk_fits =
      src_elements == 0 || tail == 1 || (tail != 0 && dst_storage != 0 && src_elements - 1 <= (dst_storage - 1) / tail);
  if (dst_elements < src_elements || dst_storage < src_elements || !dst_walk_fits ||
      src.total_storage_elements() < src_elements)
    throw std::runtime_error("tensor_copy_4d: destination smaller than source");
  // Nothing to copy: the element walk below would still run its outer loops
  // (dims up to 2^31 around an empty one).
  if (src_elements == 0) return;
  if (const_cast<Tensor&>(src).raw_data() == nullptr || dst.raw_data() == nullptr)
    throw std::runtime_error("tensor_copy_4d: tensor without storage");

  // Same type and quantization: the bytes themselves (a value round trip
  // would only re-derive them, and would quiet a signalling NaN).
  if (const unsigned es = same_flat_element_bytes(dst, src); es != 0) {
    std::memmove(dst.raw_data(), const_cast<Tensor&>(src).raw_data(), static_cast<size_t>(src_elements * es));
    return;
  }
  // Flat float and 8/16-bit code tensors of different types or quantizations:
  // both walks run through storage in order.
  if (flat_converting_copy(dst, src, src_elements)) return;
  // Croutons of equal dims: by blocks, depth runs and groups of rows.
  if (crouton_copy(dst, src)) return;
  // Six coordinates: a 5-D or 6-D destination reads them all (past the walk's four, 0).
  long o[6] = {0, 0, 0, 0, 0, 0};
  auto advance = [&] {
    for (unsigned k = 3; k > 0; --k) {
      if (++o[k] < static_cast<long>(walk[k])) return;
      o[k] = 0;
    }
    ++o[0];
  };
  InterfaceRef sref{}, dref{};
  long i[4];
  for (i[0] = 0; i[0] < static_cast<long>(s[0]); ++i[0]) {
    for (i[1] = 0; i[1] < static_cast<long>(s[1]); ++i[1]) {
      for (i[2] = 0; i[2] < static_cast<long>(s[2]); ++i[2]) {
        for (i[3] = 0; i[3] < static_cast<long>(s[3]); ++i[3]) {
          void const* from = src.element_addr(4, i, &sref);
          const float v = sref.read_float(from);
          void* to = dst.element_addr(4, o, &dref);
          dref.write_float(to, v);
          advance();
        }
      }
    }
  }
}

}  // namespace trisk
