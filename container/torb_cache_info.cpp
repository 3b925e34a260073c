#include "container/torb_cache_info.h"

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "container/torb_cache_json.h"
#include "container/torb_reader.h"
#include "socinfo/soc_info_registry.h"

namespace TorbSerializationLite {

namespace {

using Log = TorbReaderLogMessage;

void putWord(std::vector<uint8_t>& blob, size_t at, uint32_t v) { std::memcpy(blob.data() + at, &v, 4); }

uint32_t wordAt(const uint8_t* blob, size_t at) {
  uint32_t v;
  std::memcpy(&v, blob + at, 4);
  return v;
}

bool u32Member(const rapidjson::Value& object, const char* name, uint32_t& out) {
  const rapidjson::Value* v = jsonMember(object, name);
  if (v == nullptr || !v->IsUint()) return false;
  out = v->GetUint();
  return true;
}

// An object member with its blob size beside it: the blob must hold the
// words written into it and cannot be larger than `sizeLimit`.
const rapidjson::Value* blobMember(const rapidjson::Value& holder, const char* name, const char* sizeName,
                                   uint32_t minSize, uint64_t sizeLimit, uint32_t& size) {
  const rapidjson::Value* v = jsonMember(holder, name);
  if (v == nullptr || !v->IsObject() || !u32Member(holder, sizeName, size)) return nullptr;
  return size >= minSize && size <= sizeLimit ? v : nullptr;
}

// A "version" text other than `expected`; an absent or non-string one passes.
const rapidjson::Value* otherVersion(const rapidjson::Value& object, const char* expected) {
  const rapidjson::Value* v = jsonMember(object, "version");
  if (v == nullptr || !v->IsString() || std::string_view(v->GetString(), v->GetStringLength()) == expected)
    return nullptr;
  return v;
}

bool refuse(const TorbReaderLogSettings& log, const char* text) {
  Log(1, log) << text;
  return false;
}

}  // namespace

bool parseCacheInfo(const rapidjson::Value& entry, TorbCacheInfo& info, TorbCacheBuffers& buffers,
                    const TorbReaderLogSettings& log, uint64_t sizeLimit) {
  if (!u32Member(entry, "backendId", info.backendId))
    return refuse(log, "ERROR: Missing or invalid backendId in cache metadata");
  if (!u32Member(entry, "socModel", info.socModel))
    return refuse(log, "ERROR: Missing or invalid socModel in cache metadata");
  uint32_t contextSize = 0;
  const rapidjson::Value* context =
      blobMember(entry, "contextMetadata", "contextMetadataSize", kContextInfoBlobMinSize, sizeLimit, contextSize);
  if (context == nullptr) return refuse(log, "ERROR: Missing or invalid contextMetadata in cache");
  buffers.contextMetadata.assign(contextSize, 0);
  info.contextMetadataSize = contextSize;
  info.contextMetadata = buffers.contextMetadata.data();
  if (const rapidjson::Value* v = otherVersion(*context, "ZELTO_SYSTEM_CONTEXT_PEXIL_CONTEXT_INFO_BLOB_VERSION_V1")) {
    Log(1, log) << "ERROR: Unknown PEXIL context metadata version: " << v->GetString();
    return false;
  }
  putWord(buffers.contextMetadata, 0, 1);
  uint32_t dspArch = 0;
  if (!u32Member(*context, "dspArch", dspArch))
    return refuse(log, "ERROR: Missing or invalid dspArch in context metadata");
  putWord(buffers.contextMetadata, 4, dspArch);
  const rapidjson::Value* graphs = jsonMember(entry, "graphs");
  if (graphs == nullptr || !graphs->IsArray()) return refuse(log, "ERROR: Missing or invalid graphs array in cache");
  info.numGraphs = graphs->Size();
  if (info.numGraphs == 0) return refuse(log, "ERROR: No graphs found in cache metadata");
  buffers.graphs.assign(info.numGraphs, TorbGraphInfo{});
  buffers.graphBlobInfos.assign(info.numGraphs, {});
  const rapidjson::Value& first = (*graphs)[0];
  uint32_t blobSize = 0;
  const rapidjson::Value* blobInfo =
      blobMember(first, "graphBlobInfo", "graphBlobInfoSize", kGraphInfoBlobMinSize, sizeLimit, blobSize);
  if (blobInfo == nullptr) return refuse(log, "ERROR: Missing or invalid graphBlobInfo in first graph");
  std::vector<uint8_t>& blob = buffers.graphBlobInfos[0];
  blob.assign(blobSize, 0);
  buffers.graphs[0].graphBlobInfoSize = blobSize;
  buffers.graphs[0].graphBlobInfo = blob.data();
  if (const rapidjson::Value* v = otherVersion(*blobInfo, "ZELTO_SYSTEM_CONTEXT_PEXIL_GRAPH_INFO_BLOB_VERSION_V1")) {
    Log(1, log) << "ERROR: Unknown PEXIL graph blob info version: " << v->GetString();
    return false;
  }
  putWord(blob, 0, 1);
  uint32_t vtcmSize = 0;
  if (!u32Member(*blobInfo, "vtcmSize", vtcmSize))
    return refuse(log, "ERROR: Missing or invalid vtcmSize in graph blob info");
  putWord(blob, 16, vtcmSize);
  info.graphs = buffers.graphs.data();
  return true;
}

bool isDspArchCompatible(uint32_t recordArch, uint32_t targetArch, const TorbReaderLogSettings& log) {
  if (recordArch > 72 || targetArch <= 72) return true;
  Log(2, log) << "WARNING: A cache record generated for a v6X DSP architecture cannot run on a target with v7X "
                 "or newer DSP architecture";
  return false;
}

int32_t scoreCacheRecord(const TorbCacheInfo& info, std::string& identifier, const TorbReaderLogSettings& log) {
  auto& registry = zelto::SocInfoRegistry::instance();
  soc::SocInfo& current = registry.getCurrentSocInfo();
  const soc::DspInfo& dsp = current.getDspInfo(0);
  const uint32_t targetArch = static_cast<uint32_t>(dsp.DspArch);
  const uint32_t targetVtcm = dsp.VtcmSizeInMB;
  if (info.contextMetadata == nullptr || info.contextMetadataSize < kContextInfoBlobMinSize ||
      wordAt(info.contextMetadata, 0) != 1) {
    Log(1, log) << "ERROR: Unknown ZELTO graph info version";
    return 0;
  }
  const uint32_t recordArch = wordAt(info.contextMetadata, 4);
  if (!isDspArchCompatible(recordArch, targetArch, log) || recordArch > targetArch) return 0;
  const bool archEqual = recordArch == targetArch;
  if (info.socModel == 0) return archEqual ? 7 : 6;
  const TorbGraphInfo* g = info.numGraphs > 0 ? info.graphs : nullptr;
  if (g == nullptr || g->graphBlobInfo == nullptr || g->graphBlobInfoSize < kGraphInfoBlobMinSize ||
      wordAt(g->graphBlobInfo, 0) != 1) {
    Log(1, log) << "ERROR: Unknown ZELTO graph info version";
    return 0;
  }
  const uint32_t recordVtcm = wordAt(g->graphBlobInfo, 16);
  const int32_t recordSoc = static_cast<int32_t>(info.socModel);
  identifier = "PEXIL_V" + std::to_string(recordArch) + "_" + registry.getSocInfo(recordSoc).getSocName() + "_" +
               std::to_string(recordVtcm) + "MB";
  if (info.socModel == static_cast<uint32_t>(current.getSocModel())) return recordVtcm == targetVtcm ? 9 : 8;
  if (recordVtcm == targetVtcm) return archEqual ? 5 : 4;
  if (recordVtcm < targetVtcm) return archEqual ? 3 : 2;
  return 0;
}

bool updateBestMatch(const std::string& name, const TorbCacheInfo& info, TorbCacheMatch& best,
                     const TorbReaderLogSettings& log) {
  std::string identifier;
  int32_t score = 0;
  // A device record without DSP descriptions throws from the lookups: the
  // record then scores 0 instead of ending the selection.
  try {
    if (info.backendId != kPexilBackendId || !zelto::SocInfoRegistry::instance().isCurrentDspArchAboveV67()) {
      best.name = name;
      return true;
    }
    score = scoreCacheRecord(info, identifier, log);
  } catch (const std::out_of_range&) {
    score = 0;
  }
  if (score > best.score) best = {name, score};
  const std::string& b = best.name;
  switch (best.score) {
    case 9:
      Log(3, log) << "INFO: Found exact match record " << b << " with backend record identifier " << identifier;
      break;
    case 8:
      Log(3, log) << "INFO: Found SoC match record " << b << " with backend record identifier " << identifier;
      Log(2, log) << "WARNING: VTCM size of record " << b << " does not match the target device";
      break;
    case 7:
      Log(3, log) << "INFO: Found generic match record " << b << " that has same DSP arch as target device with "
                  << "backend record identifier " << identifier;
      break;
    case 6:
      Log(3, log) << "INFO: Found generic match record " << b << " with backend record identifier " << identifier;
      break;
    case 5:
      Log(3, log) << "INFO: Found best compatible match record " << b << " with backend record identifier "
                  << identifier;
      break;
    case 4:
      Log(3, log) << "INFO: Found best VTCM compatible match record " << b << " with backend record identifier "
                  << identifier;
      Log(2, log) << "WARNING: Dsp Arch of record " << b << " does not match the target device";
      break;
    case 3:
      Log(3, log) << "INFO: Found best Dsp Arch compatible match record " << b << " with backend record identifier "
                  << identifier;
      Log(2, log) << "WARNING: VTCM size of record " << b << " does not match the target device";
      break;
    case 1:
    case 2:
      Log(3, log) << "INFO: Found compatible record " << b << " with backend record identifier " << identifier;
      Log(2, log) << "WARNING: VTCM size & Dsp Arch of record " << b << " does not match the target device";
      break;
    default:
      Log(2, log) << "WARNING: Compatible cache not found.";
      break;
  }
  return true;
}

bool selectCache(std::string& chosen, const TorbCacheInfos& infos, const TorbReaderLogSettings& log) {
  if (infos.empty()) {
    chosen.clear();
    return true;
  }
  TorbCacheMatch best;
  bool sawVersion3 = false;
  for (const auto& [name, info] : infos) {
    switch (info->version) {
      case 3:
        updateBestMatch(name, *info, best, log);
        sawVersion3 = true;
        break;
      case 2:
        Log(2, log) << "WARNING: ZELTO context binary info V2 is not supported for init and execution in DIMBRA";
        break;
      case 1:
        Log(2, log) << "WARNING: ZELTO context binary info V1 is not supported for init and execution in DIMBRA";
        break;
      default:
        Log(1, log) << "ERROR: Unknown ZELTO context binary info version";
        return false;
    }
  }
  chosen = best.name;
  return sawVersion3;
}

}  // namespace TorbSerializationLite
