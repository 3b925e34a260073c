// Strided slices: flat rank-4 and rank-5 windows by the strided copy (codes
// unchanged), the generic form through the value interfaces, and the crouton
// form that slices batch and height only, moving whole block rows.
//
// begin and strides come from the graph unchecked; every window is checked
// against the input (and the crouton tables) before anything is written.
#include "ops/layout/stridedslice.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/null_blocks.h"
#include "engine/tensor/tensor_registry.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"

namespace trisk::ops_int {

// Tests just the first and last coordinate of an axis: the source coordinate is linear in the
// output index, so every one between them lies inside too. A stride of 0 passes whenever begin is
// inside and then repeats one coordinate.
bool strided_window_inside(StridedWindow const& w) {
  // Zero extents have to be handled first, because n - 1 is unsigned and would wrap to 4294967295
  // in the test below.
  for (unsigned j = 0; j < 5; ++j)
    if (w.n[j] == 0) return true;
  for (unsigned j = 0; j < 5; ++j) {
    const int64_t first = w.begin[j];
    // Begin 7 with stride -2 and extent 4 ends at 7 - 6 = 1 and fits an input of 8; extent 5 ends
    // at -1 and is refused. In 64 bits neither the product nor the sum can overflow for any 32-bit
    // operands.
    const int64_t last = first + int64_t{w.n[j] - 1} * w.stride[j];
    if (first < 0 || last < 0 || first >= int64_t{w.m[j]} || last >= int64_t{w.m[j]}) return false;
  }
  return true;
}

// Picks one route from the two innermost axes, then fills the output densely in row-major order.
// The window is not checked here, so callers run strided_window_inside first; copy_window does.
template <class E>
SliceRoute stridedslice_copy_5d(E* out, E const* in, StridedWindow const& w) {
  uint32_t const* N = w.n;
  uint32_t const* M = w.m;
  int32_t const* b = w.begin;
  int32_t const* s = w.stride;
  for (unsigned j = 0; j < 5; ++j)
    if (N[j] == 0) return SliceRoute::none;
  constexpr unsigned E_ = sizeof(E);
  // Element offset of the source row (i0, i1, i2, i3) at i4 = 0; the window is
  // inside, so every term is a valid non-negative coordinate.
  auto row_of = [&](uint32_t i0, uint32_t i1, uint32_t i2, uint32_t i3) -> E const* {
    // Folds the coordinates in row-major order. With begins 0, strides 1 and M = {1, 1, 4, 5, 6},
    // row (0, 0, 1, 2) starts at (1 * 5 + 2) * 6 = 42.
    uint64_t x = uint32_t(b[0] + int64_t{i0} * s[0]);
    x = x * M[1] + uint32_t(b[1] + int64_t{i1} * s[1]);
    x = x * M[2] + uint32_t(b[2] + int64_t{i2} * s[2]);
    x = x * M[3] + uint32_t(b[3] + int64_t{i3} * s[3]);
    // begin[4] is already in the row pointer, so the loops add only i4 * s4 to it.
    x = x * M[4] + uint32_t(b[4]);
    return in + static_cast<size_t>(x);
  };
  // Kept signed and pointer-wide so that a negative stride walks backwards from the row pointer.
  const ptrdiff_t s4 = s[4];
  SliceRoute route;
  // A full-width window that is inside the input must begin at depth 0, and with a width stride of
  // 1 its rows touch in the input. All N[3] rows then move as one run: 3 rows of 8 uint16_t
  // elements are one copy of 48 bytes.
  if (s[4] == 1 && N[4] == M[4] && s[3] == 1) {
    route = SliceRoute::a;
  } else if (s[4] == 1) {
    // Each row is still contiguous, but the rows are apart in the input, so every row is its own
    // copy.
    route = SliceRoute::b;
  } else if (N[4] > 1 && N[3] > 1) {
    // Pairing needs at least two rows, and a row of one element goes to the single-element route
    // instead.
    route = SliceRoute::c;
  } else {
    route = SliceRoute::d;
  }
  // This cursor is never recomputed from the indices: each route must advance it by exactly N[3] *
  // N[4] elements per plane, or all later planes land in the wrong place.
  E* o = out;
  for (uint32_t i0 = 0; i0 < N[0]; ++i0)
    for (uint32_t i1 = 0; i1 < N[1]; ++i1)
      for (uint32_t i2 = 0; i2 < N[2]; ++i2) {
        switch (route) {
          case SliceRoute::a: {
            const uint32_t n = N[3] * N[4];
            vmemcpy_h(o, row_of(i0, i1, i2, 0), int32_t(n * E_));
            o += n;
            break;
          }
          case SliceRoute::b:
            for (uint32_t i3 = 0; i3 < N[3]; ++i3, o += N[4]) vmemcpy_h(o, row_of(i0, i1, i2, i3), int32_t(N[4] * E_));
            break;
          case SliceRoute::c: {
            uint32_t i3 = 0;
            // Two source rows are read side by side and written N[4] elements apart. With N[3] = 5
            // the pairs start at rows 0 and 2, and the loop leaves i3 = 4.
            for (; i3 + 1 < N[3]; i3 += 2, o += 2 * N[4]) {
              E const* r0 = row_of(i0, i1, i2, i3);
              E const* r1 = row_of(i0, i1, i2, i3 + 1);
              for (uint32_t i4 = 0; i4 < N[4]; ++i4) {
                o[i4] = r0[ptrdiff_t(i4) * s4];
                o[N[4] + i4] = r1[ptrdiff_t(i4) * s4];
              }
            }
            // The last row of an odd N[3] has no partner and is copied alone.
            if (i3 < N[3]) {
              E const* r0 = row_of(i0, i1, i2, i3);
              for (uint32_t i4 = 0; i4 < N[4]; ++i4) o[i4] = r0[ptrdiff_t(i4) * s4];
              o += N[4];
            }
            break;
          }
          default:
            // Reached when the depth stride is not 1 and the window has a single row or a single
            // element per row.
            for (uint32_t i3 = 0; i3 < N[3]; ++i3) {
              E const* r0 = row_of(i0, i1, i2, i3);
              for (uint32_t i4 = 0; i4 < N[4]; ++i4, ++o) vmemcpy_h(o, r0 + ptrdiff_t(i4) * s4, int32_t(E_));
            }
            break;
        }
      }
  return route;
}

template SliceRoute stridedslice_copy_5d(uint8_t*, uint8_t const*, StridedWindow const&);
template SliceRoute stridedslice_copy_5d(uint16_t*, uint16_t const*, StridedWindow const&);
template SliceRoute stridedslice_copy_5d(uint32_t*, uint32_t const*, StridedWindow const&);

}  // namespace trisk::ops_int

