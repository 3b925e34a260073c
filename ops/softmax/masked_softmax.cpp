// Masked softmax: masks translated to the engine's form (valid all-ones,
// masked 0), summarized per tile as runs of partly and fully valid depth
// blocks, applied to softmax outputs; the masked softmax walks that hand
// bands of blocks to the Sarn kernels; and the float reference.
#include "ops/softmax/masked_softmax.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/sarn_conventions.h"
#include "kernels/include/softmax.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/softmax_fast_kernels.h"
#include "ops/common/value_tensor.h"

namespace trisk {
namespace {

// Tag at the head of the log lines below, passed as the %s argument.
constexpr char kLogFile[] = "masked_softmax";

// Copies the float's bits through memcpy, which avoids the undefined behaviour of reading it
// through an integer pointer. The folds below take the exponent and mantissa fields from the
// result.
uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// True for layouts whose blocks hold a single row. It selects the byte-offset rule in at_of, the
// tile shape in process_walk and the slicing in masked_walk.
template <class T>
constexpr bool kWideRow = T::layout::block_rows == 1;
// Bytes per code, 1 or 2; the compile-time branches below choose between the 8-bit and 16-bit
// paths with it.
template <class T>
constexpr unsigned kES = T::element_size;

// Byte of (row, column, depth) inside a block of T.
template <class T>
uint32_t at_of(uint32_t r, uint32_t c, uint32_t k) {
  // A one-row block has nothing to select by row, so r is ignored here and callers may pass 0.
  if constexpr (kWideRow<T>) {
    return sarn::h1wide_byte_offset(c, k);
  } else {
    return sarn::crouton_byte_offset(kES<T>, r, c, k);
  }
}

// Reads one code, widened without sign to 32 bits. off counts bytes, not elements, so it must come
// from at_of or step by the element size; the 16-bit read goes through memcpy and needs no aligned
// pointer.
template <class T>
uint32_t code_at(void* block, uint32_t off) {
  auto const* p = static_cast<uint8_t const*>(block) + off;
  if constexpr (kES<T> == 1) {
    return *p;
  } else {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
}

// Stores one 16-bit value at a byte offset. The list writers use it for both halves of a 4-byte
// entry, the start at +0 and the end at +2.
void put16(void* block, uint32_t off, uint16_t v) { std::memcpy(static_cast<uint8_t*>(block) + off, &v, 2); }

// Every block a walk of the tensor's maximum extents reaches is there.
template <class T>
bool blocks_there(T const& t) {
  // An empty table passes even when its pointer is null; a table with a length needs a non-null
  // pointer and no null entry. The walks below dereference table entries without looking again, so
  // this test has to come before them.
  void* const* tb = t.blocktab_ptr();
  const uint32_t n = t.blocktab_len();
  if (n != 0 && tb == nullptr) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (tb[i] == nullptr) return false;
  return true;
}

// Number of 32-deep blocks that cover depth d, rounded up: 0 gives 0, 32 gives 1 and 33 gives 2.
uint32_t chunks_of(uint32_t d) { return (d + 31) / 32; }
// Depth blocks a list of a mask with n depth blocks may need.
uint32_t list_blocks(uint32_t n) { return std::max<uint32_t>(1, ((n + 1) / 2 + 31) / 32); }

}  // namespace

// Splits p into an integer m and a shift s with p about m x 2^-s. For p = 1 the exponent field is
// 127, so s0 = 15 and m = 32768. Beyond a shift of 22 the excess moves into the mantissa: p =
// 2^-10 has s0 = 25, which becomes m = 32768 >> 3 = 4096 with s = 22. Version 0 hands over to the
// plain softmax fold instead.
SoftmaxWord masked_fold16(float p, int version) {
  if (version == 0) return softmax_fold16(p);
  const uint32_t b = bits_of(p);
  // The upper bound 53 keeps the later right shift at 53 - 22 = 31 or less, since shifting a
  // 32-bit value by 32 or more is undefined. The lower bound 0 is reached at p = 2^15; for larger
  // p the shift stays 0 and the result no longer follows the exponent.
  const int32_t s0 = std::clamp(142 - static_cast<int32_t>((b >> 23) & 0xFF), 0, 53);
  // Puts the implicit leading one at bit 15 and keeps the top 15 fraction bits. The low 8 are
  // dropped, so the fold truncates rather than rounds.
  const uint32_t m16 = 32768 + ((b & 0x7FFFFF) >> 8);
  return {m16 >> (std::max(s0, 22) - 22), std::min(s0, 22)};
}

// The 8-bit counterpart of masked_fold16, with an 8-bit mantissa and a shift of at most 14. p = 1
// gives m = 128, s = 7; p = 2^-9 has s0 = 16 and becomes m = 128 >> 2 = 32 with s = 14. The bound
// 45 again limits the mantissa's shift to 31.
SoftmaxWord masked_fold8(float p, int version) {
  if (version == 0) return softmax_fold8(p);
  const uint32_t b = bits_of(p);
  const int32_t s0 = std::clamp(134 - static_cast<int32_t>((b >> 23) & 0xFF), 0, 45);
  const uint32_t m8 = 128 + ((b & 0x7FFFFF) >> 16);
  return {m8 >> (std::max(s0, 14) - 14), std::min(s0, 14)};
}

// Takes the plain softmax fold of the output step and, for a version other than 0, forces the
// shift into 0..31. The mantissa is left as it is, so a clamped shift changes the value that the
// pair stands for.
SoftmaxWord masked_fold_out(float step_out, int version) {
  SoftmaxWord o = softmax_fold_out(step_out);
  if (version != 0) o.s = std::clamp(o.s, 0, 31);
  return o;
}

}  // namespace trisk

using namespace trisk;

namespace {

// Precondition test shared by the walks: equal dimensions, storage that covers them and no null
// block on either side. A failure logs both sets of extents and returns false; the two sets can
// read the same in the log when the cause was storage or a missing block.
template <class A, class B>
bool same_extents(A const& a, B const& b) {
  if (ops_int::dims_of(a) == ops_int::dims_of(b) && ops_int::storage_covers_dims(a) &&
      ops_int::storage_covers_dims(b) && blocks_there(a) && blocks_there(b))
    return true;
  const auto x = ops_int::dims_of(a), y = ops_int::dims_of(b);
  OPLOG_ERROR("masked softmax: extents %ux%ux%ux%u and %ux%ux%ux%u differ or lack blocks", x[0], x[1], x[2], x[3], y[0],
              y[1], y[2], y[3]);
  return false;
}

}  // namespace

// ---- translate ----

template <class Tout, class Tin, bool ZERO_VALID>
GraphStatus translate_mask_impl_v(Tout& out, Tin const& in) {
  // Any non-zero status tells the caller that the op failed; here nothing has been written to the
  // output yet.
  if (!same_extents(out, in)) return 255;
  const auto e = ops_int::dims_of(in);
  const ops_int::CroutonGrid<Tout> go(out);
  const ops_int::CroutonGrid<Tin> gi(in);
  constexpr uint32_t R = Tout::layout::block_rows, C = Tout::layout::block_cols, CI = Tin::layout::block_cols;
  const uint32_t ones = kES<Tout> == 1 ? 0xFF : 0xFFFF;
  // The code that stands for real 0 in the input's quantization. The comparison below is with this
  // offset, not with a literal 0.
  const int32_t zero = in.interface_offset();
  for (uint32_t b = 0; b < e[0]; ++b)
    for (uint32_t h0 = 0; h0 < e[1]; h0 += R)
      for (uint32_t w0 = 0; w0 < e[2]; w0 += C)
        for (uint32_t kb = 0; kb < chunks_of(e[3]); ++kb) {
          // The walk steps by output blocks, and this is the output block at depth block kb. Rows
          // are cut at the tensor's height below, but columns and depth run over the whole block,
          // so padding there is translated from the input's padding.
          void* ob = *go.entry_padded(b, h0, w0, 32 * kb);
          const uint32_t rows = std::min(R, e[1] - h0);
          for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t c = 0; c < C; ++c) {
              // An 8-bit input block serves two 16-bit output blocks.
              void* ib = *gi.entry_padded(b, h0, w0 + c, 32 * kb);
              for (uint32_t k = 0; k < 32; ++k) {
                // The column is reduced by the input's block width, not the output's. With
                // 8-column input and 4-column output, w0 = 4 and c = 1 read column 5 of the input
                // block, and the 32 depth lanes match one to one.
                const bool is_zero = static_cast<int32_t>(code_at<Tin>(ib, at_of<Tin>(r, (w0 + c) % CI, k))) == zero;
                // Equality of the two flags covers both polarities. With an offset of 128 and
                // ZERO_VALID true, code 128 becomes all ones and any other code 0; with ZERO_VALID
                // false the two results swap.
                const uint32_t v = is_zero == ZERO_VALID ? ones : 0;
                if constexpr (kES<Tout> == 1) {
                  static_cast<uint8_t*>(ob)[at_of<Tout>(r, c, k)] = static_cast<uint8_t>(v);
                } else {
                  put16(ob, at_of<Tout>(r, c, k), static_cast<uint16_t>(v));
                }
              }
            }
        }
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class Tout, class Tin, bool ZERO_VALID>
[[gnu::used]] GraphStatus translate_mask_impl(Tout& out, Tin const& in) {
  return translate_mask_impl_v<trisk::value_tensor_t<Tout>, trisk::value_tensor_t<Tin>, ZERO_VALID>(out, in);
}

// ---- process ----

namespace {

// The two lists of one tile: where each entry goes (every place of its list).
struct TileLists {
  // Points into the output's block table, not at a block. Entry j / 32 from here is a later depth
  // block of the same columns, which is where a list continues after its first 32 entries.
  void** out_entries;  // the tile's column block, depth block 0
  uint32_t out_depth_blocks;
  uint32_t places[2][2];  // [list][place]: byte of entry 0 in the block (P = 0, F = 1)
  // Number of copies kept of each list, 1 or 2. With 1, the second offset in places is never read.
  uint32_t n_places;
  // Entries written so far to the P and F lists. clear() does not reset them, so a fresh TileLists
  // is built for each tile.
  uint32_t count[2] = {0, 0};

