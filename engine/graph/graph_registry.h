#pragma once
// The graph registry: every graph of the process under its 32-bit id.
//
// An id is free, reserved (in the table without a graph) or in use. Ids come
// from a counter that starts at 256 and only moves forward; ids in the table
// and 0 are skipped. Reading a serialized graph happens outside the table's
// lock, so several graphs load at once and lookups are not blocked by a load;
// a graph is stored only once it was built, so a failed load leaves the table
// as it was (an id allocated for the call stays reserved).
//
// The table holds shared references: a graph that is deleted, or replaced by
// a graph stored under its id, while another thread executes it stays alive
// until that execution lets go of the reference it holds
// (graph_registry_hold_graph / graph_registry_hold).
//
// Locks: the graph-table lock, then the init-abort lock; never the other way.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/os/mc_data.h"
#include "engine/serial/wide_iovec.h"

class OrmandNNEnv;

namespace trisk {

using GraphRef = std::shared_ptr<Graph>;

// Load statuses besides those of the graph's state.
constexpr uint8_t kLoadBadInput = 95;
constexpr uint8_t kLoadBadMetadata = 93;
constexpr uint8_t kLoadFailure = 255;
constexpr uint8_t kLoadSkipped = 1;  // this core has no graph in the barrel

// What the caller hands to graph construction besides the serialized graph.
struct GraphDeserializeArgs {
  optionpair const* options = nullptr;
  unsigned n_options = 0;
  far_vm_ptr_tmpl_t weights{0};  // the params weights, by far address
  unsigned weights_len = 0;
  ormand_nn_wide_iovec_t weights_buffer{0, 0};
  bool weights_in_blob = false;                   // the weights are the serialized graph's own tail
  ormand_nn_wide_iovec_t mc_metadata{0, 0};       // multi-core metadata apart from the graph
  std::vector<ormand_nn_wide_iovec_t const*>* named_weight_buffers = nullptr;
  ormand_nn_wide_iovec_t placeholder_buffer{0, 0};
  ormand_nn_wide_iovec_t vtcm_backup{0, 0};       // shared VTCM backup buffer
  ormand_nn_wide_iovec_t mc_tensor_buffer{0, 0};
  ormand_nn_wide_iovec_t demand_paged_weights{0, 0};
  ormand_nn_placeholder_init_entry_t const* placeholders = nullptr;
  unsigned n_placeholders = 0;
  MultiVxuInfo mvi;
  Graph* parent = nullptr;  // the root graph of an inherited VTCM
};

struct GraphDeserializeResult {
  Graph* graph;    // null unless status is 0
  uint8_t status;  // 0, a load status, or the graph's status
};

// Ids.
unsigned graph_registry_get_avail_id(unsigned n);
unsigned graph_registry_reserve_ids(unsigned n);
// Gives back an id reserved by get_avail_id that no graph came to hold: 0,
// or -1 when the id is unknown or holds a graph (which stays).
int graph_registry_release_reserved(unsigned id);

// An empty graph stored under id (a new id for 0), replacing what the id held.
GraphPrepare* graph_registry_create_graph(OrmandNNEnv& env, unsigned id, optionpair const* options,
                                          unsigned n_options);
// Builds a graph from a serialized graph or a barrel of them and stores it
// under id (a new id for 0, given back when the load fails), replacing what
// the id held.
GraphDeserializeResult graph_registry_deserialize_graph(OrmandNNEnv& env, unsigned id, void const* buffer,
                                                        unsigned length, GraphDeserializeArgs const& args);

// The registered graph, or null (unknown or reserved id). The pointer stays
// valid only while the graph stays registered: a caller that runs the graph
// holds it with graph_registry_hold_graph instead.
Graph* graph_registry_find_graph(unsigned id);
// A reference that keeps the graph alive while it is used; null when none.
GraphRef graph_registry_hold_graph(unsigned id);
// The same for a graph known by its address (never dereferenced): null when
// no registered graph has it.
GraphRef graph_registry_hold(Graph const* g);

// 0, or -1 for an id not in the table.
int graph_registry_delete_graph(unsigned id);
int graph_registry_delete_all();

void graph_registry_trigger_init_abort(unsigned id);
bool graph_registry_init_abort_requested(unsigned id);

// The registered graph whose child is `child`; null when none.
Graph* graph_registry_find_parent(Graph const* child);

// Finds this core's serialized graph in `buffer` (a serialized graph or a
// barrel) and loads the multi-core metadata into `entries`: 0 with *pickle
// and *pickle_len set; 1 when this core has no graph; 93 or 255 (logged).
// Throws std::runtime_error for a barrel without a content table.
int graph_registry_locate_pickle(OrmandNNEnv& env, void const* buffer, unsigned length,
                                 ormand_nn_wide_iovec_t const& mc_metadata, MultiVxuInfo const& mvi,
                                 void const** pickle, unsigned* pickle_len, McEntryList& entries);

// Number of ids in the table, reserved ones included (tests, diagnostics).
size_t graph_registry_size();
// Whether an op of a stored graph satisfies `pred` (under the table's lock).
bool graph_registry_any_op(std::function<bool(Executable const*)> const& pred);
bool graph_registry_contains(unsigned id);

}  // namespace trisk
