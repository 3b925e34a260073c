#include "backend/objects/power_config_ids.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "backend/transport/process_settings.h"
#include "socinfo/soc_info_registry.h"
#include "tests/support/ormand_log_capture.h"

namespace power_config_ids_test {
namespace {

using zelto::PowerConfigIdRegistry;

// Restores the process-wide SoC model after a test.
struct SocModelGuard {
  uint32_t saved = getGlobalSocModel();
  ~SocModelGuard() { setGlobalSocModel(saved); }
};

TEST(PowerConfigIds, FirstIdIsTheRegistrysAddressThenCountsUp) {
  PowerConfigIdRegistry r;
  uint32_t a = 0, b = 0;
  ASSERT_EQ(r.create(&a), 0u);
  ASSERT_EQ(r.create(&b), 0u);
  uint32_t self = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&r));
  EXPECT_EQ(a, self == 0 ? 1u : self);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(r.find(a), 0u);
  EXPECT_EQ(r.find(b), 0u);
}

TEST(PowerConfigIds, CounterNearTheTopSkipsZero) {
  const struct {
    uint32_t seed;
    uint32_t expect[4];
  } cases[] = {
      {0xFFFFFFFEu, {0xFFFFFFFEu, 0xFFFFFFFFu, 1u, 2u}},
      {0xFFFFFFFFu, {0xFFFFFFFFu, 1u, 2u, 3u}},
      {0u, {1u, 2u, 3u, 4u}},
  };
  for (const auto& c : cases) {
    PowerConfigIdRegistry r(c.seed);
    for (uint32_t want : c.expect) {
      uint32_t id = 0;
      ASSERT_EQ(r.create(&id), 0u);
      EXPECT_EQ(id, want) << "seed " << c.seed;
    }
  }
}

TEST(PowerConfigIds, DestroyThenFindAndNoReuseBeforeWrap) {
  PowerConfigIdRegistry r(500);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(r.create(&a), 0u);
  EXPECT_EQ(r.destroy(a), 0u);
  EXPECT_EQ(r.find(a), 13001u);
  EXPECT_EQ(r.destroy(a), 13001u);
  ASSERT_EQ(r.create(&b), 0u);
  EXPECT_EQ(b, 501u);
  EXPECT_EQ(r.find(777), 13001u);
  EXPECT_EQ(r.destroy(777), 13001u);
}

TEST(PowerConfigIds, NullOutputLeavesTheCounter) {
  zp_test::OrmandLogCapture log;
  PowerConfigIdRegistry r(40);
  EXPECT_EQ(r.create(nullptr), 13000u);
  EXPECT_TRUE(log.contains(" <E> Invalid input for powerconfig ID\n"));
  uint32_t id = 0;
  ASSERT_EQ(r.create(&id), 0u);
  EXPECT_EQ(id, 40u);
}

TEST(PowerConfigIds, NullConfigurationBySocModel) {
  SocModelGuard guard;
  const struct {
    uint32_t model;
    uint64_t expect;
  } cases[] = {
      {30, 0}, {32, 0}, {35, 0}, {39, 0}, {62, 0}, {93, 0},
      {0, 13001}, {31, 13001}, {43, 13001}, {94, 13001}, {255, 13001}, {256, 13001}, {0x7FFFFFFE, 13001},
  };
  for (const auto& c : cases) {
    setGlobalSocModel(c.model);
    PowerConfigIdRegistry r(9);
    EXPECT_EQ(r.find(0), c.expect) << "model " << c.model;
    EXPECT_EQ(r.destroy(0), c.expect) << "model " << c.model;
    // Id 0 is never in the set: the next id is still the seed.
    uint32_t id = 0;
    ASSERT_EQ(r.create(&id), 0u);
    EXPECT_EQ(id, 9u);
  }
}

TEST(PowerConfigIds, UndefinedModelFollowsTheFirstDspRecord) {
  SocModelGuard guard;
  setGlobalSocModel(0x7FFFFFFF);
  bool supports = zelto::SocInfoRegistry::instance().getSocInfo(0x7FFFFFFF).getDspInfo(0).SupportsNullContext;
  PowerConfigIdRegistry r(1);
  EXPECT_EQ(r.find(0), supports ? 0u : 13001u);
  EXPECT_EQ(r.destroy(0), supports ? 0u : 13001u);
}

}  // namespace
}  // namespace power_config_ids_test
