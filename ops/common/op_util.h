#pragma once
// What the quantized op bodies share: four-dimensional extents of any
// tensor, element access by (b, h, w, d), the check that an output holds
// what a body writes, and the tile walk of the tile bodies.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/tensor/concrete_tensor.h"
#include "engine/tensor/null_blocks.h"
#include "engine/tensor/tensor.h"

namespace trisk::ops_int {

using dims4 = std::array<unsigned, 4>;

// The tensor's extents as (b, h, w, d): missing trailing extents count as 1,
// rank 0 is one element; a rank above 4 keeps its first four.
inline dims4 dims_of(Tensor const& t) {
  dims4 r = {1, 1, 1, 1};
  auto [dims, n] = t.get_dims();
  for (unsigned i = 0; i < n && i < 4; ++i) r[i] = dims[i];
  return r;
}

inline uint64_t count_of(dims4 const& d) { return uint64_t{d[0]} * d[1] * d[2] * d[3]; }

// Whether the tensor's storage is there for all of its current extent: no
// null block (a serialized graph may leave a tensor without storage) and no
// more elements than the storage holds.
inline bool storage_covers_dims(Tensor const& t) {
  const uint64_t n = count_of(dims_of(t));
  if (n == 0) return true;
  if (n > t.total_storage_elements()) return false;
  return !has_null_block(t);
}

// How an output takes the extent a body is about to write.
enum class ExtentFit { exact, covers, refused };

// Asks the output for extent d. Prepared tensors keep their shape (set_dims
// changes nothing), so an output larger than d on some axis takes d at its
// own addressing and keeps its other elements (covers); one smaller on some
// axis would be written past its rows (refused). A tensor whose set_dims
// gave another shape gets its old shape back.
inline ExtentFit fit_extent(Tensor& out, dims4 const& d) {
  const dims4 old = dims_of(out);
  const unsigned rank = out.rank();
  const unsigned dims[4] = {d[0], d[1], d[2], d[3]};
  out.set_dims(dims);
  const dims4 now = dims_of(out);
  if (now == d && storage_covers_dims(out)) return ExtentFit::exact;
  if (now != d && rank == 4) {
    const unsigned back[4] = {old[0], old[1], old[2], old[3]};
    out.set_dims(back);
  }
  const dims4 o = dims_of(out);
  if (rank == 4 && o[0] >= d[0] && o[1] >= d[1] && o[2] >= d[2] && o[3] >= d[3] && storage_covers_dims(out))
    return ExtentFit::covers;
  return ExtentFit::refused;
}

// Whether every element of the tensor's extents is there to read: a scalar
// parameter answers every coordinate, a shape holds no elements.
inline bool holds_elements(Tensor const& t) {
  const uint32_t kind = t.get_tensor_info() & 0xF0000000u;
  if (kind == kTensorKindScalar) return true;
  if (kind == kTensorKindShape) return count_of(dims_of(t)) == 0;
  return storage_covers_dims(t);
}
// Whether element (0, 0, 0, i) for every i < n is there to read. A scalar
// parameter answers every coordinate with its value; a shape has no elements.
inline bool holds_depth(Tensor const& t, unsigned n) {
  const uint32_t kind = t.get_tensor_info() & 0xF0000000u;
  if (kind == kTensorKindScalar) return true;
  if (kind == kTensorKindShape) return n == 0;
  const dims4 d = dims_of(t);
  return n == 0 || (d[0] != 0 && d[1] != 0 && d[2] != 0 && d[3] >= n && storage_covers_dims(t));
}

// Whether T is a crouton type (its storage a block table); false for the
// generic Tensor.
template <class T>
constexpr bool is_crouton_tensor() {
  if constexpr (std::is_same_v<T, Tensor>) {
    return false;
  } else {
    return T::layout::is_indirect;
  }
}

// (a, b, c) with k inserted at position p (3 for any p above 2).
inline dims4 insert_at(unsigned p, unsigned a, unsigned b, unsigned c, unsigned k) {
  switch (p) {
    case 0: return {k, a, b, c};
    case 1: return {a, k, b, c};
    case 2: return {a, b, k, c};
    default: return {a, b, c, k};
  }
}

// Whether every extent of `in` fits inside `out`'s.
inline bool covers(dims4 const& out, dims4 const& in) {
  for (unsigned i = 0; i < 4; ++i) {
    if (in[i] > out[i]) return false;
  }
  return true;
}

// Element (b, h, w, d) of a tensor of any rank (the first rank coordinates
// address it; those beyond the fourth are 0) and its value interface.
inline void* element_at(Tensor const& t, unsigned b, unsigned h, unsigned w, unsigned d, InterfaceRef* ref) {
  long idx[8] = {static_cast<long>(b), static_cast<long>(h), static_cast<long>(w), static_cast<long>(d), 0, 0, 0, 0};
  return t.element_addr(t.rank(), idx, ref);
}

// Trace arguments for "%zd" on this image.
inline ssize_t zd(unsigned v) { return static_cast<ssize_t>(v); }

// f(b, h, w, d) over the extents, d innermost.
template <class F>
void for_each_element(dims4 const& e, F&& f) {
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned d = 0; d < e[3]; ++d) f(b, h, w, d);
}

