// Depth to frame: the depth of each batch splits into F equal slices that
// follow each other as batches of the output,
//   out(n, y, x, c) = in(n / F, y, x, (n mod F) d_out + c).
// Quantized elements are requantized even under equal quantization; 16-bit
// floats are copied.
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/element_move.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "depth_to_frame";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

template <class T>
GraphStatus depth_to_frame_impl(T& out, T const& in, Int32Tensor const& frames) {
  if (trisk::ops_int::count_of(dims_of(frames)) == 0 || !trisk::ops_int::storage_covers_dims(frames)) {
    OPLOG_ERROR("Expected a frame count");
    return 255;
  }
  trisk::InterfaceRef ref;
  const int32_t F = *static_cast<int32_t const*>(trisk::ops_int::element_at(frames, 0, 0, 0, 0, &ref));
  // Without a count of at least one the depth check would divide by it.
  if (F <= 0) {
    OPLOG_ERROR("Expected a frame count of at least 1 got %d", static_cast<int>(F));
    return 255;
  }
  const dims4 ei = dims_of(in), eo = dims_of(out);
  if (eo[1] != ei[1]) {
    zeltodsp_log(0, "%s:29::ERROR:Expected matching in and out height\n", kLogFile);
    return 255;
  }
  if (ei[2] != eo[2]) {
    zeltodsp_log(0, "%s:31::ERROR:Expected matching in and out width\n", kLogFile);
    return 255;
  }
  if (uint64_t{ei[0]} * uint32_t(F) != eo[0]) {
    zeltodsp_log(0, "%s:34::ERROR:Expected out batch to be %d got %d\n", kLogFile,
                 static_cast<int>(static_cast<int64_t>(ei[0]) * F), static_cast<int>(eo[0]));
    return 255;
  }
  if (uint64_t{eo[3]} * uint32_t(F) != ei[3]) {
    zeltodsp_log(0, "%s:38::ERROR:Expected out depth to be %d got %d\n", kLogFile,
                 static_cast<int>(static_cast<int32_t>(ei[3]) / F), static_cast<int>(eo[3]));
    return 255;
  }
  if (eo[0] == 0) return 0;
  if (!trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("Expected storage for the whole tensor");
    return 255;
  }
  const trisk::ops_int::ElementMove<T, T> move(out, in);
  const unsigned f = static_cast<unsigned>(F), od = eo[3];
  for (unsigned n = 0; n < eo[0]; ++n)
    for (unsigned y = 0; y < eo[1]; ++y)
      for (unsigned x = 0; x < eo[2]; ++x)
        for (unsigned c = 0; c < od; ++c) move(out, n, y, x, c, in, n / f, y, x, (n % f) * od + c);
  return 0;
}

template <class T>
using d2f = trisk::op<"q::DepthToFrame", &depth_to_frame_impl<T>, 4>;

}  // namespace

ZP_REGISTER_OPS(d2f<QuantUint8Tensor>, d2f<QuantUint8Tensor_TCM>, d2f<QUint8CroutonTensor>,
                d2f<QUint8CroutonTensor_TCM>, d2f<QuantUint16Tensor>, d2f<QuantUint16Tensor_TCM>,
                d2f<QUint16CroutonTensor>, d2f<QUint16CroutonTensor_TCM>, d2f<PlainFloat16Tensor>,
                d2f<PlainFloat16Tensor_TCM>, d2f<F16CroutonTensor>, d2f<F16CroutonTensor_TCM>);
