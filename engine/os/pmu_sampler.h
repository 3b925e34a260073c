#pragma once
// PMU configuration registers and the sampler thread that records the counters
// at a fixed cycle period while a graph executes.
#include <cstdint>
#include <utility>
#include <vector>

#include "nn_futex.h"

class Graph;

// Images of PMU registers 4 (pmucfg), 5 (pmuevtcfg) and 10 (pmuevtcfg1).
struct PmuRegs {
  explicit PmuRegs(bool extended);
  void write_regs();
  // The counter's 10-bit event number; -1 for an index above 7.
  int32_t get_event(uint32_t counter) const;
  void set_event(uint32_t counter, uint32_t event);

  bool extended;
  uint32_t pmucfg;
  uint32_t pmuevtcfg;
  uint32_t pmuevtcfg1;
};

class PmuSampler {
 public:
  static constexpr uint32_t kStackBytes = 8192;
  static constexpr uint32_t kSampleWords = 16;
  static constexpr uint32_t kMaxCounterEvents = 8;
  static constexpr uint32_t kFirstSpecialEvent = 1024;
  static constexpr uint32_t kLastSpecialEvent = 1029;
  static constexpr uint32_t kStartPriority = 254;
  static constexpr uint32_t kRunPriority = 209;

  // Reads a graph's special counter 0x400 + k; the low 32 bits are kept.
  using SpecialReader = uint64_t (*)(Graph* graph, uint32_t code);

  explicit PmuSampler(Graph* graph, SpecialReader reader = nullptr);
  ~PmuSampler();
  PmuSampler(const PmuSampler&) = delete;
  PmuSampler& operator=(const PmuSampler&) = delete;

  // 1 when added, 0 when refused.
  int add_event(uint32_t event, uint32_t counter);
  void resize(uint32_t samples);
  void start();
  // The graph's side of the start barrier; once per start, and only while the
  // sampler thread runs.
  void wait_start();
  void stop();
  // Rows of the cycle stamp, the timer stamp and the configured events' values,
  // at most `max_words` words; the number of words copied.
  uint32_t get_samples(uint32_t* out, uint32_t max_words) const;

  bool running() const { return thread_id != 0; }
  uint32_t samples_taken() const { return taken; }
  const std::vector<std::pair<uint32_t, uint32_t>>& configured() const { return events; }

  uint32_t period = 0;
  unsigned int thread_id = 0;
  alignas(16) uint8_t stack[kStackBytes];
  nn_barrier start_barrier{};
  uint32_t stop_flag = 0;  // read by the sampler thread between samples (nn_sync word)
  uint32_t capacity = 0;
  std::vector<uint32_t> samples;
  uint32_t taken = 0;
  Graph* graph;
  std::vector<std::pair<uint32_t, uint32_t>> events;  // (event, counter index), in configured order
  uint32_t special_mask = 0;
  uint32_t special_count = 0;
  uint32_t counter_mask = 0;
  std::vector<uint32_t> slot_map;

 private:
  static void thread_main(void* self);
  void run();

  SpecialReader reader_;
  bool met_ = false;  // the graph has met this start's barrier
};
