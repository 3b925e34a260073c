// The compute resource manager stand-in.
#include "platform/crm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/test_crm.h"

// A weight region the heap cannot give is a refusal to test, not the end of
// the run.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  // The AddressSanitizer runtime calls this hook at start-up; in a build without it nothing does.
  // With this option an oversized allocation returns null instead of ending the process, which the
  // tests with very large weight regions depend on.
  return "allocator_may_return_null=1";
}

namespace crm_test {
namespace {

using namespace std::chrono_literals;

// The manager's state belongs to the process, not to a test. It is reset on both sides because the
// tests compare exact numbers of contexts and waiters, and some end with a context still held.
class Crm : public ::testing::Test {
 protected:
  void SetUp() override { zp_platform::crm_reset(); }
  void TearDown() override { zp_platform::crm_reset(); }

  // Builds a request with the size passed twice and an 8 MiB page between. The setters' results
  // are dropped, so a refused size shows up only later, as an acquire that returns 0.
  static compute_res_attr_t attr(uint32_t size, unsigned cache_mode = 0, unsigned tolm = 0) {
    compute_res_attr_t a;
    compute_resource_attr_init_v2(&a, 160, 768);
    compute_resource_attr_set_cache_mode(&a, cache_mode);
    compute_resource_attr_set_vtcm_param_v2(&a, size, 8u << 20, size);
    compute_resource_attr_set_tolm_param(&a, tolm);
    return a;
  }
  template <typename P>
  static bool eventually(P p) {
    // 20000 polls of at least 100 us each: the condition gets two seconds or more before the test
    // fails.
    for (int i = 0; i < 20000; ++i) {
      if (p()) return true;
      std::this_thread::sleep_for(100us);
    }
    return false;
  }
};

std::atomic<int> g_calls{0};
std::atomic<unsigned> g_ctx{0};
// Not atomic: the callback writes it before raising g_calls, and the test reads it only after the
// callbacks are idle.
std::thread::id g_thread;

int note_release_request(unsigned ctx, void*) {
  g_ctx = ctx;
  g_thread = std::this_thread::get_id();
  ++g_calls;
  return 0;
}

TEST_F(Crm, OneHolderAtATimeAndTheHolderIsAskedOnceFromTheManagersThread) {
  g_calls = 0;
  compute_res_attr_t a = attr(4096);
  compute_resource_attr_set_release_callback(&a, note_release_request, nullptr);
  const unsigned first = compute_resource_acquire(&a, 1000);
  ASSERT_NE(first, 0u);
  void* base = nullptr;
  unsigned size = 0;
  ASSERT_EQ(compute_resource_attr_get_vtcm_ptr_v2(&a, &base, &size), 0);
  EXPECT_EQ(base, zp_platform::crm_vtcm_base());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % (8u << 20), 0u) << "aligned to its page";
  EXPECT_EQ(size, 4096u);

  crm_vtcm_page_layout_t total, avail;
  // av starts at 1, so the 0 expected below must have been written by the query.
  unsigned t = 0, av = 1;
  ASSERT_EQ(compute_resource_query_VTCM(0, &t, &total, &av, &avail), 0);
  EXPECT_EQ(t, 8u << 20);
  EXPECT_EQ(av, 0u) << "held";
  EXPECT_EQ(avail.num_entries, 0u);

  compute_res_attr_t b = attr(4096);
  // A request that times out leaves no trace in the manager: the context count stays at 1 and the
  // holder's release request is withdrawn.
  EXPECT_EQ(compute_resource_acquire(&b, 2000), 0u) << "times out while held";
  EXPECT_EQ(zp_platform::crm_contexts(), 1u);
  EXPECT_EQ(compute_resource_check_release_request(first), 0) << "nobody waits any more";

