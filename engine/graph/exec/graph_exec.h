#pragma once
// What a graph keeps to run besides its exec lists: the exclusive-state
// record, the Tolm lock holder, and the records of the run and yield rings.
#include <cstddef>
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "exec_continuation.h"
#include "nn_futex.h"
#include "zp/types64.h"

namespace trisk {

// For kernels that need every unit of the graph at once: the number of
// execution threads of the run and a barrier over them.
struct ExclusiveState {
  uint32_t total = 0;
  nn_barrier barrier{};

  void init(uint32_t threads);
};

// Who holds the Tolm lock of a run: the lock word it was taken with, and
// whether it is held.
struct TolmLockPtr {
  uint32_t ctx = 0;
  uint32_t word = 0;
  bool held = false;

  explicit operator bool() const { return held; }
};

// One run's stamps: wall clock in microseconds and cycles, per event.
struct RunRecord {
  enum Event : unsigned {
    kRunStart = 0,
    kRunEnd,
    kPrioritySet,
    kVtcmAcquired,
    kTolmPowerRequested,
    kTolmLocked,
    kListStart,
    kListEnd,
    kEvents
  };
  u64_a8 usecs[kEvents];
  u64_a8 cycles[kEvents];
  uint32_t yields;
  uint32_t sched[2];
  uint32_t reserved;
};
static_assert(sizeof(RunRecord) == 144);
static_assert(offsetof(RunRecord, yields) == 128);

// One yield: how long its steps took and the stamps around them.
struct YieldRecord {
  enum Stamp : unsigned { kStart = 0, kUnitsReleased, kReacquired, kRestored, kEnd, kStamps };
  u64_a8 release_us;    // saving VTCM and releasing the Tolm lock
  u64_a8 reacquire_us;  // releasing and re-acquiring VTCM and the Tolm lock
  u64_a8 restore_us;    // restoring VTCM
  u64_a8 usecs[kStamps];
  u64_a8 cycles[kStamps];
};
static_assert(sizeof(YieldRecord) == 104);

// Microseconds of the 19.2 MHz wall-clock timer.
uint64_t wall_usecs();
uint64_t cycles_now();
// Both of one moment (the wall clock read first), for a stamp that records both.
uint64_t wall_usecs_and_cycles(uint64_t& cycles);

}  // namespace trisk
