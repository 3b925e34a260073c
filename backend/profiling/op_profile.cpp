/*
 * Turns what an execute leaves behind, its trace, run record and run events, into events on the
 * request's execute record. processDetailedProfile folds the trace into one object per op;
 * setExecuteDetailEventValues then walks such a list and writes each op through
 * setOpProfileObjectEvents. When op names are given, the walk is a merge of names and objects, so
 * the list has to ascend by op id, and a named op without an object gets zero events. The walk
 * keeps a running cycle total, which goes out as an event of its own after the ops.
 */
#include "backend/profiling/op_profile.h"

#include <algorithm>
#include <map>

#include "engine/graph/host_records.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

constexpr uint32_t kProfileFailed = 6006;
constexpr uint32_t kNotStored = 1002;
constexpr uint64_t kNoOp = ~uint64_t{0};

// For events about the execute as a whole: they carry no label, and kNoOp in place of an op id.
uint32_t setExecuteEvent(ExecuteProfileData* owner, uint32_t event, uint64_t value, uint32_t unit) {
  return zeltoProfileSetEventValue(owner, kExecuteProfile, event, value, unit, nullptr, kNoOp, -1, -1);
}

}  // namespace

// The base class holds no id, so the concrete type is probed. A new object type needs a branch
// here, or it reads as op 0.
uint64_t opProfileId(const ZeltoPexilOpProfileObj& object) {
  if (auto* d = dynamic_cast<const ZeltoPexilOpDetailedProfileObj*>(&object)) return d->opId;
  if (auto* l = dynamic_cast<const ZeltoPexilOpLintingProfileObj*>(&object)) return l->opId;
  return 0;
}

bool isOpTraceEvent(const traceevent& e) {
  const uint64_t id = e.op_id;
  // Only the low 32 bits decide, the half that processDetailedProfile uses as its key: 0x100000000
  // is no op although the whole id is nonzero.
  if (static_cast<uint32_t>(id) == 0) return false;
  // Id 1 belongs to an op only if it has an exec address.
  return !(id == 1 && e.exec_address == 0);
}

uint32_t setYieldEventValues(ExecuteProfileData* owner, uint32_t yieldCount, const std::vector<RunEventRecord>& events,
                             bool collectAlways) {
  ExecuteProfileData::resetYieldRecords(owner, yieldCount);
  // At most kExecYieldSlots events are recorded, while event 3009 below still carries the full
  // yieldCount, so the count can be larger than the number of records.
  const size_t n = std::min<size_t>(events.size(), kExecYieldSlots);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t* s = events[i].stamps;
    // Three consecutive spans of one yield. Stamps 5, 7, 8 and 9 at 100, 130, 150 and 155 give 30,
    // 20 and 5.
    ExecuteProfileData::addYieldRecord(owner, s[7] - s[5], s[8] - s[7], s[9] - s[8]);
  }
  if (yieldCount == 0 && !collectAlways) return 0;
  return setExecuteEvent(owner, 3009, yieldCount, 4) ? kProfileFailed : 0;
}

// Each value is the difference of two 64-bit stamps in the run record. If the first write fails,
// the second is not tried.
uint32_t setResourcePowerOnEventValues(ExecuteProfileData* owner, const RunInfoRecord& run) {
  if (setExecuteEvent(owner, 3010, run.u64(24) - run.u64(16), 1)) return kProfileFailed;
  if (setExecuteEvent(owner, 3011, run.u64(40) - run.u64(32), 1)) return kProfileFailed;
  return 0;
}

// An op may occur several times in the trace; its durations are summed. The ordered map makes the
// objects ascend by op id, as the merge in setExecuteDetailEventValues needs. They are appended,
// so the list must come in empty for that order to hold.
uint32_t processDetailedProfile(const std::vector<traceevent>& trace, OpProfileList& list, uint32_t maxOps) {
  std::map<uint32_t, std::unique_ptr<ZeltoPexilOpDetailedProfileObj>> objects;
  for (const traceevent& e : trace) {
    if (!isOpTraceEvent(e)) continue;
    const uint32_t key = static_cast<uint32_t>(e.op_id);
    // Cutting the difference to 32 bits keeps it right when the low half of the counter wraps:
    // start 0xFFFFFFF0 and end 0x10 give 0x20, 32 cycles.
    const uint64_t duration = static_cast<uint32_t>(e.end_cycles - e.start_cycles);
    auto it = objects.find(key);
    if (it != objects.end()) {
      it->second->cycles += duration;
      continue;
    }
    auto object = std::make_unique<ZeltoPexilOpDetailedProfileObj>();
    object->opId = key;
    object->cycles = duration;
    auto& slot = objects[key];
    slot = std::move(object);
    if (!slot) {
      OrmandLog::log(1, " <E> Failed to allocate op profiling data entry\n");
      return kNotStored;
    }
  }
  OrmandLog::log(4, " <V> Number of op stats found: %zu\n", objects.size());
  // Checked before any object is moved, so a refused trace leaves the list as it was.
  if (objects.size() > maxOps) {
    OrmandLog::log(1, " <E> Incorrect number of op stats were found, more than allocated: %lu\n",
                   static_cast<unsigned long>(maxOps));
    return kProfileFailed;
  }
  for (auto& [key, object] : objects) list.push_back(std::move(object));
  return 0;
}

