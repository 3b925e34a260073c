/*
 * Turns the flat word payload of a MoE VA table into blob records and entries, and answers lookups
 * by pool id or by key pair. The two maps hold positions in the entry vector, so one entry serves
 * both lookups and an address stored by set_pool_address shows in both. While loading, the largest
 * end offset is kept; get_demand_paged_pool_address compares it with the caller's buffer before
 * adding a pool's offset to the buffer address.
 */
#include "engine/graph/memory/moe_va_table.h"

#include "engine/graph/graph.h"
#include "engine/serial/deserializer.h"
#include "engine/serial/serial_log.h"

namespace {

constexpr const char* kLogFile = "moe_va_table.cc";
constexpr int kBadPayload = 95;

// The low word comes first: words 0x10, 0x1 give 0x100000010. Reads p[i + 1], so the caller must
// have checked the length.
uint64_t u64_of(std::vector<unsigned long> const& p, size_t i) {
  return (uint64_t{static_cast<uint32_t>(p[i + 1])} << 32) | static_cast<uint32_t>(p[i]);
}

}  // namespace

void MoeVaTableRuntime::clear() {
  entries_.clear();
  by_pool_.clear();
  by_key_.clear();
  blobs_.clear();
  required_size_ = 0;
}

int MoeVaTableRuntime::load(std::vector<unsigned long> const& payload) {
  clear();
  if (payload.empty()) {
    SLOG_ERROR("MoeVaTableRuntime: empty payload (missing num_blobs prefix word)");
    return kBadPayload;
  }
  uint32_t num_blobs = static_cast<uint32_t>(payload[0]);
  // Multiplied in 64 bits, so that a huge num_blobs cannot wrap to a small product and pass the
  // size check below.
  uint64_t blob_words = uint64_t{kRecordWords} * num_blobs;
  if (payload.size() < 1 + blob_words) {
    SLOG_ERROR("MoeVaTableRuntime: payload too small for blob-table (num_blobs=%u, size=%zu)", num_blobs,
               payload.size());
    return kBadPayload;
  }
  // Cannot go below zero after the check above. With 2 blobs and 40 words, 40 - 1 - 26 leaves 13
  // words, which is one entry.
  size_t rest = payload.size() - 1 - static_cast<size_t>(blob_words);
  if (rest % kRecordWords != 0) {
    SLOG_ERROR("MoeVaTableRuntime: entry region (%u words) not a multiple of %u", static_cast<unsigned>(rest),
               kRecordWords);
    return kBadPayload;
  }
  blobs_.resize(num_blobs);
  for (uint32_t b = 0; b < num_blobs; ++b)
    for (unsigned w = 0; w < kRecordWords; ++w)
      blobs_[b].words[w] = static_cast<uint32_t>(payload[1 + size_t{b} * kRecordWords + w]);
  size_t count = rest / kRecordWords;
  entries_.reserve(count);
  by_pool_.reserve(count);
  by_key_.reserve(count);
  for (size_t e = 0; e < count; ++e) {
    size_t i = 1 + static_cast<size_t>(blob_words) + e * kRecordWords;
    Entry en{};
    en.offset = u64_of(payload, i);
    en.key_a = static_cast<uint16_t>(payload[i + 2]);
    en.key_b = static_cast<uint16_t>(payload[i + 3]);
    en.size = u64_of(payload, i + 4);
    en.field1 = u64_of(payload, i + 6);
    en.field2 = u64_of(payload, i + 8);
    en.pool_id = static_cast<uint32_t>(payload[i + 10]);
    en.kind = static_cast<uint32_t>(payload[i + 11]);
    uint32_t blob = static_cast<uint32_t>(payload[i + 12]);
    // Blob numbers start at 1, so num_blobs itself is valid and 0 is not. For other kinds the word
    // is ignored and blob_index stays 0.
    if (en.kind == 1) {
      if (blob == 0 || blob > num_blobs) {
        SLOG_ERROR("MoeVaTableRuntime: pool_id=%u has bad blob table_idx=%u (num_blobs=%u)", en.pool_id, blob,
                   num_blobs);
        clear();
        return kBadPayload;
      }
      en.blob_index = blob;
    }
    uint32_t pos = static_cast<uint32_t>(entries_.size());
    // emplace keeps the first entry of a repeated pool id or key. Later ones can't be found by
    // that id or key, but they stay in entries_ and still count towards required_size_.
    by_pool_.emplace(en.pool_id, pos);
    by_key_.emplace((uint32_t{en.key_a} << 16) | en.key_b, pos);
    // An end beyond 64 bits is one no buffer can hold.
    uint64_t end = en.offset + en.size;
    if (end < en.offset) end = UINT64_MAX;
    if (end > required_size_) required_size_ = end;
    entries_.push_back(en);
  }
  return 0;
}

MoeVaTableRuntime::Entry const* MoeVaTableRuntime::lookup_pool(uint32_t pool_id) const {
  auto it = by_pool_.find(pool_id);
  return it == by_pool_.end() ? nullptr : &entries_[it->second];
}

MoeVaTableRuntime::Entry const* MoeVaTableRuntime::lookup_entry(uint32_t a, uint32_t b) const {
  // Must build the key as load does: a = 2, b = 3 gives 0x20003.
  auto it = by_key_.find((a << 16) | (b & 0xFFFFu));
  return it == by_key_.end() ? nullptr : &entries_[it->second];
}

void MoeVaTableRuntime::set_pool_address(uint32_t pool_id, uint64_t address) {
  auto it = by_pool_.find(pool_id);
  if (it != by_pool_.end()) entries_[it->second].address = address;
}

uint64_t get_demand_paged_pool_address(Graph const& g, trisk::Deserializer const& d, unsigned pool_id) {
  MoeVaTableRuntime const* t = g.moe_va_table.get();
  if (t == nullptr) return 0;
  MoeVaTableRuntime::Entry const* e = t->lookup_pool(pool_id);
  if (e == nullptr) return 0;
  auto it = d.named_weight_bufs.find(trisk::kDemandPagedWeightsKey);
  // The buffer must hold the whole table, not just this pool, so one short buffer turns off the
  // lookup for all pools alike.
  if (it == d.named_weight_bufs.end() || it->second.address == 0 || it->second.length < t->required_size()) return 0;
  return it->second.address + e->offset;
}
