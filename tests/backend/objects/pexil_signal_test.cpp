/*
 * Drives PexilSignal through configuration, binding, waiting and release, checking return codes,
 * log lines and the state left behind. makeSignal puts each signal in a global table first,
 * because the thread function gets only a number and looks its signal up there. In the usual timed
 * set-up, option 1 followed by option 2 starts the worker, a bind then wakes it into a timed wait,
 * and a release or the timeout ends that wait. What the worker does is seen from the test thread
 * by polling its counter, the timed state or the log. A stress test at the end of the threaded
 * part shares four signals between eight threads.
 */
#include "backend/objects/pexil_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "backend/objects/pexil_graph.h"
#include "platform/test_thread.h"
#include "tests/support/ormand_log_capture.h"

namespace pexil_signal_test {
namespace {

using zelto::pexil::object::PexilGraph;
using zelto::pexil::object::PexilSignal;
using zelto::pexil::object::PexilSignalConfig;

// Worker functions find their signal by the number they are given.
constexpr uint32_t kMaxSignals = 16;
// These pointers own nothing: the unique_ptr returned by makeSignal does. A slot is therefore good
// only while its test holds that pointer, and a later test that takes the same number overwrites
// it.
std::atomic<PexilSignal*> g_signals[kMaxSignals];
// Counts the timed waits that returned 0, per signal number. makeSignal sets it back to 0, so a
// test that reuses a number can still expect exactly 1 after one wait.
std::atomic<uint32_t> g_waitsDone[kMaxSignals];

// The thread argument is the signal's number packed into a pointer, hence the cast through
// uintptr_t. Reporting back comes before the loop because the configuring thread waits for that
// report. A false return from waitForWork is the way out, and it lets signalFree join the thread.
// A timed wait with a non-zero result is not counted, and the worker goes back for more work.
void worker(void* arg) {
  const auto n = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  PexilSignal* s = g_signals[n].load();
  s->signalMainFromWorker();
  while (s->waitForWork()) {
    if (s->timedWait() == 0) g_waitsDone[n].fetch_add(1);
  }
}

// The handle is 0x100 plus the number, so signal 0 has handle 0x100, while log lines show the
// plain number. The number indexes both global arrays unchecked and must stay below kMaxSignals.
// Passing false sets a null worker function, which the refusal tests need.
std::unique_ptr<PexilSignal> makeSignal(uint32_t number, bool withWorker = true) {
  auto s = std::make_unique<PexilSignal>(0x100 + number);
  s->setWorker(withWorker ? &worker : nullptr, number);
  // The slot has to be filled before a configuration can start the thread, since the worker loads
  // it as its first step.
  g_signals[number] = s.get();
  g_waitsDone[number] = 0;
  return s;
}

// Sends one option as a list of one entry. The record and the list are locals, so they last only
// for the call. For option 2 the value is the timeout in microseconds: 60 * 1000 * 1000 is the
// minute used below.
uint64_t config(PexilSignal& s, uint32_t option, uint64_t value) {
  PexilSignalConfig c{option, 0, value};
  const PexilSignalConfig* list[1] = {&c};
  return s.setConfig(list);
}

// Polls the condition every 100 microseconds and returns at the first success, so the five-second
// limit costs time only when something is wrong. The condition may run many times and should
// change nothing. The steady clock keeps the limit independent of changes to the system time.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // One last look after the deadline, for a condition that came true during the final sleep. A
  // limit of 0 still gets this one check.
  return f();
}

TEST(PexilSignal, FreshSignalHasDefinedValues) {
  auto s = makeSignal(0);
  // Both start out different from the expected values, so the checks pass only if getConfig writes
  // both.
  uint32_t type = 0, timeout = 1;
  s->getConfig(type, timeout);
  // The type of an unconfigured signal differs from type 0. This matters later: option 2 starts a
  // worker from type 0 or 1, but not from here.
  EXPECT_EQ(type, 0x7FFFFFFFu);
  EXPECT_EQ(timeout, 0u);
  EXPECT_EQ(s->getOptionValue(), 0u);
  EXPECT_EQ(s->getAbortInfoValue(), 0x7FFFFFFFu);
  EXPECT_EQ(s->getHandle(), 0x100u);
  EXPECT_FALSE(s->isInUse());
  EXPECT_EQ(s->getAssociatedHandle(), nullptr);
}

// It is the step from type 1 to type 2 that starts the worker; option 1 alone leaves hasWorker
// false. The second config call returns after the worker has reported, so hasWorker can be checked
// at once.
TEST(PexilSignal, ConfigOneThenTwoStartsWorkerAndWaitsForReady) {
  zp_test::OrmandLogCapture log;
  auto s = makeSignal(1);
  EXPECT_EQ(config(*s, 1, 0), 0u);
  EXPECT_EQ(s->getConfigType(), 1u);
  EXPECT_FALSE(s->hasWorker());
  EXPECT_EQ(config(*s, 2, 5000), 0u);
  EXPECT_EQ(s->getConfigType(), 2u);
  EXPECT_EQ(s->getTimeout(), 5000u);
  EXPECT_TRUE(s->hasWorker());
  EXPECT_TRUE(log.contains(" <V> signal[1]: created worker from config, waiting for worker to signal back \n"));
  // The worker logs after it has reported.
  EXPECT_TRUE(eventually([&] { return log.contains(" <V> signal[1]: signaled from worker\n"); }));
  // This line comes from the thread that called config, so it needs no polling, unlike the
  // worker's own line above.
  EXPECT_TRUE(log.contains(" <V> signal[1]: config got signal from worker\n"));
  // signalFree joins the worker, which is why the worker's exit line can be checked right after it
  // without polling.
  EXPECT_EQ(s->signalFree(), 0u);
  EXPECT_FALSE(s->hasWorker());
  EXPECT_TRUE(log.contains(" <V> signal[1]: Exiting the loop as we got signalFree\n"));
}

// The timeout is a minute and the polls give up after five seconds, so the test passes only if
// release cuts the wait short.
TEST(PexilSignal, BindGraphWakesWorkerAndReleaseEndsTheRunningWait) {
  zp_test::OrmandLogCapture log;
  auto s = makeSignal(2);
  PexilGraph g("g", 0, 0);
  ASSERT_EQ(config(*s, 1, 0), 0u);
  ASSERT_EQ(config(*s, 2, 60u * 1000 * 1000), 0u);  // a minute: only release ends it
  ASSERT_EQ(s->bindGraph(&g), 0u);
  EXPECT_EQ(g.getSignalMarker(), 0x7FFFFFFFu);
  EXPECT_EQ(s->getAssociatedHandle(), &g);
  EXPECT_TRUE(log.contains(" <V> signal[2]: signaled after binding the graph\n"));
  // The worker must be inside its wait before release is called. Without this poll release could
  // come first, and neither the kWaitEnded state nor the count of one finished wait would be
  // certain.
  ASSERT_TRUE(eventually([&] { return s->timedState() == PexilSignal::kWaiting; }));
  // Set by hand so that the check after release shows the flag being cleared.
  g.setSignalAttached(true);
  EXPECT_EQ(s->release(), 0u);
  // The wait had ended before release returned.
  EXPECT_EQ(s->timedState(), PexilSignal::kWaitEnded);
  // The state is already kWaitEnded, but the worker adds to its counter only after timedWait has
  // returned, which may be later than the return of release.
  EXPECT_TRUE(eventually([&] { return g_waitsDone[2].load() == 1; }));
  EXPECT_FALSE(s->isInUse());
  EXPECT_EQ(s->getAssociatedHandle(), nullptr);
  EXPECT_FALSE(g.signalAttached());
  EXPECT_EQ(g.getSignalMarker(), 0x7FFFFFFFu);  // release leaves the marker
  EXPECT_TRUE(log.contains(" <V> signal[2]: release  done\n"));
  EXPECT_EQ(s->signalFree(), 0u);
}

// Nothing releases the signal until the count reaches 1, so only the timeout of 1 ms can end the
// wait. timedWait returns 0 in that case too, or the worker would not count it. The signal stays
// in use after the timeout, as the successful release shows.
TEST(PexilSignal, TimedWaitEndsByItsTimeout) {
  auto s = makeSignal(3);
  ASSERT_EQ(config(*s, 1, 0), 0u);
  ASSERT_EQ(config(*s, 2, 1000), 0u);
  ASSERT_EQ(s->bindContext(42), 0u);
  EXPECT_EQ(s->getBoundContext(), 42u);
  ASSERT_TRUE(eventually([&] { return g_waitsDone[3].load() == 1; }));
  EXPECT_EQ(s->timedState(), PexilSignal::kWaitEnded);
  EXPECT_EQ(s->release(), 0u);
  EXPECT_EQ(s->signalFree(), 0u);
}

// Going back from type 2 to type 1 stops the worker and drops the timeout from 1000 to 0. The
// signal can then be made timed again.
TEST(PexilSignal, ChangeToTriggerableJoinsTheWorker) {
  zp_test::OrmandLogCapture log;
  auto s = makeSignal(4);
  ASSERT_EQ(config(*s, 1, 0), 0u);
  ASSERT_EQ(config(*s, 2, 1000), 0u);
  ASSERT_TRUE(s->hasWorker());
  EXPECT_EQ(config(*s, 1, 0), 0u);
  EXPECT_FALSE(s->hasWorker());
  EXPECT_EQ(s->getConfigType(), 1u);
  EXPECT_EQ(s->getTimeout(), 0u);
  // A second timed configuration starts a fresh worker.
  EXPECT_EQ(config(*s, 2, 1000), 0u);
  EXPECT_TRUE(s->hasWorker());
  EXPECT_EQ(s->signalFree(), 0u);
}

// The codes in these tests follow a pattern: 9000 for a signal that is taken, 9001 for one that is
// not in use, 9002 for a bad argument or configuration, and 9005 for a call that does not fit the
// configured type.
TEST(PexilSignal, ReleaseOfAFreeSignalIs9001) {
  zp_test::OrmandLogCapture log;
  auto s = makeSignal(5);
  EXPECT_EQ(s->release(), 9001u);
  EXPECT_TRUE(log.contains(" <E> signal[5]: Failed to release signal, not in use\n"));
}

// The refusal does not restore the earlier type: 5 is stored although the call returns 9002. A
// missing worker function is handled differently and falls back to type 1.
TEST(PexilSignal, UnknownOptionIs9002AndStaysAsType) {
  zp_test::OrmandLogCapture log;
  auto s = makeSignal(6);
  EXPECT_EQ(config(*s, 5, 7), 9002u);
  EXPECT_EQ(s->getConfigType(), 5u);
  EXPECT_TRUE(log.contains(" <E> signal[6]: Failed to set signal config, invalid config\n"));
}

TEST(PexilSignal, ConfigRefusals) {
  zp_test::OrmandLogCapture log;
  auto s = makeSignal(7);
  const PexilSignalConfig* none[1] = {nullptr};
  EXPECT_EQ(s->setConfig(none), 9002u);
  EXPECT_TRUE(log.contains(" <E> signal[7]: config list is NULL\n"));
  // Only the low 32 bits of the option value are kept: 0x1234567890 becomes 0x34567890 and the
  // leading 0x12 is lost.
  EXPECT_EQ(config(*s, 0, 0x1234567890ull), 0u);
  EXPECT_EQ(s->getOptionValue(), 0x34567890u);
  // Any use blocks a new configuration, so the next call gets 9000 until the release.
  EXPECT_EQ(s->bindContext(1), 0u);
  EXPECT_EQ(config(*s, 1, 0), 9000u);
  EXPECT_TRUE(log.contains(" <E> signal[7]: Failed to set signal config, already in use\n"));
  EXPECT_EQ(s->release(), 0u);
  // Type 0 to 2 without a worker function: back to 1.
  auto t = makeSignal(8, false);
  EXPECT_EQ(config(*t, 1, 0), 0u);
  EXPECT_EQ(config(*t, 2, 10), 9002u);
  EXPECT_EQ(t->getConfigType(), 1u);
  EXPECT_TRUE(log.contains(" <E> signal[8]: timeoutWorkerPtr is null\n"));
  // From 2, a change to 0 changes nothing.
  auto u = makeSignal(9);
  EXPECT_EQ(config(*u, 2, 10), 0u);
  // The call returns 0 although the type stays 2, so a zero result alone does not prove that the
  // type changed.
  EXPECT_EQ(config(*u, 0, 3), 0u);
  EXPECT_EQ(u->getConfigType(), 2u);
}

// Starting from the unconfigured type, option 2 only stores the type and the timeout. Other tests
// use this path to get a timed signal with no second thread that could change its state.
TEST(PexilSignal, OptionTwoOnAFreshSignalCreatesNoWorker) {
  auto s = makeSignal(10);
  EXPECT_EQ(config(*s, 2, 777), 0u);
  EXPECT_EQ(s->getConfigType(), 2u);
  EXPECT_EQ(s->getTimeout(), 777u);
  EXPECT_FALSE(s->hasWorker());
}

// Being in use and holding a context list are two separate states. release ends the first and
// leaves the second, while releaseContextList takes out handles and ends both once the list is
// empty.
TEST(PexilSignal, ContextListBinding) {
  zp_test::OrmandLogCapture log;
  auto s = makeSignal(11);
  EXPECT_EQ(s->bindContextList({1, 2, 3}), 0u);
  EXPECT_TRUE(log.contains(" <V> signal[11]: binding context list (3 contexts) to signal done\n"));
  EXPECT_TRUE(s->isBoundToContextList());
  EXPECT_EQ(s->bindContextList({4}), 9000u);
  EXPECT_TRUE(log.contains(" <E> signal[11] already in use, failed to bind context list\n"));
  // An absent handle with others attached: still in use.
  EXPECT_EQ(s->releaseContextList({9, 1}), 0u);
  EXPECT_TRUE(s->isInUse());
  // From {1, 2, 3}, releasing {9, 1} drops 1 and ignores the unknown 9, which leaves {2, 3}. The
  // sort makes the check independent of the order in which the list is returned.
  auto left = s->getContextList();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<uint32_t>{2, 3}));
  // release leaves the list: a single bind is still refused.
  EXPECT_EQ(s->release(), 0u);
  log.clear();
  EXPECT_EQ(s->bindContext(5), 9000u);
  EXPECT_TRUE(log.contains(" <E> signal[11]: bound to a context list, cannot single-bind a context\n"));
  EXPECT_FALSE(s->isInUse());
  // The signal is already out of use here, yet binds are refused until these last two handles are
  // gone.
  EXPECT_EQ(s->releaseContextList({2, 3}), 0u);
  EXPECT_FALSE(s->isBoundToContextList());
  EXPECT_EQ(s->bindContext(5), 0u);
}

