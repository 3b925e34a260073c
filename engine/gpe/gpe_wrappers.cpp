// The graph-level operations of a program: options, retention, the graph
// name and the profiling readers, over the subgraphs of its chain. The
// readers place each subgraph's records after the previous subgraph's.
#include <string>

#include "engine/gpe/gpe_internal.h"
#include "engine/gpe/gpe_log.h"

namespace {

using namespace trisk::gpe;

// Strides, in bytes, by which at() steps through the callers' untyped record arrays. Each has to
// equal the size of the record the matching ormand_nn reader writes: a smaller stride would let
// one subgraph overwrite the last records of the one before, a larger one would leave gaps.
constexpr size_t kTraceItemBytes = 40;
constexpr size_t kRunEventBytes = 144;
constexpr size_t kYieldEventBytes = 80;
constexpr size_t kOpInfoBytes = 24;

// Address of record number index in an array of record-byte entries; trace record 3 lies at byte 3
// * 40 = 120. Index 0 gives base itself, which is null when the caller passed no buffer and a
// count of zero.
uint8_t* at(void* base, uint32_t index, size_t record) { return static_cast<uint8_t*>(base) + index * record; }

}  // namespace

extern "C" {

// Hands one option to every subgraph that it concerns, adjusting the value per node where needed.
// The first failing subgraph decides the result, and subgraphs set before it keep the new value.
int gpe_set_option(uint64_t env, OrmandNNGraph* handle, const char* name, const char* value) {
  // A null string must not reach %s, and the null check for programs comes only further down.
  GPE_LOGV("gpe_set_option called: option=%s value=%s", name ? name : "", value ? value : "");
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_set_option: not a GPE program, falling back to ormand_nn_set_option");
    return ormand_nn_set_option(env, handle, name, value);
  }
  GPE_LOGV("gpe_set_option: GPE program found");
  if (!name || !value) return -1;
  // Done before any subgraph is asked, so the program is told of the option even when it has no
  // subgraphs yet or when one of them refuses it.
  p->cache_option(name, value);
  // Without a root there are no nodes to walk, so the value goes to the subgraph handles exactly
  // as given: the rules below need a node id.
  if (!p->cfg_root()) {
    for (OrmandNNGraph* g : p->subgraph_handles()) ormand_nn_set_option(env, g, name, value);
    return 0;
  }
  const std::string option = name;
  int result = 0;
  for_each_on_chain(*p, [&](CFG::Node& n) {
    // The visitor returns nothing and so cannot stop the walk; after a failure the remaining nodes
    // are visited but skipped.
    if (result != 0 || !n.subgraph) return;
    // Only nodes with a non-empty const-tracking configuration get this option; for the others it
    // is passed over without counting as a failure.
    if (option == "graph_patch_prepare") {
      auto it = p->const_tracking_configs.find(n.id);
      if (it == p->const_tracking_configs.end() || it->second.empty()) return;
    }
    std::string v = value;
    // Each subgraph gets a file name of its own, as otherwise all of them would be given the same
    // one. The value "track.bin" becomes "track.bin_subgraph_3" for node 3.
    if (option == "const_tracking_outfile") v += "_subgraph_" + std::to_string(n.id);
    const int r = ormand_nn_set_option(env, n.subgraph, name, v.c_str());
    if (r != 0) {
      GPE_LOGE("gpe_set_option: FAILED on node %u, sub_handle=%zu, ret=%d", n.id,
               static_cast<size_t>(reinterpret_cast<uintptr_t>(n.subgraph)), r);
      result = r;
    }
  });
  return result;
}

