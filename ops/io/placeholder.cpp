// Placeholders: ops with one output and no inputs whose execution does
// nothing, so that the graph owns a tensor other ops fill.
#include "ops/io/placeholder.h"

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_registry.h"
#include "engine/tensor/tensor_types.h"

template <class T>
GraphStatus get_placeholder_impl(T&) {
  return 0;
}

template GraphStatus get_placeholder_impl<QuantUint8Tensor>(QuantUint8Tensor&);

namespace {
template <trisk::fixed_string Name, class T, trisk::op_hook_fn Hook = nullptr>
using placeholder = trisk::op_impl<Name, "", trisk::op_class_for_t<&get_placeholder_impl<T>, 0>, Hook>;
using ph_i = placeholder<"q::modified_placeholder", Int32Tensor>;
using ph_f = placeholder<"q::modified_placeholder", PlainFloatTensor>;
using ph_e = placeholder<"q::modified_placeholder", PlainFloat16Tensor>;
using ph_g = placeholder<"q::modified_placeholder", PlainBFloat16Tensor>;
using ph_b = placeholder<"q::modified_placeholder", QuantUint8Tensor>;
using ph_h = placeholder<"q::modified_placeholder", QuantUint16Tensor>;
// The weight tags come with the ops that own them.
using ph_sh = placeholder<"q::modified_placeholder_sh", ShflSWeightsTensor, &trisk::register_tensor_type<ShflSWeightsTensor>>;
using ph_dp = placeholder<"q::modified_placeholder_dp", DpSWeightsTensor, &trisk::register_tensor_type<DpSWeightsTensor>>;
static_assert(ph_i::signature.view() == "modified_placeholder@fi");
static_assert(ph_sh::signature.view() == "modified_placeholder_sh@xsb");
static_assert(ph_dp::signature.view() == "modified_placeholder_dp@xdb");
}  // namespace

ZP_REGISTER_OPS(ph_i, ph_f, ph_e, ph_g, ph_b, ph_h, ph_sh, ph_dp);
