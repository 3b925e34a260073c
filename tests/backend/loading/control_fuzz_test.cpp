// The control and asynchronous messages with their payloads mutated by
// boundary values, flipped bits, dropped and repeated words and cuts: every
// answer is a status, no graph is created or lost, and no queue stays
// imported. Addresses the handlers would hand to the core name a buffer
// mapped for the library and keep their values, except in every third such
// message, where one names memory no mapping holds (keep_addresses).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "platform/dspqueue_host.h"
#include "platform/test_dspqueue.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"

namespace control_fuzz_test {
namespace {

using zp_test::FlatWriter;

constexpr uint64_t kContext = 131, kGraph = 1;

uint64_t sendRaw(const std::vector<uint8_t>& msg, void* output, uint32_t outputLen) {
  return TransportDspCallBack(0, msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, output, outputLen);
}

struct Base {
  std::vector<uint8_t> msg;
  size_t keepFrom = 0, keepTo = 0;  // a span of the payload left as written
  std::vector<size_t> addressWords = {};  // the low words of the host addresses in it
};

TEST(ControlFuzz, MutatedPayloadsAnswerAndLeaveTheTablesAsTheyWere) {
  ASSERT_EQ(load_test::send(load_test::executeGraphMessage(kContext, kGraph, "fuzzed")), 0u);
  const load_test::TableSizes before = load_test::tableSizes();
  zp_dspq_host* hosts[2] = {};
  uint64_t ids[2] = {};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(zp_dspq_host_create(0, &ids[i], &hosts[i]), 0);
  const exec_test::Mapped pickle(64);
  ASSERT_NE(pickle.dsp, 0u);
  std::memset(pickle.host, 3, 64);
  const uint64_t at = pickle.dsp;
  const std::vector<uint8_t> heap(256, 0x5A);
  const uint64_t tag = 0xBE600012u, magic = 0xBE600013u;
  const Base bases[] = {
      {FlatWriter(3).u64(kContext).u32(300).u64(magic).u64(2).u64(kGraph).u64(5).bytes()},
      {FlatWriter(4).u64(kContext).u64(kGraph).u32(500).u8(1).u64(2).u64(1001).u32(0).u32(0).u32(2).u8(1).u8(1).bytes()},
      {FlatWriter(12).str("/nonexistent/pkg.so").str("provider").bytes()},
      {FlatWriter(17).u32(3).u64(1).bytes()},
      {FlatWriter(36).u64(kContext).u64(tag).u64(kGraph).str("g").bytes()},
      {FlatWriter(37).u64(kContext).u64(tag).u64(kGraph).u64(1).u64(5).u8(1).bytes()},
      {FlatWriter(38).u64(kContext).u64(tag).u64(kGraph).u64(1).u64(5).u8(0).u64(2).u64(5).u64(6).u64(1).u8(1).bytes()},
      {FlatWriter(39).u64(kContext).u64(kGraph).bytes()},
      {FlatWriter(42).u64(kContext).bytes()},
      {FlatWriter(50).u64(kContext).u64(tag).u64(kGraph).u64(1).u64(5).u8(0).bytes()},
      {FlatWriter(55).u64(64).u64(at).bytes(), 8, 24, {4}},
      {FlatWriter(56).u64(9).u64(at).u64(8).u64(at).u64(8).u32(2).u64(4).u64(4).bytes()},
      {FlatWriter(47).u64(kGraph).u64(kContext).u64(at).u64(64).bytes(), 24, 32, {6}},
      {FlatWriter(34).u32(2).u64(ids[0]).u64(ids[1]).u32(2).u32(700).u32(701).u64(0).u64(1).u64(6).u8(1).bytes()},
  };
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(4701, 600);
  std::mt19937 rng(plan.seed);
  std::vector<uint8_t> out(1024, 0);
  const int32_t level = OrmandLog::getLevel();
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    zp_test::FuzzInputScope bound("the message", i);
    const Base& b = bases[i % (sizeof bases / sizeof bases[0])];
    // The header stays: the payload is what is fuzzed.
    std::vector<uint8_t> payload(b.msg.begin() + 8, b.msg.end());
    std::vector<uint8_t> kept;
    if (b.keepTo) kept.assign(b.msg.begin() + b.keepFrom, b.msg.begin() + b.keepTo);
    payload = zp_test::mutate_graph(payload, {}, rng);
    std::vector<uint8_t> m(b.msg.begin(), b.msg.begin() + 8);
    m.insert(m.end(), payload.begin(), payload.end());
    if (b.keepTo && m.size() >= b.keepTo) std::memcpy(m.data() + b.keepFrom, kept.data(), kept.size());
    if (!b.addressWords.empty())
      zp_test::keep_addresses(m, b.msg, b.addressWords, i / std::size(bases), rng, heap.data());
    const uint32_t n = uint32_t(m.size());
    std::memcpy(m.data(), &n, 4);
    sendRaw(m, out.data(), uint32_t(out.size()));
    if (b.msg[4] == 34) sendRaw(FlatWriter(35).bytes(), nullptr, 0);
    ASSERT_EQ(load_test::tableSizes(), before) << "seed " << plan.seed << " iteration " << i;
    ASSERT_FALSE(zp_test_dspqueue_is_imported(ids[0])) << "seed " << plan.seed << " iteration " << i;
  }
  OrmandLog::setLevel(level);
  EXPECT_TRUE(std::all_of(heap.begin(), heap.end(), [](uint8_t b) { return b == 0x5A; }));
  for (auto* h : hosts) zp_dspq_host_destroy(h);
  EXPECT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
  load_test::bundle()->contextRegistry->remove(kContext);
}

}  // namespace
}  // namespace control_fuzz_test