namespace {

constexpr char kLogFile[] = "stridedslice";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::SliceRoute;
using trisk::ops_int::StridedWindow;

// The first n values of a begin or strides operand, read from its buffer.
bool read_words(Int32Tensor const& t, unsigned n, int32_t* v, char const* what) {
  // Only the element count matters, not the operand's shape; values after the first n are ignored.
  // Both tests come before the raw read below, which has no bound of its own.
  if (!trisk::ops_int::storage_covers_dims(t) || trisk::ops_int::count_of(dims_of(t)) < n) {
    OPLOG_ERROR("StridedSlice: the %s operand holds fewer than %u values", what, n);
    return false;
  }
  auto const* p = static_cast<int32_t const*>(t.storage_word());
  for (unsigned i = 0; i < n; ++i) v[i] = p[i];
  return true;
}

// True means refused, the opposite sense of strided_window_inside, and the refusal has then been
// logged.
bool window_refused(StridedWindow const& w) {
  if (trisk::ops_int::strided_window_inside(w)) return false;
  OPLOG_ERROR("StridedSlice: window %ux%ux%ux%ux%u from (%d,%d,%d,%d,%d) by (%d,%d,%d,%d,%d) leaves the input %ux%ux%ux%ux%u",
              w.n[0], w.n[1], w.n[2], w.n[3], w.n[4], w.begin[0], w.begin[1], w.begin[2], w.begin[3], w.begin[4],
              w.stride[0], w.stride[1], w.stride[2], w.stride[3], w.stride[4], w.m[0], w.m[1], w.m[2], w.m[3], w.m[4]);
  return true;
}

template <class T>
bool storage_refused(T const& out, T const& in) {
  if (trisk::ops_int::storage_covers_dims(out) && trisk::ops_int::storage_covers_dims(in)) return false;
  OPLOG_ERROR("StridedSlice: a tensor has no storage for its elements");
  return true;
}

// Elements move as unsigned integers of the same width, so float types keep their exact bits.
// Every size other than 1 and 2 maps to uint32_t.
template <class T>
using code_t = std::conditional_t<T::element_size == 1, uint8_t, std::conditional_t<T::element_size == 2, uint16_t, uint32_t>>;

template <class T>
int copy_window(T& out, T const& in, StridedWindow const& w) {
  // An empty output succeeds before any check, so its begin values may be out of range and its
  // storage may be absent.
  for (unsigned j = 0; j < 5; ++j)
    if (w.n[j] == 0) return 0;
  // Both checks precede the copy, so a failure leaves the output untouched.
  if (window_refused(w) || storage_refused(out, in)) return -1;
  trisk::ops_int::stridedslice_copy_5d(static_cast<code_t<T>*>(out.raw_data()),
                                       static_cast<code_t<T> const*>(in.storage_word()), w);
  return 0;
}

}  // namespace

