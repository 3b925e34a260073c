/*
 * Measures performance events over a run and hands the results back. The event list is kept with a
 * hardware slot for those events that need one; start sets a baseline for each event, stop
 * subtracts it from a new reading, and retrieve copies the differences out. One dispatching read
 * picks the source from the event id. Start, stop and the sampler's reads share the record's
 * counters, so they take the same lock.
 */
#include "engine/graph/exec/perf_manager.h"

#include <memory>

#include "engine/graph/graph_log.h"
#include "engine/graph/trevo_context.h"
#include "engine/os/pmu_sampler.h"
#include "platform/pmu.h"
#include "platform/timer.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "graph_perf";

// An id splits into kind and index: 1027 is 0x403, so kind 4 and index 3.
constexpr uint32_t kind_of(uint32_t id) { return id >> 8; }
constexpr uint32_t index_of(uint32_t id) { return id & 0xFF; }

bool is_packet(uint32_t index) { return index == 2 || index == 5 || index == 6; }
bool is_core_event(uint32_t id) { return kind_of(id) == 0 && (index_of(id) == 0 || is_packet(index_of(id))); }
bool is_software(uint32_t id) { return kind_of(id) == 4 && index_of(id) <= 5; }
// Whatever the other two tests leave over is hardware, even within their kinds: id 3, or 1030
// (kind 4, index 6).
bool is_hardware(uint32_t id) { return !is_software(id) && !is_core_event(id); }

// Inline: a run reads the cycles at the start and end of its lists.
uint64_t cycles() { return zp_platform::pcycles_read_inline(); }
// The host has no packet counter: one packet per cycle.
uint64_t packets() { return zp_platform::pcycles_read_inline(); }

// Replaces just the mode field and keeps the register's other bits. Callers check is_packet first,
// as an unknown index would select 0x1000.
void set_packet_mode(uint32_t index) {
  const uint32_t mode = index == 2 ? 0x400u : index == 5 ? 0x800u : 0x1000u;
  fenro_usr_set((fenro_usr_get() & ~FENRO_USR_PACKET_MODE_MASK) | mode);
}

uint64_t pmu_read(unsigned counter, uint64_t previous) {
  if (counter > 7) return 0;
  return widen_counter(previous, fenro_pmu_counter_read(counter));
}

}  // namespace

// Accounts for one wrap at most between two readings. With previous 0x1FFFFFFF0 and reading 0x10,
// the low word 0xFFFFFFF0 is above 0x10, so the high word goes from 1 to 2 and the result is
// 0x200000010.
uint64_t widen_counter(uint64_t previous, uint32_t reading) {
  // Like with like: the counter's 32 bits against the previous low word.
  const uint32_t high = static_cast<uint32_t>(previous >> 32) + (static_cast<uint32_t>(previous) > reading ? 1 : 0);
  return (uint64_t{high} << 32) | reading;
}

uint64_t perf_read_event(PerfRecord const& r, uint32_t selector, unsigned counter, uint64_t previous,
                         bool use_stored) {
  const uint32_t kind = kind_of(selector), type = index_of(selector);
  // Software events are handled before the stored-value test, so they are read live even when
  // use_stored is set. Without a Trevo context its counts are 0.
  if (kind == 4 && type <= 5) {
    switch (type) {
      case 0: return r.stored;
      case 1: return r.first_word;
      case 2: return r.sw_count;
      case 3: return r.trevo ? r.trevo->region_counts() : 0;
      case 4: return r.trevo ? r.trevo->bandwidth_stats(2) : 0;
      default: return r.trevo ? r.trevo->bandwidth_stats(1) : 0;
    }
  }
  if (use_stored) return r.last;
  if (kind == 0) {
    if (type == 0) return cycles();
    if (is_packet(type)) return packets();
  }
  return pmu_read(counter, previous);
}

uint64_t perf_read_own(PerfRecord const& r) { return perf_read_event(r, r.selector, 0, r.last, true); }

uint64_t perf_read_elapsed(PerfRecord const& r, uint64_t previous) {
  const uint32_t kind = kind_of(r.selector), type = index_of(r.selector);
  if (kind == 0) {
    if (type == 0) return cycles();
    if (is_packet(type)) return packets();
  }
  if (kind == 4 && (type == 1 || type == 2)) return 0;
  return pmu_read(0, previous);
}

int PerfManager::set_time_event(uint32_t event) {
  record_.selector = event;
  record_.last = 0;
  elapsed = 0;
  GLOG_INFO("PMU event type: %d with counter_index : %d", static_cast<int>(event), 0);
  if (kind_of(event) == 0 && is_packet(index_of(event))) {
    set_packet_mode(index_of(event));
  } else if (is_hardware(event) && !pmu_disabled_) {
    // The elapsed-time read takes counter 0.
    PmuRegs regs(true);
    regs.set_event(0, event);
    regs.write_regs();
  }
  return 0;
}