  std::atomic<unsigned> second{0};
  // With a timeout of 0 the call stays blocked until the holder releases, so it needs a thread of
  // its own.
  std::thread other([&] { second = compute_resource_acquire(&b, 0); });
  ASSERT_TRUE(eventually([&] { return compute_resource_check_release_request(first) == 1; }));
  // The request becomes visible to the holder's poll independently of the callback, so the count
  // is read only once the callbacks have finished.
  zp_platform::crm_wait_callbacks_idle();
  // One call for the request that timed out and one for the thread waiting now: 1 + 1 = 2.
  EXPECT_EQ(g_calls.load(), 2) << "once per request";
  EXPECT_EQ(g_ctx.load(), first);
  EXPECT_NE(g_thread, std::this_thread::get_id());
  // Has to come before the join: the other thread waits without a limit for exactly this release.
  EXPECT_EQ(compute_resource_release(first), 0);
  other.join();
  EXPECT_NE(second.load(), 0u);
  EXPECT_EQ(zp_platform::crm_holder(), second.load());
  EXPECT_EQ(compute_resource_release(first), CRM_ERR_BAD_ARG) << "released already";
}

// A client frees what its callback touches once its release has returned:
// a callback running then is waited for, and none is delivered after.
std::atomic<bool> g_in_callback{false}, g_let_go{false}, g_returned{false};
// Stays inside the callback until the test sets g_let_go. The flag g_in_callback drops as the last
// step before returning, so a release that waits properly finds it false.
int slow_release_request(unsigned, void*) {
  g_in_callback = true;
  while (!g_let_go) std::this_thread::sleep_for(100us);
  g_in_callback = false;
  return 0;
}

TEST_F(Crm, NoReleaseCallbackRunsAfterTheReleaseReturns) {
  g_in_callback = g_let_go = g_returned = false;
  compute_res_attr_t a = attr(4096);
  compute_resource_attr_set_release_callback(&a, slow_release_request, nullptr);
  const unsigned holder = compute_resource_acquire(&a, 1000);
  ASSERT_NE(holder, 0u);
  compute_res_attr_t b = attr(4096);
  std::thread other([&] { compute_resource_acquire(&b, 0); });
  // The callback must be running before the release starts. A request still queued could simply be
  // dropped, and the wait for a running callback would go untested.
  ASSERT_TRUE(eventually([] { return g_in_callback.load(); }));
  std::thread releaser([&] {
    EXPECT_EQ(compute_resource_release(holder), 0);
    g_returned = true;
    EXPECT_FALSE(g_in_callback.load()) << "the release returned while its callback ran";
  });
  // Gives a release that does not wait the time to return and set g_returned while the callback is
  // still held inside.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(g_returned.load()) << "the release did not wait for the running callback";
  // Must precede both joins: the callback waits for this flag, the release waits for the callback,
  // and the other client waits for the release.
  g_let_go = true;
  releaser.join();
  other.join();
  zp_platform::crm_wait_callbacks_idle();
  EXPECT_TRUE(g_returned.load());
}

// With cache mode 1, acquire only registers a context and leaves the VTCM free; the cached calls
// then take it, give it back or yield it under the same id.
TEST_F(Crm, CachedContextsTakeAndGiveBackVtcmAndYieldInOrder) {
  compute_res_attr_t a = attr(4096, 1, 1);
  const unsigned c = compute_resource_acquire(&a, 0);
  ASSERT_NE(c, 0u);
  EXPECT_EQ(zp_platform::crm_holder(), 0u) << "only registered";
  EXPECT_EQ(compute_resource_tolm_lock(c), CRM_ERR_NOT_HELD);
  ASSERT_EQ(compute_resource_acquire_cached(c, 0), 0);
  EXPECT_EQ(compute_resource_acquire_cached(c, 0), 0) << "held already";
  EXPECT_EQ(compute_resource_yield_cached(c, 0), 0) << "nobody waits: kept";
  EXPECT_EQ(compute_resource_tolm_lock(c), 0);

  // Each side takes a ticket from order when it has the VTCM: the waiting client gets 1 while it
  // holds, and the yielding one gets 2 once its yield has returned.
  std::atomic<int> order{0}, other_at{0}, mine_at{0};
  compute_res_attr_t b = attr(4096);
  std::thread other([&] {
    const unsigned o = compute_resource_acquire(&b, 0);
    other_at = ++order;
    std::this_thread::sleep_for(2ms);
    compute_resource_release(o);
  });
  // The client must be queued before the yield. With nobody waiting, a yield returns at once and
  // keeps the VTCM, as checked above.
  ASSERT_TRUE(eventually([&] { return zp_platform::crm_waiters() == 1; }));
  // Blocks until the other client has released, and returns with the VTCM held again. What does
  // not come back is the Tolm lock, so the unlock below finds nothing to undo.
  EXPECT_EQ(compute_resource_yield_cached(c, 0), 0);
  mine_at = ++order;
  other.join();
  EXPECT_EQ(other_at.load(), 1) << "the waiting client went first";
  EXPECT_EQ(mine_at.load(), 2);
  EXPECT_EQ(zp_platform::crm_holder(), c);
  EXPECT_FALSE(zp_platform::crm_tolm_locked(c)) << "giving VTCM back unlocks Tolm";
  EXPECT_EQ(compute_resource_tolm_unlock(c), CRM_ERR_NO_TOLM);
  EXPECT_EQ(compute_resource_release_cached(c), 0);
  EXPECT_EQ(compute_resource_release_cached(c), CRM_ERR_NOT_HELD);
}

// Two cached contexts hand VTCM to each other through their releases: the
// one that waits is woken by the release, and Tolm follows the holder.
TEST_F(Crm, ACachedReleaseHandsVtcmToTheContextWaitingForIt) {
  // One attribute object serves for two registrations, and each gets its own context id.
  compute_res_attr_t a = attr(4096, 1, 1);
  const unsigned first = compute_resource_acquire(&a, 0);
  const unsigned second = compute_resource_acquire(&a, 0);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  // An id that neither registration returned; ids 1 and 2, for example, would give 4. An unknown
  // id is a bad argument, which is told apart from a known context that does not hold the VTCM.
  EXPECT_EQ(compute_resource_acquire_cached(first + second + 1, 0), CRM_ERR_BAD_ARG);
  EXPECT_EQ(compute_resource_release_cached(first + second + 1), CRM_ERR_BAD_ARG);
  EXPECT_EQ(compute_resource_tolm_lock(first + second + 1), CRM_ERR_BAD_ARG);
  EXPECT_EQ(compute_resource_tolm_unlock(first + second + 1), CRM_ERR_BAD_ARG);

  // A round goes from free to first, to second, back to first and to free again, so the next
  // starts from the same state. A waiter or Tolm lock left behind would show in the following
  // round.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(compute_resource_acquire_cached(first, 0), 0) << "free, nobody queued: at once";
    EXPECT_EQ(zp_platform::crm_holder(), first);
    EXPECT_EQ(zp_platform::crm_waiters(), 0u);
    EXPECT_EQ(compute_resource_tolm_lock(first), 0);
    EXPECT_EQ(compute_resource_tolm_lock(second), CRM_ERR_NOT_HELD);

    // -1 stands for a call that has not returned yet.
    std::atomic<int> got{-1};
    std::thread waiter([&] { got = compute_resource_acquire_cached(second, 0); });
    ASSERT_TRUE(eventually([&] { return zp_platform::crm_waiters() == 1; }));
    EXPECT_EQ(got.load(), -1) << "held by the first: it waits";
    // No callback is set on these contexts: a holder can also learn of a waiter by polling.
    EXPECT_EQ(compute_resource_check_release_request(first), 1);
    EXPECT_EQ(compute_resource_release_cached(first), 0);
    waiter.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(zp_platform::crm_holder(), second);
    EXPECT_EQ(zp_platform::crm_waiters(), 0u);
    EXPECT_FALSE(zp_platform::crm_tolm_locked(first)) << "giving VTCM back unlocks Tolm";
    EXPECT_EQ(compute_resource_release_cached(first), CRM_ERR_NOT_HELD);

    // And back: the first waits behind the second's hold.
    std::thread back([&] { got = compute_resource_acquire_cached(first, 0); });
    ASSERT_TRUE(eventually([&] { return zp_platform::crm_waiters() == 1; }));
    // A waiting client does not take Tolm away from the holder, which can still lock and unlock
    // it.
    EXPECT_EQ(compute_resource_tolm_lock(second), 0);
    EXPECT_EQ(compute_resource_tolm_unlock(second), 0);
    EXPECT_EQ(compute_resource_tolm_unlock(second), CRM_ERR_NO_TOLM);
    EXPECT_EQ(compute_resource_release_cached(second), 0);
    back.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(zp_platform::crm_holder(), first);
    EXPECT_EQ(compute_resource_release_cached(first), 0);
    EXPECT_EQ(zp_platform::crm_holder(), 0u);
  }
  // The cached release gave back only the VTCM and left both contexts registered; this call ends
  // the registration itself.
  EXPECT_EQ(compute_resource_release(first), 0);
  EXPECT_EQ(compute_resource_release(second), 0);
}

