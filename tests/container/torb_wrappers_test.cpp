// The handle registry (same object, same handle; a live or still-held value
// is never issued twice, also from several threads), the container wrapper
// over real containers (validity, log settings copied once, its caches and
// the arrays it hands out) and the record wrapper.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "container/torb_wrappers.h"
#include "socinfo/logger.h"
#include "tests/container/archive_builder.h"

namespace torb_wrappers_test {
namespace {

using container_test::pattern;
using container_test::TempDir;
using zelto::system::PointerHandleRegistry;
using zelto::system::TorbLiteWrapper;
using zelto::system::TorbRecordWrapper;

struct Thing {
  int value = 0;
};

// The handle of an address, written from the scheme: XOR the mask, then
// reverse the bytes.
uint32_t expectedHandle(const void* p) {
  const uint32_t x = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) ^ zp::kObjectHandleMask;
  return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
}

// A shared reference that stands at a chosen address (never dereferenced).
std::shared_ptr<Thing> at(const std::shared_ptr<Thing>& owner, uintptr_t address) {
  return std::shared_ptr<Thing>(owner, reinterpret_cast<Thing*>(address));
}

TEST(PointerHandleRegistry, SameObjectSameHandleGetAndRemove) {
  PointerHandleRegistry<Thing> r;
  auto a = std::make_shared<Thing>();
  auto b = std::make_shared<Thing>();
  const uint32_t ha = r.add(a);
  EXPECT_EQ(ha, expectedHandle(a.get()));
  EXPECT_EQ(r.add(a), ha);
  EXPECT_EQ(r.size(), 1u);
  const uint32_t hb = r.add(b);
  EXPECT_NE(hb, ha);
  EXPECT_EQ(r.get(ha), a);
  EXPECT_EQ(r.get(hb), b);
  EXPECT_EQ(r.get(ha ^ 0x01000000u), nullptr);
  EXPECT_EQ(r.get(0), nullptr);
  EXPECT_EQ(a.use_count(), 2);  // the registry's reference
  EXPECT_TRUE(r.remove(ha));
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_FALSE(r.remove(ha));
  EXPECT_EQ(r.get(ha), nullptr);
  EXPECT_EQ(r.add(nullptr), expectedHandle(nullptr));
  EXPECT_EQ(r.size(), 1u);
}

TEST(PointerHandleRegistry, ALiveOrHeldValueIsNeverIssuedAgain) {
  PointerHandleRegistry<Thing> r;
  auto owner = std::make_shared<Thing>();
  // Addresses whose handles are v and v + 1 (the handle is a bijection of
  // the address; reversing the bytes back gives the address of a value).
  const auto addressOf = [](uint32_t handle) {
    const uint32_t x = __builtin_bswap32(handle) ^ zp::kObjectHandleMask;
    return static_cast<uintptr_t>(x);
  };
  const uint32_t v = 0x12345678;
  auto first = at(owner, addressOf(v));
  ASSERT_EQ(r.add(first), v);
  // v is freed, but an array handed out still holds it: a new object at the
  // same address gets the next value, and one whose own value is that next
  // value probes on.
  ASSERT_TRUE(r.remove(v));
  const auto held = [&](uint32_t h) { return h == v; };
  auto second = at(std::make_shared<Thing>(), addressOf(v));
  EXPECT_EQ(r.add(second, held), v + 1);
  auto third = at(std::make_shared<Thing>(), addressOf(v + 1));
  EXPECT_EQ(r.add(third, held), v + 2);
  EXPECT_EQ(r.get(v), nullptr);  // the stale value answers nothing
  EXPECT_EQ(r.get(v + 1), second);
  EXPECT_EQ(r.get(v + 2), third);
  // The same object keeps its probed handle. Once it is gone and no array
  // holds v any more, the address gets v again.
  EXPECT_EQ(r.add(second), v + 1);
  ASSERT_TRUE(r.remove(v + 1));
  auto fourth = at(std::make_shared<Thing>(), addressOf(v));
  EXPECT_EQ(r.add(fourth), v);
  // A value that would be 0 is never issued.
  auto zero = at(std::make_shared<Thing>(), addressOf(0));
  EXPECT_EQ(r.add(zero), 1u);
}

TEST(PointerHandleRegistry, FourThreadsNeverHoldOneValueTwice) {
  PointerHandleRegistry<Thing> r;
  std::mutex liveMutex;
  std::unordered_set<uint32_t> live;
  std::atomic<int> duplicates{0}, wrongObjects{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      std::vector<std::pair<uint32_t, std::shared_ptr<Thing>>> mine;
      for (int i = 0; i < 10000; ++i) {
        auto obj = std::make_shared<Thing>();
        const uint32_t h = r.add(obj);
        {
          const std::lock_guard<std::mutex> g(liveMutex);
          if (!live.insert(h).second) ++duplicates;
        }
        if (r.get(h) != obj) ++wrongObjects;
        mine.emplace_back(h, obj);
        // Keep a few alive, so freed memory comes back at other addresses.
        if (mine.size() > 3) {
          const uint32_t old = mine.front().first;
          {
            const std::lock_guard<std::mutex> g(liveMutex);
            live.erase(old);
          }
          if (!r.remove(old)) ++wrongObjects;
          mine.erase(mine.begin());
        }
      }
      for (const auto& [h, obj] : mine) {
        const std::lock_guard<std::mutex> g(liveMutex);
        live.erase(h);
        r.remove(h);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_EQ(wrongObjects.load(), 0);
  EXPECT_EQ(r.size(), 0u);
}

std::vector<std::string>& loggedLines() {
  static std::vector<std::string> l;
  return l;
}

void logCallback(const char* format, uint32_t, uint64_t, va_list args) {
  char line[512];
  vsnprintf(line, sizeof line, format, args);
  loggedLines().push_back(line);
}

TEST(TorbLiteWrapper, WithoutAContainerItIsInvalid) {
  TempDir dir;
  TorbLiteWrapper missing(0, dir.file("missing.torb"));
  EXPECT_FALSE(missing.isValid());
  EXPECT_EQ(missing.getUpdater(), nullptr);
  const std::vector<uint8_t> good = container_test::torbArchive({{"model", pattern(9, 1), 8}}).b;
  const std::vector<uint8_t> cut(good.begin(), good.end() - 10);
  TorbLiteWrapper truncated(0, cut.data(), cut.size());
  EXPECT_FALSE(truncated.isValid());
  EXPECT_EQ(truncated.getUpdater(), nullptr);
  TorbLiteWrapper tooLarge(0, good.data(), uint64_t{1} << 32);
  EXPECT_FALSE(tooLarge.isValid());
  EXPECT_FALSE(truncated.takeContainer(nullptr));
  EXPECT_FALSE(truncated.isValid());
}

TEST(TorbLiteWrapper, OpensFromAFileAndFromMemory) {
  TempDir dir;
  const std::vector<uint8_t> bytes = container_test::torbArchive({{"model", pattern(9, 1), 8}}).b;
  TorbLiteWrapper file(0, dir.write("c.torb", bytes));
  ASSERT_TRUE(file.isValid());
  ASSERT_NE(file.getUpdater(), nullptr);
  EXPECT_EQ(file.getUpdater()->getRecordNames(), std::set<std::string>{"model"});
  TorbLiteWrapper memory(7, bytes.data(), bytes.size());
  ASSERT_TRUE(memory.isValid());
  EXPECT_EQ(memory.getLogHandle(), 7u);
  EXPECT_TRUE(memory.getUpdater()->hasRecord("model"));
  // The updater does not own the container; the wrapper does.
  EXPECT_FALSE(memory.getUpdater()->ownsTheContainer());
}

TEST(TorbLiteWrapper, LogSettingsAreCopiedOnceFromTheLogger) {
  uint64_t status = 0;
  const uint32_t handle = zelto::log::createLogger(&logCallback, 2, &status, false, 0);
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(status, 0u);
  const std::vector<uint8_t> bytes = container_test::torbArchive({{"model", pattern(9, 1), 8}}).b;
  TorbLiteWrapper w(handle, bytes.data(), bytes.size());
  ASSERT_TRUE(w.isValid());
  const auto u = w.getUpdater();
  EXPECT_EQ(u->logSettings.callback, &logCallback);
  EXPECT_EQ(u->logSettings.maxLevel, 2u);
  zelto::log::getLogger(handle)->setLogLevel(5);
  EXPECT_EQ(u->logSettings.maxLevel, 2u);
  loggedLines().clear();
  u->getRecordsByType(99, false);
  EXPECT_EQ(loggedLines(), std::vector<std::string>{"ERROR: Record type doesn't exist in metadata map"});
  // No logger, or handle 0: the updater's own defaults.
  TorbLiteWrapper none(handle ^ 0x00010000u, bytes.data(), bytes.size());
  EXPECT_EQ(none.getUpdater()->logSettings.callback, nullptr);
  EXPECT_EQ(none.getUpdater()->logSettings.maxLevel, 3u);
  TorbLiteWrapper zero(0, bytes.data(), bytes.size());
  EXPECT_EQ(zero.getUpdater()->logSettings.callback, nullptr);
}

TEST(TorbLiteWrapper, CachesAndHandedOutArrays) {
  const std::vector<uint8_t> bytes = container_test::torbArchive({{"model", pattern(9, 1), 8}}).b;
  TorbLiteWrapper w(0, bytes.data(), bytes.size());
  EXPECT_EQ(w.getRecordHandle("model"), 0u);
  EXPECT_TRUE(w.cacheRecordHandle("model", 11));
  EXPECT_FALSE(w.cacheRecordHandle("model", 12));
  EXPECT_EQ(w.getRecordHandle("model"), 11u);
  EXPECT_TRUE(w.cacheRecordHandle("model.params", 13));
  EXPECT_TRUE(w.hasRecordHandle("model.params"));
  std::vector<uint32_t> handles = w.getRecordHandles();
  EXPECT_EQ(std::multiset<uint32_t>(handles.begin(), handles.end()), (std::multiset<uint32_t>{11, 13}));
  const uint32_t* list = w.collectRecordHandles();
  EXPECT_EQ(std::multiset<uint32_t>(list, list + 2), (std::multiset<uint32_t>{11, 13}));
  std::vector<std::string> names = w.getCachedRecordNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"model", "model.params"}));
  EXPECT_TRUE(w.removeRecordHandle("model"));
  EXPECT_FALSE(w.removeRecordHandle("model"));
  EXPECT_FALSE(w.hasRecordHandle("model"));

