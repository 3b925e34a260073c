/*
 * Turns an output definition, or a one-byte type code, into the means of building a concrete
 * tensor. Generic requests scan a fixed table by rank and dtype and call the constructor wrapper
 * found there; requests for one type compare against that type alone and never use the table's
 * rows. A second structure, the map keyed by code, is filled while the library loads and points at
 * these same generators. Failed lookups are logged and come back as null, whereas most storage
 * operations refused by the window tensors throw.
 */
#include "engine/tensor/tensor_generator.h"

#include "zeltodsp_log.h"

namespace {

// These fill the %s at the head of each log line. The number after it is literal text in the
// format, so moving code does not change the message.
constexpr char const* kGeneratorFile = "tensor_generator";
constexpr char const* kFakeTensorFile = "fake_tensor";

template <class T>
constexpr trisk::tensor_generator_lookup<Tensor>::typedesc row() {
  using G = trisk::generated_type<T>;
  // Storing the address of the wrapper instantiates it for T, so each listed type must be
  // constructible from (op, def, graph). The wrapper does not check the definition again; the
  // match on this row's rank and dtype is the only check.
  return {static_cast<int>(G::rank), G::dtype, &trisk::make_tensor_template<Tensor, T>};
}

template <class... T>
constexpr std::array<trisk::tensor_generator_lookup<Tensor>::typedesc, sizeof...(T)> rows(
    trisk::tensor_type_list<T...>) {
  // The unnamed parameter only lets T... be deduced. Pack expansion keeps the list's order, on
  // which the first-match rule of lookup depends.
  return {row<T>()...};
}

}  // namespace

// Unlike the overrides below, this one does not throw, so a caller has to test the result for null
// before using it.
void* FakeTensor::raw_data() {
  ZLOG_ERROR(kFakeTensorFile, "%s:65::ERROR:FakeTensor bad method call\n");
  return nullptr;
}

unsigned FakeTensor::total_storage_elements() const { throw FakeTensor_badmethod("total_storage_elements"); }

// The name is the one of the elements query, as this system has always reported it.
unsigned FakeTensor::total_storage_bytes() const { throw FakeTensor_badmethod("total_storage_elements"); }

void FakeTensor::allocate_func(trisk::Allocator&, unsigned) { throw FakeTensor_badmethod("allocate"); }

int FakeTensor::compare_sametype(Tensor const*) const { throw FakeTensor_badmethod("compare_sametype"); }

void* FakeTensor::clone_util(trisk::Allocator*, std::unique_ptr<Tensor>*, tensor_blockinfo*, OutputDef const*) const {
  // Throws before touching any argument, so the caller's out pointer and info record stay as they
  // were.
  throw FakeTensor_badmethod("clone_util");
}

