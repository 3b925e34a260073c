#include "engine/os/tolm_power.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/os/sync_atomic.h"
#include "os_api.h"
#include "platform/fenro_thread.h"
#include "platform/optional.h"
#include "platform/sedu_power.h"
#include "zeltodsp_log.h"

using nn_sync::nn_word_add_fetch;
using nn_sync::nn_word_cas;
using nn_sync::nn_word_load;
using nn_sync::nn_word_store;

namespace {

constexpr const char* kOsFile = "os_fenro";
constexpr const char* kPerfFile = "nn_rsrc_perf";
constexpr int kNoDestroyClient = static_cast<int>(0x8000046cu);
constexpr int kVoteWithoutPower = 26;
constexpr int kNoSuchThread = FENRO_THREAD_NO_SUCH_THREAD;

uint32_t g_hysteresis = 0;  // the enable flag; read and written atomically

}  // namespace

namespace trisk {

int tolm_power_request(void* context, bool on) {
  Sedu_power_request_t req;
  std::memset(&req, 0, sizeof req);
  req.type = SEDU_POWER_REQUEST_TOLM;
  req.set_tolm = 1;
  req.tolm_on = on ? 1 : 0;
  auto set = ZP_PLATFORM_OPTIONAL(Sedu_power_set);
  int r = set ? set(context, &req) : kNnOsUnsupported;
  if (r != 0) ZLOG_ERROR(kPerfFile, "%s:47::ERROR:PEXIL_PERF: couldn't power tolm enable %d ret=%x\n\n", on ? 1 : 0, r);
  return r;
}

PerfHysteresis::PerfHysteresis() : power_context_(this) { std::memset(&signal_, 0, sizeof signal_); }

PerfHysteresis::~PerfHysteresis() {
  if (!thread_running_) return;
  NnMutexGuard g(lock_);
  stop_thread();
}

uint32_t PerfHysteresis::votes() const { return nn_word_load(&votes_); }

void PerfHysteresis::set_interval_us(uint32_t us) {
  if (us == 0) {
    // A zero wait re-armed while votes are held would spin the thread.
    ZLOG_WARN(kPerfFile, "%s:88:WARNING:PEXIL_PERF: tolm timeout interval 0 us; using %u us\n", kDefaultIntervalUs);
    us = kDefaultIntervalUs;
  }
  nn_word_store(&interval_us_, us);
}

uint32_t PerfHysteresis::interval_us() const { return nn_word_load(&interval_us_); }

int PerfHysteresis::command(unsigned cmd) {
  switch (cmd) {
    case kVoteOn:
      return vote_on();
    case kVoteOff:
      return vote_off();
    case kAddClient:
      return add_client();
    case kRemoveClient:
      return remove_client();
    default:
      return 0;
  }
}

int PerfHysteresis::vote_on() {
  // While the unit is on and votes are held, a vote is one compare-and-swap.
  uint32_t v = nn_word_load(&votes_);
  while (v != 0) {
    if (nn_word_cas(&votes_, v, v + 1)) return 0;
  }
  NnMutexGuard g(lock_);
  if (!powered_) {
    if (nn_word_load(&votes_) != 0) {
      ZLOG_ERROR(kPerfFile, "%s:298::ERROR:PEXIL_PERF: tolm should already be on                         when tolmVoteCounter is non-zero\n");
      return kVoteWithoutPower;
    }
    int r = tolm_power_request(power_context_, true);
    if (r != 0) {
      ZLOG_ERROR(kPerfFile, "%s:294::ERROR:PEXIL_PERF: error power on tolm\n");
      return r;
    }
    ZLOG_INFO(kPerfFile, "%s:289:PEXIL_PERF: TOLM power is ON.\n");
    powered_ = true;
    nn_word_add_fetch(&votes_, 1);
    fenro_signal_set(&signal_, kVoteEvent);
  } else {
    nn_word_add_fetch(&votes_, 1);
    ZLOG_DEBUG(kPerfFile, "%s:304:PEXIL_PERF: tolm already powered on\n");
    // A unit that is on with no off-timer armed (its thread started after the
    // power-on, or a power-off failed) would stay on for ever: arm it.
    if (!nn_word_load(&timer_armed_)) fenro_signal_set(&signal_, kVoteEvent);
  }
  return 0;
}

int PerfHysteresis::vote_off() {
  // Nothing is switched here: the thread switches off once the votes stay at 0.
  uint32_t v = nn_word_load(&votes_);
  while (v != 0 && !nn_word_cas(&votes_, v, v - 1)) {
  }
  if (v <= 1) {
    ZLOG_DEBUG(kPerfFile, "%s:319:PEXIL_PERF: start timer to turn off tolm\n");
  } else {
    ZLOG_DEBUG(kPerfFile, "%s:322:PEXIL_PERF: inference already in progress\n");
  }
  return 0;
}

int PerfHysteresis::add_client() {
  NnMutexGuard g(lock_);
  if (!thread_running_) {
    fenro_signal_init(&signal_);
    // Started whatever the votes: without a thread a unit that is on would
    // never go off once the votes end.
    start_thread();
    thread_running_ = true;
    // A unit still on from before (a vote held across the last client's
    // removal) gets its off-timer now.
    if (powered_) fenro_signal_set(&signal_, kVoteEvent);
  }
  ++clients_;
  ZLOG_DEBUG(kPerfFile, "%s:249:PEXIL_PERF: tolm client added %lu\n", static_cast<unsigned long>(clients_));
  return 0;
}

int PerfHysteresis::remove_client() {
  NnMutexGuard g(lock_);
  if (clients_ == 0) {
    ZLOG_ERROR(kPerfFile, "%s:259::ERROR:PEXIL_PERF: number of clients is less than 0 (%lu)\n",
               static_cast<unsigned long>(clients_));
    ZLOG_DEBUG(kPerfFile, "%s:261:PEXIL_PERF: tolm client destroyed %lu\n", static_cast<unsigned long>(clients_));
    return 0;  // stopped when the count reached 0
  }
  --clients_;
  ZLOG_DEBUG(kPerfFile, "%s:261:PEXIL_PERF: tolm client destroyed %lu\n", static_cast<unsigned long>(clients_));
  if (clients_ != 0) return 0;
  int r = stop_thread();
  if (r != 0) {
    ZLOG_ERROR(kPerfFile, "%s:265::ERROR:PEXIL_PERF: error cleaning PEXIL_PERF thread\n");
    return r;
  }
  return 0;
}

void PerfHysteresis::start_thread() {  // under the lock
  stack_ = std::make_unique<unsigned char[]>(kStackBytes);
  ZLOG_INFO(kPerfFile, "%s:174:Starting perf hysteresis thread.\n");
  fenro_thread_attr attr;
  fenro_thread_attr_init(&attr);
  std::strcpy(attr.name, "PEXIL_PERF");
  attr.stack_addr = stack_.get();
  attr.stack_size = kStackBytes;
  int32_t prio = FENRO_THREAD_DEFAULT_PRIORITY;
  nn_os_get_current_thread_priority(&prio);
  if (prio >= 0 && prio <= 255) attr.priority = static_cast<uint16_t>(prio);
  int r = fenro_thread_create(&thread_id_, &attr, thread_entry, this);
  if (r != 0) {
    ZLOG_ERROR(kPerfFile, "%s:178::ERROR:PEXIL_PERF:Could not create voter thread:: %d\n", r);
    throw std::runtime_error("Could not create TOLM power voter thread: " + std::to_string(r));
  }
}

int PerfHysteresis::stop_thread() {  // under the lock
  int status = 0;
  if (nn_word_load(&votes_) == 0 && powered_) {
    ZLOG_DEBUG(kPerfFile, "%s:205:PEXIL_PERF: TOLM hysteresis turning off TOLM deinit\n");
    status = power_off_now();
    if (status != 0) ZLOG_ERROR(kPerfFile, "%s:208::ERROR:PEXIL_PERF: Unable to turn off TOLM\n");
  }
  if (thread_running_) {
    fenro_signal_set(&signal_, kExitEvent);
    int joined = fenro_thread_join(thread_id_, nullptr);
    stack_.reset();
    fenro_signal_destroy(&signal_);
    nn_word_store(&timer_armed_, 0u);
    thread_running_ = false;
    if (status == 0 && joined != kNoSuchThread) status = joined;
  }
  ZLOG_DEBUG(kPerfFile, "%s:227:PEXIL_PERF: stopPerfHysteresisThread status %d\n", status);
  return status;
}

int PerfHysteresis::power_off_now() {  // under the lock
  int r = 0;
  if (powered_) {
    r = tolm_power_request(power_context_, false);
    if (r != 0) {
      ZLOG_ERROR(kPerfFile, "%s:60::ERROR:PEXIL_PERF: couldn't power off tolm ret=%x\n\n", r);
    } else {
      ZLOG_INFO(kPerfFile, "%s:62:PEXIL_PERF: TOLM power is OFF.\n");
      powered_ = false;
      int d = nn_os_destroy_client(power_context_);
      if (d != 0) ZLOG_ERROR(kPerfFile, "%s:67::ERROR:PEXIL_PERF: cannot destroy context id ret=%x\n\n", d);
    }
  }
  ZLOG_DEBUG(kPerfFile, "%s:72:PEXIL_PERF: tolm power off ret=%x\n\n", r);
  return r;
}

void PerfHysteresis::thread_entry(void* self) { static_cast<PerfHysteresis*>(self)->loop(); }

void PerfHysteresis::loop() {
  // Powering on arms a wait of two intervals; at its end the unit goes off
  // unless votes are held, else the wait is armed again.
  uint64_t timeout = kForeverUs;
  // Recorded as soon as it is chosen (under the lock where the lock is held),
  // so that a voter never finds the unit on with no timer armed.
  auto next = [&](uint64_t us) {
    timeout = us;
    nn_word_store(&timer_armed_, us != kForeverUs ? 1u : 0u);
  };
  next(kForeverUs);
  for (;;) {
    uint32_t events = 0;
    int status = fenro_signal_wait_timed(&signal_, kAllEvents, timeout, &events);
    ZLOG_DEBUG(kPerfFile, "%s:102:PEXIL_PERF: TOLM hysteresis status %d event 0x%08x\n", status, events);
    if (status != FENRO_SIGNAL_TIMEOUT) {
      fenro_signal_clear(&signal_, events);
      next((events & kVoteEvent) ? 2ull * interval_us() : kForeverUs);
      if (events & kExitEvent) {
        ZLOG_DEBUG(kPerfFile, "%s:150:PEXIL_PERF: thread exit\n");
        return;
      }
      continue;
    }
    if (votes() != 0) {
      next(2ull * interval_us());
      continue;
    }
    // Never blocks on the lock: an execution that holds it delays the switch by an interval.
    if (nn_mutex_trylock_fastpath(&lock_) != 0) {
      next(interval_us());
      ZLOG_INFO(kPerfFile, "%s:135:PEXIL_PERF: Mutex occupied by other thread.\n");
      continue;
    }
    if (votes() == 0 && powered_) {
      ZLOG_INFO(kPerfFile, "%s:120:PEXIL_PERF: TOLM hysteresis turning off TOLM\n");
      power_off_now();
      next(kForeverUs);
    } else {
      ZLOG_ERROR(kPerfFile,
                 "%s:128::ERROR:PEXIL_PERF: Signal timeout but tolm vote count is not zero (%d) and/or tolm is off\n",
                 static_cast<int>(votes()));
      next(votes() != 0 ? 2ull * interval_us() : kForeverUs);
    }
    nn_mutex_unlock_fastpath(&lock_);
  }
}

PerfHysteresis& perf_hysteresis() {
  static PerfHysteresis h;
  return h;
}

}  // namespace trisk

