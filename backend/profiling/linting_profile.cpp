#include "backend/profiling/linting_profile.h"

#include <algorithm>
#include <tuple>

#include "engine/graph/host_records.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

constexpr uint32_t kProfileFailed = 6006;
constexpr uint32_t kNotStored = 1002;
constexpr uint32_t kNoOpInfo = 2147483647;

constexpr uint32_t kFlagVector = 0x4;
constexpr uint32_t kFlagMatrix = 0x8;
constexpr uint32_t kFlagDma = 0x20;
constexpr uint32_t kFlagDmaAlt = 0x200;
constexpr uint32_t kFlagPartnered = 0x800;

// Equal times: vector end, non-vector end, non-vector start, vector start.
int tieRank(const LintingTimelineEntry& e) {
  if (!e.nonVector) return e.isStart ? 3 : 0;
  return e.isStart ? 2 : 1;
}

template <typename Set>
void addLow32(Set& set, const std::unordered_set<uint64_t>& ids) {
  for (uint64_t id : ids) set.insert(static_cast<uint32_t>(id));
}

}  // namespace

bool lintingTimelineBefore(const LintingTimelineEntry& a, const LintingTimelineEntry& b) {
  return std::make_tuple(a.time, tieRank(a), a.opId) < std::make_tuple(b.time, tieRank(b), b.opId);
}

void buildLintingTimeline(std::vector<LintingTimelineEntry>& timeline, const std::vector<traceevent>& trace,
                          const LintingInfoMap& infos, LintingResourceMap& resources, const LintingPartnerMap& partners) {
  std::unordered_map<uint32_t, uint32_t> lastEnd, epochs;
  lastEnd.max_load_factor(1.0f);
  epochs.max_load_factor(1.0f);
  for (const traceevent& e : trace) {
    if (!isOpTraceEvent(e)) continue;
    const uint32_t thread = e.tag;
    const uint32_t prev = lastEnd[thread];
    uint32_t epoch = epochs[thread];
    lastEnd[thread] = e.end_cycles;
    if (e.end_cycles < e.start_cycles) ++epoch;
    if (e.start_cycles < prev) ++epoch;
    epochs[thread] = epoch;
    const uint64_t end = (uint64_t{epoch} << 32) + e.end_cycles;
    const uint64_t start = end - static_cast<uint32_t>(e.end_cycles - e.start_cycles);
    const uint64_t opId = e.op_id;
    auto info = infos.find(opId);
    if (info == infos.end()) {
      OrmandLog::log(2, " <W> opinfo for opId %llu not found during profiling\n", static_cast<unsigned long long>(opId));
      continue;
    }
    const uint32_t f = info->second->flags;
    uint8_t& res = resources[opId];
    if (f & kFlagMatrix) res |= 2;
    if (f & kFlagVector) res |= 1;
    if (f & (kFlagDma | kFlagDmaAlt)) res |= 4;
    auto p = partners.find(opId);
    const bool listed = p != partners.end() && !p->second.empty();
    LintingTimelineEntry entry;
    entry.opId = opId;
    entry.nonVector = !(f & kFlagVector);
    entry.hasPartners = ((f & kFlagPartnered) && (f & kFlagDmaAlt)) || listed;
    if (listed) entry.partners.insert(p->second.begin(), p->second.end());
    entry.time = start;
    entry.isStart = true;
    timeline.push_back(entry);
    entry.time = end;
    entry.isStart = false;
    timeline.push_back(std::move(entry));
  }
  std::sort(timeline.begin(), timeline.end(), lintingTimelineBefore);
}

