// Graph patches through the exported interface: applying a patch barrel to a
// loaded graph and the two durations of its last application.
#include <cstring>
#include <exception>

#include "engine/api/c_interface.h"
#include "engine/graph/graph.h"
#include "ormand_nn.h"
#include "zeltodsp_log.h"

using trisk::api::kFile;

extern "C" {

int ormand_nn_apply_graph_patch(uint64_t env, OrmandNNGraph* graph, const void* patch, uint32_t length) {
  if (!graph) {
    ZLOG_ERROR(kFile, "%s:2852::ERROR:ormand_nn_apply_graph_patch no graph specified.\n");
    return -1;
  }
  OrmandNNEnv* e = trisk::api::require_env(env, 2852);
  if (!e) return -1;
  trisk::GraphRef g = trisk::api::hold_graph(graph, 2852);
  if (!g) return -1;
  try {
    if ((g->apply_graph_patch(*e, static_cast<unsigned char const*>(patch), length) & 0xFF) == 0) return 0;
  } catch (std::exception const& x) {
    ZLOG_ERROR(kFile, "%s:2860::ERROR:%s\n", x.what());
  }
  ZLOG_ERROR(kFile, "%s:2864::ERROR:Failed to apply graph patch.\n");
  return -1;
}

int ormand_nn_get_apply_graph_patch_profiling(uint64_t, OrmandNNGraph* graph, void* quant_record,
                                              void* recompile_record) {
  if (!graph) {
    ZLOG_ERROR(kFile, "%s:2875::ERROR:no graph specified.\n");
    return -1;
  }
  trisk::GraphRef g = trisk::api::hold_graph(graph, 2875);
  if (!g) return -1;
  const uint64_t quant = g->patch_quant_usecs, recompile = g->patch_recompile_usecs;
  if (quant_record) std::memcpy(static_cast<char*>(quant_record) + 8, &quant, 8);
  if (recompile_record) std::memcpy(static_cast<char*>(recompile_record) + 8, &recompile, 8);
  return 0;
}

}  // extern "C"
