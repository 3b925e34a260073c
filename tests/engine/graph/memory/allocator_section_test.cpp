// The allocator section: pool records, big buffers, the pool table and the
// caller buffers attached to it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/engine/graph/graph_fixtures.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/log_capture.h"

namespace graph_test {
namespace allocator_section_test {
namespace {

using fa::PoolDesc;
using zp_test::AllocPool;
using zp_test::GraphWriter;
using zp_test::alloc_check_word;

uintptr_t ru(uintptr_t v, uintptr_t a) { return (v + a - 1) / a * a; }

GraphWriter section(std::vector<AllocPool> const& pools, uint32_t vtcm_used = 4096, bool inline_weights = true) {
  GraphWriter w;
  w.allocator_section(vtcm_used, pools, inline_weights);
  return w;
}

struct AllocSectionTest : AllocTest {};

TEST_F(AllocSectionTest, PoolsOfEveryKindGiveThePoolTable) {
  std::vector<uint8_t> weights(300);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<uint8_t>(i * 7 + 1);
  auto w = section(with_tcm({{1000, 128, kDdr, {}}, {4096, 4096, kSpill, {}}, {300, 64, kWeights, weights}}));
  ASSERT_EQ(load(w), 0);
  EXPECT_EQ(error(), "");

  // One big buffer holds every pool: 160 + 1024 + 96 eight-byte units.
  ASSERT_EQ(alloc().buffer_infos().size(), 1u);
  EXPECT_EQ(alloc().buffer_infos()[0].size, 1280u);
  EXPECT_EQ(alloc().buffer_infos()[0].end, 4u);
  ASSERT_EQ(alloc().big_buffer_count(), 1u);
  EXPECT_TRUE(g->run_lists->tracked_allocations.empty());
  uintptr_t bb = reinterpret_cast<uintptr_t>(alloc().big_buffer(0));

  struct Want {
    uint64_t address;
    uint32_t size, alloc_size, alignment;
    uint16_t memclass;
  };
  Want want[] = {
      {addr32(vtcm()), 8192, 0, 1024, 1},
      {ru(bb, 256), 1024, 1024, 256, 0},
      {ru(bb + 1280, 4096), 4096, 4096, 4096, 2},
      {ru(bb + 1280 + 8192, 256), 512, 512, 256, 15},
  };
  ASSERT_EQ(pools().size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    PoolDesc const& p = pools()[i];
    EXPECT_EQ(p.address, want[i].address) << "pool " << i + 1;
    EXPECT_EQ(p.size, want[i].size) << "pool " << i + 1;
    EXPECT_EQ(p.alloc_size, want[i].alloc_size) << "pool " << i + 1;
    EXPECT_EQ(p.alignment, want[i].alignment) << "pool " << i + 1;
    EXPECT_EQ(p.memclass, want[i].memclass) << "pool " << i + 1;
    EXPECT_EQ(p.tag, 0) << "pool " << i + 1;
    EXPECT_EQ(p.bundle_index, 0xFFFFFFFFu);
    EXPECT_EQ(p.position, 0xFFFFFFFFu);
  }
  EXPECT_LE(pools()[3].address + pools()[3].size, bb + 1280 * 8);
  // The inline weights are in the weights pool; the spill/fill pool is the shared one.
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(static_cast<uintptr_t>(pools()[3].address)), weights.data(), 300), 0);
  EXPECT_EQ(alloc().shared_spillfill_address(), pools()[2].address);
  EXPECT_EQ(alloc().aperture_size(0), 65536u / 256);
  EXPECT_EQ(alloc().pool_awaiting_buffer(), 0u);
}

TEST_F(AllocSectionTest, OnlyTheVtcmPool) {
  ASSERT_EQ(load(section(with_tcm({}))), 0);
  ASSERT_EQ(alloc().buffer_infos().size(), 1u);
  EXPECT_EQ(alloc().buffer_infos()[0].size, 0u);
  EXPECT_EQ(alloc().buffer_infos()[0].end, 1u);
  ASSERT_EQ(pools().size(), 1u);
  EXPECT_EQ(pools()[0].address, addr32(vtcm()));
  EXPECT_EQ(reader().bytes_left(), 0u);
}

TEST_F(AllocSectionTest, AlignmentMustBeAPowerOfTwoUpTo64K) {
  for (uint32_t align : {0u, 3u, 131072u, 0x80000000u}) {
    zp_test::LogCapture logs;
    EXPECT_NE(load(section(with_tcm({{1024, align, kDdr, {}}}))), 0) << align;
    EXPECT_TRUE(logs.contains("bad align code " + std::to_string(align) + " in pool 2")) << align;
    EXPECT_TRUE(logs.contains("error deserializing pool metadata from pickle."));
    EXPECT_TRUE(logs.contains("failed to deserialize pools"));
    EXPECT_EQ(error(), "failed to deserialize pools");
  }
  for (uint32_t align : {1u, 2u, 65536u}) EXPECT_EQ(load(section(with_tcm({{1024, align, kDdr, {}}}))), 0) << align;
}

TEST_F(AllocSectionTest, FirstPoolIsTheVtcm) {
  struct Case {
    std::vector<AllocPool> pools;
    uint32_t vtcm_used;
    char const* log;
    char const* text;
    size_t pools_after;
  } cases[] = {
      {{{4096, 2048, kDdr, {}}}, 0, "first is not TCM", "failed to deserialize pools", 1},
      {{{kVtcmSize + 1, 2048, kTcm, {}}}, 0, "pickled tcm size 65537 is larger than available 65536",
       "failed to deserialize pools", 1},
      // The prepare-time size is reported, and the section is still read.
      {{{4096, 2048, kTcm, {}}, {512, 256, kDdr, {}}}, kVtcmSize + 1,
       "TCM size used during allocation (65537) it greater than the current TCM size (65536)",
       "Allocation time TCM size greater than current TCM size", 2},
  };
  for (auto const& c : cases) {
    zp_test::LogCapture logs;
    EXPECT_NE(load(section(c.pools, c.vtcm_used)), 0) << c.log;
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    EXPECT_EQ(error(), c.text) << c.log;
    EXPECT_EQ(pools().size(), c.pools_after) << c.log;
  }
}

TEST_F(AllocSectionTest, PoolCountMustBeSaneAndPresent) {
  std::vector<std::vector<uint32_t>> streams = {
      {0, 0, 0, alloc_check_word(1)},
      {0, 0, 0x4000001, 8192, 2048, 1, alloc_check_word(2)},
      // Five records promised, one there.
      {0, 0, 5, 8192, 2048, 1, alloc_check_word(6)},
  };
  for (auto const& s : streams) {
    zp_test::LogCapture logs;
    GraphWriter w;
    w.words(s);
    EXPECT_NE(load(w), 0);
    EXPECT_TRUE(logs.contains("pool count not sane"));
    EXPECT_EQ(error(), "failed to deserialize pools");
  }
}

TEST_F(AllocSectionTest, OnlyDdrSpillFillAndWeightsAfterTheFirst) {
  zp_test::LogCapture logs;
  EXPECT_NE(load(section(with_tcm({{512, 256, kDdr, {}}, {512, 256, 5, {}}}))), 0);
  EXPECT_TRUE(logs.contains("bad mem class 5 in pool 3"));
  EXPECT_TRUE(logs.contains("error setting up the mempools vector."));
  logs.clear();
  EXPECT_NE(load(section(with_tcm({{512, 256, kTcm, {}}}))), 0);
  EXPECT_TRUE(logs.contains("bad mem class 1 in pool 2"));
}

// A pool of a class no pool after the first may have is refused when the
// pools are set up, after the first big buffer is allocated: it takes no room
// there. One fuzzed graph had its DDR pool's class and size changed to a
// VTCM pool of 512 MiB, which was asked of the heap before the refusal.
TEST_F(AllocSectionTest, APoolOfABadClassTakesNoBigBufferRoom) {
  struct Case {
    std::vector<AllocPool> pools;
    const char* log;
    uint32_t units;  // the big buffers' total: the other pools' (size rounded to a, plus a) / 8
  } cases[] = {
      {{{0x20008000u, 256, kTcm, {}}}, "bad mem class 1 in pool 2", 0},
      {{{1000, 128, kDdr, {}}, {0x10000000u, 4096, 7, {}}}, "bad mem class 7 in pool 3", (1024 + 256) / 8},
      {{{1000, 128, kDdr, {}}, {0x0FFFFF00u, 256, 0xFF, {}}, {4096, 4096, kSpill, {}}}, "bad mem class 255 in pool 3",
       (1024 + 256) / 8 + (4096 + 4096) / 8},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.log);
    zp_test::LogCapture logs;
    zp_test::FuzzInput input;
    EXPECT_NE(load(section(with_tcm(c.pools))), 0);
    EXPECT_TRUE(input.within("the load"));
    EXPECT_TRUE(logs.contains(c.log));
    EXPECT_TRUE(logs.contains("error setting up the mempools vector."));
    EXPECT_FALSE(logs.contains("Big buffer allocation failed"));
    EXPECT_EQ(error(), "failed to deserialize pools");
    uint64_t units = 0;
    for (fa::bufinfo const& b : alloc().buffer_infos()) units += b.size;
    EXPECT_EQ(units, c.units);
  }
}

