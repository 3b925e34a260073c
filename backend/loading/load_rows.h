#pragma once
// The timed rows of the dispatcher: load-context (14) and context-binary (15)
// messages, and the shared timing and profile recording of a timed handler.
#include <cstdint>

#include "backend/transport/message_dispatch.h"

namespace zelto::pexil {

class LoadProfileData;
class FreeProfileData;

// A timed handler: the input cursor, the inout buffer and its length, the
// profiling flag and the profile holder the row created.
typedef uint64_t (*TimedLoadHandler)(zelto::BinaryBuffer& payload, void* flatData, uint32_t flatDataLength,
                                     bool* profilingActive, LoadProfileData* profile);

// Runs a load handler between the row's time stamps and records `event` when
// it succeeded with profiling on. `ownCode`: the recording's own result is
// returned (type 14); otherwise a failed recording gives 5009.
uint64_t runTimedLoad(FlatCall& call, TimedLoadHandler handler, uint32_t event, bool ownCode);

// The context-free handler's form (type 2): its profile is a free profile.
typedef uint64_t (*TimedFreeHandler)(zelto::BinaryBuffer& payload, void* flatData, uint32_t flatDataLength,
                                     bool* profilingActive, FreeProfileData* profile);
// Type 2's timing: event 4002 recorded in the free profile (kind 2); a failed
// recording gives 5009. The row is installed with its handler.
uint64_t runTimedFree(FlatCall& call, TimedFreeHandler handler);

// Installs rows 14 and 15 (also done once while the library loads).
void installLoadRows();

}  // namespace zelto::pexil
