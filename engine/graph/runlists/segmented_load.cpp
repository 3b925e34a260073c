// Graph construction's segmented path: the run lists sized from the segment
// table, then the segments read on workers (or inline).
#include "engine/graph/graph.h"
#include "engine/graph/runlists/deser_concurrent.h"
#include "engine/os/ormand_env.h"
#include "engine/serial/deserializer.h"
#include "engine/serial/serial_log.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "graph_construct.cc";
constexpr unsigned kHeaderBytes = 12;
constexpr unsigned kExecSlack = 16;

}  // namespace

bool segments_fit_stream(Deserializer const& d, unsigned base) {
  if (d.seg_count == 0 || d.seg_records == nullptr) return false;
  const uint64_t len = static_cast<uint64_t>(d.buffer_end() - d.buffer_start());
  const bool fits = d.seg_records[0].descriptor[kSegByteOffset] >= kHeaderBytes &&
                    uint64_t{base} + d.seg_records[d.seg_count].descriptor[kSegByteOffset] <= len;
  if (!fits) SLOG_WARN("Bad AuxTag_deserializeSegments(Ds) found!");
  return fits;
}

int read_runlist_segments(OrmandNNEnv& oenv, Deserializer& d, unsigned base) {
  Graph& g = *d.graph;
  d.deserialize_uint32_x3();  // the section's header: the table has the sizes
  uint32_t const* end = d.seg_records[d.seg_count].descriptor;
  GraphData::RunLists& rl = *g.run_lists;
  for (unsigned l = 0; l < 4; ++l) {
    rl[l].ops.assign(end[kSegListStart + l], nullptr);
    rl[l].op_infos.assign(end[kSegListStart + l], GraphData::OpInfo{});
    rl[l].exec_list.clear();
    rl.shared_gate_runs[l].clear();
    rl[l].exec_list.reserve(size_t{end[kSegExecStart + l]} + kExecSlack);
  }
  const RunlistEnvCounts env = RunlistEnvCounts::of(oenv);
  if (!g.set_tolm_type_during_deser(env, end[kSegListStart + 2])) return g.state;
  g.init_arch_thread_counts(env, end[kSegListStart + 1], end[kSegListStart + 2], end[kSegListStart + 3]);
  if (d.error_text != nullptr) {
    SLOG_ERROR("Decode error: %s", d.error_text);
    g.state = GRAPH_STATE_BAD_PICKLE;
    return g.state;
  }
  const int r = deserialize_segments_concurrently(d, base);
  if (r != 0 || d.error_text != nullptr) {
    if (d.error_text != nullptr) SLOG_ERROR("Decode error: %s", d.error_text);
    SLOG_ERROR("do_multiseg_deser error %d", r != 0 ? 1 : 0);
    g.state = GRAPH_STATE_BAD_PICKLE;
    return g.state;
  }
  return 0;
}

}  // namespace trisk
