// The power-request and system-monitor stand-ins.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/sedu_power.h"
#include "platform/sysmon.h"
#include "platform/test_power.h"
#include "platform/test_sysmon.h"

namespace power_sysmon_test {
namespace {

// Results are compared as int, in which this code is the negative number -2147482618.
constexpr int kBadRequest = static_cast<int>(0x80000406u);

// Builds a request from zeroed storage and pokes single bytes into it. Offsets count from the
// start of the struct, not from the end of the type field, and must stay below sizeof r. Bytes not
// named remain 0, so the 120-byte comparisons below work on known contents.
Sedu_power_request_t request(uint32_t type, std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  Sedu_power_request_t r;
  std::memset(&r, 0, sizeof r);
  r.type = type;
  for (auto [at, v] : bytes) reinterpret_cast<uint8_t*>(&r)[at] = v;
  return r;
}

class PowerStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    zp_platform::power_reset();
    zp_platform::sysmon_reset();
  }
  void TearDown() override { SetUp(); }
};

TEST_F(PowerStandIn, RequestForms) {
  int client = 0;
  // Type 14 has two forms that are told apart by the bytes in use: the corner form is kept as a
  // vote, while the switch form turns the tolm state on and leaves no vote.
  const struct {
    Sedu_power_request_t req;
    int result;
    bool vote;  // kept among the client's votes
    bool tolmOn;
  } cases[] = {
      {request(12, {{8, 1}, {10, 4}, {40, 255}}), 0, true, false},
      {request(15, {{8, 6}, {11, 1}}), 0, true, false},
      {request(14, {{10, 1}, {12, 0x10}, {13, 1}}), 0, true, false},  // corner form
      {request(14, {{8, 1}, {9, 1}}), 0, false, true},                 // switch form
      {request(14, {{8, 1}, {9, 2}}), kBadRequest, false, false},
      {request(14, {{8, 1}, {10, 1}}), kBadRequest, false, false},     // both forms at once
      {request(14, {{10, 2}}), kBadRequest, false, false},
      {request(13, {}), kBadRequest, false, false},
      {request(0, {}), kBadRequest, false, false},
  };
  for (const auto& c : cases) {
    // Without a reset for each row, the switch form's "on" would carry over into the next row,
    // which expects it off, and the request count would grow past 1.
    zp_platform::power_reset();
    Sedu_power_request_t req = c.req;
    EXPECT_EQ(Sedu_power_set(&client, &req), c.result) << req.type;
    auto votes = zp_platform::power_votes(&client);
    EXPECT_EQ(votes.count(req.type), c.vote ? 1u : 0u) << req.type;
    if (c.vote) {
      // Looked up only when a vote is expected, since indexing a map with a missing key would
      // insert an empty entry.
      EXPECT_EQ(std::memcmp(votes[req.type].bytes, &req, 120), 0);
    }
    EXPECT_EQ(zp_platform::power_tolm_on(), c.tolmOn);
    // Refused requests are recorded too, so the count is 1 for the bad rows as well.
    ASSERT_EQ(zp_platform::power_requests().size(), 1u);
    EXPECT_EQ(std::memcmp(zp_platform::power_requests()[0].bytes, &req, 120), 0);
  }
  EXPECT_EQ(Sedu_power_set(&client, nullptr), kBadRequest);
}

TEST_F(PowerStandIn, VotesPerClientUntilDestroyed) {
  int a = 0, b = 0;
  // Both requests are type 12 and differ only in byte 10 (1, then 8), which shows which of them
  // was kept.
  Sedu_power_request_t first = request(12, {{10, 1}});
  Sedu_power_request_t second = request(12, {{10, 8}});
  Sedu_power_request_t ceng = request(15, {{8, 3}});
  ASSERT_EQ(Sedu_power_set(&a, &first), 0);
  ASSERT_EQ(Sedu_power_set(&a, &second), 0);
  ASSERT_EQ(Sedu_power_set(&b, &ceng), 0);
  auto va = zp_platform::power_votes(&a);
  ASSERT_EQ(va.size(), 1u);
  EXPECT_EQ(va[12].bytes[10], 8);  // the later vote replaces the earlier
  EXPECT_EQ(zp_platform::power_votes(&b).size(), 1u);
  // An injected refusal keeps the votes; a destroy drops them.
  zp_platform::power_fail_next_destroy(static_cast<int>(0x8000044au));
  EXPECT_EQ(static_cast<unsigned>(Sedu_power_destroy_client(&a)), 0x8000044au);
  EXPECT_EQ(zp_platform::power_votes(&a).size(), 1u);
  // The injected refusal is used up by one call, so the same destroy now succeeds, and only for
  // this client.
  EXPECT_EQ(Sedu_power_destroy_client(&a), 0);
  EXPECT_TRUE(zp_platform::power_votes(&a).empty());
  EXPECT_EQ(zp_platform::power_votes(&b).size(), 1u);
  // An injected vote failure is recorded and changes nothing.
  zp_platform::power_fail_next_set(-1);
  EXPECT_EQ(Sedu_power_set(&b, &first), -1);
  // Client b never voted with type 12 before, so a count of 0 shows that the failed vote was not
  // stored.
  EXPECT_EQ(zp_platform::power_votes(&b).count(12), 0u);
}

TEST_F(PowerStandIn, SysmonRecordsRequestAndValue) {
  Sedu_power_request_t req = request(12, {{36, 1}, {40, 255}});
  EXPECT_EQ(sysmon_set_dcvs_v3_protected_bus_corners(&req, 1), 0);
  // Applies to the next call only: the first perf mode call returns -3 and the second 0, yet both
  // appear in the recorded list.
  zp_platform::sysmon_fail_next(-3);
  EXPECT_EQ(sysmon_set_ddr_perf_mode(&req, 0), -3);
  EXPECT_EQ(sysmon_set_ddr_perf_mode(&req, 1), 0);
  auto calls = zp_platform::sysmon_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, zp_platform::SysmonCall::kProtectedBusCorners);
  EXPECT_EQ(calls[0].value, 1);
  EXPECT_EQ(std::memcmp(calls[0].request, &req, 120), 0);
  EXPECT_EQ(calls[1].kind, zp_platform::SysmonCall::kDdrPerfMode);
  EXPECT_EQ(calls[1].result, -3);
  EXPECT_EQ(calls[2].value, 1);
  EXPECT_EQ(calls[2].result, 0);
}

}  // namespace
}  // namespace power_sysmon_test
