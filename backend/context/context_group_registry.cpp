/*
 * Keeps the bookkeeping of context groups: which contexts share a buffer, how large it is, and at
 * which address each device sees it. The four locking registrations funnel into insertContext,
 * which creates or extends the group and updates the context-to-group and offset maps with it.
 * Device entries hang below a group and are filled separately, through addDevice or the
 * shared-weights calls. Several lookups use operator[] and so add an empty entry for an unknown
 * id, while the const ones leave the maps as they are.
 */
#include "backend/context/context_group_registry.h"

#include "backend/objects/dsp_lock.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

// The first context of a group gets offset 0 and later ones count up: if context 7 creates group 7
// and contexts 8 and 9 follow, their offsets are 0, 1 and 2. For an existing group, size and
// priority are ignored, so the values of the creating call stand.
void ContextGroupRegistry::insertContext(uint32_t g, uint32_t c, uint64_t size, uint32_t priority) {
  auto it = m_groups.find(g);
  if (it != m_groups.end()) {
    it->second.contexts.insert(c);
    m_groupContextCount[g] += 1;
  } else {
    ContextGroup& group = m_groups[g];
    group.contexts.insert(c);
    group.bufferSize = size;
    // Without a stored priority the optional stays empty, and registerSpillFillBuffer then accepts
    // any priority from contexts that join.
    if (priority != kNoPriority) group.groupPriority = priority;
    m_groupContextCount[g] = 0;
  }
  // Both maps are written after the branch because the offset is read from the count that the
  // branch has just set.
  m_contextToGroup[c] = g;
  m_physAddrOffsets[c] = m_groupContextCount[g];
  OrmandLog::log(4, " <V> Insert buffer size %llu with priority %lu. In total, we have %lu number of ContextGroups.\n",
                 ull(size), ul(priority), ul(m_groups.size()));
}

uint64_t ContextGroupRegistry::registerSpillFillBuffer(uint32_t g, uint32_t c, uint64_t size, uint32_t priority) {
  zelto::DspLock hold(m_mutex);
  if (g != 0) {
    OrmandLog::log(4,
                   " <V> Register to an existing spill-fill buffer for groupId %lu, contextId %lu, buffer size %llu, "
                   "priority %lu\n",
                   ul(g), ul(c), ull(size), ul(priority));
    auto it = m_groups.find(g);
    if (it == m_groups.end()) {
      OrmandLog::log(1, " <%c> Context group %lu does not exist!\n", 'E', ul(g));
      return 5010;
    }
    const ContextGroup& group = it->second;
    // A different size is reported but does not fail the call, since insertContext leaves an
    // existing group's size alone. A size of 0 means the caller has no size to compare.
    if (size != 0 && size != group.bufferSize)
      OrmandLog::log(2, " <%c> Mismatch with passed spill-fill buffer size. Using size %llu\n", 'W',
                     ull(group.bufferSize));
    // Unlike the size, the priority must match exactly. The return comes before insertContext, so
    // a refused context leaves no trace in the maps.
    if (group.groupPriority && *group.groupPriority != priority) {
      OrmandLog::log(1, " <E> Context group priority mismatch! Expected priority %lu, attempted priority %lu\n",
                     ul(*group.groupPriority), ul(priority));
      return 5000;
    }
  } else {
    OrmandLog::log(4,
                   " <V> Register a new spill-fill buffer for groupId %lu, contextId %lu, buffer size %llu, priority "
                   "%lu\n",
                   ul(g), ul(c), ull(size), ul(priority));
    if (size == 0) {
      OrmandLog::log(1, " <%c> With this feature enabled, the spill-fill buffer size should not be 0\n", 'E');
      return 5010;
    }
    // A new group takes the id of its first context, which is the id later contexts must pass to
    // join. Id 0 is taken as the request for a new group.
    g = c;
  }
  insertContext(g, c, size, priority);
  return 0;
}

