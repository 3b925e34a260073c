#pragma once
// Captures the engine's log messages through the log callback for one test.
#include <cstdarg>
#include <string>
#include <vector>

namespace zp_test {

struct LogMessage {
  int level;
  std::string format;  // the raw format the call site passed
  std::string text;    // the message formatted here
};

class LogCapture {
 public:
  // Installs the capturing callback and sets the given level; restores both on destruction.
  explicit LogCapture(int level = 0);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogMessage> messages() const;
  // True when some captured text contains `needle`.
  bool contains(const std::string& needle) const;
  void clear();

 private:
  int saved_level_;
  void* saved_cb_;
};

}  // namespace zp_test
