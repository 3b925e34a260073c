#pragma once
// TensorSclrDT<D>: a scalar op parameter holding one 32-bit value inline,
// after the virtual-table pointer and the element type's code word: a
// Float32 ("nf") or an Int32 ("ni"). The Int64 scalar ("nl") exists only as a
// name in op type signatures; nothing makes or reads one.
#include <bit>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "engine/serial/uptr_dwd.h"
#include "engine/tensor/concrete_tensor.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor.h"

template <DType D>
class TensorSclrDT final : public trisk::ParameterTensor {
  static_assert(D == DType::Float32 || D == DType::Int32);

 public:
  using value_type = std::conditional_t<D == DType::Float32, float, int>;
  using interface_type = PlainInterface<value_type>;
  static constexpr uint32_t tensor_info = trisk::kTensorKindScalar;
  static constexpr uint32_t format_code = trisk::kTensorKindScalar + 0x80u + static_cast<uint32_t>(D);
  static constexpr unsigned long content_hash = D == DType::Float32 ? 0xF8A5CC00ul : 0x76CF3F00ul;

  TensorSclrDT(Op const*, value_type v) : code_(interface_type::code_word), value_(v) {}
  // One word, the value's bits.
  explicit TensorSclrDT(trisk::Deserz& d)
      : code_(interface_type::code_word), value_(std::bit_cast<value_type>(d.deserialize_uint32())) {}
  TensorSclrDT(TensorSclrDT const& src, trisk::Allocator*, Tensor::clone_mode)
      : ParameterTensor(src), code_(src.code_), value_(src.value_) {}

  trisk::InterfaceRef interface() const override { return {&row(), &row()}; }
  const char* true_name() const override { return D == DType::Float32 ? "nf" : "ni"; }
  unsigned rank() const override { return 0; }
  unsigned dim(unsigned) const override { return 1; }
  dims_ref get_dims() const override { return {nullptr, 0}; }
  unsigned long find_content_hash() const override { return content_hash; }
  // The value, whatever the coordinates.
  void* element_addr(unsigned, long const*, trisk::InterfaceRef* ref) const override {
    if (ref != nullptr) *ref = interface();
    return const_cast<value_type*>(&value_);
  }
  DTypeScaleOff get_dtype_intfc() const override { return {D, 1.0f, 0}; }
  uint32_t get_tensor_info() const override { return tensor_info; }
  uint32_t get_tensor_format_code() const override { return format_code; }
  void* raw_data() override { return &value_; }
  // -1 when this value is smaller, 0 when equal, else 1 (also for a NaN).
  int compare_sametype(Tensor const* rhs) const override {
    check_rhs(rhs);
    value_type o = static_cast<TensorSclrDT const&>(*rhs).value_;
    if (value_ < o) return -1;
    if (value_ == o) return 0;
    return 1;
  }
  // A copy into the destination; a block-info record gets no blocks and
  // DType word 4.
  void* clone_util(trisk::Allocator* a, std::unique_ptr<Tensor>* out, tensor_blockinfo* info,
                   OutputDef const*) const override {
    if (out != nullptr) out->reset(new TensorSclrDT(*this, a, clone_plain));
    if (info != nullptr) {
      clear_blockinfo(info);
      info->dtype = DType::Float32;
    }
    return nullptr;
  }

  value_type value() const { return value_; }
  uint32_t code_word() const { return code_; }
  static char const* code_to_type_name() {
    return D == DType::Float32 ? "CODE_TO_TENSORTYPE:nf TensorScalar<float>"
                               : "CODE_TO_TENSORTYPE:ni TensorScalar<NN_INT32_T>";
  }

  // The registered reader of "nf" and "ni": three words in the cursor's crate
  // segment or crate.
  static trisk::uptr_DWD<Tensor> deserialize(trisk::Deserz& d) {
    void* obj = d.emplace_explicit(&construct, nullptr, 0x32);
    return trisk::crate_owned<Tensor>(static_cast<TensorSclrDT*>(obj));
  }

 private:
  static trisk::InterfaceMethods const& row() { return trisk::ifc_method_table[static_cast<unsigned>(D)]; }
  static void* construct(void* at, trisk::Deserz& d) { return new (at) TensorSclrDT(d); }

  uint32_t code_;
  value_type value_;
};

extern template class TensorSclrDT<DType::Float32>;
extern template class TensorSclrDT<DType::Int32>;

static_assert(sizeof(TensorSclrDT<DType::Float32>) == 12);
static_assert(sizeof(TensorSclrDT<DType::Int32>) == 12);
