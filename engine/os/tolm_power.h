#pragma once
// Power votes for the Tolm matrix unit. With hysteresis, executing graphs vote
// the unit on and off and a background thread ("PEXIL_PERF") switches it off
// only once no vote has been held for a while; without, every vote switches
// the power at once. The clock-vote entry points only warn: clock voting is off.
#include <stdint.h>

#include <memory>

#include "nn_futex.h"
#include "platform/fenro_signal.h"
#include "zp/export.h"

extern "C" {

// Stores the hysteresis flag; when set, registers a client of the hysteresis
// (the first one starts its thread). 0, or the registration's failure.
ZP_EXPORT int nn_os_init_perf_hysteresis(bool enable);
// With hysteresis, removes a client (the last one stops the thread and
// switches an idle unit off); else 0.
ZP_EXPORT int nn_os_deinit_perf_hysteresis(void);
// A vote for the unit by the client `context` (a graph, say); 0 or the platform's failure.
ZP_EXPORT int nn_os_tolm_power_on(void* context);
ZP_EXPORT int nn_os_tolm_power_off(void* context);
// Forgets a power client; 0, the platform's failure, or 0x8000046c without the call.
ZP_EXPORT int nn_os_destroy_client(void* context);
// Hysteresis interval in microseconds (300,000 at start; 0 selects that
// default, with a warning, as a zero wait would spin the thread); 0.
ZP_EXPORT int nn_os_configure_tolm_timeout_interval_us(uint32_t us);
// Clock votes are not enabled: each warns and returns 0.
ZP_EXPORT int nn_os_set_clk_level(uint32_t level);
ZP_EXPORT int nn_os_set_clk_tolm(uint32_t level);
ZP_EXPORT int os_deinit(uint32_t unused);

}  // extern "C"

namespace trisk {

// Sends one Tolm power request (on or off) for `context`; 0 or the failure (logged).
int tolm_power_request(void* context, bool on);

// The hysteresis state. One process-wide object serves the entry points above;
// tests make their own.
class PerfHysteresis {
 public:
  enum Command : unsigned { kVoteOn = 1, kVoteOff = 2, kAddClient = 4, kRemoveClient = 8 };
  // Event bits of the signal.
  static constexpr uint32_t kVoteEvent = 0x1, kExitEvent = 0x8, kAllEvents = 0xF;
  static constexpr uint32_t kDefaultIntervalUs = 300000;
  static constexpr uint32_t kStackBytes = 8192;
  // The thread's first wait, and its wait with nothing to time: practically forever.
  static constexpr uint64_t kForeverUs = 3752996400000000ull;

  PerfHysteresis();
  // Stops a thread still running.
  ~PerfHysteresis();
  PerfHysteresis(const PerfHysteresis&) = delete;
  PerfHysteresis& operator=(const PerfHysteresis&) = delete;

  // Runs one command; other values do nothing. 0, or the failure of a power
  // change or of the thread's stop. A thread that cannot start throws
  // std::runtime_error.
  int command(unsigned cmd);

  uint32_t votes() const;
  uint32_t clients() const { return clients_; }
  bool powered() const { return powered_; }
  bool thread_running() const { return thread_running_; }
  void set_interval_us(uint32_t us);
  uint32_t interval_us() const;
  // The lock that guards power changes and the counts (the thread only tries it).
  nn_mutex* lock() { return &lock_; }

 private:
  int vote_on();
  int vote_off();
  int add_client();
  int remove_client();
  void start_thread();
  int stop_thread();
  int power_off_now();
  void loop();
  static void thread_entry(void* self);

  fenro_signal signal_;
  uint32_t votes_ = 0;  // changed only atomically
  uint32_t clients_ = 0;
  bool powered_ = false;
  bool thread_running_ = false;
  unsigned thread_id_ = 0;
  std::unique_ptr<unsigned char[]> stack_;
  void* power_context_;
  nn_mutex lock_ = 0;
  uint32_t interval_us_ = kDefaultIntervalUs;  // read and written atomically
  uint32_t timer_armed_ = 0;  // the thread waits with a finite timeout; atomic
};

// The process-wide hysteresis state, made on first use.
PerfHysteresis& perf_hysteresis();

}  // namespace trisk
