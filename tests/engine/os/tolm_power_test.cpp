#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/os/tolm_power.h"
#include "os_api.h"
#include "platform/test_clock.h"
#include "platform/test_control.h"
#include "platform/test_power.h"
#include "platform/test_signal.h"
#include "platform/test_thread.h"
#include "tests/support/log_capture.h"

namespace tolm_power_test {
namespace {

using trisk::PerfHysteresis;

bool has_format(const zp_test::LogCapture& cap, const std::string& fmt) {
  for (const auto& m : cap.messages())
    if (m.format == fmt) return true;
  return false;
}

// The request a stand-in recorded must be a Tolm switch and nothing else.
void expect_tolm_request(const zp_platform::PowerRequestRecord& r, void* context, bool on) {
  EXPECT_EQ(r.context, context);
  uint32_t type;
  std::memcpy(&type, r.bytes, 4);
  EXPECT_EQ(type, 14u);
  EXPECT_EQ(r.bytes[8], 1);
  EXPECT_EQ(r.bytes[9], on ? 1 : 0);
  for (unsigned i = 0; i < sizeof r.bytes; ++i) {
    if (i != 0 && i != 8 && i != 9) {
      EXPECT_EQ(r.bytes[i], 0) << "byte " << i;
    }
  }
}

// Direct mode: the entry points without hysteresis.
class TolmDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    zp_platform::power_reset();
    ASSERT_EQ(nn_os_init_perf_hysteresis(false), 0);
  }
  void TearDown() override {
    zp_test_restore_optionals();
    zp_platform::power_reset();
  }
};

TEST_F(TolmDirect, EveryVoteGoesStraightToThePlatformWithTheCallersContext) {
  zp_test::LogCapture cap(11);
  int graph_a = 0, graph_b = 0;
  unsigned threads = zp_platform::thread_create_calls();
  EXPECT_EQ(nn_os_tolm_power_on(&graph_a), 0);
  EXPECT_TRUE(zp_platform::power_tolm_on());
  EXPECT_EQ(nn_os_tolm_power_off(&graph_b), 0);
  EXPECT_FALSE(zp_platform::power_tolm_on());
  auto reqs = zp_platform::power_requests();
  ASSERT_EQ(reqs.size(), 2u);
  expect_tolm_request(reqs[0], &graph_a, true);
  expect_tolm_request(reqs[1], &graph_b, false);
  EXPECT_EQ(zp_platform::thread_create_calls(), threads) << "no thread without hysteresis";
  EXPECT_TRUE(cap.contains("os_fenro:288:PEXIL_PERF: tolm powered on with no hysteresis\n"));
  EXPECT_TRUE(cap.contains("os_fenro:307:PEXIL_PERF: tolm powered off with no hysteresis\n"));
  EXPECT_EQ(nn_os_deinit_perf_hysteresis(), 0);
}

TEST_F(TolmDirect, APlatformFailureIsLoggedAndReturned) {
  zp_test::LogCapture cap;
  int graph = 0;
  zp_platform::power_fail_next_set(0x1234);
  EXPECT_EQ(nn_os_tolm_power_off(&graph), 0x1234);
  EXPECT_TRUE(cap.contains("nn_rsrc_perf:47::ERROR:PEXIL_PERF: couldn't power tolm enable 0 ret=1234\n\n"));
  EXPECT_TRUE(cap.contains("os_fenro:305::ERROR:PEXIL_PERF: couldn't power off tolm ret=1234\n"));
  zp_platform::power_fail_next_set(0x55);
  EXPECT_EQ(nn_os_tolm_power_on(&graph), 0x55);
  EXPECT_TRUE(cap.contains("nn_rsrc_perf:47::ERROR:PEXIL_PERF: couldn't power tolm enable 1 ret=55\n\n"));
}

TEST_F(TolmDirect, AMissingPowerCallIsUnsupported) {
  zp_test::LogCapture cap;
  ASSERT_EQ(zp_test_set_optional_present("Sedu_power_set", 0), 0);
  int graph = 0;
  EXPECT_EQ(static_cast<unsigned>(nn_os_tolm_power_on(&graph)), 0x80000404u);
  EXPECT_TRUE(zp_platform::power_requests().empty());
}