// The end operand is never read: the output's extents give the window.
template <class T>
int stridedslice_4D_impl(T& out, T const& in, Int32Tensor const& begin, Int32Tensor const&,
                         Int32Tensor const& strides) {
  int32_t bg[4], st[4];
  if (!read_words(begin, 4, bg, "begin") || !read_words(strides, 4, st, "strides")) return -1;
  // The generic tensor goes element by element through the value interfaces; the typed ones below
  // share the rank-5 copy. Either way the window gains a leading axis of extent 1, begin 0 and
  // stride 1.
  if constexpr (std::is_same_v<T, Tensor>) {
    const dims4 eo = dims_of(out), ei = dims_of(in);
    const StridedWindow w = {{1, eo[0], eo[1], eo[2], eo[3]}, {1, ei[0], ei[1], ei[2], ei[3]},
                             {0, bg[0], bg[1], bg[2], bg[3]}, {1, st[0], st[1], st[2], st[3]}};
    if (trisk::ops_int::count_of(eo) == 0) return 0;
    if (window_refused(w)) return -1;
    if (!trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::holds_elements(in)) {
      OPLOG_ERROR("StridedSlice: a tensor has no storage for its elements");
      return -1;
    }
    trisk::ops_int::for_each_element(eo, [&](unsigned b, unsigned h, unsigned x, unsigned d) {
      trisk::InterfaceRef ri, ro;
      // The sums are signed 64-bit so that negative strides work: begin 5, stride -1 and h = 2
      // give 3. The casts to unsigned are sound only because window_refused has passed.
      void const* pi = trisk::ops_int::element_at(in, unsigned(bg[0] + int64_t{b} * st[0]),
                                                  unsigned(bg[1] + int64_t{h} * st[1]),
                                                  unsigned(bg[2] + int64_t{x} * st[2]),
                                                  unsigned(bg[3] + int64_t{d} * st[3]), &ri);
      void* po = trisk::ops_int::element_at(out, b, h, x, d, &ro);
      // The value travels as a float between the two interfaces, whereas copy_window moves raw
      // codes.
      ro.write_float(po, ri.read_float(pi));
    });
    return 0;
  } else {
    auto const* so = out.shape_ptr();
    auto const* si = in.shape_ptr();
    const StridedWindow w = {{1, so->dims[0], so->dims[1], so->dims[2], so->dims[3]},
                             {1, si->dims[0], si->dims[1], si->dims[2], si->dims[3]},
                             {0, bg[0], bg[1], bg[2], bg[3]},
                             {1, st[0], st[1], st[2], st[3]}};
    return copy_window(out, in, w);
  }
}

template <class T>
int stridedslice_5D_impl(T& out, T const& in, Int32Tensor const& begin, Int32Tensor const&,
                         Int32Tensor const& strides) {
  auto const* so = out.shape_ptr();
  auto const* si = in.shape_ptr();
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:216:stridedslice_5D execute... dims=%zdx%zdx%zdx%zdx%zd\n", kLogFile,
                 trisk::ops_int::zd(si->dims[0]), trisk::ops_int::zd(si->dims[1]), trisk::ops_int::zd(si->dims[2]),
                 trisk::ops_int::zd(si->dims[3]), trisk::ops_int::zd(si->dims[4]));
  StridedWindow w;
  // The operands are read straight into the window; its extents are filled in just below, before
  // copy_window uses it.
  if (!read_words(begin, 5, w.begin, "begin") || !read_words(strides, 5, w.stride, "strides")) return -1;
  for (unsigned j = 0; j < 5; ++j) {
    w.n[j] = so->dims[j];
    w.m[j] = si->dims[j];
  }
  return copy_window(out, in, w);
}

