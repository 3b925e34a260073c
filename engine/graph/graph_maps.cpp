#include "engine/graph/graph_maps.h"

#include <new>

namespace trisk {

// ---- extra info map ----

uint32_t ExtraInfoMap::probe(uint32_t key) const {
  return minimap_find_slot(slots_, capacity_, key, [&](slot const& s) {
    return s.state == 0 || (s.state == 1 && s.key == key);
  });
}

OpExtraInfo* ExtraInfoMap::find(uint32_t key) {
  return const_cast<OpExtraInfo*>(static_cast<ExtraInfoMap const*>(this)->find(key));
}

OpExtraInfo const* ExtraInfoMap::find(uint32_t key) const {
  if (capacity_ == 0) return nullptr;
  slot const& s = slots_[probe(key)];
  return s.state == 1 && s.key == key ? &s.info : nullptr;
}

OpExtraInfo& ExtraInfoMap::find_or_insert(uint32_t key) {
  if (capacity_ == 0) grow();
  uint32_t i = probe(key);
  if (slots_[i].state != 1 && 2 * count_ > capacity_) {
    grow();
    i = probe(key);
  }
  slot& s = slots_[i];
  if (s.state != 1) {
    s.key = key;
    s.info = OpExtraInfo{};
    s.info.valid = 1;
    s.state = 1;
    ++count_;
  }
  return s.info;
}

OpExtraInfo const& ExtraInfoMap::at(uint32_t key) const {
  OpExtraInfo const* info = find(key);
  if (info == nullptr) throw std::out_of_range("minimap::at");
  return *info;
}

void ExtraInfoMap::release(uint32_t index) {
  if (index >= capacity_) return;
  slot& s = slots_[index];
  if (s.state == 1) {
    std::vector<uint32_t>().swap(s.info.owned);
    --count_;
  }
  s.state = 0;
}

void ExtraInfoMap::clear() {
  for (uint32_t i = 0; i < capacity_; ++i) release(i);
  for (uint32_t i = 0; i < capacity_; ++i) slots_[i].~slot();
  ::operator delete(slots_);
  slots_ = nullptr;
  capacity_ = exponent_ = count_ = 0;
}

void ExtraInfoMap::grow() {
  uint32_t e;
  uint32_t cap = minimap_grown_capacity(count_, e);
  slot* fresh = static_cast<slot*>(::operator new(sizeof(slot) * cap));
  for (uint32_t i = 0; i < cap; ++i) new (&fresh[i]) slot{0, OpExtraInfo{}, 0};
  slot* old = slots_;
  uint32_t old_cap = capacity_;
  slots_ = fresh;
  capacity_ = cap;
  exponent_ = e;
  for (uint32_t i = 0; i < old_cap; ++i) {
    if (old[i].state == 1) {
      slot& s = slots_[probe(old[i].key)];
      s.key = old[i].key;
      s.info = std::move(old[i].info);
      s.state = 1;
    }
    old[i].~slot();
  }
  ::operator delete(old);
}

}  // namespace trisk