TEST_F(TolmDirect, DestroyingAClient) {
  zp_test::LogCapture cap(11);
  int graph = 0;
  EXPECT_EQ(nn_os_destroy_client(&graph), 0);
  ASSERT_EQ(zp_platform::power_destroyed_clients().size(), 1u);
  EXPECT_EQ(zp_platform::power_destroyed_clients()[0], &graph);
  EXPECT_TRUE(cap.contains("os_fenro:319:destroying tolm sedu client\n"));
  EXPECT_FALSE(has_format(cap, "%s:317::ERROR:error destroying sedu client. context_id %p result %d\n"));

  zp_platform::power_fail_next_destroy(-3);
  EXPECT_EQ(nn_os_destroy_client(&graph), -3);
  ASSERT_EQ(zp_test_set_optional_present("Sedu_power_destroy_client", 0), 0);
  cap.clear();
  EXPECT_EQ(static_cast<unsigned>(nn_os_destroy_client(&graph)), 0x8000046cu);
  char expect[128];
  std::snprintf(expect, sizeof expect, "os_fenro:317::ERROR:error destroying sedu client. context_id %p result %d\n",
                static_cast<void*>(&graph), static_cast<int>(0x8000046cu));
  EXPECT_TRUE(cap.contains(expect));
  EXPECT_TRUE(cap.contains("os_fenro:319:destroying tolm sedu client\n")) << "logged on failure too";
  EXPECT_EQ(zp_platform::power_destroyed_clients().size(), 2u);
}

TEST(TolmClock, ClockVotesOnlyWarn) {
  zp_test::LogCapture cap(1);
  EXPECT_EQ(nn_os_set_clk_level(3), 0);
  EXPECT_EQ(nn_os_set_clk_tolm(3), 0);
  EXPECT_EQ(os_deinit(0), 0);
  auto m = cap.messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].text, "os_fenro:1170:WARNING:Voting for clocks is not enabled by default\n");
  EXPECT_EQ(m[1].text, "os_fenro:1221:WARNING:Voting for clocks is not enabled by default\n");
  EXPECT_EQ(m[2].text,
            "os_fenro:1263:WARNING:Voting for clocks and mem_grow_size is not enabled by default, no need to deinit\n");
}

// Hysteresis on a virtual clock: the test moves time and waits until the
// thread sleeps again before it looks.
class TolmHysteresis : public ::testing::Test {
 protected:
  void SetUp() override {
    zp_platform::power_reset();
    zp_platform::clock_use_virtual(true, 1000);
    cap_ = std::make_unique<zp_test::LogCapture>(11);
    h_ = std::make_unique<PerfHysteresis>();
  }
  void TearDown() override {
    h_.reset();
    cap_.reset();
    zp_platform::clock_use_virtual(false);
    zp_test_restore_optionals();
    zp_platform::power_reset();
  }

  // Runs `step` and returns once the hysteresis thread sleeps in a new wait.
  template <class F>
  void then_idle(F step) {
    uint64_t begun = zp_platform::signal_waits_begun();
    step();
    ASSERT_TRUE(zp_platform::signal_await_idle(begun + 1)) << "the thread did not wait again";
  }
  void start() {
    then_idle([&] { ASSERT_EQ(h_->command(PerfHysteresis::kAddClient), 0); });
    ASSERT_TRUE(h_->thread_running());
  }
  void vote_on() {
    then_idle([&] { ASSERT_EQ(h_->command(PerfHysteresis::kVoteOn), 0); });
  }
  // The thread runs, one vote powered the unit on and was taken back.
  void start_powered_without_votes() {
    start();
    vote_on();
    ASSERT_EQ(h_->command(PerfHysteresis::kVoteOff), 0);
  }
  // Moves the clock by us; when the move ends the thread's wait, waits until it sleeps again.
  void advance(uint64_t us, bool ends_wait) {
    if (ends_wait) {
      then_idle([&] { zp_platform::clock_advance_us(us); });
    } else {
      zp_platform::clock_advance_us(us);
      ASSERT_TRUE(zp_platform::signal_await_idle(0));
    }
  }
  bool unit_on() const { return zp_platform::power_tolm_on(); }

  std::unique_ptr<zp_test::LogCapture> cap_;
  std::unique_ptr<PerfHysteresis> h_;
};

