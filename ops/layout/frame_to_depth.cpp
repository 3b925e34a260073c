// Frame to depth: frame f of output batch b is input batch f B + b, placed
// at depths f D .. f D + D - 1. Quantized elements are requantized, 16-bit
// floats copied.
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/element_move.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "frame_to_depth";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

template <class T>
GraphStatus frame_to_depth_impl(T& out, T const& in, Int32Tensor const& frames) {
  if (trisk::ops_int::count_of(dims_of(frames)) == 0 || !trisk::ops_int::storage_covers_dims(frames)) {
    OPLOG_ERROR("Expected a frame count");
    return 255;
  }
  trisk::InterfaceRef ref;
  const int32_t n = *static_cast<int32_t const*>(trisk::ops_int::element_at(frames, 0, 0, 0, 0, &ref));
  const dims4 ei = dims_of(in), eo = dims_of(out);
  if (eo[1] != ei[1]) {
    zeltodsp_log(0, "%s:27::ERROR:Expected matching in and out height\n", kLogFile);
    return 255;
  }
  if (eo[2] != ei[2]) {
    zeltodsp_log(0, "%s:30::ERROR:Expected matching in and out width\n", kLogFile);
    return 255;
  }
  if (int64_t{eo[0]} * n != int64_t{ei[0]}) {
    // No frames: the expected batch is reported as 0 rather than divided by.
    const int64_t expected = n != 0 ? static_cast<int64_t>(static_cast<int32_t>(ei[0])) / n : 0;
    zeltodsp_log(0, "%s:33::ERROR:Expected out batch to be %d got %d\n", kLogFile, static_cast<int>(expected),
                 static_cast<int>(eo[0]));
    return 255;
  }
  if (int64_t{ei[3]} * n != int64_t{eo[3]}) {
    zeltodsp_log(0, "%s:36::ERROR:Expected out depth to be %d got %d\n", kLogFile,
                 static_cast<int>(static_cast<int64_t>(ei[3]) * n), static_cast<int>(eo[3]));
    return 255;
  }
  if (ei[0] == 0) return 0;
  if (!trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("Expected storage for the whole tensor");
    return -1;
  }
  const trisk::ops_int::ElementMove<T, T> move(out, in);
  const unsigned B = eo[0];
  for (unsigned b = 0; b < ei[0]; ++b) {
    const unsigned f = b / B, bo = b - f * B;
    for (unsigned h = 0; h < ei[1]; ++h)
      for (unsigned w = 0; w < ei[2]; ++w)
        for (unsigned d = 0; d < ei[3]; ++d) move(out, bo, h, w, f * ei[3] + d, in, b, h, w, d);
  }
  return 0;
}

template <class T>
using f2d = trisk::op<"q::FrameToDepth", &frame_to_depth_impl<T>>;

}  // namespace

ZP_REGISTER_OPS(f2d<QuantUint8Tensor>, f2d<QuantUint8Tensor_TCM>, f2d<QuantUint16Tensor>, f2d<QuantUint16Tensor_TCM>,
                f2d<QUint8CroutonTensor>, f2d<QUint8CroutonTensor_TCM>, f2d<QUint16CroutonTensor>,
                f2d<QUint16CroutonTensor_TCM>, f2d<PlainFloat16Tensor>, f2d<PlainFloat16Tensor_TCM>,
                f2d<F16CroutonTensor>, f2d<F16CroutonTensor_TCM>);
