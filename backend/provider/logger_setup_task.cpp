/*
 * Tracks which log handle was chosen and which one is in effect, and brings the logger and the op
 * packages in line when asked. Setting or clearing a handle only changes the choice;
 * applyLogHandle later compares it with the active one and switches. Both are kept as acquired
 * uses that are returned to their registry when replaced. The task's mutex guards the pair, while
 * device lookups use the device registry's mutex instead.
 */
#include "backend/provider/logger_setup_task.h"

#include <algorithm>

#include "backend/objects/dsp_lock.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/router/router.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

using object::PexilLogHandle;

// ---- held log handles ----

HeldLogHandle HeldLogHandle::acquire(LogHandleRegistry& registry, uint32_t handle) {
  PexilLogHandle* object = registry.acquireLogHandle(handle);
  return object ? HeldLogHandle(&registry, object) : HeldLogHandle();
}

// The source is left empty, so its destructor does not give the same use back a second time.
HeldLogHandle::HeldLogHandle(HeldLogHandle&& other) noexcept
    : m_registry(std::exchange(other.m_registry, nullptr)), m_object(std::exchange(other.m_object, nullptr)) {}

HeldLogHandle& HeldLogHandle::operator=(HeldLogHandle&& other) noexcept {
  // Without this test a self-move would release the use and then keep nothing.
  if (this != &other) {
    reset();
    m_registry = std::exchange(other.m_registry, nullptr);
    m_object = std::exchange(other.m_object, nullptr);
  }
  return *this;
}

HeldLogHandle HeldLogHandle::share() const {
  if (!m_object) return {};
  // This use keeps the handle registered, so it is found again.
  return acquire(*m_registry, m_object->getHandle());
}

// Clearing the pointers after the release makes repeated calls harmless, which the destructor
// relies on after a move or an explicit reset.
void HeldLogHandle::reset() {
  if (m_object) m_registry->releaseLogHandle(m_object);
  m_registry = nullptr;
  m_object = nullptr;
}

// ---- the task ----

uint64_t LoggerSetupTaskBase::init() { return m_mutex.isValid() == 0 ? 0 : 11002; }

LoggerSetupTask::LoggerSetupTask(RouterOrmand& router, BackgroundWorker& backgroundWorker,
                                 HandleRegistry<object::PexilContext>& contextRegistry,
                                 DeviceConfigRegistry& deviceConfigRegistry,
                                 HandleRegistry<object::PexilDevice>& deviceRegistry,
                                 HandleRegistry<object::PexilGraph>& graphRegistry,
                                 GraphEnvironmentTable& graphEnvRegistry, PowerConfigState& powerConfigState,
                                 HandleRegistry<object::PexilSignal, unsigned long long>& signalRegistry)
    : m_router(router),
      m_backgroundWorker(backgroundWorker),
      m_contextRegistry(contextRegistry),
      m_deviceConfigRegistry(deviceConfigRegistry),
      m_deviceRegistry(deviceRegistry),
      m_graphRegistry(graphRegistry),
      m_graphEnvRegistry(graphEnvRegistry),
      m_powerConfigState(powerConfigState),
      m_signalRegistry(signalRegistry) {
  for (auto& set : m_handleSets) set.max_load_factor(1.0f);
}

LoggerSetupTask::~LoggerSetupTask() {
  // The uses are given back before the mutex is destroyed; the member destructors then find both
  // holders empty.
  m_chosen.reset();
  m_active.reset();
  m_mutex.destroy();
}

uint64_t LoggerSetupTask::init() {
  if (m_mutex.isValid() != 0) return 11002;
  DspLock lock(m_mutex);
  m_chosen.reset();
  m_active.reset();
  return 0;
}

// The previously chosen use is released by the move; logging itself stays unchanged until the next
// applyLogHandle.
void LoggerSetupTask::setLogHandle(HeldLogHandle handle) {
  DspLock lock(m_mutex);
  m_chosen = std::move(handle);
}

void LoggerSetupTask::clearLogHandle(const PexilLogHandle* handle) {
  DspLock lock(m_mutex);
  // A clear that arrives after another handle was chosen must not drop the newer choice. The
  // active use stays held until the next applyLogHandle.
  if (m_chosen.get() == handle) m_chosen.reset();
}

const PexilLogHandle* LoggerSetupTask::chosen() {
  DspLock lock(m_mutex);
  return m_chosen.get();
}

const PexilLogHandle* LoggerSetupTask::active() {
  DspLock lock(m_mutex);
  return m_active.get();
}

uint64_t LoggerSetupTask::applyLogHandle() {
  DspLock lock(m_mutex);
  // Compared by object address. The active use keeps its object alive, so a new handle cannot
  // reuse that address and pass for the old one.
  if (m_chosen.get() == m_active.get()) return 0;
  if (m_active) {
    // The logger lets go of the old callback before the use behind it is released further down.
    OrmandLog::clear();
    uint64_t r = m_router.terminateOpPackagesLog();
    if (r == 3001) {
      OrmandLog::log(2,
                     " <W> Attempted to terminate uninitialized op package logging likely due to multithreaded "
                     "logging not being supported by op package lib\n");
    } else if (r != 0) {
      OrmandLog::log(1, " <E> Op package logging termination failed\n");
    }
  }
  if (!m_chosen) {
    m_active.reset();
    return 0;
  }
  const PexilLogHandle& chosen = *m_chosen.get();
  OrmandLog::setCallback(chosen.getCallback());
  OrmandLog::setLevel(static_cast<int32_t>(chosen.getLogLevel()));
  uint64_t r = initOpPackageLogging(chosen);
  // A second use is taken so that chosen and active can be released independently. This happens
  // whatever r is, so the next operation finds both equal and does not apply the handle again.
  m_active = m_chosen.share();
  return r;
}

uint64_t LoggerSetupTask::initOpPackageLogging(const PexilLogHandle& logHandle) {
  const bool withCallback = logHandle.getCallback() != nullptr;
  // Without a callback there is nothing to install in the packages, so only their level is set.
  uint64_t r = withCallback ? m_router.initOpPackagesLog(logHandle.getCallback(), logHandle.getLogLevel())
                            : m_router.setOpPackagesLogLevel(logHandle.getLogLevel());
  if (r == 0) return 0;
  if (r == 3000) {
    OrmandLog::log(2,
                   " <W> Failed to initialize op package logging likely due to multithreaded logging not being "
                   "supported by op package lib\n");
    return 0;
  }
  OrmandLog::log(1, withCallback ? " <E> Op packages log initialization failed\n"
                                 : " <E> Setting op packages log level failed\n");
  return r;
}

// Returns 0 when no session matches. A core without its own session is looked up through the
// groups: if cores 0 and 1 form a group, core 1 yields the device handle of the session stored
// under the group's multicore key.
uint32_t LoggerSetupTask::getDeviceHandle(const PexilDeviceKey& key) {
  DeviceConfigRegistry& r = m_deviceConfigRegistry;
  DspLock lock(r.mutex);
  if (auto it = r.sessions.find(key); it != r.sessions.end()) return it->second.deviceHandle;
  for (const auto& [cores, multicore] : r.multicoreGroups) {
    if (std::find(cores.begin(), cores.end(), key) == cores.end()) continue;
    if (auto it = r.sessions.find(multicore); it != r.sessions.end()) return it->second.deviceHandle;
  }
  return 0;
}

}  // namespace zelto::pexil
