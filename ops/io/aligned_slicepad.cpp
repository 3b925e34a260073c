// Aligned slice: a 4-D window of the input, from given offsets, into the
// output (whose dims are the window's extent). Croutons move whole slots
// (realignment inside the block grid) or whole vectors (a depth rotation);
// flat 8- and 16-bit tensors go through the flat window copy; everything
// else, and every crouton case no fast path serves, copies element by
// element after a warning.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/layout_convert.h"
#include "kernels/include/slice_pad_copy.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "aligned_slicepad";

using trisk::ops_int::CroutonGrid;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

template <class T>
constexpr bool is_crouton_v = [] {
  if constexpr (std::is_same_v<T, Tensor>) {
    return false;
  } else {
    return std::is_same_v<typename T::storage_type, void**>;
  }
}();

// Element bytes of a concrete type (0 for the generic tensor).
template <class T>
constexpr unsigned elem_bytes_v = [] {
  if constexpr (std::is_same_v<T, Tensor>) {
    return 0u;
  } else {
    return T::element_size;
  }
}();

template <class T>
constexpr bool is_quantized_crouton_v = [] {
  if constexpr (is_crouton_v<T>) {
    return T::is_quantized && T::element_size <= 2;
  } else {
    return false;
  }
}();

void warn_reference() {
  if (zeltodsp_log_level() > 0) zeltodsp_log(1, "%s:100:WARNING:AlignedSlice using reference code\n", kLogFile);
}

// Every read position must lie inside the input: offset + extent per dimension.
bool window_inside(dims4 const& out, dims4 const& in, TensorShape<4> const& offsets) {
  for (unsigned i = 0; i < 4; ++i) {
    if (uint64_t{offsets.dim(i)} + out[i] > in[i]) {
      OPLOG_ERROR("AlignedSlice: offsets %u,%u,%u,%u with output %ux%ux%ux%u pass the input %ux%ux%ux%u",
                  offsets.dim(0), offsets.dim(1), offsets.dim(2), offsets.dim(3), out[0], out[1], out[2], out[3],
                  in[0], in[1], in[2], in[3]);
      return false;
    }
  }
  return true;
}

// The element reference: requantizing for quantized croutons, the stored
// bits for the 16-bit float croutons and the 32-bit types, real values
// through the interfaces for the generic tensor.
template <class T>
void copy_elements(T& out, T const& in, dims4 const& o, uint32_t const s[4]) {
  if constexpr (std::is_same_v<T, Tensor>) {
    trisk::ops_int::for_each_element(o, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      trisk::InterfaceRef ri, ro;
      void const* p = trisk::ops_int::element_at(in, b + s[0], h + s[1], w + s[2], d + s[3], &ri);
      void* q = trisk::ops_int::element_at(out, b, h, w, d, &ro);
      ro.write_float(q, ri.read_float(p));
    });
  } else {
    using E = typename T::element_type;
    const float in_off = static_cast<float>(in.interface_offset()), in_step = in.interface_scale();
    const float out_off = static_cast<float>(out.interface_offset()), out_inv = out.interface_scale_recip();
    trisk::ops_int::for_each_element(o, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      long si[4] = {long(b + s[0]), long(h + s[1]), long(w + s[2]), long(d + s[3])};
      long di[4] = {long(b), long(h), long(w), long(d)};
      E const v = *in.element_ptr(4, si);
      if constexpr (is_quantized_crouton_v<T>) {
        constexpr float hi = sizeof(E) == 1 ? 255.0f : 65535.0f;
        const float f = (static_cast<float>(v) - in_off) * in_step;
        float q = std::nearbyint(f * out_inv + out_off);
        if (!(q >= 0.0f)) q = 0.0f;
        if (q > hi) q = hi;
        *out.element_ptr(4, di) = static_cast<E>(q);
      } else {
        *out.element_ptr(4, di) = v;
      }
    });
  }
}

// Byte i of every 128-byte vector of a block takes byte (i + shift) mod 128;
// in each 32-byte group only the first `keep` bytes survive, the rest are 0.
void rotate_block(uint8_t* dst, uint8_t const* src, unsigned shift, unsigned group, unsigned keep) {
  for (unsigned v = 0; v < 2048; v += 128)
    for (unsigned i = 0; i < 128; ++i) dst[v + i] = i % group < keep ? src[v + (i + shift) % 128] : 0;
}

