#include "engine/graph/graph_registry.h"

#include <cstring>
#include <exception>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "engine/graph/graph_log.h"
#include "engine/os/barrel.h"
#include "engine/os/mc_metadata.h"
#include "engine/os/ormand_env.h"
#include "engine/serial/deserializer.h"
#include "nn_futex.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "graph_registry.cc";

constexpr uint32_t kFirstAutoId = 256;
constexpr uint32_t kSingleBlobId = 0x10001;
constexpr uint32_t kMultiBlobBase = 0x10000;

using Lock = NnMutexGuard;

struct GraphRegistry {
  GraphRegistry() {
    graphs.max_load_factor(1.0f);
    init_abort.max_load_factor(1.0f);
  }

  std::unordered_map<uint32_t, GraphRef> graphs;  // a null reference: reserved
  // Every stored graph again, by address: a handle is looked up on every
  // execution, with one find. Entered and erased with the graph's entry in
  // `graphs`, under the same lock, so it never outlives that entry.
  std::unordered_map<Graph const*, GraphRef> by_address;
  // The entry of by_address the last hold found (an execution holds the same
  // graph again for its release): null whenever an entry goes, so it always
  // points at a live entry.
  std::pair<Graph const* const, GraphRef> const* last_held = nullptr;
  std::unordered_map<uint32_t, uint8_t> init_abort;
  nn_mutex init_abort_lock = 0;
  uint32_t next_id = kFirstAutoId;
  nn_mutex graph_lock = 0;
};

// The tables live as long as the process: a late caller still finds them.
GraphRegistry& registry() {
  static GraphRegistry* r = new GraphRegistry;
  return *r;
}

// Graphs still stored when the library is unloaded (or the process exits) are
// destroyed then. The object is made when the first graph is stored, after
// the services that graph's construction used had made their own state, so
// it is destroyed before them.
struct GraphsAtUnload {
  ~GraphsAtUnload() { graph_registry_delete_all(); }
};

void destroy_graphs_at_unload() { static GraphsAtUnload at_unload; }

// Made at load, before any graph.
const bool g_registry_constructed = (registry(), true);

// True when c .. c + n - 1 are neither 0 nor in the table (and do not wrap).
bool range_free(GraphRegistry& r, uint32_t c, unsigned n) {
  const unsigned span = n == 0 ? 1 : n;
  if (c == 0 || uint64_t{c} + span - 1 > 0xFFFFFFFFu) return false;
  for (unsigned i = 0; i < span; ++i) {
    if (r.graphs.count(c + i) != 0) return false;
  }
  return true;
}

// Stores g under id; the graph it replaces is handed back, to be let go of
// outside the lock.
GraphRef store(GraphRegistry& r, uint32_t id, GraphRef g) {
  destroy_graphs_at_unload();
  Lock l(r.graph_lock);
  r.last_held = nullptr;
  // Entered before anything changes: a failed insertion leaves both tables as they were.
  if (g) r.by_address[g.get()] = g;
  try {
    GraphRef& slot = r.graphs[id];
    std::swap(slot, g);
  } catch (...) {
    r.by_address.erase(g.get());
    throw;
  }
  if (g) r.by_address.erase(g.get());
  return g;
}

}  // namespace

unsigned graph_registry_get_avail_id(unsigned n) {
  GraphRegistry& r = registry();
  Lock l(r.graph_lock);
  // Every id of the range must be free: entering it must not overwrite a
  // registered graph, and the caller takes the whole range as its own.
  uint32_t id = 0;
  for (uint64_t tries = 0; tries <= 0xFFFFFFFFull; ++tries) {
    const uint32_t c = r.next_id++;
    if (range_free(r, c, n)) {
      id = c;
      break;
    }
  }
  if (id == 0) {
    GLOG_ERROR("no free range of %u graph ids", n);
    return 0;
  }
  unsigned entered = 0;
  try {
    for (; entered < n; ++entered) r.graphs.emplace(id + entered, nullptr);
  } catch (...) {
    // All or nothing: a range the table could not hold is not reserved at all.
    for (unsigned i = 0; i < entered; ++i) r.graphs.erase(id + i);
    throw;
  }
  GLOG_INFO("[DefaultInitStatus] Graph %lu set to default init state", static_cast<unsigned long>(id));
  Lock a(r.init_abort_lock);
  r.init_abort[id] = 0;
  return id;
}

