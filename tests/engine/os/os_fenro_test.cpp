/*
 * Checks the operating system layer: thread creation and priority, time conversion, cache
 * maintenance, unit counts and random numbers. Thread, cache and heap tests make a call and then
 * ask the platform's test hooks what reached it. Started threads run record_entry, which writes
 * into a Seen on the test's stack, so the thread must be joined before Seen is read or goes out of
 * scope. Arithmetic is compared with the compiler's 64-bit operations and the C library's nrand48.
 * Tests that change the simulated device use the OsUnits fixture, which resets it afterwards.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "os_api.h"
#include "utimer_us.h"
#include "platform/fenro_mem.h"
#include "platform/test_device.h"
#include "platform/test_mem.h"
#include "platform/test_sedu_mem.h"
#include "platform/test_thread.h"
#include "platform/timer.h"
#include "tests/support/log_capture.h"

namespace os_fenro_test {
namespace {

// ---- threads ----

struct Seen {
  void* arg = nullptr;
  // Linux thread names have at most 15 characters and a terminator; pthread_getname_np refuses a
  // buffer shorter than 16 bytes.
  char name[16] = {};
};

// Runs in the new thread and writes through its argument, so a null argument is only usable where
// no thread starts. Storing p itself shows that the pointer arrived unchanged.
void record_entry(void* p) {
  auto* s = static_cast<Seen*>(p);
  s->arg = p;
  pthread_getname_np(pthread_self(), s->name, sizeof s->name);
}

// Gives recognisable values to name, priority and stack size, so a test can tell that
// nn_os_thread_create replaces only the name.
fenro_thread_attr caller_attr() {
  fenro_thread_attr a;
  fenro_thread_attr_init(&a);
  std::strcpy(a.name, "caller");
  a.priority = 200;
  a.stack_size = 8192;
  return a;
}

TEST(OsThread, NameIsCutToFifteenCharactersAndTheRestOfTheRecordKept) {
  fenro_thread_attr attr = caller_attr();
  Seen seen;
  unsigned id = 0;
  ASSERT_EQ(nn_os_thread_create(&id, &attr, record_entry, &seen, "abcdefghijklmnopqrst"), 0);
  // This is the record as the platform received it. Of the 20 letters a to t, the 15 from a to o
  // are left.
  fenro_thread_attr used = zp_platform::thread_last_attr();
  EXPECT_STREQ(used.name, "abcdefghijklmno");
  EXPECT_EQ(used.priority, 200);
  EXPECT_EQ(used.stack_size, 8192u);
  EXPECT_STREQ(attr.name, "caller") << "the caller's record is not changed";
  int status = -1;
  ASSERT_EQ(fenro_thread_join(id, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen.arg, &seen);
  EXPECT_STREQ(seen.name, "abcdefghijklmno");
}

TEST(OsThread, AnEmptyNameCreatesNothing) {
  fenro_thread_attr attr = caller_attr();
  // Other tests create threads too, so the count is compared with its earlier value and not with
  // zero.
  unsigned before = zp_platform::thread_create_calls();
  unsigned id = 0;
  EXPECT_EQ(nn_os_thread_create(&id, &attr, record_entry, nullptr, ""), 1);
  EXPECT_EQ(nn_os_thread_create(&id, &attr, record_entry, nullptr, nullptr), 1);
  EXPECT_EQ(zp_platform::thread_create_calls(), before);
}

TEST(OsThread, ARefusalIsLoggedAndGivesMinusOne) {
  zp_test::LogCapture cap;
  // The platform's own code reaches only the log, where %x prints 0x2a as 2a; the caller sees -1,
  // distinct from the 1 given for an empty name.
  zp_platform::thread_fail_next_create(0x2a);
  fenro_thread_attr attr = caller_attr();
  Seen seen;
  unsigned id = 0;
  EXPECT_EQ(nn_os_thread_create(&id, &attr, record_entry, &seen, "thr_x"), -1);
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0].level, 0);
  EXPECT_EQ(cap.messages()[0].format, "%s:1066::ERROR:Can't create fenro thread ret=%x\n");
  EXPECT_EQ(cap.messages()[0].text, "os_fenro:1066::ERROR:Can't create fenro thread ret=2a\n");
  EXPECT_EQ(seen.arg, nullptr);
}

// The start record lives on the creator's stack: once the call returns, the
// frame may be overwritten, and the new thread must already have read it.
__attribute__((noinline)) unsigned create_from_a_frame(Seen* seen) {
  fenro_thread_attr attr = caller_attr();
  unsigned id = 0;
  EXPECT_EQ(nn_os_thread_create(&id, &attr, record_entry, seen, "thr_frame"), 0);
  return id;
}

// Overwrites the stack area the finished creator's frame has just left. noinline gives the
// function a frame of its own at that depth, and volatile keeps the compiler from dropping stores
// that nobody reads.
__attribute__((noinline)) void scribble_stack() {
  volatile char junk[4096];
  for (size_t i = 0; i < sizeof junk; ++i) junk[i] = static_cast<char>(0xAA);
}

TEST(OsThread, TheNewThreadHasReadItsStartRecordWhenCreationReturns) {
  // A late read of the start record would be a race that one run could win by luck, hence the
  // repeats. The scribbling has to come before the join, while the new thread may still be
  // starting.
  for (int i = 0; i < 50; ++i) {
    Seen seen;
    unsigned id = create_from_a_frame(&seen);
    scribble_stack();
    ASSERT_EQ(fenro_thread_join(id, nullptr), 0);
    EXPECT_EQ(seen.arg, &seen);
  }
}

TEST(OsThread, PriorityTakesTheLowSixteenBits) {
  // The test changes the priority of the thread that runs the later tests as well, so the old
  // value is kept and set again at the end.
  int32_t saved = 0;
  ASSERT_EQ(nn_os_get_current_thread_priority(&saved), 0);
  // 0x100C8 keeps only its low sixteen bits, 0x00C8, which is 200. 0x1FF below fits in sixteen
  // bits, so it reaches the platform whole, is refused and leaves 200 in force.
  EXPECT_EQ(nn_os_set_current_thread_priority(0x100C8), 0);
  int32_t p = 0;
  EXPECT_EQ(nn_os_get_current_thread_priority(&p), 0);
  EXPECT_EQ(p, 200);
  EXPECT_EQ(nn_os_set_current_thread_priority(0x1FF), -1) << "511 is not a priority; the platform's result";
  EXPECT_EQ(nn_os_get_current_thread_priority(&p), 0);
  EXPECT_EQ(p, 200);
  nn_os_set_current_thread_priority(static_cast<unsigned>(saved));
}

// ---- time ----

TEST(OsTime, TimePointIsTheUserTimerInMicroseconds) {
  // Two timer reads bracket the TimePoint, so no fixed time is needed. The factor 10 / 192 turns
  // 19200000 ticks into 1000000 microseconds.
  uint64_t before = fenro_utimer_read() * 10 / 192;
  TimePoint t;
  uint64_t after = fenro_utimer_read() * 10 / 192;
  EXPECT_LE(before, t.usecs);
  EXPECT_LE(t.usecs, after);
}

// The word-by-word conversion against the compiler's own 64-bit arithmetic,
// at the word boundaries, the remainders of 3 and the wrapping product.
TEST(OsTime, TicksToMicrosecondsIsTimesTenOver192) {
  const uint64_t edges[] = {0,
                            1,
                            191,
                            192,
                            193,
                            19200000,
                            (1ull << 32) - 1,
                            1ull << 32,
                            (1ull << 32) + 1,
                            (3ull << 32) * 192 / 10,
                            (1ull << 38) * 3 - 1,
                            1ull << 60,
                            (1ull << 60) - 1,
                            1ull << 62,
                            ~0ull,
                            ~0ull / 10,
                            ~0ull / 10 + 1};
  // The 200 values from each edge cover every remainder of 192. Starting at ~0ull the sum wraps to
  // 0, 1 and so on, and from ~0ull / 10 + 1 the product by ten no longer fits in 64 bits; the
  // conversion must wrap as the compiler's does.
  for (uint64_t t : edges)
    for (uint64_t d = 0; d < 200; ++d) {
      const uint64_t ticks = t + d;
      ASSERT_EQ(nn_utimer_ticks_to_us(ticks), ticks * 10 / 192) << ticks;
    }
  // A fixed seed repeats the same sequence on each run. It must not be zero, since the xorshift
  // steps below would then give zero for ever.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 100000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ASSERT_EQ(nn_utimer_ticks_to_us(x), x * 10 / 192) << x;
    // Random 64-bit values are nearly all large; shifting by 0 to 63 brings in short ones of every
    // length.
    const uint64_t small = x >> (i % 64);
    ASSERT_EQ(nn_utimer_ticks_to_us(small), small * 10 / 192) << small;
  }
}

TEST(OsTime, UsecAfterIsNeverNegative) {
  struct Case {
    uint64_t later, earlier, expect;
  } cases[] = {{250, 100, 150}, {100, 250, 0}, {7, 7, 0}, {~0ull, 0, ~0ull}};
  for (const Case& c : cases) {
    // The constructor reads the timer, so usecs is overwritten with the fixed values. For 100
    // after 250 a plain unsigned difference would wrap to a huge number, where 0 is expected.
    TimePoint a, b;
    a.usecs = c.later;
    b.usecs = c.earlier;
    EXPECT_EQ(a.usec_after(b), c.expect) << c.later << " after " << c.earlier;
  }
}

TEST(OsTime, PcyclePointCountsOnlyWhenStarted) {
  PcyclePoint idle(false);
  EXPECT_EQ(idle.stop(), 0u);
  EXPECT_EQ(idle.start_cycles, 0u);
  EXPECT_EQ(idle.stop_cycles, 0u);
  PcyclePoint run(true);
  EXPECT_NE(run.start_cycles, 0u);
  EXPECT_EQ(run.stop_cycles, 0u);
  uint64_t elapsed = run.stop();
  // Cycle counts differ from run to run, so only their order and the difference are checked.
  EXPECT_GE(run.stop_cycles, run.start_cycles);
  EXPECT_EQ(elapsed, run.stop_cycles - run.start_cycles);
}

// ---- caches ----

TEST(OsCache, EachCallAsksThePlatformForItsOperation) {
  // Static storage lets the lambdas below use buf without capturing it, and only a lambda without
  // captures converts to the plain function pointer in Case.
  static char buf[256];
  struct Case {
    const char* what;
    void (*call)();
    zp_platform::CacheCall expect;
  } cases[] = {
      {"cleaninv", [] { os_dcache_cleaninv(buf, 96); },
       {false, reinterpret_cast<uintptr_t>(buf), 96, FENRO_CACHE_CLEAN_INVALIDATE, FENRO_CACHE_DATA}},
      {"inv", [] { os_dcache_inv(buf + 8, 40); },
       {false, reinterpret_cast<uintptr_t>(buf + 8), 40, FENRO_CACHE_INVALIDATE, FENRO_CACHE_DATA}},
      {"cleang", [] { os_cleang(); }, {true, 0, 0, FENRO_CACHE_CLEAN_INVALIDATE, 0}},
  };
  for (const Case& c : cases) {
    zp_platform::cache_stats_reset();
    c.call();
    auto st = zp_platform::cache_stats();
    EXPECT_EQ(st.calls, 1u) << c.what;
    EXPECT_EQ(st.last.physical, c.expect.physical) << c.what;
    EXPECT_EQ(st.last.addr, c.expect.addr) << c.what;
    EXPECT_EQ(st.last.size, c.expect.size) << c.what;
    EXPECT_EQ(st.last.op, c.expect.op) << c.what;
    EXPECT_EQ(st.last.type, c.expect.type) << c.what;
  }
}

TEST(OsCache, CleanInvalidateSaysWhatItFlushesAtDebugLevel) {
  char buf[16];
  {
    zp_test::LogCapture cap(10);
    os_dcache_cleaninv(buf, sizeof buf);
    EXPECT_TRUE(cap.messages().empty());
  }
  // The message has level 11: a limit of 10 drops it, 11 lets it through.
  zp_test::LogCapture cap(11);
  os_dcache_cleaninv(buf, sizeof buf);
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0].format, "%s:1021:Flushing %p\n");
  char expect[64];
  std::snprintf(expect, sizeof expect, "os_fenro:1021:Flushing %p\n", static_cast<void*>(buf));
  EXPECT_EQ(cap.messages()[0].text, expect);
}

// ---- units ----

class OsUnits : public ::testing::Test {
 protected:
  void TearDown() override { zp_platform::device_reset(); }
};

TEST_F(OsUnits, CountsFollowTheDevice) {
  // Tolm is 1 when hw minus sarn_units is above two: 7 - 4 = 3 gives 1, 6 - 4 = 2 gives 0. With 2
  // threads and 4 units the result is also 0, so the difference must not wrap as an unsigned
  // value.
  struct Case {
    unsigned hw, sarn_units;
    uint32_t sarn, tolm;
  } cases[] = {
      {8, 4, 4, 1},  // the default device
      {7, 4, 4, 1}, {6, 4, 4, 0},  // Tolm only when more than two threads remain
      {4, 4, 4, 0}, {2, 4, 4, 0}, {8, 0, 0, 1}, {3, 0, 0, 1},
  };
  for (const Case& c : cases) {
    zp_platform::device_set({c.hw, c.sarn_units});
    // The odd starting value 99 proves that each output is written, above all dreb, whose expected
    // 0 could otherwise be a leftover.
    uint32_t sarn = 99, tolm = 99, dreb = 99;
    EXPECT_EQ(nn_os_get_unit_counts(&sarn, &tolm, &dreb), 0);
    EXPECT_EQ(sarn, c.sarn) << c.hw << "/" << c.sarn_units;
    EXPECT_EQ(tolm, c.tolm) << c.hw << "/" << c.sarn_units;
    EXPECT_EQ(dreb, 0u);
    EXPECT_EQ(get_sarn_units(), c.sarn);
  }
  EXPECT_EQ(nn_os_get_num_vxus(), 1u);
}

TEST_F(OsUnits, UnitCountsSetTheHeapGrowthAndLogThem) {
  zp_platform::sedu_mem_stats_reset();
  // Level 3 is needed to see the thread summary. Its numbers belong to the default device, so this
  // test relies on the others resetting theirs.
  zp_test::LogCapture cap(3);
  uint32_t sarn, tolm, dreb;
  nn_os_get_unit_counts(&sarn, &tolm, &dreb);
  auto st = zp_platform::sedu_mem_stats();
  EXPECT_EQ(st.grow_min, 4u << 20);
  EXPECT_EQ(st.grow_max, SEDU_MEM_GROW_NO_MAX);
  auto m = cap.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].level, 3);
  EXPECT_EQ(m[0].text, "os_fenro:1349:Total threads: 8, sarn threads: 4, tolm threads: 1, dreb threads: 0\n");
  EXPECT_EQ(m[1].level, 1);
  EXPECT_EQ(m[1].text, "os_fenro:1354:WARNING:Using cooperative preemption\n");
}

// ---- the rest ----

TEST(OsRandom, Nrand48FromStateZero) {
  uint16_t s[3] = {0, 0, 0};
  EXPECT_EQ(nn_nrand48(s), 0);
  EXPECT_EQ(s[0], 11);
  EXPECT_EQ(s[1], 0);
  EXPECT_EQ(s[2], 0);
  // One step multiplies the 48-bit state by 0x5DEECE66D and adds 11. State 0 becomes 11, and 11 >>
  // 17 gives the first result, 0; this is the second step. Dropping 17 of 48 bits leaves 31, so
  // the result is not negative.
  uint64_t x = (11ull * 0x5DEECE66Dull + 11) & ((1ull << 48) - 1);
  EXPECT_EQ(nn_nrand48(s), static_cast<int32_t>(x >> 17));
}

TEST(OsRandom, Nrand48MatchesThePosixGenerator) {
  // The words go from lowest to highest, so this state is 0x1234ABCD330E.
  uint16_t ours[3] = {0x330E, 0xABCD, 0x1234};
  unsigned short libc[3] = {0x330E, 0xABCD, 0x1234};
  for (int i = 0; i < 2000; ++i) {
    int32_t v = nn_nrand48(ours);
    ASSERT_EQ(v, static_cast<int32_t>(::nrand48(libc))) << i;
    ASSERT_GE(v, 0);
  }
  // The results leave out the low 17 bits, so the states are compared as well.
  EXPECT_EQ(std::memcmp(ours, libc, sizeof ours), 0);
}

}  // namespace
}  // namespace os_fenro_test
