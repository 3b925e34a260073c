/*
 * Maps the host's shared buffers into the DSP's address space and undoes those mappings, keeping a
 * table of what was made so that an address handed back is acted on only if it is still held.
 * Control enters through sharedMemoryMod, which takes the table's mutex, picks a mode function and
 * leaves the result in the first slot. Look-ups scan a flat list derived from the tables and
 * remade after each mode operation. A SharedMemoryPins counts uses on table entries, and an entry
 * with live uses refuses to be undone. Plain mappings call Sedu_mem_request directly, while
 * reservations go through an entry point found by name.
 */
#include "backend/transport/shared_memory.h"

#include <algorithm>
#include <cstring>

#include "engine/os/ormand_log.h"
#include "platform/loader.h"

std::atomic<uint64_t> sharedMemoryMappedBytes{0};
std::atomic<uint64_t> sharedMemoryUpperMappedBytes{0};

namespace {

// The one failure value of sharedMemoryMod. The functions below it return -1 or the platform's
// status, which the mode functions turn into this.
constexpr int32_t kFailed = 8003;

bool upperHalf(uint64_t address) { return (address >> 32) != 0; }

// What this side mapped, registered and reserved. The host hands addresses
// back through its messages; only ranges held here reach the platform's
// unmapping and release.
struct Held {
  // An entry can change kind in place: mode 3 turns kMappedRegistered into kRegistered, and mode 5
  // turns it into kMapped when the reference was given back but the unmapping failed.
  enum Kind { kMapped, kMappedRegistered, kRegistered, kReserved };
  Kind kind;
  int32_t fd;
  uint64_t address;  // what the caller's slot received
  uint64_t size;
  uint64_t mapped;   // kMappedRegistered: the mapping made here
  uint64_t serial = 0;  // names the entry for its uses
  uint32_t pins = 0;    // live uses (SharedMemoryPins): while any, it is not undone
};
// A mapping placed inside a kReserved entry. `reservation` is that entry's base address, by which
// unreserveMode finds the mappings that go away with it.
struct InnerMapping {
  uint64_t reservation;
  uint64_t address;
  uint64_t size;
  uint64_t serial = 0;
  uint32_t pins = 0;
};

// Guards both tables, their use counts, the serials, the flat list and the generation. It is not
// recursive, so a thread holding it must not enter a function that locks it again.
std::mutex g_heldMutex;
std::vector<Held> g_held;
std::vector<InnerMapping> g_inner;
uint64_t g_nextSerial = 1;

// Call with g_heldMutex held. Both tables draw from this one counter, so a serial names one entry
// across the two, and an entry that changes kind keeps its serial.
uint64_t nextSerial() { return g_nextSerial++; }

// The ranges a look-up answers for, in the order it tries them (each held
// range but the reservations, a mapped registration's own mapping after its
// address, then the mappings inside reservations): every request looks up
// its buffers and tensors here, so it scans one flat list. Remade under the
// mutex after every change of the two tables; when it could not be remade,
// the look-up walks the tables themselves.
struct Room {
  uint64_t base;
  uint64_t size;
  uint64_t serial;
  uint32_t* pins;  // the entry's count; valid until the tables change (and the list is remade)
};
std::vector<Room> g_rooms;
bool g_roomsWhole = true;
// Counts every change of the tables (the list is remade after each): a
// holder that took its uses in this generation finds their counts where it
// left them.
uint64_t g_generation = 1;

// The generation moves on first, even if the list then cannot be built, because a change to either
// vector may have moved the counts that holders point to. An allocation failure only clears
// g_roomsWhole, and look-ups then walk the tables.
void remakeRooms() noexcept {
  ++g_generation;
  try {
    g_rooms.clear();
    for (Held& h : g_held) {
      // Reserved address space has no memory behind it until something is mapped inside, so only
      // the inner mappings are listed.
      if (h.kind == Held::kReserved) continue;
      g_rooms.push_back({h.address, h.size, h.serial, &h.pins});
      if (h.kind == Held::kMappedRegistered) g_rooms.push_back({h.mapped, h.size, h.serial, &h.pins});
    }
    for (InnerMapping& m : g_inner) g_rooms.push_back({m.address, m.size, m.serial, &m.pins});
    g_roomsWhole = true;
  } catch (...) {
    g_roomsWhole = false;
  }
}

// Remakes the list on every way out of a change, while the mutex is still held.
struct RoomsRemade {
  RoomsRemade() = default;
  RoomsRemade(const RoomsRemade&) = delete;
  RoomsRemade& operator=(const RoomsRemade&) = delete;
  ~RoomsRemade() { remakeRooms(); }
};

// [a, a + n) inside [b, b + m), without wrapping.
bool inside(uint64_t a, uint64_t n, uint64_t b, uint64_t m) { return a >= b && n <= m && a - b <= m - n; }
// Written with differences so that a sum cannot wrap. Ranges that only touch do not overlap: for
// 0x1000 bytes at 0x1000 against 0x2000, b - a is 0x1000, which is not below n.
bool overlaps(uint64_t a, uint64_t n, uint64_t b, uint64_t m) { return a < b ? b - a < n : a - b < m; }

// Returns the first match in table order, or end(). Size and fd count only when their flags are
// set. The iterator holds until g_held next grows or shrinks.
std::vector<Held>::iterator findHeld(bool (*kindOk)(Held::Kind), uint64_t address, uint64_t size, int32_t fd,
                                     bool matchSize, bool matchFd) {
  for (auto it = g_held.begin(); it != g_held.end(); ++it)
    if (kindOk(it->kind) && it->address == address && (!matchSize || it->size == size) && (!matchFd || it->fd == fd))
      return it;
  return g_held.end();
}

void logNotHeld(int32_t mode, uint64_t address, uint64_t size) {
  OrmandLog::log(1, " <E> sharedMemoryMod mod %d: 0x%llx (%llu bytes) is not a range this side holds\n", mode,
                 static_cast<unsigned long long>(address), static_cast<unsigned long long>(size));
}

// A range a live graph keeps or a message being handled uses is not undone:
// the unmap is refused (8003) and may be sent again once the graph is freed.
bool refusedInUse(int32_t mode, uint64_t address, uint64_t size, uint32_t pins) {
  if (pins == 0) return false;
  OrmandLog::log(1, " <E> sharedMemoryMod mod %d: 0x%llx (%llu bytes) is in use by a graph or a request here\n", mode,
                 static_cast<unsigned long long>(address), static_cast<unsigned long long>(size));
  return true;
}

// Starts from an all-zero record, so a field that the caller does not fill reaches the platform as
// zero.
Sedu_mem_request_t request(uint8_t kind) {
  Sedu_mem_request_t r;
  std::memset(&r, 0, sizeof r);
  r.type = kind;
  return r;
}

// Gives one of four values: 3 by default, 1 with useAccess1, and 0x23 or 0x21 when bit 0x20 is
// added.
uint32_t accessOf(bool setBit0x20, bool useAccess1) { return (useAccess1 ? 1u : 3u) | (setBit0x20 ? 0x20u : 0u); }

// The entry point, or null after the line of the operation that needed it.
MemRequestFn entryFor(const char* failureText) {
  // This call also performs the look-up by name, so it has to come before the entry is read.
  if (!isMemRequestAvailable()) return nullptr;
  MemRequestFn fn = getMemRequestEntry().entry;
  if (!fn) OrmandLog::log(1, failureText, -1);
  return fn;
}

// The entry is recorded only after the mapping succeeded, under the address the platform wrote to
// the slot. That address and the size are what mode 3 must send back.
int32_t mapMode(int32_t fd, uint64_t size, uint64_t offset, uint64_t* slot, bool bit0x20, bool access1) {
  if (sharedMemoryMmap(fd, size, offset, slot, bit0x20, access1) != 0) return kFailed;
  g_held.push_back({Held::kMapped, fd, *slot, size, 0, nextSerial()});
  return 0;
}

// Address and size must both match a held entry exactly, so part of a mapping cannot be undone.
// The fd is not compared and serves only the log lines.
int32_t unmapMode(int32_t fd, uint64_t size, uint64_t* slot) {
  auto it = findHeld([](Held::Kind k) { return k == Held::kMapped || k == Held::kMappedRegistered; }, *slot, size, fd,
                     true, false);
  if (it == g_held.end()) {
    logNotHeld(3, *slot, size);
    OrmandLog::log(1, " <%c> sharedMemoryMod munmap %d failed\n", 'E', fd);
    return kFailed;
  }
  if (refusedInUse(3, *slot, size, it->pins)) {
    OrmandLog::log(1, " <%c> sharedMemoryMod munmap %d failed\n", 'E', fd);
    return kFailed;
  }
  // After mode 4 the slot names the registered address; the mapping made here
  // is the one to undo, and the reference stays for mode 5.
  const uint64_t address = it->kind == Held::kMappedRegistered ? it->mapped : *slot;
  if (sharedMemoryMunmap(address, size) != 0) {
    OrmandLog::log(1, " <%c> sharedMemoryMod munmap %d failed\n", 'E', fd);
    return kFailed;
  }
  // The registration outlives the mapping, so the entry stays as kRegistered under the same
  // address and serial. Resetting its use count to zero loses nothing, since an entry with uses
  // was refused above.
  if (it->kind == Held::kMappedRegistered)
    *it = {Held::kRegistered, it->fd, it->address, it->size, 0, it->serial};
  else
    g_held.erase(it);
  return 0;
}

// Two steps, with the first undone if the second fails. The slot ends up with the registered
// address, so the mapping's own address has to be kept separately for the later unmap.
int32_t mapAndRegisterMode(int32_t fd, uint64_t size, uint64_t offset, uint64_t* slot) {
  if (sharedMemoryMmap(fd, size, offset, slot, true, false) != 0) {
    OrmandLog::log(1, " <%c> sharedMemoryMod mmap %d failed\n", 'E', fd);
    return kFailed;
  }
  // Saved before sharedMemoryRegister overwrites the slot; without it the mapping could no longer
  // be undone.
  uint64_t mapped = *slot;
  if (sharedMemoryRegister(fd, slot) != 0) {
    OrmandLog::log(1, " <%c> sharedMemoryMod register %d failed, unmap buffer\n", 'E', fd);
    sharedMemoryMunmap(mapped, size);
    return kFailed;
  }
  g_held.push_back({Held::kMappedRegistered, fd, *slot, size, mapped, nextSerial()});
  return 0;
}

// Matches on fd and address. The size must also match for kMappedRegistered, whose mapping is
// undone here, but it is ignored for kRegistered, where only a reference is given back.
int32_t deregisterMode(int32_t fd, uint64_t size, uint64_t* slot) {
  OrmandLog::log(3, " <%c> sharedMemoryDeregister %d\n", 'I', fd);
  auto it = g_held.end();
  for (auto i = g_held.begin(); i != g_held.end(); ++i)
    if (i->fd == fd && i->address == *slot &&
        (i->kind == Held::kRegistered || (i->kind == Held::kMappedRegistered && i->size == size))) {
      it = i;
      break;
    }
  if (it == g_held.end()) {
    logNotHeld(5, *slot, size);
    OrmandLog::log(1, " <%c> sharedMemoryMod deregister fd %d failed\n", 'E', fd);
    return kFailed;
  }
  // Giving the reference back lets the framework unmap it: not while in use.
  if (refusedInUse(5, *slot, size, it->pins)) {
    OrmandLog::log(1, " <%c> sharedMemoryMod deregister fd %d failed\n", 'E', fd);
    return kFailed;
  }
  // The reference goes first. If that fails, the entry is untouched and the request can be
  // repeated.
  if (Sedu_mmap_put(fd) != 0) {
    OrmandLog::log(1, " <%c> Sedu_mmap_put failed, %d is invalid\n", 'E', fd);
    OrmandLog::log(1, " <%c> sharedMemoryMod deregister fd %d failed\n", 'E', fd);
    return kFailed;
  }
  if (it->kind == Held::kRegistered) {
    // The mapping is the framework's own: only the reference was ours.
    g_held.erase(it);
    return 0;
  }
  // From here the reference is already gone, so on failure the entry is rewritten as a plain
  // mapping under its own address. Left as it was, a repeated mode 5 would give the reference back
  // twice.
  if (sharedMemoryMunmap(it->mapped, it->size) != 0) {
    OrmandLog::log(1, " <%c> sharedMemoryMod munmap fd %d failed\n", 'E', fd);
    *it = {Held::kMapped, fd, it->mapped, it->size, 0, it->serial};  // the reference is gone; mode 3 may still unmap
    return kFailed;
  }
  g_held.erase(it);
  return 0;
}

int32_t registerMode(int32_t fd, uint64_t size, uint64_t* slot) {
  if (sharedMemoryRegister(fd, slot) != 0) return kFailed;
  g_held.push_back({Held::kRegistered, fd, *slot, size, 0, nextSerial()});
  return 0;
}

// The slot is written even on failure and then holds 0, which reserveDspVa uses as its failure
// value. A reservation belongs to no buffer, hence the fd of -1.
int32_t reserveMode(uint64_t size, uint32_t flags, uint64_t* slot) {
  uint64_t address = reserveDspVa(size, flags);
  *slot = address;
  if (address == 0) return kFailed;
  g_held.push_back({Held::kReserved, -1, address, size, 0, nextSerial()});
  return 0;
}

// The target comes from the slot and must lie wholly inside one reservation, clear of what is
// already mapped. With 0x4000 bytes reserved at 0x10000 and 0x1000 mapped at its start, 0x1000
// bytes at 0x11000 are accepted, while the same size at 0x10800 is refused.
int32_t mapReservedMode(int32_t mode, int32_t fd, uint64_t size, uint64_t offset, uint64_t* slot, bool bit0x20,
                        bool access1) {
  if (!isMemRequestAvailable()) {
    // Without the entry point nothing is mapped: not a success.
    OrmandLog::log(1, " <E> Map reserved DSP VA failed, err = %d\n", -1);
    return kFailed;
  }
  const uint64_t address = *slot;
  auto res = g_held.end();
  for (auto i = g_held.begin(); i != g_held.end(); ++i)
    if (i->kind == Held::kReserved && inside(address, size, i->address, i->size)) res = i;
  // An empty range is refused outright; it would pass the overlap test in places and leave an
  // entry covering no address.
  bool free = size != 0 && res != g_held.end();
  for (const InnerMapping& m : g_inner)
    if (free && overlaps(address, size, m.address, m.size)) free = false;
  if (!free) {
    logNotHeld(mode, address, size);
    return kFailed;
  }
  if (mapReservedDspVa(fd, size, offset, address, bit0x20, access1) != 0) return kFailed;
  // Links the mapping to its reservation by base address. The slot is not written, because the
  // caller chose the address.
  g_inner.push_back({res->address, address, size, nextSerial()});
  return 0;
}

// Only a mapping made with this exact address and size is undone. Its own uses are checked here,
// not those of the surrounding reservation.
int32_t unmapReservedMode(uint64_t size, uint64_t* slot) {
  if (!isMemRequestAvailable()) return 0;  // nothing can have been mapped into a reservation
  for (auto it = g_inner.begin(); it != g_inner.end(); ++it) {
    if (it->address != *slot || it->size != size) continue;
    if (refusedInUse(13, *slot, size, it->pins)) return kFailed;
    if (unmapReservedDspVa(*slot, size) != 0) return kFailed;
    g_inner.erase(it);
    return 0;
  }
  logNotHeld(13, *slot, size);
  return kFailed;
}

int32_t unreserveMode(uint64_t size, uint64_t* slot) {
  if (!isMemRequestAvailable()) return 0;  // nothing can have been reserved
  auto it = findHeld([](Held::Kind k) { return k == Held::kReserved; }, *slot, size, -1, true, false);
  if (it == g_held.end()) {
    logNotHeld(14, *slot, size);
    return kFailed;
  }
  // The release takes whatever is still mapped inside with it.
  const uint64_t reservation = it->address;
  // Adds up the uses of the reservation and of the mappings inside it. With none on the
  // reservation itself and 1 and 2 on two inner mappings, the sum is 3 and the release is refused.
  uint32_t pins = it->pins;
  for (const InnerMapping& m : g_inner)
    if (m.reservation == reservation) pins += m.pins;
  if (refusedInUse(14, *slot, size, pins)) return kFailed;
  // The platform is asked before the tables change, so a failed release leaves the reservation and
  // its inner mappings on record.
  if (unreserveDspVa(*slot, size) != 0) return kFailed;
  std::erase_if(g_inner, [&](const InnerMapping& m) { return m.reservation == reservation; });
  g_held.erase(it);
  return 0;
}

}  // namespace

