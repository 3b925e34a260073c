#pragma once
// Log lines of the op model: "<file>:<line>::ERROR:<text>\n" for errors,
// "<file>:<line>:WARNING:<text>\n" for warnings. Each source file defines
// kLogFile, the base name it logs under.
#include "zeltodsp_log.h"

#define ZP_OPLOG_STR2(x) #x
#define ZP_OPLOG_STR(x) ZP_OPLOG_STR2(x)
#define ZP_OPLOG_AT "%s:" ZP_OPLOG_STR(__LINE__) ":"

#define OPLOG_ERROR(fmt, ...) ZLOG_ERROR(kLogFile, ZP_OPLOG_AT ":ERROR:" fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define OPLOG_WARN(fmt, ...) ZLOG_WARN(kLogFile, ZP_OPLOG_AT "WARNING:" fmt "\n" __VA_OPT__(, ) __VA_ARGS__)

namespace trisk {
// The error of an operation that belongs to the ahead-of-time preparer:
// logs "<name> function is not supported" and gives failure (255).
int op_function_not_supported(char const* name) noexcept;
}  // namespace trisk
