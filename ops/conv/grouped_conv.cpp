// Grouped-convolution weights expanded to dense ones: every output channel's
// weights go into the input-channel rows of its group, all else is zero.
// Values move as real numbers, so the two tensors may differ in type.
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/element_move.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

namespace {

constexpr char kLogFile[] = "grouped_conv";

}  // namespace

GraphStatus zero_group_weights_impl(Tensor& out, Tensor const& in, Tensor const& groups) {
  using trisk::ops_int::dims4;
  const dims4 od = trisk::ops_int::dims_of(out), id = trisk::ops_int::dims_of(in);
  float gv;
  if (!trisk::ops_int::scalar_value(groups, &gv)) {
    OPLOG_ERROR("zero_group_weights: the group count operand holds no value");
    return 255;
  }
  const int32_t G = trisk::ops_int::truncated_int(gv);
  const uint32_t i2 = id[2];
  if (G <= 0 || i2 == 0 || od[2] / i2 == 0) {
    OPLOG_ERROR("zero_group_weights: %d groups of %u input channels cannot fill %u input channels", int(G),
                unsigned(i2), od[2]);
    return 255;
  }
  const uint32_t per = od[3] / uint32_t(G), R = od[2] / i2, GR = uint32_t(G) / R;
  // Everything the loops touch lies inside both tensors' extents.
  if (id[0] > od[0] || id[1] > od[1] || uint64_t(G) * per > id[3] || !trisk::ops_int::holds_elements(out) ||
      !trisk::ops_int::holds_elements(in)) {
    OPLOG_ERROR("zero_group_weights: grouped weights %ux%ux%ux%u do not fit dense weights %ux%ux%ux%u", id[0], id[1],
                id[2], id[3], od[0], od[1], od[2], od[3]);
    return 255;
  }
  // The zeros first: a quantized output holds its zero code there.
  trisk::ops_int::for_each_element(od, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    trisk::ops_int::store_real(out, b, h, w, d, 0.0f);
  });
  // More groups than output channels: no group has a channel, and the loops
  // below would only count through up to 2^31 groups.
  if (per == 0) return 0;
  const trisk::ops_int::ElementMove<Tensor, Tensor> move(out, in);
  for (uint32_t h = 0; h < id[0]; ++h)
    for (uint32_t w = 0; w < id[1]; ++w)
      for (uint32_t a = 0; a < GR; ++a)
        for (uint32_t r = 0; r < R; ++r) {
          const uint32_t g = a * R + r;
          for (uint32_t c = 0; c < per; ++c) {
            const uint32_t oc = g * per + c;
            for (uint32_t j = 0; j < i2; ++j) move(out, h, w, r * i2 + j, oc, in, h, w, j, oc);
          }
        }
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::zero_group_weights", &zero_group_weights_impl>);
