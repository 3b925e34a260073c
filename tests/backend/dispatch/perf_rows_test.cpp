// Perf messages (flat types 23 and 24) through the remote-call entry, voted
// through the power and system-monitor stand-ins.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "backend/transport/message_dispatch.h"
#include "engine/os/tolm_power.h"
#include "platform/test_control.h"
#include "platform/test_power.h"
#include "platform/test_sedu_mem.h"
#include "platform/test_sysmon.h"
#include "tests/support/ormand_log_capture.h"

namespace perf_rows_test {
namespace {

using Item = std::vector<uint32_t>;  // option, reserved, payload...

// A perf message: header words 0-5, then items of `itemWords` words each.
std::vector<uint8_t> perfMessage(uint32_t flatType, uint32_t perfType, uint32_t itemWords,
                                 const std::vector<Item>& items) {
  // The vector starts as zeros, so header words 3 and 5 and the tail of a short item go out as 0.
  // An item must not be longer than `itemWords`, or it would run into the next one or past the
  // end. One 18-word item gives 24 + 72 = 96 bytes.
  std::vector<uint32_t> w(6 + itemWords * items.size(), 0);
  w[0] = static_cast<uint32_t>(w.size() * 4);
  w[1] = flatType;
  w[2] = perfType;
  w[4] = static_cast<uint32_t>(items.size());
  for (size_t n = 0; n < items.size(); ++n)
    for (size_t k = 0; k < items[n].size(); ++k) w[6 + n * itemWords + k] = items[n][k];
  std::vector<uint8_t> b(w.size() * 4);
  std::memcpy(b.data(), w.data(), b.size());
  return b;
}

// The 18 words are the option, a reserved word and 16 payload words, which a DCVS_V3 item fills
// completely.
std::vector<uint8_t> powerMessage(const std::vector<Item>& items) { return perfMessage(23, 1, 18, items); }

// The length is separate from the vector so that a test can announce fewer bytes than it built. It
// must not exceed m.size(), or the dispatcher could read past the buffer.
uint64_t send(const std::vector<uint8_t>& m, uint32_t length) {
  return TransportDspCallBack(0, m.data(), length, nullptr, 0, nullptr, 0);
}
uint64_t send(const std::vector<uint8_t>& m) { return send(m, static_cast<uint32_t>(m.size())); }

void* ctx(uintptr_t id) { return reinterpret_cast<void*>(id); }

// DCVS_V3 item: context, setDcvsEnable, dcvsEnable, powerMode, setSleepLatency,
// sleepLatency, setSleepDisable, sleepDisable, setBusParams, bus min, target,
// max, setCoreParams, core min, target, max.
Item dcvs(uint32_t context, uint32_t powerMode, uint32_t setBus, uint32_t busMin, uint32_t busTarget, uint32_t busMax) {
  // Everything the tests don't vary is fixed: DCVS on, sleep latency 2000, and core corners 0x40,
  // 0x60 and 0x80 for min, target and max.
  return {1, 0, context, 1, 1, powerMode, 1, 2000, 1, 0, setBus, busMin, busTarget, busMax, 1, 0x40, 0x60, 0x80};
}

// An expected power request, zero until set. Each setter returns the object so that calls chain,
// and bytes left unset are expected to be 0 in the real request too.
struct Bytes {
  std::array<uint8_t, 120> b{};
  Bytes& u8(size_t at, uint8_t v) { b[at] = v; return *this; }
  Bytes& u16(size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); return *this; }
  Bytes& u32(size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); return *this; }
};

// The power and monitor records are process-wide, so they are cleared on both sides of each test.
// Heap grow statistics and the tolm interval are not covered here; a test that uses them resets
// them itself.
class PerfRows : public ::testing::Test {
 protected:
  void SetUp() override {
    zp_platform::power_reset();
    zp_platform::sysmon_reset();
  }
  void TearDown() override {
    // Brings back the optional functions a test made absent, even when an ASSERT ended that test
    // early.
    zp_test_restore_optionals();
    zp_platform::power_reset();
    zp_platform::sysmon_reset();
  }
  static std::vector<zp_platform::PowerRequestRecord> requests() { return zp_platform::power_requests(); }
  static void expectBytes(const zp_platform::PowerRequestRecord& r, const Bytes& want) {
    // Comparing byte by byte over the full 120 bytes makes a failure name the offset that differs.
    for (size_t k = 0; k < 120; ++k) EXPECT_EQ(r.bytes[k], want.b[k]) << "byte " << k;
  }
};

