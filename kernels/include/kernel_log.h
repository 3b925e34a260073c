#pragma once
// How kernels log: kernels sit below the OS layer, so they declare the two
// functions they need and the OS layer installs its own (zeltodsp_log and
// GetLogPriorityLevel) at start-up. Without a hook nothing is logged.
#include "zp/export.h"

struct KernelLogHook {
  int (*log)(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  int (*priority_level)(void);
};

// Installs the hook and returns the one installed before.
ZP_API KernelLogHook kernels_set_log_hook(KernelLogHook hook);
ZP_API KernelLogHook kernels_log_hook(void);

namespace kernels {
// The log level of the installed hook; -1 without one.
int log_level();
}  // namespace kernels

// KLOG(level, "file", "%s:123:text", args...): issued when level is 0 or the
// level gate is above level - 1, as the engine's own messages are; nothing is
// evaluated otherwise.
#define KLOG(level, file, fmt, ...)                                                       \
  do {                                                                                    \
    const KernelLogHook klog_hook_ = kernels_log_hook();                                  \
    if (klog_hook_.log && ((level) <= 0 || kernels::log_level() >= (level)))              \
      klog_hook_.log((level), fmt, file __VA_OPT__(, ) __VA_ARGS__);                      \
  } while (0)
