/*
 * Checks which messages OrmandLog lets through, where they go with and without a callback, and how
 * long text is cut. Level and callback are static state shared by the whole process, so the tests
 * start by clearing them or by constructing a helper that sets them. OrmandDebugOutput clears the
 * settings and opens a capture of the debug output; end() closes it and hands over the records,
 * and the destructor puts the settings back.
 */
#include "engine/os/ormand_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/test_control.h"
#include "platform/test_debug.h"
#include "tests/support/ormand_log_capture.h"

namespace ormand_log_test {
namespace {

// What reaches the DSP debug output while no callback is installed.
class OrmandDebugOutput {
 public:
  OrmandDebugOutput() {
    OrmandLog::clear();
    zp_platform::debug_capture_begin();
  }
  ~OrmandDebugOutput() {
    // A failed ASSERT can leave a test before end(); the capture is then closed here, and
    // otherwise not a second time.
    if (!ended_) zp_platform::debug_capture_end();
    zp_test_restore_optionals();
    OrmandLog::clear();
  }
  std::vector<zp_platform::DebugRecord> end() {
    ended_ = true;
    return zp_platform::debug_capture_end();
  }

 private:
  bool ended_ = false;
};

TEST(OrmandLog, DefaultsAreLevelOneAndNoCallback) {
  OrmandLog::clear();
  EXPECT_EQ(OrmandLog::getLevel(), 1);
  EXPECT_EQ(OrmandLog::getCallback(), nullptr);
  EXPECT_EQ(&OrmandLog::settings(), &OrmandLog::settings());
}

struct LevelCase {
  int32_t configured;
  std::vector<int32_t> passing;  // of the message levels 1..5 and 10
};

TEST(OrmandLog, AMessagePassesAtOrBelowTheConfiguredLevel) {
  // With 3 configured, levels 1, 2 and 3 pass and 4, 5 and 10 are dropped. With 0 or -3 even level
  // 1 is too high, so nothing passes.
  const LevelCase cases[] = {
      {1, {1}}, {2, {1, 2}}, {3, {1, 2, 3}}, {5, {1, 2, 3, 4, 5}}, {0, {}}, {-3, {}}, {10, {1, 2, 3, 4, 5, 10}},
  };
  for (const LevelCase& c : cases) {
    zp_test::OrmandLogCapture log(c.configured);
    for (int32_t level : {1, 2, 3, 4, 5, 10}) OrmandLog::log(level, " <%c> message %d\n", 'X', level);
    std::vector<int32_t> seen;
    for (const auto& m : log.messages()) {
      seen.push_back(m.level);
      EXPECT_EQ(m.timestamp, 0u);
      EXPECT_EQ(m.format, " <%c> message %d\n") << "the callback gets the raw format";
      EXPECT_EQ(m.text, " <X> message " + std::to_string(m.level) + "\n");
    }
    EXPECT_EQ(seen, c.passing) << "configured " << c.configured;
  }
}

TEST(OrmandLog, BeforeSetUpOnlyErrorsReachTheDebugOutput) {
  OrmandDebugOutput out;
  OrmandLog::log(2, " <W> dropped\n");
  OrmandLog::log(1, " <E> Invalid registry pointers!\n");
  auto recs = out.end();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].via, "Sedu_debug_v2");
  EXPECT_EQ(recs[0].prio, 2);
  EXPECT_EQ(recs[0].line, 33);
  EXPECT_EQ(recs[0].text, "[1]  <E> Invalid registry pointers!\n");
}

TEST(OrmandLog, WithACallbackTheDebugOutputGetsNothing) {
  OrmandDebugOutput out;
  {
    // The inner block destroys the callback capture before out.end(), so the check covers its
    // teardown too.
    zp_test::OrmandLogCapture log(5);
    OrmandLog::log(1, " <E> to the callback\n");
    EXPECT_TRUE(log.contains("to the callback"));
  }
  EXPECT_TRUE(out.end().empty());
}

TEST(OrmandLog, ClearBringsBackTheDefaults) {
  OrmandDebugOutput out;
  OrmandLog::setCallback(&zp_test::OrmandLogCapture::callback);
  OrmandLog::setLevel(4);
  OrmandLog::clear();
  EXPECT_EQ(OrmandLog::getLevel(), 1);
  EXPECT_EQ(OrmandLog::getCallback(), nullptr);
  OrmandLog::log(1, " <E> printed\n");
  OrmandLog::setCallback(nullptr);  // stored, and counts as none
  OrmandLog::log(1, " <E> printed too\n");
  auto recs = out.end();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].text, "[1]  <E> printed too\n");
}

TEST(OrmandLog, ALevelOfTenPrintsAsTheLetterA) {
  OrmandDebugOutput out;
  // The default level 1 would drop this message before its prefix could be seen.
  OrmandLog::setLevel(10);
  OrmandLog::log(10, " <D> deep\n");
  auto recs = out.end();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].text, "[a]  <D> deep\n");
}

// The two limits count differently. Normally the text alone is cut to 1023 characters and "[1] "
// is added to it, 1027 in all. In the fallback the whole line is cut to 255, so after the 9
// characters of "[1]  <E> " only 246 of the body remain.
TEST(OrmandLog, LongMessagesAreCutTo1023AndTheFallbackLineTo255) {
  const std::string body(2000, 'x');
  {
    OrmandDebugOutput out;
    OrmandLog::log(1, "%s", body.c_str());
    auto recs = out.end();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "[1] " + body.substr(0, 1023));
  }
  {
    OrmandDebugOutput out;
    ASSERT_EQ(zp_test_set_optional_present("Sedu_debug_v2", 0), 0);
    OrmandLog::log(1, " <E> %s", body.c_str());
    OrmandLog::log(1, " <E> short\n");
    auto recs = out.end();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].via, "Sedu_debug");
    EXPECT_EQ(recs[0].line, 33);
    EXPECT_EQ(recs[0].text.size(), 255u);
    EXPECT_EQ(recs[0].text, ("[1]  <E> " + body).substr(0, 255));
    EXPECT_EQ(recs[1].text, "[1]  <E> short\n");
  }
}

TEST(OrmandLog, KeyedSettingsAreIndependent) {
  // Each key has its own level and callback; OrmandLog's static calls work on key 0.
  OrmandLogSettings& s = OrmandLog::settings();
  OrmandLog::clear();
  s.setLevel(7, 4);
  s.setCallback(7, &zp_test::OrmandLogCapture::callback);
  EXPECT_EQ(OrmandLog::getLevel(), 1) << "key 0 untouched";
  EXPECT_EQ(OrmandLog::getCallback(), nullptr);
  EXPECT_EQ(s.getLevel(7), 4);
  s.setLevel(7, 2);
  EXPECT_EQ(s.getLevel(7), 2) << "a setter overwrites";
  s.clear(7);
  EXPECT_EQ(s.getLevel(7), 1);
  EXPECT_EQ(s.getCallback(7), nullptr);
  EXPECT_EQ(s.getLevel(8), 1) << "a getter never inserts";
}

}  // namespace
}  // namespace ormand_log_test