// Release callbacks counted per context (the argument names the context's slot).
std::atomic<int> g_asked[2];
// The context argument is a small index stored in the pointer, not an address: 0 counts in
// g_asked[0] and 1 in g_asked[1].
int count_release_request(unsigned, void* slot) {
  ++g_asked[reinterpret_cast<uintptr_t>(slot)];
  return 0;
}

// Two cached clients: B asks A for the VTCM, A yields to B. A waits inside its
// yield behind B without asking B for the VTCM back (so B's use is not cut
// short by the client that gave way to it), and B can see that A waits.
TEST_F(Crm, AClientThatYieldedWaitsItsTurnWithoutAskingForTheVtcmBack) {
  // These counters belong to the tests, so the fixture's reset does not clear them, and another
  // test uses them as well.
  g_asked[0] = g_asked[1] = 0;
  compute_res_attr_t aa = attr(4096, 1), ab = attr(4096, 1);
  compute_resource_attr_set_release_callback(&aa, count_release_request, reinterpret_cast<void*>(uintptr_t{0}));
  compute_resource_attr_set_release_callback(&ab, count_release_request, reinterpret_cast<void*>(uintptr_t{1}));
  const unsigned a = compute_resource_acquire(&aa, 0), b = compute_resource_acquire(&ab, 0);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_EQ(compute_resource_acquire_cached(a, 0), 0);

  std::atomic<int> b_got{-1};
  std::thread tb([&] { b_got = compute_resource_acquire_cached(b, 0); });
  ASSERT_TRUE(eventually([] { return zp_platform::crm_waiters() == 1; }));
  // The count is read only after pending callbacks have run; otherwise a second, late call could
  // be missed.
  zp_platform::crm_wait_callbacks_idle();
  EXPECT_EQ(g_asked[0].load(), 1) << "the waiting client asks the holder once";

  std::atomic<int> a_back{-1};
  std::thread ta([&] { a_back = compute_resource_yield_cached(a, 0); });
  // B's acquire can return only because A's yield gave the VTCM up, so after this join A is on its
  // way into the queue behind B.
  tb.join();
  EXPECT_EQ(b_got.load(), 0);
  ASSERT_TRUE(eventually([] { return zp_platform::crm_waiters() == 1; })) << "A waits inside its yield";
  EXPECT_EQ(zp_platform::crm_holder(), b);
  // The expected count is 0, so callbacks must be idle first: a request merely not delivered yet
  // would look the same as none.
  zp_platform::crm_wait_callbacks_idle();
  EXPECT_EQ(g_asked[1].load(), 0) << "A does not ask B, to which it yielded, for the VTCM back";
  EXPECT_EQ(compute_resource_check_release_request(b), 1) << "B sees that a client waits";
  EXPECT_EQ(a_back.load(), -1);

  ASSERT_EQ(compute_resource_release_cached(b), 0);
  ta.join();
  EXPECT_EQ(a_back.load(), 0);
  EXPECT_EQ(zp_platform::crm_holder(), a) << "A got the VTCM back when B gave it up";

  // A fresh request still asks the holder.
  std::thread tb2([&] { b_got = compute_resource_acquire_cached(b, 0); });
  ASSERT_TRUE(eventually([] { return zp_platform::crm_waiters() == 1; }));
  zp_platform::crm_wait_callbacks_idle();
  // One call for B's first request and one for this new one. A's wait inside its yield added none
  // for B.
  EXPECT_EQ(g_asked[0].load(), 2);
  // A releases instead of yielding, so it does not queue again and B ends up with the VTCM and
  // nobody behind it.
  ASSERT_EQ(compute_resource_release_cached(a), 0);
  tb2.join();
  EXPECT_EQ(b_got.load(), 0);
  EXPECT_EQ(compute_resource_release_cached(b), 0);
  EXPECT_EQ(g_asked[1].load(), 0);
}

