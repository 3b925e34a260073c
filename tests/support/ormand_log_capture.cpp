/*
 * Formats backend log messages in a static callback and appends them to one mutex-guarded list,
 * which all OrmandLogCapture objects share and the constructor empties.
 */
#include "tests/support/ormand_log_capture.h"

#include <cstdio>
#include <mutex>

namespace zp_test {
namespace {

std::mutex g_mutex;
std::vector<OrmandLogMessage> g_messages;

}  // namespace

void OrmandLogCapture::callback(const char* format, int32_t level, uint64_t timestamp, va_list args) {
  char buf[8192];
  std::vsnprintf(buf, sizeof buf, format, args);
  std::lock_guard<std::mutex> g(g_mutex);
  g_messages.push_back({level, timestamp, format, buf});
}

OrmandLogCapture::OrmandLogCapture(int32_t level) {
  clear();
  OrmandLog::setCallback(&OrmandLogCapture::callback);
  OrmandLog::setLevel(level);
}

// No earlier callback or level was saved, so none comes back here; the captured messages stay in
// the list until the next clear.
OrmandLogCapture::~OrmandLogCapture() { OrmandLog::clear(); }

std::vector<OrmandLogMessage> OrmandLogCapture::messages() const {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_messages;
}

std::vector<std::string> OrmandLogCapture::texts() const {
  std::lock_guard<std::mutex> g(g_mutex);
  std::vector<std::string> out;
  for (const auto& m : g_messages) out.push_back(m.text);
  return out;
}

// Takes no lock itself: count() locks g_mutex, which is not recursive.
bool OrmandLogCapture::contains(const std::string& needle) const { return count(needle) > 0; }

size_t OrmandLogCapture::count(const std::string& needle) const {
  std::lock_guard<std::mutex> g(g_mutex);
  size_t n = 0;
  // Counts messages, not occurrences: a text holding the needle twice adds 1.
  for (const auto& m : g_messages)
    if (m.text.find(needle) != std::string::npos) ++n;
  return n;
}

void OrmandLogCapture::clear() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_messages.clear();
}

}  // namespace zp_test
