// Graph lifecycle through the exported interface: ids, creation, lookup,
// deletion, and loading a serialized graph with its tagged regions.
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/c_interface.h"
#include "engine/api/deserialize_args.h"
#include "engine/graph/graph_registry.h"
#include "engine/graph/pickle_validate.h"
#include "ormand_nn.h"
#include "zeltodsp_log.h"

namespace {

using trisk::api::kFile;

// The caller's options are counted texts; the graph reads terminated ones.
class TerminatedOptions {
 public:
  // Builds two parallel stores: texts_ owns the terminated copies and pairs_ holds records
  // pointing at them. Anything reading pairs_ therefore depends on this object staying alive.
  TerminatedOptions(optionpair const* options, uint32_t n) {
    // A null array with a non-zero count is taken as no options, so the loop below never reads
    // through it.
    if (!options) n = 0;
    // Each option adds at most two strings, its name and its value, so 3 options reserve 6 slots.
    // Without this, growth could move the string objects, and a short string may keep its
    // characters inside the object, leaving the pointers already stored in pairs_ dangling.
    texts_.reserve(2 * size_t{n});
    pairs_.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      char const* name = text(options[i].name, options[i].name_len);
      char const* value = text(options[i].value, options[i].value_len);
      pairs_.push_back({name, options[i].name_len, value, options[i].value_len});
    }
  }
  // No options gives a null pointer along with a size of 0, whether the caller passed null or a
  // count of zero.
  optionpair const* data() const { return pairs_.empty() ? nullptr : pairs_.data(); }
  unsigned size() const { return static_cast<unsigned>(pairs_.size()); }

 private:
  // Copies up to the first zero byte or n bytes, whichever comes first, so the source needs no
  // terminator: 4 bytes holding "on", a zero and one more byte become "on". A null text stays null
  // rather than becoming an empty string.
  char const* text(char const* p, uint32_t n) {
    if (!p) return nullptr;
    texts_.emplace_back(p, strnlen(p, n));
    return texts_.back().c_str();
  }
  std::vector<std::string> texts_;  // reserved up front: the pointers stay put
  // These records point into texts_, so a copy of the object would still refer to the original's
  // strings. Keep it as a local and pass data() on.
  std::vector<optionpair> pairs_;
};

// An absent region becomes address 0 with length 0, so the optional regions can be passed on by
// value without a flag for each.
ormand_nn_wide_iovec_t region(ormand_nn_wide_iovec_t const* r) { return r ? *r : ormand_nn_wide_iovec_t{0, 0}; }
// Carries the address only; callers pass the region's length separately.
trisk::far_vm_ptr_tmpl_t far(ormand_nn_wide_iovec_t const& r) { return trisk::far_vm_ptr_tmpl_t{r.address}; }

// The settings a loaded graph takes from its regions, in order; the first
// non-zero result ends them.
int apply_regions(Graph& g, trisk::api::DeserializeRegions const& r) {
  if (r.spill_fill) {
    if (int rc = g.set_shared_spillfill(far(*r.spill_fill), static_cast<unsigned>(r.spill_fill->length))) return rc;
  }
  if (r.mc_shared_buf) {
    if (int rc = g.set_mc_shared_buffer(far(*r.mc_shared_buf), static_cast<unsigned>(r.mc_shared_buf->length)))
      return rc;
  }
  // Three cases: a region given is always applied; none given is an error if the graph has
  // shared_doorbells set; none given is otherwise fine.
  if (r.doorbells) {
    if (int rc = g.set_shared_doorbells(far(*r.doorbells), static_cast<unsigned long>(r.doorbells->length))) {
      ZLOG_ERROR(kFile, "%s:3373::ERROR:failed to set shared doorbells. error=%d\n", rc);
      return rc;
    }
  } else if (g.shared_doorbells) {
    ZLOG_ERROR(kFile, "%s:3377::ERROR:shared doorbells expected!\n");
    return -1;
  }
  if (r.shared_tensors) {
    return g.set_shared_tensors(far(*r.shared_tensors), static_cast<unsigned long>(r.shared_tensors->length));
  }
  return 0;
}

