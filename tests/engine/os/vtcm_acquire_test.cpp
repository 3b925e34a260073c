// VTCM and Tolm acquisition on the resource manager stand-in.
#include "engine/os/vtcm_acquire.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/os/ormand_env.h"
#include "platform/fenro_sarn.h"
#include "tests/engine/os/vtcm_test_util.h"
#include "tests/support/log_capture.h"

namespace vtcm_acquire_test {
namespace {

using vtcm_test::CrmTest;
using vtcm_test::SecondClient;

constexpr uint32_t kMiB = 1u << 20;
const int kUnsupported = static_cast<int>(0x80000404u);

int set_yield_bit(unsigned, void* arg) {
  static_cast<VtcmReq*>(arg)->request_yield();
  return 0;
}

class VtcmAcquireTest : public CrmTest {
 protected:
  OrmandEnvImpl env{false, 0};
  trisk::McData mc;
  VtcmSaveBuffer save{nullptr, [](DmaAlignedBuf*) {}};
  std::unique_ptr<OsVxuInfo> info;
  trisk::McEntryList entries;

  int acquire(VtcmReq& req, VtcmReleaseCallback cb = nullptr) {
    return nn_os_vtcm_tolm_acquire(req, mc, env, save, info, false, entries, cb, &req);
  }
  static VtcmData window_of(VtcmReq& req) {
    VtcmData v;
    v.vtcm_ptr = req.vtcm_ptr;
    v.size = req.size;
    v.ctx = req.ctx;
    v.timeout_us = req.timeout_us;
    v.ctx_mutex = &req.ctx_mutex;
    return v;
  }
  static void expect_holds_nothing(const VtcmReq& req) {
    EXPECT_EQ(req.ctx, 0u);
    EXPECT_EQ(req.vtcm_ptr, nullptr);
    EXPECT_EQ(zp_platform::crm_contexts(), 0u);
    EXPECT_EQ(zp_platform::crm_holder(), 0u);
  }
};

TEST_F(VtcmAcquireTest, HardwareSizeIsTheLargestPageOfTheTotalLayoutAndIsKeptOnceKnown) {
  zp_platform::crm_set_total_layout({{256 * 1024, 16}, {2 * kMiB, 2}, {1 * kMiB, 4}});
  zp_test_set_optional_present("compute_resource_query_VTCM", 0);
  EXPECT_EQ(nn_os_vtcm_get_hardware_size(), 0u) << "no query: nothing known";
  zp_test_set_optional_present("compute_resource_query_VTCM", 1);
  zp_platform::crm_fail_next("compute_resource_query_VTCM");
  EXPECT_EQ(nn_os_vtcm_get_hardware_size(), 0u) << "a failed query is not kept";
  EXPECT_EQ(nn_os_vtcm_get_hardware_size(), 2 * kMiB);
  const unsigned queries = zp_platform::crm_calls("compute_resource_query_VTCM");
  EXPECT_EQ(nn_os_vtcm_get_hardware_size(), 2 * kMiB);
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_query_VTCM"), queries) << "the size is kept";
}

TEST_F(VtcmAcquireTest, AcquiresCachedAcquiresWithTolmAndReleases) {
  zp_test::LogCapture cap(3);
  // Its lock is taken: off the stack, where the race checker would keep the
  // lock's word after the frame and mistake a later object there for it.
  auto reqp = std::make_unique<VtcmReq>();
  VtcmReq& req = *reqp;
  req.size = 1 * kMiB;
  ASSERT_EQ(acquire(req, set_yield_bit), 0);
  EXPECT_NE(req.ctx, 0u);
  EXPECT_EQ(req.vtcm_ptr, zp_platform::crm_vtcm_base());
  EXPECT_EQ(req.size, 1 * kMiB);
  EXPECT_EQ(req.page_size, 8 * kMiB) << "page size 0 takes the largest page";
  ASSERT_NE(dynamic_cast<FenroVxuInfo*>(info.get()), nullptr);
  EXPECT_TRUE(static_cast<FenroVxuInfo*>(info.get())->entries.empty()) << "no Dreb threads";

  const compute_res_attr_t a = zp_platform::crm_last_acquire_attr();
  EXPECT_EQ(a.initialised, 2u);
  EXPECT_EQ(a.init_a, 160u);
  EXPECT_EQ(a.init_b, 768u);
  EXPECT_EQ(a.cache_mode, 1u);
  EXPECT_EQ(a.vtcm_size, 1 * kMiB);
  EXPECT_EQ(a.vtcm_page_size, 8 * kMiB);
  EXPECT_EQ(a.vtcm_min_size, 1 * kMiB);
  EXPECT_EQ(a.tolm, 1u);
  EXPECT_EQ(a.release_cb, &set_yield_bit);
  EXPECT_EQ(a.release_arg, &req);
  EXPECT_EQ(a.num_masters + a.num_slaves + a.has_mcqid + a.has_l2tcm, 0u) << "a single core sets no multi-core part";
  EXPECT_TRUE(cap.contains("os_fenro:918:VTCM Allocation Request Size 1048576 on page size 8388608 (total size 8388608)"));
  EXPECT_EQ(zp_platform::crm_holder(), 0u) << "a cached reservation is only registered";

  VtcmData v = window_of(req);
  v.acquire_word = 9;
  ASSERT_EQ(env.vtcm_cached_acquire(nullptr, v), 0);
  EXPECT_EQ(v.acquire_word, 0u);
  EXPECT_EQ(zp_platform::crm_holder(), req.ctx);
  EXPECT_EQ(os_tolm_lock(nullptr, &req.ctx), 1);
  EXPECT_TRUE(zp_platform::crm_tolm_locked(req.ctx));
  EXPECT_EQ(os_tolm_lock(nullptr, &req.ctx), 0) << "locked twice";
  EXPECT_EQ(os_tolm_unlock(nullptr, req.ctx), 1);
  EXPECT_EQ(env.vtcm_cached_release(nullptr, v), 0);
  EXPECT_EQ(zp_platform::crm_holder(), 0u);
  EXPECT_EQ(os_tolm_lock(nullptr, &req.ctx), 0) << "Tolm comes only with held VTCM";
  EXPECT_TRUE(cap.contains("os_fenro:372::ERROR:os_tolm_lock: Can't lock TOLM context"));

  ASSERT_EQ(env.vtcm_cached_acquire(nullptr, v), 0) << "cached again";
  EXPECT_EQ(env.vtcm_cached_release(nullptr, v), 0);

  const uint32_t ctx = req.ctx;
  EXPECT_EQ(nn_os_vtcm_tolm_release(req), 0);
  EXPECT_TRUE(cap.contains("os_fenro:989:VTCM release:  ctx=" + std::to_string(ctx) + ", result=0"));
  expect_holds_nothing(req);
  EXPECT_EQ(req.size, 0u);
  EXPECT_EQ(req.page_size, 0u);
}

TEST_F(VtcmAcquireTest, GivenPageSizeIsKept) {
  zp_platform::crm_set_total_layout({{8 * kMiB, 1}, {1 * kMiB, 8}});
  VtcmReq req;
  req.size = 512 * 1024;
  req.page_size = 1 * kMiB;
  ASSERT_EQ(acquire(req), 0);
  EXPECT_EQ(zp_platform::crm_last_acquire_attr().vtcm_page_size, 1 * kMiB);
  EXPECT_EQ(req.page_size, 1 * kMiB);
}

TEST_F(VtcmAcquireTest, TimeoutsBelow200AreRaised) {
  struct {
    uint32_t given, plain, cached;
  } cases[] = {{50, 200, 200}, {0, 200, 0}, {199, 200, 200}, {200, 200, 200}, {5000, 5000, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    VtcmReq req;
    req.size = 4096;
    req.timeout_us = c.given;
    ASSERT_EQ(acquire(req), 0);
    EXPECT_EQ(req.timeout_us, c.plain);
    VtcmData v = window_of(req);
    v.timeout_us = c.given;
    ASSERT_EQ(nn_os_vtcm_tolm_cached_acquire(v, env), 0);
    EXPECT_EQ(zp_platform::crm_last_cached_timeout(), c.cached);
    EXPECT_EQ(nn_os_vtcm_tolm_cached_release(v), 0);
  }
}

TEST_F(VtcmAcquireTest, MoreThanTheLargestPageFailsBeforeAnyRequestIsBuilt) {
  zp_test::LogCapture cap;
  VtcmReq req;
  req.size = 8 * kMiB + 1;
  EXPECT_EQ(acquire(req), -1);
  EXPECT_TRUE(cap.contains("os_fenro:874::ERROR:Requested vtcm size (8388609) exceeds hardware size (8388608)"));
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_attr_init_v2"), 0u);
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_acquire"), 0u);
  EXPECT_EQ(info, nullptr);
  expect_holds_nothing(req);
}

TEST_F(VtcmAcquireTest, RequestHoldingAContextGetsAFreshVxuInfoAndNoNewReservation) {
  VtcmReq req;
  req.size = 4096;
  ASSERT_EQ(acquire(req), 0);
  OsVxuInfo* first = info.get();
  const uint32_t ctx = req.ctx;
  ASSERT_EQ(acquire(req), 0);
  EXPECT_NE(info.get(), nullptr);
  EXPECT_NE(info.get(), first);
  EXPECT_EQ(req.ctx, ctx);
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_acquire"), 1u);
}

TEST_F(VtcmAcquireTest, WithoutTheNewerInitTheOlderOneBuildsTheRequest) {
  zp_test_set_optional_present("compute_resource_attr_init_v2", 0);
  VtcmReq req;
  req.size = 4096;
  ASSERT_EQ(acquire(req), 0);
  EXPECT_EQ(zp_platform::crm_last_acquire_attr().initialised, 1u);
  zp_test_restore_optionals();
  zp_platform::crm_fail_next("compute_resource_attr_init_v2");
  VtcmReq req2;
  req2.size = 4096;
  ASSERT_EQ(acquire(req2), 0);
  EXPECT_EQ(zp_platform::crm_last_acquire_attr().initialised, 1u) << "a failed newer init falls back too";
}

// Every way an acquisition can fail reports -1 and leaves nothing held.
TEST_F(VtcmAcquireTest, FailedAcquisitionReportsFailureAndHoldsNothing) {
  struct Case {
    const char* what;
    const char* absent;  // optional function made absent
    const char* fail;    // platform call made to fail
    const char* message;
  } cases[] = {
      {"query missing", "compute_resource_query_VTCM", nullptr, "os_fenro:881::ERROR:VTCM query failed"},
      {"query fails", nullptr, "compute_resource_query_VTCM", "os_fenro:881::ERROR:VTCM query failed"},
      {"acquire missing", "compute_resource_acquire", nullptr,
       "os_fenro:977::ERROR:VTCM compute_res_acquire failed. Timeout was set to 10000000 us."},
      {"acquire refused", nullptr, "compute_resource_acquire", "os_fenro:977::ERROR:VTCM compute_res_acquire failed"},
      {"address missing", "compute_resource_attr_get_vtcm_ptr_v2", nullptr,
       "os_fenro:971::ERROR:VTCM cannot allocate. Clean up and error out"},
      {"address fails", nullptr, "compute_resource_attr_get_vtcm_ptr_v2", "os_fenro:971::ERROR:VTCM cannot allocate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vtcm_test::reset_platform();
    ASSERT_EQ(nn_os_vtcm_get_hardware_size(), 8 * kMiB);  // known before the query goes away
    if (c.absent) zp_test_set_optional_present(c.absent, 0);
    if (c.fail) zp_platform::crm_fail_next(c.fail);
    zp_test::LogCapture cap;
    info.reset();
    VtcmReq req;
    req.size = 4096;
    EXPECT_EQ(acquire(req), -1);
    EXPECT_TRUE(cap.contains(c.message));
    EXPECT_EQ(info, nullptr);
    expect_holds_nothing(req);
  }
}

TEST_F(VtcmAcquireTest, CachedOperationsWithoutTheirPlatformFunctions) {
  VtcmData v;
  v.ctx = 1;
  const char* fns[] = {"compute_resource_acquire_cached", "crm_acquire_cached_cancel", "compute_resource_yield_cached",
                       "compute_resource_release_cached", "compute_resource_check_release_request"};
  for (const char* f : fns) zp_test_set_optional_present(f, 0);
  EXPECT_EQ(nn_os_vtcm_tolm_cached_acquire(v, env), kUnsupported);
  EXPECT_EQ(nn_os_vtcm_tolm_cached_acquire_cancel(v, 3), kUnsupported);
  EXPECT_EQ(nn_os_vtcm_cached_yield(v), kUnsupported);
  EXPECT_EQ(nn_os_vtcm_tolm_cached_release(v), kUnsupported);
  EXPECT_EQ(nn_os_vtcm_tolm_release_status(v), 0);
  zp_test_set_optional_present("compute_resource_release", 0);
  VtcmReq req;
  req.ctx = 5;
  req.stop_word = kStopAbort;
  EXPECT_EQ(nn_os_vtcm_tolm_release(req), kUnsupported);
  EXPECT_EQ(req.ctx, 0u) << "the request is cleared all the same";
  EXPECT_EQ(req.stop_bits(), 0u);
  zp_test_set_optional_present("compute_resource_tolm_lock", 0);
  zp_test::LogCapture cap;
  uint32_t ctx = 5;
  EXPECT_EQ(os_tolm_lock(nullptr, &ctx), 0);
  EXPECT_TRUE(cap.contains("os_fenro:372::ERROR:os_tolm_lock: Can't lock TOLM context 0x5, ret=-2147482620"));
}

TEST_F(VtcmAcquireTest, CapabilityQueries) {
  struct {
    bool absent;
    uint32_t caps;
    int result;
    int ordered;
    int support_rc;
    uint8_t scheme;
  } cases[] = {
      {false, CRM_CAP_ORDERED_YIELD, 0, 1, 0, 3},
      {false, 0, 0, 0, 0, 0},
      {false, CRM_CAP_ORDERED_YIELD, CRM_ERR_BAD_ARG, 0, -1, 0},
      {false, CRM_CAP_ORDERED_YIELD, kUnsupported, 0, 0, 0},
      {true, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.caps << " " << c.result << " " << c.absent);
    zp_test_set_optional_present("crm_query_capability", c.absent ? 0 : 1);
    zp_platform::crm_set_capabilities(c.caps, c.result);
    zp_test::LogCapture cap;
    EXPECT_EQ(nn_os_has_ordered_yield(), c.ordered);
    uint8_t scheme = 7;
    EXPECT_EQ(nn_os_device_preemption_support(&scheme), c.support_rc);
    EXPECT_EQ(scheme, c.scheme);
    EXPECT_EQ(cap.contains("os_fenro:1376::ERROR:Error fetching preemption scheme from SEDU. result="),
              c.support_rc == -1);
  }
}

TEST_F(VtcmAcquireTest, UnitsAndFixedAnswers) {
  zp_test::LogCapture cap;
  EXPECT_EQ(os_eltwise_acquire(), -1);
  EXPECT_EQ(os_eltwise_release(), -1);
  EXPECT_TRUE(cap.contains("os_fenro:225::ERROR:No support for DREB acquisition"));
  EXPECT_TRUE(cap.contains("os_fenro:246::ERROR:No support for DREB acquisition"));
  EXPECT_EQ(os_vector_acquire(), 0);
  EXPECT_EQ(zp_platform::sarn_contexts_locked(), 1u);
  EXPECT_EQ(os_vector_release(), 0);
  EXPECT_EQ(os_vector_release(), -1) << "nothing held";
  uint32_t l2 = 0;
  EXPECT_EQ(nn_os_get_l2tcm_size(&l2), 0);
  EXPECT_EQ(l2, 131072u);
  EXPECT_EQ(nn_os_get_l2tcm_size(nullptr), -1);
  VtcmData v;
  EXPECT_EQ(nn_os_add_tid(v), 0);
  EXPECT_EQ(nn_os_remove_tid(v), 0);
  EXPECT_EQ(nn_os_get_num_yields(), 0);
}

TEST_F(VtcmAcquireTest, DrebAddressesAreCheckedForMappingWithinTheirEntries) {
  uint8_t* vtcm = static_cast<uint8_t*>(zp_platform::crm_vtcm_base());
  FenroVxuInfo good(vtcm, 2);
  ASSERT_EQ(good.entries.size(), 2u);
  EXPECT_EQ(good.entries[1].first, vtcm + 2048);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(good.entries[1].second.get()) % 128, 0u);
  zp_test::LogCapture cap(3);
  check_all_elt_addr(good, 2);
  EXPECT_TRUE(cap.contains("os_fenro:187:DREB addr Counter 201"));
  EXPECT_FALSE(cap.contains("unmapped"));
  EXPECT_THROW(check_all_elt_addr(good, 3), std::out_of_range);

  FenroVxuInfo unmapped(reinterpret_cast<void*>(0x40), 1);
  check_all_elt_addr(unmapped, 1);
  EXPECT_TRUE(cap.contains("os_fenro:189::ERROR:VTCM 0x40 is unmapped!"));
  EXPECT_FALSE(cap.contains("DDR save buffer"));
}

TEST_F(VtcmAcquireTest, CancelEndsACachedAcquireWaitingOnAnotherThread) {
  VtcmReq req;
  req.size = 4096;
  ASSERT_EQ(acquire(req), 0);
  SecondClient other;
  ASSERT_TRUE(other.wait_held());
  VtcmData v = window_of(req);
  v.timeout_us = 0;  // no limit: only the cancel ends it
  std::atomic<int> rc{1};
  std::thread waiter([&] { rc = nn_os_vtcm_tolm_cached_acquire(v, env); });
  ASSERT_TRUE(zp_test::eventually([] { return zp_platform::crm_waiters() == 1; }));
  zp_test::LogCapture cap(3);
  EXPECT_EQ(nn_os_vtcm_tolm_cached_acquire_cancel(v, -4), 0);
  waiter.join();
  EXPECT_EQ(rc.load(), CRM_ERR_CANCELLED);
  EXPECT_EQ(zp_platform::crm_last_cancel_value(), -4);
  EXPECT_TRUE(cap.contains("os_fenro:546:VTCM cached acquire cancelled, context id: " + std::to_string(req.ctx)));
}

// ---- multi-core weight sharing ----

class VtcmMulticoreTest : public VtcmAcquireTest {
 protected:
  void SetUp() override {
    VtcmAcquireTest::SetUp();
    env.set_mc_info(true, 0, 2, 77);
    using namespace trisk;
    entries = {MasterEntry{0, 2, 0x11}, SlaveEntry{0, 2, 0, 8192, 0}, SlaveEntry{1, 2, 0, 8192, 0},
               MasterEntry{1, 3, 0x22}, SlaveEntry{0, 3, 1, 4096, 64},  DoorbellEntry{0, 1, 4},
               MasterEntry{0, 3, 0x33}};
  }
};

TEST_F(VtcmMulticoreTest, RecordsOfThisCoreAreHandedToThePlatformAndItsAddressesPublished) {
  zp_test::LogCapture cap(4);
  VtcmReq req;
  req.size = 64 * 1024;
  ASSERT_EQ(acquire(req), 0);
  auto* d = dynamic_cast<McFenroData*>(mc.extra.get());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->slaves.size(), 2u) << "the slaves of core 0";
  EXPECT_EQ(d->slaves[0].mcid, 2u);
  EXPECT_EQ(d->slaves[0].ms, 1u);
  EXPECT_EQ(d->slaves[1].mcid, 3u);
  EXPECT_EQ(d->slaves[1].ms, 0u);
  EXPECT_EQ(d->slaves[1].offset, 64u);
  ASSERT_EQ(d->masters.size(), 2u) << "the masters of core 0";
  EXPECT_EQ(d->masters[0].mcid, 2u);
  EXPECT_EQ(d->masters[0].pm, 0x11u);
  EXPECT_EQ(d->masters[0].size, 8192u) << "the size of the last slave entry of the mcid";
  EXPECT_EQ(d->masters[0].mt, 0u);
  EXPECT_EQ(d->masters[1].mcid, 3u);
  EXPECT_EQ(d->masters[1].mt, 1u) << "its slave entry has a flag";
  EXPECT_EQ(d->masters[1].size, 4096u);

  const compute_res_attr_t a = zp_platform::crm_last_acquire_attr();
  EXPECT_EQ(a.mcqid, 77u);
  EXPECT_EQ(a.l2tcm[0], 131072u);
  EXPECT_EQ(a.l2tcm[2], 131072u);
  EXPECT_EQ(a.l2tcm[4], 131072u);
  EXPECT_EQ(a.num_masters, 2u);
  EXPECT_EQ(a.num_slaves, 2u);

  EXPECT_EQ(mc.l2tcm_base, zp_platform::crm_l2tcm_base());
  EXPECT_EQ(mc.mailbox, reinterpret_cast<uint32_t*>(mc.l2tcm_base));
  EXPECT_EQ(mc.l2tcm_size, 131072u);
  ASSERT_EQ(mc.mcid_addrs.size(), 4u);
  EXPECT_NE(mc.get_mcid_addr64(2), 0u);
  EXPECT_EQ(mc.get_mcid_addr64(2), d->masters[0].address);
  EXPECT_NE(mc.get_mcid_addr64(3), 0u);
  EXPECT_EQ(mc.get_mcid_addr64(1), 0u);
  EXPECT_TRUE(cap.contains("os_fenro:786:M: id=0, mcid=3, pm=33, size=4096, mt=1"));
  EXPECT_TRUE(cap.contains("os_fenro:747:S: id=0, mcid=3, sz=4096, ms=0, of=64"));
  EXPECT_TRUE(cap.contains("os_fenro:824:Multicore setup complete."));
  EXPECT_TRUE(cap.contains("mc_common:120:core0: l2tcm_ptr="));
}

TEST_F(VtcmMulticoreTest, MasterWithoutSizeInformationFails) {
  entries.push_back(trisk::MasterEntry{0, 9, 1});
  zp_test::LogCapture cap;
  VtcmReq req;
  req.size = 4096;
  EXPECT_EQ(acquire(req), -1);
  EXPECT_TRUE(cap.contains("os_fenro:770::ERROR:Missing size information when processing MCID entry 9"));
  EXPECT_EQ(zp_platform::crm_calls("compute_resource_acquire"), 0u);
  expect_holds_nothing(req);
}

TEST_F(VtcmMulticoreTest, EachRefusedMulticoreParameterFailsTheAcquisition) {
  struct {
    const char* fn;
    bool absent;
    const char* message;
  } cases[] = {
      {"crm_set_mcqid", true, "os_fenro:795::ERROR:Unable to set multicore queue ID attributes: -2147482620"},
      {"crm_set_mcqid", false, "os_fenro:795::ERROR:Unable to set multicore queue ID attributes: 4351"},
      {"crm_set_l2tcm", false, "os_fenro:804::ERROR:Unable to set l2tcm attributes: 4351"},
      {"crm_set_mcwgt_master_params", false, "os_fenro:810::ERROR:Unable to set master-widget attributes: 10ff"},
      {"crm_set_mcwgt_slave_params", true, "os_fenro:815::ERROR:Unable to set slave-widget attributes: 80000404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    vtcm_test::reset_platform();
    if (c.absent)
      zp_test_set_optional_present(c.fn, 0);
    else
      zp_platform::crm_fail_next(c.fn);
    zp_test::LogCapture cap;
    VtcmReq req;
    req.size = 4096;
    EXPECT_EQ(acquire(req), -1);
    EXPECT_TRUE(cap.contains(c.message));
    EXPECT_EQ(zp_platform::crm_calls("compute_resource_acquire"), 0u);
    expect_holds_nothing(req);
  }
}

TEST_F(VtcmMulticoreTest, RefusedReservationPublishesNoAddresses) {
  zp_platform::crm_fail_next("compute_resource_acquire");
  zp_test::LogCapture cap;
  VtcmReq req;
  req.size = 4096;
  EXPECT_EQ(acquire(req), -1);
  EXPECT_TRUE(mc.mcid_addrs.empty());
  EXPECT_EQ(mc.l2tcm_base, nullptr);
  EXPECT_EQ(mc.mailbox, nullptr);
}

TEST_F(VtcmMulticoreTest, ExtraDataOfAnotherKindIsABadCast) {
  struct Other : trisk::McExtraData {};
  entries.clear();
  mc.extra = std::make_unique<Other>();
  VtcmReq req;
  req.size = 4096;
  EXPECT_THROW(acquire(req), std::bad_cast);
}

// ---- the life cycle with another client ----

class VtcmYieldTest : public VtcmAcquireTest, public testing::WithParamInterface<bool> {};

// A release request from another client sets the yield bit of the stop word
// (from the platform's thread); the holder yields and gets VTCM back after the
// other client has had it.
TEST_P(VtcmYieldTest, ReleaseRequestSetsTheYieldBitAndTheHolderYields) {
  const bool ordered = GetParam();
  zp_platform::crm_set_capabilities(ordered ? CRM_CAP_ORDERED_YIELD : 0);
  OrmandEnvImpl e(false, 0);
  ASSERT_EQ(e.has_ordered_yield(), ordered);
  auto reqp = std::make_unique<VtcmReq>();  // its lock moves between threads: off the stack
  VtcmReq& req = *reqp;
  req.size = 1 * kMiB;
  ASSERT_EQ(nn_os_vtcm_tolm_acquire(req, mc, e, save, info, false, entries, set_yield_bit, &req), 0);
  VtcmData v = window_of(req);
  ASSERT_EQ(e.vtcm_cached_acquire(nullptr, v), 0);
  ASSERT_EQ(os_tolm_lock(nullptr, &req.ctx), 1);
  auto* vtcm = static_cast<uint32_t*>(req.vtcm_ptr);
  vtcm[0] = 0x1234;
  EXPECT_EQ(nn_os_vtcm_tolm_release_status(v), 0) << "nobody waits yet";

  zp_test::run_with_deadline("yield", 20, [&] {
    SecondClient other(4096);
    ASSERT_TRUE(zp_test::eventually([&] { return (req.stop_bits() & kStopYieldRequested) != 0; }));
    EXPECT_EQ(zp_platform::crm_callbacks_delivered(), 1u);
    EXPECT_EQ(nn_os_vtcm_tolm_release_status(v), 1);
    EXPECT_EQ(os_tolm_unlock(nullptr, req.ctx), 1);
    // The other client cannot finish while we hold VTCM; it releases once it has held it.
    std::thread releaser([&] {
      if (other.wait_held()) other.release();
    });
    EXPECT_EQ(e.vtcm_cached_yield(nullptr, v), 0);
    releaser.join();
    EXPECT_TRUE(other.wait_done());
    EXPECT_EQ(zp_platform::crm_holder(), req.ctx) << "held again after the yield";
    EXPECT_EQ(vtcm[0], SecondClient::kMark) << "the other client had the VTCM meanwhile";
    EXPECT_EQ(e.last_yield(), ordered ? &v : nullptr);
  });
  req.clear_stop_bits(kStopYieldRequested);
  EXPECT_EQ(req.stop_bits(), 0u);
  EXPECT_EQ(os_tolm_lock(nullptr, &req.ctx), 1);
  EXPECT_EQ(e.vtcm_cached_release(nullptr, v), 0);
  EXPECT_EQ(nn_os_vtcm_tolm_release(req), 0);
}

INSTANTIATE_TEST_SUITE_P(OrderedAndNot, VtcmYieldTest, testing::Bool());

}  // namespace
}  // namespace vtcm_acquire_test
