// The flat container interface linked in: the operation table on file and
// buffer containers, its log lines, and eight threads on two containers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "container/torb_interface.h"
#include "container/torb_wrappers.h"
#include "socinfo/logger.h"
#include "tests/container/archive_builder.h"
#include "tests/container/torb_interface_cases.h"

namespace torb_interface_test {
namespace {

using namespace torb_cases;
using container_test::TempDir;

// The table is built once, on the first call, and each test and thread then shares it by
// reference. The list in TORB_API_OPS drives both the members of TorbApi and these assignments, so
// an operation added there is linked here as well: free becomes a.free = &::ZeltoSystemTorb_free.
const TorbApi& linkedApi() {
  static const TorbApi api = [] {
    TorbApi a;
#define TORB_API_LINK(op) a.op = &::ZeltoSystemTorb_##op;
    TORB_API_OPS(TORB_API_LINK)
#undef TORB_API_LINK
    return a;
  }();
  return api;
}

// The default initialisers take both sizes at the moment an object is constructed, so where it is
// declared decides what it measures. Only counts are compared: one handle added and another
// removed would still pass. No lock is taken here, so build and compare it while no other thread
// is using the interface.
struct Registries {
  size_t containers = zelto::system::torbRegistry().size();
  size_t records = zelto::system::recordRegistry().size();
  bool unchanged() const {
    return containers == zelto::system::torbRegistry().size() && records == zelto::system::recordRegistry().size();
  }
};

class TorbInterface : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A failed ASSERT inside openSample leaves only that helper; c.handle is still 0 if the open
    // itself was refused.
    openSample(api, GetParam(), dir, c);
  }
  void TearDown() override {
    // The handle is 0 when the test freed the container itself or when it never opened; a second
    // free would be refused with kBadHandle.
    if (c.handle != 0) api.free(c.handle);
    // Tests leave their record handles behind, so this passes only if freeing the container also
    // removes the records reached through it.
    EXPECT_TRUE(before.unchanged());
  }

  const TorbApi& api = linkedApi();
  // Members are initialised before SetUp runs, so this count is taken before the sample container
  // exists.
  Registries before;
  TempDir dir;
  Opened c;
};

// The six cases run once per parameter, giving twelve tests. Their bodies use the names `api` and
// `c`, so those fixture members can't be renamed without changing the macro.
TORB_CASE_TESTS(TorbInterface);

TEST(TorbInterfaceCreate, EmptyAndUnreadableContainersRegisterNothing) {
  const TempDir dir;
  const Registries before;
  emptyAndUnreadable(linkedApi(), dir);
  // The helper frees the containers that do open, so equal counts also show that the refused opens
  // left no entry.
  EXPECT_TRUE(before.unchanged());
}

// ---- log lines

std::mutex& linesLock() {
  static std::mutex m;
  return m;
}
std::vector<std::pair<uint32_t, std::string>>& lines() {
  static std::vector<std::pair<uint32_t, std::string>> l;
  return l;
}
// Formats the line before taking the lock, which then covers only the append. The unnamed
// timestamp is dropped so that expected lines can be compared exactly. Text beyond 511 characters
// is cut by vsnprintf.
void capture(const char* format, uint32_t level, uint64_t, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  const std::lock_guard<std::mutex> lock(linesLock());
  lines().emplace_back(level, text);
}

class TorbInterfaceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    uint64_t status = 0;
    logHandle = zelto::log::createLogger(&capture, 5, &status, false, 0);
    ASSERT_NE(logHandle, 0u);
    // The bytes live in the fixture because a buffer container hands out record data that points
    // into them; they must outlast the container.
    buffer = sampleArchive();
    ASSERT_EQ(api.createFromBuffer(logHandle, buffer.data(), buffer.size(), &torb), 0u);
    // Drops whatever was logged while opening, and by the previous test's TearDown, so the first
    // take() holds only lines from the test's own calls.
    lines().clear();
  }
  void TearDown() override { api.free(torb); }
  // The lines since the last call.
  std::vector<std::pair<uint32_t, std::string>> take() {
    const std::lock_guard<std::mutex> lock(linesLock());
    // Moving the list out and leaving an empty one under a single lock means no line is lost or
    // seen twice.
    return std::exchange(lines(), {});
  }
  // The text that %p gives depends on the platform, so the expected value is produced with the
  // same conversion instead of being spelled out. The 32-bit handle is widened first to match the
  // width of a pointer.
  static std::string shown(uint32_t h) {
    char t[32];
    snprintf(t, sizeof t, "%p", reinterpret_cast<void*>(static_cast<uintptr_t>(h)));
    return t;
  }

  const TorbApi& api = linkedApi();
  uint32_t logHandle = 0;
  std::vector<uint8_t> buffer;
  uint32_t torb = 0;
};

