#include "ops/io/bit_rearrangement.h"

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_registry.h"

namespace {

template <class Tcm, class Main, auto Hook = nullptr>
using rearrange =
    trisk::op_impl<"q::sarn_bit_rearrangement", "", trisk::op_class_for_t<&bit_rearrangement<Tcm, Main>, 0>, Hook>;

// The weight tags come with the op that reads them.
using xwb = rearrange<SWeightsTensor_TCM, SWeightsTensor, &trisk::register_tensor_type<SWeightsTensor_TCM>>;
using xpb = rearrange<PkSWeightsTensor_TCM, PkSWeightsTensor, &trisk::register_tensor_type<PkSWeightsTensor_TCM>>;
using xsb =
    rearrange<ShflSWeightsTensor_TCM, ShflSWeightsTensor, &trisk::register_tensor_type<ShflSWeightsTensor_TCM>>;
using fw = rearrange<F16WeightsTensor_TCM, F16WeightsTensor, &trisk::register_tensor_type<F16WeightsTensor_TCM>>;
using xwe = rearrange<WeightsF16Tensor_TCM, WeightsF16Tensor, &trisk::register_tensor_type<WeightsF16Tensor_TCM>>;
using xpe =
    rearrange<PkWeightsF16Tensor_TCM, PkWeightsF16Tensor, &trisk::register_tensor_type<PkWeightsF16Tensor_TCM>>;

static_assert(xwb::signature.view() == "sarn_bit_rearrangement@Xwb*2.xwb.");
static_assert(fw::signature.view() == "sarn_bit_rearrangement@Fw*2.fw.");
static_assert(rearrange<PlainFloatTensor_TCM, PlainFloatTensor>::signature.view() ==
              "sarn_bit_rearrangement@Ff*2.ff.");

}  // namespace

ZP_REGISTER_OPS(xwb, xpb, xsb, fw, xwe, xpe, rearrange<QuantInt8Tensor_TCM, QuantInt8Tensor>,
                rearrange<QuantUint8Tensor_TCM, QuantUint8Tensor>, rearrange<QuantUint16Tensor_TCM, QuantUint16Tensor>,
                rearrange<PlainFloat16Tensor_TCM, PlainFloat16Tensor>, rearrange<Int32Tensor_TCM, Int32Tensor>,
                rearrange<QuantInt32Tensor_TCM, QuantInt32Tensor>, rearrange<PlainFloatTensor_TCM, PlainFloatTensor>);