TEST_F(PerfRows, DcvsVoteIsTheExactRequest) {
  zp_test::OrmandLogCapture log(5);
  // powerMode 3 is voted as 4; corners 0x20 / 0x50 / 0x92 as codes 1 / 3 / 8.
  EXPECT_EQ(send(powerMessage({dcvs(77, 3, 1, 0x20, 0x50, 0x92)})), 0u);
  auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].context, ctx(77));
  EXPECT_EQ(r[0].result, 0);
  // In the request each corner triple is stored as target, min, max, unlike the item's min,
  // target, max. Core 0x40 / 0x60 / 0x80 becomes 4, 2, 6 at bytes 20 to 22, and bus 0x20 / 0x50 /
  // 0x92 becomes 3, 1, 8 at bytes 40 to 42.
  Bytes want;
  want.u32(0, 12).u8(8, 1).u8(9, 1).u8(10, 4).u8(11, 1).u32(12, 2000).u8(16, 1);
  want.u8(20, 4).u8(21, 2).u8(22, 6).u8(36, 1).u8(40, 3).u8(41, 1).u8(42, 8).u8(84, 1).u8(85, 0);
  expectBytes(r[0], want);
  EXPECT_TRUE(log.contains(" <W> Invalid Power Mode setting 3, use power save mode by default\n"));
  EXPECT_TRUE(log.contains(" <V> Successfully set power for context id 77 with options: set dcvs enable 1, dcvs "
                           "enable 1, power mode 4\n"));
  // Codes up to 8: no protected-corner call.
  EXPECT_TRUE(zp_platform::sysmon_calls().empty());
  EXPECT_EQ(zp_platform::power_votes(ctx(77)).count(12), 1u);
}

// A DCVS_V3 item with context 0 keeps the earlier context (0 when none);
// its fields replace the earlier item's.
TEST_F(PerfRows, ContextZeroKeepsTheCurrentContext) {
  const struct {
    std::vector<Item> items;
    uintptr_t context;
  } cases[] = {
      {{dcvs(5, 1, 0, 0x10, 0x10, 0x10), dcvs(0, 8, 0, 0x10, 0x10, 0x10)}, 5},
      {{dcvs(0, 8, 0, 0x10, 0x10, 0x10)}, 0},
      {{dcvs(5, 1, 0, 0x10, 0x10, 0x10), dcvs(6, 8, 0, 0x10, 0x10, 0x10)}, 6},
  };
  for (const auto& c : cases) {
    zp_platform::power_reset();
    EXPECT_EQ(send(powerMessage(c.items)), 0u);
    auto r = requests();
    // Two DCVS items in one message still make a single request, because they are merged before
    // the vote.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].context, ctx(c.context));
    // Byte 10 is the power mode. The last item asks for 8 and the first for 1, so 8 shows that the
    // later fields won.
    EXPECT_EQ(r[0].bytes[10], 8);
  }
}

TEST_F(PerfRows, CornerCodes) {
  // Code 0 alone does not tell a valid corner from a refused one: 0x10 gives 0 silently, while 0,
  // 0x91 and 0xFFFFFFFF give 0 with a warning. 0x20 and 0x30 share code 1.
  const struct {
    uint32_t in;
    uint8_t code;
    bool warns;
  } cases[] = {{0x10, 0, false}, {0x20, 1, false}, {0x30, 1, false}, {0x40, 2, false}, {0x50, 3, false},
               {0x60, 4, false}, {0x70, 5, false}, {0x80, 6, false}, {0x90, 7, false}, {0x92, 8, false},
               {0x93, 9, false}, {0x94, 10, false}, {0x95, 11, false}, {0xA0, 255, false}, {0, 0, true},
               {0x91, 0, true}, {0xFFFFFFFF, 0, true}};
  for (const auto& c : cases) {
    zp_platform::power_reset();
    zp_test::OrmandLogCapture log(5);
    // Bus parameters off: the target is voted, no protected-corner call.
    EXPECT_EQ(send(powerMessage({dcvs(5, 1, 0, 0x10, c.in, 0x10)})), 0u) << c.in;
    auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes[40], c.code) << c.in;
    // The corner is logged as a signed number, so 0xFFFFFFFF appears as -1. Min and max are the
    // valid 0x10, so a warning can come from the target alone.
    EXPECT_EQ(log.contains(" <W> Invalid DCVS Voltage Corner setting " + std::to_string(static_cast<int>(c.in)) +
                           ", disable instead\n"),
              c.warns)
        << c.in;
  }
}