// A weights pool filled from the stream is bounded by the bytes the stream
// holds: one changed size word used to have the loader commit that much
// memory before the short data was found. Refused at the pool records, with
// no pool memory allocated.
TEST_F(AllocSectionTest, AnInlineWeightsPoolBeyondTheStreamIsRefusedBeforeAllocating) {
  for (uint32_t size : {0x50000000u, 0x80000000u, 0xFFFFFF00u, 1300u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes = section(with_tcm({{512, 256, kDdr, {}}, {1024, 256, kWeights, {1, 2, 3}}})).bytes();
    // Words: skipped word, VTCM used, n, then three per pool; pool 3's size.
    std::memcpy(&bytes[4 * (3 + 3 * 2)], &size, 4);
    zp_test::LogCapture logs;
    EXPECT_NE(load(bytes), 0);
    EXPECT_TRUE(logs.contains("weights pool 3 of " + std::to_string(size) +
                              " bytes is filled from a serialized graph that holds"));
    EXPECT_EQ(alloc().big_buffer_count(), 0u);
    EXPECT_TRUE(g->run_lists->tracked_allocations.empty());
  }
  // The same pool of its written size loads, its bytes in place.
  ASSERT_EQ(load(section(with_tcm({{512, 256, kDdr, {}}, {1024, 256, kWeights, {1, 2, 3}}}))), 0);
  EXPECT_EQ(*reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pools()[2].address) + 2), 3);
}

