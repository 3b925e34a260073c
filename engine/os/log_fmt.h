#pragma once
// A log message formatted with {fmt}: "<file>:<line>:" and the message, issued
// through zeltodsp_log at `level`. A bad format throws fmt::format_error to the
// caller. Callers test the level first (ZLOG_ENABLED).
#include <fmt/core.h>

void log_fmt_vmessage(int level, const char* file, int line, fmt::string_view format, fmt::format_args args);

template <typename... Args>
inline void log_fmt_message(int level, const char* file, int line, fmt::format_string<Args...> format,
                            Args&&... args) {
  log_fmt_vmessage(level, file, line, format, fmt::make_format_args(args...));
}
