#pragma once
// The backend's threads and time stamps. Every thread runs at RTOS priority
// 254 on its own 16,384-byte stack, and logs with the settings its creator had
// when the thread object was made.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/os/ormand_log.h"
#include "platform/fenro_thread.h"

namespace zelto {

// One zero-filled heap block per thread object; it outlives the RTOS thread as
// long as the owner joins before it destroys the object.
struct DspThreadBlock {
  uint32_t threadId;
  fenro_thread_attr attributes;
  uint8_t stack[16384];
  uint8_t started;  // bit 0
  uint8_t zero[3];
};
static_assert(sizeof(DspThreadBlock) == 16428);
static_assert(offsetof(DspThreadBlock, attributes) == 4);
static_assert(offsetof(DspThreadBlock, stack) == 40);
static_assert(offsetof(DspThreadBlock, started) == 16424);

using DspThreadFunction = void (*)(void*);

class DspThreadBase {
 public:
  virtual ~DspThreadBase() = 0;
  DspThreadBase(const DspThreadBase&) = delete;
  DspThreadBase& operator=(const DspThreadBase&) = delete;

  // 0; 2 when started already; 1 when the RTOS refused; 0x7fffffff undefined.
  uint32_t start();
  // 0; 5 when the RTOS knows no such thread; 4 on another failure.
  uint32_t join();
  virtual void run() = 0;

  static void threadEntry(void* self);
  [[noreturn]] static void exitCurrent();
  static uint32_t getCurrentId();
  static int32_t getCurrentPriority();
  // 0, or 6 when the RTOS refuses.
  static uint32_t setCurrentPriority(int32_t priority);
  static void sleepMicroseconds(int32_t us);

  static constexpr uint16_t kPriority = 254;
  static constexpr uint32_t kStackSize = sizeof(DspThreadBlock::stack);

 protected:
  DspThreadBase(DspThreadFunction fn, void* arg, const std::string& name);

  DspThreadBlock* m_block;
  DspThreadFunction m_function;
  void* m_arg;
  OrmandLogCallback m_logCallback;
  int32_t m_logLevel;
  std::string m_name;
};

class DspThread final : public DspThreadBase {
 public:
  // Creates no RTOS thread: start() does.
  DspThread(DspThreadFunction fn, void* arg, const std::string& name);
  ~DspThread() override;
  void run() override;
};

// Microseconds of the DSP's free-running 19.2 MHz timer; 0 means not set.
class DspTimestamp {
 public:
  void setNow();
  // Microseconds from start to this time; 0 when start lies after it.
  uint64_t since(const DspTimestamp& start) const;
  void clear() { m_us = 0; }
  uint64_t microseconds() const { return m_us; }
  // Ticks of the timer to microseconds (ticks * 10 / 192).
  static uint64_t ticksToMicroseconds(uint64_t ticks) { return ticks * 10 / 192; }

 private:
  uint64_t m_us = 0;
};

}  // namespace zelto