unsigned graph_registry_reserve_ids(unsigned n) {
  {
    Lock l(registry().graph_lock);
    Graph::init_once(false);
  }
  return graph_registry_get_avail_id(n);
}

int graph_registry_release_reserved(unsigned id) {
  GraphRegistry& r = registry();
  {
    Lock l(r.graph_lock);
    auto it = r.graphs.find(id);
    if (it == r.graphs.end() || it->second) return -1;
    r.graphs.erase(it);
  }
  Lock a(r.init_abort_lock);
  r.init_abort.erase(id);
  return 0;
}

GraphPrepare* graph_registry_create_graph(OrmandNNEnv& env, unsigned id, optionpair const* options,
                                          unsigned n_options) {
  GraphRegistry& r = registry();
  {
    Lock l(r.graph_lock);
    Graph::init_once(false);
  }
  if (id == 0) id = graph_registry_get_avail_id(1);
  if (id == 0) return nullptr;
  auto g = std::make_shared<GraphPrepare>(env, id, options, n_options);
  GraphPrepare* made = g.get();
  GraphRef replaced = store(r, id, std::move(g));
  return made;
}

int graph_registry_locate_pickle(OrmandNNEnv& env, void const* buffer, unsigned length,
                                 ormand_nn_wide_iovec_t const& mc_metadata, MultiVxuInfo const& mvi,
                                 void const** pickle, unsigned* pickle_len, McEntryList& entries) {
  entries.clear();
  *pickle = nullptr;
  *pickle_len = 0;
  if (buffer == nullptr) {
    GLOG_ERROR("The barrel/pickle data buffer is null.");
    return kLoadFailure;
  }
  const bool multi_vxu = mvi.vxu_count > 1;
  const uint32_t core = multi_vxu ? static_cast<uint32_t>(mvi.vxu_index) : env.core_id();
  uint32_t first = 0;
  if (length >= 4) std::memcpy(&first, buffer, 4);

  if (first != kBarrelMagic) {
    *pickle = buffer;
    *pickle_len = length;
    if (mc_metadata.address == 0 || first != kPickleMagic) return 0;
    if (mc_metadata.address > UINTPTR_MAX || mc_metadata.length > 0xFFFFFFFFu ||
        mc_metadata_load(entries, reinterpret_cast<void const*>(static_cast<uintptr_t>(mc_metadata.address)),
                         static_cast<uint32_t>(mc_metadata.length)) != 0) {
      GLOG_ERROR("Failed loading multicore metadata during deserialization");
      return kLoadBadMetadata;
    }
    GLOG_INFO("Core %d: Pickle. %zu metadata items.  Pickle: %p (%zu bytes)", static_cast<int>(core),
              entries.size(), buffer, static_cast<size_t>(length));
  } else {
    const uint32_t blobs = barrel_content_version(buffer, length);
    if (blobs > 1) {
      void const* meta = nullptr;
      const uint32_t meta_len = mc_metadata_find(buffer, length, kMcMetadataKind, &meta);
      int bad = 0;
      if (meta_len == 0) {
        GLOG_ERROR("cannot locate multicore metadata blob");
        bad = 1;
      } else if (mc_metadata_load(entries, meta, meta_len) != 0) {
        GLOG_ERROR("Failed loading multicore metadata from barrel during deserialization");
        bad = 1;
      }
      if (bad) {
        GLOG_ERROR("Failed loading multicore metadata during deserialization");
        return kLoadBadMetadata;
      }
    }
    const uint64_t blob_id = uint64_t{blobs == 1 ? kSingleBlobId : kMultiBlobBase} + (uint64_t{core} << 16);
    void const* blob = nullptr;
    const uint32_t blob_len =
        blob_id <= 0xFFFFFEu ? find_content_record(buffer, length, static_cast<uint32_t>(blob_id), &blob) : 0;
    if (blob_len == 0) {
      GLOG_ERROR("Cannot locate subpickle blob_id = 0x%X", static_cast<unsigned>(blob_id));
      return kLoadFailure;
    }
    GLOG_DEBUG("Deserializing element %d (size=%zd) of a multipickle.", static_cast<int>(core),
               static_cast<std::make_signed_t<size_t>>(blob_len));
    *pickle = blob;
    *pickle_len = blob_len;
    GLOG_INFO("Core %d: Barrel. %zu metadata items. Pickle: %p (%zu bytes)", static_cast<int>(core), entries.size(),
              blob, static_cast<size_t>(blob_len));
  }

  if (!entries.empty()) {
    const size_t items = entries.size();
    const uint32_t available = multi_vxu ? mvi.vxu_count : env.num_cores();
    if (items > available) {
      GLOG_ERROR(
          "Failed due to deserializing a graph with number of items greater than available number of cores/VXUs.");
      return kLoadFailure;
    }
    if (core >= items) {
      GLOG_WARN("Skipping deserialization as number of cores/VXUs in barrel is less than core/VXU ID.");
      return kLoadSkipped;
    }
  }
  return 0;
}

