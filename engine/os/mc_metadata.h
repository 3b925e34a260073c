#pragma once
// The multi-core metadata of a graph: the entry list that the VTCM acquisition
// turns into weight-sharing parameters.
//
// Words (32-bit little-endian): a starting token (bits 16-31 0x83AF, bits 0-15
// the number of entries N), then N entries: an ID token (bits 8-31 0xA798EC,
// bits 0-7 the kind letter), two words a and b, then the kind's further words:
//   "M" master:   pm                      core id = a, mcid = b
//   "S" slave:    flag (low byte), size, offset   core id = a, mcid = b
//   "D" doorbell: count                   core id = a, doorbell = b
//   "O" op trace, "B" shared buffer: none
#include <cstdint>
#include <stdexcept>

#include "engine/os/mc_data.h"

namespace trisk {

constexpr int kMcMetadataBad = 95;

namespace mc_metadata_detail {
void log_bad_start(uint32_t token);
void log_bad_id(uint32_t token);
void log_bad_kind(uint32_t kind);
void log_truncated();
}  // namespace mc_metadata_detail

// Reads the metadata through a serialized-graph cursor: anything with
// deserialize_uint32() that throws std::length_error when the stream ends.
// 0, or 95 (logged) with the list emptied.
template <class Cursor>
  requires requires(Cursor& c) {
    { c.deserialize_uint32() };
  }
int mc_metadata_read(Cursor& d, McEntryList& list) {
  namespace log = mc_metadata_detail;
  list.clear();
  try {
    const uint32_t start = d.deserialize_uint32();
    if ((start >> 16) != kMcMetadataStartToken) {
      log::log_bad_start(start);
      return kMcMetadataBad;
    }
    list.resize(start & 0xFFFF);
    for (McEntry& e : list) {
      const uint32_t id = d.deserialize_uint32();
      if ((id >> 8) != kMcMetadataIdToken) {
        log::log_bad_id(id);
        list.clear();
        return kMcMetadataBad;
      }
      const uint32_t kind = id & 0xFF;
      if (kind != 'M' && kind != 'S' && kind != 'D' && kind != 'O' && kind != 'B') {
        log::log_bad_kind(kind);
        list.clear();
        return kMcMetadataBad;
      }
      const uint32_t a = d.deserialize_uint32();
      const uint32_t b = d.deserialize_uint32();
      switch (kind) {
        case 'M':
          e = MasterEntry{a, b, d.deserialize_uint32()};
          break;
        case 'S': {
          const uint32_t flag = d.deserialize_uint32();
          const uint32_t size = d.deserialize_uint32();
          const uint32_t offset = d.deserialize_uint32();
          e = SlaveEntry{a, b, static_cast<uint8_t>(flag), size, offset};
          break;
        }
        case 'D':
          e = DoorbellEntry{a, b, d.deserialize_uint32()};
          break;
        case 'O':
          e = OpTraceEntry{a, b};
          break;
        default:
          e = SharedBufEntry{a, b};
          break;
      }
    }
    return 0;
  } catch (const std::length_error&) {
    log::log_truncated();
    list.clear();
    return kMcMetadataBad;
  }
}

// The same over a buffer of `length` bytes.
int mc_metadata_load(McEntryList& list, const void* buffer, uint32_t length);

// The multi-core metadata record (kind 0xFFFFF0) of a barrel: its size, and its
// address in *out when found (0 and null otherwise).
uint32_t mc_metadata_find_config(const void* barrel, uint32_t length, const void** out);

// Number of op-trace ("O") entries.
uint32_t mc_metadata_count_kind3(const McEntryList& list);

}  // namespace trisk
