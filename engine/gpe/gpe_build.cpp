// The build side of GPE programs: an empty program with its cached options,
// the node records a caller describes, the two fix-ups, and the preparation
// of a program's subgraphs on a pool of worker threads.
#include "engine/gpe/gpe_build.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/gpe/gpe_internal.h"
#include "engine/gpe/gpe_log.h"
#include "float16.h"

namespace trisk::gpe {

// A later value replaces an earlier one under the same name, so the last of several duplicates
// passed to gpe_init wins.
void GPEProgram::cache_option(std::string const& name, std::string const& value) {
  cached_options[name] = value;
  GPE_LOGV("Cached option '%s' = '%s' for program %u", name.c_str(), value.c_str(), id);
}

namespace {

// Status byte for failure; the C entry points turn it into -1 through widened.
constexpr uint8_t kFailed = 255;

// Uses the steady clock, so differences cannot go negative when the system time is changed. The
// value has no meaning as a time of day.
uint64_t now_us() {
  return static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count()) /
         1000;
}

// Option texts arrive as pointer and length and need no terminator. A null pointer gives an empty
// string whatever n says.
std::string counted(const char* p, uint32_t n) { return p ? std::string(p, n) : std::string(); }

// A float truncated toward zero to an unsigned word: negatives give 0, NaN and
// values too large all ones.
uint32_t float_to_word(float f) {
  // Converting a float outside the target's range is undefined, so NaN, large and negative values
  // are settled before the cast. 2.9 gives 2, -1.5 gives 0 and 5e9 gives 0xFFFFFFFF.
  if (std::isnan(f) || f >= 4294967296.0f) return 0xFFFFFFFFu;
  if (f <= 0.0f) return 0;
  return static_cast<uint32_t>(f);
}

// The sum is made on whole 32-bit words, so a fraction is lost: 2.75 with a backfill of 1 gives
// 3.0.
float backfilled(float f, uint32_t backfill) { return static_cast<float>(float_to_word(f) + backfill); }

// Unsigned arithmetic wraps at the element's width, which also gives the right bits for
// two's-complement values: byte 0xFF (-1) plus 3 is 0x02. memcpy avoids alignment and aliasing
// trouble, and bytes after the last whole element are left as they are.
template <class T>
void add_each(std::vector<uint8_t>& data, uint32_t backfill) {
  for (size_t i = 0; i + sizeof(T) <= data.size(); i += sizeof(T)) {
    T v;
    std::memcpy(&v, &data[i], sizeof v);
    v = static_cast<T>(v + static_cast<T>(backfill));
    std::memcpy(&data[i], &v, sizeof v);
  }
}

}  // namespace

// The type selects the element width and the way to add: integer types of one width share a case,
// while the two floating-point ones go through backfilled. For an unknown type the data stays
// untouched and the result is false.
bool backfill_const_data(std::vector<uint8_t>& data, uint32_t type, uint32_t backfill) {
  switch (type) {
    case 1:
    case 7:
      add_each<uint8_t>(data, backfill);
      return true;
    case 2:
    case 3:
      add_each<uint16_t>(data, backfill);
      return true;
    case 5:
    case 6:
      add_each<uint32_t>(data, backfill);
      return true;
    case 4:
      for (size_t i = 0; i + 4 <= data.size(); i += 4) {
        float f;
        std::memcpy(&f, &data[i], 4);
        f = backfilled(f, backfill);
        std::memcpy(&data[i], &f, 4);
      }
      return true;
    case 8:
      for (size_t i = 0; i + 2 <= data.size(); i += 2) {
        uint16_t h;
        std::memcpy(&h, &data[i], 2);
        // Half values are widened to float, adjusted and narrowed again, so they follow the same
        // truncation as the 32-bit case.
        const float f = backfilled(static_cast<float>(Float16::from_bits(h)), backfill);
        h = Float16::from_float_bits(std::bit_cast<uint32_t>(f));
        std::memcpy(&data[i], &h, 2);
      }
      return true;
    default:
      return false;
  }
}

