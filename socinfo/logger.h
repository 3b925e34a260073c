#pragma once
// A small logger of its own for the model-container library: loggers are made
// by createLogger, registered under an opaque handle and fetched by getLogger.
// Two environment options (prefix VARNHOLT_OSTREL_LOG) may override a logger's
// level and send its lines to a file.
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

namespace zelto::log {

inline constexpr int32_t kLogError = 1;
inline constexpr int32_t kLogWarning = 2;
inline constexpr int32_t kLogInfo = 3;
inline constexpr int32_t kLogVerbose = 4;
inline constexpr int32_t kLogDebug = 5;
inline constexpr int32_t kLogUnknown = 0x7FFFFFFF;
inline constexpr uint64_t kLogStatusBadLevel = 11003;

inline constexpr const char* kEnvLogPrefix = "VARNHOLT_OSTREL_LOG";

using LogCallback = void (*)(const char* format, uint32_t level, uint64_t timestampNs, va_list args);

class Logger {
 public:
  Logger(LogCallback callback, int32_t level, uint64_t* status);

  bool setLogLevel(int32_t level);
  void log(int32_t level, const char* text, uint32_t number, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void logv(int32_t level, const char* format, va_list args);

  // Read directly by users, in this order.
  LogCallback callback;
  int32_t level;
  uint64_t startTimeNs;
};

uint32_t createLogger(LogCallback callback, int32_t level, uint64_t* status, bool useEnvironment,
                      int32_t maxEnvLevel);
std::shared_ptr<Logger> getLogger(uint32_t handle);

void stdoutLogCallback(const char* format, uint32_t level, uint64_t timestampNs, va_list args);
void fileLogCallback(const char* format, uint32_t level, uint64_t timestampNs, va_list args);
int formatLogLine(char* buffer, size_t size, const char* format, uint32_t level, uint64_t timestampNs,
                  va_list args);
// The seven-character name of a level, or "" for a level without one.
const char* logLevelName(int32_t level);

int32_t getEnvLogLevel(const char* prefix, const char* key);
std::string getEnvLogOutputPath(const char* prefix, const char* key);
void openLogFile(const std::string& path);
void closeLogFile();
int& logFileDescriptor();

bool& envLogConfigEnabled();
int32_t& maxEnvLogLevelRef();
void setEnvLogConfig(bool useEnvironment, int32_t maxEnvLevel);
uint64_t& processStartTime();

}  // namespace zelto::log
