// Graph execution through the exported interface: binding the caller's
// buffers to the graph's input and output tensors, running the graph and
// reporting the outputs back.
//
// Every form checks each buffer's length against its tensor: the graph reads
// and writes whole tensors, so a shorter buffer is never bound. The
// non-validating forms skip only the rank check of input records. A
// compressed (Kompra-D) tensor is checked and reported by its storage bytes
// as well, not by the wrapper's frame size: its surface keeps the caller's
// buffer in place, and the ops read and write the whole tensor there.
#include <algorithm>
#include <cinttypes>
#include <mutex>
#include <optional>

#include "engine/api/c_interface.h"
#include "engine/api/execute_args.h"
#include "engine/graph/graph.h"
#include "engine/graph/graph_registry.h"
#include "engine/tensor/tensor.h"
#include "ormand_nn.h"
#include "os_api.h"
#include "zeltodsp_log.h"

namespace {

using trisk::api::kFile;
using ull = unsigned long long;

constexpr int kFailure = 255;
constexpr int kTooSmall = 6;

// The two record forms, read alike.
struct Narrow {
  using record = ormand_nn_tensordef;
  static constexpr bool wide = false;
  static uint64_t data(record const& r) { return reinterpret_cast<uintptr_t>(r.data); }
  static uint64_t length(record const& r) { return r.dataLen; }
  static void set_valid(record& r, uint32_t n) { r.data_valid_len = n; }
};

struct Wide {
  using record = ormand_nn_wide_tensordef;
  static constexpr bool wide = true;
  static uint64_t data(record const& r) { return r.data; }
  static uint64_t length(record const& r) { return r.dataLen; }
  static void set_valid(record& r, uint32_t n) { r.data_valid_len = n; }
};

int8_t as_int8(int status) { return static_cast<int8_t>(static_cast<uint8_t>(status)); }

// The caller's counts against the graph's; a graph without outputs takes
// none in multi-core or multi-VXU use.
bool counts_match(OrmandNNEnv& env, Graph& g, uint64_t n_in, uint64_t& n_out) {
  const unsigned in_g = g.num_inputs();
  const unsigned out_g = g.num_outputs();
  if (out_g == 0 && (env.mc_enabled() || env.num_vxus() > 1)) n_out = 0;
  if (n_in != in_g || n_out != out_g) {
    ZLOG_ERROR(kFile, "%s:1124::ERROR:Execute with %d in, %d out; graph expects %d in and %d out\n",
               static_cast<int>(n_in), static_cast<int>(n_out), static_cast<int>(in_g), static_cast<int>(out_g));
    return false;
  }
  return true;
}

// The address a far (64-bit) buffer is bound by: the I/O translator's coded
// address, or 0 when the translator has no entry for it.
uintptr_t far_coded(Graph& g, uint64_t data, uint64_t length) {
  uint16_t k = g.far_address_table.find_io_tensor_entry(data, length);
  if (k == far_address_translator_t::kNone) return 0;
  return g.far_address_table.io_table_token() | (uintptr_t{k} << 16);
}

constexpr const char* kFarInputRefused =
    "%s:990::ERROR:far input tensor[%u] at 0x%llx without pickle support is disallowed!\n";
constexpr const char* kFarOutputRefused =
    "%s:1075::ERROR:far output tensor[%u] at 0x%llx without pickle support is disallowed!\n";

// Both directions' line reads "input": the message is kept as callers match it.
constexpr const char* kFarInputWithKompraD = "%s:982::ERROR:far input tensor and KompraD cannot be enabled together!\n";
constexpr const char* kFarOutputWithKompraD =
    "%s:1067::ERROR:far input tensor and KompraD cannot be enabled together!\n";

// The address record r's tensor is bound by: a near buffer's own, a far
// buffer's coded address (0 when the translator has no entry for it). False
// (logged) for a far buffer of a graph with Kompra-D configured (`with_komprad`:
// surfaces are made from the bound addresses, and a coded one is none) or of a
// graph that takes no far buffers (`refused`).
template <class F>
bool bound_address(Graph& g, typename F::record const& r, int k, const char* with_komprad, const char* refused,
                   uintptr_t& coded) {
  const uint64_t data = F::data(r);
  if (!F::wide || (data >> 32) == 0) {
    coded = static_cast<uintptr_t>(data);
    return true;
  }
  if (g.options.enable_komprad != 0) {
    zeltodsp_log(ZLOG_LEVEL_ERROR, with_komprad, kFile);
    return false;
  }
  if (!g.farvm_io_tensor_addrs) {
    zeltodsp_log(ZLOG_LEVEL_ERROR, refused, kFile, static_cast<unsigned>(k), static_cast<ull>(data));
    return false;
  }
  coded = far_coded(g, data, F::length(r));
  return true;
}

// Graph::get_input_output_tensor without the virtual call: the graph a
// request runs is a Graph, and no kind of it answers this slot otherwise.
Tensor* io_tensor(Graph const& g, uint64_t k, bool input) {
  auto const& v = input ? g.inputs : g.outputs;
  return k < v.size() ? v[static_cast<size_t>(k)].get() : nullptr;
}

int input_failure(int code) {
  ZLOG_ERROR(kFile, "%s:1130::ERROR:Error with setting up inputs\n");
  return code;
}

int output_failure(int code) {
  ZLOG_ERROR(kFile, "%s:1136::ERROR:Error with setting up outputs\n");
  return code;
}

template <class F>
int setup_inputs(Graph& g, typename F::record const* in, uint64_t n, bool validate) {
  ZLOG_DEBUG(kFile, "%s:937:inputs ptr: %d elements n_in=%d\n", static_cast<int>(g.num_inputs()),
             static_cast<int>(n));
  for (uint64_t i = 0; i < n; ++i) {
    auto const& r = in[i];
    const int k = static_cast<int>(i);
    Tensor* t = io_tensor(g, i, true);
    if (!t) {
      ZLOG_ERROR(kFile, "%s:948::ERROR:Null result found for input %d\n", k);
      return input_failure(kFailure);
    }
    const size_t expected = t->total_storage_bytes();
    const uint64_t len = F::length(r);
    if (len < expected) {
      ZLOG_ERROR(kFile, "%s:968::ERROR:Expected %zu bytes of data for input %d, but only found %llu bytes\n",
                 expected, k, static_cast<ull>(len));
      return input_failure(kTooSmall);
    }
    if (len > expected) {
      ZLOG_DEBUG(kFile, "%s:972:Warning: Can only support %zu bytes of data for input %d, but got %llu bytes\n",
                 expected, k, static_cast<ull>(len));
    }
    const uint64_t data = F::data(r);
    uintptr_t coded = 0;
    if (!bound_address<F>(g, r, k, kFarInputWithKompraD, kFarInputRefused, coded)) return input_failure(kFailure);
    if (coded == 0) {
      ZLOG_ERROR(kFile, "%s:997::ERROR:Invalid coded_addr=0x%0zx for input tensor[%d]!\n", size_t{0}, k);
      return input_failure(kFailure);
    }
    ZLOG_VERBOSE(kFile, "%s:1000:tensors_in[%d] uncoded_addr=0x%012llx coded_addr=0x%0zx\n", k, static_cast<ull>(data),
                 static_cast<size_t>(coded));
    t->set_raw_data_despite_danger(reinterpret_cast<void*>(coded));
    if (validate && r.rank != t->rank()) {
      ZLOG_ERROR(kFile, "%s:1007::ERROR:Provided rank of %d for Input[%d] does not match expected rank of %d\n",
                 static_cast<int>(r.rank), k, static_cast<int>(t->rank()));
      return input_failure(kFailure);
    }
    ZLOG_DEBUG(kFile, "%s:1010:input %d -> buffer 0x%012llx (%llu bytes)\n", k, static_cast<ull>(data),
               static_cast<ull>(len));
  }
  return 0;
}

template <class F>
int setup_outputs(Graph& g, typename F::record* out, uint64_t n) {
  ZLOG_DEBUG(kFile, "%s:1113:outputs ptr: %d elements n_out=%d\n", static_cast<int>(g.num_outputs()),
             static_cast<int>(n));
  bool too_small = false;
  for (uint64_t i = 0; i < n; ++i) {
    auto& r = out[i];
    const int k = static_cast<int>(i);
    Tensor* t = io_tensor(g, i, false);
    if (!t) {
      ZLOG_ERROR(kFile, "%s:1046::ERROR:Null result found for output %d\n", k);
      return output_failure(kFailure);
    }
    const size_t size = t->total_storage_bytes();
    F::set_valid(r, static_cast<uint32_t>(size));
    const uint64_t len = F::length(r);
    if (len < size) {
      ZLOG_ERROR(kFile, "%s:1057::ERROR:Need %zu bytes of data for output %d, but only found %llu bytes\n", size, k,
                 static_cast<ull>(len));
      too_small = true;
      continue;
    }
    const uint64_t data = F::data(r);
    uintptr_t coded = 0;
    if (!bound_address<F>(g, r, k, kFarOutputWithKompraD, kFarOutputRefused, coded)) return output_failure(kFailure);
    ZLOG_VERBOSE(kFile, "%s:1081:tensors_out[%d] coded_addr=0x%0zx\n", k, static_cast<size_t>(coded));
    if (coded == 0) {
      ZLOG_ERROR(kFile, "%s:1083::ERROR:Invalid coded_addr=0x%0zx for output tensor[%d]!\n", size_t{0}, k);
      return output_failure(kFailure);
    }
    ZLOG_DEBUG(kFile, "%s:1088:output %d -> buffer 0x%012llx (%llu bytes)\n", k, static_cast<ull>(data),
               static_cast<ull>(len));
    t->set_raw_data_despite_danger(reinterpret_cast<void*>(coded));
  }
  if (too_small) return output_failure(kTooSmall);
  return 0;
}

// Binds the caller's buffers: 0, 6, or 255 (logged). A count mismatch binds nothing.
template <class F>
int setup_io(OrmandNNEnv& env, Graph& g, typename F::record const* in, uint64_t n_in, typename F::record* out,
             uint64_t& n_out, bool validate) {
  if (!counts_match(env, g, n_in, n_out)) return kFailure;
  if ((n_in && !in) || (n_out && !out)) {
    ZLOG_ERROR(kFile, "%s:1126::ERROR:Tensor records are missing\n");
    return kFailure;
  }
  if (F::wide) g.far_address_table.begin_io_request();
  if (int rc = setup_inputs<F>(g, in, n_in, validate)) return rc;
  return setup_outputs<F>(g, out, n_out);
}

template <class F>
void report_outputs(Graph& g, typename F::record* out, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    Tensor* t = io_tensor(g, i, false);
    if (!t) continue;
    auto& r = out[i];
    // One call for the shape: every tensor kind answers get_dims() with the
    // rank() and dim(d) of its other slots.
    const Tensor::dims_ref dims = t->get_dims();
    const unsigned rank = dims.second;
    for (unsigned d = 0; d < std::min(rank, 8u); ++d) r.dims[d] = dims.first[d];
    r.rank = rank;
    F::set_valid(r, t->total_storage_bytes());
    r.data_type = static_cast<uint32_t>(t->get_dtype_intfc().dtype);
  }
}

