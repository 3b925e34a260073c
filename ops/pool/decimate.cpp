// Decimation: every sh-th row and sw-th column from row 0 and column 0, batch
// and depth whole. Croutons go through the decimation kernels one batch at a
// time where the layout and the quantization allow, else through an element
// loop that requantizes (8/16-bit) or copies the stored bits (16-bit float);
// the generic form reads and writes real values.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/decimate_concat.h"
#include "ops/common/crouton_grid.h"
#include "kernels/include/multiplier_word.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"

namespace {

constexpr char kLogFile[] = "decimate";

using trisk::ops_int::CroutonGrid;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

void warn_reference(Tensor const& in) {
  if (zeltodsp_log_level() > 0)
    zeltodsp_log(1, "%s:126:WARNING:Decimate %s using reference code\n", kLogFile, in.true_name());
}

// The output extent of the strides, or false after a line: a zero stride, or
// an output that cannot hold (b, oh, ow, d). A larger output, as it was
// built, takes the window and keeps the rest; a smaller one would be
// written past its extent.
bool output_extent(Tensor const& out, dims4 const& e, uint32_t sh, uint32_t sw, dims4& o) {
  if (sh == 0 || sw == 0) {
    OPLOG_ERROR("Decimate: zero stride %ux%u", sh, sw);
    return false;
  }
  o = {e[0], static_cast<unsigned>((uint64_t{e[1]} + sh - 1) / sh), static_cast<unsigned>((uint64_t{e[2]} + sw - 1) / sw),
       e[3]};
  const dims4 have = dims_of(out);
  if (have[0] < o[0] || have[1] < o[1] || have[2] < o[2] || have[3] < o[3]) {
    OPLOG_ERROR("Decimate: output %ux%ux%ux%u cannot hold the decimated %ux%ux%ux%u", have[0], have[1], have[2],
                have[3], o[0], o[1], o[2], o[3]);
    return false;
  }
  return true;
}

// Equal offsets and steps (a NaN step never counts as equal).
template <class T>
bool same_quantization(T const& out, T const& in) {
  return in.interface_offset() == out.interface_offset() && in.interface_scale() == out.interface_scale();
}

// out(n, y, x, c) = in(n, y sh, x sw, c): requantized with one fused
// multiply-add (ties to even, saturated, NaN to 0) for quantized types,
// the stored bits for the others.
template <class T>
void reference_loop(T& out, T const& in, dims4 const& o, uint32_t sh, uint32_t sw) {
  using E = typename T::element_type;
  const float in_step = in.interface_scale(), out_inv = out.interface_scale_recip();
  const float out_off = static_cast<float>(out.interface_offset());
  const int32_t in_off = in.interface_offset();
  trisk::ops_int::for_each_element(o, [&](unsigned n, unsigned y, unsigned x, unsigned c) {
    long si[4] = {long(n), long(uint64_t{y} * sh), long(uint64_t{x} * sw), long(c)};
    long di[4] = {long(n), long(y), long(x), long(c)};
    const E q = *in.element_ptr(4, si);
    if constexpr (T::is_quantized) {
      static_assert(std::is_unsigned_v<E>, "unsigned 8/16-bit codes");
      *out.element_ptr(4, di) = trisk::ops_int::requantize_code<E>(q, in_step, in_off, out_inv, out_off);
    } else {
      *out.element_ptr(4, di) = q;
    }
  });
}

// The kernels read from the block of the input's first element and write
// from the origin of the output's first block: no pad may span a block, the
// depth pad is whole chunks, and the output has no pad. They also write the
// rest of the last column block and of the last 32-channel chunk they cover:
// an output wider or deeper than the decimated extent may do so only where
// those are not its elements (it keeps them otherwise).
template <class T>
bool kernel_layout(CroutonGrid<T> const& gi, CroutonGrid<T> const& go, dims4 const& have, dims4 const& o) {
  constexpr unsigned cols = CroutonGrid<T>::cols;
  for (unsigned i = 0; i < 4; ++i)
    if (go.pad[i] != 0) return false;
  if ((have[2] != o[2] && o[2] % cols != 0) || (have[3] != o[3] && o[3] % 32 != 0)) return false;
  return gi.pad[0] == 0 && gi.pad[1] < 8 && gi.pad[2] < cols && gi.pad[3] == 0;
}

// Calls kernel(out descriptor, in descriptor) once per batch, both advanced
// by a batch of table entries, each batch's tables prefetched first.
template <class T, class K>
void per_batch(T& out, T const& in, dims4 const& e, dims4 const& o, K&& kernel) {
  const CroutonGrid<T> gi(in), go(out);
  for (unsigned n = 0; n < o[0]; ++n) {
    void** ti = gi.table + n * gi.per_batch;
    void** to = go.table + n * go.per_batch;
    trisk::ops_int::prefetch_entries(ti, gi.per_batch);
    trisk::ops_int::prefetch_entries(to, go.per_batch);
    const CroutonBatchDesc di{trisk::ops_int::table_addr(ti), gi.depth_blocks, gi.row_blocks, e[2], e[1], e[3]};
    const CroutonBatchDesc dout{trisk::ops_int::table_addr(to), go.depth_blocks, go.row_blocks, o[2], o[1], e[3]};
    kernel(&dout, &di);
  }
}

}  // namespace

