#pragma once
// Const-extent descriptors: where a graph's constant data (weights) lie, as
// extents of a weight buffer and as memory pools inside the extents. A table of
// 32-bit words: header records of 16 bytes (the first holds magic, length and
// counts), E extent records and M mempool records of 4 words each; when it
// carries a name, the last word of its L·64 bytes is kConstExtentNameTrailer.
#include <cstdint>
#include <string>
#include <vector>

#include "zp/types64.h"

namespace trisk {

constexpr uint32_t CONST_EXTENT_DESC_MAGIC = 0x71C43C9Bu;
constexpr uint32_t kConstExtentNameTrailer = 0xEBBE003Eu;
constexpr unsigned kConstExtentNameBytes = 45;  // starting 48 bytes before the end

// Flags of an extent (bits 8-15 of its first word).
constexpr uint32_t kExtentDemandPaged = 0x20;
constexpr uint32_t kExtentDefaultWeightsOnly = 0x10;

struct ConstExtent {
  uint32_t flags;
  uint32_t alignment;
  u64_a8 offset;  // bytes
  u64_a8 size;    // bytes
};

struct ConstExtentMempool {
  uint32_t pool_id;
  uint32_t extent_id;  // 1-based
  u64_a8 offset;       // bytes
  u64_a8 size;         // bytes
};

class ConstExtentDesc {
 public:
  ConstExtentDesc() = default;
  explicit ConstExtentDesc(std::vector<uint32_t> words) : words_(std::move(words)) {}

  // Checks the table (logging what is wrong) and returns whether it is valid.
  bool validate();
  bool valid() const { return total_bytes_ != 0; }

  // Extent k, counted from 1; all zero for k = 0 or k > E.
  ConstExtent extent(unsigned k) const;
  // Mempool j, counted from 1; all zero for j = 0 or j > M. Mode 1 gives offsets
  // relative to the weight buffer, any other mode relative to the extent.
  ConstExtentMempool mempool(unsigned j, int mode) const;

  std::vector<uint32_t> const& words() const { return words_; }
  uint32_t num_extents() const { return num_extents_; }
  uint32_t num_mempools() const { return num_mempools_; }
  uint32_t total_bytes() const { return total_bytes_; }
  std::string const& name() const { return name_; }
  void set_name(std::string n) { name_ = std::move(n); }

 private:
  std::vector<uint32_t> words_;
  uint32_t num_extents_ = 0;
  uint32_t extent_index_ = 0;
  uint32_t num_mempools_ = 0;
  uint32_t mempool_index_ = 0;
  uint32_t total_bytes_ = 0;
  std::string name_;
};

}  // namespace trisk