using Lines = std::vector<std::pair<uint32_t, std::string>>;

TEST_F(TorbInterfaceLog, LookupsLogWhatTheyFindAndAdd) {
  uint32_t h = 0;
  EXPECT_EQ(api.getRecordHandle(torb, "model", &h), 0u);
  EXPECT_EQ(take(), (Lines{{3, "Adding record handle for record name: [model]"},
                           {3, "Record handle for [model] retrieved successfully"}}));
  // The second lookup finds the handle made by the first, so the level 3 "Adding" line gives way
  // to a level 5 line that carries the handle's value.
  EXPECT_EQ(api.getRecordHandle(torb, "model", &h), 0u);
  EXPECT_EQ(take(), (Lines{{5, "Retrieved record handle for record name: [model] [" + shown(h) + "]"},
                           {3, "Record handle for [model] retrieved successfully"}}));
  uint32_t absent = 1;
  EXPECT_EQ(api.getRecordHandle(torb, "nothing", &absent), 0u);
  EXPECT_EQ(take(), (Lines{{3, "Record [nothing] not found in TORB"}}));

  const uint32_t* a = nullptr;
  uint32_t n = 0;
  // Only "model" has this type here, not "model.v2". Its handle already exists from the lookups
  // above, hence a "Retrieved" line with the same value h.
  EXPECT_EQ(api.getRecordHandlesByType(torb, kModel, false, &a, &n), 0u);
  EXPECT_EQ(take(), (Lines{{3, "Retrieved record handle for record name: [model]"},
                           {5, "Retrieved record handle for record name: [model] [" + shown(h) + "]"},
                           {3, "Record handles retrieved successfully"}}));
  EXPECT_EQ(api.getRecordHandlesByType(torb, 7, false, &a, &n), 0u);
  EXPECT_EQ(take(), (Lines{{3, "No records of type [7] found in TORB"}}));

  uint32_t p = 0;
  // The prefix call joins the type's name and the given text with a dot: kModel and "v2" reach
  // "model.v2".
  EXPECT_EQ(api.getRecordHandleByPrefix(torb, "v2", kModel, &p), 0u);
  EXPECT_EQ(take(), (Lines{{3, "Adding record handle for record name: [model.v2]"},
                           {3, "Record handle for [model.v2] retrieved successfully"}}));
  // Unlike a lookup by full name, which answers 0 for an absent record, a prefix without a match
  // is refused. Only the last line is compared, so others may come before it.
  EXPECT_EQ(api.getRecordHandleByPrefix(torb, "v9", kModel, &p), kBadArgument);
  const Lines missing = take();
  ASSERT_FALSE(missing.empty());
  EXPECT_EQ(missing.back(), (std::pair<uint32_t, std::string>{1, "No record found with prefix: [v9]"}));

  // Children come in the order the metadata lists them, not in name order, so "model.params.bin"
  // precedes "model.params". "model.ghost" gets a handle although the container has no such
  // record.
  EXPECT_EQ(api.getChildRecordHandles(h, &a, &n), 0u);
  EXPECT_EQ(take(), (Lines{{5, "Performing lazy loading of child record handles for parent: [model]"},
                           {3, "Adding child record handle for record name: [model.params.bin]"},
                           {3, "Adding child record handle for record name: [model.params]"},
                           {3, "Adding child record handle for record name: [model.ghost]"},
                           {3, "Child record handles retrieved successfully for parent: [model]"}}));
  EXPECT_EQ(api.getChildRecordHandles(h, &a, &n), 0u);
  const Lines again = take();
  // One opening line, three children and one closing line; the children are now retrieved, not
  // added.
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(again[1], (std::pair<uint32_t, std::string>{
                          5, "Retrieved child record handle for record name: [model.params.bin] [" + shown(a[0]) + "]"}));
}