int PerfManager::set_events(PerfEventSpec const* events, unsigned n) {
  std::unique_ptr<PmuRegs> regs;
  if (!pmu_disabled_) regs = std::make_unique<PmuRegs>(true);
  events_.clear();
  // Slots go to hardware events alone, in list order: ids 0, 3, 1024, 7 get none, slot 0, none,
  // slot 1. They are assigned even with the PMU disabled, and stop uses that to skip these events.
  unsigned next = 0;
  for (unsigned i = 0; i < n; ++i) {
    const uint32_t id = events[i].event;
    int32_t counter = kNoCounter;
    if (is_hardware(id)) {
      if (next >= PmuSampler::kMaxCounterEvents) {
        GLOG_ERROR("Unable to set PMU (index=%d,counter=%d)", static_cast<int>(i), static_cast<int>(next));
        events_.clear();
        return kTooManyCounters;
      }
      counter = static_cast<int32_t>(next++);
      if (regs) regs->set_event(static_cast<uint32_t>(counter), id);
    } else if (kind_of(id) == 0 && is_packet(index_of(id))) {
      set_packet_mode(index_of(id));
    }
    GLOG_DEBUG("Setting event: evt=%lu, ctr=%d", static_cast<unsigned long>(id), static_cast<int>(counter));
    GLOG_INFO("PMU event type: %d with counter_index : %d", static_cast<int>(id), static_cast<int>(counter));
    events_.push_back({id, counter, 0, 0, 0});
  }
  if (regs) regs->write_regs();
  return 0;
}

uint64_t PerfManager::reading(Event const& e) const {
  // Slot 8 stands for no slot and makes a PMU read give 0. The start value is the base for
  // widening, so stop leaves its full 64-bit reading there for the next start.
  return perf_read_event(record_, e.event, e.counter >= 0 ? static_cast<unsigned>(e.counter) : 8u, e.start, false);
}

void PerfManager::start() {
  std::lock_guard<std::mutex> counting(counters_lock_);
  record_.first_word = 0;
  for (Event& e : events_) {
    if (e.event >= 1027 && e.event <= 1029) {
      e.start = 0;
      if (record_.trevo) record_.trevo->clear_stats();
    } else {
      e.start = reading(e);
    }
    GLOG_DEBUG("event %lu (%d): %llu", static_cast<unsigned long>(e.event), static_cast<int>(e.counter),
               static_cast<unsigned long long>(e.start));
  }
}

void PerfManager::stop() {
  std::lock_guard<std::mutex> counting(counters_lock_);
  // Counted before the early return, so a run counts even with no events set, and before the
  // reads: if stored was 4 at start, event 1024 reads 5 here and gives 1.
  ++record_.stored;
  ++record_.sw_count;
  if (events_.empty()) return;
  std::unique_ptr<PmuRegs> regs;
  if (!pmu_disabled_) regs = std::make_unique<PmuRegs>(true);
  // Every record: one on a counter the graph may not touch is reset alone.
  for (Event& e : events_) {
    if (e.counter >= 0 && pmu_disabled_) {
      e.start = 0;
      continue;
    }
    const uint64_t now = reading(e);
    e.value = now - e.start;
    e.start = now;
    if (e.counter >= 0 && regs) {
      // Checks that the slot still carries this event. Only the low ten bits are compared: event
      // 0x1234 must read back as 0x234.
      const int32_t hw = regs->get_event(static_cast<uint32_t>(e.counter));
      if (hw != static_cast<int32_t>(e.event & 0x3FF)) {
        GLOG_WARN("Mismatch for counter %u:  Expected %lu but hardware is using %lu", static_cast<unsigned>(e.counter),
                  static_cast<unsigned long>(e.event), static_cast<unsigned long>(hw));
        e.start = 0;
        e.value = 0;
        // The mark outlasts this run: later runs read the event as 0, and retrieve keeps failing
        // until set_events builds the list anew.
        e.counter = kInvalid;
      }
    }
    GLOG_DEBUG("event %lu: %llu (%llu)", static_cast<unsigned long>(e.event), static_cast<unsigned long long>(e.value),
               static_cast<unsigned long long>(now));
  }
}

uint64_t PerfManager::read_counter(uint32_t code) const {
  std::lock_guard<std::mutex> counting(counters_lock_);
  return perf_read_event(record_, code, 1, 0, false);
}

int PerfManager::retrieve(PerfEventValue* out, unsigned n) const {
  if (n != events_.size()) {
    GLOG_ERROR("Number of captured PMUs does not match size of retrieval array.");
    return kSizeMismatch;
  }
  for (unsigned i = 0; i < n; ++i) {
    Event const& e = events_[i];
    // Entries before this one are already filled in; this one and those after it stay as the
    // caller passed them.
    if (e.counter == kInvalid) return kOverwritten;
    if (out[i].event != e.event) {
      GLOG_ERROR("Mismatch at %d:  Expected event %lu does not match captured event %lu", static_cast<int>(i),
                 static_cast<unsigned long>(out[i].event), static_cast<unsigned long>(e.event));
    }
    out[i].value = e.value;
  }
  return 0;
}

}  // namespace trisk