// The pools a graph commits are bounded by the process heap (1 GiB): one
// changed size word used to have the loader ask malloc for 1.26 GB. Refused
// at the pool records with the load's error, no pool memory allocated; a pool
// takes its size rounded to its alignment plus one alignment unit.
TEST_F(AllocSectionTest, PoolsPastTheHeapAreRefusedBeforeAllocating) {
  constexpr uint64_t kHeap = 1ull << 30;
  struct Case {
    std::vector<AllocPool> pools;
    const char* log;
  } cases[] = {
      {{{1260000000u, 256, kDdr, {}}}, "pool 2 of 1260000000 bytes brings the pools to 1260000256 bytes"},
      {{{kHeap - 255, 256, kDdr, {}}}, "pool 2 of 1073741569 bytes brings the pools to 1073742080 bytes"},
      {{{1u << 31, 256, kDdr, {}}}, "pool 2 of 2147483648 bytes brings the pools to 2147483904 bytes"},
      {{{0xFFFFFFFFu, 256, kDdr, {}}}, "pool 2 of 4294967295 bytes brings the pools to 4294967552 bytes"},
      {{{4096, 4096, kSpill, {}}, {0xFFFFFFFFu, 65536, kDdr, {}}},
       "pool 3 of 4294967295 bytes brings the pools to 4295041024 bytes"},
      // Each fits, together they pass it.
      {{{1u << 29, 256, kDdr, {}}, {1u << 29, 256, kDdr, {}}},
       "pool 3 of 536870912 bytes brings the pools to 1073742336 bytes"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.log);
    zp_test::LogCapture logs;
    EXPECT_NE(load(section(with_tcm(c.pools))), 0);
    EXPECT_TRUE(logs.contains(std::string(c.log) + ", more than the 1073741824 bytes of heap"));
    EXPECT_EQ(error(), "failed to deserialize pools");
    EXPECT_EQ(alloc().big_buffer_count(), 0u);
    EXPECT_TRUE(g->run_lists->tracked_allocations.empty());
  }
  // The next graph of ordinary pools loads.
  ASSERT_EQ(load(section(with_tcm({{1000, 128, kDdr, {}}, {4096, 4096, kSpill, {}}}))), 0);
  EXPECT_EQ(alloc().big_buffer_count(), 1u);
}