TEST_F(PerfRows, ProtectedCornersAboveCodeEight) {
  // One bus corner above code 8 is enough for the call, whether it is min, target or max: 0x93 is
  // code 9 and 0xA0 is code 255, while 0x92 is exactly 8 and needs none. With setBus 0 even three
  // times 0xA0 makes no call.
  const struct {
    uint32_t setBus, min, target, max;
    bool called;
  } cases[] = {{1, 0x10, 0x92, 0x92, false}, {1, 0x93, 0x10, 0x10, true}, {1, 0x10, 0xA0, 0x10, true},
               {1, 0x10, 0x10, 0x95, true},  {0, 0xA0, 0xA0, 0xA0, false}};
  for (const auto& c : cases) {
    zp_platform::sysmon_reset();
    zp_platform::power_reset();
    EXPECT_EQ(send(powerMessage({dcvs(9, 1, c.setBus, c.min, c.target, c.max)})), 0u);
    auto calls = zp_platform::sysmon_calls();
    ASSERT_EQ(calls.size(), c.called ? 1u : 0u) << c.min << " " << c.target << " " << c.max;
    if (c.called) {
      EXPECT_EQ(calls[0].kind, zp_platform::SysmonCall::kProtectedBusCorners);
      EXPECT_EQ(calls[0].value, 1);
      // The monitor is handed the same 120 bytes that are then voted.
      EXPECT_EQ(std::memcmp(calls[0].request, requests()[0].bytes, 120), 0);
    }
  }
  // A refusal or an absent monitor stops the message before any vote.
  zp_test::OrmandLogCapture log(5);
  zp_platform::power_reset();
  zp_platform::sysmon_fail_next(-7);
  EXPECT_EQ(send(powerMessage({dcvs(9, 1, 1, 0xA0, 0xA0, 0xA0)})), 13003u);
  EXPECT_TRUE(log.contains(" <E> Failed to enable protected corners: -7\n"));
  // With the function absent the same message gives the same 13003 as a refusal. The power records
  // were last cleared before both sends, so the empty list below covers the two of them.
  ASSERT_EQ(zp_test_set_optional_present("sysmon_set_dcvs_v3_protected_bus_corners", 0), 0);
  EXPECT_EQ(send(powerMessage({dcvs(9, 1, 1, 0xA0, 0xA0, 0xA0)})), 13003u);
  EXPECT_TRUE(requests().empty());
}

TEST_F(PerfRows, RefusedOptionsAndTypes) {
  zp_test::OrmandLogCapture log(5);
  // Items are taken in order, and the DDR option needs a nonzero context from an earlier DCVS
  // item. Option 7 placed first fails although a valid DCVS item follows, and so does option 7
  // after a DCVS item with context 0. A null `line` means that just the result is checked.
  const struct {
    std::vector<uint8_t> message;
    uint64_t result;
    const char* line;
  } cases[] = {
      {perfMessage(23, 3, 18, {}), 13006, " <E> Invalid perf flat data type 3\n"},
      {powerMessage({{2, 0}}), 13002, " <E> Unsupported perf infra power config option 2\n"},
      {powerMessage({{3, 0}}), 13002, " <E> Unsupported perf infra power config option 3\n"},
      {powerMessage({{6, 0}}), 13002, " <E> Unsupported perf infra power config option 6\n"},
      {powerMessage({{0, 0}}), 13002, " <E> Unsupported perf infra power config option 0\n"},
      {powerMessage({{11, 0}}), 13002, " <E> Unsupported perf infra power config option 11\n"},
      {powerMessage({{9, 0, 5}}), 13004, nullptr},
      {powerMessage({{10, 0, 5}}), 13004, nullptr},
      {powerMessage({{7, 0, 1}, dcvs(5, 1, 0, 0x10, 0x10, 0x10)}), 13006,
       " <E> DDR perf mode requires DCVS V3 to be set first to establish power context\n"},
      {powerMessage({dcvs(0, 1, 0, 0x10, 0x10, 0x10), {7, 0, 1}}), 13006,
       " <E> DDR perf mode requires DCVS V3 to be set first to establish power context\n"},
      {perfMessage(24, 2, 18, {{1, 0, 5}}), 13006, " <E> Invalid perf flat data type 2\n"},
  };
  for (const auto& c : cases) {
    // Without clearing, a line logged by an earlier case could satisfy the check of a later one.
    log.clear();
    zp_platform::power_reset();
    EXPECT_EQ(send(c.message), c.result);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    EXPECT_TRUE(requests().empty());
  }
}