// Here g equal to c selects the log text and nothing more; whether a group is created depends on
// insertContext finding the id. Neither size nor priority is compared with an existing group.
void ContextGroupRegistry::registerVtcmBackupBuffer(uint32_t g, uint32_t c, uint64_t size, uint32_t priority) {
  zelto::DspLock hold(m_mutex);
  if (g == c)
    OrmandLog::log(4,
                   " <V> Register a new VTCM backup buffer for groupId %lu, contextId %lu, buffer size %llu, priority "
                   "%lu\n",
                   ul(g), ul(c), ull(size), ul(priority));
  else
    OrmandLog::log(4,
                   " <V> Register to an existing VTCM backup buffer for groupId %lu, contextId %lu, buffer size %llu, "
                   "priority %lu\n",
                   ul(g), ul(c), ull(size), ul(priority));
  insertContext(g, c, size, priority);
}

// Follows the same path as registerVtcmBackupBuffer, with the requested VTCM size stored as the
// group's bufferSize when the group is created.
void ContextGroupRegistry::registerVtcmContext(uint32_t g, uint32_t c, uint64_t size, uint32_t priority) {
  zelto::DspLock hold(m_mutex);
  if (g == c)
    OrmandLog::log(4,
                   " <V> Register a new VTCM context for groupId %lu, contextId %lu, request vtcm size %llu, priority "
                   "%lu\n",
                   ul(g), ul(c), ull(size), ul(priority));
  else
    OrmandLog::log(4,
                   " <V> Register to an existing VTCM context for groupId %lu, contextId %lu, request vtcm size %llu, "
                   "priority %lu\n",
                   ul(g), ul(c), ull(size), ul(priority));
  insertContext(g, c, size, priority);
}

void ContextGroupRegistry::registerFwlGroupContext(uint32_t g, uint32_t c, const std::vector<uint64_t>& sizes) {
  zelto::DspLock hold(m_mutex);
  // Saved before g is overwritten, because the test after insertContext must still know that the
  // caller asked for a new group.
  const bool fresh = g == 0;
  if (fresh) g = c;
  insertContext(g, c, 0, kNoPriority);
  if (fresh) {
    // The sizes are stored for a new group alone; a context joining an existing group has its list
    // ignored.
    m_groups[g].fwlSpillFillSizes = sizes;
    OrmandLog::log(4, " <V> FWL: registered group context %u with %zu fwlSpillFillSizes entries\n", g, sizes.size());
  } else {
    OrmandLog::log(4, " <V> FWL: added context %u to group %u\n", c, g);
  }
}

// The reference survives later insertions, since unordered_map does not move its elements on a
// rehash. It ends when removeGroup erases the group.
ContextGroup& ContextGroupRegistry::getGroup(uint32_t g) { return m_groups[g]; }

bool ContextGroupRegistry::hasGroup(uint32_t g) const { return m_groups.count(g) != 0; }

void ContextGroupRegistry::removeGroup(uint32_t g) {
  auto it = m_groups.find(g);
  if (it == m_groups.end()) return;
  // Runs the buffer's release function while the group is still in the map, before the rest of its
  // fields are destroyed.
  it->second.ownedBuffer.reset();
  m_groups.erase(it);
}

// Asking about an unknown id creates the group, after which registerSharedWeightsGroup refuses
// that id. Use hasGroup first where that matters.
bool ContextGroupRegistry::isGroupBufferAllocated(uint32_t g) { return m_groups[g].isSharedBufferAllocated; }

// A result of 0 covers both an unknown group and one registered without a size, as
// registerFwlGroupContext does.
uint64_t ContextGroupRegistry::getGroupBufferSize(uint32_t g) const {
  auto it = m_groups.find(g);
  return it == m_groups.end() ? 0 : it->second.bufferSize;
}

std::optional<uint32_t> ContextGroupRegistry::getGroupPriority(uint32_t g) { return m_groups[g].groupPriority; }

