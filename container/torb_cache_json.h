#pragma once
// Reading the metadata record's JSON: member lookup, and rebuilding one
// cache record's information from its "cacheList" entry.
#include <rapidjson/document.h>

#include <cstdint>

#include "container/torb_cache_info.h"

namespace TorbSerializationLite {

// The first member of that name of an object; null for another value or an
// absent name.
inline const rapidjson::Value* jsonMember(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  const auto it = object.FindMember(name);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

// Checks the entry's members in order; the first that fails logs its line and
// gives false. Blob sizes above `sizeLimit` (at most the archive's size) are
// refused: a blob describes bytes of a record in the archive.
bool parseCacheInfo(const rapidjson::Value& entry, TorbCacheInfo& info, TorbCacheBuffers& buffers,
                    const TorbReaderLogSettings& log, uint64_t sizeLimit);

}  // namespace TorbSerializationLite
