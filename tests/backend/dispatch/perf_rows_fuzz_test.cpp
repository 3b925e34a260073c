// Perf messages with any size word, item count, options and received length:
// the dispatcher answers one of the handlers' codes, reads nothing past the
// received bytes (the AddressSanitizer build checks every byte) and votes
// nothing for a message whose size or count does not fit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "backend/transport/message_dispatch.h"
#include "engine/os/tolm_power.h"
#include "platform/test_power.h"
#include "platform/test_sedu_mem.h"
#include "platform/test_sysmon.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/ormand_log_capture.h"

namespace perf_rows_fuzz_test {
namespace {

uint32_t pick(std::mt19937& rng, uint32_t small) {
  switch (rng() % 4) {
    case 0: return uint32_t(zp_test::kBoundaryValues[rng() % std::size(zp_test::kBoundaryValues)]);
    case 1: return rng();
    default: return rng() % small;
  }
}

TEST(PerfRowsFuzz, AnyPerfMessage) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(2311, 3000);
  std::mt19937 rng(plan.seed);
  zp_test::OrmandLogCapture log(0);
  const std::set<uint64_t> codes = {0, 13002, 13003, 13004, 13006};
  uint64_t voted = 0, unfit = 0;
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the message", it);
    const uint32_t flatType = rng() % 2 ? 23 : 24;
    const uint32_t perfType = rng() % 5 ? 1 + rng() % 2 : pick(rng, 4);
    const uint32_t itemWords = perfType == 2 ? 4 : 18;
    const uint32_t items = rng() % 4;
    std::vector<uint32_t> w(6 + items * itemWords, 0);
    w[0] = uint32_t(w.size() * 4);
    w[1] = flatType;
    w[2] = perfType;
    w[4] = items;
    for (uint32_t n = 0; n < items; ++n) {
      uint32_t* item = &w[6 + n * itemWords];
      item[0] = rng() % 4 ? 1 + rng() % 10 : pick(rng, 12);
      for (uint32_t k = 2; k < itemWords; ++k) item[k] = rng() % 3 ? pick(rng, 0x200) : 0xA0;
    }
    for (uint32_t edits = rng() % 3; edits > 0; --edits) {
      uint32_t at = rng() % 2 ? uint32_t(rng() % 5) : uint32_t(rng() % w.size());
      w[at] = pick(rng, 200);
    }
    // Received: the whole message, less, or more (zeros behind it).
    uint32_t bytes = uint32_t(w.size() * 4);
    uint32_t length = bytes;
    switch (rng() % 4) {
      case 0: length = 8 + rng() % (bytes - 7); break;
      case 1: length = bytes + rng() % 80; break;
      default: break;
    }
    std::unique_ptr<uint8_t[]> msg(new uint8_t[length]);
    std::memset(msg.get(), 0, length);
    std::memcpy(msg.get(), w.data(), std::min(length, bytes));
    w[1] = flatType;
    std::memcpy(msg.get() + 4, &flatType, 4);  // the row is always 23 or 24

    // The header as received; words past the received bytes read as 0.
    uint32_t head[6] = {};
    std::memcpy(head, msg.get(), std::min<uint32_t>(length, sizeof head));
    const uint32_t sizeWord = head[0], count = head[4];
    const uint32_t sentWords = flatType == 23 && head[2] == 2 ? 4 : 18;
    const bool fits = length >= 24 && sizeWord >= 24 && sizeWord <= length &&
                      uint64_t(count) * sentWords * 4 <= uint64_t(sizeWord - 24);

    zp_platform::power_reset();
    zp_platform::sysmon_reset();
    zp_platform::sedu_mem_stats_reset();
    uint64_t r = TransportDspCallBack(0, msg.get(), length, nullptr, 0, nullptr, 0);
    ASSERT_TRUE(codes.count(r)) << "iteration " << it << " result " << r;
    if (r == 0 && !zp_platform::power_requests().empty()) ++voted;
    if (!fits) {
      ++unfit;
      ASSERT_EQ(r, 13006u) << "iteration " << it;
      ASSERT_TRUE(zp_platform::power_requests().empty()) << "iteration " << it;
      ASSERT_TRUE(zp_platform::sysmon_calls().empty()) << "iteration " << it;
      ASSERT_EQ(zp_platform::sedu_mem_stats().grow_min, 0u) << "iteration " << it;
    }
    // At most the three votes after a power scan, or one per destroyed item.
    ASSERT_LE(zp_platform::power_requests().size(), flatType == 23 ? 3u : size_t(count)) << "iteration " << it;
  }
  // The run reaches both votes and refusals of an unfit message.
  if (plan.iterations >= 1000) {
    EXPECT_GT(voted, 0u);
    EXPECT_GT(unfit, 0u);
  }
  RecordProperty("voted", std::to_string(voted));
  RecordProperty("unfit", std::to_string(unfit));
  nn_os_configure_tolm_timeout_interval_us(trisk::PerfHysteresis::kDefaultIntervalUs);
  zp_platform::power_reset();
  zp_platform::sysmon_reset();
}

}  // namespace
}  // namespace perf_rows_fuzz_test
