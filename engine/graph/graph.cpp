#include "engine/graph/graph.h"

#include "engine/graph/runtime_allocator.h"

Graph::Graph(unsigned long id)
    : run_lists(std::make_unique<GraphData::RunLists>()), dma_manager(this), graph_id(id) {
  options.init_defaults();
  allocator = fa::RuntimeAllocator::make_allocator(*this, true);
}

Graph::~Graph() {
  dma_manager.wait_all();
  allocator.reset();
}

fa::RuntimeAllocator* Graph::runtime_allocator() const { return static_cast<fa::RuntimeAllocator*>(allocator.get()); }