// The tile walk: tiles of up to 8 rows, `cols` columns and 32 channels over
// the extents, batch outermost, then rows, channels and columns innermost;
// tile(b, h0, w0, d0, rows, ncols, nchans) with the clipped tile extents.
// The tile bodies convert each tile element by element; a tile move of the
// tensors can take the place of that inner loop without changing the walk.
template <class F>
void for_each_tile(dims4 const& e, unsigned cols, F&& tile) {
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h0 = 0; h0 < e[1]; h0 += 8)
      for (unsigned d0 = 0; d0 < e[3]; d0 += 32)
        for (unsigned w0 = 0; w0 < e[2]; w0 += cols) {
          const unsigned rows = e[1] - h0 < 8 ? e[1] - h0 : 8;
          const unsigned nc = e[2] - w0 < cols ? e[2] - w0 : cols;
          const unsigned nd = e[3] - d0 < 32 ? e[3] - d0 : 32;
          tile(b, h0, w0, d0, rows, nc, nd);
        }
}

// The elements of one tile of a walk, (b, h, w, d) in tile order.
template <class F>
void for_tile_elements(unsigned b, unsigned h0, unsigned w0, unsigned d0, unsigned rows, unsigned ncols,
                       unsigned nchans, F&& f) {
  for (unsigned r = 0; r < rows; ++r)
    for (unsigned c = 0; c < ncols; ++c)
      for (unsigned k = 0; k < nchans; ++k) f(b, h0 + r, w0 + c, d0 + k);
}

// A tile body's walk over the input's extents that the output also has: a
// tile write stores only the part of a tile inside the tensor.
inline dims4 clipped(dims4 const& out, dims4 const& in) {
  dims4 r;
  for (unsigned i = 0; i < 4; ++i) r[i] = in[i] < out[i] ? in[i] : out[i];
  return r;
}

}  // namespace trisk::ops_int

// Logs that an output cannot hold what a body would write for an input: the
// error line of the op's file (kLogFile) with both extents.
#define ZP_OPINT_SMALL_OUTPUT(out_dims, in_dims)                                                                    \
  OPLOG_ERROR("output %ux%ux%ux%u cannot hold the input's %ux%ux%ux%u elements", (out_dims)[0], (out_dims)[1],     \
              (out_dims)[2], (out_dims)[3], (in_dims)[0], (in_dims)[1], (in_dims)[2], (in_dims)[3])
#define ZP_OPINT_SMALL_STORAGE(have, need) \
  OPLOG_ERROR("output holds %u elements, the input has %llu", static_cast<unsigned>(have), \
              static_cast<unsigned long long>(need))
