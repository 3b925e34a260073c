#include "engine/graph/op_storage.h"

#include <algorithm>
#include <cstring>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op.h"
#include "engine/graph/ops/typical_op.h"
#include "engine/tensor/null_blocks.h"

namespace trisk {

OperandStorage::ClassCheck OperandStorage::class_check(Executable const* e) {
  ClassCheck c;
  auto const* op = dynamic_cast<Op const*>(e);
  c.check = op != nullptr && dynamic_cast<ConstantWrapperBase const*>(op) == nullptr;
  if (c.check && dynamic_cast<TypicalOpUtil const*>(op) != nullptr) {
    c.fixed = true;
    c.counts = op->num_inputs_outputs();
    // get_input_output is final in the fixed-arity bases: the arrays are what it reads.
    c.form = e->fixed_list_form(c.layout) && c.layout.n_in == c.counts.first && c.layout.n_out == c.counts.second;
  }
  return c;
}

bool OperandStorage::tensor_has_storage(Tensor const* t, NullBlockProbe probe) {
  // Both questions are the tensor's own: the one a tensor with storage
  // answers at once (no null block) comes first. The bound tensors are looked
  // up only for a tensor without storage.
  bool good = !(probe != nullptr ? probe(t) : has_null_block(*t)) || t->total_storage_bytes() == 0;
  if (!good) {
    GraphData::RunLists& rl = *g_.run_lists;
    if (!rl.bound_known) {
      rl.bound_tensors.clear();
      rl.bound_tensors.reserve(g_.inputs.size() + g_.outputs.size());
      for (auto const& b : g_.inputs) rl.bound_tensors.push_back(b.get());
      for (auto const& b : g_.outputs) rl.bound_tensors.push_back(b.get());
      std::sort(rl.bound_tensors.begin(), rl.bound_tensors.end());
      rl.bound_known = true;
    }
    good = std::binary_search(rl.bound_tensors.begin(), rl.bound_tensors.end(), t);
  }
  if (good) remember(t);
  return good;
}

int OperandStorage::first_gap_asked(Executable const* e, ClassCheck const& c) {
  auto const* op = static_cast<Op const*>(e);
  const auto [n_in, n_out] = c.fixed ? c.counts : op->num_inputs_outputs();
  for (unsigned k = 0; k < n_in + n_out; ++k) {
    const bool is_input = k < n_in;
    if (!has_storage(op->get_input_output(is_input ? k : k - n_in, is_input))) return static_cast<int>(k);
  }
  return -1;
}

}  // namespace trisk
