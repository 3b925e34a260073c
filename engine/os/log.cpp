/*
 * Sends log messages to an installed callback, or to the platform's debug call when there is none,
 * and draws stage progress on the console. Formatted messages and both variadic log calls end in
 * zeltodsp_vlog, which loads the callback once per message and leaves the level test to the gates
 * at the call sites. Stage output takes another path, log_console_printf, which prints to stdout
 * when no callback is set.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "engine/os/log_fmt.h"
#include "engine/os/log_stage.h"
#include "platform/optional.h"
#include "platform/sedu_debug.h"
#include "zeltodsp_log.h"

namespace {

// Process-wide words, written without a lock and read once per message (the
// level, zeltodsp_log_priority, also by every gate).
std::atomic<zeltodsp_log_callback_t> g_callback{nullptr};

constexpr const char* kLogFile = "log";
constexpr int kLogLine = 60;

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// At 0 only errors pass the gates, until a setter raises it.
int zeltodsp_log_priority = 0;

extern "C" int zeltodsp_vlog(int level, const char* fmt, va_list args) {
  zeltodsp_log_callback_t cb = g_callback.load(std::memory_order_acquire);
  if (cb) {
    cb(level, fmt, args);
    return 0;
  }
  char line[1024];
  std::memset(line, 0, sizeof line);
  std::vsnprintf(line, sizeof line, fmt, args);
  if (auto v2 = ZP_PLATFORM_OPTIONAL(Sedu_debug_v2)) {
    // The finished text goes in as an argument of %s, so percent signs in it are not read as
    // conversions.
    return v2(2, kLogFile, kLogLine, "%s", line);
  }
  char short_line[256];  // the older call takes at most 255 characters
  std::memcpy(short_line, line, sizeof short_line - 1);
  short_line[sizeof short_line - 1] = '\0';
  if (auto v1 = ZP_PLATFORM_OPTIONAL(Sedu_debug)) {
    return v1(short_line, 2, kLogFile, kLogLine);
  }
  return 0;
}

extern "C" int zeltodsp_log(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = zeltodsp_vlog(level, fmt, ap);
  va_end(ap);
  return r;
}

extern "C" int zeltodsp_log_fwd(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = zeltodsp_vlog(level, fmt, ap);
  va_end(ap);
  return r;
}

// The two stores are separate, so another thread may briefly pair the new callback with the old
// level. A null cb brings back the platform path.
extern "C" void SetLogCallback(zeltodsp_log_callback_t cb, int level) {
  g_callback.store(cb, std::memory_order_release);
  __atomic_store_n(&zeltodsp_log_priority, level, __ATOMIC_RELAXED);
}

extern "C" void SetLogCallbackFunc(zeltodsp_log_callback_t cb) { g_callback.store(cb, std::memory_order_release); }

extern "C" zeltodsp_log_callback_t GetLogCallbackFunc(void) { return g_callback.load(std::memory_order_acquire); }

extern "C" void SetLogPriorityLevel(int level) { __atomic_store_n(&zeltodsp_log_priority, level, __ATOMIC_RELAXED); }

extern "C" int GetLogPriorityLevel(void) { return zeltodsp_log_level(); }

extern "C" void omv3_load_log_functions(zeltodsp_set_log_callback_t* slot) {
  if (slot) *slot = &SetLogCallback;
}

extern "C" void log_console_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zeltodsp_log_callback_t cb = g_callback.load(std::memory_order_acquire);
  if (cb) {
    cb(ZLOG_LEVEL_INFO, fmt, ap);
  } else {
    std::vprintf(fmt, ap);
    std::fflush(stdout);
  }
  va_end(ap);
}

void log_stage_start(LogStage& stage, const char* name) {
  stage.name = name;
  stage.start = steady_ns();
  stage.last_done = 1;
  stage.last_total = 1;
  stage.finished = false;
  log_console_printf("Starting stage: %s\n", stage.name.c_str());
}

void log_progress_bar(LogStage& stage, uint32_t done, uint32_t total) {
  if (stage.finished || total == 0) return;  // a zero total has no bar to draw
  // Redraws only when the number of filled cells changes: 30 of 100 gives 15 cells and 30%, and 31
  // of 100 gives 15 again and prints nothing. The division by last_total holds because it starts
  // at 1 and later takes only totals that passed the zero test above.
  uint32_t cells = done * 50u / total;
  if (cells == stage.last_done * 50u / stage.last_total) return;
  stage.last_done = done;
  stage.last_total = total;
  char bar[53];
  bar[0] = '[';
  std::memset(bar + 1, ' ', 50);
  bar[51] = ']';
  bar[52] = '\0';
  std::memset(bar + 1, '#', cells < 50 ? cells : 50);
  // The carriage return lets the next bar overwrite this one; a full bar ends its line.
  log_console_printf(" %s %3d%%%c", bar, static_cast<int>(done * 100u / total), cells > 49 ? '\n' : '\r');
  std::fflush(stdout);
}

LogStageResult log_stage_end(LogStage& stage) {
  if (stage.finished) return {stage.name, 0};
  // Fills a bar that stopped short. A stage that never reported progress still holds 1 of 1, so no
  // bar appears for it.
  log_progress_bar(stage, 1, 1);
  int64_t us = (steady_ns() - stage.start) / 1000;
  char text[24];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(us));
  log_console_printf("Completed stage: %s (%s us)\n", stage.name.c_str(), text);
  stage.finished = true;
  return {stage.name, us};
}

void log_fmt_vmessage(int level, const char* file, int line, fmt::string_view format, fmt::format_args args) {
  fmt::basic_memory_buffer<char, 512> buf;
  fmt::format_to(std::back_inserter(buf), "{}:{}:", file, line);
  fmt::vformat_to(std::back_inserter(buf), format, args);
  // The {fmt} buffer carries no terminator of its own, and %s needs one.
  buf.push_back('\0');
  zeltodsp_log(level, "%s", buf.data());
}
