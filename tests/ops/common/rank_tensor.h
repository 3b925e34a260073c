/*
 * Keeps the dims and the float values in two vectors and answers the Tensor queries from them. An
 * element access folds its index into one position in the value vector. The shape is fixed at
 * construction: the dim setters refuse, and allocation, block enumeration and cloning do nothing.
 */
#pragma once
// A float tensor of any rank over a vector of values, for calling the op
// bodies with the ranks no graph type has.
#include <memory>
#include <utility>
#include <vector>

#include "engine/tensor/interface.h"
#include "engine/tensor/tensor.h"

namespace ops_int_test {

class RankTensor final : public Tensor {
 public:
  // The values are in row-major order, and the caller supplies one for every element of dims. Rank
  // 0 still needs one value, because an empty index resolves to position 0.
  RankTensor(std::vector<unsigned> dims, std::vector<float> v) : dims_(std::move(dims)), v_(std::move(v)) {}
  trisk::InterfaceRef interface() const override { return ref(); }
  unsigned rank() const override { return static_cast<unsigned>(dims_.size()); }
  unsigned dim(unsigned i) const override { return dims_[i]; }
  dims_ref get_dims() const override { return {dims_.data(), rank()}; }
  void* element_addr(unsigned r, long const* idx, trisk::InterfaceRef* ref_out) const override {
    if (ref_out) *ref_out = ref();
    size_t i = 0;
    // The last dim varies fastest: dims {2, 3, 4} with idx {1, 2, 3} go 1, then 1 * 3 + 2 = 5,
    // then 5 * 4 + 3 = 23.
    for (unsigned k = 0; k < r; ++k) i = i * dims_[k] + static_cast<size_t>(idx[k]);
    // The method is const but hands out a writable address, so a write through it changes v_
    // itself.
    return const_cast<float*>(&v_[i]);
  }
  DTypeScaleOff get_dtype_intfc() const override { return {DType::Float32, 1.0f, 0}; }
  bool set_dims(unsigned const*) override { return false; }
  bool set_dims(Tensor const&) override { return false; }
  void* raw_data() override { return v_.data(); }
  unsigned total_storage_elements() const override { return static_cast<unsigned>(v_.size()); }
  unsigned total_storage_bytes() const override { return static_cast<unsigned>(4 * v_.size()); }
  void enum_memory_blocks(trisk::MemBlockEnumerator&) const override {}
  void allocate_func(trisk::Allocator&, unsigned) override {}
  int compare_sametype(Tensor const*) const override { return 0; }
  void* clone_util(trisk::Allocator*, std::unique_ptr<Tensor>*, tensor_blockinfo*, OutputDef const*) const override {
    return nullptr;
  }

 private:
  static trisk::InterfaceRef ref() { return {&PlainInterface<float>::row(), PlainInterface<float>::shared()}; }
  std::vector<unsigned> dims_;
  std::vector<float> v_;
};

}  // namespace ops_int_test
