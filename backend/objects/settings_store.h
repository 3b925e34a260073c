#pragma once
// Fixed tables of typed settings under one reader-writer lock: each entry holds
// one of four alternatives and a status. A DEFAULT never replaces an OVERRIDE,
// and an entry keeps the alternative it was first set with. Header-only, so the
// backend objects that own stores need no link to the provider.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <variant>

#include "engine/os/ormand_log.h"

using SettingValue = std::variant<bool, long, unsigned long, unsigned long long>;

enum SettingStatus : uint32_t { UNSET = 0, DEFAULT = 1, OVERRIDE = 2 };

namespace zelto::settings {

// The platform's run-time type names of the four alternatives.
inline const char* alternativeName(size_t index) {
  static const char* const names[] = {"b", "l", "m", "y"};
  return index < 4 ? names[index] : "unknown";
}

template <typename T>
constexpr size_t alternativeIndex() {
  if constexpr (std::is_same_v<T, bool>) return 0;
  else if constexpr (std::is_same_v<T, long>) return 1;
  else if constexpr (std::is_same_v<T, unsigned long>) return 2;
  else {
    static_assert(std::is_same_v<T, unsigned long long>, "not a setting alternative");
    return 3;
  }
}

inline const char* storedName(const SettingValue& v) {
  return v.valueless_by_exception() ? "unknown" : alternativeName(v.index());
}

}  // namespace zelto::settings

template <size_t N>
class SettingsStore {
 public:
  static constexpr size_t kSize = N;
  // Scope words of this value leave the stored one as it was.
  static constexpr uint32_t kKeepScope = 2;

  SettingsStore() {
    for (size_t i = 0; i < N; ++i) {
      m_status[i] = UNSET;
      m_values[i] = false;
      m_scope[i] = 0;
    }
  }

  template <typename T>
  void set(size_t index, T value, uint32_t status, uint32_t scope = kKeepScope) {
    using zelto::settings::alternativeIndex;
    using zelto::settings::alternativeName;
    using zelto::settings::storedName;
    if (status != DEFAULT && status != OVERRIDE) {
      OrmandLog::log(1, " <E> Setting error, status is %zu, it should be OVERRIDE(%zu) or DEFAULT(%zu)\n",
                     size_t(status), size_t(OVERRIDE), size_t(DEFAULT));
      return;
    }
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    if (index > N - 1) {
      OrmandLog::log(1, " <E> Attempted to set an out-of-bound setting %zu, bound is %zu\n", index, N);
      return;
    }
    SettingValue& v = m_values[index];
    if (m_status[index] != UNSET) {
      if (v.valueless_by_exception()) throw std::bad_variant_access();
      if (v.index() != alternativeIndex<T>()) {
        OrmandLog::log(1, " <E> Attempted to set a different type %s for setting %zu of type %s\n",
                       alternativeName(alternativeIndex<T>()), index, storedName(v));
        return;
      }
      if (status == DEFAULT && m_status[index] == OVERRIDE) {
        OrmandLog::log(2, " <W> Attempted to set a default value of type %s for setting %zu which is already set\n",
                       alternativeName(alternativeIndex<T>()), index);
        return;
      }
    }
    m_status[index] = status;
    v.template emplace<alternativeIndex<T>()>(value);
    if (scope != kKeepScope) m_scope[index] = scope;
  }

  // The stored value, or zero when out of bounds, never set or of another type.
  template <typename T>
  T get(size_t index) const {
    std::optional<T> v = lookup<T>(index);
    return v ? *v : T(0);
  }

  // As get, absent where get gives zero.
  template <typename T>
  std::optional<T> lookup(size_t index) const {
    using zelto::settings::alternativeIndex;
    using zelto::settings::alternativeName;
    using zelto::settings::storedName;
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (index > N - 1) {
      OrmandLog::log(1, " <E> Attempted to get an out-of-bound setting %zu\n", index);
      return std::nullopt;
    }
    if (m_status[index] == UNSET) return std::nullopt;
    const SettingValue& v = m_values[index];
    if (v.index() == alternativeIndex<T>()) return std::get<alternativeIndex<T>()>(v);
    if (v.valueless_by_exception()) throw std::bad_variant_access();
    OrmandLog::log(1, " <E> Attempted to get a different type %s for setting %zu of type %s\n",
                   alternativeName(alternativeIndex<T>()), index, storedName(v));
    return std::nullopt;
  }

  // The entry's status, or 3 when out of bounds.
  uint32_t getStatus(size_t index) const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (index > N - 1) {
      OrmandLog::log(1, " <E> Attempted to check existance of an out-of-bound setting %zu\n", index);
      return 3;
    }
    return m_status[index];
  }

  uint32_t getScope(size_t index) const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return index < N ? m_scope[index] : 0;
  }

 private:
  mutable std::shared_mutex m_mutex;
  uint32_t m_status[N];
  SettingValue m_values[N];
  uint32_t m_scope[N];
};

// The four stores, one per kind of backend object. Each is a type of its own,
// so that the operations of one kind of store hang on it and not on the template.
class RouterOrmand;
class OrmandNNGraph;
namespace zelto::pexil::object {
class PexilGraph;
class PexilContext;
class PexilDevice;
}  // namespace zelto::pexil::object

class GraphPexilSettings final : public SettingsStore<67> {
 public:
  // Turns one graph option's consolidated value into engine options: appended
  // to the graph's init options when callerIsGraphCreate is 1, else set on the
  // live engine graph one pair after the other. 0, or 6000 on any failure.
  static uint64_t applyOption(RouterOrmand& router, zelto::pexil::object::PexilGraph& graph,
                              zelto::pexil::object::PexilContext& context,
                              const zelto::pexil::object::PexilDevice& device, size_t option,
                              uint64_t environmentHandle, OrmandNNGraph* engineGraph, uint32_t callerIsGraphCreate);
};
class ContextPexilSettings final : public SettingsStore<36> {};
class DevicePexilSettings final : public SettingsStore<13> {};
class TensorPexilSettings final : public SettingsStore<9> {};
