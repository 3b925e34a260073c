#include "engine/graph/ops/typical_op.h"

#include "engine/graph/graph.h"

#include "engine/graph/ops/op_log.h"
#include "engine/serial/deserializer.h"

namespace trisk {

void TypicalOpUtil::do_deserialize(Deserz& d, unsigned n_in, Tensor const** inputs, unsigned n_out,
                                   uptr_DWD<Tensor>* outputs) {
  // The word is skipped by reading it: inline, the same over-read refusal.
  if (d.class_index_flag == 0) (void)d.deserialize_uint32();
  if (n_in > 0) {
    if (d.owner == nullptr) throw std::runtime_error("Op deserialization failed");
    deserialize_tensor_refs(d.owner->tensor_list, d, inputs, n_in);
  }
  for (unsigned i = 0; i < n_out; ++i) outputs[i] = deserialize_tensor(d);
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