GraphDeserializeResult graph_registry_deserialize_graph(OrmandNNEnv& env, unsigned id, void const* buffer,
                                                        unsigned length, GraphDeserializeArgs const& a) {
  GraphRegistry& r = registry();
  std::unique_ptr<Graph> g;
  // An id allocated here stays reserved when the load fails.
  try {
    {
      Lock l(r.graph_lock);
      Graph::init_once(true);
    }
    if (length <= 8) {
      GLOG_ERROR("Invalid input buffer.");
      return {nullptr, kLoadBadInput};
    }
    void const* pickle = nullptr;
    unsigned pickle_len = 0;
    McEntryList entries;
    const int located =
        graph_registry_locate_pickle(env, buffer, length, a.mc_metadata, a.mvi, &pickle, &pickle_len, entries);
    if (located != 0) {
      GLOG_ERROR("Error while deserializing multicore barrel/pickle.");
      return {nullptr, static_cast<uint8_t>(located)};
    }
    if (id == 0) {
      id = graph_registry_get_avail_id(1);
      if (id == 0) return {nullptr, kLoadFailure};
    }

    Deserializer reader(static_cast<char const*>(pickle), pickle_len, nullptr);
    if (a.demand_paged_weights.address != 0 && a.demand_paged_weights.length != 0)
      reader.named_weight_bufs[kDemandPagedWeightsKey] = {a.demand_paged_weights.address,
                                                          a.demand_paged_weights.length};

    g = std::make_unique<Graph>(env, id, a.mvi, reader, entries, a.options, a.n_options, a.weights, a.weights_len,
                                a.weights_buffer, a.weights_in_blob, a.vtcm_backup, a.named_weight_buffers,
                                a.placeholder_buffer, a.mc_tensor_buffer, a.placeholders, a.n_placeholders,
                                a.parent);
    if (reader.error_text != nullptr) {
      GLOG_ERROR("Deserialize error: %s", reader.error_text);
      const uint8_t status = g->get_status() == 107 ? 107 : kLoadBadInput;
      g.reset();
      return {nullptr, status};
    }
    const GraphStatus status = g->get_status();
    if (status != 0) {
      g.reset();
      return {nullptr, static_cast<uint8_t>(status)};
    }
    Graph* made = g.get();
    GraphRef replaced = store(r, id, GraphRef(std::move(g)));
    return {made, 0};
  } catch (std::exception const& e) {
    GLOG_ERROR("%s", e.what());
    g.reset();
    return {nullptr, kLoadBadInput};
  }
}