TEST_F(AllocSectionTest, BigBuffersCloseAtTheLimit) {
  alloc().set_largest_memory_alloc_size(8192);  // 1024 units
  zp_test::LogCapture logs;
  ASSERT_EQ(load(section(with_tcm({{2048, 256, kDdr, {}},     // 288 units
                                   {3840, 256, kDdr, {}},     // 512: 800
                                   {1536, 256, kDdr, {}},     // 224: exactly the limit, closes
                                   {16384, 256, kDdr, {}},    // 2080: alone above the limit
                                   {256, 256, kSpill, {}}}))),  // 64
            0);
  EXPECT_TRUE(logs.contains("Runtime observes an alloc_size 17 KB > buffer_limit 8 KB"));
  std::vector<std::pair<uint32_t, uint32_t>> infos;
  for (auto const& b : alloc().buffer_infos()) infos.push_back({b.size, b.end});
  EXPECT_EQ(infos, (std::vector<std::pair<uint32_t, uint32_t>>{{800, 3}, {224, 4}, {2080, 5}, {64, 6}}));
  ASSERT_EQ(alloc().big_buffer_count(), 4u);
  size_t buffer_of_pool[] = {0, 0, 0, 1, 2, 3};
  for (size_t i = 1; i < 6; ++i) {
    uintptr_t b = reinterpret_cast<uintptr_t>(alloc().big_buffer(buffer_of_pool[i]));
    uint64_t size = alloc().buffer_infos()[buffer_of_pool[i]].size * 8ull;
    EXPECT_GE(pools()[i].address, b) << i;
    EXPECT_LE(pools()[i].address + pools()[i].size, b + size) << i;
  }
  EXPECT_TRUE(g->run_lists->tracked_allocations.empty());
}

TEST_F(AllocSectionTest, FirstPoolAboveTheLimitLeavesAnEmptyFirstBuffer) {
  alloc().set_largest_memory_alloc_size(8192);
  zp_test::LogCapture logs;
  ASSERT_EQ(load(section(with_tcm({{16384, 256, kDdr, {}}, {512, 256, kDdr, {}}}))), 0);
  std::vector<std::pair<uint32_t, uint32_t>> infos;
  for (auto const& b : alloc().buffer_infos()) infos.push_back({b.size, b.end});
  EXPECT_EQ(infos, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {2080, 2}, {96, 3}}));
  EXPECT_EQ(alloc().big_buffer_count(), 2u);
  EXPECT_NE(pools()[1].address, 0u);
  EXPECT_NE(pools()[2].address, 0u);
}

TEST_F(AllocSectionTest, WithoutBigBuffersPoolsAreTrackedOneByOne) {
  g->options.prepare_only = true;
  ASSERT_EQ(load(section(with_tcm({{512, 256, kDdr, {}}, {1024, 1024, kSpill, {}}, {100, 256, kWeights, {1, 2, 3}}}))),
            0);
  EXPECT_EQ(alloc().big_buffer_count(), 0u);
  auto const& t = g->run_lists->tracked_allocations;
  EXPECT_EQ(t.size(), 3u);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(t.count(static_cast<uintptr_t>(pools()[i].address)), 1u) << i;
    EXPECT_EQ(pools()[i].address % pools()[i].alignment, 0u) << i;
  }
  EXPECT_EQ(*reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pools()[3].address) + 2), 3);
}

