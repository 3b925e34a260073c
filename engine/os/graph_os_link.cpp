/*
 * Holds the installed graph functions in one process-wide record and forwards each call through
 * it, testing the pointer first so that a call without a function gives a fallback result.
 */
#include "engine/os/graph_os_link.h"

namespace trisk {
namespace {

// Set once at start-up, before any thread uses it.
GraphOsLink& link() {
  static GraphOsLink l;
  return l;
}

}  // namespace

GraphOsLink set_graph_os_link(GraphOsLink l) {
  GraphOsLink old = link();
  link() = l;
  return old;
}

int graph_execute(Graph& g, uint32_t arg) {
  auto fn = link().execute;
  return fn ? fn(g, arg) : -1;
}

void graph_sync_bkgrnd_workers(Graph& g, OrmandNNEnv& env) {
  if (auto fn = link().sync_bkgrnd_workers) fn(g, env);
}

int graph_record_profiling_data(Graph& g) {
  auto fn = link().record_profiling_data;
  return fn ? fn(g) : 1;
}

int graph_compile(Graph& g, int list, int a, int b) {
  auto fn = link().compile;
  return fn ? fn(g, list, a, b) : -1;
}

int graph_os_id(Graph const* g) {
  auto fn = link().id;
  // The null test comes before the dereference, so no graph gives -1 too.
  return g && fn ? fn(*g) : -1;
}

}  // namespace trisk