// The common tail: the barrier, the run, the outputs. A Kompra-D request's
// surfaces are set up and its clock voted for here, once its buffers are
// bound and just before the run, and torn down right after it; a failure
// there is -1 with the graph's own lines, nothing having run.
template <class F>
int run(OrmandNNEnv& env, Graph& g, typename F::record* out, uint64_t n_out) {
  trisk::api::wait_dual_graph_barrier();
  g.third_ring.reset();
  if (g.komprad_begin_request() != 0) return -1;
  const int status = as_int8(g.execute(env));
  g.komprad_end_request();
  report_outputs<F>(g, out, n_out);
  return status;
}

// A setup failure as the entry point returns it: validating forms keep 6 and
// turn 255 into -1; the others return -1, and 6 for a buffer too small.
int setup_result(int rc) { return as_int8(rc); }

// With op_tracing, the graph's op tracing is set first, under the run's hold.
template <class F>
int execute_records(uint64_t handle, OrmandNNGraph* graph, typename F::record const* in, uint64_t n_in,
                    typename F::record* out, uint64_t n_out, bool validate,
                    std::optional<bool> op_tracing = std::nullopt) {
  OrmandNNEnv* env = trisk::api::require_env(handle, 1320);
  if (!env) return -1;
  trisk::GraphRef g = trisk::api::hold_graph(graph, 1322);
  if (!g) return -1;
  const auto one_run = g->hold_run();
  if (op_tracing) g->set_op_tracing(*op_tracing);
  if (int rc = setup_io<F>(*env, *g, in, n_in, out, n_out, validate)) return setup_result(rc);
  return run<F>(*env, *g, out, n_out);
}

