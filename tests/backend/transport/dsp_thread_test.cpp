/*
 * Runs small worker functions through the thread wrapper and checks what start and join return,
 * which attributes reach the RTOS and what is logged. A thread object gets its function, argument
 * and name at construction; start creates the RTOS thread, and join ends the round so that the
 * same object can be started again. Workers report through the argument pointer into locals of the
 * test, so join has to come before those go out of scope. Sleeping and timestamps are checked on
 * the virtual clock, which is switched off again afterwards.
 */
#include "backend/transport/dsp_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "backend/transport/dsp_sync.h"
#include "backend/transport/process_settings.h"
#include "platform/test_clock.h"
#include "platform/test_signal.h"
#include "platform/test_thread.h"
#include "tests/support/ormand_log_capture.h"

namespace dsp_thread_test {
namespace {

using zelto::DspThread;
using zelto::DspThreadBase;
using zelto::DspTimestamp;

void count_up(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

struct Named {
  std::string name;
  std::string created;  // the RTOS attribute name
};

TEST(DspThread, StartsAtPriority254OnItsOwnStackWithTheNameCutTo15) {
  // The first name has 19 characters and loses the last four; the empty and the short one pass
  // unchanged.
  const Named cases[] = {{"twenty_characters_x", "twenty_characte"}, {"", ""}, {"poll", "poll"}};
  for (const Named& c : cases) {
    std::atomic<int> runs{0};
    DspThread t(count_up, &runs, c.name);
    ASSERT_EQ(t.start(), 0u) << c.name;
    fenro_thread_attr a = zp_platform::thread_last_attr();
    EXPECT_EQ(t.join(), 0u);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_STREQ(a.name, c.created.c_str());
    EXPECT_EQ(a.priority, 254);
    EXPECT_EQ(a.stack_size, 16384u);
    EXPECT_NE(a.stack_addr, nullptr);
  }
}

// Keeps the worker alive until the test sets the flag, so that a second start surely meets a
// running thread.
void wait_for_flag(void* arg) {
  auto* go = static_cast<std::atomic<bool>*>(arg);
  while (!go->load()) std::this_thread::yield();
}

TEST(DspThread, ASecondStartFailsAndAJoinedThreadStartsAgain) {
  zp_test::OrmandLogCapture log(3);
  std::atomic<bool> go{false};
  DspThread t(wait_for_flag, &go, "again");
  ASSERT_EQ(t.start(), 0u);
  // Sampled after the first start, so an equal count later shows that the second start was turned
  // down before any create call.
  unsigned creates = zp_platform::thread_create_calls();
  EXPECT_EQ(t.start(), 2u);
  EXPECT_EQ(zp_platform::thread_create_calls(), creates) << "the running thread is left alone";
  EXPECT_TRUE(log.contains(" <E> exits with 2, thread already started\n"));
  go = true;
  EXPECT_EQ(t.join(), 0u);
  EXPECT_TRUE(log.contains(" <I> fenro_thread_join status 0 \n"));
  // The flag is still true, so this second run ends at once.
  EXPECT_EQ(t.start(), 0u);
  EXPECT_EQ(t.join(), 0u);
}

TEST(DspThread, JoiningAThreadTheRtosNoLongerKnowsGives5) {
  zp_test::OrmandLogCapture log(3);
  std::atomic<int> runs{0};
  DspThread t(count_up, &runs, "gone");
  ASSERT_EQ(t.start(), 0u);
  ASSERT_EQ(t.join(), 0u);
  EXPECT_EQ(t.join(), 5u);
  EXPECT_TRUE(log.contains(" <I> fenro_thread_join status 30 \n"));
  EXPECT_TRUE(log.contains(" <E> exits with 5, thread no longer exists\n"));
  EXPECT_EQ(t.start(), 0u) << "the started flag was cleared";
  EXPECT_EQ(t.join(), 0u);
  // Two successful starts, two runs: the failed join in between neither ran nor lost one.
  EXPECT_EQ(runs.load(), 2);
}

TEST(DspThread, ARefusedCreateGives1AndLeavesItUnstarted) {
  zp_test::OrmandLogCapture log(1);
  std::atomic<int> runs{0};
  DspThread t(count_up, &runs, "refused");
  // The refusal applies to the next create alone, which is why the following start on the same
  // object succeeds and runs is 1, not 2.
  zp_platform::thread_fail_next_create(22);
  EXPECT_EQ(t.start(), 1u);
  EXPECT_TRUE(log.contains(" <E> exits with 1, fail to create thread\n"));
  EXPECT_EQ(t.start(), 0u);
  EXPECT_EQ(t.join(), 0u);
  EXPECT_EQ(runs.load(), 1);
}

void throw_runtime(void*) { throw std::runtime_error("bad blob"); }
// An int has no what(), so this takes the path that logs just the thread's name.
void throw_int(void*) { throw 7; }

TEST(DspThread, AnExceptionIsLoggedWithTheNameAndEndsOnlyTheThread) {
  zp_test::OrmandLogCapture log(1);
  DspThread a(throw_runtime, nullptr, "loader");
  DspThread b(throw_int, nullptr, "odd");
  ASSERT_EQ(a.start(), 0u);
  ASSERT_EQ(b.start(), 0u);
  EXPECT_EQ(a.join(), 0u);
  EXPECT_EQ(b.join(), 0u);
  EXPECT_TRUE(log.contains(" <E> exception in thread \"loader\": bad blob\n"));
  EXPECT_TRUE(log.contains(" <E> unknown exception in thread \"odd\"\n"));
}

void exit_early(void* arg) {
  // The store has to come first, since exitCurrent ends the thread and does not return to this
  // function.
  static_cast<std::atomic<int>*>(arg)->store(1);
  DspThreadBase::exitCurrent();
}

TEST(DspThread, AThreadThatEndsItselfIsJoinedTheSameWay) {
  std::atomic<int> ran{0};
  DspThread t(exit_early, &ran, "self_exit");
  ASSERT_EQ(t.start(), 0u);
  EXPECT_EQ(t.join(), 0u);
  EXPECT_EQ(ran.load(), 1);
}

std::atomic<int> g_first_cb{0};
void first_cb(const char* format, int32_t, uint64_t, va_list) {
  // Comparing the whole format string keeps other log lines that pass through the callback out of
  // the count.
  if (std::strcmp(format, " <I> from the worker\n") == 0) g_first_cb.fetch_add(1);
}
void log_level3(void*) { OrmandLog::log(3, " <I> from the worker\n"); }

// The worker installs what its creator had at construction (the settings are
// the process's, so the creator sees them again afterwards too).
TEST(DspThread, RunsWithTheCreatorsLogSettings) {
  g_first_cb = 0;
  OrmandLog::setCallback(first_cb);
  OrmandLog::setLevel(3);
  // Callback and level have to be in place before this line, because construction is the moment
  // the worker's settings are taken.
  auto t = std::make_unique<DspThread>(log_level3, nullptr, "logger");
  {
    zp_test::OrmandLogCapture later(1);  // another callback and a level that drops 3
    ASSERT_EQ(t->start(), 0u);
    ASSERT_EQ(t->join(), 0u);
    EXPECT_FALSE(later.contains("from the worker"));
  }
  EXPECT_EQ(g_first_cb.load(), 1);
  OrmandLog::clear();
}

struct PriorityResult {
  int32_t before = 0, after = 0;
  // Starting at 9, a value neither call is expected to give, shows that 0 and 6 were really
  // written.
  uint32_t ok = 9, refused = 9;
};

void change_priority(void* arg) {
  auto* r = static_cast<PriorityResult*>(arg);
  r->before = DspThreadBase::getCurrentPriority();
  r->ok = DspThreadBase::setCurrentPriority(100);
  r->after = DspThreadBase::getCurrentPriority();
  r->refused = DspThreadBase::setCurrentPriority(300);
}

TEST(DspThread, ChangesItsOwnPriority) {
  zp_test::OrmandLogCapture log(1);
  PriorityResult r;
  DspThread t(change_priority, &r, "prio");
  ASSERT_EQ(t.start(), 0u);
  ASSERT_EQ(t.join(), 0u);
  EXPECT_EQ(r.before, 254);
  EXPECT_EQ(r.ok, 0u);
  EXPECT_EQ(r.after, 100);
  EXPECT_EQ(r.refused, 6u);
  // One line in total: the accepted change to 100 logs nothing at this level. The prefix match
  // below leaves the end of the line open.
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_EQ(log.texts()[0].rfind(" <E> Unable to set priority 300 for the thread ", 0), 0u);
}

TEST(DspThread, UndefinedCodesAreDistinct) {
  EXPECT_EQ(zelto::kDspUndefined, 2147483647u);
  EXPECT_EQ(DspThreadBase::kPriority, 254);
}

TEST(SleepMicroseconds, FollowsTheVirtualClock) {
  zp_platform::clock_use_virtual(true, 0);
  std::atomic<bool> done{false};
  uint64_t begun = zp_platform::signal_waits_begun();
  std::thread t([&] {
    DspThreadBase::sleepMicroseconds(500);
    done = true;
  });
  ASSERT_TRUE(zp_platform::signal_await_idle(begun + 1));
  // At 499 of 500 microseconds the sleeper must go back to waiting; the one further microsecond
  // below completes the time.
  zp_platform::clock_advance_us(499);
  ASSERT_TRUE(zp_platform::signal_await_idle(begun + 1));
  EXPECT_FALSE(done.load());
  zp_platform::clock_advance_us(1);
  t.join();
  EXPECT_TRUE(done.load());
  zp_platform::clock_use_virtual(false);
  sleepMicroseconds(0);
}

TEST(DspTimestamp, MicrosecondsOfTheTimer) {
  // 192 ticks make 10 microseconds, so 191 ticks are about 9.95 and are cut to 9, not rounded.
  EXPECT_EQ(DspTimestamp::ticksToMicroseconds(192), 10u);
  EXPECT_EQ(DspTimestamp::ticksToMicroseconds(191), 9u);
  zp_platform::clock_use_virtual(true, 1000);
  DspTimestamp a, b;
  a.setNow();
  zp_platform::clock_advance_us(2500);
  b.setNow();
  zp_platform::clock_use_virtual(false);
  EXPECT_EQ(a.microseconds(), 1000u);
  EXPECT_EQ(b.since(a), 2500u);
  // The difference is unsigned; 1000 - 3500 would wrap to a huge duration, so a reversed pair
  // gives 0.
  EXPECT_EQ(a.since(b), 0u) << "a start after the end";
  b.clear();
  EXPECT_EQ(b.microseconds(), 0u);
}

}  // namespace
}  // namespace dsp_thread_test
