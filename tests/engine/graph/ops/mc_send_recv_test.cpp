// The multi-core send and receive ops between simulated cores that share one
// doorbell block and reach each other's VTCM through their mcids: wait lists,
// copies split at the descriptor limit on the op's own DMA object, posts,
// aborts, many rounds in both directions, and the checks that keep the ops
// inside their blocks, the VTCM and the mailbox.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <typeinfo>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/mc_send_recv_ops.h"
#include "engine/serial/class_registry.h"
#include "engine/serial/deserz.h"
#include "os_api.h"
#include "platform/dma.h"
#include "platform/test_dma.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/support/error_text.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace mc_send_recv_test {
namespace {

using trisk::McOpContext;

uint32_t addr(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The payload of "@McSend": the byte count and the words.
std::vector<uint32_t> send_payload(std::vector<uint32_t> const& block) {
  std::vector<uint32_t> p{static_cast<uint32_t>(4 * block.size())};
  p.insert(p.end(), block.begin(), block.end());
  return p;
}

template <class Op>
std::unique_ptr<Op> read_op(Graph& g, std::vector<uint32_t> const& words) {
  trisk::Deserz d(nullptr, reinterpret_cast<char const*>(words.data()), static_cast<unsigned>(4 * words.size()), &g);
  d.dcrate.crate = &g.graph_crate;
  return std::make_unique<Op>(d);
}

// One simulated core: its VTCM, its view of the shared doorbell block (its
// own area, and the peer's as mcid 0), the peer's VTCM as mcid 1.
struct Core {
  Core(uint32_t id, uint32_t* shared, uint32_t vtcm_bytes) : vtcm(vtcm_bytes + 128), g(std::make_unique<Graph>(7 + id)) {
    base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(vtcm.data()) + 127) & ~uintptr_t{127});
    size = vtcm_bytes;
    mc.core_id = id;
    mc.num_cores = 2;
    mc.set_l2tcm(shared, 2 * trisk::kMcDoorbellAreaBytes);
    mc.set_mcid_ptr(0, addr(shared + 128 * (1 - id)), trisk::kMcDoorbellAreaBytes);
  }
  void see(Core& peer) { mc.set_mcid_ptr(1, addr(peer.base), peer.size); }
  McOpContext ctx() {
    McOpContext c;
    c.mc = &mc;
    c.vtcm_base = base;
    c.vtcm_size = size;
    c.stop_word = &stop;
    return c;
  }
  GraphStatus send(std::vector<uint32_t> const& block) {
    auto op = read_op<trisk::McSendOp>(*g, send_payload(block));
    return trisk::mc_send_execute(ctx(), op->params + 1, op->params[0]);
  }
  uint32_t* own(uint32_t i) { return mc.get_mbox_addr(i); }

  std::vector<uint8_t> vtcm;
  uint8_t* base;
  uint32_t size;
  trisk::McData mc;
  uint32_t stop = 0;
  std::unique_ptr<Graph> g;
};

class McOps : public ::testing::Test {
 protected:
  McOps() : a(0, shared, kVtcm), b(1, shared, kVtcm) {
    zp_test_dma_reset();
    a.see(b);
    b.see(a);
    for (uint32_t i = 0; i < kVtcm; ++i) a.base[i] = static_cast<uint8_t>(i * 3 + 1);
  }
  ~McOps() override { zp_test_dma_reset(); }
  static constexpr uint32_t kVtcm = 64 * 1024;
  uint32_t shared[256] = {};
  Core a, b;
};

TEST_F(McOps, TheOpsAreRegisteredWithTheirCodesFlagsAndCost) {
  struct Case {
    char const* key;
    uint32_t code;
    std::type_info const* ti;
  } cases[] = {{"@McSend", 34, &typeid(trisk::McSendOp)},
               {"@McRecvRdy", 50, &typeid(trisk::McRecvRdyOp)},
               {"@McRecvDone", 34, &typeid(trisk::McRecvDoneOp)},
               {"@McRecvDone2", 50, &typeid(trisk::McRecvDone2Op)}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.key);
    auto it = trisk::op_deserializer_map().find(c.key);
    ASSERT_NE(it, trisk::op_deserializer_map().end());
    EXPECT_EQ(it->second.fn.code, c.code);
    EXPECT_FALSE(it->second.package_op);
    trisk::op_info_t const* info = trisk::op_info_map_lookup(*c.ti);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->cost.param, 256.0f);
    EXPECT_EQ(info->flags, 0u);
  }
  Graph& g = *a.g;
  EXPECT_EQ(read_op<trisk::McSendOp>(g, send_payload({0, 0, 0}))->op_flags(nullptr), 0x4u);
  EXPECT_EQ(read_op<trisk::McRecvRdyOp>(g, {1, 2})->op_flags(nullptr), 0x80400u);
  EXPECT_EQ(read_op<trisk::McRecvDoneOp>(g, {1})->op_flags(nullptr), 0x80800u);
  EXPECT_EQ(read_op<trisk::McRecvDone2Op>(g, {1, 2})->op_flags(nullptr), 0x80800u);
}

