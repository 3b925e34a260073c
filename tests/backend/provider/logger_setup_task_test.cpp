#include "backend/provider/logger_setup_task.h"

#include <gtest/gtest.h>

#include "backend/provider/pexil_provider_internal.h"
#include "backend/router/router.h"
#include "op_package_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace logger_setup_task_test {
namespace {

using zelto::PexilDeviceKey;
using zelto::pexil::HeldLogHandle;
using zelto::pexil::LoggerSetupTask;
using zelto::pexil::LogHandleRegistry;
using zelto::pexil::PexilSingletonProviderInternal;
using zelto::pexil::object::PexilLogHandle;

void callbackA(const char*, int32_t, uint64_t, va_list) {}
void callbackB(const char*, int32_t, uint64_t, va_list) {}

struct LoggerTask : ::testing::Test {
  LoggerTask() {
    OrmandLog::clear();
    EXPECT_EQ(task.init(), 0u);
  }
  ~LoggerTask() override { OrmandLog::clear(); }

  uint32_t makeHandle(OrmandLogCallback cb, uint32_t level) {
    auto h = std::make_unique<PexilLogHandle>(cb, level);
    uint32_t handle = 0;
    logs.createLogHandle(h, handle);
    return handle;
  }
  uint64_t scoped() {
    zelto::pexil::ScopedTaskManager<LoggerSetupTask, void*> op(task, nullptr);
    return op.status();
  }

