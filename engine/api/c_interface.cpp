// The frame of the exported graph interface: environments, the version,
// thread counts, logging, platform queries and the dual-graph barrier.
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>

#include "engine/api/c_interface.h"
#include "engine/api/open_options.h"
#include "engine/os/ormand_env.h"
#include "engine/os/tolm_power.h"
#include "engine/os/vtcm_acquire.h"
#include "engine/serial/retained.h"
#include "nn_futex.h"
#include "ormand_nn.h"
#include "os_api.h"
#include "zeltodsp_log.h"

namespace {

using trisk::api::env_of;
using trisk::api::kFile;

const std::string g_version = "ormnn_ver_v2.51.0.260929181845.";

// Two callers' executions start together while use_dual_barrier is set.
nn_barrier g_dual_barrier = {{2, 2, 0}, &g_dual_barrier.own};
std::atomic<bool> g_use_dual_barrier{false};

// The environments ormand_nn_open made and ormand_nn_close has not destroyed.
// A handle is looked up here before its address is followed, as graph handles
// are in the registry: a closed, repeated or made-up one is refused.
//
// Every call of an execution checks its handle: the first few open
// environments are also kept in slots read without the lock. A slot holds an
// environment only while the set does (both are written under the mutex), so
// a handle found there was open when it was read; any other handle takes the
// set under the lock.
struct LiveEnvironments {
  static constexpr size_t kSlots = 8;
  std::mutex mutex;
  std::unordered_set<OrmandNNEnv const*> set;
  std::array<std::atomic<OrmandNNEnv const*>, kSlots> slots{};

  // Under mutex, after the set took env.
  void add_slot(OrmandNNEnv const* env) {
    for (auto& s : slots)
      if (s.load(std::memory_order_relaxed) == nullptr) {
        s.store(env, std::memory_order_release);
        return;
      }
  }
  // Under mutex, once the set let env go.
  void remove_slot(OrmandNNEnv const* env) {
    for (auto& s : slots)
      if (s.load(std::memory_order_relaxed) == env) s.store(nullptr, std::memory_order_release);
  }
};
LiveEnvironments& live_environments() {
  static LiveEnvironments* e = new LiveEnvironments;  // used until the process ends
  return *e;
}

bool is_live(uint64_t handle) {
  if (handle >> 32) return false;
  OrmandNNEnv const* env = env_of(handle);
  LiveEnvironments& e = live_environments();
#if !defined(ZP_RACE_CHECK_MARKS)
  // (The race checkers do not take a plain acquire load as ordering: their
  // build looks under the lock.)
  if (env != nullptr)
    for (auto const& s : e.slots)
      if (s.load(std::memory_order_acquire) == env) return true;
#endif
  std::lock_guard<std::mutex> l(e.mutex);
  return e.set.count(env) != 0;
}

void log_unknown_environment(uint64_t handle, int line) {
  ZLOG_ERROR(kFile, "%s:%d::ERROR:Environment 0x%llx is not an open environment.\n", line,
             static_cast<unsigned long long>(handle));
}

}  // namespace

namespace trisk::api {

OrmandNNEnv* require_env(uint64_t handle, int line) {
  OrmandNNEnv* env = env_of(handle);
  if (!env) {
    ZLOG_ERROR(kFile, "%s:%d::ERROR:No environment specified.\n", line);
    return nullptr;
  }
  if (!is_live(handle)) {
    log_unknown_environment(handle, line);
    return nullptr;
  }
  return env;
}

GraphRef hold_graph(OrmandNNGraph* handle, int line) {
  if (!handle) {
    ZLOG_ERROR(kFile, "%s:%d::ERROR:No graph specified.\n", line);
    return nullptr;
  }
  // Graph's only base is OrmandNNGraph, at offset 0: the handle is the
  // graph's address. The match is confirmed through the registry's own graph.
  GraphRef g = graph_registry_hold(reinterpret_cast<Graph const*>(handle));
  if (!g || static_cast<OrmandNNGraph*>(g.get()) != handle) {
    ZLOG_ERROR(kFile, "%s:%d::ERROR:Graph %p is not a loaded graph.\n", line, static_cast<void*>(handle));
    return nullptr;
  }
  return g;
}

GraphRef hold_graph_at(uint64_t address, int line, const char* far_text) {
  if (address >> 32) {
    zeltodsp_log(ZLOG_LEVEL_ERROR, far_text, kFile, static_cast<unsigned long long>(address));
    return nullptr;
  }
  return hold_graph(reinterpret_cast<OrmandNNGraph*>(static_cast<uintptr_t>(address)), line);
}

void wait_dual_graph_barrier() {
  if (!g_use_dual_barrier.load(std::memory_order_relaxed)) return;
  ZLOG_INFO(kFile, "%s:1171:Waiting on dual-graph barrier.\n");
  nn_barrier_wait(&g_dual_barrier);
}

}  // namespace trisk::api

