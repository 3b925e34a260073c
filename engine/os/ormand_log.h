#pragma once
// The backend layer's log sink. Messages pass when their level is at most the
// configured one (1 error .. 5 debug; 1 by default) and go to the installed
// callback unformatted, or else formatted to the DSP debug output. Kept apart
// from the graph core's own log (zeltodsp_log.h); lives here, below the GPE
// layer, because GPE programs write to it too.
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <unordered_map>

typedef void (*OrmandLogCallback)(const char* format, int32_t level, uint64_t timestamp, va_list args);

// Keyed settings; every public operation of OrmandLog uses key 0.
class OrmandLogSettings {
 public:
  OrmandLogSettings();
  void setCallback(uint32_t key, OrmandLogCallback cb);
  OrmandLogCallback getCallback(uint32_t key);
  void setLevel(uint32_t key, int32_t level);
  int32_t getLevel(uint32_t key);
  void clear(uint32_t key);

 private:
  std::mutex callbackMutex_;
  std::mutex levelMutex_;
  std::unordered_map<uint32_t, OrmandLogCallback> callbacks_;
  std::unordered_map<uint32_t, int32_t> levels_;
};

class OrmandLog {
 public:
  static void log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void logV(int32_t level, const char* format, va_list args);
  static void defaultPrint(int32_t level, const char* format, va_list args);
  static void setCallback(OrmandLogCallback cb);
  static OrmandLogCallback getCallback();
  static void setLevel(int32_t level);
  static int32_t getLevel();
  static void clear();
  static OrmandLogSettings& settings();

  static constexpr int32_t kDefaultLevel = 1;
};