using trisk::PerfHysteresis;

extern "C" int nn_os_init_perf_hysteresis(bool enable) {
  nn_word_store(&g_hysteresis, enable ? 1 : 0);
  if (!enable) return 0;
  return trisk::perf_hysteresis().command(PerfHysteresis::kAddClient);
}

extern "C" int nn_os_deinit_perf_hysteresis(void) {
  if (!nn_word_load(&g_hysteresis)) return 0;
  return trisk::perf_hysteresis().command(PerfHysteresis::kRemoveClient);
}

extern "C" int nn_os_tolm_power_on(void* context) {
  if (nn_word_load(&g_hysteresis)) return trisk::perf_hysteresis().command(PerfHysteresis::kVoteOn);
  int r = trisk::tolm_power_request(context, true);
  ZLOG_DEBUG(kOsFile, "%s:288:PEXIL_PERF: tolm powered on with no hysteresis\n");
  return r;
}

extern "C" int nn_os_tolm_power_off(void* context) {
  if (nn_word_load(&g_hysteresis)) return trisk::perf_hysteresis().command(PerfHysteresis::kVoteOff);
  int r = trisk::tolm_power_request(context, false);
  if (r != 0) ZLOG_ERROR(kOsFile, "%s:305::ERROR:PEXIL_PERF: couldn't power off tolm ret=%x\n", r);
  ZLOG_DEBUG(kOsFile, "%s:307:PEXIL_PERF: tolm powered off with no hysteresis\n");
  return r;
}

