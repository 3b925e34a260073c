#pragma once
// Log lines of this folder: "<file>:<line>::ERROR:<text>\n" for errors,
// "<file>:<line>:WARNING:<text>\n" for warnings and "<file>:<line>:<text>\n"
// otherwise. Each source file defines kLogFile, the base name it logs under.
#include "zeltodsp_log.h"

#define ZP_SERIAL_STR2(x) #x
#define ZP_SERIAL_STR(x) ZP_SERIAL_STR2(x)
#define ZP_SERIAL_AT "%s:" ZP_SERIAL_STR(__LINE__) ":"

#define SLOG_ERROR(fmt, ...) ZLOG_ERROR(kLogFile, ZP_SERIAL_AT ":ERROR:" fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define SLOG_WARN(fmt, ...) ZLOG_WARN(kLogFile, ZP_SERIAL_AT "WARNING:" fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define SLOG_INFO(fmt, ...) ZLOG_INFO(kLogFile, ZP_SERIAL_AT fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define SLOG_VERBOSE(fmt, ...) ZLOG_VERBOSE(kLogFile, ZP_SERIAL_AT fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define SLOG_DEBUG(fmt, ...) ZLOG_DEBUG(kLogFile, ZP_SERIAL_AT fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
