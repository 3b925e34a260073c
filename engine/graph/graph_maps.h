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

#include "engine/graph/minimap.h"
#include "zp/types64.h"

class Op;

namespace trisk {

// The 32-bit value a u64 key is hashed as: (high word * 0x192E2101) ^ low word.
inline uint32_t minimap_key32(uint64_t key) {
  return (static_cast<uint32_t>(key >> 32) * 0x192E2101u) ^ static_cast<uint32_t>(key);
}

// Caller data for the output of a persistent op.
struct persistent_op_init {
  u64_a8 address;
  u64_a8 size;
};

class PersistentOpInitMap {
 public:
  struct slot {
    u64_a8 key;  // 0: empty
    persistent_op_init value;
  };
  static_assert(sizeof(slot) == 24);

  // The slot index of key: its own or the empty one where it belongs. Key 0
  // is slot 0 without probing. std::runtime_error "hash lookup failed" when
  // capacity - 1 probes find neither (also for an empty map).
  uint32_t lookup(uint64_t key) const;
  // Enters or replaces key's value; grows first when the map is empty, or when
  // the key is new and more than half of the slots are in use.
  void set(uint64_t key, persistent_op_init value);
  // The value of key, or null (key 0 never has one).
  persistent_op_init const* find(uint64_t key) const;
  void clear();

  uint32_t size() const { return count_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t capacity_exponent() const { return exponent_; }

 private:
  void grow();

  uint32_t capacity_ = 0;
  uint32_t exponent_ = 0;
  uint32_t count_ = 0;
  std::unique_ptr<slot[]> slots_;
};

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
