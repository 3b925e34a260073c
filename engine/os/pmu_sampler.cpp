#include "engine/os/pmu_sampler.h"

#include <algorithm>
#include <cstring>

#include "engine/os/sync_atomic.h"
#include "os_api.h"
#include "platform/pmu.h"
#include "platform/timer.h"
#include "zeltodsp_log.h"

namespace {

constexpr const char* kRegsFile = "os_api";
constexpr const char* kSamplerFile = "pmu_sampler";

}  // namespace

// ---- registers ----

PmuRegs::PmuRegs(bool ext)
    : extended(ext),
      pmucfg(fenro_pmu_get(FENRO_PMU_REG_CFG)),
      pmuevtcfg(fenro_pmu_get(FENRO_PMU_REG_EVTCFG)),
      pmuevtcfg1(ext ? fenro_pmu_get(FENRO_PMU_REG_EVTCFG1) : 0) {
  ZLOG_INFO(kRegsFile, "%s:32:PmuRegs::constr: pmucfg: %08lx, pmuevtcfg: %08lx, pmuevtcfg1: %08lx\n",
            static_cast<unsigned long>(pmucfg), static_cast<unsigned long>(pmuevtcfg),
            static_cast<unsigned long>(pmuevtcfg1));
}

void PmuRegs::write_regs() {
  ZLOG_INFO(kRegsFile, "%s:38:PmuRegs::write_regs: pmucfg: %08lx, pmuevtcfg: %08lx, pmuevtcfg1: %08lx\n",
            static_cast<unsigned long>(pmucfg), static_cast<unsigned long>(pmuevtcfg),
            static_cast<unsigned long>(pmuevtcfg1));
  fenro_pmu_set(FENRO_PMU_REG_CFG, pmucfg);
  fenro_pmu_set(FENRO_PMU_REG_EVTCFG, pmuevtcfg);
  if (extended) fenro_pmu_set(FENRO_PMU_REG_EVTCFG1, pmuevtcfg1);
}

int32_t PmuRegs::get_event(uint32_t counter) const {
  if (counter > 7) return -1;
  const uint32_t sel = counter < 4 ? pmuevtcfg : pmuevtcfg1;
  return static_cast<int32_t>(((sel >> (8 * (counter % 4))) & 0xFFu) | (((pmucfg >> (2 * counter)) & 3u) << 8));
}

void PmuRegs::set_event(uint32_t counter, uint32_t event) {
  if (counter > 7) return;
  uint32_t& sel = counter < 4 ? pmuevtcfg : pmuevtcfg1;
  const uint32_t shift = 8 * (counter % 4);
  sel = (sel & ~(0xFFu << shift)) | ((event & 0xFFu) << shift);
  const uint32_t pair = 2 * counter;
  pmucfg = (pmucfg & ~(3u << pair)) | (((event >> 8) & 3u) << pair);
  ZLOG_DEBUG(kRegsFile, "%s:92:event: %lu, ctr idx: %lu, pmuevtcfg: %08lx, pmucfg: %08lx\n\n",
             static_cast<unsigned long>(event), static_cast<unsigned long>(counter), static_cast<unsigned long>(sel),
             static_cast<unsigned long>(pmucfg));
}

// ---- sampler ----

PmuSampler::PmuSampler(Graph* g, SpecialReader reader) : graph(g), reader_(reader) {
  start_barrier.own = nn_barrier_state{2, 2, 0};
  start_barrier.state = &start_barrier.own;
}

PmuSampler::~PmuSampler() { stop(); }

