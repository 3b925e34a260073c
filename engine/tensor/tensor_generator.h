#pragma once
// Tensors for op outputs, made from the op's output definition:
//
//   make_tensor_template<Tensor, T>      a tensor of type T, whatever the definition says
//   tensor_generator<Tensor>             the first type of the standard table with the
//                                        definition's (rank, DType)
//   tensor_generator<T>                  a tensor of type T when the definition's
//                                        (rank, DType) is T's, else none
//   get_tensor_info_map()                per one-byte tensor-type code: the type, its
//                                        generator and for some its stream reader
//
// A generated tensor is a heap object owned by the caller; its interface and
// shape records live in the graph's crate. No part of the engine calls these:
// the map is exported for the library's users.
//
// FakeTensor is the base of tensors that are a window onto memory they do not
// own: the storage operations they cannot perform throw FakeTensor_badmethod.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>

#include "engine/serial/uptr_dwd.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"
#include "zp/export.h"

class Op;

// Thrown by the storage operations of a FakeTensor; what() names the operation.
class FakeTensor_badmethod : public std::runtime_error {
 public:
  explicit FakeTensor_badmethod(char const* method) : std::runtime_error(method) {}
};

class FakeTensor : public Tensor {
 public:
  void* raw_data() override;  // logs the bad call and answers null
  unsigned total_storage_elements() const override;
  unsigned total_storage_bytes() const override;
  void enum_memory_blocks(trisk::MemBlockEnumerator&) const override {}
  void allocate_func(trisk::Allocator& a, unsigned flags) override;
  int compare_sametype(Tensor const* rhs) const override;
  void* clone_util(trisk::Allocator* a, std::unique_ptr<Tensor>* out, tensor_blockinfo* info,
                   OutputDef const* def) const override;

 protected:
  FakeTensor() = default;
  FakeTensor(FakeTensor const&) = default;
};

