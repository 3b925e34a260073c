// Broadcast: each output coordinate reads the input at the same coordinate
// where the extents agree and at 0 where the input's extent is 1. An input
// extent that is neither is refused in every form (-1 and a line).
#include "ops/elementwise/broadcast.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "engine/tensor/tile_ext.h"
#include "kernels/include/conversion_kernels.h"
#include "ops/common/op_util.h"
#include "ops/common/signature_text.h"

namespace {

// Replicates a tensor along its size-1 axes in three ways. The generic form walks the output and
// moves each value through the tensors' interfaces as a float. The tile form copies raw elements
// when both sides share one quantization and requantizes element by element when they do not. The
// last form fills 8-bit crouton blocks from a single pixel. The first two rely on extents_fit
// before src_coord maps an output coordinate back to the input. Each returns 0 on success and -1
// on refusal.
constexpr char kLogFile[] = "broadcast";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// Only the input may stretch: 1x1x1x8 fits 1x4x4x8, while an input extent of 3 against an output
// extent of 1 fails. The first bad axis ends the check.
bool extents_fit(dims4 const& o, dims4 const& i) {
  for (unsigned k = 0; k < 4; ++k) {
    if (i[k] != 1 && i[k] != o[k]) {
      OPLOG_ERROR("broadcast: input %ux%ux%ux%u does not broadcast to the output %ux%ux%ux%u", i[0], i[1], i[2], i[3],
                  o[0], o[1], o[2], o[3]);
      return false;
    }
  }
  return true;
}

// Valid only after extents_fit, which leaves 1 as the sole differing input extent: for 1 against
// 4, coordinate 3 maps to 0.
unsigned src_coord(dims4 const& o, dims4 const& i, unsigned k, unsigned v) { return i[k] == o[k] ? v : 0; }

template <class T>
int64_t saturate_q(float y) {
  using E = typename T::element_type;
  constexpr int64_t lo = std::is_signed_v<E> ? int64_t{INT32_MIN} : 0;
  constexpr int64_t hi = sizeof(E) == 1 ? 255 : sizeof(E) == 2 ? 65535 : int64_t{INT32_MAX};
  // A NaN fails both range tests below and would reach the integer cast, which is undefined for
  // it.
  if (std::isnan(y)) return lo;
  const float r = std::nearbyint(y);
  if (r <= static_cast<float>(lo)) return lo;
  // INT32_MAX rounds up to 2147483648 as a float, so testing with >= before the cast keeps every
  // remaining value within range.
  if (r >= static_cast<float>(hi)) return hi;
  return static_cast<int64_t>(r);
}

}  // namespace

template <class T>
GraphStatus broadcast_impl(T& out, T const& in) {
  using trisk::ops_int::element_at;
  const dims4 o = dims_of(out), i = dims_of(in);
  // An output with no batches succeeds here whatever the input's shape.
  if (o[0] == 0) return 0;
  if (!extents_fit(o, i) || !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in))
    return -1;
  trisk::ops_int::for_each_element(o, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    trisk::InterfaceRef ri, ro;
    void const* pi = element_at(in, src_coord(o, i, 0, b), src_coord(o, i, 1, h), src_coord(o, i, 2, w),
                                src_coord(o, i, 3, d), &ri);
    const float x = ri.read_float(pi);
    void* po = element_at(out, b, h, w, d, &ro);
    ro.write_float(po, x);
  });
  return 0;
}

template <class T>
GraphStatus broadcast_tile_impl(T& out, T const& in) {
  const dims4 o = dims_of(out), i = dims_of(in);
  if (zeltodsp_log_level() > 10) {
    using trisk::ops_int::zd;
    char const* sig = trisk::ops_int::joined_text<"int broadcast_tile_impl(TType &, const TType &) [TType = ",
                                                  trisk::ops_int::tensor_type_text<T>, "]">();
    zeltodsp_log(11, "%s:54:Broadcast.... in: (%zd, %zd, %zd %zd) out: (%zd, %zd, %zd %zd) %s \n", kLogFile,
                 zd(i[0]), zd(i[1]), zd(i[2]), zd(i[3]), zd(o[0]), zd(o[1]), zd(o[2]), zd(o[3]), sig);
  }
  if (trisk::ops_int::count_of(o) != 0 && !extents_fit(o, i)) return -1;
  constexpr unsigned N = T::element_size;
  bool tiles = true;
  // Raw codes can be copied only if they mean the same on both sides: code 10 at offset 0 is 5.0
  // with scale 0.5 but 2.5 with scale 0.25. Types without quantization keep tiles true.
  if constexpr (T::is_quantized) {
    tiles = in.interface_scale() == out.interface_scale() && in.interface_offset() == out.interface_offset();
  }
  if (tiles) {
    tileExt::raw_copy_by_tiles<N>(out, in, 0x80);
    return 0;
  }
  if constexpr (T::is_quantized) {
    if (o[0] == 0) return 0;
    const float inv = out.interface_scale_recip(), off = static_cast<float>(out.interface_offset());
    const float s_in = in.interface_scale();
    const int32_t z_in = in.interface_offset();
    trisk::ops_int::for_each_element(o, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      long si[4] = {long(src_coord(o, i, 0, b)), long(src_coord(o, i, 1, h)), long(src_coord(o, i, 2, w)),
                    long(src_coord(o, i, 3, d))};
      long di[4] = {long(b), long(h), long(w), long(d)};
      // The subtraction runs in 64 bits so int32 codes cannot overflow. Code 30 with offset 10 and
      // scale 0.5 is 10.0; an output scale of 0.25 and offset 5 then give 10 x 4 + 5 = 45.
      const float x = static_cast<float>(static_cast<int64_t>(*in.element_ptr(4, si)) - z_in) * s_in;
      *out.element_ptr(4, di) = static_cast<typename T::element_type>(saturate_q<T>(std::fmaf(x, inv, off)));
    });
  }
  return 0;
}

