/*
 * Writes a one-op graph stream in memory, reads it back through the engine's deserializer, then
 * points the op at tensors the test owns. Placeholder tensors without shape or data fill the
 * operand and output slots during the read. The constructor's order is fixed: the crate is
 * attached first, tensor records are read before the op that refers to them, and the swaps come
 * last. The destructor drops the op before it clears the crate.
 */
#include "tests/ops/common/loaded_op.h"

#include <memory>

#include "engine/graph/ops/op_registry.h"
#include "engine/serial/class_registry.h"
#include "tests/support/graph_writer.h"

namespace ops_int_test {
namespace {

// A tensor record the op reader takes as an operand placeholder.
struct Placeholder final : Tensor {
  trisk::InterfaceRef interface() const override { return {nullptr, nullptr}; }
  unsigned rank() const override { return 0; }
  unsigned dim(unsigned) const override { return 1; }
  dims_ref get_dims() const override { return {nullptr, 0}; }
  void* element_addr(unsigned, long const*, trisk::InterfaceRef*) const override { return nullptr; }
  DTypeScaleOff get_dtype_intfc() const override { return {DType::Int32, 1.0f, 0}; }
  bool set_dims(unsigned const*) override { return false; }
  bool set_dims(Tensor const&) override { return false; }
  void* raw_data() override { return nullptr; }
  unsigned total_storage_elements() const override { return 0; }
  unsigned total_storage_bytes() const override { return 0; }
  void enum_memory_blocks(trisk::MemBlockEnumerator&) const override {}
  void allocate_func(trisk::Allocator&, unsigned) override {}
  int compare_sametype(Tensor const*) const override { return 0; }
  void* clone_util(trisk::Allocator*, std::unique_ptr<Tensor>*, tensor_blockinfo*, OutputDef const*) const override {
    return nullptr;
  }
};
// Converts to Tensor* before the pointer decays to void*, because read_placeholder casts it
// straight back to Tensor*.
void* construct_placeholder(void* at, trisk::Deserz&) { return static_cast<Tensor*>(new (at) Placeholder); }
trisk::uptr_DWD<Tensor> read_placeholder(trisk::Deserz& d) {
  void* obj = d.emplace_explicit(&construct_placeholder, nullptr,
                                 trisk::make_size_align_code(sizeof(Placeholder), alignof(Placeholder)));
  return trisk::crate_owned<Tensor>(static_cast<Tensor*>(obj));
}
const trisk::TensorClassRegistrar placeholder_reg(typeid(Placeholder), "zX", &read_placeholder);

// n placeholders, the op over them, its output placeholder.
std::vector<uint8_t> stream(char const* signature, unsigned n) {
  zp_test::GraphWriter w;
  std::vector<uint32_t> refs;
  for (unsigned i = 0; i < n; ++i) refs.push_back(w.tensor_record("zX"));
  // For two operands the stream is zX, zX, op, zX: the operands' refs must exist before the op
  // record, and the output's record follows it.
  w.op_record(signature, 9).typical_op_inputs(refs);
  w.tensor_record("zX");
  return w.bytes();
}

}  // namespace

LoadedOp::LoadedOp(char const* signature, Tensor& out, std::vector<Tensor const*> const& in)
    : bytes_(stream(signature, unsigned(in.size()))),
      d_(reinterpret_cast<char const*>(bytes_.data()), unsigned(bytes_.size()), nullptr) {
  trisk::register_builtin_ops();
  d_.dcrate.crate = &crate_;
  for (size_t i = 0; i < in.size(); ++i) (void)trisk::deserialize_tensor(d_).release();
  rec_ = trisk::deserialize_op_record(d_);
  // The op is handed the caller's pointers, so the tensors in `in` and `out` must outlive this
  // object.
  for (unsigned i = 0; i < in.size(); ++i) rec_.op->set_input(i, in[i]);
  trisk::uptr_DWD<Tensor> held;
  // The empty handle goes in and the placeholder output comes out; the second swap then installs
  // the caller's tensor.
  rec_.op->swap_output(0, held);
  trisk::uptr_DWD<Tensor> mine = trisk::crate_owned<Tensor>(&out);
  rec_.op->swap_output(0, mine);
}

LoadedOp::~LoadedOp() {
  rec_.op.reset();
  crate_.clear(nullptr);
}

unsigned listed_for_recompile(Graph const& g) {
  unsigned n = 0;
  for (auto const& l : g.recompile_lists)
    for (trisk::RecompileNode const* p = l.head; p != nullptr; p = p->next) ++n;
  return n;
}

}  // namespace ops_int_test
