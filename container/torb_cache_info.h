#pragma once
// The cache records of a container as its metadata record describes them:
// one context-binary information record per usable "cacheList" entry, and
// the choice of the record that suits the running device best (a score of 0
// to 9 over SoC model, DSP architecture and VTCM size).
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace TorbSerializationLite {

struct TorbReaderLogSettings;

inline constexpr uint32_t kPexilBackendId = 6;
// The byte sizes that hold the words the rebuild writes.
inline constexpr uint32_t kContextInfoBlobMinSize = 8;
inline constexpr uint32_t kGraphInfoBlobMinSize = 20;

struct TorbGraphInfo {
  uint32_t version = 3;
  uint32_t graphBlobInfoSize = 0;
  const uint8_t* graphBlobInfo = nullptr;
};

struct TorbCacheInfo {
  uint32_t version = 0;
  uint32_t backendId = 0;
  uint32_t numGraphs = 0;
  TorbGraphInfo* graphs = nullptr;
  uint32_t contextMetadataSize = 0;
  const uint8_t* contextMetadata = nullptr;
  uint32_t socModel = 0;  // 0: a generic record
};

// The storage a TorbCacheInfo of the same name points into.
struct TorbCacheBuffers {
  std::vector<uint8_t> contextMetadata;
  std::vector<std::vector<uint8_t>> graphBlobInfos;
  std::vector<TorbGraphInfo> graphs;
};

// In metadata order: ties and the rule for records of other backends follow
// the order the metadata lists them in.
using TorbCacheInfos = std::vector<std::pair<std::string, std::unique_ptr<TorbCacheInfo>>>;
using TorbCacheBufferTable = std::unordered_map<std::string, TorbCacheBuffers>;

struct TorbCacheMatch {
  std::string name;
  int32_t score = 0;
};

bool selectCache(std::string& chosen, const TorbCacheInfos& infos, const TorbReaderLogSettings& log);
bool updateBestMatch(const std::string& name, const TorbCacheInfo& info, TorbCacheMatch& best,
                     const TorbReaderLogSettings& log);
int32_t scoreCacheRecord(const TorbCacheInfo& info, std::string& backendRecordIdentifier,
                         const TorbReaderLogSettings& log);
bool isDspArchCompatible(uint32_t recordArch, uint32_t targetArch, const TorbReaderLogSettings& log);

}  // namespace TorbSerializationLite
