// The environment: thread counts, per-VXU workers, context groups and the
// cached VTCM operations.
#include "engine/os/ormand_env.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine/os/vtcm_acquire.h"
#include "os_api.h"
#include "platform/fenro_thread.h"
#include "platform/test_thread.h"
#include "tests/engine/os/vtcm_test_util.h"
#include "tests/support/log_capture.h"

namespace ormand_env_test {
namespace {

using vtcm_test::FakeGraph;
using vtcm_test::FakeGraphLink;

// Resets the simulated platform around each test. The unit counts are loaded after the reset
// because they are taken from the device description; loaded first, they would still describe the
// previous device. Repeating both steps in TearDown keeps a device changed by one test from
// reaching the next.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtcm_test::reset_platform();
    nn_env_load_unit_counts();
  }
  void TearDown() override {
    vtcm_test::reset_platform();
    nn_env_load_unit_counts();
  }
  // A device with `sarn` Sarn units and `hw` hardware threads.
  static void device(unsigned sarn, unsigned hw) {
    // Fields that are not set here keep the defaults of DeviceDescription. Tests call this before
    // they build an environment, and the reload is what makes the new description count.
    zp_platform::DeviceDescription d;
    d.sarn_units = sarn;
    d.hw_threads = hw;
    zp_platform::device_set(d);
    nn_env_load_unit_counts();
  }
};

// A Tolm unit exists only when more than two hardware threads remain after the Sarn ones: here 8 -
// 4 = 4 remain. There is a single VXU, so index 1 is out of range and throws.
TEST_F(EnvTest, UnitMaximaComeFromTheDevice) {
  // With false as the first argument no worker threads are started, which is enough for tests that
  // look only at counts and settings.
  OrmandEnvImpl env(false, 0);
  EXPECT_EQ(env.max_sarn_threads(), 4u);
  EXPECT_EQ(env.max_tolm_threads(), 1u) << "8 hardware threads leave more than two besides the Sarn ones";
  EXPECT_EQ(env.max_dreb_threads(), 0u);
  EXPECT_EQ(env.sarn_threads(), 4u);
  EXPECT_EQ(env.tolm_threads(), 1u);
  EXPECT_EQ(env.num_vxus(), 1u);
  EXPECT_THROW(env.sarn_threads_on(1), std::out_of_range);
}

