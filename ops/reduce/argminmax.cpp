// Registrations of the reference arg-min/max forms.
#include "ops/reduce/argminmax.h"

#include "engine/graph/ops/op_registration.h"

// Binds both names to the one reference template, once for tensors of any layout and once for flat
// floats, which it reads by direct index.
ZP_REGISTER_OPS(trisk::op<"q::Argmax", &argminmax_impl<Tensor, Argmax_operation<float>>>,
                trisk::op<"q::Argmax", &argminmax_impl<PlainFloatTensor, Argmax_operation<float>>>,
                trisk::op<"q::Argmin", &argminmax_impl<Tensor, Argmin_operation<float>>>,
                trisk::op<"q::Argmin", &argminmax_impl<PlainFloatTensor, Argmin_operation<float>>>);