  // Appends the run [start, end], both ends inclusive, to one list and repeats it at each of the
  // list's places. Entry 33 goes to depth block 1 at byte 4 of the place. There is no bounds
  // check: process_walk has to establish beforehand that the output has list_blocks(n) depth
  // blocks.
  void write(unsigned list, uint16_t start, uint16_t end) {
    const uint32_t j = count[list]++;
    void* blk = out_entries[j / 32];
    for (uint32_t p = 0; p < n_places; ++p) {
      put16(blk, places[list][p] + 4 * (j % 32), start);
      put16(blk, places[list][p] + 4 * (j % 32) + 2, end);
    }
  }
  // Fills both lists in all the depth blocks with the pair (0xFFFF, 0). Its start lies above its
  // end, which no real run can have, so readers take it as the end of the list. It must run before
  // the first write, or it would erase the entries.
  void clear() {
    for (uint32_t kb = 0; kb < out_depth_blocks; ++kb)
      for (unsigned list = 0; list < 2; ++list)
        for (uint32_t p = 0; p < n_places; ++p)
          for (uint32_t j = 0; j < 32; ++j) {
            put16(out_entries[kb], places[list][p] + 4 * j, 0xFFFF);
            put16(out_entries[kb], places[list][p] + 4 * j + 2, 0);
          }
  }
};

// The run state over the classes of the depth blocks (0 Z, 1 P, 2 F).
// in_p(i, opened) is told of every block of a P run, opened for its first.
template <class Classify, class InP>
void runs(uint32_t n, TileLists& t, Classify cls, InP in_p) {
  // No run is open at first. A change of class closes the open run at i - 1 and opens the next at
  // i, so classes F F P Z F give F [0, 1], P [2, 2] and F [4, 4]. Runs of one class never touch,
  // which bounds a list at ceil(n / 2) entries.
  int open = -1;  // 0 P, 1 F
  uint32_t start = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const int c = cls(i);
    // Maps a class to its list index: Z to no list (-1), P to 0 and F to 1. The same values index
    // TileLists::places and count.
    const int want = c == 0 ? -1 : c == 1 ? 0 : 1;
    const bool opens = open != want;
    if (opens) {
      if (open >= 0) t.write(static_cast<unsigned>(open), static_cast<uint16_t>(start), static_cast<uint16_t>(i - 1));
      open = want;
      start = i;
    }
    // Called for P blocks only and in rising order of i. opens marks the first block of a run,
    // which is how the cache writer tells a continued run from a second one.
    if (want == 0) in_p(i, opens);
  }
  // The last run has no following class change to close it, so it is closed here at n - 1. With n
  // = 0 the loop never runs, open stays -1 and nothing is written.
  if (open >= 0) t.write(static_cast<unsigned>(open), static_cast<uint16_t>(start), static_cast<uint16_t>(n - 1));
}

}  // namespace

// The cache form's state: the flag word and the cache the P blocks of each
// tile's first run go to.
template <class Tcache>
struct CacheFill {
  // Borrowed pointer to the flag word. process_walk sets it to 1 at the start and to 0 at the
  // first tile whose P blocks do not fit the cache's scheme, so one such tile decides for the
  // whole tensor.
  int32_t* flag;
  // Null selects the plain form, in which the flag pointer is null as well and is never
  // dereferenced.
  Tcache* cache;
};

