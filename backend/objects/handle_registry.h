#pragma once
// Owning map from host-visible handles to backend objects, with the bounded
// key manager that hands the handles out and one mutex over both. Handles
// carry the registry's tag in bits 24-27 (56-59 for 64-bit handles); a handle
// with other tag bits is not this registry's.
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/objects/dsp_lock.h"
#include "backend/objects/key_manager.h"
#include "backend/transport/dsp_sync.h"
#include "engine/os/ormand_log.h"

namespace zelto {

template <typename T, typename K = unsigned int>
class HandleRegistry {
  static_assert(std::is_same_v<K, unsigned int> || std::is_same_v<K, unsigned long long>);

 public:
  using Handle = K;
  static constexpr K kTagMask = sizeof(K) == 4 ? K(0x0F000000u) : K(0x0F00000000000000ull);

  // A mutex the RTOS could not create reports itself here; the owner checks it.
  HandleRegistry() : m_keys(8, 1, 0) {
    m_map.max_load_factor(1.0f);
    m_mutex.isValid();
  }
  // The mutex goes first, then the keys, then every object still held.
  ~HandleRegistry() = default;
  HandleRegistry(const HandleRegistry&) = delete;
  HandleRegistry& operator=(const HandleRegistry&) = delete;

  // A new object under a fresh handle; 0 when no handle is available.
  template <typename... Args>
  K add(Args&&... args) {
    DspLock lock(m_mutex);
    K key = m_keys.generateKey();
    if (key == 0) {
      OrmandLog::log(1, " <E> No key available\n");
      return 0;
    }
    std::unique_ptr<T> obj;
    try {
      obj = std::make_unique<T>(std::forward<Args>(args)...);
    } catch (...) {
      m_keys.releaseKey(key);
      throw;
    }
    // A handle imposed through addWithHandle may already sit here; never hand
    // out another object's handle as the new one's. The key stays with the
    // object registered under it.
    if (!m_map.emplace(key, std::move(obj)).second) return 0;
    return key;
  }

  // A new object under the caller's handle unless that handle is registered;
  // generated handles skip it from then on. A handle this registry could never
  // hand out (0, another tag, a serial beyond the key space) is refused with 0
  // and registers nothing: taken as given it would stall or wrap the numbering.
  template <typename... Args>
  K addWithHandle(K handle, Args&&... args) {
    DspLock lock(m_mutex);
    const K serial = K(handle & ~tagBits());
    if ((handle & kTagMask) != tagBits() || serial == 0 || serial > m_keys.maxSerial()) return 0;
    if (m_map.find(handle) == m_map.end()) {
      m_map.emplace(handle, std::make_unique<T>(std::forward<Args>(args)...));
      m_keys.reserveKey(handle);
    }
    return handle;
  }

  bool contains(K handle) {
    DspLock lock(m_mutex);
    if ((handle & kTagMask) != tagBits()) return false;
    return m_map.find(handle) != m_map.end();
  }

  // Borrowed: valid until the object is removed.
  T* get(K handle) {
    DspLock lock(m_mutex);
    if ((handle & kTagMask) != tagBits()) return nullptr;
    auto it = m_map.find(handle);
    return it == m_map.end() ? nullptr : it->second.get();
  }

  // Calls fn(object) under the registry mutex; false for a foreign or unknown handle.
  template <typename F>
  bool visit(K handle, F&& fn) {
    DspLock lock(m_mutex);
    if ((handle & kTagMask) != tagBits()) return false;
    auto it = m_map.find(handle);
    if (it == m_map.end()) return false;
    fn(*it->second);
    return true;
  }

  void remove(K handle) {
    DspLock lock(m_mutex);
    if ((handle & kTagMask) == tagBits()) {
      auto it = m_map.find(handle);
      if (it != m_map.end()) {
        m_keys.releaseKey(handle);
        m_map.erase(it);
      }
    }
    // An emptied registry gives its buckets back and numbers from 1 again.
    if (m_map.empty()) {
      Map().swap(m_map);
      m_map.max_load_factor(1.0f);
      m_keys.reset();
    }
  }

  // Every registered handle, in the map's order.
  std::vector<K> getHandles() {
    DspLock lock(m_mutex);
    std::vector<K> out;
    out.reserve(m_map.size());
    for (auto& kv : m_map) out.push_back(kv.first);
    return out;
  }

  void forEach(const std::function<void(uint64_t, T&)>& visitor) {
    if (!visitor) throw std::bad_function_call();
    DspLock lock(m_mutex);
    for (auto& kv : m_map) visitor(uint64_t(kv.first), *kv.second);
  }

  size_t size() {
    DspLock lock(m_mutex);
    return m_map.size();
  }

  K tag() const { return m_keys.tag(); }
  DspMutex& mutex() { return m_mutex; }
  // The owner's key manager, for owners that hold the mutex themselves.
  BoundedRecyclingKeyManager<K, void>& keyManager() { return m_keys; }

 private:
  using Map = std::unordered_map<K, std::unique_ptr<T>>;
  K tagBits() const { return m_keys.tag() & kTagMask; }

  Map m_map;
  BoundedRecyclingKeyManager<K, void> m_keys;
  DspMutex m_mutex;
};

}  // namespace zelto