int execute_tagged(uint64_t handle, OrmandNNGraph* graph, ormand_nn_tagged_arg const* args, uint32_t n_args,
                   bool validate) {
  trisk::api::ExecuteArgs a;
  if (trisk::api::parse_execute_args(args, n_args, a) != 0) return -1;
  if (validate) {
    if (!a.itensors) {
      ZLOG_ERROR(kFile, "%s:1420::ERROR:targs.itensors is nullptr\n");
      return -1;
    }
    if (!a.otensors) {
      ZLOG_ERROR(kFile, "%s:1423::ERROR:targs.otensors is nullptr\n");
      return -1;
    }
  }
  return execute_records<Wide>(handle, graph, a.itensors, a.n_in, a.otensors, a.n_out, validate);
}

template <class T>
int guarded(T&& body) {
  try {
    return body();
  } catch (std::exception const& e) {
    ZLOG_ERROR(kFile, "%s:1330::ERROR:Exception in graph execution entry: %s\n", e.what());
    return -1;
  }
}

// A subgraph queued 0 times would run never, with the call reporting success.
bool iterations_given(uint64_t iters, int line) {
  if (iters != 0) return true;
  ZLOG_ERROR(kFile, "%s:%d::ERROR:subgraph iteration count 0: nothing would run\n", line);
  return false;
}

