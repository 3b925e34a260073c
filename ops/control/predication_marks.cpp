// Predication marks: "q::UnusedIf" and "q::UnusedIfNot" only carry the
// predicate in the prepared graph. They read and copy nothing and allocate
// no output storage of their own; the memory plan places the output.
#include "engine/graph/ops/op_registration.h"
#include "engine/graph/ops/typical_op.h"
#include "engine/tensor/tensor_registry.h"
#include "engine/tensor/tensor_types.h"

template <class T, class P, bool Not>
GraphStatus mark_unused(T&, P const&, T const&) {
  return 0;
}

template <class OpClass>
int unused_if_alloc(Graph&, OpClass&) {
  return 0;
}

namespace {

constexpr uint32_t kMarkFlags = 0x2000000;

template <class T, bool Not>
using mark_op = trisk::TypicalOp<&mark_unused<T, PredicateTensor, Not>, kMarkFlags>;
template <class T, bool Not>
using mark_class = trisk::PlacementOp<mark_op<T, Not>, &unused_if_alloc<mark_op<T, Not>>>;

template <class T>
using unused_if = trisk::op_impl<"q::UnusedIf", "UnusedIf_free", mark_class<T, false>,
                                 &trisk::register_tensor_type<PredicateTensor>>;
template <class T>
using unused_if_not = trisk::op_impl<"q::UnusedIfNot", "UnusedIfNot_free", mark_class<T, true>,
                                     &trisk::register_tensor_type<PredicateTensor>>;

}  // namespace

#define ZP_MARKS(T) unused_if_not<T>, unused_if<T>

ZP_REGISTER_OPS(ZP_MARKS(QuantUint8Tensor), ZP_MARKS(QuantUint8Tensor_TCM), ZP_MARKS(QuantUint16Tensor),
                ZP_MARKS(QuantUint16Tensor_TCM), ZP_MARKS(PlainFloatTensor), ZP_MARKS(PlainFloatTensor_TCM),
                ZP_MARKS(PlainFloat16Tensor), ZP_MARKS(PlainFloat16Tensor_TCM), ZP_MARKS(QUint8CroutonTensor),
                ZP_MARKS(QUint8CroutonTensor_TCM), ZP_MARKS(QUint16CroutonTensor), ZP_MARKS(QUint16CroutonTensor_TCM),
                ZP_MARKS(F16CroutonTensor), ZP_MARKS(F16CroutonTensor_TCM));

#undef ZP_MARKS