// Batch and height only: row (ih mod 8) of input block (ib, ih div 8, j, k)
// to row (i1 mod 8) of output block (i0, i1 div 8, j, k), width and depth
// whole. Blocks are taken by their place in the block grid: the pads play no
// part.
template <class T>
int stridedslice_4D_crt_impl(T& out, T const& in, Int32Tensor const& begin, Int32Tensor const&,
                             Int32Tensor const& strides) {
  int32_t bg[4], st[4];
  if (!read_words(begin, 4, bg, "begin") || !read_words(strides, 4, st, "strides")) return -1;
  const dims4 eo = dims_of(out), ei = dims_of(in);
  if (trisk::ops_int::count_of(eo) == 0) return 0;
  using G = trisk::ops_int::CroutonGrid<T>;
  const G gi(in), go(out);
  // Rounded up, so a partly filled last block counts: depth 40 gives (40 + 31) / 32 = 2 blocks.
  const uint32_t cols = (ei[2] + G::cols - 1) / G::cols, deps = (ei[3] + 31) / 32;
  // Whole block rows are moved, so width and depth must match exactly. Their begin and stride
  // values play no part in this form.
  if (eo[2] != ei[2] || eo[3] != ei[3]) {
    OPLOG_ERROR("StridedSlice_bh_crt: output width and depth %ux%u are not the input's %ux%u", eo[2], eo[3], ei[2],
                ei[3]);
    return -1;
  }
  // Width and depth are entered as 1 of 1, which leaves batch and height as the only axes the
  // check can refuse.
  const StridedWindow w = {{1, eo[0], eo[1], 1, 1}, {1, ei[0], ei[1], 1, 1}, {0, bg[0], bg[1], 0, 0}, {1, st[0], st[1], 1, 1}};
  if (window_refused(w)) return -1;
  // Every block the copy names must be in both tables.
  auto grid_holds = [&](G const& g, uint32_t batches, uint32_t rows) {
    // Height capacity is rounded down to whole block rows: with 8 rows to a block, a padded height
    // of 20 holds only 16.
    return batches <= g.max_dims[0] && rows <= g.max_dims[1] / G::rows * G::rows && cols <= g.max_dims[2] / G::cols &&
           deps <= g.depth_blocks;
  };
  const uint32_t last_ib = uint32_t(bg[0] + int64_t{eo[0] - 1} * st[0]);
  const uint32_t last_ih = uint32_t(bg[1] + int64_t{eo[1] - 1} * st[1]);
  // With a negative stride the first coordinate is the largest. Begin 6, stride -2 and extent 3
  // end at 2, so the table must still hold rows up to 6.
  const uint32_t top_ib = last_ib > uint32_t(bg[0]) ? last_ib : uint32_t(bg[0]);
  const uint32_t top_ih = last_ih > uint32_t(bg[1]) ? last_ih : uint32_t(bg[1]);
  // The null test covers the whole of both tables, so a null block outside the window also refuses
  // the op. The copy loops dereference entries without looking again.
  if (!grid_holds(gi, top_ib + 1, top_ih + 1) || !grid_holds(go, eo[0], eo[1]) || trisk::has_null_block(in) ||
      trisk::has_null_block(out)) {
    OPLOG_ERROR("StridedSlice_bh_crt: a block of the window is not in the block tables");
    return -1;
  }
  for (uint32_t i0 = 0; i0 < eo[0]; ++i0) {
    const uint32_t ib = uint32_t(bg[0] + int64_t{i0} * st[0]);
    for (uint32_t i1 = 0; i1 < eo[1]; ++i1) {
      const uint32_t ih = uint32_t(bg[1] + int64_t{i1} * st[1]);
      // Finds the table entries of one block row. With 8 rows to a block, ih = 13 lies in block
      // row 1 at inner row 5.
      void* const* src_row = gi.table + ib * gi.per_batch + ih / G::rows * gi.row_blocks;
      void* const* dst_row = go.table + i0 * go.per_batch + i1 / G::rows * go.row_blocks;
      // A row takes 256 bytes of its block whatever the element size, so inner row 5 starts at
      // byte 1280.
      const uint32_t so = ih % G::rows * 256, dof = i1 % G::rows * 256;
      // Each grid steps by its own depth_blocks, which may exceed deps. Full 256-byte rows are
      // copied, including cells past the logical width or depth in a partly filled block.
      for (uint32_t j = 0; j < cols; ++j)
        for (uint32_t k = 0; k < deps; ++k)
          vmemcpy_h(static_cast<uint8_t*>(dst_row[j * go.depth_blocks + k]) + dof,
                    static_cast<uint8_t const*>(src_row[j * gi.depth_blocks + k]) + so, 256);
    }
  }
  return 0;
}