// Queues the subgraph to run after its root's next execution, `iters`
// times (one record of the root's subgraph stack per run, the run number its
// kind: 1 for the first or only run), once its buffers are bound: a subgraph
// whose buffers were refused is not queued. Both graphs' run locks are held,
// so no run of either sees the binding or the stack half made. 0, -1
// (logged), or the setup's status.
template <class F>
int queue_subgraph(OrmandNNEnv& env, Graph& root, Graph& sub, uint64_t iters, typename F::record const* in,
                   uint64_t n_in, typename F::record* out, uint64_t n_out) {
  constexpr uint64_t kMaxIters = 1024;
  if (iters > kMaxIters) {
    ZLOG_ERROR(kFile, "%s:1255::ERROR:subgraph iteration count %llu is above %llu\n", static_cast<ull>(iters),
               static_cast<ull>(kMaxIters));
    return -1;
  }
  auto root_run = root.hold_run(std::defer_lock), sub_run = sub.hold_run(std::defer_lock);
  std::lock(root_run, sub_run);
  if (int rc = setup_io<F>(env, sub, in, n_in, out, n_out, true)) return rc;
  const auto offset = static_cast<uint32_t>(sub.get_id() - root.get_id());
  const size_t depth = root.subgraph_stack_depth();
  // Pushed last run first: the stack gives them back as runs 1, 2, ...
  for (uint64_t k = iters; k >= 1; --k) {
    if (!root.enqueue_subgraph(Graph::SubGraphInfo{offset, static_cast<uint32_t>(k)})) {
      root.drop_subgraphs_above(depth);
      ZLOG_ERROR(kFile, "%s:1404::ERROR:the subgraph stack cannot hold %llu more entries\n", static_cast<ull>(k));
      return -1;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

int ormand_nn_execute(uint64_t env, OrmandNNGraph* graph, const ormand_nn_tensordef* inputs, uint32_t n_in,
                      ormand_nn_tensordef* outputs, uint32_t n_out) {
  return guarded([&] { return execute_records<Narrow>(env, graph, inputs, n_in, outputs, n_out, true); });
}

int ormand_nn_execute_novalidate(uint64_t env, OrmandNNGraph* graph, const ormand_nn_tensordef* inputs, uint32_t n_in,
                                 ormand_nn_tensordef* outputs, uint32_t n_out) {
  return guarded([&] { return execute_records<Narrow>(env, graph, inputs, n_in, outputs, n_out, false); });
}

int ormand_nn_execute_graph(uint64_t env, OrmandNNGraph* graph, const ormand_nn_tagged_arg* args, uint32_t n_args) {
  return guarded([&] { return execute_tagged(env, graph, args, n_args, true); });
}

int ormand_nn_execute_graph_no_validate(uint64_t env, OrmandNNGraph* graph, const ormand_nn_tagged_arg* args,
                                        uint32_t n_args) {
  return guarded([&] { return execute_tagged(env, graph, args, n_args, false); });
}

int ormand_nn_execute_graph_iters(uint64_t handle, OrmandNNGraph* graph, const ormand_nn_tagged_arg* args,
                                  uint32_t n_args, uint32_t retention, uint32_t release_after, uint32_t* iterations,
                                  uint64_t* usecs, uint64_t* pcycles) {
  if (!iterations || !usecs || !pcycles) {
    ZLOG_ERROR(kFile, "%s:1450::ERROR:ormand_nn_execute_graph_iters needs its three counters\n");
    return -1;
  }
  OrmandNNEnv* env = trisk::api::require_env(handle, 1452);
  if (!env) return -1;
  return guarded([&] {
    trisk::GraphRef g = trisk::api::hold_graph(graph, 2118);
    if (g) g->set_retention_mode((retention & 1) != 0);
    PcyclePoint cycles(true);
    TimePoint start;
    int status = 0;
    if (*iterations == 0) {
      ZLOG_VERBOSE(kFile, "%s:1465:ormand_nn_execute_graph_iters(...) with %llu usec limit\n",
                   static_cast<ull>(*usecs));
      const uint64_t deadline = start.usecs + *usecs;
      uint32_t runs = 0;
      if (TimePoint().usecs >= deadline) {
        status = g ? 0 : -1;
      } else {
        do {
          status = ormand_nn_execute_graph(handle, graph, args, n_args);
          if (status != 0) break;
          ++runs;
        } while (TimePoint().usecs < deadline);
      }
      *iterations = runs;
    } else {
      ZLOG_VERBOSE(kFile, "%s:1480:ormand_nn_execute_graph_iters(...) with %lu iterations\n",
                   static_cast<unsigned long>(*iterations));
      for (uint32_t i = 0; i < *iterations; ++i) {
        status = ormand_nn_execute_graph(handle, graph, args, n_args);
        if (status != 0) break;
      }
    }
    *usecs = TimePoint().usec_after(start);
    if ((retention & 1) && release_after) {
      int released = -1;
      if (g) {
        released = 0;
        if (as_int8(g->explicit_cached_release(*env)) != 0) {
          ZLOG_ERROR(kFile, "%s:2134::ERROR:Failed to release vtcm cache.\n");
          released = -1;
        }
        g->set_retention_mode(false);
      } else {
        ZLOG_ERROR(kFile, "%s:2129::ERROR:No graph specified.\n");
        ZLOG_ERROR(kFile, "%s:2118::ERROR:No graph specified.\n");
      }
      if (status == 0) status = released;
    }
    *pcycles = cycles.stop();
    return status;
  });
}

int ormand_nn_configure_graph(uint64_t handle, OrmandNNGraph* graph, const ormand_nn_tagged_arg* args,
                              uint32_t n_args) {
  OrmandNNEnv* env = trisk::api::require_env(handle, 1279);
  if (!env) return -1;
  return guarded([&] {
    if (!graph) {
      ZLOG_ERROR(kFile, "%s:1281::ERROR:invalid graph to configure!\n");
      return -1;
    }
    trisk::GraphRef g = trisk::api::hold_graph(graph, 1281);
    if (!g) return -1;
    trisk::api::ExecuteArgs a;
    if (trisk::api::parse_execute_args(args, n_args, a) != 0) {
      ZLOG_ERROR(kFile, "%s:1288::ERROR:failed to configure graph %p\n", static_cast<void*>(graph));
      return -1;
    }
    if (!a.has_subgraph) {
      if (!a.any()) return 0;
      ZLOG_ERROR(kFile, "%s:1309::ERROR:I/O tensors MUST be accompanied with sub-graph execute info!\n");
      return -1;
    }
    trisk::GraphRef sub =
        trisk::api::hold_graph_at(a.subgraph, 1295, "%s:1295::ERROR:subgraph 0x%llx is not a loaded graph\n");
    if (!sub) return -1;
    if (!iterations_given(a.iters, 1297)) return -1;
    return queue_subgraph<Wide>(*env, *g, *sub, a.iters, a.itensors, a.n_in, a.otensors, a.n_out) == 0 ? 0 : 1;
  });
}

int ormand_nn_enqueue_subgraph(uint64_t handle, OrmandNNGraph* parent, OrmandNNGraph* subgraph, uint32_t iters,
                               const ormand_nn_tensordef* inputs, uint32_t n_in, ormand_nn_tensordef* outputs,
                               uint32_t n_out) {
  OrmandNNEnv* env = trisk::api::require_env(handle, 1396);
  if (!env) return -1;
  return guarded([&] {
    trisk::GraphRef root = parent ? trisk::api::hold_graph(parent, 1398) : nullptr;
    if (!root) {
      ZLOG_ERROR(kFile, "%s:1398::ERROR:Unable to enqueue subgraph to provided graph\n");
      return -1;
    }
    trisk::GraphRef sub = trisk::api::hold_graph(subgraph, 1400);
    if (!sub) return -1;
    if (!iterations_given(iters, 1402)) return -1;
    return static_cast<int>(as_int8(queue_subgraph<Narrow>(*env, *root, *sub, iters, inputs, n_in, outputs, n_out)));
  });
}

int ormand_nn_set_retention_mode(uint64_t, OrmandNNGraph* graph, uint32_t mode) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 2118);
  if (!g) return -1;
  g->set_retention_mode(mode != 0);
  return 0;
}

int ormand_nn_cached_release_explicit(uint64_t handle, OrmandNNGraph* graph) {
  OrmandNNEnv* env = trisk::api::require_env(handle, 2127);
  if (!env) return -1;
  trisk::GraphRef g = trisk::api::hold_graph(graph, 2129);
  if (!g) return -1;
  return guarded([&] {
    if (as_int8(g->explicit_cached_release(*env)) != 0) {
      ZLOG_ERROR(kFile, "%s:2134::ERROR:Failed to release vtcm cache.\n");
      return -1;
    }
    return 0;
  });
}

int ormand_nn_check_yield_cached_release(uint64_t handle, OrmandNNGraph* graph) {
  OrmandNNEnv* env = trisk::api::require_env(handle, 2142);
  if (!env) return -1;
  trisk::GraphRef g = trisk::api::hold_graph(graph, 2144);
  if (!g) return -1;
  return guarded([&] {
    const int rc = static_cast<uint8_t>(g->check_yield_cached_release(*env));
    if (rc == 0) return 0;
    if (rc == 101) return 1;
    ZLOG_ERROR(kFile, "%s:2152::ERROR:Failed to release vtcm cache.\n");
    return -1;
  });
}

// The environment handle is not used: an abort comes from another thread and
// touches only the graph's atomic state.
int ormand_nn_trigger_graph_abort(uint64_t, OrmandNNGraph* graph) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 2284);
  if (!g) return -1;
  if (g->trigger_cached_acquire_cancel() == 0)
    ZLOG_INFO(kFile, "%s:2289:Sedu cached acquire cancellation triggered\n");
  else
    ZLOG_ERROR(kFile,
               "%s:2287::ERROR:Graph failed to trigger Sedu cached acquire cancellation due to an API error or "
               "unsupport\n");
  g->trigger_abort();
  ZLOG_INFO(kFile, "%s:2292:Graph abort triggered\n");
  return 0;
}

}  // extern "C"

int trisk::api::execute_novalidate_traced(uint64_t env, OrmandNNGraph* graph, const ormand_nn_tensordef* inputs,
                                          uint32_t n_in, ormand_nn_tensordef* outputs, uint32_t n_out,
                                          bool op_tracing) {
  return guarded([&] { return execute_records<Narrow>(env, graph, inputs, n_in, outputs, n_out, false, op_tracing); });
}
