#pragma once
// Stops the thread that logs a given line until the test lets it go: a
// threaded test waits for a handler to reach that point (a state), never for
// a while. The log capture's callback still sees every line.
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <thread>

#include "engine/os/ormand_log.h"
#include "tests/support/ormand_log_capture.h"

namespace load_test {

class LogPause {
 public:
  // Armed for the next line logged with the raw format `format`.
  explicit LogPause(const char* format) {
    s_format.store(format);
    s_state.store(kArmed);
    OrmandLog::setCallback(&hook);
  }
  ~LogPause() {
    letGo();
    OrmandLog::setCallback(&zp_test::OrmandLogCapture::callback);
    s_state.store(kOff);
  }
  LogPause(const LogPause&) = delete;
  LogPause& operator=(const LogPause&) = delete;

  // Returns once a thread is stopped at the line.
  void waitStopped() const {
    while (s_state.load() != kStopped) std::this_thread::yield();
  }
  void letGo() {
    if (s_state.load() != kOff) s_state.store(kLetGo);
  }

 private:
  enum { kOff, kArmed, kStopped, kLetGo };
  static void hook(const char* format, int32_t level, uint64_t ts, va_list args) {
    zp_test::OrmandLogCapture::callback(format, level, ts, args);
    const char* wanted = s_format.load();
    if (!wanted || std::strcmp(format, wanted) != 0) return;
    int armed = kArmed;
    if (!s_state.compare_exchange_strong(armed, kStopped)) return;
    while (s_state.load() != kLetGo) std::this_thread::yield();
  }
  static inline std::atomic<int> s_state{kOff};
  static inline std::atomic<const char*> s_format{nullptr};
};

}  // namespace load_test
