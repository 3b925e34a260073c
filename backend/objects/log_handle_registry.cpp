#include "backend/objects/log_handle_registry.h"

#include "backend/objects/dsp_lock.h"

namespace zelto::pexil {

using object::PexilLogHandle;

uint64_t LogHandleRegistry::createLogHandle(std::unique_ptr<PexilLogHandle>& logHandle, uint32_t& handle) {
  handle = 0;
  if (!logHandle) return 0;
  DspLock lock(m_mutex);
  handle = m_handles.add(*logHandle);
  if (handle != 0) {
    m_handles.get(handle)->setHandle(handle);
    logHandle.reset();
  }
  return 0;
}

LogHandleRegistry::Lookup LogHandleRegistry::getLogHandle(uint32_t handle) {
  DspLock lock(m_mutex);
  PexilLogHandle* found = m_handles.get(handle);
  return {found, found != nullptr};
}

bool LogHandleRegistry::isKnownHandle(uint32_t handle) {
  if (handle == 0) return true;
  DspLock lock(m_mutex);
  return m_handles.contains(handle);
}

uint64_t LogHandleRegistry::deleteLogHandle(uint32_t handle) {
  DspLock lock(m_mutex);
  PexilLogHandle* found = m_handles.get(handle);
  if (!found) {
    OrmandLog::log(1, " <%c> Unable to delete non-existent log handle %llu\n", 'E',
                   static_cast<unsigned long long>(handle));
    return kLogHandleRefused;
  }
  if (found->useCount() > 0) {
    OrmandLog::log(1, " <%c> Failed to delete in-use log handle %llu\n", 'E', static_cast<unsigned long long>(handle));
    return kLogHandleRefused;
  }
  m_handles.remove(handle);
  return 0;
}

PexilLogHandle* LogHandleRegistry::acquireLogHandle(uint32_t handle) {
  DspLock lock(m_mutex);
  PexilLogHandle* found = m_handles.get(handle);
  if (found) found->acquire();
  return found;
}

void LogHandleRegistry::releaseLogHandle(PexilLogHandle* logHandle) {
  if (!logHandle) return;
  DspLock lock(m_mutex);
  logHandle->release();
}

}  // namespace zelto::pexil
