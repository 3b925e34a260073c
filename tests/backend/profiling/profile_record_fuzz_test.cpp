// Host-laid execute, load and free records whose words take boundary values:
// the writers, the op-trace blob and the readers answer one of their codes
// and never touch a byte past the received length (guard bytes here, every
// byte in the AddressSanitizer build).
#include <gtest/gtest.h>

#include <random>

#include "backend/profiling/execute_profile_steps.h"
#include "backend/profiling/optrace.h"
#include "backend/profiling/profile_readers.h"
#include "tests/backend/profiling/profile_fixture.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/ormand_log_capture.h"

namespace profile_record_fuzz_test {
namespace {

using namespace zelto::pexil;

uint32_t pick(std::mt19937& rng, uint32_t small) {
  switch (rng() % 4) {
    case 0: return static_cast<uint32_t>(zp_test::kBoundaryValues[rng() % std::size(zp_test::kBoundaryValues)]);
    case 1: return rng();
    default: return rng() % small;
  }
}

class Sink : public ReceivingProfile {
 public:
  explicit Sink(uint32_t level) : level_(level) {}
  uint32_t setEventValue(uint32_t, uint32_t, uint64_t, uint32_t, const char*, uint64_t, int32_t, int32_t) override {
    return 0;
  }
  uint32_t setEventBuffer(uint32_t, uint32_t, const void* buffer, uint64_t length) override {
    const auto* p = static_cast<const volatile uint8_t*>(buffer);
    for (uint64_t i = 0; i < length; ++i) (void)p[i];
    return 0;
  }
  uint32_t getProfilingLevel() override { return level_; }

 private:
  uint32_t level_;
};

// `length` bytes on the heap, then guard bytes.
struct Buffer {
  explicit Buffer(uint32_t length) : length(length), bytes(new uint8_t[length + zp_test::kGuardBytes]) {
    std::memset(bytes.get() + length, zp_test::kGuard, zp_test::kGuardBytes);
  }
  bool guardsIntact() const {
    for (uint32_t i = 0; i < zp_test::kGuardBytes; ++i)
      if (bytes[length + i] != zp_test::kGuard) return false;
    return true;
  }
  uint32_t length;
  std::unique_ptr<uint8_t[]> bytes;
};

TEST(ProfileRecordFuzz, AnyExecuteRecord) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(39, 3000);
  std::mt19937 rng(plan.seed);
  zp_test::OrmandLogCapture log(0);
  const uint32_t levels[] = {0, 1, 2, 7001, 5};
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the record", it);
    const uint32_t length = 1144 + rng() % 3000;
    Buffer buf(length);
    uint8_t* r = buf.bytes.get();
    for (uint32_t i = 0; i < length; ++i) r[i] = static_cast<uint8_t>(rng());
    const uint32_t level = levels[rng() % std::size(levels)];
    zp_test::put32(r, 0, rng() % 2 ? length : pick(rng, length + 64));
    zp_test::put32(r, 4, 19);
    zp_test::put32(r, 8, level);
    zp_test::put32(r, 12, pick(rng, 120));
    zp_test::put32(r, 16, pick(rng, 40));
    zp_test::put32(r, 20, pick(rng, 3));
    r[1112] = static_cast<uint8_t>(rng());
    const uint64_t headerAt = 1144 + 16ull * zp_test::u32(r, 12);
    if (headerAt + 24 <= length) zp_test::put32(r, headerAt + 12, pick(rng, 2000));

    FetchedProfileData d;
    d.runs = {zp_test::runOf(pick(rng, 40) % 64)};
    for (uint32_t i = 0, n = rng() % 50; i < n; ++i) d.runEvents.push_back(zp_test::yieldOf(rng()));
    for (uint32_t i = 0, n = rng() % 60; i < n; ++i) {
      const uint64_t id = rng() % 4 ? 2 + rng() % 30 : pick(rng, 5);
      d.trace.push_back(zp_test::traceOf(id, rng(), rng(), rng() % 3));
      if (rng() % 8) d.opInfos.push_back(zp_test::infoOf(id, rng() & 0xA2C, rng() % 4 - 1, rng() % 4 - 1));
    }
    ExecuteProfileData profile;
    const uint32_t attached = ExecuteProfileData::attach(&profile, r, length);
    ASSERT_TRUE(attached == 0 || attached == 1004) << "seed " << plan.seed << " iteration " << it;
    if (attached == 0) {
      const uint32_t steps = runExecuteProfileSteps(&profile, nullptr, d, pick(rng, 200), static_cast<int32_t>(rng()));
      ASSERT_TRUE(steps == 0 || steps == 6006) << "seed " << plan.seed << " iteration " << it;
      const uint32_t blob =
          buildProfileBuffers(r, length, d.trace, d.runEvents, d.runs, rng(), rng(), rng(), rng(), "graph");
      ASSERT_TRUE(blob == 0 || blob == 1002) << "seed " << plan.seed << " iteration " << it;
    }
    Sink sink(level);
    const OpNameMap map{{5, "a"}, {9, "b"}, {2, "in"}};
    const uint32_t read = emitExecuteProfileEvents(r, length, &sink, rng() % 2 ? &map : nullptr, -1);
    ASSERT_TRUE(read == 0 || read == 1004 || read == 12000) << "seed " << plan.seed << " iteration " << it;
    ASSERT_TRUE(buf.guardsIntact()) << "seed " << plan.seed << " iteration " << it;
  }
}

TEST(ProfileRecordFuzz, AnyLoadOrFreeRecord) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(3918, 3000);
  std::mt19937 rng(plan.seed);
  zp_test::OrmandLogCapture log(0);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the record", it);
    const uint32_t length = 32 + rng() % 200;
    Buffer buf(length);
    uint8_t* r = buf.bytes.get();
    for (uint32_t i = 0; i < length; ++i) r[i] = static_cast<uint8_t>(rng());
    const bool load = rng() % 2;
    zp_test::put32(r, 4, load ? 18 : 20);
    zp_test::put32(r, 8, 1 + rng() % 3);
    zp_test::put32(r, load ? 24 : 16, pick(rng, 30));
    zp_test::put32(r, load ? 28 : 20, pick(rng, 30));
    Sink sink(1);
    const uint32_t read = load ? emitLoadProfileEvents(r, length, &sink, -1) : emitFreeProfileEvents(r, length, &sink, -1);
    ASSERT_EQ(read, 0u) << "seed " << plan.seed << " iteration " << it;
    ASSERT_TRUE(buf.guardsIntact()) << "seed " << plan.seed << " iteration " << it;
  }
}

}  // namespace
}  // namespace profile_record_fuzz_test
