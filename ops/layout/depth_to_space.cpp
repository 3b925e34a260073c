// Depth to space: the DCR and CRD references over every type, the 2 x 2
// crouton kernel paths (CRD 8- and 16-bit, DCR 16-bit) and the short-depth
// crouton-to-flat path. The kernel paths move stored values unchanged, so
// they take the output's quantization to be the input's; they are taken only
// for shapes, pads and depths the kernels serve, everything else runs the
// reference of the same order.
#include "ops/layout/depth_to_space.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_registry.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/space_depth.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/element_move.h"
#include "ops/common/op_util.h"
#include "ops/common/value_tensor.h"

namespace {

constexpr char kLogFile[] = "depth_to_space";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

int32_t trunc_to_int(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

struct Lines {
  int warn, block, divide;
};
constexpr Lines kDcr{29, 33, 38}, kCrd{67, 71, 76};

void warn_reference(int line, dims4 const& ei, dims4 const& eo) {
  if (zeltodsp_log_level() <= 0) return;
  zeltodsp_log(1,
               line == 29 ? "%s:29:WARNING:Depth to space using reference code! in(b x h x w x d)=%zdx%zdx%zdx%zd, "
                            "out(b x h x w x d)=%zdx%zdx%zdx%zd\n"
                          : "%s:67:WARNING:Depth to space using reference code! in(b x h x w x d)=%zdx%zdx%zdx%zd, "
                            "out(b x h x w x d)=%zdx%zdx%zdx%zd\n",
               kLogFile, zd(ei[0]), zd(ei[1]), zd(ei[2]), zd(ei[3]), zd(eo[0]), zd(eo[1]), zd(eo[2]), zd(eo[3]));
}

bool block_at_least_one(int line, int32_t bh, int32_t bw) {
  if (bh >= 1 && bw >= 1) return true;
  zeltodsp_log(0,
               line == 33 ? "%s:33::ERROR:Block size must be greater than or equal to 1.\n"
                          : "%s:71::ERROR:Block size must be greater than or equal to 1.\n",
               kLogFile);
  return false;
}

bool block_divides_depth(int line, dims4 const& ei, int32_t bh, int32_t bw) {
  const uint64_t prod = uint64_t(uint32_t(bh)) * uint32_t(bw);
  if (prod != 0 && ei[3] % prod == 0) return true;
  zeltodsp_log(0,
               line == 38 ? "%s:38::ERROR:The depth size of the input tensor %zu must be divisible by block_size %d * "
                            "block_size %d\n"
                          : "%s:76::ERROR:The depth size of the input tensor %zu must be divisible by block_size %d * "
                            "block_size %d\n",
               kLogFile, static_cast<size_t>(ei[3]), static_cast<int>(bh), static_cast<int>(bw));
  return false;
}

bool read_blocks(Tensor const& block, int32_t& bh, int32_t& bw) {
  if (depth_to_space_blocks(block, bh, bw)) return true;
  OPLOG_ERROR("depth to space block-size operand holds fewer than two values");
  return false;
}

// Elements (b < B, oh < OH, ow < OW, od < OD) in the order's mapping.
template <bool Crd, class TOut, class TIn>
void move_elements(TOut& out, TIn const& in, dims4 const& eo, unsigned B, uint32_t bh, uint32_t bw) {
  const trisk::ops_int::ElementMove<TOut, TIn> move(out, in);
  const uint32_t OD = eo[3];
  for (unsigned b = 0; b < B; ++b)
    for (unsigned oh = 0; oh < eo[1]; ++oh)
      for (unsigned ow = 0; ow < eo[2]; ++ow) {
        const uint32_t dh = oh % bh, dw = ow % bw;
        for (unsigned od = 0; od < OD; ++od) {
          const uint32_t id = Crd ? od * bh * bw + dh * bw + dw : (dh * bw + dw) * OD + od;
          move(out, b, oh, ow, od, in, b, oh / bh, ow / bw, id);
        }
      }
}

template <bool Crd, class T>
int reference(T& out, T const& in, Tensor const& block) {
  constexpr Lines L = Crd ? kCrd : kDcr;
  const dims4 ei = dims_of(in), eo = dims_of(out);
  int32_t bh, bw;
  if (!read_blocks(block, bh, bw)) return -1;
  warn_reference(L.warn, ei, eo);
  if (!block_at_least_one(L.block, bh, bw) || !block_divides_depth(L.divide, ei, bh, bw)) return -1;
  if (ei[0] == 0) return 0;
  if (!depth_to_space_output_fits(kLogFile, out, in, bh, bw)) return -1;
  move_elements<Crd>(out, in, eo, ei[0], uint32_t(bh), uint32_t(bw));
  return 0;
}

template <class T>
constexpr bool is_crouton() {
  if constexpr (std::is_same_v<T, Tensor>) {
    return false;
  } else {
    return T::layout::is_indirect;
  }
}

// The 2 x 2 kernel paths' common conditions: a 2 x 2 block, the exact batch
// count, an output the mapping covers, both tables starting at whole blocks.
template <class T>
bool kernel_shape(T const& out, T const& in, dims4 const& eo, dims4 const& ei, int32_t bh, int32_t bw) {
  if (bh != 2 || bw != 2 || eo[0] != ei[0] || eo[1] > 2 * ei[1] || eo[2] > 2 * ei[2] || 4 * uint64_t{eo[3]} > ei[3])
    return false;
  if (!trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) return false;
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  return gi.block_aligned() && go.block_aligned();
}

template <class T, class Kernel>
void run_2x2(T& out, T const& in, dims4 const& eo, dims4 const& ei, Kernel kernel) {
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  const uint32_t ow = eo[2] < 2 * ei[2] ? eo[2] : 2 * ei[2], oh = eo[1] < 2 * ei[1] ? eo[1] : 2 * ei[1];
  for (unsigned b = 0; b < eo[0]; ++b) {
    const CroutonBatchDesc di = gi.desc(b, ei[2], ei[1], ei[3]);
    const CroutonBatchDesc dout = go.desc(b, ow, oh, eo[3]);
    kernel(&dout, &di);
  }
}

}  // namespace

bool depth_to_space_output_fits(char const* file, Tensor const& out, Tensor const& in, int32_t bh, int32_t bw) {
  const dims4 ei = dims_of(in), eo = dims_of(out);
  const uint64_t h = uint32_t(bh), w = uint32_t(bw);
  if (eo[0] < ei[0] || eo[1] > ei[1] * h || eo[2] > ei[2] * w || eo[3] * h * w > ei[3]) {
    zeltodsp_log(0, "%s:%d::ERROR:depth to space output %ux%ux%ux%u is not within the input %ux%ux%ux%u with a %dx%d block\n",
                 file, __LINE__, eo[0], eo[1], eo[2], eo[3], ei[0], ei[1], ei[2], ei[3], static_cast<int>(bh),
                 static_cast<int>(bw));
    return false;
  }
  if (!trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
    zeltodsp_log(0, "%s:%d::ERROR:depth to space tensor without storage for its extent\n", file, __LINE__);
    return false;
  }
  return true;
}

bool depth_to_space_blocks(Tensor const& block, int32_t& bh, int32_t& bw) {
  if (!trisk::ops_int::holds_depth(block, 2)) return false;
  trisk::InterfaceRef r0, r1;
  void const* p0 = trisk::ops_int::element_at(block, 0, 0, 0, 0, &r0);
  void const* p1 = trisk::ops_int::element_at(block, 0, 0, 0, 1, &r1);
  bh = trunc_to_int(r0.read_float(p0));
  bw = trunc_to_int(r1.read_float(p1));
  return true;
}

template <class T>
int depth_to_space_ref_impl_v(T& out, T const& in, Tensor const& block) {
  return reference<false>(out, in, block);
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class T>
[[gnu::used]] int depth_to_space_ref_impl(T& out, T const& in, Tensor const& block) {
  return depth_to_space_ref_impl_v<trisk::value_tensor_t<T>>(out, in, block);
}

template <class T>
int depth_to_space_crd_ref_impl_v(T& out, T const& in, Tensor const& block) {
  return reference<true>(out, in, block);
}
template <class T>
[[gnu::used]] int depth_to_space_crd_ref_impl(T& out, T const& in, Tensor const& block) {
  return depth_to_space_crd_ref_impl_v<trisk::value_tensor_t<T>>(out, in, block);
}

// CRD 2 x 2 on croutons through the kernels; the reference otherwise.
template <class T>
int d2s_crd_opt_impl_v(T& out, T const& in, Int32Tensor const& block) {
  if constexpr (is_crouton<T>()) {
    const dims4 ei = dims_of(in), eo = dims_of(out);
    int32_t bh = 0, bw = 0;
    if (depth_to_space_blocks(block, bh, bw) && kernel_shape(out, in, eo, ei, bh, bw)) {
      const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
      if constexpr (T::element_size == 1) {
        run_2x2(out, in, eo, ei, depth2space2x2_crd_b);
        return 0;
      } else {
        // The 16-bit kernel reads four input chunks for every output chunk.
        if (gi.depth_blocks >= 4 * go.depth_blocks) {
          run_2x2(out, in, eo, ei, depth2space2x2_crd_h);
          return 0;
        }
      }
    }
  }
  return depth_to_space_crd_ref_impl(out, in, block);
}
template <class T>
[[gnu::used]] int d2s_crd_opt_impl(T& out, T const& in, Int32Tensor const& block) {
  return d2s_crd_opt_impl_v<trisk::value_tensor_t<T>>(out, in, block);
}

template <class T>
int d2s_dcr_bsw2(T& out, T const& in, Int32Tensor const& block, int32_t bh) {
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  if (bh != 2 || gi.pad[1] % 8 != 0 || gi.pad[2] % 4 != 0) {
    zeltodsp_log(0, "%s:190::ERROR:Fatal error in %s function\n", kLogFile, "d2s_dcr_bsw2");
    return -1;
  }
  const dims4 ei = dims_of(in), eo = dims_of(out);
  // The kernel makes the DCR order for 16 or whole chunks of output channels.
  const bool depth_served = eo[3] == 16 ? gi.depth_blocks >= 2 : eo[3] % 32 == 0 && gi.depth_blocks >= 4 * go.depth_blocks;
  if (!depth_served || !kernel_shape(out, in, eo, ei, 2, 2)) return depth_to_space_ref_impl(out, in, block);
  run_2x2(out, in, eo, ei, depth2space2x2_dcr_h);
  return 0;
}

template <class T>
int d2s_dcr_opt_impl_v(T& out, T const& in, Int32Tensor const& block) {
  int32_t bh = 0, bw = 0;
  if (!read_blocks(block, bh, bw)) return -1;
  if (bw != 2) {
    zeltodsp_log(0, "%s:237::ERROR:Fatal error in %s function\n", kLogFile, "d2s_dcr_opt_impl");
    return -1;
  }
  return d2s_dcr_bsw2(out, in, block, bh);
}
template <class T>
[[gnu::used]] int d2s_dcr_opt_impl(T& out, T const& in, Int32Tensor const& block) {
  return d2s_dcr_opt_impl_v<trisk::value_tensor_t<T>>(out, in, block);
}

// CRD from a one-chunk crouton into flat rows: the kernels for 2 x 2 blocks
// they serve, else the reference loop (which checks the block).
template <class TOut, class TIn>
int d2s_crd_shortd_flatout_impl_v(TOut& out, TIn const& in, Int32Tensor const& block) {
  const dims4 ei = dims_of(in), eo = dims_of(out);
  int32_t bh, bw;
  if (!read_blocks(block, bh, bw)) return -1;
  if constexpr (!std::is_same_v<TIn, Tensor>) {
    constexpr bool b8 = TIn::element_size == 1;
    const trisk::ops_int::CroutonGrid<TIn> gi(in);
    const bool zero_offsets = gi.pad[0] == 0 && gi.pad[1] == 0 && gi.pad[2] == 0 && gi.pad[3] == 0;
    const bool served = bh == 2 && bw == 2 && ei[3] <= 32 && eo[3] <= 8 && eo[3] >= (b8 ? 1u : 2u) && zero_offsets &&
                        eo[0] == ei[0] && eo[1] >= 2 && eo[2] >= 2 && eo[1] % 2 == 0 && eo[2] % 2 == 0 && eo[1] <= 2 * ei[1] && eo[2] <= 2 * ei[2] &&
                        4 * eo[3] <= ei[3] && trisk::ops_int::storage_covers_dims(in) &&
                        trisk::ops_int::storage_covers_dims(out);
    if (served) {
      auto* data = static_cast<typename TOut::element_type*>(out.raw_data());
      const uint64_t per_batch = uint64_t{eo[1]} * eo[2] * eo[3];
      for (unsigned b = 0; b < ei[0]; ++b) {
        const CroutonBatchDesc di = gi.desc(b, ei[2], ei[1], ei[3]);
        auto* dst = data + b * per_batch;
        if constexpr (b8) {
          d2s_crd_shortd_flatout_u8(reinterpret_cast<uint8_t*>(dst), &di, 8, int32_t(eo[1]), int32_t(eo[2]),
                                    int32_t(eo[3]), 2);
        } else {
          d2s_crd_shortd_flatout_u16(reinterpret_cast<uint16_t*>(dst), &di, 8, int32_t(eo[1]), int32_t(eo[2]),
                                     int32_t(eo[3]), 2);
        }
      }
      return 0;
    }
  }
  if (zeltodsp_log_level() > 0)
    zeltodsp_log(1, "%s:284:WARNING:d2s_crd.shortD.flatout using reference codes\n", kLogFile);
  if (!block_at_least_one(kCrd.block, bh, bw)) return -1;
  if (ei[0] == 0) return 0;
  if (!depth_to_space_output_fits(kLogFile, out, in, bh, bw)) return -1;
  move_elements<true>(out, in, eo, ei[0], uint32_t(bh), uint32_t(bw));
  return 0;
}
template <class TOut, class TIn>
[[gnu::used]] int d2s_crd_shortd_flatout_impl(TOut& out, TIn const& in, Int32Tensor const& block) {
  return d2s_crd_shortd_flatout_impl_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, in, block);
}

#define ZP_D2S_REF(T)                                                      \
  template int depth_to_space_ref_impl(T&, T const&, Tensor const&);     \
  template int depth_to_space_crd_ref_impl(T&, T const&, Tensor const&)
ZP_D2S_REF(Tensor);
ZP_D2S_REF(PlainFloatTensor);
ZP_D2S_REF(PlainFloatTensor_TCM);
ZP_D2S_REF(QuantUint8Tensor);
ZP_D2S_REF(QuantUint8Tensor_TCM);
ZP_D2S_REF(QUint8CroutonTensor);
ZP_D2S_REF(QUint8CroutonTensor_TCM);
ZP_D2S_REF(QuantUint16Tensor);
ZP_D2S_REF(QuantUint16Tensor_TCM);
ZP_D2S_REF(QUint16CroutonTensor);
ZP_D2S_REF(QUint16CroutonTensor_TCM);
ZP_D2S_REF(F16CroutonTensor);
ZP_D2S_REF(F16CroutonTensor_TCM);
ZP_D2S_REF(BFloat16CroutonTensor);
ZP_D2S_REF(BFloat16CroutonTensor_TCM);
ZP_D2S_REF(PlainFloat16Tensor);
ZP_D2S_REF(PlainFloat16Tensor_TCM);
ZP_D2S_REF(PlainBFloat16Tensor);
ZP_D2S_REF(PlainBFloat16Tensor_TCM);
ZP_D2S_REF(FloatCroutonTensor);
ZP_D2S_REF(FloatCroutonTensor_TCM);
// The memory-class-free forms, for the bodies of other files that take them.
ZP_D2S_REF(PlainFloatTensor::ValueBase);
ZP_D2S_REF(QuantUint8Tensor::ValueBase);
ZP_D2S_REF(QuantUint16Tensor::ValueBase);
ZP_D2S_REF(PlainFloat16Tensor::ValueBase);
ZP_D2S_REF(PlainBFloat16Tensor::ValueBase);
ZP_D2S_REF(FloatCroutonTensor::ValueBase);
ZP_D2S_REF(QUint8CroutonTensor::ValueBase);
ZP_D2S_REF(QUint16CroutonTensor::ValueBase);
ZP_D2S_REF(F16CroutonTensor::ValueBase);
ZP_D2S_REF(BFloat16CroutonTensor::ValueBase);
#undef ZP_D2S_REF

namespace {

template <class T>
using d2s = trisk::op<"q::DepthToSpace", &depth_to_space_ref_impl<T>, 4>;
template <class T>
using d2s_crd = trisk::op<"q::DepthToSpace_crd", &depth_to_space_crd_ref_impl<T>, 4>;
template <class T>
using crd_opt = trisk::op<"q::d2s_crd_opt", &d2s_crd_opt_impl<T>, 4>;
template <class TOut, class TIn>
using flatout = trisk::op<"q::d2s_crd.shortD.flatout", &d2s_crd_shortd_flatout_impl<TOut, TIn>, 4>;

// The dcr_opt catch-all is the DCR reference over an int32 block operand.
int d2s_dcr_opt_generic(Tensor& out, Tensor const& in, Int32Tensor const& block) {
  return depth_to_space_ref_impl<Tensor>(out, in, block);
}

constexpr auto kCf = &trisk::register_tensor_type<FloatCroutonTensor>;
constexpr auto kCfTcm = &trisk::register_tensor_type<FloatCroutonTensor_TCM>;

}  // namespace

ZP_REGISTER_OPS(
    d2s<Tensor>, d2s<PlainFloatTensor>, d2s<PlainFloatTensor_TCM>, d2s<QuantUint8Tensor>, d2s<QuantUint8Tensor_TCM>,
    d2s<QUint8CroutonTensor_TCM>, d2s<QUint8CroutonTensor>, d2s<QuantUint16Tensor>, d2s<QuantUint16Tensor_TCM>,
    d2s<QUint16CroutonTensor_TCM>, d2s<QUint16CroutonTensor>, d2s<F16CroutonTensor>, d2s<F16CroutonTensor_TCM>,
    d2s<BFloat16CroutonTensor>, d2s<BFloat16CroutonTensor_TCM>, d2s<PlainFloat16Tensor>, d2s<PlainFloat16Tensor_TCM>,
    d2s<PlainBFloat16Tensor>, d2s<PlainBFloat16Tensor_TCM>,
    trisk::op_impl<"q::DepthToSpace", "", trisk::op_class_for_t<&depth_to_space_ref_impl<FloatCroutonTensor>, 4>, kCf>,
    trisk::op_impl<"q::DepthToSpace", "", trisk::op_class_for_t<&depth_to_space_ref_impl<FloatCroutonTensor_TCM>, 4>,
                   kCfTcm>,
    d2s_crd<Tensor>, d2s_crd<PlainFloatTensor>, d2s_crd<PlainFloatTensor_TCM>, d2s_crd<QuantUint8Tensor>,
    d2s_crd<QuantUint8Tensor_TCM>, d2s_crd<QUint8CroutonTensor_TCM>, d2s_crd<QUint8CroutonTensor>,
    d2s_crd<QuantUint16Tensor>, d2s_crd<QuantUint16Tensor_TCM>, d2s_crd<QUint16CroutonTensor_TCM>,
    d2s_crd<QUint16CroutonTensor>, d2s_crd<F16CroutonTensor>, d2s_crd<F16CroutonTensor_TCM>,
    d2s_crd<PlainFloat16Tensor>, d2s_crd<PlainFloat16Tensor_TCM>,
    crd_opt<Tensor>, crd_opt<PlainFloatTensor>, crd_opt<PlainFloatTensor_TCM>, crd_opt<QuantUint8Tensor>,
    crd_opt<QuantUint8Tensor_TCM>, crd_opt<QuantUint16Tensor>, crd_opt<QuantUint16Tensor_TCM>,
    crd_opt<PlainFloat16Tensor>, crd_opt<PlainFloat16Tensor_TCM>, crd_opt<QUint8CroutonTensor>,
    crd_opt<QUint8CroutonTensor_TCM>, crd_opt<QUint16CroutonTensor>, crd_opt<QUint16CroutonTensor_TCM>,
    crd_opt<F16CroutonTensor>, crd_opt<F16CroutonTensor_TCM>,
    trisk::op<"q::d2s_dcr_opt", &d2s_dcr_opt_generic, 4>,
    trisk::op<"q::d2s_dcr_opt", &d2s_dcr_opt_impl<QUint16CroutonTensor_TCM>, 4>,
    trisk::op<"q::d2s_dcr_opt", &d2s_dcr_opt_impl<QUint16CroutonTensor>, 4>,
    flatout<Tensor, Tensor>, flatout<QuantUint8Tensor, QUint8CroutonTensor>,
    flatout<QuantUint8Tensor_TCM, QUint8CroutonTensor_TCM>, flatout<QuantUint16Tensor, QUint16CroutonTensor>,
    flatout<QuantUint16Tensor_TCM, QUint16CroutonTensor_TCM>, flatout<PlainFloat16Tensor, F16CroutonTensor>,
    flatout<PlainFloat16Tensor_TCM, F16CroutonTensor_TCM>);

template int d2s_crd_opt_impl(QUint8CroutonTensor&, QUint8CroutonTensor const&, Int32Tensor const&);
template int d2s_crd_opt_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, Int32Tensor const&);
template int d2s_dcr_opt_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, Int32Tensor const&);
template int d2s_crd_shortd_flatout_impl(QuantUint8Tensor&, QUint8CroutonTensor const&, Int32Tensor const&);
