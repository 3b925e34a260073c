// Placeholder writers under fuzzed destination words and lengths: against a
// model of the encoded-address rule written here, a copy lands exactly where
// the model says, or the op fails and no buffer changes. ZP_FUZZ_SEED and
// ZP_FUZZ_ITERATIONS replace the defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ops/io/write_placeholder.h"
#include "platform/dma.h"
#include "platform/test_dma.h"
#include "tests/ops/common/fuzz_words.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"

namespace write_placeholder_fuzz_test {
namespace {

using ops_int_test::AlignedBytes;

constexpr uint64_t kFarBase = 0x5600000000ull;
constexpr uint32_t kFarSize = 0x10000;
constexpr uint32_t kIoSize = 4096;
constexpr uint32_t kNearSize = 8192;

uint32_t addr(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

class WritePlaceholderFuzz : public io_test::IoTest {
 protected:
  ~WritePlaceholderFuzz() override { dma_far_unmap(kFarBase); }
  void map_far(uint8_t* host) { ASSERT_EQ(dma_far_map(kFarBase, host, kFarSize), 0); }
};

TEST_F(WritePlaceholderFuzz, CopiesLandWhereTheRuleSaysOrNothingChanges) {
  const auto plan = zp_test::fuzz_plan(2126, 2000);
  std::mt19937 rng(plan.seed);
  AlignedBytes src(kFarSize), near(kNearSize), far(kFarSize), io0(kIoSize);
  for (uint32_t i = 0; i < kFarSize; ++i) src.data()[i] = static_cast<uint8_t>(i * 5 + 1 + (i >> 8));
  map_far(far.data());
  ASSERT_EQ(g->far_address_table.add_mapping(kFarBase), 17u);
  ASSERT_TRUE(g->far_address_table.create_io_tensor_table(2));
  ASSERT_EQ(g->far_address_table.io_table_token(), 18u);
  ASSERT_EQ(g->far_address_table.find_io_tensor_entry(addr(io0.data()), kIoSize), 0u);
  auto& in = make<QuantUint8Tensor>({1, 1, 1, kFarSize}, src.data());
  const uint32_t near_base = addr(near.data());

  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the copy", it);
    const uint32_t sensible[] = {17u | (rng() % 64) << 8, 18u, 18u | 1u << 16, near_base, near_base | 5};
    uint32_t w = static_cast<uint32_t>(ops_int_test::fuzz_word(rng, static_cast<int32_t>(sensible[rng() % 5])));
    // Plain addresses are the graph's to keep valid: they are kept inside the near buffer.
    if ((w & 15) == 0 || (w & 0xFF) <= 16) w = near_base | (w & 0xFF);
    const uint32_t len =
        rng() % 4 == 0 ? static_cast<uint32_t>(ops_int_test::fuzz_word(rng, 256)) % (kFarSize + 2) : 1 + rng() % 4096;
    SCOPED_TRACE(testing::Message() << "seed " << plan.seed << " iteration " << it << " word 0x" << std::hex << w
                                    << " length 0x" << len);
    // The model.
    uint8_t* lands = nullptr;
    const uint32_t t = w & 0xFF;
    if ((w & 15) == 0) {
      lands = near.data() + t;
    } else if (t <= 16) {
      lands = near.data();
    } else if (t == 17) {
      const uint32_t off = w & ~0xFFu;
      if (uint64_t{off} + len <= kFarSize) lands = far.data() + off;
    } else if (t == 18 && (w >> 16) == 0 && len <= kIoSize) {
      lands = io0.data();
    }
    if (lands == near.data() + t && uint64_t{t} + len > kNearSize) continue;  // past the test's buffer
    if (lands == near.data() && len > kNearSize) continue;

    std::memset(near.data(), 0, kNearSize);
    std::memset(far.data(), 0, kFarSize);
    std::memset(io0.data(), 0, kIoSize);
    auto& out = make<QuantUint8Tensor>({1, 1, 1, len}, io_test::word(w));
    auto& unused = make<QuantUint8Tensor>({1, 1, 1, len}, nullptr);
    const GraphStatus s = write_placeholder_qu8_qu8(out, in, unused, g.get());
    if (len == 0) {
      ASSERT_EQ(s, 0);
      continue;
    }
    if (lands != nullptr) {
      ASSERT_EQ(s, 0);
      ASSERT_EQ(std::memcmp(lands, src.data(), len), 0);
    } else {
      ASSERT_NE(s, 0);
    }
    // Nothing else changed.
    auto zero_outside = [&](uint8_t const* b, uint32_t n) {
      for (uint32_t i = 0; i < n; ++i) {
        if (lands != nullptr && b + i >= lands && b + i < lands + len) continue;
        if (b[i] != 0) return false;
      }
      return true;
    };
    ASSERT_TRUE(zero_outside(near.data(), kNearSize));
    ASSERT_TRUE(zero_outside(far.data(), kFarSize));
    ASSERT_TRUE(zero_outside(io0.data(), kIoSize));
    if (s != 0 && zp_test_dma_error_desc() != nullptr) {
      // The engine refused a range it cannot reach: a fresh engine and ring.
      zp_test_dma_reset();
      g->dma_manager.reset();
      map_far(far.data());
    }
  }
}

}  // namespace
}  // namespace write_placeholder_fuzz_test
