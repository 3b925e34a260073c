// Running a GPE program: the caller's records are bound to the subgraphs, the
// subgraphs after the root are queued on the root from the last to the
// second, and the root's execution runs the root and then the queue, last
// queued first: in chain order.
#include <optional>

#include "engine/api/c_interface.h"
#include "engine/gpe/gpe_internal.h"
#include "engine/gpe/gpe_log.h"
#include "engine/graph/graph.h"

namespace trisk::gpe {

namespace {

using ul = unsigned long;

// Queued subgraphs of a run that did not happen would run at the root's next
// execution with this run's bindings: they are dropped.
void drop_queued_subgraphs(OrmandNNGraph* root) {
  if (!root) return;
  trisk::GraphRef g = trisk::api::hold_graph(root, 0);
  if (!g) return;
  const auto run = g->hold_run();
  g->subgraph_stack.clear();
}

void gatherUserTensordefs(CFG::Node& n, uint64_t env, ormand_nn_tensordef const* inputs, uint32_t n_inputs,
                          ormand_nn_tensordef const* outputs, uint32_t n_outputs) {
  GPE_LOGV("Gathering User tensordefs for %lu", ul{n.id});
  if (!inputs) n_inputs = 0;
  if (!outputs) n_outputs = 0;
  size_t user_in = 0, user_out = 0;
  // Every user index was checked against the caller's counts (users_fit).
  for (size_t i = 0; i < n.input_map.size() && i < n.input_tdefs.size(); ++i) {
    const uint32_t k = n.input_map[i];
    if (k == kNoUser) continue;
    ++user_in;
    if (k < n_inputs) n.input_tdefs[i] = inputs[k];
  }
  for (size_t j = 0; j < n.output_map.size() && j < n.output_tdefs.size(); ++j) {
    const uint32_t k = n.output_map[j];
    if (k == kNoUser) continue;
    ++user_out;
    if (k < n_outputs) n.output_tdefs[j] = outputs[k];
  }
  for (auto const& [a, b] : n.output_links)
    if (b < n_outputs && a < n.input_tdefs.size()) n.input_tdefs[a] = outputs[b];
  uint32_t sub_id = 0;
  if (n.subgraph) ormand_nn_get_id_from_graph(env, &sub_id, n.subgraph);
  GPE_LOGV("gatherUserTensordefs");
  GPE_LOGV("subgraph: 0x%llx", static_cast<unsigned long long>(sub_id));
  GPE_LOGV("subgraph with id %zu has %lu user inputs and %zu ig inputs", static_cast<size_t>(sub_id),
           static_cast<ul>(user_in), n.input_map.size() - user_in);
  GPE_LOGV("subgraph with id %zu has %lu user outputs and %zu ig outputs", static_cast<size_t>(sub_id),
           static_cast<ul>(user_out), n.output_map.size() - user_out);
}

void scatterUserTensordefs(CFG::Node const& n, ormand_nn_tensordef* outputs, uint32_t n_outputs) {
  GPE_LOGV("Scattering User tensordefs for %lu", ul{n.id});
  if (!outputs) return;
  for (size_t j = 0; j < n.output_map.size() && j < n.output_tdefs.size(); ++j) {
    const uint32_t k = n.output_map[j];
    if (k == kNoUser || k >= n_outputs) continue;
    GPE_LOGV("user_output_tensordefs[%lu] = output[%lu]", ul{k}, static_cast<ul>(j));
    outputs[k] = n.output_tdefs[j];
  }
}

// Whether every program input and output a node names is one of the caller's
// records. A node whose user index is past them would keep its loaded record,
// whose data word is whatever the blob holds, and run on that address: such
// an execution is refused before anything is bound or moved.
bool users_fit(CFG::Node const& n, ormand_nn_tensordef const* inputs, uint32_t n_inputs,
               ormand_nn_tensordef const* outputs, uint32_t n_outputs) {
  if (!inputs) n_inputs = 0;
  if (!outputs) n_outputs = 0;
  for (size_t i = 0; i < n.input_map.size() && i < n.input_tdefs.size(); ++i) {
    const uint32_t k = n.input_map[i];
    if (k != kNoUser && k >= n_inputs) {
      GPE_LOGE("execute_cfg: node %u input %zu is program input %u of %u given", n.id, i, k, n_inputs);
      return false;
    }
  }
  for (size_t j = 0; j < n.output_map.size() && j < n.output_tdefs.size(); ++j) {
    const uint32_t k = n.output_map[j];
    if (k != kNoUser && k >= n_outputs) {
      GPE_LOGE("execute_cfg: node %u output %zu is program output %u of %u given", n.id, j, k, n_outputs);
      return false;
    }
  }
  for (auto const& [a, b] : n.output_links) {
    if (a < n.input_tdefs.size() && b >= n_outputs) {
      GPE_LOGE("execute_cfg: node %u input %zu reads program output %u of %u given", n.id, static_cast<size_t>(a), b,
               n_outputs);
      return false;
    }
  }
  return true;
}

// For the length of one run, every subgraph's DMA ring is handed the
// program's intermediate buffer and the caller's records: a copy that touches
// one of them without lying inside one is refused by the ring before it
// moves, whatever the tensor records above it said.
class RunBounds {
 public:
  RunBounds(GPEProgram const& p, std::vector<CFG::Node*> const& plan, ormand_nn_tensordef const* inputs,
            uint32_t n_inputs, ormand_nn_tensordef const* outputs, uint32_t n_outputs) {
    std::vector<trisk::DmaBounds> ranges;
    if (p.buffer_size != 0 && p.applied_base != 0)
      ranges.push_back({p.applied_base, uint64_t{p.applied_base} + p.buffer_size});
    auto add = [&](ormand_nn_tensordef const* t, uint32_t n) {
      for (uint32_t i = 0; t && i < n; ++i) {
        const uint64_t a = reinterpret_cast<uintptr_t>(t[i].data);
        if (a != 0) ranges.push_back({a, a + t[i].dataLen});
      }
    };
    add(inputs, n_inputs);
    add(outputs, n_outputs);
    if (ranges.empty()) return;
    for (CFG::Node* n : plan) {
      trisk::GraphRef g = n->subgraph ? trisk::api::hold_graph(n->subgraph, 0) : nullptr;
      if (!g) continue;
      g->dma_manager.add_bounds(this, ranges.data(), ranges.size());
      graphs_.push_back(std::move(g));
    }
  }
  ~RunBounds() {
    for (auto& g : graphs_) g->dma_manager.remove_bounds(this);
  }
  RunBounds(RunBounds const&) = delete;
  RunBounds& operator=(RunBounds const&) = delete;

