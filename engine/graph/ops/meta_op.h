#pragma once
// The base of the meta ops: ops the preparer inserts (names beginning with "@")
// and the wrappers the run-list reader makes. Their defaults: no inputs or
// outputs, not valid as a plain op, nothing to serialize.
#include "engine/graph/ops/op.h"

namespace trisk {

class MetaOpBase : public Op {
 public:
  // Each output's allocate_func with the graph's allocator; 0.
  GraphStatus allocate(Graph& g) override;
  bool is_valid() const override;                                     // false
  std::pair<unsigned, unsigned> num_inputs_outputs() const override;  // {0, 0}
  void serialize(SerOpsInterface& s) const override;                  // nothing
  Tensor const* get_input_output(unsigned index, bool is_input) const override;  // null
  // Slot 22: an empty pointer for every meta op.
  virtual uptr_DWD<Op> meta_make_op() const;

 protected:
  MetaOpBase() = default;
  ~MetaOpBase() override = default;
};

}  // namespace trisk