uint32_t prepare_worker_count(uint32_t nodes, uint32_t requested) {
  // All ones asks for one worker per hardware thread; hardware_concurrency may return 0 when it
  // cannot tell, hence the floor of 1. The result is capped by the node count: 8 requested for 3
  // nodes gives 3.
  uint64_t want = requested == 0xFFFFFFFFu ? std::max(1u, std::thread::hardware_concurrency()) : requested;
  if (want == 0) want = 1;
  return static_cast<uint32_t>(std::min<uint64_t>(nodes, want));
}

// The low byte of error_word is the error flag. The compare-exchange lets one thread alone set it,
// and just that thread writes failed_node_id, so the first failure is the one reported. The id is
// written after the flag, so it may be read only once the workers are joined.
bool PrepareWork::fail(uint32_t node_id) {
  uint32_t word = error_word.load(std::memory_order_acquire);
  while ((word & 0xFFu) == 0) {
    // A failed exchange, spurious or real, reloads word; the loop then ends if another thread has
    // set the flag in between.
    if (error_word.compare_exchange_weak(word, word | 1u, std::memory_order_acq_rel, std::memory_order_acquire)) {
      failed_node_id = node_id;
      return true;
    }
  }
  return false;
}

namespace {

// Worker t takes nodes t, t + workers, t + 2 * workers and so on. With 7 nodes and 3 workers the
// shares are 0,3,6 and 1,4 and 2,5, which the logged count gives as 3, 2 and 2. No node falls to
// two workers, so the nodes need no lock.
void prepare_worker(PrepareWork& w, size_t t) {
  const size_t n = w.nodes.size();
  GPE_LOGE("prepare worker started (thread %zu, %zu nodes assigned)", t, (n - t + w.workers - 1) / w.workers);
  for (size_t i = t; i < n; i += w.workers) {
    // Another worker's failure is noticed between nodes; a preparation already running is left to
    // finish.
    if (w.has_error()) return;
    CFG::Node* node = w.nodes[i];
    if (!node) {
      GPE_LOGE("gpe_prepare: T%zu null CFG node at index %zu", t, i);
      w.fail(0);
      return;
    }
    if (!node->subgraph) {
      GPE_LOGE("Node %lu does not have a graph attached for preparation", static_cast<unsigned long>(node->id));
      w.fail(node->id);
      return;
    }
    GPE_LOGV("gpe_prepare: subgraph node_id=%lu ormand_nn_prepare START", static_cast<unsigned long>(node->id));
    const uint64_t start = now_us();
    const int rc = w.prepare(w.env, node->subgraph);
    GPE_LOGV("gpe_prepare: subgraph node_id=%lu ormand_nn_prepare took %llu us", static_cast<unsigned long>(node->id),
             static_cast<unsigned long long>(now_us() - start));
    if (rc != 0) {
      GPE_LOGE("Error preparing subgraph in node %lu", static_cast<unsigned long>(node->id));
      w.fail(node->id);
      return;
    }
    // With teeing on, the node held the tee while it was prepared; now it gets back the original
    // graph that create_subgraph_for put aside. Workers just look up in this map, so it must not
    // be changed while they run.
    if (w.program->tee_flag) {
      auto it = w.program->pre_tee_handles.find(node->id);
      if (it == w.program->pre_tee_handles.end() || !it->second)
        GPE_LOGW("WARNING: No original handle found for node %lu", static_cast<unsigned long>(node->id));
      else
        node->subgraph = it->second;
    }
  }
}

}  // namespace

