#pragma once
// The records of a container archive: a stored ZIP archive that always has
// the ZIP64 end records and, in every local header, a ZIP64 extra field
// extended with a padding length and an alignment (then the padding), so that
// each entry's data starts on its alignment.
//
// Write side: records filled by their constructors and written field by field,
// little-endian, with std::ostream::put; the caller reads the stream state.
// Read side: header classes that read themselves through the cursor. A read
// goes on after a failed field and answers false; only LFH stops early.
#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "container/mmapped_reader.h"

namespace mmapped::Header {

inline constexpr uint32_t kLocalFileHeaderSignature = 0x04034b50;
inline constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr uint32_t kEocdSignature = 0x06054b50;
inline constexpr uint32_t kEocd64LocatorSignature = 0x07064b50;
inline constexpr uint32_t kEocd64Signature = 0x06064b50;
inline constexpr uint16_t kZip64ExtraId = 0x0001;
inline constexpr uint16_t kVersion = 45;
inline constexpr uint32_t kAllOnes32 = 0xFFFFFFFF;
inline constexpr uint64_t kNoPosition = ~uint64_t{0};
// General-purpose flag bit 3: sizes and CRC follow the data, not in the local header.
inline constexpr uint16_t kDataDescriptorFlag = 0x0008;

// Byte lengths of the fixed parts.
inline constexpr uint32_t kLfhFixedSize = 30;
inline constexpr uint32_t kZip64ExtraFixedSize = 44;
inline constexpr uint32_t kCentralHeaderFixedSize = 46;
inline constexpr uint32_t kEocd64Size = 56;
inline constexpr uint32_t kEocd64LocatorSize = 20;
inline constexpr uint32_t kEocdSize = 22;

void writeU32LE(std::ostream& out, uint32_t value);

// ---- write side

struct Zip64ExtraRecord {
  Zip64ExtraRecord(uint32_t recordSize, uint64_t localHeaderOffset, uint32_t paddingLength, uint64_t alignment);
  std::array<uint8_t, kZip64ExtraFixedSize> bytes{};
  uint32_t paddingLength;
};
std::ostream& operator<<(std::ostream& out, const Zip64ExtraRecord& r);

struct LFHRecord {
  LFHRecord(std::string name, uint32_t recordSize, uint32_t paddingLength, uint64_t alignment);
  std::array<uint8_t, kLfhFixedSize> bytes{};
  Zip64ExtraRecord extra;
  std::string name;
  uint32_t recordSize;
};
std::ostream& operator<<(std::ostream& out, const LFHRecord& r);

struct FileHeaderRecord {
  FileHeaderRecord(std::string name, uint32_t recordSize, uint64_t localHeaderOffset);
  std::array<uint8_t, kCentralHeaderFixedSize> bytes{};
  std::string name;
  uint32_t recordSize;
  uint64_t localHeaderOffset;
};
std::ostream& operator<<(std::ostream& out, const FileHeaderRecord& r);

struct EOCD64Record {
  EOCD64Record(uint32_t records, uint32_t centralDirectorySize, uint64_t centralDirectoryOffset);
  std::array<uint8_t, kEocd64Size> bytes{};
};
std::ostream& operator<<(std::ostream& out, const EOCD64Record& r);

struct EOCD64LocatorRecord {
  explicit EOCD64LocatorRecord(uint64_t eocd64Offset);
  std::array<uint8_t, kEocd64LocatorSize> bytes{};
};
std::ostream& operator<<(std::ostream& out, const EOCD64LocatorRecord& r);

struct EOCDRecord {
  EOCDRecord(uint32_t records, uint32_t centralDirectorySize);
  std::array<uint8_t, kEocdSize> bytes{};
};
std::ostream& operator<<(std::ostream& out, const EOCDRecord& r);

// ---- read side: extra fields

class ExtraField {
 public:
  ExtraField() = default;
  ExtraField(const ExtraField&) = default;
  ExtraField& operator=(const ExtraField&) = default;
  virtual ~ExtraField() = default;
  virtual bool read(MmappedReader& reader, uint16_t id, uint16_t size) = 0;
  uint16_t id = 0;
  uint16_t size = 0;  // the data size
};

class ExtraFieldZip64 : public ExtraField {
 public:
  bool read(MmappedReader& reader, uint16_t id, uint16_t size) override;
  uint64_t uncompressedSize = 0;
  uint64_t compressedSize = 0;
  uint64_t localHeaderOffset = 0;
  uint32_t diskStart = 0;
  uint32_t paddingLength = 0;
  uint64_t alignment = 0;
};

class ExtraFieldUnsupported : public ExtraField {
 public:
  bool read(MmappedReader& reader, uint16_t id, uint16_t size) override;
  std::vector<uint8_t> bytes;
};

using ExtraFields = std::vector<std::unique_ptr<ExtraField>>;

bool readExtraFields(MmappedReader& reader, ExtraFields& fields, uint64_t length);
const std::unique_ptr<ExtraField>& findExtraField(const ExtraFields& fields, uint16_t id);

// ---- read side: headers

template <uint32_t Signature>
class HeaderBase {
 public:
  static constexpr uint32_t kSignature = Signature;
  HeaderBase() = default;
  HeaderBase(const HeaderBase&) = default;
  HeaderBase(HeaderBase&&) noexcept = default;
  HeaderBase& operator=(const HeaderBase&) = default;
  HeaderBase& operator=(HeaderBase&&) noexcept = default;
  virtual ~HeaderBase() = default;
  virtual bool read(MmappedReader& reader) = 0;
  // Backward from the cursor, one byte at a time, down to offset 0; the cursor
  // stands on the first match.
  static bool findSignature(MmappedReader& reader);

