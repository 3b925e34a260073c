/*
 * Runs a caller's function on an RTOS thread and provides microsecond time stamps. The constructor
 * allocates the block that holds the thread id, attributes and stack; start() creates the thread
 * from it, threadEntry turns the RTOS argument back into the object, and the virtual run() calls
 * the function. Bit 0 of `started` links start() and join(): it is set once creation succeeds and
 * cleared when the thread is known to be gone.
 */
#include "backend/transport/dsp_thread.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "backend/transport/dsp_sync.h"
#include "backend/transport/process_settings.h"
#include "engine/os/include/utimer_us.h"
#include "platform/timer.h"
#include "platform/timer_inline.h"

namespace zelto {

// The log callback and level are read here, on the creating thread, and kept for run() to install
// on the new one.
DspThreadBase::DspThreadBase(DspThreadFunction fn, void* arg, const std::string& name)
    : m_block(static_cast<DspThreadBlock*>(std::calloc(1, sizeof(DspThreadBlock)))),
      m_function(fn),
      m_arg(arg),
      m_logCallback(OrmandLog::getCallback()),
      m_logLevel(OrmandLog::getLevel()),
      m_name(name) {
  if (!m_block) throw std::bad_alloc();
}

// The destructor is pure virtual but still needs this body, because the destructors of derived
// classes call it. It frees the stack along with the block, so the thread must have ended by then.
DspThreadBase::~DspThreadBase() {
  std::free(m_block);
  m_block = nullptr;
}

uint32_t DspThreadBase::start() {
  if (!m_block) {
    OrmandLog::log(1, " <E> exits with %u, undefined thread handle object\n", kDspUndefined);
    return kDspUndefined;
  }
  if (m_block->started & 1) {
    OrmandLog::log(1, " <E> exits with %u, thread already started\n", 2u);
    return 2;
  }
  fenro_thread_attr& a = m_block->attributes;
  fenro_thread_attr_init(&a);
  a.priority = kPriority;
  if (!m_name.empty()) {
    // A long name is cut to leave one byte for the terminator.
    size_t n = m_name.size() < sizeof a.name - 1 ? m_name.size() : sizeof a.name - 1;
    std::memcpy(a.name, m_name.data(), n);
    a.name[n] = '\0';
  }
  a.stack_addr = m_block->stack;
  a.stack_size = kStackSize;
  // The new thread receives `this`, so the object must stay alive until the thread has been
  // joined.
  if (fenro_thread_create(&m_block->threadId, &a, &DspThreadBase::threadEntry, this) != 0) {
    OrmandLog::log(1, " <E> exits with %u, fail to create thread\n", 1u);
    return 1;
  }
  // Set only after creation succeeded, so a refused start can be tried again.
  m_block->started |= 1;
  return 0;
}

uint32_t DspThreadBase::join() {
  if (!m_block) {
    OrmandLog::log(1, " <E> exits with %u, undefined thread handle object\n", kDspUndefined);
    return kDspUndefined;
  }
  int r = fenro_thread_join(m_block->threadId, nullptr);
  OrmandLog::log(3, " <%c> fenro_thread_join status %d \n", 'I', r);
  if (r == 0) {
    // With the bit cleared, start() may run again on the same block and stack.
    m_block->started &= ~1u;
    return 0;
  }
  // A thread the RTOS no longer knows also frees the object for a new start, although the caller
  // gets 5. Any other failure keeps the bit, and start() goes on answering 2.
  if (r == FENRO_THREAD_NO_SUCH_THREAD) {
    m_block->started &= ~1u;
    OrmandLog::log(1, " <E> exits with %u, thread no longer exists\n", 5u);
    return 5;
  }
  OrmandLog::log(1, " <E> exits with %u, fail to join thread\n", 4u);
  return 4;
}

void DspThreadBase::threadEntry(void* self) { static_cast<DspThreadBase*>(self)->run(); }

void DspThreadBase::exitCurrent() { fenro_thread_exit(0); }

uint32_t DspThreadBase::getCurrentId() { return fenro_thread_get_id(); }

int32_t DspThreadBase::getCurrentPriority() { return fenro_thread_get_priority(fenro_thread_get_id()); }

uint32_t DspThreadBase::setCurrentPriority(int32_t priority) {
  unsigned id = fenro_thread_get_id();
  if (fenro_thread_set_priority(id, static_cast<uint16_t>(priority)) == -1) {
    OrmandLog::log(1, " <E> Unable to set priority %d for the thread %d\n", priority, static_cast<int>(id));
    return 6;
  }
  return 0;
}

void DspThreadBase::sleepMicroseconds(int32_t us) { ::sleepMicroseconds(static_cast<uint64_t>(int64_t{us})); }

DspThread::DspThread(DspThreadFunction fn, void* arg, const std::string& name) : DspThreadBase(fn, arg, name) {}

DspThread::~DspThread() = default;

void DspThread::run() {
  // Installed before the function is called, so that its first log line already follows the
  // creator's settings.
  OrmandLog::setCallback(m_logCallback);
  OrmandLog::setLevel(m_logLevel);
  // An exception derived from std::exception is logged and ends here, and run() then returns
  // normally.
  try {
    m_function(m_arg);
  } catch (const std::exception& e) {
    OrmandLog::log(1, " <E> exception in thread \"%s\": %s\n", m_name.c_str(), e.what());
  } catch (...) {
    // A thread ending itself (exitCurrent) unwinds through here with a foreign
    // exception, which must go on.
    if (!abi::__cxa_current_exception_type()) throw;
    OrmandLog::log(1, " <E> unknown exception in thread \"%s\"\n", m_name.c_str());
  }
}

// ticks * 10 / 192 as ticksToMicroseconds, without the 64-bit division routine;
// the timer read inline, as every request takes these stamps.
void DspTimestamp::setNow() { m_us = nn_utimer_ticks_to_us(zp_platform::utimer_read_inline()); }

// The comparison keeps the unsigned subtraction from wrapping: from a start of 500 to a time of
// 300 the result is 0, not a huge number.
uint64_t DspTimestamp::since(const DspTimestamp& start) const {
  return m_us > start.m_us ? m_us - start.m_us : 0;
}

}  // namespace zelto