// Asks a single subgraph, the first on the chain that exists, and returns its answer for the whole
// program. Values that differ between subgraphs, such as the suffixed const_tracking_outfile, are
// therefore seen only as the first subgraph has them.
int gpe_get_option(uint64_t env, OrmandNNGraph* handle, const char* name, char* buffer, uint32_t size) {
  GPE_LOGV("gpe_get_option called: option=%s", name ? name : "");
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_get_option: not a GPE program, falling back to ormand_nn_get_option");
    return ormand_nn_get_option(env, handle, name, buffer, size);
  }
  GPE_LOGV("gpe_get_option: GPE program found");
  if (p->cfg_root()) {
    bool answered = false;
    int result = 0;
    for_each_on_chain(*p, [&](CFG::Node& n) {
      // The flag, not the result, marks the question as settled: a failure of the first subgraph
      // is returned as it is, and no other subgraph is tried.
      if (answered || !n.subgraph) return;
      answered = true;
      result = ormand_nn_get_option(env, n.subgraph, name, buffer, size);
      GPE_LOGV("gpe_get_option: queried node %u, result=%d", n.id, result);
    });
    if (answered) return result;
  } else if (auto subs = p->subgraph_handles(); !subs.empty()) {
    const int result = ormand_nn_get_option(env, subs.front(), name, buffer, size);
    GPE_LOGV("gpe_get_option: queried subgraph, result=%d", result);
    return result;
  }
  // Reached also when the chain has nodes but none of them has a subgraph. The result is success
  // although nothing was written to buffer, so a caller should set its contents beforehand.
  GPE_LOGV("gpe_get_option: no subgraphs yet for program %u (pre-partition); returning success", p->id);
  return 0;
}

int gpe_set_retention_mode(uint64_t env, OrmandNNGraph* handle, uint32_t mode) {
  GPE_LOGV("gpe_set_retention_mode called: retention_mode=%u", mode);
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_set_retention_mode: not a GPE program, falling back to ormand_nn_set_retention_mode");
    return ormand_nn_set_retention_mode(env, handle, mode);
  }
  GPE_LOGV("gpe_set_retention_mode: GPE program found, program_id=%u", p->id);
  int result = 0;
  for_each_on_chain(*p, [&](CFG::Node& n) {
    // Once result is non-zero no further subgraph is called, so it keeps the first failure; the
    // subgraphs before it stay in the new mode.
    if (result == 0 && n.subgraph) result = ormand_nn_set_retention_mode(env, n.subgraph, mode);
  });
  return result;
}

// Adds up the subgraphs' record counts, which tells the caller how many records gpe_get_trace_info
// needs room for. The other three output pointers are passed to each subgraph in turn, so whatever
// a later one writes there replaces an earlier one's value.
int gpe_get_trace_info_size(uint64_t env, OrmandNNGraph* handle, uint32_t* count, uint32_t* exec_tid,
                            void** fn_address, const char** reference) {
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_get_trace_info_size: not a GPE program, falling back to ormand_nn_get_trace_info_size");
    return ormand_nn_get_trace_info_size(env, handle, count, exec_tid, fn_address, reference);
  }
  GPE_LOGV("gpe_get_trace_info_size: GPE program found, program_id=%u", p->id);
  uint32_t total = 0, i = 0;
  for (OrmandNNGraph* g : p->subgraph_handles()) {
    uint32_t n = 0;
    if (int r = ormand_nn_get_trace_info_size(env, g, &n, exec_tid, fn_address, reference)) {
      GPE_LOGE("gpe_get_trace_info_size: subgraph[%u] failed with result=%d", i, r);
      // On failure the caller still gets the sum of the subgraphs before the failing one.
      if (count) *count = total;
      return r;
    }
    total += n;
    ++i;
  }
  if (count) *count = total;
  GPE_LOGV("gpe_get_trace_info_size: total num_trace_events=%u", total);
  return 0;
}