MemRequestEntryCache& getMemRequestEntry() {
  static MemRequestEntryCache cache;
  return cache;
}

// Looks the symbol up on the first call and remembers the answer, including a null one, so an
// absent entry point is logged once and not searched for again.
bool isMemRequestAvailable() {
  MemRequestEntryCache& c = getMemRequestEntry();
  std::lock_guard<std::mutex> g(c.mutex);
  if (!c.looked) {
    c.entry = reinterpret_cast<MemRequestFn>(zp_dlsym(ZP_DL_DEFAULT, "Sedu_mem_request"));
    c.looked = true;
    if (!c.entry) OrmandLog::log(3, " <%c> Sedu_mem_request not supported on this platform\n", 'I');
  }
  return c.entry != nullptr;
}

// Address 0 leaves the placement to the platform. The slot must not be null, and it is written
// even on failure, with whatever out_addr then holds.
int32_t memRequestMap(uint64_t size, uint32_t access, int32_t fd, uint64_t offset, uint64_t* slot) {
  Sedu_mem_request_t r = request(SEDU_MEM_MAP);
  r.map.addr = 0;
  r.map.length = size;
  r.map.prot = access;
  r.map.flags = 0;
  r.map.fd = fd;
  r.map.offset = offset;
  r.map.out_addr = 0;
  int32_t status = Sedu_mem_request(&r);
  *slot = r.map.out_addr;
  if (status != 0) OrmandLog::log(1, " <E> Sedu map failed.\n");
  return status;
}

