#include "backend/objects/settings_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tests/support/ormand_log_capture.h"

namespace settings_store_test {
namespace {

// One store through a sequence of writes and reads; each step names what it
// expects to read back and to log.
struct Step {
  const char* what;
  char op;        // 'b' set<bool>, 'm' set<unsigned long>, 'l' set<long>, 'y' set<unsigned long long>,
                  // 'M' get<unsigned long>, 'Y' get<unsigned long long>, 'B' get<bool>, 'S' getStatus
  size_t index;
  unsigned long long value;  // written, or expected from a read
  uint32_t status;           // written status, or expected status after the step
  uint32_t scope;            // written scope word, or expected scope after the step
  const char* line;          // the one line logged, or null for none
};

TEST(SettingsStore, EdgeCases) {
  zp_test::OrmandLogCapture log(5);
  GraphPexilSettings s;
  const Step steps[] = {
      {"fresh entries are unset and read 0 silently", 'M', 5, 0, 0, 0, nullptr},
      {"fresh bool reads false", 'B', 66, 0, 0, 0, nullptr},
      {"status 0 refused", 'b', 1, 1, 0, 0, " <E> Setting error, status is 0, it should be OVERRIDE(2) or DEFAULT(1)\n"},
      {"status 3 refused", 'm', 1, 1, 3, 0, " <E> Setting error, status is 3, it should be OVERRIDE(2) or DEFAULT(1)\n"},
      {"status after refusals", 'S', 1, 0, 0, 0, nullptr},
      {"set index 67", 'b', 67, 1, 1, 0, " <E> Attempted to set an out-of-bound setting 67, bound is 67\n"},
      {"get index 67", 'M', 67, 0, 0, 0, " <E> Attempted to get an out-of-bound setting 67\n"},
      {"status of index 67", 'S', 67, 0, 3, 0,
       " <E> Attempted to check existance of an out-of-bound setting 67\n"},
      {"default unsigned long", 'm', 28, 100, 1, 1, nullptr},
      {"read it", 'M', 28, 100, 1, 1, nullptr},
      {"default over default", 'm', 28, 150, 1, 2, nullptr},
      {"scope 2 keeps the scope word", 'M', 28, 150, 1, 1, nullptr},
      {"override over default", 'm', 28, 200, 2, 0, nullptr},
      {"scope 0 is stored", 'M', 28, 200, 2, 0, nullptr},
      {"default over override refused", 'm', 28, 300, 1, 1,
       " <W> Attempted to set a default value of type m for setting 28 which is already set\n"},
      {"the override stays", 'M', 28, 200, 2, 0, nullptr},
      {"override over override", 'm', 28, 400, 2, 2, nullptr},
      {"replaced", 'M', 28, 400, 2, 0, nullptr},
      {"bool default", 'b', 6, 1, 1, 1, nullptr},
      {"unsigned long override over bool refused", 'm', 6, 9, 2, 2,
       " <E> Attempted to set a different type m for setting 6 of type b\n"},
      {"bool over unsigned long refused", 'b', 28, 1, 2, 2,
       " <E> Attempted to set a different type b for setting 28 of type m\n"},
      {"read bool as unsigned long", 'M', 6, 0, 1, 1,
       " <E> Attempted to get a different type m for setting 6 of type b\n"},
      {"read unsigned long as unsigned long long", 'Y', 28, 0, 2, 0,
       " <E> Attempted to get a different type y for setting 28 of type m\n"},
      {"the bool is intact", 'B', 6, 1, 1, 1, nullptr},
      {"unsigned long long", 'y', 47, 1001, 1, 0, nullptr},
      {"read it", 'Y', 47, 1001, 1, 0, nullptr},
      {"long on an unset entry", 'l', 40, 5, 2, 2, nullptr},
      {"read long as unsigned long", 'M', 40, 0, 2, 0,
       " <E> Attempted to get a different type m for setting 40 of type l\n"},
      {"last index", 'y', 66, 0xFFFFFFFFFFull, 2, 1, nullptr},
      {"read it", 'Y', 66, 0xFFFFFFFFFFull, 2, 1, nullptr},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(std::string(st.what) + " (" + st.op + " " + std::to_string(st.index) + ")");
    log.clear();
    switch (st.op) {
      case 'b': s.set<bool>(st.index, st.value != 0, st.status, st.scope); break;
      case 'm': s.set<unsigned long>(st.index, (unsigned long)st.value, st.status, st.scope); break;
      case 'l': s.set<long>(st.index, (long)st.value, st.status, st.scope); break;
      case 'y': s.set<unsigned long long>(st.index, st.value, st.status, st.scope); break;
      case 'M': EXPECT_EQ(s.get<unsigned long>(st.index), st.value); break;
      case 'Y': EXPECT_EQ(s.get<unsigned long long>(st.index), st.value); break;
      case 'B': EXPECT_EQ(s.get<bool>(st.index), st.value != 0); break;
      case 'S': EXPECT_EQ(s.getStatus(st.index), st.status); break;
    }
    const auto texts = log.texts();
    if (st.line) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(texts[0], st.line);
    } else {
      EXPECT_TRUE(texts.empty()) << (texts.empty() ? "" : texts[0]);
    }
    if (st.op >= 'A' && st.op <= 'Z' && st.op != 'S' && st.index < 67) {
      log.clear();
      EXPECT_EQ(s.getStatus(st.index), st.status);
      EXPECT_EQ(s.getScope(st.index), st.scope);
    }
  }
}

TEST(SettingsStore, TypeNamesAndSizes) {
  zp_test::OrmandLogCapture log(1);
  EXPECT_EQ(std::string(zelto::settings::alternativeName(0)), "b");
  EXPECT_EQ(std::string(zelto::settings::alternativeName(1)), "l");
  EXPECT_EQ(std::string(zelto::settings::alternativeName(2)), "m");
  EXPECT_EQ(std::string(zelto::settings::alternativeName(3)), "y");
  EXPECT_EQ(std::string(zelto::settings::alternativeName(std::variant_npos)), "unknown");
  EXPECT_EQ(std::string(typeid(unsigned long).name()), "m") << "the image's own names agree";
  EXPECT_EQ(sizeof(long), 4u);
  EXPECT_EQ(sizeof(unsigned long), 4u);
  ContextPexilSettings c;
  c.set<bool>(36, true, OVERRIDE);
  EXPECT_EQ(c.getStatus(35), 0u);
  TensorPexilSettings t;
  t.set<bool>(9, true, OVERRIDE);
  EXPECT_TRUE(log.contains(" <E> Attempted to set an out-of-bound setting 9, bound is 9\n"));
  DevicePexilSettings d;
  d.set<unsigned long>(12, 7, DEFAULT);
  EXPECT_EQ(d.get<unsigned long>(12), 7u);
}

// Each instance names its own bound in the out-of-bound lines.
template <typename Store>
void expectBound(size_t n) {
  SCOPED_TRACE(n);
  zp_test::OrmandLogCapture log(5);
  Store s;
  s.template set<unsigned long>(n - 1, 5, OVERRIDE);
  EXPECT_EQ(s.template get<unsigned long>(n - 1), 5u);
  EXPECT_TRUE(log.texts().empty());
  const std::string i = std::to_string(n);
  s.template set<unsigned long>(n, 5, OVERRIDE);
  EXPECT_EQ(s.template get<unsigned long>(n), 0u);
  EXPECT_EQ(s.getStatus(n), 3u);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             " <E> Attempted to set an out-of-bound setting " + i + ", bound is " + i + "\n",
                             " <E> Attempted to get an out-of-bound setting " + i + "\n",
                             " <E> Attempted to check existance of an out-of-bound setting " + i + "\n",
                         }));
}