// Shared body of the plain and the cached op. It checks all extents first, then for each tile
// clears the two lists, classifies the depth blocks one by one and lets runs() write the lists
// and, in the cache form, copy P blocks. The tile shape depends on the input's layout, and each
// shape puts its lists where the kernel for that layout looks for them.
template <class Tout, class Tin, class Tcache>
GraphStatus process_walk(Tout& out, Tin const& in, CacheFill<Tcache> cf) {
  const auto e = ops_int::dims_of(in);
  if (!ops_int::storage_covers_dims(in) || !blocks_there(in) || !blocks_there(out)) {
    OPLOG_ERROR("masked softmax: a tensor lacks blocks");
    return 255;
  }
  const ops_int::CroutonGrid<Tout> go(out);
  const ops_int::CroutonGrid<Tin> gi(in);
  // Depth blocks of the mask. The worst case for list length is a class that alternates with
  // another: 65 blocks can give 33 runs, one more than a single output block holds, so
  // list_blocks(65) is 2.
  const uint32_t n = chunks_of(e[3]);
  // Each list needs room for ceil(n / 2) entries; the tiles must be there too.
  if (e[3] != 0 && go.depth_blocks < list_blocks(n)) {
    OPLOG_ERROR("masked softmax: a processed mask of %u depth blocks, %u needed", go.depth_blocks, list_blocks(n));
    return 255;
  }
  // The output may be larger than the mask but not smaller, since the walk below addresses its
  // blocks with the mask's coordinates.
  if (go.max_dims[0] < e[0] || go.max_dims[1] < e[1] || go.max_dims[2] < e[2]) {
    OPLOG_ERROR("masked softmax: the processed mask is smaller than the mask");
    return 255;
  }
  // The cache is checked for batch, height and width alone. Its depth is tested per block while
  // copying, because how much is needed depends on the mask's contents.
  if (cf.cache != nullptr) {
    const ops_int::CroutonGrid<Tcache> gc(*cf.cache);
    if (!blocks_there(*cf.cache) || gc.max_dims[0] < e[0] || gc.max_dims[1] < e[1] || gc.max_dims[2] < e[2]) {
      OPLOG_ERROR("masked softmax: the cache is smaller than the mask");
      return 255;
    }
    // Set before any tile is looked at, since cache_tile copies only while the flag is 1. It stays
    // 1 if no tile has a P block at all. With zero batches the word is left as it was.
    if (e[0] != 0) *cf.flag = 1;
  }
  if (e[3] == 0) return 0;
  // Valid lanes in the last depth block: depth 40 gives 2 blocks with 8 lanes in the second, depth
  // 64 gives 32. Depth 0 has already returned, so the result is never 0.
  const uint32_t last = e[3] % 32 == 0 ? 32 : e[3] % 32;
  // The tile's bytes [at, at + 512) of every block of its first P run, into
  // the cache's depth blocks 0, 1, ... at the tile's position.
  const auto cache_tile = [&](uint32_t b, uint32_t h, uint32_t w, uint32_t at) {
    // Per-tile state, copied into the closure returned below. Each call of cache_tile therefore
    // starts with no runs seen and with cache depth block 0.
    uint32_t runs_seen = 0, j = 0;
    // b, h, w and at are captured by value because they are parameters of the outer lambda and are
    // gone once it returns; references to them would dangle. mutable lets the closure update its
    // own runs_seen and j.
    return [&, b, h, w, at, runs_seen, j](uint32_t i, bool opened) mutable {
      // Once a tile has cleared the flag, this returns at once for the remaining tiles too, and no
      // further copying takes place.
      if (cf.cache == nullptr || *cf.flag != 1) return;
      if (opened) {
        ++runs_seen;
        j = 0;
      }
      const ops_int::CroutonGrid<Tcache> gc(*cf.cache);
      // A second P run in the tile, or more P blocks than the cache has depth blocks, clears the
      // flag. What was copied before stays in the cache, so its contents count only while the flag
      // is 1.
      if (runs_seen > 1 || j >= gc.depth_blocks) {
        *cf.flag = 0;
        return;
      }
      // Source and destination differ in depth alone: P blocks 2, 3 and 4 land in cache depth
      // blocks 0, 1 and 2. The 512 bytes are one tile, either two rows of a 4-column block or 8
      // columns of a one-row block, at the same byte offset on both sides.
      std::memcpy(static_cast<uint8_t*>(*gc.entry_padded(b, h, w, 32 * j)) + at,
                  static_cast<uint8_t const*>(*gi.entry_padded(b, h, w, 32 * i)) + at, 512);
      ++j;
    };
  };
  // Classify depth block i over the given rows and columns of the input.
  const auto classify = [&](uint32_t b, uint32_t h0, uint32_t w0, uint32_t const* rows, uint32_t nrows,
                            uint32_t c0, uint32_t cols, uint32_t i) {
    // Finds the class of one depth block of one tile by reading all its codes: 0 when all are
    // zero, 2 when all are all-ones, otherwise 1.
    void* ib = *gi.entry_padded(b, h0, w0, 32 * i);
    // The last block is judged on its real lanes alone. Padding lanes with other contents would
    // otherwise turn a fully valid block into a partly valid one.
    const uint32_t lanes = i + 1 == n ? last : 32;
    const uint32_t ones = kES<Tin> == 1 ? 0xFF : 0xFFFF;
    bool all_zero = true, all_ones = true;
    for (uint32_t r = 0; r < nrows; ++r)
      for (uint32_t c = c0; c < c0 + cols; ++c)
        for (uint32_t k = 0; k < lanes; ++k) {
          const uint32_t v = code_at<Tin>(ib, at_of<Tin>(rows[r], c, k));
          all_zero &= v == 0;
          all_ones &= v == ones;
        }
    // A value that is neither 0 nor all ones clears both flags, so it too ends as class 1. The
    // masks read here are expected in the form translate_mask_impl writes.
    return all_zero ? 0 : all_ones ? 2 : 1;
  };
  for (uint32_t b = 0; b < e[0]; ++b) {
    if constexpr (kWideRow<Tin>) {
      // Tiles of 8 columns of one row: P in vectors 0 and 2, F in 1 and 3.
      for (uint32_t h = 0; h < e[1]; ++h)
        for (uint32_t w0 = 0; w0 < e[2]; w0 += 8) {
          // cb is the tile's first column in its 32-column block and v0 its first 128-byte vector,
          // two 16-bit columns to a vector. For w0 = 40, cb = 8 and v0 = 4: the P lists go to
          // bytes 512 and 768, the F lists to 640 and 896. Four tiles share one output block
          // without overlapping.
          const uint32_t cb = w0 % 32, v0 = cb / 2;
          TileLists t{go.entry_padded(b, h, w0, 0), go.depth_blocks, {{128 * v0, 128 * (v0 + 2)}, {128 * (v0 + 1), 128 * (v0 + 3)}}, 2};
          t.clear();
          // classify takes an array of rows; a one-row block always passes row 0.
          const uint32_t row0 = 0;
          // The column count is cut at the tensor's width, so padding columns of the last tile do
          // not affect the class.
          runs(n, t, [&](uint32_t i) { return classify(b, h, w0, &row0, 1, cb, std::min(8u, e[2] - w0), i); },
               cache_tile(b, h, w0, 128 * v0));
        }
    } else if constexpr (kES<Tin> == 1) {
      // One row of an 8-column block; the lists in that row of the 16-bit
      // output's first 4-column block of it.
      for (uint32_t h0 = 0; h0 < e[1]; h0 += 8)
        for (uint32_t w0 = 0; w0 < e[2]; w0 += 8)
          for (uint32_t r = 0; r < std::min(8u, e[1] - h0); ++r) {
            // Row r's P list starts at byte 256 r and its F list at 256 r + 128, so row 3 uses 768
            // and 896. w0 steps by 8 while the output's blocks are 4 columns wide, so every second
            // column block of the output is left unwritten. masked_walk8 reads the lists back at
            // these same offsets.
            TileLists t{go.entry_padded(b, h0, w0, 0), go.depth_blocks, {{256 * r, 0}, {256 * r + 128, 0}}, 1};
            t.clear();
            // The empty callback is enough because the cache is filled for 16-bit masks only.
            runs(n, t, [&](uint32_t i) { return classify(b, h0, w0, &r, 1, 0, std::min(8u, e[2] - w0), i); },
                 [](uint32_t, bool) {});
          }
    } else {
      // Tiles of two rows by four columns: P in the first vector of both
      // rows, F in the second.
      for (uint32_t h0 = 0; h0 < e[1]; h0 += 8)
        for (uint32_t w0 = 0; w0 < e[2]; w0 += 4)
          for (uint32_t r0 = 0; r0 < std::min(8u, e[1] - h0); r0 += 2) {
            const uint32_t rows[2] = {r0, r0 + 1};
            // With an odd height the last tile has one real row. The row below it is padding and
            // is not classified, though the lists are still written to both rows' places.
            const uint32_t nrows = h0 + r0 + 1 < e[1] ? 2 : 1;
            TileLists t{go.entry_padded(b, h0, w0, 0), go.depth_blocks,
                        {{256 * r0, 256 * (r0 + 1)}, {256 * r0 + 128, 256 * (r0 + 1) + 128}}, 2};
            t.clear();
            runs(n, t, [&](uint32_t i) { return classify(b, h0, w0, rows, nrows, 0, std::min(4u, e[2] - w0), i); },
                 cache_tile(b, h0, w0, 256 * r0));
          }
    }
  }
  return 0;
}

template <class Tout, class Tin>
GraphStatus process_mask_impl_v(Tout& out, Tin const& in) {
  // Null flag and cache select the form without a cache; Tout merely fills the unused cache type.
  return process_walk<Tout, Tin, Tout>(out, in, CacheFill<Tout>{nullptr, nullptr});
}
template <class Tout, class Tin>
[[gnu::used]] GraphStatus process_mask_impl(Tout& out, Tin const& in) {
  return process_mask_impl_v<trisk::value_tensor_t<Tout>, trisk::value_tensor_t<Tin>>(out, in);
}

template <class Tout, class Tcache, class Tin>
GraphStatus process_mask_impl(Tout& out, Int32Tensor& flag, Tcache& cache, Tin const& in) {
  // The flag is written as a raw 32-bit word, so the tensor must have storage for at least one
  // before process_walk dereferences the pointer.
  auto* f = static_cast<int32_t*>(flag.raw_data());
  if (f == nullptr || flag.total_storage_bytes() < 4) {
    OPLOG_ERROR("masked softmax: the cache flag has no element");
    return 255;
  }
  return process_walk<Tout, Tin, Tcache>(out, in, CacheFill<Tcache>{f, &cache});
}

// ---- apply ----