// The kinds s, t and d select the Sarn, Tolm and Dreb setters. Asking for 1001 succeeds even where
// the maximum is 0, as for Dreb, while asking for 1 there is refused. On failing rows the stored
// column is not used; the count is compared with the one read before the call.
TEST_F(EnvTest, ThreadCountsAreValidatedAnd1001MeansTheMaximum) {
  struct Case {
    char kind;
    uint32_t n;
    bool ok;
    uint32_t stored;
    const char* message;
  } cases[] = {
      {'s', 1001, true, 4, nullptr},
      {'s', 2, true, 2, nullptr},
      {'s', 0, true, 0, nullptr},
      {'s', 5, false, 0, "ormand_nn_env:568::ERROR:Invalid number of SARN thread config: 5. Must be less or equal to 4."},
      {'t', 1001, true, 1, nullptr},
      {'t', 0, true, 0, nullptr},
      {'t', 2, false, 0, "ormand_nn_env:597::ERROR:Invalid number of TOLM thread config: 2. Must be less or equal to 1"},
      {'d', 1001, true, 0, nullptr},
      {'d', 1, false, 0, "ormand_nn_env:639::ERROR:Invalid number of DREB thread config: 1. Must be less or equal to 0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.n);
    OrmandEnvImpl env(false, 0);
    zp_test::LogCapture cap;
    const uint32_t before[3] = {env.sarn_threads(), env.tolm_threads(), env.dreb_threads()};
    bool ok = c.kind == 's' ? env.set_sarn_threads(c.n) : c.kind == 't' ? env.set_tolm_threads(c.n) : env.set_dreb_threads(c.n);
    EXPECT_EQ(ok, c.ok);
    const uint32_t now = c.kind == 's' ? env.sarn_threads() : c.kind == 't' ? env.tolm_threads() : env.dreb_threads();
    const uint32_t was = before[c.kind == 's' ? 0 : c.kind == 't' ? 1 : 2];
    EXPECT_EQ(now, c.ok ? c.stored : was) << "nothing stored on failure";
    if (c.message) {
      EXPECT_TRUE(cap.contains(c.message));
    }
  }
}

// The count of 0 for VXU 7 would be accepted on VXU 0, so only the index can be the reason for the
// refusal.
TEST_F(EnvTest, OnlyExistingVxusTakeThreadCounts) {
  OrmandEnvImpl env(false, 0);
  zp_test::LogCapture cap;
  EXPECT_FALSE(env.set_sarn_threads_on(1, 1));
  EXPECT_FALSE(env.set_tolm_threads_on(1, 1));
  EXPECT_FALSE(env.set_dreb_threads_on(7, 0));
  EXPECT_TRUE(cap.contains("ormand_nn_env:1336::ERROR:Invalid VXU 1"));
  EXPECT_TRUE(cap.contains("ormand_nn_env:1358::ERROR:Invalid VXU 1"));
  EXPECT_TRUE(cap.contains("ormand_nn_env:1378::ERROR:Invalid VXU 7"));
  EXPECT_TRUE(env.set_sarn_threads_on(0, 3));
  EXPECT_EQ(env.sarn_threads_on(0), 3u);
}

// With no Tolm unit, a matrix thread takes a place among the four vector threads, so the two
// counts together may not exceed 4: 4 + 1 fails and 3 + 1 passes. Asking for 2 runs into a
// separate limit of one and gets that message instead.
TEST_F(EnvTest, WithoutTolmUnitsMatrixWorkSharesTheVectorThreads) {
  device(4, 6);  // two threads left besides the Sarn ones: no Tolm unit
  OrmandEnvImpl env(false, 0);
  ASSERT_EQ(env.max_tolm_threads(), 0u);
  zp_test::LogCapture cap;
  ASSERT_TRUE(env.set_sarn_threads(4));
  EXPECT_FALSE(env.set_tolm_threads(1));
  EXPECT_TRUE(cap.contains(
      "ormand_nn_env:613::ERROR:Invalid number of TOLM thread config: 1 matrix, 4 vector. Total threads must be less "
      "or equal to 4"));
  EXPECT_TRUE(env.set_tolm_threads(0));
  EXPECT_FALSE(env.set_tolm_threads(2));
  EXPECT_TRUE(cap.contains("ormand_nn_env:608::ERROR:Invalid number of TOLM thread config: 2. Maximum of 1 is allowed."));
  ASSERT_TRUE(env.set_sarn_threads(3));
  EXPECT_TRUE(env.set_tolm_threads(1));
  EXPECT_EQ(env.tolm_threads(), 1u);
  // 1001 stores the number of Tolm units, here 0, and not the one shared thread that was granted
  // just before.
  EXPECT_TRUE(env.set_tolm_threads(1001));
  EXPECT_EQ(env.tolm_threads(), 0u);
  EXPECT_EQ(env.check_tolm_threads(1, 2), std::make_pair(true, 1u)) << "checking stores nothing";
  EXPECT_EQ(env.tolm_threads(), 0u);
}

// What the workers saw: each message must be held by a different thread, so
// every call waits at a barrier of the whole group. Probes live on the heap: a
// race checker takes a barrier on a stack for whatever later lives at its address.
struct Probe {
  // n must equal the number of messages sent with this probe; with fewer, the workers would stay
  // at the barrier. bar.state points into the same object, so a Probe has to keep its address.
  explicit Probe(uint16_t n) {
    bar.own = {n, n, 0};
    bar.state = &bar.own;
  }
  nn_barrier bar{};
  std::mutex m;
  // Multisets keep duplicates, so a name or value seen twice makes the comparison fail. The plain
  // sets below collapse equal entries instead, so a single element there means that the workers
  // agreed.
  std::multiset<std::string> names;
  std::multiset<uint32_t> values;
  std::set<void*> envs, fns;
  std::set<int> priorities;
  int done = 0;  // under m, so that what the workers wrote is ordered before the test reads it

  bool finished(int n) {
    std::lock_guard<std::mutex> g(m);
    return done == n;
  }
};

// Records who runs it, waits for the rest of the group, then counts itself as done. Since the
// count comes after the barrier, finished(n) cannot turn true before n threads have been in here
// at the same time.
uint8_t probe_fn(void* env, void* arg, uint32_t value, void* fn) {
  auto* p = static_cast<Probe*>(arg);
  // Linux limits a thread name to 16 bytes, the NUL included.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  {
    std::lock_guard<std::mutex> g(p->m);
    p->names.insert(name);
    p->values.insert(value);
    p->envs.insert(env);
    p->fns.insert(fn);
    p->priorities.insert(fenro_thread_get_priority(fenro_thread_get_id()));
  }
  // The lock has been released by now. Held across the wait, it would keep the other workers from
  // reaching the barrier, and none would go on.
  nn_barrier_wait(&p->bar);
  std::lock_guard<std::mutex> g(p->m);
  ++p->done;
  return 0;
}

