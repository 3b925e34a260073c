#pragma once
// The engine core's log sink and its level gate.
//
// A message is one call of zeltodsp_log with its level, a printf format that
// begins "%s:<line>:" and the base name of the issuing source file as the first
// argument. The level is tested at the call site, before the arguments are
// evaluated: use the ZLOG_* macros, never zeltodsp_log directly for levels > 0.
#include <cstdarg>
#include <cstdint>

#include "zp/export.h"

typedef void (*zeltodsp_log_callback_t)(int level, const char* fmt, va_list args);
typedef void (*zeltodsp_set_log_callback_t)(zeltodsp_log_callback_t cb, int level);

extern "C" {
ZP_EXPORT int zeltodsp_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
ZP_EXPORT int zeltodsp_vlog(int level, const char* fmt, va_list args);
// Pure pass-through used by call sites that forward a message unchanged.
ZP_EXPORT int zeltodsp_log_fwd(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

ZP_EXPORT void SetLogCallback(zeltodsp_log_callback_t cb, int level);
ZP_EXPORT void SetLogCallbackFunc(zeltodsp_log_callback_t cb);
ZP_EXPORT zeltodsp_log_callback_t GetLogCallbackFunc(void);
ZP_EXPORT void SetLogPriorityLevel(int level);
ZP_EXPORT int GetLogPriorityLevel(void);
// The level itself, written by the two setters above only. The gates read it
// inline: a call per gate, through the library's PLT, showed on every run.
ZP_EXPORT extern int zeltodsp_log_priority;
ZP_EXPORT void omv3_load_log_functions(zeltodsp_set_log_callback_t* slot);

ZP_EXPORT void log_console_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}

// The level now, as GetLogPriorityLevel() returns it.
inline int zeltodsp_log_level() { return __atomic_load_n(&zeltodsp_log_priority, __ATOMIC_RELAXED); }

// Level numbers the core uses.
enum : int {
  ZLOG_LEVEL_ERROR = 0,
  ZLOG_LEVEL_WARNING = 1,
  ZLOG_LEVEL_INFO = 3,
  ZLOG_LEVEL_VERBOSE = 4,
  ZLOG_LEVEL_DEBUG = 11,
};

// True when a message of `level` would be issued (errors always are).
#define ZLOG_ENABLED(level) ((level) <= 0 || zeltodsp_log_level() >= (level))

// ZLOG(level, "file", "%s:123:text %d\n", args...): the file name is the first
// format argument; nothing is evaluated when the level is below `level`.
#define ZLOG(level, file, fmt, ...)                                   \
  do {                                                                \
    if (ZLOG_ENABLED(level)) {                                        \
      zeltodsp_log((level), fmt, file __VA_OPT__(, ) __VA_ARGS__);    \
    }                                                                 \
  } while (0)

#define ZLOG_ERROR(file, fmt, ...) ZLOG(ZLOG_LEVEL_ERROR, file, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZLOG_WARN(file, fmt, ...) ZLOG(ZLOG_LEVEL_WARNING, file, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZLOG_INFO(file, fmt, ...) ZLOG(ZLOG_LEVEL_INFO, file, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZLOG_VERBOSE(file, fmt, ...) ZLOG(ZLOG_LEVEL_VERBOSE, file, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZLOG_DEBUG(file, fmt, ...) ZLOG(ZLOG_LEVEL_DEBUG, file, fmt __VA_OPT__(, ) __VA_ARGS__)
