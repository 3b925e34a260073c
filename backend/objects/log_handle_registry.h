#pragma once
// Log handles the host creates: a log callback with a maximum level, kept
// under a 32-bit handle. A handle in use cannot be deleted. Users take a
// handle through the registry and give it back through it: the use count
// changes under the registry mutex that delete holds, so a handle being taken
// is never destroyed under its user.
#include <atomic>
#include <cstdint>
#include <memory>

#include "backend/objects/handle_registry.h"
#include "backend/transport/dsp_sync.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

inline constexpr uint64_t kLogHandleRefused = 11003;

class LogHandleRegistry;

namespace object {

class PexilLogHandle {
 public:
  PexilLogHandle(OrmandLogCallback callback, uint32_t logLevel) : m_logLevel(logLevel), m_callback(callback) {}
  // Copies all four words.
  PexilLogHandle(const PexilLogHandle& other)
      : m_handle(other.m_handle),
        m_logLevel(other.m_logLevel),
        m_callback(other.m_callback),
        m_useCount(other.m_useCount.load()) {}
  PexilLogHandle& operator=(const PexilLogHandle&) = delete;

  uint32_t getHandle() const { return m_handle; }
  void setHandle(uint32_t handle) { m_handle = handle; }
  uint32_t getLogLevel() const { return m_logLevel; }
  void setLogLevel(uint32_t level) { m_logLevel = level; }
  OrmandLogCallback getCallback() const { return m_callback; }
  int32_t useCount() const { return m_useCount.load(); }

 private:
  friend class zelto::pexil::LogHandleRegistry;
  void acquire() { m_useCount.fetch_add(1); }
  void release() { m_useCount.fetch_sub(1); }

  uint32_t m_handle = 0;
  uint32_t m_logLevel;
  OrmandLogCallback m_callback;
  std::atomic<int32_t> m_useCount{0};
};

}  // namespace object

class LogHandleRegistry {
 public:
  LogHandleRegistry() = default;
  ~LogHandleRegistry() { m_mutex.destroy(); }
  LogHandleRegistry(const LogHandleRegistry&) = delete;
  LogHandleRegistry& operator=(const LogHandleRegistry&) = delete;

  // Registers the object under a new handle (written to `handle`, and to the
  // registered object's handle word) and takes it; with no handle free, logs,
  // writes 0 and leaves the object with the caller. Always 0.
  uint64_t createLogHandle(std::unique_ptr<object::PexilLogHandle>& logHandle, uint32_t& handle);

  struct Lookup {
    object::PexilLogHandle* object;
    bool found;
  };
  // Borrowed until the handle is deleted; a user that keeps it acquires it instead.
  Lookup getLogHandle(uint32_t handle);
  // 0 (no log handle) is known.
  bool isKnownHandle(uint32_t handle);
  // 0; 11003 for an unknown handle or one in use.
  uint64_t deleteLogHandle(uint32_t handle);

  // The object with its use count raised, or null for an unknown handle;
  // valid until the matching release.
  object::PexilLogHandle* acquireLogHandle(uint32_t handle);
  void releaseLogHandle(object::PexilLogHandle* logHandle);

  HandleRegistry<object::PexilLogHandle>& handles() { return m_handles; }
  DspMutex& mutex() { return m_mutex; }

 private:
  HandleRegistry<object::PexilLogHandle> m_handles;
  DspMutex m_mutex;
};

}  // namespace zelto::pexil
