#pragma once
// The core's info log and a debug-output line of the router's profiling code.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace zelto::pexil {

// One 528-byte info-log entry: code (word 0; 1 a "generated" message), id (word 2), text from byte 16.
struct InfoLogEntry {
  uint8_t bytes[528];
  uint32_t code() const {
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
  }
  uint32_t id() const {
    uint32_t v;
    std::memcpy(&v, bytes + 8, 4);
    return v;
  }
};
static_assert(sizeof(InfoLogEntry) == 528);

void printInfoLog(const std::vector<InfoLogEntry>& entries, const std::map<uint32_t, std::string>& names);
void printDebugLine(uint32_t value, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zelto::pexil