// The size word and the item count are checked against what arrived.
TEST_F(PerfRows, MalformedLengthsVoteNothing) {
  zp_test::OrmandLogCapture log(5);
  std::vector<uint8_t> good = powerMessage({dcvs(5, 1, 0, 0x10, 0x10, 0x10)});
  // Takes the message by value, so `good` stays intact for the other cases. Word 0 is the size and
  // word 4 the item count.
  auto withWord = [](std::vector<uint8_t> m, size_t word, uint32_t v) {
    std::memcpy(m.data() + 4 * word, &v, 4);
    return m;
  };
  // `good` is 96 bytes and holds one item. The count 0x80000000 times 72 bytes is a multiple of
  // 2^32, so a 32-bit product would be 0 and seem to fit; the check has to be done in 64 bits. The
  // last case is 40 bytes, 24 + 16, and announces two 16-byte items.
  const struct {
    std::vector<uint8_t> message;
    uint32_t length;
  } cases[] = {
      {withWord(good, 4, 2), static_cast<uint32_t>(good.size())},           // count above what the size holds
      {withWord(good, 4, 0xFFFFFFFFu), static_cast<uint32_t>(good.size())},
      {withWord(good, 4, 0x80000000u), static_cast<uint32_t>(good.size())},
      {withWord(good, 0, 96 + 72), static_cast<uint32_t>(good.size())},     // size above the received bytes
      {withWord(good, 0, 20), static_cast<uint32_t>(good.size())},          // size below the header
      {good, 23},                                                           // received less than a header
      {withWord(perfMessage(24, 1, 18, {{1, 0, 5}}), 4, 3), 96},
      {withWord(perfMessage(23, 2, 4, {{1, 0, 4096}}), 4, 2), 40},
  };
  for (const auto& c : cases) {
    zp_platform::power_reset();
    // The last case carries a valid first item of 4096, so a grow size of 0 afterwards shows that
    // the count is checked before any item is applied.
    zp_platform::sedu_mem_stats_reset();
    EXPECT_EQ(send(c.message, c.length), 13006u);
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(zp_platform::power_destroyed_clients().empty());
    EXPECT_EQ(zp_platform::sedu_mem_stats().grow_min, 0u);
  }
  EXPECT_TRUE(log.contains(" <E> Perf flat data announces 2 items, its size 96 holds 1\n"));
  EXPECT_TRUE(log.contains(" <E> Perf flat data size 168 does not fit the 96 bytes received\n"));
}

TEST_F(PerfRows, TwoTolmItemsVoteTheSecondAfterDcvs) {
  zp_test::OrmandLogCapture log(5);
  // The DCVS item stands between the two tolm items but is voted first, and the later tolm item
  // replaces the earlier one. Three items therefore give two requests, and context 40 gets no tolm
  // vote.
  EXPECT_EQ(send(powerMessage({{5, 0, 40, 1, 0x100, 0x200, 0x300, 1},
                               dcvs(40, 2, 0, 0x10, 0x10, 0x10),
                               {5, 0, 41, 0, 0x1FF, 0x2FF, 0x3FF, 2}})),
            0u);
  auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].bytes[0], 12);
  EXPECT_EQ(r[1].context, ctx(41));
  Bytes want;
  // The item's first two values change places: 0x1FF goes to byte 14 and 0x2FF to byte 12, while
  // 0x3FF stays third at byte 16. Perf mode 2 is invalid and is sent as 0.
  want.u32(0, 14).u8(10, 1).u8(11, 0).u16(12, 0x2FF).u16(14, 0x1FF).u16(16, 0x3FF).u8(18, 0);
  expectBytes(r[1], want);
  EXPECT_TRUE(log.contains(" <W> Invalid Perf Mode setting 2, use perf mode high by default\n"));
  EXPECT_EQ(zp_platform::power_votes(ctx(41)).count(14), 1u);
}

