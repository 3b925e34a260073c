// Max pooling 2-D with valid placement: the reference for any tensor, the
// crouton op on the pooling kernels (the reference where none fits), the
// fixed 8x8 stride-8 op and the maximum across channels.
#include "ops/pool/maxpool.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/pooling_kernels.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/pool/pool_values.h"

namespace {

constexpr char kLogFile[] = "maxpool";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;
namespace pool = trisk::ops_int::pool;

template <class T>
constexpr bool is_plain_float_v = std::is_same_v<T, PlainFloatTensor> || std::is_same_v<T, PlainFloatTensor_TCM>;

// The function's own signature text, as the warning line names it.
template <class T>
constexpr char const* signature_text() {
  if constexpr (std::is_same_v<T, Tensor>) {
    return "int maxpool_impl(Ttype &, const Ttype &, const TensorShape<4> &, const TensorShape<4> &) "
           "[same_shape = false, Ttype = Tensor]";
  } else if constexpr (is_plain_float_v<T>) {
    return "int maxpool_impl(Ttype &, const Ttype &, const TensorShape<4> &, const TensorShape<4> &) "
           "[same_shape = false, Ttype = ConcreteTensor<Tdefs::PlainFloat>]";
  } else if constexpr (T::element_size == 1) {
    return "int maxpool_impl(Ttype &, const Ttype &, const TensorShape<4> &, const TensorShape<4> &) "
           "[same_shape = false, Ttype = ConcreteTensor<Tdefs::QUint8Crouton>]";
  } else {
    return "int maxpool_impl(Ttype &, const Ttype &, const TensorShape<4> &, const TensorShape<4> &) "
           "[same_shape = false, Ttype = ConcreteTensor<Tdefs::QUint16Crouton>]";
  }
}

// Flat types by row-major index, croutons through their element address.
template <class T>
float read_real(T const& t, dims4 const& e, unsigned b, unsigned h, unsigned w, unsigned d) {
  if constexpr (std::is_same_v<T, Tensor> || is_plain_float_v<T>) {
    return pool::flat_real(t, e, b, h, w, d);
  } else {
    long idx[4] = {long(b), long(h), long(w), long(d)};
    return pool::code_real(t, *t.element_ptr(4, idx));
  }
}

template <class T>
void write_real(T& t, dims4 const& o, unsigned b, unsigned h, unsigned w, unsigned d, float v) {
  if constexpr (std::is_same_v<T, Tensor> || is_plain_float_v<T>) {
    pool::flat_store<true>(t, o, b, h, w, d, v);
  } else {
    long idx[4] = {long(b), long(h), long(w), long(d)};
    *t.element_ptr(4, idx) = pool::code_of<true>(t, v);
  }
}

}  // namespace

template <bool same_shape, class Ttype>
int maxpool_impl(Ttype& out, Ttype const& in, TensorShape<4> const& window, TensorShape<4> const& stride) {
  static_assert(!same_shape);
  const dims4 e = dims_of(in), o = dims_of(out);
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:32:maxpool execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]), zd(e[2]),
                 zd(e[3]));
    zeltodsp_log(11, "%s:33:maxpool execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(window.dim(0)),
                 zd(window.dim(1)), zd(window.dim(2)), zd(window.dim(3)));
  }
  if (zeltodsp_log_level() > 0)
    zeltodsp_log(1, "%s:34:WARNING:maxpool using reference.... %s\n", kLogFile, signature_text<Ttype>());
  const uint64_t wh = window.dim(1), ww = window.dim(2), sh = stride.dim(1), sw = stride.dim(2);
  for (unsigned b = 0; b < o[0]; ++b)
    for (unsigned y = 0; y < o[1]; ++y) {
      const pool::Span rows = pool::window_span(y, sh, wh, e[1]);
      for (unsigned x = 0; x < o[2]; ++x) {
        const pool::Span cols = pool::window_span(x, sw, ww, e[2]);
        for (unsigned d = 0; d < o[3]; ++d) {
          pool::RunningMax m;
          // Batches and depths past the input's have nothing to read.
          if (b < e[0] && d < e[3])
            for (uint64_t r = rows.lo; r < rows.hi; ++r)
              for (uint64_t c = cols.lo; c < cols.hi; ++c) m.take(read_real(in, e, b, unsigned(r), unsigned(c), d));
          write_real(out, o, b, y, x, d, m.value());
        }
      }
    }
  return 0;
}

