#pragma once
// The closed vocabulary of record names in a model container: for each record
// type its canonical name, further accepted names, kind and whether a container
// may hold several records of it. Built once at load, read-only afterwards.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

enum class TorbRecordType : int32_t {
  Metadata = 1,
  Model = 2,
  ModelParams = 3,
  ModelParamsBin = 4,
  ModelEncodingsBin = 5,
  LoraConverterMetadata = 6,
  PexilCache = 7,
  VeskMetadata = 8,
  PlendMetadata = 9,
  NoltMetadata = 10,
  GpuMetadata = 11,
  Ormnnv2Metadata = 12,
  SourceMapping = 13,
  SourceTopology = 14,
  PexilSchematicsBin = 15,
  PexilGraphMapping = 16,
  GenaiMetadata = 17,
  GenaiArtifact = 18,
  PexilSharedWeights = 19,
  PexilMetadataSharedWeights = 20,
  MetadataHistory = 21,
  Invalid = 0x7FFFFFFF,
};

enum class TorbRecordKind : int8_t { Plain = 0, Cache = 1, Schematics = 2, GraphMapping = 3 };

struct TorbRecordDescriptor {
  TorbRecordDescriptor(std::string name, TorbRecordKind kind, bool multiRecord, uint32_t attribute,
                       std::vector<std::string> aliases)
      : name(std::move(name)), kind(kind), multiRecord(multiRecord), attribute(attribute), aliases(std::move(aliases)) {}
  TorbRecordDescriptor(std::string name, TorbRecordKind kind, bool multiRecord, uint32_t attribute,
                       std::vector<uint32_t> ids)
      : name(std::move(name)), kind(kind), multiRecord(multiRecord), attribute(attribute), ids(std::move(ids)) {}

  std::string name;
  TorbRecordKind kind;
  uint8_t multiRecord;  // 1: the name is a prefix, several records per container
  uint32_t attribute;
  std::vector<uint32_t> ids;
  std::vector<std::string> aliases;
};

using TorbRecordTable = std::map<TorbRecordType, TorbRecordDescriptor>;

// Builds the process-wide table; runs at load, again is a no-op.
void initTorbRecordNameTable();
const TorbRecordTable& torbRecordTable();

TorbRecordType recordTypeFromName(std::string_view name);
// False for a type that is not in the table.
bool isRecordKind(TorbRecordType type, TorbRecordKind kind);
bool isCacheRecordType(TorbRecordType type);
bool isSchematicsRecordType(TorbRecordType type);
bool isGraphMappingRecordType(TorbRecordType type);

// The order of record names in a container and in an archive's central
// directory: by the longest listed prefix, then byte by byte. Names without a
// listed prefix come last.
const std::vector<std::string>& recordNamePriorityList();
inline constexpr uint32_t kNoRecordNamePriority = 0xFFFFFFFF;
uint32_t recordNamePriority(const std::string& name);
bool recordNameLess(const std::string& a, const std::string& b);

// 0 and 1 become 8; 8, 4096, 8192 and 16384 are kept; anything else is
// refused and left as it is.
bool validateRecordAlignment(uint32_t& alignment);

// The name for a new record of `type`: "" for a type without a table row;
// with a suffix, the row's name, "." and the suffix; without one, the row's
// name, or for a type with several records the first free numbered name.
std::string makeRecordName(const std::string& suffix, int32_t type, const std::set<std::string>& existing);
// base + the smallest n in 0..999999 whose name is not taken, or "".
std::string makeUniqueRecordName(const std::set<std::string>& existing, const std::string& base);

}  // namespace zelto
