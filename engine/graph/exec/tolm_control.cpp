// The Tolm unit around a run: its power vote and its lock, and two small run
// services (time-check events and the debug op delay).
#include <mutex>
#include <random>

#include "engine/graph/graph.h"
#include "engine/graph/graph_log.h"
#include "engine/os/sync_atomic.h"
#include "engine/os/tolm_power.h"
#include "engine/os/vtcm_acquire.h"

namespace {

constexpr const char* kLogFile = "graph";

}  // namespace

bool Graph::toggle_tolm_power(bool on) {
  // Without implicit control no vote is cast and the call still succeeds, so false means the
  // platform call failed.
  if (!tolm_implicit_pwr_ctrl_) return true;
  GLOG_DEBUG("%s", on ? "Turn on tolm unit" : "Turn off tolm unit");
  const int r = on ? nn_os_tolm_power_on(this) : nn_os_tolm_power_off(this);
  if (on) {
    tolm_power_voted_ = r == 0;
  } else {
    // The vote counts as dropped even when the power-off call fails.
    tolm_power_voted_ = false;
  }
  return r == 0;
}

bool Graph::set_tolm_implicit_pwr_ctrl(bool on) {
  const bool previous = tolm_implicit_pwr_ctrl_;
  tolm_implicit_pwr_ctrl_ = on;
  GLOG_INFO("Tolm implicit power control: %d", on ? 1 : 0);
  return previous;
}

GraphStatus Graph::do_tolm_lock(unsigned ctx, unsigned& lock_word, trisk::TolmLockPtr& holder) {
  if (!os_tolm_lock(this, &lock_word)) {
    GLOG_ERROR("failed to tolm acquire, cannot execute");
    return 25;
  }
  holder.ctx = ctx;
  // Read after the lock call, which gets the word's address and may change it. On failure the
  // holder is left untouched.
  holder.word = lock_word;
  holder.held = true;
  GLOG_INFO("Thread: %x (vxu %d): Successfully got TOLM lock (context 0x%x).", exec_tid_, static_cast<int>(vxu()),
            lock_word);
  return 0;
}

GraphStatus Graph::do_tolm_unlock(unsigned ctx, unsigned lock_word, trisk::TolmLockPtr& holder) {
  GLOG_INFO("Thread: %x: Unlocking TOLM (context 0x%x, vxu %d).", exec_tid_, lock_word, static_cast<int>(vxu()));
  (void)ctx;
  // Whatever the platform answers, this holder no longer has the lock.
  holder.held = false;
  if (!os_tolm_unlock(this, lock_word)) {
    GLOG_ERROR("failed to tolm release");
    return 32;
  }
  return 0;
}

// The word goes in twice: by value as the context, fixed before the call, and by reference as the
// word to lock.
GraphStatus Graph::exclusive_tolm_lock() { return do_tolm_lock(tolm_lock_word_, tolm_lock_word_, tolm_holder_); }

GraphStatus Graph::exclusive_tolm_unlock() { return do_tolm_unlock(tolm_lock_word_, tolm_lock_word_, tolm_holder_); }

void Graph::record_time_check(trisk::Event& ev) const {
  // One cycle reading supplies both halves, so they belong together: 0x500000007 is stored as 5
  // and 7. The wall time keeps its low 32 bits and wraps after about 71 minutes.
  const uint64_t c = trisk::cycles_now();
  ev = trisk::Event{static_cast<uint32_t>(c >> 32),
                    static_cast<uint32_t>(trisk::wall_usecs()),
                    static_cast<uint32_t>(c),
                    nullptr,
                    0,
                    0};
}

void Graph::reseed_op_delay() {
  if (!op_delay) return;
  std::lock_guard<std::mutex> lock(op_delay->mutex);
  GLOG_INFO("New op delay seed: %u", op_delay->seed);
  op_delay->seeded.seed(op_delay->seed);
  // The first number drawn becomes the next seed, so successive calls form a chain fixed by the
  // initial seed.
  op_delay->seed = op_delay->seeded();
}

void Graph::do_random_op_delay() {
  if (!op_delay) return;
  int n;
  {
    // The lock covers the draw, which changes the shared generator. The pauses run outside it, so
    // delayed threads do not hold each other up.
    std::lock_guard<std::mutex> lock(op_delay->mutex);
    n = op_delay->percent(op_delay->seeded);
  }
  GLOG_DEBUG("op delay: %d", n);
  for (int i = 0; i < n; ++i) nn_sync::pause255();
}
