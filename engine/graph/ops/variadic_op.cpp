#include "engine/graph/ops/variadic_op.h"

#include <cstring>
#include <new>

#include "engine/graph/ops/op_log.h"
#include "engine/serial/deserializer.h"
#include "zeltodsp_log.h"

namespace trisk {

VariadicOpBase::~VariadicOpBase() {
  for (unsigned i = n_out_; i-- > 0;) outputs_[i].~uptr_DWD<Tensor>();
}

GraphStatus VariadicOpBase::allocate(Graph&) { return op_function_not_supported("allocate"); }
bool VariadicOpBase::set_input(unsigned, Tensor const*) { return false; }
bool VariadicOpBase::is_valid() const { return false; }
std::pair<unsigned, unsigned> VariadicOpBase::num_inputs_outputs() const { return {0, 0}; }
void VariadicOpBase::enumerate_blocks(MemBlockEnumerator&, bool) const {}
void VariadicOpBase::serialize(SerOpsInterface&) const {}
Tensor const* VariadicOpBase::get_input_output(unsigned, bool) const { return nullptr; }
bool VariadicOpBase::swap_output(unsigned, uptr_DWD<Tensor>&) { return false; }

void VariadicOpBase::deserialize_helper(Deserz& d, unsigned long) {
  uint32_t w = d.deserialize_uint32();
  unsigned n_in = w & 0xFFFFu;
  unsigned n_out = w >> 16;
  if (n_in > 0) {
    if (d.owner == nullptr) throw std::runtime_error("Op deserialization failed");
    void* a = d.dcrate.take(4u * n_in, 4);
    std::memset(a, 0, 4u * n_in);
    inputs_ = static_cast<Tensor const**>(a);
    n_in_ = n_in;
    deserialize_tensor_refs(d.owner->tensor_list, d, inputs_, n_in);
  }
  if (n_out > 0) {
    void* a = d.dcrate.take(8u * n_out, 4);
    uptr_DWD<Tensor>* outs = static_cast<uptr_DWD<Tensor>*>(a);
    for (unsigned i = 0; i < n_out; ++i) new (&outs[i]) uptr_DWD<Tensor>();
    outputs_ = outs;
    n_out_ = n_out;
    for (unsigned i = 0; i < n_out; ++i) outputs_[i] = deserialize_tensor(d);
  }
}

GraphStatus VariadicOpBase::assign_input_pointers(OpIoPtrs const&) {
  return op_function_not_supported("assign_input_pointers");
}

exec_pair VariadicOpBase::compile_checked(exec_fn_t run, operand_shape const& s) const {
  if (counts_fit(s, n_in_, n_out_)) {
    bool typed = TypicalOpUtil::fixed_operands_typed(outputs_, s.n_out, inputs_, s.n_in, s.fixed);
    // Entries of a vector may be null: the function gets pointers.
    for (unsigned i = s.n_out; typed && s.output_vector && i < n_out_; ++i) {
      Tensor const* t = outputs_[i].get();
      typed = t == nullptr || TypicalOpUtil::operand_of_class(t, s.output_entries);
    }
    for (unsigned i = s.n_in; typed && s.input_vector && i < n_in_; ++i) {
      typed = inputs_[i] == nullptr || TypicalOpUtil::operand_of_class(inputs_[i], s.input_entries);
    }
    if (!typed) throw std::runtime_error("op operand is not a tensor of its parameter's class");
  }
  return {run, this};
}

void VariadicOpBase::output_allocate_fixed(OpIoPtrs const&, unsigned, output_creator_fn const*, Graph&) {}

void variadic_op_failed() noexcept {
  ZLOG_ERROR("variadic_op", "%s:471::ERROR:Fatal error in call_with_parms function\n");
}

}  // namespace trisk