template <class T>
GraphStatus decimate_impl(T& out, T const& in, TensorShape<4> const& strides) {
  const uint32_t sh = strides.dim(1), sw = strides.dim(2);
  const dims4 e = dims_of(in);
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:29:decimate execute... in dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]), zd(e[2]),
                 zd(e[3]));
  dims4 o;
  if constexpr (std::is_same_v<T, Tensor>) {
    if (sh != 0 && sw != 0) {
      const unsigned want[4] = {e[0], static_cast<unsigned>((uint64_t{e[1]} + sh - 1) / sh),
                                static_cast<unsigned>((uint64_t{e[2]} + sw - 1) / sw), e[3]};
      out.set_dims(want);
    }
    // A layout tensor keeps its own dims: they must hold the decimated ones.
    if (!output_extent(out, e, sh, sw, o)) return -1;
    warn_reference(in);
    trisk::ops_int::for_each_element(o, [&](unsigned n, unsigned y, unsigned x, unsigned c) {
      trisk::InterfaceRef ri, ro;
      void const* p = trisk::ops_int::element_at(in, n, y * sh, x * sw, c, &ri);
      void* q = trisk::ops_int::element_at(out, n, y, x, c, &ro);
      ro.write_float(q, ri.read_float(p));
    });
    return 0;
  } else {
    if (!output_extent(out, e, sh, sw, o)) return -1;
    const CroutonGrid<T> gi(in), go(out);
    const bool layout_ok = kernel_layout(gi, go, dims_of(out), o);
    if constexpr (T::element_size == 1) {
      const float ratio = in.interface_scale() * out.interface_scale_recip();
      const uint32_t scale = same_quantization(out, in) ? 0 : trisk::encode_multiplier_word(ratio, 6, 119);
      if (ratio >= 0.00390625f && ratio < 64.0f && layout_ok) {
        const uint32_t v = (gi.pad[1] % 8) * 256 + (gi.pad[2] % 8) * 32 + gi.pad[3] % 32;
        const uint32_t zw = (static_cast<uint32_t>(out.interface_offset()) << 16) |
                            (static_cast<uint32_t>(in.interface_offset()) & 0xFFFFu);
        per_batch(out, in, e, o, [&](CroutonBatchDesc const* d, CroutonBatchDesc const* s) {
          if (sw == 2 && sh == 1 && v == 0) return decimate1x2_b_00(d, s, zw, scale, 0, 0);
          if (sw == 2 && sh == 2 && v == 0) return decimate2x2_b_00(d, s, zw, scale, 0, 0);
          if (sw == 2 && v == 0) return decimate_hx2_b_00(d, s, zw, scale, static_cast<int32_t>(sh), 0);
          if (sw == 1 && sh == 2 && v == 0) return decimate2x1_b_00(d, s, zw, scale, 0, 0);
          decimate_general_b(d, s, zw, scale, static_cast<int32_t>(sh), static_cast<int32_t>(sw), v / 32);
        });
        return 0;
      }
    } else {
      const uint32_t v = (gi.pad[1] % 8) * 128 + ((gi.pad[2] % 4) / 2) * 64 + (gi.pad[3] % 32) * 2 + gi.pad[2] % 2;
      bool quant_ok = true;
      if constexpr (T::is_quantized) quant_ok = same_quantization(out, in);
      using Kernel = void (*)(CroutonBatchDesc const*, CroutonBatchDesc const*, uint32_t, uint32_t);
      Kernel k = nullptr;
      if ((sh == 3 && sw == 3) || (sh <= 2 && sw <= 2)) {
        if (sw == 2 && sh == 1) k = decimate_h_stride1x2_00;
        else if (sw == 2 && sh == 2) k = decimate_h_stride2x2_00;
        else if (sw == 3 && sh == 3) k = decimate_h_stride3x3_00;
        else if (sw == 1 && sh == 2) k = decimate_h_stride2x1_00;
      }
      if (k != nullptr && v == 0 && quant_ok && layout_ok) {
        per_batch(out, in, e, o, [&](CroutonBatchDesc const* d, CroutonBatchDesc const* s) { k(d, s, 0, 0); });
        return 0;
      }
    }
    warn_reference(in);
    reference_loop(out, in, o, sh, sw);
    return 0;
  }
}