uint32_t setOpProfileEventValue(ExecuteProfileData* owner, uint64_t value, uint64_t opId, const std::string& label,
                                uint32_t* counter, uint32_t event, uint32_t unit, int32_t reserve) {
  OrmandLog::log(4, " <V> profile event for %s (%lu) as %lu\n", label.c_str(), static_cast<unsigned long>(opId),
                 static_cast<unsigned long>(value));
  uint32_t result = 0;
  if (zeltoProfileSetEventValue(owner, kExecuteProfile, event, value, unit, label.c_str(), opId, reserve, -1)) {
    OrmandLog::log(1, " <E> fail to set event value for event type %u of op id %d\n", event, static_cast<int>(opId));
    result = kProfileFailed;
  }
  // Counts the attempt, not the success: a failed write advances the counter too.
  if (counter) ++*counter;
  return result;
}

uint32_t setBackgroundOpProfileEvents(ExecuteProfileData* owner, const OpNameMap* map,
                                      const ZeltoPexilOpLintingProfileObj& object, BackgroundList which) {
  const bool wait = which == BackgroundList::kWait;
  const auto& ops = wait ? object.waitBackgroundOps : object.execBackgroundOps;
  const uint32_t event = wait ? 5006 : 5005;
  uint32_t result = 0;
  std::string label;
  for (uint32_t b : ops) {
    // With a name map, a background op it does not know is left out, except ops 2 and 3. Without a
    // map every id is kept.
    if (map && !map->count(b) && b != 2 && b != 3) continue;
    makeOpEventLabel(label, map, b, nullptr);
    if (result) continue;
    OrmandLog::log(4, " <V> profile event for %s (%lu) as %lu\n", label.c_str(), static_cast<unsigned long>(object.opId),
                   static_cast<unsigned long>(b));
    // The value is the background op's id; the event itself is filed under the op that holds the
    // set.
    if (zeltoProfileSetEventValue(owner, kExecuteProfile, event, b, 3, label.c_str(), object.opId, -1, -1)) {
      OrmandLog::log(1, " <E> fail to set event value for event type %u of op id %d\n", event,
                     static_cast<int>(object.opId));
      result = kProfileFailed;
    }
  }
  return result;
}

// Detailed writes a single 404 event; linting writes 404, then 5001 to 5004, then one event per
// background op; other levels write nothing and succeed. `reserve` matters at the detailed level
// only. `total` and `counter` may be null.
uint32_t setOpProfileObjectEvents(ExecuteProfileData* owner, const OpNameMap* map, const ZeltoPexilOpProfileObj* object,
                                  uint32_t level, uint64_t* total, uint32_t* counter, int32_t reserve) {
  if (!owner || !object) {
    if (object)
      OrmandLog::log(1, " <E> could not process execute profile for op id %u\n",
                     static_cast<uint32_t>(opProfileId(*object)));
    else
      OrmandLog::log(1, " <E> could not process execute profile\n");
    return kProfileFailed;
  }
  const uint64_t opId = opProfileId(*object);
  std::string label;
  makeOpEventLabel(label, map, static_cast<uint32_t>(opId), "(cycles)");
  if (level == kProfilingDetailed) {
    auto* d = dynamic_cast<const ZeltoPexilOpDetailedProfileObj*>(object);
    const uint64_t cycles = d ? d->cycles : 0;
    if (total) *total += cycles;
    return setOpProfileEventValue(owner, cycles, opId, label, counter, 404, 3, reserve);
  }
  if (level != kProfilingLinting) return 0;
  auto* l = dynamic_cast<const ZeltoPexilOpLintingProfileObj*>(object);
  if (!l) {
    OrmandLog::log(1, " <E> could not process execute profile for op id %u\n", static_cast<uint32_t>(opId));
    return kProfileFailed;
  }
  // An op of 100 cycles that waited 20 adds 120; the overlap values stay out of the total.
  if (total) *total += l->cycles + l->waitCycles;
  // The one linting write that gets the counter, so an op counts once however many details follow.
  if (setOpProfileEventValue(owner, l->cycles, opId, label, counter, 404, 3, -1)) return kProfileFailed;
  const std::pair<uint32_t, uint64_t> details[] = {
      {5001, l->waitCycles}, {5002, l->overlapCycles}, {5003, l->overlapWaitCycles}, {5004, l->resources}};
  for (auto [event, value] : details)
    if (setOpProfileEventValue(owner, value, opId, getProfileEventName(event), nullptr, event, 3, -1))
      return kProfileFailed;
  if (setBackgroundOpProfileEvents(owner, map, *l, BackgroundList::kWait)) return kProfileFailed;
  return setBackgroundOpProfileEvents(owner, map, *l, BackgroundList::kExec);
}