template <class T>
GraphStatus crouton_slice(T& out, T const& in, dims4 const& o, uint32_t const s[4]) {
  constexpr unsigned es = T::element_size;
  const CroutonGrid<T> gi(in), go(out);
  const dims4 e = dims_of(in);
  // The kernels write from the origin of the output's first block.
  const bool out_aligned = go.starts_at_block_origin();
  if (s[3] == 0 && out_aligned && gi.pad[3] % 32 == 0) {
    const uint32_t r = s[1] + gi.pad[1], c = s[2] + gi.pad[2];
    void** first_in = gi.entry_padded(s[0] + gi.pad[0], r, c, gi.pad[3]);
    void** first_out = go.entry_padded(go.pad[0], go.pad[1], go.pad[2], go.pad[3]);
    for (unsigned b = 0; b < o[0]; ++b) {
      const CroutonBatchDesc di{trisk::ops_int::table_addr(first_in + b * gi.per_batch), gi.depth_blocks,
                                gi.row_blocks, 0, 0, 0};
      const CroutonBatchDesc dout{trisk::ops_int::table_addr(first_out + b * go.per_batch), go.depth_blocks,
                                  go.row_blocks, o[2], o[1], o[3]};
      if constexpr (es == 1) {
        align_crouton_b(&dout, &di, (r % 8) * 8 + c % 8);
      } else {
        align_crouton_h(&dout, &di, c % 4, r % 8);
      }
    }
    return 0;
  }
  // Blocks are paired by table position: only for one padded block grid in
  // batch, rows and columns, one depth block each side starting at depth 0.
  const bool same_grid = gi.max_dims[0] == go.max_dims[0] && gi.max_dims[1] == go.max_dims[1] &&
                         gi.max_dims[2] == go.max_dims[2] && gi.pad[0] == go.pad[0] && gi.pad[1] == go.pad[1] &&
                         gi.pad[2] == go.pad[2];
  if (s[0] == 0 && s[1] == 0 && s[2] == 0 && e[3] <= 32 && s[3] + o[3] <= 32 && gi.starts_at_block_origin() &&
      same_grid && gi.max_dims[3] == 32 && go.max_dims[3] == 32 && go.pad[3] == 0) {
    const unsigned n = out.blocktab_len();
    void** ti = gi.table;
    void** to = go.table;
    for (unsigned k = 0; k < n; ++k)
      rotate_block(static_cast<uint8_t*>(to[k]), static_cast<uint8_t const*>(ti[k]), es == 1 ? s[3] : 4 * s[3],
                   es == 1 ? 32 : 128, es == 1 ? o[3] : 4 * o[3]);
    return 0;
  }
  warn_reference();
  copy_elements(out, in, o, s);
  return 0;
}

}  // namespace

template <class T>
GraphStatus aligned_slice(T& out, T const& in, TensorShape<4> const& offsets) {
  const dims4 o = dims_of(out), e = dims_of(in);
  if (!window_inside(o, e, offsets)) return -1;
  const uint32_t s[4] = {offsets.dim(0), offsets.dim(1), offsets.dim(2), offsets.dim(3)};
  if constexpr (is_crouton_v<T> && elem_bytes_v<T> <= 2) {
    return crouton_slice(out, in, o, s);
  } else if constexpr (!std::is_same_v<T, Tensor> && elem_bytes_v<T> <= 2) {
    const uint32_t zero[4] = {0, 0, 0, 0};
    const slice_pad_params p{elem_bytes_v<T>, 0, out.raw_data(), const_cast<T&>(in).raw_data(), e[0], e[1], e[2],
                             e[3]};
    return slice_pad_copy_4d(p, zero, s, o.data());
  } else {
    warn_reference();
    copy_elements(out, in, o, s);
    return 0;
  }
}

