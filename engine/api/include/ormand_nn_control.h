#pragma once
// Exported calls that act on a graph being created or a graph whose compiles
// were deferred at load time.
#include <stdint.h>

#include "zp/export.h"

#ifdef __cplusplus
class OrmandNNGraph;
extern "C" {
#else
typedef struct OrmandNNGraph OrmandNNGraph;
#endif

// Asks the creation of graph `id` (still being initialized) to stop at its
// next check; 0.
ZP_EXPORT int ormand_nn_trigger_graph_init_abort(uint64_t env, uint32_t id);
// Runs the compiles a graph deferred at load time: 0, or -1 without a graph,
// for a graph with nothing deferred, or when a compile failed (the graph then
// stays deferred).
ZP_EXPORT int ormand_nn_run_deferred_compiles(uint64_t env, OrmandNNGraph* graph);

#ifdef __cplusplus
}
#endif