namespace trisk::maxpool_detail {

MaxKernel choose_kernel(bool b8, uint32_t wh, uint32_t ww, uint32_t sh, uint32_t sw, PadIndex p, bool same_scale) {
  const uint32_t k = p.k, kmax = b8 ? 63 : 31;
  auto pick = [b8](MaxKernel k8, MaxKernel k16) { return b8 ? k8 : k16; };
  auto w = [&](uint32_t h, uint32_t v) { return wh == h && ww == v; };
  constexpr MaxKernel special = MaxKernel::special, general = MaxKernel::general, nxm = MaxKernel::nxm_stride1;
  auto chosen = [&]() -> MaxKernel {
    if (sh == sw) {
      const uint32_t s = sh;
      if (w(2, 2) && s == 2) return p.aligned ? special : general;
      if (w(2, 2) && s % 4 == 0 && p.aligned && same_scale) return pick(MaxKernel::stride4n, general);
      if (w(3, 3) && s == 2 && (k == 0 || k == kmax)) return special;
      if (w(3, 3) && s == 1 && k == 63) return pick(special, nxm);
      if (w(5, 5) && s == 1 && k == 54) return pick(special, nxm);
      if (w(5, 5) && s == 2 && (k == 54 || k == 63)) return pick(special, general);
      if (w(7, 7) && s == 4 && (k == 0 || k == 54)) return pick(special, general);
      if (w(7, 7) && s == 3 && p.aligned) return pick(general, special);
      if (s == 1 && ww <= 31) return nxm;
    }
    if (w(3, 3) && sh == 1 && sw == 2 && k == 63) return pick(MaxKernel::b3x3_s1x2, general);
    if (w(1, 2) && sh == 1 && sw == 2 && p.aligned && same_scale) return pick(MaxKernel::b1x2, general);
    if (w(2, 1) && sh == 2 && sw == 1 && p.aligned && same_scale) return pick(MaxKernel::b2x1, MaxKernel::h2x1);
    return general;
  }();
  if (chosen == general && uint64_t{ww} + 32 * uint64_t{sw} > 255) return MaxKernel::reference;
  return chosen;
}

}  // namespace trisk::maxpool_detail

namespace {

// Output extent along one axis, computed from the input (unsigned: a window
// above the input wraps, which the caller refuses).
uint32_t out_extent(uint32_t in, uint32_t win, uint32_t s) {
  if (s <= 1) return in - win + 1;
  switch (s) {
    case 2: return (in - win + 2) / 2;
    case 3: return (in - win + 3) / 3;
    case 4: return (in - win + 4) / 4;
    default: return (in - win + s) / s;
  }
}

}  // namespace

template <class T>
int maxpool_opt(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride) {
  using namespace trisk::maxpool_detail;
  constexpr bool b8 = T::element_size == 1;
  const dims4 e = dims_of(in), od = dims_of(out);
  const uint32_t wh = window.dim(1), ww = window.dim(2), sh = stride.dim(1), sw = stride.dim(2);
  const uint32_t oh = out_extent(e[1], wh, sh), ow = out_extent(e[2], ww, sw);
  // The kernels write the computed extent: the output must hold it.
  if (!trisk::ops_int::covers(od, {e[0], oh, ow, e[3]})) {
    zeltodsp_log(0, "%s:0::ERROR:maxpool: output %ux%ux%ux%u cannot hold %ux%ux%ux%u\n", kLogFile, od[0], od[1], od[2],
                 od[3], e[0], oh, ow, e[3]);
    return 255;
  }
  const float ratio = in.interface_scale() * out.interface_scale_recip();
  // A zero stride moves no window: the kernels would write nothing.
  if (!ratio_in_range(ratio) || sh == 0 || sw == 0) return maxpool_impl<false>(out, in, window, stride);
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  const PadIndex pad = pad_index(b8, gi.pad[1], gi.pad[2]);
  const bool same_scale =
      in.interface_scale() == out.interface_scale() && in.interface_offset() == out.interface_offset();
  const MaxKernel kernel = choose_kernel(b8, wh, ww, sh, sw, pad, same_scale);
  if (kernel == MaxKernel::reference) return maxpool_impl<false>(out, in, window, stride);

  void** in_table = gi.table;
  void** out_table = go.table;
  trisk::ops_int::prefetch_entries(in_table, e[0] * gi.per_batch);
  trisk::ops_int::prefetch_entries(out_table, e[0] * go.per_batch);
  const uint32_t zw = offsets_word(out.interface_offset(), in.interface_offset());
  const uint32_t mw = multiplier_word(ratio);
  const uint32_t k = pad.k;
  alignas(128) uint8_t scratch[b8 ? 8192 : 16384];
  const auto n = static_cast<int32_t>(wh), m = static_cast<int32_t>(ww);
  for (unsigned b = 0; b < e[0]; ++b) {
    const CroutonBatchDesc vi{trisk::ops_int::table_addr(in_table + b * gi.per_batch), gi.depth_blocks, gi.row_blocks,
                              e[2], e[1], e[3]};
    const CroutonBatchDesc vo{trisk::ops_int::table_addr(out_table + b * go.per_batch), go.depth_blocks, go.row_blocks,
                              ow, oh, e[3]};
    switch (kernel) {
      case MaxKernel::special:
        if constexpr (b8) maxpool_b_special(&vo, &vi, m, int32_t(sw), zw, mw, k);
        else maxpool_h_special(&vo, &vi, m, int32_t(sw), zw, mw, k);
        break;
      case MaxKernel::nxm_stride1:
        if constexpr (b8) maxpoolNxM_b_stride1(&vo, &vi, 8, n, m, zw, mw, k, scratch);
        else maxpoolNxM_h_stride1(&vo, &vi, 8, n, m, zw, mw, k, scratch);
        break;
      case MaxKernel::general:
        if constexpr (b8) maxpool_b_general(&vo, &vi, 8, n, m, int32_t(sh), int32_t(sw), zw, mw, k, scratch);
        else maxpool_h_general(&vo, &vi, 8, n, m, int32_t(sh), int32_t(sw), zw, mw, k, scratch);
        break;
      case MaxKernel::stride4n: maxpoolb2x2t_slice_stride4n_00(&vo, &vi, int32_t(sh), int32_t(sw)); break;
      case MaxKernel::b3x3_s1x2: maxpoolb3x3t_stride1x2_11(&vo, &vi, zw, mw); break;
      case MaxKernel::b1x2: maxpoolb1x2t_slice_stride1x2_00(&vo, &vi); break;
      case MaxKernel::b2x1: maxpoolb2x1t_slice_stride2x1_00(&vo, &vi); break;
      case MaxKernel::h2x1: maxpoolh2x1t_slice_stride2x1_00(&vo, &vi); break;
      case MaxKernel::reference: break;
    }
  }
  return 0;
}