// The order of the checks shows in the codes. An unused signal of the wrong type gives 9005 from
// both timedWait and checkTrigger, so the type is looked at before the use; with the right type
// the same unused signal gives 9001.
TEST(PexilSignal, TriggerAndTimedWaitChecks) {
  zp_test::OrmandLogCapture log;
  auto s = makeSignal(12);
  ASSERT_EQ(config(*s, 1, 0), 0u);
  EXPECT_EQ(s->checkTrigger(), 9001u);
  EXPECT_TRUE(log.contains(" <E> Failed to trigger signal, not in use\n"));
  EXPECT_EQ(s->timedWait(), 9005u);
  EXPECT_TRUE(log.contains(" <E> signal[12]: Invalid option for timed trigger\n"));
  // Takes the signal without binding anything to it. A second call gets 9000, so the call cannot
  // be repeated before a release.
  EXPECT_EQ(s->signalTryGetControl(), 0u);
  EXPECT_EQ(s->signalTryGetControl(), 9000u);
  EXPECT_TRUE(log.contains(" <E> Failed to signalTryGetControl, already in use\n"));
  EXPECT_EQ(s->checkTrigger(), 0u);
  EXPECT_EQ(s->release(), 0u);

  auto t = makeSignal(13);
  ASSERT_EQ(config(*t, 2, 60u * 1000 * 1000), 0u);  // no worker on this path
  EXPECT_EQ(t->checkTrigger(), 9005u);
  EXPECT_TRUE(log.contains(" <E> Failed to trigger signal. This config cannot be triggered\n"));
  EXPECT_EQ(t->timedWait(), 9001u);
  ASSERT_EQ(t->bindContext(3), 0u);
  // No wait is running, so release leaves the state at kReleased instead of kWaitEnded.
  ASSERT_EQ(t->release(), 0u);
  EXPECT_EQ(t->timedState(), PexilSignal::kReleased);
  // State 3 skips the minute-long wait.
  ASSERT_EQ(t->signalTryGetControl(), 0u);
  auto start = std::chrono::steady_clock::now();
  // timedWait needs a signal in use. signalTryGetControl provides that without arming the wait
  // again, whereas a bind would arm it and make this call last the full minute.
  EXPECT_EQ(t->timedWait(), 0u);
  // Half of the configured minute: generous for a slow machine, yet still short enough to tell a
  // skipped wait from a real one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(t->timedState(), PexilSignal::kWaitEnded);
}

