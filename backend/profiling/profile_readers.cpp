/*
 * Turns the flat records that come back from a request into event values on a ReceivingProfile.
 * Load, finalize and free records share one reader driven by a table of offsets, while the execute
 * record has its own reader, which goes on to per-op records and an optional trace buffer. Counts
 * found in a record are clamped before they drive a loop. The first value the profile refuses ends
 * the reading with 1004, and values set before that are not taken back here.
 */
#include "backend/profiling/profile_readers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

constexpr uint32_t kFailed = 1004;
// Passed as the op id in each setEventValue call here; an op is told apart by its label instead.
constexpr uint64_t kNoOp = ~uint64_t{0};

// Copies the bytes because a field may lie at an unaligned address. There is no bounds check, so
// the caller must have proved that the offset lies inside the record.
uint32_t u32At(const uint8_t* r, uint64_t at) {
  uint32_t v;
  std::memcpy(&v, r + at, 4);
  return v;
}
uint64_t u64At(const uint8_t* r, uint64_t at) {
  uint64_t v;
  std::memcpy(&v, r + at, 8);
  return v;
}

uint32_t missingRecord() {
  OrmandLog::log(1, " <E> Invalid profile flat data or profile pointer\n");
  return kProfileMissing;
}

// Filled by position in the calls below, so the order matters: the capacity offset comes before
// the count offset, and swapping fields would still compile.
struct PerGraphShape {
  uint32_t kind, fixedEvent, perGraphEvent, fixedAt, capacityAt, countAt;
};

uint32_t emitPerGraph(const void* record, uint32_t length, ReceivingProfile* profile, int32_t reserve,
                      const PerGraphShape& s) {
  // The first 32 bytes hold the fixed slot and both count words. This check also keeps length - 32
  // below from wrapping round.
  if (!record || !profile || length < 32) return missingRecord();
  const uint8_t* r = static_cast<const uint8_t*>(record);
  if (profile->setEventValue(s.kind, s.fixedEvent, u64At(r, s.fixedAt), 1, nullptr, kNoOp, reserve, -1))
    return kFailed;
  // The count is the host's word: bounded by the capacity and by the bytes there.
  const uint64_t count = std::min<uint64_t>({u32At(r, s.countAt), u32At(r, s.capacityAt), (length - 32u) / 8u});
  // With 60 bytes received, a capacity of 4 and a count of 9, the space gives (60 - 32) / 8 = 3,
  // so three values are read, at 32, 40 and 48.
  for (uint64_t i = 0; i < count; ++i) {
    if (profile->setEventValue(s.kind, s.perGraphEvent, u64At(r, 32 + 8 * i), 1, nullptr, kNoOp, reserve, -1)) {
      OrmandLog::log(1, " <E> fail to set event value for event type %u of %uth graph\n", s.perGraphEvent,
                     static_cast<uint32_t>(i));
      return kFailed;
    }
  }
  return 0;
}

}  // namespace

uint32_t emitLoadProfileEvents(const void* record, uint32_t length, ReceivingProfile* profile, int32_t reserve) {
  return emitPerGraph(record, length, profile, reserve, {kLoadProfile, 1003, 1004, 16, 24, 28});
}

uint32_t emitFinalizeProfileEvents(const void* record, uint32_t length, ReceivingProfile* profile, int32_t reserve) {
  // Finalize results use the load layout and the load kind; only the event numbers differ.
  return emitPerGraph(record, length, profile, reserve, {kLoadProfile, 2002, 2003, 16, 24, 28});
}

uint32_t emitFreeProfileEvents(const void* record, uint32_t length, ReceivingProfile* profile, int32_t reserve) {
  // The free record puts its capacity and count before the fixed slot, hence the offsets 24, 16
  // and 20.
  return emitPerGraph(record, length, profile, reserve, {kFreeProfile, 4002, 4003, 24, 16, 20});
}

