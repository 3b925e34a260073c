#pragma once
// The engine's run records as the run-info query hands them out; the router's
// collectors fetch them and the profiling services read them.
#include <cstdint>
#include <cstring>

namespace zelto::pexil {

// One run of the graph (144 bytes as the run-info query returns it).
struct RunInfoRecord {
  uint8_t bytes[144];
  uint64_t u64(uint32_t at) const {
    uint64_t v;
    std::memcpy(&v, bytes + at, 8);
    return v;
  }
  uint32_t yieldCount() const {
    uint32_t v;
    std::memcpy(&v, bytes + 128, 4);
    return v;
  }
};
static_assert(sizeof(RunInfoRecord) == 144);

// One yield: timer stamps of five moments at 0..32, their cycle stamps at 40..72.
struct RunEventRecord {
  uint64_t stamps[10];
};
static_assert(sizeof(RunEventRecord) == 80);

}  // namespace zelto::pexil