TEST(SettingsStore, EachInstanceLogsItsBound) {
  expectBound<GraphPexilSettings>(67);
  expectBound<ContextPexilSettings>(36);
  expectBound<DevicePexilSettings>(13);
  expectBound<TensorPexilSettings>(9);
  static_assert(GraphPexilSettings::kSize == 67 && ContextPexilSettings::kSize == 36 &&
                DevicePexilSettings::kSize == 13 && TensorPexilSettings::kSize == 9);
}

// Eight threads write and read the same entries of one store. Every value
// written says which entry it belongs to, and 64-bit values repeat their low
// word inverted in their high word: a read that is not exactly one of the
// written values (torn, stale from another entry, half-updated) shows.
TEST(SettingsStoreThreads, ReadOnlyWrittenValues) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 1500;
  constexpr size_t kEntries = 8;      // unsigned long entries 0 to 7
  constexpr size_t kWide = 46;        // unsigned long long
  constexpr size_t kFlag = 10;        // bool
  zp_test::OrmandLogCapture errors(1);  // a type or bound fault would show here
  GraphPexilSettings s;
  for (size_t i = 0; i < kEntries; ++i) s.set<unsigned long>(i, (unsigned long)((i << 24) | 0xFFFF), DEFAULT);
  auto wide = [](uint32_t low) { return (uint64_t(~low) << 32) | low; };
  s.set<unsigned long long>(kWide, wide(0), DEFAULT);
  s.set<bool>(kFlag, false, DEFAULT);

  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 1; k <= kRounds; ++k) {
        const size_t i = size_t(t + k) % kEntries;
        s.set<unsigned long>(i, (unsigned long)((i << 24) | (size_t(t) << 16) | size_t(k)), OVERRIDE);
        s.set<unsigned long long>(kWide, wide(uint32_t(t << 16 | k)), OVERRIDE);
        s.set<bool>(kFlag, k % 2 == 0, OVERRIDE);
        // A DEFAULT never replaces what the others overrode.
        s.set<unsigned long>(i, 0xDEADu, DEFAULT);
        for (size_t j = 0; j < kEntries; ++j) {
          const unsigned long v = s.get<unsigned long>(j);
          const unsigned long low = v & 0xFFFF;
          if ((v >> 24) != j || ((v >> 16) & 0xFF) >= kThreads || low == 0 || (low > kRounds && low != 0xFFFF)) ++bad;
        }
        const uint64_t w = s.get<unsigned long long>(kWide);
        if ((w >> 32) != (~w & 0xFFFFFFFFu)) ++bad;
        const uint32_t st = s.getStatus(i);
        if (st != OVERRIDE) ++bad;
        (void)s.get<bool>(kFlag);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  for (size_t j = 0; j < kEntries; ++j) EXPECT_EQ(s.getStatus(j), uint32_t(OVERRIDE));
  EXPECT_TRUE(errors.texts().empty());
}

}  // namespace
}  // namespace settings_store_test