TEST_F(EnvTest, BundleOfTwoSarnAndOneTolmThreadTakesADispatchOfThree) {
  device(2, 8);
  zp_test::LogCapture cap(3);
  // A worker that never takes its message would leave the others at the barrier, so the body runs
  // under a deadline that turns a hang into a failure.
  zp_test::run_with_deadline("dispatch", 30, [&] {
    std::unique_ptr<OrmandNNEnv> env(ormand_nn_open_state_new(true, 0));
    ASSERT_NE(env, nullptr);
    EXPECT_TRUE(cap.contains("ormand_nn_env:406:VXU 0: Num SARN threads: 2, Num TOLM threads: 1, Num DREB threads: 0"));
    ASSERT_EQ(env->num_thread_ids(), 3u);
    uint32_t ids[3] = {};
    env->copy_thread_ids(ids);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);

    auto pp = std::make_unique<Probe>(3);
    Probe& p = *pp;
    // Three workers are requested but the device has two Sarn threads. The Tolm thread takes the
    // third message, as the names below show.
    EXPECT_EQ(env->start_sarn_workers(probe_fn, &p, 3), 3u);
    ASSERT_TRUE(zp_test::eventually([&] { return p.finished(3); }));
    EXPECT_EQ(p.names, (std::multiset<std::string>{"thr_sarn_0", "thr_sarn_1", "thr_tolm_0"}));
    // The upper 16 bits hold the index of the message and the lower 16 the number of messages.
    // Three messages therefore carry 3, 65536 + 3 = 65539 and 131072 + 3 = 131075.
    EXPECT_EQ(p.values, (std::multiset<uint32_t>{3, 1u << 16 | 3, 2u << 16 | 3}));
    EXPECT_EQ(p.envs, std::set<void*>{env.get()});
    EXPECT_EQ(p.fns, std::set<void*>{reinterpret_cast<void*>(&probe_fn)});
    // Three messages from one call leave the counter at 1, so it does not count messages.
    EXPECT_EQ(static_cast<OrmandEnvImpl*>(env.get())->vxu(0)->dispatched, 1);

    // The size of the barrier is fixed when a Probe is built, so a dispatch of another size needs
    // its own.
    auto qp = std::make_unique<Probe>(2);
    Probe& q = *qp;
    EXPECT_EQ(env->start_sarn_workers(probe_fn, &q, -1), 2u) << "a negative count takes the Sarn count";
    ASSERT_TRUE(zp_test::eventually([&] { return q.finished(2); }));
    EXPECT_EQ(q.values, (std::multiset<uint32_t>{2, 1u << 16 | 2}));
    auto tp = std::make_unique<Probe>(1);
    Probe& t = *tp;
    EXPECT_EQ(env->start_tolm_workers(probe_fn, &t, -1), 1u);
    ASSERT_TRUE(zp_test::eventually([&] { return t.finished(1); }));
    EXPECT_EQ(t.values, std::multiset<uint32_t>{1});
    // This call and the two after it send nothing, so t can be passed again although its barrier
    // has already been used.
    EXPECT_EQ(env->start_dreb_workers(probe_fn, &t, -1), 0u) << "no Dreb threads";
    EXPECT_EQ(env->start_sarn_workers(probe_fn, &t, 0), 0u);
    EXPECT_EQ(env->start_sarn_workers_on(1, probe_fn, &t, 1), 0u) << "no such VXU";
  });
}

// Returning value + 1 lets the test tell the result from the value that was passed in.
uint8_t echo_fn(void*, void* arg1, uint32_t value, void*) {
  *static_cast<uint32_t*>(arg1) = value;
  return static_cast<uint8_t>(value + 1);
}

