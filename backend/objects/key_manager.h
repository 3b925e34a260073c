#pragma once
// Allocators of backend keys (handles, profile ids, graph-scoped keys). They
// recycle released keys and hold no lock: the owner's mutex is held around
// every call.
#include <cstdint>
#include <set>
#include <vector>

#include "engine/os/ormand_log.h"

namespace zelto {

template <typename K>
class KeyManager {
 public:
  virtual ~KeyManager() = default;
  virtual K generateKey() = 0;
  virtual void releaseKey(const K& key) = 0;
  virtual void reset() = 0;
  virtual void reserveKey(const K& key) = 0;
};

// Smallest released key first, else the next fresh key; no upper bound.
template <typename K, typename = void>
class RecyclingKeyManager : public KeyManager<K> {
 public:
  explicit RecyclingKeyManager(K firstKey = 1) : m_firstKey(firstKey), m_nextKey(firstKey) {}

  K generateKey() override {
    if (m_freeKeys.empty()) return m_nextKey++;
    K k = *m_freeKeys.begin();
    m_freeKeys.erase(m_freeKeys.begin());
    return k;
  }
  void releaseKey(const K& key) override { m_freeKeys.insert(key); }
  void reset() override {
    m_freeKeys.clear();
    m_nextKey = m_firstKey;
  }
  void reserveKey(const K& key) override {
    m_freeKeys.erase(key);
    if (key >= m_nextKey) m_nextKey = key + 1;
  }

  K nextKey() const { return m_nextKey; }
  size_t freeCount() const { return m_freeKeys.size(); }

 private:
  K m_firstKey;
  std::set<K> m_freeKeys;
  K m_nextKey;
};

// As the recycling kind, but fresh keys stay below 2^(width - reservedBits)
// so that the top bits are free for the tag; 0 means no key is available.
template <typename K, typename = void>
class BoundedRecyclingKeyManager : public KeyManager<K> {
 public:
  explicit BoundedRecyclingKeyManager(uint32_t reservedBits = 8, K firstKey = 1, K tag = 0)
      : m_reservedBits(reservedBits), m_firstKey(firstKey), m_nextKey(firstKey), m_tag(tag), m_enabled(true) {}

  K generateKey() override {
    if (!m_enabled) return 0;
    if (!m_freeKeys.empty()) {
      K k = *m_freeKeys.begin();
      m_freeKeys.erase(m_freeKeys.begin());
      return k;
    }
    constexpr uint32_t width = sizeof(K) * 8;
    const uint32_t shift = width - m_reservedBits;
    // A shift by the full width means no limit.
    const K over = shift >= width ? K(0) : K(m_nextKey >> shift);
    if (over != 0) {
      OrmandLog::log(1, " <E> BoundedRecyclingKeyManager: m_nextKey exceeds usable key space due to reserved bits.\n");
      return 0;
    }
    return K(m_nextKey++ | m_tag);
  }
  void releaseKey(const K& key) override { m_freeKeys.insert(key); }
  void reset() override {
    m_freeKeys.clear();
    m_nextKey = m_firstKey;
  }
  // Released keys keep their tag; the serial counter holds none.
  void reserveKey(const K& key) override {
    m_freeKeys.erase(key);
    const K serial = K(key & ~m_tag);
    if (serial >= m_nextKey) m_nextKey = serial + 1;
  }

  // Largest serial a key of this manager can carry.
  K maxSerial() const {
    constexpr uint32_t width = sizeof(K) * 8;
    const uint32_t shift = width - m_reservedBits;
    return shift >= width ? K(~K(0)) : K((K(1) << shift) - 1);
  }
  // Test hook: the serial the next fresh key takes.
  void presetNextKeyForTest(K serial) { m_nextKey = serial; }

  K tag() const { return m_tag; }
  bool enabled() const { return m_enabled; }
  void setEnabled(bool on) { m_enabled = on; }
  K nextKey() const { return m_nextKey; }
  size_t freeCount() const { return m_freeKeys.size(); }

 private:
  uint32_t m_reservedBits;
  K m_firstKey;
  std::set<K> m_freeKeys;
  K m_nextKey;
  K m_tag;
  bool m_enabled;
};

// Last released, first reused; the owner presets a depth of stack capacity so
// that releases stay off the allocator, and pushes beyond it are reported.
template <typename K, typename = void>
class StaticRecyclingKeyManager : public KeyManager<K> {
 public:
  explicit StaticRecyclingKeyManager(K firstKey = 1) : m_firstKey(firstKey), m_nextKey(firstKey) {}

  // Sets the depth, turns the growth warning on and reserves the stack.
  void setDepth(uint32_t depth) {
    m_depth = depth;
    m_warnOnGrowth = true;
    m_recycleStack.reserve(depth);
  }

  K generateKey() override {
    if (m_recycleStack.empty()) return m_nextKey++;
    K k = m_recycleStack.back();
    m_recycleStack.pop_back();
    return k;
  }
  void releaseKey(const K& key) override {
    if (m_warnOnGrowth && m_recycleStack.size() > m_depth)
      OrmandLog::log(2, " <W> StaticRecyclingKeyManager depth exceeded. Dynamic memory being allocated.\n");
    m_recycleStack.push_back(key);
  }
  void reset() override {
    m_recycleStack.clear();
    m_nextKey = m_firstKey;
  }
  void reserveKey(const K& key) override {
    for (auto it = m_recycleStack.begin(); it != m_recycleStack.end(); ++it) {
      if (*it == key) {
        m_recycleStack.erase(it);
        break;
      }
    }
    if (key >= m_nextKey) m_nextKey = key + 1;
  }

  uint32_t depth() const { return m_depth; }
  bool warnsOnGrowth() const { return m_warnOnGrowth; }
  size_t stackSize() const { return m_recycleStack.size(); }
  size_t stackCapacity() const { return m_recycleStack.capacity(); }
  K nextKey() const { return m_nextKey; }
  K firstKey() const { return m_firstKey; }
  const std::vector<K>& releasedKeys() const { return m_recycleStack; }

 private:
  K m_firstKey;
  std::vector<K> m_recycleStack;
  K m_nextKey;
  bool m_warnOnGrowth = false;
  uint32_t m_depth = 0;
};

extern template class RecyclingKeyManager<unsigned long long, void>;
extern template class BoundedRecyclingKeyManager<unsigned long long, void>;
extern template class BoundedRecyclingKeyManager<unsigned int, void>;
extern template class StaticRecyclingKeyManager<unsigned long long, void>;

}  // namespace zelto
