#include "engine/graph/ops/op_registry.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/package_names.h"
#include "engine/graph/ops/plugin_op.h"
#include "engine/serial/class_registry.h"

// The table of registration records: every ZP_REGISTER_OPS places one slot in
// this section, and the linker brackets the section with these symbols (null
// when nothing linked holds a record).
extern "C" {
extern trisk::OpFileGetters const __start_zp_op_files[] __attribute__((weak, visibility("hidden")));
extern trisk::OpFileGetters const __stop_zp_op_files[] __attribute__((weak, visibility("hidden")));
extern trisk::RunConstructGetter const __start_zp_op_runs[] __attribute__((weak, visibility("hidden")));
extern trisk::RunConstructGetter const __stop_zp_op_runs[] __attribute__((weak, visibility("hidden")));
}

namespace trisk {
namespace {

constexpr const char* kLogFile = "op_registry.cc";

std::string_view text_at(char const* block, uint32_t len, uint32_t off) {
  if (block == nullptr || off >= len) return {};
  return std::string_view(block + off, strnlen(block + off, len - off));
}

struct PackageMaps {
  PackageMaps() { maps.max_load_factor(1.0f); }
  std::unordered_map<std::string, op_name_map_t> maps;
};

PackageMaps& package_maps() {
  static PackageMaps m;
  return m;
}

}  // namespace

std::span<OpFileGetters const> builtin_op_files() {
  if (__start_zp_op_files == nullptr || __stop_zp_op_files == nullptr) return {};
  return {__start_zp_op_files, __stop_zp_op_files};
}

run_construct_fn run_constructor_of(crate_construct_fn construct) {
  // Sorted by construct function once, at the first look-up; read only after.
  static const std::vector<RunConstructEntry> table = [] {
    std::vector<RunConstructEntry> t;
    if (__start_zp_op_runs != nullptr && __stop_zp_op_runs != nullptr) {
      for (RunConstructGetter const* g = __start_zp_op_runs; g != __stop_zp_op_runs; ++g) {
        if (g->entries == nullptr) continue;
        for (RunConstructEntry const& e : g->entries()) t.push_back(e);
      }
    }
    std::sort(t.begin(), t.end(), [](RunConstructEntry const& a, RunConstructEntry const& b) {
      return std::less<crate_construct_fn>()(a.construct, b.construct);
    });
    return t;
  }();
  auto it = std::lower_bound(table.begin(), table.end(), construct, [](RunConstructEntry const& e, crate_construct_fn c) {
    return std::less<crate_construct_fn>()(e.construct, c);
  });
  return it != table.end() && it->construct == construct ? it->construct_run : nullptr;
}

unsigned register_ops_from_table(std::span<OpFileGetters const> table) {
  unsigned registered = 0;
  for (OpFileGetters const& slot : table) {
    OpFileRecord const* r = slot.record != nullptr ? slot.record() : nullptr;
    if (r == nullptr || r->impls == nullptr) continue;
    for (uint32_t i = 0; i < r->n_impls; ++i) {
      OpImplEntry const e = r->impls[i];
      std::string_view name = text_at(r->names, r->names_len, e.name_off);
      std::string_view sig = text_at(r->sigs, r->sigs_len, e.sig_off);
      op_reg_parms parms{e.hook, e.construct, e.destroy, e.size_align_code};
      try {
        make_op_custom(name, sig, parms, e.flag != 0, "", 0, "core");
        ++registered;
      } catch (std::exception const&) {
        // Logged by the registry; the first registration of the signature stays.
      }
    }
  }
  for (OpFileGetters const& slot : table) {
    if (slot.path != nullptr) (void)slot.path();
  }
  return registered;
}

void register_builtin_ops() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_ops_from_table(builtin_op_files());
    register_builtin_plugin_ops();
  });
}

int make_op_custom(std::string_view name, std::string_view signature, op_reg_parms const& parms, bool flag,
                   std::string_view where, int line, std::string_view package) {
  (void)flag;
  return make_op_custom_internal(name, signature, parms, false, false, where, line, package);
}

