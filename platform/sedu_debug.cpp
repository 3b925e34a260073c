/*
 * Takes debug messages from two entry points and brings them together in emit, which either stores
 * them as records or writes them to the device log. Capturing is switched on and off by the two
 * zp_platform functions, and g_mutex guards the switch, the records and the log.
 */
#include "platform/sedu_debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/optional.h"
#include "platform/test_debug.h"

namespace {

std::mutex g_mutex;
bool g_capturing = false;
std::vector<zp_platform::DebugRecord> g_records;

// The device log: the file ZP_DEVICE_LOG names (appended to), else standard
// error. Under g_mutex.
FILE* deviceLog() {
  // Runs once, at the first message written to the log, so a later change of the variable has no
  // effect. Line buffering gets each finished line out without waiting for a full buffer.
  static FILE* log = [] {
    const char* path = std::getenv("ZP_DEVICE_LOG");
    FILE* f = path && *path ? std::fopen(path, "ae") : nullptr;
    if (f) std::setvbuf(f, nullptr, _IOLBF, 0);
    return f ? f : stderr;
  }();
  return log;
}

int emit(const char* via, int prio, const char* file, int line, const char* text) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (g_capturing) {
    g_records.push_back({via, prio, file ? file : "", line, text});
  } else {
    // One message is one line of the device log.
    FILE* out = deviceLog();
    std::fputs(text, out);
    const size_t n = std::strlen(text);
    // Adds the line end only where the text lacks one; an empty text becomes an empty line.
    if (n == 0 || text[n - 1] != '\n') std::fputc('\n', out);
  }
  return 0;
}

}  // namespace

extern "C" int Sedu_debug_v2(int prio, const char* file, int line, const char* fmt, ...) {
  // Longer messages are cut to 4095 characters and the terminator.
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return emit("Sedu_debug_v2", prio, file, line, buf);
}

extern "C" int Sedu_debug(const char* text, int prio, const char* file, int line) {
  return emit("Sedu_debug", prio, file, line, text);
}

ZP_PLATFORM_REGISTER_OPTIONAL(Sedu_debug_v2);
ZP_PLATFORM_REGISTER_OPTIONAL(Sedu_debug);

namespace zp_platform {

void debug_capture_begin() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_capturing = true;
  g_records.clear();
}

std::vector<DebugRecord> debug_capture_end() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_capturing = false;
  return std::move(g_records);
}

}  // namespace zp_platform