TEST_F(EnvTest, PostedWorkReportsThroughItsCompletionRecordOrTakesItsValue) {
  zp_test::run_with_deadline("post", 30, [&] {
    std::unique_ptr<OrmandNNEnv> env(ormand_nn_open_state_new(true, 0));
    ASSERT_NE(env, nullptr);
    uint32_t seen = 0;
    // busy starts at 1 and the test waits for 0. The acquire load in that wait orders the plain
    // reads of result and seen after it.
    WorkCompletion done{1, 0};
    // The last argument has two forms, told apart by the lowest bit. With the bit clear it is the
    // address of a completion record; with the bit set, the remaining bits are the value for fn,
    // so (41 << 1) | 1 = 83 arrives as 41.
    env->post_work(nullptr, echo_fn, &seen, reinterpret_cast<uintptr_t>(&done));
    ASSERT_TRUE(zp_test::eventually([&] { return __atomic_load_n(&done.busy, __ATOMIC_ACQUIRE) == 0; }));
    EXPECT_EQ(done.result, 2u);
    EXPECT_EQ(seen, 1u) << "without a value, fn gets 1";
    // In this form there is no completion record, so the written value is the only sign that the
    // work ran. It has to differ from the 0 that seen2 starts with.
    uint32_t seen2 = 0;
    env->post_work(nullptr, echo_fn, &seen2, (41u << 1) | 1);
    ASSERT_TRUE(zp_test::eventually([&] { return __atomic_load_n(&seen2, __ATOMIC_ACQUIRE) != 0; }));
    EXPECT_EQ(__atomic_load_n(&seen2, __ATOMIC_ACQUIRE), 41u);
  });
}

// Priorities from 96 to 253 are accepted and the workers run one above them, so 96 gives 97. For
// 95 and 254, just outside that range, a warning is logged and the workers run one above the
// creator, 120 + 1 = 121. A priority of 0 takes the same fallback without a warning.
TEST_F(EnvTest, ConfiguredPriorityIsUsedOnlyInItsRange) {
  struct {
    unsigned given;
    int want;  // -1: the creator's priority + 1
    bool warns;
  } cases[] = {{96, 97, false}, {253, 254, false}, {95, -1, true}, {254, -1, true}, {0, -1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    zp_test::LogCapture cap(1);
    zp_test::run_with_deadline("priority", 30, [&] {
      ASSERT_EQ(nn_os_set_current_thread_priority(120), 0);  // the creator's
      std::unique_ptr<OrmandNNEnv> env(ormand_nn_open_state_new(true, c.given));
      ASSERT_NE(env, nullptr);
      // The getter reports the number as it was given, even when it was refused as out of range.
      EXPECT_EQ(env->thread_priority(), c.given);
      auto pp = std::make_unique<Probe>(4);
      Probe& p = *pp;
      EXPECT_EQ(env->start_sarn_workers(probe_fn, &p, 4), 4u);
      ASSERT_TRUE(zp_test::eventually([&] { return p.finished(4); }));
      EXPECT_EQ(p.priorities, std::set<int>{c.want >= 0 ? c.want : 121});
    });
    EXPECT_EQ(cap.contains("ormand_nn_env:550:WARNING:Specified priority"), c.warns);
  }
}

TEST_F(EnvTest, CreatorPriorityAbove253IsKept) {
  zp_test::run_with_deadline("priority 254", 30, [&] {
    // Adding one as usual would give 255; the workers run at the creator's 254 instead.
    ASSERT_EQ(nn_os_set_current_thread_priority(254), 0);
    std::unique_ptr<OrmandNNEnv> env(ormand_nn_open_state_new(true, 0));
    ASSERT_NE(env, nullptr);
    auto pp = std::make_unique<Probe>(1);
    Probe& p = *pp;
    EXPECT_EQ(env->start_tolm_workers(probe_fn, &p, 1), 1u);
    ASSERT_TRUE(zp_test::eventually([&] { return p.finished(1); }));
    EXPECT_EQ(p.priorities, std::set<int>{254});
  });
}

TEST_F(EnvTest, StacksOfABundleShareOneBlock) {
  struct {
    uint32_t sarn, dreb, want;
  } cases[] = {{4, 0, 74240}, {5, 0, 74496}, {3, 2, 74496}, {2, 2, 74240}};
  // What is added to the base size follows the sum of both counts: four threads add 512 bytes and
  // five add 768, so 3 + 2 needs the same as 5 + 0.
  for (const auto& c : cases) EXPECT_EQ(worker_stack_bytes(73728, c.sarn, c.dreb), c.want);
  zp_test::run_with_deadline("stacks", 30, [&] {
    OrmandEnvImpl env(true, 0);
    VxuEnv* v = env.vxu(0);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->num_threads, 5u);
    // The first stack begins at a 32-byte boundary less than 32 bytes into the block, and the
    // others follow in steps of 74240. That is 32 * 2320, so they are aligned as well.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v->threads[0].stack) % 32, 0u);
    EXPECT_LT(v->threads[0].stack - v->stacks.get(), 32);
    for (uint32_t i = 0; i < v->num_threads; ++i) {
      EXPECT_EQ(v->threads[i].stack_size, 74240u);
      if (i) {
        EXPECT_EQ(v->threads[i].stack, v->threads[i - 1].stack + 74240);
      }
      EXPECT_EQ(v->threads[i].pipe, &v->pipe);
    }
    EXPECT_EQ(v->threads_started, 5u);
    EXPECT_EQ(v->started[kWorkerSarn], 4u);
    EXPECT_EQ(v->started[kWorkerTolm], 1u);
    EXPECT_EQ(v->sync_slots.size(), 5u);
    // These are the attributes of the thread created last. It is thr_tolm_0 at index 4, so the
    // Tolm worker is started after the four Sarn workers.
    const fenro_thread_attr a = zp_platform::thread_last_attr();
    EXPECT_STREQ(a.name, "thr_tolm_0");
    EXPECT_EQ(a.stack_addr, v->threads[4].stack);
    EXPECT_EQ(a.stack_size, 74240u);
  });
}