 private:
  std::vector<trisk::GraphRef> graphs_;
};

uint32_t count_of(std::vector<ormand_nn_tensordef> const& v) { return static_cast<uint32_t>(v.size()); }
ormand_nn_tensordef* data_of(std::vector<ormand_nn_tensordef>& v) { return v.empty() ? nullptr : v.data(); }

}  // namespace

uint8_t execute_cfg(uint64_t env, OrmandNNGraph* handle, const ormand_nn_tensordef* inputs, uint32_t n_inputs,
                    ormand_nn_tensordef* outputs, uint32_t n_outputs) {
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGE("execute_cfg: invalid GPE program handle");
    return 255;
  }
  if (!p->cfg_root()) {
    GPE_LOGE("No CFG found for program %u", p->id);
    return 255;
  }
  const std::vector<CFG::Node*> plan = chain_of(*p);
  for (CFG::Node* n : plan)
    if (!users_fit(*n, inputs, n_inputs, outputs, n_outputs)) return 255;
  for (CFG::Node* n : plan) gatherUserTensordefs(*n, env, inputs, n_inputs, outputs, n_outputs);
  const RunBounds bounds(*p, plan, inputs, n_inputs, outputs, n_outputs);

  CFG::Node& root = *plan.front();
  for (size_t i = plan.size() - 1; i >= 1; --i) {
    CFG::Node& n = *plan[i];
    const int r = ormand_nn_enqueue_subgraph(env, root.subgraph, n.subgraph, 1, data_of(n.input_tdefs),
                                             count_of(n.input_tdefs), data_of(n.output_tdefs),
                                             count_of(n.output_tdefs));
    if (r != 0) {
      GPE_LOGE("Error enqueuing subgraph, error code: %d", r);
      drop_queued_subgraphs(root.subgraph);
      return static_cast<uint8_t>(r);
    }
  }
  const int r = ormand_nn_execute(env, root.subgraph, data_of(root.input_tdefs), count_of(root.input_tdefs),
                                  data_of(root.output_tdefs), count_of(root.output_tdefs));
  if (r != 0) {
    GPE_LOGE("Failed to execute batch root graph");
    drop_queued_subgraphs(root.subgraph);
    return static_cast<uint8_t>(r);
  }
  for (CFG::Node* n : plan) scatterUserTensordefs(*n, outputs, n_outputs);
  return 0;
}

