#include "socinfo/logger.h"

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "socinfo/os_utils.h"
#include "zp/handle.h"

namespace zelto::log {
namespace {

bool g_useEnvLogConfig = false;
int32_t g_maxEnvLogLevel = kLogDebug;
uint64_t g_processStartTimeNs = 0;
int g_logFd = -1;

uint64_t nowNs() {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<uint64_t>(us.count()) * 1000u;
}

class LoggerRegistry {
 public:
  LoggerRegistry() { map_.max_load_factor(1.0f); }

  uint32_t add(std::shared_ptr<Logger> logger) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A logger that could not be made resolves to no logger.
    if (!logger) return 0;
    const uint32_t handle = zp::handleFromPointer(logger.get());
    map_[handle] = std::move(logger);
    return handle;
  }

  std::shared_ptr<Logger> get(uint32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = map_.find(handle);
    return it == map_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uint32_t, std::shared_ptr<Logger>> map_;
};

LoggerRegistry g_registry;

// An environment level the logger may take: a known level within the limit.
bool acceptedEnvLevel(int32_t envLevel) {
  return envLevel >= kLogError && envLevel <= kLogDebug && envLevel <= g_maxEnvLogLevel;
}

}  // namespace

Logger::Logger(LogCallback callback, int32_t level, uint64_t* status)
    : callback(callback), level(level), startTimeNs(nowNs()) {
  if (callback == nullptr) {
    g_processStartTimeNs = startTimeNs;
    this->callback = stdoutLogCallback;
  }
  if (g_useEnvLogConfig) {
    const std::string path = getEnvLogOutputPath(kEnvLogPrefix, "output_location");
    if (!path.empty()) {
      openLogFile(path);
      // Only a file that opened takes the lines; otherwise they would all be dropped.
      if (g_logFd != -1) this->callback = fileLogCallback;
    }
    const int32_t envLevel = getEnvLogLevel(kEnvLogPrefix, "log_level");
    if (acceptedEnvLevel(envLevel)) this->level = envLevel;
  }
  if (status != nullptr) *status = (level < kLogError || level > kLogDebug) ? kLogStatusBadLevel : 0;
}

bool Logger::setLogLevel(int32_t newLevel) {
  if (g_useEnvLogConfig) {
    const int32_t envLevel = getEnvLogLevel(kEnvLogPrefix, "log_level");
    if (acceptedEnvLevel(envLevel)) {
      level = envLevel;
      return true;
    }
  }
  if (newLevel >= kLogError && newLevel <= kLogDebug) {
    level = newLevel;
    return true;
  }
  return false;
}

void Logger::log(int32_t messageLevel, const char* /*text*/, uint32_t /*number*/, const char* format, ...) {
  if (callback == nullptr || messageLevel > level) return;
  va_list args;
  va_start(args, format);
  logv(messageLevel, format, args);
  va_end(args);
}

void Logger::logv(int32_t messageLevel, const char* format, va_list args) {
  const uint64_t elapsed = nowNs() - startTimeNs;
  callback(format, static_cast<uint32_t>(messageLevel), elapsed, args);
}

uint32_t createLogger(LogCallback callback, int32_t level, uint64_t* status, bool useEnvironment,
                      int32_t maxEnvLevel) {
  setEnvLogConfig(useEnvironment, maxEnvLevel);
  Logger* raw = new (std::nothrow) Logger(callback, level, status);
  if (raw == nullptr) return 0;
  std::shared_ptr<Logger> logger(raw);
  if (status != nullptr && *status != 0) return 0;
  return g_registry.add(std::move(logger));
}

std::shared_ptr<Logger> getLogger(uint32_t handle) { return g_registry.get(handle); }

const char* logLevelName(int32_t level) {
  switch (level) {
    case kLogError: return " ERROR ";
    case kLogWarning: return "WARNING";
    case kLogInfo: return "  INFO ";
    case kLogVerbose: return "VERBOSE";
    case kLogDebug: return " DEBUG ";
    case kLogUnknown: return "UNKNOWN";
    default: return "";
  }
}

namespace {

// Prefix and message into `buffer`; the prefix's length goes to `prefixLength`.
int formatWithPrefix(char* buffer, size_t size, const char* format, uint32_t level, uint64_t timestampNs,
                     va_list args, size_t& prefixLength) {
  const double ms = static_cast<double>(timestampNs) / 1000000.0;
  const int prefix = std::snprintf(buffer, size, "%8.1fms [%-7s] ", ms, logLevelName(static_cast<int32_t>(level)));
  prefixLength = prefix < 0 ? 0 : static_cast<size_t>(prefix);
  const size_t used = prefixLength < size ? prefixLength : size;
  return std::vsnprintf(buffer + used, size - used, format, args);
}

}  // namespace

int formatLogLine(char* buffer, size_t size, const char* format, uint32_t level, uint64_t timestampNs,
                  va_list args) {
  size_t prefixLength = 0;
  return formatWithPrefix(buffer, size, format, level, timestampNs, args, prefixLength);
}

void stdoutLogCallback(const char* format, uint32_t level, uint64_t timestampNs, va_list args) {
  char buffer[1024] = {};
  if (timestampNs == 0) timestampNs = nowNs() - g_processStartTimeNs;
  formatLogLine(buffer, sizeof buffer, format, level, timestampNs, args);
  std::puts(buffer);
}

void fileLogCallback(const char* format, uint32_t level, uint64_t timestampNs, va_list args) {
  if (g_logFd == -1) return;
  char buffer[512] = {};
  size_t prefixLength = 0;
  const int message = formatWithPrefix(buffer, sizeof buffer, format, level, timestampNs, args, prefixLength);
  size_t bytes = prefixLength + (message > 0 ? static_cast<size_t>(message) : 0);
  if (bytes > sizeof buffer - 1) bytes = sizeof buffer - 1;
  static std::mutex writeMutex;
  std::lock_guard<std::mutex> lock(writeMutex);
  writeFileDescriptor(g_logFd, buffer, bytes);
}

int32_t getEnvLogLevel(const char* prefix, const char* key) {
  const EnvironmentOption option = getEnvironmentOption(prefix, key);
  if (option.status != 0 || option.text == nullptr) return kLogUnknown;
  const char first = option.text[0];
  if (first >= '1' && first <= '5') return first - '0';
  return kLogUnknown;
}

std::string getEnvLogOutputPath(const char* prefix, const char* key) {
  const EnvironmentOption option = getEnvironmentOption(prefix, key);
  if (option.status != 0 || option.text == nullptr) return {};
  std::string path(option.text);
  if (!fileExists(path)) {
    const int fd = openFileDescriptor(path, O_RDWR | O_CREAT, 0600);
    if (fd == -1) return {};
    closeFileDescriptor(fd);
  }
  return path;
}

void openLogFile(const std::string& path) {
  // A later logger's file replaces the earlier one; the earlier descriptor is closed.
  // A file made here is the owner's alone (0600, as the output option makes
  // it): world-writable, anyone could forge or fill the log.
  if (g_logFd != -1) closeFileDescriptor(g_logFd);
  g_logFd = openFileDescriptor(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
}

void closeLogFile() {
  if (g_logFd != -1) closeFileDescriptor(g_logFd);
  g_logFd = -1;
}

int& logFileDescriptor() { return g_logFd; }
bool& envLogConfigEnabled() { return g_useEnvLogConfig; }
int32_t& maxEnvLogLevelRef() { return g_maxEnvLogLevel; }
uint64_t& processStartTime() { return g_processStartTimeNs; }

void setEnvLogConfig(bool useEnvironment, int32_t maxEnvLevel) {
  g_useEnvLogConfig = useEnvironment;
  g_maxEnvLogLevel = maxEnvLevel;
}

}  // namespace zelto::log