// The op's name goes into the package's op-name map (package ops of a loaded
// package, which give none, into "core" with their package-op flag), so that
// name queries know every registered op.
int make_op_custom_internal(std::string_view name, std::string_view signature, op_reg_parms const& parms,
                            bool package_op, bool, std::string_view where, int line, std::string_view package) {
  if (parms.construct != nullptr) {
    deserialize_op_register(nullptr, signature, {parms.destroy, parms.construct, 0, 0, parms.size_align_code},
                            package_op, where, line);
  }
  if (!name.empty()) {
    std::string const pkg(package.empty() ? std::string_view("core") : package);
    register_op(make_opname(std::string(name).c_str(), pkg.c_str()), &op_factory_generate, package_op, pkg);
  }
  if (parms.hook != nullptr) parms.hook();
  return 0;
}

PackageOpStorageBase::PackageOpStorageBase(std::string_view full_name, std::string_view signature,
                                           bool package_op, op_reg_parms parms, std::string_view extra)
    : full_name_(full_name), signature_(signature), package_op_(package_op), parms_(parms), extra_(extra) {}

int PackageOpStorageBase::make_op_wrapper() const {
  return make_op_custom_internal(full_name_, signature_, parms_, package_op_, false, "", 0, "");
}

op_name_map_t& get_registered_ops() { return get_registered_ops("core"); }

op_name_map_t& get_registered_ops(std::string_view package) {
  auto& maps = package_maps().maps;
  std::string key(package);
  auto it = maps.find(key);
  if (it == maps.end()) it = maps.emplace(std::move(key), op_name_map_t{}).first;
  return it->second;
}

void register_op(string_tag_t name, op_factory_fn factory, bool package_op, std::string_view package) {
  get_registered_ops(package).emplace(name, registered_op{factory, package_op});
}

void register_optype_by_factory(op_factory_fn, string_tag_t, std::type_info const&, std::string_view) {}

uptr_DWD<Op> op_factory_generate(OpIoPtrs const&, uint64_t) {
  OPLOG_ERROR("Op generation only allowed during prepare time");
  return {};
}

void clear_pkg_ops_in_op_maps() {
  std::erase_if(get_registered_ops(), [](op_name_map_t::value_type const& e) { return e.second.package_op; });
  erase_package_ops();
  std::erase_if(get_op_info_map_function(), [](op_info_map_t::value_type const& e) { return e.second.package_op; });
  clear_package_names();
}

void PackageOpEntries::append(PackageOpEntries const& more) {
  names.insert(names.end(), more.names.begin(), more.names.end());
  classes.insert(classes.end(), more.classes.begin(), more.classes.end());
  infos.insert(infos.end(), more.infos.begin(), more.infos.end());
}

PackageOpEntries package_op_entries() {
  PackageOpEntries e;
  for (auto const& v : get_registered_ops())
    if (v.second.package_op) e.names.push_back(&v);
  for (auto const& v : op_deserializer_map())
    if (v.second.package_op) e.classes.push_back(v.first);
  for (auto const& v : get_op_info_map_function())
    if (v.second.package_op) e.infos.push_back(v.first);
  return e;
}

PackageOpEntries package_op_entries_since(PackageOpEntries const& before) {
  PackageOpEntries now = package_op_entries(), added;
  auto absent = [](auto const& list, auto const& x) { return std::find(list.begin(), list.end(), x) == list.end(); };
  for (auto n : now.names)
    if (absent(before.names, n)) added.names.push_back(n);
  for (auto c : now.classes)
    if (absent(before.classes, c)) added.classes.push_back(c);
  for (auto i : now.infos)
    if (absent(before.infos, i)) added.infos.push_back(i);
  return added;
}

void erase_package_op_entries(PackageOpEntries const& e) {
  auto& names = get_registered_ops();
  for (auto it = names.begin(); it != names.end();) {
    void const* node = &*it;
    if (it->second.package_op && std::find(e.names.begin(), e.names.end(), node) != e.names.end()) {
      it = names.erase(it);
    } else {
      ++it;
    }
  }
  auto& classes = op_deserializer_map();
  for (auto key : e.classes) {
    auto it = classes.find(key);
    if (it != classes.end() && it->second.package_op) classes.erase(it);
  }
  auto& infos = get_op_info_map_function();
  for (auto key : e.infos) {
    auto it = infos.find(key);
    if (it != infos.end() && it->second.package_op) infos.erase(it);
  }
}

namespace {

// The walk at library load, before any graph exists.
const bool g_builtin_ops_registered = [] {
  register_builtin_ops();
  return true;
}();

}  // namespace

}  // namespace trisk