template <class Tout, class Tin, class Tmask>
GraphStatus softmax_apply_mask_impl_v(Tout& out, Tin const& in, Tmask const& mask) {
  // Works on whole block tables rather than on extents, which is why the checks are on block
  // counts and presence. Depending on the element sizes the mask is applied code by code, through
  // a shared 8-bit block, or as a pattern along depth.
  if (!blocks_there(out) || !blocks_there(in) || !blocks_there(mask)) {
    OPLOG_ERROR("masked softmax: a tensor lacks blocks");
    return 255;
  }
  const ops_int::CroutonGrid<Tout> go(out);
  const ops_int::CroutonGrid<Tin> gi(in);
  const ops_int::CroutonGrid<Tmask> gm(mask);
  const uint32_t n = out.blocktab_len();
  if (in.blocktab_len() < n) {
    OPLOG_ERROR("masked softmax: the input has fewer blocks than the output");
    return 255;
  }
  void* const* ob = out.blocktab_ptr();
  void* const* ib = in.blocktab_ptr();
  if constexpr (kES<Tout> == 2 && kES<Tmask> == 2) {
    if (mask.blocktab_len() < n) {
      OPLOG_ERROR("masked softmax: the mask has fewer blocks than the output");
      return 255;
    }
    void* const* mb = mask.blocktab_ptr();
    // Output, input and mask have the same layout here, so one byte offset names the same element
    // in all three and no coordinates are needed. All 1024 codes of a block are handled, padding
    // included. A masked element gets the literal code 0.
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t o = 0; o < 2048; o += 2) put16(ob[i], o, code_at<Tmask>(mb[i], o) != 0 ? code_at<Tin>(ib[i], o) : 0);
  } else if constexpr (kES<Tout> == 2) {
    // An 8-bit mask block serves two 16-bit column blocks.
    if (gm.max_dims[0] < go.max_dims[0] || gm.max_dims[1] < go.max_dims[1] || gm.max_dims[2] < go.max_dims[2] ||
        gm.depth_blocks < go.depth_blocks || gi.max_dims[0] < go.max_dims[0] || gi.max_dims[1] < go.max_dims[1] ||
        gi.max_dims[2] < go.max_dims[2] || gi.depth_blocks < go.depth_blocks) {
      OPLOG_ERROR("masked softmax: the mask is smaller than the output");
      return 255;
    }
    // The extents are the padded ones, so whole blocks are processed. The checks above compare the
    // mask's and the input's padded extents with these, which keeps every lookup below inside
    // their tables.
    for (uint32_t b = 0; b < go.max_dims[0]; ++b)
      for (uint32_t kb = 0; kb < go.depth_blocks; ++kb)
        for (uint32_t h0 = 0; h0 < go.max_dims[1]; h0 += 8)
          for (uint32_t w0 = 0; w0 < go.max_dims[2]; w0 += 4) {
            void* o = *go.entry_padded(b, h0, w0, 32 * kb);
            void* x = *gi.entry_padded(b, h0, w0, 32 * kb);
            // w0 = 0 and w0 = 4 find the same mask block; the column term (w0 + c) % 8 then picks
            // its left or right half. For w0 = 4 and c = 2 that is mask column 6.
            void* m = *gm.entry_padded(b, h0, w0, 32 * kb);
            for (uint32_t r = 0; r < 8; ++r)
              for (uint32_t c = 0; c < 4; ++c)
                for (uint32_t k = 0; k < 32; ++k) {
                  // Output and input share a layout and so this offset; the 8-bit mask needs its
                  // own.
                  const uint32_t off = at_of<Tout>(r, c, k);
                  put16(o, off, code_at<Tmask>(m, at_of<Tmask>(r, (w0 + c) % 8, k)) != 0 ? code_at<Tin>(x, off) : 0);
                }
          }
  } else {
    // The mask varies along depth only: row 0, columns 0 and 1 of its k-th
    // block decide depth block k of every output block.
    const uint32_t dblocks = go.depth_blocks;
    if (mask.blocktab_len() < dblocks) {
      OPLOG_ERROR("masked softmax: the mask has fewer blocks than the output's depth blocks");
      return 255;
    }
    void* const* mb = mask.blocktab_ptr();
    // This form compares with the mask's offset, so it takes a mask still in its own quantization.
    // The two 16-bit forms above compare with 0 and take a translated one.
    const uint32_t zero = static_cast<uint32_t>(mask.interface_offset());
    // A row of an 8-bit block is two 128-byte vectors. A tensor of height 3 gets 6 vectors per
    // block and the rest of the block is left alone; from height 8 on, all 16 are written in every
    // block.
    const uint32_t vecs = std::min<uint32_t>(16, 2 * ops_int::dims_of(out)[1]);
    for (uint32_t i = 0; i < n; ++i) {
      // Depth runs fastest in the block table, so the remainder is the depth block: with 3 depth
      // blocks, output block 7 uses mask block 1.
      auto const* pattern = static_cast<uint8_t const*>(mb[i % dblocks]);
      auto* o = static_cast<uint8_t*>(ob[i]);
      auto const* x = static_cast<uint8_t const*>(ib[i]);
      for (uint32_t v = 0; v < vecs; ++v)
        for (uint32_t l = 0; l < 128; ++l) {
          // Expands 64 mask bytes over a 128-byte vector. Lanes 0-31 and 32-63 both read bytes
          // 0-31, and lanes 64-95 and 96-127 both read bytes 32-63, so each mask column decides
          // two neighbouring output columns.
          const uint8_t m = pattern[(l / 64) * 32 + l % 32];
          o[128 * v + l] = m != zero ? x[128 * v + l] : 0;
        }
    }
  }
  return 0;
}
template <class Tout, class Tin, class Tmask>
[[gnu::used]] GraphStatus softmax_apply_mask_impl(Tout& out, Tin const& in, Tmask const& mask) {
  return softmax_apply_mask_impl_v<trisk::value_tensor_t<Tout>, trisk::value_tensor_t<Tin>,
                                   trisk::value_tensor_t<Tmask>>(out, in, mask);
}

// ---- masked softmax ----