namespace settings_store_test {
namespace {

// The typed accessors the context blob reader and writers use.
TEST(SettingsStore, TensorAndPresenceAccessors) {
  zp_test::OrmandLogCapture log(5);
  TensorPexilSettings t;
  t.set<bool>(9, true, OVERRIDE, 1);
  EXPECT_TRUE(log.contains(" <E> Attempted to set an out-of-bound setting 9, bound is 9\n"));
  t.set<bool>(5, true, OVERRIDE, 1);
  EXPECT_EQ(t.getScope(5), 1u);
  log.clear();
  EXPECT_EQ(t.get<unsigned long>(5), 0u);
  EXPECT_TRUE(log.contains(" <E> Attempted to get a different type m for setting 5 of type b\n"));
  t.set<unsigned long>(0, 17, DEFAULT, 2);
  EXPECT_EQ(t.getScope(0), 0u);  // level 2 keeps the level
  t.set<unsigned long>(0, 18, OVERRIDE, 1);
  t.set<unsigned long>(0, 19, DEFAULT, 1);
  EXPECT_EQ(t.get<unsigned long>(0), 18u);
  log.clear();
  t.set<unsigned long>(1, 3, 3, 1);
  EXPECT_TRUE(log.contains("Setting error, status is 3"));
  EXPECT_EQ(t.getStatus(1), 0u);

  GraphPexilSettings g;
  log.clear();
  EXPECT_FALSE(g.lookup<bool>(67).has_value());
  EXPECT_TRUE(log.contains(" <E> Attempted to get an out-of-bound setting 67\n"));
  EXPECT_FALSE(g.lookup<bool>(11).has_value());
  g.set<bool>(11, false, OVERRIDE);
  ASSERT_TRUE(g.lookup<bool>(11).has_value());
  EXPECT_FALSE(*g.lookup<bool>(11));
  g.set<unsigned long>(12, 1, OVERRIDE);
  EXPECT_FALSE(g.lookup<bool>(12).has_value());
}

}  // namespace
}  // namespace settings_store_test