template GraphStatus decimate_impl<Tensor>(Tensor&, Tensor const&, TensorShape<4> const&);
template GraphStatus decimate_impl<QUint8CroutonTensor>(QUint8CroutonTensor&, QUint8CroutonTensor const&,
                                                        TensorShape<4> const&);
template GraphStatus decimate_impl<QUint8CroutonTensor_TCM>(QUint8CroutonTensor_TCM&, QUint8CroutonTensor_TCM const&,
                                                            TensorShape<4> const&);
template GraphStatus decimate_impl<QUint16CroutonTensor>(QUint16CroutonTensor&, QUint16CroutonTensor const&,
                                                         TensorShape<4> const&);
template GraphStatus decimate_impl<QUint16CroutonTensor_TCM>(QUint16CroutonTensor_TCM&,
                                                             QUint16CroutonTensor_TCM const&, TensorShape<4> const&);
template GraphStatus decimate_impl<F16CroutonTensor>(F16CroutonTensor&, F16CroutonTensor const&,
                                                     TensorShape<4> const&);
template GraphStatus decimate_impl<F16CroutonTensor_TCM>(F16CroutonTensor_TCM&, F16CroutonTensor_TCM const&,
                                                         TensorShape<4> const&);
template GraphStatus decimate_impl<BFloat16CroutonTensor>(BFloat16CroutonTensor&, BFloat16CroutonTensor const&,
                                                          TensorShape<4> const&);
template GraphStatus decimate_impl<BFloat16CroutonTensor_TCM>(BFloat16CroutonTensor_TCM&,
                                                              BFloat16CroutonTensor_TCM const&, TensorShape<4> const&);

ZP_REGISTER_OPS(trisk::op<"q::Decimate", &decimate_impl<Tensor>, 4>,
                trisk::op<"q::Decimate.tcm", &decimate_impl<Tensor>, 4>,
                trisk::op<"q::Decimate", &decimate_impl<QUint8CroutonTensor>, 4>,
                trisk::op<"q::Decimate.tcm", &decimate_impl<QUint8CroutonTensor_TCM>, 4>,
                trisk::op<"q::Decimate", &decimate_impl<QUint16CroutonTensor>, 4>,
                trisk::op<"q::Decimate.tcm", &decimate_impl<QUint16CroutonTensor_TCM>, 4>,
                trisk::op<"q::Decimate", &decimate_impl<F16CroutonTensor>, 4>,
                trisk::op<"q::Decimate.tcm", &decimate_impl<F16CroutonTensor_TCM>, 4>,
                trisk::op<"q::Decimate", &decimate_impl<BFloat16CroutonTensor>, 4>,
                trisk::op<"q::Decimate.tcm", &decimate_impl<BFloat16CroutonTensor_TCM>, 4>);