extern "C" {

int ormand_nn_open(const char* options, uint64_t* handle_out) {
  if (!handle_out) {
    ZLOG_ERROR(kFile, "%s:110::ERROR:No place for the environment handle\n");
    return -1;
  }
  trisk::OpenOptions opts;
  if (!trisk::parse_open_options(options, opts, nn_os_set_error_injection, nn_os_set_prof_filename)) return -1;
  const bool create_threads = opts.create_threads;
  const unsigned priority = opts.priority & 0xFFFFu;  // the environment keeps 16 bits
  ZLOG_INFO(kFile, "%s:156:Creating environment (%s): Create-threads: %d, Priority: %x, ormnn version: %s\n",
            options ? options : "", create_threads ? 1 : 0, priority, g_version.c_str());
  OrmandNNEnv* env = nullptr;
  try {
    env = ormand_nn_open_state_new(create_threads, priority);
  } catch (std::exception const& e) {
    ZLOG_ERROR(kFile, "%s:161::ERROR:Exception creating environment: %s\n", e.what());
  }
  if (!env) {
    ZLOG_ERROR(kFile, "%s:163::ERROR:Error creating environment\n");
    return -1;
  }
  try {
    LiveEnvironments& e = live_environments();
    std::lock_guard<std::mutex> l(e.mutex);
    if (e.set.insert(env).second) e.add_slot(env);
  } catch (std::exception const& ex) {
    ZLOG_ERROR(kFile, "%s:161::ERROR:Exception creating environment: %s\n", ex.what());
    delete env;
    ZLOG_ERROR(kFile, "%s:163::ERROR:Error creating environment\n");
    return -1;
  }
  ZLOG_INFO(kFile, "%s:166:New env: %p\n", static_cast<void*>(env));
  *handle_out = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(env));
  return 0;
}

int ormand_nn_close(uint64_t handle) {
  OrmandNNEnv* env = env_of(handle);
  ZLOG_INFO(kFile, "%s:232:Closing environment: %p\n", static_cast<void*>(env));
  if (handle == 0) return 0;
  bool last = false;
  {
    // Out of the set first: a second close of the handle finds nothing.
    LiveEnvironments& e = live_environments();
    std::lock_guard<std::mutex> l(e.mutex);
    if ((handle >> 32) != 0 || e.set.erase(env) == 0)
      env = nullptr;
    else
      e.remove_slot(env);
    last = e.set.empty();
  }
  if (!env) {
    log_unknown_environment(handle, 232);
    return -1;
  }
  delete env;
  // The buffers kept for later loads go with the last environment.
  if (last) trisk::release_retained_buffers();
  return 0;
}

int ormand_nn_version(uint64_t, int32_t* version) {
  if (!version) return -1;
  *version = ORMAND_NN_INTERFACE_VERSION;
  return 0;
}

int ormand_nn_set_thread_count(uint64_t handle, uint32_t kind, uint32_t count) {
  if (kind > 2) return -1;
  OrmandNNEnv* env = trisk::api::require_env(handle, 176);
  if (!env) return -1;
  bool ok = kind == 0 ? env->set_sarn_threads(count)
            : kind == 1 ? env->set_tolm_threads(count)
                        : env->set_dreb_threads(count);
  return ok ? 0 : -1;
}

int ormand_nn_set_mc_info(uint64_t handle, uint32_t enabled, uint32_t core_id, uint32_t num_cores, uint32_t extra) {
  OrmandNNEnv* env = trisk::api::require_env(handle, 196);
  if (!env) return -1;
  env->set_mc_info(enabled != 0, core_id, num_cores, extra);
  os_set_mc_enabled(static_cast<int>(enabled));
  os_set_core_id(core_id);
  os_set_num_cores(num_cores);
  return 0;
}

int ormand_nn_get_thread_count(uint64_t handle, uint32_t kind, uint32_t* count) {
  if (kind > 2 || !count) return -1;
  OrmandNNEnv* env = trisk::api::require_env(handle, 190);
  if (!env) return -1;
  *count = kind == 0 ? env->sarn_threads() : kind == 1 ? env->tolm_threads() : env->dreb_threads();
  return 0;
}

int ormand_nn_set_log_level(uint64_t, int32_t level) {
  SetLogPriorityLevel(level);
  return 0;
}

int ormand_nn_get_log_level(uint64_t, int32_t* level) {
  if (!level) return -1;
  *level = GetLogPriorityLevel();
  return 0;
}

int ormand_nn_set_log_callback(ormand_nn_log_callback_t callback) {
  SetLogCallbackFunc(callback);
  return 0;
}

ormand_nn_log_callback_t ormand_nn_get_log_callback(void) { return GetLogCallbackFunc(); }

int ormand_nn_set_prof_filename(uint64_t, const char* filename) {
  nn_os_set_prof_filename(filename);
  return 0;
}

int ormand_nn_write_prof_data(uint64_t) { return 0; }

int ormand_nn_preemption_support(uint64_t, uint32_t* support) {
  if (!support) return -1;
  *support = 0;
  ZLOG_INFO(kFile, "%s:253:Preemption support: %d\n", 0);
  return 0;
}

int ormand_nn_device_preemption_support(uint64_t, uint8_t* scheme) { return nn_os_device_preemption_support(scheme); }

int ormand_nn_device_query_l2tcm_size(uint64_t, uint32_t* size) { return nn_os_get_l2tcm_size(size); }

int ormand_nn_use_dual_barrier(uint64_t, uint32_t enable) {
  g_use_dual_barrier.store(enable != 0, std::memory_order_relaxed);
  return 0;
}

int ormand_nn_configure_tolm_timeout_interval_us(uint32_t us) {
  nn_os_configure_tolm_timeout_interval_us(us);
  return 0;
}

}  // extern "C"