// Configuration succeeds because a fresh signal starts no worker; the null function is caught at
// each bind. A refused bind must leave no trace, so the marker, the context, the list and the
// async flag are checked as well as the code.
TEST(PexilSignal, TimedSignalWithoutWorkerFunctionRefusesBinds) {
  zp_test::OrmandLogCapture log;
  auto s = makeSignal(14, false);
  ASSERT_EQ(config(*s, 2, 10), 0u);
  PexilGraph g("g", 0, 0);
  EXPECT_EQ(s->bindGraph(&g), 9002u);
  EXPECT_EQ(g.getSignalMarker(), 0u);
  EXPECT_FALSE(s->isInUse());
  EXPECT_TRUE(log.contains(" <E> signal[14]: Invalid argument: timeout function pointer can't be null\n"));
  EXPECT_EQ(s->bindContext(1), 9002u);
  EXPECT_EQ(s->getBoundContext(), 0u);
  EXPECT_EQ(s->bindContextList({1}), 9002u);
  EXPECT_FALSE(s->isBoundToContextList());
  EXPECT_EQ(s->bindGraphAsync(&g), 9002u);
  EXPECT_FALSE(s->isAsyncBound());
  EXPECT_FALSE(s->isInUse());
}

TEST(PexilSignal, AbortSignalInfo) {
  zp_test::OrmandLogCapture log;
  auto s = makeSignal(15);
  // Without a graph there is no abort map to update.
  EXPECT_EQ(s->updateAbortSignalInfo(1, 2), 9002u);
  EXPECT_TRUE(log.contains(" <E> signal[15]: no graph attached, cannot update abort signal info\n"));
  PexilGraph g("g", 0, 0);
  ASSERT_EQ(s->bindGraphAsync(&g), 0u);
  EXPECT_TRUE(s->isAsyncBound());
  EXPECT_EQ(g.getSignalMarker(), 0u);
  // Any value other than 0x7FFFFFFF would do: it makes the reset by the next call visible.
  s->setAbortInfoValue(5);
  EXPECT_EQ(s->updateAbortSignalInfo(0x1111111122222222ull, 0x3333333344444444ull), 0u);
  EXPECT_EQ(s->getAbortInfoValue(), 0x7FFFFFFFu);
  // Presence is checked first because indexing a standard map inserts a missing key with the value
  // false, and the next check would then pass without the update having added it.
  ASSERT_EQ(g.abortMap().count(0x3333333344444444ull), 1u);
  EXPECT_FALSE(g.abortMap()[0x3333333344444444ull]);
  EXPECT_EQ(s->getStateFlag(), 0);
  uint32_t id[4];
  s->copyIdentity(id);
  // Each 64-bit argument is stored as two words, low half first: 0x1111111122222222 gives
  // 0x22222222 and then 0x11111111.
  EXPECT_EQ(id[0], 0x22222222u);
  EXPECT_EQ(id[1], 0x11111111u);
  EXPECT_EQ(id[2], 0x44444444u);
  EXPECT_EQ(id[3], 0x33333333u);
  // Present key: the flag inverts, the map stays.
  EXPECT_EQ(s->updateAbortSignalInfo(1, 0x3333333344444444ull), 0u);
  EXPECT_EQ(s->getStateFlag(), 1);
  EXPECT_EQ(g.abortMap().size(), 1u);
  // Returns the previous value. It gives 0 although the state flag was just 1, so the two are
  // separate values.
  EXPECT_EQ(s->exchangeState(7), 0);
  EXPECT_EQ(s->exchangeState(0), 7);
  EXPECT_EQ(s->release(), 0u);
  EXPECT_EQ(s->getStateFlag(), 0);
  EXPECT_FALSE(s->isAsyncBound());
}

