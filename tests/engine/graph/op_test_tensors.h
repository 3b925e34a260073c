#pragma once
// Tensor types for the op tests: a tensor of one value word read from its
// record, under the tags "zA" and "zB" ("zH" for a heap-made one whose
// destruction is recorded), registered at start-up like real tensor types.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "engine/serial/deserializer.h"
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_type_tag.h"

namespace op_test {

class ValueTensor : public Tensor {
 public:
  trisk::InterfaceRef interface() const override { return {nullptr, nullptr}; }
  unsigned rank() const override { return 0; }
  unsigned dim(unsigned) const override { return 1; }
  dims_ref get_dims() const override { return {nullptr, 0}; }
  void* element_addr(unsigned, long const*, trisk::InterfaceRef*) const override { return nullptr; }
  DTypeScaleOff get_dtype_intfc() const override { return {DType::Int32, 1.0f, 0}; }
  bool set_dims(unsigned const*) override { return false; }
  bool set_dims(Tensor const&) override { return false; }
  void* raw_data() override { return &value; }
  unsigned total_storage_elements() const override { return 1; }
  unsigned total_storage_bytes() const override { return 4; }
  void enum_memory_blocks(trisk::MemBlockEnumerator&) const override {}
  void allocate_func(trisk::Allocator&, unsigned) override {}
  int compare_sametype(Tensor const*) const override { return 0; }
  void* clone_util(trisk::Allocator*, std::unique_ptr<Tensor>*, tensor_blockinfo*, OutputDef const*) const override {
    return nullptr;
  }

  uint32_t value = 0;
};

// Two types of one layout, told apart by their tags.
struct TensorA : ValueTensor {};
struct TensorB : ValueTensor {};

// Made on the heap, so that its owning pointer deletes it.
struct HeapTensor : ValueTensor {
  ZP_TENSOR_HEAP_ALLOCATION
  ~HeapTensor() override;
};
// The values of the heap tensors destroyed, in order.
extern std::vector<uint32_t> destroyed_heap_tensors;

// A reader over a copy of a writer's bytes, placing objects in its own crate.
struct Reader {
  explicit Reader(std::vector<uint8_t> const& bytes);
  ~Reader();
  std::vector<uint8_t> copy;
  trisk::Crate crate;
  trisk::Deserializer d;
};

// Reads the numbered tensor records at the reader's cursor.
std::vector<ValueTensor*> read_tensors(trisk::Deserz& d, unsigned n);

}  // namespace op_test

ZP_TENSOR_TYPE_TAG(op_test::TensorA, "zA");
ZP_TENSOR_TYPE_TAG(op_test::TensorB, "zB");
ZP_TENSOR_TYPE_TAG(op_test::HeapTensor, "zH");