// Here opId serves only the error log. An empty label is passed as null, not as an empty string.
uint32_t setOpEventValue(ReceivingProfile* profile, uint64_t value, uint64_t opId, const std::string& label,
                         uint32_t event, uint32_t unit, int32_t reserve) {
  if (profile->setEventValue(kExecuteProfile, event, value, unit, label.empty() ? nullptr : label.c_str(), kNoOp,
                             reserve, -1)) {
    OrmandLog::log(1, " <E> fail to set event value for event type %u of op OpId_%d\n\n", event,
                   static_cast<int>(static_cast<uint32_t>(opId)));
    return kFailed;
  }
  return 0;
}

// Reports the op ids held in one of the two background lists of a linting record. The value set is
// the id itself, and the label is built from its low 32 bits. Without a map nothing is emitted.
uint32_t emitBackgroundOpEvents(ReceivingProfile* profile, const OpNameMap* map, const uint8_t* opRecord,
                                uint32_t unit, BackgroundRecordList which, int32_t reserve) {
  if (!map) return 0;
  const bool a = which == BackgroundRecordList::kA;
  const uint32_t event = a ? 5005 : 5006;
  // The used count is a byte from the record, so it is capped at the number of entries the list
  // has room for.
  const uint32_t used = std::min<uint32_t>(opRecord[a ? kLintUsedA : kLintUsedB], kLintListEntries);
  const uint64_t self = u64At(opRecord, kLintOpId);
  std::string label;
  for (uint32_t i = 0; i < used; ++i) {
    const uint64_t id = u64At(opRecord, (a ? kLintListA : kLintListB) + 8 * i);
    // Ids the map does not know are skipped, except 2 and 3, which the execute reader also treats
    // apart from the mapped ops.
    if (!map->count(static_cast<uint32_t>(id)) && id != 2 && id != 3) continue;
    makeOpEventLabel(label, map, static_cast<uint32_t>(id), nullptr);
    if (profile->setEventValue(kExecuteProfile, event, id, unit, label.c_str(), kNoOp, reserve, -1)) {
      OrmandLog::log(1, " <E> fail to set event value for event type %u of op OpId_%d\n\n", event,
                     static_cast<int>(static_cast<uint32_t>(self)));
      return kFailed;
    }
  }
  return 0;
}

// Emits the values of one op record, whose layout depends on the level: a detailed record has the
// id at 0 and its value at 8, a linting record has its own offsets and more values. Other levels
// emit nothing and return 0.
uint32_t emitOpRecordEvents(ReceivingProfile* profile, const OpNameMap* map, const uint8_t* opRecord, uint32_t level,
                            uint32_t unit, int32_t reserve) {
  if (!opRecord) {
    OrmandLog::log(1, " <E> could not process execute profile\n");
    return kFailed;
  }
  const char* suffix = unit == 1 ? "(us)" : "(cycles)";
  const uint64_t opId = u64At(opRecord, level == kProfilingLinting ? kLintOpId : 0);
  if (!profile) {
    OrmandLog::log(1, " <E> could not process execute profile for op id %u\n", static_cast<uint32_t>(opId));
    return kFailed;
  }
  std::string label;
  makeOpEventLabel(label, map, static_cast<uint32_t>(opId), suffix);
  if (level == kProfilingDetailed) return setOpEventValue(profile, u64At(opRecord, 8), opId, label, 404, unit, reserve);
  if (level != kProfilingLinting) return 0;
  if (setOpEventValue(profile, u64At(opRecord, kLintNode), opId, label, 404, unit, reserve)) return kFailed;
  // These four carry the event's display name as label, not the op's, so they follow the op's 404
  // event directly.
  const std::pair<uint32_t, uint64_t> details[] = {{5001, u64At(opRecord, kLintWait)},
                                                   {5002, u64At(opRecord, kLintOverlap)},
                                                   {5003, u64At(opRecord, kLintOverlapWait)},
                                                   {5004, opRecord[kLintResources]}};
  for (auto [event, value] : details)
    if (setOpEventValue(profile, value, opId, getProfileEventName(event), event, unit, reserve)) return kFailed;
  // List B (5006) goes out before list A (5005).
  if (emitBackgroundOpEvents(profile, map, opRecord, unit, BackgroundRecordList::kB, reserve)) return kFailed;
  return emitBackgroundOpEvents(profile, map, opRecord, unit, BackgroundRecordList::kA, reserve);
}

