/*
 * Keeps the concrete tensor types as data: four row lists, joined by ZP_TENSOR_TYPES, that take a
 * macro X and apply it to each row. The same rows are expanded three times: here to declare the
 * definition struct, alias and extern template, in tensor_types.cpp to instantiate the class, and
 * in tensor_registry.cpp to register the builtin ones. The three expanding macros take the same
 * seven columns in the same order, so a new column has to be added to all of them together. The
 * layout headers and the interface names must come before the expansion, since each declared
 * struct names both.
 */
#pragma once
// Every concrete tensor type, one row each:
//
//   X(Tdefs name, alias, layout, interface, memory, tag, registration)
//
// The row declares Tdefs::<name> (layout Ldefs::<layout>, the interface by
// its short name below: QU8 = ScaleOffsetInterface<unsigned char>, F32 =
// PlainInterface<float>, ...; memory DDR or TCM, the tag and the text "CODE_TO_TENSORTYPE:<tag>
// ConcreteTensor<Tdefs::<name>>"), the alias <alias> = ConcreteTensor<Tdefs::<name>>
// and the type's one instantiation (tensor_types.cpp). Registration:
// `builtin` types are entered in the tensor class map at start-up by
// register_tensor_deserializers(); `op_file` types by the registration hooks
// of the op files that use them (trisk::register_tensor_type<T>, tensor_registry.h).
// A new type of an existing layout is one row of its layout's list.
//
// Op code includes this header for every tensor type it names: the concrete
// types, TensorShape<N> and TensorSclrDT<D>.
#include <cstddef>
#include <memory>

#include "engine/tensor/concrete_tensor.h"
#include "engine/tensor/crouton_layouts.h"
#include "engine/tensor/flat_layouts.h"
#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/weight_layouts.h"

// Declared at global scope, ahead of namespace trisk, so that Op const* in tensor_generator_scalar
// finds this class by ordinary lookup. That function takes only a pointer, for which an incomplete
// type is enough, so op code can include this header without pulling in the definition of Op
// through it.
class Op;

// The interfaces of the rows: scale-offset (Q..) and plain.
namespace trisk::tensor_row_interfaces {
using QU8 = ScaleOffsetInterface<unsigned char>;
using QI8 = ScaleOffsetInterface<signed char>;
using QU16 = ScaleOffsetInterface<unsigned short>;
using QI16 = ScaleOffsetInterface<short>;
using QI32 = ScaleOffsetInterface<int>;
using F32 = PlainInterface<float>;
using I32 = PlainInterface<int>;
using I64 = PlainInterface<long long>;
using F16 = PlainInterface<Float16>;
using BF16 = PlainInterface<BFloat16>;
}  // namespace trisk::tensor_row_interfaces