// Fills one array from all subgraphs, asking each for its count again right before reading it.
// That count fixes both the room to check and where the next subgraph starts: counts of 5 and 3
// put the second subgraph at byte 5 * 40 = 200 and need num_items of at least 8.
int gpe_get_trace_info(uint64_t env, OrmandNNGraph* handle, void* items, uint32_t num_items) {
  // Comes before the handle is looked up, so it holds for plain graphs too. A null array with a
  // count of zero passes, and then works only if no subgraph has records.
  if (!items && num_items > 0) {
    GPE_LOGE("gpe_get_trace_info: null tr_items with num_tr_items=%u", num_items);
    return -1;
  }
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_get_trace_info: not a GPE program, falling back to ormand_nn_get_trace_info");
    return ormand_nn_get_trace_info(env, handle, items, num_items);
  }
  uint32_t offset = 0, i = 0;
  for (OrmandNNGraph* g : p->subgraph_handles()) {
    uint32_t n = 0;
    if (int r = ormand_nn_get_trace_info_size(env, g, &n, nullptr, nullptr, nullptr)) {
      GPE_LOGE("gpe_get_trace_info: subgraph[%u] get_size failed with result=%d", i, r);
      return r;
    }
    // Added in 64 bits, because a 32-bit sum could wrap to a small number and pass the check.
    // Records of earlier subgraphs are already in the array when this refuses.
    if (uint64_t{offset} + n > num_items) {
      GPE_LOGE("gpe_get_trace_info: subgraph[%u] offset+trace_events=%u exceeds num_tr_items=%u", i, offset + n,
               num_items);
      return -1;
    }
    if (int r = ormand_nn_get_trace_info(env, g, at(items, offset, kTraceItemBytes), n)) {
      GPE_LOGE("gpe_get_trace_info: subgraph[%u] get_info failed with result=%d", i, r);
      return r;
    }
    offset += n;
    ++i;
  }
  GPE_LOGV("gpe_get_trace_info: total trace_events written=%u", offset);
  return 0;
}

// Sums two independent counts in one pass. Both outputs are optional and are written even after a
// failure, then holding the sums of the subgraphs before the failing one.
int gpe_get_run_info_size(uint64_t env, OrmandNNGraph* handle, uint32_t* n_run, uint32_t* n_yield) {
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_get_run_info_size: not a GPE program, falling back to ormand_nn_get_run_info_size");
    return ormand_nn_get_run_info_size(env, handle, n_run, n_yield);
  }
  GPE_LOGV("gpe_get_run_info_size: program_id=%u", p->id);
  uint32_t run = 0, yield = 0, i = 0;
  int result = 0;
  for (OrmandNNGraph* g : p->subgraph_handles()) {
    uint32_t a = 0, b = 0;
    if ((result = ormand_nn_get_run_info_size(env, g, &a, &b)) != 0) {
      GPE_LOGE("gpe_get_run_info_size: subgraph[%u] failed with result=%d", i, result);
      break;
    }
    run += a;
    yield += b;
    ++i;
  }
  if (n_run) *n_run = run;
  if (n_yield) *n_yield = yield;
  if (result == 0) GPE_LOGV("gpe_get_run_info_size: total run_events=%u yield_events=%u", run, yield);
  return result;
}

