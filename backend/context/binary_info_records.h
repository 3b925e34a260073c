#pragma once
// The binary info of a context binary in memory: a record with version words,
// counts and arrays of descriptors, graph records and context metadata, all
// allocated with malloc and owned by the record. The byte payloads of the
// metadata live outside it, in two maps the serializer keeps. Conversions to and
// from the FlatBuffers tables, a deep copy and the release.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "backend/objects/zelto_tensor.h"

namespace flatbuffers {
class FlatBufferBuilder;
template <typename T>
struct Offset;
}  // namespace flatbuffers
namespace zelto::pexil::fb::binfo {
struct BinaryInfoEntry;
}

using zelto::ZeltoTensor;

inline constexpr uint32_t kBinaryInfoUndefined = 0x7FFFFFFF;

struct BinaryInfoVersionTriple {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
  friend bool operator==(const BinaryInfoVersionTriple&, const BinaryInfoVersionTriple&) = default;
};

struct MetadataItemRecord {
  uint32_t version;
  uint32_t key;
  uint32_t value;
  uint32_t reserved;
};

struct MetadataEntryRecord {
  uint32_t version;
  uint32_t key;
  uint32_t value;
  uint32_t numItems;
  MetadataItemRecord* items;
  uint32_t reserved;
};

struct BinaryInfoMetadataRecord {
  uint32_t version;
  uint32_t numEntries;
  MetadataEntryRecord* entries;
};

// One graph; the bodies of versions 2 and 3 extend that of version 1, so one
// record of the largest body serves all three.
struct BinaryInfoGraphRecord {
  uint32_t version;
  char* graphName;
  uint32_t numGraphInputs;
  ZeltoTensor* graphInputs;
  uint32_t numGraphOutputs;
  ZeltoTensor* graphOutputs;
  uint32_t numExtraTensors;  // version 2 on
  ZeltoTensor* extraTensors;
  uint32_t graphBlobInfoSize;  // version 3
  uint8_t* graphBlobInfo;
  uint32_t reserved[2];
};

struct BinaryInfoRecordV1 {
  uint32_t backendId;
  char* labelA;
  BinaryInfoVersionTriple versionA;
  BinaryInfoVersionTriple versionB;
  char* labelB;
  BinaryInfoVersionTriple versionC;
  BinaryInfoVersionTriple versionD;
  uint32_t backendInfoBlobSize;
  uint8_t* backendInfoBlob;
  uint64_t contextBlobSize __attribute__((aligned(8)));
  uint32_t numContextTensors;
  ZeltoTensor* contextTensors;
  uint32_t numGraphs;
  BinaryInfoGraphRecord* graphs;
};

struct BinaryInfoRecordV2 {
  BinaryInfoRecordV1 base;
  BinaryInfoMetadataRecord* metadata;
};

struct BinaryInfoRecordV3 {
  uint32_t backendId;
  char* labelA;
  BinaryInfoVersionTriple versionA;
  BinaryInfoVersionTriple versionB;
  char* labelB;
  BinaryInfoVersionTriple versionC;
  uint64_t contextBlobSize __attribute__((aligned(8)));
  uint32_t numContextTensors;
  ZeltoTensor* contextTensors;
  uint32_t numGraphs;
  BinaryInfoGraphRecord* graphs;
  BinaryInfoMetadataRecord* metadata;
  uint32_t contextMetadataSize;
  uint8_t* contextMetadata;
  uint32_t socModel;
};

struct BinaryInfoRecord {
  uint32_t version = kBinaryInfoUndefined;
  union Body {
    BinaryInfoRecordV1 v1;
    BinaryInfoRecordV2 v2;
    BinaryInfoRecordV3 v3;
  } __attribute__((aligned(8))) body{};
};

static_assert(offsetof(BinaryInfoRecord, body) == 8);
static_assert(offsetof(BinaryInfoRecordV1, contextBlobSize) == 72);
static_assert(offsetof(BinaryInfoRecordV3, contextBlobSize) == 48);

// Entry payloads by entry key; item payloads by entry key * 2^32 + item key.
using EntryPayloads = std::unordered_map<uint32_t, std::vector<uint8_t>>;
using ItemPayloads = std::unordered_map<uint64_t, std::vector<uint8_t>>;
inline uint64_t itemPayloadKey(uint32_t entryKey, uint32_t itemKey) {
  return (uint64_t{entryKey} << 32) + itemKey;
}

// False for a record, graph or metadata of an unknown version, or a version-1
// graph without a name, inputs or outputs; the builder's content is then of
// no use.
bool packBinaryInfo(flatbuffers::FlatBufferBuilder& b, const BinaryInfoRecord& record, const EntryPayloads& entries,
                    const ItemPayloads& items, flatbuffers::Offset<zelto::pexil::fb::binfo::BinaryInfoEntry>& out);
// Over verified tables into an empty record; on failure everything allocated
// is released and the record is left empty.
bool unpackBinaryInfo(const zelto::pexil::fb::binfo::BinaryInfoEntry* entry, BinaryInfoRecord& record,
                      EntryPayloads& entries, ItemPayloads& items, bool legacy);
bool readVersionTriples(const zelto::pexil::fb::binfo::BinaryInfoEntry* entry, BinaryInfoVersionTriple* versionA,
                        BinaryInfoVersionTriple* versionB);
bool copyBinaryInfo(BinaryInfoRecord& destination, const BinaryInfoRecord& source);
// True when the record had version 1 to 3; the record is empty afterwards.
bool releaseBinaryInfo(BinaryInfoRecord& record);