extern "C" int nn_os_destroy_client(void* context) {
  auto destroy = ZP_PLATFORM_OPTIONAL(Sedu_power_destroy_client);
  int r = destroy ? destroy(context) : kNoDestroyClient;
  if (r != 0) ZLOG_ERROR(kOsFile, "%s:317::ERROR:error destroying sedu client. context_id %p result %d\n", context, r);
  ZLOG_DEBUG(kOsFile, "%s:319:destroying tolm sedu client\n");
  return r;
}

extern "C" int nn_os_configure_tolm_timeout_interval_us(uint32_t us) {
  trisk::perf_hysteresis().set_interval_us(us);
  return 0;
}

extern "C" int nn_os_set_clk_level(uint32_t) {
  ZLOG_WARN(kOsFile, "%s:1170:WARNING:Voting for clocks is not enabled by default\n");
  return 0;
}

extern "C" int nn_os_set_clk_tolm(uint32_t) {
  ZLOG_WARN(kOsFile, "%s:1221:WARNING:Voting for clocks is not enabled by default\n");
  return 0;
}

extern "C" int os_deinit(uint32_t) {
  ZLOG_WARN(kOsFile,
            "%s:1263:WARNING:Voting for clocks and mem_grow_size is not enabled by default, no need to deinit\n");
  return 0;
}