TEST(RoundupBufferSize, KeepsSmallRoundsLarge) {
  struct {
    uint32_t in, out;
  } cases[] = {{0, 0},
               {0x3BFFFF, 0x3BFFFF},
               {0x3C0000, 0x400000},
               {0x3FFFFF, 0x400000},
               {0x400000, 0x400000},
               {0x400001, 0x420000},
               {0x420000, 0x420000},
               {0x1FFFFFE0, 0x20000000}};
  for (auto c : cases) EXPECT_EQ(fa::roundup_buffer_size(c.in), c.out) << std::hex << c.in;
}

TEST_F(AllocSectionTest, CheckWordsCloseWeightsAndTheSection) {
  auto good = section(with_tcm({{64, 256, kWeights, {9}}}));
  {
    auto w = good;
    w.set_word(w.word_count() - 1, alloc_check_word(4));
    zp_test::LogCapture logs;
    EXPECT_NE(load(w), 0);
    EXPECT_TRUE(logs.contains("bad deserialize"));
    EXPECT_EQ(error(), "failed to deserialize pools");
  }
  {
    auto w = good;
    w.set_word(9, alloc_check_word(3));  // pool 2's check word
    zp_test::LogCapture logs;
    EXPECT_NE(load(w), 0);
    EXPECT_TRUE(logs.contains("bad data deserialize"));
    EXPECT_TRUE(logs.contains("error loading the weight data into the mempools"));
  }
  EXPECT_EQ(load(good), 0);
}

TEST_F(AllocSectionTest, EmptyPoolsNeedNoMemory) {
  // A pool of size 0 holds no block; it needs no address to pass the final check.
  ASSERT_EQ(load(section(with_tcm({{0, 256, kWeights, {}}, {0, 256, kDdr, {}}, {64, 256, kWeights, {5}}}))), 0);
  EXPECT_EQ(pools()[1].address, 0u);
  EXPECT_EQ(pools()[1].size, 0u);
  EXPECT_EQ(pools()[2].address, 0u);
  EXPECT_NE(pools()[3].address, 0u);
}

TEST_F(AllocSectionTest, TheDataLoadedMarkIsNotTakenFromTheStream) {
  ASSERT_EQ(load(section(with_tcm({{64, 256, kWeights | fa::kPoolDataLoaded, {42}}}))), 0);
  EXPECT_EQ(pools()[1].flags, 0);
  EXPECT_EQ(*reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pools()[1].address)), 42);
}

TEST_F(AllocSectionTest, PoolsBeyondThe32BitSpaceAreRefused) {
  zp_test::LogCapture logs;
  EXPECT_NE(load(section(with_tcm({{0xFFFFFF01u, 256, kDdr, {}}}))), 0);
  // A pool the big buffers would hold is refused at its record already, by
  // the heap it would need.
  EXPECT_TRUE(logs.contains("pool 2 of 4294967041 bytes brings the pools to 4294967552 bytes"));
  EXPECT_EQ(alloc().big_buffer_count(), 0u);
}

TEST_F(AllocSectionTest, FlagsAreKeptInTheDescriptor) {
  // Bits 8-23 go to the descriptor, bits 8-31 to the pool record.
  ASSERT_EQ(load(section(with_tcm({{512, 256, kDdr | 0x7F7BC000u, {}}}))), 0);
  EXPECT_EQ(pools()[1].flags, 0x7BC0);
  EXPECT_EQ(alloc().pool_specs()[1].flags, 0x7F7BC0u);
}

TEST_F(AllocSectionTest, ASecondLoadStartsFromACleanTable) {
  ASSERT_EQ(load(section(with_tcm({{512, 256, kDdr, {}}, {512, 256, kDdr, {}}, {512, 256, kDdr, {}}}))), 0);
  EXPECT_EQ(pools().size(), 4u);
  ASSERT_EQ(load(section(with_tcm({{2048, 256, kSpill, {}}}))), 0);
  ASSERT_EQ(pools().size(), 2u);
  EXPECT_EQ(pools()[1].memclass, 2);
  EXPECT_EQ(alloc().big_buffer_count(), 1u);
}

