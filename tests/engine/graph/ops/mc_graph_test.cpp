// A graph with the multi-core ops read through the graph registry and run on
// one core whose mailbox loops back to itself: ready, send, done in its main
// list, and an abort while a receive waits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/graph/ops/mc_send_recv_ops.h"
#include "platform/test_dma.h"
#include "tests/engine/graph/construct_fixtures.h"
#include "tests/support/log_capture.h"

namespace mc_graph_test {
namespace {

using construct_test::ConstructTest;
using construct_test::Entry;
using construct_test::SmallGraph;

Entry op(uint64_t id, char const* name, std::vector<uint32_t> payload) {
  return Entry{.id = id, .op = name, .payload = std::move(payload)};
}

class McGraph : public ConstructTest {
 protected:
  McGraph() { zp_test_dma_reset(); }
  ~McGraph() override { zp_test_dma_reset(); }
  // This core's doorbells, which mcid 0 names as well; mcid 1 a peer buffer.
  void loop_back(Graph& g) {
    trisk::McData& mc = g.vtcm_wrapper.mc;
    mc.set_l2tcm(doorbells, sizeof doorbells);
    mc.set_mcid_ptr(0, reinterpret_cast<uintptr_t>(doorbells), sizeof doorbells);
    mc.set_mcid_ptr(1, reinterpret_cast<uintptr_t>(peer.data()), static_cast<uint32_t>(peer.size()));
  }
  uint32_t doorbells[128] = {};
  std::vector<uint8_t> peer = std::vector<uint8_t>(4096, 0xEE);
};

TEST_F(McGraph, ReadySendAndDoneRunInTheMainList) {
  SmallGraph s;
  // Ready: doorbell 1 := 1. Send: wait 1 >= 1, copy 256 VTCM bytes from 0x40
  // to the peer at 0x100, post 1 to doorbell 2. Done: doorbell 2 >= 1.
  s.entries = {op(1, "@McRecvRdy", {1, 1}),
               op(2, "@McSend", {36, 0x00200001u, 1, 1, 1, 0x100, 0x40, 0x100, 0x000, 2}),
               op(3, "@McRecvDone2", {2, 1}), op(4, "@McRecvDone", {2})};
  auto r = load(s);
  ASSERT_EQ(r.status, 0);
  loop_back(*r.graph);
  zp_test::LogCapture log(4);
  ASSERT_EQ(r.graph->execute(*env), 0);
  EXPECT_EQ(doorbells[1], 1u);
  EXPECT_EQ(doorbells[2], 1u);
  auto const* v = static_cast<uint8_t const*>(r.graph->vtcm_wrapper.vtcm.vtcm_ptr);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::memcmp(peer.data() + 0x100, v + 0x40, 0x100), 0);
  EXPECT_EQ(peer[0xFF], 0xEE);
  EXPECT_EQ(peer[0x200], 0xEE);
  EXPECT_TRUE(log.contains("RecvRdy (mcid=0,idx=1,val=1)"));
  EXPECT_TRUE(log.contains("RecvDone:  Waiting on doorbell 2 >= 1"));
  EXPECT_TRUE(log.contains("RecvDone:  Proceeding"));
}

TEST_F(McGraph, AnAbortWhileAReceiveWaitsEndsTheRunWithTheAbortStatus) {
  SmallGraph s;
  s.entries = {op(1, "@McRecvDone2", {7, 3})};
  auto r = load(s);
  ASSERT_EQ(r.status, 0);
  loop_back(*r.graph);
  doorbells[7] = 2;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r.graph->trigger_abort();
  });
  EXPECT_EQ(r.graph->execute(*env), 102);
  t.join();
  // With the doorbell there, the next run goes through.
  doorbells[7] = 3;
  EXPECT_EQ(r.graph->execute(*env), 0);
}

TEST_F(McGraph, ABadDoorbellFailsTheLoadAndAMissingMailboxTheRun) {
  SmallGraph s;
  s.entries = {op(1, "@McRecvRdy", {200, 1})};
  EXPECT_NE(load(s).status, 0);
  s.entries = {op(1, "@McSend", {20, 0, 0, 1, 0x001, 0x80000000u})};
  EXPECT_NE(load(s).status, 0);
  s.entries = {op(1, "@McRecvDone", {5})};
  auto r = load(s);
  ASSERT_EQ(r.status, 0);
  zp_test::LogCapture log;
  EXPECT_NE(r.graph->execute(*env), 0) << "a graph without doorbells must not take it for an abort";
  EXPECT_TRUE(log.contains("McRecvDone: no doorbell 5 of this core"));
}

}  // namespace
}  // namespace mc_graph_test