TEST_F(TorbInterfaceLog, RefusalsAndDataLogTheirLines) {
  const uint32_t* a = nullptr;
  uint32_t n = 0;
  const char* const* names = nullptr;
  EXPECT_EQ(api.getRecordHandle(torb, "model", nullptr), kBadArgument);
  EXPECT_EQ(api.getRecordHandlesByType(torb, kModel, false, &a, nullptr), kBadArgument);
  EXPECT_EQ(api.getRecordNames(torb, nullptr, &n), kBadArgument);
  EXPECT_EQ(api.getRecordNames(torb, &names, nullptr), kBadArgument);
  EXPECT_EQ(api.hasRecordType(torb, kModel, nullptr), kBadArgument);
  EXPECT_EQ(take(), (Lines{{1, "Null recordHandles is provided"},
                           {1, "Null numRecordHandles is provided"},
                           {1, "Null record array address provided"},
                           {1, "Null num records provided"},
                           {1, "Null exists provided"}}));
  const char* tensors[] = {"w0", nullptr};
  const void* addresses[2] = {};
  uint64_t sizes[2] = {};
  // The null at index 1 is reported before "w0" is tried, so no line about "w0" appears. The next
  // call passes a count of 1, which stops short of the null entry.
  EXPECT_EQ(api.getStaticTensorWeights(torb, "x", tensors, 2, addresses, sizes), kBadArgument);
  EXPECT_EQ(api.getStaticTensorWeights(torb, "x", tensors, 1, addresses, sizes), 0u);
  EXPECT_EQ(take(), (Lines{{1, "Null tensorNames[1] provided"},
                           {1, "Failed to retrieve static tensor weight address for tensor: [w0]"},
                           {5, "Retrieved static tensor weights for 1 tensor(s)"}}));

  uint32_t h = 0;
  ASSERT_EQ(api.getRecordHandle(torb, "model", &h), 0u);
  // Discards the lines of the lookup above, so the list compared below starts with
  // getRecordDataSize.
  take();
  uint64_t size = 0;
  const void* data = nullptr;
  EXPECT_EQ(api.getRecordDataSize(h, &size), 0u);
  EXPECT_EQ(api.getRecordData(h, &data, &size), 0u);
  EXPECT_EQ(api.freeRecordRange(h, 0, 0), kBadArgument);
  EXPECT_EQ(api.freeRecordRange(h, 0, 40), 0u);  // a buffer releases nothing: still a valid range
  EXPECT_EQ(api.getNumRecords(torb, &n), 0u);
  EXPECT_EQ(api.getRecordNames(torb, &names, &n), 0u);
  // The 40 is the length of the sample's "model" record, and the 7 is the number of entries in
  // sampleEntries(); changing the sample changes these lines.
  EXPECT_EQ(take(), (Lines{{5, "Retrieving record data size for record name: [model] [40]"},
                           {5, "Retrieving record data for record name: [model] [40]"},
                           {1, "Invalid size: must be > 0"},
                           {5, "Failed to free record range. record=[model] offset=0 size=40"},
                           {3, "Found 7 record names in TORB"},
                           {3, "Found 7 records in TORB"}}));
  EXPECT_EQ(api.freeRecordHandle(h), 0u);
  EXPECT_TRUE(take().empty());
}

