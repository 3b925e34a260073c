#pragma once
// The backend's own copy of one API tensor. The embedded descriptor's pointers
// refer into the object itself (name, dimensions, dynamic-dimension flags and,
// for graph inputs and outputs, the quantization arrays), so the caller's
// arrays may go once the object is built; the object can be neither copied
// nor moved.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/objects/zelto_tensor.h"
#include "backend/objects/settings_store.h"

namespace zelto::pexil::object {

// The node output that produces a tensor: source node id, then output index.
struct InputDef {
  uint32_t nodeId;
  uint32_t outputIndex;
  friend bool operator==(const InputDef&, const InputDef&) = default;
};

class PexilTensor;

// An encoding that lists one encoding per selectable input: the element
// encoding, the tensor whose values select, and the descriptors whose
// quantization each element is.
struct ArrayOfEncoding {
  uint32_t encoding = 0;
  uint32_t numElements = 0;
  PexilTensor* indexTensor = nullptr;
  const ZeltoTensor* const* elements = nullptr;
};

class PexilTensor {
 public:
  // Version 2, named "defaultTensor", every enumeration undefined.
  PexilTensor();
  explicit PexilTensor(const ZeltoTensor& source);
  PexilTensor(const PexilTensor&) = delete;
  PexilTensor& operator=(const PexilTensor&) = delete;

  // Writes the nine tensor settings (OVERRIDE); entry 5 is `dynamic`.
  void initSettings(bool dynamic);
  // Rebuilds the quantization lists of an updateable tensor (types 6 to 9)
  // from the current descriptor; the owned copies of inputs and outputs stay.
  void rebuildUpdateableQuantization();
  // Types 6, 7 and 8; type 9 is rebuilt like them but is not one.
  bool isUpdateableType() const;

  // Replaces any earlier input definition.
  void setInputDef(uint32_t nodeId, uint32_t outputIndex) { m_inputDef = InputDef{nodeId, outputIndex}; }
  // Throws std::bad_optional_access when none was stored.
  InputDef getInputDef() const { return m_inputDef.value(); }
  bool hasInputDef() const { return m_inputDef.has_value(); }
  void clearInputDef() { m_inputDef.reset(); }

  // The updatable-quantization marker that consumers read instead.
  void setMarkerDef(uint32_t nodeId, uint32_t outputIndex) { m_markerDef = InputDef{nodeId, outputIndex}; }
  std::optional<InputDef> markerDef() const { return m_markerDef; }
  // The array-of-encodings record and the list that backs its elements.
  ArrayOfEncoding& arrayOfEncoding() { return m_arrayOf; }
  std::vector<const ZeltoTensor*>& arrayOfElements() { return m_arrayOfElements; }
  // The per-encoding scales and offsets a multi-quant output definition points at.
  std::vector<float>& multiQuantScales() { return m_extraScales; }
  std::vector<int32_t>& multiQuantOffsets() { return m_extraOffsets; }

  void setName(const std::string& name);
  std::string getName() const { return m_name; }
  // The owned name string, for readers that fill it in place; the descriptor
  // is theirs to point at it.
  std::string& nameStorage() { return m_name; }

  // Both dimension lists become a copy of `dims` and the descriptor's
  // dimensions point at the current one (null when empty); the rank is left
  // to the caller.
  void setDimensions(const uint32_t* dims, size_t count);
  // The flags become a copy of `flags` and the descriptor points at them (null
  // when empty).
  void setDynamicDimensions(const uint8_t* flags, size_t count);

  const ZeltoTensor& descriptor() const { return m_descriptor; }
  ZeltoTensor& descriptor() { return m_descriptor; }
  const std::vector<uint32_t>& preparedDimensions() const { return m_preparedDims; }
  const std::vector<uint32_t>& currentDimensions() const { return m_currentDims; }
  const std::vector<uint8_t>& dynamicDimensions() const { return m_dynamicDims; }
  const std::vector<ZeltoScaleOffset>& scaleOffsets() const { return m_scaleOffsets; }
  // Frees the tensor's own copy of its per-axis pairs; the caller clears the
  // descriptor's pointer to it.
  void releaseScaleOffsets() { std::vector<ZeltoScaleOffset>().swap(m_scaleOffsets); }
  const std::vector<float>& scales() const { return m_scales; }
  const std::vector<uint8_t>& blockScales8() const { return m_blockScales8; }
  const std::vector<uint16_t>& blockScales16() const { return m_blockScales16; }
  const std::vector<uint32_t>& quantizationMetadata() const { return m_quantMetadata; }
  const std::vector<float>& bwScales() const { return m_bwScales; }
  const std::vector<int32_t>& bwOffsets() const { return m_bwOffsets; }
  TensorPexilSettings& settings() { return m_settings; }
  const TensorPexilSettings& settings() const { return m_settings; }

 private:
  void copyOwnedQuantization();
  void buildDerivedQuantization();

  // Destroyed in reverse: the settings store's shared mutex, the name, then the lists.
  ZeltoTensor m_descriptor{};
  std::vector<uint32_t> m_preparedDims;
  std::vector<uint32_t> m_currentDims;
  std::vector<uint8_t> m_dynamicDims;
  std::vector<ZeltoScaleOffset> m_scaleOffsets;
  std::vector<float> m_scales;
  std::vector<uint8_t> m_blockScales8;
  std::vector<uint16_t> m_blockScales16;
  std::vector<uint32_t> m_quantMetadata;
  std::vector<float> m_bwScales;
  std::vector<int32_t> m_bwOffsets;
  // Lists that other code fills; empty here.
  std::vector<float> m_extraScales;
  std::vector<int32_t> m_extraOffsets;
  std::vector<uint32_t> m_extraWords;
  std::string m_name;
  TensorPexilSettings m_settings;
  std::optional<InputDef> m_inputDef;
  std::optional<InputDef> m_markerDef;
  ArrayOfEncoding m_arrayOf;
  std::vector<const ZeltoTensor*> m_arrayOfElements;
};

}  // namespace zelto::pexil::object