// Fills two arrays side by side, each with its own offset and stride, since a subgraph's run and
// yield counts need not be equal. The reset argument goes to each subgraph with its read, so if a
// later subgraph fails, the earlier ones have already been called with it.
int gpe_get_run_info(uint64_t env, OrmandNNGraph* handle, void* run_items, uint32_t num_run, void* yield_items,
                     uint32_t num_yield, uint32_t reset) {
  if ((!run_items && num_run > 0) || (!yield_items && num_yield > 0)) {
    GPE_LOGE("gpe_get_run_info: null output pointer (re_items=%p num_re=%u ye_items=%p num_ye=%u)", run_items, num_run,
             yield_items, num_yield);
    return -1;
  }
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_get_run_info: not a GPE program, falling back to ormand_nn_get_run_info");
    return ormand_nn_get_run_info(env, handle, run_items, num_run, yield_items, num_yield, reset);
  }
  uint32_t run_off = 0, yield_off = 0, i = 0;
  for (OrmandNNGraph* g : p->subgraph_handles()) {
    uint32_t a = 0, b = 0;
    if (int r = ormand_nn_get_run_info_size(env, g, &a, &b)) {
      GPE_LOGE("gpe_get_run_info: subgraph[%u] get_size failed with result=%d", i, r);
      return r;
    }
    // Both arrays must have room before the subgraph is read, so that neither is filled without
    // the other.
    if (uint64_t{run_off} + a > num_run || uint64_t{yield_off} + b > num_yield) return -1;
    if (int r = ormand_nn_get_run_info(env, g, at(run_items, run_off, kRunEventBytes), a,
                                       at(yield_items, yield_off, kYieldEventBytes), b, reset)) {
      GPE_LOGE("gpe_get_run_info: subgraph[%u] get_info failed with result=%d", i, r);
      return r;
    }
    run_off += a;
    yield_off += b;
    ++i;
  }
  GPE_LOGV("gpe_get_run_info: total run_events written=%u yield_events written=%u", run_off, yield_off);
  return 0;
}

int gpe_get_op_info_size(uint64_t env, OrmandNNGraph* handle, uint32_t* count) {
  GPE_LOGV("gpe_get_op_info_size called");
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_get_op_info_size: not a GPE program, falling back to ormand_nn_get_op_info_size");
    return ormand_nn_get_op_info_size(env, handle, count);
  }
  GPE_LOGV("gpe_get_op_info_size: GPE program found, program_id=%u", p->id);
  uint32_t total = 0;
  int result = 0;
  for (OrmandNNGraph* g : p->subgraph_handles()) {
    uint32_t n = 0;
    // Leaves the loop rather than the function, so that count still receives the partial sum along
    // with the error.
    if ((result = ormand_nn_get_op_info_size(env, g, &n)) != 0) break;
    total += n;
  }
  if (count) *count = total;
  return result;
}

// Works like gpe_get_trace_info with 24-byte records: the null check covers plain graphs as well,
// and each subgraph's count is checked against the space left before it writes.
int gpe_get_op_info(uint64_t env, OrmandNNGraph* handle, void* items, uint32_t num_items) {
  if (!items && num_items > 0) {
    GPE_LOGE("gpe_get_op_info: null op_items with num_op_items=%u", num_items);
    return -1;
  }
  GPE_LOGV("gpe_get_op_info called");
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_get_op_info: not a GPE program, falling back to ormand_nn_get_op_info");
    return ormand_nn_get_op_info(env, handle, items, num_items);
  }
  GPE_LOGV("gpe_get_op_info: GPE program found, program_id=%u", p->id);
  uint32_t offset = 0;
  for (OrmandNNGraph* g : p->subgraph_handles()) {
    uint32_t n = 0;
    if (int r = ormand_nn_get_op_info_size(env, g, &n)) return r;
    if (uint64_t{offset} + n > num_items) return -1;
    if (int r = ormand_nn_get_op_info(env, g, at(items, offset, kOpInfoBytes), n)) return r;
    offset += n;
  }
  return 0;
}

}  // extern "C"

// Gives all subgraphs the same name, with no node id added; nodes without a subgraph are skipped.
// There is no result to report.
void gpe_set_graph_name(OrmandNNGraph* handle, std::string const& name) {
  GPE_LOGV("gpe_set_graph_name called: name=%s", name.c_str());
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_set_graph_name: not a GPE program, falling back to ormand_nn_set_graph_name");
    ormand_nn_set_graph_name(handle, name);
    return;
  }
  GPE_LOGV("gpe_set_graph_name: GPE program found, program_id=%u", p->id);
  for_each_on_chain(*p, [&](CFG::Node& n) {
    if (n.subgraph) ormand_nn_set_graph_name(n.subgraph, name);
  });
}
