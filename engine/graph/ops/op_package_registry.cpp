#include "engine/graph/ops/op_package_registry.h"

#include <dlfcn.h>

#include <cstdio>
#include <utility>

#include "engine/graph/graph_log.h"
#include "engine/graph/graph_registry.h"
#include "engine/graph/ops/package_names.h"
#include "engine/graph/ops/plugin_op.h"
#include "os_api.h"
#include "platform/loader.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "op_package_registry.cc";

}  // namespace

// ---- package-op storage and small helpers ----

pkg_op_tmp_map_t& get_pkg_op_tmp_map() {
  static pkg_op_tmp_map_t map;
  return map;
}

std::optional<std::string_view> op_name_package_part(std::string_view full_name) {
  size_t at = full_name.find("::");
  if (at == std::string_view::npos) return std::string_view{};
  if (at == 0 || at + 2 == full_name.size()) return std::nullopt;
  if (full_name.find("::", at + 2) != std::string_view::npos) return std::nullopt;
  return full_name.substr(0, at);
}

void register_package_ops(char const* package, size_t length) {
  pkg_op_tmp_map_t& map = get_pkg_op_tmp_map();
  std::string key(package, length);
  auto it = map.find(key);
  if (it == map.end()) return;
  for (auto const& storage : it->second) {
    if (!storage) continue;
    GLOG_DEBUG("op %s loaded", storage->full_name().c_str());
    std::optional<std::string_view> part = op_name_package_part(storage->full_name());
    if (part && !part->empty() && *part == std::string_view(key)) {
      storage->make_op_wrapper();
    } else {
      GLOG_ERROR("Invalid op definition %s for package %s. Skipping this op registration.",
                 storage->full_name().c_str(), key.c_str());
    }
  }
  map.erase(it);
}

void clear_pkg_op_tmp_map() { get_pkg_op_tmp_map().clear(); }

std::string combine_pkg_op_name(char const* package, char const* op) {
  return std::string(package ? package : "") + "::" + (op ? op : "");
}

std::string get_default_pkg_name() { return "q"; }

std::vector<ParamConfig_t>* add_to_param_map(pkg_param_map_t& map, std::string_view op) {
  auto r = map.emplace(std::string(op), std::vector<ParamConfig_t>{});
  return r.second ? &r.first->second : nullptr;
}

void add_package_individual_param_config(std::vector<ParamConfig_t>* list, char const* name, bool flag,
                                         void* pointer) {
  if (list) list->push_back({name ? name : "", flag, pointer});
}

void add_package_param_configs_base(std::vector<ParamConfig_t>*) {}
void add_package_axis_params(std::set<std::string>&) {}
void add_package_per_channel_ops(std::set<std::string>&) {}

// ---- opening and initializing ----

void close_package_handle(void* handle) {
  if (handle) dlclose(handle);
}

void* open_package_file(std::string const& path) {
  void* h = nn_os_dlopen(path.c_str());
  if (h) {
    GLOG_INFO("Loaded op pkg %s", path.c_str());
  } else {
    GLOG_ERROR("Unable to load op pkg %s", path.c_str());
  }
  return h;
}

void* open_package_buffer(char const* name, void const* image, size_t size) {
  if (!image || size == 0) {
    GLOG_ERROR("Unable to load op pkg from buffer: null buffer or zero size");
    return nullptr;
  }
  void* h = nn_os_dlopenbuf(name, image, size);
  if (h) {
    GLOG_INFO("Loaded op pkg from buffer via dlopenbuf");
  } else {
    GLOG_ERROR("Unable to load op pkg from buffer via dlopenbuf");
  }
  return h;
}

bool init_package(char const* file_name, void* handle, OpPackageInfo* info) {
  *info = OpPackageInfo{};
  if (auto init = reinterpret_cast<op_pkg_init_fn>(zp_dlsym(handle, "op_pkg_init"))) {
    init(info);
  } else if (auto mavo = reinterpret_cast<char const* (*)()>(zp_dlsym(handle, "mavo_init"))) {
    GLOG_DEBUG("found mavo init for %s", file_name);
    info->name = mavo();
  } else {
    GLOG_ERROR("Unable to find the op package initialization function %s in op package %s", "op_pkg_init",
               file_name);
    return false;
  }
  if (!info->name || !*info->name) {
    GLOG_ERROR("Invalid op package (%s):  Package name null or empty.", file_name);
    return false;
  }
  return true;
}

