// Batch to space, reference bodies for every type. Elements are requantized
// for the quantized types and copied for the float ones.
#include "ops/layout/batch_to_space.h"

#include <cstddef>
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/element_move.h"
#include "ops/common/op_util.h"
#include "ops/common/value_tensor.h"

namespace {

// Turns batch entries into rows and columns, one element at a time. A registered wrapper maps its
// tensor type to a value type and calls one body, which reads the two block sizes, refuses
// operands it cannot map before any element is written, then walks the input and sends each
// element to its output position. The input drives the loops, so an output position that no input
// element reaches keeps what it held. The explicit instantiations let other files link against
// bodies that the header only declares.
constexpr char kLogFile[] = "batch_to_space";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// A real block size truncated to unsigned 32 bits; at or below zero (and NaN) 0.
uint32_t block_size(float v) {
  // Written as a negated test because NaN fails every comparison: v <= 0 would let it through to
  // the cast.
  if (!(v > 0.0f)) return 0;
  // As a float this constant is 2^32, the first value that does not fit, so the cast below never
  // sees an out-of-range value. 2.9 becomes 2 and 0.5 becomes 0.
  if (v >= 4294967295.0f) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

}  // namespace

template <class T>
int batch_to_space_ref_impl_v(T& out, T const& in, Tensor const& block) {
  const dims4 ei = dims_of(in), eo = dims_of(out);
  // Must come before the reads below, which take depth positions 0 and 1.
  if (!trisk::ops_int::holds_depth(block, 2)) {
    OPLOG_ERROR("batch to space block operand holds fewer than two values");
    return -1;
  }
  trisk::InterfaceRef r0, r1;
  void const* p0 = trisk::ops_int::element_at(block, 0, 0, 0, 0, &r0);
  void const* p1 = trisk::ops_int::element_at(block, 0, 0, 0, 1, &r1);
  const uint32_t bh = block_size(r0.read_float(p0)), bw = block_size(r1.read_float(p1));
  // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and look like a zero block.
  const uint64_t prod = uint64_t{bh} * bw;
  // A zero product divides nothing.
  if (prod == 0 || ei[0] % prod != 0) {
    zeltodsp_log(0,
                 "%s:32::ERROR:The batch size of the input tensor %zu must be divisible by block_size %zu * block_size "
                 "%zu\n",
                 kLogFile, static_cast<size_t>(ei[0]), static_cast<size_t>(bh), static_cast<size_t>(bw));
    return -1;
  }
  if (zeltodsp_log_level() > 0) zeltodsp_log(1, "%s:35:WARNING:BatchToSpace use reference codes\n", kLogFile);
  // An empty batch passes the divisibility test, since 0 % prod is 0, and succeeds whatever the
  // output's shape. With a zero block it has already failed above.
  if (ei[0] == 0) return 0;
  // eo[0] divides in the loop and d indexes both tensors, so these two extents are checked. Height
  // and width are not, as the loop crops them.
  if (eo[0] == 0 || eo[3] != ei[3]) {
    OPLOG_ERROR("BatchToSpace output %ux%ux%ux%u cannot take input %ux%ux%ux%u", eo[0], eo[1], eo[2], eo[3], ei[0],
                ei[1], ei[2], ei[3]);
    return -1;
  }
  if (!trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("BatchToSpace tensor without storage for its extent");
    return -1;
  }
  const trisk::ops_int::ElementMove<T, T> move(out, in);
  for (unsigned ib = 0; ib < ei[0]; ++ib) {
    // With 8 input batches, 2 output batches and a 2 x 2 block, input batch 5 gives ob 1 and p 2,
    // which is block row 1, column 0.
    const unsigned ob = ib % eo[0], p = ib / eo[0];
    const uint64_t offh = p / bw, offw = p % bw;
    for (unsigned ih = 0; ih < ei[1]; ++ih) {
      // Kept in 64 bits so that a large block cannot wrap back into range. With offh 1, bh 2 and 5
      // output rows, input row 2 lands on row 5 and is dropped.
      const uint64_t oh = offh + uint64_t{ih} * bh;
      if (oh >= eo[1]) continue;
      for (unsigned iw = 0; iw < ei[2]; ++iw) {
        const uint64_t ow = offw + uint64_t{iw} * bw;
        if (ow >= eo[2]) continue;
        for (unsigned d = 0; d < ei[3]; ++d) move(out, ob, unsigned(oh), unsigned(ow), d, in, ib, ih, iw, d);
      }
    }
  }
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class T>
[[gnu::used]] int batch_to_space_ref_impl(T& out, T const& in, Tensor const& block) {
  // The explicit argument picks the shared body; deduction from out and in would instantiate one
  // for each memory class.
  return batch_to_space_ref_impl_v<trisk::value_tensor_t<T>>(out, in, block);
}

// A type that another file calls needs its instantiation here, or that call does not link.
template int batch_to_space_ref_impl(Tensor&, Tensor const&, Tensor const&);
template int batch_to_space_ref_impl(PlainFloatTensor&, PlainFloatTensor const&, Tensor const&);
template int batch_to_space_ref_impl(PlainFloatTensor_TCM&, PlainFloatTensor_TCM const&, Tensor const&);
template int batch_to_space_ref_impl(QuantUint8Tensor&, QuantUint8Tensor const&, Tensor const&);
template int batch_to_space_ref_impl(QuantUint8Tensor_TCM&, QuantUint8Tensor_TCM const&, Tensor const&);
template int batch_to_space_ref_impl(QuantUint16Tensor&, QuantUint16Tensor const&, Tensor const&);
template int batch_to_space_ref_impl(QuantUint16Tensor_TCM&, QuantUint16Tensor_TCM const&, Tensor const&);
template int batch_to_space_ref_impl(PlainFloat16Tensor&, PlainFloat16Tensor const&, Tensor const&);
template int batch_to_space_ref_impl(PlainFloat16Tensor_TCM&, PlainFloat16Tensor_TCM const&, Tensor const&);
template int batch_to_space_ref_impl(PlainBFloat16Tensor&, PlainBFloat16Tensor const&, Tensor const&);
template int batch_to_space_ref_impl(PlainBFloat16Tensor_TCM&, PlainBFloat16Tensor_TCM const&, Tensor const&);
template int batch_to_space_ref_impl(FloatCroutonTensor&, FloatCroutonTensor const&, Tensor const&);
template int batch_to_space_ref_impl(FloatCroutonTensor_TCM&, FloatCroutonTensor_TCM const&, Tensor const&);
// The fallback of x2s_opt's vector types.
#define ZP_B2S_REF(T) template int batch_to_space_ref_impl(T&, T const&, Tensor const&)
// These crouton types are instantiated for callers but are not in this file's registration list.
ZP_B2S_REF(QUint8CroutonTensor);
ZP_B2S_REF(QUint8CroutonTensor_TCM);
ZP_B2S_REF(QUint16CroutonTensor);
ZP_B2S_REF(QUint16CroutonTensor_TCM);
ZP_B2S_REF(F16CroutonTensor);
ZP_B2S_REF(F16CroutonTensor_TCM);
ZP_B2S_REF(BFloat16CroutonTensor);
ZP_B2S_REF(BFloat16CroutonTensor_TCM);
// The memory-class-free forms, for the bodies of other files that take them.
ZP_B2S_REF(PlainFloatTensor::ValueBase);
ZP_B2S_REF(QuantUint8Tensor::ValueBase);
ZP_B2S_REF(QuantUint16Tensor::ValueBase);
ZP_B2S_REF(PlainFloat16Tensor::ValueBase);
ZP_B2S_REF(PlainBFloat16Tensor::ValueBase);
ZP_B2S_REF(FloatCroutonTensor::ValueBase);
ZP_B2S_REF(QUint8CroutonTensor::ValueBase);
ZP_B2S_REF(QUint16CroutonTensor::ValueBase);
ZP_B2S_REF(F16CroutonTensor::ValueBase);
ZP_B2S_REF(BFloat16CroutonTensor::ValueBase);
#undef ZP_B2S_REF

namespace {

template <class T>
using b2s = trisk::op<"q::BatchToSpace", &batch_to_space_ref_impl<T>, 4>;

}  // namespace

// The float crouton types' deserializers are registered by the depth-to-space file.
ZP_REGISTER_OPS(b2s<Tensor>, trisk::op<"q::BatchToSpace_ref", &batch_to_space_ref_impl<Tensor>, 4>,
                b2s<PlainFloatTensor>, b2s<PlainFloatTensor_TCM>, b2s<QuantUint8Tensor>, b2s<QuantUint8Tensor_TCM>,
                b2s<QuantUint16Tensor>, b2s<QuantUint16Tensor_TCM>, b2s<PlainFloat16Tensor>,
                b2s<PlainFloat16Tensor_TCM>, b2s<PlainBFloat16Tensor>, b2s<PlainBFloat16Tensor_TCM>,
                b2s<FloatCroutonTensor>, b2s<FloatCroutonTensor_TCM>);