// Stands in for an op that has no record: a zeroed record holding only the id goes through the
// normal path, so each of its values is 0 and both background lists are empty. It passes -1 as
// reserve, whatever the caller was given.
uint32_t emitMissingOpRecordEvents(ReceivingProfile* profile, const OpNameMap* map, uint32_t level, uint32_t opId,
                                   uint32_t unit) {
  uint8_t zeros[kOpLintingRecordBytes] = {};
  if (level == kProfilingLinting) {
    const uint64_t id = opId;
    std::memcpy(zeros + kLintOpId, &id, 8);
  } else if (level == kProfilingDetailed) {
    const uint64_t id = opId;
    std::memcpy(zeros, &id, 8);
  } else {
    return 0;
  }
  return emitOpRecordEvents(profile, map, zeros, level, unit, -1);
}

uint32_t emitExecuteProfileEvents(const void* record, uint32_t length, ReceivingProfile* profile, const OpNameMap* map,
                                  int32_t reserve) {
  if (!record || !profile || !executeRecordFits(record, length)) return missingRecord();
  const uint8_t* r = static_cast<const uint8_t*>(record);
  // Reduces whatever non-zero result the profile gives to 1004.
  auto emit = [&](uint32_t event, uint64_t value, uint32_t unit, const char* name = nullptr) {
    return profile->setEventValue(kExecuteProfile, event, value, unit, name, kNoOp, reserve, -1) ? kFailed : 0u;
  };
  if (emit(3002, u64At(r, 24), 1)) return kFailed;
  const uint64_t y = u64At(r, kExecYieldCount);
  char label[128];
  // The table has a fixed number of slots, so only those are read, but event 3009 below still
  // reports the full count y.
  for (uint64_t i = 0; i < std::min<uint64_t>(y, kExecYieldSlots); ++i) {
    const uint64_t at = kExecYieldTable + i * kExecYieldRecordBytes;
    const std::pair<uint32_t, const char*> rows[] = {{3006, "Yield %zu release time(cycles)"},
                                                     {3007, "Yield %zu wait time(cycles)"},
                                                     {3008, "Yield %zu restore time(cycles)"}};
    for (size_t j = 0; j < 3; ++j) {
      std::snprintf(label, sizeof label, rows[j].second, static_cast<size_t>(i));
      if (emit(rows[j].first, u64At(r, at + 8 * j), 3, label)) return kFailed;
    }
  }
  // The level, and with it the record stride, comes from the receiving profile and not from the
  // record.
  const uint32_t level = profile->getProfilingLevel();
  const bool perOp = level == kProfilingDetailed || level == kProfilingLinting;
  // Per-op levels report the yield count even when it is 0; other levels only when there was a
  // yield.
  if ((y != 0 || perOp) && emit(3009, y, 4)) return kFailed;
  if (perOp) {
    if (emit(3010, u64At(r, 64), 1) || emit(3011, u64At(r, 72), 1)) return kFailed;
    const uint32_t backend = u32At(r, kExecBackend);
    const uint32_t stride = level == kProfilingLinting ? kOpLintingRecordBytes : kOpRecordBytes;
    // K is the host's word; only the records inside the N slots, the size word and the bytes received are read.
    const uint64_t limit =
        std::min<uint64_t>({length, u32At(r, kExecSize), executeRecordBytes(u32At(r, kExecOpSlots))});
    // Rounds down to whole records: if the limit leaves room for five and a half and the host's
    // count says 9, k is 5.
    const uint64_t k = std::min<uint64_t>(u32At(r, kExecRecordCount), (limit - kExecOpRecords) / stride);
    auto rec = [&](uint64_t i) { return r + kExecOpRecords + i * stride; };
    auto idOf = [&](uint64_t i) { return u64At(rec(i), level == kProfilingLinting ? kLintOpId : 0); };
    if (backend == 1) {
      // Backend 1 keeps op 2 in slot 0 and op 3 in slot 1. Op 2 is emitted first and op 3 after
      // all the others; if the expected id is not in its slot, zeros are reported for it.
      if (k > 0 && idOf(0) == 2 ? emitOpRecordEvents(profile, nullptr, rec(0), level, 3, reserve)
                                : emitMissingOpRecordEvents(profile, nullptr, level, 2, 3))
        return kFailed;
      uint64_t i = 2;
      if (map) {
        // Merges the map with the records from slot 2 on, which needs both in ascending id order.
        // With keys 5 and 8 and records 4 and 8, it emits 4 without the map, 5 as zeros, then 8
        // with the map. Records beyond the last key follow in the next loop.
        for (const auto& [key, name] : *map) {
          for (; i < k && idOf(i) < key; ++i)
            if (emitOpRecordEvents(profile, nullptr, rec(i), level, 3, reserve)) return kFailed;
          if (i < k && idOf(i) == key) {
            if (emitOpRecordEvents(profile, map, rec(i++), level, 3, reserve)) return kFailed;
          } else if (emitMissingOpRecordEvents(profile, map, level, key, 3)) {
            return kFailed;
          }
        }
      }
      for (; i < k; ++i)
        if (emitOpRecordEvents(profile, nullptr, rec(i), level, 3, reserve)) return kFailed;
      if (k > 1 && idOf(1) == 3 ? emitOpRecordEvents(profile, nullptr, rec(1), level, 3, reserve)
                                : emitMissingOpRecordEvents(profile, nullptr, level, 3, 3))
        return kFailed;
      // The same word is reported under a different event number at each of the two per-op levels.
      if (emit(level == kProfilingDetailed ? 3003 : 6001, u64At(r, 48), 3)) return kFailed;
    } else if (backend == 0) {
      if (map) {
        uint64_t i = 0;
        // No ids are matched here: the map's size only limits how many records are read. With
        // three entries and five records, the first three are emitted.
        for (auto it = map->begin(); it != map->end() && i < k; ++it, ++i)
          if (emitOpRecordEvents(profile, map, rec(i), level, 1, reserve)) return kFailed;
      } else {
        for (uint64_t i = 0; i < k; ++i)
          if (emitOpRecordEvents(profile, nullptr, rec(i), level, 1, reserve)) return kFailed;
      }
      if (emit(3005, u64At(r, 56), 1)) return kFailed;
    } else {
      OrmandLog::log(1, " <E> unknown accelerator backend\n");
      return kFailed;
    }
  }
  if (emit(3004, u64At(r, 32), 1) || emit(3012, u64At(r, 40), 1)) return kFailed;
  if (r[kExecOptraceFlag] & 1) {
    // The trace header starts right after the op record slots, counted by the slot word rather
    // than by the records in use.
    const uint64_t headerAt = executeRecordBytes(u32At(r, kExecOpSlots));
    const uint8_t* header = r + headerAt;
    const uint8_t* buffer = header + kOptraceHeaderBytes;
    OrmandLog::log(5, " <%c> Optrace buffer header addr, event buffer addr: %p, %p\n", 'D',
                   static_cast<const void*>(header), static_cast<const void*>(buffer));
    const uint64_t limit = std::min<uint64_t>(length, u32At(r, kExecSize));
    // The header must fit before its used word may be read, and then the events must fit too. The
    // sum is done in 64 bits, so a huge used count cannot wrap. A trace that does not fit is left
    // out and the result is still 0.
    if (headerAt + kOptraceHeaderBytes <= limit) {
      const uint64_t used = u32At(header, 16);
      if (headerAt + kOptraceHeaderBytes + used <= limit) profile->setEventBuffer(kExecuteProfile, 600, buffer, used);
    }
  }
  return 0;
}

}  // namespace zelto::pexil
