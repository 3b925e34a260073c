/*
 * Gives meta ops their common defaults, so that a subclass overrides only what it needs.
 */
#include "engine/graph/ops/meta_op.h"

#include "engine/graph/graph.h"

namespace trisk {

// Both num_inputs_outputs and get_input_output need overriding before this loop allocates
// anything; null outputs are skipped.
GraphStatus MetaOpBase::allocate(Graph& g) {
  unsigned n = num_inputs_outputs().second;
  for (unsigned i = 0; i < n; ++i) {
    Tensor* t = const_cast<Tensor*>(get_input_output(i, false));
    if (t != nullptr && g.allocator) t->allocate_func(*g.allocator, 0);
  }
  return graph_status::success;
}

bool MetaOpBase::is_valid() const { return false; }
std::pair<unsigned, unsigned> MetaOpBase::num_inputs_outputs() const { return {0, 0}; }
void MetaOpBase::serialize(SerOpsInterface&) const {}
Tensor const* MetaOpBase::get_input_output(unsigned, bool) const { return nullptr; }
uptr_DWD<Op> MetaOpBase::meta_make_op() const { return uptr_DWD<Op>(nullptr, DeleterWithDisable<Op>(false)); }

}  // namespace trisk
