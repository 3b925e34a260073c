// Float16 pieces converted to single precision straight into a window of a
// graph output or persistent state tensor. Every offset is checked against
// the selected tensor's own dims before the first write, so a refused piece
// leaves the destination as it was.
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/tensor/tensor_types.h"
#include "engine/tensor/tile_store_window_tensor.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/quant/cast_fp16_crouton.h"
#include "ops/quant/cast_fp16_flat.h"

namespace {

constexpr char kLogFile[] = "output_cast_fp16";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

dims4 shape_dims(TensorShape<4> const& s) { return {s.dim(0), s.dim(1), s.dim(2), s.dim(3)}; }

// off + ext inside the destination in every dim, the depth offset included.
bool inside(dims4 const& off, dims4 const& ext, dims4 const& dst) {
  for (unsigned i = 0; i < 4; ++i)
    if (uint64_t{off[i]} + ext[i] > dst[i]) return false;
  return true;
}

}  // namespace

template <class TIn>
int cast_fp16_to_fp32_output_slice(TIn const& piece, TensorShape<4> const& window, TensorShape<4> const&,
                                   TensorShape<4> const& offsets, TensorShape<4> const& sel, Zunt::gX g) {
  Tensor* dst = runtime_graph2::output_select(g, sel);
  if (dst == nullptr) {
    OPLOG_ERROR("Invalid graph output number: %u!", sel.dim(3));
    return 255;
  }
  // The destination's extent is its own dims, not a graph parameter's.
  const dims4 D = dims_of(*dst), off = shape_dims(offsets), pd = dims_of(piece), wd = shape_dims(window);
  const uint64_t count = trisk::ops_int::count_of(D);
  auto* base = static_cast<uint8_t*>(dst->raw_data());
  if (dst->get_dtype_intfc().dtype != DType::Float32 || dst->rank() != 4 ||
      uint64_t{dst->total_storage_bytes()} < count * 4 || (count != 0 && base == nullptr)) {
    OPLOG_ERROR("output cast: destination %u is not a float32 tensor of its dims", sel.dim(3));
    return 255;
  }
  const uint64_t row = uint64_t{D[2]} * D[3], batch = row * D[1];
  const uint64_t start = ((off[0] * uint64_t{D[1]} + off[1]) * D[2] + off[2]) * D[3] + off[3];
  if constexpr (TIn::layout::is_indirect) {
    const trisk::ops_int::CroutonGrid<TIn> grid(piece);
    // The block converter writes columns d apart from the row start: only a
    // piece of the destination's full depth at depth offset 0 takes it.
    const bool block = grid.starts_at_block_origin() && pd[3] == D[3] && off[3] == 0;
    if (block) {
      if (!inside(off, pd, D)) {
        OPLOG_ERROR("output cast: piece %ux%ux%ux%u at (%u, %u, %u, %u) leaves the destination", pd[0], pd[1], pd[2],
                    pd[3], off[0], off[1], off[2], off[3]);
        return 255;
      }
      for (uint32_t b = 0; b < pd[0]; ++b) {
        const CroutonBatchDesc d = grid.desc(b, pd[2], pd[1], pd[3]);
        float* y = reinterpret_cast<float*>(base) + start + b * batch;
        trisk::fp16_cast::convert_cast_from_crouton_h_to_f32(y, &d, static_cast<uint32_t>(row));
      }
      return 0;
    }
    bool fits = inside(off, wd, D);
    for (unsigned i = 0; i < 4; ++i) fits = fits && wd[i] <= pd[i];
    if (!fits) {
      OPLOG_ERROR("output cast: window %ux%ux%ux%u at (%u, %u, %u, %u) leaves the destination or the piece", wd[0],
                  wd[1], wd[2], wd[3], off[0], off[1], off[2], off[3]);
      return 255;
    }
    const uint32_t dd[4] = {D[0], D[1], D[2], D[3]}, ww[4] = {wd[0], wd[1], wd[2], wd[3]},
                   oo[4] = {off[0], off[1], off[2], off[3]};
    tileExt::TileStoreWindowTensor<4> wt(*dst, tileExt::TileStoreWindow<4, 4>::dense(base, dd, ww, oo));
    return cast_fp16_to_fp32_tile<TIn>(wt, piece);
  } else {
    if (!inside(off, pd, D) || !trisk::ops_int::storage_covers_dims(piece)) {
      OPLOG_ERROR("output cast: piece %ux%ux%ux%u at (%u, %u, %u, %u) leaves the destination", pd[0], pd[1], pd[2],
                  pd[3], off[0], off[1], off[2], off[3]);
      return 255;
    }
    auto const* x = static_cast<uint16_t const*>(const_cast<TIn&>(piece).raw_data());
    auto* y = reinterpret_cast<uint32_t*>(base) + start;
    // Each column's d halves at column stride D, from the depth offset: the
    // piece's own depth, which need not be the destination's.
    for (uint32_t b = 0; b < pd[0]; ++b, y += batch) {
      if (pd[2] == D[2] && pd[3] == D[3]) {
        trisk::fp16_cast::f16_to_f32_vec(y, x, uint64_t{pd[1]} * row);
        x += uint64_t{pd[1]} * row;
        continue;
      }
      for (uint32_t h = 0; h < pd[1]; ++h)
        for (uint32_t w = 0; w < pd[2]; ++w, x += pd[3])
          trisk::fp16_cast::f16_to_f32_vec(y + h * row + uint64_t{w} * D[3], x, pd[3]);
    }
    return 0;
  }
}

template int cast_fp16_to_fp32_output_slice(F16CroutonTensor const&, TensorShape<4> const&, TensorShape<4> const&,
                                            TensorShape<4> const&, TensorShape<4> const&, Zunt::gX);
template int cast_fp16_to_fp32_output_slice(F16CroutonTensor_TCM const&, TensorShape<4> const&, TensorShape<4> const&,
                                            TensorShape<4> const&, TensorShape<4> const&, Zunt::gX);
template int cast_fp16_to_fp32_output_slice(PlainFloat16Tensor const&, TensorShape<4> const&, TensorShape<4> const&,
                                            TensorShape<4> const&, TensorShape<4> const&, Zunt::gX);
template int cast_fp16_to_fp32_output_slice(PlainFloat16Tensor_TCM const&, TensorShape<4> const&, TensorShape<4> const&,
                                            TensorShape<4> const&, TensorShape<4> const&, Zunt::gX);

ZP_REGISTER_OPS(
    trisk::op<"q::*OutputCast_fp16_to_fp32", &cast_fp16_to_fp32_output_slice<F16CroutonTensor>, 0>,
    trisk::op<"q::*OutputCast_fp16_to_fp32", &cast_fp16_to_fp32_output_slice<F16CroutonTensor_TCM>, 0>,
    trisk::op<"q::*OutputCast_fp16_to_fp32", &cast_fp16_to_fp32_output_slice<PlainFloat16Tensor>, 0>,
    trisk::op<"q::*OutputCast_fp16_to_fp32", &cast_fp16_to_fp32_output_slice<PlainFloat16Tensor_TCM>, 0>);
