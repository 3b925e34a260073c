#pragma once
// minimap: the graph's small open-addressing maps. Capacity is a power of two
// (0 while empty); key 0 marks an empty slot; the map grows before it is more
// than half full, so lookups never allocate.
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace trisk {

// The first slot and the probe step of a hashed key.
struct minimap_probe_start {
  uint32_t slot;
  uint32_t step;
};

inline minimap_probe_start minimap_probe(uint32_t key, uint32_t capacity) {
  uint64_t h = uint64_t{key} * 0x740F1DE9u;
  uint32_t f = static_cast<uint32_t>(h) ^ static_cast<uint32_t>(h >> 32);
  return {f & (capacity - 1), 1u | (f >> 15)};
}

// The first slot on the probe path of hash value h for which fits(slot)
// holds. Throws std::runtime_error "hash lookup failed" when capacity - 1
// probes find none (and for a map without slots).
template <class Slot, class Fits>
uint32_t minimap_find_slot(Slot const* slots, uint32_t capacity, uint32_t h, Fits&& fits) {
  if (capacity == 0) throw std::runtime_error("hash lookup failed");
  minimap_probe_start p = minimap_probe(h, capacity);
  uint32_t s = p.slot;
  for (uint32_t i = 0; i + 1 < capacity; ++i) {
    if (fits(slots[s])) return s;
    s = (s + p.step) & (capacity - 1);
  }
  throw std::runtime_error("hash lookup failed");
}

// The slot holding `key`, or the empty slot where it would go.
template <class Slot>
uint32_t minimap_find_slot(Slot const* slots, uint32_t capacity, uint32_t key) {
  return minimap_find_slot(slots, capacity, key, [key](Slot const& s) { return s.key == key || s.key == 0; });
}

// The capacity a map of `count` keys grows to (4 x the smallest power of two
// above (count | 15) - 1: 64 up to 15 keys, 128 up to 31, 256 up to 63) and its
// exponent.
inline uint32_t minimap_grown_capacity(uint32_t count, uint32_t& exponent) {
  uint32_t need = (count | 15u) - 1, p = 1, e = 0;
  while (p <= need) {
    p <<= 1;
    ++e;
  }
  exponent = e + 2;
  return 4 * p;
}

// The 32-bit value a key is hashed as: the key itself; a u64 key as
// (high word * 0x192E2101) ^ low word.
struct minimap_key_hash {
  uint32_t operator()(uint32_t key) const { return key; }
  uint32_t operator()(uint64_t key) const {
    return (static_cast<uint32_t>(key >> 32) * 0x192E2101u) ^ static_cast<uint32_t>(key);
  }
};

template <class Key, class Value>
class minimap {
 public:
  struct slot {
    Key key;  // 0: empty
    Value value;
  };

  // The slot of key: its own or the empty one where it belongs. Key 0 is slot
  // 0 without probing.
  uint32_t lookup(Key key) const {
    if (key == 0) return 0;
    return minimap_find_slot(slots_.get(), capacity_, hash(key),
                             [key](slot const& s) { return s.key == key || s.key == 0; });
  }

  // The value of key, or null (key 0 or absent).
  Value const* find(Key key) const {
    if (key == 0 || capacity_ == 0) return nullptr;
    uint32_t s = lookup(key);
    return slots_[s].key == key ? &slots_[s].value : nullptr;
  }
  Value* find(Key key) { return const_cast<Value*>(static_cast<minimap const*>(this)->find(key)); }

  // The value of key, inserted as Value{} when new.
  Value& find_or_insert(Key key) {
    if (key == 0) throw std::invalid_argument("minimap key 0");
    if (capacity_ == 0) grow();
    uint32_t s = lookup(key);
    if (slots_[s].key != key && 2 * count_ > capacity_) {
      grow();
      s = lookup(key);
    }
    if (slots_[s].key != key) {
      slots_[s] = slot{key, Value{}};
      ++count_;
    }
    return slots_[s].value;
  }

  Value const& at(Key key) const {
    Value const* v = find(key);
    if (v == nullptr) throw std::out_of_range("minimap::at");
    return *v;
  }

  void clear() {
    slots_.reset();
    capacity_ = exponent_ = count_ = 0;
  }

  uint32_t size() const { return count_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t capacity_exponent() const { return exponent_; }

 private:
  static uint32_t hash(Key key) {
    if constexpr (sizeof(Key) == 8) {
      return minimap_key_hash()(static_cast<uint64_t>(key));
    } else {
      return minimap_key_hash()(static_cast<uint32_t>(key));
    }
  }

  void grow() {
    uint32_t e;
    uint32_t cap = minimap_grown_capacity(count_, e);
    std::unique_ptr<slot[]> old = std::move(slots_);
    uint32_t old_cap = capacity_;
    slots_.reset(new slot[cap]());
    capacity_ = cap;
    exponent_ = e;
    for (uint32_t i = 0; i < old_cap; ++i) {
      if (old[i].key == 0) continue;
      slots_[lookup(old[i].key)] = old[i];
    }
  }

  uint32_t capacity_ = 0;
  uint32_t exponent_ = 0;
  uint32_t count_ = 0;
  std::unique_ptr<slot[]> slots_;
};

}  // namespace trisk