namespace {

// The quantization step, real units per code.
template <class T>
float step_of(T const& t) {
  return t.interface_scale();
}

// The 16-bit kernel on one band (or one H1-wide row) of the tables; the
// cache arguments are 0 for the plain forms.
struct CacheArgs {
  // The cache flag as masked_walk received it; it is handed to the kernel unchanged.
  uint32_t flag = 0;
  // Entry of the cache's block table at the band's position, depth block 0.
  void** pos = nullptr;
  // Depth blocks in the cache, the distance between neighbouring column blocks in its table.
  uint32_t nblocks = 0;
};

// Casts the untyped block tables and unsigned words to the kernel's parameter types and does
// nothing else. k is the folded exponent scale and s the folded output step. begin and end are
// byte offsets inside a block, with 256 bytes to a row, or to 4 columns in the one-row layout.
void masked_band(void** o, void** i, void** m, void** p, CacheArgs c, SoftmaxWord k, SoftmaxWord s, uint32_t d,
                 uint32_t width, uint32_t begin, uint32_t end) {
  masked_softmax_h_approx_crouton_wrapper(
      reinterpret_cast<uint16_t* const*>(o), reinterpret_cast<uint16_t const* const*>(i),
      reinterpret_cast<uint16_t const* const*>(m), reinterpret_cast<uint16_t const* const*>(p),
      static_cast<int32_t>(c.flag), reinterpret_cast<uint16_t const* const*>(c.pos), static_cast<int32_t>(c.nblocks),
      static_cast<int32_t>(k.m), k.s, static_cast<int32_t>(s.m), s.s, static_cast<int32_t>(d),
      static_cast<int32_t>(width), static_cast<int32_t>(begin), static_cast<int32_t>(end));
}

// The walk of the 16-bit and H1-wide forms; cache is null for the plain ones.
template <class Tout, class Tin, class Tmask, class Tproc, class Tcache, int VERSION>
GraphStatus masked_walk(Tout& out, Tin const& in, Tmask const& mask, Tproc const& processed, Tcache const* cache,
                        uint32_t flag, Tensor const& beta_t, OsS oss, bool cached) {
  // Validates the tables, folds the two scales once for the whole tensor, then works out which
  // bytes of each block belong to this slice and calls the kernel band by band.
  float beta = 0.0f;
  if (!softmax_first_value(beta_t, beta)) {
    OPLOG_ERROR("masked softmax: beta has no element");
    return 255;
  }
  // Output and mask must match the input exactly. The processed mask has a depth of its own, so at
  // this point only the presence of its blocks is tested.
  if (!same_extents(out, in) || !same_extents(mask, in) || !blocks_there(processed)) return 255;
  const auto e = ops_int::dims_of(in);
  const ops_int::CroutonGrid<Tout> go(out);
  const ops_int::CroutonGrid<Tin> gi(in);
  const ops_int::CroutonGrid<Tmask> gm(mask);
  const ops_int::CroutonGrid<Tproc> gp(processed);
  const uint32_t n_chunks = chunks_of(e[3]);
  // The kernel steps the tables by the chunk count and the processed mask by
  // the blocks its lists take.
  if (go.depth_blocks != n_chunks || gi.depth_blocks != n_chunks || gm.depth_blocks != n_chunks ||
      gp.depth_blocks != list_blocks(n_chunks) || gp.max_dims[0] < e[0] || gp.max_dims[1] < e[1] ||
      gp.max_dims[2] < e[2]) {
    // The processed mask must have exactly list_blocks(n_chunks) depth blocks here, although
    // process_walk accepts a deeper one. A different depth would put the next column block at
    // another table distance than the kernel steps.
    OPLOG_ERROR("masked softmax: tables of %u, %u, %u and %u depth blocks for depth %u", go.depth_blocks,
                gi.depth_blocks, gm.depth_blocks, gp.depth_blocks, e[3]);
    return 255;
  }
  if (cache != nullptr) {
    const ops_int::CroutonGrid<Tcache> gc(*cache);
    if (!blocks_there(*cache) || gc.max_dims[0] < e[0] || gc.max_dims[1] < e[1] || gc.max_dims[2] < e[2]) {
      OPLOG_ERROR("masked softmax: the cache is smaller than the input");
      return 255;
    }
  }
  // 1.442695 is log2(e), so e^(beta x step x code) equals 2^(p x code) and the kernel can work
  // with powers of two. With beta 1 and step 0.1, p is about 0.14427, which masked_fold16 in
  // version 1 turns into about 37819 x 2^-18.
  const float p = beta * (step_of(in) * 1.442695f);
  constexpr bool wide = kWideRow<Tin>;
  // One-row layouts use the version 1 folds whatever VERSION says; their instances below are all
  // declared with 0.
  const int version = wide ? 1 : VERSION;
  const SoftmaxWord k = masked_fold16(p, version);
  const SoftmaxWord o = masked_fold_out(step_of(out), version);
  // cached serves only to choose between these two log texts.
  if (zeltodsp_log_level() > 10) {
    if (cached) {
      zeltodsp_log(11, "%s:310:FAST MaksedSoftmax approximation\n", kLogFile);
    } else {
      zeltodsp_log(11, "%s:152:FAST MaksedSoftmax approximation\n", kLogFile);
    }
  }
  // The low 14 bits of the word are the slice count and the high 16 bits this slice's index. A
  // count of 0 is taken as 1, which also keeps the divisions below valid.
  const uint32_t n = std::max<uint32_t>(1, oss.word & 0x3FFF), i = oss.word >> 16;
  // A slice beyond the count has no work and reports success. Leaving on an empty tensor also
  // protects the last_band computation, which would wrap around for height 0.
  if (i >= n || e[0] * e[1] * e[2] * e[3] == 0) return 0;
  // Looks up the cache entry at a band's first block. Without a cache it returns zeros and a null
  // pointer.
  const auto cache_at = [&](uint32_t b, uint32_t h, uint32_t w) {
    CacheArgs c;
    if (cache != nullptr) {
      const ops_int::CroutonGrid<Tcache> gc(*cache);
      c = {flag, gc.entry_padded(b, h, w, 0), gc.depth_blocks};
    }
    return c;
  };
  if constexpr (wide) {
    // A one-row block is sliced by columns in 8 units of 256 bytes, 4 columns each, rounded up per
    // slice. With n = 3, k2 = 3 and the slices cover bytes 0-768, 768-1536 and 1536-2048; a slice
    // that starts at 2048 is empty. A cut may fall inside an 8-column tile, which works because
    // process_walk repeats both lists in each 256-byte half.
    const uint32_t k2 = (8 + n - 1) / n;
    const uint32_t begin = std::min<uint32_t>(256 * i * k2, 2048), end = std::min<uint32_t>(256 * (i + 1) * k2, 2048);
    // The width splits into full 32-column blocks and a rest of r columns, which need separate
    // calls because the rest ends at an earlier byte.
    const uint32_t full = e[2] / 32, r = e[2] % 32;
    for (uint32_t b = 0; b < e[0]; ++b)
      for (uint32_t h = 0; h < e[1]; ++h) {
        void** op = go.entry_padded(b, h, 0, 0);
        void** ip = gi.entry_padded(b, h, 0, 0);
        void** mp = gm.entry_padded(b, h, 0, 0);
        void** pp = gp.entry_padded(b, h, 0, 0);
        // The width argument is 4 per block, the width of an ordinary 16-bit block, so 4 x full
        // stands for full blocks of this layout.
        if (full != 0 && end > begin) masked_band(op, ip, mp, pp, cache_at(b, h, 0), k, o, e[3], 4 * full, begin, end);
        // The partial block is processed in whole 8-column tiles of 512 bytes: r = 10 rounds up to
        // 2 tiles, so it ends at byte 1024 at the latest. Its table entries lie full x
        // depth_blocks further on, as each column block takes one entry per depth block.
        const uint32_t end_r = std::min<uint32_t>(end, 512 * ((r + 7) / 8));
        if (r != 0 && end_r > begin)
          masked_band(op + full * go.depth_blocks, ip + full * gi.depth_blocks, mp + full * gm.depth_blocks,
                      pp + full * gp.depth_blocks, cache_at(b, h, 32 * full), k, o, e[3], 4, begin, end_r);
      }
  } else {
    // Rows per slice, rounded up. The split applies to the 8 rows inside each band, not to the
    // bands: height 8 with 2 slices gives rows 0-3 and 4-7, while height 16 with 2 slices gives
    // slice 0 all 8 rows of both bands and leaves slice 1 empty.
    const uint32_t rpp = (e[1] + n - 1) / n;
    // The product is formed in 64 bits so that it cannot wrap before the cut at 8 rows; the factor
    // 256 then turns rows into bytes.
    const uint32_t begin = static_cast<uint32_t>(std::min<uint64_t>(8, uint64_t{i} * rpp)) * 256;
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(8, (uint64_t{i} + 1) * rpp)) * 256;
    // First row of the last band: height 13 gives 8. That band then ends at byte 256 x 5 = 1280 at
    // the latest, so its padding rows are not processed.
    const uint32_t last_band = (e[1] + 7) / 8 * 8 - 8;
    for (uint32_t b = 0; b < e[0]; ++b) {
      // Prefetches the input's table entries for the whole batch, before its bands are walked.
      ops_int::prefetch_entries(gi.entry_padded(b, 0, 0, 0), gi.per_batch);
      for (uint32_t h0 = 0; h0 < e[1]; h0 += 8) {
        // The last band stops at row h.
        const uint32_t end_b = h0 == last_band ? std::min(256 * (e[1] - last_band), end) : end;
        // A slice can be empty in the short last band and still have rows in the others, so the
        // loop goes on instead of returning.
        if (end_b <= begin) continue;
        masked_band(go.entry_padded(b, h0, 0, 0), gi.entry_padded(b, h0, 0, 0), gm.entry_padded(b, h0, 0, 0),
                    gp.entry_padded(b, h0, 0, 0), cache_at(b, h0, 0), k, o, e[3], e[2], begin, end_b);
      }
    }
  }
  return 0;
}

}  // namespace

template <class Tout, class Tin, class Tmask, int VERSION>
GraphStatus maskedsoftmax_crouton_impl_v(Tout& out, Tin const& in, Tmask const& mask, Tmask const& processed,
                                       Tensor const& beta_t, OsS oss) {
  // The null cache makes cache_at return zeros, and the flag 0 passed here goes unused.
  return masked_walk<Tout, Tin, Tmask, Tmask, Tmask, VERSION>(out, in, mask, processed, nullptr, 0, beta_t, oss,
                                                               false);
}
template <class Tout, class Tin, class Tmask, int VERSION>
[[gnu::used]] GraphStatus maskedsoftmax_crouton_impl(Tout& out, Tin const& in, Tmask const& mask, Tmask const& processed,
                                       Tensor const& beta_t, OsS oss) {
  return maskedsoftmax_crouton_impl_v<trisk::value_tensor_t<Tout>, trisk::value_tensor_t<Tin>,
                                      trisk::value_tensor_t<Tmask>, VERSION>(out, in, mask, processed, beta_t, oss);
}

template <class Tout, class Tin, class Tmask, class Tproc, class Tcache, int VERSION>
GraphStatus maskedsoftmax_crouton_impl(Tout& out, Tin const& in, Tmask const& mask, Tproc const& processed,
                                       Tensor const& flag_t, Tcache const& cache, Tensor const& beta_t, OsS oss) {
  // The flag is read as a float through the generic tensor interface, whatever the tensor's type.
  float f = 0.0f;
  if (!softmax_first_value(flag_t, f)) {
    OPLOG_ERROR("masked softmax: the cache flag has no element");
    return 255;
  }
  // Saturating conversion: NaN, zero and negatives become 0 and values from 2^32 up become the
  // maximum. Casting an out-of-range float to an unsigned integer directly is undefined in C++.
  const uint32_t flag = !(f > 0.0f) ? 0u : f >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(f);
  return masked_walk<Tout, Tin, Tmask, Tproc, Tcache, VERSION>(out, in, mask, processed, &cache, flag, beta_t, oss,
                                                                true);
}


// ---- the 8-bit forms ----

