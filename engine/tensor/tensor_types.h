#pragma once
// Every concrete tensor type, one row each:
//
//   X(Tdefs name, alias, layout, interface, memory, tag, registration)
//
// The row declares Tdefs::<name> (layout Ldefs::<layout>, the interface,
// memory DDR or TCM, the tag and the text "CODE_TO_TENSORTYPE:<tag>
// ConcreteTensor<Tdefs::<name>>"), the alias <alias> = ConcreteTensor<Tdefs::<name>>
// and the type's one instantiation (tensor_types.cpp). Registration:
// `builtin` types are entered in the tensor class map at start-up by
// register_tensor_deserializers(); `op_file` types by the registration hooks
// of the op files that use them (trisk::register_tensor_type<T>, tensor_registry.h).
// A new type of an existing layout is one row of its layout's list.
#include <cstddef>
#include <memory>

#include "engine/tensor/concrete_tensor.h"
#include "engine/tensor/flat_layouts.h"

class Op;

#define ZP_FLAT_TENSOR_TYPES(X)                                                                             \
  X(QuantInt8, QuantInt8Tensor, Flat_8, ScaleOffsetInterface<signed char>, DDR, "fb", builtin)             \
  X(QuantUint8, QuantUint8Tensor, Flat_8, ScaleOffsetInterface<unsigned char>, DDR, "fB", builtin)         \
  X(QuantInt8_TCM, QuantInt8Tensor_TCM, Flat_8, ScaleOffsetInterface<signed char>, TCM, "Fb", builtin)     \
  X(QuantUint8_TCM, QuantUint8Tensor_TCM, Flat_8, ScaleOffsetInterface<unsigned char>, TCM, "FB", builtin) \
  X(F16Weights, F16WeightsTensor, Flat_16, PlainInterface<Float16>, DDR, "fw", op_file)                    \
  X(PlainBFloat16, PlainBFloat16Tensor, Flat_16, PlainInterface<BFloat16>, DDR, "fg", builtin)             \
  X(PlainFloat16, PlainFloat16Tensor, Flat_16, PlainInterface<Float16>, DDR, "fe", builtin)                \
  X(QuantInt16, QuantInt16Tensor, Flat_16, ScaleOffsetInterface<short>, DDR, "fh", builtin)                \
  X(QuantUint16, QuantUint16Tensor, Flat_16, ScaleOffsetInterface<unsigned short>, DDR, "fH", builtin)     \
  X(F16Weights_TCM, F16WeightsTensor_TCM, Flat_16, PlainInterface<Float16>, TCM, "Fw", op_file)            \
  X(PlainBFloat16_TCM, PlainBFloat16Tensor_TCM, Flat_16, PlainInterface<BFloat16>, TCM, "Fg", builtin)     \
  X(PlainFloat16_TCM, PlainFloat16Tensor_TCM, Flat_16, PlainInterface<Float16>, TCM, "Fe", builtin)        \
  X(QuantInt16_TCM, QuantInt16Tensor_TCM, Flat_16, ScaleOffsetInterface<short>, TCM, "Fh", builtin)        \
  X(QuantUint16_TCM, QuantUint16Tensor_TCM, Flat_16, ScaleOffsetInterface<unsigned short>, TCM, "FH",      \
    builtin)                                                                                                \
  X(Int32, Int32Tensor, Flat_32, PlainInterface<int>, DDR, "fi", builtin)                                  \
  X(PlainFloat, PlainFloatTensor, Flat_32, PlainInterface<float>, DDR, "ff", builtin)                      \
  X(QFloat, QFloatTensor, Flat_32, PlainInterface<int>, DDR, "ft", builtin)                                \
  X(QuantInt32, QuantInt32Tensor, Flat_32, ScaleOffsetInterface<int>, DDR, "fs", builtin)                  \
  X(Int32_TCM, Int32Tensor_TCM, Flat_32, PlainInterface<int>, TCM, "Fi", builtin)                          \
  X(PlainFloat_TCM, PlainFloatTensor_TCM, Flat_32, PlainInterface<float>, TCM, "Ff", builtin)              \
  X(QFloat_TCM, QFloatTensor_TCM, Flat_32, PlainInterface<int>, TCM, "Ft", op_file)                        \
  X(QuantInt32_TCM, QuantInt32Tensor_TCM, Flat_32, ScaleOffsetInterface<int>, TCM, "Fs", builtin)          \
  X(Int64, Int64Tensor, Flat_64, PlainInterface<long long>, DDR, "fl", builtin)                            \
  X(Int64_TCM, Int64Tensor_TCM, Flat_64, PlainInterface<long long>, TCM, "Fl", builtin)                    \
  X(QuantInt8_5D, QuantInt8Tensor_5D, Flat5D_8, ScaleOffsetInterface<signed char>, DDR, "f5b", builtin)    \
  X(QuantUint8_5D, QuantUint8Tensor_5D, Flat5D_8, ScaleOffsetInterface<unsigned char>, DDR, "f5B", builtin) \
  X(QuantInt8_5D_TCM, QuantInt8Tensor_5D_TCM, Flat5D_8, ScaleOffsetInterface<signed char>, TCM, "F5b",     \
    builtin)                                                                                                \
  X(QuantUint8_5D_TCM, QuantUint8Tensor_5D_TCM, Flat5D_8, ScaleOffsetInterface<unsigned char>, TCM, "F5B", \
    builtin)                                                                                                \
  X(PlainBFloat16_5D, PlainBFloat16Tensor_5D, Flat5D_16, PlainInterface<BFloat16>, DDR, "f5g", builtin)    \
  X(PlainFloat16_5D, PlainFloat16Tensor_5D, Flat5D_16, PlainInterface<Float16>, DDR, "f5e", builtin)       \
  X(QuantInt16_5D, QuantInt16Tensor_5D, Flat5D_16, ScaleOffsetInterface<short>, DDR, "f5h", builtin)       \
  X(QuantUint16_5D, QuantUint16Tensor_5D, Flat5D_16, ScaleOffsetInterface<unsigned short>, DDR, "f5H",     \
    builtin)                                                                                                \
  X(PlainBFloat16_5D_TCM, PlainBFloat16Tensor_5D_TCM, Flat5D_16, PlainInterface<BFloat16>, TCM, "F5g",     \
    builtin)                                                                                                \
  X(PlainFloat16_5D_TCM, PlainFloat16Tensor_5D_TCM, Flat5D_16, PlainInterface<Float16>, TCM, "F5e",        \
    op_file)                                                                                                \
  X(QuantInt16_5D_TCM, QuantInt16Tensor_5D_TCM, Flat5D_16, ScaleOffsetInterface<short>, TCM, "F5h",        \
    builtin)                                                                                                \
  X(QuantUint16_5D_TCM, QuantUint16Tensor_5D_TCM, Flat5D_16, ScaleOffsetInterface<unsigned short>, TCM,    \
    "F5H", builtin)                                                                                         \
  X(Int32_5D, Int32Tensor_5D, Flat5D_32, PlainInterface<int>, DDR, "f5i", builtin)                         \
  X(PlainFloat5D, PlainFloat5DTensor, Flat5D_32, PlainInterface<float>, DDR, "f5f", builtin)               \
  X(Int32_5D_TCM, Int32Tensor_5D_TCM, Flat5D_32, PlainInterface<int>, TCM, "F5i", builtin)                 \
  X(PlainFloat_5D_TCM, PlainFloatTensor_5D_TCM, Flat5D_32, PlainInterface<float>, TCM, "F5f", builtin)     \
  X(Int32_6D, Int32Tensor_6D, Flat6D_32, PlainInterface<int>, DDR, "f6i", builtin)