// In these rows a tag starts with f for DDR and F for TCM, and the 5D and 6D rows put the rank
// next: "f5b", "F5b", "f6i". Layout, interface and memory do not identify a type: Int32 and QFloat
// are both Flat_32, I32, DDR and differ only in name, alias and tag ("fi", "ft"), so such rows
// cannot be merged. Registration is chosen per row, not per pair: QFloat is builtin while
// QFloat_TCM is op_file. Every row but the last needs its trailing backslash, and a // comment
// between rows would swallow the rows after it, because lines are spliced before comments are
// removed.
#define ZP_FLAT_TENSOR_TYPES(X)                                                             \
  X(QuantInt8, QuantInt8Tensor, Flat_8, QI8, DDR, "fb", builtin)                            \
  X(QuantUint8, QuantUint8Tensor, Flat_8, QU8, DDR, "fB", builtin)                          \
  X(QuantInt8_TCM, QuantInt8Tensor_TCM, Flat_8, QI8, TCM, "Fb", builtin)                    \
  X(QuantUint8_TCM, QuantUint8Tensor_TCM, Flat_8, QU8, TCM, "FB", builtin)                  \
  X(F16Weights, F16WeightsTensor, Flat_16, F16, DDR, "fw", op_file)                         \
  X(PlainBFloat16, PlainBFloat16Tensor, Flat_16, BF16, DDR, "fg", builtin)                  \
  X(PlainFloat16, PlainFloat16Tensor, Flat_16, F16, DDR, "fe", builtin)                     \
  X(QuantInt16, QuantInt16Tensor, Flat_16, QI16, DDR, "fh", builtin)                        \
  X(QuantUint16, QuantUint16Tensor, Flat_16, QU16, DDR, "fH", builtin)                      \
  X(F16Weights_TCM, F16WeightsTensor_TCM, Flat_16, F16, TCM, "Fw", op_file)                 \
  X(PlainBFloat16_TCM, PlainBFloat16Tensor_TCM, Flat_16, BF16, TCM, "Fg", builtin)          \
  X(PlainFloat16_TCM, PlainFloat16Tensor_TCM, Flat_16, F16, TCM, "Fe", builtin)             \
  X(QuantInt16_TCM, QuantInt16Tensor_TCM, Flat_16, QI16, TCM, "Fh", builtin)                \
  X(QuantUint16_TCM, QuantUint16Tensor_TCM, Flat_16, QU16, TCM, "FH", builtin)              \
  X(Int32, Int32Tensor, Flat_32, I32, DDR, "fi", builtin)                                   \
  X(PlainFloat, PlainFloatTensor, Flat_32, F32, DDR, "ff", builtin)                         \
  X(QFloat, QFloatTensor, Flat_32, I32, DDR, "ft", builtin)                                 \
  X(QuantInt32, QuantInt32Tensor, Flat_32, QI32, DDR, "fs", builtin)                        \
  X(Int32_TCM, Int32Tensor_TCM, Flat_32, I32, TCM, "Fi", builtin)                           \
  X(PlainFloat_TCM, PlainFloatTensor_TCM, Flat_32, F32, TCM, "Ff", builtin)                 \
  X(QFloat_TCM, QFloatTensor_TCM, Flat_32, I32, TCM, "Ft", op_file)                         \
  X(QuantInt32_TCM, QuantInt32Tensor_TCM, Flat_32, QI32, TCM, "Fs", builtin)                \
  X(Int64, Int64Tensor, Flat_64, I64, DDR, "fl", builtin)                                   \
  X(Int64_TCM, Int64Tensor_TCM, Flat_64, I64, TCM, "Fl", builtin)                           \
  X(QuantInt8_5D, QuantInt8Tensor_5D, Flat5D_8, QI8, DDR, "f5b", builtin)                   \
  X(QuantUint8_5D, QuantUint8Tensor_5D, Flat5D_8, QU8, DDR, "f5B", builtin)                 \
  X(QuantInt8_5D_TCM, QuantInt8Tensor_5D_TCM, Flat5D_8, QI8, TCM, "F5b", builtin)           \
  X(QuantUint8_5D_TCM, QuantUint8Tensor_5D_TCM, Flat5D_8, QU8, TCM, "F5B", builtin)         \
  X(PlainBFloat16_5D, PlainBFloat16Tensor_5D, Flat5D_16, BF16, DDR, "f5g", builtin)         \
  X(PlainFloat16_5D, PlainFloat16Tensor_5D, Flat5D_16, F16, DDR, "f5e", builtin)            \
  X(QuantInt16_5D, QuantInt16Tensor_5D, Flat5D_16, QI16, DDR, "f5h", builtin)               \
  X(QuantUint16_5D, QuantUint16Tensor_5D, Flat5D_16, QU16, DDR, "f5H", builtin)             \
  X(PlainBFloat16_5D_TCM, PlainBFloat16Tensor_5D_TCM, Flat5D_16, BF16, TCM, "F5g", builtin) \
  X(PlainFloat16_5D_TCM, PlainFloat16Tensor_5D_TCM, Flat5D_16, F16, TCM, "F5e", op_file)    \
  X(QuantInt16_5D_TCM, QuantInt16Tensor_5D_TCM, Flat5D_16, QI16, TCM, "F5h", builtin)       \
  X(QuantUint16_5D_TCM, QuantUint16Tensor_5D_TCM, Flat5D_16, QU16, TCM, "F5H", builtin)     \
  X(Int32_5D, Int32Tensor_5D, Flat5D_32, I32, DDR, "f5i", builtin)                          \
  X(PlainFloat5D, PlainFloat5DTensor, Flat5D_32, F32, DDR, "f5f", builtin)                  \
  X(Int32_5D_TCM, Int32Tensor_5D_TCM, Flat5D_32, I32, TCM, "F5i", builtin)                  \
  X(PlainFloat_5D_TCM, PlainFloatTensor_5D_TCM, Flat5D_32, F32, TCM, "F5f", builtin)        \
  X(Int32_6D, Int32Tensor_6D, Flat6D_32, I32, DDR, "f6i", builtin)

