#include "backend/objects/log_handle_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/ormand_log_capture.h"

namespace log_handle_registry_test {
namespace {

using zelto::pexil::LogHandleRegistry;
using zelto::pexil::object::PexilLogHandle;

void hostCallback(const char*, int32_t, uint64_t, va_list) {}

const char kNonExistent[] = " <E> Unable to delete non-existent log handle ";
const char kInUse[] = " <E> Failed to delete in-use log handle ";

uint32_t create(LogHandleRegistry& r, uint32_t level = 3) {
  auto h = std::make_unique<PexilLogHandle>(&hostCallback, level);
  uint32_t handle = 99;
  EXPECT_EQ(r.createLogHandle(h, handle), 0u);
  EXPECT_EQ(h, nullptr) << "the registry took the object";
  return handle;
}

TEST(LogHandleRegistry, CreateGetAndKnownHandles) {
  zp_test::OrmandLogCapture log(5);
  LogHandleRegistry r;
  const uint32_t first = create(r, 4);
  EXPECT_EQ(first, 1u);
  auto found = r.getLogHandle(first);
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.object->getHandle(), first) << "the handle word holds the handle";
  EXPECT_EQ(found.object->getLogLevel(), 4u);
  EXPECT_EQ(found.object->getCallback(), &hostCallback);
  EXPECT_EQ(create(r), 2u);
  auto missing = r.getLogHandle(7);
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(missing.object, nullptr);
  EXPECT_TRUE(r.isKnownHandle(0)) << "0 is no log handle at all";
  EXPECT_TRUE(r.isKnownHandle(2));
  EXPECT_FALSE(r.isKnownHandle(3));
  EXPECT_FALSE(r.isKnownHandle(0x01000001u)) << "foreign tag bits";
  std::unique_ptr<PexilLogHandle> none;
  uint32_t handle = 5;
  EXPECT_EQ(r.createLogHandle(none, handle), 0u);
  EXPECT_EQ(handle, 0u);
  EXPECT_TRUE(log.texts().empty());
}

TEST(LogHandleRegistry, CopyingCopiesAllFourWords) {
  PexilLogHandle a(&hostCallback, 2);
  a.setHandle(12);
  LogHandleRegistry r;
  const uint32_t h = create(r);
  PexilLogHandle* held = r.acquireLogHandle(h);
  PexilLogHandle b(*held);
  EXPECT_EQ(b.useCount(), 1);
  EXPECT_EQ(b.getHandle(), h);
  r.releaseLogHandle(held);
  PexilLogHandle c(a);
  EXPECT_EQ(c.getHandle(), 12u);
  EXPECT_EQ(c.getLogLevel(), 2u);
  EXPECT_EQ(c.getCallback(), &hostCallback);
  EXPECT_EQ(c.useCount(), 0);
}

TEST(LogHandleRegistry, DeleteRefusesUnknownAndInUseHandles) {
  zp_test::OrmandLogCapture log(5);
  LogHandleRegistry r;
  const uint32_t h = create(r);
  PexilLogHandle* held = r.acquireLogHandle(h);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->useCount(), 1);
  EXPECT_EQ(r.deleteLogHandle(h), 11003u);
  EXPECT_EQ(log.texts(), std::vector<std::string>{std::string(kInUse) + "1\n"});
  EXPECT_TRUE(r.isKnownHandle(h)) << "a refused delete keeps the handle";
  r.releaseLogHandle(held);
  log.clear();
  EXPECT_EQ(r.deleteLogHandle(h), 0u);
  EXPECT_TRUE(log.texts().empty());
  EXPECT_FALSE(r.isKnownHandle(h));
  EXPECT_EQ(r.acquireLogHandle(h), nullptr);
  for (uint32_t unknown : {0u, 1u, 0x0F000001u}) {
    log.clear();
    EXPECT_EQ(r.deleteLogHandle(unknown), 11003u);
    EXPECT_EQ(log.texts(), std::vector<std::string>{std::string(kNonExistent) + std::to_string(unknown) + "\n"});
  }
  // An emptied registry numbers from the first handle again.
  EXPECT_EQ(create(r), 1u);
}