TEST_F(PerfRows, CengAndDdrAndTolmTimeout) {
  zp_test::OrmandLogCapture log(5);
  // The ceng item comes first in the message, yet its request follows the DCVS one. The DDR item
  // is accepted because the DCVS item before it set context 60.
  EXPECT_EQ(send(powerMessage({{8, 0, 60, 0x80, 0x40, 0xA0, 1},
                               dcvs(60, 1, 0, 0x10, 0x10, 0x10),
                               {7, 0, 1},
                               {4, 0, 4321}})),
            0u);
  auto calls = zp_platform::sysmon_calls();
  // The single call is the DDR one: the 0xA0 corner in the ceng item does not trigger the
  // protected-corner call that a bus corner would.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, zp_platform::SysmonCall::kDdrPerfMode);
  EXPECT_EQ(calls[0].value, 1);
  EXPECT_EQ(trisk::perf_hysteresis().interval_us(), 4321u);
  EXPECT_TRUE(log.contains(" <V> Set tolm timeout interval to 4321 us\n"));
  auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  Bytes want;
  // Ceng corners use the same codes as DCVS: 0x80 is 6, 0x40 is 2 and 0xA0 is 255.
  want.u32(0, 15).u8(8, 6).u8(9, 2).u8(10, 255).u8(11, 1);
  expectBytes(r[1], want);
  // The interval outlives the message and the fixture does not reset it, so the default goes back
  // here for later tests.
  nn_os_configure_tolm_timeout_interval_us(trisk::PerfHysteresis::kDefaultIntervalUs);

  // DDR refusals: absent monitor 13004, other failures 13006.
  auto ddr = powerMessage({dcvs(60, 1, 0, 0x10, 0x10, 0x10), {7, 0, 0}});
  zp_platform::sysmon_fail_next(-2);
  EXPECT_EQ(send(ddr), 13006u);
  EXPECT_TRUE(log.contains(
      " <E> Failed to set DDR perf mode flag with Sedu_set_ddr_perf_mode: mode=0, error=-2\n"));
  // DDR mode takes 0 or 1; 2 is refused with 13006.
  EXPECT_EQ(send(powerMessage({dcvs(60, 1, 0, 0x10, 0x10, 0x10), {7, 0, 2}})), 13006u);
  EXPECT_TRUE(log.contains(" <E> Invalid request provided to set ddr perf mode\n"));
  ASSERT_EQ(zp_test_set_optional_present("sysmon_set_ddr_perf_mode", 0), 0);
  EXPECT_EQ(send(ddr), 13004u);
}

TEST_F(PerfRows, FailedVotes) {
  zp_test::OrmandLogCapture log(5);
  // Each of the three vote kinds reports a failed set as 13003, with its own context and error in
  // the log. The expected lines stop partway because contains() looks for a piece of the log.
  zp_platform::power_fail_next_set(-9);
  EXPECT_EQ(send(powerMessage({dcvs(3, 1, 0, 0x10, 0x10, 0x10)})), 13003u);
  EXPECT_TRUE(log.contains(" <E> Failed set power for context id 3, error = -9 with options: set dcvs enable 1"));
  zp_platform::power_fail_next_set(-8);
  // Ceng and tolm items carry their own context, so each is voted here without a DCVS item in
  // front.
  EXPECT_EQ(send(powerMessage({{8, 0, 3, 0x10, 0x10, 0x10, 0}})), 13003u);
  EXPECT_TRUE(log.contains(" <E> Failed set power for context id 3, error = -8 with options: ceng target corner 16"));
  zp_platform::power_fail_next_set(-6);
  EXPECT_EQ(send(powerMessage({{5, 0, 3, 0, 1, 2, 3, 0}})), 13003u);
  EXPECT_TRUE(log.contains(" <E> Failed set power for context id 3, error = -6 with options: tolmv2 pick default 0"));
}

