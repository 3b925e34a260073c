#pragma once
// Tensors for the verification ops' tests: the engine's concrete types filled
// in row-major order of their dims through their own element addresses, and
// a float tensor of any rank for the ranks no graph type has.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/tensor/interface.h"
#include "engine/tensor/tensor.h"
#include "tests/ops/common/op_tensors.h"

namespace ops_int_test {

// Writes v (elements of the tensor's width, row-major over its dims) through element_addr.
template <class E>
void fill(Tensor& t, std::vector<E> const& v) {
  const unsigned r = t.rank();
  std::vector<long> idx(r > 0 ? r : 1, 0);
  for (size_t n = 0; n < v.size(); ++n) {
    size_t rest = n;
    for (unsigned k = r; k-- > 0;) {
      idx[k] = static_cast<long>(rest % t.dim(k));
      rest /= t.dim(k);
    }
    std::memcpy(t.element_addr(r, idx.data(), nullptr), &v[n], sizeof(E));
  }
}

template <class T, class E>
T& make_filled(Tensors& ts, std::vector<uint32_t> dims, std::vector<E> const& v, int32_t offset = 0,
               float step = 1.0f) {
  T& t = ts.make<T>(std::move(dims), offset, step);
  fill(t, v);
  return t;
}

// Float32 elements of any rank, row-major.
class AnyRankFloats final : public Tensor {
 public:
  AnyRankFloats(std::vector<unsigned> dims, std::vector<float> v) : dims_(std::move(dims)), v_(std::move(v)) {}
  trisk::InterfaceRef interface() const override { return ref(); }
  unsigned rank() const override { return static_cast<unsigned>(dims_.size()); }
  unsigned dim(unsigned i) const override { return dims_.at(i); }
  dims_ref get_dims() const override { return {dims_.data(), rank()}; }
  void* element_addr(unsigned r, long const* idx, trisk::InterfaceRef* ref_out) const override {
    if (ref_out) *ref_out = ref();
    size_t i = 0;
    for (unsigned k = 0; k < r && k < rank(); ++k) i = i * dims_[k] + static_cast<size_t>(idx[k]);
    return const_cast<float*>(&v_.at(i));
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

// printf's "%f" of a float widened to double, as the lines print their values.
inline std::string f6(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%f", v);
  return b;
}

}  // namespace ops_int_test
