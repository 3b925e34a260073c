/*
 * Checks how a graph gets a window in a VTCM reservation, holds it during an execution and hands
 * it to another client without losing its bytes. VtcmWrapper::init finds or makes the request,
 * places the window in it and picks the DDR buffer for saving; a VtcmCacheGuard then acquires when
 * constructed and releases at the end of its scope. A yield has to sit between save_to_ddr and
 * restore_from_ddr, because the other client may overwrite the memory. Guards and wrappers meet in
 * the request, with its stop word and held flag, and in the environment, with its group table,
 * mutex and waiter count. The tests read the simulated manager's call counts as absolute numbers,
 * so the fixture resets the platform around each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/os/dma_manager.h"
#include "engine/os/ormand_env.h"
#include "engine/os/vtcm_wrapper.h"
#include "platform/test_crm.h"
#include "platform/test_dma.h"
#include "tests/engine/os/stress_util.h"
#include "tests/engine/os/vtcm_test_util.h"
#include "tests/support/log_capture.h"

namespace vtcm_wrapper_test {
namespace {

constexpr unsigned kTotal = 64 * 1024;
const trisk::McEntryList kSingleCore;

// Compares the format string before its arguments are filled in, which lets a test look for a
// message whose pointers or sizes it cannot predict. Messages with known values are checked by
// their full text through contains instead.
bool logged_format(const zp_test::LogCapture& cap, const char* fmt) {
  for (const auto& m : cap.messages())
    if (m.format == fmt) return true;
  return false;
}

// A byte pattern that differs from the second client's mark and from zeros.
void fill_pattern(void* p, size_t n, uint32_t seed) {
  auto* b = static_cast<uint8_t*>(p);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    // The 32-bit product wraps on purpose, and the same seed gives the same bytes each time. The
    // top byte is taken because the low bits of such a generator repeat after short periods. With
    // seed 5 the first x is 1022226848, which gives the byte 60.
    x = x * 1664525u + 1013904223u;
    b[i] = static_cast<uint8_t>(x >> 24);
  }
}

// The environment's VTCM mutex is free (every set-up path must leave it so).
bool vtcm_mutex_free(OrmandNNEnv& env) {
  // A successful probe takes the lock, so it is given back at once; otherwise the next set-up
  // would block on it.
  if (!env.vtcm_mutex().try_lock()) return false;
  env.vtcm_mutex().unlock();
  return true;
}

class VtcmWrapperTest : public vtcm_test::CrmTest {
 protected:
  void SetUp() override {
    // The platform is reset before the environment is made, because the environment reads the
    // yield capability in its constructor.
    CrmTest::SetUp();
    zp_test_dma_reset();
    make_env();
  }
  void TearDown() override {
    // The environment goes first: its table may hold the last reference to a group's request,
    // whose destructor releases a context through the manager that is reset below.
    env_.reset();
    zp_test_dma_reset();
    CrmTest::TearDown();
  }
  // A fresh environment (it reads the platform's yield capability when made).
  void make_env() {
    // Destroys the old environment before the new one is built; assigning alone would have both
    // alive for a moment.
    env_.reset();
    env_ = std::make_unique<OrmandEnvImpl>(false, 0);
  }
  // The defaults describe a window at the start of the reservation, with any page size, no lent
  // buffer and no root to inherit from. The result code is handed back so that failing set-ups can
  // be tested too.
  int init(VtcmWrapper& w, int group, unsigned total, unsigned size, unsigned offset = 0, unsigned page = 0,
           const VtcmSharedBuffer* shared = nullptr, const VtcmWrapper* root = nullptr) {
    return w.init(*env_, 0, group, total, size, offset, page, false, kSingleCore, shared, root);
  }
  uint8_t* req_base(const VtcmWrapper& w) { return static_cast<uint8_t*>(w.req->vtcm_ptr); }
  void yield_on_request(bool ordered);
  // Two graphs' windows, each in a reservation of its own.
  void init_two(VtcmWrapper& a, VtcmWrapper& b) {
    // A failing ASSERT returns from this helper only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(init(a, -1, kTotal, 4096), 0);
    ASSERT_EQ(init(b, -1, kTotal, 4096), 0);
  }
  // A window of its own in a reservation used in cached mode.
  void init_cached(VtcmWrapper& w) {
    ASSERT_EQ(init(w, -1, kTotal, 4096), 0);
    // The mode lives in the request, which exists only after init. Group -1 keeps the request
    // unshared, so the mode touches no other wrapper.
    w.req->cached_mode = 1;
  }

  std::unique_ptr<OrmandEnvImpl> env_;
  vtcm_test::FakeGraphLink link_;
  vtcm_test::FakeGraph graph_;
};

// ---- set-up ----

TEST_F(VtcmWrapperTest, OwnWindowLiesAtItsOffsetInTheReservation) {
  zp_test::LogCapture cap(3);
  VtcmWrapper w;
  EXPECT_EQ(w.vtcm.timeout_us, 10000000u);
  // Set before init, since init carries the value into the request.
  w.vtcm.timeout_us = 5000;
  ASSERT_EQ(init(w, -1, kTotal, 4096, 8192), 0);
  ASSERT_TRUE(w.req);
  EXPECT_NE(w.req->ctx, 0u);
  EXPECT_EQ(w.req->timeout_us, 5000u) << "the graph's timeout goes into the request";
  // The window covers bytes 8192 to 12287 of the 65536 reserved.
  EXPECT_EQ(w.vtcm.vtcm_ptr, req_base(w) + 8192);
  EXPECT_EQ(w.vtcm.size, 4096u);
  EXPECT_EQ(w.vtcm.ctx, w.req->ctx);
  EXPECT_EQ(w.vtcm.ctx_mutex, &w.req->ctx_mutex);
  EXPECT_NE(w.vxu_info, nullptr);
  EXPECT_EQ(w.vxu_info, w.vxu_info_owned.get());
  EXPECT_EQ(w.mc.num_cores, env_->num_cores());
  ASSERT_TRUE(w.save_buffer);
  // The mask rounds down by clearing the low eight bits: 65536 stays as it is, while 4196 would
  // become 4096.
  EXPECT_EQ(w.save_buffer_bytes(), w.req->size & ~0xFFu) << "the reservation in whole 256-byte units";
  EXPECT_EQ(reinterpret_cast<uintptr_t>(w.save_buffer.get()) % 256, 0u);
  EXPECT_TRUE(logged_format(cap, "%s:135:VtcmWrapper init shared backup buffer is disabled\n"));
  EXPECT_TRUE(logged_format(cap, "%s:160:Allocated %zu bit DDR yield buffer %p.  VTCM is at %p\n"));
  EXPECT_TRUE(logged_format(cap, "%s:180:VTCM: total_sz=%zu, sz=%zu, off=%zu, req=%p, ctx=%x (%p-%p)\n"));
  EXPECT_TRUE(vtcm_mutex_free(*env_));
  w.set_owner_word(3);
  EXPECT_EQ(w.mc.core_id, 3u);
}

TEST_F(VtcmWrapperTest, GraphsOfOneContextGroupShareARequestOfEqualSize) {
  zp_test::LogCapture cap(1);
  VtcmWrapper a, b, c;
  ASSERT_EQ(init(a, 3, kTotal, 4096), 0);
  // The second window takes bytes 4096 to 8191, right behind the first, so the two graphs share a
  // reservation without overlapping.
  ASSERT_EQ(init(b, 3, kTotal, 4096, 4096), 0);
  EXPECT_EQ(a.req, b.req);
  EXPECT_EQ(zp_platform::crm_contexts(), 1u);
  EXPECT_NE(a.save_buffer.get(), b.save_buffer.get()) << "each graph saves into a buffer of its own";
  EXPECT_EQ(b.vtcm.vtcm_ptr, req_base(a) + 4096);

  // The group is known but its request holds 65536 bytes and 131072 are asked for, so this graph
  // gets a reservation of its own instead of an error.
  ASSERT_EQ(init(c, 3, 2 * kTotal, 4096), 0);
  EXPECT_NE(c.req, a.req);
  EXPECT_TRUE(cap.contains("Found a match for context group 3 but VTCM size does not match.\n"));
  EXPECT_EQ(zp_platform::crm_contexts(), 2u);
  VtcmWrapper d;
  // Asking for the first size again shows which request the table kept. Had the larger one
  // replaced it, the sizes would differ and a third reservation would be made.
  ASSERT_EQ(init(d, 3, kTotal, 4096), 0);
  EXPECT_EQ(d.req, a.req) << "the first registration of the group stays";
}

TEST_F(VtcmWrapperTest, AGraphWithoutGroupAlwaysGetsANewRequest) {
  VtcmWrapper a, b, c;
  ASSERT_EQ(init(a, -1, kTotal, 4096), 0);
  ASSERT_EQ(init(b, -1, kTotal, 4096), 0);
  EXPECT_NE(a.req, b.req);
  // The wrapper is the only owner. A request entered in the environment's table would count 2
  // here.
  EXPECT_EQ(a.req.use_count(), 1) << "not registered";
  ASSERT_EQ(init(c, -1, kTotal, 4096), 0);
  EXPECT_EQ(zp_platform::crm_contexts(), 3u);
}

TEST_F(VtcmWrapperTest, APageSizeOfZeroMatchesARequestOfAnyPageSize) {
  VtcmWrapper a, b;
  ASSERT_EQ(init(a, 5, kTotal, 4096), 0);
  const unsigned page = a.req->page_size;
  // The registered request has a real page size although 0 was asked for, so the match below
  // depends on 0 being a wildcard and not on two equal zeros.
  ASSERT_NE(page, 0u) << "the acquisition chose the page";
  ASSERT_EQ(init(b, 5, kTotal, 4096, 0, 0), 0);
  EXPECT_EQ(a.req, b.req);
}

TEST_F(VtcmWrapperTest, AWindowMayEndAtTheReservationsEndButNotBeyond) {
  zp_test::LogCapture cap;
  VtcmWrapper fits, beyond, later;
  // The offset is 61440, and 61440 + 4096 = 65536 equals the total, which is still allowed.
  ASSERT_EQ(init(fits, -1, kTotal, 4096, kTotal - 4096), 0);
  EXPECT_EQ(fits.vtcm.vtcm_ptr, req_base(fits) + kTotal - 4096);
  // One byte further, 61441 + 4096 = 65537 exceeds the total and is refused.
  EXPECT_EQ(init(beyond, -1, kTotal, 4096, kTotal - 4095), -1);
  EXPECT_TRUE(cap.contains("vtcm_wrapper:165::ERROR:Requested graph VTCM size + offset is larger than total VTCM size.\n"));
  EXPECT_TRUE(vtcm_mutex_free(*env_)) << "the failure unlocks the environment's VTCM mutex";
  EXPECT_EQ(init(later, -1, kTotal, 4096), 0) << "so a later set-up does not deadlock";
  VtcmWrapper huge;
  // In 32 bits 0xFFFFFF00 + 0x200 would wrap to 0x100 and pass the check against 65536, so the sum
  // has to be formed in a wider type.
  EXPECT_EQ(init(huge, -1, kTotal, 0xFFFFFF00u, 0x200u), -1) << "size + offset does not wrap";
}

TEST_F(VtcmWrapperTest, AFailedAcquisitionIsReturnedWithTheMutexUnlocked) {
  zp_test::LogCapture cap;
  zp_platform::crm_fail_next("compute_resource_acquire");
  VtcmWrapper w, later;
  EXPECT_EQ(init(w, -1, kTotal, 4096), -1);
  // The request object remains after the failure, but with context 0, so destroying it releases
  // nothing.
  EXPECT_EQ(w.req->ctx, 0u);
  EXPECT_FALSE(w.save_buffer);
  EXPECT_TRUE(vtcm_mutex_free(*env_));
  EXPECT_EQ(init(later, -1, kTotal, 4096), 0);
}

TEST_F(VtcmWrapperTest, ASharedBackupBufferIsUsedOnlyWhenItHoldsTheReservation) {
  struct Case {
    uint64_t size;
    bool used;
    const char* fmt;
  };
  // The buffer must hold at least the 65536 bytes requested. An equal or larger one is used; one
  // of 65280 bytes only draws a warning, and set-up goes on with a buffer of the wrapper's own.
  const Case cases[] = {
      {kTotal, true, "%s:126:VtcmWrapper init shared backup buffer is enabled\n"},
      {2 * kTotal, true, "%s:126:VtcmWrapper init shared backup buffer is enabled\n"},
      {kTotal - 256, false, "%s:132:WARNING:VtcmWrapper init shared backup buffer size %llu and totalsize %zu mismatch\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    zp_test::LogCapture cap(3);
    // Elements of the DMA buffer type give the lent memory that type's alignment, so the count is
    // the byte size divided by the element size. The vector is declared outside the wrapper's
    // scope and so outlives it.
    std::vector<DmaAlignedBuf> lent(static_cast<size_t>(c.size / sizeof(DmaAlignedBuf)));
    VtcmSharedBuffer shared{reinterpret_cast<uintptr_t>(lent.data()), c.size};
    {
      VtcmWrapper w;
      ASSERT_EQ(init(w, -1, kTotal, 4096, 0, 0, &shared), 0);
      EXPECT_TRUE(logged_format(cap, c.fmt));
      ASSERT_TRUE(w.save_buffer);
      EXPECT_EQ(w.save_buffer.get() == lent.data(), c.used);
      // A lent buffer reports the size its owner gave, which is 131072 in the second case even
      // though the reservation is smaller.
      EXPECT_EQ(w.save_buffer_bytes(), c.used ? c.size : (w.req->size & ~0xFFu));
    }  // a lent buffer stays the caller's: the wrapper must not free it
  }
  zp_test::LogCapture cap(1);
  VtcmWrapper w;
  // The address points at no real buffer. One byte short of 65536, the buffer is turned down, and
  // this test makes no copy.
  VtcmSharedBuffer mismatch{0x1000, kTotal - 1};
  ASSERT_EQ(init(w, -1, kTotal, 4096, 0, 0, &mismatch), 0);
  EXPECT_TRUE(cap.contains("vtcm_wrapper:132:WARNING:VtcmWrapper init shared backup buffer size 65535 and totalsize 65536 mismatch\n"));
}

TEST_F(VtcmWrapperTest, AnInheritedWindowLiesInTheRootsReservationAndSharesItsBuffer) {
  zp_test::LogCapture cap(3);
  VtcmWrapper root;
  ASSERT_EQ(init(root, -1, kTotal, kTotal), 0);
  {
    VtcmWrapper child;
    // The child passes a total of 0 because it reserves nothing itself; its request and its limit
    // come from the root.
    ASSERT_EQ(init(child, 7, 0, 4096, 8192, 0, nullptr, &root), 0);
    EXPECT_EQ(child.req, root.req);
    // The owners are the root and the child. An entry for group 7 in the environment's table would
    // raise the count to 3.
    EXPECT_EQ(root.req.use_count(), 2);
    EXPECT_EQ(child.vtcm.vtcm_ptr, req_base(root) + 8192);
    EXPECT_EQ(child.vtcm.size, 4096u);
    EXPECT_EQ(child.vtcm.ctx, root.req->ctx);
    EXPECT_EQ(child.vtcm.ctx_mutex, &root.req->ctx_mutex);
    EXPECT_EQ(child.save_buffer.get(), root.save_buffer.get());
    EXPECT_EQ(child.save_buffer_bytes(), root.save_buffer_bytes());
    EXPECT_EQ(child.vxu_info, root.vxu_info_owned.get());
    // The child only borrows the info, so destroying it cannot free what the root still uses.
    EXPECT_FALSE(child.vxu_info_owned);
    EXPECT_TRUE(logged_format(cap, "%s:98:Inherited VTCM: sz=%zu, off=%zu, req=%p, ctx=%x\n"));
    EXPECT_EQ(zp_platform::crm_contexts(), 1u);
    VtcmWrapper grandchild;
    // The child serves as root here although it owns no info. The pointer must therefore be taken
    // from its vxu_info, as its vxu_info_owned is empty.
    ASSERT_EQ(init(grandchild, -1, 0, 1024, 0, 0, nullptr, &child), 0);
    EXPECT_EQ(grandchild.vxu_info, root.vxu_info_owned.get()) << "the root's info, through the child";
  }  // borrowed buffers are not freed with the children
  EXPECT_EQ(root.req.use_count(), 1);
  EXPECT_EQ(zp_platform::crm_contexts(), 1u);
}

TEST_F(VtcmWrapperTest, InheritingFailsCleanlyWithoutARootRequestOrBeyondIt) {
  zp_test::LogCapture cap;
  VtcmWrapper bare, root, child, beyond;
  // The root was never set up, so there is no request to inherit.
  EXPECT_EQ(init(child, -1, 0, 4096, 0, 0, nullptr, &bare), -1);
  EXPECT_TRUE(cap.contains("vtcm_wrapper:76::ERROR:Inherited VTCM: root graph has no VtcmReq.\n"));
  EXPECT_TRUE(vtcm_mutex_free(*env_));
  ASSERT_EQ(init(root, -1, kTotal, 4096), 0);
  // 61441 + 4096 = 65537 is one byte past the end of the root's 65536-byte reservation.
  EXPECT_EQ(init(beyond, -1, 0, 4096, kTotal - 4095, 0, nullptr, &root), -1);
  EXPECT_TRUE(cap.contains("vtcm_wrapper:85::ERROR:Inherited VTCM: requested size + offset exceeds total VTCM size.\n"));
  EXPECT_TRUE(vtcm_mutex_free(*env_));
}

TEST_F(VtcmWrapperTest, TheLastHolderReleasesTheReservation) {
  {
    VtcmWrapper a;
    ASSERT_EQ(init(a, 4, kTotal, 4096), 0);
    {
      VtcmWrapper b;
      ASSERT_EQ(init(b, 4, kTotal, 4096), 0);
    }
    EXPECT_EQ(zp_platform::crm_contexts(), 1u);
    // The reference of b went with its scope, and the context stays because two owners are left.
    EXPECT_EQ(a.req.use_count(), 2) << "a and the environment's table";
  }
  EXPECT_EQ(zp_platform::crm_contexts(), 1u) << "the environment's table holds the group's request";
  // The table holds the last reference, so it is the end of the environment that gives the context
  // back.
  env_.reset();
  EXPECT_EQ(zp_platform::crm_contexts(), 0u);
}

// ---- the release request ----

TEST_F(VtcmWrapperTest, TheReleaseRequestCallbackAsksForAYield) {
  zp_test::LogCapture cap(3);
  VtcmReq req;
  EXPECT_EQ(vtcm_release_request_cb(9, &req), 0);
  EXPECT_EQ(req.stop_bits(), kStopYieldRequested);
  char expect[64];
  // The expected text is built with the same %p conversion, as the printed form of a pointer
  // depends on the platform.
  std::snprintf(expect, sizeof expect, "vtcm_wrapper:64:Yield request: %p\n", static_cast<void*>(&req));
  EXPECT_TRUE(cap.contains(expect));
  req.request_abort();
  EXPECT_EQ(vtcm_release_request_cb(9, &req), 0);
  EXPECT_EQ(req.stop_bits(), kStopYieldRequested | kStopAbort) << "other bits are kept";
  cap.clear();
  // A null request is accepted: the callback returns 0 and neither sets a bit nor logs.
  EXPECT_EQ(vtcm_release_request_cb(9, nullptr), 0);
  EXPECT_TRUE(cap.messages().empty());
}

// ---- cached acquire ----

TEST_F(VtcmWrapperTest, InCachedModeTwoExecutionsAcquireOnce) {
  zp_test::LogCapture cap(11);
  VtcmWrapper w;
  init_cached(w);
  {
    // The guard acquires in its constructor and leaves the outcome in result, which has to be
    // checked before the window is used.
    VtcmCacheGuard g(w, *env_, graph_.graph());
    EXPECT_EQ(g.result, 0);
    EXPECT_EQ(w.req->cached_held, 1);
    EXPECT_EQ(zp_platform::crm_holder(), w.vtcm.ctx);
  }
  EXPECT_TRUE(logged_format(cap, "%s:302:Mode %d state %d vtcm cache release delayed\n"));
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_release_cached"), 0u);
  EXPECT_EQ(zp_platform::crm_holder(), w.vtcm.ctx) << "VTCM stays held between executions";
  EXPECT_EQ(w.req->cached_held, 1);
  {
    // The request is still marked as held, so this guard succeeds without calling the platform;
    // the acquire count after its scope stays at 1.
    VtcmCacheGuard g(w, *env_, graph_.graph());
    EXPECT_EQ(g.result, 0);
    EXPECT_TRUE(cap.contains("vtcm_wrapper:264:Mode 1 state 1 vtcm cache acquire\n"));
  }
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_acquire_cached"), 1u) << "acquired once";
  {
    VtcmCacheGuard g(w, *env_, graph_.graph());
    // Forcing overrides the delay of cached mode. The guard notes the release, and its destructor
    // then does not release a second time, which the count of 1 below confirms.
    EXPECT_EQ(g.release_locked(true), 0);
    EXPECT_EQ(g.released, 1);
    EXPECT_EQ(w.req->cached_held, 0);
    EXPECT_EQ(zp_platform::crm_holder(), 0u);
  }
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_release_cached"), 1u) << "a forced release, once";
  {
    // With the held flag cleared by the forced release, this guard has to go to the platform
    // again, bringing the acquires to 2.
    VtcmCacheGuard g(w, *env_, graph_.graph());
    EXPECT_EQ(g.result, 0);
    char expect[128];
    std::snprintf(expect, sizeof expect, "vtcm_wrapper:280:%p Acquired Cache, gr=7, ctx=0x%x, ptr=%p\n",
                  static_cast<void*>(&g), w.vtcm.ctx, w.vtcm.vtcm_ptr);
    EXPECT_TRUE(cap.contains(expect));
    g.release_locked(true);
  }
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_acquire_cached"), 2u);
}

TEST_F(VtcmWrapperTest, OutsideCachedModeEveryExecutionReleases) {
  VtcmWrapper w;
  ASSERT_EQ(init(w, -1, kTotal, 4096), 0);
  // Two rounds tell the modes apart: here they give two acquires and two releases, where cached
  // mode would give one acquire and no release.
  for (int i = 0; i < 2; ++i) {
    VtcmCacheGuard g(w, *env_, nullptr);  // no graph is needed outside cached mode
    EXPECT_EQ(g.result, 0);
  }
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_acquire_cached"), 2u);
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_release_cached"), 2u);
  EXPECT_EQ(w.req->cached_held, 0);
}

TEST_F(VtcmWrapperTest, CachedModeWithoutAGraphIsRefused) {
  zp_test::LogCapture cap;
  VtcmWrapper w;
  init_cached(w);
  {
    // In cached mode the missing graph is refused before the platform is asked, so the acquire
    // count stays at 0.
    VtcmCacheGuard g(w, *env_, nullptr);
    EXPECT_EQ(g.result, -1);
    char expect[96];
    std::snprintf(expect, sizeof expect, "vtcm_wrapper:259::ERROR:%p No graph specified, err = 0x%x\n",
                  static_cast<void*>(&g), -1);
    EXPECT_TRUE(cap.contains(expect));
    // A guard that holds nothing cannot yield; it hands back the error of its construction.
    EXPECT_EQ(g.yield(), -1);
    EXPECT_EQ(g.release_locked(true), 0) << "nothing to release";
  }
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_acquire_cached"), 0u);
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_release_cached"), 0u);
}

TEST_F(VtcmWrapperTest, AFailedAcquireLeavesNothingToReleaseOrYield) {
  zp_test::LogCapture cap;
  VtcmWrapper w;
  init_cached(w);
  zp_platform::crm_fail_next("compute_resource_acquire_cached");
  {
    VtcmCacheGuard g(w, *env_, graph_.graph());
    EXPECT_EQ(g.result, CRM_ERR_INJECTED);
    EXPECT_TRUE(logged_format(cap, "%s:277::ERROR:%p Failed to acquire cache, ctx = 0x%x, err = 0x%x\n"));
    EXPECT_EQ(w.req->cached_held, 0);
    // The yield repeats the stored acquire error without a platform call, as the zero yield count
    // below shows.
    EXPECT_EQ(g.yield(), CRM_ERR_INJECTED);
    EXPECT_EQ(g.release_locked(true), 0);
  }
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_release_cached"), 0u);
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_yield_cached"), 0u);
  // This guard needs the lock of the same request, so a lock left behind by the failed guard would
  // keep it from ever finishing.
  VtcmCacheGuard again(w, *env_, graph_.graph());
  EXPECT_EQ(again.result, 0) << "the request's lock was given back";
  again.release_locked(true);
}

TEST_F(VtcmWrapperTest, AFailedReleaseReturns33) {
  zp_test::LogCapture cap;
  VtcmWrapper w;
  init_cached(w);
  VtcmCacheGuard g(w, *env_, graph_.graph());
  ASSERT_EQ(g.result, 0);
  zp_platform::crm_fail_next("compute_resource_release_cached");
  EXPECT_EQ(g.release_locked(true), VtcmCacheGuard::kReleaseFailed);
  EXPECT_EQ(g.released, 0);
  // The request no longer counts as held even though the release failed, so a later guard would
  // acquire again instead of relying on the old hold.
  EXPECT_EQ(w.req->cached_held, 0);
  char expect[96];
  std::snprintf(expect, sizeof expect, "vtcm_wrapper:312::ERROR:Failed to release cache for context %u, err = 0x%x\n",
                w.vtcm.ctx, CRM_ERR_INJECTED);
  EXPECT_TRUE(cap.contains(expect));
}

TEST_F(VtcmWrapperTest, AWaitingClientForcesTheReleaseAfterTheExecution) {
  zp_test::LogCapture cap(3);
  VtcmWrapper a, b;
  ASSERT_NO_FATAL_FAILURE(init_two(a, b));
  a.req->cached_mode = 1;
  b.req->cached_mode = 1;
  vtcm_test::FakeGraph graph_b;
  // -2 marks a result the thread has not stored yet, so it cannot be taken for a success.
  int b_result = -2;
  {
    VtcmCacheGuard g(a, *env_, graph_.graph());
    ASSERT_EQ(g.result, 0);
    std::thread other([&] {
      // Construction blocks in this thread for as long as the first guard holds the VTCM.
      VtcmCacheGuard gb(b, *env_, graph_b.graph());
      b_result = gb.result;
      gb.release_locked(true);
    });
    // Both counts are awaited: the environment's is the one a plain release looks at, and the
    // manager's shows that B has really reached the platform.
    ASSERT_TRUE(zp_test::eventually([&] { return env_->vtcm_waiters() == 1 && zp_platform::crm_waiters() == 1; }));
    EXPECT_TRUE(zp_test::eventually([&] { return (a.req->stop_bits() & kStopYieldRequested) != 0; }))
        << "the platform asked the holder to yield";
    EXPECT_EQ(zp_platform::crm_holder(), a.vtcm.ctx) << "the other client waits for the execution to end";
    // This release is not forced, and in cached mode it would normally be delayed. The waiter
    // counted by the environment makes it give the VTCM up now.
    g.release();
    EXPECT_EQ(g.released, 1);
    // The join comes before b_result is read, which makes the plain int safe to share between the
    // threads.
    other.join();
  }
  EXPECT_EQ(b_result, 0);
  EXPECT_EQ(a.req->cached_held, 0);
  EXPECT_TRUE(logged_format(cap, "%s:297:mode %d state %d vtcm_waiters=%u releasing now to unblock waiter\n"));
  EXPECT_EQ(env_->vtcm_waiters(), 0u);
}

// Two graphs of one environment, each with its own reservation: B asks for
// the VTCM while A runs, A yields to B, and B, in cached mode, ends its
// execution while A still waits inside its yield (A is no waiter of the
// environment, and it does not ask B for the VTCM back). B's release is not
// delayed: A gets the VTCM back, once, and its window's bytes with it.
TEST_F(VtcmWrapperTest, ACachedExecutionReleasesWhenAGraphThatYieldedToItWaits) {
  zp_test::LogCapture cap(3);
  VtcmWrapper a, b;
  ASSERT_NO_FATAL_FAILURE(init_two(a, b));
  b.req->cached_mode = 1;
  // A failure waits this long for the VTCM, not the default 10 s.
  a.vtcm.timeout_us = 5000000;
  vtcm_test::FakeGraph graph_b;
  auto dma = std::make_unique<trisk::DMA_Manager>(graph_.graph());
  VtcmCacheGuard ga(a, *env_, graph_.graph());
  ASSERT_EQ(ga.result, 0);
  fill_pattern(a.vtcm.vtcm_ptr, 4096, 5);
  // A copy outside VTCM, taken before B can write, to compare with after the restore.
  const std::vector<uint8_t> before(static_cast<uint8_t*>(a.vtcm.vtcm_ptr),
                                    static_cast<uint8_t*>(a.vtcm.vtcm_ptr) + 4096);

  std::atomic<bool> b_holds{false}, b_may_end{false};
  int b_result = -2;
  std::thread tb([&] {
    VtcmCacheGuard gb(b, *env_, graph_b.graph());
    b_result = gb.result;
    // B overwrites its whole window, so A's bytes can match at the end only if the save and
    // restore brought them back.
    std::memset(b.vtcm.vtcm_ptr, 0xB5, 4096);
    b_holds = true;
    while (!b_may_end) std::this_thread::sleep_for(std::chrono::microseconds(100));
  });  // the guard's end: release (not forced)
  ASSERT_TRUE(zp_test::eventually([&] { return (a.req->stop_bits() & kStopYieldRequested) != 0; }));
  a.req->clear_stop_bits(kStopYieldRequested);
  // Still true with the yield bit just cleared, because B goes on waiting for the VTCM.
  ASSERT_TRUE(a.release_status());
  // The save has to come before the yield, since the window may belong to B as soon as A lets go.
  ASSERT_EQ(a.save_to_ddr(*dma), 0);
  int a_yield = -2;
  // The yield blocks until B has finished, so it runs on its own thread while this one decides
  // when B may end.
  std::thread ta([&] { a_yield = ga.yield(); });
  ASSERT_TRUE(zp_test::eventually([&] { return b_holds.load() && zp_platform::crm_waiters() == 1; }));
  EXPECT_EQ(b_result, 0);
  // Lets outstanding callbacks finish first; checking at once could miss a request that was still
  // on its way.
  zp_platform::crm_wait_callbacks_idle();
  EXPECT_EQ(b.req->stop_bits() & kStopYieldRequested, 0u) << "A asked B for the VTCM it yielded to it";
  EXPECT_EQ(env_->vtcm_waiters(), 0u) << "A waits inside its yield, not in an acquire";
  // From here B's guard ends with an ordinary release. The environment counts no waiter, so B has
  // to notice the graph waiting inside its yield by other means.
  b_may_end = true;
  tb.join();
  ta.join();
  EXPECT_EQ(a_yield, 0);
  EXPECT_EQ(ga.result, 0) << "A holds the VTCM again";
  EXPECT_EQ(b.req->cached_held, 0) << "B's release was not delayed";
  EXPECT_EQ(zp_platform::crm_holder(), a.vtcm.ctx);
  EXPECT_TRUE(logged_format(cap, "%s:297:mode %d state %d vtcm_waiters=%u releasing now to unblock waiter\n"));
  // Only valid now that the yield has returned 0 and A holds the memory again.
  ASSERT_EQ(a.restore_from_ddr(*dma), 0);
  EXPECT_EQ(std::memcmp(a.vtcm.vtcm_ptr, before.data(), 4096), 0);
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_yield_cached"), 1u);
  // The single release is B's. A gave way through its yield, which is counted separately, and
  // still holds the VTCM at this point.
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_release_cached"), 1u);
  EXPECT_EQ(ga.release_locked(true), 0);
}

TEST_F(VtcmWrapperTest, TheCancelIsPassedOn) {
  VtcmWrapper w;
  ASSERT_EQ(init(w, -1, kTotal, 4096), 0);
  EXPECT_EQ(w.cached_acquire_cancel(5), 0);
  EXPECT_EQ(zp_platform::crm_last_cancel_value(), 5);
}

// ---- yield: save, release and re-acquire, restore ----

// Another client asks for the VTCM while an execution holds it; the graph
// saves its window, yields (the other client uses the VTCM meanwhile), and
// restores the window once it holds the VTCM again.
void VtcmWrapperTest::yield_on_request(bool ordered) {
  // The capabilities must be cleared before the environment is made anew, because it reads them
  // only when constructed; the one from SetUp would still report an ordered yield.
  if (!ordered) {
    zp_platform::crm_set_capabilities(0);
    make_env();
  }
  ASSERT_EQ(env_->has_ordered_yield(), ordered);
  zp_test::LogCapture cap(3);
  VtcmWrapper w;
  const unsigned window = 3 * 4096;
  ASSERT_EQ(init(w, -1, kTotal, window, 0), 0);
  w.req->cached_mode = 1;
  auto dma = std::make_unique<trisk::DMA_Manager>(graph_.graph());
  VtcmCacheGuard g(w, *env_, graph_.graph());
  ASSERT_EQ(g.result, 0);
  fill_pattern(w.vtcm.vtcm_ptr, window, 77);
  std::vector<uint8_t> before(static_cast<uint8_t*>(w.vtcm.vtcm_ptr), static_cast<uint8_t*>(w.vtcm.vtcm_ptr) + window);

  // Nobody else has asked yet, which shows that the true result below is caused by the second
  // client.
  EXPECT_FALSE(w.release_status());
  vtcm_test::SecondClient other;
  ASSERT_TRUE(zp_test::eventually([&] { return w.release_status(); })) << "another client asks for the VTCM";
  // The stop word is awaited separately from release_status, as the callback that sets it may
  // arrive later than the manager's own status.
  ASSERT_TRUE(zp_test::eventually([&] { return (w.req->stop_bits() & kStopYieldRequested) != 0; }));

  // The graph's yield: save, release and re-acquire, restore.
  ASSERT_EQ(w.save_to_ddr(*dma), 0);
  // The mask keeps bits 26 to 30 of the control word of the last queued descriptor, which is where
  // the direction-specific flags are compared.
  EXPECT_EQ(dma->slot_desc(dma->last)->ctrl & 0x7C000000u, VtcmWrapper::kSaveFlags);
  // The bytes are in the buffer as soon as the call returns, so yielding right afterwards cannot
  // cut the copy short.
  EXPECT_EQ(std::memcmp(w.save_buffer.get(), before.data(), window), 0);
  // This must come before the yield. The yield blocks this thread until the other client lets go,
  // so nobody would be left to tell it to.
  other.release();  // it gives VTCM back as soon as it had it
  ASSERT_EQ(g.yield(), 0);
  ASSERT_TRUE(other.wait_done());
  uint32_t first_word;
  std::memcpy(&first_word, w.vtcm.vtcm_ptr, 4);
  // Finding the mark proves that the window was really overwritten, so the equality after the
  // restore cannot come from memory that was never touched.
  EXPECT_EQ(first_word, vtcm_test::SecondClient::kMark) << "the other client used the VTCM meanwhile";
  EXPECT_EQ(zp_platform::crm_holder(), w.vtcm.ctx);
  EXPECT_EQ(w.req->cached_held, 1) << "held again after the yield";
  ASSERT_EQ(w.restore_from_ddr(*dma), 0);
  EXPECT_EQ(dma->slot_desc(dma->last)->ctrl & 0x7C000000u, VtcmWrapper::kRestoreFlags);
  EXPECT_EQ(std::memcmp(w.vtcm.vtcm_ptr, before.data(), window), 0) << "identical bytes after re-acquiring";
  EXPECT_TRUE(logged_format(cap, "%s:201:synctoDDR: %p -> %p (%zu)\n"));
  EXPECT_TRUE(logged_format(cap, "%s:338:%p Releasing and then Re-Acquire Cache\n"));
  EXPECT_EQ(g.release_locked(true), 0);
}

TEST_F(VtcmWrapperTest, AnOrderedYieldOnRequestKeepsTheWindowsBytes) { yield_on_request(true); }

TEST_F(VtcmWrapperTest, AYieldByReleaseAndAcquireOnRequestKeepsTheWindowsBytes) { yield_on_request(false); }

TEST_F(VtcmWrapperTest, AFailedYieldHoldsNothing) {
  zp_test::LogCapture cap;
  VtcmWrapper w;
  init_cached(w);
  {
    VtcmCacheGuard g(w, *env_, graph_.graph());
    ASSERT_EQ(g.result, 0);
    zp_platform::crm_fail_next("compute_resource_yield_cached");
    EXPECT_EQ(g.yield(), CRM_ERR_INJECTED) << "the graph's yield learns of the failure";
    // The failed yield leaves the VTCM given up, and the cleared flag also keeps the guard's
    // destructor from releasing what it no longer has.
    EXPECT_EQ(w.req->cached_held, 0) << "the next execution must acquire again";
  }
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_release_cached"), 0u) << "nothing to release";
  VtcmCacheGuard next(w, *env_, graph_.graph());
  EXPECT_EQ(next.result, 0) << "the request's lock was given back";
  // One acquire from the guard whose yield failed and one from this guard, which could not reuse
  // the earlier hold.
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_acquire_cached"), 2u);
  next.release_locked(true);
}

TEST_F(VtcmWrapperTest, AWindowWithoutAYieldBufferThatHoldsItIsNotCopied) {
  zp_test::LogCapture cap;
  auto dma = std::make_unique<trisk::DMA_Manager>(graph_.graph());
  std::vector<DmaAlignedBuf> vtcm(8);

  VtcmWrapper none;  // no buffer at all
  // The window is set by hand over ordinary memory, without init, so that a window exists while no
  // save buffer does.
  none.vtcm.vtcm_ptr = vtcm.data();
  none.vtcm.size = 1024;
  EXPECT_EQ(none.save_to_ddr(*dma), -1);
  EXPECT_EQ(none.restore_from_ddr(*dma), -1);
  EXPECT_TRUE(logged_format(cap, "%s:205::ERROR:VTCM %p (%zu bytes) has no DDR yield buffer that holds it (%p, %llu bytes)\n"));

  // A lent buffer that holds the requested total, in a reservation granted in
  // whole 256-byte units: a window over the whole grant does not fit it.
  const unsigned total = 4096 + 100;
  std::vector<DmaAlignedBuf> lent(32);
  // The lent memory is longer than the 4196 bytes declared for it, and the known fill makes any
  // write show, even one past the declared end.
  std::memset(lent.data(), 0xA5, lent.size() * sizeof(DmaAlignedBuf));
  VtcmSharedBuffer shared{reinterpret_cast<uintptr_t>(lent.data()), total};
  VtcmWrapper whole;
  // The lent buffer is accepted because it holds the 4196 bytes requested, yet the grant is
  // rounded up to 4352 and the window covers all of it.
  ASSERT_EQ(init(whole, -1, total, 4096 + 256, 0, 0, &shared), 0);
  ASSERT_EQ(whole.req->size, 4096u + 256) << "granted in whole units";
  ASSERT_EQ(whole.save_buffer.get(), lent.data());
  fill_pattern(whole.vtcm.vtcm_ptr, whole.vtcm.size, 5);
  std::vector<uint8_t> vtcm_before(static_cast<uint8_t*>(whole.vtcm.vtcm_ptr),
                                   static_cast<uint8_t*>(whole.vtcm.vtcm_ptr) + whole.vtcm.size);
  // 4352 bytes do not fit into 4196, so the copy is refused as a whole; a partial save would lose
  // the end of the window.
  EXPECT_EQ(whole.save_to_ddr(*dma), -1);
  EXPECT_EQ(whole.restore_from_ddr(*dma), -1);
  EXPECT_EQ(std::memcmp(whole.vtcm.vtcm_ptr, vtcm_before.data(), vtcm_before.size()), 0) << "VTCM untouched";
  for (size_t i = 0; i < lent.size() * sizeof(DmaAlignedBuf); ++i) {
    ASSERT_EQ(reinterpret_cast<const uint8_t*>(lent.data())[i], 0xA5) << "buffer byte " << i << " written";
  }
  EXPECT_EQ(dma->last, 0xFFFFFFFFu) << "nothing was queued";

  VtcmWrapper fits;  // a window of the buffer's size at an offset is saved
  // 156 + 4196 = 4352 ends exactly at the end of the grant, and the window is just as large as the
  // buffer.
  ASSERT_EQ(init(fits, -1, total, total, 156, 0, &shared), 0);
  fill_pattern(fits.vtcm.vtcm_ptr, fits.vtcm.size, 6);
  EXPECT_EQ(fits.save_to_ddr(*dma), 0);
  EXPECT_EQ(std::memcmp(lent.data(), fits.vtcm.vtcm_ptr, total), 0);
  // Index 4196 is the first byte after the copy and still carries the fill.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(lent.data())[total], 0xA5) << "not one byte more";

  VtcmWrapper unset;  // no window: nothing to do
  // Having no window counts as success, in contrast to a window without a buffer, which gives -1.
  EXPECT_EQ(unset.save_to_ddr(*dma), 0);
  EXPECT_EQ(unset.restore_from_ddr(*dma), 0);
}

TEST_F(VtcmWrapperTest, ACopyTheDmaEngineFailedIsReported) {
  VtcmWrapper w;
  ASSERT_EQ(init(w, -1, kTotal, 4096), 0);
  auto dma = std::make_unique<trisk::DMA_Manager>(graph_.graph());
  zp_test::LogCapture cap;
  // Allowing 0 copies makes the very next one fail, and save_to_ddr has to pass that on instead of
  // letting the caller yield with an incomplete buffer.
  zp_test_dma_fail_after(0);
  EXPECT_EQ(w.save_to_ddr(*dma), -1);
}

}  // namespace
}  // namespace vtcm_wrapper_test