Graph* graph_registry_find_graph(unsigned id) {
  GraphRegistry& r = registry();
  Lock l(r.graph_lock);
  auto it = r.graphs.find(id);
  if (it == r.graphs.end()) {
    GLOG_DEBUG("graph %lu not found", static_cast<unsigned long>(id));
    return nullptr;
  }
  return it->second.get();
}

GraphRef graph_registry_hold_graph(unsigned id) {
  GraphRegistry& r = registry();
  Lock l(r.graph_lock);
  auto it = r.graphs.find(id);
  return it == r.graphs.end() ? nullptr : it->second;
}

GraphRef graph_registry_hold(Graph const* g) {
  if (g == nullptr) return nullptr;
  GraphRegistry& r = registry();
  Lock l(r.graph_lock);
  if (r.last_held && r.last_held->first == g) return r.last_held->second;
  auto at = r.by_address.find(g);
  if (at == r.by_address.end()) return nullptr;
  r.last_held = &*at;
  return at->second;
}

int graph_registry_delete_graph(unsigned id) {
  GraphRegistry& r = registry();
  {
    Lock a(r.init_abort_lock);
    r.init_abort.erase(id);
  }
  GraphRef gone;
  {
    Lock l(r.graph_lock);
    auto it = r.graphs.find(id);
    if (it == r.graphs.end()) return -1;
    gone = std::move(it->second);
    r.graphs.erase(it);
    r.last_held = nullptr;
    if (gone) r.by_address.erase(gone.get());
    if (r.graphs.empty()) {
      std::unordered_map<uint32_t, GraphRef> fresh;
      fresh.max_load_factor(1.0f);
      r.graphs.swap(fresh);
      std::unordered_map<Graph const*, GraphRef>().swap(r.by_address);
    }
  }
  // Destroyed here, or by the last execution still holding it.
  return 0;
}

int graph_registry_delete_all() {
  GraphRegistry& r = registry();
  {
    Lock a(r.init_abort_lock);
    r.init_abort.clear();
  }
  std::unordered_map<uint32_t, GraphRef> gone;
  gone.max_load_factor(1.0f);
  {
    Lock l(r.graph_lock);
    r.graphs.swap(gone);
    r.last_held = nullptr;
    std::unordered_map<Graph const*, GraphRef>().swap(r.by_address);
  }
  return 0;
}

void graph_registry_trigger_init_abort(unsigned id) {
  GLOG_INFO("[InitAbort] Init Abort triggered for %lu", static_cast<unsigned long>(id));
  GraphRegistry& r = registry();
  Lock a(r.init_abort_lock);
  r.init_abort[id] = 1;
}

bool graph_registry_init_abort_requested(unsigned id) {
  GraphRegistry& r = registry();
  Lock a(r.init_abort_lock);
  // A query enters nothing: ids that were only asked about leave no entry.
  auto it = r.init_abort.find(id);
  return it != r.init_abort.end() && it->second == 1;
}

Graph* graph_registry_find_parent(Graph const* child) {
  GraphRegistry& r = registry();
  Lock l(r.graph_lock);
  // The child shares the link and names itself: it is not its own parent.
  for (auto const& [id, g] : r.graphs) {
    if (g && g.get() != child && g->get_child() == child) return g.get();
  }
  return nullptr;
}

size_t graph_registry_size() {
  GraphRegistry& r = registry();
  Lock l(r.graph_lock);
  return r.graphs.size();
}

bool graph_registry_any_op(std::function<bool(Executable const*)> const& pred) {
  GraphRegistry& r = registry();
  Lock l(r.graph_lock);
  for (auto const& [id, g] : r.graphs) {
    if (!g || !g->run_lists) continue;
    for (auto const& list : g->run_lists->lists)
      for (Executable const* op : list.ops)
        if (op != nullptr && pred(op)) return true;
  }
  return false;
}

bool graph_registry_contains(unsigned id) {
  GraphRegistry& r = registry();
  Lock l(r.graph_lock);
  return r.graphs.count(id) != 0;
}

}  // namespace trisk