namespace {

// The load address of the library behind a package handle, or null.
void const* library_base(void* handle) {
  void* sym = zp_dlsym(handle, "op_pkg_init");
  if (!sym) sym = zp_dlsym(handle, "mavo_init");
  Dl_info di{};
  if (!sym || dladdr(sym, &di) == 0) return nullptr;
  return di.dli_fbase;
}

bool in_library(void const* p, void const* base) {
  Dl_info di{};
  return p != nullptr && dladdr(p, &di) != 0 && di.dli_fbase == base;
}

}  // namespace

bool package_in_use(void* handle) {
  void const* base = library_base(handle);
  if (base == nullptr) return false;
  return graph_registry_any_op([base](Executable const* op) {
    // An op class of the package (its code is the package's), or a plug-in op
    // running one of the package's kernels.
    if (in_library(*reinterpret_cast<void const* const*>(op), base)) return true;
    auto const* plugin = dynamic_cast<PluginOpBase const*>(op);
    return plugin != nullptr && in_library(plugin->kernel(), base);
  });
}

// ---- the registry ----

OpPackageEntry::OpPackageEntry(OpPackageEntry&& other) noexcept
    : path(std::move(other.path)),
      handle(std::exchange(other.handle, nullptr)),
      closer(other.closer),
      info(other.info),
      ops_registered(other.ops_registered),
      loaded_again(other.loaded_again),
      init_function(other.init_function),
      name_pointer(other.name_pointer),
      owned(std::move(other.owned)) {}

OpPackageEntry::~OpPackageEntry() {
  if (handle && closer) closer(handle);
}

OpPackageRegistry::~OpPackageRegistry() {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& [name, entry] : packages_)
    if (entry.info.teardown) entry.info.teardown();
  packages_.clear();
}

OpPackageRegistry& get_op_package_registry() {
  static OpPackageRegistry registry;
  return registry;
}

void OpPackageRegistry::add_pending_path(std::string path) {
  std::lock_guard<std::mutex> g(lock_);
  pending_paths_.push_back(std::move(path));
}

size_t OpPackageRegistry::size() {
  std::lock_guard<std::mutex> g(lock_);
  return packages_.size();
}

bool OpPackageRegistry::insert_locked(OpPackageEntry&& entry, bool from_file, void* init) {
  std::string name = entry.info.name;
  auto [it, inserted] = packages_.try_emplace(name, std::move(entry));
  if (!inserted) {
    // The new copy goes (closing its library) with whatever it registered;
    // the loaded one is reported again.
    OpPackageEntry dropped(std::move(entry));
    erase_package_op_entries(dropped.owned);
    it->second.loaded_again = 1;
    return false;
  }
  if (from_file) {
    it->second.init_function = reinterpret_cast<uintptr_t>(init);
    it->second.name_pointer = it->second.info.name;
    GLOG_INFO("Loaded package %s from file %s", name.c_str(), it->second.path.c_str());
  } else {
    GLOG_INFO("Loaded package %s from buffer", name.c_str());
  }
  return true;
}

void OpPackageRegistry::drop_locked(std::map<std::string, OpPackageEntry>::iterator it) {
  erase_package_op_entries(it->second.owned);
  forget_package_name(it->first.data(), it->first.size());
  packages_.erase(it);
}

bool OpPackageRegistry::add_package_file(std::string const& path) {
  return add_package_file_as(path, nullptr);
}

bool OpPackageRegistry::add_package_file_as(std::string const& path, std::string* added) {
  void* h = open_package_file(path);
  if (!h) return false;
  OpPackageEntry entry;
  entry.path = path;
  entry.handle = h;
  entry.closer = close_package_handle;
  // From here the entry owns the library: every failure closes it. A plug-in
  // package registers its kernels from its initialization.
  const PackageOpEntries before = package_op_entries();
  if (!init_package(path.c_str(), h, &entry.info)) {
    erase_package_op_entries(package_op_entries_since(before));
    return false;
  }
  entry.owned = package_op_entries_since(before);
  void* init = zp_dlsym(h, "op_pkg_init");
  std::string name = entry.info.name;
  std::lock_guard<std::mutex> g(lock_);
  if (insert_locked(std::move(entry), true, init) && added) *added = name;
  return true;
}

