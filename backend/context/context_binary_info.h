#pragma once
// Binary-info buffers of context binaries: a short header, a FlatBuffers
// buffer describing the binary, and the context blob (inside the FlatBuffers
// buffer in formats 2.0 to 2.2, after it in 2.3). The serializer writes format
// 2.3.0 and reads 2.0 to 2.3; getContextBlob locates the blob of a buffer
// without building a record.
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/context/binary_info_records.h"

namespace flatbuffers {
class FlatBufferBuilder;
}

class ContextBinaryInfo {
 public:
  static constexpr uint32_t kOk = 0;
  static constexpr uint32_t kBadArgument = 30001;
  static constexpr uint32_t kWrongState = 30002;
  static constexpr uint32_t kInconsistent = 30010;
  static constexpr uint8_t kMajorVersion = 2;
  static constexpr uint8_t kMinorVersion = 3;
  static constexpr uint8_t kPatchVersion = 0;
  static constexpr uint64_t kBaseHeaderSize = 16;
  static constexpr uint64_t kHeaderSize = 40;

  ContextBinaryInfo();
  ~ContextBinaryInfo();
  ContextBinaryInfo(const ContextBinaryInfo&) = delete;
  ContextBinaryInfo& operator=(const ContextBinaryInfo&) = delete;

  // ---- the header
  static uint32_t initHeader(uint8_t* buffer);
  static uint32_t getHeaderVersion(const uint8_t* buffer, uint8_t& major, uint8_t& minor, uint8_t& patch);
  static uint32_t checkHeaderVersion(const uint8_t* buffer);
  static bool hasShortHeader(const uint8_t* buffer);
  static bool hasExtendedHeader(const uint8_t* buffer);
  static uint32_t readExtendedHeader(const uint8_t* buffer, uint64_t& infoSize, uint64_t& blobOffset,
                                     uint64_t& blobSize);
  static uint32_t writeContextBlobSize(uint8_t* buffer, uint64_t size);

  // The context blob of a whole buffer, inside it; the version triples when
  // destinations are given (with none, a 2.3 binary info is not examined).
  static uint32_t getContextBlob(const void* buffer, uint64_t size, const uint8_t** blob, uint64_t* blobSize,
                                 BinaryInfoVersionTriple* versionA, BinaryInfoVersionTriple* versionB);

  // ---- writing
  uint32_t setBinaryInfo(const BinaryInfoRecord* record);
  // Without copying, the caller's blob must outlive the serializer's use of it.
  uint32_t setBuffer(const void* blob, uint64_t size, bool copy);
  uint32_t reserveContextBlob(uint64_t size);
  uint32_t setEntryPayload(uint32_t entryKey, const void* bytes, uint64_t size);
  uint32_t setItemPayload(uint32_t entryKey, uint32_t itemKey, const void* bytes, uint64_t size);
  uint32_t setContextBlobAlignment(uint32_t alignment);
  uint32_t getSerializedSize(uint64_t& total);
  // The output size must be the total from getSerializedSize.
  uint32_t serialize(uint8_t* buffer, uint64_t size, uint64_t& written);
  uint32_t setOutputBuffer(uint8_t* buffer, uint64_t size);
  uint32_t writeHeaderAndInfo();
  uint32_t writeContextBlobChunk(const void* bytes, uint64_t size, uint64_t offset);
  uint32_t getContextBlobRegion(uint8_t** region, uint64_t& size);

  // ---- reading
  uint32_t parse(const void* buffer, uint64_t size);
  uint32_t getBinaryInfoRecord(const BinaryInfoRecord** record, uint64_t& infoSize) const;
  uint32_t getParsedContextBlob(const uint8_t** blob, uint64_t& size) const;

  const EntryPayloads& entryPayloads() const { return m_entryPayloads; }
  const ItemPayloads& itemPayloads() const { return m_itemPayloads; }
  uint64_t padding() const { return m_padding; }
  uint64_t contextBlobOffset() const { return m_contextBlobOffset; }
  uint32_t state() const { return m_state; }

 private:
  uint64_t totalSize() const { return kHeaderSize + m_infoSize + m_padding + m_contextBlobSize; }

  uint64_t m_outputSize = 0;
  uint8_t* m_outputBuffer = nullptr;
  BinaryInfoRecord m_record;
  const uint8_t* m_packedInfo = nullptr;
  bool m_hasInfo = false;
  uint64_t m_infoSize = 0;
  std::vector<uint8_t> m_contextBlobCopy;
  const uint8_t* m_contextBlobData = nullptr;
  EntryPayloads m_entryPayloads;
  ItemPayloads m_itemPayloads;
  const uint8_t* m_parsedContextBlob = nullptr;
  uint64_t m_contextBlobSize = 0;
  std::unique_ptr<flatbuffers::FlatBufferBuilder> m_builder;
  uint64_t m_padding = 0;
  uint64_t m_alignment = 1;
  uint64_t m_contextBlobOffset = 0;
  uint32_t m_state = 0;
};