TEST_F(TolmHysteresis, TheFirstClientStartsTheThreadWithTheCallersPriority) {
  int32_t saved = 0;
  nn_os_get_current_thread_priority(&saved);
  ASSERT_EQ(nn_os_set_current_thread_priority(150), 0);
  unsigned calls = zp_platform::thread_create_calls();
  start();
  nn_os_set_current_thread_priority(static_cast<unsigned>(saved));
  fenro_thread_attr a = zp_platform::thread_last_attr();
  EXPECT_STREQ(a.name, "PEXIL_PERF");
  EXPECT_EQ(a.stack_size, 8192u);
  EXPECT_NE(a.stack_addr, nullptr);
  EXPECT_EQ(a.priority, 150);
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:174:Starting perf hysteresis thread.\n"));
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:249:PEXIL_PERF: tolm client added 1\n"));
  EXPECT_EQ(h_->command(PerfHysteresis::kAddClient), 0);
  EXPECT_EQ(h_->clients(), 2u);
  EXPECT_EQ(zp_platform::thread_create_calls(), calls + 1) << "one thread for all clients";
  EXPECT_EQ(h_->command(PerfHysteresis::kRemoveClient), 0);
  EXPECT_TRUE(h_->thread_running()) << "a client remains";
  EXPECT_EQ(h_->command(PerfHysteresis::kRemoveClient), 0);
  EXPECT_FALSE(h_->thread_running());
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:150:PEXIL_PERF: thread exit\n"));
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:227:PEXIL_PERF: stopPerfHysteresisThread status 0\n"));
}

TEST_F(TolmHysteresis, TheUnitGoesOffTwoIntervalsAfterPowerOnNotAtTheVoteOff) {
  start();
  vote_on();
  EXPECT_TRUE(unit_on());
  EXPECT_TRUE(h_->powered());
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:289:PEXIL_PERF: TOLM power is ON.\n"));
  advance(100000, false);
  EXPECT_EQ(h_->command(PerfHysteresis::kVoteOff), 0);
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:319:PEXIL_PERF: start timer to turn off tolm\n"));
  EXPECT_TRUE(unit_on()) << "not at the vote off";
  advance(499999, false);
  EXPECT_TRUE(unit_on()) << "one microsecond before the end of two intervals";
  advance(1, true);
  EXPECT_FALSE(unit_on());
  EXPECT_FALSE(h_->powered());
  auto reqs = zp_platform::power_requests();
  ASSERT_EQ(reqs.size(), 2u);
  expect_tolm_request(reqs[0], h_.get(), true);
  expect_tolm_request(reqs[1], h_.get(), false);
  ASSERT_EQ(zp_platform::power_destroyed_clients().size(), 1u);
  EXPECT_EQ(zp_platform::power_destroyed_clients()[0], h_.get()) << "the client goes with the power";
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:120:PEXIL_PERF: TOLM hysteresis turning off TOLM\n"));
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:62:PEXIL_PERF: TOLM power is OFF.\n"));
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:102:PEXIL_PERF: TOLM hysteresis status 47 event 0x00000000\n"));
  // The thread now waits for the next vote only.
  advance(100000000, false);
  EXPECT_EQ(zp_platform::power_requests().size(), 2u);
}

TEST_F(TolmHysteresis, AVoteInsideTheIntervalKeepsTheUnitOn) {
  start_powered_without_votes();
  advance(500000, false);
  cap_->clear();
  // The unit is still on: this vote takes the lock but sends nothing.
  ASSERT_EQ(h_->command(PerfHysteresis::kVoteOn), 0);
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:304:PEXIL_PERF: tolm already powered on\n"));
  advance(100000, true);  // two intervals after power-on: votes are held, so the wait is armed again
  EXPECT_TRUE(unit_on());
  advance(100000, false);
  ASSERT_EQ(h_->command(PerfHysteresis::kVoteOff), 0);
  advance(499999, false);
  EXPECT_TRUE(unit_on()) << "armed again for two intervals at the time-out";
  advance(1, true);
  EXPECT_FALSE(unit_on());
  EXPECT_EQ(zp_platform::power_requests().size(), 2u) << "one power-on, one power-off";
}

TEST_F(TolmHysteresis, AVoteWhileVotesAreHeldNeverTakesTheLock) {
  start();
  vote_on();
  nn_mutex_lock_fastpath(h_->lock());
  EXPECT_EQ(h_->command(PerfHysteresis::kVoteOn), 0);
  EXPECT_EQ(h_->votes(), 2u);
  EXPECT_EQ(h_->command(PerfHysteresis::kVoteOff), 0);
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:322:PEXIL_PERF: inference already in progress\n"));
  EXPECT_EQ(h_->votes(), 1u);
  nn_mutex_unlock_fastpath(h_->lock());
  EXPECT_EQ(h_->command(PerfHysteresis::kVoteOff), 0);
  EXPECT_EQ(h_->command(PerfHysteresis::kVoteOff), 0) << "an extra vote off leaves the count at 0";
  EXPECT_EQ(h_->votes(), 0u);
}