// An object with nothing but its id set goes down the normal path, so the op gets the same events
// with zero values and, its sets being empty, no background events.
uint32_t setMissingOpProfileEvents(ExecuteProfileData* owner, const OpNameMap* map, uint32_t level, uint32_t opId,
                                   uint32_t* counter) {
  if (level == kProfilingLinting) {
    ZeltoPexilOpLintingProfileObj object;
    object.opId = opId;
    return setOpProfileObjectEvents(owner, map, &object, level, nullptr, counter, -1);
  }
  if (level == kProfilingDetailed) {
    ZeltoPexilOpDetailedProfileObj object;
    object.opId = opId;
    return setOpProfileObjectEvents(owner, map, &object, level, nullptr, counter, -1);
  }
  return 0;
}

uint32_t setExecuteDetailEventValues(ExecuteProfileData* owner, const OpNameMap* map, const OpProfileList& list,
                                     uint32_t level, int32_t reserve) {
  if (list.empty()) {
    ExecuteProfileData::setRecordIndex(owner, 0);
    return 0;
  }
  uint64_t total = 0;
  uint32_t result = 0;
  if (!map || map->empty()) {
    // Records 0 and 1 are ops 2 and 3, the others follow from record 2: the
    // count never falls short of the records the list takes, so that a graph
    // without op 2 or 3 keeps its last op and the host reads every record.
    uint32_t others = 0;
    for (const auto& object : list)
      if (opProfileId(*object) != 2 && opProfileId(*object) != 3) ++others;
    // Ops 5 and 6 alone give a span of 4 where the list size plus one is just 3, so the index
    // becomes 4.
    const uint32_t span = others + 2;
    ExecuteProfileData::setRecordIndex(owner, std::max(static_cast<uint32_t>(list.size() + 1), span));
    bool sawInput = false;
    for (const auto& object : list) {
      if (opProfileId(*object) == 2) sawInput = true;
      if (setOpProfileObjectEvents(owner, map, object.get(), level, &total, nullptr, reserve)) {
        result = kProfileFailed;
        break;
      }
    }
    // With op 2 present the extra one is dropped again: ops 2, 3, 5 and 6 start with index 5 and
    // end with 4.
    if (sawInput) ExecuteProfileData::setRecordIndex(owner, std::max(static_cast<uint32_t>(list.size()), span));
  } else {
    // Provisional; the number of ops counted during the walk replaces it at the end.
    ExecuteProfileData::setRecordIndex(owner, static_cast<uint32_t>(map->size() + 3));
    uint32_t counter = 0;
    bool inputWritten = false;
    const ZeltoPexilOpProfileObj* heldOutput = nullptr;
    // After a failed write only the input and output ops are still written.
    auto writeObject = [&](const ZeltoPexilOpProfileObj* object) {
      const uint64_t id = opProfileId(*object);
      if (id == 3) {
        // Op 3 comes early by id but is written after all others, so only its pointer is kept
        // until then. If op 2 has not come by now, the sorted list lacks it, and its zero events
        // go in first.
        heldOutput = object;
        if (!inputWritten) {
          inputWritten = true;
          if (setMissingOpProfileEvents(owner, map, level, 2, &counter)) result = kProfileFailed;
        }
        return;
      }
      if (id == 2) inputWritten = true;
      else if (result) return;
      if (setOpProfileObjectEvents(owner, map, object, level, &total, &counter, -1)) result = kProfileFailed;
    };
    auto writeMissing = [&](uint32_t id) {
      if (result && id != 2 && id != 3) return;
      if (setMissingOpProfileEvents(owner, map, level, id, &counter)) result = kProfileFailed;
    };
    size_t i = 0;
    const uint32_t firstKey = map->begin()->first;
    while (i < list.size() && opProfileId(*list[i]) < firstKey) writeObject(list[i++].get());
    if (!inputWritten) {
      inputWritten = true;
      writeMissing(2);
    }
    // Names {10, 11, 12} and objects {2, 3, 10, 12} give the order 2, 10, 11 with zeros, 12, 3,
    // and a final counter of 5.
    for (const auto& [key, name] : *map) {
      while (i < list.size() && opProfileId(*list[i]) < key) writeObject(list[i++].get());
      if (i < list.size() && opProfileId(*list[i]) == key) writeObject(list[i++].get());
      else writeMissing(key);
    }
    while (i < list.size()) writeObject(list[i++].get());
    if (heldOutput) {
      if (setOpProfileObjectEvents(owner, map, heldOutput, level, &total, &counter, -1)) result = kProfileFailed;
    } else {
      writeMissing(3);
    }
    ExecuteProfileData::setRecordIndex(owner, counter);
  }
  // Each total is enabled at its own level only. It is written even after an op has failed, and
  // that earlier failure is still returned.
  const uint32_t totalEvent = level == kProfilingDetailed ? 3003 : 6001;
  if (setExecuteEvent(owner, totalEvent, total, 3)) return kProfileFailed;
  return result;
}

uint32_t returnZero() { return 0; }

}  // namespace zelto::pexil