TEST_F(McOps, AnEmptySendLogsItsStartAndEnd) {
  zp_test::LogCapture log(4);
  EXPECT_EQ(a.send({0, 0, 0}), 0);
  EXPECT_TRUE(log.contains("MC ID 0:0: Send (via udma) ("));
  EXPECT_TRUE(log.contains("):  Starting copies (0 cpy, 0 done)"));
  EXPECT_TRUE(log.contains("):  Done"));
  EXPECT_TRUE(io_test::started().empty());
}

TEST_F(McOps, TheWaitListWaitsForEachEntryInTurn) {
  // 0x82000005: doorbell 16 >= 5, another follows; 7 with the count 9 in the
  // next word; the list ends there (bit 31 clear).
  *a.own(16) = 5;
  uint32_t* seven = a.own(7);
  *seven = 8;
  zp_test::LogCapture log(4);
  std::atomic<bool> raised{false};
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    raised = true;
    nn_os_store_u32(seven, 9);
  });
  EXPECT_EQ(a.send({0x82000005u, 0x00000007u, 9, 0, 0}), 0);
  EXPECT_TRUE(raised) << "returned before doorbell 7 reached 9";
  t.join();
  EXPECT_TRUE(log.contains("Waiting on progress [16] >= 5"));
  EXPECT_TRUE(log.contains("Waiting on progress [7] >= 9"));
  // A 0 word after an entry with bit 31 ends the list too: no copies, one
  // post of 1 to doorbell 9.
  EXPECT_EQ(a.send({0x82000005u, 0, 0, 1, 0x001, 9}), 0);
  EXPECT_EQ(*b.own(9), 1u);
}

TEST_F(McOps, ABigCopyIsSplitAtTheDescriptorLimit) {
  const uint32_t big = 0x1000000;
  Core s(0, shared, big), r(1, shared, big + 0x100);
  s.see(r);
  for (uint32_t i = 0; i < big; i += 4) std::memcpy(s.base + i, &i, 4);
  std::memset(r.base, 0xEE, r.size);
  ASSERT_EQ(s.send({0, 1, 0, /*copy*/ 1, 0x80, 0, big}), 0);
  auto d = io_test::started();
  ASSERT_EQ(d.size(), 2u);
  const uint32_t lens[2] = {0xFFFF00, 0x100};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(d[k].w[0], lens[k] | 0x01000000u);
    EXPECT_EQ(d[k].src(), addr(s.base) + (k ? 0xFFFF00u : 0));
    EXPECT_EQ(d[k].dst(), addr(r.base) + 0x80 + (k ? 0xFFFF00u : 0));
    EXPECT_EQ(d[k].w[3], 9u);
    EXPECT_EQ(d[k].w[4], lens[k] | 0x01000000u);
    EXPECT_EQ(d[k].w[5], lens[k] << 8);
    EXPECT_EQ(d[k].w[6], 0u);
  }
  EXPECT_EQ(std::memcmp(r.base + 0x80, s.base, big), 0);
  EXPECT_EQ(r.base[0x7F], 0xEE);
  EXPECT_EQ(r.base[0x80 + big], 0xEE);
}

