// Changes of a loaded graph or of the platform that run nothing: recompiles,
// deferred compiles, init aborts, the core id, the shared spill-fill buffer,
// the platform setters; and the entry points this runtime refuses.
#include <cstdint>
#include <exception>

#include "engine/api/c_interface.h"
#include "engine/graph/graph.h"
#include "engine/graph/graph_registry.h"
#include "engine/os/tolm_power.h"
#include "ormand_nn.h"
#include "os_api.h"
#include "zeltodsp_log.h"

using trisk::api::kFile;

namespace {
constexpr int kClockVoteNotEnabled = 10;
}

extern "C" {

int ormand_nn_trigger_recompile(uint64_t, OrmandNNGraph* graph) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 3020);
  if (!g) return -1;
  try {
    g->compile_only_marked_for_recompile();
  } catch (std::exception const& e) {
    ZLOG_ERROR(kFile, "%s:3024::ERROR:%s\n", e.what());
    return -1;
  }
  return 0;
}

int ormand_nn_run_deferred_compiles(uint64_t, OrmandNNGraph* graph) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 3036);
  if (!g) return -1;
  if (!g->options.deferred_compiles) {
    ZLOG_ERROR(kFile,
               "%s:3040::ERROR:ormand_nn_run_deferred_compiles called but deferred_compiles option is not set\n");
    return -1;
  }
  bool ran = false;
  try {
    ran = g->run_deferred_compile_pass();
  } catch (std::exception const& e) {
    ZLOG_ERROR(kFile, "%s:3041::ERROR:%s\n", e.what());
  }
  if (ran) return 0;
  ZLOG_ERROR(kFile, "%s:3043::ERROR:ormand_nn_run_deferred_compiles called but no deferred compiles are pending\n");
  return -1;
}

int ormand_nn_trigger_graph_init_abort(uint64_t, uint32_t id) {
  trisk::graph_registry_trigger_init_abort(id);
  return 0;
}

int ormand_nn_get_core_id(uint64_t handle, uint32_t* core_id) {
  if (!core_id) {
    ZLOG_ERROR(kFile, "%s:2813::ERROR:invalid core_id pointer passed\n");
    return -1;
  }
  OrmandNNEnv* env = trisk::api::require_env(handle, 2815);
  if (!env) return -1;
  *core_id = env->core_id();
  return 0;
}

int ormand_nn_set_shared_spillfill(uint64_t, OrmandNNGraph* graph, void* address, uint32_t size) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 2830);
  if (!g) return -1;
  os_dcache_inv(address, size);
  g->set_shared_spillfill(trisk::far_vm_ptr_tmpl_t{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address))}, size);
  return 0;
}

void ormand_nn_set_vtcm_pointer(void* vtcm, uint32_t size) { os_set_vtcm_pointer(vtcm, size); }
void ormand_nn_set_l2tcm_pointer(void* l2tcm, uint32_t size) { os_set_l2tcm_pointer(l2tcm, size); }
void ormand_nn_set_mcaddrs_pointer(void* mcaddrs) { os_set_mcaddrs_pointer(mcaddrs); }
void ormand_nn_set_dlsym_func(void* dlsym_func) { os_set_dlsym_func(dlsym_func); }

int ormand_nn_os_dcache_inv(void* address, uint32_t length) {
  os_dcache_inv(address, length);
  return 0;
}

int ormand_nn_set_clk_level(uint64_t, uint32_t level) {
  nn_os_set_clk_level(level);
  return kClockVoteNotEnabled;
}

int ormand_nn_set_clk_tolm(uint64_t, uint32_t level) {
  nn_os_set_clk_tolm(level);
  return kClockVoteNotEnabled;
}

int ormand_nn_get_ormtimate_output(uint64_t, OrmandNNGraph*, void*, uint32_t) {
  ZLOG_ERROR(kFile, "%s:2261::ERROR:Ormtimate not configured\n");
  return -1;
}

int ormand_nn_set_file_io(uint64_t, OrmandNNGraph*, void*, int32_t) {
  ZLOG_ERROR(kFile, "%s:2277::ERROR:Ormtimate set file io is not configured\n");
  return -1;
}

int ormand_nn_get_patched_apirec(void*, uint64_t, const void*) {
  ZLOG_ERROR(kFile, "%s:2953::ERROR:not configured\n");
  return -1;
}

int ormand_nn_load_replacement_plan(OrmandNNGraph*, const void*, uint64_t) {
  ZLOG_ERROR(kFile, "%s:2970::ERROR:not configured\n");
  return -1;
}

int ormand_nn_get_quant_params_hash(OrmandNNGraph*, uint64_t*) {
  ZLOG_ERROR(kFile, "%s:2986::ERROR:not configured\n");
  return -1;
}

}  // extern "C"