// The graph is made first and the region settings are applied to it afterwards. Failures in the
// argument parse or the root lookup return before *graph_out is written, so the caller's handle is
// then unchanged.
int deserialize_graph(OrmandNNEnv& env, OrmandNNGraph** graph_out, uint32_t id, void const* buffer, uint32_t length,
                      optionpair const* options, uint32_t n_options, ormand_nn_tagged_arg const* args,
                      int32_t n_args) {
  trisk::api::DeserializeRegions r;
  // Set before the parse, and the registry call below reads r.buffer and r.length instead of the
  // parameters, so what the parse leaves in r is what gets loaded.
  r.buffer = buffer;
  r.length = length;
  if (trisk::api::parse_deserialize_args(args, n_args, r) != 0) return -1;

  trisk::GraphRef root;
  // A root graph argument of 0 counts as no root: no lookup is made and a.parent ends up null.
  if (r.has_root_graph && r.root_graph != 0) {
    root = trisk::api::hold_graph_at(r.root_graph, 3268, "%s:3268::ERROR:ROOT_GRAPH 0x%llx is not a loaded graph\n");
    if (!root) return -1;
  }
  // The argument block below borrows pointers from opts, r and root, so all three must outlive the
  // registry call.
  TerminatedOptions opts(options, n_options);
  trisk::GraphDeserializeArgs a;
  a.options = opts.data();
  a.n_options = opts.size();
  if (r.params_weights) {
    a.weights = far(*r.params_weights);
    a.weights_len = static_cast<unsigned>(r.params_weights->length);
  }
  a.weights_buffer = region(r.weights);
  a.weights_in_blob = r.weights_in_buffer();
  a.mc_metadata = region(r.mc_metadata);
  a.named_weight_buffers = &r.named_weights;
  a.placeholder_buffer = region(r.placeholder_buffer);
  a.vtcm_backup = region(r.vtcm_backup);
  a.demand_paged_weights = region(r.demand_paged);
  if (r.has_placeholder_init) {
    // Whole entries only: the count is bounded by the caller's length.
    a.placeholders = reinterpret_cast<ormand_nn_placeholder_init_entry_t const*>(
        static_cast<uintptr_t>(r.placeholder_init_address));
    // The division rounds down, so a length covering two and a half entries gives 2 and the
    // trailing bytes are ignored.
    a.n_placeholders = static_cast<unsigned>(r.placeholder_init_length / sizeof(ormand_nn_placeholder_init_entry_t));
    ZLOG_VERBOSE(kFile, "%s:3130:PLACEHOLDER_INIT_DATA = {%p, %zu entries}\n", static_cast<void const*>(a.placeholders),
                 static_cast<size_t>(a.n_placeholders));
    // A length shorter than one entry leaves a count of 0, and the pointer is cleared to agree
    // with it.
    if (a.n_placeholders == 0) a.placeholders = nullptr;
  }
  // Only a raw pointer is passed; root keeps its reference until this function returns, which also
  // covers apply_regions.
  a.parent = root.get();

  trisk::GraphDeserializeResult made = trisk::graph_registry_deserialize_graph(env, id, r.buffer, r.length, a);
  *graph_out = made.graph;
  // The status is narrowed to a signed byte, so 255 reaches the caller as -1. The handle has been
  // stored by this point, whatever the status.
  if (made.status != 0) return static_cast<int8_t>(made.status);
  // A zero status without a graph still fails with -1. If a region setting fails, its code is
  // returned while *graph_out already holds the graph.
  return made.graph ? apply_regions(*made.graph, r) : -1;
}

}  // namespace

extern "C" {

int ormand_nn_deserialize_graph(uint64_t handle, OrmandNNGraph** graph_out, uint32_t id, const void* buffer,
                                uint32_t length, const optionpair* options, uint32_t n_options,
                                const ormand_nn_tagged_arg* args, int32_t n_args) {
  OrmandNNEnv* env = trisk::api::require_env(handle, 3090);
  if (!env) return -1;
  if (!graph_out) {
    ZLOG_ERROR(kFile, "%s:3092::ERROR:No place for the graph handle\n");
    return -1;
  }
  // Standard exceptions are turned into -1 here, since callers of a C interface can't handle them.
  try {
    return deserialize_graph(*env, graph_out, id, buffer, length, options, n_options, args, n_args);
  } catch (std::exception const& e) {
    ZLOG_ERROR(kFile, "%s:3300::ERROR:Exception while deserializing graph: %s\n", e.what());
    return -1;
  }
}

int ormand_nn_init(uint64_t handle, OrmandNNGraph** graph_out, uint32_t id, const optionpair* options,
                   uint32_t n_options) {
  OrmandNNEnv* env = trisk::api::require_env(handle, 280);
  if (!env) return -1;
  if (!graph_out) {
    ZLOG_ERROR(kFile, "%s:282::ERROR:No place for the graph handle\n");
    return -1;
  }
  try {
    // The terminated copies last only to the end of this block, so the option pointers are valid
    // just for the duration of the create call.
    TerminatedOptions opts(options, n_options);
    GraphPrepare* g = trisk::graph_registry_create_graph(*env, id, opts.data(), opts.size());
    *graph_out = g;
    // The handle is written on both outcomes, so a failed creation leaves null there, as the
    // exception path does.
    return g ? 0 : -1;
  } catch (std::exception const& e) {
    *graph_out = nullptr;
    ZLOG_ERROR(kFile, "%s:290::ERROR:Exception while creating graph: %s\n", e.what());
    return -1;
  }
}

int ormand_nn_reserve_ids(uint64_t, uint32_t* first, uint32_t n) {
  if (!first) return -1;
  *first = trisk::graph_registry_reserve_ids(n);
  return 0;
}

uint32_t ormand_nn_get_avail_id(uint64_t, uint32_t n) { return trisk::graph_registry_get_avail_id(n); }

int ormand_nn_delete(uint64_t, OrmandNNGraph* graph) {
  // Null is not an error here: it selects deletion of all graphs, so a caller passing an unset
  // handle gets far more than a no-op.
  if (!graph) return trisk::graph_registry_delete_all();
  trisk::GraphRef g = trisk::api::hold_graph(graph, 316);
  if (!g) return -1;
  // The registry deletes by id, so the handle is first resolved through hold_graph and the id read
  // from the held graph.
  return trisk::graph_registry_delete_graph(static_cast<unsigned>(g->get_id()));
}

int ormand_nn_get_graph_from_id(uint64_t, OrmandNNGraph** graph_out, uint32_t id) {
  // The lookup comes before the check of graph_out, so an unknown id is logged even when there is
  // no place for the result. The pointer found is plain, with no GraphRef taken for the caller.
  Graph* g = trisk::graph_registry_find_graph(id);
  if (!g) {
    ZLOG_ERROR(kFile, "%s:325::ERROR:Can't find graph id %zu\n", static_cast<size_t>(id));
    return -1;
  }
  if (!graph_out) return -1;
  *graph_out = g;
  return 0;
}

int ormand_nn_get_id_from_graph(uint64_t, uint32_t* id, OrmandNNGraph* graph) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 336);
  // An unresolved graph and a missing id pointer both give -1, and nothing is written.
  if (!g || !id) return -1;
  *id = static_cast<uint32_t>(g->get_id());
  return 0;
}