// Eight threads attach, release and reconfigure four timed signals; a watchdog
// ends the process if any of them stops making progress.
TEST(PexilSignalThreads, EightThreadsBindReleaseAndReconfigure) {
  zp_test::OrmandLogCapture quiet(0);
  constexpr int kSignals = 4;
  constexpr int kThreads = 8;
  // Each thread runs this many operations, which makes 80,000 by default; ZP_SIGNAL_ROUNDS
  // replaces the count.
  int rounds = 10000;
  if (const char* r = std::getenv("ZP_SIGNAL_ROUNDS")) rounds = std::atoi(r);
  std::vector<std::unique_ptr<PexilSignal>> signals;
  std::vector<std::unique_ptr<PexilGraph>> graphs;
  for (int i = 0; i < kSignals; ++i) {
    signals.push_back(makeSignal(i));
    graphs.push_back(std::make_unique<PexilGraph>("g", 0, 0));
    ASSERT_EQ(config(*signals[i], 1, 0), 0u);
    // With 200 microseconds, waits can end by their timeout as well as by a release while the
    // threads run.
    ASSERT_EQ(config(*signals[i], 2, 200), 0u);
  }
  std::atomic<int> progress{0};
  std::atomic<bool> done{false};
  // A polling watchdog (no condition variable of its own for the thread
  // checker to follow): every 120 s the progress count must have moved.
  std::thread watchdog([&] {
    // Starting at -1 makes the first comparison differ even when progress is still 0, so threads
    // stuck from the very beginning are reported at the second check, after about 240 s.
    int last = -1;
    auto due = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done) {
      // The short sleep lets the watchdog notice done within about 50 ms, so joining it does not
      // take up to 120 s.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (std::chrono::steady_clock::now() < due) continue;
      const int now = progress.load();
      if (now == last) {
        std::fprintf(stderr, "signal stress: no progress for 120 s (deadlock or lost wake-up)\n");
        // Stuck threads could never be joined, so an ordinary test failure would never be
        // reported; ending the process is the way to make the stall visible.
        std::abort();
      }
      last = now;
      due = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Fixed seeds, 1234 to 1241, give each thread the same series of choices in every run; only
      // the interleaving differs.
      std::mt19937 rng(1234 + t);
      for (int r = 0; r < rounds; ++r) {
        int i = rng() % kSignals;
        PexilSignal& s = *signals[i];
        // Results are ignored because refusals such as 9000 and 9001 are normal when threads
        // compete for a signal. What counts is that each call returns.
        switch (rng() % 8) {
          case 0: s.bindGraph(graphs[i].get()); break;
          case 1: s.bindContext(r + 1); break;
          case 2: s.bindContextList({1u, 2u}); break;
          // Needed beside plain release, which leaves a context list in place: without this case a
          // signal once bound to a list would refuse binds from then on.
          case 3: s.releaseContextList({1u, 2u}); break;
          case 4:
          case 5: s.release(); break;
          case 6: config(s, 1, 0); break;
          case 7: config(s, 2, 200); break;
        }
        progress.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Set after the joins, so the watchdog also covers threads that hang on their way out.
  done = true;
  watchdog.join();
  EXPECT_EQ(progress.load(), kThreads * rounds);
  for (auto& s : signals) {
    // The list goes first because release would leave it, and signalFree comes last to join the
    // worker. The graphs are declared after the signals and so are destroyed before them; release
    // drops the pointer to the graph while it is still alive.
    s->releaseContextList({1u, 2u});
    s->release();
    s->signalFree();
    EXPECT_FALSE(s->hasWorker());
  }
}

// A worker the RTOS refuses to start is a failed start (1002), whatever status
// the thread layer gave; the type falls back to triggerable and no worker stays.
TEST(PexilSignal, AWorkerThatCannotStartIs1002AndLeavesTypeOne) {
  zp_test::OrmandLogCapture log;
  auto s = makeSignal(10);
  ASSERT_EQ(config(*s, 1, 0), 0u);
  // Fails one thread creation only, so the later switch in this test can succeed.
  zp_platform::thread_fail_next_create(-1);
  EXPECT_EQ(config(*s, 2, 1000), 1002u);
  EXPECT_EQ(s->getConfigType(), 1u);
  EXPECT_FALSE(s->hasWorker());
  EXPECT_TRUE(log.contains(" <E> signal[10]: Unable to start worker thread, err 1\n"));
  EXPECT_TRUE(log.contains(" <E> signal[10]: Unable to create worker thread from config.\n"));
  // The refusal comes before the wait for the worker's report; a caller that went on to wait would
  // have no worker to wake it.
  EXPECT_FALSE(log.contains(" <V> signal[10]: created worker from config, waiting for worker to signal back \n"));
  // The refusal left nothing behind: the next switch starts a worker.
  EXPECT_EQ(config(*s, 2, 1000), 0u);
  EXPECT_TRUE(s->hasWorker());
  EXPECT_EQ(s->signalFree(), 0u);
  EXPECT_FALSE(s->hasWorker());
}

// The list binding ends with its last context: the signal is free again and
// its abort state is cleared; earlier releases keep it in use.
TEST(PexilSignal, TheLastListedContextReleasesTheSignal) {
  zp_test::OrmandLogCapture log;
  auto s = makeSignal(11);
  ASSERT_EQ(s->bindContextList({1, 2}), 0u);
  // Plants a non-zero value so that the exchange after the last release can show it was cleared.
  EXPECT_EQ(s->exchangeState(5), 0);
  EXPECT_EQ(s->releaseContextList({1}), 0u);
  EXPECT_TRUE(s->isInUse());
  EXPECT_TRUE(s->isBoundToContextList());
  EXPECT_FALSE(log.contains("list release done"));
  EXPECT_EQ(s->releaseContextList({2}), 0u);
  EXPECT_FALSE(s->isInUse());
  EXPECT_FALSE(s->isBoundToContextList());
  EXPECT_EQ(s->exchangeState(0), 0) << "the exchanged state was cleared";
  EXPECT_EQ(log.count(" <V> signal[11]: list release done, signal now idle\n"), 1u);
  // Nothing left to release: no second line.
  EXPECT_EQ(s->releaseContextList({2}), 0u);
  EXPECT_EQ(log.count(" <V> signal[11]: list release done, signal now idle\n"), 1u);
  EXPECT_EQ(s->bindContext(3), 0u);
}

// A timed list binding wakes the worker; releasing the last context returns
// only once the worker's timed wait has ended.
TEST(PexilSignal, TheLastListReleaseEndsARunningTimedWait) {
  zp_test::OrmandLogCapture log;
  auto s = makeSignal(12);
  ASSERT_EQ(config(*s, 1, 0), 0u);
  ASSERT_EQ(config(*s, 2, 60u * 1000 * 1000), 0u);  // a minute: only the release ends it
  ASSERT_EQ(s->bindContextList({7, 8}), 0u);
  EXPECT_TRUE(log.contains(" <V> signal[12]: signaled after binding the context list\n"));
  ASSERT_TRUE(eventually([&] { return s->timedState() == PexilSignal::kWaiting; }));
  EXPECT_EQ(s->releaseContextList({7, 8}), 0u);
  EXPECT_EQ(s->timedState(), PexilSignal::kWaitEnded);
  EXPECT_TRUE(eventually([&] { return g_waitsDone[12].load() == 1; }));
  EXPECT_FALSE(s->isInUse());
  EXPECT_EQ(s->signalFree(), 0u);
  EXPECT_FALSE(s->hasWorker());
}

// signalFree acts on timed signals only; without a worker it says so.
TEST(PexilSignal, FreeingAndSwitchingWithoutAWorker) {
  zp_test::OrmandLogCapture log;
  const char kNoWorker[] = " <V> signal[13]: no worker thread to join\n";
  auto s = makeSignal(13);
  // A fresh signal is not timed, so signalFree returns 0 without looking for a worker and writes
  // no line.
  EXPECT_EQ(s->signalFree(), 0u);
  EXPECT_EQ(log.count(kNoWorker), 0u);
  ASSERT_EQ(config(*s, 2, 50), 0u);  // a fresh signal: type 2 without a worker
  EXPECT_EQ(s->signalFree(), 0u);
  EXPECT_EQ(log.count(kNoWorker), 1u);
  EXPECT_EQ(s->getConfigType(), 2u) << "signalFree keeps the type";
  // Type 0 to 1: the stop finds no worker either, and the timeout goes to 0.
  auto t = makeSignal(14);
  ASSERT_EQ(config(*t, 0, 9), 0u);
  // A stored type 0 is not the same as an unconfigured signal: from here option 2 starts a worker,
  // even with a timeout of 0.
  ASSERT_EQ(config(*t, 2, 0), 0u) << "type 0 to 2 is a switch to timed";
  EXPECT_TRUE(t->hasWorker());
  ASSERT_EQ(config(*t, 1, 0), 0u);
  EXPECT_FALSE(t->hasWorker());
  auto u = makeSignal(15);
  ASSERT_EQ(config(*u, 0, 9), 0u);
  log.clear();
  ASSERT_EQ(config(*u, 1, 0), 0u);
  EXPECT_EQ(log.count(" <V> signal[15]: no worker thread to join\n"), 1u);
  EXPECT_EQ(u->getConfigType(), 1u);
  EXPECT_EQ(u->getTimeout(), 0u);
}

// An asynchronous graph binding neither re-arms the timed wait nor wakes the
// worker, and sets no marker on the graph.
TEST(PexilSignal, AnAsyncBindLeavesTheTimedStateAlone) {
  zp_test::OrmandLogCapture log;
  auto s = makeSignal(9);
  ASSERT_EQ(config(*s, 2, 60u * 1000 * 1000), 0u);  // timed, no worker on this path
  ASSERT_EQ(s->bindContext(1), 0u);
  // With no worker to begin the wait, the state stays at kArmed and can be checked without a race.
  EXPECT_EQ(s->timedState(), PexilSignal::kArmed);
  ASSERT_EQ(s->release(), 0u);
  EXPECT_EQ(s->timedState(), PexilSignal::kReleased);
  PexilGraph g("g", 0, 0);
  // Emptied so that the broad search for "signaled after" sees only what the asynchronous bind
  // writes.
  log.clear();
  ASSERT_EQ(s->bindGraphAsync(&g), 0u);
  EXPECT_EQ(s->timedState(), PexilSignal::kReleased);
  EXPECT_EQ(g.getSignalMarker(), 0u);
  EXPECT_TRUE(log.contains(" <V> signal[9]: binding to graph-async done\n"));
  EXPECT_FALSE(log.contains("signaled after"));
  // The synchronous binding does both.
  ASSERT_EQ(s->release(), 0u);
  ASSERT_EQ(s->bindGraph(&g), 0u);
  EXPECT_EQ(s->timedState(), PexilSignal::kArmed);
  EXPECT_EQ(g.getSignalMarker(), 0x7FFFFFFFu);
  EXPECT_TRUE(log.contains(" <V> signal[9]: signaled after binding the graph\n"));
  ASSERT_EQ(s->release(), 0u);
}

}  // namespace
}  // namespace pexil_signal_test
