#pragma once
// What the readers below the graph engine need of a graph: the crate it
// currently fills and its id for log lines. The graph engine installs these at
// start-up; this layer never sees the graph's definition.
class Graph;

namespace trisk {

class Crate;

struct GraphLink {
  Crate* (*crate)(Graph& g) = nullptr;
  unsigned long (*id)(Graph const& g) = nullptr;
};

// Installs the graph engine's functions and returns the ones installed before.
GraphLink set_graph_link(GraphLink link);

// The graph's own crate, or the crate of its run-list object while it is built;
// null while no graph engine is linked.
Crate* graph_crate(Graph& g);
// The graph's id; 0 for no graph.
unsigned long graph_id(Graph const* g);

}  // namespace trisk