TEST_F(PerfRows, MemoryGrowSizes) {
  zp_test::OrmandLogCapture log(5);
  zp_platform::sedu_mem_stats_reset();
  // Items are applied one after another, and each sets min and max to the same value. The log line
  // for 1048576 shows that the first was applied before 3 << 20 replaced it.
  EXPECT_EQ(send(perfMessage(23, 2, 4, {{1, 0, 1u << 20}, {1, 0, 3u << 20}})), 0u);
  EXPECT_EQ(zp_platform::sedu_mem_stats().grow_min, 3u << 20);
  EXPECT_EQ(zp_platform::sedu_mem_stats().grow_max, 3u << 20);
  EXPECT_TRUE(log.contains(" <V> Set grow size to size 1048576 success\n"));
  zp_platform::sedu_mem_stats_reset();
  // Option 2 is refused only when its turn comes, so the 4096 set by the item before it is not
  // rolled back.
  EXPECT_EQ(send(perfMessage(23, 2, 4, {{1, 0, 4096}, {2, 0, 8192}})), 13002u);
  EXPECT_EQ(zp_platform::sedu_mem_stats().grow_min, 4096u);
  // A refused grow size stops the message; the items before it stay applied.
  zp_platform::sedu_mem_stats_reset();
  zp_platform::sedu_mem_fail_next_grow(-5);
  // The failure hits the first item. A grow size still at 0 shows that the 8192 item behind it was
  // not tried.
  EXPECT_EQ(send(perfMessage(23, 2, 4, {{1, 0, 2048}, {1, 0, 8192}})), 13006u);
  EXPECT_TRUE(log.contains(" <E> Failed to set grow size for size 2048 err -5\n"));
  EXPECT_EQ(zp_platform::sedu_mem_stats().grow_min, 0u);
}

TEST_F(PerfRows, DestroyContexts) {
  zp_test::OrmandLogCapture log(5);
  // Gives context 21 a vote, so that the destroy below has something to withdraw.
  ASSERT_EQ(send(powerMessage({dcvs(21, 1, 0, 0x10, 0x10, 0x10)})), 0u);
  ASSERT_EQ(zp_platform::power_votes(ctx(21)).size(), 1u);
  EXPECT_EQ(send(perfMessage(24, 1, 18, {{1, 0, 21}})), 0u);
  auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].context, ctx(21));
  // Destroying first sends a request with type 12 and zeros everywhere else, then destroys the
  // client. That makes two requests in total, the second of them empty.
  expectBytes(r[1], Bytes().u32(0, 12));
  EXPECT_EQ(zp_platform::power_destroyed_clients(), std::vector<void*>{ctx(21)});
  EXPECT_TRUE(zp_platform::power_votes(ctx(21)).empty());

  // Context 0 already destroyed: a warning; another context: 13006.
  zp_platform::power_fail_next_destroy(static_cast<int>(0x8000044au));
  EXPECT_EQ(send(perfMessage(24, 1, 18, {{1, 0, 0}})), 0u);
  EXPECT_TRUE(log.contains(" <W> PowerCtx 0 is already destroyed (DCVS_V3)\n"));
  // An injected failure is used up by one call, so it is set again for context 22. The same error
  // that was a warning for context 0 is now 13006.
  zp_platform::power_fail_next_destroy(static_cast<int>(0x8000044au));
  EXPECT_EQ(send(perfMessage(24, 1, 18, {{1, 0, 22}})), 13006u);
  // Here the zeroed request itself fails, which also ends in 13006.
  zp_platform::power_fail_next_set(-4);
  EXPECT_EQ(send(perfMessage(24, 1, 18, {{1, 0, 22}})), 13006u);
  EXPECT_TRUE(log.contains(" <E> Voting for SVS clocks / bus failed (DCVS_V3) -4\n"));
  EXPECT_EQ(send(perfMessage(24, 1, 18, {{2, 0, 22}})), 13002u);
  ASSERT_EQ(zp_test_set_optional_present("Sedu_power_destroy_client", 0), 0);
  EXPECT_EQ(send(perfMessage(24, 1, 18, {{1, 0, 22}})), 13006u);
  // Read as an unsigned 32-bit number this is 0x8000046c, not the 0x8000044a injected above, so an
  // absent destroy function is reported differently from a context that is already gone.
  EXPECT_TRUE(log.contains(" err -2147482516 (DCVS_V3)\n"));
}

}  // namespace
}  // namespace perf_rows_test
