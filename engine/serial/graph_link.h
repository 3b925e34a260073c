#pragma once
// What the layers below the graph engine need of a graph: the crate it
// currently fills, its id for log lines and its options. The graph engine
// installs these at start-up; these layers never see the graph's definition.
class Graph;
struct GraphOptions;

namespace trisk {

class Crate;

struct GraphLink {
  Crate* (*crate)(Graph& g) = nullptr;
  unsigned long (*id)(Graph const& g) = nullptr;
  GraphOptions const* (*options)(Graph const& g) = nullptr;
};

// Installs the graph engine's functions and returns the ones installed before.
GraphLink set_graph_link(GraphLink link);

// The graph's own crate, or the crate of its run-list object while it is built;
// null while no graph engine is linked.
Crate* graph_crate(Graph& g);
// The graph's id; 0 for no graph.
unsigned long graph_id(Graph const* g);
// The graph's option record; null while no graph engine is linked.
GraphOptions const* graph_options(Graph const& g);

}  // namespace trisk
