#pragma once
// A self-contained copy of one added node's op configuration: it owns the op's
// names, its parameter records and names and the data of its static parameter
// tensors, and keeps the copied configuration's pointers aimed at them.
#include <cstdint>
#include <string>
#include <vector>

#include "backend/objects/host_records.h"

namespace zelto::pexil::object {

class SavedNode {
 public:
  SavedNode() = default;
  SavedNode(SavedNode&& other) noexcept;
  SavedNode& operator=(SavedNode&&) = delete;
  SavedNode(const SavedNode&) = delete;
  SavedNode& operator=(const SavedNode&) = delete;

  void populate(uint32_t nodeId, const OpConfig& config, const std::vector<ZeltoTensor>& inputs,
                const std::vector<ZeltoTensor>& outputs);
  void repatchPointers();

  uint32_t nodeId() const { return m_nodeId; }
  const OpConfig& opConfig() const { return m_opConfig; }
  bool valid() const { return m_valid; }
  const std::string& name() const { return m_name; }
  const std::vector<ZeltoParam>& params() const { return m_params; }
  const std::vector<std::string>& paramNames() const { return m_paramNames; }
  const std::vector<ZeltoTensor>& inputs() const { return m_inputs; }
  const std::vector<ZeltoTensor>& outputs() const { return m_outputs; }
  const std::vector<std::vector<uint8_t>>& paramDataBuffers() const { return m_paramDataBuffers; }

 private:
  uint32_t m_nodeId = 0;
  OpConfig m_opConfig{};
  std::string m_name;
  std::string m_packageName;
  std::string m_typeName;
  std::vector<ZeltoParam> m_params;
  std::vector<std::string> m_paramNames;
  std::vector<ZeltoTensor> m_inputs;
  std::vector<ZeltoTensor> m_outputs;
  std::vector<std::vector<uint8_t>> m_paramDataBuffers;
  bool m_valid = false;
};

}  // namespace zelto::pexil::object
