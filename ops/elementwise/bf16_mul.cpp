// Bfloat16 multiply over the shared bfloat16 engine.
#include "ops/elementwise/bf16_mul.h"

#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "ops/common/bf16_elementwise.h"
#include "ops/common/op_util.h"

namespace {
namespace ew = trisk::bf16_ew;
}  // namespace

template <class TO, class TA, class TB>
GraphStatus bf16_mul_flat_impl(TO& out, TA const& a, TB const& b, Int32Tensor const& word) {
  // The count is the output's; a and b must have the output's shape and
  // storage for the kernel, else the tile walk gives the same elements
  // without reading past either of them.
  if (!ew::flat_kernel_fits(out, a, b)) return ew::by_tiles<ew::Kind::mul>(out, a, b, word);
  bf16_mul_flat_kernel(ew::flat_halves(out), ew::flat_halves(a), ew::flat_halves(b),
                       static_cast<uint32_t>(trisk::ops_int::count_of(trisk::ops_int::dims_of(out))));
  return 0;
}

template <class T>
GraphStatus bf16_mul_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& word) {
  return ew::block_walk<ew::Kind::mul>(out, a, b, word);
}

template <class TO, class TA, class TB>
GraphStatus elementwise_mul_by_tiles_bf16(TO& out, TA const& a, TB const& b, Int32Tensor const& word) {
  return ew::by_tiles<ew::Kind::mul>(out, a, b, word);
}

namespace {

using CE = BFloat16CroutonTensor;
using CT = BFloat16CroutonTensor_TCM;
using FE = PlainBFloat16Tensor;
using FT = PlainBFloat16Tensor_TCM;

}  // namespace

// The bodies as functions of their own, for direct callers; the VTCM tile
// walks are the DDR body over the VTCM types.
template GraphStatus bf16_mul_flat_impl(FE&, FE const&, FE const&, Int32Tensor const&);
template GraphStatus bf16_mul_flat_impl(FT&, FT const&, FT const&, Int32Tensor const&);
template GraphStatus bf16_mul_no_broadcast(CE&, CE const&, CE const&, Int32Tensor const&);
template GraphStatus bf16_mul_no_broadcast(CT&, CT const&, CT const&, Int32Tensor const&);
template GraphStatus elementwise_mul_by_tiles_bf16(FE&, FE const&, FE const&, Int32Tensor const&);
template GraphStatus elementwise_mul_by_tiles_bf16(FT&, FT const&, FT const&, Int32Tensor const&);
template GraphStatus elementwise_mul_by_tiles_bf16(CE&, CE const&, CE const&, Int32Tensor const&);
template GraphStatus elementwise_mul_by_tiles_bf16(CT&, CT const&, CT const&, Int32Tensor const&);

ZP_REGISTER_OPS(trisk::op_as<"q::Mul.bf16", "Mul.bf16_no_bc", &bf16_mul_no_broadcast<CE>, 0x4>,
                trisk::op_as<"q::Mul.bf16", "Mul.bf16_no_bc", &bf16_mul_no_broadcast<CT>, 0x4>,
                trisk::op_as<"q::Mul.bf16", "Mul.bf16_flat", &bf16_mul_flat_impl<FT, FT, FT>, 0x4>,
                trisk::op_as<"q::Mul.bf16", "Mul.bf16_flat", &bf16_mul_flat_impl<FE, FE, FE>, 0x4>,
                trisk::op<"q::Mul.bf16", &elementwise_mul_by_tiles_bf16<CE, CE, CE>, 0x4>,
                trisk::op<"q::Mul.bf16", &elementwise_mul_by_tiles_bf16<CT, CT, CT>, 0x4>,
                trisk::op<"q::Mul.bf16", &elementwise_mul_by_tiles_bf16<FE, FE, FE>, 0x4>,
                trisk::op<"q::Mul.bf16", &elementwise_mul_by_tiles_bf16<FT, FT, FT>, 0x4>);