// One implementation per tensor type (the tests call them directly too).
template GraphStatus aligned_slice<QUint8CroutonTensor_TCM>(QUint8CroutonTensor_TCM&, QUint8CroutonTensor_TCM const&, TensorShape<4> const&);
template GraphStatus aligned_slice<QUint8CroutonTensor>(QUint8CroutonTensor&, QUint8CroutonTensor const&, TensorShape<4> const&);
template GraphStatus aligned_slice<QUint16CroutonTensor_TCM>(QUint16CroutonTensor_TCM&, QUint16CroutonTensor_TCM const&, TensorShape<4> const&);
template GraphStatus aligned_slice<QUint16CroutonTensor>(QUint16CroutonTensor&, QUint16CroutonTensor const&, TensorShape<4> const&);
template GraphStatus aligned_slice<QuantUint8Tensor>(QuantUint8Tensor&, QuantUint8Tensor const&, TensorShape<4> const&);
template GraphStatus aligned_slice<QuantUint8Tensor_TCM>(QuantUint8Tensor_TCM&, QuantUint8Tensor_TCM const&, TensorShape<4> const&);
template GraphStatus aligned_slice<QuantUint16Tensor>(QuantUint16Tensor&, QuantUint16Tensor const&, TensorShape<4> const&);
template GraphStatus aligned_slice<QuantUint16Tensor_TCM>(QuantUint16Tensor_TCM&, QuantUint16Tensor_TCM const&, TensorShape<4> const&);
template GraphStatus aligned_slice<F16CroutonTensor_TCM>(F16CroutonTensor_TCM&, F16CroutonTensor_TCM const&, TensorShape<4> const&);
template GraphStatus aligned_slice<F16CroutonTensor>(F16CroutonTensor&, F16CroutonTensor const&, TensorShape<4> const&);
template GraphStatus aligned_slice<PlainFloat16Tensor>(PlainFloat16Tensor&, PlainFloat16Tensor const&, TensorShape<4> const&);
template GraphStatus aligned_slice<PlainFloat16Tensor_TCM>(PlainFloat16Tensor_TCM&, PlainFloat16Tensor_TCM const&, TensorShape<4> const&);
template GraphStatus aligned_slice<BFloat16CroutonTensor_TCM>(BFloat16CroutonTensor_TCM&, BFloat16CroutonTensor_TCM const&, TensorShape<4> const&);
template GraphStatus aligned_slice<BFloat16CroutonTensor>(BFloat16CroutonTensor&, BFloat16CroutonTensor const&, TensorShape<4> const&);
template GraphStatus aligned_slice<PlainBFloat16Tensor>(PlainBFloat16Tensor&, PlainBFloat16Tensor const&, TensorShape<4> const&);
template GraphStatus aligned_slice<PlainBFloat16Tensor_TCM>(PlainBFloat16Tensor_TCM&, PlainBFloat16Tensor_TCM const&, TensorShape<4> const&);
template GraphStatus aligned_slice<PlainFloatTensor_TCM>(PlainFloatTensor_TCM&, PlainFloatTensor_TCM const&, TensorShape<4> const&);
template GraphStatus aligned_slice<Int32Tensor>(Int32Tensor&, Int32Tensor const&, TensorShape<4> const&);
template GraphStatus aligned_slice<Int32Tensor_TCM>(Int32Tensor_TCM&, Int32Tensor_TCM const&, TensorShape<4> const&);
template GraphStatus aligned_slice<Int32CroutonTensor>(Int32CroutonTensor&, Int32CroutonTensor const&, TensorShape<4> const&);
template GraphStatus aligned_slice<Int32CroutonTensor_TCM>(Int32CroutonTensor_TCM&, Int32CroutonTensor_TCM const&, TensorShape<4> const&);
template GraphStatus aligned_slice<Tensor>(Tensor&, Tensor const&, TensorShape<4> const&);

ZP_REGISTER_OPS(
    trisk::op<"q::AlignedSlice", &aligned_slice<QUint8CroutonTensor_TCM>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<QUint8CroutonTensor>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<QUint16CroutonTensor_TCM>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<QUint16CroutonTensor>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<QuantUint8Tensor>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<QuantUint8Tensor_TCM>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<QuantUint16Tensor>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<QuantUint16Tensor_TCM>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<F16CroutonTensor_TCM>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<F16CroutonTensor>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<PlainFloat16Tensor>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<PlainFloat16Tensor_TCM>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<BFloat16CroutonTensor_TCM>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<BFloat16CroutonTensor>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<PlainBFloat16Tensor>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<PlainBFloat16Tensor_TCM>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<PlainFloatTensor_TCM>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<Int32Tensor>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<Int32Tensor_TCM>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<Int32CroutonTensor>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<Int32CroutonTensor_TCM>, 4>,
    trisk::op<"q::AlignedSlice", &aligned_slice<Tensor>, 4>);
