#pragma once
// Demand-paged weights: weight pools of mixture-of-experts graphs that lie in
// one large caller buffer ("<demand_paged_weights>"). The graph's MoE VA table
// says where each such pool lies in that buffer; the MoE ops look experts up in
// it by key at run time.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "zp/types64.h"

class Graph;

namespace trisk {
class Deserializer;
}

class MoeVaTableRuntime {
 public:
  static constexpr unsigned kRecordWords = 13;

  struct Entry {
    u64_a8 offset;  // bytes into the demand-paged buffer
    uint16_t key_a;
    uint16_t key_b;
    u64_a8 size;
    u64_a8 field1;  // copied for the ops that read entries
    u64_a8 field2;
    uint32_t pool_id;
    uint32_t kind;
    uint32_t blob_index;  // 1-based; kind 1 only, else 0
    u64_a8 address;       // 0 until the pool is placed
  };

  struct Blob {
    uint32_t words[kRecordWords];
  };

  // The payload: num_blobs, the blob records, then entry records of 13 words.
  // 0, or 95 (logged) with the table left empty.
  int load(std::vector<unsigned long> const& payload);

  Entry const* lookup_pool(uint32_t pool_id) const;
  // Key (a << 16) | (b & 0xFFFF).
  Entry const* lookup_entry(uint32_t a, uint32_t b) const;
  void set_pool_address(uint32_t pool_id, uint64_t address);

  std::vector<Entry> const& entries() const { return entries_; }
  std::vector<Blob> const& blobs() const { return blobs_; }
  // The largest offset + size over the entries (all ones when a sum overflows).
  uint64_t required_size() const { return required_size_; }

 private:
  void clear();

  std::vector<Entry> entries_;
  std::unordered_map<uint32_t, uint32_t> by_pool_;
  std::unordered_map<uint32_t, uint32_t> by_key_;
  std::vector<Blob> blobs_;
  uint64_t required_size_ = 0;
};

// The address of a demand-paged pool: the "<demand_paged_weights>" buffer's
// address plus the pool's offset, or 0 when the graph has no table, the pool no
// entry, or the buffer is missing, at address 0 or shorter than the table needs.
uint64_t get_demand_paged_pool_address(Graph const& g, trisk::Deserializer const& d, unsigned pool_id);