bool ContextGroupRegistry::isGroupEmpty(uint32_t g) { return m_groups[g].contexts.empty(); }

// Touches the group's set alone. The context gets no offset here, and findGroupOfContext does not
// learn of it.
void ContextGroupRegistry::addContext(uint32_t g, uint32_t c) { m_groups[g].contexts.insert(c); }

// On failure g keeps the caller's value, so the return value has to be tested before g is used.
bool ContextGroupRegistry::findGroupOfContext(uint32_t c, uint32_t& g) const {
  auto it = m_contextToGroup.find(c);
  if (it == m_contextToGroup.end()) {
    OrmandLog::log(4, " <V> No groupId found for this context:0x%x\n", c);
    return false;
  }
  g = it->second;
  return true;
}

uint64_t ContextGroupRegistry::getPhysAddrOffset(uint32_t c) {
  auto it = m_physAddrOffsets.find(c);
  if (it == m_physAddrOffsets.end()) {
    OrmandLog::log(1, " <E> Context Id %llu has no physical address offset\n", ull(c));
    // Records the fallback, so a second query for the same context returns 0 without logging
    // again. Since 0 is also the offset of a group's first context, the result alone does not tell
    // the two apart.
    m_physAddrOffsets[c] = 0;
    return 0;
  }
  return it->second;
}

// Null means that either the group or the device is absent. The pointer refers into the map and is
// valid until that device entry or its group is erased.
const DeviceEntry* ContextGroupRegistry::findDevice(uint32_t g, const DevKey& key) const {
  auto it = m_groups.find(g);
  if (it == m_groups.end()) return nullptr;
  auto d = it->second.devices.find(key);
  return d == it->second.devices.end() ? nullptr : &d->second;
}

bool ContextGroupRegistry::hasDevice(uint32_t g, const DevKey& key) const { return findDevice(g, key) != nullptr; }

// An unknown device yields false, not true, so false does not prove that contexts remain.
bool ContextGroupRegistry::isDeviceEmpty(uint32_t g, const DevKey& key) const {
  const DeviceEntry* d = findDevice(g, key);
  return d && d->ctxList.empty();
}

// Creates both the group and the device entry when absent, with address 0, which stands for no
// buffer.
bool ContextGroupRegistry::hasDeviceBuffer(uint32_t g, const DevKey& key) {
  return m_groups[g].devices[key].bufferAddress != 0;
}

bool ContextGroupRegistry::isDeviceBufferAllocated(uint32_t g, const DevKey& key) const {
  auto it = m_groups.find(g);
  // The group flag and the device address are separate conditions: addDevice sets an address
  // without raising the flag.
  if (it == m_groups.end() || !it->second.isSharedBufferAllocated) {
    OrmandLog::log(1, " <E> The buffer is not allocated!\n");
    return false;
  }
  const DeviceEntry* d = findDevice(g, key);
  return d && d->bufferAddress != 0;
}

uint64_t ContextGroupRegistry::getDeviceBuffer(uint32_t g, const DevKey& key) const {
  const DeviceEntry* d = findDevice(g, key);
  return d ? d->bufferAddress : 0;
}

// Creates what is missing. For a known device the address is replaced and the context list kept.
// The context is not added to the group's own set.
void ContextGroupRegistry::addDevice(uint32_t g, uint64_t address, uint32_t c, const DevKey& key) {
  DeviceEntry& d = m_groups[g].devices[key];
  d.bufferAddress = address;
  d.ctxList.insert(c);
}

void ContextGroupRegistry::addContextToDevice(uint32_t g, uint32_t c, const DevKey& key) {
  auto it = m_groups.find(g);
  if (it == m_groups.end()) return;
  auto d = it->second.devices.find(key);
  // In contrast to addDevice, an unknown device is ignored, because there is no address to give a
  // new entry.
  if (d != it->second.devices.end()) d->second.ctxList.insert(c);
}