TEST_F(EnvTest, WithoutLaunchingThreadsOnlyVxuZeroIsKeptAndNothingIsDispatched) {
  zp_test::LogCapture cap(3);
  // Comparing with an earlier reading keeps thread creations from before this point out of the
  // check.
  const unsigned creates = zp_platform::thread_create_calls();
  std::unique_ptr<OrmandNNEnv> env(ormand_nn_open_state_new(false, 0));
  ASSERT_NE(env, nullptr);
  EXPECT_TRUE(cap.contains("ormand_nn_env:379:Not launching threads."));
  EXPECT_EQ(zp_platform::thread_create_calls(), creates);
  EXPECT_EQ(env->num_thread_ids(), 0u);
  auto pp = std::make_unique<Probe>(1);
  Probe& p = *pp;
  // The return value is the number of workers that will run, not the number requested. A caller
  // that waited for one worker here would never finish.
  EXPECT_EQ(env->start_sarn_workers(probe_fn, &p, 1), 0u) << "no thread would take it";
  EXPECT_NE(env->word_a(0), nullptr);
  EXPECT_NE(env->word_b(0), env->word_a(0));
  // VXU 0 keeps its state even without threads, while an index with no VXU behind it gives null.
  EXPECT_EQ(env->word_b(1), nullptr);
  EXPECT_NE(env->trace_word(), env->trace_item());
  EXPECT_EQ(env->unused_query(), 0);
}

TEST_F(EnvTest, ThreadThatCannotStartFailsTheEnvironment) {
  zp_test::LogCapture cap;
  // A partly started bundle is the hard case: two workers are already running when the error
  // comes, and they must end before null is returned. The deadline catches a join that never
  // finishes.
  zp_platform::thread_fail_create_after(2, 9);  // the third worker
  zp_test::run_with_deadline("failed bundle", 30, [&] {
    EXPECT_EQ(ormand_nn_open_state_new(true, 0), nullptr);
  });
  EXPECT_TRUE(cap.contains("ormand_nn_env:171::ERROR:Error creating thread: -1"));
  EXPECT_TRUE(cap.contains("ormand_nn_env:419::ERROR:Error creating thread bundle."));
  // The two that started were stopped and joined: a new environment starts all five.
  zp_test::run_with_deadline("bundle after failure", 30, [&] {
    std::unique_ptr<OrmandNNEnv> env(ormand_nn_open_state_new(true, 0));
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->num_thread_ids(), 5u);
  });
}

