// Transposed trivial conversion and the token-k weights, with the tag of the
// shuffled weights they write.
#include "ops/int/conv_convert_transpose.h"

#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_registry.h"
#include "kernels/include/weight_layout.h"
#include "ops/int/op_util.h"

namespace {
constexpr char kLogFile[] = "conv_convert_transpose";
}  // namespace

template <class Out, class In>
GraphStatus weights_rearrange_convert2signed_trivially_1x1_transpose(Out& out, In const& in, Tensor const&,
                                                                     Tensor const&) {
  const auto d = trisk::ops_int::dims_of(in);
  // An extent of 0 passes the multiple test below, and the loops then write nothing.
  const uint32_t R = d[2], C = d[3];
  // The kernel reads whole 32 x 128 blocks: a ragged edge would read past the rows.
  if (R % 32 != 0 || C % 128 != 0 || !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("transposed weights %ux%u are not whole 32x128 blocks", R, C);
    return GraphStatus(255);
  }
  // Widening before the multiplication keeps the size test meaningful: in 32 bits, 65536 x 65536
  // would wrap to 0 and fit an output of any size.
  const uint64_t bytes = uint64_t{R} * C;
  if (bytes > out.total_storage_bytes()) {
    OPLOG_ERROR("weights output holds %u bytes, the conversion writes %llu", out.total_storage_bytes(),
                static_cast<unsigned long long>(bytes));
    return GraphStatus(255);
  }
  auto const* src = static_cast<uint8_t const*>(const_cast<In&>(in).raw_data());
  auto* dst = static_cast<int8_t*>(out.raw_data());
  // Each call turns a 32 x 128 block, 4096 bytes, into four 1024-byte tiles that lie 32 * R bytes
  // apart in the output. Tiles of one input-depth block follow each other by output depth, hence r
  // * 32; a step of 128 columns passes four such runs, hence c * R. With R = 64 and C = 256, the
  // block at r = 32, c = 128 is read from byte 8320 and written from 1024 + 8192 = 9216.
  for (uint32_t r = 0; r < R; r += 32)
    for (uint32_t c = 0; c < C; c += 128)
      weights_signed_trivial_and_shuffled_transpose_128x32b_flat(dst + r * 32 + uint64_t{c} * R,
                                                                 src + uint64_t{r} * C + c,
                                                                 static_cast<int32_t>(32 * R),
                                                                 static_cast<int32_t>(C));
  return GraphStatus(0);
}

// The template's body is in this file, so users of the header link against these two
// instantiations.
template GraphStatus weights_rearrange_convert2signed_trivially_1x1_transpose<ShflSWeightsTensor, QuantUint8Tensor>(
    ShflSWeightsTensor&, QuantUint8Tensor const&, Tensor const&, Tensor const&);
template GraphStatus
weights_rearrange_convert2signed_trivially_1x1_transpose<ShflSWeightsTensor_TCM, QuantUint8Tensor_TCM>(
    ShflSWeightsTensor_TCM&, QuantUint8Tensor_TCM const&, Tensor const&, Tensor const&);

namespace {

constexpr trisk::fixed_string kTranspose = "q::ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.transpose";

template <class Out, class In, trisk::op_hook_fn Hook = nullptr>
using transpose = trisk::op_impl<
    kTranspose, "", trisk::TypicalOp<&weights_rearrange_convert2signed_trivially_1x1_transpose<Out, In>>, Hook>;

// The shuffled weights' tag comes with this file.
using transpose_ddr =
    transpose<ShflSWeightsTensor, QuantUint8Tensor, &trisk::register_tensor_type<ShflSWeightsTensor>>;

}  // namespace

ZP_REGISTER_OPS(transpose_ddr, transpose<ShflSWeightsTensor_TCM, QuantUint8Tensor_TCM>);