// Single-value layouts (predicates): no VTCM twins.
#define ZP_SINGULAR_TENSOR_TYPES(X)                                    \
  X(Predicate, PredicateTensor, R4Singular_8, QU8, DDR, "qB", op_file) \
  X(Predicate16, Predicate16Tensor, R4Singular_16, QU16, DDR, "qH", op_file)

// Crouton layouts.
#define ZP_CROUTON_TENSOR_TYPES(X)                                                                         \
  X(QInt8Crouton, QInt8CroutonTensor, Crouton_8, QI8, DDR, "cb", builtin)                                  \
  X(QUint8Crouton, QUint8CroutonTensor, Crouton_8, QU8, DDR, "cB", builtin)                                \
  X(QInt8Crouton_TCM, QInt8CroutonTensor_TCM, Crouton_8, QI8, TCM, "Cb", builtin)                          \
  X(QUint8Crouton_TCM, QUint8CroutonTensor_TCM, Crouton_8, QU8, TCM, "CB", builtin)                        \
  X(BatchedQUint16Crouton, BatchedQUint16CroutonTensor, Crouton4x1_8, QU8, DDR, "cHB", op_file)            \
  X(QUint8Crouton4x1, QUint8Crouton4x1Tensor, Crouton4x1_8, QU8, DDR, "c4#B", op_file)                     \
  X(BatchedQUint16Crouton_TCM, BatchedQUint16CroutonTensor_TCM, Crouton4x1_8, QU8, TCM, "CHB", op_file)    \
  X(QUint8Crouton4x1_TCM, QUint8Crouton4x1Tensor_TCM, Crouton4x1_8, QU8, TCM, "C4#B", op_file)             \
  X(QUint8Crouton2x2, QUint8Crouton2x2Tensor, Crouton2x2_8, QU8, DDR, "c#B", op_file)                      \
  X(QUint8Crouton2x2_TCM, QUint8Crouton2x2Tensor_TCM, Crouton2x2_8, QU8, TCM, "C#B", builtin)              \
  X(QUint8WideCrouton, QUint8WideCroutonTensor, WideCrouton_8, QU8, DDR, "wB", builtin)                    \
  X(QUint8WideCrouton_TCM, QUint8WideCroutonTensor_TCM, WideCrouton_8, QU8, TCM, "WB", builtin)            \
  X(QUint8WideCrouton2x2, QUint8WideCrouton2x2Tensor, WideCrouton2x2_8, QU8, DDR, "w#B", op_file)          \
  X(QUint8WideCrouton2x2_TCM, QUint8WideCrouton2x2Tensor_TCM, WideCrouton2x2_8, QU8, TCM, "W#B", builtin)  \
  X(BFloat16Crouton, BFloat16CroutonTensor, Crouton_16, BF16, DDR, "cg", builtin)                          \
  X(F16Crouton, F16CroutonTensor, Crouton_16, F16, DDR, "ce", builtin)                                     \
  X(QInt16Crouton, QInt16CroutonTensor, Crouton_16, QI16, DDR, "ch", builtin)                              \
  X(QUint16Crouton, QUint16CroutonTensor, Crouton_16, QU16, DDR, "cH", builtin)                            \
  X(BFloat16Crouton_TCM, BFloat16CroutonTensor_TCM, Crouton_16, BF16, TCM, "Cg", builtin)                  \
  X(F16Crouton_TCM, F16CroutonTensor_TCM, Crouton_16, F16, TCM, "Ce", builtin)                             \
  X(QInt16Crouton_TCM, QInt16CroutonTensor_TCM, Crouton_16, QI16, TCM, "Ch", builtin)                      \
  X(QUint16Crouton_TCM, QUint16CroutonTensor_TCM, Crouton_16, QU16, TCM, "CH", builtin)                    \
  X(QUint16Crouton_AR4, QUint16CroutonTensor_AR4, Crouton_16_DeepAR4, QU16, DDR, "a;4H", builtin)          \
  X(QUint16Crouton_AR4_TCM, QUint16CroutonTensor_AR4_TCM, Crouton_16_DeepAR4, QU16, TCM, "A;4H", builtin)  \
  X(QUint16Crouton_AR8, QUint16CroutonTensor_AR8, Crouton_16_DeepAR8, QU16, DDR, "a;8H", builtin)          \
  X(QUint16Crouton_AR8_TCM, QUint16CroutonTensor_AR8_TCM, Crouton_16_DeepAR8, QU16, TCM, "A;8H", builtin)  \
  X(QUint16H1WideCrouton, QUint16H1WideCroutonTensor, H1WideCrouton_16, QU16, DDR, "w1H", builtin)         \
  X(QUint16H1WideCrouton_TCM, QUint16H1WideCroutonTensor_TCM, H1WideCrouton_16, QU16, TCM, "W1H", builtin) \
  X(FloatCrouton, FloatCroutonTensor, Crouton_32, F32, DDR, "cf", op_file)                                 \
  X(Int32Crouton, Int32CroutonTensor, Crouton_32, I32, DDR, "ci", builtin)                                 \
  X(QFloatCrouton, QFloatCroutonTensor, Crouton_32, I32, DDR, "ct", builtin)                               \
  X(QInt32Crouton, QInt32CroutonTensor, Crouton_32, QI32, DDR, "cs", builtin)                              \
  X(FloatCrouton_TCM, FloatCroutonTensor_TCM, Crouton_32, F32, TCM, "Cf", op_file)                         \
  X(Int32Crouton_TCM, Int32CroutonTensor_TCM, Crouton_32, I32, TCM, "Ci", builtin)                         \
  X(QFloatCrouton_TCM, QFloatCroutonTensor_TCM, Crouton_32, I32, TCM, "Ct", op_file)                       \
  X(QInt32Crouton_TCM, QInt32CroutonTensor_TCM, Crouton_32, QI32, TCM, "Cs", builtin)                      \
  X(QInt32WideCrouton, QInt32WideCroutonTensor, WideCrouton_32, QI32, DDR, "ws", builtin)                  \
  X(QInt32WideCrouton_TCM, QInt32WideCroutonTensor_TCM, WideCrouton_32, QI32, TCM, "Ws", builtin)