int32_t memRequestUnmap(uint64_t address, uint64_t size) {
  Sedu_mem_request_t r = request(SEDU_MEM_UNMAP);
  r.unmap.addr = address;
  r.unmap.length = size;
  int32_t status = Sedu_mem_request(&r);
  if (status != 0) OrmandLog::log(1, " <E> Sedu unmap failed.\n");
  return status;
}

int32_t sharedMemoryMmap(int32_t fd, uint64_t size, uint64_t offset, uint64_t* slot, bool setBit0x20,
                         bool useAccess1) {
  if (!slot) {
    OrmandLog::log(1, " <%c> Error: dspVA points to nullptr\n", 'E');
    return -1;
  }
  if (memRequestMap(size, accessOf(setBit0x20, useAccess1), fd, offset, slot) != 0) {
    OrmandLog::log(1, " <E> sharedMemoryMmap failed for fd %d size %llu\n", fd, static_cast<unsigned long long>(size));
    return -1;
  }
  // Counted only after success. Relaxed order is enough for plain totals that publish no other
  // data. Registrations and mappings inside reservations do not pass through here and are not
  // counted.
  sharedMemoryMappedBytes.fetch_add(size, std::memory_order_relaxed);
  if (upperHalf(*slot)) sharedMemoryUpperMappedBytes.fetch_add(size, std::memory_order_relaxed);
  return 0;
}