TEST(LogHandleRegistry, AnExtraReleaseDoesNotBlockDeletion) {
  LogHandleRegistry r;
  const uint32_t h = create(r);
  PexilLogHandle* held = r.acquireLogHandle(h);
  r.releaseLogHandle(held);
  r.releaseLogHandle(held);
  EXPECT_EQ(held->useCount(), -1);
  EXPECT_EQ(r.deleteLogHandle(h), 0u);
}

TEST(LogHandleRegistry, NoFreeHandleLeavesTheObjectWithTheCaller) {
  zp_test::OrmandLogCapture log(5);
  LogHandleRegistry r;
  r.handles().keyManager().reserveKey(16777215u);
  auto h = std::make_unique<PexilLogHandle>(&hostCallback, 1);
  uint32_t handle = 42;
  EXPECT_EQ(r.createLogHandle(h, handle), 0u);
  EXPECT_EQ(handle, 0u);
  ASSERT_NE(h, nullptr) << "the caller keeps the object";
  EXPECT_EQ(h->getHandle(), 0u);
  EXPECT_TRUE(log.contains(" <E> No key available\n"));
  EXPECT_EQ(r.handles().size(), 0u);
}

// Users acquire and release while others delete and create: a handle is never
// destroyed while a user holds it, so no user touches freed memory
// (AddressSanitizer) and the count and the lookup never race (DRD).
TEST(LogHandleRegistryThreads, AcquireReleaseAndDeleteTogether) {
  zp_test::OrmandLogCapture quiet(0);  // the refusals log; none is kept
  LogHandleRegistry r;
  constexpr uint32_t kHandles = 4;
  for (uint32_t i = 0; i < kHandles; ++i) create(r, i + 1);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> acquired{0}, deleted{0};
  std::atomic<uint32_t> badReads{0};
  std::vector<std::thread> users;
  for (int u = 0; u < 4; ++u) {
    users.emplace_back([&, u] {
      uint32_t h = 1 + u % kHandles;
      while (!stop.load()) {
        if (PexilLogHandle* held = r.acquireLogHandle(h)) {
          ++acquired;
          // Reads the object's words while holding it.
          if (held->getHandle() != h || held->getCallback() != &hostCallback || held->useCount() < 1) ++badReads;
          if (held->getLogLevel() == 0) ++badReads;
          r.releaseLogHandle(held);
        }
        h = 1 + h % kHandles;
        std::this_thread::yield();
      }
    });
  }
  std::vector<std::thread> deleters;
  for (int d = 0; d < 2; ++d) {
    deleters.emplace_back([&, d] {
      uint32_t h = 1 + d;
      int mine = 0;
      // Deleting starts once a user holds or has held a handle, so the two
      // overlap however the threads are scheduled.
      while (acquired.load() == 0) std::this_thread::yield();
      // A refusal (the handle is held) yields, and the bound is far above
      // what 500 deletes take: a user preempted while holding its handle on
      // a loaded machine must not run the deleter out of tries.
      for (int i = 0; i < 20000000 && mine < 500; ++i) {
        if (r.deleteLogHandle(h) != 0) {
          std::this_thread::yield();
        } else {
          ++deleted;
          ++mine;
          auto fresh = std::make_unique<PexilLogHandle>(&hostCallback, 1 + h);
          uint32_t made = 0;
          r.createLogHandle(fresh, made);
        }
        h = 1 + h % kHandles;
      }
    });
  }
  for (auto& t : deleters) t.join();
  stop = true;
  for (auto& t : users) t.join();
  EXPECT_EQ(badReads.load(), 0u);
  EXPECT_GT(acquired.load(), 0u);
  EXPECT_EQ(deleted.load(), 1000u);
  for (uint32_t h : r.handles().getHandles()) {
    auto found = r.getLogHandle(h);
    ASSERT_TRUE(found.found);
    EXPECT_EQ(found.object->useCount(), 0) << "every acquire was released";
  }
}

}  // namespace
}  // namespace log_handle_registry_test