int ormand_nn_validate_pickle(uint64_t, const void* target, const void* buffer, uint32_t length) {
  // At least 3 bytes are needed to go on to the validator; a null or shorter buffer is refused
  // without a log line.
  if (!buffer || length <= 2) return trisk::kPickleInvalid;
  try {
    return trisk::validate_pickle_blob(static_cast<trisk::PickleTarget const*>(target), buffer, length);
  } catch (std::exception const& e) {
    ZLOG_ERROR(kFile, "%s:349::ERROR:Pickle validation failed: %s\n", e.what());
    // An exception gives the same code as a buffer refused above, so callers need no separate case
    // for it.
    return trisk::kPickleInvalid;
  }
}

// ---- refused here ----

int ormand_nn_serialize(uint64_t, OrmandNNGraph*, void*, uint32_t, uint32_t*) {
  // Like the other refusals below, this reads none of its arguments and leaves the outputs
  // unwritten, so callers must check the result before using them.
  ZLOG_ERROR(kFile, "%s:359::ERROR:ormand_nn_serialize not configured\n");
  return -1;
}

int ormand_nn_serialize_file(uint64_t, OrmandNNGraph*, const char*) {
  ZLOG_ERROR(kFile, "%s:403::ERROR:serialize_file not configured\n");
  return -1;
}

int ormand_nn_serialize_to_mem(uint64_t, OrmandNNGraph*, void**, uint32_t*) {
  ZLOG_ERROR(kFile, "%s:421::ERROR:ormand_nn_serialize_to_mem not configured\n");
  return -1;
}

int ormand_nn_multigraph_serialize(uint64_t, OrmandNNGraph* const*, uint32_t, void*, uint32_t, uint32_t*) {
  ZLOG_ERROR(kFile, "%s:863::ERROR:not configured\n");
  return -1;
}

int ormand_nn_create_graph_recorder(uint64_t, OrmandNNGraph**, const char*) {
  ZLOG_ERROR(kFile, "%s:473::ERROR:API recorder not configured.\n");
  return -1;
}

int ormand_nn_destroy_graph_recorder(uint64_t, OrmandNNGraph*) {
  ZLOG_ERROR(kFile, "%s:491::ERROR:API recorder not configured.\n");
  return -1;
}

int ormand_nn_create_graph_tee(uint64_t, OrmandNNGraph**, const char*) {
  ZLOG_ERROR(kFile, "%s:2728::ERROR:API recorder not configured.\n");
  return -1;
}

int ormand_nn_create_graph_tee_with_options(uint64_t, OrmandNNGraph**, const char*, const optionpair*, uint32_t) {
  ZLOG_ERROR(kFile, "%s:2728::ERROR:API recorder not configured.\n");
  return -1;
}

int ormand_nn_init_apirec_tee(uint64_t, OrmandNNGraph**, uint32_t, const char*, const optionpair*, uint32_t) {
  ZLOG_ERROR(kFile, "%s:2770::ERROR:API recorder not configured.\n");
  return -1;
}

int ormand_nn_init_apirec(uint64_t, OrmandNNGraph**, uint32_t, const char*, const optionpair*, uint32_t) {
  ZLOG_ERROR(kFile, "%s:306::ERROR:API reader not configured\n");
  return -1;
}

int ormand_nn_set_wtshare_metadata_filename(uint64_t, OrmandNNGraph*, const char*) {
  ZLOG_ERROR(kFile, "%s:591::ERROR:Only allowed during prepare time\n");
  return -1;
}

// Unlike the refusals above, this and the next function fail without logging.
int ormand_nn_bin_container_erase(uint64_t, uint32_t) { return -1; }

int ormand_nn_bin_container_get(uint64_t, uint32_t, void**, uint32_t*) { return -1; }

}  // extern "C"
