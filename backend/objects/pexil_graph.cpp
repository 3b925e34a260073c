#include "backend/objects/pexil_graph.h"

#include "backend/objects/dsp_lock.h"

namespace zelto::pexil::object {

PexilGraphWaitPool::PexilGraphWaitPool(uint32_t capacity) : m_capacity(capacity) {
  m_cond.init();
  m_entries.reserve(capacity);
}

PexilGraphWaitPool::~PexilGraphWaitPool() {
  {
    DspLock lock(m_mutex);
    m_entries.clear();
    m_wakeCount = m_count;
    m_cond.broadcast();
  }
  m_cond.destroy();
  m_mutex.destroy();
}

PexilGraph::PexilGraph(std::string_view name, uint32_t coreHandle, uint32_t depth)
    : m_graphKeys(1), m_graphName(name), m_coreHandle(coreHandle) {
  if (depth != 0) {
    m_graphKeys.setDepth(depth);
    m_waitPool = std::make_unique<PexilGraphWaitPool>(depth);
  }
  initSettings();
}

// Both mutexes go first, then the attachment; the members follow in reverse
// order, the wait pool waking its waiters on the way.
PexilGraph::~PexilGraph() {
  m_mutex.destroy();
  m_keyMutex.destroy();
  m_attachment.reset();
}

// The graph's option table declares its entries here; until then every entry
// reads as never set.
void PexilGraph::initSettings() {}

PexilTensor* PexilGraph::findTensor(uint32_t id) {
  auto it = m_tensors.find(id);
  return it == m_tensors.end() ? nullptr : it->second.get();
}

void PexilGraph::eraseTensor(uint32_t id) { m_tensors.erase(id); }

void PexilGraph::recordConstData(uint32_t nodeId, uint32_t size, std::string_view name) {
  m_constData[nodeId] = ConstData{size, std::string(name)};
}

}  // namespace zelto::pexil::object
