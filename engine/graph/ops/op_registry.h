#pragma once
// The op registry: the start-up registration of every built-in op
// implementation, the per-package op-name maps, the package-op storage of op
// packages and the removal of package ops.
//
// Each op source file contributes one registration record (OpFileRecord: its
// op names, type signatures and one OpImplEntry per implementation), made at
// compile time by ZP_REGISTER_OPS (op_registration.h) and reached through the
// library's table of record getters. One walk at library load enters every
// implementation in the op class map under its signature, in package "core".
//
// Op objects are only ever built from serialized graphs here; building an op
// from its name (the preparer's way) is refused.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "engine/graph/ops/op.h"
#include "engine/graph/ops/op_names.h"
#include "engine/serial/crate.h"

namespace trisk {

typedef void (*op_hook_fn)();

// How to make one op implementation: a hook run after it is registered
// (it registers tensor types the op needs), its deserializing constructor,
// its in-place destructor and the size/alignment code of its object.
struct op_reg_parms {
  op_hook_fn hook;
  crate_construct_fn construct;
  crate_destroy_fn destroy;
  size_align_code_t size_align_code;
};

// One op implementation of a registration record.
struct OpImplEntry {
  op_hook_fn hook;
  crate_construct_fn construct;
  crate_destroy_fn destroy;
  uint32_t size_align_code;
  uint16_t name_off;  // into the record's names block
  uint16_t sig_off;   // into the record's signature block
  uint16_t line;      // of the registration
  uint8_t reserved;
  uint8_t flag;        // carried to the registration, not acted on
  char const* tag;     // the registration's variant: "core" for nearly all
  uint32_t tag_len;
};

// The registration record of one op source file.
struct OpFileRecord {
  OpImplEntry const* impls;  // null when none
  uint32_t n_impls;
  char const* names;  // the op names, NUL-terminated one after the other
  uint32_t names_len;
  char const* sigs;  // the type signatures, likewise
  uint32_t sigs_len;
  char const* short_path;  // the file below the ops tree, not NUL-terminated
  uint32_t short_path_len;
};

struct OpFilePathRecord {
  uint32_t w0;
  uint32_t w1;
  char const* path;  // the full source path
  uint32_t path_len;
};

// One slot of the table of registration records: the getters of a file's
// record and path record.
struct OpFileGetters {
  OpFileRecord const* (*record)();
  OpFilePathRecord const* (*path)();
};

// Builds n objects of one class one after another from `place` (sizeof the
// class apart), each as its construct function would from a record that has
// no payload but a legacy word, which the caller took from the stream; the
// address that construct function gives of object j goes to out[j].
typedef void (*run_construct_fn)(void* place, unsigned n, Executable** out);

// A class whose objects may be built in runs: its construct function and its
// run constructor.
struct RunConstructEntry {
  crate_construct_fn construct;
  run_construct_fn construct_run;
};

// One slot of the table of run constructors: a file's entries (none when it
// registers no such class).
struct RunConstructGetter {
  std::span<RunConstructEntry const> (*entries)();
};

// The run constructor of the class whose construct function is `construct`
// (one registered by ZP_REGISTER_OPS in the library or executable), or null.
run_construct_fn run_constructor_of(crate_construct_fn construct);

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(OpImplEntry) == 32);
static_assert(__builtin_offsetof(OpImplEntry, name_off) == 16);
static_assert(__builtin_offsetof(OpImplEntry, flag) == 23);
static_assert(__builtin_offsetof(OpImplEntry, tag) == 24);
static_assert(sizeof(OpFileRecord) == 32);
static_assert(sizeof(OpFilePathRecord) == 16);
#endif
static_assert(sizeof(OpFileGetters) == 2 * sizeof(void*));

// The library's table of registration records (every object linked into the
// library or executable that holds ZP_REGISTER_OPS).
std::span<OpFileGetters const> builtin_op_files();

// The start-up walk over the library's table; runs once (later calls do
// nothing). Called by the library's static initializer.
void register_builtin_ops();
// The walk over a table: every implementation of every record, in order,
// through make_op_custom in package "core"; then every path getter. A
// registration that fails (a signature already taken by another class) has
// logged its error; the walk goes on with the next. Returns the number of
// implementations registered.
unsigned register_ops_from_table(std::span<OpFileGetters const> table);

// Registers one op implementation: enters a non-null construct function in
// the op class map under the signature, a non-empty name in the package's
// op-name map (make_opname; an empty package is "core"), then runs a
// non-null hook. The flag is not used. Throws what the op class map throws
// for a signature taken by another class. Returns 0.
int make_op_custom(std::string_view name, std::string_view signature, op_reg_parms const& parms, bool flag,
                   std::string_view where, int line, std::string_view package);
int make_op_custom_internal(std::string_view name, std::string_view signature, op_reg_parms const& parms,
                            bool package_op, bool unused, std::string_view where, int line,
                            std::string_view unused_text);

// The description of one op of an op package, made while the package loads.
class PackageOpStorageBase {
 public:
  ZP_PKG_API PackageOpStorageBase(std::string_view full_name, std::string_view signature, bool package_op,
                       op_reg_parms parms, std::string_view extra);
  // Registers the op (its construct function in the op class map, its name, then its hook). Returns 0.
  int make_op_wrapper() const;

  std::string const& full_name() const { return full_name_; }
  std::string_view signature() const { return signature_; }
  bool package_op() const { return package_op_; }
  op_reg_parms const& parms() const { return parms_; }
  std::string_view extra() const { return extra_; }

 private:
  std::string full_name_;
  std::string_view signature_;
  bool package_op_;
  op_reg_parms parms_;
  std::string_view extra_;
};

// Per-package op-name maps: package -> interned op name -> {factory, package op}.
struct registered_op {
  op_factory_fn factory;
  bool package_op;
};
struct string_tag_address_less {
  bool operator()(string_tag_t a, string_tag_t b) const noexcept { return std::less<void const*>()(a.get(), b.get()); }
};
typedef std::multimap<string_tag_t, registered_op, string_tag_address_less> op_name_map_t;

op_name_map_t& get_registered_ops();  // package "core"
op_name_map_t& get_registered_ops(std::string_view package);  // made empty when new
// Adds {factory, package_op} under name (a repeated name adds a second entry).
void register_op(string_tag_t name, op_factory_fn factory, bool package_op, std::string_view package);
// Does nothing.
void register_optype_by_factory(op_factory_fn factory, string_tag_t name, std::type_info const& ti,
                                std::string_view package);
// Building ops from names is the preparer's: logs "Op generation only allowed
// during prepare time" and gives an empty pointer.
uptr_DWD<Op> op_factory_generate(OpIoPtrs const& io, uint64_t id);

// Removes every package op: from the "core" op-name map, the op class map and
// the op information map. Built-in registrations stay.
void clear_pkg_ops_in_op_maps();

// The package-op entries of those three maps at one moment, so that one
// package's own entries (those added while it registered) can be removed
// alone. The entries are identified by their map nodes or unique keys.
struct PackageOpEntries {
  std::vector<void const*> names;          // "core" op-name map nodes
  std::vector<std::string_view> classes;   // op class map keys
  std::vector<std::type_index> infos;      // op information map keys

  bool empty() const { return names.empty() && classes.empty() && infos.empty(); }
  void append(PackageOpEntries const& more);
};
PackageOpEntries package_op_entries();
// The package-op entries present now and not in `before`.
PackageOpEntries package_op_entries_since(PackageOpEntries const& before);
void erase_package_op_entries(PackageOpEntries const& e);

}  // namespace trisk