// The size is subtracted as given, so it must equal the size that was mapped or the totals drift.
// The address must likewise be the mapped one, as its upper half decides whether the second
// counter changes.
int32_t sharedMemoryMunmap(uint64_t address, uint64_t size) {
  OrmandLog::log(3, " <%c> Sedu_munmap %llu\n", 'I', static_cast<unsigned long long>(address));
  int32_t status = memRequestUnmap(address, size);
  if (status != 0) {
    OrmandLog::log(1, " <E> sharedMemoryMunmap failed.\n");
    return status;
  }
  sharedMemoryMappedBytes.fetch_sub(size, std::memory_order_relaxed);
  if (upperHalf(address)) sharedMemoryUpperMappedBytes.fetch_sub(size, std::memory_order_relaxed);
  return 0;
}

// On success this side holds a reference on the fd's mapping, which mode 5 gives back with
// Sedu_mmap_put. No byte counter changes.
int32_t sharedMemoryRegister(int32_t fd, uint64_t* slot) {
  OrmandLog::log(3, " <%c> sharedMemoryRegister %d\n", 'I', fd);
  if (!slot) {
    OrmandLog::log(1, " <%c> sharedMemoryRegister failed, invalid va\n", 'E');
    return -1;
  }
  void* va = nullptr;
  if (Sedu_mmap_get(fd, &va, nullptr) != 0) {
    OrmandLog::log(1, " <%c> Sedu_mmap_get failed, %d is invalid\n", 'E', fd);
    return -1;
  }
  // A pointer-sized write: the upper half of the slot keeps the caller's value.
  std::memcpy(slot, &va, sizeof va);
  OrmandLog::log(3, " <%c> Sedu_mmap_get OK, returned pexilVA: %p\n", 'I', va);
  return 0;
}

