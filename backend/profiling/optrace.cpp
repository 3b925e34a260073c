/*
 * Packs the last run's trace, graph name, run record and yield events into one blob behind the op
 * slots of an execute record, and can hand a copy of it out as a profile event.
 * collectOpTraceProfile builds a temporary record, fills it through buildProfileBuffers and
 * attaches the copy. Both take the size from optraceBlobBytes, so the layout written here has to
 * add up to exactly that formula. The record must be initialised first, because its slot count,
 * size word and blob capacity are read back from it.
 */
#include "backend/profiling/optrace.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/graph/host_records.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

constexpr uint32_t kTooSmall = 1002;
constexpr uint32_t kProfileFailed = 6006;

uint32_t u32At(const uint8_t* r, uint64_t at) {
  uint32_t v;
  std::memcpy(&v, r + at, 4);
  return v;
}
void putU32(uint8_t* r, uint64_t at, uint32_t v) { std::memcpy(r + at, &v, 4); }
void putU64(uint8_t* r, uint64_t at, uint64_t v) { std::memcpy(r + at, &v, 8); }

// Source word for each of the eight words of a trace entry. Words 6 and 7 are not copied and 9
// goes before 8; eight words make the 32 bytes per entry that optraceBlobBytes counts.
constexpr uint32_t kEntryWords[8] = {0, 1, 4, 5, 9, 8, 2, 3};

}  // namespace

// The header position depends on the slot count stored in the record, and no bounds are checked
// here. A null record gives two nulls; either output may be null if it is not wanted.
void getOptraceBuffer(void* record, uint8_t** header, uint8_t** buffer) {
  uint8_t* r = static_cast<uint8_t*>(record);
  uint8_t* h = r ? r + executeRecordBytes(u32At(r, kExecOpSlots)) : nullptr;
  uint8_t* b = h ? h + kOptraceHeaderBytes : nullptr;
  OrmandLog::log(5, " <%c> Optrace buffer header addr, event buffer addr: %p, %p\n", 'D', static_cast<void*>(h),
                 static_cast<void*>(b));
  if (header) *header = h;
  if (buffer) *buffer = b;
}

// Nothing is written before all checks have passed, so a refusal leaves the record unchanged.
uint32_t buildProfileBuffers(void* record, uint32_t length, const std::vector<traceevent>& trace,
                             const std::vector<RunEventRecord>& runEvents, const std::vector<RunInfoRecord>& runs,
                             uint32_t traceWord, uint32_t reference1, uint32_t reference2, uint64_t runTag,
                             const char* graphName) {
  if (!record || length < kExecOpRecords || runs.empty() || !graphName) {
    OrmandLog::log(1, " <E> Number of OpTrace events exceeds the limit of the profiling buffer.\n");
    return kTooSmall;
  }
  uint8_t* r = static_cast<uint8_t*>(record);
  const RunInfoRecord& run = runs.back();
  const uint64_t t = trace.size();
  const uint64_t e = run.yieldCount();
  const uint64_t l = std::strlen(graphName);
  // Two trace records, one yield event and a name of 5 characters need 0 + 80 + 64 + 304 = 448
  // bytes.
  const uint64_t need = optraceBlobBytes(t, e, l);
  const uint64_t headerAt = executeRecordBytes(u32At(r, kExecOpSlots));
  // The smaller length wins: a size word above what the request carried does not widen the
  // writable range.
  const uint64_t limit = std::min<uint64_t>(length, u32At(r, kExecSize));
  // The header must lie inside the record before its capacity word is even read.
  if (headerAt + kOptraceHeaderBytes > limit || e > runEvents.size()) {
    OrmandLog::log(1, " <E> Number of OpTrace events exceeds the limit of the profiling buffer.\n");
    return kTooSmall;
  }
  uint8_t* header = nullptr;
  uint8_t* blob = nullptr;
  getOptraceBuffer(record, &header, &blob);
  if (need > u32At(header, 12) || headerAt + kOptraceHeaderBytes + need > limit) {
    OrmandLog::log(1, " <E> Number of OpTrace events exceeds the limit of the profiling buffer.\n");
    return kTooSmall;
  }
  putU32(header, 20, static_cast<uint32_t>(t));
  putU32(header, 16, static_cast<uint32_t>(need));
  putU32(header, 0, traceWord);
  putU32(header, 4, reference1);
  putU32(header, 8, reference2);

  // The name is zero-padded to a multiple of 8 with at least one zero behind it: 5 characters take
  // 8 bytes, 8 take 16.
  const uint64_t p = (l & ~uint64_t{7}) + 8;
  std::memset(blob, 0, 104);
  putU32(blob, 4, 0x10000);
  // This length and the one at byte 40 leave out 8 bytes. The 448-byte example stores 440 here and
  // 72 + 64 + 8 - 8 = 136 there, the stretch from byte 32 to the end of the name less 8.
  putU64(blob, 16, need - 8);
  putU64(blob, 24, 7);
  putU64(blob, 32, 1);
  putU64(blob, 40, 72 + 32 * t + p - 8);
  putU64(blob, 56, traceWord);
  putU64(blob, 72, runTag);
  putU64(blob, 88, t);
  putU64(blob, 96, l);
  uint8_t* at = blob + 104;
  for (const traceevent& ev : trace) {
    uint32_t words[10];
    // Reads the first 40 bytes as plain words, so the field order of traceevent is part of the
    // blob's format.
    std::memcpy(words, &ev, sizeof words);
    for (uint32_t w : kEntryWords) {
      putU32(at, 0, words[w]);
      at += 4;
    }
  }
  std::memset(at, 0, p);
  std::memcpy(at, graphName, l);
  at += p;
  uint8_t* section = at;
  std::memset(section, 0, 56);
  putU64(section, 16, runTag);
  putU64(section, 32, l);
  const double scale = 52.08333206176758;
  std::memcpy(section + 40, &scale, 8);
  putU64(section, 48, 1);
  std::memcpy(section + 56, run.bytes, 132);
  // Fills the 132 run bytes up to 136, which puts the yield events at 56 + 136 = 192.
  std::memset(section + 56 + 132, 0, 4);
  // Unlike the lengths above, this one counts its whole section: 272 in the example, which starts
  // at byte 176 and so ends at 448.
  putU64(section, 0, 56 + 136 + 80 * e);
  if (e) std::memcpy(section + 192, runEvents.data(), 80 * e);
  return 0;
}

