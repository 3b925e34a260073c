// Layout changes that change no value: flat <-> crouton by the tile copy
// (any leading padding) or by the converter kernels (one call per batch, the
// crouton read or written from its block origin), the H1 wide crouton by an
// element copy, and a crouton realigned to its block origin.
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "engine/tensor/tile_ext.h"
#include "kernels/include/layout_convert.h"
#include "ops/common/crouton_flatten.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"

namespace {

// Registers the bodies that move tensor data between flat and crouton layouts, or from one crouton
// to another, behind a handful of op names. The bodies written out here check extents and storage
// first, log and return -1 on a mismatch, and only then write to the output, so a refused call
// leaves it untouched. The crouton-to-flat kernel path hands both tensors to a shared routine and
// returns its status. Which copy runs is settled at compile time from layout and element size, and
// the aliases near the end tie each body to its op name. The bodies share no mutable state.
constexpr char kLogFile[] = "memory_format_convert";

using trisk::ops_int::table_addr;
using trisk::ops_int::blocks_present;
using trisk::ops_int::CroutonGrid;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

template <class T>
constexpr bool is_crouton() {
  return T::layout::is_indirect;
}
// Looks at the layout type alone, so element type and memory placement play no part in the answer.
template <class T>
constexpr bool is_h1wide() {
  return std::is_same_v<typename T::layout, Ldefs::H1WideCrouton_16>;
}

// Requires all four dimensions to be equal, not merely large enough, because the copies that
// follow use one set of indices for both tensors.
bool same_extent(Tensor const& out, Tensor const& in) {
  const dims4 eo = dims_of(out), ei = dims_of(in);
  if (eo != ei || !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
    // The same line is logged for a storage failure, so a message showing two equal extents means
    // that one of the tensors failed storage_covers_dims.
    OPLOG_ERROR("format conversion of %ux%ux%ux%u into %ux%ux%ux%u", ei[0], ei[1], ei[2], ei[3], eo[0], eo[1], eo[2],
                eo[3]);
    return false;
  }
  return true;
}

}  // namespace

template <class TOut, class TIn>
GraphStatus format_translate(TOut& out, TIn const& in) {
  if (!same_extent(out, in)) return -1;
  // One wide side is enough to leave the tile path. The test is constexpr, so raw_copy_by_tiles is
  // not instantiated for these pairs.
  if constexpr (is_h1wide<TOut>() || is_h1wide<TIn>()) {
    if (zeltodsp_log_level() >= 1)
      zeltodsp_log(1, "%s:103:WARNING: Using reference version of format_translate\n", kLogFile);
    // Each tensor resolves the logical index through its own element_ptr, which is what changes
    // the layout. Walking the input's dims is enough, since same_extent has shown the output's to
    // be equal.
    trisk::ops_int::for_each_element(dims_of(in), [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      long idx[4] = {long(b), long(h), long(w), long(d)};
      *out.element_ptr(4, idx) = *in.element_ptr(4, idx);
    });
    return 0;
  } else {
    // The element width comes from the input type only, so a new registration must pair types of
    // equal width, as the present ones do.
    return tileExt::raw_copy_by_tiles<TIn::element_size>(out, in, 0);
  }
}

// Adds no check of its own. It supplies the log name and also serves the H1 wide crouton,
// registered below as wc2f.
template <class TOut, class TIn>
GraphStatus crouton_flatten(TOut& out, TIn const& in) {
  return trisk::ops_int::crouton_flatten_kernels(kLogFile, out, in);
}