TEST_F(EnvTest, MulticoreSettingsAreStored) {
  OrmandEnvImpl env(false, 0);
  EXPECT_FALSE(env.mc_enabled());
  EXPECT_EQ(env.core_id(), 0u);
  EXPECT_EQ(env.num_cores(), 1u);
  env.set_mc_info(true, 1, 2, 0x55);
  EXPECT_TRUE(env.mc_enabled());
  EXPECT_EQ(env.core_id(), 1u);
  EXPECT_EQ(env.num_cores(), 2u);
  EXPECT_EQ(env.mc_extra(), 0x55u);
}

TEST_F(EnvTest, OpPackageNameSlot) {
  const char name[] = "my_package_x";
  // The length decides where the name ends, not the NUL: 10 characters cut off "_x". A null name
  // empties the slot whatever length comes with it.
  set_op_package_name(name, 10);
  EXPECT_EQ(op_package_name(), "my_package");
  set_op_package_name(nullptr, 5);
  EXPECT_EQ(op_package_name(), "");
}

// ---- VTCM context groups and cached operations ----

TEST_F(EnvTest, RequestsOfOneGroupWithEqualSizesShareOneRequest) {
  OrmandEnvImpl env(false, 0);
  zp_test::LogCapture cap(3);
  // context_group_request and register_context_group are called with this mutex held. It is a
  // plain std::mutex, so they would deadlock if they took it themselves.
  std::lock_guard<std::mutex> setup(env.vtcm_mutex());
  auto a = env.context_group_request(0, 5, 65536, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size, 65536u);
  EXPECT_EQ(a->timeout_us, 10000000u);
  EXPECT_EQ(a->ctx, 0u);
  EXPECT_TRUE(cap.contains("ormand_nn_env:1018:VTCM context group request: 5"));
  // Asking only creates a request; registering makes it findable. Set-up has to do both under one
  // hold of the mutex, or two graphs of a group could each end up with a request of their own.
  EXPECT_NE(env.context_group_request(0, 5, 65536, 0), a) << "not shared before it is registered";
  env.register_context_group(5, a);
  EXPECT_EQ(env.context_group_request(0, 5, 65536, 0), a);
  EXPECT_TRUE(cap.contains("ormand_nn_env:1023:VTCM compare for sharing: ok"));
  // A page size other than 0 is needed for the next two calls to tell "any size" from an exact
  // match.
  a->page_size = 1u << 20;
  EXPECT_EQ(env.context_group_request(1, 5, 65536, 0), a) << "page size 0 matches any";
  EXPECT_EQ(env.context_group_request(1, 5, 65536, 1u << 20), a);
  // The group matches but the size does not, so the caller gets a request of its own and a
  // warning; the lookup does not fail.
  auto other = env.context_group_request(1, 5, 4096, 0);
  EXPECT_NE(other, a);
  EXPECT_EQ(other->vxu, 1u);
  EXPECT_TRUE(cap.contains(
      "ormand_nn_env:1026:WARNING:Found a match for context group 5 but VTCM size does not match."));
  env.register_context_group(5, other);
  EXPECT_EQ(env.context_group_request(0, 5, 65536, 0), a) << "the first registration stays";
  // Group -1 stands for no group. Even after registration the lookup has to make a new request, or
  // unrelated graphs would share one reservation.
  auto none = env.context_group_request(0, -1, 65536, 0);
  env.register_context_group(-1, none);
  EXPECT_NE(env.context_group_request(0, -1, 65536, 0), none) << "no group: never shared";
}

// Holds one acquired reservation, in req, and a VtcmData that describes it for the cached calls.
// The environment is built together with the fixture, before SetUp runs, so a test that needs
// worker threads or other platform capabilities builds an environment of its own.
class EnvVtcmTest : public EnvTest {
 protected:
  std::unique_ptr<OrmandEnvImpl> env_ = std::make_unique<OrmandEnvImpl>(false, 0);
  // Bound to the object that env_ owns, so env_ must be declared first, and env must not be used
  // after env_ is reset.
  OrmandEnvImpl& env = *env_;
  std::shared_ptr<VtcmReq> req = std::make_shared<VtcmReq>();
  trisk::McData mc;
  // The deleter does nothing, so this member never frees a buffer.
  VtcmSaveBuffer save{nullptr, [](DmaAlignedBuf*) {}};
  std::unique_ptr<OsVxuInfo> info;
  VtcmData v;