uint32_t sweepLintingTimeline(LintingObjectMap& objects, const std::vector<LintingTimelineEntry>& timeline,
                              const LintingResourceMap& resources) {
  if (timeline.empty()) return 0;
  std::vector<const LintingTimelineEntry*> pending;
  std::unordered_set<uint64_t> background;
  background.max_load_factor(1.0f);
  bool window = false;
  uint64_t windowStart = 0;
  uint64_t last = timeline.front().time;
  for (const LintingTimelineEntry& r : timeline) {
    auto& slot = objects[static_cast<uint32_t>(r.opId)];
    if (!slot) slot = std::make_unique<ZeltoPexilOpLintingProfileObj>();
    if (!slot) {
      OrmandLog::log(1, " <E> Failed to allocate op profiling data entry\n");
      return kNotStored;
    }
    ZeltoPexilOpLintingProfileObj& x = *slot;
    auto res = resources.find(r.opId);
    x.resources = res == resources.end() ? 0 : res->second;
    if (!r.nonVector) {
      pending.push_back(&r);
      continue;
    }
    if (r.time == last) continue;
    const bool noPartner = r.isStart && !r.hasPartners;
    auto& touched = noPartner ? x.waitBackgroundOps : x.execBackgroundOps;
    if (window) {
      for (uint64_t id : r.partners) background.erase(id);
      if (background.empty()) window = false;
    }
    windowStart = last;
    uint64_t overlap = 0;
    for (const LintingTimelineEntry* p : pending) {
      if (!r.partners.count(p->opId)) {
        if (p->isStart) {
          background.insert(p->opId);
        } else {
          background.erase(p->opId);
          touched.insert(static_cast<uint32_t>(p->opId));
        }
      }
      if (window && background.empty()) {
        if (p->time < windowStart) return kProfileFailed;
        window = false;
        overlap += p->time - windowStart;
      } else if (!window && !background.empty()) {
        window = true;
        windowStart = p->time;
      }
    }
    if (!background.empty()) {
      if (r.time < windowStart) return kProfileFailed;
      overlap += r.time - windowStart;
      addLow32(touched, background);
    }
    if (r.time < last) return kProfileFailed;
    const uint64_t d = r.time - last;
    if (noPartner) {
      x.waitCycles += d;
      x.overlapWaitCycles += overlap;
    } else {
      x.cycles += d;
      x.overlapCycles += overlap;
    }
    std::erase_if(pending, [&](const LintingTimelineEntry* p) { return !(p->isStart && p->time == r.time); });
    last = r.time;
  }
  return 0;
}

void collectLintingProfileObjects(OpProfileList& list, LintingObjectMap& objects) {
  while (!list.empty()) list.pop_back();
  for (auto& [key, object] : objects) {
    object->opId = key;
    list.push_back(std::move(object));
  }
  objects.clear();
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return opProfileId(*a) < opProfileId(*b); });
}

uint32_t processLintingProfile(const std::vector<traceevent>& trace, const std::vector<opinfo>& infos,
                               OpProfileList& list, uint32_t maxOps, uint32_t mainThread) {
  LintingInfoMap infoMap;
  infoMap.max_load_factor(1.0f);
  for (const opinfo& i : infos) infoMap[i.op_id] = &i;
  std::unordered_map<int32_t, std::vector<uint64_t>> checkpoints;
  checkpoints.max_load_factor(1.0f);
  LintingPartnerMap partners;
  partners.max_load_factor(1.0f);
  std::vector<const traceevent*> mainEvents, vectorEvents;
  for (const traceevent& e : trace) {
    if (!isOpTraceEvent(e)) continue;
    (e.tag == mainThread ? mainEvents : vectorEvents).push_back(&e);
  }
  for (const traceevent* e : vectorEvents) {
    auto it = infoMap.find(e->op_id);
    if (it == infoMap.end()) {
      OrmandLog::log(1, " <E> Checkpoint info not found for SARN thread op with op id: %llu\n",
                     static_cast<unsigned long long>(e->op_id));
      return kNoOpInfo;
    }
    const int32_t index = static_cast<int32_t>(it->second->done);
    if (index >= 0) checkpoints[index].push_back(e->op_id);
  }
  for (const traceevent* e : mainEvents) {
    auto it = infoMap.find(e->op_id);
    if (it == infoMap.end()) {
      OrmandLog::log(1, " <E> Checkpoint info not found for main thread op with op id: %llu\n",
                     static_cast<unsigned long long>(e->op_id));
      return kNoOpInfo;
    }
    const int32_t index = static_cast<int32_t>(it->second->gate);
    if (index < 0) continue;
    const auto& ids = checkpoints[index];
    if (!ids.empty()) {
      auto& mine = partners[e->op_id];
      mine.insert(mine.end(), ids.begin(), ids.end());
    }
  }
  LintingResourceMap resources;
  resources.max_load_factor(1.0f);
  std::vector<LintingTimelineEntry> timeline;
  buildLintingTimeline(timeline, trace, infoMap, resources, partners);
  LintingObjectMap objects;
  objects.max_load_factor(1.0f);
  if (uint32_t r = sweepLintingTimeline(objects, timeline, resources)) return r;
  OrmandLog::log(4, " <V> Number of op stats found: %zu\n", objects.size());
  if (objects.size() > maxOps) {
    OrmandLog::log(1, " <E> Incorrect number of op stats were found, more than allocated: %lu\n",
                   static_cast<unsigned long>(maxOps));
    return kProfileFailed;
  }
  collectLintingProfileObjects(list, objects);
  return 0;
}

}  // namespace zelto::pexil
