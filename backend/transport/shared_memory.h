#pragma once
// Mapping the host's shared buffers into the DSP's address space, reserving
// DSP address ranges for them, and the byte counters the memory-usage message
// reports.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/sedu_mem.h"

// Sum of the sizes of the live mappings of sharedMemoryMmap, and the part of it
// at addresses whose upper 32-bit half is not zero.
extern std::atomic<uint64_t> sharedMemoryMappedBytes;
extern std::atomic<uint64_t> sharedMemoryUpperMappedBytes;

// One operation on the buffer `fd`, selected by `mode`. The first slot of the
// list is the 64-bit address word that the operation reads (undoing) or writes
// (mapping, reserving). Undoing operations act only on an address and size
// that this table made and still holds. 0, or 8003 on any failure.
int32_t sharedMemoryMod(int32_t mode, int32_t fd, uint64_t size, uint64_t offset, const std::vector<uint64_t*>& slots,
                        bool detachable);

// Whether `address` lies in a range this side has mapped or registered (and
// still holds); if so, `room` is the bytes from it to that range's end.
bool sharedMemoryRoomAt(uint64_t address, uint64_t& room);

// Whether [address, address + length) lies in one such range.
bool sharedMemoryHolds(uint64_t address, uint64_t length);
// Whether it lies in one DSP address range this side reserved and still
// holds (mapped or not: a reservation is mapped from its records around
// each use).
bool sharedMemoryReservationHolds(uint64_t address, uint64_t length);

// Uses of ranges held here: a live graph's kept buffers, the buffers of a
// message being handled. While a range has a use, undoing it (unmapping,
// deregistering, unmapping inside or releasing a reservation) is refused with
// 8003: the host's unmap never pulls memory from under a graph or a request.
// Given back when this is released or destroyed; one range is counted once.
class SharedMemoryPins {
 public:
  SharedMemoryPins() = default;
  SharedMemoryPins(SharedMemoryPins&& other) noexcept;
  SharedMemoryPins& operator=(SharedMemoryPins&& other) noexcept;
  SharedMemoryPins(const SharedMemoryPins&) = delete;
  SharedMemoryPins& operator=(const SharedMemoryPins&) = delete;
  ~SharedMemoryPins() { release(); }
  // Gives every use back; takes the table's lock when there is one.
  void release() noexcept;
  size_t size() const { return m_count + m_more.size(); }

 private:
  friend struct SharedMemoryPinAccess;
  static constexpr size_t kInline = 8;  // a request's buffers and its tensors' buffers
  uint64_t m_inline[kInline] = {};
  // The entries' counts, valid while the table has not changed since
  // m_generation (else the release finds the entries by serial).
  uint32_t* m_counts[kInline] = {};
  uint64_t m_generation = 0;
  uint32_t m_count = 0;
  std::vector<uint64_t> m_more;
};

// The same look-up, several in a row under one hold of the table: a request's
// buffers and tensors are checked with one lock, not one each. Nothing that
// takes the table's lock may be called while this is alive (nor a
// SharedMemoryPins released).
class SharedMemoryRooms {
 public:
  SharedMemoryRooms();
  SharedMemoryRooms(const SharedMemoryRooms&) = delete;
  SharedMemoryRooms& operator=(const SharedMemoryRooms&) = delete;
  // With `pins`, a range found is also used until they are released (false,
  // as if not found, when the use cannot be recorded).
  bool at(uint64_t address, uint64_t& room, SharedMemoryPins* pins = nullptr) const;

 private:
  std::lock_guard<std::mutex> m_lock;
};

// sharedMemoryHolds and sharedMemoryReservationHolds that also use the range
// found (the mapping, or the reservation) until `pins` are released.
bool sharedMemoryPinMapped(uint64_t address, uint64_t length, SharedMemoryPins& pins);
bool sharedMemoryPinReservation(uint64_t address, uint64_t length, SharedMemoryPins& pins);
// The mapping made inside a reservation at exactly [address, address + size).
bool sharedMemoryPinInner(uint64_t address, uint64_t size, SharedMemoryPins& pins);

int32_t sharedMemoryMmap(int32_t fd, uint64_t size, uint64_t offset, uint64_t* slot, bool setBit0x20,
                         bool useAccess1);
int32_t sharedMemoryMunmap(uint64_t address, uint64_t size);
int32_t sharedMemoryRegister(int32_t fd, uint64_t* slot);

int32_t memRequestMap(uint64_t size, uint32_t access, int32_t fd, uint64_t offset, uint64_t* slot);
int32_t memRequestUnmap(uint64_t address, uint64_t size);

// Through the entry point found by name; without one they do nothing.
uint64_t reserveDspVa(uint64_t size, uint32_t flags);
int32_t mapReservedDspVa(int32_t fd, uint64_t size, uint64_t offset, uint64_t reserved, bool setBit0x20,
                         bool useAccess1);
int32_t unmapReservedDspVa(uint64_t address, uint64_t size);
int32_t unreserveDspVa(uint64_t address, uint64_t size);

typedef int (*MemRequestFn)(Sedu_mem_request_t*);

// The memory-request entry point, looked up by name once per process.
struct MemRequestEntryCache {
  MemRequestFn entry = nullptr;
  std::mutex mutex;
  bool looked = false;
};

bool isMemRequestAvailable();
MemRequestEntryCache& getMemRequestEntry();
