// VTCM request records and their stop word.
#include "engine/os/vtcm_req.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/engine/os/vtcm_test_util.h"
#include "tests/support/log_capture.h"

namespace vtcm_req_test {
namespace {

using vtcm_test::CrmTest;

TEST(VtcmReq, MatchesEqualSizeAndPageSizeOrAnyPageSize) {
  VtcmReq r;
  r.size = 4096;
  r.page_size = 65536;
  // A page of 0 acts as a wildcard only when the sizes agree, so {4096, 0} matches while {8192, 0}
  // and {0, 0} do not. {4096, 4096} has the right size but names a page other than the 65536 held.
  struct {
    unsigned size, page;
    bool match;
  } cases[] = {{4096, 0, true}, {4096, 65536, true}, {4096, 4096, false}, {8192, 0, false}, {0, 0, false}};
  for (const auto& c : cases) EXPECT_EQ(r.match(c.size, c.page), c.match) << c.size << " " << c.page;
}

TEST(VtcmReq, ClearEmptiesTheReservationStateOnly) {
  struct Owned : VtcmOwnedObject {};
  VtcmReq r;
  r.vxu = 2;
  r.size = 4096;
  r.page_size = 8192;
  r.ctx = 0;  // nothing to release when destroyed
  // Any non-null address will do here, since the test only looks for the pointer being reset.
  r.vtcm_ptr = &r;
  r.owned_object = std::make_unique<Owned>();
  r.request_yield();
  r.request_abort();
  r.timeout_us = 77;
  r.cached_mode = 1;
  r.cached_held = 1;
  r.clear();
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(r.page_size, 0u);
  EXPECT_EQ(r.vtcm_ptr, nullptr);
  EXPECT_EQ(r.stop_bits(), 0u);
  EXPECT_EQ(r.cached_mode, 0);
  EXPECT_EQ(r.cached_held, 0);
  EXPECT_EQ(r.vxu, 2u);
  EXPECT_NE(r.owned_object, nullptr);
  EXPECT_EQ(r.timeout_us, 77u);
}

TEST(VtcmReq, MadeWithTheDefaultTimeoutAndNothingHeld) {
  VtcmReq r;
  EXPECT_EQ(r.timeout_us, 10000000u);
  EXPECT_EQ(r.ctx, 0u);
  EXPECT_EQ(r.stop_bits(), 0u);
}

// Bits set from another thread while the holder clears its own bit are kept:
// every change of the word is one atomic operation.
TEST(VtcmReq, StopWordBitsFromSeveralThreadsAreNeverLost) {
  const int rounds = zp_test::scaled(20000, 500);
  VtcmReq r;
  std::atomic<bool> go{false};
  // The spin on go holds this thread back until the main loop is about to start, so that the two
  // loops overlap.
  std::thread aborter([&] {
    while (!go.load()) {
    }
    for (int i = 0; i < rounds; ++i) {
      r.request_abort();
      r.clear_stop_bits(kStopAbort);
    }
    // This comes after the thread's own last clear, and the main thread clears only the yield bit.
    // The word must therefore end as exactly kStopAbort; a separate read and write in either
    // thread could put back an old word and drop the bit.
    r.request_abort();
  });
  go.store(true);
  for (int i = 0; i < rounds; ++i) {
    r.request_yield();
    // Only this thread clears the yield bit, so it must still be set here whatever the other
    // thread does to the abort bit.
    EXPECT_NE(r.stop_bits() & kStopYieldRequested, 0u);
    r.clear_stop_bits(kStopYieldRequested);
  }
  aborter.join();
  EXPECT_EQ(r.stop_bits(), kStopAbort) << "the last abort survives every clear of the yield bit";
}

TEST(VtcmReq, YieldRequestAfterAClearIsKept) {
  VtcmReq r;
  r.request_yield();
  std::thread platform([&] {
    r.clear();  // a release on one thread
  });
  // Joining before the next thread starts puts the clear strictly before the new request, so the
  // final word can hold only what came after the clear.
  platform.join();
  std::thread callback([&] { r.request_yield(); });  // the next request on another
  callback.join();
  EXPECT_EQ(r.stop_bits(), kStopYieldRequested);
}

class VtcmReqReleaseTest : public CrmTest {};

TEST_F(VtcmReqReleaseTest, DestroyingAHeldRequestReleasesItsContext) {
  struct Owned : VtcmOwnedObject {
    bool* gone;
    explicit Owned(bool* g) : gone(g) {}
    ~Owned() override { *gone = true; }
  };
  compute_res_attr_t attr;
  compute_resource_attr_init(&attr);
  compute_resource_attr_set_cache_mode(&attr, 1);
  compute_resource_attr_set_vtcm_param_v2(&attr, 4096, 8u << 20, 4096);
  bool gone = false;
  {
    // Two shared owners stand for two graphs. Dropping the first leaves one context in the
    // manager; the second goes at the end of the scope, and only then are the context released and
    // the owned object destroyed.
    auto r = std::make_shared<VtcmReq>();
    r->ctx = compute_resource_acquire(&attr, 0);
    ASSERT_NE(r->ctx, 0u);
    r->owned_object = std::make_unique<Owned>(&gone);
    auto shared = r;
    r.reset();
    EXPECT_EQ(zp_platform::crm_contexts(), 1u) << "another graph still holds the request";
  }
  EXPECT_EQ(zp_platform::crm_contexts(), 0u);
  EXPECT_TRUE(gone);
}

TEST_F(VtcmReqReleaseTest, FailedReleaseIsLoggedAndARequestWithoutContextReleasesNothing) {
  zp_test::LogCapture cap;
  {
    // A context of 0 means nothing is held, so the destructor neither calls the manager nor logs.
    VtcmReq never_acquired;
  }
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_release"), 0u);
  EXPECT_TRUE(cap.messages().empty());
  {
    VtcmReq r;
    // Being nonzero, 42 makes the destructor attempt a release. The manager refuses it, and since
    // a destructor can return no error, the log is where the failure shows.
    r.ctx = 42;  // unknown to the resource manager
  }
  EXPECT_TRUE(cap.contains("vtcm_wrapper:25::ERROR:Failed to release context 42, err = 0x1001"));
}

}  // namespace
}  // namespace vtcm_req_test