TEST_F(McOps, ManyCopiesReuseTheSixteenSlotsAndAFarPeerTakesTheHighWords) {
  std::vector<uint32_t> block{0, 20, 0};
  for (uint32_t k = 0; k < 20; ++k) block.insert(block.end(), {1, 0x100 * k, 0x40 * k, 0x100});
  ASSERT_EQ(a.send(block), 0);
  for (uint32_t k = 0; k < 20; ++k) EXPECT_EQ(std::memcmp(b.base + 0x100 * k, a.base + 0x40 * k, 0x100), 0) << k;

  zp_test_dma_reset();
  std::vector<uint8_t> far(0x1000, 0);
  const uint64_t base = 0x2200000000ull;
  ASSERT_EQ(dma_far_map(base, far.data(), 0x1000), 0);
  a.mc.set_mcid_ptr(2, base, 0x1000);
  ASSERT_EQ(a.send({0, 1, 0, 2, 0x10, 0x20, 0x40}), 0);
  auto d = io_test::started();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].w[0], 0x40u | 0x01000000u | 0x30000000u);
  EXPECT_EQ(d[0].w[3], (0x22u << 16) | 10u);
  EXPECT_EQ(std::memcmp(far.data() + 0x10, a.base + 0x20, 0x40), 0);
}

TEST_F(McOps, APostWaitsForItsOwnWordThenRingsTheReceiverAndItself) {
  // 0x201 / 5: value 3 to doorbell 5 (mcid 1, printed only), after own 5 >= 2.
  uint32_t* five = a.own(5);
  *five = 1;
  zp_test::LogCapture log(4);
  std::atomic<bool> raised{false};
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    raised = true;
    nn_os_store_u32(five, 2);
  });
  EXPECT_EQ(a.send({0, 0, 1, 0x201, 5}), 0);
  t.join();
  EXPECT_TRUE(raised);
  EXPECT_EQ(*b.own(5), 3u) << "the receiver's doorbell";
  EXPECT_EQ(*a.own(5), 3u) << "and the sender's own";
  EXPECT_TRUE(log.contains("Posting to doorbell (mcid=1,idx=5) := 3"));
}

TEST_F(McOps, AnAbortEndsTheWaitsWithoutCopiesOrPosts) {
  std::vector<uint8_t> before(b.base, b.base + kVtcm);
  a.stop = 0x4;
  zp_test::LogCapture log(11);
  EXPECT_EQ(a.send({0x00200001u /* doorbell 1 >= 1 */, 1, 0, 1, 0, 0, 0x100, 0x000, 9}), 0);
  EXPECT_TRUE(log.contains("wait in McSend cancelled due to abort"));
  EXPECT_EQ(std::vector<uint8_t>(b.base, b.base + kVtcm), before);
  EXPECT_EQ(*b.own(9), 0u);
  EXPECT_TRUE(io_test::started().empty());
  // While posting: value 2 waits for own 9 >= 1.
  EXPECT_EQ(a.send({0, 0, 1, 0x101, 9}), 0);
  EXPECT_EQ(*b.own(9), 0u);

  auto done = read_op<trisk::McRecvDone2Op>(*b.g, {4, 7});
  b.stop = 0x4;
  EXPECT_EQ(done->wait(b.ctx()), 0);
  auto done1 = read_op<trisk::McRecvDoneOp>(*b.g, {4});
  EXPECT_EQ(done1->wait(b.ctx()), 0);
}

TEST_F(McOps, ACopyTheEngineFailedIsNotAnnounced) {
  zp_test_dma_fail_after(1);
  zp_test::LogCapture log;
  EXPECT_EQ(a.send({0, 3, 1, 1, 0, 0, 0x40, 1, 0x40, 0, 0x40, 1, 0x80, 0, 0x40, 0x001, 6}), 255);
  EXPECT_TRUE(log.contains("a copy failed; nothing posted"));
  EXPECT_EQ(*b.own(6), 0u);
  EXPECT_EQ(*a.own(6), 0u);
}

// Rounds in both directions at once. For round r each side makes itself ready
// (the peer's doorbell `ready` := r), sends its bytes once the peer is ready
// (its own `ready` >= r), posts `done` := r, waits for the peer's post and
// checks what arrived.
struct Direction {
  uint32_t ready, peer_ready;  // own doorbell the peer makes ready; the peer's one
  uint32_t done, peer_done;    // doorbell this side posts; the one the peer posts
  uint32_t out, dst, in;       // outgoing bytes, where they land at the peer, incoming bytes
  uint8_t salt, peer_salt;
};

