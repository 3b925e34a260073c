#pragma once
// Performance events of a graph's runs: the per-graph performance record and
// the read of one event, and the perf manager that collects a set of events
// (hardware PMU counters, the cycle and packet counters, software counters)
// over each run.
//
// Event ids and selectors: bits 0-7 the index (type), bits 8 and up the kind.
// Kind 0: index 0 the cycle counter, 2, 5 and 6 the packet counter (the user
// status register's packet mode 0x400, 0x800, 0x1000). Kind 4, indices 0-5:
// software events (1024-1026 the record's own counters, 1027 the Trevo region
// counts, 1028 and 1029 the Trevo bandwidth statistics). Anything else: a
// hardware PMU event in counter slot 0-7.
#include <cstdint>
#include <mutex>
#include <vector>

#include "zp/types64.h"

class TrevoContext;

namespace trisk {

// The per-graph performance record.
struct PerfRecord {
  uint32_t first_word = 0;           // kind 4 index 1; 0 at each start
  TrevoContext* trevo = nullptr;     // the graph's Trevo context
  void const* settings = nullptr;    // the graph's event settings
  u64_a8 stored = 0;                 // kind 4 index 0: runs stopped
  uint32_t sw_count = 0;             // kind 4 index 2: runs stopped (32 bits)
  uint32_t selector = 0;             // the graph's time event
  u64_a8 last = 0;                   // the time event's last value
};

// A 32-bit counter reading widened against the previous 64-bit value: the
// previous high word, plus one when the reading is below the previous low word.
uint64_t widen_counter(uint64_t previous, uint32_t reading);

// The general read of event `selector`; `counter` is the hardware slot of a
// PMU event (above 7: 0).
uint64_t perf_read_event(PerfRecord const& r, uint32_t selector, unsigned counter, uint64_t previous,
                         bool use_stored);
// The record's own selector with the stored value allowed.
uint64_t perf_read_own(PerfRecord const& r);
// The record's own selector as the elapsed-time counter: kind 0 as above,
// kind 4 indices 1 and 2 give 0, anything else PMU counter 0.
uint64_t perf_read_elapsed(PerfRecord const& r, uint64_t previous);

// The caller's records of the event list (the first word is the event id)
// and of the retrieval.
struct PerfEventSpec {
  uint32_t event;
  uint32_t reserved[3];
};
struct PerfEventValue {
  uint32_t event;
  uint32_t pad;
  u64_a8 value;
};
static_assert(sizeof(PerfEventSpec) == 16 && sizeof(PerfEventValue) == 16);

class PerfManager {
 public:
  static constexpr int32_t kNoCounter = -1;
  static constexpr int32_t kInvalid = -2;
  static constexpr int kTooManyCounters = 27;
  static constexpr int kSizeMismatch = 27;
  static constexpr int kOverwritten = 29;

  struct Event {
    uint32_t event;
    int32_t counter;  // hardware slot, kNoCounter, or kInvalid once taken over
    u64_a8 start;
    u64_a8 value;
    uint8_t flag;
  };
  static_assert(sizeof(Event) == 32);

  PerfManager(bool const& pmu_disabled, PerfRecord& record) : pmu_disabled_(pmu_disabled), record_(record) {}

  // The time event; the elapsed value starts again at 0.
  int set_time_event(uint32_t event);
  // The events to collect: 0, or 27 with a ninth hardware event (no
  // configuration written, no events kept).
  int set_events(PerfEventSpec const* events, unsigned n);
  // The values of the last run: 0, 27 for a count other than the events set,
  // 29 when a counter was taken over during the run.
  int retrieve(PerfEventValue* out, unsigned n) const;
  void start();
  void stop();
  // Event `code` as the PMU sampler reads the graph's special counters
  // (0x400-0x405) while a run goes: counter 1, no previous value.
  uint64_t read_counter(uint32_t code) const;

  std::vector<Event> const& events() const { return events_; }
  uint64_t elapsed = 0;  // the time event over the last graph stack run

 private:
  uint64_t reading(Event const& e) const;

  bool const& pmu_disabled_;
  PerfRecord& record_;
  std::vector<Event> events_;
  // The sampler thread reads the record's counters while the run's own
  // start and stop change them.
  mutable std::mutex counters_lock_;
};

}  // namespace trisk
