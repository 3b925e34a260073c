#pragma once
// What the platform layer needs of a graph: running it, syncing its background
// workers, recording its profiling data, compiling one of its execute lists and
// its id for log lines. The graph engine sits above this layer and installs
// these functions at start-up; here a graph is only an opaque handle.
#include <cstdint>

class Graph;
class OrmandNNEnv;

namespace trisk {

struct GraphOsLink {
  // The graph's execute operation with a 32-bit argument; its status.
  int (*execute)(Graph& g, uint32_t arg) = nullptr;
  // Waits until the graph's background workers finished their current lists.
  void (*sync_bkgrnd_workers)(Graph& g, OrmandNNEnv& env) = nullptr;
  int (*record_profiling_data)(Graph& g) = nullptr;
  // Compiles one execute list (the low two bits of `list` choose it).
  int (*compile)(Graph& g, int list, int a, int b) = nullptr;
  int (*id)(Graph const& g) = nullptr;
};

// Installs the graph engine's functions and returns the ones installed before.
GraphOsLink set_graph_os_link(GraphOsLink link);

// Each forwards to the installed function. Without one: execute and compile
// return -1, record_profiling_data 1, id -1, and the sync does nothing.
int graph_execute(Graph& g, uint32_t arg);
void graph_sync_bkgrnd_workers(Graph& g, OrmandNNEnv& env);
int graph_record_profiling_data(Graph& g);
int graph_compile(Graph& g, int list, int a, int b);
// -1 for no graph.
int graph_os_id(Graph const* g);

}  // namespace trisk