// A callback runs on the one manager thread; while it is busy with another
// client's callback, a request for A is queued. A's release answers that
// request: its callback is dropped, not delivered after A has let go.
std::atomic<bool> g_blocking{false}, g_unblock{false};
int blocking_release_request(unsigned, void*) {
  g_blocking = true;
  while (!g_unblock) std::this_thread::sleep_for(100us);
  return 0;
}

// Three clients are needed: S keeps the manager's thread busy, A is the one whose callback must
// not arrive, and W makes the request that A's release answers.
TEST_F(Crm, ARequestAnsweredByAReleaseIsNotDeliveredAfterIt) {
  g_asked[0] = 0;
  g_blocking = g_unblock = false;
  compute_res_attr_t as = attr(4096, 1), aa = attr(4096, 1), aw = attr(4096, 1);
  compute_resource_attr_set_release_callback(&as, blocking_release_request, nullptr);
  compute_resource_attr_set_release_callback(&aa, count_release_request, reinterpret_cast<void*>(uintptr_t{0}));
  const unsigned s = compute_resource_acquire(&as, 0), a = compute_resource_acquire(&aa, 0),
                 w = compute_resource_acquire(&aw, 0);
  ASSERT_NE(s, 0u);
  ASSERT_NE(a, 0u);
  ASSERT_NE(w, 0u);
  ASSERT_EQ(compute_resource_acquire_cached(s, 0), 0);
  // A waits for S: S's callback starts and holds the manager's thread.
  std::atomic<int> a_got{-1};
  std::thread ta([&] { a_got = compute_resource_acquire_cached(a, 0); });
  ASSERT_TRUE(eventually([] { return g_blocking.load(); }));
  // Returns although S's callback is still blocked. Unlike the full release, the cached one does
  // not wait for a running callback; if it did, the test would hang here, since g_unblock is set
  // only later.
  ASSERT_EQ(compute_resource_release_cached(s), 0);
  ta.join();
  ASSERT_EQ(a_got.load(), 0);
  // W asks A for the VTCM; A's callback waits behind S's.
  std::atomic<int> w_got{-1};
  std::thread tw([&] { w_got = compute_resource_acquire_cached(w, 0); });
  ASSERT_TRUE(eventually([] { return zp_platform::crm_waiters() == 1; }));
  ASSERT_EQ(compute_resource_release_cached(a), 0);
  tw.join();
  EXPECT_EQ(w_got.load(), 0);
  // Must come before the idle wait, which cannot finish while S's callback holds the thread. Had
  // A's request stayed queued, it would run now and raise the count to 1.
  g_unblock = true;
  zp_platform::crm_wait_callbacks_idle();
  EXPECT_EQ(g_asked[0].load(), 0) << "the request A's release answered reached A afterwards";
  EXPECT_EQ(compute_resource_release_cached(w), 0);
}