// 8x8 windows at stride 8 on whole blocks, codes compared as bytes.
template <class T>
int maxpoolb8x8t_slice_stride8x8_SE(T& out, T const& in, TensorShape<4> const&, TensorShape<4> const&) {
  const dims4 e = dims_of(in);
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  trisk::ops_int::prefetch_entries(gi.table, e[0] * gi.per_batch);
  trisk::ops_int::prefetch_entries(go.table, go.max_dims[0] * go.per_batch);
  const uint32_t in_rows = std::min((e[1] + 7) / 8, gi.max_dims[1] / 8);
  const uint32_t in_cols = std::min((e[2] + 7) / 8, gi.max_dims[2] / 8);
  const uint32_t batches = std::min(e[0], go.max_dims[0]);
  const uint32_t chunks = std::min(gi.depth_blocks, go.depth_blocks);
  for (uint32_t b = 0; b < batches; ++b)
    for (uint32_t i = 0; i < in_rows; ++i) {
      if (i >= go.max_dims[1]) break;  // only inside the output's blocks
      for (uint32_t j = 0; j < in_cols; ++j) {
        if (j >= go.max_dims[2]) break;
        for (uint32_t c = 0; c < chunks; ++c) {
          auto const* blk = static_cast<uint8_t const*>(*gi.entry_padded(b, 8 * i, 8 * j, 32 * c));
          uint8_t v[128];
          std::memcpy(v, blk, 128);
          for (unsigned q = 1; q < 16; ++q)
            for (unsigned t = 0; t < 128; ++t) v[t] = std::max(v[t], blk[128 * q + t]);
          // Fold the vector's four positions: rotate by 64 bytes, then by 32.
          for (unsigned rot : {64u, 32u}) {
            uint8_t r[128];
            for (unsigned t = 0; t < 128; ++t) r[t] = std::max(v[t], v[(t + rot) % 128]);
            std::memcpy(v, r, 128);
          }
          auto* ob = static_cast<uint8_t*>(*go.entry_padded(b, i, j, 32 * c));
          uint8_t* dst = ob + (i % 8) * 256 + (j % 8) / 4 * 128;
          if (j % 4 == 0) std::memcpy(dst, v, 128);
          else std::memcpy(dst + (j % 4) * 32, v + (j % 4) * 32, 32);
        }
      }
    }
  return 0;
}

