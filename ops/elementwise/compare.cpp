// Registrations of the reference comparison ops.
#include "ops/elementwise/compare.h"

#include "engine/graph/ops/op_registration.h"

// Registers the reference comparison ops by pairing each op name with a functor for compare_impl.
// Each macro use adds two forms, one with Tensor inputs and one with flat float inputs, both
// writing to a generic Tensor.
#define ZP_COMPARE_REF(opname, functor)                                                      \
  trisk::op<"q::" opname, &compare_impl<Tensor, Tensor, functor<float>>>,                   \
      trisk::op<"q::" opname, &compare_impl<Tensor, PlainFloatTensor, functor<float>>>

// Equal alone also takes half-precision croutons, in DDR and VTCM.
ZP_REGISTER_OPS(ZP_COMPARE_REF("Equal", equal_to_operation),
                trisk::op<"q::Equal", &compare_impl<QUint8CroutonTensor, F16CroutonTensor, equal_to_operation<float>>>,
                trisk::op<"q::Equal",
                          &compare_impl<QUint8CroutonTensor_TCM, F16CroutonTensor_TCM, equal_to_operation<float>>>,
                ZP_COMPARE_REF("NotEqual", not_equal_to_operation), ZP_COMPARE_REF("Less", less_operation),
                ZP_COMPARE_REF("LessEqual", less_equal_operation), ZP_COMPARE_REF("Greater", greater_operation),
                ZP_COMPARE_REF("GreaterEqual", greater_equal_operation));