// Unlike format_translate, this compares the input's extent with the output's max_dims and never
// with the output's own dims. An input of depth 3 therefore passes when max_dims[3] is 32.
template <class TOut, class TIn>
GraphStatus flat2crouton(TOut& out, TIn const& in) {
  const dims4 e = dims_of(in);
  auto const* s = out.shape_ptr();
  // The kernels write each batch from its first block: the output's blocks
  // must hold the input's extent.
  if (e[0] > s->max_dims[0] || e[1] > s->max_dims[1] || e[2] > s->max_dims[2] || e[3] > s->max_dims[3] ||
      !blocks_present(out) || !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("flat %ux%ux%ux%u does not fit the crouton %ux%ux%ux%u", e[0], e[1], e[2], e[3], s->max_dims[0],
                s->max_dims[1], s->max_dims[2], s->max_dims[3]);
    return -1;
  }
  // Nothing is read back from the kernels, so the returned status rests entirely on the checks
  // above.
  trisk::ops_int::flat_to_crouton_kernels(out, in);
  return 0;
}

// Copies a crouton into another of the same type whose start inside a block may differ. The
// output's extent decides how much is copied, so the input may be larger.
template <class T>
GraphStatus format_no_translate_crouton_unaligned(T& out, T const& in) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:51:Format_no_translate_crouton_unaligned\n", kLogFile);
  const dims4 eo = dims_of(out);
  // Four-byte elements go one by one through logical indices, so no start inside a block has to be
  // worked out. The kernels below are called for the narrower types only.
  if constexpr (T::element_size == 4) {
    if (zeltodsp_log_level() >= 1)
      zeltodsp_log(1, "%s:77:WARNING: Using reference version of format_no_translate\n", kLogFile);
    if (!trisk::ops_int::covers(dims_of(in), eo) || !trisk::ops_int::storage_covers_dims(in) ||
        !trisk::ops_int::storage_covers_dims(out)) {
      ZP_OPINT_SMALL_OUTPUT(dims_of(in), eo);
      return -1;
    }
    trisk::ops_int::for_each_element(eo, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      long idx[4] = {long(b), long(h), long(w), long(d)};
      *out.element_ptr(4, idx) = *in.element_ptr(4, idx);
    });
    return 0;
  } else {
    const CroutonGrid<T> gi(in), go(out);
    constexpr unsigned bw = CroutonGrid<T>::cols;
    // Keeps just the part of the height and width padding that falls inside a block, which is 8
    // rows by bw columns. A top padding of 11 gives r0 = 11 % 8 = 3.
    const uint32_t r0 = gi.pad[1] % 8, c0 = gi.pad[2] % bw;
    auto const* si = in.shape_ptr();
    auto const* so = out.shape_ptr();
    // Each batch is read from its first block at the start inside it.
    if (eo[0] > si->max_dims[0] || r0 + eo[1] > si->max_dims[1] || c0 + eo[2] > si->max_dims[2] ||
        eo[3] > si->max_dims[3] || eo[0] > so->max_dims[0] || eo[1] > so->max_dims[1] || eo[2] > so->max_dims[2] ||
        eo[3] > so->max_dims[3] || !blocks_present(in) || !blocks_present(out)) {
      OPLOG_ERROR("realignment of %ux%ux%ux%u from a start of (%u, %u) outside the input's blocks", eo[0], eo[1],
                  eo[2], eo[3], r0, c0);
      return -1;
    }
    // The source descriptor carries no extent. The size to copy travels in the destination only,
    // in the order width, height, depth, which differs from the order of dims4.
    CroutonBatchDesc src{table_addr(gi.table), gi.depth_blocks, gi.row_blocks, 0, 0, 0};
    CroutonBatchDesc dst{table_addr(go.table), go.depth_blocks, go.row_blocks, eo[2], eo[1], eo[3]};
    for (unsigned b = 0; b < eo[0]; ++b) {
      if constexpr (T::element_size == 1) {
        // The byte kernel takes row and column packed into one number, eight columns to a row: r0
        // = 3 and c0 = 5 give 29. The halfword kernel takes them apart, column first.
        align_crouton_b(&dst, &src, r0 * 8 + c0);
      } else {
        align_crouton_h(&dst, &src, c0, r0);
      }
      // Steps to the next batch's entries in the block table, 4 bytes each. Input and output
      // advance by their own per_batch, since padding can give the two tables different block
      // counts.
      src.blocks += 4 * gi.per_batch;
      dst.blocks += 4 * go.per_batch;
    }
    return 0;
  }
}