  EXPECT_TRUE(w.setRecordNames({"b", "a", "c"}));
  const char* const* p = w.getRecordNamePointers();
  EXPECT_STREQ(p[0], "a");
  EXPECT_STREQ(p[1], "b");
  EXPECT_STREQ(p[2], "c");

  EXPECT_EQ(w.getRecordHandlesForType(7, false), nullptr);
  w.setRecordHandlesForType(7, false, {1, 2});
  w.setRecordHandlesForType(7, true, {3});
  EXPECT_EQ(w.getRecordHandlesForType(7, false)[1], 2u);
  EXPECT_EQ(w.getRecordHandlesForType(7, true)[0], 3u);
  w.setRecordHandlesForType(7, false, {4});
  EXPECT_EQ(w.getRecordHandlesForType(7, false)[0], 4u);
  EXPECT_EQ(w.getChildRecordHandles("model"), (std::pair<const uint32_t*, size_t>{nullptr, 0}));
  w.setChildRecordHandles("model", {5, 6});
  const auto children = w.getChildRecordHandles("model");
  ASSERT_EQ(children.second, 2u);
  EXPECT_EQ(children.first[1], 6u);
  for (const uint32_t h : {3u, 4u, 5u, 6u}) EXPECT_TRUE(w.holdsHandedOutHandle(h)) << h;
  for (const uint32_t h : {1u, 2u, 11u, 13u}) EXPECT_FALSE(w.holdsHandedOutHandle(h)) << h;
}

TEST(TorbRecordWrapper, FieldsAndAttributes) {
  TorbRecordWrapper r(7, "pexil.cache0", 0xABCD);
  EXPECT_EQ(r.getRecordType(), 7);
  EXPECT_EQ(r.getRecordName(), "pexil.cache0");
  EXPECT_STREQ(r.getRecordNameChars(), "pexil.cache0");
  EXPECT_EQ(r.getRecordNameLength(), 12u);
  EXPECT_EQ(r.getTorbHandle(), 0xABCDu);
  EXPECT_STREQ(r.getAttribute("k"), "");
}

TEST(TorbRegistries, TwoProcessWideRegistries) {
  auto w = std::make_shared<TorbRecordWrapper>(2, "model", 1);
  const uint32_t h = zelto::system::recordRegistry().add(w);
  EXPECT_EQ(zelto::system::recordRegistry().get(h), w);
  EXPECT_EQ(zelto::system::torbRegistry().get(h), nullptr);
  EXPECT_TRUE(zelto::system::recordRegistry().remove(h));
  EXPECT_NE(&zelto::system::torbRegistryMutex(), &zelto::system::recordRegistryMutex());
}

}  // namespace
}  // namespace torb_wrappers_test