TEST_F(Crm, RequestsAreChecked) {
  compute_res_attr_t a;
  compute_resource_attr_init(&a);
  EXPECT_EQ(compute_resource_attr_set_vtcm_param_v2(&a, 0, 8u << 20, 0), CRM_ERR_BAD_ARG);
  // 8 MiB is the largest size: 8388608 bytes are accepted elsewhere as the page, and one byte more
  // is refused here as a size.
  EXPECT_EQ(compute_resource_attr_set_vtcm_param_v2(&a, (8u << 20) + 1, 8u << 20, 0), CRM_ERR_BAD_ARG);
  EXPECT_EQ(compute_resource_attr_set_vtcm_param_v2(&a, 4096, 3u << 20, 0), CRM_ERR_BAD_ARG) << "not a power of two";
  EXPECT_EQ(compute_resource_attr_set_vtcm_param_v2(&a, 4096, 16u << 20, 0), CRM_ERR_BAD_ARG) << "above the largest page";
  // The refused calls above left the request without a VTCM size, so the acquire fails instead of
  // falling back to a default.
  EXPECT_EQ(compute_resource_acquire(&a, 0), 0u) << "no size";
  compute_res_attr_t none{};
  EXPECT_EQ(compute_resource_acquire(&none, 0), 0u) << "not initialised";
  // 128 KiB is 131072 bytes; one more is refused, while the sharing test below asks for exactly
  // that limit and gets it.
  EXPECT_EQ(crm_set_l2tcm(&a, (128u << 10) + 1, 0, 0, 0, 0), CRM_ERR_BAD_ARG);
  unsigned caps = 0;
  EXPECT_EQ(crm_query_capability(2, &caps), CRM_ERR_BAD_ARG);
  EXPECT_EQ(crm_query_capability(1, &caps), 0);
  EXPECT_EQ(caps, CRM_CAP_ORDERED_YIELD);
}