uint32_t collectOpTraceProfile(ProfileObject* handle, const std::vector<traceevent>& trace,
                               const std::vector<RunEventRecord>& runEvents, const std::vector<RunInfoRecord>& runs,
                               uint32_t traceWord, uint32_t reference1, uint32_t reference2, uint64_t runTag,
                               const char* graphName, uint32_t opSlots) {
  if (trace.empty() || runs.empty() || !graphName) {
    OrmandLog::log(1, " <E> Cannot populate non-RPC optrace: trace/run events empty or null graph name\n");
    return kProfileFailed;
  }
  const uint64_t blobBytes = optraceBlobBytes(trace.size(), runs.back().yieldCount(), std::strlen(graphName));
  const uint64_t total = executeRecordBytes(opSlots) + kOptraceHeaderBytes + blobBytes;
  std::unique_ptr<uint8_t[]> record;
  // A total beyond 32 bits leaves the record null, and the test below then fails before its
  // narrowing casts are reached.
  if (total <= UINT32_MAX) record.reset(new (std::nothrow) uint8_t[total]());
  if (!record || initExecuteProfileFlatData(record.get(), static_cast<uint32_t>(total), opSlots, 1,
                                            static_cast<uint32_t>(blobBytes))) {
    OrmandLog::log(1, " <E> Fail to set execute profile flat data for non-RPC optrace\n");
    return kProfileFailed;
  }
  if (buildProfileBuffers(record.get(), static_cast<uint32_t>(total), trace, runEvents, runs, traceWord, reference1,
                          reference2, runTag, graphName)) {
    OrmandLog::log(1, " <E> Fail to populate optrace blob for non-RPC path\n");
    return kProfileFailed;
  }
  uint8_t* header = nullptr;
  uint8_t* blob = nullptr;
  getOptraceBuffer(record.get(), &header, &blob);
  if (!header || !blob) {
    OrmandLog::log(1, " <E> getOptraceBuffer returned null pointer(s) for non-RPC optrace\n");
    return kProfileFailed;
  }
  ProfileObject* profile = nullptr;
  if (getProfileObject(&profile, handle)) {
    OrmandLog::log(1, " <E> Fail to initialize profile handle for non-RPC optrace\n");
    return kProfileFailed;
  }
  std::unique_ptr<ProfileRecord> event;
  makeProfileRecord(event, 600, nullptr);
  if (!event) {
    OrmandLog::log(1, " <E> Fail to create optrace event for non-RPC path\n");
    return kProfileFailed;
  }
  const uint32_t used = u32At(header, 16);
  // The temporary record is freed on return, so the event gets its own copy, cut to the used size
  // that buildProfileBuffers left in the header.
  std::shared_ptr<uint8_t[]> data(new uint8_t[used]());
  std::memcpy(data.get(), blob, used);
  event->data = std::move(data);
  event->dataLength = used;
  event->unit = 5;
  // Only the low half takes the run tag; the upper half stays as makeProfileRecord left it.
  event->opWord = (event->opWord & ~uint64_t{0xFFFFFFFF}) | static_cast<uint32_t>(runTag);
  if (!addProfileEvent(&profile, event)) {
    OrmandLog::log(1, " <E> Fail to create optrace event for non-RPC path\n");
    return kProfileFailed;
  }
  return 0;
}

}  // namespace zelto::pexil