// Returns the reserved address, or 0 both when the entry point is absent and when the platform
// refuses.
uint64_t reserveDspVa(uint64_t size, uint32_t flags) {
  if (!isMemRequestAvailable()) return 0;
  MemRequestFn fn = entryFor(" <E> Reservation of DSP VA failed, err = %d\n");
  if (!fn) return 0;
  Sedu_mem_request_t r = request(SEDU_RESERVE_VA);
  r.reserve_va.length = size;
  r.reserve_va.alignment_kind = 1;  // access value
  r.reserve_va.region_kind = flags;
  r.reserve_va.out_addr = 0;
  int status = fn(&r);
  if (status != 0) {
    OrmandLog::log(1, " <E> Reservation of DSP VA failed, err = %d\n", status);
    return 0;
  }
  return r.reserve_va.out_addr;
}

int32_t mapReservedDspVa(int32_t fd, uint64_t size, uint64_t offset, uint64_t reserved, bool setBit0x20,
                         bool useAccess1) {
  // Returns 0 although nothing was mapped, so a caller that needs the mapping has to ask
  // isMemRequestAvailable first, as mapReservedMode does.
  if (!isMemRequestAvailable()) return 0;
  MemRequestFn fn = entryFor(" <E> Map reserved DSP VA failed, err = %d\n");
  if (!fn) return -1;
  Sedu_mem_request_t r = request(SEDU_MEM_MAP);
  r.map.addr = reserved;
  r.map.length = size;
  r.map.prot = accessOf(setBit0x20, useAccess1);
  r.map.flags = 0;
  r.map.fd = fd;
  r.map.offset = offset;
  r.map.out_addr = 0;
  int status = fn(&r);
  if (status != 0) OrmandLog::log(1, " <E> Map reserved DSP VA failed, err = %d\n", status);
  return status;
}

