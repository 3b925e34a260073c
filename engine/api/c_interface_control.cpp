// The init abort of a graph being created and the deferred compile pass.
#include "engine/api/c_interface.h"
#include "engine/graph/graph.h"
#include "ormand_nn_control.h"

extern "C" {

int ormand_nn_trigger_graph_init_abort(uint64_t, uint32_t id) {
  trisk::graph_registry_trigger_init_abort(id);
  return 0;
}

int ormand_nn_run_deferred_compiles(uint64_t, OrmandNNGraph* graph) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 2310);
  if (!g) return -1;
  return g->run_deferred_compile_pass() ? 0 : -1;
}

}  // extern "C"
