/*
 * Sets a graph up and takes it down, refuses the calls that would build one, and hands the layers
 * below the functions through which they reach a graph. The constructors here meet in
 * base_construct, which notes in flags and in the allocator pointer what it has acquired; the
 * destructor reads these to undo only what was done. Calls from below arrive through small link
 * functions that forward to a Graph, and these are installed while the program's globals are
 * initialised.
 */
#include "engine/graph/graph.h"

#include <atomic>
#include <exception>

#include "engine/graph/graph_log.h"
#include "engine/graph/ops/package_names.h"
#include "engine/graph/runlists/spare_lists.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "engine/os/graph_os_link.h"
#include "engine/os/ormand_env.h"
#include "engine/os/tolm_power.h"
#include "engine/serial/graph_link.h"
#include "os_api.h"

namespace {

constexpr const char* kLogFile = "graph.cc";

std::atomic<bool> g_init_once_done{false};

// The cached-weights guard: the graph's address under this key.
constexpr uint32_t kCachedWeightsGuardKey = 0x5EC7A11Eu;

// Graph building belongs to the preparer, not to this runtime.
#define REFUSE(what)                                           \
  do {                                                         \
    GLOG_ERROR("Oops, " what "() is called in execute mode."); \
    return trisk::graph_status::failure;                       \
  } while (0)

}  // namespace

OrmandNNGraph::~OrmandNNGraph() = default;

int OrmandNNGraph::removed_method() {
  GLOG_ERROR("method removed");
  return 7;
}

void Graph::init_once(bool skip) {
  if (skip) return;
  // The exchange lets one caller through even when several threads arrive together. A skipped call
  // returns before it, so a later call can still record the name.
  if (!g_init_once_done.exchange(true)) trisk::record_package_name("q", 1);
}

Graph::Graph(OrmandNNEnv& env, unsigned long id, alloc_sel sel, optionpair const* opts, unsigned n)
    : run_lists(std::make_unique<GraphData::RunLists>()), dma_manager(this), graph_id(id) {
  base_construct(&env, sel, opts, n);
}

Graph::Graph(OrmandNNEnv& env, unsigned long id, optionpair const* opts, unsigned n)
    : Graph(env, id, kEmpty, opts, n) {}

Graph::Graph(unsigned long id) : run_lists(std::make_unique<GraphData::RunLists>()), dma_manager(this), graph_id(id) {
  base_construct(nullptr, kEmpty, nullptr, 0);
}

// Defaults come first so that the option pairs can override them. Without an environment the work
// ends after the allocator: both flags stay false, and the destructor leaves out the matching
// releases.
void Graph::base_construct(OrmandNNEnv* env, alloc_sel sel, optionpair const* opts, unsigned n) {
  options.init_defaults();
  if (env != nullptr) {
    trevo.context.open();
    trevo_opened_ = true;
  }
  // With kNoAllocator the pointer stays null, which also makes the destructor pass over
  // trevo_finalize.
  if (sel == kDeserializing || sel == kEmpty) allocator = fa::RuntimeAllocator::make_allocator(*this, sel == kEmpty);
  if (env == nullptr) return;
  owner_env = env;
  vtcm_wrapper.set_owner_word(env->core_id());
  set_init_options(*env, opts, n);
  // Reads an option, so it must follow set_init_options.
  nn_os_init_perf_hysteresis(options.perf_hysteresis);
  perf_hysteresis_registered_ = true;
}

Graph::~Graph() {
  GLOG_DEBUG("Destroying graph, graph name: %s", graph_name.c_str());
  if (perf_hysteresis_registered_) {
    os_deinit(0);
    nn_os_deinit_perf_hysteresis();
  }
  dma_manager.reset();
  // Runs while the allocator and the Trevo context still exist; both are released further down.
  if (allocator) trevo_finalize();
  // The surfaces go before the library that made them.
  komprad_.reset();
  if (komprad_loaded_) komprad::KompraDWrapper::unload();
  // Every op and tensor made while loading goes here, in reverse order of making.
  graph_crate.clear(this);
  run_lists->crate.clear(this);
  // Members left to their own destructors would go after this body, and so after the allocator is
  // reset below; clearing them here puts them ahead of it.
  inputs.clear();
  outputs.clear();
  multi_vxu.reset();
  if (trevo_opened_) trevo.context.close();
  dma_manager.wait_all();
  allocator.reset();
  if (run_lists) GraphData::keep_spares(*run_lists);
}

// The cast is unchecked, so allocator must hold nothing but a RuntimeAllocator; null stays null.
fa::RuntimeAllocator* Graph::runtime_allocator() const { return static_cast<fa::RuntimeAllocator*>(allocator.get()); }


