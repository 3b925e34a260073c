#include "engine/graph/graph.h"

#include "engine/graph/runtime_allocator.h"
#include "engine/os/ormand_env.h"
#include "engine/serial/graph_link.h"

namespace {

// What the serial and tensor layers reach of a graph.
trisk::Crate* link_crate(Graph& g) { return &g.current_crate(); }
unsigned long link_id(Graph const& g) { return g.graph_id; }
GraphOptions const* link_options(Graph const& g) { return &g.options; }

struct InstallGraphLink {
  InstallGraphLink() { trisk::set_graph_link({&link_crate, &link_id, &link_options}); }
};
const InstallGraphLink install_graph_link;

// The cached-weights guard: the graph's address under this key.
constexpr uint32_t kCachedWeightsGuardKey = 0x5EC7A11Eu;

}  // namespace

Graph::Graph(unsigned long id)
    : run_lists(std::make_unique<GraphData::RunLists>()), dma_manager(this), graph_id(id) {
  options.init_defaults();
  allocator = fa::RuntimeAllocator::make_allocator(*this, true);
}

Graph::~Graph() {
  // Every op and tensor made while loading goes here, in reverse order of making.
  graph_crate.clear(this);
  run_lists->crate.clear(this);
  inputs.clear();
  outputs.clear();
  dma_manager.wait_all();
  allocator.reset();
}

fa::RuntimeAllocator* Graph::runtime_allocator() const { return static_cast<fa::RuntimeAllocator*>(allocator.get()); }

uint32_t cached_weights_guard(Graph const& g) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&g)) ^ kCachedWeightsGuardKey;
}

RunlistEnvCounts RunlistEnvCounts::of(OrmandNNEnv const& env) {
  RunlistEnvCounts c;
  c.sarn_units = env.max_sarn_threads();
  c.tolm_units = env.max_tolm_threads();
  c.dreb_units = env.max_dreb_threads();
  c.sarn_threads = env.sarn_threads();
  c.tolm_threads = env.tolm_threads();
  c.dreb_threads = env.dreb_threads();
  return c;
}