TEST_F(TolmHysteresis, ABusyLockDelaysTheSwitchByOneInterval) {
  start_powered_without_votes();
  nn_mutex_lock_fastpath(h_->lock());
  advance(600000, true);
  EXPECT_TRUE(unit_on());
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:135:PEXIL_PERF: Mutex occupied by other thread.\n"));
  nn_mutex_unlock_fastpath(h_->lock());
  advance(299999, false);
  EXPECT_TRUE(unit_on());
  advance(1, true);
  EXPECT_FALSE(unit_on());
}

TEST_F(TolmHysteresis, TheIntervalIsConfigurable) {
  h_->set_interval_us(1000);
  start_powered_without_votes();
  advance(1999, false);
  EXPECT_TRUE(unit_on());
  advance(1, true);
  EXPECT_FALSE(unit_on());
}

TEST_F(TolmHysteresis, TheLastClientSwitchesAnIdleUnitOffAndJoinsTheThread) {
  start_powered_without_votes();
  EXPECT_EQ(h_->command(PerfHysteresis::kRemoveClient), 0);
  EXPECT_FALSE(unit_on()) << "at once, not after the interval";
  EXPECT_FALSE(h_->thread_running());
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:205:PEXIL_PERF: TOLM hysteresis turning off TOLM deinit\n"));
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:261:PEXIL_PERF: tolm client destroyed 0\n"));
}

TEST_F(TolmHysteresis, TheLastClientLeavesAUnitWithVotesOn) {
  start();
  vote_on();
  EXPECT_EQ(h_->command(PerfHysteresis::kRemoveClient), 0);
  EXPECT_TRUE(unit_on());
  EXPECT_FALSE(h_->thread_running());
  ASSERT_EQ(h_->command(PerfHysteresis::kVoteOff), 0);
}

TEST_F(TolmHysteresis, RemovingAClientWhenNoneIsRegisteredStopsNothingTwice) {
  start();
  ASSERT_EQ(h_->command(PerfHysteresis::kRemoveClient), 0);
  cap_->clear();
  EXPECT_EQ(h_->command(PerfHysteresis::kRemoveClient), 0);
  EXPECT_EQ(h_->clients(), 0u);
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:259::ERROR:PEXIL_PERF: number of clients is less than 0 (0)\n"));
  EXPECT_FALSE(has_format(*cap_, "%s:227:PEXIL_PERF: stopPerfHysteresisThread status %d\n"))
      << "the thread was stopped once already";
}

TEST_F(TolmHysteresis, AClientStartsTheThreadWhileVotesAreHeldAndTheUnitStillGoesOff) {
  ASSERT_EQ(h_->command(PerfHysteresis::kVoteOn), 0);  // a vote before any client
  unsigned calls = zp_platform::thread_create_calls();
  start();
  EXPECT_EQ(zp_platform::thread_create_calls(), calls + 1) << "without a thread the unit would never go off";
  ASSERT_EQ(h_->command(PerfHysteresis::kVoteOff), 0);
  advance(599999, false);
  EXPECT_TRUE(unit_on());
  advance(1, true);
  EXPECT_FALSE(unit_on());
  cap_->clear();
  EXPECT_EQ(h_->command(PerfHysteresis::kRemoveClient), 0);
  EXPECT_FALSE(h_->thread_running());
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:227:PEXIL_PERF: stopPerfHysteresisThread status 0\n"));
}

