// Named options, the graph name and the profiling readers of a loaded graph:
// the op trace, the run and yield rings and the op listing, copied into the
// caller's records.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "engine/api/c_interface.h"
#include "engine/graph/graph.h"
#include "ormand_nn.h"
#include "zeltodsp_log.h"

namespace {

using trisk::api::kFile;

constexpr char kReferenceString[] = "ormand_nn_reference_string";

// Caller records of the rings: a run event is the first 140 bytes of a
// 144-byte record, a yield event bytes 24 to 103 of a 104-byte one.
constexpr size_t kRunEventBytes = 144;
constexpr size_t kRunEventCopyBytes = 140;
constexpr size_t kYieldEventFrom = 24;
constexpr size_t kYieldEventBytes = 80;
static_assert(Graph::kRunTraceRecordBytes == kRunEventBytes);
static_assert(Graph::kYieldStatsRecordBytes == kYieldEventFrom + kYieldEventBytes);

// The copy rule of the text getters: the whole text and a NUL when it fits,
// else size - 1 characters and a NUL (nothing for size 0); false when cut.
bool copy_text(std::string const& text, char* buf, uint32_t size) {
  if (size > text.size()) {
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    return true;
  }
  if (size > 0) {
    std::memcpy(buf, text.data(), size - 1);
    buf[size - 1] = '\0';
  }
  return false;
}

// Records a ring holds: none for a negative last index, all once wrapped.
template <class Ring>
uint32_t ring_count(Ring const& r) {
  if (r.last < 0) return 0;
  if (r.wrapped) return static_cast<uint32_t>(r.records.size());
  return static_cast<uint32_t>(r.last) + 1;
}

// Copies up to `max` records from the first index + 1 on, taking `bytes`
// bytes from byte `from` of each into records of `stride` bytes. A full ring
// gives every one of its records, wrapping past the end of the storage, so
// that the copy yields the count the size query reports.
template <class Ring>
void copy_ring(Ring const& r, uint8_t* out, uint32_t max, size_t from, size_t bytes, size_t stride) {
  const size_t cap = r.records.size();
  if (!out || max == 0 || cap == 0) return;
  size_t start = r.second + 1 >= 0 ? static_cast<size_t>(r.second + 1) : 0;
  if (start >= cap) start = 0;
  const bool full = (r.last >= 0 && static_cast<size_t>(r.last) + 1 == cap) || r.wrapped;
  size_t n;
  if (full) {
    n = cap;
  } else {
    const size_t end = r.last >= 0 ? static_cast<size_t>(r.last) + 1 : 0;
    n = end > start ? end - start : 0;
  }
  n = std::min<size_t>(n, max);
  for (size_t i = 0; i < n; ++i) std::memcpy(out + i * stride, r.records[(start + i) % cap].data() + from, bytes);
}

}  // namespace

extern "C" {

int ormand_nn_set_option(uint64_t handle, OrmandNNGraph* graph, const char* name, const char* value) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 853);
  if (!g) return -1;
  OrmandNNEnv* env = trisk::api::require_env(handle, 853);
  if (!env) return -1;
  if (!name || !value) return -1;
  try {
    return g->set_option_item(*env, name, std::string(value));
  } catch (std::exception const& e) {
    ZLOG_ERROR(kFile, "%s:853::ERROR:Setting option failed: %s\n", e.what());
    return -1;
  }
}

int ormand_nn_get_option(uint64_t, OrmandNNGraph* graph, const char* name, char* buffer, uint32_t size) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 889);
  if (!g) return -1;
  std::string text;
  if (int rc = g->get_option_item(name, text)) return rc;
  if (!buffer && size > 0) return -1;
  if (!copy_text(text, buffer, size))
    ZLOG_WARN(kFile, "%s:897:WARNING:Truncation occurred when copying value of option '%s' to buffer\n", name);
  return 0;
}

int ormand_nn_set_graph_name(OrmandNNGraph* graph, std::string const& name) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 2163);
  if (!g) return -1;
  g->set_graph_name(name);
  return 0;
}

const char* ormand_nn_get_graph_name(OrmandNNGraph* graph) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 2171);
  if (!g) return nullptr;
  return g->get_graph_name().c_str();
}

}  // extern "C"

int trisk::api::set_op_tracing(OrmandNNGraph* graph, bool on) {
  trisk::GraphRef g = hold_graph(graph, 1711);
  if (!g) return -1;
  const auto one_run = g->hold_run();
  g->set_op_tracing(on);
  return 0;
}

extern "C" {

int ormand_nn_get_trace_info_size(uint64_t, OrmandNNGraph* graph, uint32_t* size, uint32_t* exec_tid,
                                  void** fn_address, const char** reference) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 1711);
  if (!g) return -1;
  if (size) *size = g->optrace_size();
  if (exec_tid) *exec_tid = g->get_exec_tid();
  if (fn_address) *fn_address = reinterpret_cast<void*>(&ormand_nn_get_trace_info);
  if (reference) *reference = kReferenceString;
  return 0;
}

int ormand_nn_get_trace_info(uint64_t, OrmandNNGraph* graph, void* events, uint32_t count) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 1725);
  if (!g) return -1;
  try {
    if ((events || count == 0) && g->optrace_get(static_cast<traceevent*>(events), count) != 0) return 0;
    ZLOG_ERROR(kFile, "%s:1730::ERROR:Error retrieving optrace information.\n");
  } catch (std::exception const&) {
    ZLOG_ERROR(kFile, "%s:1733::ERROR:Error retrieving optrace information.\n");
  }
  return -1;
}

int ormand_nn_get_trace_addr_info(uint64_t, void** fn_address, const char** reference) {
  if (fn_address) *fn_address = reinterpret_cast<void*>(&ormand_nn_get_trace_info);
  if (reference) *reference = kReferenceString;
  return 0;
}

int ormand_nn_get_run_info_size(uint64_t, OrmandNNGraph* graph, uint32_t* n_run, uint32_t* n_yield) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 1744);
  if (!g) return -1;
  if (n_run) *n_run = ring_count(g->run_trace);
  if (n_yield) *n_yield = ring_count(g->yield_stats);
  return 0;
}

int ormand_nn_get_run_info(uint64_t, OrmandNNGraph* graph, void* run_events, uint32_t max_run, void* yield_events,
                           uint32_t max_yield, uint32_t reset) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 1787);
  if (!g) return -1;
  copy_ring(g->run_trace, static_cast<uint8_t*>(run_events), max_run, 0, kRunEventCopyBytes, kRunEventBytes);
  copy_ring(g->yield_stats, static_cast<uint8_t*>(yield_events), max_yield, kYieldEventFrom, kYieldEventBytes,
            kYieldEventBytes);
  if (reset) {
    g->run_trace.reset();
    g->yield_stats.reset();
  }
  return 0;
}

int ormand_nn_get_op_info_size(uint64_t, OrmandNNGraph* graph, uint32_t* count) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 1908);
  if (!g) return -1;
  if (count) *count = g->get_num_opinfos();
  return 0;
}

int ormand_nn_get_op_info(uint64_t, OrmandNNGraph* graph, void* items, uint32_t count) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 1920);
  if (!g) return -1;
  if (!items) count = 0;
  g->get_opinfo_data(static_cast<opinfo*>(items), count);
  return 0;
}

}  // extern "C"