namespace {

// Reads the runs of one list of a processed row (32 entries per depth
// block, ended by an empty entry) into the chunks it names.
void listed_chunks(void** entries, uint32_t blocks, uint32_t at, uint32_t n, std::vector<bool>& on) {
  // Sets flags and never clears them, so the caller resets on before a row and can merge several
  // lists by calling this repeatedly.
  for (uint32_t b = 0; b < blocks; ++b)
    for (uint32_t j = 0; j < 32; ++j) {
      const uint32_t first = code_at<QUint16CroutonTensor>(entries[b], at + 4 * j);
      const uint32_t last = code_at<QUint16CroutonTensor>(entries[b], at + 4 * j + 2);
      // The first empty entry ends the whole list, not just this block's part. This relies on
      // entries being written without gaps, as TileLists::write does.
      if (first > last) return;
      // The bound k < n keeps a run that names chunks past the depth from writing outside the
      // vector.
      for (uint32_t k = first; k <= last && k < n; ++k) on[k] = true;
    }
}

// Largest depth handled here, 128 x 32 = 4096 elements. It sizes the stack buffers below; the
// matching lists need at most 2 blocks, within the 4 provided. Raising it means resizing lists and
// idx_t too.
constexpr uint32_t kMaxByteChunks = 128;

// Runs the 8-bit kernel one row of 8 columns at a time. For each row it merges the processed runs,
// builds a copy of the input with masked lanes at 0, and calls the kernel on these local buffers
// with the real mask and output tables.
template <class Tout, class Tscratch, class Tin, class Tproc>
GraphStatus masked_walk8(Tout& out, Tscratch& scratch, Tin const& in, Tin const& mask, Tproc const& processed,
                         SoftmaxWord k, SoftmaxWord o) {
  if (!same_extents(out, in) || !same_extents(mask, in) || !blocks_there(processed)) return 255;
  const auto e = ops_int::dims_of(in);
  const ops_int::CroutonGrid<Tout> go(out);
  const ops_int::CroutonGrid<Tin> gi(in);
  const ops_int::CroutonGrid<Tin> gm(mask);
  const ops_int::CroutonGrid<Tproc> gp(processed);
  const uint32_t n = chunks_of(e[3]);
  void* work = scratch.raw_data();
  // The work area must hold 512 bytes per chunk, compared in 64 bits so the product cannot wrap.
  // The test on n guards the fixed-size stack arrays and so has to precede their use.
  if (work == nullptr || uint64_t{512} * n > scratch.total_storage_bytes() || n > kMaxByteChunks) {
    OPLOG_ERROR("masked softmax: a work area of %u bytes cannot hold depth %u", scratch.total_storage_bytes(), e[3]);
    return 255;
  }
  if (gp.depth_blocks < list_blocks(n) || gp.max_dims[0] < e[0] || gp.max_dims[1] < e[1] || gp.max_dims[2] < e[2]) {
    OPLOG_ERROR("masked softmax: a processed mask of %u depth blocks, %u needed", gp.depth_blocks, list_blocks(n));
    return 255;
  }
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:152:FAST MaksedSoftmax approximation\n", kLogFile);
  // The kernel takes its maximum from one list and its exponentials from the
  // other: both get the union of the row's partly and fully valid runs, and it
  // reads the row with its masked lanes at 0, which leaves the maximum that
  // of the valid elements. Chunk k's row r sits at 256 (k + r) of `rows`, so
  // that the kernel's row offset lands there.
  const uint32_t lb = list_blocks(n);
  // Has 7 rows of 256 bytes beyond the chunks because row r shifts everything by r rows: chunk 127
  // at row 7 occupies slot 134, the last one. Both buffers are aligned to 128 bytes, the vector
  // size.
  alignas(128) uint8_t rows[256 * (kMaxByteChunks + 7)];
  alignas(128) uint8_t lists[256 * (4 + 7)];
  uint8_t const* in_t[kMaxByteChunks];
  uint8_t const* idx_t[4];
  // These pointers are set once and stay the same for all rows; the data move instead. The kernel
  // adds its row offset of 256 r to in_t[c] and arrives at slot c + r.
  for (uint32_t c = 0; c < n; ++c) in_t[c] = rows + 256 * c;
  for (uint32_t b = 0; b < lb; ++b) idx_t[b] = lists + 256 * b;
  std::vector<bool> on(n);
  for (uint32_t b = 0; b < e[0]; ++b)
    for (uint32_t h0 = 0; h0 < e[1]; h0 += 8)
      for (uint32_t w0 = 0; w0 < e[2]; w0 += 8)
        for (uint32_t r = 0; r < std::min(8u, e[1] - h0); ++r) {
          void** ip = gi.entry_padded(b, h0, w0, 0);
          void** mp = gm.entry_padded(b, h0, w0, 0);
          void** pp = gp.entry_padded(b, h0, w0, 0);
          // Must be reset for each row, since listed_chunks only adds flags and an earlier row's
          // chunks would otherwise remain.
          std::fill(on.begin(), on.end(), false);
          // The P list, followed by the F list 128 bytes on, at the offsets process_walk uses for
          // 8-bit masks.
          listed_chunks(pp, gp.depth_blocks, 256 * r, n, on);
          listed_chunks(pp, gp.depth_blocks, 256 * r + 128, n, on);
          uint32_t entries = 0;
          // Marks all entries of this row's lists empty first, so that the runs of the previous
          // row cannot follow the new ones.
          for (uint32_t kb = 0; kb < lb; ++kb)
            for (uint32_t j = 0; j < 32; ++j) {
              put16(lists + 256 * (kb + r), 4 * j, 0xFFFF);
              put16(lists + 256 * (kb + r), 4 * j + 2, 0);
            }
          // Rebuilds maximal runs from the flags. A P run [0, 1] beside an F run [2, 4] becomes
          // the single entry [0, 4]. Since merged runs never touch, they number at most ceil(n /
          // 2) and fit in lb blocks.
          for (uint32_t c = 0; c < n;) {
            if (!on[c]) {
              ++c;
              continue;
            }
            uint32_t end = c;
            while (end + 1 < n && on[end + 1]) ++end;
            // The same entry goes to both list positions, the P one at +0 and the F one at +128.
            for (uint32_t v = 0; v < 2; ++v) {
              uint8_t* at = lists + 256 * (entries / 32 + r) + 128 * v + 4 * (entries % 32);
              put16(at, 0, static_cast<uint16_t>(c));
              put16(at, 2, static_cast<uint16_t>(end));
            }
            ++entries;
            c = end + 1;
          }
          for (uint32_t c = 0; c < n; ++c) {
            auto const* x = static_cast<uint8_t const*>(ip[c]) + 256 * r;
            auto const* m = static_cast<uint8_t const*>(mp[c]) + 256 * r;
            uint8_t* y = rows + 256 * (c + r);
            // A lane is kept only where the mask is exactly 0xFF; any other value, not just 0,
            // zeroes it. The copy covers all n chunks, listed or not, so no data of the previous
            // row remain in the slots used.
            for (uint32_t l = 0; l < 256; ++l) y[l] = m[l] == 0xFF ? x[l] : 0;
          }
          // The row is passed as 2 r because it counts 128-byte vectors, two to a row. Input and
          // index tables are the local ones, while the output and mask tables belong to the
          // tensors and are addressed at row r directly.
          masked_softmax_b_approx_crouton(reinterpret_cast<uint8_t* const*>(go.entry_padded(b, h0, w0, 0)), in_t,
                                          reinterpret_cast<uint8_t const* const*>(mp), idx_t,
                                          static_cast<int32_t>(k.m), k.s, static_cast<int32_t>(o.m), o.s,
                                          static_cast<int32_t>(e[3]), static_cast<int32_t>(2 * r), work);
        }
  return 0;
}

}  // namespace

template <class Tout, class Tscratch, class Tin, class Tproc, int VERSION>
GraphStatus maskedsoftmax_crouton_impl(Tout& out, Tscratch& scratch, Tin const& in, Tin const& mask,
                                       Tproc const& processed, Tensor const& beta_t, OsS oss) {
  if ((oss.word >> 16) != 0) return 0;  // the first slice does the whole tensor
  float beta = 0.0f;
  if (!softmax_first_value(beta_t, beta)) {
    OPLOG_ERROR("masked softmax: beta has no element");
    return 255;
  }
  // The same scale as in masked_walk, here folded to an 8-bit mantissa for the byte kernel.
  const float p = beta * (step_of(in) * 1.442695f);
  return masked_walk8(out, scratch, in, mask, processed, masked_fold8(p, VERSION),
                      masked_fold_out(step_of(out), VERSION));
}