// The last client goes while a vote is held: the thread stops with the unit
// on. A new client, a vote and the release of every vote must still switch
// it off, whether the held vote ends before or after the new client comes.
TEST_F(TolmHysteresis, AUnitLeftOnByTheLastClientGoesOffOnceANewClientCame) {
  for (bool release_before_new_client : {true, false}) {
    SCOPED_TRACE(release_before_new_client ? "held vote released before the new client" : "held vote released after");
    start();
    vote_on();
    ASSERT_EQ(h_->command(PerfHysteresis::kRemoveClient), 0);
    ASSERT_FALSE(h_->thread_running());
    ASSERT_TRUE(unit_on());
    if (release_before_new_client) {
      ASSERT_EQ(h_->command(PerfHysteresis::kVoteOff), 0);
    }
    start();
    ASSERT_EQ(h_->command(PerfHysteresis::kVoteOn), 0);  // the unit is on already
    ASSERT_EQ(h_->command(PerfHysteresis::kVoteOff), 0);
    if (!release_before_new_client) {
      ASSERT_EQ(h_->command(PerfHysteresis::kVoteOff), 0);
    }
    ASSERT_EQ(h_->votes(), 0u);
    advance(599999, false);
    EXPECT_TRUE(unit_on());
    advance(1, true);
    EXPECT_FALSE(unit_on()) << "the unit stays on for ever";
    ASSERT_EQ(h_->command(PerfHysteresis::kRemoveClient), 0);
  }
}

TEST_F(TolmHysteresis, AVoteOnAUnitLeftOnByAFailedPowerOffArmsTheTimerAgain) {
  start_powered_without_votes();
  zp_platform::power_fail_next_set(5);
  advance(600000, true);
  ASSERT_TRUE(h_->powered());
  vote_on();
  ASSERT_EQ(h_->command(PerfHysteresis::kVoteOff), 0);
  advance(599999, false);
  EXPECT_TRUE(unit_on());
  advance(1, true);
  EXPECT_FALSE(unit_on());
}

TEST_F(TolmHysteresis, AnIntervalOfZeroSelectsTheDefaultAndTheThreadSleeps) {
  cap_->clear();
  h_->set_interval_us(0);
  EXPECT_EQ(h_->interval_us(), PerfHysteresis::kDefaultIntervalUs);
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:88:WARNING:PEXIL_PERF: tolm timeout interval 0 us; using 300000 us\n"));
  start();
  vote_on();  // returns only once the thread sleeps: a zero wait would spin
  advance(1000000, true);  // votes are held: armed again, asleep again
  EXPECT_TRUE(unit_on());
  ASSERT_EQ(h_->command(PerfHysteresis::kVoteOff), 0);
  advance(599999, false);
  EXPECT_TRUE(unit_on());
  advance(1, true);
  EXPECT_FALSE(unit_on()) << "two default intervals after the last arming";
}

TEST_F(TolmHysteresis, AThreadThatCannotStartRaisesAndLeavesTheLockFree) {
  zp_platform::thread_fail_next_create(9);
  try {
    h_->command(PerfHysteresis::kAddClient);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not create TOLM power voter thread: 9");
  }
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:178::ERROR:PEXIL_PERF:Could not create voter thread:: 9\n"));
  EXPECT_FALSE(h_->thread_running());
  EXPECT_EQ(h_->clients(), 0u);
  ASSERT_EQ(nn_mutex_trylock_fastpath(h_->lock()), 0);
  nn_mutex_unlock_fastpath(h_->lock());
  start();  // a later attempt may succeed
}

TEST_F(TolmHysteresis, AFailedPowerOnHoldsNoVote) {
  start();
  zp_platform::power_fail_next_set(7);
  EXPECT_EQ(h_->command(PerfHysteresis::kVoteOn), 7);
  EXPECT_EQ(h_->votes(), 0u);
  EXPECT_FALSE(h_->powered());
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:47::ERROR:PEXIL_PERF: couldn't power tolm enable 1 ret=7\n\n"));
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:294::ERROR:PEXIL_PERF: error power on tolm\n"));
  vote_on();  // the next vote powers on
  EXPECT_TRUE(unit_on());
  ASSERT_EQ(h_->command(PerfHysteresis::kVoteOff), 0);
}

TEST_F(TolmHysteresis, AFailedPowerOffKeepsTheUnitMarkedOnUntilTheStop) {
  start_powered_without_votes();
  zp_platform::power_fail_next_set(5);
  advance(600000, true);
  EXPECT_TRUE(h_->powered());
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:60::ERROR:PEXIL_PERF: couldn't power off tolm ret=5\n\n"));
  EXPECT_TRUE(zp_platform::power_destroyed_clients().empty()) << "the client stays while powered";
  EXPECT_EQ(h_->command(PerfHysteresis::kRemoveClient), 0);
  EXPECT_FALSE(h_->powered());
  EXPECT_FALSE(unit_on());
}

