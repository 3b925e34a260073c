#pragma once
// The exported graph interface resolved from the loaded library by name, as a
// host-side caller reaches it. The library is its test build (the library
// with the sample ops linked in, same file name), so graphs can move data.
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "ormand_nn.h"

namespace zp_host {

#define ZP_HOST_API_FUNCTIONS(X)                                                                                   \
  X(ormand_nn_open) X(ormand_nn_close) X(ormand_nn_version) X(ormand_nn_set_thread_count)                          \
  X(ormand_nn_get_thread_count) X(ormand_nn_set_log_level) X(ormand_nn_get_log_level) X(ormand_nn_set_log_callback) \
  X(ormand_nn_get_log_callback) X(ormand_nn_preemption_support) X(ormand_nn_use_dual_barrier)                      \
  X(ormand_nn_deserialize_graph) X(ormand_nn_delete) X(ormand_nn_get_id_from_graph) X(ormand_nn_get_graph_from_id)  \
  X(ormand_nn_execute) X(ormand_nn_execute_novalidate) X(ormand_nn_execute_graph) X(ormand_nn_validate_pickle)

struct SkelApi {
#define ZP_HOST_API_MEMBER(name) decltype(&::name) name = nullptr;
  ZP_HOST_API_FUNCTIONS(ZP_HOST_API_MEMBER)
#undef ZP_HOST_API_MEMBER
  void* lib = nullptr;
  std::vector<std::string> missing;

  // Loads the library once per process and stays loaded, as in a host.
  static SkelApi& get() {
    static SkelApi api = [] {
      SkelApi a;
      a.lib = dlopen(ZP_SKEL_PATH, RTLD_NOW | RTLD_LOCAL);
      if (!a.lib) return a;
#define ZP_HOST_API_RESOLVE(name)                                  \
  a.name = reinterpret_cast<decltype(&::name)>(dlsym(a.lib, #name)); \
  if (!a.name) a.missing.push_back(#name);
      ZP_HOST_API_FUNCTIONS(ZP_HOST_API_RESOLVE)
#undef ZP_HOST_API_RESOLVE
      return a;
    }();
    return api;
  }
};

// Log lines of the library, captured through its log callback.
class HostLog {
 public:
  explicit HostLog(int level = 0) : api_(SkelApi::get()) {
    api_.ormand_nn_get_log_level(0, &saved_level_);
    saved_cb_ = api_.ormand_nn_get_log_callback();
    lines().clear();
    api_.ormand_nn_set_log_callback(&capture);
    api_.ormand_nn_set_log_level(0, level);
  }
  ~HostLog() {
    api_.ormand_nn_set_log_callback(saved_cb_);
    api_.ormand_nn_set_log_level(0, saved_level_);
  }
  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

  bool contains(const std::string& needle) const {
    for (auto const& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  size_t count(const std::string& needle) const {
    size_t n = 0;
    for (auto const& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::vector<std::string> const& all() const { return lines(); }
  void clear() { lines().clear(); }

 private:
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void capture(int, const char* fmt, va_list args) {
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, args);
    lines().push_back(buf);
  }
  SkelApi& api_;
  int32_t saved_level_ = 0;
  ormand_nn_log_callback_t saved_cb_ = nullptr;
};

}  // namespace zp_host