// Variant whose scales arrive already folded in a parameter tensor, so neither beta nor the
// tensors' steps are read.
template <class Tout, class Tscratch, class Tin, class Tproc>
GraphStatus maskedsoftmax_crouton_fixed_impl_v(Tout& out, Tscratch& scratch, Tin const& in, Tin const& mask,
                                             Tproc const& processed, Tensor const& params, OsS oss) {
  // As in the form above, slice 0 does all the work and the others return success.
  if ((oss.word >> 16) != 0) return 0;
  uint32_t w[3];
  const auto e = ops_int::dims_of(params);
  // Three values are needed along depth. A tensor with a depth below 3 is accepted only if its
  // kind bits say scalar and holds_depth agrees.
  if (!ops_int::holds_depth(params, 3) || (e[3] < 3 && (params.get_tensor_info() & 0xF0000000u) != kTensorKindScalar)) {
    OPLOG_ERROR("masked softmax: the parameter tensor holds fewer than 3 values");
    return 255;
  }
  for (unsigned i = 0; i < 3; ++i) {
    InterfaceRef r;
    const float f = r.read_float(ops_int::element_at(params, 0, 0, 0, i, &r));
    // Converts with saturation as for the cache flag: NaN and values not above 0 give 0, and 2^32
    // or more gives the maximum.
    w[i] = !(f > 0.0f) ? 0u : f >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(f);
  }
  // Value 0 is the mantissa and value 1 the shift of the exponent scale. Value 2 is the output
  // mantissa, whose shift is fixed at 20.
  return masked_walk8(out, scratch, in, mask, processed, SoftmaxWord{w[0], static_cast<int32_t>(w[1])},
                      SoftmaxWord{w[2], 20});
}
template <class Tout, class Tscratch, class Tin, class Tproc>
[[gnu::used]] GraphStatus maskedsoftmax_crouton_fixed_impl(Tout& out, Tscratch& scratch, Tin const& in, Tin const& mask,
                                             Tproc const& processed, Tensor const& params, OsS oss) {
  return maskedsoftmax_crouton_fixed_impl_v<trisk::value_tensor_t<Tout>, trisk::value_tensor_t<Tscratch>,
                                            trisk::value_tensor_t<Tin>, trisk::value_tensor_t<Tproc>>(
      out, scratch, in, mask, processed, params, oss);
}

// ---- reference ----

namespace {
constexpr char kRefSig[] =
    "int maskedsoftmax_ref_impl(OutTtype &, const InTtype &, const InTtype &, const Tensor &) [OutTtype = Tensor, "
    "InTtype = Tensor]";
}

// Float reference: for each (b, h, w) it makes three passes over depth, for the maximum, the sum
// and the output. It takes the mask untranslated, where 0 means valid, the opposite of the
// all-ones form that the block walks use.
template <class OutTtype, class InTtype>
GraphStatus maskedsoftmax_ref_impl_v(OutTtype& out, InTtype const& in, InTtype const& mask, Tensor const& beta_t) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:106:reference maskedsoftmax (%s)\n", kLogFile, kRefSig);
  float beta = 0.0f;
  if (!softmax_first_value(beta_t, beta)) {
    OPLOG_ERROR("masked softmax: beta has no element");
    return 255;
  }
  const auto e = ops_int::dims_of(in);
  // The output takes the input's dimensions first; the check below then finds out whether it
  // really has them and the storage to match.
  out.set_dims(in);
  // The mask may be larger than the input as long as it covers it, whereas the output has to match
  // exactly.
  if (ops_int::dims_of(out) != e || !ops_int::storage_covers_dims(out) || !ops_int::holds_elements(in) ||
      !ops_int::covers(ops_int::dims_of(mask), e) || !ops_int::holds_elements(mask)) {
    OPLOG_ERROR("masked softmax: the output, input and mask do not hold the same extents");
    return 255;
  }
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        // One reference object per tensor, since element_at is handed the object for the access
        // that follows and reads of input and mask alternate with writes of the output.
        InterfaceRef ri, rm, ro;
        const auto x = [&](unsigned d) { return ri.read_float(ops_int::element_at(in, b, h, w, d, &ri)); };
        // An element takes part when its mask value is exactly 0 (-0.0 too).
        const auto valid = [&](unsigned d) { return rm.read_float(ops_int::element_at(mask, b, h, w, d, &rm)) == 0.0f; };
        // Subtracting the largest valid element makes the largest exponent 0 for a positive beta,
        // so expf cannot overflow. Starting from minus infinity lets any finite element replace
        // it.
        float mx = -std::numeric_limits<float>::infinity();
        for (unsigned d = 0; d < e[3]; ++d)
          if (valid(d)) mx = std::max(mx, x(d));
        // For inputs 1, 3, 2 with the middle one masked and beta 1, mx = 2, the sum is e^-1 + 1 =
        // 1.368 and the outputs are about 0.269, 0 and 0.731.
        float sum = 0.0f;
        for (unsigned d = 0; d < e[3]; ++d)
          if (valid(d)) sum += expf(beta * (x(d) - mx));
        // With no valid element the sum is 0 and r is infinite, but r is used for valid elements
        // only, so such a row comes out as all zeros.
        const float r = 1.0f / sum;
        for (unsigned d = 0; d < e[3]; ++d) {
          void* p = ops_int::element_at(out, b, h, w, d, &ro);
          ro.write_float(p, valid(d) ? r * expf(beta * (x(d) - mx)) : 0.0f);
        }
      }
  return 0;
}
template <class OutTtype, class InTtype>
[[gnu::used]] GraphStatus maskedsoftmax_ref_impl(OutTtype& out, InTtype const& in, InTtype const& mask, Tensor const& beta_t) {
  return maskedsoftmax_ref_impl_v<trisk::value_tensor_t<OutTtype>, trisk::value_tensor_t<InTtype>>(out, in, mask,
                                                                                                   beta_t);
}

// ---- instances and registrations ----

using U8 = QUint8CroutonTensor;
using U8T = QUint8CroutonTensor_TCM;
using U16 = QUint16CroutonTensor;
using U16T = QUint16CroutonTensor_TCM;
using W16 = QUint16H1WideCroutonTensor;
using W16T = QUint16H1WideCroutonTensor_TCM;

// Instantiates both polarities for one pair of output and input types. The 16-bit output with
// 8-bit input pairs are the ones that use the split of one input block over two output blocks.
#define ZP_TRANSLATE(O, I)                                                         \
  template GraphStatus translate_mask_impl<O, I, true>(O&, I const&);              \
  template GraphStatus translate_mask_impl<O, I, false>(O&, I const&);
ZP_TRANSLATE(U16, U16)
ZP_TRANSLATE(U16T, U16T)
ZP_TRANSLATE(W16, W16)
ZP_TRANSLATE(W16T, W16T)
ZP_TRANSLATE(U16, U8)
ZP_TRANSLATE(U16T, U8T)
ZP_TRANSLATE(U8, U8)
ZP_TRANSLATE(U8T, U8T)
#undef ZP_TRANSLATE
template GraphStatus process_mask_impl<U16, U16>(U16&, U16 const&);
template GraphStatus process_mask_impl<U16T, U16T>(U16T&, U16T const&);
template GraphStatus process_mask_impl<U16, U8>(U16&, U8 const&);
template GraphStatus process_mask_impl<U16T, U8T>(U16T&, U8T const&);
template GraphStatus process_mask_impl<W16, W16>(W16&, W16 const&);
template GraphStatus process_mask_impl<W16T, W16T>(W16T&, W16T const&);
// The cache forms; output, cache and mask are all of the _TCM types here.
template GraphStatus process_mask_impl<U16T, U16T, U16T>(U16T&, Int32Tensor&, U16T&, U16T const&);
template GraphStatus process_mask_impl<W16T, W16T, W16T>(W16T&, Int32Tensor&, W16T&, W16T const&);
template GraphStatus softmax_apply_mask_impl<U16, U16, U16>(U16&, U16 const&, U16 const&);
template GraphStatus softmax_apply_mask_impl<U16T, U16T, U16T>(U16T&, U16T const&, U16T const&);
template GraphStatus softmax_apply_mask_impl<U16, U16, U8>(U16&, U16 const&, U8 const&);
template GraphStatus softmax_apply_mask_impl<U16T, U16T, U8T>(U16T&, U16T const&, U8T const&);
template GraphStatus softmax_apply_mask_impl<U8, U8, U8>(U8&, U8 const&, U8 const&);
template GraphStatus softmax_apply_mask_impl<U8T, U8T, U8T>(U8T&, U8T const&, U8T const&);
// Plain 16-bit form: one type T serves as output, input, mask and processed mask, and V selects
// the folds.
#define ZP_MASKED(T, V) \
  template GraphStatus maskedsoftmax_crouton_impl<T, T, T, V>(T&, T const&, T const&, T const&, Tensor const&, OsS);
ZP_MASKED(U16, 0)
ZP_MASKED(U16T, 0)
ZP_MASKED(U16, 1)
ZP_MASKED(U16T, 1)
ZP_MASKED(W16, 0)
ZP_MASKED(W16T, 0)
#undef ZP_MASKED
#define ZP_MASKED_CACHE(T, M, V)                                                                             \
  template GraphStatus maskedsoftmax_crouton_impl<T, T, M, T, T, V>(T&, T const&, M const&, T const&, Tensor const&, \
                                                                    T const&, Tensor const&, OsS);
ZP_MASKED_CACHE(U16T, U16, 0)
ZP_MASKED_CACHE(U16T, U16, 1)
ZP_MASKED_CACHE(W16T, W16, 0)
#undef ZP_MASKED_CACHE
template GraphStatus maskedsoftmax_crouton_impl<U8, Int32Tensor, U8, U16, 0>(U8&, Int32Tensor&, U8 const&, U8 const&,
                                                                             U16 const&, Tensor const&, OsS);
