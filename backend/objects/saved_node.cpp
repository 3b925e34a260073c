#include "backend/objects/saved_node.h"

#include <algorithm>
#include <utility>

#include "engine/os/ormand_log.h"

namespace zelto::pexil::object {

namespace {

constexpr uint32_t kStatic = 4;
constexpr uint32_t kUpdateableStatic = 6;

bool isStaticTensor(const ZeltoParam& p) {
  return p.paramType == ZeltoParam::kTensor &&
         (p.tensorParam.type == kStatic || p.tensorParam.type == kUpdateableStatic);
}

const char kEmpty[] = "";

}  // namespace

SavedNode::SavedNode(SavedNode&& other) noexcept
    : m_nodeId(other.m_nodeId),
      m_opConfig(other.m_opConfig),
      m_name(std::move(other.m_name)),
      m_packageName(std::move(other.m_packageName)),
      m_typeName(std::move(other.m_typeName)),
      m_params(std::move(other.m_params)),
      m_paramNames(std::move(other.m_paramNames)),
      m_inputs(std::move(other.m_inputs)),
      m_outputs(std::move(other.m_outputs)),
      m_paramDataBuffers(std::move(other.m_paramDataBuffers)),
      m_valid(other.m_valid) {
  other.m_params.clear();
  other.m_paramNames.clear();
  other.m_inputs.clear();
  other.m_outputs.clear();
  other.m_paramDataBuffers.clear();
  other.m_valid = false;
  repatchPointers();
}

void SavedNode::populate(uint32_t nodeId, const OpConfig& config, const std::vector<ZeltoTensor>& inputs,
                         const std::vector<ZeltoTensor>& outputs) {
  m_valid = false;
  m_nodeId = nodeId;
  const bool v1 = config.version == 1;
  m_name = v1 && config.name ? config.name : "";
  m_packageName = v1 && config.packageName ? config.packageName : "";
  m_typeName = v1 && config.typeName ? config.typeName : "";
  m_inputs = inputs;
  m_outputs = outputs;
  m_opConfig = config;
  const uint32_t n = v1 ? config.numOfParams : 0;
  m_params.clear();
  m_params.reserve(n);
  m_paramNames.clear();
  m_paramNames.reserve(n);
  // Buffers of an earlier fill would take the buffer indices of this one's.
  m_paramDataBuffers.clear();
  if (n != 0) {
    if (!config.params) {
      OrmandLog::log(1, " <E> SavedNode::populate: numParams=%u but params pointer is null for op '%s'\n", n,
                     config.name ? config.name : "<null>");
    } else {
      for (uint32_t i = 0; i < n; ++i) {
        ZeltoParam copy = config.params[i];
        if (isStaticTensor(copy)) {
          ZeltoTensor& t = copy.tensorParam;
          if (t.clientBufData && t.clientBufDataSize != 0) {
            const auto* src = static_cast<const uint8_t*>(t.clientBufData);
            m_paramDataBuffers.emplace_back(src, src + t.clientBufDataSize);
            t.clientBufData = m_paramDataBuffers.back().data();
          } else {
            t.clientBufData = nullptr;
            t.clientBufDataSize = 0;
          }
        }
        m_paramNames.emplace_back(config.params[i].name ? config.params[i].name : "");
        copy.name = m_paramNames.back().c_str();
        m_params.push_back(copy);
      }
    }
  }
  repatchPointers();
}

void SavedNode::repatchPointers() {
  if (m_opConfig.version == 1) {
    m_opConfig.numOfParams = static_cast<uint32_t>(m_params.size());
    m_opConfig.params = m_params.empty() ? nullptr : m_params.data();
    m_opConfig.numOfInputs = static_cast<uint32_t>(m_inputs.size());
    m_opConfig.inputTensors = m_inputs.empty() ? nullptr : m_inputs.data();
    m_opConfig.numOfOutputs = static_cast<uint32_t>(m_outputs.size());
    m_opConfig.outputTensors = m_outputs.empty() ? nullptr : m_outputs.data();
    m_opConfig.name = m_name.c_str();
    m_opConfig.packageName = m_packageName.c_str();
    m_opConfig.typeName = m_typeName.c_str();
  }
  const size_t m = std::min(m_params.size(), m_paramNames.size());
  for (size_t i = 0; i < m; ++i) m_params[i].name = m_paramNames[i].c_str();
  size_t k = 0;
  for (size_t i = 0; i < m_params.size(); ++i) {
    ZeltoParam& p = m_params[i];
    if (!isStaticTensor(p) || p.tensorParam.clientBufDataSize == 0) continue;
    if (k >= m_paramDataBuffers.size()) {
      OrmandLog::log(1,
                     " <E> SavedNode: bufIdx=%lu out of bounds (paramDataBuffers.size()=%lu) for "
                     "STATIC/UPDATEABLE_STATIC tensor param at params[%lu]; invariant violated \u2014 node marked "
                     "invalid to prevent dangling pointer\n",
                     static_cast<unsigned long>(k), static_cast<unsigned long>(m_paramDataBuffers.size()),
                     static_cast<unsigned long>(i));
      m_valid = false;
      return;
    }
    p.tensorParam.clientBufData = m_paramDataBuffers[k].data();
    ++k;
  }
  if (m_params.size() != m_paramNames.size()) {
    OrmandLog::log(1,
                   " <E> SavedNode: params/paramNames size mismatch (%lu vs %lu) in repatchPointers; nulling out "
                   "extra param names to avoid dangling pointers\n",
                   static_cast<unsigned long>(m_params.size()), static_cast<unsigned long>(m_paramNames.size()));
    for (size_t i = m; i < m_params.size(); ++i) m_params[i].name = kEmpty;
  }
  m_valid = m_paramNames.size() == m_params.size();
}

}  // namespace zelto::pexil::object