// Explicit instantiations emit these two specialisations as linkable symbols, so other translation
// units can call them with just a declaration of the template.
template GraphStatus crouton_flatten(QuantUint8Tensor_TCM&, QUint8CroutonTensor_TCM const&);
template GraphStatus flat2crouton(QUint8CroutonTensor&, QuantUint8Tensor const&);

namespace {

template <class TOut, class TIn>
using to_flat = trisk::op<"q::ForceFormat_Flat", &format_translate<TOut, TIn>>;
// Shares its op name with to_flat, and several type pairs are registered under both. The second
// string is what tells the two bodies apart.
template <class TOut, class TIn>
using c2f = trisk::op_as<"q::ForceFormat_Flat", "ForceFormat_Flat_c2f", &crouton_flatten<TOut, TIn>>;
template <class TOut, class TIn>
using to_crouton = trisk::op<"q::ForceFormat_Crouton", &format_translate<TOut, TIn>>;
template <class TOut, class TIn>
using f2c = trisk::op_as<"q::ForceFormat_Crouton", "ForceFormat_Crouton_f2c", &flat2crouton<TOut, TIn>>;
template <class TOut, class TIn>
using to_vtcm = trisk::op<"q::ConvLayer.opt.activations_to_vtcm", &flat2crouton<TOut, TIn>>;
// Takes a single type because input and output are the same crouton type. It shares the op name of
// to_crouton, whose input is flat.
template <class T>
using realign = trisk::op<"q::ForceFormat_Crouton", &format_no_translate_crouton_unaligned<T>>;

}  // namespace