// The context stays a member of the group, and the device entry stays even when its list becomes
// empty; isDeviceEmpty and removeDevice let the caller finish the job.
void ContextGroupRegistry::removeContextFromDevice(uint32_t g, uint32_t c, const DevKey& key) {
  auto it = m_groups.find(g);
  if (it == m_groups.end()) return;
  auto d = it->second.devices.find(key);
  if (d == it->second.devices.end()) {
    OrmandLog::log(4, " <V> GroupId %d does not contain devKey {%d, %d, %d}\n", static_cast<int>(g),
                   static_cast<int>(key.deviceId), static_cast<int>(key.coreId), static_cast<int>(key.pdId));
    return;
  }
  if (d->second.ctxList.count(c)) {
    OrmandLog::log(4, " <V> Removing context %d from ctxList for devKey {%d, %d, %d}\n", static_cast<int>(c),
                   static_cast<int>(key.deviceId), static_cast<int>(key.coreId), static_cast<int>(key.pdId));
    d->second.ctxList.erase(c);
  }
}

// The address is a plain number, so erasing the entry releases no memory.
void ContextGroupRegistry::removeDevice(uint32_t g, const DevKey& key) {
  auto it = m_groups.find(g);
  if (it != m_groups.end()) it->second.devices.erase(key);
}

void ContextGroupRegistry::removeContext(uint32_t g, uint32_t c, const DevKey& key) {
  auto it = m_groups.find(g);
  if (it == m_groups.end()) return;
  // Membership ends even when the key names no known device. A group left without contexts remains
  // until removeGroup is called.
  it->second.contexts.erase(c);
  OrmandLog::log(4, " <V> Deleted context %llu info from ContextGroup %llu\n", ull(c), ull(g));
  auto d = it->second.devices.find(key);
  if (d != it->second.devices.end()) {
    d->second.ctxList.erase(c);
    OrmandLog::log(4,
                   " <V> Deleted context %llu info from ContextGroup %llu in device (deviceId %llu, coreId %llu, pdId "
                   "%llu)\n",
                   ull(c), ull(g), ull(key.deviceId), ull(key.coreId), ull(key.pdId));
  }
}

void ContextGroupRegistry::registerSharedWeightsGroup(uint32_t g, uint64_t address, uint64_t size, const DevKey& key) {
  if (m_groups.count(g)) {
    OrmandLog::log(1, " <E> Group Id %llu for shared weights already exists\n", ull(g));
    return;
  }
  ContextGroup& group = m_groups[g];
  group.bufferSize = size;
  // One size serves the whole group, while each device has its own address. Such a group starts
  // with no contexts and no priority.
  group.sharedWeightsSize = size;
  group.devices[key].bufferAddress = address;
}

void ContextGroupRegistry::addSharedWeightsDevice(uint32_t g, uint64_t address, const DevKey& key) {
  auto it = m_groups.find(g);
  if (it == m_groups.end()) {
    OrmandLog::log(1, " <E> Group Id %llu for shared weights does not exist!\n", ull(g));
    return;
  }
  // Adding the same key again replaces its address.
  it->second.devices[key].bufferAddress = address;
}

uint64_t ContextGroupRegistry::getSharedWeightsBuffer(uint32_t g, const DevKey& key) {
  auto it = m_groups.find(g);
  if (it == m_groups.end()) {
    OrmandLog::log(1, " <E> Group Id %llu for shared weights does not exists\n", ull(g));
    return 0;
  }
  // An unknown device gets an entry with address 0, which is why this method is not const;
  // getSharedWeights answers the same case without adding anything.
  return it->second.devices[key].bufferAddress;
}

SharedWeights ContextGroupRegistry::getSharedWeights(uint32_t g, const DevKey& key) const {
  auto it = m_groups.find(g);
  if (it == m_groups.end()) return {0, 0};
  auto d = it->second.devices.find(key);
  if (d == it->second.devices.end()) return {0, 0};
  return {it->second.sharedWeightsSize, d->second.bufferAddress};
}

}  // namespace zelto::pexil
