#pragma once
// The graph's small maps keyed by op ids and op addresses, on the probing of
// minimap.h:
//   - the persistent-op init map: op id (u64) -> the caller's initial data of
//     a persistent op's output {address, size};
//   - the extra info map: op address -> what the graph knows of an op beyond
//     its class (id, checkpoints, type name, flags), in slots whose state byte
//     says empty (0), used (1) or passed over (anything else).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/graph/memory/minimap.h"
#include "zp/types64.h"

class Op;

namespace trisk {

// Caller data for the output of a persistent op.
struct persistent_op_init {
  u64_a8 address;
  u64_a8 size;
};

// The persistent-op init map: op id -> caller data. An op id of 0 never has
// data (its slot is slot 0, the empty key).
class PersistentOpInitMap : public minimap<uint64_t, persistent_op_init> {
 public:
  // Enters or replaces key's value; key 0 is not entered.
  void set(uint64_t key, persistent_op_init value) {
    if (key != 0) find_or_insert(key) = value;
  }
};
static_assert(sizeof(PersistentOpInitMap::slot) == 24);

// What the graph records of an op. Checkpoint indices are -1 for none.
struct OpExtraInfo {
  u64_a8 op_id = 0;
  int32_t gate = -1;
  int32_t done = -1;
  char const* type_name = nullptr;
  uint16_t flags = 0;  // only bits 10-15 are kept
  uint16_t flags2 = 0;
  u64_a8 counter0 = 0;
  u64_a8 counter1 = 0;
  std::vector<uint32_t> owned;
  uint8_t valid = 0;
};

class ExtraInfoMap {
 public:
  struct slot {
    uint32_t key;
    OpExtraInfo info;
    uint8_t state;  // 0 empty, 1 used, other values are passed over
  };

  ExtraInfoMap() = default;
  ~ExtraInfoMap() { clear(); }
  ExtraInfoMap(ExtraInfoMap const&) = delete;
  ExtraInfoMap& operator=(ExtraInfoMap const&) = delete;

  // The record of a used key, or null.
  OpExtraInfo* find(uint32_t key);
  OpExtraInfo const* find(uint32_t key) const;
  // The record of key; a new key gets a fresh record (valid, no checkpoints,
  // counters 0). Grows first when the map is empty, or when the key is new
  // and twice the key count exceeds the capacity.
  OpExtraInfo& find_or_insert(uint32_t key);
  // std::out_of_range "minimap::at" for a key that is not used.
  OpExtraInfo const& at(uint32_t key) const;
  // Frees the slot's vector when it is used, then marks it empty.
  void release(uint32_t index);
  // Releases every slot and leaves the map empty.
  void clear();

  bool empty() const { return count_ == 0; }
  uint32_t size() const { return count_; }
  uint32_t capacity() const { return capacity_; }
  slot const* slots() const { return slots_; }

 private:
  // The slot of a used key, or of the empty slot that ends its probe.
  uint32_t probe(uint32_t key) const;
  void grow();

  uint32_t capacity_ = 0;
  uint32_t exponent_ = 0;
  uint32_t count_ = 0;
  slot* slots_ = nullptr;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(ExtraInfoMap::slot, info) == 8);
static_assert(offsetof(ExtraInfoMap::slot, info) + offsetof(OpExtraInfo, owned) == 48);
static_assert(offsetof(ExtraInfoMap::slot, state) == 64);
static_assert(sizeof(ExtraInfoMap::slot) == 72);
#pragma GCC diagnostic pop

// The extra info key of an op: its address.
inline uint32_t extra_info_key(void const* op) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(op)); }

}  // namespace trisk