// Template arguments run output first, then input. The flat to H1 wide flat2crouton body is listed
// under three op names: f2c, f2wc and activations_to_vtcm. A type missing from a list has no such
// conversion registered here; QInt32 croutons, for instance, appear only in the direction to flat.
ZP_REGISTER_OPS(
    to_flat<QuantUint8Tensor, QUint8CroutonTensor>, to_flat<QuantUint8Tensor_TCM, QUint8CroutonTensor_TCM>,
    to_flat<QuantInt8Tensor, QInt8CroutonTensor>, to_flat<QuantInt8Tensor_TCM, QInt8CroutonTensor_TCM>,
    to_flat<QuantUint16Tensor, QUint16CroutonTensor>, to_flat<QuantUint16Tensor_TCM, QUint16CroutonTensor_TCM>,
    to_flat<QuantInt16Tensor, QInt16CroutonTensor>, to_flat<PlainFloat16Tensor, F16CroutonTensor>,
    to_flat<PlainFloat16Tensor_TCM, F16CroutonTensor_TCM>, to_flat<PlainBFloat16Tensor, BFloat16CroutonTensor>,
    to_flat<PlainBFloat16Tensor_TCM, BFloat16CroutonTensor_TCM>, to_flat<Int32Tensor, Int32CroutonTensor>,
    to_flat<Int32Tensor_TCM, Int32CroutonTensor_TCM>, to_flat<QuantInt32Tensor, QInt32CroutonTensor>,
    to_flat<QuantInt32Tensor_TCM, QInt32CroutonTensor_TCM>, to_flat<QuantUint16Tensor, QUint16H1WideCroutonTensor>,
    to_flat<QuantUint16Tensor_TCM, QUint16H1WideCroutonTensor_TCM>,
    c2f<QuantUint8Tensor_TCM, QUint8CroutonTensor_TCM>, c2f<QuantInt8Tensor_TCM, QInt8CroutonTensor_TCM>,
    c2f<QuantUint16Tensor_TCM, QUint16CroutonTensor_TCM>, c2f<QuantInt16Tensor_TCM, QInt16CroutonTensor_TCM>,
    c2f<QuantInt16Tensor, QInt16CroutonTensor>, c2f<PlainFloat16Tensor_TCM, F16CroutonTensor_TCM>,
    c2f<PlainBFloat16Tensor_TCM, BFloat16CroutonTensor_TCM>, c2f<Int32Tensor_TCM, Int32CroutonTensor_TCM>,
    trisk::op<"q::ForceFormat_Flat_wc2f", &crouton_flatten<QuantUint16Tensor_TCM, QUint16H1WideCroutonTensor_TCM>>,
    to_crouton<QUint8CroutonTensor, QuantUint8Tensor>, to_crouton<QUint8CroutonTensor_TCM, QuantUint8Tensor_TCM>,
    to_crouton<QInt8CroutonTensor, QuantInt8Tensor>, to_crouton<QInt8CroutonTensor_TCM, QuantInt8Tensor_TCM>,
    to_crouton<QUint16CroutonTensor, QuantUint16Tensor>, to_crouton<QUint16CroutonTensor_TCM, QuantUint16Tensor_TCM>,
    to_crouton<QInt16CroutonTensor, QuantInt16Tensor>, to_crouton<QInt16CroutonTensor_TCM, QuantInt16Tensor_TCM>,
    to_crouton<F16CroutonTensor, PlainFloat16Tensor>, to_crouton<F16CroutonTensor_TCM, PlainFloat16Tensor_TCM>,
    to_crouton<BFloat16CroutonTensor, PlainBFloat16Tensor>,
    to_crouton<BFloat16CroutonTensor_TCM, PlainBFloat16Tensor_TCM>, to_crouton<Int32CroutonTensor, Int32Tensor>,
    to_crouton<Int32CroutonTensor_TCM, Int32Tensor_TCM>,
    trisk::op<"q::ForceFormat_WCrouton", &format_translate<QUint16H1WideCroutonTensor, QuantUint16Tensor>>,
    trisk::op<"q::ForceFormat_WCrouton", &format_translate<QUint16H1WideCroutonTensor_TCM, QuantUint16Tensor_TCM>>,
    f2c<QUint8CroutonTensor_TCM, QuantUint8Tensor_TCM>, f2c<F16CroutonTensor_TCM, PlainFloat16Tensor_TCM>,
    f2c<BFloat16CroutonTensor_TCM, PlainBFloat16Tensor_TCM>,
    trisk::op<"q::ForceFormat_Crouton_f2c", &flat2crouton<QUint16CroutonTensor, QuantUint16Tensor>>,
    trisk::op<"q::ForceFormat_Crouton_f2c", &flat2crouton<QUint16H1WideCroutonTensor, QuantUint16Tensor>>,
    trisk::op<"q::ForceFormat_Crouton_f2wc", &flat2crouton<QUint16H1WideCroutonTensor, QuantUint16Tensor>>,
    to_vtcm<QUint8CroutonTensor, QuantUint8Tensor>, to_vtcm<QUint16CroutonTensor, QuantUint16Tensor>,
    to_vtcm<QUint16H1WideCroutonTensor, QuantUint16Tensor>, to_vtcm<F16CroutonTensor, PlainFloat16Tensor>,
    to_vtcm<BFloat16CroutonTensor, PlainBFloat16Tensor>, realign<QUint8CroutonTensor>,
    realign<QUint8CroutonTensor_TCM>, realign<QInt8CroutonTensor>, realign<QInt8CroutonTensor_TCM>,
    realign<QUint16CroutonTensor>, realign<QUint16CroutonTensor_TCM>, realign<F16CroutonTensor>,
    realign<F16CroutonTensor_TCM>, realign<BFloat16CroutonTensor>, realign<BFloat16CroutonTensor_TCM>,
    realign<Int32CroutonTensor>, realign<Int32CroutonTensor_TCM>);
