/*
 * Keeps one process-wide set of graph callbacks, built on first use, and forwards each query to
 * it, answering null or 0 while the callback in question is not set.
 */
#include "engine/serial/graph_link.h"

namespace trisk {
namespace {

GraphLink& link() {
  static GraphLink l;
  return l;
}

}  // namespace

GraphLink set_graph_link(GraphLink l) {
  GraphLink old = link();
  link() = l;
  return old;
}

Crate* graph_crate(Graph& g) {
  auto fn = link().crate;
  return fn != nullptr ? fn(g) : nullptr;
}

unsigned long graph_id(Graph const* g) {
  auto fn = link().id;
  return (g != nullptr && fn != nullptr) ? fn(*g) : 0;
}

GraphOptions const* graph_options(Graph const& g) {
  auto fn = link().options;
  return fn != nullptr ? fn(g) : nullptr;
}

}  // namespace trisk