TEST_F(TolmHysteresis, AStopWhosePowerOffFailsReportsIt) {
  start_powered_without_votes();
  zp_platform::power_fail_next_set(6);
  EXPECT_EQ(h_->command(PerfHysteresis::kRemoveClient), 6);
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:208::ERROR:PEXIL_PERF: Unable to turn off TOLM\n"));
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:265::ERROR:PEXIL_PERF: error cleaning PEXIL_PERF thread\n"));
  EXPECT_FALSE(h_->thread_running()) << "the thread is stopped all the same";
}

TEST_F(TolmHysteresis, APowerOffWithoutTheDestroyCallIsLogged) {
  ASSERT_EQ(zp_test_set_optional_present("Sedu_power_destroy_client", 0), 0);
  start_powered_without_votes();
  advance(600000, true);
  EXPECT_FALSE(unit_on());
  EXPECT_TRUE(cap_->contains("nn_rsrc_perf:67::ERROR:PEXIL_PERF: cannot destroy context id ret=8000046c\n\n"));
}

TEST_F(TolmHysteresis, ConcurrentVotersLeaveTheCountBalanced) {
  start();
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<std::thread> voters;
  for (int t = 0; t < kThreads; ++t) {
    voters.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(h_->command(PerfHysteresis::kVoteOn), 0);
        EXPECT_EQ(h_->command(PerfHysteresis::kVoteOff), 0);
      }
    });
  }
  for (auto& v : voters) v.join();
  EXPECT_EQ(h_->votes(), 0u);
  ASSERT_TRUE(zp_platform::signal_await_idle(0));
  EXPECT_TRUE(unit_on());
  advance(600000, true);
  EXPECT_FALSE(unit_on());
}

TEST(TolmEntryPoints, ATimeoutIntervalOfZeroIsTheDefault) {
  zp_test::LogCapture cap(1);
  EXPECT_EQ(nn_os_configure_tolm_timeout_interval_us(0), 0);
  EXPECT_EQ(trisk::perf_hysteresis().interval_us(), PerfHysteresis::kDefaultIntervalUs);
  EXPECT_TRUE(cap.contains("nn_rsrc_perf:88:WARNING:PEXIL_PERF: tolm timeout interval 0 us; using 300000 us\n"));
  EXPECT_EQ(nn_os_configure_tolm_timeout_interval_us(5), 0);
  EXPECT_EQ(trisk::perf_hysteresis().interval_us(), 5u);
  nn_os_configure_tolm_timeout_interval_us(PerfHysteresis::kDefaultIntervalUs);
}

// The process-wide state behind the entry points.
TEST(TolmEntryPoints, HysteresisVotesUseTheSharedStateAsContext) {
  zp_platform::power_reset();
  zp_platform::clock_use_virtual(true, 0);
  uint64_t begun = zp_platform::signal_waits_begun();
  ASSERT_EQ(nn_os_configure_tolm_timeout_interval_us(2000), 0);
  ASSERT_EQ(nn_os_init_perf_hysteresis(true), 0);
  ASSERT_TRUE(zp_platform::signal_await_idle(begun + 1));
  int graph = 0;
  begun = zp_platform::signal_waits_begun();
  EXPECT_EQ(nn_os_tolm_power_on(&graph), 0);
  ASSERT_TRUE(zp_platform::signal_await_idle(begun + 1));
  EXPECT_EQ(nn_os_tolm_power_off(&graph), 0);
  EXPECT_TRUE(zp_platform::power_tolm_on());
  begun = zp_platform::signal_waits_begun();
  zp_platform::clock_advance_us(4000);
  ASSERT_TRUE(zp_platform::signal_await_idle(begun + 1));
  EXPECT_FALSE(zp_platform::power_tolm_on());
  auto reqs = zp_platform::power_requests();
  ASSERT_EQ(reqs.size(), 2u);
  expect_tolm_request(reqs[0], &trisk::perf_hysteresis(), true);
  EXPECT_EQ(nn_os_deinit_perf_hysteresis(), 0);
  EXPECT_FALSE(trisk::perf_hysteresis().thread_running());
  nn_os_init_perf_hysteresis(false);
  nn_os_configure_tolm_timeout_interval_us(PerfHysteresis::kDefaultIntervalUs);
  zp_platform::clock_use_virtual(false);
  zp_platform::power_reset();
}

}  // namespace
}  // namespace tolm_power_test