int32_t unmapReservedDspVa(uint64_t address, uint64_t size) {
  if (!isMemRequestAvailable()) return 0;
  MemRequestFn fn = entryFor(" <E> Unmap reserved DSP VA failed, err = %d\n");
  if (!fn) return -1;
  Sedu_mem_request_t r = request(SEDU_MEM_UNMAP);
  r.unmap.addr = address;
  r.unmap.length = size;
  int status = fn(&r);
  if (status != 0) OrmandLog::log(1, " <E> Unmap reserved DSP VA failed, err = %d\n", status);
  return status;
}

int32_t unreserveDspVa(uint64_t address, uint64_t size) {
  if (!isMemRequestAvailable()) return 0;
  MemRequestFn fn = entryFor(" <E> Unreserve DSP VA failed, err = %d\n");
  if (!fn) return -1;
  Sedu_mem_request_t r = request(SEDU_UNRESERVE_VA);
  r.unreserve_va.addr = address;
  r.unreserve_va.length = size;
  int status = fn(&r);
  if (status != 0) OrmandLog::log(1, " <E> Unreserve DSP VA failed, err = %d\n", status);
  return status;
}

// Under g_heldMutex: what a SharedMemoryPins records.
struct SharedMemoryPinAccess {
  static bool has(const SharedMemoryPins& p, uint64_t serial) {
    for (uint32_t i = 0; i < p.m_count; ++i)
      if (p.m_inline[i] == serial) return true;
    return std::find(p.m_more.begin(), p.m_more.end(), serial) != p.m_more.end();
  }
  // One use of the entry `serial` counted in `*count`; false when it cannot be
  // recorded. Every tensor of a request is looked up: the few ranges a request
  // names are found in the inline slots.
  static bool add(SharedMemoryPins& p, uint64_t serial, uint32_t* count) noexcept {
    // A range already used by this holder is not counted again, so one release balances it however
    // many tensors lie in it.
    for (uint32_t i = 0; i < p.m_count; ++i)
      if (p.m_inline[i] == serial) return true;
    // Takes an inline slot while one is free. The count's address is trusted only if all inline
    // uses come from one generation: uses taken in generations 5 and 7 set m_generation to 0,
    // which g_generation, starting at 1 and growing, does not match.
    if (p.m_count < SharedMemoryPins::kInline && *count != UINT32_MAX) {
      // Uses taken in another generation are given back by serial.
      if (p.m_count == 0 && p.m_more.empty())
        p.m_generation = g_generation;
      else if (p.m_generation != g_generation)
        p.m_generation = 0;
      p.m_counts[p.m_count] = count;
      p.m_inline[p.m_count++] = serial;
      ++*count;
      return true;
    }
    return addMore(p, serial, count);
  }
  // Reached when the inline slots are full or the count is at its maximum, and kept out of line so
  // the common path stays short. The serial is stored before the count rises, so a failed
  // allocation leaves no use that nobody would give back.
  __attribute__((noinline)) static bool addMore(SharedMemoryPins& p, uint64_t serial, uint32_t* count) noexcept {
    if (has(p, serial)) return true;
    if (*count == UINT32_MAX) return false;
    try {
      p.m_more.push_back(serial);
    } catch (...) {
      return false;
    }
    ++*count;
    return true;
  }
  // Finds the entry by serial, which still works after the vectors have moved their elements. A
  // serial no longer in either table is ignored.
  static void dropOne(uint64_t serial) {
    for (Held& h : g_held)
      if (h.serial == serial) {
        if (h.pins) --h.pins;
        return;
      }
    for (InnerMapping& m : g_inner)
      if (m.serial == serial) {
        if (m.pins) --m.pins;
        return;
      }
  }
  static void release(SharedMemoryPins& p) noexcept {
    // Returning before the lock matters: an empty or moved-from holder can be destroyed while the
    // same thread holds the table through a SharedMemoryRooms.
    if (p.m_count == 0 && p.m_more.empty()) return;
    std::lock_guard<std::mutex> g(g_heldMutex);
    // An unchanged generation means that the tables have not changed since the uses were taken, so
    // the stored pointers still reach the counts. Otherwise they may dangle and the serials are
    // used.
    if (p.m_generation == g_generation) {
      for (uint32_t i = 0; i < p.m_count; ++i)
        if (*p.m_counts[i]) --*p.m_counts[i];
    } else {
      for (uint32_t i = 0; i < p.m_count; ++i) dropOne(p.m_inline[i]);
    }
    // Overflow uses carry no pointer, so they are looked up by serial in either case.
    for (uint64_t serial : p.m_more) dropOne(serial);
    p.m_count = 0;
    p.m_more.clear();
  }
};

