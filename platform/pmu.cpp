/*
 * Models performance counters on top of running totals that exist elsewhere, the cycle clock and
 * the count of finished DMA transfers. No counter is ticked: a read takes the distance the total
 * has moved since the counter's origin and adds it to a base. Writes to the configuration
 * registers rebase the counters whose event changes, all under one mutex.
 */
#include "platform/pmu.h"

#include <mutex>

#include "platform/test_dma.h"
#include "platform/test_pmu.h"
#include "platform/timer.h"

namespace {

struct Pmu {
  std::mutex mutex;
  uint32_t cfg = 0, evtcfg = 0, evtcfg1 = 0;
  // Counter value = base + (observed now - origin) for the counter's event.
  uint32_t base[FENRO_PMU_COUNTERS] = {};
  uint64_t origin[FENRO_PMU_COUNTERS] = {};
};

Pmu& pmu() {
  static Pmu* p = new Pmu;  // never destroyed: read during exit
  return *p;
}

const bool g_pmu_made = (pmu(), true);

// The user status register belongs to the hardware thread: each thread has its
// own word, starting at 0, which no other thread sees or changes.
thread_local uint32_t t_usr = 0;

// An event number has 10 bits: the low 8 from the counter's byte in evtcfg (counters 0 to 3) or
// evtcfg1 (from 4 on), the high 2 from its pair in cfg. For counter 5 these are bits 8 to 15 of
// evtcfg1 and bits 10 and 11 of cfg; 0x23 and 1 make 0x123.
uint32_t event_of(const Pmu& p, uint32_t i) {
  const uint32_t sel = i < 4 ? p.evtcfg : p.evtcfg1;
  return ((sel >> (8 * (i % 4))) & 0xFFu) | (((p.cfg >> (2 * i)) & 3u) << 8);
}

// The running count of what an event counts.
uint64_t observed(uint32_t event) {
  switch (event) {
    case FENRO_PMU_EVENT_CYCLES: return fenro_pcycles_read();
    case FENRO_PMU_EVENT_DMA_DONE: return zp_test_dma_completed();
    default: return 0;
  }
}

// Wraps at 32 bits: a base of 0xFFFFFFFE and 5 further events read as 3.
uint32_t value_locked(const Pmu& p, uint32_t i) {
  return p.base[i] + static_cast<uint32_t>(observed(event_of(p, i)) - p.origin[i]);
}

}  // namespace

extern "C" uint32_t fenro_pmu_get(uint32_t reg) {
  Pmu& p = pmu();
  std::lock_guard<std::mutex> g(p.mutex);
  switch (reg) {
    case FENRO_PMU_REG_CFG: return p.cfg;
    case FENRO_PMU_REG_EVTCFG: return p.evtcfg;
    case FENRO_PMU_REG_EVTCFG1: return p.evtcfg1;
    default: return 0;
  }
}

extern "C" void fenro_pmu_set(uint32_t reg, uint32_t value) {
  Pmu& p = pmu();
  std::lock_guard<std::mutex> g(p.mutex);
  uint32_t before[FENRO_PMU_COUNTERS], events[FENRO_PMU_COUNTERS];
  for (uint32_t i = 0; i < FENRO_PMU_COUNTERS; ++i) {
    // Has to be read before the register changes, because afterwards event_of names the new event
    // and the old count is lost.
    before[i] = value_locked(p, i);
    events[i] = event_of(p, i);
  }
  switch (reg) {
    case FENRO_PMU_REG_CFG: p.cfg = value; break;
    case FENRO_PMU_REG_EVTCFG: p.evtcfg = value; break;
    case FENRO_PMU_REG_EVTCFG1: p.evtcfg1 = value; break;
    default: return;
  }
  for (uint32_t i = 0; i < FENRO_PMU_COUNTERS; ++i) {
    const uint32_t e = event_of(p, i);
    // A counter whose event stays the same runs on undisturbed. The others keep the value reached
    // and count the new event from now.
    if (e == events[i]) continue;
    p.base[i] = before[i];
    p.origin[i] = observed(e);
  }
}

extern "C" uint32_t fenro_pmu_counter_read(uint32_t index) {
  if (index >= FENRO_PMU_COUNTERS) return 0;
  Pmu& p = pmu();
  std::lock_guard<std::mutex> g(p.mutex);
  return value_locked(p, index);
}

extern "C" uint32_t fenro_usr_get(void) { return t_usr; }

extern "C" void fenro_usr_set(uint32_t value) { t_usr = value; }

namespace zp_platform {

void pmu_reset() {
  Pmu& p = pmu();
  std::lock_guard<std::mutex> g(p.mutex);
  p.cfg = p.evtcfg = p.evtcfg1 = 0;
  // Clears the word of the calling thread only.
  t_usr = 0;
  for (uint32_t i = 0; i < FENRO_PMU_COUNTERS; ++i) {
    p.base[i] = 0;
    // Depends on the registers being cleared above, since they decide which total is taken as the
    // origin.
    p.origin[i] = observed(event_of(p, i));
  }
}

void pmu_set_counter(uint32_t index, uint32_t value) {
  if (index >= FENRO_PMU_COUNTERS) return;
  Pmu& p = pmu();
  std::lock_guard<std::mutex> g(p.mutex);
  p.base[index] = value;
  p.origin[index] = observed(event_of(p, index));
}

}  // namespace zp_platform