namespace {

template <class T>
using ss4 = trisk::op<"q::StridedSlice", &stridedslice_4D_impl<T>, 0x4>;
// Shares its op name with ss4; the tensor type of each instance tells the two ranks apart.
template <class T>
using ss5 = trisk::op<"q::StridedSlice", &stridedslice_5D_impl<T>, 0x4>;
template <class T>
using crt = trisk::op<"q::StridedSlice_bh_crt", &stridedslice_4D_crt_impl<T>, 0x4>;

constexpr auto kF5eTcm = &trisk::register_tensor_type<PlainFloat16Tensor_5D_TCM>;

}  // namespace

// The PlainFloat16Tensor_5D_TCM entry is written out with op_impl because it also passes kF5eTcm,
// for which the ss5 alias has no parameter.
ZP_REGISTER_OPS(ss4<PlainFloat16Tensor_TCM>, ss4<PlainFloat16Tensor>, ss4<PlainBFloat16Tensor_TCM>,
                ss4<PlainBFloat16Tensor>, ss4<QuantUint8Tensor_TCM>, ss4<QuantUint8Tensor>, ss4<QuantUint16Tensor_TCM>,
                ss4<QuantUint16Tensor>, ss4<PlainFloatTensor_TCM>, ss4<PlainFloatTensor>, ss4<Int32Tensor_TCM>,
                ss4<Int32Tensor>, ss4<Tensor>,
                trisk::op_impl<"q::StridedSlice", "",
                               trisk::op_class_for_t<&stridedslice_5D_impl<PlainFloat16Tensor_5D_TCM>, 0x4>, kF5eTcm>,
                ss5<PlainFloat16Tensor_5D>, ss5<PlainBFloat16Tensor_5D_TCM>, ss5<PlainBFloat16Tensor_5D>,
                ss5<QuantUint8Tensor_5D_TCM>, ss5<QuantUint8Tensor_5D>, ss5<QuantUint16Tensor_5D_TCM>,
                ss5<QuantUint16Tensor_5D>, ss5<PlainFloat5DTensor>, ss5<Int32Tensor_5D>, crt<QUint16CroutonTensor>,
                crt<QUint16CroutonTensor_TCM>, crt<QUint8CroutonTensor>, crt<QUint8CroutonTensor_TCM>,
                crt<F16CroutonTensor>, crt<F16CroutonTensor_TCM>, crt<BFloat16CroutonTensor>,
                crt<BFloat16CroutonTensor_TCM>);

// Expands to the parameter list the three op bodies share, with the unread end operand in fourth
// place.
#define ZP_SS_ARGS(T) T&, T const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&
// The bodies are defined in this source file, so these instantiations let other translation units
// link against them.
template int stridedslice_4D_impl(ZP_SS_ARGS(QuantUint8Tensor));
template int stridedslice_4D_impl(ZP_SS_ARGS(QuantUint16Tensor));
template int stridedslice_5D_impl(ZP_SS_ARGS(QuantUint8Tensor_5D));
template int stridedslice_4D_crt_impl(ZP_SS_ARGS(QUint8CroutonTensor));
template int stridedslice_4D_crt_impl(ZP_SS_ARGS(QUint16CroutonTensor));
#undef ZP_SS_ARGS
