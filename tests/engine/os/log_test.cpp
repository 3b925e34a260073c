/*
 * These tests follow a log message from the level gate to where it comes out: the installed
 * callback, or the platform's debug output when the callback slot is empty. LogCapture collects
 * what the callback receives, and DebugOutput collects the debug records instead. The fmt front
 * end and the stage timer are checked through that same callback, while console printing is
 * checked on stdout with no callback set. Level and callback are shared by the whole process, so a
 * test that changes them directly puts the earlier values back before it ends.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "engine/os/log_fmt.h"
#include "engine/os/log_stage.h"
#include "platform/test_control.h"
#include "platform/test_debug.h"
#include "tests/support/log_capture.h"
#include "zeltodsp_log.h"

namespace log_test {
namespace {

// Counts the calls of side_effect(), which shows whether ZLOG evaluated its arguments; the gate
// test sets it back to 0 for each case.
int g_evaluated = 0;
int side_effect() {
  ++g_evaluated;
  return 7;
}

// Debug output seen by the platform while the callback slot is empty.
class DebugOutput {
 public:
  // Level and callback are saved in the initialiser list, before the body empties the slot, so the
  // destructor can put both back.
  DebugOutput() : level_(GetLogPriorityLevel()), cb_(GetLogCallbackFunc()) {
    SetLogCallbackFunc(nullptr);
    zp_platform::debug_capture_begin();
  }
  ~DebugOutput() {
    // A failed ASSERT can leave a test before it calls end(); the capture is then closed here, and
    // ended_ keeps it from being closed twice.
    if (!ended_) zp_platform::debug_capture_end();
    zp_test_restore_optionals();
    SetLogCallback(cb_, level_);
  }
  std::vector<zp_platform::DebugRecord> end() {
    ended_ = true;
    return zp_platform::debug_capture_end();
  }

 private:
  int level_;
  zeltodsp_log_callback_t cb_;
  bool ended_ = false;
};

// A message is issued when its level is not above the priority. VERBOSE is held back at 3 and
// passes at 4, DEBUG is held back at 10 and passes at 11, so each threshold is pinned from both
// sides.
TEST(LogGate, LevelDecidesWhatIsIssuedAndArgumentsAreNotEvaluatedBelowIt) {
  struct Case {
    int priority;
    int level;
    bool issued;
  } cases[] = {
      {0, ZLOG_LEVEL_ERROR, true},   {0, ZLOG_LEVEL_WARNING, false}, {1, ZLOG_LEVEL_WARNING, true},
      {3, ZLOG_LEVEL_INFO, true},    {3, ZLOG_LEVEL_VERBOSE, false}, {3, ZLOG_LEVEL_DEBUG, false},
      {4, ZLOG_LEVEL_VERBOSE, true}, {10, ZLOG_LEVEL_DEBUG, false},  {11, ZLOG_LEVEL_DEBUG, true},
  };
  for (const Case& c : cases) {
    zp_test::LogCapture cap(c.priority);
    g_evaluated = 0;
    // The format's first %s takes the file name "gate", so side_effect() fills only the %d. A
    // count of exactly 1 also shows that the macro evaluates its argument once, not twice.
    ZLOG(c.level, "gate", "%s:1:value %d\n", side_effect());
    EXPECT_EQ(cap.messages().size(), c.issued ? 1u : 0u) << c.priority << "/" << c.level;
    EXPECT_EQ(g_evaluated, c.issued ? 1 : 0) << c.priority << "/" << c.level;
  }
}

TEST(LogGate, LevelIsZeroAtLoadAndSettersRoundTrip) {
  // Earlier tests of this process set the level: the level at load is read in
  // a process of its own (the test program started again for this test only).
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // The "fast" style would only fork, and the child would inherit whatever level earlier tests had
  // left.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int at_load = GetLogPriorityLevel();
        if (at_load != 0) std::fprintf(stderr, "level at load: %d\n", at_load);
        std::_Exit(at_load == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The flag holds for the whole process, so later death tests would otherwise run in this style
  // too.
  GTEST_FLAG_SET(death_test_style, style);

  const int saved = GetLogPriorityLevel();
  for (int level : {5, 0, 11}) {
    SetLogPriorityLevel(level);
    EXPECT_EQ(GetLogPriorityLevel(), level);
  }
  SetLogPriorityLevel(saved);
}

// The callback gets the unexpanded format and the arguments separately, with the file name as the
// argument of the leading %s. The capture level of 3 is just high enough to let the INFO message
// through.
TEST(LogCallback, ReceivesRawFormatAndArgumentsWithFileFirst) {
  zp_test::LogCapture cap(3);
  ZLOG_ERROR("os_fenro", "%s:1066::ERROR:Can't create fenro thread ret=%x\n", 0x2a);
  ZLOG_WARN("os_fenro", "%s:1354:WARNING:Using cooperative preemption\n");
  ZLOG_INFO("graph", "%s:77:n=%d s=%s\n", 3, "abc");
  auto m = cap.messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].level, 0);
  EXPECT_EQ(m[0].format, "%s:1066::ERROR:Can't create fenro thread ret=%x\n");
  EXPECT_EQ(m[0].text, "os_fenro:1066::ERROR:Can't create fenro thread ret=2a\n");
  EXPECT_EQ(m[1].level, 1);
  EXPECT_EQ(m[1].text, "os_fenro:1354:WARNING:Using cooperative preemption\n");
  EXPECT_EQ(m[2].level, 3);
  EXPECT_EQ(m[2].text, "graph:77:n=3 s=abc\n");
}

TEST(LogCallback, SettersAndGetters) {
  zeltodsp_log_callback_t saved = GetLogCallbackFunc();
  int saved_level = GetLogPriorityLevel();
  auto cb = [](int, const char*, va_list) {};
  // The unary plus turns the captureless lambda into a plain function pointer, which can be stored
  // in the slot and compared with what the getter returns.
  SetLogCallback(+cb, 4);
  EXPECT_EQ(GetLogCallbackFunc(), +cb);
  EXPECT_EQ(GetLogPriorityLevel(), 4);
  // Emptying the slot on its own must leave the level at 4, unlike SetLogCallback, which sets
  // both.
  SetLogCallbackFunc(nullptr);
  EXPECT_EQ(GetLogCallbackFunc(), nullptr);
  EXPECT_EQ(GetLogPriorityLevel(), 4);

  // The loader hands out SetLogCallback through the slot, so one call through it changes callback
  // and level together.
  zeltodsp_set_log_callback_t slot = nullptr;
  omv3_load_log_functions(&slot);
  ASSERT_EQ(slot, &SetLogCallback);
  slot(+cb, 2);
  EXPECT_EQ(GetLogCallbackFunc(), +cb);
  EXPECT_EQ(GetLogPriorityLevel(), 2);
  SetLogCallback(saved, saved_level);
}

TEST(LogDebugOutput, FormatsIntoTheDebugCallAndCutsAt1023) {
  DebugOutput out;
  std::string longtext(2000, 'x');
  ZLOG_ERROR("f", "%s:1:%s", longtext.c_str());
  zeltodsp_log(0, "%s:2:short\n", "f");
  auto recs = out.end();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].via, "Sedu_debug_v2");
  EXPECT_EQ(recs[0].prio, 2);
  EXPECT_EQ(recs[0].file, "log");
  EXPECT_EQ(recs[0].line, 60);
  ASSERT_EQ(recs[0].text.size(), 1023u);
  EXPECT_EQ(recs[0].text.substr(0, 4), "f:1:");
  EXPECT_EQ(recs[1].text, "f:2:short\n");
}

TEST(LogDebugOutput, FallsBackToTheOlderCallCutAt255) {
  DebugOutput out;
  // Stops the test if the newer call cannot be hidden, as the records would then come from the
  // wrong path. The destructor of DebugOutput brings the call back.
  ASSERT_EQ(zp_test_set_optional_present("Sedu_debug_v2", 0), 0);
  std::string longtext(2000, 'y');
  ZLOG_ERROR("f", "%s:1:%s", longtext.c_str());
  auto recs = out.end();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].via, "Sedu_debug");
  EXPECT_EQ(recs[0].prio, 2);
  EXPECT_EQ(recs[0].file, "log");
  EXPECT_EQ(recs[0].line, 60);
  ASSERT_EQ(recs[0].text.size(), 255u);
  EXPECT_EQ(recs[0].text, "f:1:" + std::string(251, 'y'));
}

// With neither call present the message is dropped without a record, and logging it must still
// return normally.
TEST(LogDebugOutput, NothingWhenBothDebugCallsAreAbsent) {
  DebugOutput out;
  zp_test_set_optional_present("Sedu_debug_v2", 0);
  zp_test_set_optional_present("Sedu_debug", 0);
  ZLOG_ERROR("f", "%s:1:lost\n");
  EXPECT_TRUE(out.end().empty());
}

TEST(LogForwarder, PassesThroughUnchanged) {
  zp_test::LogCapture cap(0);
  zeltodsp_log_fwd(0, "%s:9::ERROR:%d %d\n", "fwd", 1, 2);
  auto m = cap.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].format, "%s:9::ERROR:%d %d\n");
  EXPECT_EQ(m[0].text, "fwd:9::ERROR:1 2\n");
}

// The finished text travels as the argument of a plain "%s", so a percent sign in it is not read
// as a conversion. The 3008 characters of the second message arrive whole, without the cut the
// debug output makes.
TEST(LogFmt, PrefixesFileAndLineAndGoesThroughTheSink) {
  zp_test::LogCapture cap(3);
  log_fmt_message(3, "graph", 412, "{}: Started {} vec workers, {} matrix workers, {} eltwise workers", "g0", 2,
                  1, 0);
  std::string big(3000, 'z');
  log_fmt_message(0, "graph", 1, "{}", big);
  auto m = cap.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].format, "%s");
  EXPECT_EQ(m[0].text, "graph:412:g0: Started 2 vec workers, 1 matrix workers, 0 eltwise workers");
  EXPECT_EQ(m[1].text, "graph:1:" + big);
}

TEST(LogFmt, BadFormatThrowsToTheCaller) {
  zp_test::LogCapture cap(3);
  const char* text = "text";
  auto args = fmt::make_format_args(text);
  // {:d} does not accept a string, so formatting throws before the sink is reached and the
  // callback sees nothing.
  EXPECT_THROW(log_fmt_vmessage(3, "g", 1, "{:d}", args), fmt::format_error);
  EXPECT_TRUE(cap.messages().empty());
}

// The console texts of the stage timer, as the callback sees them.
class StageTest : public ::testing::Test {
 protected:
  // The stage texts are issued at level 3; a lower capture level would leave the list empty.
  zp_test::LogCapture cap{3};
  std::vector<std::string> texts() {
    std::vector<std::string> t;
    for (auto& m : cap.messages()) t.push_back(m.text);
    return t;
  }
  // cells must lie in 0 to 50, since a negative count would become a huge string length.
  static std::string bar(int cells) {
    return "[" + std::string(cells, '#') + std::string(50 - cells, ' ') + "]";
  }
};

// One of three gives 50 / 3 = 16 cells and 33%, so the second identical call draws nothing. A
// partial bar ends in \r so that the next one overwrites it, and the full bar ends in \n.
TEST_F(StageTest, ProgressBarRedrawsOnlyWhenTheCellCountChanges) {
  LogStage s;
  log_stage_start(s, "patch");
  log_progress_bar(s, 1, 3);
  log_progress_bar(s, 1, 3);
  log_progress_bar(s, 3, 3);
  auto t = texts();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], "Starting stage: patch\n");
  EXPECT_EQ(t[1], " " + bar(16) + "  33%\r");
  EXPECT_EQ(t[2], " " + bar(50) + " 100%\n");
  for (auto& m : cap.messages()) EXPECT_EQ(m.level, 3);
}

TEST_F(StageTest, EndWithoutProgressDrawsNoBarAndEndingTwicePrintsOnce) {
  LogStage s;
  log_stage_start(s, "apply");
  LogStageResult r1 = log_stage_end(s);
  // The stage is already finished, so this call prints nothing and reports 0 us, but it still
  // returns the name.
  LogStageResult r2 = log_stage_end(s);
  auto t = texts();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], "Starting stage: apply\n");
  EXPECT_EQ(t[1], "Completed stage: apply (" + std::to_string(r1.elapsed_us) + " us)\n");
  EXPECT_EQ(r1.name, "apply");
  EXPECT_GE(r1.elapsed_us, 0);
  EXPECT_EQ(r2.name, "apply");
  EXPECT_EQ(r2.elapsed_us, 0);
  EXPECT_TRUE(s.finished);
}

// The bar stood at 25 of 50 cells, so ending the stage first completes it and then prints the
// closing line. That line is compared by its beginning only, because the elapsed time varies.
TEST_F(StageTest, EndAfterPartialProgressDrawsTheFullBar) {
  LogStage s;
  log_stage_start(s, "x");
  log_progress_bar(s, 1, 2);
  log_stage_end(s);
  log_progress_bar(s, 2, 2);  // finished: nothing
  auto t = texts();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[1], " " + bar(25) + "  50%\r");
  EXPECT_EQ(t[2], " " + bar(50) + " 100%\n");
  EXPECT_EQ(t[3].rfind("Completed stage: x (", 0), 0u);
}

TEST(LogConsole, PrintsToStdoutWithoutACallback) {
  zeltodsp_log_callback_t saved = GetLogCallbackFunc();
  SetLogCallbackFunc(nullptr);
  testing::internal::CaptureStdout();
  log_console_printf("hello %d\n", 5);
  // The output is collected before the callback is put back, so the capture covers just the run
  // with an empty slot.
  std::string out = testing::internal::GetCapturedStdout();
  SetLogCallbackFunc(saved);
  EXPECT_EQ(out, "hello 5\n");
}

}  // namespace
}  // namespace log_test
