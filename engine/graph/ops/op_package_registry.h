#pragma once
// Op packages: shared objects that add ops at run time. Packages built against
// the engine's op classes export op_pkg_init; while they load, their static
// initializers leave one PackageOpStorageBase per op in the package-op
// temporary map under the package's name. The registry loads a package (from
// a file or a memory image), initializes it, keeps one entry per package name
// and then registers the ops the package left behind.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/graph/ops/op_registry.h"

namespace trisk {

// What a package's op_pkg_init fills in.
struct OpPackageInfo {
  char const* name;
  void (*teardown)();
  uint32_t reserved0;
  uint32_t reserved1;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(OpPackageInfo) == 16);
#endif

typedef void (*op_pkg_init_fn)(OpPackageInfo* info);

struct OpPackageTraceRecord {
  std::string path;
  uint32_t init_address;
  uint32_t name_address;
  std::string name;
};

// ---- package-op storage and small helpers ----

typedef std::map<std::string, std::vector<std::unique_ptr<PackageOpStorageBase>>> pkg_op_tmp_map_t;
ZP_PKG_API pkg_op_tmp_map_t& get_pkg_op_tmp_map();
// Registers the ops the package left in the temporary map (those whose name
// belongs to the package), then drops its list.
void register_package_ops(char const* package, size_t length);
void clear_pkg_op_tmp_map();
// The package part of a full op name: "pkg::Op" gives "pkg"; a name without
// "::" gives the empty text; "::Op", "pkg::" and "pkg::a::b" give none.
std::optional<std::string_view> op_name_package_part(std::string_view full_name);
std::string combine_pkg_op_name(char const* package, char const* op);
std::string get_default_pkg_name();

// Per-op parameter configurations a package hands to the host-side manager.
struct ParamConfig_t {
  std::string name;
  bool flag;
  void* pointer;
};
typedef std::unordered_map<std::string, std::vector<ParamConfig_t>> pkg_param_map_t;
// The op's new, empty list; null when the op already has one.
std::vector<ParamConfig_t>* add_to_param_map(pkg_param_map_t& map, std::string_view op);
void add_package_individual_param_config(std::vector<ParamConfig_t>* list, char const* name, bool flag,
                                         void* pointer);
// This engine contributes no built-in configurations, axis parameters or per-channel ops.
void add_package_param_configs_base(std::vector<ParamConfig_t>* list);
void add_package_axis_params(std::set<std::string>& params);
void add_package_per_channel_ops(std::set<std::string>& ops);

// ---- the registry ----

struct OpPackageEntry {
  OpPackageEntry() = default;
  OpPackageEntry(OpPackageEntry&& other) noexcept;
  OpPackageEntry& operator=(OpPackageEntry&&) = delete;
  ~OpPackageEntry();  // closes the library

  std::string path;
  void* handle = nullptr;
  void (*closer)(void*) = nullptr;
  OpPackageInfo info{};
  uint8_t ops_registered = 0;
  uint8_t loaded_again = 0;
  uintptr_t init_function = 0;
  char const* name_pointer = nullptr;
  // The op-map entries this package added (while it initialized and when its
  // ops were registered): unloading it removes these and no others.
  PackageOpEntries owned;
};

class OpPackageRegistry {
 public:
  OpPackageRegistry() = default;
  ~OpPackageRegistry();
  OpPackageRegistry(OpPackageRegistry const&) = delete;
  OpPackageRegistry& operator=(OpPackageRegistry const&) = delete;

  void add_pending_path(std::string path);
  // Loads every pending path; the names of the packages that became available.
  std::optional<std::vector<std::string>> load_package();
  std::optional<std::vector<std::string>> load_package_from_buffer(void const* image, size_t size);
  // Initializes a library the caller opened and registers its ops; no entry is kept.
  bool register_package(void* handle);
  bool unload_package(std::string const& name);
  void get_package_handle(std::string const& name, void** out);
  std::vector<OpPackageTraceRecord> get_trace_info();
  size_t size();
  // For readers of the op maps (name and signature queries): loads,
  // registrations and unloads, which change them, wait while it is held.
  [[nodiscard]] std::unique_lock<std::mutex> hold_op_maps() { return std::unique_lock<std::mutex>(change_lock_); }

 private:
  bool add_package_file(std::string const& path);
  // The same; `added` receives the name when the package was new.
  bool add_package_file_as(std::string const& path, std::string* added);
  std::optional<std::string> add_package_buffer(void const* image, size_t size);
  // Under the lock: registers the ops of new entries; the names to report.
  std::vector<std::string> register_available_locked();
  // True when the entry was new (false: a package of that name was loaded).
  bool insert_locked(OpPackageEntry&& entry, bool from_file, void* init);
  // Drops a package this registry added: its op-map entries, its name, its entry.
  void drop_locked(std::map<std::string, OpPackageEntry>::iterator it);

  std::map<std::string, OpPackageEntry> packages_;
  std::vector<std::string> pending_paths_;
  std::mutex lock_;
  // Held across a whole load, registration or unload, before lock_: a plug-in
  // package changes the op maps from its initialization, which runs outside
  // lock_, so two loads (or a load and an unload) never change them at once.
  std::mutex change_lock_;
};

OpPackageRegistry& get_op_package_registry();

void* open_package_file(std::string const& path);
void* open_package_buffer(char const* name, void const* image, size_t size);
bool init_package(char const* file_name, void* handle, OpPackageInfo* info);
// Whether an op of a stored graph runs code of the library behind `handle`.
bool package_in_use(void* handle);
void close_package_handle(void* handle);

}  // namespace trisk
