/*
 * One zero-filled vector serves as both the host's buffer and the memory the profile writes to, so
 * tests call attach first, run the code and then read the results by byte offset. The builders
 * fill their stamps with squares, which makes differences between neighbouring words distinct.
 */
#pragma once
// Execute records laid out as the host lays them, with guard bytes behind the
// record, and small builders of the engine's run, yield and trace records.
#include <cstdint>
#include <cstring>
#include <vector>

#include "backend/profiling/execute_profile_data.h"
#include "backend/profiling/op_profile.h"
#include "engine/graph/graph.h"

namespace zp_test {

// Differs from zero, so that even a stray write of zeros past the record is noticed.
constexpr uint8_t kGuard = 0xA5;
// More than two linting records of 208 bytes, so an overrun of that size still lands in memory the
// test owns.
constexpr uint32_t kGuardBytes = 512;

// Copying avoids the alignment and aliasing rules that a pointer cast would have to meet at
// arbitrary offsets.
inline uint32_t u32(const uint8_t* p, uint64_t at) {
  uint32_t v;
  std::memcpy(&v, p + at, 4);
  return v;
}
inline uint64_t u64(const uint8_t* p, uint64_t at) {
  uint64_t v;
  std::memcpy(&v, p + at, 8);
  return v;
}
inline void put32(uint8_t* p, uint64_t at, uint32_t v) { std::memcpy(p + at, &v, 4); }
inline void put64(uint8_t* p, uint64_t at, uint64_t v) { std::memcpy(p + at, &v, 8); }

// A host-initialised execute record of N slots (and an op-trace area of `traceCapacity` when non-zero).
struct ExecuteRecord {
  std::vector<uint8_t> bytes;
  // Length without the guard bytes; this is what attach is told.
  uint32_t size = 0;
  zelto::pexil::ExecuteProfileData profile;

  ExecuteRecord(uint32_t level, uint32_t slots, uint32_t k, uint32_t backend = 1, uint32_t traceCapacity = 0) {
    // With 2 slots and a trace capacity of 304 this gives 1144 + 32 + 24 + 304 = 1504. Without a
    // capacity the 24-byte trace header is left out too.
    size = 1144 + 16 * slots + (traceCapacity ? 24 + traceCapacity : 0);
    bytes.assign(size + kGuardBytes, 0);
    std::memset(bytes.data() + size, kGuard, kGuardBytes);
    zelto::pexil::initExecuteProfileFlatData(bytes.data(), size, slots, traceCapacity ? 1 : 0, traceCapacity);
    zelto::pexil::setProfileFlatDataLevel(bytes.data(), level);
    put32(bytes.data(), 16, k);
    put32(bytes.data(), 20, backend);
  }
  uint8_t* data() { return bytes.data(); }
  // Binds the profile to the vector's memory, so bytes must not be resized afterwards.
  uint32_t attach() { return zelto::pexil::ExecuteProfileData::attach(&profile, bytes.data(), size); }
  bool guardsIntact() const {
    for (uint32_t i = 0; i < kGuardBytes; ++i)
      if (bytes[size + i] != kGuard) return false;
    return true;
  }
  uint32_t set(uint32_t event, uint64_t value, uint64_t opId = ~0ull, uint32_t unit = 3, int32_t reserve = -1) {
    return zelto::pexil::zeltoProfileSetEventValue(&profile, 1, event, value, unit, nullptr, opId, reserve, -1);
  }
};

inline traceevent traceOf(uint64_t opId, uint32_t start, uint32_t end, uint32_t thread = 0) {
  traceevent e{};
  e.start_cycles = start;
  e.end_cycles = end;
  e.tag = thread;
  // Must not be zero, because an event without an address is not taken for an op.
  e.exec_address = 0x1000;
  e.op_id = opId;
  return e;
}

inline opinfo infoOf(uint64_t opId, uint32_t flags, int32_t mainCheckpoint = -1, int32_t vectorCheckpoint = -1) {
  opinfo i{};
  i.op_id = opId;
  // The default of -1 becomes 0xFFFFFFFF here and means that there is no checkpoint to match.
  i.gate = static_cast<uint32_t>(mainCheckpoint);
  i.done = static_cast<uint32_t>(vectorCheckpoint);
  i.flags = flags;
  return i;
}

inline zelto::pexil::RunInfoRecord runOf(uint32_t yields, uint64_t base = 1000) {
  zelto::pexil::RunInfoRecord r{};
  // Sixteen words fill bytes 0 to 127 and the yield count follows at 128. Words 2 and 3 differ by
  // 35 and words 4 and 5 by 63, whatever the base.
  for (uint32_t i = 0; i < 16; ++i) put64(r.bytes, 8 * i, base + 7 * i * i);
  put32(r.bytes, 128, yields);
  return r;
}

inline zelto::pexil::RunEventRecord yieldOf(uint64_t base) {
  zelto::pexil::RunEventRecord e{};
  for (uint32_t i = 0; i < 10; ++i) e.stamps[i] = base + i * i * 3;
  return e;
}

}  // namespace zp_test
