// "q::*Output": the bytes each of the twenty types delivers, the descriptor it
// queues (flags, far destinations), the decoding of destination words, and
// the refusals.
#include "ops/io/output.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/dma.h"
#include "platform/test_dma.h"
#include "platform/test_mem.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/support/log_capture.h"

namespace output_test {
namespace {

using io_test::IoTest;
using io_test::word;

constexpr uint8_t kCanary = 0xC3;

struct OutputOp : IoTest {
  // The words of the last descriptor queued on the graph's ring.
  std::array<uint32_t, 8> last_descriptor() {
    // Call this after the operation under test and before another one queues: the slot is found
    // through dma_manager.last, so it is whatever was queued most recently. The 32 bytes are the
    // eight 4-byte words, and the copy outlives a later reset of the ring.
    std::array<uint32_t, 8> w;
    std::memcpy(w.data(), g->dma_manager.slot_desc(g->dma_manager.last), 32);
    return w;
  }
  uint32_t queued() const { return g->dma_manager.next; }
};

// Runs one input-to-output copy for type T. The shape argument is 7x7x7x7 while both tensors are
// 1x2x3x4, so a result of n bytes shows that the size comes from the input tensor and not from
// that argument. The seed is a reference so that the byte sequence carries on from one type to the
// next.
template <class T>
void deliver_one(OutputOp& t, uint32_t& seed) {
  constexpr unsigned e = T::element_size;
  const size_t n = 24 * e;
  std::vector<uint8_t> src(n), dst(n + 64, kCanary);
  // Only the low byte of the generator is kept. Its sequence repeats after 256 steps, more than
  // the largest n here, 24 * 8 = 192. From seed 1 the first byte is (109 + 57) & 0xFF = 0xA6.
  for (auto& b : src) b = static_cast<uint8_t>(seed = seed * 1103515245u + 12345u);
  T& in = t.template make<T>({1, 2, 3, 4}, src.data());
  T& out = t.template make<T>({1, 2, 3, 4}, dst.data() + 32);
  // The calls share one graph, so outputs of earlier types must go first; otherwise sel(0, 0)
  // would still pick the first type's tensor.
  t.g->outputs.clear();
  t.add_output(&out);
  EXPECT_EQ(io_ops::output_via_dma_impl<T>(in, t.shape(7, 7, 7, 7), t.sel(0, 0), Zunt::gX(t.g.get())), 0);
  // The op only queues the copy, so the destination can be compared once the ring has drained and
  // not before.
  EXPECT_EQ(t.g->dma_manager.wait_all(), 0);
  EXPECT_EQ(std::memcmp(dst.data() + 32, src.data(), n), 0) << T::tdef::type_name;
  // The output tensor starts 32 bytes into dst, which leaves 32 canaries on either side. A failing
  // ASSERT leaves just this helper, and the caller goes on with the next type.
  for (size_t i = 0; i < 32; ++i) {
    ASSERT_EQ(dst[i], kCanary) << T::tdef::type_name;
    ASSERT_EQ(dst[32 + n + i], kCanary) << T::tdef::type_name;
  }
  EXPECT_EQ(t.last_descriptor()[5] & 0xFFFFFF, n) << T::tdef::type_name << ": one copy of the input's bytes";
}

TEST_F(OutputOp, EachTypeDeliversExactlyTheInputsBytes) {
  uint32_t seed = 1;
  deliver_one<QuantUint8Tensor>(*this, seed);
  deliver_one<QuantUint8Tensor_TCM>(*this, seed);
  deliver_one<QuantUint16Tensor>(*this, seed);
  deliver_one<QuantUint16Tensor_TCM>(*this, seed);
  deliver_one<QuantInt8Tensor>(*this, seed);
  deliver_one<QuantInt8Tensor_TCM>(*this, seed);
  deliver_one<QuantInt16Tensor>(*this, seed);
  deliver_one<QuantInt16Tensor_TCM>(*this, seed);
  deliver_one<QuantInt32Tensor>(*this, seed);
  deliver_one<QuantInt32Tensor_TCM>(*this, seed);
  deliver_one<Int32Tensor>(*this, seed);
  deliver_one<Int32Tensor_TCM>(*this, seed);
  deliver_one<Int64Tensor>(*this, seed);
  deliver_one<Int64Tensor_TCM>(*this, seed);
  deliver_one<PlainFloatTensor>(*this, seed);
  deliver_one<PlainFloatTensor_TCM>(*this, seed);
  deliver_one<PlainFloat16Tensor>(*this, seed);
  deliver_one<PlainFloat16Tensor_TCM>(*this, seed);
  deliver_one<PlainBFloat16Tensor>(*this, seed);
  deliver_one<PlainBFloat16Tensor_TCM>(*this, seed);
}

TEST_F(OutputOp, Int64MovesOneHundredNinetyTwoBytes) {
  std::vector<int64_t> src(24), dst(24);
  // Puts i into both 32-bit halves, e.g. 3 becomes 0x0000030000000003, so a copy that loses the
  // upper half of an element cannot match.
  for (size_t i = 0; i < 24; ++i) src[i] = int64_t(i) << 40 | int64_t(i);
  auto& in = make<Int64Tensor>({1, 2, 3, 4}, src.data());
  add_output(&make<Int64Tensor>({1, 2, 3, 4}, dst.data()));
  EXPECT_EQ(io_ops::output_via_dma_impl(in, shape(0, 0, 0, 0), sel(0, 0), Zunt::gX(g.get())), 0);
  EXPECT_EQ(g->dma_manager.wait_all(), 0);
  EXPECT_EQ(last_descriptor()[1] & 0xFFFFFF, 192u);
  EXPECT_EQ(dst, src);
}

// Flags and descriptor words, computed here from the rules: bypass by the
// graph's option and the selector kind, both bypass bits and the cleaned
// source for a destination above 4 GiB (not cleaned from VTCM).
TEST_F(OutputOp, DescriptorWordsAndFlags) {
  constexpr uint64_t kBase = 0x23'0000'0000ull;
  alignas(256) static uint8_t far_mem[4096];
  ASSERT_EQ(dma_far_map(kBase, far_mem, sizeof far_mem), 0);
  // The token sits in the low bits of a destination word with the offset above it: 0x200 | 17 =
  // 0x211 must decode to kBase + 0x200. The offset's low byte has to be zero for the OR to keep
  // the two apart.
  const uint32_t tok = g->far_address_table.add_mapping(kBase);
  ASSERT_EQ(tok, 17u);
  g->farvm_io_tensor_addrs = true;

  std::vector<uint8_t> src(24, 0x5E);
  std::vector<uint8_t> near(64), state(64);
  auto& ddr = make<QuantUint8Tensor>({1, 2, 3, 4}, src.data());
  // Both inputs share src, so the tensor type alone decides the VTCM treatment and the expected
  // source word is the same for both.
  auto& tcm = make<QuantUint8Tensor_TCM>({1, 2, 3, 4}, src.data());
  add_output(&make<QuantUint8Tensor>({1, 2, 3, 4}, near.data()));
  add_output(&make<QuantUint8Tensor>({1, 2, 3, 4}, word(0x200 | tok)));  // far, at kBase + 0x200
  add_output(&make<QuantUint8Tensor>({1, 2, 3, 4}, state.data()));      // persistent state 0
  g->persistent_state_count = 1;

  struct Case {
    const char* what;
    bool bypass, tcm;
    uint32_t kind, k;
    uint32_t flags;
    // 0 stands for near and 2 for state, whose addresses are known only at run time; another value
    // is the address itself.
    uint64_t dst;
  } cases[] = {
      {"plain", false, false, 0, 0, 0, 0},
      {"bypass", true, false, 0, 0, 0x10000000, 0},
      {"bypass from VTCM", true, true, 0, 0, 0x10000000, 0},
      {"a state by kind 1 never bypasses", true, false, 1, 0, 0, 2},
      {"the same state by output index does", true, false, 0, 2, 0x10000000, 2},
      {"far from DDR", false, false, 0, 1, 0x30000080, kBase + 0x200},
      {"far from VTCM", false, true, 0, 1, 0x30000000, kBase + 0x200},
      {"far with bypass", true, false, 0, 1, 0x30000080, kBase + 0x200},
  };
  for (auto const& c : cases) {
    g->io_dma_bypass[1] = c.bypass ? 1 : 0;
    const uint64_t dst = c.dst == 0 ? reinterpret_cast<uintptr_t>(near.data())
                         : c.dst == 2 ? reinterpret_cast<uintptr_t>(state.data())
                                      : c.dst;
    const uint32_t before = queued();
    zp_platform::cache_stats_reset();
    const int r = c.tcm ? io_ops::output_via_dma_impl(tcm, shape(0, 0, 0, 0), sel(c.kind, c.k), Zunt::gX(g.get()))
                        : io_ops::output_via_dma_impl(ddr, shape(0, 0, 0, 0), sel(c.kind, c.k), Zunt::gX(g.get()));
    ASSERT_EQ(r, 0) << c.what;
    ASSERT_EQ(queued(), before + 1) << c.what;
    EXPECT_EQ(g->dma_manager.wait_all(), 0);
    const auto w = last_descriptor();
    const bool far = (dst >> 32) != 0;
    // The mask keeps bit 7 of flags out of the word. Plain gives 0x81000018, bypass 0x91000018 and
    // far 0xB1000018. The far destination's upper address bits go into word 4: 0x23 << 16 | 0xA =
    // 0x23000A.
    const uint32_t w1 = 24 | 0x01000000 | (c.flags & 0x7C000000) | (far ? 0x30000000 : 0) | 0x80000000;
    const uint32_t w4 = far ? 0xA | uint32_t((dst >> 32) & 0xFF) << 16 : 9;
    EXPECT_EQ(w[1], w1) << c.what;
    EXPECT_EQ(w[2], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(src.data()))) << c.what;
    EXPECT_EQ(w[3], static_cast<uint32_t>(dst)) << c.what;
    EXPECT_EQ(w[4], w4) << c.what;
    EXPECT_EQ(w[5], 24u | 0x01000000) << c.what;
    EXPECT_EQ(w[6], 24u << 8) << c.what;
    // Bit 7: the DDR source cleaned before a far transfer.
    const bool clean = (c.flags & 0x80) != 0;
    EXPECT_EQ(zp_platform::cache_stats().calls, clean ? 1u : 0u) << c.what;
    if (clean) {
      EXPECT_EQ(zp_platform::cache_stats().last.addr, reinterpret_cast<uintptr_t>(src.data())) << c.what;
    }
  }
  EXPECT_EQ(std::memcmp(far_mem + 0x200, src.data(), 24), 0);
  EXPECT_EQ(std::memcmp(near.data(), src.data(), 24), 0);
  EXPECT_EQ(std::memcmp(state.data(), src.data(), 24), 0);
  EXPECT_EQ(dma_far_unmap(kBase), 0);
}

TEST_F(OutputOp, ACodedWordWithASmallTagDecodesOnlyWithTheFarFlag) {
  // 0x1205 with the far I/O flag: the address 0x1200, which the engine
  // cannot reach; queued only with the flag, so watched with the engine held.
  std::vector<uint8_t> src(24, 1);
  auto& in = make<QuantUint8Tensor>({1, 2, 3, 4}, src.data());
  add_output(&make<QuantUint8Tensor>({1, 2, 3, 4}, word(0x00001205)));
  for (bool flag : {true, false}) {
    g->farvm_io_tensor_addrs = flag;
    // The engine is held before queuing, and the descriptor is dropped by the two resets instead
    // of waited for, so nothing is copied to 0x1200 or 0x1205 and the second pass does not queue
    // behind a held descriptor.
    zp_test_dma_pause();
    ASSERT_EQ(io_ops::output_via_dma_impl(in, shape(0, 0, 0, 0), sel(0, 0), Zunt::gX(g.get())), 0);
    EXPECT_EQ(last_descriptor()[3], flag ? 0x1200u : 0x1205u);
    zp_test_dma_reset();
    g->dma_manager.reset();
  }
}

TEST_F(OutputOp, RefusalsLogTheirLinesAndQueueNothing) {
  g->farvm_io_tensor_addrs = true;
  // Two slots exist, so the word built below with 5 in its upper half asks for a slot that is not
  // there.
  ASSERT_TRUE(g->far_address_table.create_io_tensor_table(2));
  const uint32_t io = g->far_address_table.io_table_token();
  std::vector<uint8_t> src(24, 3), small(16, 9), dst(24, 9);
  auto& in = make<QuantUint8Tensor>({1, 2, 3, 4}, src.data());
  add_output(&make<QuantUint8Tensor>({1, 2, 3, 4}, dst.data()));
  add_output(&make<QuantUint8Tensor>({1, 2, 3, 4}, word(0x100 | 145)));     // tag 145: no region
  add_output(&make<QuantUint8Tensor>({1, 2, 3, 4}, word(0x100 | 40)));      // an unused region
  add_output(&make<QuantUint8Tensor>({1, 2, 3, 4}, word(5u << 16 | io)));  // an I/O slot beyond the table
  add_output(&make<QuantUint8Tensor>({1, 1, 4, 4}, small.data()));          // 16 bytes
  add_output(&make<QuantUint8Tensor>({1, 2, 3, 4}, dst.data()));            // persistent state 0
  // With six outputs and one state, the valid selections are outputs 0 to 5 and state 0. The first
  // two cases ask for the next index up, state 1 and output 6; the message for the latter prints
  // index + 1, hence 7.
  g->persistent_state_count = 1;
  struct Case {
    const char* what;
    uint32_t kind, k;
    // Empty leaves the wording open: exactly one message naming output.cc is required.
    std::vector<std::string> lines;
  } cases[] = {
      {"state index K", 1, 1,
       {"graph.cc:2796::ERROR:Bad index 1 for graph persistent state tensor\n",
        "output.cc:303::ERROR:bad output select in output_via_dma.\n"}},
      {"output index beyond the table", 0, 6,
       {"graph.h:1477::ERROR:Graph does not have 7 outputs\n", "output.cc:303::ERROR:bad output select in output_via_dma.\n"}},
      {"tag 145", 0, 1, {}},
      {"an empty region", 7, 2, {}},
      {"an I/O slot beyond the table", 0, 3, {}},
      {"a destination smaller than the input", 0, 4, {}},
  };
  for (auto const& c : cases) {
    zp_test::LogCapture cap(0);
    const uint32_t before = queued();
    EXPECT_EQ(io_ops::output_via_dma_impl(in, shape(0, 0, 0, 0), sel(c.kind, c.k), Zunt::gX(g.get())), -1) << c.what;
    EXPECT_EQ(queued(), before) << c.what << ": nothing queued";
    auto m = cap.messages();
    if (c.lines.empty()) {
      ASSERT_EQ(m.size(), 1u) << c.what;
      EXPECT_NE(m[0].text.find("output.cc:"), std::string::npos) << m[0].text;
    } else {
      ASSERT_EQ(m.size(), c.lines.size()) << c.what;
      for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].text, c.lines[i]) << c.what;
    }
  }
  // The source holds 3s and both destinations 9s, so even a partial write would show here.
  EXPECT_EQ(small, std::vector<uint8_t>(16, 9));
  EXPECT_EQ(dst, std::vector<uint8_t>(24, 9));
}

}  // namespace
}  // namespace output_test
