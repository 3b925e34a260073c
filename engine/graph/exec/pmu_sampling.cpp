// The graph's PMU sampler: configured from the graph's options, started and
// stopped around each execution, met at its barrier when the workers start.
#include "engine/graph/graph.h"
#include "engine/graph/graph_log.h"

namespace {

constexpr const char* kLogFile = "graph";

uint64_t read_special(Graph* g, uint32_t code) { return g->read_perf_counter(code); }

}  // namespace

bool Graph::check_valid_pmu_sampler_event() {
  // A sampler that runs belongs to the run holding the run lock.
  std::lock_guard<std::recursive_mutex> one_run(exec_mutex_);
  if (options.pmu_sample_evt.empty() || options.pmu_sample_cnt < 0) {
    pmu_sampler_.reset();
    return false;
  }
  auto sampler = std::make_unique<PmuSampler>(this, &read_special);
  // Counter events take the hardware counters in order of appearance; the
  // registers are programmed for them unless the PMU is off limits.
  std::unique_ptr<PmuRegs> regs;
  if (!options.skip_pmus) regs = std::make_unique<PmuRegs>(true);
  uint32_t next_counter = 0;
  for (const uint32_t event : options.pmu_sample_evt) {
    const bool special = event >= PmuSampler::kFirstSpecialEvent;
    const uint32_t counter = special ? 0 : next_counter;
    GLOG_INFO("PMU sampler:  evt=%d, ctr=%d", static_cast<int>(event), special ? -1 : static_cast<int>(counter));
    if (!sampler->add_event(event, counter)) {
      pmu_sampler_.reset();
      return false;
    }
    if (!special) {
      if (regs) regs->set_event(counter, event);
      ++next_counter;
    }
  }
  if (regs) regs->write_regs();
  sampler->period = static_cast<uint32_t>(options.pmu_sample_cyc);
  sampler->resize(static_cast<uint32_t>(options.pmu_sample_cnt));
  pmu_sampler_ = std::move(sampler);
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
