#include "kernel_log.h"

#include <atomic>

namespace {
// Installed once at start-up and read by every logging kernel.
std::atomic<int (*)(int, const char*, ...)> g_log{nullptr};
std::atomic<int (*)(void)> g_level{nullptr};
}  // namespace

ZP_API KernelLogHook kernels_set_log_hook(KernelLogHook hook) {
  KernelLogHook old{g_log.exchange(hook.log), g_level.exchange(hook.priority_level)};
  return old;
}

ZP_API KernelLogHook kernels_log_hook(void) { return {g_log.load(), g_level.load()}; }

namespace kernels {
int log_level() {
  int (*f)(void) = g_level.load();
  return f ? f() : -1;
}
}  // namespace kernels