// The maximum across all channels of each position.
template <class TOut, class TIn>
int maxpool_ub_ChannelWise(TOut& out, TIn const& in) {
  const dims4 e = dims_of(in);
  const trisk::ops_int::CroutonGrid<TIn> gi(in);
  const uint32_t rows = (e[1] + 7) / 8, cols = (e[2] + 7) / 8;
  // One output block per spatial block of the input, in order.
  const uint64_t blocks = uint64_t{e[0]} * rows * cols;
  if (gi.depth_blocks == 0 || blocks > out.blocktab_len() || rows > gi.max_dims[1] / 8 ||
      cols > gi.max_dims[2] / 8 || (e[3] + 31) / 32 > gi.depth_blocks) {
    zeltodsp_log(0, "%s:0::ERROR:maxpool: channel maximum of %ux%ux%ux%u needs %llu output blocks, has %u\n", kLogFile,
                 e[0], e[1], e[2], e[3], static_cast<unsigned long long>(blocks), unsigned(out.blocktab_len()));
    return 255;
  }
  void** op = const_cast<void**>(out.blocktab_ptr());
  for (uint32_t b = 0; b < e[0]; ++b)
    for (uint32_t i = 0; i < rows; ++i)
      for (uint32_t j = 0; j < cols; ++j, ++op) {
        auto const* const* ib = reinterpret_cast<uint8_t const* const*>(gi.entry_padded(b, 8 * i, 8 * j, 0));
        const uint32_t nr = std::min(8u, e[1] - 8 * i), nc = std::min(8u, e[2] - 8 * j);
        const int32_t step = nc > 4 ? 1 : 2;
        for (int32_t vec = 0; vec < int32_t(2 * nr); vec += step)
          maxpool_ub_channels_sarn(static_cast<uint8_t*>(*op), ib, int32_t(e[3]), vec);
      }
  return 0;
}

ZP_REGISTER_OPS(
    trisk::op<"q::MaxPool_valid", &maxpool_impl<false, Tensor>>,
    trisk::op<"q::MaxPool_valid", &maxpool_impl<false, PlainFloatTensor>>,
    trisk::op<"q::MaxPool_valid.tcm", &maxpool_impl<false, PlainFloatTensor_TCM>>,
    trisk::op<"q::MaxPool_valid", &maxpool_opt<QUint8CroutonTensor>>,
    trisk::op<"q::MaxPool_valid.tcm", &maxpool_opt<QUint8CroutonTensor_TCM>>,
    trisk::op<"q::MaxPool_valid", &maxpool_opt<QUint16CroutonTensor>>,
    trisk::op<"q::MaxPool_valid.tcm", &maxpool_opt<QUint16CroutonTensor_TCM>>,
    trisk::op<"q::MaxPool_W8x8_S8x8_SE_valid.crt", &maxpoolb8x8t_slice_stride8x8_SE<QUint8CroutonTensor>>,
    trisk::op<"q::MaxPool_W8x8_S8x8_SE_valid.crt.tcm", &maxpoolb8x8t_slice_stride8x8_SE<QUint8CroutonTensor_TCM>>,
    trisk::op<"q::Maxpool_ub_Channel", &maxpool_ub_ChannelWise<QUint8CroutonTensor, QUint8CroutonTensor>>,
    trisk::op<"q::Maxpool_ub_Channel.tcm", &maxpool_ub_ChannelWise<QUint8CroutonTensor_TCM, QUint8CroutonTensor_TCM>>);

// The test program calls these directly.
template int maxpool_impl<false, Tensor>(Tensor&, Tensor const&, TensorShape<4> const&, TensorShape<4> const&);
template int maxpool_impl<false, PlainFloatTensor>(PlainFloatTensor&, PlainFloatTensor const&, TensorShape<4> const&,
                                                   TensorShape<4> const&);
template int maxpool_impl<false, QUint8CroutonTensor>(QUint8CroutonTensor&, QUint8CroutonTensor const&,
                                                      TensorShape<4> const&, TensorShape<4> const&);
template int maxpool_impl<false, QUint16CroutonTensor>(QUint16CroutonTensor&, QUint16CroutonTensor const&,
                                                       TensorShape<4> const&, TensorShape<4> const&);
template int maxpool_opt<QUint8CroutonTensor>(QUint8CroutonTensor&, QUint8CroutonTensor const&, TensorShape<4> const&,
                                              TensorShape<4> const&);
template int maxpool_opt<QUint16CroutonTensor>(QUint16CroutonTensor&, QUint16CroutonTensor const&,
                                               TensorShape<4> const&, TensorShape<4> const&);
template int maxpoolb8x8t_slice_stride8x8_SE<QUint8CroutonTensor>(QUint8CroutonTensor&, QUint8CroutonTensor const&,
                                                                  TensorShape<4> const&, TensorShape<4> const&);
template int maxpool_ub_ChannelWise<QUint8CroutonTensor, QUint8CroutonTensor>(QUint8CroutonTensor&,
                                                                              QUint8CroutonTensor const&);