// The uses change hands without touching the table, so no lock is taken. The source is emptied, or
// its destructor would give the same uses back a second time.
SharedMemoryPins::SharedMemoryPins(SharedMemoryPins&& other) noexcept
    : m_generation(other.m_generation), m_count(other.m_count), m_more(std::move(other.m_more)) {
  std::copy(other.m_inline, other.m_inline + kInline, m_inline);
  std::copy(other.m_counts, other.m_counts + kInline, m_counts);
  other.m_count = 0;
  other.m_more.clear();
}

SharedMemoryPins& SharedMemoryPins::operator=(SharedMemoryPins&& other) noexcept {
  if (this == &other) return *this;
  // The uses held so far are given back before being overwritten, which takes the table's lock if
  // there are any.
  release();
  std::copy(other.m_inline, other.m_inline + kInline, m_inline);
  std::copy(other.m_counts, other.m_counts + kInline, m_counts);
  m_generation = other.m_generation;
  m_count = other.m_count;
  m_more = std::move(other.m_more);
  other.m_count = 0;
  other.m_more.clear();
  return *this;
}

void SharedMemoryPins::release() noexcept { SharedMemoryPinAccess::release(*this); }

SharedMemoryRooms::SharedMemoryRooms() : m_lock(g_heldMutex) {}

// The first range containing the address answers. For 0x1000 bytes at 0x1000, address 0x1800
// leaves a room of 0x800, while 0x2000 is already outside. If the use cannot be recorded, the
// search moves on to the next range.
bool SharedMemoryRooms::at(uint64_t address, uint64_t& room, SharedMemoryPins* pins) const {
  auto in = [&](uint64_t base, uint64_t size, uint64_t serial, uint32_t* count) {
    if (address < base || address - base >= size) return false;
    if (pins && !SharedMemoryPinAccess::add(*pins, serial, count)) return false;
    room = size - (address - base);
    return true;
  };
  if (g_roomsWhole) {
    for (const Room& r : g_rooms)
      if (in(r.base, r.size, r.serial, r.pins)) return true;
    return false;
  }
  for (Held& h : g_held) {
    if (h.kind == Held::kReserved) continue;  // the mappings inside a reservation are below
    if (in(h.address, h.size, h.serial, &h.pins)) return true;
    if (h.kind == Held::kMappedRegistered && in(h.mapped, h.size, h.serial, &h.pins)) return true;
  }
  for (InnerMapping& m : g_inner)
    if (in(m.address, m.size, m.serial, &m.pins)) return true;
  return false;
}

// The temporary holds the lock until the look-up is done, so the answer describes that moment
// only. Code that needs the range to stay must take a use instead.
bool sharedMemoryRoomAt(uint64_t address, uint64_t& room) { return SharedMemoryRooms().at(address, room); }

bool sharedMemoryHolds(uint64_t address, uint64_t length) {
  uint64_t room = 0;
  return sharedMemoryRoomAt(address, room) && length <= room;
}

