#include "engine/graph/ops/typical_op.h"

#include <cxxabi.h>
#include <typeinfo>

#include "engine/graph/graph.h"

#include "engine/graph/ops/op_log.h"
#include "engine/serial/deserializer.h"
#include "engine/tensor/tensor.h"

namespace trisk {

void TypicalOpUtil::do_deserialize(Deserz& d, unsigned n_in, Tensor const** inputs, unsigned n_out,
                                   uptr_DWD<Tensor>* outputs) {
  read_payload(d, n_in, inputs, n_out, outputs);
}

void TypicalOpUtil::throw_no_owner() { throw std::runtime_error("Op deserialization failed"); }

namespace {

// Inline in both users below: a compile makes no further call for an operand
// of exactly its parameter's class.
inline bool of_class(Tensor const* t, operand_class c) noexcept {
  if (t == nullptr) return false;
  // The tensor's own class word first: an operand is nearly always exactly of
  // the parameter's class, and the cast is needed only when it is not.
  if (c == nullptr || &typeid(*t) == c) return true;
  // dynamic_cast<T const*>(t) for the class T that c names, without an
  // instance of the cast per class: the runtime's own cast, given no hint
  // (-1) of where Tensor sits in T.
  return abi::__dynamic_cast(t, static_cast<abi::__class_type_info const*>(&typeid(Tensor)),
                             static_cast<abi::__class_type_info const*>(c), -1) != nullptr;
}

inline bool all_of_class(uptr_DWD<Tensor> const* outputs, unsigned n_out, Tensor const* const* inputs, unsigned n_in,
                         operand_class const* classes) noexcept {
  for (unsigned i = 0; i < n_out; ++i) {
    if (!of_class(outputs[i].get(), classes[i])) return false;
  }
  for (unsigned i = 0; i < n_in; ++i) {
    if (!of_class(inputs[i], classes[n_out + i])) return false;
  }
  return true;
}

}  // namespace

bool TypicalOpUtil::operand_of_class(Tensor const* t, operand_class c) noexcept { return of_class(t, c); }

bool TypicalOpUtil::fixed_operands_typed(uptr_DWD<Tensor> const* outputs, unsigned n_out, Tensor const* const* inputs,
                                         unsigned n_in, operand_class const* classes) noexcept {
  return all_of_class(outputs, n_out, inputs, n_in, classes);
}

exec_pair TypicalOpUtil::compile_fixed(Op const* op, exec_fn_t run, uptr_DWD<Tensor> const* outputs, unsigned n_out,
                                       Tensor const* const* inputs, unsigned n_in, operand_class const* classes) {
  if (!all_of_class(outputs, n_out, inputs, n_in, classes))
    throw std::runtime_error("op operand is not a tensor of its parameter's class");
  return {run, op};
}

GraphStatus TypicalOpUtil::do_allocate(Graph&, unsigned, uptr_DWD<Tensor>*) {
  return op_function_not_supported("do_allocate");
}

GraphStatus TypicalOpUtil::assign_input_pointers(OpIoPtrs const&, unsigned, Tensor const**) {
  return op_function_not_supported("assign_input_pointers");
}

GraphStatus TypicalOpUtil::output_create(OpIoPtrs const&, unsigned, uptr_DWD<Tensor>*, output_creator_fn const*) {
  return op_function_not_supported("output_create");
}

GraphStatus TypicalOpUtil::output_scratch_create(Graph&, unsigned, uptr_DWD<Tensor>*, output_creator_fn const*,
                                                 dt_rank_pair const*) {
  return op_function_not_supported("output_scratch_create");
}

GraphStatus TypicalOpUtil::output_allocate(OpIoPtrs const&, unsigned, uptr_DWD<Tensor>*, output_creator_fn const*) {
  return op_function_not_supported("output_allocate");
}

GraphStatus TypicalOpUtil::output_allocate_with_scratch(OpIoPtrs const&, unsigned, unsigned, uptr_DWD<Tensor>*,
                                                        output_creator_fn const*, dt_rank_pair const*) {
  return op_function_not_supported("output_allocate_with_scratch");
}

void append_for_recompile(Graph& g, RecompileNode* node, Executable* op) {
  // The pass sets the flags before it starts its threads, and a compile of the
  // pass may run while it holds the mutex: test them before locking.
  if (g.recompile_flags[0] || g.recompile_flags[1]) return;
  // Listed already (a second compile of the lists): appending the node again
  // would cut the list it is on.
  if (node->op != nullptr) return;
  node->op = op;
  g.add_for_recompile(node);
}

}  // namespace trisk