// Runs the partitioner if the program has no control-flow graph yet, spreads the chain's subgraphs
// over the workers and reports the first failure as -1. A handle that is no program goes straight
// to the given prepare function.
int prepare_program(uint64_t env, OrmandNNGraph* handle, Preparer prepare) {
  const uint64_t total_start = now_us();
  GPE_LOGV("gpe_prepare called");
  const uint64_t pre_start = now_us();
  GPE_LOGV("In GPE pre-process step");
  GPEProgram* p = program_of(handle);
  if (p) {
    if (p->cfg_root())
      GPE_LOGV("pre_process: program already has CFG, skipping partitioner");
    else
      GPEPartitioner::partition(*p);
  }
  GPE_LOGV("gpe_prepare: pre_process took %llu us", static_cast<unsigned long long>(now_us() - pre_start));
  if (!p) {
    GPE_LOGV("gpe_prepare: not a GPE program, falling back to ormand_nn_prepare");
    return prepare(env, handle);
  }
  GPE_LOGV("gpe_prepare: GPE program found, program_id=%u", p->id);
  // partition in this build just fails, so a program that arrives without a control-flow graph
  // ends here.
  if (!p->cfg_root()) {
    GPE_LOGE("No CFG root found in program %lu", static_cast<unsigned long>(p->id));
    return -1;
  }
  PrepareWork w;
  w.nodes = chain_of(*p);
  w.env = env;
  w.program = p;
  w.prepare = prepare;
  GPE_LOGV("preparing %zu CFG nodes", w.nodes.size());
  GPE_LOGW("preparing %zu CFG nodes", w.nodes.size());
  w.workers = prepare_worker_count(static_cast<uint32_t>(w.nodes.size()), p->num_prepare_threads);
  GPE_LOGV("prepare using %zu thread(s) for %zu split(s) (requested num_prepare_threads=%u)", w.workers, w.workers,
           p->num_prepare_threads);
  const uint64_t par_start = now_us();
  std::vector<std::thread> threads;
  // Reserved up front so that adding a thread does not have to reallocate the vector.
  threads.reserve(w.workers);
  // Starting a thread can throw. An exception leaving this function would destroy threads that are
  // still joinable, which terminates the process.
  try {
    for (size_t t = 1; t < w.workers; ++t) threads.emplace_back(prepare_worker, std::ref(w), t);
  } catch (...) {
    // Fewer threads than planned: the calling thread takes the rest.
    w.fail(0);
  }
  // The calling thread acts as worker 0, so 3 workers mean two extra threads, and a single worker
  // means none.
  prepare_worker(w, 0);
  // The threads hold a reference to w, so they must end before it goes out of scope; joining also
  // makes failed_node_id visible to this thread.
  for (std::thread& th : threads) th.join();
  GPE_LOGV("gpe_prepare: parallel ormand_nn_prepare took %llu us (%zu split(s), %zu thread(s))",
           static_cast<unsigned long long>(now_us() - par_start), w.workers, w.workers);
  GPE_LOGV("gpe_prepare: all prepare workers joined; has_error=%u failed_node_id=%u", w.has_error() ? 1u : 0u,
           w.failed_node_id);
  if (w.has_error()) {
    GPE_LOGE("Error preparing CFG node %lu", static_cast<unsigned long>(w.failed_node_id));
    return -1;
  }
  GPE_LOGV("gpe_prepare: total prepare took %llu us (GPE, %zu split(s))",
           static_cast<unsigned long long>(now_us() - total_start), w.workers);
  return 0;
}

uint8_t GPEPartitioner::partition(GPEProgram&) {
  GPE_LOGE("GPEPartitioner::partition called in execute-only build");
  return kFailed;
}

// The records point into the strings of p.cached_options, so they are valid only as long as the
// program lives and its options do not change.
std::vector<optionpair> cached_option_records(GPEProgram const& p) {
  std::vector<optionpair> out;
  for (auto const& [name, value] : p.cached_options)
    out.push_back(
        {name.c_str(), static_cast<uint32_t>(name.size()), value.c_str(), static_cast<uint32_t>(value.size())});
  return out;
}