  // The registry outlives the task that holds its handles.
  LogHandleRegistry logs;
  std::unique_ptr<PexilSingletonProviderInternal> p = PexilSingletonProviderInternal::createDetached();
  RouterOrmand router;
  LoggerSetupTask task{router,         p->backgroundWorker, p->contextRegistry,  p->deviceConfigRegistry,
                       p->deviceRegistry, p->graphRegistry, p->graphEnvRegistry, p->powerConfigState,
                       p->signalRegistry};
};

TEST_F(LoggerTask, NothingChosenTouchesNothing) {
  OrmandLog::setLevel(3);
  EXPECT_EQ(scoped(), 0u);
  EXPECT_EQ(OrmandLog::getCallback(), nullptr);
  EXPECT_EQ(OrmandLog::getLevel(), 3);
  EXPECT_EQ(task.active(), nullptr);
}

TEST_F(LoggerTask, ChosenHandleTakesEffectAtTheNextScopedOperation) {
  const uint32_t h = makeHandle(&callbackA, 4);
  task.setLogHandle(HeldLogHandle::acquire(logs, h));
  EXPECT_EQ(OrmandLog::getCallback(), nullptr);  // not yet
  EXPECT_EQ(logs.deleteLogHandle(h), zelto::pexil::kLogHandleRefused);
  EXPECT_EQ(scoped(), 0u);
  EXPECT_EQ(OrmandLog::getCallback(), &callbackA);
  EXPECT_EQ(OrmandLog::getLevel(), 4);
  ASSERT_NE(task.active(), nullptr);
  EXPECT_EQ(task.active()->getHandle(), h);
  EXPECT_EQ(logs.getLogHandle(h).object->useCount(), 2);  // chosen and active

  // Cleared while active: it stays active, and held, until the next operation.
  task.clearLogHandle(logs.getLogHandle(h).object);
  EXPECT_EQ(task.chosen(), nullptr);
  EXPECT_EQ(logs.deleteLogHandle(h), zelto::pexil::kLogHandleRefused);
  EXPECT_EQ(OrmandLog::getCallback(), &callbackA);
  EXPECT_EQ(scoped(), 0u);
  EXPECT_EQ(task.active(), nullptr);
  EXPECT_EQ(OrmandLog::getCallback(), nullptr);
  EXPECT_EQ(logs.deleteLogHandle(h), 0u);
}

TEST_F(LoggerTask, ReplacingTheChosenHandleReleasesTheOldOne) {
  const uint32_t a = makeHandle(&callbackA, 2);
  const uint32_t b = makeHandle(nullptr, 5);
  task.setLogHandle(HeldLogHandle::acquire(logs, a));
  ASSERT_EQ(scoped(), 0u);
  task.setLogHandle(HeldLogHandle::acquire(logs, b));
  EXPECT_EQ(logs.getLogHandle(a).object->useCount(), 1);  // still active
  ASSERT_EQ(scoped(), 0u);
  // Without a callback the backend callback is empty and the level the handle's.
  EXPECT_EQ(OrmandLog::getCallback(), nullptr);
  EXPECT_EQ(OrmandLog::getLevel(), 5);
  EXPECT_EQ(logs.deleteLogHandle(a), 0u);
  EXPECT_EQ(logs.deleteLogHandle(b), zelto::pexil::kLogHandleRefused);
  // The same handle chosen again: nothing to do.
  task.setLogHandle(HeldLogHandle::acquire(logs, b));
  OrmandLog::setLevel(1);
  EXPECT_EQ(scoped(), 0u);
  EXPECT_EQ(OrmandLog::getLevel(), 1);
}

TEST_F(LoggerTask, UnknownHandleHoldsNothing) {
  HeldLogHandle none = HeldLogHandle::acquire(logs, 0x0123);
  EXPECT_FALSE(none);
  const uint32_t h = makeHandle(&callbackB, 3);
  {
    HeldLogHandle held = HeldLogHandle::acquire(logs, h);
    HeldLogHandle second = held.share();
    EXPECT_EQ(logs.getLogHandle(h).object->useCount(), 2);
    HeldLogHandle moved = std::move(held);
    EXPECT_EQ(logs.getLogHandle(h).object->useCount(), 2);
  }
  EXPECT_EQ(logs.deleteLogHandle(h), 0u);
}

TEST_F(LoggerTask, InitClearsBothHandles) {
  const uint32_t h = makeHandle(&callbackA, 2);
  task.setLogHandle(HeldLogHandle::acquire(logs, h));
  ASSERT_EQ(scoped(), 0u);
  EXPECT_EQ(task.init(), 0u);
  EXPECT_EQ(task.chosen(), nullptr);
  EXPECT_EQ(task.active(), nullptr);
  EXPECT_EQ(logs.deleteLogHandle(h), 0u);
}

// The packages' own answers: 3000 from log initialization is only a warning;
// a failed termination is logged and the switch goes on.
TEST_F(LoggerTask, OpPackageLoggingAnswers) {
  zelto::pexil::OpValidatorRegistry validators;
  ASSERT_EQ(router.registerOpPackage(zp_test::fixturePath("log_fail").c_str(), zp_test::kFixtureProvider, nullptr,
                                     validators),
            0u);
  ASSERT_EQ(router.registerOpPackage(zp_test::fixturePath("good").c_str(), zp_test::kFixtureProvider, nullptr,
                                     validators),
            0u);
  const uint32_t h = makeHandle(&zp_test::OrmandLogCapture::callback, 5);
  zp_test::OrmandLogCapture log(5);
  task.setLogHandle(HeldLogHandle::acquire(logs, h));
  EXPECT_EQ(scoped(), 0u);
  EXPECT_TRUE(log.contains(" <W> Failed to initialize op package logging likely due to multithreaded logging not "
                           "being supported by op package lib\n"));
  // The first package answered 3000, so the walk stopped before the second.
  EXPECT_EQ(zp_test::fixtureCounter("good", "logInits"), 0);
  task.clearLogHandle(task.chosen());
  zp_test::OrmandLogCapture again(5);
  EXPECT_EQ(scoped(), 0u);
  EXPECT_EQ(zp_test::fixtureCounter("good", "logTerminates"), 1);
  EXPECT_EQ(task.active(), nullptr);
  EXPECT_EQ(logs.deleteLogHandle(h), 0u);
  router.unloadOpPackages();
}

// A handle without a callback gives the packages only the level.
TEST_F(LoggerTask, LevelOnlyHandle) {
  zelto::pexil::OpValidatorRegistry validators;
  ASSERT_EQ(router.registerOpPackage(zp_test::fixturePath("good").c_str(), zp_test::kFixtureProvider, nullptr,
                                     validators),
            0u);
  const uint32_t h = makeHandle(nullptr, 2);
  task.setLogHandle(HeldLogHandle::acquire(logs, h));
  EXPECT_EQ(scoped(), 0u);
  EXPECT_EQ(zp_test::fixtureCounter("good", "lastLevel"), 2);
  EXPECT_GE(zp_test::fixtureCounter("good", "logLevels"), 1);
  task.clearLogHandle(task.chosen());
  scoped();
  router.unloadOpPackages();
}

TEST_F(LoggerTask, DeviceHandleOfAConfiguration) {
  const PexilDeviceKey single{0, 0, 0}, core1{0, 1, 0}, core2{0, 2, 0}, multi{0, 0x10000, 0};
  const PexilDeviceKey lone{5, 5, 5};
  {
    auto& r = p->deviceConfigRegistry;
    r.sessions[single] = {11};
    r.sessions[multi] = {22};
    r.multicoreGroups[{lone}] = PexilDeviceKey{9, 0x10000, 9};  // a grouping without a record
    r.multicoreGroups[{core1, core2}] = multi;
  }
  EXPECT_EQ(task.getDeviceHandle(single), 11u);
  EXPECT_EQ(task.getDeviceHandle(core2), 22u);
  EXPECT_EQ(task.getDeviceHandle(multi), 22u);
  EXPECT_EQ(task.getDeviceHandle(lone), 0u);
  EXPECT_EQ(task.getDeviceHandle({7, 7, 7}), 0u);
  EXPECT_EQ(task.reservedSlot2(), 0u);
  EXPECT_EQ(task.reservedSlot3(), 0u);
}

}  // namespace
}  // namespace logger_setup_task_test
