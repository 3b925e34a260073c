#pragma once
// Linting analysis: the execution as one timeline of op starts and ends,
// walked along the non-vector ops (the critical path) to attribute execution,
// wait and overlap with background vector ops to each op.
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/profiling/op_profile.h"

struct opinfo;

namespace zelto::pexil {

struct LintingTimelineEntry {
  uint64_t opId = 0;
  uint64_t time = 0;
  bool isStart = false;
  bool nonVector = false;
  bool hasPartners = false;
  std::unordered_set<uint64_t> partners;
};

// The timeline's order: time, then vector end, non-vector end, non-vector start, vector start, then op id.
bool lintingTimelineBefore(const LintingTimelineEntry& a, const LintingTimelineEntry& b);

using LintingInfoMap = std::unordered_map<uint64_t, const opinfo*>;
using LintingResourceMap = std::unordered_map<uint64_t, uint8_t>;
using LintingPartnerMap = std::unordered_map<uint64_t, std::vector<uint64_t>>;
using LintingObjectMap = std::unordered_map<uint32_t, std::unique_ptr<ZeltoPexilOpLintingProfileObj>>;

uint32_t processLintingProfile(const std::vector<traceevent>& trace, const std::vector<opinfo>& infos,
                               OpProfileList& list, uint32_t maxOps, uint32_t mainThread);
void buildLintingTimeline(std::vector<LintingTimelineEntry>& timeline, const std::vector<traceevent>& trace,
                          const LintingInfoMap& infos, LintingResourceMap& resources, const LintingPartnerMap& partners);
uint32_t sweepLintingTimeline(LintingObjectMap& objects, const std::vector<LintingTimelineEntry>& timeline,
                              const LintingResourceMap& resources);
void collectLintingProfileObjects(OpProfileList& list, LintingObjectMap& objects);

}  // namespace zelto::pexil
