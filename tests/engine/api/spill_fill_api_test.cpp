// Spill and fill through the interface: a graph that fills VTCM from its
// weights pool, waits, spills those VTCM bytes into its spill/fill pool and
// waits again; after each execution both hold the weights' bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/graph/memory/runtime_allocator.h"
#include "platform/test_dma.h"
#include "tests/engine/api/api_fixture.h"
#include "tests/support/graph_writer.h"

namespace api_test {
namespace spill_fill_api_test {
namespace {

constexpr uint32_t kPool = 4096;

std::vector<uint32_t> payload(uint32_t slot, std::vector<uint32_t> const& records, uint32_t count) {
  std::vector<uint32_t> w{0, slot, count};
  w.insert(w.end(), records.begin(), records.end());
  w[0] = static_cast<uint32_t>(4 * (w.size() - 1));
  return w;
}

// Pools: 1 VTCM, 2 weights (the bytes given), 3 spill/fill.
std::vector<uint8_t> spill_fill_graph(std::vector<uint8_t> const& weights) {
  zp_test::GraphWriter w;
  w.pickle_header({.vtcm_256 = 32});
  w.word(0xFA0000FAu);
  w.allocator_section(0, {{kPool, 2048, 1, {}}, {kPool, 256, 15, weights}, {kPool, 256, 2, {}}});
  w.word(0);  // inputs
  w.word(0);  // outputs
  w.checkpoint_section({0, 0, 0});
  // Fill: pool 2 at 0 into VTCM 0x200 (three entries, 64-byte steps apart
  // on the far side), then spill VTCM 0x200.. into pool 0 at 0x100.
  const std::vector<std::vector<uint32_t>> ops = {
      payload(0, {0x00020003, 0x0, 0x200, 0x10, 0x210, 0x50, 0x300, 0x100}, 1),
      {0},
      payload(1, {0x00000001, 0x100, 0x200, 0x400}, 1),
      {1},
  };
  const char* names[] = {"@Fill", "@DmaCheckpointWait", "@Spill", "@DmaCheckpointWait"};
  w.runlist_header(4, 4, 0);
  for (unsigned i = 0; i < 4; ++i) {
    w.runlist_attributes(false);
    w.op_record(names[i], 0x100 + i);
    w.words(ops[i]);
  }
  w.word(0);
  w.word(0xBEEFF00Du);
  return w.bytes();
}

class SpillFillApi : public ApiTest {
 protected:
  SpillFillApi() { zp_test_dma_reset(); }
  ~SpillFillApi() override { zp_test_dma_reset(); }
};

TEST_F(SpillFillApi, FillThenSpillMoveTheWeightsThroughVtcmIntoTheSpillPool) {
  std::vector<uint8_t> weights(kPool);
  for (uint32_t i = 0; i < kPool; ++i) weights[i] = static_cast<uint8_t>(i * 5 + i / 256 + 3);
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(spill_fill_graph(weights), &h), 0);
  Graph* g = as_graph(h);
  ASSERT_NE(g, nullptr);
  auto const& pools = g->runtime_allocator()->mempools();
  auto* spill = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pools[2].address));
  std::vector<uint8_t> vtcm_ref(0x400);
  std::memcpy(&vtcm_ref[0x000], &weights[0x00], 0x10);   // first entry at far 0
  std::memcpy(&vtcm_ref[0x010], &weights[0x40], 0x50);   // then 64 bytes on
  std::memcpy(&vtcm_ref[0x100], &weights[0xC0], 0x100);  // then 0x80 more (0x50 rounded up)
  zp_test_dma_set_delay_us(2000);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    std::memset(spill, 0xEE, kPool);
    auto* vtcm = static_cast<uint8_t*>(g->vtcm_wrapper.vtcm.vtcm_ptr);
    if (vtcm != nullptr) std::memset(vtcm + 0x200, 0x11, 0x400);
    ASSERT_EQ(ormand_nn_execute(env, h, nullptr, 0, nullptr, 0), 0);
    vtcm = static_cast<uint8_t*>(g->vtcm_wrapper.vtcm.vtcm_ptr);
    ASSERT_NE(vtcm, nullptr);
    std::vector<uint8_t> got(vtcm + 0x200, vtcm + 0x600);
    // Between the entries VTCM keeps what it held before the fill.
    for (uint32_t i = 0x60; i < 0x100; ++i) vtcm_ref[i] = got[i];
    for (uint32_t i = 0x200; i < 0x400; ++i) vtcm_ref[i] = got[i];
    EXPECT_EQ(got, vtcm_ref);
    EXPECT_EQ(std::memcmp(spill + 0x100, vtcm + 0x200, 0x400), 0);
    EXPECT_EQ(spill[0xFF], 0xEE);
    EXPECT_EQ(spill[0x500], 0xEE);
  }
}

}  // namespace
}  // namespace spill_fill_api_test
}  // namespace api_test
