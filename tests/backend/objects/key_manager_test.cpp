#include "backend/objects/key_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ormand_log_capture.h"

namespace key_manager_test {
namespace {

using zelto::BoundedRecyclingKeyManager;
using zelto::KeyManager;
using zelto::RecyclingKeyManager;
using zelto::StaticRecyclingKeyManager;

enum Kind { kRecycling, kBounded32, kBounded64, kStatic };
const char* kindName(Kind k) {
  static const char* n[] = {"Recycling", "Bounded32", "Bounded64", "Static"};
  return n[k];
}

// g<k>: generate, expect k; r<k>: release; s<k>: reserve; x: reset.
struct Step {
  char op;
  unsigned long long key;
};

struct Case {
  const char* what;
  std::vector<Kind> kinds;
  std::vector<Step> steps;
};

std::unique_ptr<KeyManager<unsigned long long>> make64(Kind k) {
  switch (k) {
    case kRecycling: return std::make_unique<RecyclingKeyManager<unsigned long long, void>>(1);
    case kBounded64: return std::make_unique<BoundedRecyclingKeyManager<unsigned long long, void>>(8, 1, 0);
    default: return std::make_unique<StaticRecyclingKeyManager<unsigned long long, void>>(1);
  }
}

template <typename K>
void run(KeyManager<K>& m, const Case& c, Kind kind) {
  int i = 0;
  for (const Step& s : c.steps) {
    SCOPED_TRACE(std::string(c.what) + " / " + kindName(kind) + " / step " + std::to_string(i++));
    switch (s.op) {
      case 'g': EXPECT_EQ((unsigned long long)m.generateKey(), s.key); break;
      case 'r': m.releaseKey(K(s.key)); break;
      case 's': m.reserveKey(K(s.key)); break;
      case 'x': m.reset(); break;
    }
  }
}

TEST(KeyManager, Sequences) {
  const std::vector<Kind> all = {kRecycling, kBounded32, kBounded64, kStatic};
  const std::vector<Kind> ordered = {kRecycling, kBounded32, kBounded64};
  const Case cases[] = {
      {"fresh keys run 1, 2, 3", all, {{'g', 1}, {'g', 2}, {'g', 3}}},
      {"smallest released first",
       ordered,
       {{'g', 1}, {'g', 2}, {'g', 3}, {'g', 4}, {'g', 5}, {'r', 5}, {'r', 3}, {'g', 3}, {'g', 5}, {'g', 6}}},
      {"last released first",
       {kStatic},
       {{'g', 1}, {'g', 2}, {'g', 3}, {'g', 4}, {'g', 5}, {'r', 3}, {'r', 5}, {'g', 5}, {'g', 3}, {'g', 6}}},
      {"a key released twice comes back once", ordered, {{'g', 1}, {'g', 2}, {'r', 1}, {'r', 1}, {'g', 1}, {'g', 3}}},
      {"a key released twice is stacked twice",
       {kStatic},
       {{'g', 1}, {'g', 2}, {'r', 1}, {'r', 1}, {'g', 1}, {'g', 1}, {'g', 3}}},
      {"reserving 10 skips 1 to 9 until reset", all, {{'s', 10}, {'g', 11}, {'g', 12}, {'x', 0}, {'g', 1}, {'g', 2}}},
      {"reserving a released key takes it out of the pool",
       all,
       {{'g', 1}, {'g', 2}, {'g', 3}, {'r', 2}, {'s', 2}, {'g', 4}}},
      {"reserving below the next key leaves it", all, {{'g', 1}, {'g', 2}, {'s', 1}, {'g', 3}}},
      {"reset forgets released keys", all, {{'g', 1}, {'g', 2}, {'r', 1}, {'x', 0}, {'g', 1}, {'g', 2}, {'g', 3}}},
  };
  for (const Case& c : cases) {
    for (Kind k : c.kinds) {
      if (k == kBounded32) {
        BoundedRecyclingKeyManager<unsigned int, void> m(8, 1, 0);
        run<unsigned int>(m, c, k);
      } else {
        auto m = make64(k);
        run<unsigned long long>(*m, c, k);
      }
    }
  }
}

const char kExhausted[] = " <E> BoundedRecyclingKeyManager: m_nextKey exceeds usable key space due to reserved bits.\n";

TEST(KeyManager, BoundedRunsOutAfter2To24Minus1AndStillRecycles) {
  zp_test::OrmandLogCapture log(1);
  BoundedRecyclingKeyManager<unsigned int, void> m(8, 1, 0);
  EXPECT_EQ(m.generateKey(), 1u);
  m.reserveKey(16777215u);
  EXPECT_EQ(log.count(kExhausted), 0u);
  EXPECT_EQ(m.generateKey(), 0u);
  EXPECT_EQ(m.generateKey(), 0u);
  EXPECT_EQ(m.nextKey(), 16777216u);
  EXPECT_EQ(log.count(kExhausted), 2u);
  m.releaseKey(1);
  EXPECT_EQ(m.generateKey(), 1u);
  EXPECT_EQ(m.generateKey(), 0u);
}

TEST(KeyManager, Bounded64RunsOutAfter2To56Minus1) {
  zp_test::OrmandLogCapture log(1);
  BoundedRecyclingKeyManager<unsigned long long, void> m(8, 1, 0);
  m.reserveKey((1ull << 56) - 2);
  EXPECT_EQ(m.generateKey(), (1ull << 56) - 1);
  EXPECT_EQ(m.generateKey(), 0u);
  EXPECT_EQ(log.count(kExhausted), 1u);
}

TEST(KeyManager, BoundedWithoutReservedBitsHasNoLimit) {
  BoundedRecyclingKeyManager<unsigned int, void> m(0, 1, 0);
  m.reserveKey(0xFFFFFFFEu);
  EXPECT_EQ(m.generateKey(), 0xFFFFFFFFu);
}

TEST(KeyManager, BoundedTagIsOredIntoFreshKeysAndSurvivesReset) {
  BoundedRecyclingKeyManager<unsigned int, void> m(8, 1, 0x03000000u);
  EXPECT_EQ(m.generateKey(), 0x03000001u);
  m.releaseKey(0x03000001u);
  EXPECT_EQ(m.generateKey(), 0x03000001u) << "a released key comes back as stored";
  m.reset();
  EXPECT_TRUE(m.enabled());
  EXPECT_EQ(m.tag(), 0x03000000u);
  EXPECT_EQ(m.generateKey(), 0x03000001u);
  m.setEnabled(false);
  EXPECT_EQ(m.generateKey(), 0u);
}

}  // namespace
}  // namespace key_manager_test