// Single-value layouts (predicates): no VTCM twins.
#define ZP_SINGULAR_TENSOR_TYPES(X)                                                                   \
  X(Predicate, PredicateTensor, R4Singular_8, ScaleOffsetInterface<unsigned char>, DDR, "qB", op_file) \
  X(Predicate16, Predicate16Tensor, R4Singular_16, ScaleOffsetInterface<unsigned short>, DDR, "qH", op_file)

// Every concrete type of this system.
#define ZP_TENSOR_TYPES(X) ZP_FLAT_TENSOR_TYPES(X) ZP_SINGULAR_TENSOR_TYPES(X)

#define ZP_DECLARE_TENSOR_TYPE(name, alias, layout_, interface_, mem, tag, reg)                   \
  namespace Tdefs {                                                                               \
  struct name : trisk::tensor_def<Ldefs::layout_, interface_, MemoryClass::mem> {                 \
    static constexpr char const code[] = tag;                                                     \
    static constexpr char const type_name[] = "CODE_TO_TENSORTYPE:" tag " ConcreteTensor<Tdefs::" #name ">"; \
  };                                                                                              \
  }                                                                                               \
  using alias = ConcreteTensor<Tdefs::name>;                                                      \
  static_assert(trisk::has_layout_object_shape<alias>);                                           \
  extern template class ConcreteTensor<Tdefs::name>;

ZP_TENSOR_TYPES(ZP_DECLARE_TENSOR_TYPE)

namespace trisk {

// The storage of a tensor of def: the element size of its DType times its
// first four max sizes, rounded up to 256 bytes. std::overflow_error when
// that does not fit in 32 bits.
size_t get_tensor_size(OutputDef const& def);

// Scalars are never made from output definitions: an empty pointer.
std::unique_ptr<Tensor> tensor_generator_scalar(Op const* op, OutputDef const& def, void const* data, unsigned n);

}  // namespace trisk
