#pragma once
// Op-trace buffers: the 24-byte header after the N op slots of an execute
// record and the self-describing blob of trace, name and run records after it.
#include <cstdint>
#include <vector>

#include "backend/profiling/op_profile.h"
#include "backend/profiling/profile_objects.h"

namespace zelto::pexil {

constexpr uint32_t kOptraceBlobFixedBytes = 304;

// Bytes of the blob for T trace records, E run events and a name of L characters.
constexpr uint64_t optraceBlobBytes(uint64_t t, uint64_t e, uint64_t l) {
  return (l & ~uint64_t{7}) + 80 * e + 32 * t + kOptraceBlobFixedBytes;
}

void getOptraceBuffer(void* record, uint8_t** header, uint8_t** buffer);

// `length` is what the request carried at `record`; the blob is checked
// against it, the size word and the header's capacity.
uint32_t buildProfileBuffers(void* record, uint32_t length, const std::vector<traceevent>& trace,
                             const std::vector<RunEventRecord>& runEvents, const std::vector<RunInfoRecord>& runs,
                             uint32_t traceWord, uint32_t reference1, uint32_t reference2, uint64_t runTag,
                             const char* graphName);

uint32_t collectOpTraceProfile(ProfileObject* handle, const std::vector<traceevent>& trace,
                               const std::vector<RunEventRecord>& runEvents, const std::vector<RunInfoRecord>& runs,
                               uint32_t traceWord, uint32_t reference1, uint32_t reference2, uint64_t runTag,
                               const char* graphName, uint32_t opSlots);

}  // namespace zelto::pexil
