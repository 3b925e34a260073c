#pragma once
// The flat form of a context binary: the configuration of a context and of each
// of its graphs as 64-bit tagged sections in a message payload, read and written
// through the message buffer. A section tag is 0xBD in bits 24-31, the section
// id in bits 8-23 and its version in bits 0-7; a reader accepts versions up to
// the table's.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/objects/pexil_graph.h"
#include "backend/transport/binary_buffer.h"

namespace zelto {

struct RecordTagInfo {
  uint16_t id;
  uint8_t version;  // the highest accepted
  uint64_t magic;   // 0xBD000000 | id << 8 | version
};
using SectionTag = RecordTagInfo;
using RecordTagTable = std::unordered_map<uint16_t, RecordTagInfo>;

// The 22 section kinds.
void initRecordTagTable(RecordTagTable& table);

class ZeltoPexilBinaryBuffer : public BinaryBuffer {
 public:
  // Reading or writing over memory, from the offset rounded up to 8.
  ZeltoPexilBinaryBuffer(void* data, uint64_t length, uint64_t offset = 0);
  // The counting pass.
  explicit ZeltoPexilBinaryBuffer(uint64_t initialSize);
  ~ZeltoPexilBinaryBuffer() override = default;

  RecordTagTable sectionTags;
};

}  // namespace zelto

using zelto::ZeltoPexilBinaryBuffer;
using zelto::pexil::object::PexilTensor;

// ---- section operations
bool lookupSectionMagic(ZeltoPexilBinaryBuffer& buffer, uint16_t id, uint64_t& magic);
bool lookupSectionTag(ZeltoPexilBinaryBuffer& buffer, uint16_t id, zelto::SectionTag& tag);
bool readSectionTag(ZeltoPexilBinaryBuffer& buffer, uint16_t id, zelto::SectionTag* found);
bool writeSectionTag(ZeltoPexilBinaryBuffer& buffer, uint16_t id);
bool writeU32Section(ZeltoPexilBinaryBuffer& buffer, uint16_t id, uint32_t value);
bool writeU64Section(ZeltoPexilBinaryBuffer& buffer, uint16_t id, uint64_t value);
bool writeStringSection(ZeltoPexilBinaryBuffer& buffer, uint16_t id, const std::string& value);
bool writeKeyStringMapSection(ZeltoPexilBinaryBuffer& buffer, uint16_t id, const std::map<uint32_t, std::string>& t);
bool readU32Section(ZeltoPexilBinaryBuffer& buffer, uint16_t id, uint32_t& value, zelto::SectionTag* found);
bool readU64Section(ZeltoPexilBinaryBuffer& buffer, uint16_t id, uint64_t& value, zelto::SectionTag* found);
// direction 1 writes; the region's address, or null.
void* transferBlobSection(ZeltoPexilBinaryBuffer& buffer, uint16_t id, uint64_t& length, int direction);
bool writeTaggedSize(ZeltoPexilBinaryBuffer& buffer, size_t n, uint64_t magic);
bool readTaggedSize(ZeltoPexilBinaryBuffer& buffer, size_t& n, uint64_t magic);

// ---- load-road readers
bool readGraphConfigHeader(ZeltoPexilBinaryBuffer& buffer);
bool readGraphConfigRecord(ZeltoPexilBinaryBuffer& buffer, uint64_t& graphCount, uint32_t& contextPriority);
bool readGraphConfigByte(ZeltoPexilBinaryBuffer& buffer, uint32_t& featureVersion);
// A count above 9 does not fit the record and fails.
bool readGraphConfigList(ZeltoPexilBinaryBuffer& buffer, PexilFeatures& features, uint32_t& entryCount);
// The blob is handed back in place; a tensor part or blob running past the
// payload fails the record.
bool readGraphNameAndConfig(ZeltoPexilBinaryBuffer& buffer, std::string& name, uint64_t& graphId, uint32_t& priority,
                            uint64_t& sarnThreads, uint64_t& blobLength, const void*& blob);

// ---- full readers
bool readGraphRecord(ZeltoPexilBinaryBuffer& buffer, std::string& name, uint64_t& graphId, uint32_t& priority,
                     uint64_t& sarnThreads, std::vector<std::unique_ptr<PexilTensor>>& tensors,
                     std::vector<PexilTensor*>& inputs, std::vector<PexilTensor*>& outputs,
                     std::map<uint32_t, std::string>& idNames, uint64_t& blobLength, const void*& blob);
bool readTensorList(ZeltoPexilBinaryBuffer& buffer, uint16_t sectionId,
                    std::vector<std::unique_ptr<PexilTensor>>& tensors, std::vector<PexilTensor*>& list);
bool readTensorRecord(ZeltoPexilBinaryBuffer& buffer, PexilTensor* tensor);
bool readTensorDescriptor(ZeltoPexilBinaryBuffer& buffer, zelto::ZeltoTensor& descriptor, std::string& nameStorage);
bool readKeyStringMap(ZeltoPexilBinaryBuffer& buffer, std::map<uint32_t, std::string>& table);

// ---- writers (both passes)
bool writeGraphConfigHeader(ZeltoPexilBinaryBuffer& buffer);
bool writeGraphConfigRecord(ZeltoPexilBinaryBuffer& buffer, uint64_t graphCount, uint32_t contextPriority);
bool writeGraphConfigByte(ZeltoPexilBinaryBuffer& buffer);
bool writeGraphConfigList(ZeltoPexilBinaryBuffer& buffer, const PexilFeatures* features);
bool writeGraphRecord(ZeltoPexilBinaryBuffer& buffer, const std::string& name, uint64_t graphId, uint32_t priority,
                      uint64_t sarnThreads, const std::vector<PexilTensor*>* inputs,
                      const std::vector<PexilTensor*>* outputs, const std::map<uint32_t, std::string>* idNames,
                      uint64_t blobLength, void*& blobRegion);
bool writeTensorList(ZeltoPexilBinaryBuffer& buffer, uint16_t sectionId, const std::vector<PexilTensor*>* tensors);
bool writeTensorRecord(ZeltoPexilBinaryBuffer& buffer, const PexilTensor* tensor);
bool writeTensorDescriptor(ZeltoPexilBinaryBuffer& buffer, const zelto::ZeltoTensor& descriptor);
bool writeKeyStringMap(ZeltoPexilBinaryBuffer& buffer, const std::map<uint32_t, std::string>& table);
