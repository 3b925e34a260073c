#include "container/torb_record_names.h"

#include <utility>

namespace zelto {

namespace {

using T = TorbRecordType;
using K = TorbRecordKind;
using Names = std::vector<std::string>;
using Ids = std::vector<uint32_t>;

TorbRecordTable& table() {
  static TorbRecordTable t;
  return t;
}

TorbRecordTable build() {
  // Type 1, type 21, then 2 to 20.
  std::vector<std::pair<T, TorbRecordDescriptor>> pairs;
  pairs.emplace_back(T::Metadata, TorbRecordDescriptor("torb.metadata", K::Plain, false, 0,
                                                       Names{"torb.metadata2.3.0", "torb.metadata2.2.0",
                                                             "torb.metadata2.1.0"}));
  pairs.emplace_back(T::MetadataHistory, TorbRecordDescriptor("torb.metadata.history", K::Plain, false, 0,
                                                              Names{"torb.metadata.history.2.3.0"}));
  pairs.emplace_back(T::Model, TorbRecordDescriptor("model", K::Plain, false, 0, Names{}));
  pairs.emplace_back(T::ModelParams, TorbRecordDescriptor("model.params", K::Plain, false, 0, Names{}));
  pairs.emplace_back(T::ModelParamsBin, TorbRecordDescriptor("model.params.bin", K::Plain, false, 0, Names{}));
  pairs.emplace_back(T::ModelEncodingsBin, TorbRecordDescriptor("model.encodings.bin", K::Plain, false, 1, Names{}));
  pairs.emplace_back(T::LoraConverterMetadata,
                     TorbRecordDescriptor("lora.converter.metadata", K::Plain, false, 1, Names{}));
  pairs.emplace_back(T::PexilCache, TorbRecordDescriptor("pexil.cache", K::Cache, true, 0, Names{"backend.metadata"}));
  pairs.emplace_back(T::VeskMetadata, TorbRecordDescriptor("vesk.metadata", K::Cache, true, 0, Names{}));
  pairs.emplace_back(T::PlendMetadata, TorbRecordDescriptor("plend.metadata", K::Cache, true, 0, Names{}));
  pairs.emplace_back(T::NoltMetadata, TorbRecordDescriptor("nolt.metadata", K::Cache, true, 0, Names{}));
  pairs.emplace_back(T::GpuMetadata, TorbRecordDescriptor("gpu.metadata", K::Cache, true, 0, Names{}));
  pairs.emplace_back(T::Ormnnv2Metadata, TorbRecordDescriptor("ormnnv2.metadata", K::Cache, true, 0, Names{}));
  pairs.emplace_back(T::SourceMapping, TorbRecordDescriptor("source.mapping", K::Plain, false, 0, Names{}));
  pairs.emplace_back(T::SourceTopology, TorbRecordDescriptor("source.topology", K::Plain, true, 1, Names{}));
  pairs.emplace_back(T::PexilSchematicsBin,
                     TorbRecordDescriptor("pexil.schematics.bin", K::Schematics, true, 0, Ids{7}));
  pairs.emplace_back(T::PexilGraphMapping,
                     TorbRecordDescriptor("pexil.graph.mapping", K::GraphMapping, true, 0, Ids{7}));
  pairs.emplace_back(T::GenaiMetadata, TorbRecordDescriptor("genai.metadata", K::Plain, true, 0, Names{}));
  pairs.emplace_back(T::GenaiArtifact, TorbRecordDescriptor("genai.artifact", K::Plain, true, 0, Names{}));
  pairs.emplace_back(T::PexilSharedWeights, TorbRecordDescriptor("pexil.shared.weights", K::Plain, true, 0, Names{}));
  pairs.emplace_back(T::PexilMetadataSharedWeights,
                     TorbRecordDescriptor("pexil.metadata.shared_weights", K::Plain, true, 0, Names{}));
  TorbRecordTable t;
  for (auto& p : pairs) t.emplace(p.first, std::move(p.second));
  return t;
}

bool matches(const TorbRecordDescriptor& d, std::string_view name) {
  if (d.multiRecord) {
    if (name.starts_with(d.name)) return true;
    for (const auto& a : d.aliases)
      if (name.starts_with(a)) return true;
    return false;
  }
  if (name == d.name) return true;
  for (const auto& a : d.aliases)
    if (name == a) return true;
  return false;
}

// Built while the library loads, before any user runs.
[[maybe_unused]] const bool kLoaded = (initTorbRecordNameTable(), true);

}  // namespace

void initTorbRecordNameTable() {
  TorbRecordTable& t = table();
  if (t.empty()) t = build();  // a failed build throws and leaves the table empty
}

const TorbRecordTable& torbRecordTable() {
  initTorbRecordNameTable();
  return table();
}

TorbRecordType recordTypeFromName(std::string_view name) {
  for (const auto& [type, d] : torbRecordTable())
    if (matches(d, name)) return type;
  return TorbRecordType::Invalid;
}

bool isRecordKind(TorbRecordType type, TorbRecordKind kind) {
  const auto& t = torbRecordTable();
  auto it = t.find(type);
  return it != t.end() && it->second.kind == kind;
}

bool isCacheRecordType(TorbRecordType type) { return isRecordKind(type, TorbRecordKind::Cache); }
bool isSchematicsRecordType(TorbRecordType type) { return isRecordKind(type, TorbRecordKind::Schematics); }
bool isGraphMappingRecordType(TorbRecordType type) { return isRecordKind(type, TorbRecordKind::GraphMapping); }

const std::vector<std::string>& recordNamePriorityList() {
  // Positions 8 and 10 are the names of table rows 8 and 10.
  static const std::vector<std::string> list = [] {
    const auto& t = torbRecordTable();
    return std::vector<std::string>{"torb.metadata",
                                    "model",
                                    "model.params",
                                    "model.params.bin",
                                    "model.encodings.bin",
                                    "lora.converter.metadata",
                                    "pexil.cache",
                                    "backend.metadata",
                                    t.at(T::VeskMetadata).name,
                                    "plend.metadata",
                                    t.at(T::NoltMetadata).name,
                                    "gpu.metadata",
                                    "ormnnv2.metadata",
                                    "source.mapping",
                                    "source.topology",
                                    "pexil.schematics.bin",
                                    "pexil.graph.mapping",
                                    "genai.metadata",
                                    "genai.artifact",
                                    "pexil.shared.weights",
                                    "pexil.metadata.shared_weights"};
  }();
  return list;
}

uint32_t recordNamePriority(const std::string& name) {
  const auto& list = recordNamePriorityList();
  uint32_t best = kNoRecordNamePriority;
  size_t bestLength = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& l = list[i];
    if (name.compare(0, l.size(), l) != 0 || l.size() > name.size()) continue;
    if (best == kNoRecordNamePriority || l.size() > bestLength) {
      best = static_cast<uint32_t>(i);
      bestLength = l.size();
    }
  }
  return best;
}

bool recordNameLess(const std::string& a, const std::string& b) {
  const uint32_t pa = recordNamePriority(a), pb = recordNamePriority(b);
  if (pa != pb) return pa < pb;
  return a < b;  // std::string compares as unsigned bytes
}

bool validateRecordAlignment(uint32_t& alignment) {
  if (alignment == 0 || alignment == 1) {
    alignment = 8;
    return true;
  }
  return alignment == 8 || alignment == 4096 || alignment == 8192 || alignment == 16384;
}

std::string makeRecordName(const std::string& suffix, int32_t type, const std::set<std::string>& existing) {
  const auto& t = torbRecordTable();
  const auto it = t.find(static_cast<TorbRecordType>(type));
  if (it == t.end()) return "";
  const TorbRecordDescriptor& d = it->second;
  if (!suffix.empty()) return d.name + "." + suffix;
  if (!d.multiRecord) return d.name;
  return makeUniqueRecordName(existing, d.name);
}

std::string makeUniqueRecordName(const std::set<std::string>& existing, const std::string& base) {
  for (uint32_t n = 0; n <= 999999; ++n) {
    std::string candidate = base + std::to_string(n);
    if (!existing.contains(candidate)) return candidate;
  }
  return "";
}

}  // namespace zelto