// In the 8-bit forms the processed mask stays 16-bit, because its run bounds are 16-bit chunk
// indices, and an Int32 tensor serves as the kernel's work area.
template GraphStatus maskedsoftmax_crouton_impl<U8, Int32Tensor, U8, U16, 1>(U8&, Int32Tensor&, U8 const&, U8 const&,
                                                                             U16 const&, Tensor const&, OsS);
template GraphStatus maskedsoftmax_crouton_impl<U8T, Int32Tensor_TCM, U8T, U16T, 0>(U8T&, Int32Tensor_TCM&, U8T const&,
                                                                                    U8T const&, U16T const&,
                                                                                    Tensor const&, OsS);
template GraphStatus maskedsoftmax_crouton_impl<U8T, Int32Tensor_TCM, U8T, U16T, 1>(U8T&, Int32Tensor_TCM&, U8T const&,
                                                                                    U8T const&, U16T const&,
                                                                                    Tensor const&, OsS);
template GraphStatus maskedsoftmax_crouton_fixed_impl<U8, Int32Tensor, U8, U16>(U8&, Int32Tensor&, U8 const&,
                                                                                U8 const&, U16 const&, Tensor const&,
                                                                                OsS);
template GraphStatus maskedsoftmax_crouton_fixed_impl<U8T, Int32Tensor_TCM, U8T, U16T>(U8T&, Int32Tensor_TCM&,
                                                                                       U8T const&, U8T const&,
                                                                                       U16T const&, Tensor const&,
                                                                                       OsS);
template GraphStatus maskedsoftmax_ref_impl<Tensor, Tensor>(Tensor&, Tensor const&, Tensor const&, Tensor const&);

namespace {

// op_class_for_t derives the op's class from the function pointer F, so the template arguments
// chosen at the registration decide which tensor types an entry stands for.
template <fixed_string Name, auto F>
using plain = op_impl<Name, "", op_class_for_t<F, 0>>;
// Adds the layout string of the one-row, 32-column, 32-deep blocks. These entries share their op
// names with the ordinary ones and differ in tensor types and this string.
template <fixed_string Name, auto F>
using wide = op_impl<Name, "", op_class_for_t<F, 0>, nullptr, false, "Qu16_h1w32d32">;
// The plain twin of a "^010" name carries the entry flag.
template <fixed_string Name, auto F>
using twin = op_impl<Name, "", op_class_for_t<F, 0>, nullptr, true>;

}  // namespace

// The two translate names map to the ZERO_VALID argument, true for zero_valid and false for
// zero_invalid. A wrong pairing would still compile and would invert the mask.
ZP_REGISTER_OPS(plain<"q::MaskTranslate_zero_valid", &translate_mask_impl<U16T, U16T, true>>,
                plain<"q::MaskTranslate_zero_valid", &translate_mask_impl<U16, U16, true>>,
                plain<"q::MaskTranslate_zero_invalid", &translate_mask_impl<U16T, U16T, false>>,
                plain<"q::MaskTranslate_zero_invalid", &translate_mask_impl<U16, U16, false>>,
                wide<"q::MaskTranslate_zero_valid", &translate_mask_impl<W16T, W16T, true>>,
                wide<"q::MaskTranslate_zero_valid", &translate_mask_impl<W16, W16, true>>,
                plain<"q::MaskTranslate_zero_valid", &translate_mask_impl<U16T, U8T, true>>,
                plain<"q::MaskTranslate_zero_valid", &translate_mask_impl<U16, U8, true>>,
                plain<"q::MaskTranslate_zero_invalid", &translate_mask_impl<U16T, U8T, false>>,
                plain<"q::MaskTranslate_zero_invalid", &translate_mask_impl<U16, U8, false>>,
                plain<"q::MaskTranslate_zero_valid", &translate_mask_impl<U8T, U8T, true>>,
                plain<"q::MaskTranslate_zero_valid", &translate_mask_impl<U8, U8, true>>,
                plain<"q::MaskTranslate_zero_invalid", &translate_mask_impl<U8T, U8T, false>>,
                plain<"q::MaskTranslate_zero_invalid", &translate_mask_impl<U8, U8, false>>,
                plain<"q::MaskProcess", &process_mask_impl<U16T, U16T>>,
                plain<"q::MaskProcess.cache", &process_mask_impl<U16T, U16T, U16T>>,
                wide<"q::MaskProcess.cache", &process_mask_impl<W16T, W16T, W16T>>,
                plain<"q::MaskProcess", &process_mask_impl<U16, U16>>,
                plain<"q::MaskProcess", &process_mask_impl<U16T, U8T>>,
                plain<"q::MaskProcess", &process_mask_impl<U16, U8>>,
                wide<"q::MaskProcess", &process_mask_impl<W16T, W16T>>,
                wide<"q::MaskProcess", &process_mask_impl<W16, W16>>,
                plain<"q::Softmax.mask", &softmax_apply_mask_impl<U16T, U16T, U16T>>,
                plain<"q::Softmax.mask", &softmax_apply_mask_impl<U16, U16, U16>>,
                plain<"q::Softmax.mask", &softmax_apply_mask_impl<U16T, U16T, U8T>>,
                plain<"q::Softmax.mask", &softmax_apply_mask_impl<U16, U16, U8>>,
                plain<"q::Softmax.mask", &softmax_apply_mask_impl<U8T, U8T, U8T>>,
                plain<"q::Softmax.mask", &softmax_apply_mask_impl<U8, U8, U8>>);

// Names ending in ^010 bind VERSION 1 and their twins VERSION 0, so the pair differs only in how
// the scales are folded. The float reference is registered under two op names, the general one and
// the Crouton one, with the same function behind both.
ZP_REGISTER_OPS(twin<"q::MaskedSoftmax_Crouton", &maskedsoftmax_crouton_impl<U16T, U16T, U16T, 0>>,
                twin<"q::MaskedSoftmax_Crouton", &maskedsoftmax_crouton_impl<U16, U16, U16, 0>>,
                plain<"q::MaskedSoftmax_Crouton^010", &maskedsoftmax_crouton_impl<U16T, U16T, U16T, 1>>,
                plain<"q::MaskedSoftmax_Crouton^010", &maskedsoftmax_crouton_impl<U16, U16, U16, 1>>,
                wide<"q::MaskedSoftmax_Crouton", &maskedsoftmax_crouton_impl<W16T, W16T, W16T, 0>>,
                wide<"q::MaskedSoftmax_Crouton", &maskedsoftmax_crouton_impl<W16, W16, W16, 0>>,
                twin<"q::MaskedSoftmax_Crouton.cache", &maskedsoftmax_crouton_impl<U16T, U16T, U16, U16T, U16T, 0>>,
                plain<"q::MaskedSoftmax_Crouton.cache^010",
                      &maskedsoftmax_crouton_impl<U16T, U16T, U16, U16T, U16T, 1>>,
                wide<"q::MaskedSoftmax_Crouton.cache", &maskedsoftmax_crouton_impl<W16T, W16T, W16, W16T, W16T, 0>>,
                twin<"q::MaskedSoftmax_Crouton_Scratch",
                     &maskedsoftmax_crouton_impl<U8T, Int32Tensor_TCM, U8T, U16T, 0>>,
                twin<"q::MaskedSoftmax_Crouton_Scratch", &maskedsoftmax_crouton_impl<U8, Int32Tensor, U8, U16, 0>>,
                plain<"q::MaskedSoftmax_Crouton_Scratch^010",
                      &maskedsoftmax_crouton_impl<U8T, Int32Tensor_TCM, U8T, U16T, 1>>,
                plain<"q::MaskedSoftmax_Crouton_Scratch^010",
                      &maskedsoftmax_crouton_impl<U8, Int32Tensor, U8, U16, 1>>,
                plain<"q::MaskedSoftmax_Crouton_fixed_Scratch",
                      &maskedsoftmax_crouton_fixed_impl<U8T, Int32Tensor_TCM, U8T, U16T>>,
                plain<"q::MaskedSoftmax_Crouton_fixed_Scratch",
                      &maskedsoftmax_crouton_fixed_impl<U8, Int32Tensor, U8, U16>>,
                op_as<"q::MaskedSoftmax", "MaskedSoftmax_ref", &maskedsoftmax_ref_impl<Tensor, Tensor>>,
                op_as<"q::MaskedSoftmax_Crouton", "MaskedSoftmax_Crouton_ref", &maskedsoftmax_ref_impl<Tensor, Tensor>>);
