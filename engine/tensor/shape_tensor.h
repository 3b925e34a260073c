#pragma once
// TensorShape<N>: a shape-only op parameter (a target shape, a slice size):
// N 32-bit dims after the virtual-table pointer, no element data, no
// interface. Serialized as the N dims ("s1" to "s5"). Also the base of the
// scalar parameters (scalar_tensor.h).
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "engine/serial/uptr_dwd.h"
#include "engine/tensor/concrete_tensor.h"
#include "engine/tensor/tensor.h"

namespace trisk {

// What shape-only and scalar parameters answer alike: no storage to size,
// allocate or enumerate, dims that never change ("done", and nothing
// changes). Made on the heap when cloned.
class ParameterTensor : public Tensor {
 public:
  ZP_TENSOR_HEAP_ALLOCATION

  bool set_dims(unsigned const*) override { return true; }
  bool set_dims(Tensor const&) override { return true; }
  unsigned total_storage_elements() const override { return 0; }
  unsigned total_storage_bytes() const override { return 0; }
  void enum_memory_blocks(MemBlockEnumerator&) const override {}
  void allocate_func(Allocator&, unsigned) override {}

 protected:
  ParameterTensor() = default;
  ParameterTensor(ParameterTensor const&) = default;
  static void check_rhs(Tensor const* rhs) {
    if (rhs == nullptr) throw std::runtime_error("rhs is nullptr");
  }
  // No blocks: the first 31 bytes of the record cleared.
  static void clear_blockinfo(tensor_blockinfo* info) { std::memset(static_cast<void*>(info), 0, 31); }
};

}  // namespace trisk

template <unsigned N>
class TensorShape final : public trisk::ParameterTensor {
  static_assert(N >= 1 && N <= 5);

 public:
  static constexpr unsigned Rank = N;
  static constexpr uint32_t tensor_info = trisk::kTensorKindShape;
  static constexpr uint32_t format_code = trisk::kTensorKindShape + N * 0x100u;
  static constexpr unsigned long content_hash = 0x113014;

  // The dims are the definition's first N max sizes; the op is not read.
  TensorShape(Op const*, OutputDef const& def, Graph&) {
    for (unsigned i = 0; i < N; ++i) dims_[i] = def.max_sizes[i];
  }
  // N words, the dims.
  explicit TensorShape(trisk::Deserz& d) {
    for (unsigned i = 0; i < N; ++i) dims_[i] = d.deserialize_uint32();
  }
  TensorShape(TensorShape const& src, trisk::Allocator*, Tensor::clone_mode) : ParameterTensor(src) {
    std::memcpy(dims_, src.dims_, sizeof dims_);
  }

  trisk::InterfaceRef interface() const override { return no_interface(); }
  const char* true_name() const override { return trisk::tensor_type_tag<TensorShape>::text; }
  unsigned rank() const override { return N; }
  unsigned dim(unsigned i) const override { return dims_[i]; }
  dims_ref get_dims() const override { return {dims_, N}; }
  unsigned long find_content_hash() const override { return content_hash; }
  void* element_addr(unsigned, long const*, trisk::InterfaceRef* ref) const override {
    if (ref != nullptr) *ref = no_interface();
    return nullptr;
  }
  DTypeScaleOff get_dtype_intfc() const override { return {DType::UNKNOWN, 1.0f, 0}; }
  uint32_t get_tensor_info() const override { return tensor_info; }
  uint32_t get_tensor_format_code() const override { return format_code; }
  void* raw_data() override { return nullptr; }
  // The first non-zero dims[i] - rhs.dims[i] (32-bit), else 0.
  int compare_sametype(Tensor const* rhs) const override {
    check_rhs(rhs);
    auto const& r = static_cast<TensorShape const&>(*rhs);
    for (unsigned i = 0; i < N; ++i) {
      if (dims_[i] != r.dims_[i]) return static_cast<int>(dims_[i] - r.dims_[i]);
    }
    return 0;
  }
  // A copy into the destination; a block-info record says "no blocks".
  void* clone_util(trisk::Allocator* a, std::unique_ptr<Tensor>* out, tensor_blockinfo* info,
                   OutputDef const*) const override {
    if (out != nullptr) out->reset(new TensorShape(*this, a, clone_plain));
    if (info != nullptr) clear_blockinfo(info);
    return nullptr;
  }

  unsigned const* dims() const { return dims_; }
  static char const* code_to_type_name() {
    constexpr char const* names[] = {"CODE_TO_TENSORTYPE:s1 TensorShape<1>", "CODE_TO_TENSORTYPE:s2 TensorShape<2>",
                                     "CODE_TO_TENSORTYPE:s3 TensorShape<3>", "CODE_TO_TENSORTYPE:s4 TensorShape<4>",
                                     "CODE_TO_TENSORTYPE:s5 TensorShape<5>"};
    return names[N - 1];
  }

  // The registered reader of "sN": the tensor in the cursor's crate segment or crate.
  static trisk::uptr_DWD<Tensor> deserialize(trisk::Deserz& d) {
    void* obj = d.emplace_explicit(&construct, nullptr, (N + 1) * 16 + 2);  // N + 1 words
    return trisk::crate_owned<Tensor>(static_cast<TensorShape*>(obj));
  }

 private:
  static trisk::InterfaceRef no_interface() { return {&trisk::ifc_method_table[0], &trisk::ifc_method_table[0]}; }
  static void* construct(void* at, trisk::Deserz& d) { return new (at) TensorShape(d); }

  unsigned dims_[N];
};

extern template class TensorShape<1>;
extern template class TensorShape<2>;
extern template class TensorShape<3>;
extern template class TensorShape<4>;
extern template class TensorShape<5>;

static_assert(sizeof(TensorShape<1>) == 8);
static_assert(sizeof(TensorShape<5>) == 24);