int Graph::set_init_options(OrmandNNEnv& env, optionpair const* opts, unsigned n) {
  // A null array counts as no pairs, whatever n says. An incomplete pair is skipped without
  // failing the call, and finalisation runs in either case, giving the result.
  for (unsigned i = 0; i < n && opts != nullptr; ++i) {
    if (opts[i].name == nullptr || opts[i].value == nullptr) {
      GLOG_ERROR("option pair %u has no name or no value; ignored", i);
      continue;
    }
    options.set_option(opts[i].name, opts[i].value);
  }
  return set_option_finalize(env);
}


// REFUSE contains the return, so the methods that use it end there and leave their arguments
// untouched.
int Graph::append_node(char const*, uint64_t, InputDef const*, unsigned, OutputDef const*, unsigned, void*) {
  REFUSE("append_node");
}

int Graph::append_const_node(uint64_t, OutputDef const&, void const*, unsigned) { REFUSE("append_const_node"); }

int Graph::set_node_ids(uint64_t, uint64_t, uint64_t) { REFUSE("set_node_ids"); }

int Graph::prepare(OrmandNNEnv&) { REFUSE("prepare"); }

int Graph::fixup_axis_const_node(uint64_t, uint64_t, uint64_t) { REFUSE("fixup_axis_const_node"); }

int Graph::fixup_node_shape(InputDef, uint32_t const*, unsigned) { REFUSE("fixup_node_shape"); }

int Graph::set_file_io(void*, int file_type) {
  if (file_type == ORMAND_NN_FILE_ORMTIMATE) {
    GLOG_ERROR("Ormtimate is not enabled in execute mode.");
  } else {
    GLOG_ERROR("Unknown OrmandNNFileType %d", file_type);
  }
  return trisk::graph_status::failure;
}

GraphStatus Graph::get_status() const {
  // Indexed by the state word: 6 gives 97, 10 gives 95, and 14, a deferred compile, gives 0 like a
  // prepared graph. States of 15 and above give 255 without touching the table.
  static constexpr uint8_t kStatusOfState[15] = {255, 0, 0, 0, 255, 255, 97, 96, 24, 107, 95, 255, 102, 255, 0};
  const GraphStatus s = state < 15 ? kStatusOfState[state] : 255;
  GLOG_DEBUG("graph status %d with state %d", s, static_cast<int>(state));
  return s;
}


GraphPrepare::GraphPrepare(OrmandNNEnv& env, unsigned long id, optionpair const* opts, unsigned n)
    : Graph(env, id, opts, n) {
  extra.max_load_factor(1.0f);
}

GraphPrepare::~GraphPrepare() { extra.clear(); }

namespace {

// The answer follows crate_flag at the moment of the call, so a pointer kept across a change of
// the flag still names the earlier crate.
trisk::Crate* link_crate(Graph& g) { return &g.current_crate(); }
unsigned long link_id(Graph const& g) { return g.graph_id; }
GraphOptions const* link_options(Graph const& g) { return &g.options; }
int link_os_id(Graph const& g) { return static_cast<int>(g.graph_id); }
// Runs on the init worker: a failure is recorded for the loading thread.
int link_compile(Graph& g, int list, int first, int last) {
  try {
    // Only the low two bits choose the list, so 6 compiles list 2; the error message prints the
    // value unmasked.
    return g.compile(list & 3, first, last);
  } catch (std::exception const& e) {
    ZLOG_ERROR(kLogFile, "%s:%d::ERROR:compile of list %d [%d, %d) failed: %s\n", __LINE__, list, first, last,
               e.what());
    g.compile_failed = true;
    return -1;
  }
}

// The child graph handler passes the environment as its 32-bit argument.
int link_execute(Graph& g, uint32_t env) {
  // Widening restores the pointer only if the environment's address fits in 32 bits.
  return g.execute(*reinterpret_cast<OrmandNNEnv*>(static_cast<uintptr_t>(env)));
}
void link_sync_bkgrnd_workers(Graph& g, OrmandNNEnv& env) { g.sync_bkgrnd_workers(env); }
int link_record_profiling_data(Graph& g) { return g.record_profiling_data(); }

// The order against globals of other source files is not fixed, so their initialisers must not
// count on the links.
const bool g_links_installed = (install_graph_links(), true);

}  // namespace

// XOR with a constant keeps different low address words different: a graph at 0x1000 gets
// 0x5EC7B11E.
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

void install_graph_links() {
  trisk::set_graph_link({&link_crate, &link_id, &link_options});
  // An empty link is swapped in to get hold of the returned one, whose other members go back
  // unchanged. Nothing may call through the link until the second set.
  trisk::GraphOsLink os = trisk::set_graph_os_link({});
  os.execute = &link_execute;
  os.sync_bkgrnd_workers = &link_sync_bkgrnd_workers;
  os.record_profiling_data = &link_record_profiling_data;
  os.compile = &link_compile;
  os.id = &link_os_id;
  trisk::set_graph_os_link(os);
}
