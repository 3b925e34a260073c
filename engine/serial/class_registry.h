#pragma once
// The two process-wide class registries of serialized graphs: the op class map
// (op type signature -> how to build the op) and the tensor class map (tensor
// type code -> the function that reads a tensor of that type).
//
// Every op and tensor type registers itself from its own source file at
// start-up, with a registrar object at namespace scope:
//
//   static const trisk::TensorClassRegistrar reg_s4(typeid(TensorShape<4>), "s4", &read_shape4);
//   static const trisk::OpClassRegistrar reg_const(&typeid(ConstWrapperOp), "Const", const_fn, "const_op.cc");
//
// (the folder libraries are linked whole, so such objects are kept). Op packages
// register and remove their ops at run time under their registry's lock.
// Nothing else changes the maps, and never while a graph is being read.
#include <cstdint>
#include <map>
#include <string_view>
#include <typeinfo>

#include "engine/serial/crate.h"
#include "engine/serial/uptr_dwd.h"

class Tensor;

namespace trisk {

class Deserz;

// Key order of both maps: shorter keys first; keys of one length by their
// middle byte (unsigned), then by all bytes. Most comparisons between the
// thousands of op signatures end before memcmp.
struct fast_strview_less {
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

typedef uptr_DWD<Tensor> (*tensor_deserializer_fn)(Deserz&);

// How to build and destroy an op of one class.
struct op_deserializer_fn {
  crate_destroy_fn destroy;      // runs the destructor in place; the crate record's destroy
  crate_construct_fn construct;  // builds the op at the given place from the cursor
  uint32_t word2;                // two words compared on duplicate registration; plug-in ops
  uint32_t word3;                // read them back through the cursor's current op entry
  size_align_code_t code;        // size and alignment of the op object
};

struct op_class_info {
  op_deserializer_fn fn;
  bool package_op;
};

// Keys are views of storage that lives as long as the process; the maps never copy them.
typedef std::map<std::string_view, op_class_info, fast_strview_less> op_deserializer_map_t;
typedef op_deserializer_map_t::value_type op_class_entry;
typedef std::map<std::string_view, tensor_deserializer_fn, fast_strview_less> tensor_deserializer_map_t;

op_deserializer_map_t& op_deserializer_map();
tensor_deserializer_map_t& tensor_deserializer_map();

// Registers an op class under `key` (or, for an empty key, under the name of
// *ti). A repeat with the same construct function and words is accepted; any
// other registration under a present key logs and throws std::runtime_error
// "duplicate op key <key> <where>", leaving the map unchanged. `line` is not used.
void deserialize_op_register(std::type_info const* ti, std::string_view key, op_deserializer_fn const& fn,
                             bool package_op, std::string_view where, int line);
// Registers a tensor type under its code (a NUL-terminated text that lives as
// long as the process); a code already present keeps its first function.
void deserialize_tensor_register(std::type_info const& ti, char const* code, tensor_deserializer_fn fn);
// Removes every op class registered by an op package.
void erase_package_ops();

// Start-up registration from a type's own source file. A failing registration
// has logged its error and leaves the map as it was; the registrar reports it
// through ok().
class TensorClassRegistrar {
 public:
  TensorClassRegistrar(std::type_info const& ti, char const* code, tensor_deserializer_fn fn) noexcept;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

class OpClassRegistrar {
 public:
  OpClassRegistrar(std::type_info const* ti, std::string_view key, op_deserializer_fn const& fn,
                   std::string_view where) noexcept;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The op class of an op record's class index: an index below the reader's op
// class table gives its entry; otherwise the signature follows in the stream
// (whole-graph reader only) and becomes the next table entry.
op_class_entry* op_class_for_index(Deserz& d, unsigned long index);
op_class_entry* deserialize_op_idx_slow(Deserz& d, unsigned long index);
// The same for a tensor record's class index.
tensor_deserializer_fn tensor_class_for_index(Deserz& d, unsigned index);

}  // namespace trisk