// A fault in the middle of an operation: the log callback throws at the
// second new handle of a by-type call. The operation answers 30001 and takes
// back what it made: the registries and the container's name cache are as
// before, and the array handed out earlier for the pair stays whole.
std::atomic<int> throwAtAdding{0};
void throwingCapture(const char* format, uint32_t level, uint64_t timestamp, va_list args) {
  va_list copy;
  // The arguments are read twice, here and again in capture, and a va_list can't be reused once
  // vsnprintf has consumed it.
  va_copy(copy, args);
  char text[512];
  vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  // fetch_sub returns the value before the decrement. Set to 2, the first matching line sees 2 and
  // passes, the second sees 1 and throws; starting from 0 it only goes down and does not throw.
  // The prefix test comes first, so other lines don't use up the count. A line that throws never
  // reaches capture.
  if (std::string(text).starts_with("Adding record handle") && throwAtAdding.fetch_sub(1) == 1) throw std::bad_alloc();
  capture(format, level, timestamp, args);
}

TEST(TorbInterfaceFault, AnExceptionMidwayTakesBackTheNewHandles) {
  const TorbApi& api = linkedApi();
  uint64_t status = 0;
  const uint32_t logHandle = zelto::log::createLogger(&throwingCapture, 5, &status, false, 0);
  ASSERT_NE(logHandle, 0u);
  const std::vector<uint8_t> buffer = sampleArchive();
  uint32_t torb = 0;
  ASSERT_EQ(api.createFromBuffer(logHandle, buffer.data(), buffer.size(), &torb), 0u);
  const uint32_t* earlier = nullptr;
  uint32_t n = 0;
  // Makes the "model" handle and an array for this pair up front; both must survive the fault
  // below.
  ASSERT_EQ(api.getRecordHandlesByType(torb, kModel, false, &earlier, &n), 0u);
  ASSERT_EQ(n, 1u);
  const uint32_t model = earlier[0];
  const Registries before;

  // kTopology matches two records, so the throw comes when the first handle has already been made,
  // and that one has to be taken back too.
  throwAtAdding = 2;
  const uint32_t* a = nullptr;
  n = 0;
  EXPECT_EQ(api.getRecordHandlesByType(torb, kTopology, false, &a, &n), kBadArgument);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(before.unchanged());
  EXPECT_EQ(earlier[0], model);
  throwAtAdding = 2;
  EXPECT_EQ(api.getChildRecordHandles(model, &a, &n), 0u);  // child lines are other lines
  EXPECT_EQ(n, 3u);
  // The children added three record handles, so the earlier snapshot no longer fits and a new one
  // is needed.
  const Registries withChildren;
  // "model.v2" has not been looked up yet, so this call makes a new handle and throws at its first
  // "Adding" line.
  throwAtAdding = 1;
  uint32_t h = 0xDEAD;
  EXPECT_EQ(api.getRecordHandle(torb, "model.v2", &h), kBadArgument);
  EXPECT_EQ(h, 0xDEADu);
  EXPECT_TRUE(withChildren.unchanged());

  // Nothing was left cached: the next calls make both handles anew.
  throwAtAdding = 0;
  lines().clear();
  ASSERT_EQ(api.getRecordHandlesByType(torb, kTopology, false, &a, &n), 0u);
  ASSERT_EQ(n, 2u);
  // Two "Adding" lines and the closing one. A handle left in the cache would show up as a
  // "Retrieved" line instead.
  EXPECT_EQ(lines().size(), 3u);
  EXPECT_EQ(lines()[1], (std::pair<uint32_t, std::string>{3, "Adding record handle for record name: [source.topology7]"}));
  EXPECT_EQ(nameOf(api, a[1]), "source.topology7");
  EXPECT_EQ(api.free(torb), 0u);
}

