#include "engine/os/mc_metadata.h"

#include <cstring>

#include "engine/os/barrel.h"
#include "zeltodsp_log.h"

namespace trisk {
namespace {

constexpr const char* kFile = "mc_metadata";

// Words of a buffer; reading past its end throws as the graph cursor does.
struct BufferWords {
  const uint8_t* p;
  const uint8_t* end;
  uint32_t deserialize_uint32() {
    if (end - p < 4) throw std::length_error("deserialize underflow");
    uint32_t w;
    std::memcpy(&w, p, 4);
    p += 4;
    return w;
  }
};

}  // namespace

namespace mc_metadata_detail {

void log_bad_start(uint32_t token) {
  ZLOG_ERROR(kFile, "%s:68::ERROR:bad starting token for multi-core metadata:  0x%08lx\n",
             static_cast<unsigned long>(token));
}

void log_bad_id(uint32_t token) {
  ZLOG_ERROR(kFile, "%s:79::ERROR:bad ID token for multi-core metadata:  0x%08lx\n",
             static_cast<unsigned long>(token));
}

void log_bad_kind(uint32_t kind) {
  ZLOG_ERROR(kFile, "%s:112::ERROR:unknown metadata config tag: %lu\n", static_cast<unsigned long>(kind));
}

void log_truncated() { ZLOG_ERROR(kFile, "%s:118::ERROR:multi-core metadata ends inside an entry\n"); }

}  // namespace mc_metadata_detail

int mc_metadata_load(McEntryList& list, const void* buffer, uint32_t length) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  BufferWords words{p, p ? p + length : p};
  return mc_metadata_read(words, list);
}

uint32_t mc_metadata_find_config(const void* barrel, uint32_t length, const void** out) {
  return mc_metadata_find(barrel, length, kMcMetadataKind, out);
}

uint32_t mc_metadata_count_kind3(const McEntryList& list) {
  uint32_t n = 0;
  for (const McEntry& e : list) n += std::holds_alternative<OpTraceEntry>(e) ? 1 : 0;
  return n;
}

}  // namespace trisk