TEST_F(AllocSectionTest, TrackedFreeOfAForeignPointerIsAnError) {
  trisk::TrackedAllocError = false;
  void* p = alloc().tracked_aligned_alloc(512, 1000, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 512, 0u);
  EXPECT_EQ(g->run_lists->tracked_allocations.size(), 1u);
  zp_test::LogCapture logs;
  int local = 0;
  alloc().tracked_free(&local);
  EXPECT_TRUE(logs.contains("not in allocations table, not removed"));
  EXPECT_TRUE(trisk::TrackedAllocError);
  alloc().tracked_free(p);
  EXPECT_TRUE(g->run_lists->tracked_allocations.empty());
  trisk::TrackedAllocError = false;
}

TEST_F(AllocSectionTest, TrackedAllocationTakesFromABigBufferWhileItHasRoom) {
  alignas(8) static uint64_t area[64];
  fa::BigBuff bb{64, addr32(area)};
  // align 256, size 100: (256 + 100) / 8 = 44 units.
  void* p = alloc().tracked_aligned_alloc(16, 100, &bb);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p), ru(addr32(area), 256));
  EXPECT_EQ(bb.remaining, 20u);
  EXPECT_EQ(bb.cursor, addr32(area) + 352);
  // Not enough left: a heap array.
  void* q = alloc().tracked_aligned_alloc(16, 100, &bb);
  EXPECT_EQ(bb.remaining, 20u);
  EXPECT_EQ(g->run_lists->tracked_allocations.count(reinterpret_cast<uintptr_t>(q)), 1u);
}

TEST(AllocatorBase, ModeAndEmptyEntryPoints) {
  Graph g(3);
  trisk::Allocator& a = *g.allocator;
  a.set_mode(3);
  EXPECT_EQ(a.mode, 0);
  a.mode = 2;
  a.set_mode(3);
  EXPECT_EQ(a.mode, 0);
  a.mode = 2;
  a.set_mode(1);
  EXPECT_EQ(a.mode, 2);
  a.mode = 4;
  a.set_mode(3);
  EXPECT_EQ(a.mode, 4);
  void* table[2] = {&a, &a};
  a.allocate_n(table, 2, 256, 256, MemoryClass::TCM, 0, DType::QUInt8);
  a.allocate_persistent_blocks(table, 2, 256, 256, 0);
  EXPECT_EQ(table[0], &a);
  EXPECT_EQ(table[1], &a);
}

constexpr uint32_t kBig = (uint32_t{80} << 20) + 4096;  // above the 64 MiB the allocator reserves from

// A plain DDR pool above the reserve size gets an aligned address range of its
// own outside the big buffers, with no memory until its graph's tensors have
// been checked: its blocks map to their final addresses meanwhile, and after
// the commit those addresses hold memory. Smaller pools are as before.
TEST_F(AllocSectionTest, APlainPoolAboveTheReserveSizeHasItsAddressesBeforeItsMemory) {
  ASSERT_EQ(load(section(with_tcm({{kBig, 4096, kDdr, {}}, {1000, 128, kDdr, {}}}))), 0);
  EXPECT_TRUE(alloc().has_reserved_pools());
  ASSERT_EQ(pools().size(), 3u);
  PoolDesc const big = pools()[1];
  EXPECT_EQ(big.size, kBig);
  EXPECT_EQ(big.alloc_size, kBig);
  EXPECT_EQ(big.address % 4096, 0u);
  // The small pool alone is in the big buffer: 1000 bytes rounded to 1024, and 256.
  ASSERT_EQ(alloc().buffer_infos().size(), 1u);
  EXPECT_EQ(alloc().buffer_infos()[0].size, 160u);
  const uintptr_t bb = reinterpret_cast<uintptr_t>(alloc().big_buffer(0));
  EXPECT_EQ(pools()[2].address, ru(bb, 256));

  EXPECT_EQ(addr32(alloc().map_block_reference(2, kBig - 256)), big.address + kBig - 256);
  EXPECT_TRUE(alloc().block_span_fits(2, kBig - 256, 256));
  EXPECT_TRUE(alloc().block_span_fits(3, 0, 1000));
  char why[128] = "";
  EXPECT_TRUE(alloc().pools_fit_tensors(why, sizeof why)) << why;
  ASSERT_TRUE(alloc().commit_reserved_pools());
  auto* first = reinterpret_cast<uint8_t volatile*>(static_cast<uintptr_t>(big.address));
  first[0] = 0x5A;
  first[kBig - 1] = 0xA5;
  EXPECT_EQ(first[0], 0x5A);
  EXPECT_EQ(first[kBig - 1], 0xA5);
}

