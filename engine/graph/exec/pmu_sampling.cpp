// The graph's PMU sampler: configured from the graph's options, started and
// stopped around each execution, met at its barrier when the workers start.
#include <algorithm>

#include "engine/graph/graph.h"
#include "engine/graph/graph_log.h"

namespace {

constexpr const char* kLogFile = "graph";

uint64_t read_special(Graph* g, uint32_t code) { return g->read_perf_counter(code); }

}  // namespace

bool Graph::check_valid_pmu_sampler_event() {
  // A sampler that runs belongs to the run holding the run lock.
  std::lock_guard<std::recursive_mutex> one_run(exec_mutex_);
  // A negative count would size the sample buffer past any memory: no sampler.
  if (options.pmu_sample_evt.empty() || options.pmu_sample_cnt < 0) {
    pmu_sampler_.reset();
    return false;
  }
  pmu_sampler_ = std::make_unique<PmuSampler>(this, &read_special);
  // Each event reads the counter the perf manager programmed for it; the
  // sampler never touches the PMU configuration itself.
  auto const& table = perf.events();
  for (const uint32_t event : options.pmu_sample_evt) {
    auto found = std::find_if(table.begin(), table.end(), [event](auto const& e) { return e.event == event; });
    if (found == table.end() || static_cast<int32_t>(event) < 0) {
      pmu_sampler_.reset();
      return false;
    }
    GLOG_INFO("PMU sampler:  evt=%d, ctr=%d", static_cast<int>(event), static_cast<int>(found->counter));
    // A refused event would leave the rows' columns out of step with the
    // list asked for: no sampler rather than a partial one.
    if (!pmu_sampler_->add_event(event, static_cast<uint32_t>(found->counter))) {
      pmu_sampler_.reset();
      return false;
    }
  }
  pmu_sampler_->period = static_cast<uint32_t>(options.pmu_sample_cyc);
  pmu_sampler_->resize(static_cast<uint32_t>(options.pmu_sample_cnt));
  return true;
}

void Graph::start_pmu_sampler() {
  if (pmu_sampler_) pmu_sampler_->start();
}

void Graph::wait_on_pmu_sampler() {
  if (pmu_sampler_) pmu_sampler_->wait_start();
}

void Graph::stop_pmu_sampler() {
  if (pmu_sampler_) pmu_sampler_->stop();
}

uint64_t Graph::read_perf_counter(uint32_t code) const { return perf.read_counter(code); }

int Graph::set_perfinfo(trisk::PerfEventSpec const* events, unsigned n) {
  const int r = perf.set_events(events, n);
  if (r == 0) check_valid_pmu_sampler_event();
  return r;
}
