// Pools whose memory the caller supplies: persistent state, multicore shared
// buffers and the shared spill/fill buffer, at load and after it.
#include <gtest/gtest.h>

#include "tests/engine/graph/graph_fixtures.h"
#include "tests/support/log_capture.h"

namespace graph_test {
namespace caller_buffers_test {
namespace {

using zp_test::AllocPool;
using zp_test::GraphWriter;

// with_tcm puts one pool ahead of rest, so the first pool a test lists is pools()[1] and the
// second is pools()[2]. The allocator's "pool[3]" and "pool_id 2" messages count from one, which
// is why their numbers are one higher than the index checked beside them.
GraphWriter section(std::vector<AllocPool> const& rest) {
  GraphWriter w;
  w.allocator_section(4096, with_tcm(rest));
  return w;
}

constexpr uint32_t kPersistent = kDdr | fa::kPoolPersistent;
// Far mapping on top of persistence makes the caller's buffer compulsory: loading such a pool
// without one fails, where a kPersistent pool gets memory of its own.
constexpr uint32_t kDeferred = kDdr | fa::kPoolPersistent | fa::kPoolFarMapped;
// Above 4 GiB, so it cannot pass for a 32-bit address. The tests compare it as a number and map
// nothing there, so nothing may be read or written through it.
constexpr uint64_t kFar = 0x1200000000ull;

struct CallerBufferTest : AllocTest {
  // 16384 bytes cover the longest length offered together with this address, which is 8192.
  std::vector<uint8_t> host = std::vector<uint8_t>(16384);
  uint64_t host_address() { return addr32(host.data()); }
};

TEST_F(CallerBufferTest, PlaceholderBufferHoldsThePersistentPool) {
  LoadArgs args;
  // Twice what the pool needs. The surplus is accepted but not recorded: the persistent buffer's
  // size below is the pool's 2048, not 4096.
  args.placeholder = {host_address(), 4096};
  zp_test::LogCapture logs(4);
  ASSERT_EQ(load(section({{512, 256, kDdr, {}}, {2048, 256, kPersistent, {}}}), args), 0);
  EXPECT_EQ(pools()[2].address, host_address());
  // An alloc_size of 0 means the pool takes no share of the allocator's own memory, because the
  // caller's buffer stands in for it.
  EXPECT_EQ(pools()[2].alloc_size, 0u);
  EXPECT_EQ(alloc().persistent_buffer().address, host_address());
  EXPECT_EQ(alloc().persistent_buffer().size, 2048u);
  EXPECT_EQ(alloc().persistent_buffer().supplied, 1);
  // The address differs from run to run, so the expected message has to be built here. It is
  // logged on success, hence the higher capture level above.
  char want[128];
  std::snprintf(want, sizeof want, "persistent pool[3]: using caller-supplied buffer {0x%llx, 2048}",
                static_cast<unsigned long long>(host_address()));
  EXPECT_TRUE(logs.contains(want));
}

TEST_F(CallerBufferTest, PersistentPoolWithoutPlaceholderHasItsOwnMemory) {
  ASSERT_EQ(load(section({{2048, 256, kPersistent, {}}})), 0);
  EXPECT_NE(pools()[1].address, 0u);
  EXPECT_EQ(pools()[1].alloc_size, 2048u);
  EXPECT_EQ(alloc().persistent_buffer().address, pools()[1].address);
  EXPECT_EQ(alloc().persistent_buffer().supplied, 0);
}

// The checks run in the order address, then length. A null address is refused whatever length
// comes with it, and a short length is refused for an address that is not null. A failed load is
// the expected outcome for each bad case; there is no fallback to the allocator's own memory.
TEST_F(CallerBufferTest, DeferredPersistentPoolNeedsAPlaceholderOfItsSize) {
  struct Case {
    ormand_nn_wide_iovec_t placeholder;
    char const* log;
  } bad[] = {
      {{0, 0},
       "persistent state pool was prepared with persistent_state_defer_alloc but no buffer was supplied (set "
       "ORMAND_NN_ARG_TAG_IOVEC_PLACEHOLDER_BUFFER before deserializing)"},
      {{0, 4096}, "persistent state pool was prepared"},
      {{1, 1000}, "persistent buffer length 1000 is not enough, need at least 2048 bytes"},
  };
  for (auto const& c : bad) {
    LoadArgs args;
    args.placeholder = c.placeholder;
    zp_test::LogCapture logs;
    EXPECT_NE(load(section({{2048, 256, kDeferred, {}}}), args), 0);
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
  }
  LoadArgs args;
  // The exact pool size is enough, and a host address will do although the pool is marked far
  // mapped. Spill/fill pools with the same mark are stricter and refuse a near address.
  args.placeholder = {host_address(), 2048};
  ASSERT_EQ(load(section({{2048, 256, kDeferred, {}}}), args), 0);
  EXPECT_EQ(pools()[1].size, 2048u);
  EXPECT_EQ(pools()[1].alloc_size, 0u);
  EXPECT_EQ(pools()[1].address, host_address());
  // The allocator still lists its one buffer, but with size 0, since the only pool that would have
  // drawn on it is supplied by the caller.
  EXPECT_TRUE(alloc().buffer_infos().size() == 1 && alloc().buffer_infos()[0].size == 0);
}

// Without the far-mapped flag a missing placeholder is fine, but one that is present and too short
// still fails the load. The allocator does not quietly turn to its own memory.
TEST_F(CallerBufferTest, ShortPlaceholderForAPersistentPool) {
  LoadArgs args;
  args.placeholder = {host_address(), 1024};
  zp_test::LogCapture logs;
  EXPECT_NE(load(section({{2048, 256, kPersistent, {}}}), args), 0);
  EXPECT_TRUE(logs.contains("persistent buffer length 1024 is not enough, need at least 2048 bytes"));
}

TEST_F(CallerBufferTest, MulticoreTensorBufferAtLoad) {
  LoadArgs args;
  // mc_tensors serves pools flagged kPoolMcShared that are not spill/fill, as placeholder serves
  // persistent ones. The pool again ends with alloc_size 0.
  args.mc_tensors = {host_address(), 8192};
  ASSERT_EQ(load(section({{4096, 256, kDdr | fa::kPoolMcShared, {}}}), args), 0);
  EXPECT_EQ(pools()[1].address, host_address());
  EXPECT_EQ(pools()[1].alloc_size, 0u);
  // A length of 0 is not checked.
  args.mc_tensors = {host_address(), 0};
  ASSERT_EQ(load(section({{4096, 256, kDdr | fa::kPoolMcShared, {}}}), args), 0);
  EXPECT_EQ(pools()[1].address, host_address());
  args.mc_tensors = {host_address(), 100};
  zp_test::LogCapture logs;
  EXPECT_NE(load(section({{4096, 256, kDdr | fa::kPoolMcShared, {}}}), args), 0);
  EXPECT_TRUE(logs.contains("Multicore shared tensor buffer length 100 is not enough, need at least 4096 bytes"));
}

// A pool that got its own memory at load can be moved to the caller's buffer later. The setter
// returns 0 on success, 7 for the far address and -1 for a short buffer.
TEST_F(CallerBufferTest, SharedTensorsAfterLoad) {
  ASSERT_EQ(load(section({{4096, 256, kDdr | fa::kPoolMcShared, {}}})), 0);
  uint64_t own = pools()[1].address;
  EXPECT_NE(own, 0u);
  // The length of 8192 is ample for a pool of 4096, so the 7 comes from the address alone. The
  // refused call must leave the pool where it was, which the next line checks.
  EXPECT_EQ(alloc().set_shared_tensors({kFar}, 8192), 7);
  EXPECT_EQ(pools()[1].address, own);
  {
    zp_test::LogCapture logs;
    EXPECT_EQ(alloc().set_shared_tensors({host_address()}, 100), -1);
    EXPECT_TRUE(logs.contains("Multicore shared tensor buffer length 100 is not enough, need at least 4096 bytes"));
  }
  zp_test::LogCapture logs(4);
  EXPECT_EQ(alloc().set_shared_tensors({host_address()}, 4096), 0);
  EXPECT_EQ(pools()[1].address, host_address());
  EXPECT_TRUE(logs.contains("on pool_id 2"));
}

// Shared spill/fill differs from shared tensors: it gets no memory of its own at load, so its
// address stays 0 until the caller supplies a buffer.
TEST_F(CallerBufferTest, MulticoreSpillFillWaitsForItsBuffer) {
  ASSERT_EQ(load(section({{4096, 256, kSpill | fa::kPoolMcShared, {}}})), 0);
  EXPECT_EQ(pools()[1].address, 0u);
  // The waiting pool is reported as index plus one, so pools()[1] reads as 2 and 0 is left to mean
  // that no pool waits.
  EXPECT_EQ(alloc().pool_awaiting_buffer(), 2u);
  {
    zp_test::LogCapture logs;
    EXPECT_EQ(alloc().set_mc_shared_buffer({host_address()}, 2048), -1);
    EXPECT_TRUE(logs.contains("Multicore shared buffer length 2048 is not enough, need at least 4096 bytes"));
  }
  EXPECT_EQ(alloc().set_mc_shared_buffer({host_address()}, 4096), 0);
  EXPECT_EQ(pools()[1].address, host_address());
  EXPECT_EQ(alloc().pool_awaiting_buffer(), 0u);
}

TEST_F(CallerBufferTest, FarMappedMulticoreSpillFillNeedsAFarAddress) {
  ASSERT_EQ(load(section({{4096, 256, kSpill | fa::kPoolMcShared | fa::kPoolFarMapped, {}}})), 0);
  zp_test::LogCapture logs;
  // The length matches the pool exactly, so it is the near address that is refused. The pool still
  // accepts a far one afterwards.
  EXPECT_EQ(alloc().set_mc_shared_buffer({0x1000}, 4096), -1);
  EXPECT_TRUE(logs.contains("incompatible multicore shared spill/fill pointer 0x1000 for pool 2"));
  EXPECT_EQ(alloc().set_mc_shared_buffer({kFar}, 4096), 0);
  EXPECT_EQ(pools()[1].address, kFar);
}

TEST_F(CallerBufferTest, SharedSpillFillIsSuppliedLater) {
  // Sharing is decided while the pools are built, so the option has to be set before load.
  g->options.deser_share_spill_fill = true;
  ASSERT_EQ(load(section({{4096, 256, kSpill, {}}})), 0);
  // The address is 1 rather than 0 while the buffer is outstanding, unlike the multicore case. It
  // is a mark and not memory, so code that tests for null alone would take it for a real address.
  EXPECT_EQ(pools()[1].address, 1u);
  EXPECT_EQ(alloc().shared_spillfill_address(), 1u);
  EXPECT_EQ(alloc().pool_awaiting_buffer(), 2u);
  EXPECT_EQ(alloc().buffer_infos()[0].size, 0u);
  {
    zp_test::LogCapture logs;
    // One byte short of the pool, to pin the boundary: 4095 fails, and a later call with enough
    // room still succeeds.
    EXPECT_EQ(alloc().set_shared_spillfill({host_address()}, 4095), -1);
    EXPECT_TRUE(logs.contains("Shared spill buffer length 4095 is not enough, need at least 4096 bytes"));
  }
  zp_test::LogCapture logs(4);
  EXPECT_EQ(alloc().set_shared_spillfill({host_address()}, 8192), 0);
  EXPECT_EQ(pools()[1].address, host_address());
  EXPECT_EQ(alloc().shared_spillfill_address(), host_address());
  EXPECT_EQ(alloc().pool_awaiting_buffer(), 0u);
  EXPECT_TRUE(logs.contains("on pool_id 2"));
}

// The far-mapped flag turns the address rule round: a near address is refused even when the length
// is right, and a far one is accepted.
TEST_F(CallerBufferTest, FarMappedSharedSpillFill) {
  g->options.deser_share_spill_fill = true;
  ASSERT_EQ(load(section({{4096, 256, kSpill | fa::kPoolFarMapped, {}}})), 0);
  zp_test::LogCapture logs;
  EXPECT_EQ(alloc().set_shared_spillfill({0x4000}, 4096), -1);
  EXPECT_TRUE(logs.contains("far-mapped memory expected for spill/fill. Actual is {0x4000, 4096}"));
  EXPECT_EQ(alloc().set_shared_spillfill({kFar}, 4096), 0);
  EXPECT_EQ(alloc().shared_spillfill_address(), kFar);
}

TEST_F(CallerBufferTest, FarMappedSpillFillNeedsSharing) {
  zp_test::LogCapture logs;
  EXPECT_NE(load(section({{512, 256, kDdr, {}}, {4096, 256, kSpill | fa::kPoolFarMapped, {}}})), 0);
  // This message counts from zero: the pool from with_tcm is 0, the 512-byte pool is 1 and the
  // spill/fill pool is 2.
  EXPECT_TRUE(logs.contains("far mapped spill/fill for poolspec index 2 is expected!"));
}

// The two options conflict as a pair, and the conflict is found at load, before any buffer is
// supplied.
TEST_F(CallerBufferTest, SharedSpillFillAndCombinedAperturesExcludeEachOther) {
  g->options.deser_share_spill_fill = true;
  g->options.combine_weight_spill_fill_trevo_apertures = true;
  zp_test::LogCapture logs;
  EXPECT_NE(load(section({{4096, 256, kSpill, {}}, {256, 256, kWeights | fa::kPoolPairSecond, {}}})), 0);
  EXPECT_TRUE(logs.contains("A shared spill/fill buffer is not supported in combination with "
                            "combine_weight_spill_fill_trevo_apertures."));
}

TEST_F(CallerBufferTest, MissingTargetPoolsAreWarnings) {
  // With sharing off this is an ordinary spill/fill pool with its own memory, so none of the three
  // setters finds a pool to change.
  ASSERT_EQ(load(section({{4096, 256, kSpill, {}}})), 0);  // sharing is off
  zp_test::LogCapture logs(1);
  // A setter without a target warns and still returns 0, so a caller cannot tell from the result
  // whether its buffer was taken. The last check shows that the pool did not move.
  EXPECT_EQ(alloc().set_shared_spillfill({host_address()}, 4096), 0);
  EXPECT_EQ(alloc().set_mc_shared_buffer({host_address()}, 4096), 0);
  EXPECT_EQ(alloc().set_shared_tensors({host_address()}, 4096), 0);
  EXPECT_TRUE(logs.contains("No shared spill/fill buffer pool found."));
  EXPECT_TRUE(logs.contains("No multicore shared spill/fill buffer pool found."));
  EXPECT_TRUE(logs.contains("No multicore shared tensor buffer pool found."));
  EXPECT_NE(pools()[1].address, host_address());
}

// The predicates are called without a load, so the results depend on the arguments and on the
// options set along the way. The order matters: expectations before an option is switched on hold
// for its default, and those after it for the new value.
TEST_F(CallerBufferTest, ConstructionPredicates) {
  fa::RuntimeAllocator& a = alloc();
  EXPECT_TRUE(a.is_mc_shared(2, true));
  EXPECT_FALSE(a.is_mc_shared(0, true));
  EXPECT_TRUE(fa::RuntimeAllocator::is_mc_cacheable_shared(0, true));
  EXPECT_FALSE(fa::RuntimeAllocator::is_mc_cacheable_shared(2, true));
  EXPECT_TRUE(a.is_copyless_weights(true, 15));
  EXPECT_FALSE(a.is_copyless_weights(false, 15));
  EXPECT_FALSE(a.is_shared_spillfill(2, false));
  EXPECT_TRUE(a.should_allocate_memory(false, 2, false));
  EXPECT_FALSE(a.should_allocate_memory(false, 2, true));
  EXPECT_FALSE(a.should_allocate_memory(true, 15, false));
  // Multicore sharing alone does not rule out own memory: pool type 0 still allocates, while type
  // 2 with the same flag does not.
  EXPECT_TRUE(a.should_allocate_memory(true, 0, true));
  g->options.deser_share_spill_fill = true;
  EXPECT_TRUE(a.is_shared_spillfill(2, false));
  EXPECT_FALSE(a.is_shared_spillfill(2, true));
  EXPECT_FALSE(a.should_allocate_memory(false, 2, false));
  EXPECT_EQ(a.alloc_size_from_params(1000, 16, true, 2), 0u);
  // The size is rounded up to the alignment, which is at least 256, then one more alignment is
  // added and the sum is counted in units of 8 bytes. Here 1000 becomes 1024, plus 256 is 1280,
  // giving 160. With an alignment of 4096 the next line gets 8192 / 8 = 1024.
  EXPECT_EQ(a.alloc_size_from_params(1000, 16, false, 2), (1024u + 256) / 8);
  EXPECT_EQ(a.alloc_size_from_params(1000, 4096, true, 0), (4096u + 4096) / 8);
  EXPECT_EQ(a.adjust_pool_size(1000, 15, 0x4, 512, false), 1000u);  // combining is off
  g->options.combine_weight_spill_fill_trevo_apertures = true;
  EXPECT_EQ(a.adjust_pool_size(1000, 2, 0x4, 512, true), 1000u);
  // With combining on, type 15 and flags 0x2 grow the pool by the full 512, from 1000 to 1512.
  // Type 2 above is left at 1000, and so is flags 0x104 below.
  EXPECT_EQ(a.adjust_pool_size(1000, 15, 0x2, 512, true), 1512u);
  EXPECT_EQ(a.adjust_pool_size(1000, 15, 0x4, 512, false), 1002u);
  EXPECT_EQ(a.adjust_pool_size(1000, 15, 0x104, 512, false), 1000u);
}

}  // namespace
}  // namespace caller_buffers_test
}  // namespace graph_test