// Stops at the first option that is refused; those set before it stay in effect on the graph.
int apply_cached_options(GPEProgram const& p, uint64_t env, OrmandNNGraph* graph) {
  for (auto const& [name, value] : p.cached_options) {
    if (int r = ormand_nn_set_option(env, graph, name.c_str(), value.c_str())) {
      GPE_LOGE("Failed to apply cached option '%s' to graph, error: %d", name.c_str(), r);
      return r;
    }
  }
  return 0;
}

namespace {

// "dir/model.py" as "dir/model_sg_<index>.py".
std::string per_subgraph_python_out(std::string const& value, int index) {
  // The directory is split off first so that its name is not searched for the ending. Just a final
  // ".py" is dropped: "dir/model.txt" with index 2 becomes "dir/model.txt_sg_2.py".
  const size_t slash = value.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : value.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? value : value.substr(slash + 1);
  // The length test keeps size() - 3 from wrapping for names shorter than the ending.
  if (file.size() > 2 && file.compare(file.size() - 3, 3, ".py") == 0) file.resize(file.size() - 3);
  return dir + file + "_sg_" + std::to_string(index) + ".py";
}

}  // namespace

// Creates a graph with the program's options, and with teeing on wraps it in a tee that is
// returned in its place. A failure returns an empty result and leaves the program's maps
// unchanged, as they are written only once both graphs exist.
CreatedSubgraph create_subgraph_for(GPEProgram& p, uint64_t env, std::string const& name, int index) {
  // Options withheld from the plain copy of the cached ones. python_out alone comes back below,
  // rewritten per subgraph so that the subgraphs do not share one output file.
  static const char* const kPerGraph[] = {"python_out",          "const_tracking_config", "const_tracking_enable",
                                          "quant_is_updateable", "disable_const_reduce",  "graph_patch_prepare"};
  CreatedSubgraph made;
  for (auto const& [n, v] : p.cached_options)
    if (std::find(std::begin(kPerGraph), std::end(kPerGraph), n) == std::end(kPerGraph))
      made.options.emplace_back(n, v);
  const std::string python_out = p.cached_option("python_out");
  if (!python_out.empty()) made.options.emplace_back("python_out", per_subgraph_python_out(python_out, index));
  // The records point into the strings of made.options, so they are built after the last option is
  // added; a growing vector would move the strings.
  std::vector<optionpair> records;
  for (auto const& [n, v] : made.options)
    records.push_back({n.c_str(), static_cast<uint32_t>(n.size()), v.c_str(), static_cast<uint32_t>(v.size())});
  OrmandNNGraph* graph = nullptr;
  if (int r = ormand_nn_init(env, &graph, 0, records.empty() ? nullptr : records.data(),
                             static_cast<uint32_t>(records.size()))) {
    GPE_LOGE("Failed to create subgraph, error: %d", r);
    return {};
  }
  if (p.tee_flag) {
    const std::string tee_path = p.apirec_template + "_subgraph_" + std::to_string(index);
    OrmandNNGraph* tee = nullptr;
    // The graph interface's tee takes no option word (and is not configured here).
    const int r = ormand_nn_create_graph_tee_with_options(env, &tee, tee_path.c_str(), nullptr, 0);
    if (r != 0 || !tee) {
      GPE_LOGE("Failed to create tee for subgraph %u (file: %s), error: %d", static_cast<unsigned>(index),
               tee_path.c_str(), r);
      ormand_nn_delete(env, graph);  // not left behind: the program stays as it was
      return {};
    }
    // prepare_worker looks up pre_tee_handles by node id, so index has to equal the id of the node
    // that gets this graph for the original to be found again.
    const uint32_t key = static_cast<uint32_t>(index);
    p.pre_tee_handles[key] = graph;
    p.tee_graphs[key] = tee;
    p.tee_fds[key] = -1;
    graph = tee;
  }
  GPE_LOGV("create_subgraph_for: %s (index %d)", name.c_str(), index);
  uint32_t id = 0;
  ormand_nn_get_id_from_graph(env, &id, graph);
  GPE_LOGV("Created subgraph with id: %u", id);
  made.graph = graph;
  return made;
}