// A pool no larger than the reserve size takes the big buffers as before.
// (Spill/fill and persistent pools above it were once kept on that road too;
// they are reserved now: SpillAndPersistentPoolsAboveTheReserveSizeAreReserved.)
TEST_F(AllocSectionTest, OtherPoolsAreNotReserved) {
  for (AllocPool const& p : {AllocPool{64u << 20, 256, kDdr, {}}}) {
    SCOPED_TRACE(p.flags);
    ASSERT_EQ(load(section(with_tcm({p}))), 0);
    EXPECT_FALSE(alloc().has_reserved_pools());
  }
}

// A spill/fill pool and a persistent DDR pool above the reserve size get
// their address range at setup and their memory at the commit, outside the
// big buffer; neither is held to its tensors' reach (spill/fill programs and
// the persistent state use them too). The spill/fill pool is the shared one
// at its reserved address. A graph with such a pool of 512 MiB had it asked
// of the heap at setup, before anything after the pool records was read.
TEST_F(AllocSectionTest, SpillAndPersistentPoolsAboveTheReserveSizeAreReserved) {
  for (uint32_t size : {kBig, uint32_t{512} << 20}) {
    for (uint32_t cls : {kSpill, kDdr | fa::kPoolPersistent}) {
      SCOPED_TRACE(cls);
      zp_test::FuzzInput input;
      ASSERT_EQ(load(section(with_tcm({{size, 4096, cls, {}}, {1000, 128, kDdr, {}}}))), 0);
      EXPECT_TRUE(input.within("the load"));
      EXPECT_TRUE(alloc().has_reserved_pools());
      // The big buffer holds the small pool alone: 1000 bytes rounded to 1024, and 256.
      ASSERT_EQ(alloc().buffer_infos().size(), 1u);
      EXPECT_EQ(alloc().buffer_infos()[0].size, 160u);
      PoolDesc const big = pools()[1];
      EXPECT_EQ(big.size, size);
      EXPECT_EQ(big.address % 4096, 0u);
      if (cls == kSpill) {
        EXPECT_EQ(alloc().shared_spillfill_address(), big.address);
        // The first load sets the aperture: 80 MiB + 4096 rounded up to 64 KiB, in 256-byte units.
        if (size == kBig) {
          EXPECT_EQ(alloc().aperture_size(0), ((uint32_t{80} << 20) + 65536) / 256);
        }
        EXPECT_EQ(alloc().pool_awaiting_buffer(), 0u);
      } else {
        EXPECT_EQ(alloc().persistent_buffer().address, big.address);
        EXPECT_EQ(alloc().persistent_buffer().size, size);
      }
      EXPECT_TRUE(alloc().block_span_fits(2, 0, 4096));
      EXPECT_TRUE(alloc().block_span_fits(3, 0, 1000));
      char why[128] = "";
      EXPECT_TRUE(alloc().pools_fit_tensors(why, sizeof why)) << why;
      ASSERT_TRUE(alloc().commit_reserved_pools());
      auto* first = reinterpret_cast<uint8_t volatile*>(static_cast<uintptr_t>(big.address));
      EXPECT_EQ(first[0], 0);
      EXPECT_EQ(first[size - 1], 0);
      first[size - 1] = 0xA5;
      EXPECT_EQ(first[size - 1], 0xA5);
    }
  }
}