std::optional<std::string> OpPackageRegistry::add_package_buffer(void const* image, size_t size) {
  char name[64];
  std::snprintf(name, sizeof name, "<op_pkg_buffer@%p>", image);
  void* h = open_package_buffer(name, image, size);
  if (!h) return std::nullopt;
  OpPackageEntry entry;
  entry.path = name;
  entry.handle = h;
  entry.closer = close_package_handle;
  const PackageOpEntries before = package_op_entries();
  if (!init_package(name, h, &entry.info)) {
    erase_package_op_entries(package_op_entries_since(before));
    return std::nullopt;
  }
  entry.owned = package_op_entries_since(before);
  std::string package = entry.info.name;
  std::lock_guard<std::mutex> g(lock_);
  insert_locked(std::move(entry), false, nullptr);
  return package;
}

std::vector<std::string> OpPackageRegistry::register_available_locked() {
  std::vector<std::string> names;
  for (auto& [name, entry] : packages_) {
    if (!entry.ops_registered) {
      const PackageOpEntries before = package_op_entries();
      register_package_ops(name.data(), name.size());
      entry.owned.append(package_op_entries_since(before));
      record_package_name(name.data(), name.size());
      entry.ops_registered = 1;
      names.push_back(name);
    } else if (entry.loaded_again) {
      entry.loaded_again = 0;
      names.push_back(name);
    }
  }
  return names;
}

std::optional<std::vector<std::string>> OpPackageRegistry::load_package() {
  std::lock_guard<std::mutex> changing(change_lock_);
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> g(lock_);
    paths.swap(pending_paths_);
  }
  std::vector<std::string> added;
  for (std::string const& p : paths) {
    std::string name;
    if (!add_package_file_as(p, &name)) {
      // A failed call leaves the registry as it found it: the packages it
      // opened are closed again.
      std::lock_guard<std::mutex> g(lock_);
      for (std::string const& n : added) {
        auto it = packages_.find(n);
        if (it != packages_.end() && !it->second.ops_registered) drop_locked(it);
      }
      clear_pkg_op_tmp_map();
      return std::nullopt;
    }
    if (!name.empty()) added.push_back(name);
  }
  std::lock_guard<std::mutex> g(lock_);
  return register_available_locked();
}

std::optional<std::vector<std::string>> OpPackageRegistry::load_package_from_buffer(void const* image, size_t size) {
  std::lock_guard<std::mutex> changing(change_lock_);
  if (!add_package_buffer(image, size)) return std::nullopt;
  std::lock_guard<std::mutex> g(lock_);
  return register_available_locked();
}

bool OpPackageRegistry::register_package(void* handle) {
  std::lock_guard<std::mutex> changing(change_lock_);
  if (!handle) return false;
  OpPackageInfo info{};
  if (!init_package("UNKNOWN_OP_PKG_FILENAME", handle, &info)) return false;
  std::string name = info.name;
  register_package_ops(name.data(), name.size());
  record_package_name(name.data(), name.size());
  return true;
}

bool OpPackageRegistry::unload_package(std::string const& name) {
  std::lock_guard<std::mutex> changing(change_lock_);
  std::lock_guard<std::mutex> g(lock_);
  auto it = packages_.find(name);
  if (it == packages_.end()) return false;
  // Closing the library would pull code from under a graph that runs it.
  if (package_in_use(it->second.handle)) {
    GLOG_ERROR("Unable to unload package %s: a loaded graph holds one of its ops", name.c_str());
    return false;
  }
  erase_package_op_entries(it->second.owned);
  forget_package_name(it->first.data(), it->first.size());
  if (it->second.info.teardown) it->second.info.teardown();
  packages_.erase(it);
  GLOG_INFO("Unloaded package %s", name.c_str());
  clear_pkg_op_tmp_map();
  return true;
}

void OpPackageRegistry::get_package_handle(std::string const& name, void** out) {
  if (!out) return;
  std::lock_guard<std::mutex> g(lock_);
  auto it = packages_.find(name);
  *out = it == packages_.end() ? nullptr : it->second.handle;
}

std::vector<OpPackageTraceRecord> OpPackageRegistry::get_trace_info() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<OpPackageTraceRecord> out;
  for (auto const& [name, entry] : packages_)
    out.push_back({entry.path, static_cast<uint32_t>(entry.init_function),
                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry.name_pointer)), name});
  return out;
}

}  // namespace trisk
