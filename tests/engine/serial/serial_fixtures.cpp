/*
 * Registers a few tensor classes and one op class with the serial layer during static
 * initialisation, and holds the functions that rebuild them from a stream. A registered reader
 * hands place a constructor callback; the callback creates the object at the address it is given
 * and reads its words, and crate_owned wraps the result. HeapTensor uses plain new instead. A
 * delete counter and a list of destroyed op values carry results out to the tests, and nothing
 * here resets them.
 */
#include "tests/engine/serial/serial_fixtures.h"

namespace serial_test {
namespace {

// T supplies the size and alignment code as well as the cast back from void*, so ctor has to build
// exactly a T.
template <class T>
T* place(trisk::Deserz& d, void* (*ctor)(void*, trisk::Deserz&)) {
  return static_cast<T*>(d.emplace_explicit(ctor, nullptr, trisk::make_size_align_code(sizeof(T), alignof(T))));
}

// N is both the rank and the word count: N = 3 reads 12 bytes and leaves dims[3] and dims[4] at
// zero. dims has five entries, so N must not exceed 5.
template <unsigned N>
void* construct_shape(void* at, trisk::Deserz& d) {
  auto* t = new (at) ShapeTensor;
  t->rank = N;
  d.deserialize_fread(t->dims, 4 * N, true);
  return t;
}

template <unsigned N>
trisk::uptr_DWD<Tensor> read_shape(trisk::Deserz& d) {
  return trisk::crate_owned<Tensor>(place<ShapeTensor>(d, &construct_shape<N>));
}

template <bool F>
void* construct_scalar(void* at, trisk::Deserz& d) {
  auto* t = new (at) ScalarTensor;
  t->is_float = F;
  t->info = F ? 0x00060404u : 0x00040504u;
  t->bits = d.deserialize_uint32();
  return t;
}

template <bool F>
trisk::uptr_DWD<Tensor> read_scalar(trisk::Deserz& d) {
  return trisk::crate_owned<Tensor>(place<ScalarTensor>(d, &construct_scalar<F>));
}

void* construct_pair_tensor(void* at, trisk::Deserz& d) {
  auto* t = new (at) PairTensor;
  // Passing the member's own address works because t already sits at its final place. The pair
  // comes before the storage word in the stream, so the two reads cannot be swapped.
  read_pair(d, &t->pair);
  t->storage = d.deserialize_uint32();
  return t;
}

trisk::uptr_DWD<Tensor> read_pair_tensor(trisk::Deserz& d) {
  return trisk::crate_owned<Tensor>(place<PairTensor>(d, &construct_pair_tensor));
}

void* construct_pair(void* at, trisk::Deserz& d) {
  auto* p = new (at) SharedPair;
  p->a = d.deserialize_uint32();
  p->b = d.deserialize_uint32();
  return p;
}

trisk::uptr_DWD<Tensor> read_heap_tensor(trisk::Deserz& d) {
  auto* t = new HeapTensor;
  t->value = d.deserialize_uint32();
  return trisk::uptr_DWD<Tensor>(t);
}

trisk::Crate* link_crate(Graph& g) { return &g.crate; }
unsigned long link_id(Graph const& g) { return g.id; }

// What the upper layers do at start-up.
const bool g_linked = [] {
  // Static objects of one source file are initialised in the order they are written, so the link
  // and the delete function are set before the registrars below run.
  trisk::set_graph_link({&link_crate, &link_id});
  trisk::dwd_delete_fn<Tensor> = [](Tensor* t) noexcept { delete t; };
  return true;
}();

// The stream does not carry the rank; the code selects it, so "s3" leads to read_shape<3>. The
// five codes share one typeid.
const trisk::TensorClassRegistrar reg_s5(typeid(ShapeTensor), "s5", &read_shape<5>);
const trisk::TensorClassRegistrar reg_s4(typeid(ShapeTensor), "s4", &read_shape<4>);
const trisk::TensorClassRegistrar reg_s3(typeid(ShapeTensor), "s3", &read_shape<3>);
const trisk::TensorClassRegistrar reg_s2(typeid(ShapeTensor), "s2", &read_shape<2>);
const trisk::TensorClassRegistrar reg_s1(typeid(ShapeTensor), "s1", &read_shape<1>);
const trisk::TensorClassRegistrar reg_nf(typeid(ScalarTensor), "nf", &read_scalar<true>);
const trisk::TensorClassRegistrar reg_ni(typeid(ScalarTensor), "ni", &read_scalar<false>);
const trisk::TensorClassRegistrar reg_tq(typeid(PairTensor), "tq", &read_pair_tensor);
const trisk::TensorClassRegistrar reg_th(typeid(HeapTensor), "th", &read_heap_tensor);
const trisk::OpClassRegistrar reg_op(&typeid(TestOp), kStartupOpKey, test_op_fn(), "serial_fixtures.cpp");

}  // namespace

const char* const kStartupTensorCodes[] = {"s5", "s4", "s3", "s2", "s1", "nf", "ni", "tq", "th"};
// The header declares the array without a bound, so its length has to be computed here, where the
// initialiser is visible.
const unsigned kStartupTensorCodeCount = sizeof(kStartupTensorCodes) / sizeof(kStartupTensorCodes[0]);

int heap_tensors_deleted = 0;
HeapTensor::~HeapTensor() { ++heap_tensors_deleted; }

std::vector<uint32_t> destroyed_ops;

SharedPair const* read_pair(trisk::Deserz& d, SharedPair const** loc) {
  // The body reader is passed as a callback, so construct_pair consumes its two words only when
  // deserialize_shared_obj asks for a body.
  return trisk::deserialize_shared_obj(d, loc, [&] { return place<SharedPair>(d, &construct_pair); });
}

void* construct_test_op(void* place_at, trisk::Deserz& d) {
  auto* op = new (place_at) TestOp;
  op->value = d.deserialize_uint32();
  return op;
}

void destroy_test_op(Graph*, void* obj) { destroyed_ops.push_back(static_cast<TestOp*>(obj)->value); }

trisk::op_deserializer_fn test_op_fn() {
  return {&destroy_test_op, &construct_test_op, 0, 0, trisk::make_size_align_code(sizeof(TestOp), 4)};
}

// copy is declared before d in the struct and is therefore filled first; d then points into copy,
// not into the argument, which may be a temporary.
Reader::Reader(std::vector<uint8_t> const& bytes, Graph* g)
    : copy(bytes), d(reinterpret_cast<char const*>(copy.data()), static_cast<unsigned>(copy.size()), g) {}

}  // namespace serial_test
