#pragma once
// Optional platform functions. On the device these are weak symbols whose
// presence is tested before each call; here every optional function is kept in
// one table that tests can clear, so the engine's fallback paths run.
//
//   if (auto f = ZP_PLATFORM_OPTIONAL(Sedu_debug_v2)) f(...);
//
// Each call site finds its function's table entry once, at load; a call then
// reads only the entry's presence flag, which is what the tests clear. A site
// asked before its entry is found (from another load-time initializer), or for
// a name never registered, looks the name up: a hash computed at compile time
// and a short probe.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace zp_platform {

// One optional function in the table. Entries are made at load and never
// freed; only `present` changes afterwards.
struct OptionalEntry {
  uint32_t hash;
  const char* name;
  void* fn;
  std::atomic<bool> present{true};
};

}  // namespace zp_platform

extern "C" void* zp_platform_optional_lookup(uint32_t name_hash, const char* name);
// The entry of `name`, or null when no optional function of that name exists.
extern "C" const zp_platform::OptionalEntry* zp_platform_optional_entry(uint32_t name_hash, const char* name);

namespace zp_platform {

constexpr uint32_t name_hash(const char* s) {
  uint32_t h = 2166136261u;
  while (*s) {
    h ^= static_cast<unsigned char>(*s++);
    h *= 16777619u;
  }
  return h;
}

// A function name as a template argument, so each call site has its own entry.
template <size_t N>
struct OptionalName {
  char s[N];
  constexpr OptionalName(const char (&name)[N]) {
    for (size_t i = 0; i < N; ++i) s[i] = name[i];
  }
};

template <OptionalName Name>
struct OptionalSite {
  static constexpr uint32_t hash = name_hash(Name.s);
  static inline const OptionalEntry* const entry = zp_platform_optional_entry(hash, Name.s);
};

template <OptionalName Name>
inline void* optional_fn() {
  using Site = OptionalSite<Name>;
  if (const OptionalEntry* e = Site::entry) return e->present.load(std::memory_order_acquire) ? e->fn : nullptr;
  return zp_platform_optional_lookup(Site::hash, Name.s);
}

// Registers one optional function at load time; used by the stand-in sources.
struct OptionalRegistration {
  OptionalRegistration(const char* name, void* fn);
};

}  // namespace zp_platform

#define ZP_PLATFORM_OPTIONAL(fn) (reinterpret_cast<decltype(&fn)>(::zp_platform::optional_fn<#fn>()))

#define ZP_PLATFORM_REGISTER_OPTIONAL(fn) \
  static ::zp_platform::OptionalRegistration zp_optional_reg_##fn(#fn, reinterpret_cast<void*>(&fn))
