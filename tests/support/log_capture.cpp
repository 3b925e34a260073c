/*
 * Routes log messages through one callback into a mutex-guarded list that every LogCapture shares,
 * so a query returns what arrived since the last clear, whichever object asks.
 */
#include "tests/support/log_capture.h"

#include <cstdio>
#include <mutex>

#include "zeltodsp_log.h"

namespace zp_test {
namespace {

std::mutex g_mutex;
std::vector<LogMessage> g_messages;

void capture_cb(int level, const char* fmt, va_list args) {
  char buf[8192];
  // Output is cut to 8191 characters plus the terminator; formatting into a stack buffer needs no
  // lock.
  std::vsnprintf(buf, sizeof buf, fmt, args);
  std::lock_guard<std::mutex> g(g_mutex);
  g_messages.push_back({level, fmt, buf});
}

}  // namespace

LogCapture::LogCapture(int level)
    : saved_level_(GetLogPriorityLevel()), saved_cb_(reinterpret_cast<void*>(GetLogCallbackFunc())) {
  // Emptied before the callback goes in, so no message captured under it is lost.
  clear();
  SetLogCallback(&capture_cb, level);
}

LogCapture::~LogCapture() {
  SetLogCallback(reinterpret_cast<zeltodsp_log_callback_t>(saved_cb_), saved_level_);
}

std::vector<LogMessage> LogCapture::messages() const {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_messages;
}

bool LogCapture::contains(const std::string& needle) const {
  std::lock_guard<std::mutex> g(g_mutex);
  for (const auto& m : g_messages)
    if (m.text.find(needle) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_messages.clear();
}

}  // namespace zp_test