  void SetUp() override {
    EnvTest::SetUp();
    req->size = 65536;
    ASSERT_EQ(nn_os_vtcm_tolm_acquire(*req, mc, env, save, info, false, {}, nullptr, nullptr), 0);
    v.vtcm_ptr = req->vtcm_ptr;
    v.size = req->size;
    v.ctx = req->ctx;
    v.timeout_us = 0;
    // This lock lives inside req, so v must not be used once req is gone.
    v.ctx_mutex = &req->ctx_mutex;
  }
  void TearDown() override {
    req.reset();  // released while the resource manager still knows it
    env_.reset();
    EnvTest::TearDown();
  }
  // Tries the lock without waiting and gives it back at once if it got it, so the check leaves the
  // state as it found it. A blocking lock would hang in the places where the tests expect it to be
  // held.
  bool lock_free() {
    nn_mutex* m = reinterpret_cast<nn_mutex*>(&req->ctx_mutex);
    if (nn_mutex_trylock_fastpath(m) != 0) return false;
    nn_mutex_unlock_fastpath(m);
    return true;
  }
};

TEST_F(EnvVtcmTest, CachedAcquireKeepsTheRequestLockUntilTheRelease) {
  ASSERT_EQ(env.vtcm_cached_acquire(nullptr, v), 0);
  EXPECT_FALSE(lock_free());
  EXPECT_EQ(env.vtcm_cached_release(nullptr, v), 0);
  EXPECT_TRUE(lock_free());
  zp_platform::crm_fail_next("compute_resource_acquire_cached");
  EXPECT_EQ(env.vtcm_cached_acquire(nullptr, v), CRM_ERR_INJECTED);
  EXPECT_TRUE(lock_free()) << "a failed acquire holds nothing";
  VtcmData unset;
  EXPECT_EQ(env.vtcm_cached_acquire(nullptr, unset), -1);
}

TEST_F(EnvVtcmTest, ReleaseSyncsTheGraphsWorkersOnlyWhenThreadsAreLaunched) {
  FakeGraphLink link;
  FakeGraph g;
  ASSERT_EQ(env.vtcm_cached_acquire(g.graph(), v), 0);
  EXPECT_EQ(env.vtcm_cached_release(g.graph(), v), 0);
  EXPECT_EQ(g.syncs.load(), 0) << "no threads launched";
  zp_test::run_with_deadline("release with workers", 30, [&] {
    // v describes a reservation that was acquired with the fixture's environment, and the cached
    // calls work from v, so a second environment can use it as well.
    OrmandEnvImpl launched(true, 0);
    ASSERT_EQ(launched.vtcm_cached_acquire(g.graph(), v), 0);
    EXPECT_EQ(launched.vtcm_cached_release(g.graph(), v), 0);
    // The counters add up over the whole test. A release with a graph adds one sync and one
    // profile; the ordered yield further down adds a sync but no profile.
    EXPECT_EQ(g.syncs.load(), 1);
    EXPECT_EQ(g.profiles.load(), 1);
    ASSERT_EQ(launched.vtcm_cached_acquire(nullptr, v), 0);
    EXPECT_EQ(launched.vtcm_cached_release(nullptr, v), 0) << "no graph given";
    EXPECT_EQ(g.syncs.load(), 1);
    ASSERT_EQ(launched.vtcm_cached_acquire(g.graph(), v), 0);
    EXPECT_EQ(launched.vtcm_cached_yield(g.graph(), v), 0) << "nobody waits: kept";
    EXPECT_EQ(g.syncs.load(), 2) << "an ordered yield syncs the workers";
    EXPECT_EQ(g.profiles.load(), 1);
    EXPECT_EQ(launched.last_yield(), &v);
    // The yield kept the reservation and the request's lock, so one release is still due.
    EXPECT_EQ(launched.vtcm_cached_release(g.graph(), v), 0);
  });
}

