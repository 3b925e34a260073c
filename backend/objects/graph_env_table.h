#pragma once
// The provider's table of graph environments: one slot per priority, each with
// the core environment's handle and a reference count (0 = free). The table
// mutex serialises the open, update and switch operations of the environment
// code; the slot mutex guards the slots themselves and is taken after it.
#include <atomic>
#include <cstdint>

#include "backend/transport/dsp_sync.h"

namespace zelto::pexil {

struct GraphEnvConfig {
  uint64_t handle = 0;
  uint32_t priority = 100;
  uint32_t vtcmSize1 = 4194304;
  uint32_t vtcmSize2 = 4194304;
  uint32_t sarnThreads = 0;
  uint32_t tolmThreads = 1001;
};

struct GraphEnvSlot {
  uint64_t handle = 0;
  uint32_t priority = 100;
  uint32_t vtcmSize1 = 4194304;
  uint32_t vtcmSize2 = 4194304;
  uint32_t sarnThreads = 0;
  uint32_t tolmThreads = 1001;
  std::atomic<uint32_t> refCount{0};
  // The loaded graphs among the references: the host's destroy message may
  // not take theirs away.
  std::atomic<uint32_t> graphCount{0};
  // Set when the environment was asked to close while graphs still used it:
  // nothing joins it, and the last graph's leave frees the slot (the default
  // slot included) so that its core environment is closed.
  bool closing = false;
};

class GraphEnvironmentTable {
 public:
  static constexpr uint32_t kSlots = 8;
  static constexpr uint32_t kNoSlot = 1001;
  static constexpr uint32_t kDefaultPriority = 100;
  static constexpr uint32_t kDefaultVtcmSize = 4194304;

  GraphEnvironmentTable();
  ~GraphEnvironmentTable();
  GraphEnvironmentTable(const GraphEnvironmentTable&) = delete;
  GraphEnvironmentTable& operator=(const GraphEnvironmentTable&) = delete;

  static uint32_t slotOfPriority(uint32_t priority);

  // The caller holds the slot mutex (or is the constructor). Overwrites the
  // priority's slot with count 1 and thread counts 1001; returns its index.
  uint32_t registerGraphEnvironment(const GraphEnvConfig& config);
  // Under the slot mutex: takes one reference off the slot; true when that
  // freed it. The default slot never drops below 1 unless it is closing.
  bool deregisterGraphEnvironment(uint32_t slot);
  void clearGraphEnvironments();
  void unsetDefaultGraphEnvironment();

  // The slot's handle when it is in use, else the default slot's, else 0.
  uint64_t getGraphEnvHandle(uint32_t slot);
  // The default slot's handle when it is in use, else 0.
  uint64_t getDefaultGraphEnvHandle();

  DspMutex& tableMutex() { return m_tableMutex; }
  DspMutex& slotMutex() { return m_slotMutex; }
  // Unlocked reads, for callers holding the slot mutex and for inspection.
  GraphEnvSlot& slot(uint32_t i) { return m_slots[i]; }
  uint32_t defaultSlot() const { return m_defaultSlot; }
  void setDefaultSlot(uint32_t s) { m_defaultSlot = s; }
  uint32_t slotsInUse() const;

 private:
  bool inUse(uint32_t s) const { return s < kSlots && m_slots[s].refCount.load() != 0; }

  DspMutex m_tableMutex;
  GraphEnvSlot m_slots[kSlots];
  uint32_t m_defaultSlot = kNoSlot;
  DspMutex m_slotMutex;
};

}  // namespace zelto::pexil