// Overwrites the maximum sizes of one output of a recorded node. Both the new shape and the
// recorded output must have rank 4, and the tests come before the write, so a refused call changes
// nothing.
uint8_t fixup_node_shape(GPEProgram& p, ormand_nn_input const* node_output, uint32_t const* new_shape, uint32_t rank) {
  if (rank != 4) {
    GPE_LOGE("fixup_node_shape, rank %d is not supported", static_cast<int>(rank));
    return kFailed;
  }
  const uint32_t id = node_output ? node_output->src_id : 0, index = node_output ? node_output->output_idx : 0;
  // A null node_output is treated like an unknown node and is logged with id 0.
  auto it = node_output ? p.build_nodes.find(id) : p.build_nodes.end();
  if (it == p.build_nodes.end()) {
    GPE_LOGE("fixup_node_shape, did not find node %u", id);
    return kFailed;
  }
  GPEProgram::BuildNode& n = it->second;
  if (index >= n.outputs.size()) {
    GPE_LOGE("fixup_node_shape, output_idx %u out of range for node %u", index, id);
    return kFailed;
  }
  ormand_nn_output& out = n.outputs[index];
  if (out.rank != 4) {
    GPE_LOGE("fixup_node_shape, incompatible node %u of rank %d", id, static_cast<int>(out.rank));
    return kFailed;
  }
  if (!new_shape) {
    GPE_LOGE("fixup_node_shape, new_shape is null");
    return kFailed;
  }
  std::memcpy(out.max_sizes, new_shape, 4 * sizeof(uint32_t));
  return 0;
}

// Data of length 0 makes a "$Shape" record without bytes, anything longer a "$Const"; both count
// as constants. The bytes are copied, so the caller may free its buffer. An earlier record under
// this id is replaced whole, including its consumers.
void append_const_record(GPEProgram& p, uint32_t node_id, ormand_nn_output const& output, const void* data,
                         uint32_t length) {
  GPEProgram::BuildNode n;
  n.id = node_id;
  n.op_name = length ? "$Const" : "$Shape";
  n.is_const = 1;
  n.outputs.push_back(output);
  if (data && length) n.data.assign(static_cast<uint8_t const*>(data), static_cast<uint8_t const*>(data) + length);
  p.build_nodes[node_id] = std::move(n);
}

// Adds backfill to each element of a constant and records the result as new_id, leaving the old
// node as it was when the ids differ. Elements 1 and 3 with a backfill of 2 become 3 and 5.
uint8_t fixup_axis_const_node(GPEProgram& p, uint32_t old_id, uint32_t new_id, uint32_t backfill) {
  if (backfill > 3) {
    GPE_LOGE("fixup_axis_const_node, invalid backfill amount %d", static_cast<int>(backfill));
    return kFailed;
  }
  auto it = p.build_nodes.find(old_id);
  if (it == p.build_nodes.end() || !it->second.is_const || it->second.data.empty()) {
    // Collected for the log alone, with zeros standing in for whatever the node lacks.
    const uint32_t type =
        it != p.build_nodes.end() && !it->second.outputs.empty() ? it->second.outputs[0].elementType : 0;
    const size_t len = it != p.build_nodes.end() ? it->second.data.size() : 0;
    GPE_LOGE("fixup_axis_const_node, invalid node %d dtype %d len %zu", static_cast<int>(old_id),
             static_cast<int>(type), len);
    return kFailed;
  }
  GPEProgram::BuildNode const& old = it->second;
  // Definition and data are copied out because the append below writes to the same map and, if
  // new_id equals old_id, replaces the very record that old refers to.
  const ormand_nn_output def = old.outputs.empty() ? ormand_nn_output{} : old.outputs[0];
  std::vector<uint8_t> data = old.data;
  if (!backfill_const_data(data, def.elementType, backfill)) {
    GPE_LOGE("fixup_axis_const_node, node id %d invalid dtype %d", static_cast<int>(old_id),
             static_cast<int>(def.elementType));
    return kFailed;
  }
  append_const_record(p, new_id, def, data.data(), static_cast<uint32_t>(data.size()));
  return 0;
}

}  // namespace trisk::gpe

