/*
 * Registers readers for three test tensor types at start-up, so that deserialize_tensor can find
 * them by tag. TensorA and TensorB are built inside the reader's crate, which owns them, while a
 * HeapTensor belongs to its pointer and logs its value when destroyed. A Reader attaches its crate
 * before anything is read and clears it at the end.
 */
#include "tests/engine/graph/op_test_tensors.h"

#include <new>

#include "engine/serial/class_registry.h"

namespace op_test {
namespace {

template <class T>
void* construct(void* at, trisk::Deserz& d) {
  // Returned as Tensor* because read casts the void* straight back to that type.
  auto* t = new (at) T;
  t->value = d.deserialize_uint32();
  return static_cast<Tensor*>(t);
}

template <class T>
trisk::uptr_DWD<Tensor> read(trisk::Deserz& d) {
  void* obj = d.emplace_explicit(&construct<T>, nullptr, trisk::make_size_align_code(sizeof(T), alignof(T)));
  return trisk::crate_owned<Tensor>(static_cast<Tensor*>(obj));
}

trisk::uptr_DWD<Tensor> read_heap(trisk::Deserz& d) {
  auto* t = new HeapTensor;
  t->value = d.deserialize_uint32();
  return trisk::uptr_DWD<Tensor>(t);
}

const trisk::TensorClassRegistrar reg_a(typeid(TensorA), "zA", &read<TensorA>);
const trisk::TensorClassRegistrar reg_b(typeid(TensorB), "zB", &read<TensorB>);
const trisk::TensorClassRegistrar reg_h(typeid(HeapTensor), "zH", &read_heap);

}  // namespace

std::vector<uint32_t> destroyed_heap_tensors;
HeapTensor::~HeapTensor() { destroyed_heap_tensors.push_back(value); }

Reader::Reader(std::vector<uint8_t> const& bytes)
    : copy(bytes), d(reinterpret_cast<char const*>(copy.data()), static_cast<unsigned>(copy.size()), nullptr) {
  d.dcrate.crate = &crate;
}

Reader::~Reader() { crate.clear(nullptr); }

std::vector<ValueTensor*> read_tensors(trisk::Deserz& d, unsigned n) {
  std::vector<ValueTensor*> v;
  for (unsigned i = 0; i < n; ++i) {
    trisk::uptr_DWD<Tensor> t = trisk::deserialize_tensor(d);
    // Ownership is given up here: crate tensors last only as long as their Reader, and a heap
    // tensor is left to the caller to delete.
    v.push_back(static_cast<ValueTensor*>(t.release()));
  }
  return v;
}

}  // namespace op_test
