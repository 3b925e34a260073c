// The performance readers of the graph interface: the timed item, the
// performance events, PMU samples and the trace of loaded op packages; and
// the profiling and info-log readers this runtime does not have.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/c_interface.h"
#include "engine/graph/graph.h"
#include "engine/graph/ops/op_package_registry.h"
#include "ormand_nn.h"
#include "zeltodsp_log.h"

namespace {

using trisk::api::kFile;

static_assert(sizeof(ormand_nn_oppkg_trace) == 584);
static_assert(__builtin_offsetof(ormand_nn_oppkg_trace, path) == 8);
static_assert(__builtin_offsetof(ormand_nn_oppkg_trace, name) == 520);

constexpr uint8_t kPmuEventsClobbered = 29;

// At most size - 1 characters and a NUL.
void copy_cut(char* out, size_t size, std::string const& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

extern "C" {

int ormand_nn_set_perf_item(uint64_t, OrmandNNGraph* graph, uint32_t item) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 1561);
  if (!g) return -1;
  g->set_perf_item(item);
  return 0;
}

int ormand_nn_get_perf_item(uint64_t, OrmandNNGraph* graph, uint64_t* value) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 1572);
  if (!g || !value) return -1;
  *value = g->get_perf_item();
  return 0;
}

int ormand_nn_set_perfinfo(uint64_t, OrmandNNGraph* graph, uint32_t, const void* events, uint32_t count) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 1584);
  if (!g) return -1;
  if (!events && count > 0) return -1;
  if (static_cast<uint8_t>(g->set_perfinfo(static_cast<trisk::PerfEventSpec const*>(events), count)) != 0) {
    ZLOG_ERROR(kFile, "%s:1589::ERROR:Failed to set all performance events.\n");
    return -1;
  }
  return 0;
}

int ormand_nn_get_perfinfo(uint64_t, OrmandNNGraph* graph, void* values, uint32_t count) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 1606);
  if (!g) return -1;
  if (!values && count > 0) return -1;
  const uint8_t rc = static_cast<uint8_t>(g->get_perfinfo(static_cast<trisk::PerfEventValue*>(values), count));
  if (rc == 0) return 0;
  if (rc == kPmuEventsClobbered) {
    ZLOG_WARN(kFile, "%s:1611:WARNING:PMU events got clobbered by another user of the counters\n");
    return -29;
  }
  ZLOG_ERROR(kFile, "%s:1614::ERROR:Failed to get all performance events.\n");
  return -27;
}

int ormand_nn_get_pmu_samples_size(uint64_t, OrmandNNGraph* graph, uint32_t* words) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 1835);
  if (!g || !words) return -1;
  PmuSampler const* s = g->pmu_sampler();
  *words = s ? static_cast<uint32_t>((s->configured().size() + 2) * uint64_t{s->samples_taken()}) : 0;
  return 0;
}

int ormand_nn_get_pmu_samples(uint64_t, OrmandNNGraph* graph, uint32_t* buffer, uint32_t words) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 1848);
  if (!g) return -1;
  if (PmuSampler const* s = g->pmu_sampler()) {
    ZLOG_INFO(kFile, "%s:1856:num sample items: %d, sample size: %d\n\n", static_cast<int>(s->samples_taken()),
              static_cast<int>(s->configured().size() + 2));
    if (buffer) s->get_samples(buffer, words);
  }
  return 0;
}

int ormand_nn_get_trace_oppkg_info_size(uint32_t* count) {
  if (count) *count = static_cast<uint32_t>(trisk::get_op_package_registry().get_trace_info().size());
  return 0;
}

int ormand_nn_get_trace_oppkg_info(ormand_nn_oppkg_trace* records, uint32_t max_count) {
  if (!records || max_count == 0) return 0;
  const std::vector<trisk::OpPackageTraceRecord> list = trisk::get_op_package_registry().get_trace_info();
  const size_t n = std::min<size_t>(list.size(), max_count);
  for (size_t i = 0; i < n; ++i) {
    records[i].init_address = list[i].init_address;
    records[i].name_address = list[i].name_address;
    copy_cut(records[i].path, sizeof records[i].path, list[i].path);
    copy_cut(records[i].name, sizeof records[i].name, list[i].name);
  }
  return 0;
}

int ormand_nn_get_profiling_info_size(uint64_t, OrmandNNGraph*, uint32_t*) {
  ZLOG_ERROR(kFile, "%s:1637::ERROR:not configured\n");
  return -1;
}

int ormand_nn_get_profiling_info(uint64_t, OrmandNNGraph*, void*, uint32_t) {
  ZLOG_ERROR(kFile, "%s:1652::ERROR:not configured\n");
  return -1;
}

int ormand_nn_clear_profiling_info(uint64_t, OrmandNNGraph*) {
  ZLOG_ERROR(kFile, "%s:1667::ERROR:not configured\n");
  return -1;
}

int ormand_nn_get_info_log_size(uint64_t, OrmandNNGraph* graph, uint32_t*) {
  if (!graph)
    ZLOG_ERROR(kFile, "%s:1867::ERROR:No graph specified.\n");
  else
    ZLOG_ERROR(kFile, "%s:1876::ERROR:Only implemented during prepare time\n");
  return -1;
}

int ormand_nn_get_info_log(uint64_t, OrmandNNGraph* graph, void*, uint32_t) {
  if (!graph)
    ZLOG_ERROR(kFile, "%s:1884::ERROR:No graph specified.\n");
  else
    ZLOG_ERROR(kFile, "%s:1901::ERROR:Only implemented during prepare time\n");
  return -1;
}

}  // extern "C"