namespace trisk {

// The initializer is built from constexpr functions, so the table is ready before any load-time
// initializer runs.
std::array<tensor_generator_lookup<Tensor>::typedesc, tensor_generator_lookup<Tensor>::kRows> const
    tensor_generator_lookup<Tensor>::typedescs = rows(standard_tensor_types{});

void log_failed_lookup(int count) {
  ZLOG_ERROR(kGeneratorFile, "%s:100::ERROR:Lookup in %d tensor types failed\n", count);
}

// A linear scan in which the earliest row wins. If two listed types share rank and dtype, the
// later one can't be reached from here, so reordering the type list can change which tensor a
// definition produces.
tensor_generator_fn tensor_generator_lookup<Tensor>::lookup(int rank, DType dtype) {
  for (typedesc const& r : typedescs) {
    if (r.dtype == dtype && r.rank == rank) return r.generator;
  }
  // Logs the number of rows searched, 34 here. The per-type generators log 1 when their type has a
  // row and 0 when it has none, as for TensorShape<4>.
  log_failed_lookup(static_cast<int>(kRows));
  return nullptr;
}

// The primary template would need generated_type<Tensor>, which is not defined, so the base class
// needs this specialization. An empty pointer means the failure is already logged.
template <>
std::unique_ptr<Tensor> tensor_generator<Tensor>(Op const* op, OutputDef const& def, Graph& g) {
  tensor_generator_fn f = tensor_generator_lookup<Tensor>::lookup(static_cast<int>(def.rank), def.dtype);
  if (f == nullptr) return {};
  return f(op, def, g);
}

namespace {

template <class T>
TensorTypeInfo info_of(tensor_stream_reader_fn reader = nullptr) {
  // The flag is derived from the pointer, so the two cannot disagree. For T = Tensor the generator
  // is the table-driven specialization; for other types it accepts only T's own rank and dtype.
  return {&typeid(T), reader != nullptr, reader, &tensor_generator<T>};
}
template <class T>
TensorTypeInfo info_with_reader() {
  // Only types routed through here instantiate the reader, and so only they need a static
  // deserialize.
  return info_of<T>(&tensor_deserializer<T>);
}

// The codes in ascending order; an entry already present stays.
void fill_tensor_info_map() {
  // An entry's position is its code, so inserting or removing one in the middle renumbers all that
  // follow. Parity does not tell the memory class: 22 and 23 are a plain and _TCM pair, but after
  // the single entry at 40 the plain type is 41 and its _TCM form 42.
  TensorTypeInfo const infos[] = {
      info_of<Tensor>(),                                                  // 0
      info_of<Tensor>(),                                                  // 1
      info_of<ConcreteTensor<Tdefs::PlainFloat>>(),                       // 2
      info_of<ConcreteTensor<Tdefs::PlainFloat_TCM>>(),                   // 3
      info_of<ConcreteTensor<Tdefs::PlainFloat16>>(),                     // 4
      info_of<ConcreteTensor<Tdefs::PlainFloat16_TCM>>(),                 // 5
      info_of<Tensor>(),                                                  // 6
      info_of<Tensor>(),                                                  // 7
      info_of<ConcreteTensor<Tdefs::Int32>>(),                            // 8
      info_of<ConcreteTensor<Tdefs::Int32_TCM>>(),                        // 9
      info_of<ConcreteTensor<Tdefs::Int32Crouton>>(),                     // 10
      info_of<ConcreteTensor<Tdefs::Int32Crouton_TCM>>(),                 // 11
      info_of<ConcreteTensor<Tdefs::QuantUint8>>(),                       // 12
      info_of<ConcreteTensor<Tdefs::QuantUint8_TCM>>(),                   // 13
      info_of<ConcreteTensor<Tdefs::QuantInt8>>(),                        // 14
      info_of<ConcreteTensor<Tdefs::QuantInt8_TCM>>(),                    // 15
      info_of<ConcreteTensor<Tdefs::QuantUint16>>(),                      // 16
      info_of<ConcreteTensor<Tdefs::QuantUint16_TCM>>(),                  // 17
      info_of<ConcreteTensor<Tdefs::QuantInt16>>(),                       // 18
      info_of<ConcreteTensor<Tdefs::QuantInt16_TCM>>(),                   // 19
      info_of<ConcreteTensor<Tdefs::QuantInt32>>(),                       // 20
      info_of<ConcreteTensor<Tdefs::QuantInt32_TCM>>(),                   // 21
      info_of<ConcreteTensor<Tdefs::QUint8Crouton>>(),                    // 22
      info_of<ConcreteTensor<Tdefs::QUint8Crouton_TCM>>(),                // 23
      info_of<ConcreteTensor<Tdefs::QInt8Crouton>>(),                     // 24
      info_of<ConcreteTensor<Tdefs::QInt8Crouton_TCM>>(),                 // 25
      info_with_reader<ConcreteTensor<Tdefs::QUint8Crouton4x1>>(),        // 26
      info_with_reader<ConcreteTensor<Tdefs::QUint8Crouton4x1_TCM>>(),    // 27
      info_with_reader<ConcreteTensor<Tdefs::QUint8Crouton2x2>>(),        // 28
      info_of<ConcreteTensor<Tdefs::QUint8Crouton2x2_TCM>>(),             // 29
      info_of<ConcreteTensor<Tdefs::QUint8WideCrouton>>(),                // 30
      info_of<ConcreteTensor<Tdefs::QUint8WideCrouton_TCM>>(),            // 31
      info_with_reader<ConcreteTensor<Tdefs::QUint8WideCrouton2x2>>(),    // 32
      info_of<ConcreteTensor<Tdefs::QUint8WideCrouton2x2_TCM>>(),         // 33
      info_of<ConcreteTensor<Tdefs::QUint16Crouton>>(),                   // 34
      info_of<ConcreteTensor<Tdefs::QUint16Crouton_TCM>>(),               // 35
      info_of<ConcreteTensor<Tdefs::QInt32Crouton>>(),                    // 36
      info_of<ConcreteTensor<Tdefs::QInt32Crouton_TCM>>(),                // 37
      info_of<ConcreteTensor<Tdefs::QInt32WideCrouton>>(),                // 38
      info_of<ConcreteTensor<Tdefs::QInt32WideCrouton_TCM>>(),            // 39
      info_with_reader<TensorShape<4>>(),                                 // 40
      info_of<ConcreteTensor<Tdefs::F16Crouton>>(),                       // 41
      info_of<ConcreteTensor<Tdefs::F16Crouton_TCM>>(),                   // 42
      info_with_reader<ConcreteTensor<Tdefs::Predicate>>(),               // 43
      info_of<ConcreteTensor<Tdefs::QUint16H1WideCrouton>>(),             // 44
      info_of<ConcreteTensor<Tdefs::QUint16H1WideCrouton_TCM>>(),         // 45
  };
  static_assert(sizeof infos / sizeof infos[0] == 46);
  // The key is one byte: a code of 256 would wrap to 0, and emplace would then drop it silently
  // because 0 is taken.
  for (unsigned code = 0; code < 46; ++code) get_tensor_info_map().emplace(static_cast<uint8_t>(code), infos[code]);
}

// The comma expression runs the fill as a side effect of initializing this constant.
const bool g_tensor_info_map_filled = (fill_tensor_info_map(), true);

}  // namespace

tensor_info_map_t& get_tensor_info_map() {
  // A function-local static is constructed on the first call, so another file's initializer may
  // call this before the fill has run and will find a valid map. Construction is thread-safe, but
  // changes made through the returned reference need the callers' own locking.
  static tensor_info_map_t map;
  return map;
}

}  // namespace trisk