namespace trisk {

using tensor_generator_fn = std::unique_ptr<Tensor> (*)(Op const*, OutputDef const&, Graph&);
using tensor_stream_reader_fn = uptr_DWD<Tensor> (*)(Deserz&);

// A heap tensor of type T built by its constructor from an output definition;
// the definition's rank and DType are not looked at.
template <class B, class T>
std::unique_ptr<B> make_tensor_template(Op const* op, OutputDef const& def, Graph& g) {
  static_assert(std::is_base_of_v<B, T>);
  return std::unique_ptr<B>(new T(op, def, g));
}

// The rank and DType a type is generated for.
template <class T>
struct generated_type;
template <class T>
struct generated_type<ConcreteTensor<T>> {
  static constexpr unsigned rank = ConcreteTensor<T>::N;
  static constexpr DType dtype = ConcreteTensor<T>::dtype;
};
template <>
struct generated_type<TensorShape<4>> {
  static constexpr unsigned rank = 4;
  static constexpr DType dtype = DType::UNKNOWN;
};

template <class... T>
struct tensor_type_list {
  static constexpr unsigned size = sizeof...(T);
  template <class U>
  static constexpr bool contains = (std::is_same_v<U, T> || ...);
};

// The types of the standard table, row by row.
using standard_tensor_types =
    tensor_type_list<ConcreteTensor<Tdefs::PlainFloat>, ConcreteTensor<Tdefs::PlainFloat5D>,
                     ConcreteTensor<Tdefs::PlainFloat16>, ConcreteTensor<Tdefs::QuantUint8>,
                     ConcreteTensor<Tdefs::QuantUint8_5D>, ConcreteTensor<Tdefs::QuantInt8>,
                     ConcreteTensor<Tdefs::QuantInt8_5D>, ConcreteTensor<Tdefs::QuantUint16>,
                     ConcreteTensor<Tdefs::QuantUint16_5D>, ConcreteTensor<Tdefs::QuantInt16>,
                     ConcreteTensor<Tdefs::QuantInt32>, ConcreteTensor<Tdefs::Int32>,
                     ConcreteTensor<Tdefs::Int32_5D>, ConcreteTensor<Tdefs::Int32_6D>,
                     ConcreteTensor<Tdefs::QUint8Crouton>, ConcreteTensor<Tdefs::QInt8Crouton>,
                     ConcreteTensor<Tdefs::QUint8Crouton4x1>, ConcreteTensor<Tdefs::QUint8Crouton2x2>,
                     ConcreteTensor<Tdefs::QUint16Crouton>, ConcreteTensor<Tdefs::QInt16Crouton>,
                     ConcreteTensor<Tdefs::QUint16Crouton_AR4>, ConcreteTensor<Tdefs::QUint16Crouton_AR8>,
                     ConcreteTensor<Tdefs::QUint16H1WideCrouton>, ConcreteTensor<Tdefs::QInt32Crouton>,
                     ConcreteTensor<Tdefs::QFloat>, ConcreteTensor<Tdefs::QFloatCrouton>,
                     ConcreteTensor<Tdefs::Int32Crouton>, ConcreteTensor<Tdefs::PlainFloat16_TCM>,
                     ConcreteTensor<Tdefs::PlainFloat16_5D>, ConcreteTensor<Tdefs::Int64>,
                     ConcreteTensor<Tdefs::QuantInt16_5D>, ConcreteTensor<Tdefs::PlainBFloat16>,
                     ConcreteTensor<Tdefs::PlainBFloat16_5D>, ConcreteTensor<Tdefs::BFloat16Crouton>>;

template <class B>
struct tensor_generator_lookup;

// The standard table: the 34 types the generic generator chooses from, in
// order; a (rank, DType) pair is answered by its first row.
template <>
struct tensor_generator_lookup<Tensor> {
  struct typedesc {
    int rank;
    DType dtype;
    tensor_generator_fn generator;
  };
  static constexpr unsigned kRows = standard_tensor_types::size;
  static_assert(kRows == 34);
  static std::array<typedesc, kRows> const typedescs;

  // The generator of the first row of (rank, dtype); null after logging the
  // failed lookup.
  static tensor_generator_fn lookup(int rank, DType dtype);
  // Whether type T has a row: the count a failing per-type generator logs.
  template <class T>
  static constexpr bool has_row() {
    return standard_tensor_types::contains<T>;
  }
};

// Logs "Lookup in <count> tensor types failed".
void log_failed_lookup(int count);

// The generic generator (T = Tensor): the standard table's choice, or none.
// For another T: a T when the definition has T's rank and DType, or none.
template <class T>
std::unique_ptr<Tensor> tensor_generator(Op const* op, OutputDef const& def, Graph& g) {
  using G = generated_type<T>;
  if (def.rank == G::rank && def.dtype == G::dtype) return make_tensor_template<Tensor, T>(op, def, g);
  log_failed_lookup(tensor_generator_lookup<Tensor>::has_row<T>() ? 1 : 0);
  return {};
}
template <>
std::unique_ptr<Tensor> tensor_generator<Tensor>(Op const* op, OutputDef const& def, Graph& g);

// The stream reader of a crate-owned tensor of type T.
template <class T>
uptr_DWD<Tensor> tensor_deserializer(Deserz& d) {
  return T::deserialize(d);
}

// One entry of the tensor info map.
struct TensorTypeInfo {
  std::type_info const* type;
  bool has_deserializer;
  tensor_stream_reader_fn deserializer;  // null when has_deserializer is false
  tensor_generator_fn generator;
};
using tensor_info_map_t = std::map<uint8_t, TensorTypeInfo>;

// The map of tensor-type codes 0 to 45, filled when the library is loaded;
// created empty on first use, so that it can be asked at any time.
ZP_EXPORT tensor_info_map_t& get_tensor_info_map();

}  // namespace trisk
