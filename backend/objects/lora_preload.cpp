// LoRA preload buffer groups and the tracking of graphs whose applied adapter
// is still current.
#include <cstring>
#include <string>
#include <unordered_set>

#include "backend/objects/dsp_lock.h"
#include "backend/objects/pexil_context.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil::object {

namespace {
constexpr size_t kMaxGraphName = 4096;
constexpr size_t kLoraPreloadSetting = 31;
}  // namespace

uint64_t PexilContext::setLoraPreloadBufferGroups(const LoraPreloadBufferGroups& d) {
  DspLock lock(m_mutex);
  m_loraPreloadBufferGroups.clear();
  if (d.numGroups == 0) {
    if (d.groups) {
      OrmandLog::log(1, " <E> Lora preload buffer groups is malformed: groups pointer must be null when numGroups is 0\n");
      return 5010;
    }
    return 0;
  }
  if (!d.groups) {
    OrmandLog::log(1, " <E> Lora preload buffer groups is malformed: groups pointer is null\n");
    return 5010;
  }
  auto fail = [&] {
    m_loraPreloadBufferGroups.clear();
    return uint64_t{5010};
  };
  m_loraPreloadBufferGroups.reserve(d.numGroups);
  std::unordered_set<std::string> seen;
  for (uint32_t i = 0; i < d.numGroups; ++i) {
    const LoraPreloadBufferGroup& g = d.groups[i];
    std::vector<std::string> names;
    if (g.numGraphNames != 0 && !g.graphNames) {
      OrmandLog::log(1, " <E> Lora preload buffer group %u is malformed: graphNames pointer is null\n", i);
      return fail();
    }
    for (uint32_t j = 0; j < g.numGraphNames; ++j) {
      const char* name = g.graphNames[j];
      if (!name) {
        OrmandLog::log(1, " <E> Lora preload buffer group %u graph %u is malformed: graph name pointer is null\n", i,
                       j);
        return fail();
      }
      const size_t len = strnlen(name, kMaxGraphName + 1);
      if (len == 0 || len > kMaxGraphName) {
        OrmandLog::log(
            1, " <E> Lora preload buffer group %u graph %u is malformed: graph name is empty or unterminated\n", i, j);
        return fail();
      }
      std::string copy(name, len);
      if (!seen.insert(copy).second) {
        OrmandLog::log(1, " <E> Lora preload buffer groups is invalid: duplicate graph name %s\n", copy.c_str());
        return fail();
      }
      names.push_back(std::move(copy));
    }
    m_loraPreloadBufferGroups.push_back(std::move(names));
  }
  std::string text;
  for (const auto& group : m_loraPreloadBufferGroups) {
    if (!text.empty()) text += "; ";
    text += "[";
    for (size_t k = 0; k < group.size(); ++k) {
      if (k) text += ", ";
      text += group[k];
    }
    text += "]";
  }
  OrmandLog::log(4, " <V> Loaded lora preload buffer groups: %s\n", text.empty() ? "[]" : text.c_str());
  return 0;
}

void PexilContext::assignGraphToPreloadGroup(uint32_t graph, uint32_t index) {
  DspLock lock(m_mutex);
  // The index comes from outside: one beyond the configured groups would grow
  // the member list without bound (or wrap at the top of the range).
  if (index >= m_loraPreloadBufferGroups.size()) {
    OrmandLog::log(1, " <E> Lora preload buffer group index %u out of range (%zu groups) for graph %u\n", index,
                   m_loraPreloadBufferGroups.size(), graph);
    return;
  }
  if (auto it = m_preloadGroupOfGraph.find(graph); it != m_preloadGroupOfGraph.end()) {
    if (it->second < m_preloadGroupMembers.size()) m_preloadGroupMembers[it->second].erase(graph);
  }
  if (m_preloadGroupMembers.size() <= index) m_preloadGroupMembers.resize(size_t{index} + 1);
  m_preloadGroupOfGraph[graph] = index;
  m_preloadGroupMembers[index].insert(graph);
}

void PexilContext::clearPreloadGroupAssignments() {
  DspLock lock(m_mutex);
  m_preloadGroupOfGraph.clear();
  m_preloadGroupMembers.clear();
}

void PexilContext::trackLoraAdapterAppliedGraph(uint32_t graph, const std::string& name) {
  const bool preload = getSetting<bool>(kLoraPreloadSetting);
  DspLock lock(m_mutex);
  if (preload) {
    auto it = m_preloadGroupOfGraph.find(graph);
    if (it != m_preloadGroupOfGraph.end() && it->second < m_preloadGroupMembers.size() &&
        m_preloadGroupMembers[it->second].size() > 1) {
      for (uint32_t h : m_preloadGroupMembers[it->second]) {
        if (h == graph) continue;
        m_trackedGraphIds.erase(h);
        if (auto n = m_trackedGraphNameById.find(h); n != m_trackedGraphNameById.end()) {
          m_trackedGraphNames.erase(n->second);
          m_trackedGraphNameById.erase(n);
        }
      }
    }
  } else {
    m_trackedGraphIds.clear();
    m_trackedGraphNames.clear();
    m_trackedGraphNameById.clear();
  }
  m_trackedGraphIds.insert(graph);
  auto n = m_trackedGraphNameById.find(graph);
  if (name.empty()) {
    if (n != m_trackedGraphNameById.end()) {
      m_trackedGraphNames.erase(n->second);
      m_trackedGraphNameById.erase(n);
    }
  } else {
    if (n != m_trackedGraphNameById.end()) {
      m_trackedGraphNames.erase(n->second);
      n->second = name;
    } else {
      m_trackedGraphNameById.emplace(graph, name);
    }
    m_trackedGraphNames.insert(name);
  }
  OrmandLog::log(4,
                 " <V> LoRA adapter applied graph tracked. graphId=%llu graphName=%s preload=%s idSetSize=%zu "
                 "nameSetSize=%zu\n",
                 static_cast<unsigned long long>(graph), name.empty() ? "<empty>" : name.c_str(),
                 preload ? "true" : "false", m_trackedGraphIds.size(), m_trackedGraphNames.size());
}

std::unordered_set<uint32_t> PexilContext::getTrackedLoraGraphIds() {
  DspLock lock(m_mutex);
  return m_trackedGraphIds;
}

bool PexilContext::isLoraAdapterAppliedGraph(uint32_t graph, const std::string& name) {
  DspLock lock(m_mutex);
  if (m_trackedGraphIds.count(graph)) return true;
  return !name.empty() && m_trackedGraphNames.count(name) != 0;
}

size_t PexilContext::preloadGroupMemberLists() {
  DspLock lock(m_mutex);
  return m_preloadGroupMembers.size();
}

bool PexilContext::isInPreloadGroup(uint32_t graph, uint32_t index) {
  DspLock lock(m_mutex);
  return index < m_preloadGroupMembers.size() && m_preloadGroupMembers[index].count(graph) != 0;
}

}  // namespace zelto::pexil::object