// A record handle whose container handle now names another container (the
// value passed on after a free) takes only its own entry out of a cache.
TEST(TorbInterfaceFree, ARecordHandleRemovesOnlyItsOwnCacheEntry) {
  const TorbApi& api = linkedApi();
  const std::vector<uint8_t> buffer = sampleArchive();
  uint32_t torb = 0;
  ASSERT_EQ(api.createFromBuffer(0, buffer.data(), buffer.size(), &torb), 0u);
  const uint32_t model = handleOf(api, torb, "model");
  uint32_t other = 0;
  {
    const std::lock_guard<std::mutex> lock(zelto::system::recordRegistryMutex());
    // Registers a second wrapper with the same name and container handle directly, without going
    // through the container, whose cache still maps "model" to the first handle. The block
    // releases the mutex before the next interface call.
    other = zelto::system::recordRegistry().add(std::make_shared<zelto::system::TorbRecordWrapper>(kModel, "model", torb));
  }
  EXPECT_EQ(api.freeRecordHandle(other), 0u);
  // If the free had removed the cache entry by name alone, this lookup would make a new handle
  // with another value.
  EXPECT_EQ(handleOf(api, torb, "model"), model);
  bool valid = false;
  EXPECT_EQ(api.isRecordHandleValid(model, &valid), 0u);
  EXPECT_TRUE(valid);
  EXPECT_EQ(api.free(torb), 0u);
  EXPECT_EQ(api.isRecordHandleValid(model, &valid), 0u);
  EXPECT_FALSE(valid);
}

// ---- threads

// Eight threads: each has a container of its own that it opens, reads and
// frees again and again, and all read two shared containers by name and by
// type. No handle ever answers for another record.
TEST(TorbInterfaceThreads, EightThreadsOnTwoContainersKeepHandlesApart) {
  const TorbApi& api = linkedApi();
  const Registries before;
  const TempDir dir;
  const std::vector<uint8_t> bytes = sampleArchive();
  const std::string path = dir.write("shared.torb", bytes);
  uint32_t shared[2] = {};
  ASSERT_EQ(api.createFromFile(0, path.c_str(), &shared[0]), 0u);
  ASSERT_EQ(api.createFromBuffer(0, bytes.data(), bytes.size(), &shared[1]), 0u);
  const std::vector<container_test::Entry> entries = sampleEntries();
  std::atomic<int> failures{0};
  auto check = [&](bool ok) {
    if (!ok) failures.fetch_add(1);
  };
  auto work = [&](int id) {
    for (int round = 0; round < 40; ++round) {
      // Seven records and two containers have no common factor, so over 40 rounds each thread
      // meets all 14 combinations. Thread 3 in round 4 gets index 0, "model", from shared[1], the
      // buffer container.
      const auto& e = entries[static_cast<size_t>(round + id) % entries.size()];
      // A shared container: handles live for the whole test.
      const uint32_t torb = shared[(round + id) % 2];
      uint32_t h = 0;
      // This handle is not freed here, since other threads asking for the same record are given
      // the same one.
      check(api.getRecordHandle(torb, e.name.c_str(), &h) == 0 && h != 0);
      const void* data = nullptr;
      uint64_t size = 0;
      check(api.getRecordData(h, &data, &size) == 0 && size == e.data.size() &&
            std::memcmp(data, e.data.data(), size) == 0);
      const uint32_t* a = nullptr;
      uint32_t n = 0;
      // The flag alternates by round, so threads use both cached arrays of the type.
      check(api.getRecordHandlesByType(torb, kTopology, (round & 1) != 0, &a, &n) == 0 && n == 2);
      // A container of its own, opened and freed here.
      uint32_t own = 0;
      const bool fromFile = (round % 3) == 0;
      check((fromFile ? api.createFromFile(0, path.c_str(), &own)
                      : api.createFromBuffer(0, bytes.data(), bytes.size(), &own)) == 0);
      uint32_t mine = 0;
      check(api.getRecordHandle(own, e.name.c_str(), &mine) == 0);
      const char* name = nullptr;
      uint32_t length = 0;
      check(api.getRecordName(mine, &name, &length) == 0 && std::string(name, length) == e.name);
      check(api.getChildRecordHandles(handleOf(api, own, "model"), &a, &n) == 0 && n == 3);
      // Odd rounds free the record handle before its container, even rounds leave it for the
      // container's free, so both orders run under contention.
      if (round & 1) check(api.freeRecordHandle(mine) == 0);
      check(api.free(own) == 0);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back(work, i);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The shared containers are freed only after every thread has joined, because the workers read
  // their records and arrays until the end.
  EXPECT_EQ(api.free(shared[0]), 0u);
  EXPECT_EQ(api.free(shared[1]), 0u);
  EXPECT_TRUE(before.unchanged());
}

}  // namespace
}  // namespace torb_interface_test