namespace {

// gpe_execute_novalidate; with op_tracing, the op tracing is set first as
// set_op_tracing sets it (a graph's under the hold of its run).
int execute_novalidate(uint64_t env, OrmandNNGraph* handle, const ormand_nn_tensordef* inputs, uint32_t n_inputs,
                       ormand_nn_tensordef* outputs, uint32_t n_outputs, std::optional<bool> op_tracing) {
  GPE_LOGV("gpe_execute_novalidate called: n_in=%u n_out=%u", n_inputs, n_outputs);
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_execute_novalidate: not a GPE program, falling back to ormand_nn_execute_novalidate");
    if (op_tracing)
      return trisk::api::execute_novalidate_traced(env, handle, inputs, n_inputs, outputs, n_outputs, *op_tracing);
    return ormand_nn_execute_novalidate(env, handle, inputs, n_inputs, outputs, n_outputs);
  }
  GPE_LOGV("gpe_execute_novalidate: GPE program found, program_id=%u", p->id);
  if (op_tracing) set_op_tracing(handle, *op_tracing);
  return static_cast<int8_t>(execute_cfg(env, handle, inputs, n_inputs, outputs, n_outputs));
}

}  // namespace

int execute_novalidate_traced(uint64_t env, OrmandNNGraph* handle, const ormand_nn_tensordef* inputs,
                              uint32_t n_inputs, ormand_nn_tensordef* outputs, uint32_t n_outputs, bool op_tracing) {
  return execute_novalidate(env, handle, inputs, n_inputs, outputs, n_outputs, op_tracing);
}

}  // namespace trisk::gpe

using namespace trisk::gpe;

extern "C" {

int gpe_execute_novalidate(uint64_t env, OrmandNNGraph* handle, const ormand_nn_tensordef* inputs, uint32_t n_inputs,
                           ormand_nn_tensordef* outputs, uint32_t n_outputs) {
  return execute_novalidate(env, handle, inputs, n_inputs, outputs, n_outputs, std::nullopt);
}

int gpe_cached_release_explicit(uint64_t env, OrmandNNGraph* handle) {
  GPE_LOGV("gpe_cached_release_explicit called");
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_cached_release_explicit: not a GPE program, falling back to ormand_nn_cached_release_explicit");
    return ormand_nn_cached_release_explicit(env, handle);
  }
  GPE_LOGV("gpe_cached_release_explicit: GPE program found, program_id=%u", p->id);
  for (OrmandNNGraph* g : p->subgraph_handles())
    if (int r = ormand_nn_cached_release_explicit(env, g)) return r;
  return 0;
}

}  // extern "C"