  uint64_t position = kNoPosition;
  uint32_t signature = 0;
};

class EOCD : public HeaderBase<kEocdSignature> {
 public:
  bool read(MmappedReader& reader) override;
  // As HeaderBase::findSignature, but a candidate counts only when its comment
  // ends exactly at the end of the source: signature bytes inside a comment
  // are passed over.
  static bool findSignature(MmappedReader& reader);

  uint16_t diskNumber = 0;
  uint16_t centralDirectoryDisk = 0;
  uint16_t entriesOnDisk = 0;
  uint16_t totalEntries = 0;
  uint32_t centralDirectorySize = 0;
  uint32_t centralDirectoryOffset = 0;
  uint16_t commentLength = 0;
  std::string comment;
};

class EOCD64Locator : public HeaderBase<kEocd64LocatorSignature> {
 public:
  bool read(MmappedReader& reader) override;
  uint32_t eocd64Disk = 0;
  uint64_t eocd64Offset = 0;
  uint32_t totalDisks = 0;
};

class EOCD64 : public HeaderBase<kEocd64Signature> {
 public:
  bool read(MmappedReader& reader) override;
  uint64_t recordSize = 0;
  uint16_t versionMadeBy = 0;
  uint16_t versionNeeded = 0;
  uint32_t diskNumber = 0;
  uint32_t centralDirectoryDisk = 0;
  uint64_t entriesOnDisk = 0;
  uint64_t totalEntries = 0;
  uint64_t centralDirectorySize = 0;
  uint64_t centralDirectoryOffset = 0;
};

class FileHeader : public HeaderBase<kCentralHeaderSignature> {
 public:
  bool read(MmappedReader& reader) override;
  uint16_t versionMadeBy = 0;
  uint16_t versionNeeded = 0;
  uint16_t flags = 0;
  uint16_t compressionMethod = 0;
  uint16_t modificationTime = 0;
  uint16_t modificationDate = 0;
  uint32_t crc32 = 0;
  uint32_t compressedSize = 0;
  uint32_t uncompressedSize = 0;
  uint16_t nameLength = 0;
  uint16_t extraFieldLength = 0;
  uint16_t commentLength = 0;
  uint16_t diskNumberStart = 0;
  uint16_t internalAttributes = 0;
  uint32_t externalAttributes = 0;
  uint32_t localHeaderOffset = 0;
  std::string name;
  ExtraFields extraFields;
  std::string comment;
  uint64_t compressedSize64 = 0;
  uint64_t uncompressedSize64 = 0;
  uint64_t localHeaderOffset64 = 0;
};

class LFH : public HeaderBase<kLocalFileHeaderSignature> {
 public:
  bool read(MmappedReader& reader) override;
  uint16_t versionNeeded = 0;
  uint16_t flags = 0;
  uint16_t compressionMethod = 0;
  uint16_t modificationTime = 0;
  uint16_t modificationDate = 0;
  uint32_t crc32 = 0;
  uint32_t compressedSize = 0;
  uint32_t uncompressedSize = 0;
  uint16_t nameLength = 0;
  uint16_t extraFieldLength = 0;
  std::string name;
  ExtraFields extraFields;
  uint64_t dataOffset = 0;
  uint64_t compressedSize64 = 0;
  uint64_t uncompressedSize64 = 0;
  uint64_t alignment = 0;
};

template <uint32_t Signature>
bool HeaderBase<Signature>::findSignature(MmappedReader& reader) {
  if (reader.fail) return false;
  for (;;) {
    uint32_t value = 0;
    if (!reader.peekU32(value)) return false;
    if (value == Signature) return true;
    if (!reader.skip(-1)) return false;
  }
}

}  // namespace mmapped::Header