int PmuSampler::add_event(uint32_t event, uint32_t counter) {
  if (event >= kFirstSpecialEvent) {
    // Beyond the six special events the slots would run into the counters'.
    if (event > kLastSpecialEvent) {
      ZLOG_ERROR(kSamplerFile, "%s:27::ERROR:Unsupported special PMU event (%u)\n", static_cast<unsigned>(event));
      return 0;
    }
  } else {
    const uint32_t counters = static_cast<uint32_t>(events.size()) - special_count;
    // The counter index picks the sample word: above 7 it would lie past the sample.
    if (counters >= kMaxCounterEvents || counter >= kMaxCounterEvents) {
      ZLOG_ERROR(kSamplerFile, "%s:27::ERROR:Exceeded maximum allowed number of PMU events (%d)\n",
                 static_cast<int>(kMaxCounterEvents));
      return 0;
    }
  }
  if (events.empty()) slot_map = {0, 1};
  if (event >= kFirstSpecialEvent) {
    ++special_count;
    slot_map.push_back(event - 1022);
    special_mask |= 1u << (event - kFirstSpecialEvent);
  } else {
    counter_mask |= 1u << counter;
    slot_map.push_back(counter + 8);
  }
  events.emplace_back(event, counter);
  return 1;
}

void PmuSampler::resize(uint32_t n) {
  capacity = n;
  samples.assign(static_cast<size_t>(n) * kSampleWords, 0);
}

void PmuSampler::start() {
  if (events.empty() || thread_id != 0) return;
  nn_sync::nn_word_store(&stop_flag, 0);
  thread_id = 0;
  met_ = false;
  fenro_thread_attr attr;
  fenro_thread_attr_init(&attr);
  attr.stack_addr = stack;
  attr.stack_size = kStackBytes;
  attr.priority = kStartPriority;
  if (nn_os_thread_create(&thread_id, &attr, thread_main, this, "thr_PmuSampler") != 0) {
    thread_id = 0;
    ZLOG_ERROR(kSamplerFile, "%s:69::ERROR:Unable to start the PMU sampler thread.\n");
  }
}

void PmuSampler::wait_start() {
  if (thread_id == 0 || met_) return;
  met_ = true;
  nn_barrier_wait(&start_barrier);
}

void PmuSampler::stop() {
  if (thread_id == 0) return;
  nn_sync::nn_word_store(&stop_flag, 1);
  // A run that ended before it met the sampler lets it past the barrier now.
  wait_start();
  fenro_thread_join(thread_id, nullptr);
  thread_id = 0;
}

uint32_t PmuSampler::get_samples(uint32_t* out, uint32_t max_words) const {
  const uint32_t row = 2 + static_cast<uint32_t>(events.size());
  const uint64_t total = static_cast<uint64_t>(row) * taken;
  const uint32_t words = static_cast<uint32_t>(std::min<uint64_t>(total, max_words));
  for (uint32_t w = 0; w < words; ++w) {
    const uint32_t r = w / row, j = w % row;
    out[w] = samples[static_cast<size_t>(r) * kSampleWords + slot_map[j]];
  }
  return words;
}

void PmuSampler::thread_main(void* self) { static_cast<PmuSampler*>(self)->run(); }

void PmuSampler::run() {
  nn_os_set_current_thread_priority(kRunPriority);
  ZLOG_INFO(kSamplerFile, "%s:112:Sampler started\n");
  taken = 0;
  nn_barrier_wait(&start_barrier);
  uint64_t next = fenro_pcycles_read();
  while (nn_sync::nn_word_load(&stop_flag) == 0 && taken < capacity) {
    uint32_t* s = &samples[static_cast<size_t>(taken) * kSampleWords];
    s[0] = static_cast<uint32_t>(next);
    s[1] = static_cast<uint32_t>(fenro_utimer_read());
    for (uint32_t k = 0; k < 6; ++k)
      s[2 + k] = (special_mask >> k & 1u) && reader_ ? static_cast<uint32_t>(reader_(graph, 0x400 + k)) : 0;
    for (uint32_t i = 0; i < 8; ++i) s[8 + i] = fenro_pmu_counter_read(i);
    next += period;
    ++taken;
    // Paced by the cycle counter alone; a stop ends the wait.
    while (static_cast<int64_t>(fenro_pcycles_read() - next) < 0 && nn_sync::nn_word_load(&stop_flag) == 0)
      nn_sync::pause255();
  }
  ZLOG_INFO(kSamplerFile, "%s:146:Sampler stopped (%zu items)\n", samples.size());
}
