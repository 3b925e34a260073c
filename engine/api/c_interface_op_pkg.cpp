// The option setter and the op-package functions of the graph interface: the
// built-in package's name, loading packages from files and memory images into
// the op-package registry, unloading them and clearing their ops.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/c_interface.h"
#include "engine/graph/graph.h"
#include "engine/graph/ops/op_package_registry.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/graph/ops/package_names.h"
#include "ormand_nn.h"
#include "zeltodsp_log.h"

namespace {

using trisk::api::kFile;

// Copies the name and a NUL when it fits; otherwise size - 1 characters and a
// NUL (nothing for size 0). True when the whole name fitted.
bool copy_name(char* buffer, uint32_t size, std::string const& name) {
  if (!buffer || size == 0) return false;
  if (size > name.size()) {
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
  }
  std::memcpy(buffer, name.data(), size - 1);
  buffer[size - 1] = '\0';
  return false;
}

}  // namespace

extern "C" {

int ormand_nn_get_default_pkg_name(char* buffer, uint32_t size) {
  if (copy_name(buffer, size, trisk::get_default_pkg_name())) return 0;
  ZLOG_ERROR(kFile, "%s:2161::ERROR:Truncation occurred when copying package name to buffer\n");
  return -1;
}

int ormand_nn_register_op_pkg(void* handle) {
  bool ok = false;
  try {
    ok = trisk::get_op_package_registry().register_package(handle);
  } catch (std::exception const&) {
    ok = false;
  }
  if (!ok) {
    ZLOG_ERROR(kFile, "%s:2175::ERROR:Error registering op package.\n");
    return -1;
  }
  return 0;
}

int ormand_nn_load_op_pkg_handle_out(char* name, uint32_t size, const char* path, void** handle_out) {
  if (!path) return -1;
  trisk::OpPackageRegistry& registry = trisk::get_op_package_registry();
  std::optional<std::vector<std::string>> names;
  try {
    registry.add_pending_path(path);
    names = registry.load_package();
  } catch (std::exception const& e) {
    ZLOG_ERROR(kFile, "%s:2186::ERROR:Loading op package %s failed: %s\n", path, e.what());
    return -1;
  }
  if (!names || names->size() != 1) return -1;
  if (!copy_name(name, size, names->front())) {
    ZLOG_ERROR(kFile, "%s:2193::ERROR:Truncation occurred when copying package name to buffer\n");
    return -1;
  }
  void* h = nullptr;
  registry.get_package_handle(names->front(), &h);
  if (handle_out) *handle_out = h;
  return 0;
}

int ormand_nn_load_op_pkg(uint64_t, char* name, uint32_t size, const char* path) {
  void* discarded = nullptr;
  return ormand_nn_load_op_pkg_handle_out(name, size, path, &discarded);
}

int ormand_nn_load_op_pkg_buf_handle_out(char* name, uint32_t size, const void* image, uint32_t length,
                                         void** handle_out) {
  trisk::OpPackageRegistry& registry = trisk::get_op_package_registry();
  std::optional<std::vector<std::string>> names;
  try {
    names = registry.load_package_from_buffer(image, length);
  } catch (std::exception const& e) {
    ZLOG_ERROR(kFile, "%s:2209::ERROR:Loading op package from buffer failed: %s\n", e.what());
    return -1;
  }
  if (!names || names->size() != 1) return -1;
  if (!copy_name(name, size, names->front())) {
    ZLOG_ERROR(kFile, "%s:2216::ERROR:Truncation occurred when copying package name to buffer\n");
    registry.unload_package(names->front());
    return -1;
  }
  void* h = nullptr;
  registry.get_package_handle(names->front(), &h);
  if (handle_out) *handle_out = h;
  return 0;
}

int ormand_nn_load_op_pkg_buf(uint64_t, char* name, uint32_t size, const void* image, uint32_t length) {
  void* discarded = nullptr;
  return ormand_nn_load_op_pkg_buf_handle_out(name, size, image, length, &discarded);
}

int ormand_nn_unload_op_pkg(uint64_t, const char* name) {
  if (!name) return 0;
  try {
    trisk::get_op_package_registry().unload_package(name);
  } catch (std::exception const&) {
  }
  return 0;
}

int ormand_nn_clear_pkg_ops_in_op_maps(void) {
  trisk::clear_pkg_ops_in_op_maps();
  return 0;
}

}  // extern "C"

int omv3_load_op_package_functions(void** combine_name, void** default_name, void** clear_ops, void** record_name,
                                   void** register_ops, void** clear_tmp_map) {
  auto put = [](void** slot, auto fn) {
    if (slot) *slot = reinterpret_cast<void*>(fn);
  };
  put(combine_name, &trisk::combine_pkg_op_name);
  put(default_name, &trisk::get_default_pkg_name);
  put(clear_ops, &trisk::clear_pkg_ops_in_op_maps);
  put(record_name, &trisk::record_package_name);
  put(register_ops, &trisk::register_package_ops);
  put(clear_tmp_map, &trisk::clear_pkg_op_tmp_map);
  return 0;
}