template <class T, class P>
GraphStatus broadcast_1x1x1xd_to_1xnxnxd(T& out, T const& in, P const& params) {
  const dims4 o = dims_of(out), i = dims_of(in);
  if (i[0] != 1 || i[1] != 1 || i[2] != 1 || i[3] != o[3]) {
    OPLOG_ERROR("broadcast: input %ux%ux%ux%u is not one pixel of the output's %u channels", i[0], i[1], i[2], i[3],
                o[3]);
    return -1;
  }
  // Rounded up to whole blocks of 32 channels: 40 channels need 2.
  const unsigned nd = (o[3] + 31) / 32;
  const unsigned out_depth_blocks = out.shape_ptr()->max_dims[3] / 32, n_out = out.blocktab_len();
  void* const* ot = out.blocktab_ptr();
  void* const* it = in.blocktab_ptr();
  if (params.total_storage_elements() < 3 || params.storage_word() == nullptr || in.blocktab_len() < nd ||
      out_depth_blocks < nd || (n_out != 0 && ot == nullptr) || (nd != 0 && it == nullptr)) {
    OPLOG_ERROR("broadcast: the input's %u depth blocks or the parameter words are missing", nd);
    return -1;
  }
  // Both tables are checked before the first write, so a null block leaves the output untouched.
  for (unsigned k = 0; k < nd; ++k)
    if (it[k] == nullptr) return -1;
  for (unsigned j = 0; j < n_out; ++j)
    if (ot[j] == nullptr) return -1;
  // Every block of the output (all batches and block positions): its depth
  // block's 32 channels of the input pixel at every position.
  for (unsigned j = 0; j < n_out; ++j) {
    // Depth varies fastest in the block table: with 2 depth blocks, even j take input block 0 and
    // odd j take block 1.
    const unsigned k = j % out_depth_blocks;
    auto* dst = static_cast<uint8_t*>(ot[j]);
    if (k >= nd) continue;  // depth padding beyond the channels
    auto const* src = static_cast<uint8_t const*>(it[k]);
    // 64 positions of 32 bytes fill 2048 bytes per block; with 40 channels, the second block's
    // copy carries the input's 24 padding channels along.
    for (unsigned p = 0; p < 64; ++p) std::memcpy(dst + 32 * p, src, 32);
  }
  int32_t const* w = static_cast<int32_t const*>(params.storage_word());
  // Runs in place after the fill, with ot as both source and destination, over all n_out blocks. A
  // zero first word leaves the input's codes as copied.
  if (w[0] != 0 && n_out != 0)
    requantize_crouton_u8(ot, ot, static_cast<int32_t>(n_out), static_cast<uint32_t>(w[1]), static_cast<uint32_t>(w[2]));
  return 0;
}

template GraphStatus broadcast_impl(Tensor&, Tensor const&);
template GraphStatus broadcast_tile_impl(QuantUint8Tensor&, QuantUint8Tensor const&);
template GraphStatus broadcast_tile_impl(QUint8CroutonTensor&, QUint8CroutonTensor const&);
template GraphStatus broadcast_tile_impl(QuantUint16Tensor&, QuantUint16Tensor const&);
template GraphStatus broadcast_tile_impl(QuantInt32Tensor&, QuantInt32Tensor const&);
template GraphStatus broadcast_tile_impl(PlainFloatTensor&, PlainFloatTensor const&);
template GraphStatus broadcast_1x1x1xd_to_1xnxnxd(QUint8CroutonTensor&, QUint8CroutonTensor const&, Int32Tensor const&);

// Each use yields two registrations, the second for the type with _TCM pasted on, such as
// QuantUint8Tensor_TCM.
#define ZP_BCAST(T) trisk::op<"q::Broadcast", &broadcast_tile_impl<T>>, trisk::op<"q::Broadcast", &broadcast_tile_impl<T##_TCM>>

ZP_REGISTER_OPS(
    trisk::op<"q::ResizeBilinear.crouton_broadcast", &broadcast_1x1x1xd_to_1xnxnxd<QUint8CroutonTensor, Int32Tensor>>,
    trisk::op<"q::ResizeBilinear.crouton_broadcast.tcm",
              &broadcast_1x1x1xd_to_1xnxnxd<QUint8CroutonTensor_TCM, Int32Tensor>>,
    trisk::op<"q::Broadcast", &broadcast_impl<Tensor>>, ZP_BCAST(QuantUint8Tensor), ZP_BCAST(QUint8CroutonTensor),
    ZP_BCAST(QuantUint16Tensor), ZP_BCAST(QUint16CroutonTensor), ZP_BCAST(QuantInt32Tensor),
    ZP_BCAST(PlainFloatTensor), ZP_BCAST(Int32Tensor), ZP_BCAST(PlainFloat16Tensor), ZP_BCAST(F16CroutonTensor),
    ZP_BCAST(PlainBFloat16Tensor), ZP_BCAST(BFloat16CroutonTensor));