bool run_side(Core& me, Direction const& d, uint32_t rounds, uint32_t chunk) {
  for (uint32_t r = 1; r <= rounds; ++r) {
    for (uint32_t i = 0; i < chunk; ++i) me.base[d.out + i] = static_cast<uint8_t>(r * 31 + i + d.salt);
    if (read_op<trisk::McRecvRdyOp>(*me.g, {d.peer_ready, r})->post(me.ctx()) != 0) return false;
    // Two-word wait entry (bits 21-30 zero): the index, then the count.
    if (me.send({d.ready, r, 1, 1, 1, d.dst, d.out, chunk, 1u | ((r - 1) << 8), d.done}) != 0) return false;
    if (read_op<trisk::McRecvDone2Op>(*me.g, {d.peer_done, r})->wait(me.ctx()) != 0) return false;
    for (uint32_t i = 0; i < chunk; ++i)
      if (me.base[d.in + i] != static_cast<uint8_t>(r * 31 + i + d.peer_salt)) return false;
  }
  return true;
}

TEST_F(McOps, TwoCoresExchangeDataForManyRoundsInBothDirections) {
  constexpr uint32_t kRounds = 300, kChunk = 0x400;
  bool ok_a = false, ok_b = false;
  std::thread ta([&] { ok_a = run_side(a, {1, 3, 2, 4, 0x1000, 0x3000, 0x2000, 0, 7}, kRounds, kChunk); });
  std::thread tb([&] { ok_b = run_side(b, {3, 1, 4, 2, 0x0000, 0x2000, 0x3000, 7, 0}, kRounds, kChunk); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
  EXPECT_EQ(*a.own(4), kRounds);
  EXPECT_EQ(*b.own(2), kRounds);
}

TEST(McSendBlock, MalformedBlocksAreRefusedWhenRead) {
  struct Case {
    char const* name;
    std::vector<uint32_t> words;
    char const* error;
  } cases[] = {
      {"sound", {0x82000005u, 7, 9, 1, 1, 1, 0, 0, 4, 0x201, 5}, nullptr},
      {"empty", {}, "McSend block without a wait list"},
      {"entry count past the end", {0x00000007u}, "McSend wait list runs past the block"},
      {"another entry that is not there", {0x82000005u}, "McSend wait list runs past the block"},
      {"no counts", {0}, "McSend counts run past the block"},
      {"copies past the end", {0, 1, 0, 1, 0, 0}, "McSend copies and posts run past the block"},
      {"2^30 copies", {0, 0x40000000u, 0}, "McSend copies and posts run past the block"},
      {"2^31 posts", {0, 0, 0x80000000u}, "McSend copies and posts run past the block"},
      {"wait on doorbell 1023", {0x7FE00001u, 0, 0}, "McSend waits on doorbell 1023 beyond the mailbox"},
      {"wait on doorbell 2^21 - 1", {0x001FFFFFu, 1, 0, 0}, "McSend waits on doorbell 2097151 beyond the mailbox"},
      {"post to doorbell 128", {0, 0, 1, 0x201, 128}, "McSend posts to doorbell 128 beyond the mailbox"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    char const* e = trisk::check_mc_send_block(c.words.data(), static_cast<uint32_t>(4 * c.words.size()));
    if (c.error == nullptr)
      EXPECT_EQ(e, nullptr) << e;
    else
      EXPECT_STREQ(e, c.error);
  }
  Graph g(7);
  EXPECT_EQ(zp_test::runtime_error_text([&] { read_op<trisk::McSendOp>(g, {0x7FFFFFFF, 0}); }),
            "McSend block beyond the stream");
  EXPECT_EQ(zp_test::runtime_error_text([&] { read_op<trisk::McRecvRdyOp>(g, {128, 1}); }),
            "McRecvRdy doorbell beyond the mailbox");
  EXPECT_EQ(zp_test::runtime_error_text([&] { read_op<trisk::McRecvDoneOp>(g, {0x80000000u}); }),
            "McRecvDone doorbell beyond the mailbox");
  EXPECT_EQ(zp_test::runtime_error_text([&] { read_op<trisk::McRecvDone2Op>(g, {0xFFFFFFFFu, 1}); }),
            "McRecvDone doorbell beyond the mailbox");
}

TEST_F(McOps, RunGeometryIsCheckedBeforeAnything) {
  struct Case {
    char const* name;
    std::vector<uint32_t> block;
    char const* log;
  } cases[] = {
      {"an mcid without an address", {0, 1, 0, 7, 0, 0, 0x10}, "copy to mcid 7, which has no address"},
      {"past the peer's VTCM", {0, 1, 0, 1, kVtcm - 0x10, 0, 0x20}, "beyond mcid 1 (65536 bytes)"},
      {"offset 2^32 - 1 at the peer", {0, 1, 0, 1, 0xFFFFFFFFu, 0, 1}, "beyond mcid 1"},
      {"past this VTCM", {0, 1, 0, 1, 0, kVtcm - 0x10, 0x20}, "beyond the run's 65536"},
      {"length 2^32 - 1", {0, 1, 0, 1, 0, 0, 0xFFFFFFFFu}, "beyond mcid 1"},
  };
  std::vector<uint8_t> before(b.base, b.base + kVtcm);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> block = c.block;
    block[2] = 1;  // and a post that must not happen
    block.insert(block.end(), {0x001, 6});
    zp_test::LogCapture log;
    EXPECT_EQ(a.send(block), 255);
    EXPECT_TRUE(log.contains(c.log)) << c.name;
    EXPECT_TRUE(io_test::started().empty());
    EXPECT_EQ(*b.own(6), 0u);
    EXPECT_EQ(std::vector<uint8_t>(b.base, b.base + kVtcm), before);
  }
  // Without a mailbox for mcid 0 nothing can be posted or made ready.
  a.mc.mcid_addrs[0] = 0;
  zp_test::LogCapture log;
  EXPECT_EQ(a.send({0, 0, 1, 0x001, 6}), 255);
  EXPECT_TRUE(log.contains("post to doorbell 6 without a mailbox word"));
  EXPECT_EQ(read_op<trisk::McRecvRdyOp>(*a.g, {6, 1})->post(a.ctx()), 255);
  // A core without doorbells cannot wait: not taken for an abort.
  trisk::McData none;
  McOpContext c = a.ctx();
  c.mc = &none;
  EXPECT_EQ(read_op<trisk::McRecvDoneOp>(*a.g, {3})->wait(c), 255);
  EXPECT_EQ(trisk::mc_send_execute(c, std::vector<uint32_t>{0x00600001u, 0, 0}.data(), 12), 255);
}

// Mutated blocks: whatever the reader's check lets through copies only inside
// the peer's VTCM and posts only inside the doorbell block (an abort keeps
// waits from blocking).
TEST_F(McOps, MutatedBlocksStayInsideTheirRegions) {
  const std::vector<uint32_t> sound = {0x82000005u, 7, 1, 2, 2, 1, 0x100, 0x40, 0x80, 1, 0x3000, 0x100, 0x200,
                                       0x201, 5, 0x000, 9};
  std::vector<uint8_t> good(sound.size() * 4);
  std::memcpy(good.data(), sound.data(), good.size());
  std::vector<size_t> fields(sound.size());
  for (size_t i = 0; i < fields.size(); ++i) fields[i] = i;
  // b's VTCM inside a larger buffer whose edges must stay as they are.
  std::vector<uint8_t> around(kVtcm + 2 * 4096, 0x5C);
  uint8_t* window = around.data() + 4096;
  a.mc.set_mcid_ptr(1, addr(window), kVtcm);
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(5163, 3000);
  std::mt19937 rng(plan.seed);
  a.stop = 0x4;
  zp_test::LogCapture quiet;
  uint64_t accepted = 0;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    zp_test::FuzzInputScope bound("the block", i);
    std::vector<uint8_t> bytes = zp_test::mutate_graph(good, fields, rng);
    std::vector<uint32_t> w((bytes.size() + 3) / 4 + 1, 0);
    std::memcpy(w.data(), bytes.data(), bytes.size());
    if (trisk::check_mc_send_block(w.data(), static_cast<uint32_t>(bytes.size())) != nullptr) continue;
    ++accepted;
    const GraphStatus st = trisk::mc_send_execute(a.ctx(), w.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_TRUE(st == 0 || st == 255) << "seed " << plan.seed << ", iteration " << i;
    for (size_t k = 0; k < 4096; ++k) {
      ASSERT_EQ(around[k], 0x5C) << "seed " << plan.seed << ", iteration " << i;
      ASSERT_EQ(around[4096 + kVtcm + k], 0x5C) << "seed " << plan.seed << ", iteration " << i;
    }
  }
  EXPECT_GT(accepted, plan.scaled(100));
}

}  // namespace
}  // namespace mc_send_recv_test