// Weight layouts of the matrix unit: registered by the op files that read them.
#define ZP_WEIGHT_TENSOR_TYPES(X)                                                           \
  X(SWeights, SWeightsTensor, Weights_8, QI8, DDR, "xwb", op_file)                          \
  X(SWeights_TCM, SWeightsTensor_TCM, Weights_8, QI8, TCM, "Xwb", op_file)                  \
  X(shflSWeights, ShflSWeightsTensor, shuffledWeights_8, QI8, DDR, "xsb", op_file)          \
  X(shflSWeights_TCM, ShflSWeightsTensor_TCM, shuffledWeights_8, QI8, TCM, "Xsb", op_file)  \
  X(pkSWeights, PkSWeightsTensor, packedWeights_8, QI8, DDR, "xpb", op_file)                \
  X(pkSWeights_TCM, PkSWeightsTensor_TCM, packedWeights_8, QI8, TCM, "Xpb", op_file)        \
  X(dpSWeights, DpSWeightsTensor, deepWeights_8, QI8, DDR, "xdb", op_file)                  \
  X(dpSWeights_TCM, DpSWeightsTensor_TCM, deepWeights_8, QI8, TCM, "Xdb", op_file)          \
  X(WeightsF16, WeightsF16Tensor, Weights_F16, F16, DDR, "xwe", op_file)                    \
  X(WeightsF16_TCM, WeightsF16Tensor_TCM, Weights_F16, F16, TCM, "Xwe", op_file)            \
  X(WeightsB16, WeightsB16Tensor, Weights_F16, BF16, DDR, "xwf", op_file)                   \
  X(WeightsB16_TCM, WeightsB16Tensor_TCM, Weights_F16, BF16, TCM, "Xwf", op_file)           \
  X(pkWeightsF16, PkWeightsF16Tensor, packedWeights_F16, F16, DDR, "xpe", op_file)          \
  X(pkWeightsF16_TCM, PkWeightsF16Tensor_TCM, packedWeights_F16, F16, TCM, "Xpe", op_file)  \
  X(pkWeightsB16, PkWeightsB16Tensor, packedWeights_F16, BF16, DDR, "xpf", op_file)         \
  X(pkWeightsB16_TCM, PkWeightsB16Tensor_TCM, packedWeights_F16, BF16, TCM, "Xpf", op_file)

