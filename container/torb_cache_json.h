#pragma once
// Rebuilding one cache record's information from its "cacheList" entry.
#include <rapidjson/fwd.h>

#include <cstdint>

#include "container/torb_cache_info.h"

namespace TorbSerializationLite {

// Checks the entry's members in order; the first that fails logs its line and
// gives false. Blob sizes above `sizeLimit` (the metadata record's own size)
// are refused: nothing in the record could fill them.
bool parseCacheInfo(const rapidjson::Value& entry, TorbCacheInfo& info, TorbCacheBuffers& buffers,
                    const TorbReaderLogSettings& log, uint64_t sizeLimit);

}  // namespace TorbSerializationLite