TEST_F(EnvVtcmTest, FailedOrderedYieldGivesTheRequestLockBack) {
  // Without ordered yield the call would take the release and re-acquire path and never reach the
  // failure injected below.
  ASSERT_TRUE(env.has_ordered_yield());
  ASSERT_EQ(env.vtcm_cached_acquire(nullptr, v), 0);
  *env.trace_word() = 5;
  zp_platform::crm_fail_next("compute_resource_yield_cached");
  zp_test::LogCapture cap;
  EXPECT_EQ(env.vtcm_cached_yield(nullptr, v), CRM_ERR_INJECTED);
  EXPECT_TRUE(cap.contains("ormand_nn_env:1299::ERROR:Failed to release and re-acquire vtcm"));
  // The lock is already free after the failure, which is why this test makes no release.
  EXPECT_TRUE(lock_free()) << "other graphs of the reservation are not blocked";
  // The word was set to 5 beforehand so that clearing it can be seen. The yield is recorded in
  // last_yield even though it failed.
  EXPECT_EQ(*env.trace_word(), 0u);
  EXPECT_EQ(env.last_yield(), &v);
}

TEST_F(EnvVtcmTest, YieldWithoutOrderedYieldReleasesAndAcquiresAgain) {
  zp_platform::crm_set_capabilities(0);
  // This environment is built after the capabilities were taken away; the fixture's own was built
  // before.
  OrmandEnvImpl plain(false, 0);
  ASSERT_FALSE(plain.has_ordered_yield());
  ASSERT_EQ(plain.vtcm_cached_acquire(nullptr, v), 0);
  zp_test::LogCapture cap(3);
  // The count is read after the first acquire, so the one extra call expected below comes from the
  // yield.
  const unsigned acquires = zp_platform::crm_calls("compute_resource_acquire_cached");
  EXPECT_EQ(plain.vtcm_cached_yield(nullptr, v), 0);
  EXPECT_TRUE(cap.contains("ormand_nn_env:1282:Releasing VTCM"));
  EXPECT_TRUE(cap.contains("ormand_nn_env:1284:Re-Acquiring VTCM"));
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_release_cached"), 1u);
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_acquire_cached"), acquires + 1);
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_yield_cached"), 0u);
  // The lock is held again, as after a successful ordered yield, so callers release in the same
  // way on both paths.
  EXPECT_FALSE(lock_free());
  EXPECT_EQ(plain.vtcm_cached_release(nullptr, v), 0);
}

// Set-up takes the environment's VTCM mutex and never a request's lock, so a
// graph can set up while another graph of its group holds the reservation.
TEST_F(EnvVtcmTest, SetUpUnderTheVtcmMutexDoesNotWaitForAHeldRequest) {
  {
    // This hold must end before the other thread starts, or that thread would block on the mutex
    // itself and the test would say nothing about the request's lock.
    std::lock_guard<std::mutex> setup(env.vtcm_mutex());
    env.register_context_group(3, req);
  }
  ASSERT_EQ(env.vtcm_cached_acquire(nullptr, v), 0);  // the request's lock is held from here
  zp_test::run_with_deadline("set-up while held", 20, [&] {
    // A second thread is needed because this one holds the request's lock. If set-up waited for
    // that lock, join would never return and the deadline would report it.
    std::thread other([&] {
      std::lock_guard<std::mutex> setup(env.vtcm_mutex());
      EXPECT_EQ(env.context_group_request(0, 3, 65536, 0), req);
    });
    other.join();
  });
  EXPECT_EQ(env.vtcm_cached_release(nullptr, v), 0);
}

TEST_F(EnvVtcmTest, ReservationIsReleasedWhenTheLastHolderLetsGo) {
  {
    std::lock_guard<std::mutex> setup(env.vtcm_mutex());
    env.register_context_group(1, req);
  }
  auto* e = new OrmandEnvImpl(false, 0);
  {
    std::lock_guard<std::mutex> setup(e->vtcm_mutex());
    e->register_context_group(1, req);
  }
  // The request has three shared owners: req, the group entry in e and the one in env. The first
  // two go here, and the remaining entry has to keep the single context alive.
  req.reset();
  delete e;
  EXPECT_EQ(zp_platform::crm_contexts(), 1u) << "the fixture's environment still holds it";
}

TEST_F(EnvTest, WaiterCountChangesAtomically) {
  OrmandEnvImpl env(false, 0);
  const int per_thread = zp_test::scaled(20000, 500);
  std::vector<std::thread> ts;
  // Each thread pairs its adds and removes and then adds once more, so exactly 4 must remain. An
  // update lost between threads would show up as a different number.
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        env.add_vtcm_waiter();
        env.remove_vtcm_waiter();
      }
      env.add_vtcm_waiter();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(env.vtcm_waiters(), 4u);
}

}  // namespace
}  // namespace ormand_env_test
