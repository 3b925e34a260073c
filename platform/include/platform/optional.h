#pragma once
// Optional platform functions. On the device these are weak symbols whose
// presence is tested before each call; here every optional function is kept in
// one table that tests can clear, so the engine's fallback paths run.
//
//   if (auto f = ZP_PLATFORM_OPTIONAL(Sedu_debug_v2)) f(...);
//
// The lookup is a hash of the name computed at compile time and a short probe.
#include <cstdint>
#include <type_traits>

extern "C" void* zp_platform_optional_lookup(uint32_t name_hash, const char* name);

namespace zp_platform {

constexpr uint32_t name_hash(const char* s) {
  uint32_t h = 2166136261u;
  while (*s) {
    h ^= static_cast<unsigned char>(*s++);
    h *= 16777619u;
  }
  return h;
}

// Registers one optional function at load time; used by the stand-in sources.
struct OptionalRegistration {
  OptionalRegistration(const char* name, void* fn);
};

}  // namespace zp_platform

#define ZP_PLATFORM_OPTIONAL(fn)                                                      \
  (reinterpret_cast<decltype(&fn)>(                                                 \
      zp_platform_optional_lookup(std::integral_constant<uint32_t, zp_platform::name_hash(#fn)>::value, #fn)))

#define ZP_PLATFORM_REGISTER_OPTIONAL(fn) \
  static ::zp_platform::OptionalRegistration zp_optional_reg_##fn(#fn, reinterpret_cast<void*>(&fn))