// Every concrete type of this system.
#define ZP_TENSOR_TYPES(X) \
  ZP_FLAT_TENSOR_TYPES(X) ZP_SINGULAR_TENSOR_TYPES(X) ZP_CROUTON_TENSOR_TYPES(X) ZP_WEIGHT_TENSOR_TYPES(X)

// Expands one row; reg is ignored here. The tag must be a string literal, since type_name is built
// by joining adjacent literals: Int32 with "fi" gives "CODE_TO_TENSORTYPE:fi
// ConcreteTensor<Tdefs::Int32>". The member code is what tensor_type_tag looks for, so renaming it
// would leave ConcreteTensor types without a tag and their registration would stop compiling. The
// static_assert rejects at compile time a row whose class fails has_layout_object_shape. The
// extern template line keeps including files from instantiating the class's non-inline members
// themselves; they link against the instantiation in tensor_types.cpp, which covers a new row
// because it expands the same list.
#define ZP_DECLARE_TENSOR_TYPE(name, alias, layout_, interface_, mem, tag, reg)                                 \
  namespace Tdefs {                                                                                             \
  struct name : trisk::tensor_def<Ldefs::layout_, trisk::tensor_row_interfaces::interface_, MemoryClass::mem> { \
    static constexpr char const code[] = tag;                                                                   \
    static constexpr char const type_name[] = "CODE_TO_TENSORTYPE:" tag " ConcreteTensor<Tdefs::" #name ">";    \
  };                                                                                                            \
  }                                                                                                             \
  using alias = ConcreteTensor<Tdefs::name>;                                                                    \
  static_assert(trisk::has_layout_object_shape<alias>);                                                         \
  extern template class ConcreteTensor<Tdefs::name>;

// Must stay at global scope, because the macro opens namespace Tdefs and the tag templates name
// the global ConcreteTensor. Two rows with the same name stop the build as a struct redefinition,
// but nothing here compares tags: two rows sharing one would both compile, and by the rule in
// tensor_registry.h only the first registered would be reachable through the map. The parameter
// tags "s1" to "s5", "nf" and "ni" are entered before any builtin row, so a row must not reuse
// those either. The list is expanded in each file that includes this header, so editing a row
// recompiles all of them.
ZP_TENSOR_TYPES(ZP_DECLARE_TENSOR_TYPE)

namespace trisk {

// The storage of a tensor of def: the element size of its DType times its
// first four max sizes, rounded up to 256 bytes. std::overflow_error when
// that does not fit in 32 bits.
size_t get_tensor_size(OutputDef const& def);

// Scalars are never made from output definitions: an empty pointer.
std::unique_ptr<Tensor> tensor_generator_scalar(Op const* op, OutputDef const& def, void const* data, unsigned n);

}  // namespace trisk
