/*
 * Times context loads and frees and turns a failed profile record into a reply code. The rows for
 * messages 14 and 15 pass their handler to a shared wrapper, which makes a profile holder, runs
 * the handler between two timestamps, logs the elapsed time and records it if wanted. The holder
 * lives for one call, so nothing is shared between calls.
 */
#include "backend/loading/load_rows.h"

#include "backend/loading/context_from_bin.h"
#include "backend/loading/graph_creation.h"
#include "backend/profiling/profile_flat_data.h"
#include "backend/transport/dsp_thread.h"

namespace zelto::pexil {

namespace {

constexpr uint64_t kProfileRecordFailed = 5009;

uint64_t loadContextRow(FlatCall& call) { return runTimedLoad(call, &loadContext, 2002, true); }
uint64_t contextBinRow(FlatCall& call) { return runTimedLoad(call, &contextFromBin, 1003, false); }

// The rows are in place before the first message can arrive.
const bool g_rowsInstalled = [] {
  installLoadRows();
  return true;
}();

}  // namespace

uint64_t runTimedLoad(FlatCall& call, TimedLoadHandler handler, uint32_t event, bool ownCode) {
  LoadProfileData profile;
  makeProfileDataHolder(profile.holder);
  bool profiling = false;
  zelto::DspTimestamp start;
  start.setNow();
  uint64_t result = handler(*call.input, call.inout, call.inoutLen, &profiling, &profile);
  // Taken before logging and recording, so neither counts towards the reported time.
  zelto::DspTimestamp end;
  end.setNow();
  logElapsedTime(end, start, getProfileEventName(event));
  // A failed load keeps its handler's code and records nothing; `profiling` stays false unless the
  // handler sets it.
  if (result == 0 && profiling) {
    uint32_t rc = zeltoProfileSetEventValue(&profile, kLoadProfile, event, end.since(start), 1, nullptr, ~0ull, -1, -1);
    // If recording returns 7, message 14 answers 7 but message 15 answers 5009.
    if (ownCode)
      result = rc;
    else if (rc != 0)
      result = kProfileRecordFailed;
  }
  destroyProfileDataHolder(profile.holder);
  return result;
}

// Unlike the load wrapper, the event is fixed and a failed record is always answered with 5009.
uint64_t runTimedFree(FlatCall& call, TimedFreeHandler handler) {
  FreeProfileData profile;
  makeProfileDataHolder(profile.holder);
  bool profiling = false;
  zelto::DspTimestamp start;
  start.setNow();
  uint64_t result = handler(*call.input, call.inout, call.inoutLen, &profiling, &profile);
  zelto::DspTimestamp end;
  end.setNow();
  constexpr uint32_t kEvent = 4002;
  logElapsedTime(end, start, getProfileEventName(kEvent));
  if (result == 0 && profiling &&
      zeltoProfileSetEventValue(&profile, kFreeProfile, kEvent, end.since(start), 1, nullptr, ~0ull, -1, -1) != 0)
    result = kProfileRecordFailed;
  destroyProfileDataHolder(profile.holder);
  return result;
}

void installLoadRows() {
  setFlatHandler(14, &loadContextRow);
  setFlatHandler(15, &contextBinRow);
}

}  // namespace zelto::pexil