bool sharedMemoryPinMapped(uint64_t address, uint64_t length, SharedMemoryPins& pins) {
  // One hold of the lock spans both look-ups, so no unmapping can come between the length check
  // and the taking of the use.
  const SharedMemoryRooms rooms;
  uint64_t room = 0;
  // The length is checked before the use is taken: a range that does not fit takes none.
  return rooms.at(address, room) && length <= room && rooms.at(address, room, &pins);
}

namespace {

// Call with g_heldMutex held; the pointer is good only until the lock is dropped or g_held
// changes.
Held* reservationHolding(uint64_t address, uint64_t length) {
  for (Held& h : g_held)
    if (h.kind == Held::kReserved && inside(address, length, h.address, h.size)) return &h;
  return nullptr;
}

}  // namespace

bool sharedMemoryReservationHolds(uint64_t address, uint64_t length) {
  std::lock_guard<std::mutex> g(g_heldMutex);
  return reservationHolding(address, length) != nullptr;
}

// The use lands on the reservation entry, so mode 14 is refused, but mode 13 may still undo a
// mapping inside it. sharedMemoryPinInner covers that mapping.
bool sharedMemoryPinReservation(uint64_t address, uint64_t length, SharedMemoryPins& pins) {
  std::lock_guard<std::mutex> g(g_heldMutex);
  Held* h = reservationHolding(address, length);
  return h && SharedMemoryPinAccess::add(pins, h->serial, &h->pins);
}

bool sharedMemoryPinInner(uint64_t address, uint64_t size, SharedMemoryPins& pins) {
  std::lock_guard<std::mutex> g(g_heldMutex);
  for (InnerMapping& m : g_inner)
    if (m.address == address && m.size == size) return SharedMemoryPinAccess::add(pins, m.serial, &m.pins);
  return false;
}

// The slot is checked before the lock is taken, so the mode functions can dereference it freely.
// `detachable` only produces a warning and changes nothing else.
int32_t sharedMemoryMod(int32_t mode, int32_t fd, uint64_t size, uint64_t offset, const std::vector<uint64_t*>& slots,
                        bool detachable) {
  OrmandLog::log(3, " <%c> sharedMemoryMod mod: %d, fd %d\n", 'I', mode, fd);
  uint64_t* slot = slots.empty() ? nullptr : slots.front();
  if (detachable) OrmandLog::log(2, " <W> Detachable is not supported on Skel side.\n");
  if (!slot) {
    OrmandLog::log(1, " <%c> Error: dspVA points to nullptr\n", 'E');
    return kFailed;
  }
  std::lock_guard<std::mutex> g(g_heldMutex);
  // Declared after the lock guard and so destroyed before it, which rebuilds the list while the
  // mutex is still held. This also happens on refused and unknown modes, after which earlier uses
  // are given back by serial.
  const RoomsRemade remade;
  switch (mode) {
    // The mapping modes differ only in the access value: 3 for modes 1, 16 and 17, 0x23 for mode
    // 2, 1 for modes 7 and 18, and 0x21 for mode 8.
    case 1: case 16: case 17:
      return mapMode(fd, size, offset, slot, false, false);
    case 2:
      return mapMode(fd, size, offset, slot, true, false);
    case 7: case 18:
      return mapMode(fd, size, offset, slot, false, true);
    case 8:
      return mapMode(fd, size, offset, slot, true, true);
    case 3:
      return unmapMode(fd, size, slot);
    case 4:
      return mapAndRegisterMode(fd, size, offset, slot);
    case 5:
      return deregisterMode(fd, size, slot);
    case 6:
      return registerMode(fd, size, slot);
    // Modes 9 and 23 differ only in the region_kind they pass on, 0 or 2.
    case 9:
      return reserveMode(size, 0, slot);
    case 23:
      return reserveMode(size, 2, slot);
    // The same four access values for mappings inside a reservation: 1 for mode 11, 0x21 for 19, 3
    // for 15 and 0x23 for 20. The mode number is passed along only for the log.
    case 11:
      return mapReservedMode(mode, fd, size, offset, slot, false, true);
    case 19:
      return mapReservedMode(mode, fd, size, offset, slot, true, true);
    case 15:
      return mapReservedMode(mode, fd, size, offset, slot, false, false);
    case 20:
      return mapReservedMode(mode, fd, size, offset, slot, true, false);
    case 13:
      return unmapReservedMode(size, slot);
    case 14:
      return unreserveMode(size, slot);
    default:
      OrmandLog::log(1, " <E> sharedMemoryMod failed unknown mod %d\n", mode);
      return kFailed;
  }
}
