/*
 * Keeps graph environments in eight slots, where the priority picks the index and a reference
 * count decides the lifetime. Registering resets a slot to one reference and deregistering takes
 * one off; handle lookups for a slot at count 0 fall back to the default slot. Deregistering,
 * unsetting the default and the handle lookups take the slot mutex themselves, while registration
 * and slotsInUse leave locking to the caller.
 */
#include "backend/objects/graph_env_table.h"

#include <exception>

#include "backend/objects/dsp_lock.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

GraphEnvironmentTable::GraphEnvironmentTable() {
  // The default config has priority 100 and handle 0, so slot 0 starts as the default with one
  // reference, and its handle reads as 0 until one is stored.
  GraphEnvConfig def;
  m_defaultSlot = registerGraphEnvironment(def);
}

GraphEnvironmentTable::~GraphEnvironmentTable() {
  try {
    uint32_t n = slotsInUse();
    if (n != 0) OrmandLog::log(2, " <W> Destroying graph env with %lu registered graph envs\n", (unsigned long)n);
    // Has to come before the destroy calls, because clearing locks the slot mutex.
    clearGraphEnvironments();
    m_slotMutex.destroy();
    m_tableMutex.destroy();
  } catch (...) {
    std::terminate();
  }
}

// A priority outside the list shares slot 0 with priority 100: 250 also maps to 0, so registering
// one overwrites the other.
uint32_t GraphEnvironmentTable::slotOfPriority(uint32_t priority) {
  switch (priority) {
    case 100: return 0;
    case 500: return 1;
    case 400: return 2;
    case 300: return 3;
    case 200: return 4;
    case 150: return 5;
    case 50: return 6;
    case 0: return 7;
    default: return 0;
  }
}

uint32_t GraphEnvironmentTable::slotsInUse() const {
  uint32_t n = 0;
  for (uint32_t i = 0; i < kSlots; ++i) n += m_slots[i].refCount.load() != 0;
  return n;
}

uint32_t GraphEnvironmentTable::registerGraphEnvironment(const GraphEnvConfig& config) {
  uint32_t i = slotOfPriority(config.priority);
  GraphEnvSlot& s = m_slots[i];
  s.handle = config.handle;
  s.priority = config.priority;
  s.vtcmSize1 = config.vtcmSize1;
  s.vtcmSize2 = config.vtcmSize2;
  s.sarnThreads = 1001;
  s.tolmThreads = 1001;
  s.refCount.store(1);
  s.graphCount.store(0);
  s.closing = false;
  OrmandLog::log(4,
                 " <V> Registered a new graph environment %lu with priority: %lu, num sarn threads: %lu, num tolm "
                 "threads: %lu\n",
                 (unsigned long)i, (unsigned long)config.priority, 1001ul, 1001ul);
  return i;
}

bool GraphEnvironmentTable::deregisterGraphEnvironment(uint32_t slot) {
  DspLock lock(m_slotMutex);
  if (!inUse(slot)) {
    OrmandLog::log(4, " <V> Could not find graph env %lu when trying to deregister\n", (unsigned long)slot);
    return false;
  }
  GraphEnvSlot& s = m_slots[slot];
  uint32_t remainder = s.refCount.fetch_sub(1) - 1;
  // Tested before the default-slot case, which would put the count back to 1 and keep a closing
  // default environment alive.
  if (s.closing && remainder == 0) {
    // The last graph of an environment that was asked to close has left.
    OrmandLog::log(4, " <V> Removed closing graph env %lu from registry. %lu remaining in registry\n",
                   (unsigned long)slot, (unsigned long)slotsInUse());
    s.handle = 0;
    s.closing = false;
    if (slot == m_defaultSlot) m_defaultSlot = kNoSlot;
    return true;
  }
  if (slot == m_defaultSlot) {
    // The default slot gets its last reference back so that lookups can still fall back to it; the
    // log then shows 0 for the group although the stored count is 1.
    if (remainder == 0) s.refCount.store(1);
    OrmandLog::log(4,
                   " <V> Decrementing ref counter for default graph env. %lu remaining in group. %lu in registry\n",
                   (unsigned long)remainder, (unsigned long)slotsInUse());
    return false;
  }
  if (remainder == 0) {
    OrmandLog::log(4, " <V> Removed graph env %lu from registry. %lu remaining in registry\n", (unsigned long)slot,
                   (unsigned long)slotsInUse());
    s.handle = 0;
    return true;
  }
  OrmandLog::log(4, " <V> Decrementing ref counter for graph env id %lu. %lu remaining in group, %lu in registry\n",
                 (unsigned long)slot, (unsigned long)remainder, (unsigned long)slotsInUse());
  return false;
}

void GraphEnvironmentTable::clearGraphEnvironments() {
  uint32_t used[kSlots];
  uint32_t n = 0;
  {
    // The lock covers the scan alone, since deregisterGraphEnvironment takes the same mutex
    // itself.
    DspLock lock(m_slotMutex);
    for (uint32_t i = 0; i < kSlots; ++i)
      if (m_slots[i].refCount.load() != 0) used[n++] = i;
  }
  // Clearing closes no core environment: the results do not matter here.
  for (uint32_t k = 0; k < n; ++k) deregisterGraphEnvironment(used[k]);
  // Deregistering leaves a default slot that is not closing at count 1 or more, so its count is
  // forced to 0 here.
  unsetDefaultGraphEnvironment();
  OrmandLog::log(4, " <V> Cleared graph environments registry\n");
}

void GraphEnvironmentTable::unsetDefaultGraphEnvironment() {
  DspLock lock(m_slotMutex);
  if (inUse(m_defaultSlot)) {
    OrmandLog::log(4, " <V> Unset default graph environment %lu\n", (unsigned long)m_defaultSlot);
    m_slots[m_defaultSlot].refCount.store(0);
    m_slots[m_defaultSlot].graphCount.store(0);
    m_slots[m_defaultSlot].closing = false;
    m_slots[m_defaultSlot].handle = 0;
    m_defaultSlot = kNoSlot;
  }
}

uint64_t GraphEnvironmentTable::getGraphEnvHandle(uint32_t slot) {
  DspLock lock(m_slotMutex);
  // A slot of kNoSlot, 1001, fails the range check in inUse before the array is indexed, and so
  // leads to the default slot's handle.
  if (inUse(slot)) return m_slots[slot].handle;
  return inUse(m_defaultSlot) ? m_slots[m_defaultSlot].handle : 0;
}

uint64_t GraphEnvironmentTable::getDefaultGraphEnvHandle() {
  DspLock lock(m_slotMutex);
  return inUse(m_defaultSlot) ? m_slots[m_defaultSlot].handle : 0;
}

}  // namespace zelto::pexil
