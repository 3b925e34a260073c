/*
 * Keeps one process-wide device description behind a mutex and answers the C queries from a fresh
 * copy of it, so a later set shows in the next call.
 */
#include "platform/device.h"

#include <mutex>

#include "platform/optional.h"
#include "platform/test_device.h"

namespace {

std::mutex g_mutex;
zp_platform::DeviceDescription g_device;

constexpr unsigned kVectorLength64 = 2;  // 128-byte vectors

}  // namespace

namespace zp_platform {

DeviceDescription device() {
  std::lock_guard<std::mutex> g(g_mutex);
  // The copy is made before the guard unlocks, so callers never see a half-written description.
  return g_device;
}

void device_set(const DeviceDescription& d) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_device = d;
}

void device_reset() { device_set(DeviceDescription{}); }

}  // namespace zp_platform

extern "C" unsigned int fenro_sysenv_get_max_hw_threads(void) { return zp_platform::device().hw_threads; }

extern "C" int fenro_sysenv_get_hw_threads(unsigned int* count) {
  if (!count) return -1;
  *count = zp_platform::device().hw_threads;
  return 0;
}
ZP_PLATFORM_REGISTER_OPTIONAL(fenro_sysenv_get_hw_threads);

extern "C" unsigned int fenro_sarn_get_units(void) {
  // Count in bits 8-15, vector length below: 4 units give 0x402.
  return ((zp_platform::device().sarn_units & 0xFF) << 8) | kVectorLength64;
}
