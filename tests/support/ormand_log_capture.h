#pragma once
// Captures the backend log (OrmandLog) through its callback for one test.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/os/ormand_log.h"

namespace zp_test {

struct OrmandLogMessage {
  int32_t level;
  uint64_t timestamp;
  std::string format;  // the raw format the call site passed
  std::string text;    // formatted here
};

class OrmandLogCapture {
 public:
  // Installs the capturing callback and the level; clears both on destruction.
  explicit OrmandLogCapture(int32_t level = 5);
  ~OrmandLogCapture();
  OrmandLogCapture(const OrmandLogCapture&) = delete;
  OrmandLogCapture& operator=(const OrmandLogCapture&) = delete;

  static void callback(const char* format, int32_t level, uint64_t timestamp, va_list args);
  std::vector<OrmandLogMessage> messages() const;
  std::vector<std::string> texts() const;
  bool contains(const std::string& needle) const;
  size_t count(const std::string& needle) const;
  void clear();
};

}  // namespace zp_test