using namespace trisk::gpe;

namespace {

// Reading the byte as signed turns 255 into -1 and keeps 0, the convention of the C interface.
int widened(uint8_t status) { return static_cast<int8_t>(status); }

std::string joined_inputs(const ormand_nn_input* inputs, uint32_t n) {
  std::string s;
  // The longest text, "(0xffffffff,4294967295)", has 23 characters, so the buffer does not cut it.
  char buf[48];
  for (uint32_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "(0x%x,%u)", inputs[i].src_id, inputs[i].output_idx);
    if (i) s += ", ";
    s += buf;
  }
  return s;
}

std::string joined_outputs(const ormand_nn_output* outputs, uint32_t n) {
  std::string s;
  for (uint32_t i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += '[';
    // Capped at 8 so that an oversized rank from the caller cannot make the log read on without
    // end.
    for (uint32_t d = 0; d < std::min<uint32_t>(outputs[i].rank, 8); ++d) {
      if (d) s += ',';
      s += std::to_string(outputs[i].max_sizes[d]);
    }
    s += ']';
  }
  return s;
}

}  // namespace

extern "C" {

int gpe_init(uint64_t env, OrmandNNGraph** out_handle, uint32_t id, const optionpair* options, uint32_t n_options,
             uint8_t bypass, uint32_t num_prepare_threads) {
  GPE_LOGV("gpe_init called: id_in=%u bypass=%u num_prepare_threads=%u", id, static_cast<unsigned>(bypass),
           num_prepare_threads);
  // Exactly 1 bypasses the program layer and returns a plain graph; the other gpe_ functions then
  // forward it to the graph interface because program_of finds no program.
  if (bypass == 1) {
    GPE_LOGV("gpe_init: bypass=true, falling back to ormand_nn_init");
    return ormand_nn_init(env, out_handle, id, options, n_options);
  }
  // Checked before the program is created, so there is nothing to undo. Null options are fine with
  // a count of 0.
  if (!out_handle || (!options && n_options > 0)) return -1;
  GPEProgram* p = GpeRegistry::instance().create_program(id);
  if (!p) return -1;
  *out_handle = handle_of(p);
  p->num_prepare_threads = num_prepare_threads;
  for (uint32_t i = 0; i < n_options; ++i)
    p->cache_option(counted(options[i].name, options[i].name_len), counted(options[i].value, options[i].value_len));
  // Applied after the caller's options and only where the cached value is empty, so a caller's own
  // setting wins.
  for (auto const& [name, value] : {std::pair<const char*, const char*>{"seq_sf_algo_selector", "off"},
                                    std::pair<const char*, const char*>{"seq_sf_algo", "dp"}}) {
    if (!p->cached_option(name).empty()) continue;
    p->cache_option(name, value);
    GPE_LOGV("Applying default option \"%s\":\"%s\"", name, value);
  }
  return 0;
}

// Records a node and links it to its sources; nothing is built until later. Nodes may arrive in
// any order, since a source not yet described gets a placeholder record that its own call fills
// in.
int gpe_append_node(uint64_t env, OrmandNNGraph* handle, uint32_t node_id, const char* op_name,
                    const ormand_nn_input* inputs, uint32_t n_inputs, const ormand_nn_output* outputs,
                    uint32_t n_outputs) {
  GPEProgram* p = program_of(handle);
  if (!p) return ormand_nn_append_node(env, handle, node_id, op_name, inputs, n_inputs, outputs, n_outputs);
  // Tested before the loop below touches build_nodes, so a refused call leaves no placeholders
  // behind.
  if ((!inputs && n_inputs > 0) || (!outputs && n_outputs > 0)) return -1;
  const std::string name = op_name ? op_name : "";
  GPE_LOGV("add_node 0x%x '%s' inputs=[%s] outputs=[%s]", node_id, name.c_str(),
           joined_inputs(inputs, n_inputs).c_str(), joined_outputs(outputs, n_outputs).c_str());
  for (uint32_t i = 0; i < n_inputs; ++i) {
    // operator[] creates the missing source. A node that reads two outputs of one source is
    // entered twice among its consumers.
    GPEProgram::BuildNode& src = p->build_nodes[inputs[i].src_id];
    src.id = inputs[i].src_id;
    src.consumers.push_back(node_id);
  }
  GPEProgram::BuildNode& n = p->build_nodes[node_id];
  // Fields are overwritten one by one instead of replacing the record, so consumers added by nodes
  // that came earlier are kept.
  n.id = node_id;
  n.op_name = name;
  n.is_const = 0;
  // No inputs, no outputs or a name starting with '*' marks the node as special.
  n.special = n_inputs == 0 || n_outputs == 0 || (!name.empty() && name[0] == '*');
  n.inputs.clear();
  for (uint32_t i = 0; i < n_inputs; ++i) n.inputs.emplace_back(inputs[i].src_id, inputs[i].output_idx);
  n.outputs.assign(outputs, outputs + n_outputs);
  // The id may have held a constant before; its bytes must not stay with an ordinary node.
  n.data.clear();
  return 0;
}

int gpe_append_const_node(uint64_t env, OrmandNNGraph* handle, uint32_t node_id, const ormand_nn_output* output,
                          const void* data, uint32_t data_len) {
  GPEProgram* p = program_of(handle);
  if (!p) return ormand_nn_append_const_node(env, handle, node_id, output, data, data_len);
  // Null data is accepted with a length of 0, which append_const_record turns into a "$Shape"
  // record.
  if (!output || (!data && data_len > 0)) return -1;
  append_const_record(*p, node_id, *output, data, data_len);
  return 0;
}

int gpe_append_multi_quant_node(uint64_t env, OrmandNNGraph* handle) {
  if (program_of(handle)) {
    GPE_LOGE("gpe_append_multi_quant_node is unsupported for GPE program handles");
    return -1;
  }
  return ormand_nn_append_multi_quant_node(env, handle);
}

int gpe_fixup_node_shape(uint64_t env, OrmandNNGraph* handle, const ormand_nn_input* node_output,
                         const uint32_t* new_shape, uint32_t rank) {
  GPE_LOGV("gpe_fixup_node_shape called: rank=%u", rank);
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_fixup_node_shape: not a GPE program, falling back to ormand_nn_fixup_node_shape");
    return ormand_nn_fixup_node_shape(env, handle, node_output, new_shape, rank);
  }
  GPE_LOGV("gpe_fixup_node_shape: GPE program found");
  // The internal status byte would come out as 255 if it were returned directly; widened makes it
  // -1.
  return widened(fixup_node_shape(*p, node_output, new_shape, rank));
}

int gpe_fixup_axis_const_node(uint64_t env, OrmandNNGraph* handle, uint32_t old_id, uint32_t new_id,
                              uint32_t backfill) {
  GPE_LOGV("gpe_fixup_axis_const_node called: old_id=%u new_id=%u", old_id, new_id);
  GPEProgram* p = program_of(handle);
  if (!p) return ormand_nn_fixup_axis_const_node(env, handle, old_id, new_id, backfill);
  GPE_LOGV("gpe_fixup_axis_const_node: GPE program found");
  return widened(fixup_axis_const_node(*p, old_id, new_id, backfill));
}

// The prepare call is passed in as a pointer, and prepare_program uses it both for the fallback
// and in its workers.
int gpe_prepare(uint64_t env, OrmandNNGraph* handle) { return prepare_program(env, handle, &ormand_nn_prepare); }

}  // extern "C"