// A DDR pool whose flags mean nothing to a DDR pool (weights flags, the
// not-owned mark, bits no flag uses) is used by its tensors alone: above the
// reserve size it is reserved, and it is checked against their reach as a
// plain one is. A multicore shared, far-mapped or switchable one (used
// beyond this graph's tensors) is reserved above the reserve size but not
// held to them; a persistent one keeps its memory (OtherPoolsAreNotReserved).
// Fuzzed graphs
// with such a pool of 256 or 512 MiB had it asked of the heap at setup.
TEST_F(AllocSectionTest, ADdrPoolWithFlagsOnlyItsTensorsUseIsReservedAndChecked) {
  struct Case {
    uint32_t flags;
    bool checked;
  } const cases[] = {
      {fa::kPoolReplaceable, true},   {fa::kPoolNotOwned, true}, {0x4000, true},
      {fa::kPoolAnyNamedBuffer, true}, {0x400000, true},         {0x1000000, true},
      {0x80000000u, true},             {fa::kPoolMcShared, false},
      {fa::kPoolFarMapped, false},     {fa::kPoolFarMapped | fa::kPoolSwitchable, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.flags);
    zp_test::FuzzInput input;
    ASSERT_EQ(load(section(with_tcm({{kBig, 4096, kDdr | c.flags, {}}, {1000, 128, kDdr, {}}}))), 0);
    EXPECT_TRUE(input.within("the load"));
    EXPECT_TRUE(alloc().has_reserved_pools());
    // The big buffer holds the small pool alone: 1000 bytes rounded to 1024, and 256.
    ASSERT_EQ(alloc().buffer_infos().size(), 1u);
    EXPECT_EQ(alloc().buffer_infos()[0].size, 160u);
    EXPECT_TRUE(alloc().block_span_fits(2, 0, 4096));
    EXPECT_TRUE(alloc().block_span_fits(3, 0, 1000));
    char why[128] = "";
    EXPECT_EQ(alloc().pools_fit_tensors(why, sizeof why), !c.checked);
    if (c.checked) {
      EXPECT_EQ(std::string(why), "pool 2 of 83890176 bytes is larger than the 4096 bytes its tensors reach");
    }
  }
  // Such a pool its tensors reach fits, small or reserved.
  for (uint32_t size : {uint32_t{65536} * 3, kBig}) {
    ASSERT_EQ(load(section(with_tcm({{size, 4096, kDdr | fa::kPoolReplaceable, {}}}))), 0);
    EXPECT_TRUE(alloc().block_span_fits(2, size - 4096, 4096));
    char why[128] = "";
    EXPECT_TRUE(alloc().pools_fit_tensors(why, sizeof why)) << why;
  }
  // A small one beyond its tensors is refused too.
  ASSERT_EQ(load(section(with_tcm({{65536 * 3, 4096, kDdr | 0x4000, {}}}))), 0);
  EXPECT_FALSE(alloc().has_reserved_pools());
  EXPECT_TRUE(alloc().block_span_fits(2, 0, 4096));
  char why[128] = "";
  EXPECT_FALSE(alloc().pools_fit_tensors(why, sizeof why));
}

// A reserved pool larger than its tensors reach is refused by the check that
// comes before its memory.
TEST_F(AllocSectionTest, AReservedPoolBeyondItsTensorsIsRefused) {
  ASSERT_EQ(load(section(with_tcm({{kBig, 4096, kDdr, {}}}))), 0);
  ASSERT_TRUE(alloc().has_reserved_pools());
  EXPECT_TRUE(alloc().block_span_fits(2, 0, 4096));
  char why[128] = "";
  EXPECT_FALSE(alloc().pools_fit_tensors(why, sizeof why));
  EXPECT_EQ(std::string(why), "pool 2 of 83890176 bytes is larger than the 4096 bytes its tensors reach");
}

}  // namespace
}  // namespace allocator_section_test
}  // namespace graph_test
