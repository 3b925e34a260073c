#include "engine/os/ormand_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/optional.h"
#include "platform/sedu_debug.h"

namespace {

// The source location the debug output labels the lines with.
constexpr const char* kLogFile = "ormand_log.cpp";
constexpr int kLogLine = 33;

// Built during load, so the record exists before the first message.
[[maybe_unused]] const OrmandLogSettings& g_built_at_load = OrmandLog::settings();

// Key 0's level of the process's settings, copied under the level lock: every
// message checks it, and a request makes several.
std::atomic<int32_t> g_level0{OrmandLog::kDefaultLevel};

void note_level0(const OrmandLogSettings* s, uint32_t key, int32_t level) {
  if (key == 0 && s == &OrmandLog::settings()) g_level0.store(level, std::memory_order_relaxed);
}

}  // namespace

OrmandLogSettings::OrmandLogSettings() {
  callbacks_.max_load_factor(1.0f);
  levels_.max_load_factor(1.0f);
}

void OrmandLogSettings::setCallback(uint32_t key, OrmandLogCallback cb) {
  std::lock_guard<std::mutex> g(callbackMutex_);
  callbacks_[key] = cb;
}

OrmandLogCallback OrmandLogSettings::getCallback(uint32_t key) {
  std::lock_guard<std::mutex> g(callbackMutex_);
  auto it = callbacks_.find(key);
  return it == callbacks_.end() ? nullptr : it->second;
}

void OrmandLogSettings::setLevel(uint32_t key, int32_t level) {
  std::lock_guard<std::mutex> g(levelMutex_);
  levels_[key] = level;
  note_level0(this, key, level);
}

int32_t OrmandLogSettings::getLevel(uint32_t key) {
  std::lock_guard<std::mutex> g(levelMutex_);
  auto it = levels_.find(key);
  return it == levels_.end() ? OrmandLog::kDefaultLevel : it->second;
}

// The two locks are never held together.
void OrmandLogSettings::clear(uint32_t key) {
  {
    std::lock_guard<std::mutex> g(callbackMutex_);
    callbacks_.erase(key);
  }
  std::lock_guard<std::mutex> g(levelMutex_);
  levels_.erase(key);
  note_level0(this, key, OrmandLog::kDefaultLevel);
}

OrmandLogSettings& OrmandLog::settings() {
  static OrmandLogSettings s;
  return s;
}

void OrmandLog::log(int32_t level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  logV(level, format, ap);
  va_end(ap);
}

void OrmandLog::logV(int32_t level, const char* format, va_list args) {
  if (level > getLevel()) return;
  if (OrmandLogCallback cb = getCallback()) {
    cb(format, level, 0, args);
    return;
  }
  defaultPrint(level, format, args);
}

void OrmandLog::defaultPrint(int32_t level, const char* format, va_list args) {
  char text[1024];
  std::memset(text, 0, sizeof text);
  std::vsnprintf(text, sizeof text, format, args);
  if (auto v2 = ZP_PLATFORM_OPTIONAL(Sedu_debug_v2)) {
    v2(2, kLogFile, kLogLine, "[%x] %s", static_cast<unsigned>(level), text);
    return;
  }
  char line[256];
  // Cut to 255 characters, the prefix included (the result is only looked at
  // so that the compiler accepts the cut as intended).
  if (std::snprintf(line, sizeof line, "[%x] %s", static_cast<unsigned>(level), text) < 0) line[0] = '\0';
  if (auto v1 = ZP_PLATFORM_OPTIONAL(Sedu_debug)) v1(line, 2, kLogFile, kLogLine);
}

void OrmandLog::setCallback(OrmandLogCallback cb) { settings().setCallback(0, cb); }
OrmandLogCallback OrmandLog::getCallback() { return settings().getCallback(0); }
void OrmandLog::setLevel(int32_t level) { settings().setLevel(0, level); }
int32_t OrmandLog::getLevel() {
#if !defined(ZP_RACE_CHECK_MARKS)
  return g_level0.load(std::memory_order_relaxed);
#else
  return settings().getLevel(0);  // the race checkers do not take the atomic copy as ordered
#endif
}
void OrmandLog::clear() { settings().clear(0); }
