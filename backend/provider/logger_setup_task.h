#pragma once
// The logger setup task keeps one chosen log handle and applies its settings
// (backend log and op-package logging) lazily, when the next scoped operation
// starts. It also finds the API device handle of a device configuration.
// Chosen and active log handles are held acquired, so a handle the task still
// refers to cannot be deleted under it.
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "backend/objects/handle_registry.h"
#include "backend/objects/log_handle_registry.h"
#include "backend/objects/pexil_device_key.h"
#include "backend/transport/dsp_sync.h"

class RouterOrmand;

namespace zelto::pexil {

struct BackgroundWorker;
struct DeviceConfigRegistry;
class GraphEnvironmentTable;
struct PowerConfigState;
namespace object {
class PexilContext;
class PexilDevice;
class PexilGraph;
class PexilSignal;
}  // namespace object

// One use of a log handle, taken through its registry and given back when
// this goes or is replaced; the registry must outlive it.
class HeldLogHandle {
 public:
  HeldLogHandle() = default;
  // Empty for an unknown handle.
  static HeldLogHandle acquire(LogHandleRegistry& registry, uint32_t handle);
  HeldLogHandle(HeldLogHandle&& other) noexcept;
  HeldLogHandle& operator=(HeldLogHandle&& other) noexcept;
  ~HeldLogHandle() { reset(); }
  HeldLogHandle(const HeldLogHandle&) = delete;
  HeldLogHandle& operator=(const HeldLogHandle&) = delete;

  // A second use of the same handle.
  HeldLogHandle share() const;
  void reset();
  object::PexilLogHandle* get() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  HeldLogHandle(LogHandleRegistry* registry, object::PexilLogHandle* object) : m_registry(registry), m_object(object) {}
  LogHandleRegistry* m_registry = nullptr;
  object::PexilLogHandle* m_object = nullptr;
};

class LoggerSetupTaskBase {
 public:
  virtual void setLogHandle(HeldLogHandle handle) = 0;                       // slot 0
  virtual void clearLogHandle(const object::PexilLogHandle* handle) = 0;     // slot 1
  virtual uint64_t reservedSlot2() = 0;                                      // slot 2
  virtual uint64_t reservedSlot3() = 0;                                      // slot 3
  virtual uint32_t getDeviceHandle(const PexilDeviceKey& key) = 0;           // slot 4
  virtual ~LoggerSetupTaskBase() = default;                                  // slots 5 and 6
  virtual uint64_t init();                                                   // slot 7

 protected:
  DspMutex m_mutex;
};

class LoggerSetupTask final : public LoggerSetupTaskBase {
 public:
  LoggerSetupTask(RouterOrmand& router, BackgroundWorker& backgroundWorker,
                  HandleRegistry<object::PexilContext>& contextRegistry, DeviceConfigRegistry& deviceConfigRegistry,
                  HandleRegistry<object::PexilDevice>& deviceRegistry, HandleRegistry<object::PexilGraph>& graphRegistry,
                  GraphEnvironmentTable& graphEnvRegistry, PowerConfigState& powerConfigState,
                  HandleRegistry<object::PexilSignal, unsigned long long>& signalRegistry);
  ~LoggerSetupTask() override;

  void setLogHandle(HeldLogHandle handle) override;
  void clearLogHandle(const object::PexilLogHandle* handle) override;
  uint64_t reservedSlot2() override { return 0; }
  uint64_t reservedSlot3() override { return 0; }
  uint32_t getDeviceHandle(const PexilDeviceKey& key) override;
  uint64_t init() override;

  // Reconciles the active settings with the chosen handle.
  uint64_t applyLogHandle();
  uint64_t initOpPackageLogging(const object::PexilLogHandle& logHandle);

  const object::PexilLogHandle* chosen();
  const object::PexilLogHandle* active();
  // The power-configuration ids whose log lines belong to a log handle.
  std::unordered_map<const object::PexilLogHandle*, std::unordered_set<uint32_t>>& powerConfigIds() {
    return m_handleSets[2];
  }

 private:
  RouterOrmand& m_router;
  BackgroundWorker& m_backgroundWorker;
  HandleRegistry<object::PexilContext>& m_contextRegistry;
  DeviceConfigRegistry& m_deviceConfigRegistry;
  HandleRegistry<object::PexilDevice>& m_deviceRegistry;
  HandleRegistry<object::PexilGraph>& m_graphRegistry;
  GraphEnvironmentTable& m_graphEnvRegistry;
  PowerConfigState& m_powerConfigState;
  HandleRegistry<object::PexilSignal, unsigned long long>& m_signalRegistry;
  HandleRegistry<object::PexilLogHandle> m_handles;
  std::unordered_map<const object::PexilLogHandle*, std::unordered_set<uint32_t>> m_handleSets[3];
  HeldLogHandle m_chosen;
  HeldLogHandle m_active;
};

enum class HandleType : uint32_t { Device = 1, PowerConfig = 7 };

template <HandleType>
std::function<uint64_t()> createPostTaskFunction() {
  return [] { return uint64_t(0); };
}

// Lives for one backend operation: its construction applies the chosen log
// handle; a non-zero status() means the operation must not run.
template <class Task, class Handle, HandleType Type = HandleType::Device>
class ScopedTaskManager {
 public:
  ScopedTaskManager(Task& task, Handle handle)
      : m_handle(handle), m_status(task.applyLogHandle()), m_post(createPostTaskFunction<Type>()) {}
  ~ScopedTaskManager() { m_postStatus = m_post(); }
  ScopedTaskManager(const ScopedTaskManager&) = delete;
  ScopedTaskManager& operator=(const ScopedTaskManager&) = delete;

  uint64_t status() const { return m_status; }
  Handle handle() const { return m_handle; }

 private:
  Handle m_handle;
  uint64_t m_status;
  uint64_t m_postStatus = 0;
  std::function<uint64_t()> m_post;
};

}  // namespace zelto::pexil
