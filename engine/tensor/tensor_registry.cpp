/*
 * Fills the tensor class map during static initialization: the initializer of one constant runs
 * the shape and scalar registrations first, then expands the row list of tensor_types.h, whose
 * last column decides whether a row registers here.
 */
#include "engine/tensor/tensor_registry.h"

#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"

namespace trisk {

void register_parameter_tensor_deserializers() {
  register_tensor_type<TensorShape<5>>();
  register_tensor_type<TensorShape<4>>();
  register_tensor_type<TensorShape<3>>();
  register_tensor_type<TensorShape<2>>();
  register_tensor_type<TensorShape<1>>();
  register_tensor_type<TensorSclrDT<DType::Float32>>();
  register_tensor_type<TensorSclrDT<DType::Int32>>();
}

#define ZP_REGISTER_builtin(alias) register_tensor_type<alias>();
#define ZP_REGISTER_op_file(alias)
// Pasting reg picks one of the two macros above: the Int32 row ends in builtin and becomes
// register_tensor_type<Int32Tensor>(); the QFloat_TCM row ends in op_file and expands to nothing.
#define ZP_REGISTER_TENSOR_TYPE(name, alias, layout, interface, mem, tag, reg) ZP_REGISTER_##reg(alias)

int register_tensor_deserializers() {
  ZP_TENSOR_TYPES(ZP_REGISTER_TENSOR_TYPE)
  return 0;
}

namespace {

// Before any graph is read; the map is not changed afterwards.
const int g_tensor_types_registered = (register_parameter_tensor_deserializers(), register_tensor_deserializers());

}  // namespace

}  // namespace trisk