TEST_F(Crm, CoresOfOneQueueShareTheirWeightRegionsAndTheL2tcm) {
  // Two separate arrays, one per core. The acquire writes the region's address into the caller's
  // array, so equal addresses in both show that one region is shared.
  crm_mcwgt_master_t m0[1] = {{4, 0, 1000, 0, 0, {}}};
  crm_mcwgt_master_t m1[1] = {{4, 0, 1000, 0, 0, {}}};
  compute_res_attr_t a = attr(4096, 1), b = attr(4096, 1);
  for (auto* x : {&a, &b}) {
    crm_set_mcqid(x, 9);
    crm_set_l2tcm(x, 128u << 10, 0, 0, 0, 0);
  }
  crm_set_mcwgt_master_params(&a, 1, m0);
  crm_set_mcwgt_master_params(&b, 1, m1);
  ASSERT_NE(compute_resource_acquire(&a, 0), 0u);
  ASSERT_NE(compute_resource_acquire(&b, 0), 0u);
  EXPECT_NE(m0[0].address, 0u);
  EXPECT_EQ(m0[0].address, m1[0].address);
  void *l0 = nullptr, *l1 = nullptr;
  unsigned s0 = 0, s1 = 0;
  ASSERT_EQ(crm_get_l2tcm_ptr(&a, &l0, &s0), 0);
  ASSERT_EQ(crm_get_l2tcm_ptr(&b, &l1, &s1), 0);
  EXPECT_EQ(l0, l1);
  EXPECT_EQ(s0, 128u << 10);
  // The same queue and the same region id 4, but 5000 bytes against the 1000 it was made with. The
  // other cores already hold its address, so the request fails and the region is not replaced.
  crm_mcwgt_master_t bigger[1] = {{4, 0, 5000, 0, 0, {}}};
  compute_res_attr_t c = attr(4096, 1);
  crm_set_mcqid(&c, 9);
  crm_set_mcwgt_master_params(&c, 1, bigger);
  EXPECT_EQ(compute_resource_acquire(&c, 0), 0u) << "the region exists with a smaller size";
}

TEST_F(Crm, AWeightRegionTheHeapRefusesRefusesTheRequest) {
  // Fits the address space, but not this process's heap.
  crm_mcwgt_master_t big[1] = {{5, 0, 0xF0000000u, 0, 0, {}}};
  compute_res_attr_t a = attr(4096, 1);
  crm_set_mcqid(&a, 9);
  crm_set_mcwgt_master_params(&a, 1, big);
  EXPECT_EQ(compute_resource_acquire(&a, 0), 0u);
  // A failed acquire leaves the address at 0 and registers no context.
  EXPECT_EQ(big[0].address, 0u);
  EXPECT_EQ(zp_platform::crm_contexts(), 0u);
  // A later request of a size that fits gets a region.
  crm_mcwgt_master_t small[1] = {{5, 0, 4096, 0, 0, {}}};
  // Again id 5 on queue 9: the refusal must not leave behind an entry without memory that this
  // request would then be given.
  compute_res_attr_t b = attr(4096, 1);
  crm_set_mcqid(&b, 9);
  crm_set_mcwgt_master_params(&b, 1, small);
  EXPECT_NE(compute_resource_acquire(&b, 0), 0u);
  EXPECT_NE(small[0].address, 0u);
}

TEST_F(Crm, AWeightRegionTooLargeToAllocateIsRefused) {
  // Rounded up to the grain, this size does not fit the address space.
  crm_mcwgt_master_t huge[1] = {{4, 0, 0xFFFFFFF0u, 0, 0, {}}};
  // 0xFFFFFFF0 lies 16 bytes below 2^32, so rounding up to a coarser grain gives 2^32 itself. In
  // 32 bits that wraps to 0, and a region of no bytes could pass for a success.
  compute_res_attr_t a = attr(4096, 1);
  crm_set_mcqid(&a, 9);
  crm_set_mcwgt_master_params(&a, 1, huge);
  EXPECT_EQ(compute_resource_acquire(&a, 0), 0u);
  EXPECT_EQ(huge[0].address, 0u);
  EXPECT_EQ(zp_platform::crm_contexts(), 0u);
}

}  // namespace
}  // namespace crm_test
